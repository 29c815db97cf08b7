"""Full and incremental builds against the local data service."""

import numpy as np
import pandas as pd
import pytest

from kestrix.backtest._prepare import (
    BASE_MATRIX_DTYPE,
    BUILD_INPUT_NAMES,
    OPTIONAL_FACTOR_NAMES,
    REQUIRED_FACTOR_NAMES,
    GroupPreparedDataBuilder,
)
from kestrix.exceptions import NetworkError
from prepare_market import BARS_PATH, CODES, COMPONENTS, FACTORS_PATH, INDEXES, market  # noqa: F401

YYYYMMDD = ["20240102", "20240103", "20240104", "20240105", "20240108", "20240109", "20240110"]
COMPONENT_KEYS = ["component__" + name for name in COMPONENTS]
FULL_ORDER = [[name] for name in [*REQUIRED_FACTOR_NAMES, *OPTIONAL_FACTOR_NAMES, *COMPONENTS]]
BATCH = [*BUILD_INPUT_NAMES, *COMPONENTS]


def matrix(market, name):
    """The market's factor as the builder should see it: YYYYMMDD rows, 6-character codes."""
    frame = market.factors[name].copy()
    frame.index = pd.Index(YYYYMMDD, name="DataDate")
    frame.columns = pd.Index(CODES)
    return frame


def assert_same_data(left, right):
    assert list(left) == list(right)
    for key in left:
        if key == "benchmark_dict":
            assert list(left[key]) == list(right[key])
            for name in left[key]:
                pd.testing.assert_series_equal(left[key][name], right[key][name])
        else:
            pd.testing.assert_frame_equal(left[key], right[key], check_index_type=False, check_column_type=False)


def test_full_build_sends_sixteen_signed_queries_and_derives_the_matrices(market):
    payload = GroupPreparedDataBuilder("2024-01-02", "20240110").build()

    assert market.factor_queries() == FULL_ORDER
    assert market.queries()[-1] == ("bars", INDEXES)
    assert {(b["start_date"], b["end_date"]) for b in market.bodies(FACTORS_PATH)} == {("2024-01-02", "2024-01-10")}
    assert [(b["start_date"], b["end_date"]) for b in market.bodies(BARS_PATH)] == [("2024-01-02", "2024-01-10")]

    assert list(payload) == ["version", "meta", "data"] and payload["version"] == 1
    meta = payload["meta"]
    assert list(meta) == ["start_date", "end_date", "ddb_start", "ddb_end", "component_names", "component_dataset_keys", "created_at"]
    assert (meta["start_date"], meta["end_date"], meta["ddb_start"], meta["ddb_end"]) == ("20240102", "20240110", "20240102", "20240110")
    assert meta["component_names"] == COMPONENTS
    assert list(meta["component_dataset_keys"].values()) == COMPONENT_KEYS
    pd.Timestamp(meta["created_at"])
    data = payload["data"]
    assert list(data) == [*BASE_MATRIX_DTYPE, *COMPONENT_KEYS, "benchmark_dict"]

    close = matrix(market, "Close")
    pd.testing.assert_frame_equal(data["close_price"], close, check_column_type=False)
    assert list(data["close_price"].index) == YYYYMMDD and data["close_price"].index.name == "DataDate"
    assert np.isnan(data["close_price_valid"].loc["20240105", "600000"])
    assert data["close_price_valid"].drop(columns="600000").eq(1.0).all().all()
    pd.testing.assert_frame_equal(data["prev_close"], close.shift(1), check_column_type=False)
    assert data["rq_get_split"].loc["20240109", "000002"] == pytest.approx(1.5)
    assert data["rq_get_dividend"].loc["20240108", "600000"] == pytest.approx(0.45)
    assert data["rq_get_dividend"].drop(index="20240108").isna().all().all()

    # Limit-up on 20240104 and suspension on 20240103 block purchases; limit-down on
    # 20240108 and the same suspension block sales.
    can_buy, cant_sell = data["can_buy_stock"], data["cant_sell_stock"]
    assert can_buy.dtypes.eq(bool).all() and cant_sell.dtypes.eq(bool).all()
    assert sorted(zip(*np.where(~can_buy.to_numpy()))) == [(1, 3), (2, 0)]
    assert sorted(zip(*np.where(cant_sell.to_numpy()))) == [(1, 3), (4, 1)]

    ranks = data["forward_return_rank_cache"]
    forward = (matrix(market, "Open").shift(-2) / matrix(market, "Open").shift(-1) - 1).rank(axis=1)
    pd.testing.assert_frame_equal(ranks, forward, check_column_type=False)

    mask = data["component__rq_index_components_new_000905.XSHG"]
    assert mask.dtypes.eq("float64").all()
    assert mask.eq(1.0).sum().to_dict() == {"000001": 0, "000002": 7, "600000": 7, "600519": 0}

    bench = data["benchmark_dict"]
    assert list(bench) == ["000852", "000300", "000905"]
    closes = market.closes.set_axis(YYYYMMDD)
    for name, code in zip(bench, INDEXES):
        expected = closes[code].pct_change().dropna().rename("composite_bars_return").rename_axis("DataDate")
        pd.testing.assert_series_equal(bench[name], expected, check_index_type=False)


