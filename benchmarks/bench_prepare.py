"""Speed of the prepared-data builder against plain pandas versions of the same steps.

(a) ``GroupPreparedDataBuilder._build_from_matrices``: the twelve base matrices
    from ten source factor matrices of 2,520 dates x 5,000 stocks (missing
    cells, a few zero opens, suspended and limit-hit cells), against the same
    steps as pandas whole-matrix operations (the rank by ``DataFrame.rank``).
    Goal: at least 6x faster.
(b) the index-membership mask of one constituent factor (``_component_matrices``
    with a batch, so no query is sent) against pandas ``replace``/``where``.
(c) ``series_to_yyyymmdd`` of a date column of 750 dates x 500 stocks (text
    "YYYY-MM-DD") against pandas ``to_datetime`` and ``dt.strftime``.
(d) a full build (``build``: 16 queries, 750 dates x 500 stocks) on a stand-in
    client that hands out ready narrow tables, against a plain pandas version
    of the same build reading the same client. Goal: at least 3x faster.

Every result is checked to equal its pandas version before anything is timed.
Timing runs in interleaved blocks (kestrix, pandas, kestrix, pandas ...) and
each line prints the median over blocks of the per-block speed-up
(pandas time / kestrix time), with the goal and PASS or MISS.

Run: .venv/bin/python benchmarks/bench_prepare.py [--blocks 5] [--dates 2520] [--stocks 5000]
"""

import argparse
import os
import statistics
import time

import numpy as np
import pandas as pd

from kestrix import singleton
from kestrix.backtest._prepare import (
    BENCHMARK_INDEX_CODES,
    COMPONENT_FACTOR_NAMES,
    OPTIONAL_FACTOR_NAMES,
    REQUIRED_FACTOR_NAMES,
    GroupPreparedDataBuilder,
    series_to_yyyymmdd,
)


def market_arrays(n_dates: int, n_stocks: int, seed: int = 7) -> dict[str, np.ndarray]:
    """Dates x stocks values of the ten build inputs and one constituent flag."""
    rng = np.random.default_rng(seed)
    close = 10 * np.exp(np.cumsum(rng.normal(0, 0.02, (n_dates, n_stocks)), axis=0))
    close[rng.random(close.shape) < 0.05] = np.nan
    opened = np.round(close * (1 + rng.normal(0, 0.005, close.shape)), 2)
    opened[rng.random(close.shape) < 0.001] = 0.0
    buy, sell = opened + 0.01, opened - 0.01
    limit_up, limit_down = np.round(close * 1.1, 2), np.round(close * 0.9, 2)
    hit = rng.random(close.shape) < 0.01
    limit_up[hit], limit_down[hit] = buy[hit], sell[hit]
    return {
        "rq_industry_exposure_new": rng.integers(1, 30, close.shape).astype(float),
        "limit_down": limit_down,
        "limit_up": limit_up,
        "Close": close,
        "Open": opened,
        "tick_vwap_price_935_1005": buy,
        "tick_vwap_price_925_1000": sell,
        "split_coefficient_to": np.where(rng.random(close.shape) < 0.001, 15.0, 10.0),
        "rq_get_dividend": np.where(rng.random(close.shape) < 0.002, 3.0, np.nan),
        "rq_is_suspended": (rng.random(close.shape) < 0.01).astype(float),
        "member": np.where(rng.random(close.shape) < 0.1, 1.0, 0.0),
    }


def make_source(n_dates: int, n_stocks: int) -> dict[str, pd.DataFrame]:
    index = pd.Index(pd.bdate_range("2014-01-01", periods=n_dates).strftime("%Y%m%d"), name="DataDate")
    columns = pd.Index([f"{i:06d}" for i in range(n_stocks)])
    return {k: pd.DataFrame(v, index=index, columns=columns) for k, v in market_arrays(n_dates, n_stocks).items()}


# -- plain pandas versions -----------------------------------------------------------


def pandas_matrices(source: dict[str, pd.DataFrame]) -> dict[str, pd.DataFrame]:
    close, opened = source["Close"], source["Open"]
    buy, sell = source["tick_vwap_price_935_1005"], source["tick_vwap_price_925_1000"]
    valid = close * 0 + 1
    if len(close):
        split = source["split_coefficient_to"] / 10 * valid
        split = split[split.index >= close.index.min()]
        dividend = source["rq_get_dividend"] / 10 * 0.9 + (valid - 1)
        dividend = dividend[dividend.index <= close.index.max()]
    else:
        split = source["split_coefficient_to"].iloc[:0]
        dividend = source["rq_get_dividend"].iloc[:0]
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


def pandas_date_text(values: pd.Series) -> pd.Series:
    return pd.to_datetime(values, errors="coerce").dt.strftime("%Y%m%d")


