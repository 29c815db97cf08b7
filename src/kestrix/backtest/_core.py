"""Helpers of the backtest layer shared by the engine and the charts."""

from __future__ import annotations

import math
from typing import Any

import numpy as np
import pandas as pd

__all__ = ["_build_market_arrays", "safe_sharpe", "_with_datetime_index"]

# Fill values for cells a market matrix lacks on the weights' dates or
# stocks: such a stock can be neither bought nor sold, and its prices are
# unknown.
_MARKET_MATRICES = (
    ("can_buy_arr", False, bool),
    ("cant_sell_arr", True, bool),
    ("split_arr", np.nan, np.float64),
    ("dividend_arr", np.nan, np.float64),
    ("close_arr", np.nan, np.float64),
    ("prev_close_arr", np.nan, np.float64),
    ("buy_price_arr", np.nan, np.float64),
    ("sell_price_arr", np.nan, np.float64),
)

_RESULT_ORDER = (
    "prev_close_arr",
    "can_buy_arr",
    "cant_sell_arr",
    "close_arr",
    "buy_price_arr",
    "sell_price_arr",
    "split_arr",
    "dividend_arr",
)


def _label_positions(labels: pd.Index, wanted: pd.Index) -> slice | None:
    """The slice of ``labels`` that is exactly ``wanted``, or None.

    A slice keeps the matrix's memory: pandas hands out a view of a run of
    rows or columns, where reindexing would copy the whole matrix.
    """
    if labels.equals(wanted):
        return slice(None)
    if len(wanted) == 0 or len(wanted) > len(labels) or not labels.is_unique:
        return None
    # Where the first wanted label sits, then one comparison of the run that
    # starts there: cheaper than finding every label (the weights' traded
    # dates are usually a run of the market's dates).
    try:
        start = labels.get_loc(wanted[0])
    except (KeyError, TypeError, ValueError):
        return None
    if not isinstance(start, (int, np.integer)):
        return None
    start = int(start)
    stop = start + len(wanted)
    # The arrays, not the Indexes: slicing an Index whose lookup table is
    # built builds one for the slice too. Equal arrays (same dtype, same
    # values) are exactly what a label-by-label search would find.
    if stop > len(labels) or not labels.array[start:stop].equals(wanted.array):
        return None
    return slice(start, stop)


class _Positions:
    """``_label_positions`` of the matrices' labels, each computed once.

    The eight matrices usually share their row and column labels (the same
    Index objects, or equal ones); finding the weights' labels in them is
    most of the cost of a small backtest's alignment.
    """

    def __init__(self, wanted: pd.Index) -> None:
        self.wanted = wanted
        self._known: list[tuple[pd.Index, slice | None]] = []

    def __call__(self, labels: pd.Index) -> slice | None:
        for known, found in self._known:
            if known is labels:
                return found
        for known, found in self._known:
            if len(known) == len(labels) and known.equals(labels):
                self._known.append((labels, found))
                return found
        found = _label_positions(labels, self.wanted)
        self._known.append((labels, found))
        return found


def _aligned_array(matrix: Any, rows_of: _Positions, cols_of: _Positions, fill: Any, dtype: Any) -> np.ndarray:
    frame = matrix if isinstance(matrix, pd.DataFrame) else pd.DataFrame(matrix)
    rows = rows_of(frame.index)
    cols = cols_of(frame.columns)
    if rows is None or cols is None:
        return frame.reindex(index=rows_of.wanted, columns=cols_of.wanted, fill_value=fill).to_numpy(dtype=dtype)
    # For a frame of one dtype this is a read-only view of its values, not a
    # copy, and slicing it keeps it one.
    values = frame.to_numpy(dtype=dtype)
    if rows == slice(None) and cols == slice(None):
        return values
    if values.flags.writeable:
        # A converted copy of the whole matrix: convert only the part needed.
        del values
        return frame.iloc[rows, cols].to_numpy(dtype=dtype)
    return values[rows, cols]