def test_incremental_build_reads_everything_in_one_batch_and_matches_the_full_build(market):
    builder = GroupPreparedDataBuilder("20240102", "20240110")
    full = builder.build()
    market.service.clear()
    incremental = builder.build_incremental()

    assert market.queries() == [("factors", BATCH), ("bars", INDEXES)]
    assert "updated_at" in incremental["meta"] and "created_at" not in incremental["meta"]
    assert_same_data(full["data"], incremental["data"])


def test_a_batch_lost_on_the_network_is_read_again_one_factor_at_a_time(market):
    full = GroupPreparedDataBuilder("20240102", "20240110").build()
    market.service.clear()
    market.reset_batches = True

    incremental = GroupPreparedDataBuilder("20240102", "20240110").build_incremental()

    assert market.factor_queries() == [BATCH, *[[name] for name in BATCH]]
    assert_same_data(full["data"], incremental["data"])


def test_factors_without_rows_are_asked_again_on_their_own(market):
    market.missing = {"Open", "rq_is_suspended", COMPONENTS[1]}
    market.factors["Open"] = market.factors["Close"]
    with pytest.raises(ValueError, match=r"成分股矩阵缺失，无法精确生成二进制缓存: \['rq_index_components_new_000905.XSHG'\]"):
        GroupPreparedDataBuilder("20240102", "20240110").build_incremental()

    # In the batch, alone by the batch read, alone again by the step that picks it;
    # an optional factor is replaced by its placeholder after one single read.
    counts = {name: market.count_for(name) for name in BATCH}
    assert counts == {name: {"Open": 3, COMPONENTS[1]: 3, "rq_is_suspended": 2}.get(name, 1) for name in BATCH}
    assert market.queries()[-1][0] == "bars", "the membership check comes after every query"


def test_optional_factor_without_data_becomes_a_placeholder_on_both_roads(market):
    market.missing = {"rq_is_suspended", "split_coefficient_to"}
    builder = GroupPreparedDataBuilder("20240102", "20240110")
    for payload in (builder.build(), builder.build_incremental()):
        data = payload["data"]
        assert data["rq_get_split"].isna().all().all()
        assert list(data["rq_get_split"].index) == YYYYMMDD
        # Without suspension data only the limit prices block trades.
        assert (~data["can_buy_stock"]).to_numpy().sum() == 1
        assert data["cant_sell_stock"].to_numpy().sum() == 1


@pytest.mark.parametrize("road", ["build", "build_incremental"])
def test_a_constituent_lost_on_the_network_is_left_out_and_reported(market, road):
    # The incremental road first reads it again inside the batch read (no rows),
    # then once more in the mask step, which is the read that fails.
    market.missing = {COMPONENTS[4]}
    market.reset_singles = {COMPONENTS[4]: 0 if road == "build" else 1}
    with pytest.raises(ValueError) as caught:
        getattr(GroupPreparedDataBuilder("20240102", "20240110"), road)()
    assert str(caught.value) == "成分股矩阵缺失，无法精确生成二进制缓存: ['rq_index_components_new_932000.INDX']"
    assert market.queries()[-1][0] == "bars"


@pytest.mark.parametrize(
    "road, name, skip, count",
    [
        ("build", "Close", 0, 1),
        ("build", "rq_get_dividend", 0, 1),
        ("build_incremental", "Close", 0, 2),  # the batch read's own re-read fails
        ("build_incremental", "Open", 1, 3),  # the chooser's read fails
        ("build_incremental", COMPONENTS[0], 0, 2),  # a constituent's re-read in the batch read
    ],
)
def test_other_reads_lost_on_the_network_end_the_build(market, road, name, skip, count):
    market.missing = {name}
    market.reset_singles = {name: skip}
    with pytest.raises(NetworkError):
        getattr(GroupPreparedDataBuilder("20240102", "20240110"), road)()
    assert market.count_for(name) == count
    assert not any(kind == "bars" for kind, _ in market.queries())


def test_a_range_without_close_data_still_builds(market):
    market.missing = {"Close"}
    payload = GroupPreparedDataBuilder("20240102", "20240110").build()
    data = payload["data"]
    assert len(data["close_price"]) == 0 and len(data["prev_close"]) == 0
    assert len(data["rq_get_split"]) == 0 and len(data["rq_get_dividend"]) == 0


def test_each_build_queries_again(market):
    builder = GroupPreparedDataBuilder("20240102", "20240110")
    first, second = builder.build(), builder.build()
    assert market.service.count("POST", FACTORS_PATH) == 30
    assert first is not second
    assert_same_data(first["data"], second["data"])


def test_builder_takes_its_client_from_the_singleton_at_each_query(market):
    from kestrix import singleton

    singleton.reset_instance()
    with pytest.raises(RuntimeError):
        GroupPreparedDataBuilder("20240102", "20240110").build()
