import inspect
import types

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402
import pandas as pd  # noqa: E402
import pytest  # noqa: E402
from matplotlib.colors import to_hex  # noqa: E402

from kestrix.backtest import _tactic_engine as te  # noqa: E402

NAN = float("nan")
SANS = ["Helvetica Neue", "Arial", "PingFang SC", "Noto Sans CJK SC", "Source Han Sans SC",
        "WenQuanYi Micro Hei", "SimHei", "Arial Unicode MS", "DejaVu Sans"]


# Weekly frame ---------------------------------------------------------------

def _frame(dates, long, close_net_value=None, extra_return=None):
    n = len(dates)
    return pd.DataFrame({
        "long": long,
        "close_net_value": close_net_value if close_net_value is not None else [1.0] * n,
        "extra_return": extra_return if extra_return is not None else [0.0] * n,
    }, index=pd.Index(dates, name="DataDate"))


@pytest.mark.parametrize("total", [
    pd.DataFrame(columns=["long", "close_net_value", "extra_return"]),
    pd.DataFrame(index=pd.Index(["20240102"])),
])
def test_weekly_frame_of_an_empty_total_is_empty(total):
    weekly = te._build_weekly_net_value_frame(total)
    assert weekly.shape == (0, 0)


def test_weekly_frame_without_any_value_keeps_three_columns():
    inf = float("inf")
    total = _frame(["20240102", "20240103"], [inf, NAN], [NAN, -inf], [NAN, NAN])
    weekly = te._build_weekly_net_value_frame(total)
    assert len(weekly) == 0 and list(weekly.columns) == ["long", "close_net_value", "extra_return"]


def test_weekly_frame_takes_each_weeks_last_value_on_fridays():
    dates = pd.date_range("2024-01-01", "2024-01-10", freq="B").strftime("%Y%m%d")
    long = np.arange(1.0, 1.0 + len(dates))
    extra = np.linspace(0.0, 0.05, len(dates))
    total = _frame(list(dates), long, extra_return=extra)
    before = total.copy()
    weekly = te._build_weekly_net_value_frame(total)
    assert list(weekly.index) == [pd.Timestamp("2024-01-05"), pd.Timestamp("2024-01-12")]
    assert list(weekly.columns) == ["long", "close_net_value", "extra_return", "extra_net_value"]
    assert list(weekly["long"]) == [5.0, 8.0]
    assert weekly["extra_net_value"].iloc[-1] == pytest.approx(1.05)
    pd.testing.assert_frame_equal(total, before)


def test_weekly_frame_missing_last_value_and_holiday_weeks():
    # Week 1: Wednesday's long is missing, Tuesday's is used. Week 2 has no
    # dates at all (a holiday week). Week 3: long never present, the row stays.
    dates = ["20240102", "20240103", "20240116", "20240117"]
    total = _frame(dates, [1.1, NAN, NAN, NAN], [1.0, 1.01, 1.02, 1.03], [0.0, 0.0, 0.05, NAN])
    weekly = te._build_weekly_net_value_frame(total)
    assert list(weekly.index) == [pd.Timestamp("2024-01-05"), pd.Timestamp("2024-01-19")]
    assert weekly["long"].iloc[0] == 1.1 and np.isnan(weekly["long"].iloc[1])
    assert list(weekly["close_net_value"]) == [1.01, 1.03]
    assert list(weekly["extra_net_value"]) == pytest.approx([1.0, 1.05])


# Style ------------------------------------------------------------------------

def test_style_settings_are_in_force_after_the_call():
    plt.rcdefaults()
    plt.rcParams["axes.facecolor"] = "black"
    assert te._configure_strategy_plot_style(plt) is None
    te._configure_strategy_plot_style(plt=plt)
    assert plt.rcParams["font.sans-serif"] == SANS
    assert plt.rcParams["axes.unicode_minus"] is False
    assert plt.rcParams["axes.titleweight"] == "bold"
    assert plt.rcParams["figure.facecolor"] == "white"
    assert plt.rcParams["axes.facecolor"] == "#fbfbfd"


class _BrokenStyle:
    def __init__(self, error):
        self.error = error

    def use(self, name):
        raise self.error


def test_a_missing_style_sheet_is_skipped_silently():
    fake = types.SimpleNamespace(style=_BrokenStyle(OSError("no such sheet")), rcParams={})
    te._configure_strategy_plot_style(fake)
    assert fake.rcParams["font.sans-serif"] == SANS and fake.rcParams["axes.facecolor"] == "#fbfbfd"
    fake = types.SimpleNamespace(style=_BrokenStyle(KeyboardInterrupt()), rcParams={})
    with pytest.raises(KeyboardInterrupt):
        te._configure_strategy_plot_style(fake)
    assert fake.rcParams == {}


