import pathlib
import subprocess
import sys
import threading

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402
import pandas as pd  # noqa: E402
import pytest  # noqa: E402
from matplotlib.colors import to_hex  # noqa: E402
from PIL import Image  # noqa: E402

from kestrix.backtest import _tactic_engine as te  # noqa: E402

from chart_frames import STATS, lock_is_free, random_total, total_frame  # noqa: E402

LOCK = te._MATPLOTLIB_PLOT_LOCK


@pytest.fixture
def drawn(monkeypatch):
    """The figures the chart bodies close, kept for inspection."""
    figures = []
    real_close = plt.close

    def close(fig=None):
        figures.append(fig)
        real_close(fig)

    monkeypatch.setattr(plt, "close", close)
    return figures


@pytest.fixture(scope="module")
def total():
    return random_total(520)


def _dashboard_axes(fig):
    names = ["cards", "cum", "excess", "year", "rolling", "drawdown", "table", "yearly_table",
             "cum_dd", "excess_2", "rolling_2"]
    return dict(zip(names, fig.axes))


def _summary(fig):
    cells = _dashboard_axes(fig)["table"].tables[0].get_celld()
    rows = max(r for r, _ in cells) + 1
    return {cells[r, 0].get_text().get_text(): cells[r, 1].get_text().get_text() for r in range(rows)}


# Image sizes and results ----------------------------------------------------------

@pytest.mark.parametrize(
    "chart, kind, size",
    [
        ("main", "large", (3548, 2079)),
        ("main", "long", (2248, 4930)),
        ("weekly_net_value", "large", (3196, 1462)),
        ("weekly_net_value", "LARGE", (2248, 1798)),
    ],
)
def test_png_pixel_sizes_follow_figure_size_and_dpi(tmp_path, total, chart, kind, size):
    path = tmp_path / f"{chart}_{kind}.png"
    if chart == "main":
        result = te.plot_strategy_performance(total, STATS, save_path=path, image_kind=kind)
    else:
        result = te.plot_weekly_net_value(total, save_path=path, image_kind=kind)
    assert result == {chart: str(path)} and type(result[chart]) is str
    width, height = Image.open(path).size
    assert abs(width - size[0]) <= 1 and abs(height - size[1]) <= 1
    assert plt.get_fignums() == []


def test_text_save_path_is_returned_unchanged(tmp_path, total):
    # An SVG: the path's handling is the point, not the (slower) raster image.
    path = str(tmp_path / "w.svg")
    assert te.plot_weekly_net_value(total, "s", None, path, "long", "000300") == {"weekly_net_value": path}
    assert pathlib.Path(path).stat().st_size > 0


@pytest.mark.parametrize("empty", [pd.DataFrame(), total_frame([])])
def test_empty_frame_writes_no_file_but_applies_backend_and_style(tmp_path, empty):
    plt.rcdefaults()
    main, weekly = tmp_path / "m.png", tmp_path / "w.png"
    assert te.plot_strategy_performance(empty, {}, save_path=main) == {"main": str(main)}
    assert te.plot_weekly_net_value(empty, save_path=str(weekly)) == {"weekly_net_value": str(weekly)}
    assert not main.exists() and not weekly.exists()
    assert matplotlib.get_backend().lower() == "agg"
    assert plt.rcParams["axes.facecolor"] == "#fbfbfd"
    assert plt.get_fignums() == []


# Locking --------------------------------------------------------------------------

@pytest.mark.parametrize("chart", ["main", "weekly"])
def test_missing_folder_raises_and_frees_the_lock(tmp_path, total, chart):
    # An SVG fails in the same save call as a PNG, without the raster drawing first.
    path = tmp_path / "no" / "such" / "folder" / "x.svg"
    with pytest.raises(FileNotFoundError):
        if chart == "main":
            te.plot_strategy_performance(total, STATS, save_path=path)
        else:
            te.plot_weekly_net_value(total, save_path=path)
    assert lock_is_free(LOCK)
    assert plt.get_fignums() == []
    assert not path.parent.exists()


