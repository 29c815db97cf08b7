import math

import numpy as np
import pandas as pd
import pytest

from kestrix.backtest._core import _build_market_arrays, _with_datetime_index, safe_sharpe
from engine_support import MARKET_NAMES, dates, market

KEYS = ["prev_close_arr", "can_buy_arr", "cant_sell_arr", "close_arr", "buy_price_arr", "sell_price_arr",
        "split_arr", "dividend_arr"]
SOURCE = {"prev_close_arr": "prev_close", "can_buy_arr": "can_buy_stock", "cant_sell_arr": "cant_sell_stock",
          "close_arr": "close_price", "buy_price_arr": "buy_price", "sell_price_arr": "sell_price",
          "split_arr": "split_factor", "dividend_arr": "dividend_factor"}


def big_market(layout):
    mk = market(6, 3, close_price=np.arange(18.0).reshape(6, 3))
    return {k: pd.DataFrame(np.asarray(v.to_numpy(), order=layout), index=v.index, columns=v.columns, copy=False)
            for k, v in mk.items()}


@pytest.mark.parametrize("layout", ["C", "F"])
@pytest.mark.parametrize("rows,cols", [(slice(None), slice(None)), (slice(1, None), slice(None)),
                                       (slice(2, 4), slice(1, 3))])
def test_aligned_matrices_are_not_copied(layout, rows, cols):
    mk = big_market(layout)
    index, columns = mk["close_price"].index[rows], mk["close_price"].columns[cols]
    arrays = _build_market_arrays(index, columns, *[mk[n] for n in MARKET_NAMES])
    assert list(arrays) == KEYS
    for key, array in arrays.items():
        source = mk[SOURCE[key]]
        assert np.shares_memory(array, source.to_numpy()), key
        assert np.array_equal(array, source.to_numpy()[rows, cols], equal_nan=True)
    assert arrays["can_buy_arr"].dtype == bool and arrays["close_arr"].dtype == np.float64


@pytest.mark.parametrize("wanted", [
    lambda labels: labels[[1, 3]],                 # the first label found, then a gap
    lambda labels: labels[[2, 1]],                 # reordered
    lambda labels: labels[3:].append(pd.Index(["20990101"])),  # runs past the end
    lambda labels: labels[1:4].astype(object),     # the same run, another dtype
    lambda labels: pd.Index([pd.NA, labels[0]], dtype=labels.dtype),
])
def test_dates_that_are_not_a_run_of_the_matrix_are_reindexed(wanted):
    mk = big_market("F")
    index = wanted(mk["close_price"].index)
    arrays = _build_market_arrays(index, mk["close_price"].columns, *[mk[n] for n in MARKET_NAMES])
    fills = {"can_buy_arr": False, "cant_sell_arr": True}
    for key, array in arrays.items():
        expected = mk[SOURCE[key]].reindex(index=index, fill_value=fills.get(key, np.nan)).to_numpy()
        assert array.dtype == expected.dtype and np.array_equal(array, expected, equal_nan=True), key


def test_misaligned_matrices_are_filled():
    mk = market(3, 2)
    index = [dates(3)[2], "20990101", dates(3)[0]]
    columns = ["000001", "ZZZ"]
    arrays = _build_market_arrays(index, columns, *[mk[n] for n in MARKET_NAMES])
    assert arrays["close_arr"].shape == (3, 2)
    assert arrays["close_arr"][0, 0] == 10.0 and np.isnan(arrays["close_arr"][1, 0])
    assert np.isnan(arrays["close_arr"][0, 1])
    assert not arrays["can_buy_arr"][1, 0] and arrays["cant_sell_arr"][0, 1]


def test_each_matrix_is_aligned_by_its_own_labels():
    # matrices with equal, reordered and other labels in one call
    mk = market(5, 3, close_price=np.arange(15.0).reshape(5, 3), prev_close=np.arange(15.0).reshape(5, 3) + 0.5)
    mk["close_price"] = mk["close_price"].iloc[::-1]
    mk["prev_close"] = mk["prev_close"].iloc[:, ::-1]
    mk["buy_price"] = mk["buy_price"].set_axis(dates(6)[1:])
    index, columns = pd.Index(dates(5)[1:4]), mk["sell_price"].columns[:2]
    arrays = _build_market_arrays(index, columns, *[mk[n] for n in MARKET_NAMES])
    for key, array in arrays.items():
        expected = mk[SOURCE[key]].reindex(index=index, columns=columns).to_numpy()
        assert np.array_equal(array, expected.astype(array.dtype) if key.startswith("can") else expected,
                              equal_nan=True), key


@pytest.mark.parametrize("values", [[], [0.01], [0.02, 0.02, 0.02], [np.nan, 0.01], [0.01, np.inf]])
def test_safe_sharpe_undefined_cases_are_nan(values):
    assert math.isnan(safe_sharpe(pd.Series(values, dtype=float), periods=252))


@pytest.mark.parametrize("value", [0.001, 0.0005, -0.0003, 0.1, 1e-8, 0.0, 3.0])
@pytest.mark.parametrize("length", [2, 3, 20, 252, 1000])
def test_safe_sharpe_of_a_constant_series_is_nan(value, length):
    # Many of these leave a rounding residue, not 0, as the deviation.
    assert math.isnan(safe_sharpe(pd.Series([value] * length), periods=252))
    assert math.isnan(safe_sharpe(pd.Series([value] * length + [np.nan])))


@pytest.mark.parametrize("values", [[0.001] * 19 + [0.0011], [0.0005, 0.0005 + 1e-12], [0.01, -0.01]])
def test_safe_sharpe_of_a_nearly_constant_series_is_a_number(values):
    r = pd.Series(values)
    assert safe_sharpe(r, periods=252) == pytest.approx(r.mean() / r.std(ddof=1) * math.sqrt(252))


def test_safe_sharpe_formula_and_default_periods():
    r = pd.Series([0.01, -0.02, 0.03, 0.005])
    expected = r.mean() / r.std(ddof=1) * math.sqrt(252)
    assert safe_sharpe(r) == pytest.approx(expected) and safe_sharpe(r, periods=252) == pytest.approx(expected)
    assert type(safe_sharpe(r)) is float


@pytest.mark.parametrize("scale", [0.01, 1e-9, 1e90, 1e200])
@pytest.mark.parametrize("n", [2, 7, 252, 2520])
def test_safe_sharpe_equals_numpy_mean_and_std_bit_for_bit(scale, n):
    values = np.random.default_rng(n).normal(0.3, 1.0, n) * scale
    with np.errstate(all="ignore"):
        mean, std = values.mean(), values.std(ddof=1)
    got = safe_sharpe(pd.Series(values), periods=252)
    if np.isfinite(mean) and np.isfinite(std):
        assert got == float(mean / std * math.sqrt(252))
    else:  # the squares overflow
        assert scale == 1e200 and math.isnan(got)


def test_with_datetime_index_keeps_rows_and_argument():
    frame = pd.DataFrame({"long": [1.0, 1.1]}, index=["20240105", "20240108"])
    out = _with_datetime_index(frame)
    assert isinstance(out.index, pd.DatetimeIndex) and list(out.index.strftime("%Y-%m-%d")) == [
        "2024-01-05", "2024-01-08"]
    assert list(frame.index) == ["20240105", "20240108"] and out["long"].tolist() == [1.0, 1.1]
    assert _with_datetime_index(frame.iloc[:0]).empty
