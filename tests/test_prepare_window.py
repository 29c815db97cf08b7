"""Top-ups through the incremental write window compared with full builds, on
real store files against the local data service."""

import shutil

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
from prepare_market import FACTORS_PATH, market  # noqa: F401

DELISTED = "000002.SZ"  # trades up to 2024-01-03 only


def delist(market):
    for frame in market.factors.values():
        frame.loc[frame.index > "2024-01-03", DELISTED] = np.nan


def full_store(path, start, end):
    store = BinaryPreparedDataStore(path)
    store.write_full(GroupPreparedDataBuilder(start, end).build())
    return store


@pytest.fixture(scope="module")
def built(tmp_path_factory):
    """full_store(path, start, end) with each date range built once: every
    test serves the same market (with DELISTED delisted), so a later test
    gets a copy of the store an earlier one built."""
    root = tmp_path_factory.mktemp("built")

    def build(path, start, end):
        made = root / f"{start}-{end}"
        if not made.exists():
            full_store(made, start, end)
        shutil.copytree(made, path)
        return BinaryPreparedDataStore(path)

    return build


def expected_store(full, before, payloads):
    """What the topped-up store should hold: the full build's datasets, except
    for the one difference a tail update makes. A stock absent from a window's
    payload gets False in the bool datasets on the dates that payload writes,
    and so does a stock that a window adds to the store on the stored dates it
    does not write (the store fills cells it adds to a bool dataset with
    False), where a full build computes the flags (True in can_buy_stock for a
    stock without prices and without a suspension flag). `before` is the
    store's data before the top-ups."""
    data = {key: frame.copy() for key, frame in full["data"].items() if key != "benchmark_dict"}
    for key, dtype in BASE_MATRIX_DTYPE.items():
        if dtype != "bool":
            continue
        dates, columns = before[key].index, before[key].columns
        for payload in payloads:
            written = payload["data"][key]
            absent = data[key].columns.difference(written.columns)
            data[key].loc[dates.difference(written.index), written.columns.difference(columns)] = False
            data[key].loc[written.index] = full["data"][key].loc[written.index]
            data[key].loc[written.index, absent] = False
            dates, columns = dates.union(written.index), columns.union(written.columns)
    return data


@pytest.mark.long
@pytest.mark.parametrize(
    ("store_range", "windows"),
    [
        (("20240102", "20240105"), [("20240108", "20240110")]),  # the next dates
        (("20240102", "20240105"), [("20240106", "20240110")]),  # a start on no trading date
        (("20240102", "20240105"), [("20240105", "20240110")]),  # rewriting the last stored date
        (("20240102", "20240105"), [("20240103", "20240110")]),
        (("20240102", "20240105"), [("20240101", "20240110")]),  # before the first stored date: all rewritten
        (("20240102", "20240103"), [(day, day) for day in ("20240104", "20240105", "20240108", "20240109", "20240110")]),  # daily
        # Rewritten inside the store: the forward ranks of the window's last
        # dates look at the stored dates after it.
        (("20240102", "20240110"), [("20240104", "20240108")]),  # a week
        (("20240102", "20240110"), [("20240105", "20240105")]),  # a single date
        # The store never gets 20240105 and 20240108, nor anything past the
        # service's last date; every dataset keeps the dates of close_price.
        (("20240102", "20240104"), [("20240109", "20240110")]),  # after a gap
        (("20240102", "20240105"), [("20240111", "20240120")]),  # past the service's last date
        # Before the store: its first date learns its previous date (the
        # previous close, the benchmarks' returns), also across a gap.
        (("20240104", "20240110"), [("20231225", "20240103")]),  # right before it
        (("20240108", "20240110"), [("20240102", "20240103")]),  # a gap before it
        (("20240103", "20240110"), [("20231230", "20240101")]),  # no trading date in the window, one in the gap
    ],
)
def test_top_ups_leave_the_store_a_full_build_over_the_same_dates_writes(market, built, tmp_path, store_range,
                                                                         windows):
    delist(market)
    topped = built(tmp_path / "topped", *store_range)
    before = topped.load(mmap=False)["data"]
    payloads = []
    for start, end in windows:
        base_index = list(topped.load()["data"]["close_price"].index)
        payloads.append(build_incremental_write_window(base_index, start, end))
        assert topped.update_tail(payloads[-1]) is True
    full = built(tmp_path / "full", "20240102", "20240110").load(mmap=False)

    loaded = topped.load(mmap=False)
    dates = loaded["data"]["close_price"].index
    expected = expected_store(full, before, payloads)
    assert list(loaded["data"]) == [*expected, "benchmark_dict"]
    for key, frame in expected.items():
        # A stock that a window brings is added after the stored ones.
        columns = loaded["data"][key].columns
        assert sorted(columns) == list(frame.columns), key
        pd.testing.assert_frame_equal(loaded["data"][key], frame.loc[dates, columns], obj=key)
    assert list(loaded["data"]["benchmark_dict"]) == list(full["data"]["benchmark_dict"])
    for name, series in full["data"]["benchmark_dict"].items():
        stored = loaded["data"]["benchmark_dict"][name]
        pd.testing.assert_series_equal(stored, series.loc[series.index.intersection(dates)], obj=name)
    # Every forward rank a full build knows is in the store, also for the
    # stored dates around each window.
    ranks = loaded["data"]["forward_return_rank_cache"]
    known = full["data"]["forward_return_rank_cache"].index[:-2]
    assert ranks.loc[dates.intersection(known)].notna().any(axis=1).all()


