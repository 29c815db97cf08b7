"""Plain pandas/matplotlib drawing of the two report charts.

The yardstick for bench_charts.py: the same figures, panels and data steps
written directly in Python, so that the benchmark shows what the compiled
module costs or saves against the straightforward version.
"""

import contextlib

import numpy as np
import pandas as pd

from kestrix.backtest._core import _with_datetime_index, safe_sharpe

GRID = dict(color="#e5e7eb", linewidth=0.75, alpha=0.84)
ZERO = dict(color="#94a3b8", linewidth=0.8)
LEGEND = dict(frameon=True, framealpha=0.92)


def _pct(v, d=2):
    return "--" if v is None or pd.isna(v) else f"{float(v):.{int(d)}%}"


def _pts(v, d=2):
    return "--" if v is None or pd.isna(v) else f"{float(v):.{int(d)}f}%"


def _num(v, d=2):
    return "--" if v is None or pd.isna(v) else f"{float(v):.{int(d)}f}"


def _period(s):
    if len(s) == 0:
        return np.nan, np.nan, np.nan
    cum = s.cumsum()
    mdd = abs((cum - cum.cummax().clip(lower=0.0)).min())
    calmar = s.mean() * 252 / mdd if mdd > 1e-12 else np.nan
    return float(s.sum()), float(mdd), float(calmar)


def _yearly_metrics(daily):
    rows = []
    for year, g in daily.groupby(daily.index.year):
        st = g["daily_return"].replace([np.inf, -np.inf], np.nan).dropna()
        ex = g["extra_daily_return"].replace([np.inf, -np.inf], np.nan).dropna()
        if st.empty and ex.empty:
            continue
        a, b = _period(st), _period(ex)
        rows.append(dict(year=int(year), strategy_return=a[0], strategy_sharpe=safe_sharpe(st),
                         strategy_max_dd=a[1], strategy_calmar=a[2], excess_return=b[0],
                         excess_sharpe=safe_sharpe(ex), excess_max_dd=b[1], excess_calmar=b[2]))
    return pd.DataFrame(rows).set_index("year").sort_index() if rows else pd.DataFrame()


def _style(plt):
    with contextlib.suppress(Exception):
        plt.style.use("seaborn-v0_8-whitegrid")
    plt.rcParams["font.sans-serif"] = ["Helvetica Neue", "Arial", "PingFang SC", "Noto Sans CJK SC",
                                       "Source Han Sans SC", "WenQuanYi Micro Hei", "SimHei",
                                       "Arial Unicode MS", "DejaVu Sans"]
    plt.rcParams.update({"axes.unicode_minus": False, "axes.titleweight": "bold",
                         "figure.facecolor": "white", "axes.facecolor": "#fbfbfd"})


def _paint_table(table, header_only=False):
    for (r, c), cell in table.get_celld().items():
        cell.set_edgecolor("#e2e8f0")
        if r == 0:
            cell.set_text_props(weight="bold", color="#0f172a")
            cell.set_facecolor("#eef2ff")
            continue
        cell.set_facecolor("white" if r % 2 == 1 else "#f8fafc")
        if not header_only and 1 <= c <= 4:
            cell.set_text_props(color="#1d4ed8")
        elif not header_only and c >= 5:
            cell.set_text_props(color="#b91c1c")


