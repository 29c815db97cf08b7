"""Top-ups through the incremental write window compared with full builds, on
real store files against the local data service."""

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
from prepare_market import market  # noqa: F401

DELISTED = "000002.SZ"  # trades up to 2024-01-03 only


def delist(market):
    for frame in market.factors.values():
        frame.loc[frame.index > "2024-01-03", DELISTED] = np.nan


def full_store(path, start, end):
    store = BinaryPreparedDataStore(path)
    store.write_full(GroupPreparedDataBuilder(start, end).build())
    return store


def expected_store(full, payloads):
    """What the topped-up store should hold: the full build's datasets, except
    for the one difference a tail update makes. A stock absent from a window's
    payload gets False in the bool datasets on the dates that payload writes
    (the store fills cells it adds to a bool dataset with False), where a full
    build computes the flags (True in can_buy_stock for a stock without prices
    and without a suspension flag)."""
    data = {key: frame.copy() for key, frame in full["data"].items() if key != "benchmark_dict"}
    for key, dtype in BASE_MATRIX_DTYPE.items():
        if dtype != "bool":
            continue
        for payload in payloads:
            written = payload["data"][key]
            absent = data[key].columns.difference(written.columns)
            data[key].loc[written.index] = full["data"][key].loc[written.index]
            data[key].loc[written.index, absent] = False
    return data


@pytest.mark.long
@pytest.mark.parametrize(
    ("stored_to", "windows"),
    [
        ("20240105", [("20240108", "20240110")]),  # the next dates
        ("20240105", [("20240106", "20240110")]),  # a start on no trading date
        ("20240105", [("20240105", "20240110")]),  # rewriting the last stored date
        ("20240105", [("20240103", "20240110")]),
        ("20240105", [("20240101", "20240110")]),  # before the first stored date: all rewritten
        ("20240103", [(day, day) for day in ("20240104", "20240105", "20240108", "20240109", "20240110")]),  # daily
    ],
)
def test_top_ups_leave_the_store_a_full_build_over_the_same_dates_writes(market, tmp_path, stored_to, windows):
    delist(market)
    topped = full_store(tmp_path / "topped", "20240102", stored_to)
    payloads = []
    for start, end in windows:
        base_index = list(topped.load()["data"]["close_price"].index)
        payloads.append(build_incremental_write_window(base_index, start, end))
        assert topped.update_tail(payloads[-1]) is True
    full = full_store(tmp_path / "full", "20240102", "20240110").load(mmap=False)

    loaded = topped.load(mmap=False)
    expected = expected_store(full, payloads)
    assert list(loaded["data"]) == [*expected, "benchmark_dict"]
    for key, frame in expected.items():
        pd.testing.assert_frame_equal(loaded["data"][key], frame, obj=key)
    assert list(loaded["data"]["benchmark_dict"]) == list(full["data"]["benchmark_dict"])
    for name, series in full["data"]["benchmark_dict"].items():
        pd.testing.assert_series_equal(loaded["data"]["benchmark_dict"][name], series, obj=name)
    # Every forward rank a full build knows is in the store, also for the
    # stored dates before each window.
    ranks = loaded["data"]["forward_return_rank_cache"]
    assert ranks.iloc[:-2].notna().any(axis=1).all() and ranks.iloc[-2:].isna().all().all()


@pytest.mark.parametrize(
    ("base_index", "start", "end", "rows"),
    [
        # Read from two local dates back: both learn their forward returns.
        (["20240102", "20240103", "20240104", "20240105"], "20240108", "20240110",
         ["20240104", "20240105", "20240108", "20240109", "20240110"]),
        # One date written inside the stored ones: of the two dates before it
        # only the first has two later dates in the build; the other keeps its
        # stored value.
        (["20240102", "20240103", "20240104", "20240105", "20240108"], "20240105", "20240105",
         ["20240103", "20240105"]),
        (["20240105"], "20240108", "20240110", ["20240105", "20240108", "20240109", "20240110"]),
        (["20240108"], "20240102", "20240110", ["20240108", "20240109", "20240110"]),  # nothing before it
    ],
)
def test_forward_ranks_before_the_window_are_written_only_where_known(market, base_index, start, end, rows):
    payload = build_incremental_write_window(base_index, start, end)

    ranks = payload["data"]["forward_return_rank_cache"]
    assert list(ranks.index) == rows
    full = GroupPreparedDataBuilder("20240102", "20240110").build()["data"]["forward_return_rank_cache"]
    known = [row for row in rows if row < payload["meta"]["write_start_date"]]
    pd.testing.assert_frame_equal(ranks.loc[known], full.loc[known], check_column_type=False)
    for key, value in payload["data"].items():
        if key not in ("forward_return_rank_cache", "benchmark_dict"):
            assert min(value.index) == payload["meta"]["write_start_date"], key


@pytest.mark.parametrize("data", [None, [("close_price", pd.DataFrame())], pd.Series([1.0], index=["close_price"])])
def test_slice_refuses_data_that_is_not_a_dict(data):
    with pytest.raises(TypeError):
        payload_slice_from_date({"meta": {}, "data": data}, "20240102")
