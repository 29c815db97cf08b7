import contextlib
import math
import os
import subprocess
import sys
from pathlib import Path

import numpy as np
import pandas as pd
import pytest

import kestrix.backtest._tactic_engine as te
from kestrix.backtest import _core
from engine_support import MARKET_NAMES, cases, dates, frame, market, reference

NAN = np.nan
EMPTY_ORDER = ["annual_return", "long_sharp", "max_dd", "extra_annual_return", "extra_sharp", "extra_max_dd",
               "benchmark_annual_return", "benchmark_sharp", "return_corr", "win_rate", "excess_win_rate",
               "holding_count", "turnover"]


def run(weights, mk, **kw):
    return te.run_strategy_backtest_core(weights, *[mk[n] for n in MARKET_NAMES], **kw)


def assert_empty_record(record, name="strategy"):
    assert isinstance(record, te._TacticEngineResult) and record.strategy_name == name
    assert record.daily_return is record.cumulative_return
    assert record.daily_return.empty and record.daily_return.dtype == np.float64
    assert list(record.stats) == EMPTY_ORDER and all(math.isnan(v) for v in record.stats.values())
    assert record.benchmark_summary.shape == (0, 0) and record.plot_paths == {}


# ---------------------------------------------------- agreement with reference

@pytest.mark.parametrize("seed,window,bench,layout", [
    (11, 0, "000852", True), (12, 2, "000852", False), (13, 5, "000852", True), (14, 5, "absent", True),
    (15, 1, None, False),
])
def test_run_agrees_with_reference(seed, window, bench, layout):
    case = cases.market_case(seed, 160, 50, 9, empty_weight_rows=(3, 4, 90), column_major=layout)
    args = [case["strategy_matrix"]] + [case[n] for n in MARKET_NAMES]
    benchmarks = None if bench is None else case["benchmark_dict"]
    names = bench or "000852"
    got = te.run_strategy_backtest_core(*args, benchmark_dict=benchmarks, benchmark_names=names,
                                        rolling_window=window, total_money=2e7)
    daily, cumulative, stats, summary = reference.run(*args, benchmark_dict=benchmarks, benchmark_names=names,
                                                      rolling_window=window, total_money=2e7)
    for ours, theirs in ((got.daily_return, daily), (got.cumulative_return, cumulative)):
        assert ours.index.equals(theirs.index) and ours.name == theirs.name
        np.testing.assert_allclose(ours.to_numpy(), theirs.to_numpy(), rtol=1e-9, atol=1e-15)
    assert list(got.stats) == list(stats)
    np.testing.assert_allclose(list(got.stats.values()), list(stats.values()), rtol=1e-9)
    pd.testing.assert_frame_equal(got.benchmark_summary, summary, rtol=1e-9)
    assert got.plot_paths == {}


def bits(values):
    return np.asarray(values, dtype=np.float64).view(np.int64)


def step_by_step(weights, mk, window):
    """The run's daily returns and weight figures through the public step functions."""
    smoothed = te._smooth_strategy_weights(weights, window)
    daily = te.calc_strategy_vwap_daily_return(smoothed, *[mk[n] for n in MARKET_NAMES])
    last = smoothed.dropna(how="all").index.max()
    stats = te.calc_strategy_stats(pd.DataFrame({"daily_return": [0.0, 0.01], "composite_bars_return": 0.0,
                                                 "close_net_value": 1.0, "long": 1.0, "max_drowdown": 0.0,
                                                 "extra_return": 0.0, "extra_max_drowdown": 0.0,
                                                 "extra_daily_return": 0.0}), smoothed)
    return daily[daily.index <= last], stats["holding_count"], stats["turnover"]


def assert_run_equals_step_functions(case, window, nan_days):
    weights, mk = case["strategy_matrix"], {n: case[n] for n in MARKET_NAMES}
    record = run(weights, mk, rolling_window=window)
    daily, holding, turnover = step_by_step(weights, mk, window)
    assert daily.isna().any() == nan_days  # the run drops NaN days from its frame
    daily = daily.dropna()
    assert record.daily_return.index.equals(daily.index)
    assert np.array_equal(bits(record.daily_return), bits(daily))
    assert bits(record.stats["holding_count"]) == bits(holding) and bits(record.stats["turnover"]) == bits(turnover)


def edge_case(layout, change):
    case = cases.market_case(31, 90, 30, 4, empty_weight_rows=tuple(range(0, 8)) + tuple(range(40, 47)),
                             column_major=layout)
    change(case)
    return case


def changed(case, name, change):
    # a writable copy in the same memory layout
    values = np.array(case[name].to_numpy(), order="K")
    change(values)
    case[name] = pd.DataFrame(values, index=case[name].index, columns=case[name].columns, copy=False)


