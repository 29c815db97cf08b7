"""The incremental write window and the store with index-membership matrices, on real files."""

import pickle

import numpy as np
import pandas as pd
import pytest

from kestrix.backtest._prepare import (
    BASE_MATRIX_DTYPE,
    BinaryPreparedDataStore,
    GroupPreparedDataBuilder,
    build_incremental_write_window,
    payload_slice_from_date,
)
from prepare_market import BARS_PATH, CODES, COMPONENTS, FACTORS_PATH, market, standard_factors  # noqa: F401

YYYYMMDD = ["20240102", "20240103", "20240104", "20240105", "20240108", "20240109", "20240110"]
COMPONENT_KEYS = ["component__" + name for name in COMPONENTS]


def as_matrix(frame):
    out = frame.copy()
    out.index = pd.Index(YYYYMMDD[: len(out)], name="DataDate")
    out.columns = pd.Index(CODES)
    return out


def handmade_payload(components=COMPONENTS):
    """A payload made by the builder's own steps from the standard market, without queries."""
    factors = {name: as_matrix(frame) for name, frame in standard_factors().items()}
    builder = GroupPreparedDataBuilder("20240102", "20240110")
    data = builder._build_from_matrices(factors)
    masks = {name: factors[name].where(factors[name] != 0) * 0 + 1 for name in components}
    bench = {
        name: pd.Series(np.linspace(0.01, 0.02, 7), index=pd.Index(YYYYMMDD, name="DataDate"), name="composite_bars_return")
        for name in ("000852", "000300", "000905")
    }
    return builder._assemble_payload(data, masks, bench, list(components), "created_at")


def assert_loaded_equal(loaded, payload, keys):
    for key in keys:
        expected = payload["data"][key].astype(BASE_MATRIX_DTYPE.get(key, "float64"))
        pd.testing.assert_frame_equal(loaded["data"][key], expected, check_index_type=False, check_column_type=False)


# -- the write window ----------------------------------------------------------


def test_window_tops_up_a_store_to_what_a_full_build_gives(market, tmp_path):
    store = BinaryPreparedDataStore(tmp_path / "store")
    store.write_full(GroupPreparedDataBuilder("20240102", "20240105").build())
    base_index = list(store.load()["data"]["close_price"].index)
    market.service.clear()

    payload = build_incremental_write_window(base_index, "2024-01-04", "20240110")

    # Two lookback dates are read and cut off again, except in the forward
    # ranks, which now know them.
    assert [(b["start_date"], b["end_date"]) for b in market.bodies(FACTORS_PATH)] == [("2024-01-02", "2024-01-10")]
    assert pd.Timestamp(market.bodies(BARS_PATH)[0]["start_date"]) == pd.Timestamp("2024-01-02")
    for key, value in payload["data"].items():
        frames = value.values() if key == "benchmark_dict" else [value]
        first = "20240102" if key == "forward_return_rank_cache" else "20240104"
        assert all(list(f.index) and min(f.index) == first for f in frames), key
    meta = payload["meta"]
    assert list(meta)[-5:] == ["updated_at", "write_start_date", "read_start_date", "requested_write_start_date", "write_end_date"]
    assert (meta["start_date"], meta["write_start_date"], meta["read_start_date"]) == ("20240104", "20240104", "20240102")
    assert (meta["requested_write_start_date"], meta["write_end_date"], meta["end_date"]) == ("20240104", "20240110", "20240110")

    assert store.update_tail(payload) is True
    full = GroupPreparedDataBuilder("20240102", "20240110").build()
    loaded = store.load(mmap=False)
    assert_loaded_equal(loaded, full, [*BASE_MATRIX_DTYPE, *COMPONENT_KEYS])
    for name, series in full["data"]["benchmark_dict"].items():
        pd.testing.assert_series_equal(loaded["data"]["benchmark_dict"][name], series, check_index_type=False)


@pytest.mark.parametrize(
    "base_index, start, end, actual, lookback",
    [
        (["20240102", "20240103", "20240104"], "20240103", "20240110", "20240103", "20240102"),
        (["20240102", "20240103"], "20240104", "20240110", "20240104", "20240102"),  # after the last local date
        (["20240102", "20240104"], "20240103", "20240110", "20240104", "20240102"),  # between two local dates
        (["20240103", "20240104"], "20240102", "20240110", "20240103", "20240103"),  # before the first: no lookback
    ],
)
def test_window_places_its_start_on_the_local_dates(market, base_index, start, end, actual, lookback):
    payload = build_incremental_write_window(base_index, start, end)
    read_from = market.bodies(FACTORS_PATH)[0]["start_date"]
    assert read_from == f"{lookback[:4]}-{lookback[4:6]}-{lookback[6:]}"
    meta = payload["meta"]
    assert (meta["start_date"], meta["write_start_date"], meta["read_start_date"]) == (actual, actual, lookback)
    assert meta["requested_write_start_date"] == start
    assert min(payload["data"]["close_price"].index) == actual


