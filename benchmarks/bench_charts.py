"""Time to draw the landscape dashboard and the weekly chart for ten years
of daily data, against the plain pandas/matplotlib drawing of the same
charts (reference_charts.py).

    .venv/bin/python benchmarks/bench_charts.py [--blocks N] [--out DIR]

Interleaved blocks (kestrix, reference, kestrix, reference, ...): each block
draws each chart once both ways. Prints each chart's median seconds, the
median of the per-block ratios kestrix / reference (below 1 means kestrix
is faster) with the goal and PASS or MISS, and whether both drawings gave
the same pixels. The images go to a temporary folder that is removed at the
end, unless --out names a folder to keep them in.
"""

import argparse
import pathlib
import statistics
import sys
import tempfile
import time

import numpy as np
import pandas as pd
from PIL import Image

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))

import reference_charts  # noqa: E402
from kestrix.backtest import _tactic_engine as te  # noqa: E402

DAYS = 2520  # ten years of trading days


def ten_years(seed=20240101):
    rng = np.random.default_rng(seed)
    r = rng.normal(0.0005, 0.013, DAYS)
    b = rng.normal(0.0002, 0.012, DAYS)
    dates = pd.bdate_range("2014-01-02", periods=DAYS).strftime("%Y%m%d")
    f = pd.DataFrame({"daily_return": r, "close": np.cumsum(b) + 1.0, "composite_bars_return": b},
                     index=pd.Index(dates, name="DataDate"))
    f["extra_daily_return"] = f["daily_return"] - f["composite_bars_return"]
    long = np.cumsum(r) + 1.0
    f["long"] = long / long[0]
    f["close_net_value"] = f["close"] / f["close"].iloc[0]
    f["max_drowdown"] = f["long"] - f["long"].cummax()
    extra = np.cumsum(f["extra_daily_return"].to_numpy())
    f["extra_return"] = extra - extra[0]
    f["extra_max_drowdown"] = (f["extra_return"] + 1) - (f["extra_return"] + 1).cummax()
    return f


STATS = {"annual_return": 12.6, "long_sharp": 0.97, "max_dd": 0.21, "extra_annual_return": 7.5,
         "extra_sharp": 0.62, "extra_max_dd": 0.18, "benchmark_annual_return": 5.0, "benchmark_sharp": 0.31,
         "return_corr": 0.02, "win_rate": 0.52, "excess_win_rate": 0.51, "holding_count": 48.0,
         "turnover": 0.041}


GOAL = 1.0  # drawing through kestrix costs no more than drawing the same chart by hand


def seconds(fn):
    start = time.perf_counter()
    fn()
    return time.perf_counter() - start


def measure(out, blocks):
    total = ten_years()
    cases = [
        ("dashboard, landscape",
         lambda: te.plot_strategy_performance(total, STATS, "bench", None, out / "main.png", "large", "000852", 5),
         lambda: reference_charts.plot_dashboard(total, STATS, out / "main_ref.png", "large", "bench", "000852", 5),
         ("main.png", "main_ref.png")),
        ("weekly chart, landscape",
         lambda: te.plot_weekly_net_value(total, "bench", None, out / "weekly.png", "large", "000852"),
         lambda: reference_charts.plot_weekly(total, out / "weekly_ref.png", "large", "bench", "000852"),
         ("weekly.png", "weekly_ref.png")),
    ]
    print(f"{DAYS} daily rows ({DAYS // 252} years), {blocks} interleaved blocks")
    print(f"{'chart':26s} {'kestrix s':>10s} {'reference s':>12s} {'ratio':>7s}")
    for name, ours, reference, (a, b) in cases:
        ours(), reference()  # warm up: imports, font cache
        t_ours, t_ref, ratios = [], [], []
        for _ in range(blocks):
            t_ours.append(seconds(ours))
            t_ref.append(seconds(reference))
            ratios.append(t_ours[-1] / t_ref[-1])
        ratio = statistics.median(ratios)
        mine, theirs = Image.open(out / a), Image.open(out / b)
        same = np.array_equal(np.asarray(mine), np.asarray(theirs))
        print(f"{name:26s} {statistics.median(t_ours):10.3f} {statistics.median(t_ref):12.3f} {ratio:7.2f}"
              f"  goal <= {GOAL:.2f} {'PASS' if ratio <= GOAL else 'MISS'}  {mine.size[0]}x{mine.size[1]} px,"
              f" {'same pixels as the reference' if same else 'PIXELS DIFFER from the reference'}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--blocks", type=int, default=5)
    parser.add_argument("--out", type=pathlib.Path, default=None, help="keep the images in this folder")
    args = parser.parse_args()
    if args.out is not None:
        args.out.mkdir(parents=True, exist_ok=True)
        print(f"images in {args.out}")
        measure(args.out, args.blocks)
    else:
        with tempfile.TemporaryDirectory(prefix="kestrix-bench-") as folder:
            measure(pathlib.Path(folder), args.blocks)


if __name__ == "__main__":
    main()
