"""The backtest's whole-lot daily loop written as a numba loop: the speed
anchor of bench_engine.py.

Each stock is taken in turn: its weights are smoothed (pandas' fixed-window
rolling mean, step for step, so the values agree bit for bit) into one
column-long buffer, and the stock then trades towards its whole-lot targets
day by day. Each day's five sums live in one small array and receive the
stocks in column order, as a day-by-day loop over all stocks would add them,
so the daily returns agree bit for bit with the engine's. A stock that
neither holds shares nor has a weight on a day adds only zeros and is passed
over, unless that day's dividend is infinite (0 shares times an infinite
dividend is NaN).

Which smoothed rows carry a weight decides the traded dates, so a first pass
smooths the columns until every row is known to carry one (or all columns
are done). Weights whose smoothed rows pandas would drop (a window with an
infinity in every column) are outside what this loop handles.

Needs the `bench` extra (numba).
"""

from __future__ import annotations

import math

import numpy as np
from numba import njit


@njit(cache=True, inline="always", error_model="numpy")
def _filled(v):
    # fillna(0.0), then the rolling mean's reading: infinities are missing.
    if v != v:
        return 0.0
    if math.isinf(v):
        return np.nan
    return v


@njit(cache=True, error_model="numpy")
def _smooth_column(weights, c, window, out):
    """Smoothed weights of column c into out (rows - window + 1 values):
    the rolling mean with 0 replaced by NaN."""
    rows = weights.shape[0]
    nobs = 0
    neg_ct = 0
    same_run = 0
    total = 0.0
    comp_add = 0.0
    comp_remove = 0.0
    prev = _filled(weights[0, c])
    for r in range(rows):
        if r >= window:
            v = _filled(weights[r - window, c])
            if v == v:
                nobs -= 1
                y = -v - comp_remove
                t = total + y
                comp_remove = t - total - y
                total = t
                if math.copysign(1.0, v) < 0.0:
                    neg_ct -= 1
        v = _filled(weights[r, c])
        if v == v:
            nobs += 1
            y = v - comp_add
            t = total + y
            comp_add = t - total - y
            total = t
            if math.copysign(1.0, v) < 0.0:
                neg_ct += 1
            if v == prev:
                same_run += 1
            else:
                same_run = 1
            prev = v
        if r + 1 >= window:
            m = np.nan
            if nobs >= window and nobs > 0:
                m = total / nobs
                if same_run >= nobs:
                    m = prev
                elif neg_ct == 0 and m < 0.0:
                    m = 0.0
                elif neg_ct == nobs and m > 0.0:
                    m = 0.0
            out[r + 1 - window] = m if m != 0.0 else np.nan


@njit(cache=True, error_model="numpy")
def _rows_with_weight(weights, window):
    rows, cols = weights.shape
    out_rows = rows - window + 1
    has_weight = np.zeros(out_rows, dtype=np.bool_)
    missing = out_rows
    column = np.empty(out_rows)
    for c in range(cols):
        if missing == 0:
            break
        _smooth_column(weights, c, window, column)
        for k in range(out_rows):
            if not has_weight[k] and column[k] == column[k]:
                has_weight[k] = True
                missing -= 1
    return has_weight


@njit(cache=True, inline="always", error_model="numpy")
def _nan_zero(v):
    return 0.0 if v != v else v


_BIG = np.finfo(np.float64).max