def infinite_dividends(case):
    # one on a stock without weight for days (0 shares: the day is NaN), one on a held stock
    weights = case["strategy_matrix"].to_numpy()
    idle = int(np.flatnonzero(np.isnan(weights[50:62]).all(axis=0))[0])
    held = int(np.flatnonzero(~np.isnan(weights[68]))[0])
    changed(case, "dividend_factor", lambda d: d.__setitem__((60, idle), np.inf))
    changed(case, "dividend_factor", lambda d: d.__setitem__((70, held), -np.inf))


def infinite_weights_everywhere(case):
    # every column holds an infinity in one window: pandas drops that smoothed row
    changed(case, "strategy_matrix", lambda w: w.__setitem__(50, np.inf))


# Infinite dividends make infinite returns, whose statistics pandas computes
# as NaN with its own RuntimeWarning, in the run and in the steps alike.
@pytest.mark.filterwarnings("ignore:invalid value encountered in subtract:RuntimeWarning")
@pytest.mark.parametrize("layout", [True, False])
@pytest.mark.parametrize("window,change", [
    (2, lambda case: None), (5, lambda case: None), (5, infinite_dividends), (3, infinite_weights_everywhere),
])
def test_run_returns_and_figures_equal_the_step_functions_bit_for_bit(layout, window, change):
    # The run smooths inside its daily loop; its results must be exactly those
    # of the smoothed matrix traded by the public step functions, including
    # leading and inner weeks without weights and NaN days.
    case = edge_case(layout, change)
    assert_run_equals_step_functions(case, window, nan_days=change is infinite_dividends)


def later_steps(daily, weights, benchmarks, names):
    """The run's steps after the daily returns, through the public step functions."""
    total = te._build_total_backtesting_frame(reference.joined_table(daily, benchmarks, names))
    rows = []
    for name, series in (benchmarks or {}).items():
        aligned = series.reindex(total.index).dropna()
        if len(aligned) == 0:
            continue
        excess = total["daily_return"][total.index.isin(aligned.index)] - aligned
        cum = excess.cumsum()
        rows.append({"benchmark_name": name, "benchmark_annual_return": aligned.mean() * 252,
                     "excess_annual_return": excess.mean() * 252,
                     "excess_sharpe": te.safe_sharpe(excess, periods=252),
                     "excess_max_dd": (cum - cum.cummax()).min()})
    return total, te.calc_strategy_stats(total, weights), pd.DataFrame(rows)


def as_object_index(series):
    return series.set_axis(series.index.astype(object))


def level_zero_on_first_day(case):
    # the primary benchmark's level is 0 on the run's first day (a return of
    # -1 there, after days of history): its net value falls back to the
    # running sum of its returns
    dates_ = case["strategy_matrix"].index
    first = step_by_step(case["strategy_matrix"], {n: case[n] for n in MARKET_NAMES}, 3)[0].index[0]
    case["benchmark_dict"]["000852"] = pd.Series(0.001, index=dates_).where(dates_ != first, -1.0)


def opposite_infinite_days(case):
    # a day of +inf and a later one of -inf: the running sums turn NaN, which
    # the statistics drop
    n = 12
    close = np.full((n, 1), 10.0)
    close[5], close[8] = np.inf, -np.inf
    case.clear()
    case.update(market(n, close_price=close), strategy_matrix=frame([0.5] * n),
                benchmark_dict={"000852": pd.Series(0.001, index=dates(n))})


def missing_date_label(case):
    # text dates with one missing label: found by pandas' own lookup, not by text
    other = case["benchmark_dict"]["000300"]
    labels = other.index.to_numpy(dtype=object)
    labels[20] = None
    case["benchmark_dict"]["000300"] = other.set_axis(pd.Index(labels, dtype=other.index.dtype))


def timestamp_dates(case):
    for key, value in case.items():
        if isinstance(value, pd.DataFrame):
            case[key] = value.set_axis(pd.to_datetime(value.index, format="%Y%m%d"))
    case["benchmark_dict"] = {k: v.set_axis(pd.to_datetime(v.index, format="%Y%m%d"))
                              for k, v in case["benchmark_dict"].items()}


@pytest.mark.parametrize("names,change", [
    ("000852", lambda case: None),
    ("absent", lambda case: None),
    ("000852", lambda case: case.update(benchmark_dict=None)),
    ("000852", level_zero_on_first_day),
    ("000852", lambda case: case["benchmark_dict"].update(
        {k: as_object_index(v) for k, v in case["benchmark_dict"].items()})),
    ("000852", lambda case: case["benchmark_dict"].update(
        {k: v.rename_axis("other") for k, v in case["benchmark_dict"].items()})),
    ("000852", lambda case: case["benchmark_dict"].update(
        {"000300": (case["benchmark_dict"]["000300"] * 1e4).round().astype(int)})),
    ("000852", infinite_dividends),
    ("000852", opposite_infinite_days),
    ("000852", timestamp_dates),
    ("000852", missing_date_label),
    ("000852", lambda case: case["benchmark_dict"].update(
        {"000300": case["benchmark_dict"]["000300"].iloc[::-1]})),
], ids=["primary", "absent", "none", "level-zero", "object-index", "renamed-index", "int-benchmark", "nan-days",
        "infinite-days", "timestamp-dates", "missing-label", "reversed-dates"])
