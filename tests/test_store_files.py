"""The store directory on real files: format, full write, memory-mapped load."""

import gc
import json
import os
import pickle
import shutil

import numpy as np
import pandas as pd
import pytest

from kestrix.backtest import _store as store

Store = store.BinaryPreparedDataStoreBase
DATES = ["20240102", "20240103", "20240104", "20240105"]
CODES = ["000001", "000002", "000003"]


def make_payload():
    close = pd.DataFrame(
        [[1.0, np.nan, 3.0], [4.0, 5.0, -0.0], [7.0, 8.0, 9.5], [np.inf, 11.0, 12.0]],
        index=DATES,
        columns=CODES,
    )
    # Rows out of order and one date repeated: the writer cleans them.
    messy = pd.concat([close.iloc[[3, 1]], close.iloc[[0]] * 100, close.iloc[[0, 2]]])
    can_buy = pd.DataFrame([[True, False, True]] * 4, index=DATES, columns=CODES)
    return {
        "version": 99,
        "meta": {"source": "测试"},
        "data": {
            "close_price": messy,
            "can_buy_stock": can_buy,
            "unlisted": close,
            "benchmark_dict": {"000300": pd.Series([0.01, -0.02, 0.03, np.nan], index=DATES)},
        },
    }


def snapshot(directory):
    return {p.name: p.read_bytes() for p in sorted(directory.iterdir())}


def maps_of(path):
    with open("/proc/self/maps") as f:
        return [line for line in f if line.rstrip().endswith(str(path))]


@pytest.fixture
def written(tmp_path):
    s = Store(tmp_path / "store", {"close_price": "float64", "can_buy_stock": "bool"}, 1, "float64")
    payload = make_payload()
    s.write_full(payload)
    return s, payload


# ---------------------------------------------------------------- layout


def test_constructor_creates_parent_only_and_converts_version(tmp_path):
    dtypes = {}
    s = Store(str(tmp_path / "a" / "b" / "store"), dtypes, 1.0, "float64")
    assert s.matrix_dtype is dtypes and Store(tmp_path / "x", {}, True, "float64").version == 1
    assert (tmp_path / "a" / "b").is_dir() and not (tmp_path / "a" / "b" / "store").exists()
    assert s.version == 1 and type(s.version) is int
    assert s.metadata_path == tmp_path / "a" / "b" / "store" / "metadata.pkl"
    assert s.manifest_path == tmp_path / "a" / "b" / "store" / "manifest.json"


@pytest.mark.parametrize(
    "args, name",
    [
        (({}, "1", "float64"), "version"),
        ((["a"], 1, "float64"), "matrix_dtype"),
        (({}, 1, np.dtype("float64")), "float_dtype"),
    ],
)
def test_constructor_type_errors_name_the_argument(tmp_path, args, name):
    with pytest.raises(TypeError, match=name):
        Store(tmp_path / "store", *args)


def test_load_metadata_missing_file(tmp_path):
    s = Store(tmp_path / "store", {}, 1, "float64")
    with pytest.raises(FileNotFoundError) as info:
        s.load_metadata()
    assert str(info.value) == "未找到准备数据元信息: " + str(tmp_path / "store" / "metadata.pkl")


class _Exploit:
    def __init__(self, marker):
        self.marker = marker

    def __reduce__(self):
        return (open, (str(self.marker), "w"))


def test_load_metadata_resolves_no_class_or_function(tmp_path):
    s = Store(tmp_path / "store", {}, 1, "float64")
    s.store_dir.mkdir()
    marker = tmp_path / "was_run"
    s.metadata_path.write_bytes(pickle.dumps({"meta": _Exploit(marker)}))
    with pytest.raises(pickle.UnpicklingError):
        s.load_metadata()
    assert not marker.exists()
    s.metadata_path.write_bytes(pickle.dumps([1, 2]))
    with pytest.raises(TypeError):
        s.load_metadata()
    plain = {"a": [1, 2.5, None, True, ("t",)], "b": {"c": "中"}}
    for protocol in range(pickle.HIGHEST_PROTOCOL + 1):
        s.metadata_path.write_bytes(pickle.dumps(plain, protocol=protocol))
        assert s.load_metadata() == plain
    s.metadata_path.write_bytes(pickle.dumps({"b": b"x"}, protocol=pickle.HIGHEST_PROTOCOL))
    assert s.load_metadata() == {"b": b"x"}