@pytest.mark.parametrize(
    "args, message",
    [
        (([], "20240102", "20240110"), "本地准备数据 close_price 日期索引为空,无法增量更新。"),
        ((["20240102"], "20240102", "  "), "write_start_date / write_end_date 不能为空。"),
        ((["20240102"], "", "20240110"), "write_start_date / write_end_date 不能为空。"),
    ],
)
def test_window_refuses_an_empty_index_or_bound_before_any_query(market, args, message):
    with pytest.raises(ValueError) as caught:
        build_incremental_write_window(*args)
    assert str(caught.value) == message
    assert market.service.requests == []


@pytest.mark.parametrize(
    "args", [(("20240102",), "20240102", "20240110"), (["20240102"], None, "20240110"), (["20240102"], "20240102", 20240110)]
)
def test_window_argument_types(args):
    with pytest.raises(TypeError):
        build_incremental_write_window(*args)


def test_slice_keeps_rows_from_the_start_and_leaves_its_argument_alone():
    payload = handmade_payload()
    payload["extra"] = marker = object()
    payload["data"]["a_list"] = [1, 2]
    before_meta, before_data = dict(payload["meta"]), dict(payload["data"])

    cut = payload_slice_from_date(payload, "2024-01-08")

    assert payload["meta"] == before_meta and payload["data"].keys() == before_data.keys()
    assert all(payload["data"][k] is v for k, v in before_data.items())
    assert cut["extra"] is marker and cut["version"] == 1
    assert cut["data"]["a_list"] is payload["data"]["a_list"]
    assert list(cut["data"]["close_price"].index) == ["20240108", "20240109", "20240110"]
    assert len(payload["data"]["close_price"]) == 7
    assert all(list(s.index) == ["20240108", "20240109", "20240110"] for s in cut["data"]["benchmark_dict"].values())
    assert cut["meta"]["start_date"] == "20240108" and cut["meta"]["read_start_date"] == "20240102"
    assert list(cut["meta"])[-2:] == ["write_start_date", "read_start_date"]


@pytest.mark.parametrize(
    "payload, error",
    [({"meta": {}}, KeyError), ({"meta": None, "data": {}}, TypeError), ({"data": {}}, None), ([], TypeError)],
)
def test_slice_of_odd_payloads(payload, error):
    if error is not None:
        with pytest.raises(error):
            payload_slice_from_date(payload, "20240102")
    else:
        assert payload_slice_from_date(payload, "20240102")["meta"] == {
            "write_start_date": "20240102", "read_start_date": None, "start_date": "20240102"
        }


# -- the store with index-membership matrices --------------------------------------


def test_store_round_trip_of_a_payload(tmp_path):
    payload = handmade_payload()
    store = BinaryPreparedDataStore(str(tmp_path / "a" / "store"))
    assert (tmp_path / "a").is_dir() and not (tmp_path / "a" / "store").exists()
    assert list(store.matrix_dtype) == [*BASE_MATRIX_DTYPE, *COMPONENT_KEYS]
    assert (store.version, store.float_dtype) == (1, "float64")
    store.write_full(payload)

    loaded = store.load("20240103", "20240108")
    assert list(loaded["data"]) == [*BASE_MATRIX_DTYPE, *COMPONENT_KEYS, "benchmark_dict"]
    close = loaded["data"]["close_price"]
    assert list(close.index) == ["20240103", "20240104", "20240105", "20240108"]
    assert not close.to_numpy().flags.writeable
    assert_loaded_equal(store.load(mmap=False), payload, [*BASE_MATRIX_DTYPE, *COMPONENT_KEYS])
    assert list(store.load(keys=["open_price"])["data"]) == ["open_price", "benchmark_dict"]


