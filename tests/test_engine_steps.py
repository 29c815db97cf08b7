import math

import numpy as np
import pandas as pd
import pytest

import kestrix.backtest._tactic_engine as te
from engine_support import MARKET_NAMES, cases, frame, market, reference

NAN = np.nan


def pandas_smoothing(matrix, window):
    smoothed = matrix.fillna(0.0).rolling(window).mean().dropna(how="all")
    return smoothed.where(smoothed != 0)


# ------------------------------------------------------------------ smoothing

@pytest.mark.parametrize("window", [0, 1, -3, True, 1.9])
def test_smoothing_window_of_at_most_one_returns_the_same_object(window):
    matrix = frame([[0.1, NAN], [0.2, 0.3]])
    assert te._smooth_strategy_weights(matrix, window) is matrix


def test_smoothing_window_two_example():
    out = te._smooth_strategy_weights(frame([0.2, NAN, 0.4]), 2)
    assert list(out.index) == frame([0.2, NAN, 0.4]).index[1:].tolist()
    assert out.iloc[:, 0].tolist() == [0.1, 0.2]


def test_smoothing_window_longer_than_rows_gives_empty_frame_with_columns():
    matrix = frame([[0.1, 0.2], [0.3, 0.4]], columns=["A", "B"])
    out = te._smooth_strategy_weights(matrix, 5)
    assert out.shape == (0, 2) and list(out.columns) == ["A", "B"]


def tricky_weights(seed, rows=400, cols=60):
    rng = np.random.default_rng(seed)
    values = rng.choice([0.1, 0.2, 1 / 3, 0.7, 1e-9, -0.05, 3.0], size=(rows, cols))
    values[rng.random(values.shape) < 0.75] = NAN
    values[40:55] = NAN                       # whole rows without weight
    values[100:130, :5] = 0.0                  # exact zeros
    values[200:202, 7] = -0.0
    values[300, 9] = np.inf                    # infinities count as missing in the window
    values[310, 10] = -np.inf
    values[:, 11] = 1 / 3                      # a constant column
    return values


@pytest.mark.parametrize("seed,window,layout", [(0, 2, "F"), (1, 5, "C"), (2, 5, "F"), (3, 20, "C")])
def test_smoothing_reproduces_pandas_exactly(seed, window, layout):
    values = np.asarray(tricky_weights(seed), order=layout)
    matrix = pd.DataFrame(values, index=pd.RangeIndex(values.shape[0]) * 3, copy=False)
    got = te._smooth_strategy_weights(matrix, window)
    expected = pandas_smoothing(matrix, window)
    assert got.index.equals(expected.index) and got.columns.equals(expected.columns)
    g, e = got.to_numpy(), expected.to_numpy()
    assert np.array_equal(np.isnan(g), np.isnan(e))
    assert np.array_equal(g[~np.isnan(g)], e[~np.isnan(e)])  # bit for bit, no residues


def test_smoothing_window_of_zeros_and_nan_is_exactly_no_signal():
    # 0.1 + 0.2 then 0.3 leave a residue in a running sum; the all-zero window
    # after them must give NaN, never a tiny weight that becomes a holding.
    matrix = frame([0.1, 0.2, 0.3, NAN, 0.0, NAN, 0.0, 0.7])
    out = te._smooth_strategy_weights(matrix, 3)
    assert math.isnan(out.iloc[4, 0]) and math.isnan(out.iloc[3, 0])
    pd.testing.assert_frame_equal(out, pandas_smoothing(matrix, 3))


@pytest.mark.parametrize("dtype", ["float32", "int64", "object"])
def test_smoothing_other_dtypes_follow_pandas(dtype):
    matrix = frame([[1, 2], [3, 0], [0, 0], [5, 6]]).astype(dtype)
    pd.testing.assert_frame_equal(te._smooth_strategy_weights(matrix, 2), pandas_smoothing(matrix, 2))


@pytest.mark.parametrize("window", ["2", None, [2]])
def test_smoothing_window_must_be_a_number(window):
    with pytest.raises(TypeError, match="rolling_window"):
        te._smooth_strategy_weights(frame([0.1, 0.2]), window)


def test_smoothing_float_window_is_truncated():
    matrix = frame([0.2, NAN, 0.4])
    pd.testing.assert_frame_equal(te._smooth_strategy_weights(matrix, 2.7), te._smooth_strategy_weights(matrix, 2))


# --------------------------------------------------------------- VWAP return

def vwap(weights, mk, **kw):
    return te.calc_strategy_vwap_daily_return(weights, *[mk[n] for n in MARKET_NAMES], **kw)


