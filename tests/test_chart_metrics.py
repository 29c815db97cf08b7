import math

import numpy as np
import pandas as pd
import pytest

from kestrix.backtest import _core
from kestrix.backtest import _tactic_engine as te

from chart_frames import total_frame

NAN = float("nan")
FORMATTERS = [te._format_pct, te._format_pct_points, te._format_num]


@pytest.mark.parametrize("fmt", FORMATTERS)
@pytest.mark.parametrize("missing", [None, NAN, pd.NA, np.float64("nan"), pd.NaT])
@pytest.mark.parametrize("digits", [2, True, 2.9, np.int64(0)])
def test_formatters_print_missing_values_as_dashes(fmt, missing, digits):
    assert fmt(missing, digits) == "--"


@pytest.mark.parametrize(
    "fmt, value, digits, expected",
    [
        (te._format_pct, 0.05, 2, "5.00%"),
        (te._format_pct, -0.1234, 1, "-12.3%"),
        (te._format_pct, -0.0, 2, "-0.00%"),
        (te._format_pct, float("inf"), 2, "inf%"),
        (te._format_pct, 0.183449, 2.9, "18.34%"),
        (te._format_pct_points, 5.0, 2, "5.00%"),
        (te._format_pct_points, 12.5, 2, "12.50%"),
        (te._format_num, 1.234, 2, "1.23"),
        (te._format_num, 1.6, 0, "2"),
        (te._format_num, 2.5, 0, "2"),
        (te._format_num, 3.5, 0, "4"),
        (te._format_num, float("-inf"), 2, "-inf"),
        (te._format_num, 3, 2, "3.00"),
        (te._format_num, 1.234, 2.9, "1.23"),
        (te._format_num, 1.234, True, "1.2"),
        (te._format_num, "1.5", 2, "1.50"),
        (te._format_num, np.float32(0.5), 3, "0.500"),
    ],
)
def test_formatter_texts(fmt, value, digits, expected):
    assert fmt(value, digits) == expected


def test_formatters_default_to_two_digits_by_keyword_too():
    assert te._format_pct(value=0.5) == "50.00%"
    assert te._format_num(37.6, digits=0) == "38"


@pytest.mark.parametrize("fmt", FORMATTERS)
@pytest.mark.parametrize("digits", [None, "2", [2]])
def test_digits_that_are_no_number_are_rejected_before_the_value(fmt, digits):
    with pytest.raises(TypeError, match="digits"):
        fmt(None, digits)


@pytest.mark.parametrize(
    "value, digits, error",
    [(0.5, -1, ValueError), ("abc", 2, ValueError), ([0.1, 0.2], 2, ValueError),
     (object(), 2, TypeError), (0.5, float("nan"), ValueError), (0.5, float("inf"), OverflowError)],
)
def test_formatter_failures(value, digits, error):
    with pytest.raises(error):
        te._format_pct(value, digits)


@pytest.mark.parametrize(
    "series, expected",
    [
        (None, "--"),
        (pd.Series(dtype=float), "--"),
        (pd.Series([NAN, NAN], index=[2021, 2022]), "--"),
        (pd.Series([0.0512, NAN, -0.031], index=[2021, 2022, 2023]), "2021: 5.12% | 2023: -3.10%"),
        ({2024: 0.1}, "2024: 10.00%"),
    ],
)
def test_format_annual_excess(series, expected):
    assert te._format_annual_excess(series) == expected


def _triple(values):
    return te._period_return_drawdown_calmar(pd.Series(values, dtype=float))


def test_period_metrics_of_nothing_are_nan():
    for result in (_triple([]), te._period_return_drawdown_calmar(None)):
        assert isinstance(result, tuple) and len(result) == 3
        assert all(math.isnan(v) for v in result)


@pytest.mark.parametrize(
    "values, expected",
    [
        ([0.01, 0.02], (0.03, 0.0, NAN)),
        # A loss from the first day counts against the start level 0.
        ([-0.02, 0.01], (-0.01, 0.02, -63.0)),
        ([0.02, -0.01, 0.03], (0.04, 0.01, 336.0)),
        ([0.01, NAN, -0.03], (-0.02, 0.03, -0.01 * 252 / 0.03)),
    ],
)
def test_period_return_drawdown_calmar(values, expected):
    result = _triple(values)
    assert all(type(v) is float for v in result)
    assert result == pytest.approx(expected, nan_ok=True, rel=1e-12, abs=1e-15)


def test_calmar_reads_the_trading_day_constant_at_each_call(monkeypatch):
    monkeypatch.setattr(te, "TRADING_DAYS_PER_YEAR", 100)
    assert _triple([-0.02, 0.01])[2] == pytest.approx(-25.0)


def _daily(values_by_date):
    dates = pd.DatetimeIndex(list(values_by_date))
    rows = list(values_by_date.values())
    return pd.DataFrame(rows, index=dates, columns=["daily_return", "extra_daily_return"])


def test_yearly_metrics_of_an_empty_frame_is_an_empty_frame():
    result = te._calc_yearly_performance_metrics(
        pd.DataFrame(columns=["daily_return", "extra_daily_return"], index=pd.DatetimeIndex([])))
    assert result.empty and list(result.columns) == [] and result.index.name is None


def test_yearly_metrics_rows_columns_and_values():
    total = total_frame(np.random.default_rng(3).normal(0.001, 0.01, 700),
                        np.random.default_rng(4).normal(0.0, 0.01, 700))
    daily = _core._with_datetime_index(total)[["daily_return", "composite_bars_return", "extra_daily_return"]]
    result = te._calc_yearly_performance_metrics(daily)
    assert list(result.columns) == [
        "strategy_return", "strategy_sharpe", "strategy_max_dd", "strategy_calmar",
        "excess_return", "excess_sharpe", "excess_max_dd", "excess_calmar"]
    assert result.index.name == "year" and list(result.index) == [2021, 2022, 2023]
    for year, group in daily.groupby(daily.index.year):
        strat = group["daily_return"]
        row = result.loc[year]
        ret, dd, calmar = te._period_return_drawdown_calmar(strat)
        assert row["strategy_return"] == pytest.approx(strat.sum())
        assert row["strategy_sharpe"] == pytest.approx(_core.safe_sharpe(strat))
        assert (row["strategy_max_dd"], row["strategy_calmar"]) == pytest.approx((dd, calmar))
        assert row["excess_return"] == pytest.approx(group["extra_daily_return"].sum())


def test_yearly_metrics_skip_empty_years_and_keep_one_sided_ones():
    inf = float("inf")
    daily = _daily({
        "2023-03-01": (0.01, NAN), "2023-03-02": (-0.02, inf),          # strategy only
        "2021-05-03": (inf, NAN), "2021-05-04": (NAN, -inf),             # nothing usable
        "2022-01-03": (0.01, 0.02), "2022-01-04": (0.03, -0.01),
    })
    result = te._calc_yearly_performance_metrics(daily)
    assert list(result.index) == [2022, 2023]
    row = result.loc[2023]
    assert row["strategy_return"] == pytest.approx(-0.01)
    assert math.isnan(row["excess_return"]) and math.isnan(row["excess_max_dd"])
    assert math.isnan(row["excess_calmar"]) and math.isnan(row["excess_sharpe"])


def test_yearly_metrics_need_both_columns():
    frame = pd.DataFrame({"daily_return": [0.01]}, index=pd.DatetimeIndex(["2024-01-02"]))
    with pytest.raises(KeyError):
        te._calc_yearly_performance_metrics(frame)
