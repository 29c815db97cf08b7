"""Speed and peak memory of run_strategy_backtest_core, per core and on all cores.

Dates x stocks of 252 x 500, 1,260 x 2,000, 2,520 x 5,000 and (with
--largest) 5,040 x 5,000; rolling_window 5, no charts, ~100 weights a date
on column-major matrices (--case adds others, e.g. 1250:column or 100:row).

The anchor is a numba loop of the same whole-lot steps (tests/numba_engine.py:
smoothing fused into a per-stock daily walk, or a date-by-date walk for
row-major weights) given the same matrices; it runs on one thread. Its daily
returns must equal the engine's bit for bit; the script stops when they do
not. Each ratio is the median of per-block ratios over interleaved blocks
(the order alternating from block to block), with its quartiles:

- engine / anchor with the process pinned to 1 processor, to 2, and on all
  the processors it may use (os.sched_setaffinity; the anchor runs under
  the same pinning). Goals: 1 and 2 processors <= 1.2 from 1,260 x 2,000
  up and <= 3.0 at 252 x 500; all processors <= 1.0 from 1,260 x 2,000 up
  and <= 2.0 at 252 x 500.
- engine on all processors / engine on 2: goal <= 1.0 (threads must pay;
  runs below a million cells start none, so the row is left out there).
- the same on a loaded machine: as many busy processes as the processors
  the process may use run beside it. Goal <= 1.0 (no spinning helpers).

Peak memory: the growth of the process's resident-set high-water mark during
the first engine run of a case, on all processors, over the market data
already in memory.
Goal: less than one float64 matrix (no matrix-sized temporary).

    python benchmarks/bench_engine.py [--largest] [--size 1260x2000 ...] [--case 100:column ...]
    python benchmarks/bench_engine.py --reference   # also the plain pandas/NumPy version, once

Needs the `bench` extra (numba). The machine may be busy: absolute times move
between runs, the interleaved ratios much less.
"""

from __future__ import annotations

import argparse
import contextlib
import gc
import os
import statistics
import subprocess
import sys
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
# The market cases are the ones the tests use.
sys.path.insert(0, str(HERE.parent / "tests"))
sys.path.insert(0, str(HERE))

import numpy as np  # noqa: E402

import engine_cases  # noqa: E402
import numba_engine  # noqa: E402

from kestrix.backtest._tactic_engine import run_strategy_backtest_core  # noqa: E402

WINDOW = 5
MARKET_KEYS = {"prev_close_arr": "prev_close", "can_buy_arr": "can_buy_stock", "cant_sell_arr": "cant_sell_stock",
               "close_arr": "close_price", "buy_price_arr": "buy_price", "sell_price_arr": "sell_price",
               "split_arr": "split_factor", "dividend_arr": "dividend_factor"}
SIZES = [(252, 500), (1260, 2000), (2520, 5000)]
LARGEST = (5040, 5000)
# Blocks per size: small runs are short and noisy, large ones long.
BLOCKS = {252: 21, 1260: 11, 2520: 7, 5040: 5}
ALL = sorted(os.sched_getaffinity(0))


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


def _pinned(cpus):
    """Runs a function with this thread (and the threads it starts) pinned to `cpus`."""
    def run(fn):
        def pinned(case):
            os.sched_setaffinity(0, cpus)
            return fn(case)
        return pinned
    return run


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


def _ratio(case: dict, a, b, blocks: int) -> tuple[float, float, float, float, float]:
    """Median and quartiles of the per-block ratios a / b, and the median seconds of each."""
    sides = [("a", a), ("b", b)]
    seconds = {"a": [], "b": []}
    for block in range(blocks):
        for name, fn in (sides if block % 2 == 0 else sides[::-1]):
            gc.collect()
            start = time.perf_counter()
            fn(case)
            seconds[name].append(time.perf_counter() - start)
    ratios = [x / y for x, y in zip(seconds["a"], seconds["b"])]
    q1, median, q3 = statistics.quantiles(ratios, n=4) if len(ratios) > 1 else (ratios[0],) * 3
    return median, q1, q3, statistics.median(seconds["a"]), statistics.median(seconds["b"])


@contextlib.contextmanager
def _busy_machine(count: int):
    """`count` processes that keep a processor busy each, ended on exit."""
    procs = [subprocess.Popen([sys.executable, "-c", "while True: pass"]) for _ in range(count)]
    try:
        time.sleep(0.5)
        yield
    finally:
        for p in procs:
            p.kill()
        for p in procs:
            p.wait()