ALL_DATES = ["20240102", "20240103", "20240104", "20240105", "20240108", "20240109", "20240110"]


@pytest.mark.parametrize(
    ("base_index", "start", "end", "read", "rows"),
    [
        # Read from two local dates back: both learn their forward returns.
        (ALL_DATES[:4], "20240108", "20240110", ("2024-01-04", "2024-01-10"),
         ["20240104", "20240105", "20240108", "20240109", "20240110"]),
        # Rewritten inside the stored dates: read through two stored dates
        # after the window, whose own ranks the read cannot know.
        (ALL_DATES, "20240104", "20240105", ("2024-01-02", "2024-01-09"),
         ["20240102", "20240103", "20240104", "20240105"]),
        # Only one stored date after it: the window's date is then one of the
        # read's last two and keeps its stored rank.
        (ALL_DATES[:5], "20240105", "20240105", ("2024-01-03", "2024-01-08"), ["20240103", "20240104"]),
        (["20240105"], "20240108", "20240110", ("2024-01-05", "2024-01-10"),
         ["20240105", "20240108", "20240109", "20240110"]),
        (["20240108"], "20240102", "20240110", ("2024-01-08", "2024-01-10"),
         ["20240108", "20240109", "20240110"]),  # nothing before it
        # The dates read between the stored ones and the window, or after the
        # service's last date, are no stored dates and get no rows.
        (ALL_DATES[:3], "20240109", "20240110", ("2024-01-03", "2024-01-10"),
         ["20240103", "20240104", "20240109", "20240110"]),
        (ALL_DATES[:4], "20240111", "20240120", ("2024-01-04", "2024-01-20"), ["20240104", "20240105"]),
    ],
)
def test_forward_ranks_around_the_window_are_written_only_where_known(market, base_index, start, end, read, rows):
    payload = build_incremental_write_window(base_index, start, end)

    assert {(b["start_date"], b["end_date"]) for b in market.bodies(FACTORS_PATH)} == {read}
    ranks = payload["data"]["forward_return_rank_cache"]
    assert list(ranks.index) == rows
    full = GroupPreparedDataBuilder("20240102", "20240110").build()["data"]
    pd.testing.assert_frame_equal(ranks, full["forward_return_rank_cache"].loc[rows], check_column_type=False)
    # Every other dataset holds the window's dates only.
    written = [day for day in ALL_DATES if payload["meta"]["write_start_date"] <= day <= end]
    for key, value in payload["data"].items():
        if key == "benchmark_dict":
            assert all(set(series.index) <= set(written) for series in value.values())
        elif key != "forward_return_rank_cache":
            assert list(value.index) == written, key
    assert payload["meta"]["end_date"] == end


@pytest.mark.parametrize("data", [None, [("close_price", pd.DataFrame())], pd.Series([1.0], index=["close_price"])])
def test_slice_refuses_data_that_is_not_a_dict(data):
    with pytest.raises(TypeError):
        payload_slice_from_date({"meta": {}, "data": data}, "20240102")