def test_vwap_worked_figures():
    weights = frame([0.5, 0.0, NAN])
    mk = market(3, prev_close=[[11.0], [12.0], [12.3]], buy_price=[[11.0], [12.1], [12.5]],
                close_price=[[11.0], [12.3], [12.6]], sell_price=[[11.0], [12.0], [12.5]],
                dividend_factor=[[NAN], [NAN], [0.2]])
    out = vwap(weights, mk, total_money=1e6, lot_size=100)
    assert list(out.index) == weights.index[1:].tolist()
    assert out.dtype == np.float64 and out.name is None
    assert out.iloc[0] == pytest.approx(0.008269664, rel=1e-12)
    assert out.iloc[1] == pytest.approx(0.016328, rel=1e-12)


@pytest.mark.parametrize("weights", [frame([0.5]), frame(np.empty((3, 0))), frame([NAN, NAN, 0.5])])
def test_vwap_without_traded_rows_is_an_empty_float_series(weights):
    out = vwap(weights, market(len(weights), max(weights.shape[1], 1)))
    assert isinstance(out, pd.Series) and out.empty and out.dtype == np.float64


def test_vwap_skips_first_row_and_row_after_an_all_nan_row():
    weights = frame([[0.5, NAN], [NAN, NAN], [0.2, 0.1], [0.2, NAN]])
    out = vwap(weights, market(4, 2))
    assert list(out.index) == [weights.index[1], weights.index[3]]


def test_vwap_arguments_by_conversion_rules():
    weights, mk = frame([0.5, 0.5, 0.0]), market(3, close_price=[[10.0], [10.5], [10.2]])
    base = vwap(weights, mk)
    pd.testing.assert_series_equal(vwap(weights, mk, total_money=100_000_000, lot_size=200.0), base)
    pd.testing.assert_series_equal(vwap(weights, mk, fee=True, rule_fee=0), vwap(weights, mk, fee=1.0, rule_fee=0.0))
    for name, value in [("lot_size", "200"), ("lot_size", None), ("total_money", "1e8"), ("fee", None),
                        ("rule_fee", [0.1])]:
        with pytest.raises(TypeError, match=name):
            vwap(weights, mk, **{name: value})


def test_vwap_blocked_trades_and_missing_prices():
    # Day 1 (row 2): buy blocked; day 2: buy allowed at a NaN buy price; day 3:
    # sale blocked, the shares earn the holding result; day 4: sold.
    weights = frame([0.02, 0.02, 0.02, 0.0, 0.0, NAN])
    mk = market(6, can_buy_stock=[[True], [False], [True], [True], [True], [True]],
                cant_sell_stock=[[False], [False], [False], [True], [False], [False]],
                buy_price=[[10.0], [10.0], [NAN], [10.0], [10.0], [10.0]],
                close_price=[[10.0], [10.0], [10.5], [11.0], [10.0], [10.0]],
                prev_close=[[10.0], [10.0], [10.0], [10.5], [11.0], [10.0]],
                sell_price=[[10.0], [10.0], [10.0], [10.0], [11.5], [10.0]])
    out = vwap(weights, mk, total_money=1e6, fee=0.0, rule_fee=0.0, lot_size=100)
    shares = 2000.0
    assert out.tolist() == pytest.approx([0.0, 0.0, shares * 0.5 / 1e6, shares * 0.5 / 1e6, 0.0])


def test_vwap_negative_weight_rounds_toward_minus_infinity():
    weights = frame([-0.0005, NAN])  # -0.5 lot of 100 shares at 10 on 1e6: -1 lot
    mk = market(2, close_price=[[10.0], [9.0]])
    out = vwap(weights, mk, total_money=1e6, fee=0.0, rule_fee=0.0, lot_size=100)
    assert out.iloc[0] == pytest.approx(-100 * (9.0 - 10.0) / 1e6)


@pytest.mark.parametrize("prev_close", [0.0, -1.0, NAN])
def test_vwap_unusable_previous_close_sells_the_holding(prev_close):
    weights = frame([0.5, 0.5, 0.5])
    mk = market(3, prev_close=[[10.0], [10.0], [prev_close]], sell_price=[[10.0], [10.0], [12.0]])
    out = vwap(weights, mk, total_money=1e4, fee=0.0, rule_fee=0.0, lot_size=100)
    # Day one buys 500 shares at 10 and closes at 10; day two has no target
    # and sells them at 12, measured against the previous close.
    expected = 0.0 if np.isnan(prev_close) else 500 * (12.0 - prev_close) / 1e4
    assert out.tolist() == [0.0, pytest.approx(expected)]


def swap_market_arrays(monkeypatch, change):
    real = te._build_market_arrays

    def faulty(*args):
        arrays = dict(real(*args))
        change(arrays)
        return arrays

    monkeypatch.setattr(te, "_build_market_arrays", faulty)