@pytest.mark.filterwarnings("ignore::RuntimeWarning")
def test_run_frame_statistics_and_summary_equal_the_step_functions_bit_for_bit(recorded_charts, names, change):
    case = edge_case(True, lambda case: None)
    change(case)
    weights, mk, benchmarks = case["strategy_matrix"], {n: case[n] for n in MARKET_NAMES}, case["benchmark_dict"]
    daily, _, _ = step_by_step(weights, mk, 3)
    total, stats, summary = later_steps(daily, te._smooth_strategy_weights(weights, 3), benchmarks, names)
    for charts in (None, "large"):
        record = run(weights, mk, rolling_window=3, benchmark_dict=benchmarks, benchmark_names=names,
                     plot_image_kind=charts, plot_save_path="out/x.png")
        pd.testing.assert_series_equal(record.daily_return, total["daily_return"], check_exact=True)
        pd.testing.assert_series_equal(record.cumulative_return, total["long"], check_exact=True)
        assert list(record.stats) == list(stats)
        assert np.array_equal(bits(list(record.stats.values())), bits(list(stats.values())))
        pd.testing.assert_frame_equal(record.benchmark_summary, summary, check_exact=True)
    (_, dashboard), _ = recorded_charts
    pd.testing.assert_frame_equal(dashboard["total"], total, check_exact=True)


@pytest.mark.parametrize("n_days", [9, 137, 300, 1100])
def test_statistics_equal_the_step_functions_bit_for_bit_at_any_length(n_days):
    # The run sums its means and deviations on arrays in NumPy's pairwise
    # order, whose blocks of 128 values split longer runs.
    case = cases.market_case(43, n_days, 12, 3)
    weights, mk, benchmarks = case["strategy_matrix"], {n: case[n] for n in MARKET_NAMES}, case["benchmark_dict"]
    daily, _, _ = step_by_step(weights, mk, 2)
    total, stats, summary = later_steps(daily, te._smooth_strategy_weights(weights, 2), benchmarks, "000852")
    record = run(weights, mk, rolling_window=2, benchmark_dict=benchmarks, plot_image_kind=None)
    assert list(record.stats) == list(stats)
    assert np.array_equal(bits(list(record.stats.values())), bits(list(stats.values())))
    pd.testing.assert_frame_equal(record.benchmark_summary, summary, check_exact=True)


@pytest.mark.parametrize("name", ["000852", "000300"])
def test_benchmark_with_a_repeated_date_fails_like_the_step_functions(name):
    case = edge_case(True, lambda case: None)
    series = case["benchmark_dict"][name]
    case["benchmark_dict"][name] = series.set_axis(series.index[:-1].append(series.index[-2:-1]))
    weights, mk, benchmarks = case["strategy_matrix"], {n: case[n] for n in MARKET_NAMES}, case["benchmark_dict"]
    daily, _, _ = step_by_step(weights, mk, 3)
    with pytest.raises(Exception) as expected:
        later_steps(daily, te._smooth_strategy_weights(weights, 3), benchmarks, "000852")
    with pytest.raises(type(expected.value), match=str(expected.value)):
        run(weights, mk, rolling_window=3, benchmark_dict=benchmarks, plot_image_kind=None)


def test_a_replaced_safe_sharpe_gets_series_and_gives_the_statistics(monkeypatch):
    # The run computes its Sharpe ratios on arrays; one put in the engine's
    # namespace in place of the package's gets the Series it is documented
    # to get, and its results are the ones recorded.
    case = edge_case(True, lambda case: None)
    weights, mk = case["strategy_matrix"], {n: case[n] for n in MARKET_NAMES}
    own = run(weights, mk, rolling_window=3, benchmark_dict=case["benchmark_dict"], plot_image_kind=None)
    received = []

    def recording(returns, periods=252):
        received.append(returns)
        return float(len(received))

    monkeypatch.setattr(te, "safe_sharpe", recording)
    record = run(weights, mk, rolling_window=3, benchmark_dict=case["benchmark_dict"], plot_image_kind=None)
    assert all(isinstance(r, pd.Series) and r.dtype == np.float64 for r in received)
    assert [r.name for r in received[:3]] == ["daily_return", "composite_bars_return", "extra_daily_return"]
    assert [record.stats[k] for k in ("long_sharp", "benchmark_sharp", "extra_sharp")] == [1.0, 2.0, 3.0]
    assert record.benchmark_summary["excess_sharpe"].tolist() == [4.0, 5.0]
    for returns, key in zip(received, ("long_sharp", "benchmark_sharp", "extra_sharp")):
        assert own.stats[key] == _core.safe_sharpe(returns, periods=252)
    pd.testing.assert_index_equal(received[0].index, record.daily_return.index)


