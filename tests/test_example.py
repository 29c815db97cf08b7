"""The examples run from one command each, repeat themselves, say what their
numbers mean, and the README shows the code that the end-to-end run executes."""

import os
import pathlib
import re
import subprocess
import sys
import textwrap

import pandas as pd
import pytest
from PIL import Image

from engine_support import MARKET_NAMES, dates, frame, market
from kestrix.backtest._store import BinaryPreparedDataStoreBase
from kestrix.backtest._tactic_engine import run_strategy_backtest_core

ROOT = pathlib.Path(__file__).resolve().parent.parent
DEMO = ROOT / "examples" / "backtest_demo.py"
MAIN_JOB = ROOT / "examples" / "main_job.py"
STATS = ["annual_return", "long_sharp", "max_dd", "extra_annual_return", "extra_sharp", "extra_max_dd",
         "benchmark_annual_return", "benchmark_sharp", "return_corr", "win_rate", "excess_win_rate",
         "holding_count", "turnover"]
UNITS = {"annual_return": "percentage points", "max_dd": "ratio", "long_sharp": "no unit",
         "benchmark_annual_return": "percentage points", "turnover": "ratio", "holding_count": "stocks"}


def _start(script, out, *args):
    # -W error: a warning the default filters hide (a library's deprecation)
    # fails the run too.
    return subprocess.Popen([sys.executable, "-W", "error", str(script), "--out", str(out), *args],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, cwd=ROOT)


def _output(child, out):
    stdout, stderr = child.communicate(timeout=600)
    assert child.returncode == 0, stderr
    assert "Glyph" not in stderr and "Warning" not in stderr, stderr
    return stdout.replace(str(out), "OUT")


def _run(script, out, *args):
    return _output(_start(script, out, *args), out)


def _assert_statistics_with_units(stdout):
    for key in STATS:
        assert f"\n  {key} " in stdout
    for key, unit in UNITS.items():
        assert re.search(rf"\n  {key} .* -?\d+\.\d+  [^\n]*{unit}", stdout), key
    for name in ("000852", "000300", "000905"):
        assert f" {name} " in stdout


@pytest.mark.long
def test_offline_example_prints_statistics_and_writes_both_layouts(tmp_path):
    # Two runs side by side, each into its own folder, must agree.
    runs = {name: _start(DEMO, tmp_path / name, "--stocks", "60") for name in ("a", "b")}
    first, second = (_output(child, tmp_path / name) for name, child in runs.items())
    _assert_statistics_with_units(first)
    images = sorted(p.name for p in (tmp_path / "a").glob("*.png"))
    assert images == ["momentum_large.png", "momentum_large_weekly_net_value.png",
                      "momentum_long.png", "momentum_long_weekly_net_value.png"]
    assert (tmp_path / "a" / "store" / "close_price.dat").stat().st_size > 0
    assert second == first
    for name in images:
        assert (tmp_path / "a" / name).read_bytes() == (tmp_path / "b" / name).read_bytes()
    assert abs(Image.open(tmp_path / "a" / "momentum_long.png").size[1] - 4930) <= 1


@pytest.mark.long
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


@pytest.mark.long
def test_readme_backtest_on_own_matrices_runs_and_keeps_them_in_a_store(tmp_path, monkeypatch, capsys):
    monkeypatch.chdir(tmp_path)
    namespace: dict = {}
    for block in _readme_code("A backtest on your own matrices"):
        exec(block, namespace)
    result = namespace["result"]
    assert len(result.daily_return) > 200 and not any(pd.isna(v) for v in result.stats.values())
    assert list(result.benchmark_summary["benchmark_name"]) == ["000300"]
    assert all((tmp_path / path).stat().st_size > 0 for path in result.plot_paths.values())
    stored = namespace["store"].load()["data"]
    assert list(stored["close_price"].index[-6:]) == [namespace["dates"][-1], *namespace["more"]]
    assert stored["prev_close"].iloc[-5].equals(stored["close_price"].iloc[-6].rename(stored["prev_close"].index[-5]))
    assert " trading days, net value " in capsys.readouterr().out


def test_a_mapped_frame_shows_a_later_top_up_in_place_and_a_copy_keeps_the_load(tmp_path):
    days = ["20240102", "20240103", "20240104"]
    close = pd.DataFrame([[1.0, 2.0]] * 3, index=pd.Index(days, name="DataDate"), columns=["000001", "000002"])
    benchmark = pd.Series(0.0, index=days, name="composite_bars_return")
    store = BinaryPreparedDataStoreBase(tmp_path / "store", {"close_price": "float64"}, 1, "float64")
    store.write_full({"version": 1, "meta": {}, "data": {"close_price": close, "benchmark_dict": {"000300": benchmark}}})
    mapped = store.load()["data"]["close_price"]
    copies = [store.load(mmap=False)["data"]["close_price"], mapped.copy()]
    # The last date again, with new prices: rewritten in place.
    last = {"close_price": close.iloc[-1:] * 10, "benchmark_dict": {"000300": benchmark.iloc[-1:]}}
    assert store.update_tail({"version": 1, "meta": {}, "data": last})
    assert mapped.iloc[-1].tolist() == [10.0, 20.0]
    for frame in copies:
        pd.testing.assert_frame_equal(frame, close, check_index_type=False)


@pytest.mark.parametrize("script", [DEMO, MAIN_JOB])
def test_help_tells_every_option_and_its_default(script):
    # argparse wraps the help to the terminal's width (COLUMNS): a fixed one.
    done = subprocess.run([sys.executable, str(script), "--help"], capture_output=True, text=True, check=True,
                          env=dict(os.environ, COLUMNS="100"))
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


def test_readme_conversion_of_a_factor_frame_makes_weights_match():
    # get_factors answers in the service's labels: "YYYY-MM-DD" dates and
    # codes with their exchange suffix, one row per date, stock and factor.
    mk = market(6, 2, close_price=[[10.0, 20.0], [10.2, 19.8], [10.4, 20.4], [10.1, 20.6], [10.8, 20.2], [11.0, 21.0]])
    stored = frame([[0.5, 0.5]] * 6)
    values = pd.DataFrame([(f"{d[:4]}-{d[4:6]}-{d[6:]}", f"{code}.{suffix}", 0.5, factor)
                           for d in stored.index for code, suffix in zip(stored.columns, ("SZ", "SH"))
                           for factor in ("pe_ttm", "Close")], columns=["date", "ukey", "value", "factor"])

    def daily_return(weights):
        return run_strategy_backtest_core(weights, *[mk[n] for n in MARKET_NAMES]).daily_return

    readme = (ROOT / "README.md").read_text(encoding="utf-8")
    lines = [re.search(rf"\n    ({start}.*)\n", readme)[1] for start in ("weights = values", "weights.columns = ",
                                                                          r"weights\.index = ")]
    namespace = {"pd": pd, "values": values}
    exec(lines[0], namespace)
    assert daily_return(namespace["weights"]).empty   # straight from the service: nothing matches
    for line in lines[1:]:
        exec(line, namespace)
    pd.testing.assert_series_equal(daily_return(namespace["weights"]).rename_axis(None), daily_return(stored))