@pytest.mark.parametrize(
    "call, name, bad",
    [
        (lambda t, **kw: te.plot_strategy_performance(t, **{"stats": STATS, **kw}), "stats", {"a": 1}.items()),
        (lambda t, **kw: te.plot_strategy_performance(t, **{"stats": STATS, **kw}), "strategy_name", None),
        (lambda t, **kw: te.plot_strategy_performance(t, **{"stats": STATS, **kw}), "plot_title", 3),
        (lambda t, **kw: te.plot_strategy_performance(t, **{"stats": STATS, **kw}), "image_kind", None),
        (lambda t, **kw: te.plot_strategy_performance(t, **{"stats": STATS, **kw}), "benchmark_name", 905),
        (lambda t, **kw: te.plot_strategy_performance(t, **{"stats": STATS, **kw}), "rolling_window", "7"),
        (lambda t, **kw: te.plot_weekly_net_value(t, **kw), "strategy_name", b"s"),
        (lambda t, **kw: te.plot_weekly_net_value(t, **kw), "plot_title", ["t"]),
        (lambda t, **kw: te.plot_weekly_net_value(t, **kw), "image_kind", None),
        (lambda t, **kw: te.plot_weekly_net_value(t, **kw), "benchmark_name", None),
    ],
)
def test_argument_checks_run_before_the_lock(tmp_path, total, call, name, bad):
    class Text(str):
        pass

    holder_ready, release = threading.Event(), threading.Event()
    released_in_time = []

    def hold():
        with LOCK:
            holder_ready.set()
            # Had the call waited for the lock, it would still be waiting here.
            released_in_time.append(release.wait(10))

    holder = threading.Thread(target=hold)
    holder.start()
    holder_ready.wait(10)
    try:
        for value in (bad, Text("x")) if name not in ("stats", "rolling_window") else (bad,):
            with pytest.raises(TypeError, match=name):
                call(total, **{name: value, "save_path": tmp_path / "x.png"})
    finally:
        release.set()
        holder.join()
    assert released_in_time == [True]
    assert not (tmp_path / "x.png").exists()


def test_stats_dict_subclass_is_rejected(total, tmp_path):
    class Stats(dict):
        pass

    with pytest.raises(TypeError, match="stats"):
        te.plot_strategy_performance(total, Stats(STATS), save_path=tmp_path / "x.png")


@pytest.mark.parametrize("entry, body", [("plot_strategy_performance", "_plot_strategy_performance_unlocked"),
                                         ("plot_weekly_net_value", "_plot_weekly_net_value_unlocked")])
def test_entry_point_calls_the_body_by_keyword_under_the_lock(monkeypatch, total, entry, body):
    seen = {}

    def fake_body(**kwargs):
        seen.update(kwargs, owned=LOCK._is_owned())
        raise RuntimeError("drawing failed")

    monkeypatch.setattr(te, body, fake_body)
    args = (total, STATS) if entry == "plot_strategy_performance" else (total,)
    extra = {"rolling_window": 2.9} if entry == "plot_strategy_performance" else {}
    with LOCK:  # re-entrant: the same thread may take it again
        with pytest.raises(RuntimeError, match="drawing failed"):
            getattr(te, entry)(*args, save_path="p.png", **extra)
    assert seen["owned"] and seen["save_path"] == "p.png" and seen["image_kind"] == "large"
    assert seen["benchmark_name"] == "000852" and seen["strategy_name"] == "strategy"
    if extra:
        assert seen["rolling_window"] == 2 and type(seen["rolling_window"]) is int
    assert lock_is_free(LOCK)


@pytest.mark.long
def test_two_threads_drawing_at_once_give_the_same_images(tmp_path, total):
    def draw(folder):
        folder.mkdir()
        te.plot_strategy_performance(total, STATS, "t", save_path=folder / "m.png", image_kind="large")
        te.plot_weekly_net_value(total, "t", save_path=folder / "w.png", image_kind="long")

    draw(tmp_path / "serial")
    errors = []

    def worker(name):
        try:
            draw(tmp_path / name)
        except BaseException as exc:  # noqa: BLE001 - reported below
            errors.append(exc)

    threads = [threading.Thread(target=worker, args=(name,)) for name in ("a", "b")]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert errors == []
    for name in ("m.png", "w.png"):
        expected = np.asarray(Image.open(tmp_path / "serial" / name))
        for folder in ("a", "b"):
            assert np.array_equal(np.asarray(Image.open(tmp_path / folder / name)), expected)


