"""A quick backtest of kestrix without any network or data service.

    .venv/bin/python examples/backtest_demo.py [--out DIR] [--seed N] [--stocks N]

1. Make a realistic prepared-data payload from seeded random numbers: a few
   hundred stocks over three years of trading days, with listings and
   delistings (the close-price validity mask), suspensions and limit moves
   (the tradability flags), stock splits, cash dividends and three benchmark
   index series.
2. Write it as a store directory with ``write_full`` and load it back
   through memory maps.
3. Run ``run_strategy_backtest_core`` with a simple strategy: hold the 30
   stocks with the strongest 20-day momentum, equal weights, smoothed over
   5 days.
4. Print the 13 statistics (with their units) and the per-benchmark summary,
   and write the performance dashboard and the weekly net value chart in both
   layouts.

The same seed gives the same store, numbers and images.
"""

import pathlib
import shutil
from typing import Any

import numpy as np
import pandas as pd

from helpers import STRATEGY_NAME, momentum_weights, parse_arguments, print_benchmark_summary, print_statistics
from kestrix.backtest import _tactic_engine
from kestrix.backtest._store import BinaryPreparedDataStoreBase

# The standard datasets of a prepared-data store, in their order.
MATRIX_DTYPE = {
    "industry_matrix": "float64",
    "close_price": "float64",
    "open_price": "float64",
    "close_price_valid": "float64",
    "prev_close": "float64",
    "buy_price": "float64",
    "sell_price": "float64",
    "rq_get_split": "float64",
    "rq_get_dividend": "float64",
    "can_buy_stock": "bool",
    "cant_sell_stock": "bool",
    "forward_return_rank_cache": "float64",
}
BENCHMARKS = ("000852", "000300", "000905")
LIMIT = 0.098  # daily price limit of a main-board stock


