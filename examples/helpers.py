"""What both examples share: the strategy and the printed report.

The 13 statistics of a backtest come in three kinds of unit: the three annual
returns are in percentage points (12.5 means 12.5 %), drawdowns, win rates and
turnover are ratios (0.125 means 12.5 %), the Sharpe ratios and the
correlation have no unit. The benchmark summary gives its returns and
drawdowns as ratios, also its ``benchmark_annual_return``.
"""

from __future__ import annotations

import argparse
import pathlib
from collections.abc import Mapping

import numpy as np
import pandas as pd

POINTS = "percentage points (12.5 = 12.5 %)"
RATIO = "ratio (0.125 = 12.5 %)"
SHARPE = "annualised, no unit"

# Statistic key -> (what it measures, its unit).
STATISTICS = {
    "annual_return": ("annual return of the strategy", POINTS),
    "long_sharp": ("Sharpe ratio of the strategy", SHARPE),
    "max_dd": ("maximum drawdown of the strategy", RATIO),
    "extra_annual_return": ("annual excess return over the benchmark", POINTS),
    "extra_sharp": ("Sharpe ratio of the excess return", SHARPE),
    "extra_max_dd": ("maximum drawdown of the excess return", RATIO),
    "benchmark_annual_return": ("annual return of the benchmark", POINTS),
    "benchmark_sharp": ("Sharpe ratio of the benchmark", SHARPE),
    "return_corr": ("correlation of daily returns with the benchmark", "correlation, -1 to 1"),
    "win_rate": ("share of days with a gain", RATIO),
    "excess_win_rate": ("share of days ahead of the benchmark", RATIO),
    "holding_count": ("finite weights per weight date, mean", "stocks"),
    "turnover": ("half the weights' absolute change per date, mean", RATIO),
}
SUMMARY_UNITS = {
    "benchmark_annual_return": "ratio",
    "excess_annual_return": "ratio",
    "excess_sharpe": "no unit",
    "excess_max_dd": "ratio",
}

# Matplotlib draws Chinese text only with a CJK font installed (Debian:
# fonts-noto-cjk or fonts-wqy-microhei); without one every such character is
# a box and a glyph warning. The examples use a Latin name so that they run
# cleanly on a fresh machine.
STRATEGY_NAME = "momentum top30"


def parse_arguments(doc: str | None, out: str, out_help: str, market: str, stocks: int) -> argparse.Namespace:
    """The options both examples take: --out, --seed and --stocks, shown with their defaults by --help."""
    parser = argparse.ArgumentParser(description=doc.split("\n\n")[0] if doc else None,
                                     formatter_class=argparse.ArgumentDefaultsHelpFormatter)
    parser.add_argument("--out", type=pathlib.Path, default=pathlib.Path(out), help=out_help)
    parser.add_argument("--seed", type=int, default=7, help=f"seed of the {market}")
    parser.add_argument("--stocks", type=int, default=stocks, help="number of stocks")
    return parser.parse_args()


def momentum_weights(close: pd.DataFrame, valid: pd.DataFrame, top: int = 30, lookback: int = 20) -> pd.DataFrame:
    """Equal weights on the `top` stocks with the best `lookback`-day return.

    The weights keep the row labels of `close`: "YYYYMMDD" text, as a store
    gives them. The backtest matches weights to the market by these labels as
    they are, so weights indexed otherwise (a DatetimeIndex, "YYYY-MM-DD"
    text, integers) must be converted first:
    ``weights.index = pd.to_datetime(weights.index.astype(str)).strftime("%Y%m%d")``.
    """
    momentum = (close / close.shift(lookback) - 1.0).where(valid.notna())
    rank = momentum.rank(axis=1, ascending=False, method="first")
    chosen = rank <= top
    weights = chosen.astype(float).div(chosen.sum(axis=1).replace(0, np.nan), axis=0)
    return weights.where(chosen)


def print_statistics(stats: Mapping[str, float]) -> None:
    """Each statistic with its key, what it measures, its value and its unit."""
    print("\nstatistics")
    for key, (label, unit) in STATISTICS.items():
        print(f"  {key:24s} {label:48s} {stats[key]:>11.6f}  {unit}")


def print_benchmark_summary(summary: pd.DataFrame) -> None:
    """One row per benchmark; the column heads carry the units."""
    print("\nbenchmark summary")
    heads = {column: f"{column} ({unit})" for column, unit in SUMMARY_UNITS.items()}
    with pd.option_context("display.width", 160, "display.float_format", "{:.6f}".format):
        print(summary.rename(columns=heads).to_string(index=False))