def pandas_clean_matrix(matrix: pd.DataFrame) -> pd.DataFrame:
    work = matrix.copy()
    text = pd.Series(list(work.index), dtype="object").map(str).str.strip().str.replace(r"\.0$", "", regex=True)
    eight = text.str.fullmatch(r"\d{8}", na=False)
    parsed = pd.to_datetime(text.where(~eight), errors="coerce")
    fix = ~eight & parsed.notna()
    text[fix] = parsed[fix].dt.strftime("%Y%m%d")
    work.index = pd.Index(text.tolist(), name=work.index.name)
    codes = [str(c).strip() for c in work.columns]
    work.columns = pd.Index([c[:-2] if c.endswith(".0") and c[:-2].isdigit() else c for c in codes])
    work = work[~work.index.duplicated(keep="last")]
    if work.columns.has_duplicates:
        work = work.loc[:, ~work.columns.duplicated(keep="last")]
    return work.sort_index()


def pandas_factor_matrix(table: pd.DataFrame | None, name: str) -> pd.DataFrame:
    """One factor's matrix out of a narrow query table."""
    if table is None or not len(table):
        return pd.DataFrame()
    work = table.copy().rename(columns={"date": "DataDate", "value": "x", "factor": "factorname", "factor_name": "factorname"})
    work["ukey"] = work["ukey"].astype(str).str[:6]
    work["DataDate"] = pandas_date_text(work["DataDate"])
    work["x"] = pd.to_numeric(work["x"], errors="coerce")
    work["factorname"] = work["factorname"].astype(str)
    rows = work[work["factorname"] == name][["DataDate", "ukey", "x"]]
    rows = rows.dropna(subset=["ukey", "DataDate", "x"]).drop_duplicates(subset=["ukey", "DataDate"], keep="last")
    if not len(rows):
        return pd.DataFrame()
    return pandas_clean_matrix(rows.pivot(index="DataDate", columns="ukey", values="x"))


def pandas_benchmark(table: pd.DataFrame, index_code: str) -> pd.Series:
    work = table.copy().rename(columns={"date": "DataDate"})
    work["DataDate"] = pandas_date_text(work["DataDate"])
    work = work.dropna(subset=["DataDate"]).sort_values("DataDate")
    work["ukey"] = work["ukey"].astype(str)
    work = work[work["ukey"] == index_code]
    work["daily_return"] = pd.to_numeric(work["close"], errors="coerce").pct_change()
    work["daily_return"] = pd.to_numeric(work["daily_return"], errors="coerce")
    work = work.drop_duplicates(subset=["DataDate"], keep="last")
    return work.set_index("DataDate")["daily_return"].rename("composite_bars_return").dropna().sort_index()


def pandas_build(start: str, end: str) -> dict:
    """The full road of the builder in plain pandas, on the same client."""
    start_q, end_q = (pd.to_datetime(d, format="%Y%m%d").strftime("%Y-%m-%d") for d in (start, end))

    def read(name):
        return pandas_factor_matrix(singleton.get_instance().get_factors(factor=name, start_date=start_q, end_date=end_q), name)

    source = {name: read(name) for name in REQUIRED_FACTOR_NAMES}
    reference = source["Close"] * 0 + 1
    for name in OPTIONAL_FACTOR_NAMES:
        matrix = read(name)
        source[name] = matrix if len(matrix) else pd.DataFrame(np.nan, index=reference.index, columns=reference.columns)
    masks = {}
    for name in COMPONENT_FACTOR_NAMES:
        matrix = read(name)
        if len(matrix):
            masks[name] = pandas_mask(matrix)
    bars = singleton.get_instance().get_composite_bars(ukeys=list(BENCHMARK_INDEX_CODES.values()), start_date=start, end_date=end)
    bench = {short: pandas_benchmark(bars, code) for short, code in BENCHMARK_INDEX_CODES.items()}
    data = pandas_matrices(source)
    data.update({f"component__{name}": mask for name, mask in masks.items()})
    data["benchmark_dict"] = bench
    return {"data": data}


# -- the stand-in client ---------------------------------------------------------------


