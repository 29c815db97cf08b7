"""Tail updates on real store directories: the in-place and rebuild paths,
the bytes they leave, and updates that must change nothing."""

import logging
import os
import math
import pickle

import numpy as np
import pandas as pd
import pytest

from kestrix.backtest import _store as store

D1, D2, D3, D4 = "20240101", "20240102", "20240103", "20240104"
CODES = ["000001", "000002"]
DTYPES = {"close_price": "float64", "can_buy_stock": "bool"}


def stored_frames(dates):
    n = len(dates)
    close = pd.DataFrame(np.arange(n * 2, dtype=float).reshape(n, 2) + 1, index=dates, columns=CODES)
    close.iloc[0, 1] = np.nan
    can_buy = pd.DataFrame(np.ones((n, 2), dtype=bool), index=dates, columns=CODES)
    return {"close_price": close, "can_buy_stock": can_buy}


def update_frames(dates, codes=CODES):
    n = len(dates)
    close = pd.DataFrame(100.0 + np.arange(n * len(codes)).reshape(n, len(codes)), index=dates, columns=codes)
    can_buy = pd.DataFrame(np.zeros((n, len(codes)), dtype=bool), index=dates, columns=codes)
    return {"close_price": close, "can_buy_stock": can_buy}


def make_store(tmp_path, dates, dtypes=DTYPES):
    s = store.BinaryPreparedDataStoreBase(tmp_path / "store", dict(dtypes), 1, "float64")
    bench = pd.Series(np.linspace(0.01, 0.02, len(dates)), index=dates)
    s.write_full({"meta": {"a": 1, "b": 2}, "data": {**stored_frames(dates), "benchmark_dict": {"000300": bench}}})
    return s


def snapshot(directory):
    return {p.name: p.read_bytes() for p in sorted(directory.iterdir())}


def inode(s, key):
    return (s.store_dir / f"{key}.dat").stat().st_ino


def expected_after(stored, update, final_dates, fill):
    columns = list(stored.columns) + [c for c in update.columns if c not in stored.columns]
    frame = stored.reindex(index=final_dates, columns=columns).astype(object)
    frame = frame.where(frame.notna(), fill)
    frame.loc[update.index, :] = update.reindex(columns=columns).astype(object).where(
        update.reindex(columns=columns).notna(), fill
    )
    return frame


@pytest.mark.parametrize(
    "stored, updated, final, in_place",
    [
        ([D1, D2], [D2, D3], [D1, D2, D3], True),
        ([D1, D2, D3], [D2], [D1, D2, D3], True),
        ([D1, D2], [D3], [D1, D2, D3], True),
        ([D1, D2, D3], [D3, D4], [D1, D2, D3, D4], True),
        ([D1, D3], [D2], [D1, D2, D3], False),
        ([D1, D2, D3], [D1, D3], [D1, D2, D3], False),
        ([D2, D3], [D1], [D1, D2, D3], False),
        ([D1, D2, D3], [D2, D4], [D1, D2, D3, D4], False),
    ],
)
def test_tail_update_paths_and_bytes(tmp_path, stored, updated, final, in_place):
    s = make_store(tmp_path, stored)
    inodes = {key: inode(s, key) for key in [*DTYPES, "benchmark_000300"]}
    bench_before = (s.store_dir / "benchmark_000300.dat").read_bytes()
    old = stored_frames(stored)
    new = update_frames(updated)
    assert s.update_tail({"data": {**new, "benchmark_dict": {}}}) is True

    meta = s.load_metadata()
    for key, dtype in DTYPES.items():
        fill = False if dtype == "bool" else np.nan
        expected = expected_after(old[key], new[key], final, fill).to_numpy(dtype=dtype)
        assert (s.store_dir / f"{key}.dat").read_bytes() == expected.tobytes()
        assert (inode(s, key) == inodes[key]) is in_place
        info = meta["datasets"][key]
        assert info["index"] == final and info["shape"] == [len(final), 2] and info["columns"] == CODES
    # A benchmark that the payload does not name keeps its rows.
    assert (s.store_dir / "benchmark_000300.dat").read_bytes() == bench_before
    assert inode(s, "benchmark_000300") == inodes["benchmark_000300"]
    assert meta["datasets"]["benchmark_000300"]["index"] == stored


def test_new_and_missing_columns_rebuild_with_fill_values(tmp_path, caplog):
    s = make_store(tmp_path, [D1, D2])
    before = inode(s, "close_price")
    new_codes = ["000001", "000009", "000010", "000011", "000012", "000013", "000014"]
    new = update_frames([D3], codes=new_codes)
    with caplog.at_level(logging.DEBUG, logger="kestrix"):
        assert s.update_tail({"data": {**new, "benchmark_dict": {}}}) is True
    assert inode(s, "close_price") != before

    final_columns = CODES + new_codes[1:]
    loaded = s.load(mmap=False)["data"]
    close, can_buy = loaded["close_price"], loaded["can_buy_stock"]
    assert list(close.columns) == final_columns and list(close.index) == [D1, D2, D3]
    assert close.loc[D1:D2, new_codes[1:]].isna().all().all()
    assert math.isnan(close.loc[D3, "000002"])  # the update lacks it: missing, not the stored value
    assert close.loc[D3, "000001"] == 100.0
    assert not can_buy.loc[D1:D2, new_codes[1:]].any().any()
    assert can_buy.loc[D1:D2, CODES].all().all()
    assert not can_buy.loc[D3].any()

    messages = [r for r in caplog.records if r.name == "kestrix" and r.levelno == logging.DEBUG]
    assert [(r.msg, r.args) for r in messages] == [
        ("%s 出现新增股票列，扩列更新，示例: %s", (key, new_codes[1:6])) for key in DTYPES
    ]