@pytest.mark.parametrize("change,error", [
    (lambda a: a.update(can_buy_arr=a["can_buy_arr"].astype(float)), TypeError),
    (lambda a: a.update(cant_sell_arr=a["cant_sell_arr"].astype(np.int8)), TypeError),
    (lambda a: a.update(close_arr=a["close_arr"][:-1]), ValueError),
    (lambda a: a.update(split_arr=a["split_arr"][:, :1]), ValueError),
    (lambda a: a.update(dividend_arr=a["dividend_arr"].ravel()), ValueError),
    (lambda a: a.update(buy_price_arr=None), ValueError),
    (lambda a: a.pop("sell_price_arr"), KeyError),
])
def test_vwap_faulty_market_arrays_raise(monkeypatch, change, error):
    swap_market_arrays(monkeypatch, change)
    with pytest.raises(error):
        vwap(frame([[0.5, 0.5]] * 3), market(3, 2))


def test_vwap_weights_that_are_not_numbers_raise():
    weights = frame([[0.5], [0.5], [0.5]]).astype(object)
    weights.iloc[0, 0] = "x"
    with pytest.raises((ValueError, TypeError)):
        vwap(weights, market(3))


def test_vwap_object_weights_holding_numbers_are_read_as_floats():
    weights = frame([0.5, 0.5, 0.0])
    mk = market(3, close_price=[[10.0], [10.5], [10.2]])
    pd.testing.assert_series_equal(vwap(weights.astype(object), mk), vwap(weights, mk))


@pytest.mark.parametrize("seed,layout,lot", [(3, True, 200), (4, False, 100), (5, True, 1)])
def test_vwap_agrees_with_reference(seed, layout, lot):
    case = cases.market_case(seed, 120, 40, 8, empty_weight_rows=(5, 6, 60), column_major=layout)
    args = [case["strategy_matrix"]] + [case[n] for n in MARKET_NAMES]
    got = te.calc_strategy_vwap_daily_return(*args, total_money=3e6, lot_size=lot)
    expected = reference.vwap_daily_return(*args, total_money=3e6, lot_size=lot)
    assert got.index.equals(expected.index)
    np.testing.assert_allclose(got.to_numpy(), expected.to_numpy(), rtol=1e-9, atol=1e-15)


def test_vwap_infinite_dividend_reaches_every_stock():
    # 0 shares times an infinite dividend is NaN, as in a dot product over all stocks.
    weights = frame([[0.5, NAN], [0.5, NAN], [0.5, NAN]])
    mk = market(3, 2, dividend_factor=[[NAN, NAN], [NAN, np.inf], [NAN, NAN]])
    out = vwap(weights, mk)
    assert np.isnan(out.iloc[0]) and out.iloc[1] == 0.0


# ---------------------------------------------------------------- total frame

def test_total_frame_without_close_example():
    table = pd.DataFrame({"daily_return": [0.01, 0.02, 0.03], "composite_bars_return": [0.0, 0.0, 0.0]})
    total = te._build_total_backtesting_frame(table)
    assert list(total.columns) == ["daily_return", "composite_bars_return", "extra_daily_return", "long", "close",
                                   "close_net_value", "max_drowdown", "extra_return", "extra_max_drowdown"]
    assert total["long"].tolist() == pytest.approx([1, 1.03 / 1.01, 1.06 / 1.01])
    assert total["close"].tolist() == [1, 1, 1] and total["close_net_value"].tolist() == [1, 1, 1]
    assert total["extra_return"].tolist() == pytest.approx([0, 0.02, 0.05])
    assert total["max_drowdown"].tolist() == [0, 0, 0]
    assert list(table.columns) == ["daily_return", "composite_bars_return"]


def test_total_frame_with_close_keeps_column_order_and_drops_incomplete_rows():
    table = pd.DataFrame({"daily_return": [0.01, NAN, -0.02, 0.01], "close": [2.0, 2.1, 2.2, 1.8],
                          "composite_bars_return": [0.0, 0.05, 0.1, -0.1], "unused": [1, 1, NAN, 1]})
    total = te._build_total_backtesting_frame(table)
    assert list(total.columns) == ["daily_return", "close", "composite_bars_return", "unused",
                                   "extra_daily_return", "long", "close_net_value", "max_drowdown",
                                   "extra_return", "extra_max_drowdown"]
    assert list(total.index) == [0, 3]
    assert total["close_net_value"].tolist() == [1.0, 0.9]
    assert total["long"].tolist() == [1.0, 1.02 / 1.01]
    assert total["extra_return"].tolist() == pytest.approx([0.0, 0.11])
    assert total["extra_max_drowdown"].tolist() == [0.0, 0.0]


def test_total_frame_first_close_zero_uses_running_sum_of_benchmark():
    table = pd.DataFrame({"daily_return": [0.0, 0.0], "close": [0.0, 1.0], "composite_bars_return": [0.02, 0.01]})
    assert te._build_total_backtesting_frame(table)["close_net_value"].tolist() == pytest.approx([1.02, 1.03])


