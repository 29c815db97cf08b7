"""The main-job example runs end to end from one command and repeats itself."""

import pathlib
import subprocess
import sys

from PIL import Image

EXAMPLE = pathlib.Path(__file__).resolve().parent.parent / "examples" / "backtest_demo.py"
STATS = ["annual_return", "long_sharp", "max_dd", "extra_annual_return", "extra_sharp", "extra_max_dd",
         "benchmark_annual_return", "benchmark_sharp", "return_corr", "win_rate", "excess_win_rate",
         "holding_count", "turnover"]


def _run(out):
    done = subprocess.run([sys.executable, str(EXAMPLE), "--out", str(out), "--stocks", "60"],
                          capture_output=True, text=True, check=True)
    return done.stdout.replace(str(out), "OUT")


def test_example_prints_statistics_and_writes_both_layouts(tmp_path):
    first = _run(tmp_path / "a")
    for key in STATS:
        assert f"\n  {key} " in first
    for name in ("000852", "000300", "000905"):
        assert f" {name} " in first
    images = sorted(p.name for p in (tmp_path / "a").glob("*.png"))
    assert images == ["momentum_large.png", "momentum_large_weekly_net_value.png",
                      "momentum_long.png", "momentum_long_weekly_net_value.png"]
    assert (tmp_path / "a" / "store" / "close_price.dat").stat().st_size > 0
    assert _run(tmp_path / "b") == first
    for name in images:
        assert (tmp_path / "a" / name).read_bytes() == (tmp_path / "b" / name).read_bytes()
    assert abs(Image.open(tmp_path / "a" / "momentum_long.png").size[1] - 4930) <= 1