class Table:
    def __init__(self) -> None:
        self.missed = False
        print(f"{'size':>11} {'case':>10} {'row':>22} {'A ms':>8} {'B ms':>8} {'ratio':>6} {'(q1-q3)':>13}"
              f" {'goal':>6}")

    def row(self, size: str, case: str, what: str, result, goal: float) -> None:
        ratio, q1, q3, a_s, b_s = result
        ok = ratio <= goal
        self.missed = self.missed or not ok
        print(f"{size:>11} {case:>10} {what:>22} {a_s * 1000:8.1f} {b_s * 1000:8.1f} {ratio:6.2f}"
              f" {f'({q1:.2f}-{q3:.2f})':>13} {f'<={goal:.1f}':>6} {'PASS' if ok else 'MISS'}", flush=True)


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--size", action="append", help="dates x stocks, e.g. 1260x2000 (default: the three sizes)")
    parser.add_argument("--largest", action="store_true", help="also 5,040 x 5,000 (about 2 GB of market data)")
    parser.add_argument("--case", action="append",
                        help="weights a date and layout, e.g. 100:column or 1250:row (default: 100:column)")
    parser.add_argument("--blocks", type=int, help="interleaved blocks per ratio (default: by size)")
    parser.add_argument("--no-load", action="store_true", help="skip the loaded-machine rows")
    parser.add_argument("--reference", action="store_true", help="also time the pandas/NumPy version once")
    opts = parser.parse_args()
    sizes = [tuple(int(v) for v in s.split("x")) for s in opts.size] if opts.size else list(SIZES)
    if opts.largest:
        sizes.append(LARGEST)
    cases = opts.case or ["100:column"]
    one, two = {ALL[-1]}, set(ALL[-2:])

    print(f"run_strategy_backtest_core, rolling_window {WINDOW}, no charts; anchor: numba loop of the same steps "
          f"(one thread); A / B per interleaved block, median with quartiles; {len(ALL)} processors usable; "
          f"load average {os.getloadavg()[0]:.1f} at the start")
    table = Table()
    peaks = []
    _engine(engine_cases.market_case(1, 30, 20, 4))  # what the first call of a process sets up once
    for days, stocks in sizes:
        size = f"{days}x{stocks}"
        blocks = opts.blocks or BLOCKS.get(days, 7)
        small = days * stocks < 1_000_000
        for case_text in cases:
            per_day, layout = case_text.split(":")
            case = engine_cases.market_case(7, days, stocks, int(per_day), column_major=layout == "column")
            os.sched_setaffinity(0, ALL)
            matrix_mib = days * stocks * 8 / 2**20
            # First, before earlier runs leave memory with the allocator.
            peaks.append((size, f"{per_day}:{layout[:3]}", _peak_mib(case), matrix_mib))
            _check_agreement(case)
            _anchor(case)  # compiled and warm
            label = f"{per_day}:{layout[:3]}"
            for name, cpus, goal in (("1 proc / anchor", one, 3.0 if small else 1.2),
                                     ("2 procs / anchor", two, 3.0 if small else 1.2),
                                     ("all procs / anchor", set(ALL), 2.0 if small else 1.0)):
                result = _ratio(case, _pinned(cpus)(_engine), _pinned(cpus)(_anchor), blocks)
                table.row(size, label, name, result, goal)
            if small:
                # Runs this small start no helper threads: all and 2 processors run the same code.
                print(f"{size:>11} {label:>10} {'all / 2 procs':>22}   (one thread on any number of processors)")
            else:
                result = _ratio(case, _pinned(set(ALL))(_engine), _pinned(two)(_engine), blocks)
                table.row(size, label, "all / 2 procs", result, 1.0)
            if not opts.no_load and not small:
                with _busy_machine(len(ALL)):
                    result = _ratio(case, _pinned(set(ALL))(_engine), _pinned(two)(_engine), blocks)
                table.row(size, label, "all / 2 procs, loaded", result, 1.0)
            os.sched_setaffinity(0, ALL)
            if opts.reference:
                from reference_engine import run

                args = [case["strategy_matrix"]] + [case[name] for name in engine_cases.MARKET_NAMES]
                start = time.perf_counter()
                run(*args, benchmark_dict=case["benchmark_dict"], rolling_window=WINDOW)
                print(f"{'':>11} pandas/NumPy version: {(time.perf_counter() - start) * 1000:.0f} ms")
            del case
            gc.collect()
    print("peak memory of one run on all processors, beyond the inputs:")
    for size, label, peak, matrix_mib in peaks:
        ok = peak < matrix_mib
        table.missed = table.missed or not ok
        print(f"{size:>11} {label:>10} {peak:9.1f} MiB   goal < {matrix_mib:.0f} MiB (one matrix)"
              f" {'PASS' if ok else 'MISS'}")
    print("all goals met" if not table.missed else "some goals missed")


if __name__ == "__main__":
    main()