@pytest.mark.parametrize("args", [(), (plt, plt)])
def test_style_takes_exactly_one_argument(args):
    with pytest.raises(TypeError):
        te._configure_strategy_plot_style(*args)


# Yearly table -------------------------------------------------------------------

@pytest.fixture
def ax():
    fig = plt.figure()
    yield fig.add_subplot()
    plt.close(fig)


def _metrics(years, value=0.1):
    columns = ["strategy_return", "strategy_sharpe", "strategy_max_dd", "strategy_calmar",
               "excess_return", "excess_sharpe", "excess_max_dd", "excess_calmar"]
    frame = pd.DataFrame([[value] * 8 for _ in years], index=pd.Index(years, name="year"), columns=columns)
    return frame[columns[::-1]]  # cells are looked up by name


@pytest.mark.parametrize("frame", [pd.DataFrame(), _metrics([]),
                                   te._calc_yearly_performance_metrics(pd.DataFrame(index=pd.DatetimeIndex([])))])
def test_empty_yearly_table_shows_the_placeholder(ax, frame):
    te._draw_yearly_metrics_table(ax, frame)
    assert not ax.axison and not ax.tables and ax.get_title() == ""
    (text,) = ax.texts
    assert text.get_text() == "No yearly metric data" and text.get_position() == (0.5, 0.5)


@pytest.mark.parametrize(
    "compact, labels, fontsize, title_size",
    [
        (True, ["Year", "Ret", "Sharpe", "MaxDD", "Calmar", "ExRet", "ExSh", "ExDD", "ExCal"], 7.8, 10.2),
        (False, ["Year", "Strategy Return", "Strategy Sharpe", "Strategy Max DD", "Strategy Calmar",
                 "Excess Return", "Excess Sharpe", "Excess Max DD", "Excess Calmar"], 8.4, 11.5),
    ],
)
def test_yearly_table_layouts_and_colours(ax, compact, labels, fontsize, title_size):
    frame = _metrics([2021.0, 2022.0, 2023.0], 0.1234)
    frame.iloc[1] = NAN
    te._draw_yearly_metrics_table(ax, frame, compact=compact)
    cells = ax.tables[0].get_celld()
    assert [cells[0, c].get_text().get_text() for c in range(9)] == labels
    assert [cells[1, c].get_text().get_text() for c in range(9)] == [
        "2021", "12.34%", "0.12", "12.34%", "0.12", "12.34%", "0.12", "12.34%", "0.12"]
    assert [cells[2, c].get_text().get_text() for c in range(9)] == ["2022"] + ["--"] * 8
    assert [to_hex(cells[r, 0].get_facecolor()) for r in range(4)] == ["#eef2ff", "#ffffff", "#f8fafc", "#ffffff"]
    assert cells[0, 3].get_text().get_fontweight() == "bold"
    for row in (1, 3):
        assert {to_hex(cells[row, c].get_text().get_color()) for c in range(1, 5)} == {"#1d4ed8"}
        assert {to_hex(cells[row, c].get_text().get_color()) for c in range(5, 9)} == {"#b91c1c"}
        assert to_hex(cells[row, 0].get_text().get_color()) not in {"#1d4ed8", "#b91c1c"}
    assert all(cell.get_fontsize() == fontsize for cell in cells.values())
    assert all(to_hex(cell.get_edgecolor()) == "#e2e8f0" for cell in cells.values())
    assert sum(cells[0, c].get_width() for c in range(9)) == pytest.approx(1.0)
    assert ax.get_title() == "Yearly Strategy & Excess Metrics" and ax.title.get_fontsize() == title_size
    assert not ax.axison


def test_yearly_table_compact_is_keyword_only(ax):
    with pytest.raises(TypeError):
        te._draw_yearly_metrics_table(ax, _metrics([2024]), True)


def test_yearly_table_needs_every_metric_column(ax):
    with pytest.raises(KeyError):
        te._draw_yearly_metrics_table(ax, _metrics([2024]).drop(columns="excess_calmar"))
    assert not ax.tables


@pytest.mark.parametrize(
    "name, expected",
    [
        ("plot_strategy_performance",
         [("total", inspect.Parameter.empty), ("stats", inspect.Parameter.empty), ("strategy_name", "strategy"),
          ("plot_title", None), ("save_path", "./strategy_backtest.png"), ("image_kind", "large"),
          ("benchmark_name", "000852"), ("rolling_window", 0)]),
        ("plot_weekly_net_value",
         [("total", inspect.Parameter.empty), ("strategy_name", "strategy"), ("plot_title", None),
          ("save_path", "./strategy_weekly_net_value.png"), ("image_kind", "large"), ("benchmark_name", "000852")]),
    ],
)
def test_entry_point_signatures(name, expected):
    signature = inspect.signature(getattr(te, name))
    assert [(p.name, p.default) for p in signature.parameters.values()] == expected
    assert signature.return_annotation == "dict[str, str]"
