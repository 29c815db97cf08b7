"""Plain pandas/NumPy version of the strategy backtest run.

It follows the same steps as kestrix.backtest._tactic_engine, written the
direct way (whole-frame pandas operations and a NumPy loop over the days).
The benchmark script measures the engine against it and the tests check that
both agree.
"""

from __future__ import annotations

import numpy as np
import pandas as pd

TRADING_DAYS_PER_YEAR = 252

_EMPTY_KEYS = ("annual_return", "long_sharp", "max_dd", "extra_annual_return", "extra_sharp", "extra_max_dd",
               "benchmark_annual_return", "benchmark_sharp", "return_corr", "win_rate", "excess_win_rate",
               "holding_count", "turnover")


def sharpe(returns: pd.Series, periods: int = TRADING_DAYS_PER_YEAR) -> float:
    values = returns.to_numpy(dtype=float)
    values = values[~np.isnan(values)]
    if values.size < 2:
        return float("nan")
    with np.errstate(all="ignore"):
        mean, std = values.mean(), values.std(ddof=1)
    if not (np.isfinite(mean) and np.isfinite(std)) or std == 0:
        return float("nan")
    return float(mean / std * np.sqrt(periods))


def market_arrays(dates, columns, can_buy, cant_sell, split, dividend, close, prev_close, buy, sell):
    def aligned(frame, fill, dtype):
        return frame.reindex(index=dates, columns=columns, fill_value=fill).to_numpy(dtype=dtype)

    return {
        "prev_close_arr": aligned(prev_close, np.nan, float),
        "can_buy_arr": aligned(can_buy, False, bool),
        "cant_sell_arr": aligned(cant_sell, True, bool),
        "close_arr": aligned(close, np.nan, float),
        "buy_price_arr": aligned(buy, np.nan, float),
        "sell_price_arr": aligned(sell, np.nan, float),
        "split_arr": aligned(split, np.nan, float),
        "dividend_arr": aligned(dividend, np.nan, float),
    }


def smooth(strategy_matrix: pd.DataFrame, rolling_window: int) -> pd.DataFrame:
    if rolling_window <= 1:
        return strategy_matrix
    smoothed = strategy_matrix.fillna(0.0).rolling(rolling_window).mean().dropna(how="all")
    return smoothed.where(smoothed != 0)


def vwap_daily_return(signal_matrix, can_buy, cant_sell, split, dividend, close, prev_close, buy, sell,
                      total_money=1e8, fee=0.0001, rule_fee=0.0005, lot_size=200) -> pd.Series:
    signal = signal_matrix.shift(1).dropna(how="all")
    if signal.empty:
        return pd.Series(dtype=float)
    pnl_index, columns = signal.index, signal.columns
    m = market_arrays(pnl_index, columns, can_buy, cant_sell, split, dividend, close, prev_close, buy, sell)
    signal_arr = signal.to_numpy(dtype=float, copy=False)
    prev_close_arr = m["prev_close_arr"]
    with np.errstate(invalid="ignore", divide="ignore"):
        raw_target = (total_money * signal_arr) / (prev_close_arr * lot_size)
    valid = np.isfinite(signal_arr) & np.isfinite(prev_close_arr) & (prev_close_arr > 0)
    target = np.where(valid, np.floor(raw_target) * lot_size, 0.0)
    n_days, n_stocks = target.shape
    real_target = np.zeros(n_stocks)
    daily_cash = np.zeros(n_days)
    buy_factor = 1 + fee
    sell_factor = (1 - fee) - rule_fee
    for i in range(n_days):
        diff = target[i] - real_target
        real_buy = np.where((diff > 0) & m["can_buy_arr"][i], diff, 0.0)
        sell_now = np.where((diff < 0) & ~m["cant_sell_arr"][i], -diff, 0.0)
        hold = real_target - sell_now
        real_target = hold + real_buy
        close_row = m["close_arr"][i]
        prev_close_row = prev_close_arr[i]
        split_eff = np.where(np.isnan(m["split_arr"][i]), 1.0, m["split_arr"][i])
        dividend_eff = np.where(np.isnan(m["dividend_arr"][i]), 0.0, m["dividend_arr"][i])
        buy_coeff = np.nan_to_num(close_row - m["buy_price_arr"][i] * buy_factor, nan=0.0)
        hold_coeff = np.nan_to_num(split_eff * close_row - prev_close_row, nan=0.0)
        sell_coeff = np.nan_to_num(split_eff * m["sell_price_arr"][i] * sell_factor - prev_close_row, nan=0.0)
        daily_cash[i] = (np.dot(real_buy, buy_coeff) + np.dot(hold, hold_coeff) + np.dot(hold, dividend_eff)
                         + np.dot(sell_now, sell_coeff) + np.dot(sell_now, dividend_eff))
    return pd.Series(daily_cash / total_money, index=pnl_index)


