"""Speed and peak memory of run_strategy_backtest_core against the plain
pandas/NumPy reference (tests/reference_engine.py, which the tests also check
the engine against).

2,520 dates x 5,000 stocks, about 100 weights per date, rolling_window 5,
no charts. Each side runs in its own process; peak memory is the growth of
the process's resident-set high-water mark during the run, over the market
data already in memory.

    python benchmarks/bench_engine.py [--days N] [--stocks N] [--per-day N] [--row-major]
"""

from __future__ import annotations

import argparse
import json
import subprocess
import sys
import time
from pathlib import Path

TESTS = Path(__file__).resolve().parent.parent / "tests"


def _status_kib(field: str) -> int:
    for line in Path("/proc/self/status").read_text().splitlines():
        if line.startswith(field + ":"):
            return int(line.split()[1])
    raise RuntimeError(field)


def _measure(side: str, days: int, stocks: int, per_day: int, repeat: int, row_major: bool) -> dict:
    sys.path.insert(0, str(TESTS))
    import gc

    import engine_cases

    case = engine_cases.market_case(7, days, stocks, per_day, column_major=not row_major)
    args = [case["strategy_matrix"]] + [case[name] for name in engine_cases.MARKET_NAMES]
    kwargs = {"benchmark_dict": case["benchmark_dict"], "rolling_window": 5}
    if side == "engine":
        from kestrix.backtest._tactic_engine import run_strategy_backtest_core as run
        kwargs["plot_image_kind"] = None
    else:
        from reference_engine import run
    times = []
    peak = 0
    for _ in range(repeat):
        gc.collect()
        base = _status_kib("VmRSS")
        Path("/proc/self/clear_refs").write_text("5")  # reset the high-water mark
        start = time.perf_counter()
        result = run(*args, **kwargs)
        times.append(time.perf_counter() - start)
        peak = max(peak, _status_kib("VmHWM") - base)
        del result
    return {"seconds": min(times), "peak_mib": peak / 1024}


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--days", type=int, default=2520)
    parser.add_argument("--stocks", type=int, default=5000)
    parser.add_argument("--per-day", type=int, default=100)
    parser.add_argument("--side")
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--row-major", action="store_true",
                        help="matrices laid out date by date, as memory-mapped store files are")
    opts = parser.parse_args()
    if opts.side:
        print(json.dumps(_measure(opts.side, opts.days, opts.stocks, opts.per_day, opts.repeat, opts.row_major)))
        return

    def side(name: str, repeat: int) -> dict:
        out = subprocess.run([sys.executable, __file__, "--side", name, "--days", str(opts.days),
                              "--stocks", str(opts.stocks), "--per-day", str(opts.per_day),
                              "--repeat", str(repeat)] + (["--row-major"] if opts.row_major else []),
                             check=True, capture_output=True, text=True)
        return json.loads(out.stdout.strip().splitlines()[-1])

    engine = side("engine", opts.repeat)
    reference = side("reference", 1)
    matrix_mib = opts.days * opts.stocks * 8 / 2**20
    print(f"run_strategy_backtest_core, {opts.days} dates x {opts.stocks} stocks, "
          f"~{opts.per_day} weights per date, rolling_window 5, no charts, "
          f"{'row' if opts.row_major else 'column'}-major matrices")
    print(f"  one float64 matrix: {matrix_mib:.0f} MiB; market data held: "
          f"{matrix_mib * 6 + 2 * matrix_mib / 8:.0f} MiB")
    print(f"  engine    {engine['seconds'] * 1000:9.1f} ms   peak +{engine['peak_mib']:7.1f} MiB")
    print(f"  reference {reference['seconds'] * 1000:9.1f} ms   peak +{reference['peak_mib']:7.1f} MiB")
    print(f"  speed ratio (reference / engine): {reference['seconds'] / engine['seconds']:.1f}x")
    print(f"  peak memory ratio (reference / engine): {reference['peak_mib'] / max(engine['peak_mib'], 1e-9):.1f}x")


if __name__ == "__main__":
    main()