@contextlib.contextmanager
def processors(count, busy):
    """This thread (and the threads the run starts) pinned to `count` of the
    processors it may use (all when None), with `busy` processes spinning on
    them: helper threads that lose their processor for a while."""
    usable = os.sched_getaffinity(0)
    chosen = set(sorted(usable)[:count]) if count else usable
    spinners = [subprocess.Popen([sys.executable, "-c", f"import os; os.sched_setaffinity(0, {chosen}); "
                                  "exec('while True: pass')"]) for _ in range(busy)]
    os.sched_setaffinity(0, chosen)
    try:
        yield
    finally:
        os.sched_setaffinity(0, usable)
        for spinner in spinners:
            spinner.kill()
            spinner.wait()


@pytest.mark.parametrize("layout", [True, False])
@pytest.mark.parametrize("count,busy", [(None, 0), (1, 0), (2, 0), (2, 4)])
def test_large_run_equals_the_step_functions_bit_for_bit(layout, count, busy):
    # big enough for the run to share its work among threads, as many as the
    # processors allow; the results may not depend on how the work was shared
    case = cases.market_case(37, 1040, 1024, 40, empty_weight_rows=(0, 1, 2, 3, 4, 5, 6), column_major=layout)
    infinite_dividends(case)
    with processors(count, busy):
        assert_run_equals_step_functions(case, 5, nan_days=True)


@pytest.mark.parametrize("layout", [True, False])
def test_run_agrees_bit_for_bit_with_the_numba_anchor(layout):
    numba_engine = pytest.importorskip("numba_engine", exc_type=ImportError)
    case = cases.market_case(41, 150, 60, 12, empty_weight_rows=(0, 1, 2, 3, 4, 5, 80), column_major=layout)
    keys = {"prev_close_arr": "prev_close", "can_buy_arr": "can_buy_stock", "cant_sell_arr": "cant_sell_stock",
            "close_arr": "close_price", "buy_price_arr": "buy_price", "sell_price_arr": "sell_price",
            "split_arr": "split_factor", "dividend_arr": "dividend_factor"}
    daily, rows = numba_engine.daily_returns(case["strategy_matrix"].to_numpy(), 4,
                                             {k: case[v].to_numpy() for k, v in keys.items()})
    record = run(case["strategy_matrix"], {n: case[n] for n in MARKET_NAMES}, rolling_window=4)
    anchor = pd.Series(daily, index=case["strategy_matrix"].index[rows])
    assert np.array_equal(bits(record.daily_return), bits(anchor[record.daily_return.index]))


def test_run_leaves_arguments_unchanged():
    case = cases.market_case(21, 40, 12, 4)
    args = [case["strategy_matrix"]] + [case[n] for n in MARKET_NAMES]
    before = [a.copy() for a in args]
    bench_before = {k: v.copy() for k, v in case["benchmark_dict"].items()}
    te.run_strategy_backtest_core(*args, benchmark_dict=case["benchmark_dict"], rolling_window=3)
    for a, b in zip(args, before):
        pd.testing.assert_frame_equal(a, b)
    for k, v in bench_before.items():
        pd.testing.assert_series_equal(case["benchmark_dict"][k], v)


# --------------------------------------------------------------- empty record

@pytest.mark.parametrize("make_weights", [
    lambda w: w.set_axis(pd.to_datetime(w.index), axis=0),      # timestamps against date text
    lambda w: w.set_axis([f"X{i}" for i in range(w.shape[1])], axis=1),
    lambda w: w * NAN,
    lambda w: w.iloc[[2]],                                     # one weight date only
    lambda w: w.iloc[[-1]],
])
def test_runs_without_data_give_the_empty_record(make_weights):
    weights = make_weights(frame([[0.5, 0.3]] * 5))
    assert_empty_record(run(weights, market(5, 2), strategy_name="s1", benchmark_dict={}), "s1")


def test_primary_benchmark_without_dates_in_window_gives_empty_record():
    bench = {"000852": pd.Series([0.01], index=["20990101"])}
    assert_empty_record(run(frame([0.5, 0.5, 0.5]), market(3), benchmark_dict=bench))