def test_loading_the_module_loads_no_plotting_library():
    code = "import sys, kestrix.backtest._tactic_engine; print('matplotlib' in sys.modules)"
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert out.stdout.strip() == "False"


# What the dashboard draws -----------------------------------------------------------

# The strategy name is Chinese: without a CJK font on the machine matplotlib
# warns of missing glyphs, as the README says.
@pytest.mark.filterwarnings(r"ignore:Glyph \d+ .* missing from font")
def test_dashboard_title_cards_and_summary(tmp_path, drawn, total):
    stats = dict(STATS, turnover=float("nan"))
    del stats["extra_sharp"]
    te.plot_strategy_performance(total, stats, "动量 strategy", "", tmp_path / "d.svg", "large", "000905", 7.9)
    (fig,) = drawn
    assert fig._suptitle.get_text() == "动量 strategy | Benchmark 000905 | Strategy Performance"
    axes = _dashboard_axes(fig)
    texts = axes["cards"].texts
    values, labels = texts[0::2], texts[1::2]
    assert [t.get_text() for t in labels] == [
        "Strategy Ann.", "Strategy Sharpe", "Strategy Max DD", "Excess Ann.", "Excess Sharpe",
        "Excess Max DD", "Strategy Win", "Excess Win", "Turnover"]
    assert [t.get_text() for t in values] == [
        "12.50%", "1.23", "18.34%", "4.20%", "--", "7.12%", "53.00%", "51.20%", "--"]
    assert [t.get_position()[0] for t in values] == pytest.approx([(2 * i + 1) / 18 for i in range(9)])
    assert {t.get_position()[1] for t in values} == {0.58} and {t.get_position()[1] for t in labels} == {0.16}
    summary = _summary(fig)
    dates = te._with_datetime_index(total).index
    assert summary == {
        "Metric": "Value",
        "Date Range": f"{dates[0]:%Y-%m-%d} ~ {dates[-1]:%Y-%m-%d}",
        "Trading Days": "520",
        "Rolling Window": "7",
        "Benchmark": "000905",
        "Benchmark Ann.": "8.30%",
        "Benchmark Sharpe": "0.56",
        "Return Corr.": "0.87",
        "Avg Holding": "38",
        "Turnover": "--",
        "Excess Win Rate": "51.20%",
        "Annual Excess": summary["Annual Excess"],
    }
    yearly = te._with_datetime_index(total)["extra_daily_return"].groupby(dates.year).sum()
    assert summary["Annual Excess"] == te._format_annual_excess(yearly)
    cells = axes["table"].tables[0].get_celld()
    assert [to_hex(cells[r, 0].get_facecolor()) for r in range(4)] == ["#eef2ff", "#ffffff", "#f8fafc", "#ffffff"]
    legend = [t.get_text() for t in axes["cum"].get_legend().get_texts()]
    assert legend == ["Strategy", "000905", "Strategy Drawdown", "000905 Drawdown"]
    assert axes["cum_dd"].get_zorder() == axes["cum"].get_zorder() - 1 and not axes["cum"].patch.get_visible()
    assert [t.get_text() for t in axes["excess"].get_legend().get_texts()] == ["Excess Return", "Excess Drawdown"]
    assert [t.get_text() for t in axes["drawdown"].get_legend().get_texts()] == [
        "Strategy Drawdown", "Excess Drawdown"]
    for name in ("cum", "excess", "year", "rolling", "drawdown"):
        assert axes[name].has_data()


def test_dashboard_plot_title_replaces_the_strategy_name(tmp_path, drawn, total):
    te.plot_strategy_performance(total, {}, "s", "My run", str(tmp_path / "d.svg"), "long")
    (fig,) = drawn
    assert fig._suptitle.get_text() == "My run | Benchmark 000852 | Strategy Performance"
    cards = _dashboard_axes(fig)["cards"].texts
    assert [t.get_text() for t in cards[0::2]] == ["--"] * 9
    ticks = _dashboard_axes(fig)["year"].get_xticklabels()
    assert [t.get_text() for t in ticks] == ["2021", "2022"]
    assert {t.get_rotation() for t in ticks} == {45.0} and {t.get_ha() for t in ticks} == {"right"}