def test_written_files_and_metadata(written):
    s, _ = written
    assert sorted(os.listdir(s.store_dir)) == sorted(
        ["metadata.pkl", "manifest.json", "close_price.dat", "can_buy_stock.dat", "benchmark_000300.dat"]
    )
    assert os.listdir(s.store_dir.parent) == ["store"]  # first write: no .bak_, no .tmp_ left
    raw = s.metadata_path.read_bytes()
    assert raw[:2] == bytes([0x80, pickle.HIGHEST_PROTOCOL])
    meta = pickle.loads(raw)
    assert list(meta) == ["version", "created_at", "updated_at", "meta", "datasets", "benchmarks"]
    assert meta["version"] == 1  # the store's own version, not the payload's
    assert meta["meta"] == {"source": "测试"}
    for stamp in (meta["created_at"], meta["updated_at"]):
        assert pd.Timestamp(stamp).tz is None and stamp.startswith(str(pd.Timestamp.now().year))
    assert list(meta["datasets"]) == ["close_price", "can_buy_stock", "benchmark_000300"]
    assert meta["benchmarks"] == {"000300": "benchmark_000300"}
    info = meta["datasets"]["close_price"]
    assert list(info) == ["kind", "file", "dtype", "shape", "index", "columns"]
    assert info == {
        "kind": "matrix",
        "file": "close_price.dat",
        "dtype": "float64",
        "shape": [4, 3],
        "index": DATES,
        "columns": CODES,
    }
    bench = meta["datasets"]["benchmark_000300"]
    assert bench["shape"] == [4, 1] and bench["columns"] == ["composite_bars_return"]
    assert (s.store_dir / "benchmark_000300.dat").stat().st_size == 4 * 8
    assert meta["datasets"]["can_buy_stock"]["dtype"] == "bool"
    assert (s.store_dir / "can_buy_stock.dat").read_bytes() == bytes([1, 0, 1] * 4)


def test_data_file_is_raw_row_major_of_cleaned_matrix(written):
    s, payload = written
    expected = payload["data"]["unlisted"].to_numpy()
    raw = (s.store_dir / "close_price.dat").read_bytes()
    assert raw == np.ascontiguousarray(expected, dtype="<f8").tobytes()


def test_three_by_two_float_matrix_is_48_bytes(tmp_path):
    s = Store(tmp_path / "store", {"m": "f8"}, 1, "float64")
    frame = pd.DataFrame([[5.0, 6.0], [1.0, 2.0], [3.0, 4.0]], index=[20240103, 20240101, 20240102])
    s.write_full({"data": {"m": frame, "benchmark_dict": {}}})
    raw = (s.store_dir / "m.dat").read_bytes()
    assert len(raw) == 48
    assert np.frombuffer(raw[:16], dtype=np.float64).tolist() == [1.0, 2.0]
    assert s.load_metadata()["datasets"]["m"]["dtype"] == "float64"


def test_bool_dtype_follows_numpy_cast(tmp_path):
    s = Store(tmp_path / "store", {"m": "?"}, 1, "float64")
    s.write_full({"data": {"m": pd.DataFrame([[np.nan, 0.0, 2.0]], index=["20240101"]), "benchmark_dict": {}}})
    assert s.load_metadata()["datasets"]["m"]["dtype"] == "bool"
    assert (s.store_dir / "m.dat").read_bytes() == bytes([1, 0, 1])


def test_manifest_format(written):
    s, _ = written
    text = (s.store_dir / "manifest.json").read_text(encoding="utf-8")
    assert "测试" in text and "\\u" not in text
    assert not text.endswith("\n") and '\n  "version": 1,' in text
    manifest = json.loads(text)
    meta = s.load_metadata()
    assert list(manifest) == ["version", "created_at", "updated_at", "meta", "datasets", "benchmarks"]
    assert manifest["datasets"]["close_price"] == {
        "file": "close_price.dat",
        "dtype": "float64",
        "shape": [4, 3],
        "start": DATES[0],
        "end": DATES[-1],
        "columns": 3,
    }
    assert manifest["datasets"]["benchmark_000300"]["columns"] == 1
    assert text == json.dumps(store.BinaryPreparedDataStoreBase._manifest_payload(meta), ensure_ascii=False, indent=2)


