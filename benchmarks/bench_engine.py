"""Speed and peak memory of run_strategy_backtest_core.

2,520 dates x 5,000 stocks, rolling_window 5, no charts, with ~100 and
~1,250 weights a date, on column-major and row-major matrices.

The anchor is a numba loop of the same whole-lot steps (tests/numba_engine.py:
smoothing fused into a per-stock daily walk, or a date-by-date walk for
row-major weights) given the same matrices. Its daily returns must equal the
engine's bit for bit; the script stops when they do not. The two are timed in
interleaved blocks (the order alternating from block to block) and each case
reports the median of the per-block ratios engine / anchor with its
quartiles. Goal: a ratio of at most 1.0 on every case.

Peak memory: the growth of the process's resident-set high-water mark during
one engine run, over the market data already in memory. Goal: less than one
float64 matrix (no matrix-sized temporary).

    python benchmarks/bench_engine.py [--days N] [--stocks N] [--blocks N] [--case 100:column ...]
    python benchmarks/bench_engine.py --reference   # also the plain pandas/NumPy version, once

Needs the `bench` extra (numba).
"""

from __future__ import annotations

import argparse
import gc
import statistics
import sys
import time
from pathlib import Path

import numpy as np

HERE = Path(__file__).resolve().parent
# The market cases are the ones the tests use.
sys.path.insert(0, str(HERE.parent / "tests"))
sys.path.insert(0, str(HERE))

import engine_cases  # noqa: E402
import numba_engine  # noqa: E402

from kestrix.backtest._tactic_engine import run_strategy_backtest_core  # noqa: E402

WINDOW = 5
MARKET_KEYS = {"prev_close_arr": "prev_close", "can_buy_arr": "can_buy_stock", "cant_sell_arr": "cant_sell_stock",
               "close_arr": "close_price", "buy_price_arr": "buy_price", "sell_price_arr": "sell_price",
               "split_arr": "split_factor", "dividend_arr": "dividend_factor"}


def _status_kib(field: str) -> int:
    for line in Path("/proc/self/status").read_text().splitlines():
        if line.startswith(field + ":"):
            return int(line.split()[1])
    raise RuntimeError(field)


def _engine(case: dict):
    args = [case["strategy_matrix"]] + [case[name] for name in engine_cases.MARKET_NAMES]
    return run_strategy_backtest_core(*args, benchmark_dict=case["benchmark_dict"], rolling_window=WINDOW,
                                      plot_image_kind=None)


def _anchor(case: dict):
    markets = {key: case[name].to_numpy() for key, name in MARKET_KEYS.items()}
    return numba_engine.daily_returns(case["strategy_matrix"].to_numpy(), WINDOW, markets)


def _check_agreement(case: dict) -> None:
    record = _engine(case)
    daily, rows = _anchor(case)
    anchor = dict(zip(case["strategy_matrix"].index[rows], daily))
    ours = record.daily_return
    theirs = np.array([anchor[label] for label in ours.index])
    if not np.array_equal(ours.to_numpy().view(np.int64), theirs.view(np.int64)):
        raise SystemExit("engine and anchor daily returns differ")


def _peak_mib(case: dict) -> float:
    gc.collect()
    base = _status_kib("VmRSS")
    Path("/proc/self/clear_refs").write_text("5")  # reset the high-water mark
    record = _engine(case)
    peak = _status_kib("VmHWM") - base
    del record
    return peak / 1024


def _ratios(case: dict, blocks: int) -> tuple[list[float], list[float], list[float]]:
    sides = [("engine", _engine), ("anchor", _anchor)]
    seconds = {"engine": [], "anchor": []}
    for block in range(blocks):
        for name, fn in (sides if block % 2 == 0 else sides[::-1]):
            gc.collect()
            start = time.perf_counter()
            fn(case)
            seconds[name].append(time.perf_counter() - start)
    ratios = [e / a for e, a in zip(seconds["engine"], seconds["anchor"])]
    return ratios, seconds["engine"], seconds["anchor"]


def _reference_seconds(case: dict) -> float:
    from reference_engine import run

    args = [case["strategy_matrix"]] + [case[name] for name in engine_cases.MARKET_NAMES]
    start = time.perf_counter()
    run(*args, benchmark_dict=case["benchmark_dict"], rolling_window=WINDOW)
    return time.perf_counter() - start


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--days", type=int, default=2520)
    parser.add_argument("--stocks", type=int, default=5000)
    parser.add_argument("--blocks", type=int, default=15)
    parser.add_argument("--case", action="append",
                        help="weights a date and layout, e.g. 100:column or 1250:row (default: all four)")
    parser.add_argument("--reference", action="store_true", help="also time the pandas/NumPy version once")
    opts = parser.parse_args()
    cases = opts.case or ["100:column", "100:row", "1250:column", "1250:row"]
    matrix_mib = opts.days * opts.stocks * 8 / 2**20

    print(f"run_strategy_backtest_core, {opts.days} dates x {opts.stocks} stocks, rolling_window {WINDOW}, "
          f"no charts; anchor: numba loop of the same steps; {opts.blocks} interleaved blocks")
    print(f"one float64 matrix: {matrix_mib:.0f} MiB")
    print(f"{'case':>16} {'engine ms':>10} {'anchor ms':>10} {'ratio':>7} {'(q1-q3)':>13} {'goal':>6} {'':5}"
          f" {'peak MiB':>9} {'goal':>7}")
    missed = False
    for case_text in cases:
        per_day, layout = case_text.split(":")
        case = engine_cases.market_case(7, opts.days, opts.stocks, int(per_day), column_major=layout == "column")
        _check_agreement(case)
        _anchor(case)  # compiled and warm
        peak = _peak_mib(case)
        ratios, engine_s, anchor_s = _ratios(case, opts.blocks)
        q1, ratio, q3 = statistics.quantiles(ratios, n=4) if len(ratios) > 1 else (ratios[0],) * 3
        speed_ok = ratio <= 1.0
        memory_ok = peak < matrix_mib
        missed = missed or not (speed_ok and memory_ok)
        print(f"{per_day + ' a date, ' + layout[:3]:>16} {statistics.median(engine_s) * 1000:10.1f}"
              f" {statistics.median(anchor_s) * 1000:10.1f} {ratio:7.2f} {f'({q1:.2f}-{q3:.2f})':>13}"
              f" {'<=1.00':>6} {'PASS' if speed_ok else 'MISS':5} {peak:9.1f} {f'<{matrix_mib:.0f}':>7}"
              f" {'PASS' if memory_ok else 'MISS'}", flush=True)
        if opts.reference:
            reference = _reference_seconds(case)
            print(f"{'':>16} pandas/NumPy version: {reference * 1000:.0f} ms, "
                  f"{reference / statistics.median(engine_s):.1f}x the engine's time")
        del case
        gc.collect()
    print("all goals met" if not missed else "some goals missed")


if __name__ == "__main__":
    main()
