"""Backtest runs that ask for charts: both images, their paths, their errors."""

import pathlib

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402
import pandas as pd  # noqa: E402
import pytest  # noqa: E402
from PIL import Image  # noqa: E402

from kestrix.backtest import _tactic_engine as te  # noqa: E402

from chart_frames import lock_is_free  # noqa: E402

DAYS, STOCKS = 90, 6


@pytest.fixture(scope="module")
def market():
    rng = np.random.default_rng(11)
    dates = pd.Index(pd.bdate_range("2023-10-02", periods=DAYS).strftime("%Y%m%d"), name="DataDate")
    codes = [f"{600000 + i:06d}" for i in range(STOCKS)]
    close = pd.DataFrame(np.round(20 * np.cumprod(1 + rng.normal(0.0005, 0.02, (DAYS, STOCKS)), axis=0), 2),
                         index=dates, columns=codes)
    ones = pd.DataFrame(True, index=dates, columns=codes)
    return {
        "strategy_matrix": pd.DataFrame(1.0 / STOCKS, index=dates, columns=codes),
        "can_buy_stock": ones,
        "cant_sell_stock": ~ones,
        "split_factor": pd.DataFrame(np.nan, index=dates, columns=codes),
        "dividend_factor": pd.DataFrame(np.nan, index=dates, columns=codes),
        "close_price": close,
        "prev_close": close.shift(1),
        "buy_price": close * 1.001,
        "sell_price": close * 0.999,
        "benchmark_dict": {"000905": pd.Series(rng.normal(0.0, 0.01, DAYS), index=dates,
                                               name="composite_bars_return")},
        "benchmark_names": "000905",
    }


# The strategy name is Chinese: without a CJK font on the machine matplotlib
# warns of missing glyphs, as the README says.
@pytest.mark.filterwarnings(r"ignore:Glyph \d+ .* missing from font")
@pytest.mark.long
def test_tall_charts_next_to_each_other(tmp_path, market):
    folder = tmp_path / "charts"
    folder.mkdir()
    result = te.run_strategy_backtest_core(**market, plot_image_kind="long", plot_save_path=str(folder / "s.png"),
                                           strategy_name="等权 equal", rolling_window=3)
    main, weekly = folder / "s.png", folder / "s_weekly_net_value.png"
    assert result.plot_paths == {"main": str(main), "weekly_net_value": str(weekly)}
    width, height = Image.open(main).size
    assert abs(width - 2248) <= 1 and abs(height - 4930) <= 1
    assert Image.open(weekly).size[1] < height
    assert sorted(p.name for p in folder.iterdir()) == ["s.png", "s_weekly_net_value.png"]


def test_charts_are_called_by_keyword_with_the_runs_values(tmp_path, market, monkeypatch):
    calls = []
    monkeypatch.setattr(te, "plot_strategy_performance", lambda **kw: calls.append(("main", kw)) or {})
    monkeypatch.setattr(te, "plot_weekly_net_value", lambda **kw: calls.append(("weekly", kw)) or {})
    path = tmp_path / "a.b.png"
    result = te.run_strategy_backtest_core(**market, plot_save_path=path, rolling_window=2.7,
                                           plot_title="T")
    assert [name for name, _ in calls] == ["main", "weekly"]
    main, weekly = calls[0][1], calls[1][1]
    assert set(main) == {"total", "stats", "strategy_name", "plot_title", "save_path", "image_kind",
                         "benchmark_name", "rolling_window"}
    assert set(weekly) == set(main) - {"stats", "rolling_window"}
    assert main["save_path"] == path and isinstance(main["save_path"], pathlib.Path)
    assert weekly["save_path"] == tmp_path / "a.b_weekly_net_value.png"
    assert main["image_kind"] == "large" and main["benchmark_name"] == "000905"
    assert main["rolling_window"] == 2 and main["plot_title"] == "T" and main["strategy_name"] == "strategy"
    assert main["stats"] == result.stats and main["total"] is weekly["total"]
    pd.testing.assert_series_equal(main["total"]["daily_return"], result.daily_return)
    assert result.plot_paths == {"main": str(path), "weekly_net_value": str(tmp_path / "a.b_weekly_net_value.png")}