def test_all_daily_returns_nan_gives_empty_record():
    # An infinite dividend on a stock that is never held makes every day's
    # sum NaN (0 shares times infinity), so no joined row is complete.
    mk = market(4, 2, dividend_factor=[[NAN, np.inf]] * 4)
    assert_empty_record(run(frame([[0.5, NAN], [0.5, 0.0], [0.5, NAN], [0.5, NAN]]), mk))


# ---------------------------------------------------------- run step by step

def test_returns_after_the_last_weight_date_are_cut():
    weights = frame([0.5, 0.5, 0.5], index=dates(6)[:3])
    record = run(weights, market(6, close_price=[[10.0], [10.2], [10.4], [10.6], [10.8], [11.0]]))
    assert list(record.daily_return.index) == dates(6)[1:3]
    assert record.daily_return.name == "daily_return" and record.cumulative_return.name == "long"
    assert record.cumulative_return.iloc[0] == 1.0


def test_weights_restricted_to_market_dates_and_stocks():
    d = dates(5)
    weights = pd.DataFrame([[0.5, 0.5, NAN]] * 5, index=d, columns=["000000", "EXTRA", "NOWT"])
    weights.loc[d[0], "NOWT"] = NAN
    weights = pd.concat([weights, pd.DataFrame([[0.1, 0.1, 0.1]], index=["20990101"], columns=weights.columns)])
    mk = market(5, 1, close_price=[[10.0], [10.5], [10.2], [10.8], [11.0]])
    record = run(weights, mk)
    expected = run(frame([0.5] * 5), mk)
    pd.testing.assert_series_equal(record.daily_return, expected.daily_return)
    assert record.stats["holding_count"] == 1.0


def test_primary_benchmark_days_missing_nan_and_infinite():
    d = dates(6)
    mk = market(6, close_price=[[10.0], [10.1], [10.3], [10.2], [10.4], [10.5]])
    bench = pd.Series([0.5, 0.01, NAN, np.inf, 0.02], index=[d[0], d[1], d[2], d[3], d[5]])
    record = run(frame([0.5] * 6), mk, benchmark_dict={"000852": bench})
    # d[4] is not labelled by the benchmark: dropped everywhere.
    assert list(record.daily_return.index) == [d[1], d[2], d[3], d[5]]
    total = te._build_total_backtesting_frame(pd.concat(
        [record.daily_return, pd.Series([0.01, 0.0, 0.0, 0.02], index=record.daily_return.index,
                                        name="composite_bars_return")], axis=1))
    np.testing.assert_allclose(record.cumulative_return.to_numpy(), total["long"].to_numpy())
    row = record.benchmark_summary.iloc[0]
    assert row["benchmark_name"] == "000852"
    assert row["benchmark_annual_return"] == np.inf and row["excess_annual_return"] == -np.inf
    assert math.isfinite(record.stats["benchmark_annual_return"])
    # close runs from the run's first day d[1]: the 0.5 before it does not count
    assert record.stats["benchmark_annual_return"] == pytest.approx((1.03 / 1.01 - 1) / (4 / 252) * 100)


def with_history(series, returns):
    """The Series with business days of `returns` before its first date."""
    end = pd.Timestamp(series.index[0]) - pd.offsets.BDay(1)
    days = pd.bdate_range(end=end, periods=len(returns)).strftime("%Y%m%d")
    history = pd.Series(returns, index=pd.Index(days, name=series.index.name), dtype=series.dtype)
    return pd.concat([history, series])


@pytest.mark.parametrize("dtype", ["float64", "float32"])  # float32: the run's pandas path
@pytest.mark.parametrize("history", [
    lambda own, cut: own,
    lambda own, cut: with_history(own, np.random.default_rng(5).normal(0.0005, 0.01, 252)),
    lambda own, cut: with_history(cut, np.full(40, -0.8 / 40)),
    lambda own, cut: with_history(cut, np.full(40, -1.3 / 40)),
], ids=["own-earlier-days", "a-year", "summing-to-minus-0.8", "summing-to-minus-1.3"])
def test_primary_benchmark_history_before_the_run_changes_nothing(recorded_charts, history, dtype):
    # The benchmark's net value, its annual return, its curves and the excess
    # are those of its Series cut at the run's first day, whatever it holds
    # before that day (its own days, one NaN among them, or long histories).
    case = edge_case(True, lambda case: None)
    weights, mk = case["strategy_matrix"], {n: case[n] for n in MARKET_NAMES}
    own = case["benchmark_dict"]["000852"].astype(dtype)
    first = step_by_step(weights, mk, 3)[0].index[0]
    cut = own[own.index >= first]
    assert len(own) - len(cut) == 4 and cut.index[0] == first

    def results(primary):
        benchmarks = dict(case["benchmark_dict"], **{"000852": primary})
        record = run(weights, mk, rolling_window=3, benchmark_dict=benchmarks, plot_save_path="out/x.png")
        (_, dashboard), (_, weekly) = recorded_charts[-2:]
        assert weekly["total"] is dashboard["total"]
        return record, dashboard["total"]

    expected, expected_total = results(cut)
    record, total = results(history(own, cut))
    assert expected_total.index[0] == first and expected_total["close_net_value"].iloc[0] == 1.0
    pd.testing.assert_frame_equal(total, expected_total, check_exact=True)
    pd.testing.assert_series_equal(record.daily_return, expected.daily_return, check_exact=True)
    pd.testing.assert_series_equal(record.cumulative_return, expected.cumulative_return, check_exact=True)
    assert list(record.stats) == list(expected.stats)
    assert np.array_equal(bits(list(record.stats.values())), bits(list(expected.stats.values())))
    pd.testing.assert_frame_equal(record.benchmark_summary, expected.benchmark_summary, check_exact=True)