def test_empty_matrix_is_an_empty_file_and_loads_without_a_map(tmp_path):
    s = Store(tmp_path / "store", {"m": "float64", "n": "bool"}, 1, "float64")
    s.write_full(
        {
            "data": {
                "m": pd.DataFrame(columns=["a", "b"], dtype=float),
                "n": pd.DataFrame(index=["20240101", "20240102"]),
                "benchmark_dict": {},
            }
        }
    )
    assert (s.store_dir / "m.dat").stat().st_size == 0
    assert (s.store_dir / "n.dat").stat().st_size == 0
    meta = s.load_metadata()
    assert meta["datasets"]["m"]["shape"] == [0, 2] and meta["datasets"]["m"]["index"] == []
    manifest = json.loads((s.store_dir / "manifest.json").read_text(encoding="utf-8"))
    assert manifest["datasets"]["m"]["start"] == "" and manifest["datasets"]["m"]["end"] == ""
    for mmap in (True, False):
        data = s.load(mmap=mmap)["data"]
        assert data["m"].shape == (0, 2) and list(data["m"].columns) == ["a", "b"]
        assert data["m"].dtypes.tolist() == [np.float64, np.float64]
        assert data["n"].shape == (2, 0) and list(data["n"].index) == ["20240101", "20240102"]


# ------------------------------------------------------------ full write


def test_rewrite_replaces_old_files_and_leaves_no_transient_dirs(written, tmp_path):
    s, payload = written
    narrower = Store(s.store_dir, {"close_price": "float64"}, 2, "float64")
    payload["data"]["benchmark_dict"] = {}
    del payload["meta"]
    assert narrower.write_full(payload) == s.store_dir
    assert sorted(os.listdir(s.store_dir)) == ["close_price.dat", "manifest.json", "metadata.pkl"]
    assert os.listdir(tmp_path) == ["store"]
    meta = narrower.load_metadata()
    assert meta["meta"] == {} and meta["benchmarks"] == {} and meta["version"] == 2


def test_swap_exchanges_the_directories_and_removes_the_old_store(tmp_path, monkeypatch):
    import shutil
    import types

    removed = []
    fake_shutil = types.SimpleNamespace(rmtree=lambda path, **kw: (removed.append(path.name), shutil.rmtree(path, **kw)))
    monkeypatch.setattr(store, "shutil", fake_shutil)
    monkeypatch.setattr(store, "time", types.SimpleNamespace(time=lambda: 1700000000.1239))
    s = Store(tmp_path / "store", {"close_price": "float64"}, 1, "float64")
    payload = make_payload()
    s.write_full(payload)
    assert removed == []
    # A rewrite swaps the two directories in one step: the old store leaves
    # under the build's name and no ".bak_" directory is made.
    s.write_full(payload)
    assert removed == ["store.tmp_1700000000123"]
    assert os.listdir(tmp_path) == ["store"]
    # A directory that already bears this write's name is not its own.
    (tmp_path / "store.tmp_1700000000123").mkdir()
    with pytest.raises(FileExistsError, match="store.tmp_1700000000123"):
        s.write_full(payload)
    assert sorted(os.listdir(tmp_path)) == ["store", "store.tmp_1700000000123"]


def test_failing_payload_leaves_live_store_and_removes_its_build(written, tmp_path):
    s, payload = written
    before = snapshot(s.store_dir)
    wider = Store(s.store_dir, {"close_price": "float64", "missing": "float64", "x": "float64"}, 1, "float64")
    with pytest.raises(KeyError, match="missing"):
        wider.write_full(payload)
    assert snapshot(s.store_dir) == before
    assert os.listdir(tmp_path) == ["store"]


@pytest.mark.parametrize("key", ["../escape", "a/b", "/abs", "", "nul\0x", ".", "..", "back\\slash"])
def test_write_full_refuses_a_key_that_is_not_a_plain_file_name(written, tmp_path, key):
    s, payload = written
    before = snapshot(s.store_dir)
    payload["data"][key] = payload["data"]["close_price"]
    bad = Store(s.store_dir, {"close_price": "float64", key: "float64"}, 1, "float64")
    with pytest.raises(ValueError, match="普通文件名"):
        bad.write_full(payload)
    assert snapshot(s.store_dir) == before
    assert sorted(os.listdir(tmp_path)) == ["store"]