def test_bool_update_missing_cells_become_false_in_place(tmp_path):
    s = make_store(tmp_path, [D1, D2])
    can_buy = pd.DataFrame([[np.nan, 1.0]], index=[D3], columns=CODES)
    data = {"close_price": update_frames([D3])["close_price"], "can_buy_stock": can_buy}
    assert s.update_tail({"data": {**data, "benchmark_dict": {}}})
    assert (s.store_dir / "can_buy_stock.dat").read_bytes() == bytes([1, 1, 1, 1, 0, 1])


def test_empty_update_leaves_datasets_and_answers_true(tmp_path):
    s = make_store(tmp_path, [D1, D2])
    before = snapshot(s.store_dir)
    empty = {key: frame.iloc[:0] for key, frame in update_frames([D3]).items()}
    assert s.update_tail({"data": {**empty, "benchmark_dict": {}}}) is True
    after = snapshot(s.store_dir)
    for name in ["close_price.dat", "can_buy_stock.dat", "benchmark_000300.dat"]:
        assert after[name] == before[name]


def test_benchmark_update_and_metadata_stamp(tmp_path):
    s = make_store(tmp_path, [D1, D2])
    created = s.load_metadata()["created_at"]
    payload = {
        "meta": {"b": "new", "c": [1]},
        "data": {**update_frames([D3]), "benchmark_dict": {"000300": pd.Series([0.5], index=[D3])}},
    }
    assert s.update_tail(payload) is True
    meta = s.load_metadata()
    assert meta["updated_at"] == meta["meta"]["updated_at"]
    assert meta["meta"] == {"a": 1, "b": "new", "c": [1], "updated_at": meta["updated_at"]}
    assert meta["created_at"] == created and meta["version"] == 1
    bench = s.load()["data"]["benchmark_dict"]["000300"]
    assert list(bench.index) == [D1, D2, D3] and bench.iloc[-1] == 0.5
    manifest = (s.store_dir / "manifest.json").read_text(encoding="utf-8")
    assert f'"end": "{D3}"' in manifest and meta["updated_at"] in manifest
    assert sorted(p.name for p in s.store_dir.iterdir()) == sorted(
        ["metadata.pkl", "manifest.json", "close_price.dat", "can_buy_stock.dat", "benchmark_000300.dat"]
    )


def bad_cast(payload):
    payload["data"]["close_price"] = pd.DataFrame([["abc", "x"]], index=[D3], columns=CODES)


def missing_key(payload):
    del payload["data"]["close_price"]


def meta_not_mapping(payload):
    payload["meta"] = None


def unregistered_benchmark(payload):
    payload["data"]["benchmark_dict"]["000905"] = pd.Series([0.1], index=[D3])


def bad_benchmark(payload):
    payload["data"]["benchmark_dict"]["000300"] = pd.Series(["oops"], index=[D3])


def unpicklable_meta(payload):
    payload["meta"] = {"f": lambda: None}


@pytest.mark.parametrize(
    "spoil, outcome",
    [
        (bad_cast, ValueError),
        (missing_key, KeyError),
        (meta_not_mapping, TypeError),
        (unregistered_benchmark, False),
        (bad_benchmark, ValueError),
        (unpicklable_meta, Exception),
    ],
)
def test_refused_update_leaves_every_byte(tmp_path, spoil, outcome):
    # The close matrix comes last, so a merge of the bool matrix before it
    # would already have changed that file if the update did not check first.
    s = make_store(tmp_path, [D1, D2], {"can_buy_stock": "bool", "close_price": "float64"})
    before = snapshot(s.store_dir)
    payload = {
        "data": {
            **update_frames([D2, D3], codes=["000001", "000002", "000003"]),
            "benchmark_dict": {"000300": pd.Series([0.3, 0.4], index=[D2, D3])},
        }
    }
    spoil(payload)
    if outcome is False:
        assert s.update_tail(payload) is False
    else:
        with pytest.raises(outcome):
            s.update_tail(payload)
    assert snapshot(s.store_dir) == before


def test_metadata_dataset_missing_raises_key_error(tmp_path):
    s = make_store(tmp_path, [D1, D2])
    meta = s.load_metadata()
    del meta["datasets"]["can_buy_stock"]
    s.metadata_path.write_bytes(pickle.dumps(meta))
    before = snapshot(s.store_dir)
    with pytest.raises(KeyError, match="can_buy_stock"):
        s.update_tail({"data": {**update_frames([D3]), "benchmark_dict": {}}})
    assert snapshot(s.store_dir) == before