@pytest.mark.parametrize("bench", [None, {}, {"000300": pd.Series([0.01] * 4, index=dates(4))}])
def test_without_primary_benchmark_the_excess_is_the_strategy_return(bench):
    mk = market(4, close_price=[[10.0], [10.2], [10.1], [10.4]])
    record = run(frame([0.5] * 4), mk, benchmark_dict=bench)
    stats = record.stats
    assert stats["benchmark_annual_return"] == 0.0
    assert stats["extra_annual_return"] == pytest.approx(
        (record.daily_return.iloc[1:].sum()) / (3 / 252) * 100)
    if bench:
        assert list(record.benchmark_summary["benchmark_name"]) == ["000300"]
    else:
        assert record.benchmark_summary.shape == (0, 0)


@pytest.mark.parametrize("bench_returns,excess_max_dd", [([-0.01, 0.02, -0.01], -0.02), ([0.01, 0.01], -0.01)])
def test_summary_excess_max_drawdown_examples(bench_returns, excess_max_dd):
    n = len(bench_returns) + 1
    weights = frame([0.0] * n)                 # no trades: daily returns 0, excess = -benchmark
    d = dates(n)
    bench = {"B": pd.Series(bench_returns, index=d[1:]),
             "none": pd.Series([0.1], index=["20990101"])}
    summary = run(weights, market(n), benchmark_dict=bench).benchmark_summary
    assert list(summary.index) == [0] and list(summary.columns) == [
        "benchmark_name", "benchmark_annual_return", "excess_annual_return", "excess_sharpe", "excess_max_dd"]
    assert summary.loc[0, "excess_max_dd"] == pytest.approx(excess_max_dd)
    assert summary.loc[0, "benchmark_annual_return"] == pytest.approx(np.mean(bench_returns) * 252)


# ---------------------------------------------------------------- arguments

def test_argument_conversions():
    mk = market(4, close_price=[[10.0], [10.2], [10.1], [10.4]])
    weights = frame([0.2, 0.6, 0.4, 0.1])
    base = run(weights, mk, rolling_window=2)
    pd.testing.assert_series_equal(run(weights, mk, rolling_window=2.7).daily_return, base.daily_return)
    pd.testing.assert_series_equal(run(weights, mk, rolling_window=True).daily_return,
                                   run(weights, mk, rolling_window=0).daily_return)
    np.testing.assert_equal(run(weights, mk, total_money=100_000_000).stats, run(weights, mk).stats)


class Text(str):
    pass


@pytest.mark.parametrize("kwargs,name", [
    ({"rolling_window": "2"}, "rolling_window"),
    ({"rolling_window": None}, "rolling_window"),
    ({"total_money": "1"}, "total_money"),
    ({"fee": None}, "fee"),
    ({"rule_fee": "0"}, "rule_fee"),
    ({"benchmark_dict": []}, "benchmark_dict"),
    ({"benchmark_names": Text("000852")}, "benchmark_names"),
    ({"benchmark_names": None}, "benchmark_names"),
    ({"plot_image_kind": 1}, "plot_image_kind"),
    ({"strategy_name": None}, "strategy_name"),
    ({"plot_title": b"t"}, "plot_title"),
    # the first failure in conversion order is the one reported
    ({"plot_title": 1, "rule_fee": "x", "fee": "x"}, "fee"),
    ({"strategy_name": 1, "benchmark_dict": 1}, "benchmark_dict"),
    ({"total_money": "x", "rolling_window": "x"}, "rolling_window"),
])
def test_argument_type_errors_name_the_argument(kwargs, name):
    with pytest.raises(TypeError, match=name):
        run(frame([0.5, 0.5]), market(2), **kwargs)