@pytest.mark.parametrize("rows, window", [(4, None), (14, 5), (59, 19), (60, 60)])
def test_rolling_window_sizes(tmp_path, drawn, rows, window):
    te.plot_strategy_performance(random_total(rows, seed=rows), STATS, save_path=tmp_path / "d.svg")
    axes = _dashboard_axes(drawn[0])
    assert axes["rolling"].get_title() == "Rolling Excess Stability"
    if window is None:
        assert [t.get_text() for t in axes["rolling"].texts] == ["Not enough data"]
        return
    legend = [t.get_text() for t in axes["rolling"].get_legend().get_texts()]
    assert legend == [f"{window}D Excess Sharpe", f"{window}D Win Rate"]
    sharpe = axes["rolling"].get_lines()[0].get_ydata()
    assert np.isnan(sharpe[: window - 1]).all() and not np.isnan(sharpe[window - 1:]).any()


@pytest.mark.filterwarnings("ignore:invalid value encountered:RuntimeWarning")
def test_rolling_win_rate_matches_the_windowed_share_of_positive_days(tmp_path, drawn):
    excess = [0.01, 0.0, -0.01, 0.02, 0.03, np.nan, 0.01, 0.02, float("inf"), -0.01, 0.02, 0.01, 0.0, 0.0, -0.02]
    total = total_frame(np.zeros(len(excess)), np.zeros(len(excess)))
    total["extra_daily_return"] = excess
    te.plot_strategy_performance(total, STATS, save_path=tmp_path / "d.svg")
    win = _dashboard_axes(drawn[0])["rolling_2"].get_lines()[0].get_ydata()
    expected = pd.Series(excess).rolling(5).apply(lambda w: np.mean(w > 0), raw=True)
    np.testing.assert_array_equal(win, expected.to_numpy())
    assert win[4] == pytest.approx(0.6)


def test_yearly_bar_labels_sit_beyond_the_bar_ends(tmp_path, drawn):
    dates = ["20220103", "20230103", "20240102"]
    # Yearly sums: strategy 0.31 / 0.12 / -0.18; benchmark 0.0; excess equal.
    total = total_frame([0.31, 0.02, -0.05], [0.0, 0.0, 0.0], dates=dates)
    te.plot_strategy_performance(total, STATS, save_path=tmp_path / "d.svg")
    year = _dashboard_axes(drawn[0])["year"]
    labels = [t for t in year.texts if t.get_rotation() == 90]
    assert [t.get_text() for t in labels] == ["31.00%", "2.00%", "-5.00%"]
    assert [t.get_position()[1] for t in labels] == pytest.approx([0.31775, 0.02775, -0.05775])
    assert [t.get_va() for t in labels] == ["bottom", "bottom", "top"]
    assert [t.get_text() for t in year.get_xticklabels()] == ["2022", "2023", "2024"]
    assert {t.get_rotation() for t in year.get_xticklabels()} == {0.0}


def test_weekly_chart_panels_legends_and_title(tmp_path, drawn, total):
    te.plot_weekly_net_value(total, "s", None, tmp_path / "w.svg", "large", "000905")
    (fig,) = drawn
    nav, dd, table = fig.axes
    assert fig._suptitle.get_text() == "s | Benchmark 000905 | Weekly Net Value"
    assert [t.get_text() for t in nav.get_legend().get_texts()] == ["Strategy", "000905", "Excess"]
    assert [t.get_text() for t in dd.get_legend().get_texts()] == [
        "Strategy Drawdown", "000905 Drawdown", "Excess Drawdown"]
    assert nav.get_title() == "" and dd.get_title() == "Weekly Drawdown"
    assert table.tables[0].get_celld()[0, 1].get_text().get_text() == "Ret"
    weekly = te._build_weekly_net_value_frame(total)
    np.testing.assert_array_equal(nav.get_lines()[0].get_ydata(), weekly["long"].to_numpy())
    benchmark_dd = dd.get_lines()[0].get_ydata()
    assert benchmark_dd[0] == 0.0 and (benchmark_dd <= 0).all()