@njit(cache=True, error_model="numpy")
def _trade(weight, held, prev, can_buy, cant_sell, close, buy_price, sell_price, split, dividend, total_money,
           lot_size, buy_factor, sell_factor):
    """One stock on one day: the new holding and the five products."""
    raw_target = (total_money * weight) / (prev * lot_size)
    target = 0.0
    if math.isfinite(weight) and math.isfinite(prev) and prev > 0:
        target = math.floor(raw_target) * lot_size
    diff = target - held
    real_buy = diff if (diff > 0 and can_buy) else 0.0
    sell = -diff if (diff < 0 and not cant_sell) else 0.0
    hold = held - sell
    split_eff = 1.0 if split != split else split
    dividend_eff = 0.0 if dividend != dividend else dividend
    buy_coeff = min(max(_nan_zero(close - buy_price * buy_factor), -_BIG), _BIG)
    hold_coeff = min(max(_nan_zero(split_eff * close - prev), -_BIG), _BIG)
    sell_coeff = min(max(_nan_zero(split_eff * sell_price * sell_factor - prev), -_BIG), _BIG)
    return (hold + real_buy, real_buy * buy_coeff, hold * hold_coeff, hold * dividend_eff, sell * sell_coeff,
            sell * dividend_eff)


@njit(cache=True, error_model="numpy")
def _daily_cash(weights, window, day_of_row, n_days, prev_close, can_buy, cant_sell, close, buy_price,
                sell_price, split, dividend, total_money, fee, rule_fee, lot_size):
    rows, n_stocks = weights.shape
    out_rows = rows - window + 1
    buy_factor = 1.0 + fee
    sell_factor = (1.0 - fee) - rule_fee
    sums = np.zeros((n_days, 5))
    column = np.empty(out_rows)
    for s in range(n_stocks):
        _smooth_column(weights, s, window, column)
        held = 0.0
        for k in range(out_rows):
            i = day_of_row[k]
            if i < 0:
                continue
            weight = column[k]
            dividend_raw = dividend[i, s]
            if weight != weight and held == 0.0 and not math.isinf(dividend_raw):
                continue
            held, p0, p1, p2, p3, p4 = _trade(weight, held, prev_close[i, s], can_buy[i, s], cant_sell[i, s],
                                              close[i, s], buy_price[i, s], sell_price[i, s], split[i, s],
                                              dividend_raw, total_money, lot_size, buy_factor, sell_factor)
            sums[i, 0] += p0
            sums[i, 1] += p1
            sums[i, 2] += p2
            sums[i, 3] += p3
            sums[i, 4] += p4
    daily = np.empty(n_days)
    for i in range(n_days):
        daily[i] = ((((sums[i, 0] + sums[i, 1]) + sums[i, 2]) + sums[i, 3]) + sums[i, 4]) / total_money
    return daily