@pytest.mark.parametrize("call", [
    lambda w, m: te.run_strategy_backtest_core(w, *m, None, "000852", 0, 1e8, 1e-4, 5e-4, "large", None, "s", None, 1),
    lambda w, m: te.run_strategy_backtest_core(w, *m, window=2),
    lambda w, m: te.run_strategy_backtest_core(w, *m[:7]),
    lambda w, m: te.run_strategy_backtest_core(w, *m, strategy_matrix=w),
])
def test_calling_rules(call):
    mk = market(2)
    with pytest.raises(TypeError):
        call(frame([0.5, 0.5]), [mk[n] for n in MARKET_NAMES])


def test_int_conversion_of_nan_window_fails_like_int():
    with pytest.raises(ValueError):
        run(frame([0.5, 0.5]), market(2), rolling_window=float("nan"))


# ------------------------------------------------------------------- charts

@pytest.fixture
def recorded_charts(monkeypatch):
    calls = []

    def dashboard(**kwargs):
        calls.append(("main", kwargs))
        return {"main": "ignored"}

    def weekly(**kwargs):
        calls.append(("weekly", kwargs))
        return {"weekly_net_value": "ignored"}

    monkeypatch.setattr(te, "plot_strategy_performance", dashboard, raising=False)
    monkeypatch.setattr(te, "plot_weekly_net_value", weekly, raising=False)
    return calls


@pytest.mark.parametrize("save_path,main,weekly", [
    ("out/run.png", "out/run.png", "out/run_weekly_net_value.png"),
    ("out/run", "out/run", "out/run_weekly_net_value"),
    ("out/a.b.png", "out/a.b.png", "out/a.b_weekly_net_value.png"),
    ("./run.png", "run.png", "run_weekly_net_value.png"),
    (Path("charts/s.png"), "charts/s.png", "charts/s_weekly_net_value.png"),
])
def test_chart_calls_and_paths(recorded_charts, save_path, main, weekly):
    mk = market(4, close_price=[[10.0], [10.2], [10.1], [10.4]])
    record = run(frame([0.5] * 4), mk, plot_image_kind="long", plot_save_path=save_path, strategy_name="S",
                 plot_title="T", benchmark_names="000300", rolling_window=True)
    assert record.plot_paths == {"main": main, "weekly_net_value": weekly}
    (kind1, dash), (kind2, week) = recorded_charts
    assert (kind1, kind2) == ("main", "weekly")
    assert list(dash) == ["total", "stats", "strategy_name", "plot_title", "save_path", "image_kind",
                          "benchmark_name", "rolling_window"]
    assert list(week) == ["total", "strategy_name", "plot_title", "save_path", "image_kind", "benchmark_name"]
    assert dash["save_path"] == Path(main) and isinstance(dash["save_path"], Path)
    assert week["save_path"] == Path(weekly) and isinstance(week["save_path"], Path)
    assert dash["stats"] is record.stats and dash["total"] is week["total"]
    assert dash["total"]["daily_return"].equals(record.daily_return)
    assert (dash["strategy_name"], dash["plot_title"], dash["image_kind"], dash["benchmark_name"]) == \
        ("S", "T", "long", "000300")
    assert dash["rolling_window"] == 1 and type(dash["rolling_window"]) is int


@pytest.mark.parametrize("kind,path", [(None, "out/run.png"), ("large", None)])
def test_no_chart_without_kind_or_path(recorded_charts, kind, path):
    record = run(frame([0.5] * 3), market(3), plot_image_kind=kind, plot_save_path=path)
    assert record.plot_paths == {} and recorded_charts == []


def test_empty_record_draws_no_chart(recorded_charts):
    assert_empty_record(run(frame([0.5]), market(1), plot_save_path="out/x.png"))
    assert recorded_charts == []


@pytest.mark.parametrize("path", ["", ".", "/"])
def test_save_path_without_file_name_fails_before_any_chart(recorded_charts, path):
    with pytest.raises(ValueError):
        run(frame([0.5] * 3), market(3), plot_save_path=path)
    assert recorded_charts == []


def test_chart_error_propagates_and_stops_the_weekly_chart(monkeypatch, recorded_charts):
    def broken(**kwargs):
        raise FileNotFoundError("no folder")

    monkeypatch.setattr(te, "plot_strategy_performance", broken)
    with pytest.raises(FileNotFoundError):
        run(frame([0.5] * 3), market(3), plot_save_path="missing/x.png")
    assert recorded_charts == []


# ------------------------------------------------- date order and input types

def assert_same_record(got, expected):
    pd.testing.assert_series_equal(got.daily_return, expected.daily_return, rtol=0, atol=0)
    pd.testing.assert_series_equal(got.cumulative_return, expected.cumulative_return, rtol=0, atol=0)
    np.testing.assert_array_equal(bits(list(got.stats.values())), bits(list(expected.stats.values())))
    pd.testing.assert_frame_equal(got.benchmark_summary, expected.benchmark_summary, rtol=0, atol=0)


