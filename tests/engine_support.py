"""Small hand-made markets for the engine tests, and the reference version."""

from __future__ import annotations

import numpy as np
import pandas as pd

import engine_cases as cases
import reference_engine as reference

MARKET_NAMES = cases.MARKET_NAMES


def dates(n: int) -> list[str]:
    return [d.strftime("%Y%m%d") for d in pd.bdate_range("2024-01-01", periods=n)]


def frame(rows, index=None, columns=None, dtype=float) -> pd.DataFrame:
    values = np.asarray(rows, dtype=dtype)
    if values.ndim == 1:
        values = values[:, None]
    index = dates(values.shape[0]) if index is None else index
    columns = [f"{i:06d}" for i in range(values.shape[1])] if columns is None else columns
    return pd.DataFrame(values, index=index, columns=columns)


def market(n_days: int, n_stocks: int = 1, **given) -> dict[str, pd.DataFrame]:
    """The eight market matrices: everything tradable at 10.0 unless given."""
    defaults = {
        "can_buy_stock": (True, bool), "cant_sell_stock": (False, bool), "split_factor": (np.nan, float),
        "dividend_factor": (np.nan, float), "close_price": (10.0, float), "prev_close": (10.0, float),
        "buy_price": (10.0, float), "sell_price": (10.0, float),
    }
    out = {}
    for name in MARKET_NAMES:
        fill, dtype = defaults[name]
        values = given.get(name, np.full((n_days, n_stocks), fill))
        out[name] = frame(values, dtype=dtype)
    return out