class StandInClient:
    """Hands out ready narrow factor tables and index closes, as the service would."""

    def __init__(self, n_dates: int, n_stocks: int):
        dates = pd.bdate_range("2021-01-04", periods=n_dates)
        date_text = np.asarray(dates.strftime("%Y-%m-%d"), dtype=object)
        ukeys = np.array([f"{i:06d}.{'SH' if i % 2 else 'SZ'}" for i in range(n_stocks)], dtype=object)
        arrays = market_arrays(n_dates, n_stocks, seed=11)
        arrays.pop("member")
        rng = np.random.default_rng(5)
        for name in COMPONENT_FACTOR_NAMES:
            arrays[name] = np.where(rng.random((n_dates, n_stocks)) < 0.2, 1.0, 0.0)
        all_dates, all_ukeys = np.repeat(date_text, n_stocks), np.tile(ukeys, n_dates)
        self.tables = {}
        for name, values in arrays.items():
            flat = values.ravel()
            kept = ~np.isnan(flat) if name == "rq_get_dividend" else slice(None)  # dividends only where paid
            self.tables[name] = pd.DataFrame(
                {
                    "date": pd.array(all_dates[kept], dtype="str"),
                    "ukey": pd.array(all_ukeys[kept], dtype="str"),
                    "value": flat[kept],
                    "factor": pd.array(np.full(len(flat[kept]), name, dtype=object), dtype="str"),
                }
            )
        codes = list(BENCHMARK_INDEX_CODES.values())
        closes = 1000 * np.exp(np.cumsum(rng.normal(0, 0.01, (n_dates, len(codes))), axis=0))
        self.bars = pd.DataFrame(
            {
                "date": pd.array(np.repeat(date_text, len(codes)), dtype="str"),
                "ukey": pd.array(np.tile(codes, n_dates), dtype="str"),
                "close": closes.ravel(),
            }
        )
        self.start, self.end = dates[0].strftime("%Y%m%d"), dates[-1].strftime("%Y%m%d")

    def get_factors(self, factor, start_date=None, end_date=None):
        return self.tables.get(factor)

    def get_composite_bars(self, ukeys, start_date=None, end_date=None):
        return self.bars

    def close(self):
        pass


# -- timing ------------------------------------------------------------------------------


def interleaved(ours, anchor, blocks: int) -> tuple[float, float, float]:
    """Median kestrix time, median pandas time and median per-block speed-up."""
    t_ours, t_anchor, ratios = [], [], []
    for block in range(blocks):
        pair = []
        for fn in ((ours, anchor) if block % 2 == 0 else (anchor, ours)):
            start = time.perf_counter()
            fn()
            pair.append(time.perf_counter() - start)
        a, b = pair if block % 2 == 0 else pair[::-1]
        t_ours.append(a)
        t_anchor.append(b)
        ratios.append(b / a)
    return statistics.median(t_ours), statistics.median(t_anchor), statistics.median(ratios)


def report(label: str, ours, anchor, blocks: int, goal: float | None) -> None:
    t_ours, t_anchor, speedup = interleaved(ours, anchor, blocks)
    verdict = "" if goal is None else f"goal >= {goal:.0f}x  {'PASS' if speedup >= goal else 'MISS'}"
    print(f"  {label:<40} {t_ours * 1e3:9.1f} ms {t_anchor * 1e3:9.1f} ms  {speedup:6.2f}x  {verdict}")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--dates", type=int, default=2520)
    parser.add_argument("--stocks", type=int, default=5000)
    parser.add_argument("--build-dates", type=int, default=750)
    parser.add_argument("--build-stocks", type=int, default=500)
    parser.add_argument("--blocks", type=int, default=5)
    args = parser.parse_args()

    source = make_source(args.dates, args.stocks)
    builder = GroupPreparedDataBuilder("20140101", "20231231")
    ours, theirs = builder._build_from_matrices(source), pandas_matrices(source)
    assert list(ours) == list(theirs)
    for key in ours:
        pd.testing.assert_frame_equal(ours[key], theirs[key])
    member = source["member"]
    pd.testing.assert_frame_equal(builder._component_matrices(["member"], batch={"member": member})["member"], pandas_mask(member))

    client = StandInClient(args.build_dates, args.build_stocks)
    singleton.set_instance(client)
    dates = client.tables["Close"]["date"]
    pd.testing.assert_series_equal(series_to_yyyymmdd(dates), pandas_date_text(dates))
    full = GroupPreparedDataBuilder(client.start, client.end)
    payload, expected = full.build()["data"], pandas_build(client.start, client.end)["data"]
    assert list(payload) == list(expected)
    for key, value in expected.items():
        if key == "benchmark_dict":
            for short, series in value.items():
                pd.testing.assert_series_equal(payload[key][short], series)
        else:
            pd.testing.assert_frame_equal(payload[key], value)
    print(f"results equal to the pandas versions; {args.blocks} interleaved blocks, medians; "
          f"{len(os.sched_getaffinity(0))} processors usable")

    print(f"\n  {'step':<40} {'kestrix':>12} {'pandas':>12}  speed-up")
    report(
        f"(a) twelve base matrices {args.dates}x{args.stocks}",
        lambda: builder._build_from_matrices(source),
        lambda: pandas_matrices(source),
        args.blocks,
        6,
    )
    report(
        "(b) one index-membership mask",
        lambda: builder._component_matrices(["member"], batch={"member": member}),
        lambda: pandas_mask(member),
        args.blocks,
        None,
    )
    report(f"(c) date text of {len(dates):,} rows", lambda: series_to_yyyymmdd(dates), lambda: pandas_date_text(dates), args.blocks, None)
    report(
        f"(d) full build {args.build_dates}x{args.build_stocks}",
        full.build,
        lambda: pandas_build(client.start, client.end),
        args.blocks,
        3,
    )
    singleton.reset_instance()


if __name__ == "__main__":
    main()