@pytest.mark.parametrize("table", [
    pd.DataFrame({"daily_return": [], "composite_bars_return": []}),
    pd.DataFrame({"daily_return": [NAN, 0.1], "composite_bars_return": [0.1, NAN]}),
    pd.DataFrame(index=[0, 1]),
])
def test_total_frame_empty_cases_return_input_columns_only(table):
    total = te._build_total_backtesting_frame(table)
    assert list(total.columns) == list(table.columns) and total is not table
    if table.shape[1] == 0:
        pd.testing.assert_frame_equal(total, table)


def test_total_frame_single_row_and_infinities():
    one = te._build_total_backtesting_frame(pd.DataFrame({"daily_return": [0.5], "composite_bars_return": [0.2]}))
    assert one[["long", "extra_return", "max_drowdown", "extra_max_drowdown", "close_net_value"]].iloc[0].tolist() \
        == [1.0, 0.0, 0.0, 0.0, 1.0]
    inf = te._build_total_backtesting_frame(pd.DataFrame({"daily_return": [0.1, np.inf],
                                                           "composite_bars_return": [0.0, 0.0]}))
    assert inf["long"].iloc[1] == np.inf


# ----------------------------------------------------------------- statistics

EMPTY_ORDER = ["annual_return", "long_sharp", "max_dd", "extra_annual_return", "extra_sharp", "extra_max_dd",
               "benchmark_annual_return", "benchmark_sharp", "return_corr", "win_rate", "excess_win_rate",
               "holding_count", "turnover"]
NORMAL_ORDER = ["annual_return", "long_sharp", "max_dd", "benchmark_annual_return", "benchmark_sharp",
                "extra_annual_return", "extra_sharp", "extra_max_dd", "return_corr", "win_rate",
                "excess_win_rate", "holding_count", "turnover"]


def total_of(daily, bench):
    return te._build_total_backtesting_frame(pd.DataFrame({"daily_return": daily, "composite_bars_return": bench}))


@pytest.mark.parametrize("frame_", [pd.DataFrame(), total_of([], []),
                                    pd.DataFrame({"daily_return": [NAN], "long": [1.0]})])
def test_stats_without_rows_are_all_nan_in_empty_order(frame_):
    stats = te.calc_strategy_stats(frame_, frame([[0.5]]))
    assert list(stats) == EMPTY_ORDER
    assert all(type(v) is float and math.isnan(v) for v in stats.values())


def test_stats_values_and_order():
    total = total_of([0.01, -0.02, 0.03, 0.0], [0.0, 0.01, 0.01, -0.01])
    weights = frame([[0.5, 0.5, NAN], [0.5, NAN, 0.5]])
    stats = te.calc_strategy_stats(total, weights)
    assert list(stats) == NORMAL_ORDER and all(type(v) is float for v in stats.values())
    assert stats["holding_count"] == 2.0 and stats["turnover"] == 0.5
    assert stats["win_rate"] == 0.5 and stats["excess_win_rate"] == 0.75
    assert stats["annual_return"] == pytest.approx((0.01 / 1.01) / (4 / 252) * 100)
    assert stats == pytest.approx(reference.stats(total, weights), nan_ok=True)


@pytest.mark.parametrize("weights,holding,turnover", [
    (None, NAN, NAN), (frame(np.empty((0, 2))), NAN, NAN), (frame([[0.5, NAN, 0.0]]), 2.0, NAN),
    # infinity counts as no holding and moves by the largest double
    (frame([[NAN, NAN], [np.inf, 0.5]]), 0.5, np.finfo(float).max / 2),
])
def test_stats_holding_count_and_turnover_edges(weights, holding, turnover):
    stats = te.calc_strategy_stats(total_of([0.01, 0.02], [0.0, 0.0]), weights)
    np.testing.assert_equal([stats["holding_count"], stats["turnover"]], [holding, turnover])


def test_stats_infinite_daily_returns_give_nan_sharpe_and_win_rate():
    total = total_of([np.inf, np.inf], [0.0, 0.01])
    stats = te.calc_strategy_stats(total, None)
    assert math.isnan(stats["long_sharp"]) and math.isnan(stats["win_rate"])
    assert stats["annual_return"] == np.inf or math.isnan(stats["annual_return"])


def test_stats_leave_arguments_unchanged():
    total = total_of([0.01, NAN, 0.02], [0.0, 0.0, 0.01])
    weights = frame([[0.5, NAN], [NAN, 0.5]])
    before_total, before_weights = total.copy(), weights.copy()
    te.calc_strategy_stats(total, weights)
    pd.testing.assert_frame_equal(total, before_total)
    pd.testing.assert_frame_equal(weights, before_weights)