def test_write_full_refuses_a_store_path_that_is_a_file(tmp_path):
    target = tmp_path / "notes.txt"
    target.write_text("mine")
    s = Store(target, {"close_price": "float64"}, 1, "float64")
    with pytest.raises(NotADirectoryError):
        s.write_full(make_payload())
    assert os.listdir(tmp_path) == ["notes.txt"] and target.read_text() == "mine"


def test_only_the_store_a_cut_short_write_recorded_as_set_aside_is_put_back(written, tmp_path):
    # Where directories cannot be exchanged, a write records the name it moves
    # the live store to, moves it there, then moves the new store in; a kill
    # in between leaves no store and the next open puts the recorded one
    # back. That fallback cannot be forced here, so its record is made by hand.
    s, payload = written
    expected = s.load(mmap=False)["data"]["close_price"]
    shutil.copytree(s.store_dir, tmp_path / "store.bak_1700000001000")  # the user's dated copy
    (tmp_path / "store.names").write_bytes(
        b"KXNAMES1Cstore.tmp_1700000000999\0Cstore.bak_1700000000999\0Astore.bak_1700000000999\0")
    s.store_dir.rename(tmp_path / "store.bak_1700000000999")
    pd.testing.assert_frame_equal(s.load(mmap=False)["data"]["close_price"], expected)
    assert sorted(os.listdir(tmp_path)) == ["store", "store.bak_1700000001000", "store.names"]
    s.write_full(payload)
    assert sorted(os.listdir(tmp_path)) == ["store", "store.bak_1700000001000"]


def test_a_benchmark_of_250_days(tmp_path):
    s = Store(tmp_path / "store", {}, 1, "float64")
    dates = pd.bdate_range("2023-01-02", periods=250).strftime("%Y%m%d")
    s.write_full({"data": {"benchmark_dict": {"000300": pd.Series(np.linspace(0, 1, 250), index=dates)}}})
    assert (s.store_dir / "benchmark_000300.dat").stat().st_size == 250 * 8
    assert s.load_metadata()["datasets"]["benchmark_000300"]["shape"] == [250, 1]


# ------------------------------------------------------------------ load


def test_round_trip_bit_for_bit(written):
    s, payload = written
    result = s.load()
    assert result["version"] == 1 and result["meta"] == {"source": "测试"}
    data = result["data"]
    assert list(data) == ["close_price", "can_buy_stock", "benchmark_dict"]
    expected = payload["data"]["unlisted"]
    got = data["close_price"]
    assert got.index.name == "DataDate" and list(got.index) == DATES and list(got.columns) == CODES
    assert got.to_numpy().tobytes() == expected.to_numpy().tobytes()  # NaN, inf and -0.0 included
    assert data["can_buy_stock"].dtypes.tolist() == [np.bool_] * 3
    bench = data["benchmark_dict"]["000300"]
    assert bench.name == "composite_bars_return" and bench.index.name == "DataDate"
    np.testing.assert_array_equal(bench.to_numpy(), [0.01, -0.02, 0.03, np.nan])


def test_mapped_frames_are_read_only_live_views_released_with_the_frame(written):
    s, _ = written
    path = s.store_dir / "close_price.dat"
    frame = s.load(start_date="20240103")["data"]["close_price"]
    values = frame.to_numpy()
    root = values
    while isinstance(root.base, np.ndarray):
        root = root.base
    assert np.shares_memory(values, root) and not root.flags.writeable
    with pytest.raises(ValueError):
        frame.iloc[0, 0] = 42.0
    with pytest.raises(ValueError):
        values[0, 0] = 42.0
    # The frame reads the file through the map: a change on disk shows.
    with open(path, "r+b") as f:
        f.seek(3 * 8)
        f.write(np.float64(-7.0).tobytes())
    assert frame.iloc[0, 0] == -7.0
    assert maps_of(path)
    del frame, values, root
    gc.collect()
    assert not maps_of(path)


def test_copied_frames_are_writable_and_independent(written):
    s, _ = written
    path = s.store_dir / "close_price.dat"
    before = path.read_bytes()
    frame = s.load(mmap=False)["data"]["close_price"]
    assert not maps_of(path)
    frame.iloc[1, 1] = 42.0
    assert frame.iloc[1, 1] == 42.0 and path.read_bytes() == before