def _yearly_table(ax, ym, compact):
    ax.axis("off")
    if len(ym) == 0:
        ax.text(0.5, 0.5, "No yearly metric data", transform=ax.transAxes, ha="center", va="center")
        return
    keys = [("strategy_return", _pct), ("strategy_sharpe", _num), ("strategy_max_dd", _pct),
            ("strategy_calmar", _num), ("excess_return", _pct), ("excess_sharpe", _num),
            ("excess_max_dd", _pct), ("excess_calmar", _num)]
    cells = [[str(int(y))] + [f(r[k]) for k, f in keys] for y, r in ym.iterrows()]
    labels = (["Year", "Ret", "Sharpe", "MaxDD", "Calmar", "ExRet", "ExSh", "ExDD", "ExCal"] if compact else
              ["Year", "Strategy Return", "Strategy Sharpe", "Strategy Max DD", "Strategy Calmar",
               "Excess Return", "Excess Sharpe", "Excess Max DD", "Excess Calmar"])
    widths = [0.09, 0.11, 0.11, 0.12, 0.11, 0.12, 0.11, 0.11, 0.12] if compact else [0.08] + [0.115] * 8
    t = ax.table(cellText=cells, colLabels=labels, loc="center", cellLoc="center", colLoc="center",
                 colWidths=widths)
    t.auto_set_font_size(False)
    t.set_fontsize(7.8 if compact else 8.4)
    t.scale(1.0, 1.22 if compact else 1.24)
    _paint_table(t)
    ax.set_title("Yearly Strategy & Excess Metrics", fontsize=10.2 if compact else 11.5,
                 pad=4 if compact else 8, color="#0f172a")


def _finish(ax):
    ax.grid(True, **GRID)
    ax.spines["top"].set_visible(False)
    ax.spines["right"].set_visible(False)


def _twin_look(t2):
    from matplotlib.ticker import PercentFormatter
    t2.yaxis.set_major_formatter(PercentFormatter(1.0))
    t2.grid(False)
    t2.spines["top"].set_visible(False)


def _merged_legend(ax, t2, loc, fontsize):
    h1, l1 = ax.get_legend_handles_labels()
    h2, l2 = t2.get_legend_handles_labels()
    ax.legend(h1 + h2, l1 + l2, loc=loc, fontsize=fontsize, **LEGEND)


def _twin_panel(ax, t2, title, ylabel, tfs, yfs, lfs):
    from matplotlib.ticker import PercentFormatter
    ax.axhline(0, **ZERO)
    ax.set_title(title, fontsize=tfs)
    ax.set_ylabel(ylabel)
    ax.yaxis.set_major_formatter(PercentFormatter(1.0))
    t2.set_ylabel("Drawdown", fontsize=yfs)
    _twin_look(t2)
    _merged_legend(ax, t2, "upper left", lfs)


def _start(total):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    from matplotlib.ticker import PercentFormatter
    _style(plt)
    return plt, PercentFormatter, _with_datetime_index(total)


