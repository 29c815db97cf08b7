"""Speed of the prepared-data builder's matrix steps on full-size matrices.

Ten source factor matrices of 2,520 dates x 5,000 stocks (with missing cells,
a few zero opens, suspended and limit-hit cells) go through

(a) ``GroupPreparedDataBuilder._build_from_matrices``: the twelve base
    matrices (pandas alignment, shifts and comparisons; the per-date
    forward-return rank in the core library);
(b) the index-membership mask of one constituent factor
    (``_component_matrices`` with a batch, so no query is sent);

each against a plain pandas version of the same computation (the rank by
``DataFrame.rank(axis=1)``, the mask by ``where``). The results are checked to
be equal before anything is timed. Prints the time of both and their ratio
(kestrix / pandas; below 1 is faster).

Run: .venv/bin/python benchmarks/bench_prepare.py [--dates 2520] [--stocks 5000] [--repeat 3]
"""

import argparse
import time

import numpy as np
import pandas as pd

from kestrix.backtest._prepare import GroupPreparedDataBuilder


def make_source(n_dates: int, n_stocks: int) -> dict[str, pd.DataFrame]:
    rng = np.random.default_rng(7)
    index = pd.Index(pd.bdate_range("2014-01-01", periods=n_dates).strftime("%Y%m%d"), name="DataDate")
    columns = pd.Index([f"{i:06d}" for i in range(n_stocks)])

    def frame(values):
        return pd.DataFrame(values, index=index, columns=columns)

    close = 10 * np.exp(np.cumsum(rng.normal(0, 0.02, (n_dates, n_stocks)), axis=0))
    close[rng.random(close.shape) < 0.05] = np.nan
    opened = np.round(close * (1 + rng.normal(0, 0.005, close.shape)), 2)
    opened[rng.random(close.shape) < 0.001] = 0.0
    buy, sell = opened + 0.01, opened - 0.01
    limit_up, limit_down = np.round(close * 1.1, 2), np.round(close * 0.9, 2)
    hit = rng.random(close.shape) < 0.01
    limit_up[hit], limit_down[hit] = buy[hit], sell[hit]
    return {
        "rq_industry_exposure_new": frame(rng.integers(1, 30, close.shape).astype(float)),
        "limit_down": frame(limit_down),
        "limit_up": frame(limit_up),
        "Close": frame(close),
        "Open": frame(opened),
        "tick_vwap_price_935_1005": frame(buy),
        "tick_vwap_price_925_1000": frame(sell),
        "split_coefficient_to": frame(np.where(rng.random(close.shape) < 0.001, 15.0, 10.0)),
        "rq_get_dividend": frame(np.where(rng.random(close.shape) < 0.002, 3.0, np.nan)),
        "rq_is_suspended": frame((rng.random(close.shape) < 0.01).astype(float)),
        "member": frame(np.where(rng.random(close.shape) < 0.1, 1.0, 0.0)),
    }


def pandas_matrices(source: dict[str, pd.DataFrame]) -> dict[str, pd.DataFrame]:
    close, opened = source["Close"], source["Open"]
    buy, sell = source["tick_vwap_price_935_1005"], source["tick_vwap_price_925_1000"]
    valid = close * 0 + 1
    split = source["split_coefficient_to"] / 10 * valid
    split = split[split.index >= close.index.min()]
    dividend = source["rq_get_dividend"] / 10 * 0.9 + (valid - 1)
    dividend = dividend[dividend.index <= close.index.max()]
    suspended = source["rq_is_suspended"].eq(1)
    up = source["limit_up"].reindex(index=buy.index, columns=buy.columns).eq(buy)
    down = source["limit_down"].reindex(index=sell.index, columns=sell.columns).eq(sell)
    idx, cols = up.index.union(suspended.index), up.columns.union(suspended.columns)
    can_buy = ~up.reindex(index=idx, columns=cols, fill_value=False) & ~suspended.reindex(index=idx, columns=cols, fill_value=False)
    idx, cols = down.index.union(suspended.index), down.columns.union(suspended.columns)
    cant_sell = down.reindex(index=idx, columns=cols, fill_value=False) | suspended.reindex(index=idx, columns=cols, fill_value=False)
    forward = (opened.shift(-2) / opened.shift(-1) - 1).replace([np.inf, -np.inf], np.nan).rank(axis=1)
    return {
        "industry_matrix": source["rq_industry_exposure_new"],
        "close_price": close,
        "open_price": opened,
        "close_price_valid": valid,
        "prev_close": close.shift(1),
        "buy_price": buy,
        "sell_price": sell,
        "rq_get_split": split,
        "rq_get_dividend": dividend,
        "can_buy_stock": can_buy,
        "cant_sell_stock": cant_sell,
        "forward_return_rank_cache": forward,
    }


def pandas_mask(matrix: pd.DataFrame) -> pd.DataFrame:
    cleaned = matrix.replace([np.inf, -np.inf, 0], np.nan)
    return (cleaned.notna().astype("float64").where(cleaned.notna())).sort_index()


def best(fn, repeat: int) -> float:
    times = []
    for _ in range(repeat):
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    return min(times)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--dates", type=int, default=2520)
    parser.add_argument("--stocks", type=int, default=5000)
    parser.add_argument("--repeat", type=int, default=3)
    args = parser.parse_args()

    source = make_source(args.dates, args.stocks)
    builder = GroupPreparedDataBuilder("20140101", "20231231")
    print(f"source: 10 factor matrices of {args.dates} dates x {args.stocks} stocks")

    ours, theirs = builder._build_from_matrices(source), pandas_matrices(source)
    assert list(ours) == list(theirs)
    for key in ours:
        pd.testing.assert_frame_equal(ours[key], theirs[key])
    mask = builder._component_matrices(["member"], batch={"member": source["member"]})["member"]
    pd.testing.assert_frame_equal(mask, pandas_mask(source["member"]))
    print("results equal to the pandas version")

    rows = [
        ("(a) twelve base matrices", lambda: builder._build_from_matrices(source), lambda: pandas_matrices(source)),
        (
            "(b) one index-membership mask",
            lambda: builder._component_matrices(["member"], batch={"member": source["member"]}),
            lambda: pandas_mask(source["member"]),
        ),
    ]
    print(f"\nbest of {args.repeat}            kestrix      pandas    ratio")
    for label, ours_fn, pandas_fn in rows:
        t_ours, t_pandas = best(ours_fn, args.repeat), best(pandas_fn, args.repeat)
        print(f"  {label:<32} {t_ours:8.3f} s  {t_pandas:8.3f} s  {t_ours / t_pandas:6.2f}")


if __name__ == "__main__":
    main()