@pytest.mark.parametrize(
    "dtype, expected",
    [("bool", False), ("float64", "nan"), ("complex128", "nan"), ("int64", 0), ("uint8", 0)],
)
def test_missing_value_for_dtype(dtype, expected):
    value = store.BinaryPreparedDataStoreBase._missing_value_for_dtype(np.dtype(dtype))
    if expected == "nan":
        assert math.isnan(value)
    else:
        assert value == expected and type(value) is type(expected)


def test_overriding_merge_methods_are_called(tmp_path):
    calls = []

    class Traced(store.BinaryPreparedDataStoreBase):
        def _append_or_overwrite_tail(self, metadata, key, matrix):
            calls.append(("merge", key))
            return super()._append_or_overwrite_tail(metadata, key, matrix)

        def _rewrite_matrix_with_new_layout(self, info, final_columns, final_index, new_index, update_values):
            calls.append(("rebuild", info["file"]))
            return super()._rewrite_matrix_with_new_layout(info, final_columns, final_index, new_index, update_values)

    s = Traced(tmp_path / "store", dict(DTYPES), 1, "float64")
    s.write_full({"data": {**stored_frames([D2, D3]), "benchmark_dict": {}}})
    assert s.update_tail({"data": {**update_frames([D1]), "benchmark_dict": {}}}) is True
    assert calls == [
        ("merge", "close_price"),
        ("rebuild", "close_price.dat"),
        ("merge", "can_buy_stock"),
        ("rebuild", "can_buy_stock.dat"),
    ]
    assert list(s.load()["data"]["close_price"].index) == [D1, D2, D3]


@pytest.mark.parametrize("act", ["load", "update_tail"])
def test_a_data_file_that_is_a_symbolic_link_is_not_followed(tmp_path, act):
    s = make_store(tmp_path, [D1, D2])
    outside = tmp_path / "outside.dat"
    outside.write_bytes((s.store_dir / "close_price.dat").read_bytes())
    before = outside.read_bytes()
    (s.store_dir / "close_price.dat").unlink()
    (s.store_dir / "close_price.dat").symlink_to(outside)
    with pytest.raises(OSError, match="符号链接") as info:
        if act == "load":
            s.load(mmap=False)
        else:
            s.update_tail({"data": {**update_frames([D2]), "benchmark_dict": {}}})
    assert info.value.filename == str(s.store_dir / "close_price.dat")
    assert outside.read_bytes() == before


@pytest.mark.parametrize(
    "reshape",
    [
        lambda f: f.set_axis(pd.to_datetime(f.index), axis=0),  # dates parsed from timestamps
        lambda f: f.set_axis([f" {c}" for c in f.columns], axis=1),  # labels that need stripping
        lambda f: pd.concat([f.iloc[[-1]] * 7, f]).sort_index(kind="stable"),  # a repeated date: the last wins
        lambda f: f.astype(object),  # values cast on the way in
        lambda f: f.iloc[::-1],  # dates out of order
    ],
)
@pytest.mark.parametrize("dates", [[D3], [D2, D3], [D2]])
def test_update_forms_that_need_cleaning_write_what_the_plain_form_writes(tmp_path, reshape, dates):
    # The plain form (text labels in order, values of the stored dtype) is
    # merged without building a cleaned frame; every other form is cleaned
    # first. Both must leave the same bytes and metadata.
    results = []
    for form in (lambda f: f, reshape):
        s = make_store(tmp_path / str(len(results)), [D1, D2])
        frames = update_frames(dates)
        close = frames["close_price"]
        frames["close_price"] = form(close.set_axis(close.index, axis=0))
        assert s.update_tail({"data": {**frames, "benchmark_dict": {"000300": pd.Series(0.5, index=dates)}}})
        meta = s.load_metadata()
        results.append(({k: v for k, v in meta.items() if k not in ("created_at", "updated_at", "meta")},
                        {name: (s.store_dir / name).read_bytes() for name in sorted(os.listdir(s.store_dir))
                         if name.endswith(".dat")}))
    assert results[0] == results[1]


def test_a_journal_held_by_another_reader_is_waited_for_and_a_damaged_one_refused(tmp_path):
    import fcntl

    s = make_store(tmp_path, [D1, D2])
    journal = s.store_dir / "update.journal"
    journal.write_bytes(b"not a journal")
    payload = {"data": {**update_frames([D3]), "benchmark_dict": {}}}
    s.lock_timeout = 0.3
    with open(journal, "rb") as held:
        fcntl.flock(held, fcntl.LOCK_EX)
        # Held without the writers' lock: by a reader that looks at it or
        # undoes it. Neither a load nor a writer reads the store meanwhile
        # (a live writer's journal is read past: tests/test_store_live.py).
        for call in (s.load, lambda: s.update_tail(payload)):
            with pytest.raises(TimeoutError):
                call()
    # Nobody holds it now: it is a killed writer's journal, and it cannot be read.
    with pytest.raises(ValueError, match="撤销日志已损坏"):
        s.load()
    assert journal.read_bytes() == b"not a journal"