def plot_weekly(total, save_path, image_kind="large", name="strategy", bench="000852"):
    plt, PercentFormatter, df = _start(total)
    if df.empty:
        return
    w = (df[["long", "close_net_value", "extra_return"]].replace([np.inf, -np.inf], np.nan)
         .resample("W-FRI").last().dropna(how="all"))
    if w.empty:
        return
    w["extra_net_value"] = w["extra_return"] + 1
    ym = _yearly_metrics(df[["daily_return", "composite_bars_return", "extra_daily_return"]].copy())
    nav, bnav, enav = w["long"], w["close_net_value"], w["extra_net_value"]
    long_ = image_kind != "large"
    if long_:
        fig = plt.figure(figsize=(15.5, 12.4), constrained_layout=False)
        gs = fig.add_gridspec(3, 1, height_ratios=[3.1, 1.45, 1.9], hspace=0.34)
        ax_nav = fig.add_subplot(gs[0, 0])
        ax_dd = fig.add_subplot(gs[1, 0], sharex=ax_nav)
        ax_t = fig.add_subplot(gs[2, 0])
    else:
        fig = plt.figure(figsize=(18.8, 8.6), constrained_layout=False)
        gs = fig.add_gridspec(2, 2, width_ratios=[2.55, 1.2], height_ratios=[2.35, 1.55], hspace=0.26,
                              wspace=0.16, left=0.055, right=0.985, top=0.9, bottom=0.08)
        ax_nav = fig.add_subplot(gs[0, :])
        ax_dd = fig.add_subplot(gs[1, 0], sharex=ax_nav)
        ax_t = fig.add_subplot(gs[1, 1])
    fig.suptitle(f"{name} | Benchmark {bench} | Weekly Net Value", fontsize=16 if long_ else 15,
                 y=0.975 if long_ else 0.965, fontweight="bold", color="#111827")
    ax_nav.plot(nav.index, nav, color="#2563eb", linewidth=2.4, label="Strategy")
    ax_nav.plot(bnav.index, bnav, color="#111827", linewidth=1.8, linestyle="--", label=bench)
    ax_nav.plot(enav.index, enav, color="#ef4444", linewidth=2.0, alpha=0.92, label="Excess")
    ax_nav.axhline(1.0, color="#94a3b8", linewidth=0.9)
    ax_nav.set_ylabel("Net Value")
    if long_:
        ax_nav.set_title("Weekly Net Value")
    ax_nav.legend(loc="best", **LEGEND)
    sdd, bdd, edd = nav - nav.expanding().max(), bnav - bnav.expanding().max(), enav - enav.expanding().max()
    ax_dd.fill_between(sdd.index, sdd.to_numpy(dtype=float), 0, color="#bfdbfe", alpha=0.58,
                       label="Strategy Drawdown")
    ax_dd.plot(bdd.index, bdd, color="#111827", linewidth=1.25, alpha=0.76, label=f"{bench} Drawdown")
    ax_dd.plot(edd.index, edd, color="#ef4444", linewidth=1.45, alpha=0.86, label="Excess Drawdown")
    ax_dd.axhline(0, color="#94a3b8", linewidth=0.8)
    ax_dd.set_title("Weekly Drawdown", fontsize=12 if long_ else 11)
    ax_dd.set_ylabel("Drawdown")
    ax_dd.yaxis.set_major_formatter(PercentFormatter(1.0))
    ax_dd.legend(loc="lower left", ncol=3 if long_ else 1, **LEGEND)
    _yearly_table(ax_t, ym, not long_)
    _finish(ax_nav)
    _finish(ax_dd)
    if long_:
        fig.subplots_adjust(left=0.065, right=0.965, top=0.94, bottom=0.055)
    fig.savefig(save_path, dpi=145 if long_ else 170, facecolor=fig.get_facecolor())
    plt.close(fig)


