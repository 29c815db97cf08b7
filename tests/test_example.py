"""The examples run from one command each, repeat themselves, say what their
numbers mean, and the README shows the code that the end-to-end run executes."""

import pathlib
import re
import subprocess
import sys
import textwrap

import pandas as pd
import pytest
from PIL import Image

from engine_support import MARKET_NAMES, dates, frame, market
from kestrix.backtest._tactic_engine import run_strategy_backtest_core

ROOT = pathlib.Path(__file__).resolve().parent.parent
DEMO = ROOT / "examples" / "backtest_demo.py"
MAIN_JOB = ROOT / "examples" / "main_job.py"
STATS = ["annual_return", "long_sharp", "max_dd", "extra_annual_return", "extra_sharp", "extra_max_dd",
         "benchmark_annual_return", "benchmark_sharp", "return_corr", "win_rate", "excess_win_rate",
         "holding_count", "turnover"]
UNITS = {"annual_return": "percentage points", "max_dd": "ratio", "long_sharp": "no unit",
         "benchmark_annual_return": "percentage points", "turnover": "ratio", "holding_count": "stocks"}


def _run(script, out, *args):
    done = subprocess.run([sys.executable, str(script), "--out", str(out), *args],
                          capture_output=True, text=True, check=True, cwd=ROOT)
    assert "Glyph" not in done.stderr and "Warning" not in done.stderr, done.stderr
    return done.stdout.replace(str(out), "OUT")


def _assert_statistics_with_units(stdout):
    for key in STATS:
        assert f"\n  {key} " in stdout
    for key, unit in UNITS.items():
        assert re.search(rf"\n  {key} .* -?\d+\.\d+  [^\n]*{unit}", stdout), key
    for name in ("000852", "000300", "000905"):
        assert f" {name} " in stdout


def test_offline_example_prints_statistics_and_writes_both_layouts(tmp_path):
    first = _run(DEMO, tmp_path / "a", "--stocks", "60")
    _assert_statistics_with_units(first)
    images = sorted(p.name for p in (tmp_path / "a").glob("*.png"))
    assert images == ["momentum_large.png", "momentum_large_weekly_net_value.png",
                      "momentum_long.png", "momentum_long_weekly_net_value.png"]
    assert (tmp_path / "a" / "store" / "close_price.dat").stat().st_size > 0
    assert _run(DEMO, tmp_path / "b", "--stocks", "60") == first
    for name in images:
        assert (tmp_path / "a" / name).read_bytes() == (tmp_path / "b" / name).read_bytes()
    assert abs(Image.open(tmp_path / "a" / "momentum_long.png").size[1] - 4930) <= 1


def test_main_job_runs_every_stage_against_the_local_service(tmp_path):
    out = _run(MAIN_JOB, tmp_path, "--stocks", "12")
    stages = [line.split()[0] for line in out.split("\n\nstatistics")[0].splitlines()]
    assert stages == ["service", "query", "build", "top-up", "package", "load", "backtest", "charts"]
    assert re.search(r"\nbuild +\d+\.\d\d s  16 queries, 500 dates x 12 stocks \(20230102 ~ 20241129\)", out)
    assert "update_tail gave True, the store now ends on 20241231 (522 dates)" in out
    assert "close prices equal to the package's" in out
    _assert_statistics_with_units(out)
    assert out.endswith("main             OUT/momentum.png\n"
                        "  weekly_net_value OUT/momentum_weekly_net_value.png\n")
    assert (tmp_path / "momentum_weekly_net_value.png").stat().st_size > 0
    assert (tmp_path / "data" / "prepared" / "component__rq_index_components_new_932000.INDX.dat").exists()
    assert not (tmp_path / "data" / "temp" / "benchmark.part").exists()


def _readme_code(section):
    text = (ROOT / "README.md").read_text(encoding="utf-8")
    body = text.split(f"\n## {section}\n", 1)[1].split("\n## ", 1)[0]
    return re.findall(r"```python\n(.*?)```", body, re.S)


@pytest.mark.parametrize("section, blocks", [("Using it", 1), ("Prepared data from the service", 3)])
def test_readme_code_is_what_the_main_job_runs(section, blocks):
    source = MAIN_JOB.read_text(encoding="utf-8")
    found = _readme_code(section)
    assert len(found) == blocks
    for block in found:
        assert textwrap.indent(block, "    ", lambda line: line.strip() != "") in source, block


@pytest.mark.parametrize("script", [DEMO, MAIN_JOB])
def test_help_tells_every_option_and_its_default(script):
    done = subprocess.run([sys.executable, str(script), "--help"], capture_output=True, text=True, check=True)
    for option in ("--out", "--seed", "--stocks"):
        assert re.search(rf"{option} \w+ +\w[^\n]*(\n +[^\n-][^\n]*)*\(default: [^)]+\)", done.stdout), option


@pytest.mark.parametrize("labels", [
    lambda days: pd.DatetimeIndex(days),
    lambda days: pd.Index([f"{d[:4]}-{d[4:6]}-{d[6:]}" for d in days]),
    lambda days: pd.Index([int(d) for d in days]),
])
def test_readme_date_label_conversion_makes_weights_match(labels):
    mk = market(6, 2, close_price=[[10.0, 20.0], [10.2, 19.8], [10.4, 20.4], [10.1, 20.6], [10.8, 20.2], [11.0, 21.0]])

    def daily_return(weights):
        return run_strategy_backtest_core(weights, *[mk[n] for n in MARKET_NAMES]).daily_return

    stored = frame([[0.5, 0.5]] * 6)
    expected = daily_return(stored)
    assert len(expected) > 0
    weights = stored.set_axis(labels(dates(6)), axis=0)
    assert daily_return(weights).empty
    line = re.search(r"\n    (weights\.index = .*)\n", (ROOT / "README.md").read_text(encoding="utf-8"))[1]
    exec(line, {"pd": pd, "weights": weights})
    pd.testing.assert_series_equal(daily_return(weights), expected)