def total_frame(table: pd.DataFrame) -> pd.DataFrame:
    total = table.copy().dropna()
    if total.empty:
        return total
    total["extra_daily_return"] = total["daily_return"] - total["composite_bars_return"]
    s = total["daily_return"].cumsum() + 1
    total["long"] = s / s.iloc[0]
    if "close" in total.columns:
        first = total["close"].iloc[0]
        if pd.notna(first) and first != 0:
            total["close_net_value"] = total["close"] / first
        else:
            total["close_net_value"] = total["composite_bars_return"].cumsum() + 1
    else:
        p = total["composite_bars_return"].cumsum() + 1
        total["close"] = p
        total["close_net_value"] = p / p.iloc[0]
    total["max_drowdown"] = total["long"] - total["long"].cummax()
    e = total["extra_daily_return"].cumsum()
    total["extra_return"] = e - e.iloc[0]
    n = total["extra_return"] + 1
    total["extra_max_drowdown"] = n - n.cummax()
    return total


def stats(total_frame_: pd.DataFrame, signal_df) -> dict:
    total = total_frame_.copy().dropna()
    if len(total) == 0:
        return {key: float("nan") for key in _EMPTY_KEYS}

    def clean(column):
        return total[column].replace([np.inf, -np.inf], np.nan).dropna()

    r, b, x = clean("daily_return"), clean("composite_bars_return"), clean("extra_daily_return")
    years = len(total) / TRADING_DAYS_PER_YEAR
    bench_total = total["close_net_value"].iloc[-1] - 1
    holding = turnover = float("nan")
    if signal_df is not None and len(signal_df) > 0:
        w = signal_df.to_numpy(dtype=np.float64)
        holding = float(np.isfinite(w).sum(axis=1).mean())
        if w.shape[0] > 1:
            z = np.nan_to_num(w, nan=0.0)
            turnover = float(np.abs(np.diff(z, axis=0)).sum(axis=1).mean() / 2.0)
    return {
        "annual_return": float((total["long"].iloc[-1] - 1) / years * 100),
        "long_sharp": sharpe(r),
        "max_dd": float(abs(total["max_drowdown"].min())),
        "benchmark_annual_return": float(bench_total / years * 100),
        "benchmark_sharp": sharpe(b),
        "extra_annual_return": float(total["extra_return"].iloc[-1] / years * 100),
        "extra_sharp": sharpe(x),
        "extra_max_dd": float(abs(total["extra_max_drowdown"].min())),
        "return_corr": float(total["daily_return"].corr(total["composite_bars_return"])),
        "win_rate": float((r > 0).mean()) if len(r) else float("nan"),
        "excess_win_rate": float((x > 0).mean()) if len(x) else float("nan"),
        "holding_count": holding,
        "turnover": turnover,
    }


def joined_table(daily, benchmark_dict, benchmark_names):
    """The strategy's daily returns joined with the primary benchmark: its
    return and its level, 1 plus the running sum of its returns from the
    first joined day (the run's first day) on."""
    df = pd.DataFrame({"daily_return": daily})
    if benchmark_dict is None or benchmark_names not in benchmark_dict:
        return df.assign(composite_bars_return=0.0, close=1.0)
    bm = benchmark_dict[benchmark_names].astype(float).replace([np.inf, -np.inf], np.nan).fillna(0.0)
    bm = bm[(bm.index >= df.index.min()) & (bm.index <= df.index.max())] if len(df) else bm.iloc[:0]
    days = df.index[df.index.isin(bm.index)]
    if len(days) == 0:
        return df.iloc[:0]
    in_run = bm[bm.index >= days.min()]
    frame = pd.DataFrame({"close": in_run.cumsum() + 1.0, "composite_bars_return": in_run})
    return pd.concat([df, frame], axis=1, join="inner")


def run(strategy_matrix, can_buy, cant_sell, split, dividend, close, prev_close, buy, sell,
        benchmark_dict=None, benchmark_names="000852", rolling_window=0, total_money=1e8, fee=0.0001,
        rule_fee=0.0005):
    """Returns (daily_return, cumulative_return, stats, benchmark_summary), or None for no data."""
    work = strategy_matrix.loc[strategy_matrix.index.isin(close.index)]
    work = work.loc[:, work.columns.isin(close.columns)]
    work = work.dropna(axis=1, how="all")
    work = smooth(work, int(rolling_window))
    valid_signal = work.dropna(how="all")
    if len(valid_signal) == 0:
        return None
    daily = vwap_daily_return(work, can_buy, cant_sell, split, dividend, close, prev_close, buy, sell,
                              total_money=total_money, fee=fee, rule_fee=rule_fee)
    if len(daily) == 0:
        return None
    daily = daily[daily.index <= valid_signal.index.max()]
    table = joined_table(daily, benchmark_dict, benchmark_names)
    if len(table) == 0:
        return None
    total = total_frame(table)
    if len(total) == 0:
        return None
    result_stats = stats(total, work)
    rows = []
    for name, series in (benchmark_dict or {}).items():
        aligned = series.reindex(total.index).dropna()
        common = total.index[total.index.isin(aligned.index)]
        if len(common) == 0:
            continue
        excess = total["daily_return"].loc[common] - aligned.loc[common]
        cum = excess.cumsum()
        rows.append({
            "benchmark_name": name,
            "benchmark_annual_return": aligned.loc[common].mean() * TRADING_DAYS_PER_YEAR,
            "excess_annual_return": excess.mean() * TRADING_DAYS_PER_YEAR,
            "excess_sharpe": sharpe(excess),
            "excess_max_dd": (cum - cum.cummax()).min(),
        })
    return total["daily_return"], total["long"], result_stats, pd.DataFrame(rows)