def plot_dashboard(total, stats, save_path, image_kind="large", name="strategy", bench="000852", rolling_window=0):
    plt, PercentFormatter, df = _start(total)
    if df.empty:
        return
    s_cum, b_cum, e_cum = df["long"] - 1, df["close_net_value"] - 1, df["extra_return"]
    s_dd, e_dd = df["max_drowdown"], df["extra_max_drowdown"]
    b_dd = df["close_net_value"] - df["close_net_value"].expanding().max()
    daily = df[["daily_return", "composite_bars_return", "extra_daily_return"]].copy()
    yearly = daily.groupby(daily.index.year).sum()
    ym = _yearly_metrics(daily)
    L = image_kind != "large"
    fig = plt.figure(figsize=(15.5, 34.0) if L else (21.5, 12.6), constrained_layout=False)
    if L:
        g = fig.add_gridspec(7, 2, height_ratios=[0.7, 3.2, 3.0, 2.7, 2.7, 1.5, 2.0], hspace=0.42, wspace=0.22)
        cells = [g[0, :], g[1, :], g[2, :], g[3, 0], g[3, 1], g[4, :], g[5, :], g[6, :]]
    else:
        g = fig.add_gridspec(4, 3, height_ratios=[0.78, 2.75, 2.35, 1.95], width_ratios=[1.12, 1.12, 1.0],
                             hspace=0.3, wspace=0.24, left=0.045, right=0.955, top=0.915, bottom=0.045)
        cells = [g[0, :], g[1, 0:2], g[1, 2], g[2, 0], g[2, 1], g[2, 2], g[3, 0], g[3, 1:3]]
    ax_cards, ax_cum, ax_ex, ax_year, ax_roll, ax_dd, ax_tab, ax_yt = [fig.add_subplot(s) for s in cells]
    fig.suptitle(f"{name} | Benchmark {bench} | Strategy Performance", fontsize=17 if L else 15,
                 y=0.986 if L else 0.975, fontweight="bold", color="#111827")
    cards = [("Strategy Ann.", _pts(stats.get("annual_return"))), ("Strategy Sharpe", _num(stats.get("long_sharp"))),
             ("Strategy Max DD", _pct(stats.get("max_dd"))), ("Excess Ann.", _pts(stats.get("extra_annual_return"))),
             ("Excess Sharpe", _num(stats.get("extra_sharp"))), ("Excess Max DD", _pct(stats.get("extra_max_dd"))),
             ("Strategy Win", _pct(stats.get("win_rate"))), ("Excess Win", _pct(stats.get("excess_win_rate"))),
             ("Turnover", _pct(stats.get("turnover")))]
    ax_cards.axis("off")
    for i, (label, value) in enumerate(cards):
        x = (i + 0.5) / len(cards)
        ax_cards.text(x, 0.58, value, transform=ax_cards.transAxes, ha="center", va="center",
                      fontsize=13.0 if L else 12.2, fontweight="bold", color="#0f172a",
                      bbox=dict(boxstyle="round,pad=0.30", facecolor="white", edgecolor="#d6dbe6", linewidth=1.0))
        ax_cards.text(x, 0.16, label, transform=ax_cards.transAxes, ha="center", va="center",
                      fontsize=8.5 if L else 8.0, color="#64748b")
    tfs, yfs = (12.5, 10) if L else (11.5, 9)
    ax_cum.plot(s_cum.index, s_cum, color="#2563eb", linewidth=2.4, label="Strategy")
    ax_cum.plot(b_cum.index, b_cum, color="#111827", linewidth=1.7, linestyle="--", label=bench)
    tw = ax_cum.twinx()
    tw.set_zorder(ax_cum.get_zorder() - 1)
    ax_cum.patch.set_visible(False)
    tw.fill_between(s_dd.index, s_dd.to_numpy(dtype=float), 0, color="#bfdbfe", alpha=0.28, zorder=0,
                    label="Strategy Drawdown")
    tw.fill_between(b_dd.index, b_dd.to_numpy(dtype=float), 0, color="#d1d5db", alpha=0.24, zorder=0,
                    label=f"{bench} Drawdown")
    _twin_panel(ax_cum, tw, "Cumulative Return", "Return", tfs, yfs, 9.0 if L else 8.2)
    ax_ex.plot(e_cum.index, e_cum, color="#ef4444", linewidth=2.2, label="Excess Return")
    t3 = ax_ex.twinx()
    t3.fill_between(e_dd.index, e_dd.to_numpy(dtype=float), 0, color="#fecaca", alpha=0.34, label="Excess Drawdown")
    _twin_panel(ax_ex, t3, "Excess Return & Drawdown", "Excess Return", tfs, yfs, 9.0 if L else 8.0)
    if len(yearly):
        x, w = np.arange(len(yearly)), 0.26
        ax_year.bar(x - w, yearly["daily_return"], w, label="Strategy", color="#2563eb", alpha=0.86)
        ax_year.bar(x, yearly["composite_bars_return"], w, label=bench, color="#111827", alpha=0.72)
        bars = ax_year.bar(x + w, yearly["extra_daily_return"], w, label="Excess", color="#ef4444", alpha=0.82)
        vals = yearly["extra_daily_return"].to_numpy(dtype=float)
        m = np.nanmax(np.abs(yearly.to_numpy(dtype=float)))
        off = max(m * 0.025, 0.003) if np.isfinite(m) else 0.003
        for bar, v in zip(bars, vals):
            if pd.isna(v):
                continue
            ax_year.text(bar.get_x() + bar.get_width() / 2, v + off if v >= 0 else v - off, _pct(v),
                         ha="center", va="bottom" if v >= 0 else "top", fontsize=8.2 if L else 7.6,
                         color="#991b1b", rotation=90)
        ax_year.margins(y=0.22)
        ax_year.set_xticks(x)
        ax_year.set_xticklabels(yearly.index.astype(str), rotation=45 if L else 0, ha="right" if L else "center")
        ax_year.legend(loc="best", fontsize=9.0 if L else 8.0, **LEGEND)
    else:
        ax_year.text(0.5, 0.5, "No yearly data", transform=ax_year.transAxes, ha="center", va="center")
    ax_year.axhline(0, **ZERO)
    ax_year.set_title("Yearly Return", fontsize=tfs)
    ax_year.yaxis.set_major_formatter(PercentFormatter(1.0))
    n = len(daily)
    rd = 60 if n >= 60 else max(5, n // 3)
    if n >= rd and rd > 1:
        ex = daily["extra_daily_return"]
        sharpe = ex.rolling(rd).mean() / ex.rolling(rd).std() * np.sqrt(252)
        win = ex.rolling(rd).apply(lambda a: np.mean(a > 0), raw=True)
        ax_roll.plot(sharpe.index, sharpe, color="#7c3aed", linewidth=2.0, label=f"{rd}D Excess Sharpe")
        ax_roll.axhline(0, **ZERO)
        t4 = ax_roll.twinx()
        t4.plot(win.index, win, color="#16a34a", linewidth=1.6, alpha=0.8, label=f"{rd}D Win Rate")
        _twin_look(t4)
        _merged_legend(ax_roll, t4, "best", 9.0 if L else 7.8)
    else:
        ax_roll.text(0.5, 0.5, "Not enough data", transform=ax_roll.transAxes, ha="center", va="center")
    ax_roll.set_title("Rolling Excess Stability", fontsize=tfs)
    ax_dd.fill_between(s_dd.index, s_dd.to_numpy(dtype=float), 0, color="#bfdbfe", alpha=0.62,
                       label="Strategy Drawdown")
    ax_dd.plot(e_dd.index, e_dd, color="#ef4444", linewidth=1.7, label="Excess Drawdown")
    ax_dd.axhline(0, **ZERO)
    ax_dd.set_title("Drawdown", fontsize=tfs)
    ax_dd.yaxis.set_major_formatter(PercentFormatter(1.0))
    ax_dd.legend(loc="lower left", fontsize=9.0 if L else 8.0, **LEGEND)
    ae = yearly["extra_daily_return"] if len(yearly) else pd.Series(dtype=float)
    parts = [f"{k}: {_pct(v)}" for k, v in ae.items() if not pd.isna(v)]
    rows = [["Date Range", f"{df.index.min():%Y-%m-%d} ~ {df.index.max():%Y-%m-%d}"],
            ["Trading Days", str(len(df))], ["Rolling Window", str(rolling_window)], ["Benchmark", bench],
            ["Benchmark Ann.", _pts(stats.get("benchmark_annual_return"))],
            ["Benchmark Sharpe", _num(stats.get("benchmark_sharp"))], ["Return Corr.", _num(stats.get("return_corr"))],
            ["Avg Holding", _num(stats.get("holding_count"), 0)], ["Turnover", _pct(stats.get("turnover"))],
            ["Excess Win Rate", _pct(stats.get("excess_win_rate"))],
            ["Annual Excess", " | ".join(parts) if parts else "--"]]
    ax_tab.axis("off")
    t = ax_tab.table(cellText=rows, colLabels=["Metric", "Value"], loc="center", cellLoc="left", colLoc="left",
                     colWidths=[0.26, 0.74] if L else [0.4, 0.6])
    t.auto_set_font_size(False)
    t.set_fontsize(9.4 if L else 8.6)
    t.scale(1.0, 1.28 if L else 1.18)
    _paint_table(t, header_only=True)
    _yearly_table(ax_yt, ym, not L)
    for ax in (ax_cum, ax_ex, ax_year, ax_roll, ax_dd):
        _finish(ax)
    if L:
        fig.subplots_adjust(left=0.06, right=0.94, top=0.965, bottom=0.035)
    fig.savefig(save_path, dpi=145 if L else 165, facecolor=fig.get_facecolor())
    plt.close(fig)