def make_payload(seed: int, stocks: int, start: str = "2022-01-04", end: str = "2024-12-31") -> dict:
    """A prepared-data payload of seeded random market data."""
    rng = np.random.default_rng(seed)
    dates = pd.bdate_range(start, end)
    n, m = len(dates), stocks
    index = pd.Index(dates.strftime("%Y%m%d"), name="DataDate")
    codes = [f"{600000 + 7 * i:06d}" if i % 2 else f"{1 + 3 * i:06d}" for i in range(m)]

    # Returns: one market factor, an industry factor and stock noise.
    industry = rng.integers(1, 29, m)
    market = rng.normal(0.0006, 0.011, n)
    industry_moves = rng.normal(0.0, 0.006, (n, 29))
    beta = rng.uniform(0.6, 1.4, m)
    drift = rng.normal(0.0001, 0.0004, m)
    returns = market[:, None] * beta + industry_moves[:, industry] + drift + rng.normal(0, 0.017, (n, m))
    returns = np.clip(returns, -LIMIT, LIMIT)

    # Suspended days: the price stands still, nothing can be traded.
    suspended = rng.random((n, m)) < 0.006
    suspended |= np.roll(suspended, 1, axis=0) & (rng.random((n, m)) < 0.5)
    returns[suspended] = 0.0

    # Cash dividends (about once a year for two stocks in three) and 2:1
    # splits for a few stocks: the price drops on the ex-date.
    dividend = np.full((n, m), np.nan)
    split = np.full((n, m), np.nan)
    close = np.empty((n, m))
    price = rng.uniform(4.0, 80.0, m)
    pays = rng.random(m) < 0.66
    ex_day = rng.integers(100, 200, m)  # day of the year of the ex-date
    splits_on = np.where(rng.random(m) < 0.06, rng.integers(60, n - 20, m), -1)
    for t in range(n):
        day_of_year = dates[t].day_of_year
        if t > 0:
            price = price * (1.0 + returns[t])
        payers = pays & (np.abs(day_of_year - ex_day) < 1) & ~suspended[t] & (t > 0)
        if payers.any():
            cash = np.round(price[payers] * rng.uniform(0.01, 0.03, payers.sum()), 2)
            dividend[t, payers] = cash
            price[payers] -= cash
        splitting = (splits_on == t) & ~suspended[t]
        if splitting.any():
            split[t, splitting] = 2.0
            price[splitting] /= 2.0
        close[t] = np.round(price, 2)

    # Listings and delistings: a stock has prices only while it is listed.
    listed = np.ones((n, m), dtype=bool)
    late = rng.random(m) < 0.08
    listed[:, late] = np.arange(n)[:, None] >= rng.integers(20, n // 2, late.sum())
    gone = rng.random(m) < 0.04
    listed[:, gone] &= np.arange(n)[:, None] < rng.integers(n // 2, n - 5, gone.sum())
    close = np.where(listed, close, np.nan)

    open_ = np.round(close * (1.0 + rng.normal(0.0, 0.004, (n, m))), 2)
    buy = np.round(open_ * (1.0 + rng.normal(0.0005, 0.002, (n, m))), 3)
    sell = np.round(open_ * (1.0 + rng.normal(-0.0005, 0.002, (n, m))), 3)
    prev_close = np.vstack([np.full((1, m), np.nan), close[:-1]])
    up_limit = returns >= LIMIT - 1e-9
    down_limit = returns <= -LIMIT + 1e-9
    can_buy = listed & ~suspended & ~up_limit & ~np.isnan(close)
    cant_sell = ~listed | suspended | down_limit | np.isnan(close)
    forward = pd.DataFrame(open_).shift(-2) / pd.DataFrame(open_).shift(-1) - 1.0

    def frame(values: np.ndarray, dtype: type = float) -> pd.DataFrame:
        return pd.DataFrame(np.asarray(values, dtype=dtype), index=index, columns=codes)

    data: dict[str, Any] = {
        "industry_matrix": frame(np.where(listed, industry[None, :], np.nan)),
        "close_price": frame(close),
        "open_price": frame(open_),
        "close_price_valid": frame(np.where(np.isnan(close), np.nan, 1.0)),
        "prev_close": frame(prev_close),
        "buy_price": frame(buy),
        "sell_price": frame(sell),
        "rq_get_split": frame(split),
        "rq_get_dividend": frame(dividend),
        "can_buy_stock": frame(can_buy, bool),
        "cant_sell_stock": frame(cant_sell, bool),
        "forward_return_rank_cache": frame(forward.rank(axis=1, pct=True).to_numpy()),
    }
    # Three index series: the market factor seen through each index's beta.
    benchmark_dict = {}
    for k, name in enumerate(BENCHMARKS):
        series = market * (1.15 - 0.12 * k) + rng.normal(0.0, 0.002, n)
        benchmark_dict[name] = pd.Series(series, index=index.copy(), name="composite_bars_return")
    data["benchmark_dict"] = benchmark_dict
    meta = {
        "start_date": index[0],
        "end_date": index[-1],
        "component_names": [],
        "source": f"seeded random data, seed {seed}",
        "created_at": "2025-01-01T00:00:00",
    }
    return {"version": 1, "meta": meta, "data": data}


def main() -> None:
    args = parse_arguments(__doc__, "examples/output", "folder for the store (replaced) and the charts",
                           "random market data", 300)
    out = args.out
    out.mkdir(parents=True, exist_ok=True)

    payload = make_payload(args.seed, args.stocks)
    store_dir = out / "store"
    if store_dir.exists():
        shutil.rmtree(store_dir)
    store = BinaryPreparedDataStoreBase(store_dir, dict(MATRIX_DTYPE), 1, "float64")
    store.write_full(payload)
    loaded = store.load(mmap=True)
    data = loaded["data"]
    close = data["close_price"]
    print(f"store {store_dir}: {close.shape[0]} dates x {close.shape[1]} stocks, "
          f"{close.index[0]} ~ {close.index[-1]}, loaded through memory maps")

    # The weights keep the store's "YYYYMMDD" row labels, which the backtest
    # matches on as they are (see momentum_weights).
    weights = momentum_weights(close, data["close_price_valid"])
    charts = {}
    for kind in ("large", "long"):
        result = _tactic_engine.run_strategy_backtest_core(
            weights,
            data["can_buy_stock"], data["cant_sell_stock"],
            data["rq_get_split"], data["rq_get_dividend"],
            close, data["prev_close"], data["buy_price"], data["sell_price"],
            benchmark_dict=data["benchmark_dict"],
            benchmark_names="000852",
            rolling_window=5,
            plot_image_kind=kind,
            plot_save_path=out / f"momentum_{kind}.png",
            strategy_name=STRATEGY_NAME,
        )
        charts[kind] = result.plot_paths

    print_statistics(result.stats)
    print_benchmark_summary(result.benchmark_summary)
    print("\ncharts")
    for kind, paths in charts.items():
        for name, path in paths.items():
            print(f"  {kind:5s} {name:16s} {path}")


if __name__ == "__main__":
    main()