@pytest.mark.long
def test_landscape_dashboard_shows_the_run(tmp_path, market, monkeypatch):
    figures = []
    real_close = plt.close
    monkeypatch.setattr(plt, "close", lambda fig=None: (figures.append(fig), real_close(fig)))
    monkeypatch.chdir(tmp_path)
    result = te.run_strategy_backtest_core(**market, plot_image_kind="large", plot_save_path="./run.png")
    assert result.plot_paths == {"main": "run.png", "weekly_net_value": "run_weekly_net_value.png"}
    width, height = Image.open(tmp_path / "run.png").size
    assert abs(width - 3548) <= 1 and abs(height - 2079) <= 1
    dashboard, weekly = figures
    cells = dashboard.axes[6].tables[0].get_celld()
    summary = {cells[r, 0].get_text().get_text(): cells[r, 1].get_text().get_text() for r in range(12)}
    assert summary["Trading Days"] == str(len(result.daily_return))
    assert summary["Benchmark"] == "000905"
    assert dashboard._suptitle.get_text() == "strategy | Benchmark 000905 | Strategy Performance"
    assert weekly._suptitle.get_text() == "strategy | Benchmark 000905 | Weekly Net Value"
    card_values = [t.get_text() for t in dashboard.axes[0].texts[0::2]]
    assert card_values[0] == te._format_pct_points(result.stats["annual_return"])


def test_missing_chart_folder_fails_the_run_and_frees_the_lock(tmp_path, market):
    with pytest.raises(FileNotFoundError):
        # An SVG fails in the same save call as a PNG, without the raster drawing first.
        te.run_strategy_backtest_core(**market, plot_save_path=tmp_path / "missing" / "run.svg")
    assert lock_is_free(te._MATPLOTLIB_PLOT_LOCK)
    assert not (tmp_path / "missing").exists()


def test_weekly_chart_error_leaves_the_dashboard_file(tmp_path, market, monkeypatch):
    def broken_weekly(**kwargs):
        raise RuntimeError("weekly chart failed")

    monkeypatch.setattr(te, "plot_weekly_net_value", broken_weekly)
    with pytest.raises(RuntimeError, match="weekly chart failed"):
        te.run_strategy_backtest_core(**market, plot_save_path=tmp_path / "run.svg")
    assert [p.name for p in tmp_path.iterdir()] == ["run.svg"]


@pytest.mark.long
@pytest.mark.parametrize("strategy_name,plot_title,bench_name,kind", [
    ("US$ & HK$ spread", None, "ret_$USD vs ret_$HKD", "large"),
    ("s", "ret_$USD vs ret_$HKD", "$x$", "long"),
    ("$x$", "", "US$ & HK$ spread", "large"),
    ("s", "$\\alpha$ 100$", "_idx $x$", "large"),  # a benchmark matplotlib would leave out of its legends
])
def test_names_are_drawn_exactly_as_given(tmp_path, market, monkeypatch, strategy_name, plot_title, bench_name,
                                          kind):
    # "$" would otherwise start math text: drawn in italics, or failing the
    # run while it saves the dashboard, after the record was computed.
    figures = []
    real_close = plt.close
    monkeypatch.setattr(plt, "close", lambda fig=None: (figures.append(fig), real_close(fig)))
    bench = {bench_name: market["benchmark_dict"]["000905"]}
    result = te.run_strategy_backtest_core(**dict(market, benchmark_dict=bench, benchmark_names=bench_name),
                                           plot_image_kind=kind, plot_save_path=tmp_path / "run.svg",
                                           strategy_name=strategy_name, plot_title=plot_title)
    assert isinstance(result, te._TacticEngineResult) and len(result.daily_return) == DAYS - 1
    assert sorted(p.name for p in tmp_path.iterdir()) == ["run.svg", "run_weekly_net_value.svg"]
    title = plot_title or strategy_name
    dd = f"{bench_name} Drawdown"
    expected = {  # every text that carries a name, in each chart
        "dashboard": sorted([f"{title} | Benchmark {bench_name} | Strategy Performance", bench_name, dd,
                             bench_name, bench_name]),  # legends of returns and yearly bars, summary table
        "weekly": sorted([f"{title} | Benchmark {bench_name} | Weekly Net Value", bench_name, dd]),
    }
    for chart, fig in zip(("dashboard", "weekly"), figures):
        cells = [cell.get_text() for ax in fig.axes for table in ax.tables for cell in table.get_celld().values()]
        texts = fig.findobj(matplotlib.text.Text) + cells
        named = [t for t in texts if any(n in t.get_text() for n in (title, bench_name))]
        assert sorted(t.get_text() for t in named) == expected[chart]
        assert not any(t.get_parse_math() for t in named)
        assert all(t.get_parse_math() for t in texts if t not in named)