@pytest.mark.parametrize(
    "start, end, dates",
    [
        ("20240103", "20240104", DATES[1:3]),
        ("2024-01-03", None, DATES[1:]),
        ("20240104", "20240104", DATES[2:3]),
        ("20240201", None, []),
        ("20240104", "20240103", []),
        (None, "20231231", []),
    ],
)
@pytest.mark.parametrize("mmap", [True, False])
def test_load_date_range(written, start, end, dates, mmap):
    s, payload = written
    data = s.load(start, end, mmap=mmap)["data"]
    frame = data["close_price"]
    assert list(frame.index) == dates and list(frame.columns) == CODES
    pd.testing.assert_frame_equal(
        frame, payload["data"]["unlisted"].loc[dates].rename_axis("DataDate"), check_index_type=False
    )
    assert list(data["benchmark_dict"]["000300"].index) == dates


def test_load_keys(written):
    s, _ = written
    assert list(s.load(keys=None)["data"]) == list(s.load(keys=[])["data"])
    assert list(s.load(keys=["can_buy_stock"])["data"]) == ["can_buy_stock", "benchmark_dict"]
    with pytest.raises(KeyError, match="nope"):
        s.load(keys=["nope"])
    with pytest.raises(TypeError, match="keys"):
        s.load(keys=("close_price",))
    with pytest.raises(TypeError, match="start_date"):
        s.load(start_date=20240101)
    with pytest.raises(TypeError, match="info"):
        s._load_matrix(list(s.load_metadata()["datasets"].values()))


def test_load_of_sparse_metadata(written):
    s, _ = written
    meta = s.load_metadata()
    for key in ("benchmarks", "version", "meta"):
        del meta[key]
    s.metadata_path.write_bytes(pickle.dumps(meta))
    result = s.load()
    assert result["version"] is None and result["meta"] == {} and result["data"]["benchmark_dict"] == {}


# ------------------------------------------- metadata from outside the store


UNSAFE_FILES = ["../outside.dat", "/etc/hostname", "sub/close_price.dat", "..", "", "a\\b.dat", 5]


def put_file(s, file):
    meta = s.load_metadata()
    meta["datasets"]["close_price"]["file"] = file
    s.metadata_path.write_bytes(pickle.dumps(meta))


@pytest.mark.parametrize("file", UNSAFE_FILES)
def test_a_file_outside_the_store_is_refused(written, tmp_path, file):
    s, payload = written
    outside = tmp_path / "outside.dat"
    outside.write_bytes(bytes(96))
    put_file(s, file)
    before = snapshot(s.store_dir)
    with pytest.raises(ValueError, match="普通文件名"):
        s.load()
    with pytest.raises(ValueError, match="普通文件名"):
        s.update_tail(payload)
    assert outside.read_bytes() == bytes(96)
    assert snapshot(s.store_dir) == before


@pytest.mark.parametrize("mmap", [True, False])
def test_a_short_data_file_is_an_error_not_a_crash(written, mmap):
    s, payload = written
    path = s.store_dir / "close_price.dat"
    path.write_bytes(path.read_bytes()[:-8])
    with pytest.raises(ValueError, match="close_price.dat"):
        s.load(mmap=mmap)
    before = snapshot(s.store_dir)
    with pytest.raises(ValueError, match="close_price.dat"):
        s.update_tail(payload)
    assert snapshot(s.store_dir) == before


def test_a_dtype_holding_references_is_refused(written):
    s, _ = written
    meta = s.load_metadata()
    meta["datasets"]["close_price"]["dtype"] = "object"
    s.metadata_path.write_bytes(pickle.dumps(meta))
    with pytest.raises(ValueError):
        s.load()


def test_subclass_overrides_are_used(tmp_path):
    calls = []

    class Traced(Store):
        def __init__(self, store_dir):
            super().__init__(store_dir, {"m": "float64"}, 3, "float64")

        def _write_matrix(self, base_dir, key, matrix, dtype):
            calls.append(("write", key))
            return super()._write_matrix(base_dir, key, matrix, dtype)

        def _load_matrix(self, info, start_date=None, end_date=None, mmap=True):
            calls.append(("load", info["file"]))
            return super()._load_matrix(info, start_date, end_date, mmap=mmap)

    s = Traced(tmp_path / "store")
    s.extra = "dynamic attributes work"
    s.write_full({"data": {"m": pd.DataFrame([[1.0]], index=["20240101"]), "benchmark_dict": {}}})
    assert s.load()["data"]["m"].iloc[0, 0] == 1.0
    assert calls == [("write", "m"), ("load", "m.dat")]
    assert Store.__bases__ == (object,)