ROW_ORDERS = {
    "descending": lambda n, rng: np.arange(n)[::-1],
    "shuffled": lambda n, rng: rng.permutation(n),
}


@pytest.mark.parametrize("order", ROW_ORDERS)
@pytest.mark.parametrize("window", [0, 3])
def test_weights_and_primary_benchmark_are_used_in_date_order(order, window):
    case = cases.market_case(31, 60, 15, 5, empty_weight_rows=(7, 8))
    mk = [case[n] for n in MARKET_NAMES]
    rng = np.random.default_rng(5)
    weights = case["strategy_matrix"]
    bench = dict(case["benchmark_dict"])
    primary = bench["000852"]
    expected = te.run_strategy_backtest_core(weights, *mk, benchmark_dict=bench, rolling_window=window)
    reordered = weights.iloc[ROW_ORDERS[order](len(weights), rng)]
    given = bench["000852"] = primary.iloc[ROW_ORDERS[order](len(primary), rng)]
    kept = given.copy()
    assert_same_record(te.run_strategy_backtest_core(reordered, *mk, benchmark_dict=bench, rolling_window=window),
                       expected)
    assert bench["000852"] is given  # the caller's dict and Series stay as given
    pd.testing.assert_series_equal(given, kept)
    signal = weights.iloc[ROW_ORDERS[order](len(weights), rng)]
    pd.testing.assert_series_equal(te.calc_strategy_vwap_daily_return(signal, *mk),
                                   te.calc_strategy_vwap_daily_return(weights, *mk), rtol=0, atol=0)


def test_descending_weights_trade_each_date_on_the_next_date():
    # The stock doubles on the third date; the weights are set from the
    # fourth date on, so nothing is held on the third.
    close = [[10.0], [10.0], [20.0], [20.0], [20.0]]
    prev = [[10.0], [10.0], [10.0], [20.0], [20.0]]
    mk = market(5, close_price=close, prev_close=prev, buy_price=close, sell_price=close)
    weights = frame([NAN, NAN, NAN, 0.5, 0.5])
    record = run(weights.iloc[::-1], mk, fee=0.0, rule_fee=0.0)
    assert record.stats["annual_return"] == 0.0
    assert_same_record(record, run(weights, mk, fee=0.0, rule_fee=0.0))


@pytest.mark.parametrize("call,name", [
    (lambda w, mk: run(w, mk), "strategy_matrix"),
    (lambda w, mk: te.calc_strategy_vwap_daily_return(w, *[mk[n] for n in MARKET_NAMES]), "signal_matrix"),
])
def test_weights_with_a_repeated_date_are_refused(call, name):
    d = dates(4)
    weights = frame([0.5, 0.4, 0.3, 0.2], index=[d[0], d[2], d[1], d[2]])
    with pytest.raises(ValueError, match=f"{name} .*'{d[2]}'"):
        call(weights, market(4))


NOT_FRAMES = {
    "array": lambda f: f.to_numpy(),
    "list": lambda f: f.to_numpy().tolist(),
    "None": lambda f: None,
    "scalar": lambda f: 1.0,
    "Series": lambda f: f.iloc[:, 0],
}


@pytest.mark.parametrize("kind", NOT_FRAMES)
@pytest.mark.parametrize("name", ["strategy_matrix", *MARKET_NAMES])
@pytest.mark.parametrize("entry", ["run", "vwap"])
def test_a_matrix_that_is_not_a_data_frame_is_a_type_error_naming_it(entry, name, kind):
    mk = market(3)
    args = {"strategy_matrix": frame([0.5, 0.5, 0.5]), **mk}
    args[name] = NOT_FRAMES[kind](args[name])
    if entry == "run":
        call = lambda: te.run_strategy_backtest_core(**args)
    else:
        name = "signal_matrix" if name == "strategy_matrix" else name
        call = lambda: te.calc_strategy_vwap_daily_return(args.pop("strategy_matrix"), **args)
    with pytest.raises(TypeError, match=f"^{name} must be pandas.DataFrame"):
        call()


class Frame(pd.DataFrame):
    pass


def test_market_frames_of_any_dtype_are_read_by_their_labels():
    close = [[10.0], [10.5], [10.2], [10.8]]
    mk = market(4, close_price=close, buy_price=close, sell_price=close)
    expected = run(frame([0.5] * 4), mk)
    mk["close_price"] = Frame(mk["close_price"])
    mk["can_buy_stock"] = mk["can_buy_stock"].astype(object)
    mk["prev_close"] = mk["prev_close"].astype(np.int64)
    assert_same_record(run(frame([0.5] * 4), mk), expected)
