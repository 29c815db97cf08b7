"""Type stub of kestrix.backtest._tactic_engine, written by tools/stubgen/stubgen.py from the built module."""

from dataclasses import dataclass
from pathlib import Path

import pandas as pd

from kestrix.backtest._core import safe_sharpe as safe_sharpe

TRADING_DAYS_PER_YEAR: int

ROLLING_STABILITY_DAYS: int

MIN_ROLLING_STABILITY_DAYS: int

@dataclass
class _TacticEngineResult:
    """
    Result of one strategy backtest.

    strategy_name: the strategy's name.
    daily_return: the strategy's daily returns (empty when nothing could be computed).
    cumulative_return: the strategy's net value, 1 on the first day.
    stats: the 13 strategy statistics.
    benchmark_summary: one row per benchmark that shares a date with the backtest.
    plot_paths: chart kind ('main', 'weekly_net_value') to the image path; empty without charts.
    """

    strategy_name: str
    daily_return: pd.Series
    cumulative_return: pd.Series
    stats: dict
    benchmark_summary: pd.DataFrame
    plot_paths: dict[str, str]

def _smooth_strategy_weights(strategy_matrix: pd.DataFrame, rolling_window: int) -> pd.DataFrame:
    """
    Smooth target weights with a rolling mean over rolling_window dates.

    The matrix has dates as rows and stocks as columns. A window of at most 1 returns
    the matrix itself. Otherwise missing weights count as 0, the first
    rolling_window - 1 dates are dropped and a mean of 0 becomes NaN (no signal).
    """

def calc_strategy_vwap_daily_return(signal_matrix: pd.DataFrame, can_buy_stock: pd.DataFrame, cant_sell_stock: pd.DataFrame, split_factor: pd.DataFrame, dividend_factor: pd.DataFrame, close_price: pd.DataFrame, prev_close: pd.DataFrame, buy_price: pd.DataFrame, sell_price: pd.DataFrame, total_money: float = 100000000.0, fee: float = 0.0001, rule_fee: float = 0.0005, lot_size: int = 200) -> pd.Series:
    """
    Daily returns of whole-lot trading towards the previous date's target weights.

    All matrices are DataFrames (TypeError otherwise) with dates as rows ("YYYYMMDD"
    text labels, as the store writes them) and stocks as columns; the market matrices
    are read by their labels. The weights are used in ascending date order whatever
    their row order; a date given twice is a ValueError. Targets are whole lots of lot_size shares sized on
    total_money at the previous close; buys need can_buy_stock True and sales
    cant_sell_stock False; buys pay fee, sales fee and rule_fee (ratios); splits and
    dividends enter the day's result. Returns a Series indexed by date: each day's
    result divided by total_money, a ratio.
    """

def _build_total_backtesting_frame(total_backtesting: pd.DataFrame) -> pd.DataFrame:
    """
    The total backtesting frame of a joined daily table.

    Keeps the complete rows and adds excess return, net values, drawdowns and the
    cumulative excess (running sums, never compounded), all as ratios.
    """

def calc_strategy_stats(total_frame: pd.DataFrame, signal_df: pd.DataFrame) -> dict:
    """
    The 13 strategy statistics of a total backtesting frame and its weight matrix.

    annual_return, extra_annual_return and benchmark_annual_return are in percentage
    points; max_dd, extra_max_dd, win_rate, excess_win_rate, turnover and
    return_corr are ratios; the Sharpe ratios are annualised over 252 days;
    holding_count is a mean number of stocks. NaN where a value cannot be computed.
    """

