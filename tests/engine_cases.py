"""Generated market data for the engine's agreement tests and its benchmark.

One case is a weight matrix and the eight market matrices over business
days ("YYYYMMDD" text) and six-digit stock codes, plus benchmark return
series. The data carry what the engine must read correctly: NaN weights and
whole rows without weights, blocked buys and sales, missing and non-positive
previous closes, splits, dividends, missing prices, and benchmarks that lack
some days or hold NaN and infinity.
"""

from __future__ import annotations

import numpy as np
import pandas as pd


def market_case(seed: int, n_days: int, n_stocks: int, weights_per_day: int, *,
                empty_weight_rows: tuple[int, ...] = (), edge_values: bool = True,
                column_major: bool = True) -> dict:
    rng = np.random.default_rng(seed)
    dates = pd.Index(pd.bdate_range("2015-01-05", periods=n_days).strftime("%Y%m%d"), name="DataDate")
    codes = pd.Index([f"{i:06d}" for i in range(n_stocks)])

    log_moves = rng.normal(0.0, 0.02, size=(n_days, n_stocks))
    close = 10.0 * np.exp(np.cumsum(log_moves, axis=0))
    prev_close = np.vstack([close[:1] / 1.01, close[:-1]])
    buy = close * (1.0 + rng.normal(0.0, 0.004, size=close.shape))
    sell = close * (1.0 + rng.normal(0.0, 0.004, size=close.shape))
    split = np.full(close.shape, np.nan)
    dividend = np.full(close.shape, np.nan)
    can_buy = rng.random(close.shape) > 0.05
    cant_sell = rng.random(close.shape) < 0.05

    weights = np.full(close.shape, np.nan)
    for day in range(n_days):
        picked = rng.choice(n_stocks, size=min(weights_per_day, n_stocks), replace=False)
        weights[day, picked] = rng.uniform(0.2, 1.8, size=picked.size) / weights_per_day
    for day in empty_weight_rows:
        weights[day] = np.nan

    if edge_values:
        cells = close.size
        flat = np.arange(cells)

        def some(share):
            return np.unravel_index(rng.choice(flat, size=max(1, int(cells * share)), replace=False), close.shape)

        split[some(0.01)] = rng.choice([0.5, 2.0, 1.25], size=len(some(0.01)[0]))
        dividend[some(0.02)] = rng.uniform(0.05, 0.5, size=len(some(0.02)[0]))
        prev_close[some(0.005)] = 0.0
        prev_close[some(0.005)] = -1.0
        prev_close[some(0.005)] = np.nan
        buy[some(0.01)] = np.nan
        sell[some(0.01)] = np.nan
        close[some(0.005)] = np.nan
        weights[some(0.002)] = -0.003  # short targets round toward minus infinity

    def frame(values, dtype=np.float64):
        values = np.asfortranarray(values, dtype=dtype) if column_major else np.ascontiguousarray(values, dtype=dtype)
        return pd.DataFrame(values, index=dates, columns=codes, copy=False)

    primary = pd.Series(rng.normal(0.0003, 0.01, size=n_days), index=dates)
    if edge_values and n_days > 6:
        primary = primary.drop(dates[[2, n_days // 2]])
        primary.iloc[3] = np.nan
        primary.iloc[5] = np.inf
    other = pd.Series(rng.normal(0.0002, 0.012, size=n_days), index=dates)
    later = pd.Series([0.01, 0.02], index=["29990101", "29990102"])
    return {
        "strategy_matrix": frame(weights),
        "can_buy_stock": frame(can_buy, bool),
        "cant_sell_stock": frame(cant_sell, bool),
        "split_factor": frame(split),
        "dividend_factor": frame(dividend),
        "close_price": frame(close),
        "prev_close": frame(prev_close),
        "buy_price": frame(buy),
        "sell_price": frame(sell),
        "benchmark_dict": {"000852": primary, "000300": other, "999999": later},
    }


MARKET_NAMES = ("can_buy_stock", "cant_sell_stock", "split_factor", "dividend_factor", "close_price",
                "prev_close", "buy_price", "sell_price")