def _build_market_arrays(
    dates: Any,
    columns: Any,
    can_buy_stock: Any,
    cant_sell_stock: Any,
    split_factor: Any,
    dividend_factor: Any,
    close_price: Any,
    prev_close: Any,
    buy_price: Any,
    sell_price: Any,
) -> dict[str, np.ndarray]:
    """Align the eight market matrices to ``dates`` x ``columns`` as 2-D arrays.

    Missing cells become: ``can_buy`` False, ``cant_sell`` True (a stock
    without data is not traded) and NaN for the float matrices. A matrix of
    one dtype whose labels are already exactly ``dates`` and ``columns``, or
    hold them as one unbroken run of rows and of columns, is not copied: its
    array is a read-only view of the matrix.
    """
    rows_of = _Positions(dates if isinstance(dates, pd.Index) else pd.Index(dates))
    cols_of = _Positions(columns if isinstance(columns, pd.Index) else pd.Index(columns))
    matrices = (can_buy_stock, cant_sell_stock, split_factor, dividend_factor,
                close_price, prev_close, buy_price, sell_price)
    arrays = {
        name: _aligned_array(matrix, rows_of, cols_of, fill, dtype)
        for (name, fill, dtype), matrix in zip(_MARKET_MATRICES, matrices)
    }
    return {name: arrays[name] for name in _RESULT_ORDER}


# Below this magnitude neither the squares nor their sum can overflow, so
# the deviation needs no floating-point error guard (whose setup costs more
# than the arithmetic on a year of returns).
_NO_OVERFLOW = 1e100


def _mean_and_std(values: np.ndarray) -> tuple[float, float]:
    """NumPy's mean and std(ddof=1), the same operations in the same order."""
    n = values.size
    mean = np.add.reduce(values) / n
    deviation = values - mean
    np.multiply(deviation, deviation, out=deviation)
    return float(mean), math.sqrt(float(np.add.reduce(deviation) / (n - 1)))


def safe_sharpe(returns: pd.Series, periods: int = 252) -> float:
    """Annualised Sharpe ratio of daily returns, without a risk-free rate.

    sharpe = mean(r) / std(r, ddof=1) * sqrt(periods)

    NaN values are ignored. The result is NaN, never an exception, when fewer
    than two values remain, when they are all equal, when the standard
    deviation is zero or not finite, or when the mean is not finite.
    """
    if isinstance(returns, pd.Series) and returns.dtype == np.float64:
        values = returns.to_numpy()
    else:
        values = np.asarray(pd.Series(returns, dtype="float64").to_numpy(), dtype=np.float64)
    values = values[~np.isnan(values)]
    # All values equal: the computed deviation of such a series is often not
    # 0 but a rounding residue (about 2e-19 for 0.001 on each of 20 days),
    # which would turn the ratio into a huge number instead of NaN.
    if values.size < 2:
        return float("nan")
    low, high = values.min(), values.max()
    if low == high:
        return float("nan")
    if -_NO_OVERFLOW < low and high < _NO_OVERFLOW:
        mean, std = _mean_and_std(values)
    else:
        with np.errstate(all="ignore"):
            mean, std = _mean_and_std(values)
    if not (math.isfinite(mean) and math.isfinite(std)) or std == 0.0:
        return float("nan")
    return float(mean / std * math.sqrt(periods))


def _with_datetime_index(frame: pd.DataFrame) -> pd.DataFrame:
    """A new frame with the same rows and columns, indexed by a DatetimeIndex.

    Labels of eight digits are read as YYYYMMDD; other labels go through
    pandas' own date parsing. The argument is left unchanged.
    """
    out = frame.copy(deep=False)
    index = frame.index
    if not isinstance(index, pd.DatetimeIndex):
        text = pd.Index([str(label) for label in index], dtype="object")
        if len(text) and all(len(t) == 8 and t.isdigit() for t in text):
            index = pd.DatetimeIndex(pd.to_datetime(text, format="%Y%m%d"))
        else:
            index = pd.DatetimeIndex(pd.to_datetime(text))
    out.index = index
    return out