def test_store_without_constituents_grows_them_with_add_component_matrices(tmp_path):
    payload = handmade_payload()
    BinaryPreparedDataStore(tmp_path, component_names=[]).write_full(payload)
    store = BinaryPreparedDataStore(tmp_path)

    # The missing constituent datasets are left out of a plain load ...
    assert list(store.load()["data"]) == [*BASE_MATRIX_DTYPE, "benchmark_dict"]
    with pytest.raises(KeyError):
        store.load(keys=[COMPONENT_KEYS[0]])
    with pytest.raises(KeyError):  # ... and block a tail update until they are written.
        store.update_tail(payload_slice_from_date(payload, "20240109"))

    before = pickle.loads((tmp_path / "metadata.pkl").read_bytes())
    masks = {name: payload["data"][key] for name, key in zip(COMPONENTS, COMPONENT_KEYS)}
    assert store.add_component_matrices(masks, list(COMPONENTS)) == COMPONENTS

    after = store.load_metadata()
    assert after["created_at"] == before["created_at"] and after["version"] == before["version"]
    assert after["benchmarks"] == before["benchmarks"]
    assert all(after["datasets"][k] == v for k, v in before["datasets"].items())
    meta = after["meta"]
    assert after["updated_at"] == meta["updated_at"] == meta["component_supplemented_at"]
    assert meta["component_names"] == COMPONENTS
    assert meta["component_dataset_keys"] == dict(zip(COMPONENTS, COMPONENT_KEYS))
    assert all((tmp_path / f"{key}.dat").is_file() for key in COMPONENT_KEYS)
    assert set(COMPONENT_KEYS) <= set(store._manifest_payload(after)["datasets"])
    assert (tmp_path / "manifest.json").read_text(encoding="utf-8").count("component__") >= 5
    assert_loaded_equal(store.load(mmap=False), payload, COMPONENT_KEYS)
    assert store.update_tail(payload_slice_from_date(payload, "20240109")) is True

    # Nothing missing any more: nothing is written, the metadata files stay as they are.
    files = {name: (tmp_path / name).read_bytes() for name in ("metadata.pkl", "manifest.json")}
    assert store.add_component_matrices({}, list(COMPONENTS)) == []
    assert store.add_component_matrices({}, []) == []
    assert {name: (tmp_path / name).read_bytes() for name in files} == files


def supplement_store(tmp_path, stored_names):
    payload = handmade_payload(stored_names)
    BinaryPreparedDataStore(tmp_path, component_names=list(stored_names)).write_full(payload)
    return BinaryPreparedDataStore(tmp_path, component_names=[]), payload["data"]["close_price"]


@pytest.mark.parametrize(
    "stored, requested, written, names, keys",
    [
        # a stored name A, a request for B then A: only B is written, names A then B
        ([COMPONENTS[0]], [COMPONENTS[1], COMPONENTS[0]], [COMPONENTS[1]], [COMPONENTS[0], COMPONENTS[1]], 2),
        ([], ["  idx a ", "idx a"], ["idx a"], ["idx a"], 1),  # stripped, written once
    ],
)
def test_add_component_matrices_name_rules(tmp_path, stored, requested, written, names, keys):
    store, close = supplement_store(tmp_path, stored)
    matrices = {name.strip(): close for name in requested}
    assert store.add_component_matrices(matrices, requested) == written
    meta = store.load_metadata()["meta"]
    assert meta["component_names"] == names
    assert len(set(meta["component_dataset_keys"].values())) == keys
    if "idx a" in names:
        assert meta["component_dataset_keys"]["idx a"] == "component__idx_a"
        assert (tmp_path / "component__idx_a.dat").is_file()


@pytest.mark.parametrize("missing", [None, pd.DataFrame(), "absent"])
def test_add_component_matrices_refuses_an_empty_matrix_and_saves_nothing(tmp_path, missing):
    store, close = supplement_store(tmp_path, [])
    before = (tmp_path / "metadata.pkl").read_bytes()
    matrices = {"first": close}
    if not isinstance(missing, str):
        matrices["second"] = missing
    with pytest.raises(ValueError) as caught:
        store.add_component_matrices(matrices, ["first", " second"])
    assert str(caught.value) == "缺失成分股矩阵为空，无法补充: second"
    assert (tmp_path / "metadata.pkl").read_bytes() == before
    assert (tmp_path / "component__first.dat").is_file()  # written before the failure, not recorded
    # Called again with the matrix, both are written and recorded.
    assert store.add_component_matrices({"first": close, "second": close}, ["first", "second"]) == ["first", "second"]


def test_add_component_matrices_writes_a_matrix_without_columns(tmp_path):
    store, close = supplement_store(tmp_path, [])
    assert store.add_component_matrices({"w": close.iloc[:, :0]}, ["w"]) == ["w"]
    assert store.load(keys=["component__w"])["data"]["component__w"].shape == (7, 0)


@pytest.mark.parametrize(
    "call",
    [
        lambda s: s.add_component_matrices([], []),
        lambda s: s.add_component_matrices({}, ("a",)),
        lambda s: s.load(keys=("close_price",)),
        lambda s: BinaryPreparedDataStore(s.store_dir, component_names=("a",)),
    ],
)
def test_store_argument_types(tmp_path, call):
    with pytest.raises(TypeError):
        call(BinaryPreparedDataStore(tmp_path / "s"))


def test_store_without_metadata(tmp_path):
    store = BinaryPreparedDataStore(tmp_path / "none")
    for call in (store.load, lambda: store.add_component_matrices({}, ["a"])):
        with pytest.raises(FileNotFoundError, match="未找到准备数据元信息: "):
            call()