def run_strategy_backtest_core(strategy_matrix: pd.DataFrame, can_buy_stock: pd.DataFrame, cant_sell_stock: pd.DataFrame, split_factor: pd.DataFrame, dividend_factor: pd.DataFrame, close_price: pd.DataFrame, prev_close: pd.DataFrame, buy_price: pd.DataFrame, sell_price: pd.DataFrame, benchmark_dict: dict[str, pd.Series] | None = None, benchmark_names: str = '000852', rolling_window: int = 0, total_money: float = 100000000.0, fee: float = 0.0001, rule_fee: float = 0.0005, plot_image_kind: str | None = 'large', plot_save_path: str | Path | None = None, strategy_name: str = 'strategy', plot_title: str | None = None) -> _TacticEngineResult:
    """
    Run one strategy backtest.

    strategy_matrix holds target weights with dates as rows and stock codes as
    columns; its labels are compared as they are with close_price's, so dates must be
    "YYYYMMDD" text as the store writes them (convert a DatetimeIndex with
    weights.index = weights.index.strftime("%Y%m%d")). All nine matrices must be
    DataFrames (TypeError otherwise). The weights and the primary benchmark's Series
    are used in ascending date order whatever their row order; a date given twice in
    the weights is a ValueError. The weights are restricted to
    close_price's dates and stocks, smoothed over rolling_window dates, traded in
    whole lots at VWAP-style prices with fee and rule_fee (ratios) on total_money,
    joined with the benchmark named benchmark_names from benchmark_dict (daily-return
    Series), and summarised. Returns a _TacticEngineResult: daily_return and
    cumulative_return Series by date (ratios), stats (the 13 statistics of
    calc_strategy_stats), benchmark_summary (one row per benchmark, ratios) and
    plot_paths (the two chart paths when plot_image_kind and plot_save_path are both
    given, else empty).
    """

def _format_pct(value, digits: int = 2) -> str:
    """A ratio as percentage text (0.05 gives "5.00%"); "--" when missing."""

def _format_pct_points(value, digits: int = 2) -> str:
    """A value in percentage points as percentage text (5.0 gives "5.00%"); "--" when missing."""

def _format_num(value, digits: int = 2) -> str:
    """A plain number as fixed-point text (1.234 gives "1.23"); "--" when missing."""

def _format_annual_excess(annual_excess: pd.Series) -> str:
    """Per-year excess returns (ratios by year) as one line, "2021: 5.12% | 2023: -3.10%"."""

def _period_return_drawdown_calmar(daily_return: pd.Series) -> tuple[float, float, float]:
    """Return, maximum drawdown (a positive ratio) and Calmar ratio of one period's daily returns."""

def _calc_yearly_performance_metrics(daily: pd.DataFrame) -> pd.DataFrame:
    """
    Per calendar year (index `year`): return, Sharpe, maximum drawdown and Calmar of the strategy
    and of the excess return; returns and drawdowns are ratios.
    """

def _draw_yearly_metrics_table(ax, yearly_metrics: pd.DataFrame, *, compact: bool = False) -> None:
    """Draw the yearly metrics frame as a table into `ax` (compact labels for the landscape layout)."""

def _configure_strategy_plot_style(plt) -> None:
    """Apply the charts' style to matplotlib's process-wide settings."""

def _build_weekly_net_value_frame(total: pd.DataFrame) -> pd.DataFrame:
    """Weekly (W-FRI) last values of long, close_net_value and extra_return, plus extra_net_value."""

def _plot_weekly_net_value_unlocked(total: pd.DataFrame, strategy_name: str, plot_title: str | None, save_path: str | Path, image_kind: str, benchmark_name: str) -> None:
    """Draw and save the weekly net value chart; the caller holds _MATPLOTLIB_PLOT_LOCK."""

def plot_weekly_net_value(total: pd.DataFrame, strategy_name: str = 'strategy', plot_title: str | None = None, save_path: str | Path = './strategy_weekly_net_value.png', image_kind: str = 'large', benchmark_name: str = '000852') -> dict[str, str]:
    """
    Draw the weekly net value chart of a total backtesting frame under _MATPLOTLIB_PLOT_LOCK.

    image_kind "large" gives the landscape layout, any other text (such as "long") the tall one; returns {"weekly_net_value": save_path as text}.
    """

def _plot_strategy_performance_unlocked(total: pd.DataFrame, stats: dict, strategy_name: str, plot_title: str | None, save_path: str | Path, image_kind: str, benchmark_name: str, rolling_window: int) -> None:
    """Draw and save the performance dashboard; the caller holds _MATPLOTLIB_PLOT_LOCK."""

def plot_strategy_performance(total: pd.DataFrame, stats: dict, strategy_name: str = 'strategy', plot_title: str | None = None, save_path: str | Path = './strategy_backtest.png', image_kind: str = 'large', benchmark_name: str = '000852', rolling_window: int = 0) -> dict[str, str]:
    """
    Draw the performance dashboard of a total backtesting frame and its 13 statistics under
    _MATPLOTLIB_PLOT_LOCK.

    image_kind "large" gives the landscape layout, any other text (such as "long") the tall one; the three annual returns of `stats` are read as
    percentage points, the other ratios as ratios. Returns {"main": save_path as text}.
    """