@njit(cache=True, error_model="numpy")
def _daily_cash_by_day(weights, window, prev_close, can_buy, cant_sell, close, buy_price, sell_price, split,
                       dividend, total_money, fee, rule_fee, lot_size):
    """The same loop for weights laid out date by date: every stock's rolling
    mean moves one row, then the day trades. Returns the daily returns and
    the weight rows of their dates."""
    rows, n_stocks = weights.shape
    out_rows = rows - window + 1
    buy_factor = 1.0 + fee
    sell_factor = (1.0 - fee) - rule_fee
    nobs = np.zeros(n_stocks, dtype=np.int64)
    neg_ct = np.zeros(n_stocks, dtype=np.int64)
    same_run = np.zeros(n_stocks, dtype=np.int64)
    total = np.zeros(n_stocks)
    comp_add = np.zeros(n_stocks)
    comp_remove = np.zeros(n_stocks)
    prev = np.empty(n_stocks)
    for s in range(n_stocks):
        prev[s] = _filled(weights[0, s])
    smoothed = np.empty(n_stocks)
    held = np.zeros(n_stocks)
    daily = np.empty(max(out_rows - 1, 0))
    dates = np.empty(max(out_rows - 1, 0), dtype=np.int64)
    n_days = 0
    for r in range(rows):
        any_weight = False
        for s in range(n_stocks):
            if r >= window:
                v = _filled(weights[r - window, s])
                if v == v:
                    nobs[s] -= 1
                    y = -v - comp_remove[s]
                    t = total[s] + y
                    comp_remove[s] = t - total[s] - y
                    total[s] = t
                    if math.copysign(1.0, v) < 0.0:
                        neg_ct[s] -= 1
            v = _filled(weights[r, s])
            if v == v:
                nobs[s] += 1
                y = v - comp_add[s]
                t = total[s] + y
                comp_add[s] = t - total[s] - y
                total[s] = t
                if math.copysign(1.0, v) < 0.0:
                    neg_ct[s] += 1
                if v == prev[s]:
                    same_run[s] += 1
                else:
                    same_run[s] = 1
                prev[s] = v
            m = np.nan
            if nobs[s] >= window and nobs[s] > 0:
                m = total[s] / nobs[s]
                if same_run[s] >= nobs[s]:
                    m = prev[s]
                elif neg_ct[s] == 0 and m < 0.0:
                    m = 0.0
                elif neg_ct[s] == nobs[s] and m > 0.0:
                    m = 0.0
            smoothed[s] = m if m != 0.0 else np.nan
            any_weight = any_weight or smoothed[s] == smoothed[s]
        # Smoothed row r - window + 1 trades on the next row's date.
        if r + 1 < window or r + 1 >= rows or not any_weight:
            continue
        i = r + 1
        s0 = s1 = s2 = s3 = s4 = 0.0
        for s in range(n_stocks):
            weight = smoothed[s]
            dividend_raw = dividend[i, s]
            if weight != weight and held[s] == 0.0 and not math.isinf(dividend_raw):
                continue
            held[s], p0, p1, p2, p3, p4 = _trade(weight, held[s], prev_close[i, s], can_buy[i, s],
                                                 cant_sell[i, s], close[i, s], buy_price[i, s], sell_price[i, s],
                                                 split[i, s], dividend_raw, total_money, lot_size, buy_factor,
                                                 sell_factor)
            s0 += p0
            s1 += p1
            s2 += p2
            s3 += p3
            s4 += p4
        daily[n_days] = ((((s0 + s1) + s2) + s3) + s4) / total_money
        dates[n_days] = i
        n_days += 1
    return daily[:n_days], dates[:n_days]


def daily_returns(weights, window, markets, total_money=1e8, fee=0.0001, rule_fee=0.0005, lot_size=200):
    """Daily returns of the smoothed `weights` (a dates x stocks array,
    window >= 2) and the row positions of their dates.

    `markets` holds the eight market arrays under the keys of
    _build_market_arrays, with the same rows and columns as `weights`.
    Weights laid out stock by stock are walked stock by stock, others date by
    date.
    """
    money, fee, rule_fee, lot_size = float(total_money), float(fee), float(rule_fee), float(lot_size)
    m = markets
    if not weights.flags.f_contiguous:
        return _daily_cash_by_day(weights, window, m["prev_close_arr"], m["can_buy_arr"], m["cant_sell_arr"],
                                  m["close_arr"], m["buy_price_arr"], m["sell_price_arr"], m["split_arr"],
                                  m["dividend_arr"], money, fee, rule_fee, lot_size)
    has_weight = _rows_with_weight(weights, window)
    traded = np.flatnonzero(has_weight[:-1])
    day_of_row = np.full(has_weight.size, -1, dtype=np.int64)
    day_of_row[traded] = np.arange(traded.size)
    # Smoothed row k stands at weight row k + window - 1 and trades on the
    # date of the next row.
    dates = traded + window
    if traded.size == has_weight.size - 1:
        m = {key: value[window:] for key, value in markets.items()}
    else:
        m = {key: value[dates] for key, value in markets.items()}
    daily = _daily_cash(weights, window, day_of_row, traded.size, m["prev_close_arr"], m["can_buy_arr"],
                        m["cant_sell_arr"], m["close_arr"], m["buy_price_arr"], m["sell_price_arr"], m["split_arr"],
                        m["dividend_arr"], money, fee, rule_fee, lot_size)
    return daily, dates
