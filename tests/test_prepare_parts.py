"""The builder's parts: name lists, date forms, table-to-matrix conversion,
benchmark series, membership masks, derived matrices and the payload."""

import numpy as np
import pandas as pd
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from kestrix.backtest import _prepare
from kestrix.backtest._prepare import (
    BASE_MATRIX_DTYPE,
    COMPONENT_FACTOR_NAMES,
    GroupPreparedDataBuilder,
    build_matrix_dtype,
    get_component_factor_names,
    parse_name_list,
    series_to_yyyymmdd,
)
from prepare_market import COMPONENTS, market  # noqa: F401

NAN = np.nan
Str = type("Str", (str,), {})


@pytest.fixture
def builder():
    return GroupPreparedDataBuilder("20240102", "20240110")


def same(matrix, expected):
    np.testing.assert_array_equal(np.asarray(matrix, dtype=float), np.array(expected, dtype=float))


def frame(values, index=("20240102", "20240103", "20240104"), columns=("000001", "000002")):
    return pd.DataFrame(np.asarray(values, dtype=float), index=pd.Index(list(index), name="DataDate"), columns=list(columns))


# -- constants and name lists ---------------------------------------------------


def test_module_body():
    assert _prepare.__file__.endswith(".so")
    assert _prepare.PathLike == _prepare.Union[str, _prepare.Path]
    assert (_prepare.FLOAT_STORAGE_DTYPE, _prepare.BOOL_STORAGE_DTYPE) == ("float64", "bool")
    assert (_prepare.TAIL_RELOAD_ROWS, _prepare.PREPARED_DATA_VERSION) == (2, 1)
    assert list(_prepare.BENCHMARK_INDEX_CODES.items()) == [
        ("000852", "000852.XSHG"), ("000300", "000300.XSHG"), ("000905", "000905.XSHG")
    ]
    assert _prepare.BUILD_INPUT_NAMES == _prepare.REQUIRED_FACTOR_NAMES + _prepare.OPTIONAL_FACTOR_NAMES
    assert COMPONENT_FACTOR_NAMES == COMPONENTS
    assert [k for k, v in BASE_MATRIX_DTYPE.items() if v == "bool"] == ["can_buy_stock", "cant_sell_stock"]
    assert len(BASE_MATRIX_DTYPE) == 12 and list(BASE_MATRIX_DTYPE)[-1] == "forward_return_rank_cache"
    assert _prepare.BinaryPreparedDataStore.__bases__ == (_prepare.BinaryPreparedDataStoreBase,)
    assert GroupPreparedDataBuilder.__bases__ == (object,)


@pytest.mark.parametrize(
    "raw, expected",
    [
        (None, []),
        ("", []),
        ("a, b；c", ["a", "b", "c"]),
        ("a，，b;c\n", ["a", "b", "c"]),
        ("one name\tx|y", ["one name\tx|y"]),
        ("a\r\nb", ["a", "b"]),
        (Str("x，y"), ["x", "y"]),
        (["a", " b "], ["a", "b"]),
        (["a,b", "a,b"], ["a,b", "a,b"]),
        ([1, None, "  ", Str(" s ")], ["1", "None", "s"]),
        (("t",), ["t"]),
        ({"k": 1}, ["k"]),
        ((n for n in ["g"]), ["g"]),
    ],
)
def test_parse_name_list(raw, expected):
    result = parse_name_list(raw)
    assert result == expected and all(type(n) is str for n in result)


def test_parse_name_list_refuses_what_is_not_iterable():
    with pytest.raises(TypeError):
        parse_name_list(5)


def test_component_names_are_new_lists():
    first, second = get_component_factor_names(), get_component_factor_names()
    assert first == second == COMPONENT_FACTOR_NAMES and first is not second
    first.append("x")
    assert get_component_factor_names() == COMPONENT_FACTOR_NAMES


@pytest.mark.parametrize(
    "names, extra",
    [
        ((), ["component__" + n for n in COMPONENTS]),
        ((None,), ["component__" + n for n in COMPONENTS]),
        (([],), []),
        (([" a b ", "a b", "a/b"],), ["component__a_b"]),
    ],
)
def test_build_matrix_dtype(names, extra):
    result = build_matrix_dtype(*names)
    assert list(result) == [*BASE_MATRIX_DTYPE, *extra]
    assert all(result[k] == "float64" for k in extra)
    result["close_price"] = "x"
    assert BASE_MATRIX_DTYPE["close_price"] == "float64"


def test_build_matrix_dtype_refuses_a_tuple():
    with pytest.raises(TypeError, match="component_names"):
        build_matrix_dtype(("a",))


# -- construction and date forms ------------------------------------------------


@pytest.mark.parametrize(
    "start, end, attrs",
    [
        ("2024-01-02", "20240110", ("20240102", "20240110", "20240102", "20240110")),
        ("  ", "20240110", (None, "20240110", None, "20240110")),
        ("2024010", "20240110", ("20240100", "20240110", "20240100", "20240110")),
    ],
)
def test_builder_range(start, end, attrs):
    b = GroupPreparedDataBuilder(start, end_date=end)
    assert (b.default_start, b.end_date, b._ddb_start, b._ddb_end) == attrs


@pytest.mark.parametrize("args", [(None, "20240101"), ("20240101", 20240101), (Str("20240101"), "20240101")])
def test_builder_refuses_other_types(args):
    with pytest.raises(TypeError):
        GroupPreparedDataBuilder(*args)


@pytest.mark.parametrize(
    "value, expected", [(None, None), (2024010, "20240100"), ("2024a10", "2024a10"), ("2024 10", "2024 10"), ("20240101", "20240101")]
)
def test_ddb_date(value, expected):
    assert GroupPreparedDataBuilder._normalize_ddb_backtest_date(value) == expected


@pytest.mark.parametrize("value, expected", [("20240101", "2024-01-01"), (None, None), ("", None), ("   ", None)])
def test_factor_date(value, expected):
    assert GroupPreparedDataBuilder._kx_factor_date(value) == expected


@pytest.mark.parametrize("value, error", [("20240100", ValueError), (20240101, TypeError)])
def test_factor_date_failures(value, error):
    with pytest.raises(error):
        GroupPreparedDataBuilder._kx_factor_date(value)


def test_empty_like():
    reference = frame([[1, 2]] * 3)
    filled = GroupPreparedDataBuilder._empty_like(reference)
    assert filled.isna().all().all() and filled.dtypes.eq("float64").all()
    assert filled.index.equals(reference.index) and filled.index.name == "DataDate"
    assert GroupPreparedDataBuilder._empty_like(reference, fill_value=0).eq(0).all().all()
    no_rows = GroupPreparedDataBuilder._empty_like(reference.iloc[:0])
    assert len(no_rows) == 0 and list(no_rows.columns) == ["000001", "000002"]


def test_series_to_yyyymmdd():
    by_series = series_to_yyyymmdd(pd.Series(["2024-01-02", "bad", "2024-01-04"], index=[5, 6, 7]))
    assert list(by_series.index) == [5, 6, 7]
    assert by_series[5] == "20240102" and pd.isna(by_series[6])
    assert list(series_to_yyyymmdd(pd.to_datetime(["2024-01-02"]))) == ["20240102"]
    assert list(series_to_yyyymmdd(pd.Timestamp("2024-03-04"))) == ["20240304"]


# Texts of mixed forms are parsed one by one, and pandas says so with its
# UserWarning, for the code and for the reference alike.
@pytest.mark.filterwarnings("ignore:Could not infer format:UserWarning")
@pytest.mark.parametrize(
    "values",
    [
        pd.Series(["2024-01-02", "bad", None, "2024-01-02", "1969-12-31", "2024-02-30"], index=[5, 6, 7, 8, 9, 3], name="d"),
        pd.Series(["2024-01-02", "bad", None, "2024-01-02"], dtype=object),
        pd.Series(["20240102", "20231231"], dtype="str"),
        pd.Series(["2024-01-02", None, "2024-01-02"], dtype="string[pyarrow]"),
        pd.Series(["2024-01-02", None], dtype="string[python]"),
        pd.Series([], dtype="str"),
        pd.Series([None, None], dtype="str"),
        pd.Series(["2024-01-02 10:00+08:00", "2024-01-03 23:00+08:00"]),
        pd.Series(pd.to_datetime(["2024-01-02"]).tz_localize("Asia/Shanghai")),
        pd.Series(pd.to_datetime(["1969-12-31 23:59:59", None, "1900-03-01 00:00:00", "2024-01-02 12:00:00"]).as_unit("s")),
        pd.Series(["2024-01-02", "2024-01-03 10:00", "2024-01-02"], dtype="str"),
        pd.Series(pd.to_datetime(["2024-01-02 23:59:59.999999999", "1969-12-31 23:59:59.999999999"])),
        pd.Series([20240102, 20240103]),
        pd.Series(["0900-01-01", "2024-01-01"], dtype=object),
        ["2024-01-02", "x"],
        pd.DatetimeIndex(["2024-01-02", None], name="n"),
        pd.Timestamp("2024-03-04"),
        np.array(["2024-01-02", "2024-02-30"]),
    ],
)
def test_date_text_equals_pandas_formatting(values):
    parsed = pd.to_datetime(values, errors="coerce")
    expected = (parsed if isinstance(parsed, pd.Series) else pd.Series(parsed)).dt.strftime("%Y%m%d")
    pd.testing.assert_series_equal(series_to_yyyymmdd(values), expected)


# -- table to matrices ------------------------------------------------------------


def narrow(rows, factor_column="factor"):
    columns = ["date", "ukey", "value"] + ([factor_column] if factor_column else [])
    return pd.DataFrame(rows, columns=columns)


@pytest.mark.parametrize("table", [None, narrow([]), pd.DataFrame({"other": []})])
def test_no_rows_gives_empty_matrices(builder, table):
    result = builder._kx_factors_to_matrices(table, ["a", "b"])
    assert list(result) == ["a", "b"] and all(m.shape == (0, 0) for m in result.values())


def test_narrow_table(builder):
    table = narrow(
        [
            ("2024-01-03", "000001.SZ", 1.0, "a"),
            ("2024-01-02", "000001.XSHE", 2.0, "a"),  # same code by its first six characters
            ("2024-01-02", "000001.SZ", 3.0, "a"),  # the later row with a value wins
            ("2024-01-02", "000001.SZ", None, "a"),  # a later row without a value does not
            ("2024-01-02", "600000.SH", "word", "a"),  # not a number: dropped
            ("not a date", "600000.SH", 4.0, "a"),  # no date: dropped
            ("2024-01-02", "600000.SH", 5.0, "b"),
            ("2024-01-02", "600000.SH", 6.0, "not asked"),
        ],
        factor_column="factor_name",
    )
    before = table.copy()
    result = builder._kx_factors_to_matrices(table, ["a", "b", "c"])
    pd.testing.assert_frame_equal(table, before)
    a = result["a"]
    assert list(a.index) == ["20240102", "20240103"] and a.index.name == "DataDate"
    assert list(a.columns) == ["000001"] and a.columns.name is None
    assert a["000001"].tolist() == [3.0, 1.0]
    assert result["b"].loc["20240102", "600000"] == 5.0
    assert result["c"].shape == (0, 0)


@pytest.mark.parametrize("names, rows", [(["a"], 1), (["a", "b"], 0)])
def test_narrow_table_without_a_factor_column(builder, names, rows):
    result = builder._kx_factors_to_matrices(narrow([("2024-01-02", "000001", 1.0)], None), names)
    assert len(result["a"]) == rows


def test_wide_table_and_value_column(builder):
    wide = pd.DataFrame({"DataDate": ["20240102"], "ukey": ["000001.SZ"], "a": ["7"], "b": [8.0]})
    result = builder._kx_factors_to_matrices(wide, ["a", "c"])
    assert result["a"].loc["20240102", "000001"] == 7.0 and result["c"].shape == (0, 0)
    # A value column makes the table narrow even beside factor-named columns.
    with_value = wide.assign(value=[1.0], factor=["a"])
    assert builder._kx_factors_to_matrices(with_value, ["a"])["a"].iloc[0, 0] == 1.0


@pytest.mark.parametrize("table", [pd.DataFrame({"date": ["2024-01-02"], "value": [1.0]}), pd.DataFrame({"ukey": ["x"], "value": [1.0]})])
def test_table_without_code_or_date(builder, table):
    with pytest.raises(KeyError, match="因子查询返回结果缺少 ukey/date 列"):
        builder._kx_factors_to_matrices(table, ["a"])


def test_choosers_use_a_batch_without_queries(builder):
    reference = frame([[1, 1]] * 3)
    unsorted = frame([[1, 2], [3, 4]], index=("20240103", "20240102"))
    batch = {"a": unsorted, "empty": pd.DataFrame()}
    assert list(builder._read_or_empty("a", reference, batch)["000001"]) == [3.0, 1.0]
    assert builder._read_or_empty("empty", reference, batch=batch).isna().all().all()
    assert builder._read_or_empty("absent", reference, batch).shape == (3, 2)
    assert list(builder._batch_or_read(batch, "a").index) == ["20240102", "20240103"]
    with pytest.raises(TypeError):
        builder._batch_or_read(None, "a")
    assert builder._read_normal_factor_batch([" ", ""]) == {}


def test_choosers_read_alone_what_a_batch_lacks(builder, market):
    reference = frame([[1, 1]] * 3)
    assert builder._batch_or_read({"Close": pd.DataFrame()}, "Close").shape == (7, 4)
    assert builder._read_or_empty("Open", reference, None).shape == (7, 4)
    assert market.factor_queries() == [["Close"], ["Open"]]
    result = builder._read_normal_factor_batch([" Close ", "", "Open"])
    assert market.factor_queries()[-1] == ["Close", "Open"] and list(result) == ["Close", "Open"]


# -- membership masks ---------------------------------------------------------------


def test_membership_masks(builder, market):
    values = frame([[1, 2.5], [-1, 0], [NAN, np.inf]], index=("20240104", "20240102", "20240103"))
    zeros = frame([[0, 0]] * 3)
    masks = builder._component_matrices(["x", "zeros", COMPONENTS[0]], batch={"x": values, "zeros": zeros})
    assert list(masks) == ["x", "zeros", COMPONENTS[0]]
    x = masks["x"]
    assert list(x.index) == ["20240102", "20240103", "20240104"] and x.dtypes.eq("float64").all()
    same(x, [[1.0, NAN], [NAN, NAN], [1.0, 1.0]])
    assert masks["zeros"].isna().all().all() and masks["zeros"].shape == (3, 2)
    assert market.factor_queries() == [[COMPONENTS[0]]]
    assert builder._component_matrices([]) == {}


@pytest.mark.parametrize(
    "cut",
    [
        lambda m: m,
        lambda m: m.iloc[:1, ::2],
        lambda m: m.iloc[::2, :1],
        lambda m: m.iloc[::-1, ::-2],
        lambda m: m.iloc[1:, 1:],
        lambda m: m.T,
        lambda m: m.astype("int64"),
    ],
)
def test_membership_mask_of_any_layout(builder, cut):
    values = np.array([[1, 0, 3, np.inf, 5], [0, 7, np.nan, 9, -1], [11, 12, 0, 14, 15], [16, 0, 18, 19, 20]])
    full = pd.DataFrame(np.nan_to_num(values, nan=0, posinf=0), index=list("abcd"), columns=list("vwxyz"))
    matrix = cut(full)
    mask = builder._component_matrices(["m"], batch={"m": matrix})["m"]
    expected = matrix.where(matrix.ne(0)).notna().astype(float).where(matrix.ne(0)).sort_index()
    pd.testing.assert_frame_equal(mask, expected)


def test_membership_mask_leaves_out_a_read_lost_on_the_network(builder, market):
    market.reset_singles = {COMPONENTS[0]: 0}
    masks = builder._component_matrices([COMPONENTS[0], COMPONENTS[1]])
    assert list(masks) == [COMPONENTS[1]]


# -- benchmark series ---------------------------------------------------------------


def bars(**columns):
    return pd.DataFrame(columns)


@pytest.mark.parametrize(
    "table, values",
    [
        (bars(date=["2024-01-02", "2024-01-03", "2024-01-04"], ukey=["000852.XSHG"] * 3, close=[100, 110, 99]), {"20240103": 0.1, "20240104": -0.1}),
        (bars(date=["2024-01-03", "2024-01-02"], ukey=["000852.XSHG"] * 2, **{"return": [0.2, "x"], "pct_change": [9, 9]}), {"20240103": 0.2}),
        (bars(DataDate=[pd.Timestamp("2024-01-02"), pd.Timestamp("2024-01-02")], daily_return=["0.1", "0.3"]), {"20240102": 0.3}),
        (bars(date=["2024-01-02", "bad"], ukey=["000852.xshg", "000852.XSHG"], change_rate=[1.0, 2.0]), {}),
        (bars(date=["2024-01-02"], ukey=["000300.XSHG"], close=[1.0]), {}),
    ],
)
def test_benchmark_series(builder, table, values):
    series = builder._format_benchmark_daily_return(table, "000852", "000852.XSHG")
    assert series.name == "composite_bars_return" and series.index.name == "DataDate"
    assert series.to_dict() == pytest.approx(values)


@pytest.mark.parametrize(
    "table, message",
    [
        (None, "基准日频数据为空: 000852 (000852.XSHG)"),
        (bars(date=[]), "基准日频数据为空: 000852 (000852.XSHG)"),
        (bars(day=["2024-01-02"], close=[1.0]), "000852 基准缺少 DataDate 列"),
        (bars(date=["2024-01-02"], open=[1.0]), "000852 基准缺少 daily_return/close 列"),
    ],
)
def test_benchmark_series_failures(builder, table, message):
    with pytest.raises(KeyError) as caught:
        builder._format_benchmark_daily_return(table, "000852", "000852.XSHG")
    assert caught.value.args == (message,)


# -- derived matrices ---------------------------------------------------------------


def source(**overrides):
    close = frame([[10, NAN], [11, np.inf], [12, 13]])
    base = {
        "rq_industry_exposure_new": frame([[1, 2]] * 3),
        "limit_down": frame([[9, 1], [9, 1], [9, 1]]),
        "limit_up": frame([[20, 20], [12, 20], [20, 20]]),
        "Close": close,
        "Open": frame([[10, 10], [10, 0], [10, 10]]),
        "tick_vwap_price_935_1005": frame([[10, 10], [12, 10], [10, 10]]),
        "tick_vwap_price_925_1000": frame([[9, NAN], [10, 10], [10, 10]]),
        "split_coefficient_to": frame([[15, 15]] * 4, index=("20240101", "20240102", "20240104", "20240105")),
        "rq_get_dividend": frame([[5, 5]] * 4, index=("20240101", "20240102", "20240104", "20240105")),
        "rq_is_suspended": frame([[0, 1], [NAN, 0], [0, 0]]),
        "ignored": None,
    }
    base.update(overrides)
    return base


def test_derived_matrices(builder):
    src = source()
    out = builder._build_from_matrices(src)
    assert list(out) == list(BASE_MATRIX_DTYPE)
    for key, name in [("industry_matrix", "rq_industry_exposure_new"), ("close_price", "Close"), ("open_price", "Open"),
                      ("buy_price", "tick_vwap_price_935_1005"), ("sell_price", "tick_vwap_price_925_1000")]:
        assert out[key] is src[name]
    valid = out["close_price_valid"].to_numpy()
    same(valid, [[1, NAN], [1, NAN], [1, 1]])
    same(out["prev_close"], [[NAN, NAN], [10, NAN], [11, np.inf]])
    split = out["rq_get_split"]
    assert list(split.index) == ["20240102", "20240103", "20240104", "20240105"]
    assert split.loc["20240102"].tolist() == pytest.approx([1.5, NAN], nan_ok=True)
    assert split.loc["20240105"].isna().all()
    dividend = out["rq_get_dividend"]
    assert list(dividend.index) == ["20240101", "20240102", "20240103", "20240104"]
    assert dividend.loc["20240102"].tolist() == pytest.approx([0.45, NAN], nan_ok=True)
    assert dividend.loc["20240101"].isna().all()
    # Purchases: blocked at the limit-up price (row 2, first stock) and while suspended.
    assert out["can_buy_stock"].to_numpy().tolist() == [[True, False], [False, True], [True, True]]
    # Sales: blocked at the limit-down price (row 1, first stock) and while suspended; NaN prices never match.
    assert out["cant_sell_stock"].to_numpy().tolist() == [[True, True], [False, False], [False, False]]
    ranks = out["forward_return_rank_cache"]
    same(ranks, [[1, NAN], [NAN, NAN], [NAN, NAN]])


def test_masks_lie_on_the_union_of_labels(builder):
    out = builder._build_from_matrices(
        source(rq_is_suspended=frame([[1]], index=("20240105",), columns=("600000",)), limit_down=frame([[10]], index=("20240103",), columns=("000001",)))
    )
    for key in ("can_buy_stock", "cant_sell_stock"):
        mask = out[key]
        assert list(mask.index) == ["20240102", "20240103", "20240104", "20240105"]
        assert list(mask.columns) == ["000001", "000002", "600000"] and mask.dtypes.eq(bool).all()
    assert out["cant_sell_stock"].loc["20240103", "000001"]
    assert not out["can_buy_stock"].loc["20240105", "600000"] and out["cant_sell_stock"].loc["20240105", "600000"]


def test_masks_lie_in_ascending_order_when_every_source_shares_unsorted_labels(builder):
    ordered = builder._build_from_matrices(source())
    reversed_ = builder._build_from_matrices(
        {key: value.iloc[::-1, ::-1] if isinstance(value, pd.DataFrame) else value for key, value in source().items()}
    )
    for key in ("can_buy_stock", "cant_sell_stock"):
        pd.testing.assert_frame_equal(reversed_[key], ordered[key])


def test_rank_across_stocks(builder):
    opened = frame([[1, 1, 1, 1, 1], [100, 100, 100, 100, 0], [102, 101, NAN, 102, 5]], columns=("a", "b", "c", "d", "e"))
    ranks = builder._build_from_matrices(source(Open=opened))["forward_return_rank_cache"]
    assert ranks.iloc[0].tolist() == pytest.approx([2.5, 1, NAN, 2.5, NAN], nan_ok=True)
    assert ranks.iloc[1:].isna().all().all()


@settings(max_examples=60, deadline=None)
@given(
    st.integers(0, 7),
    st.integers(0, 6),
    st.lists(st.sampled_from([0.0, -0.0, 1.0, 2.0, 3.0, 0.5, NAN, np.inf, -np.inf, 1e-300]), min_size=56, max_size=56),
)
def test_rank_matches_pandas(rows, cols, pool):
    opened = pd.DataFrame(np.array(pool[: rows * cols]).reshape(rows, cols), index=[f"2024{i:04d}" for i in range(rows)])
    ours = GroupPreparedDataBuilder("20240101", "20240102")._build_from_matrices(source(Open=opened))["forward_return_rank_cache"]
    with np.errstate(all="ignore"):
        expected = (opened.shift(-2) / opened.shift(-1) - 1).replace([np.inf, -np.inf], np.nan).rank(axis=1)
    pd.testing.assert_frame_equal(ours, expected)


def pandas_base_matrices(src):
    """The steps of the derived matrices as pandas whole-matrix operations."""
    close, flag = src["Close"], src["rq_is_suspended"]
    valid = close * 0 + 1
    split = src["split_coefficient_to"] / 10 * valid
    dividend = src["rq_get_dividend"] / 10 * 0.9 + (valid - 1)
    suspended = flag.eq(1)

    def on_union(limit, price):
        hit = src[limit].reindex(index=src[price].index, columns=src[price].columns).eq(src[price])
        labels = {"index": hit.index.union(suspended.index, sort=True), "columns": hit.columns.union(suspended.columns, sort=True), "fill_value": False}
        return hit.reindex(**labels), suspended.reindex(**labels)

    up, up_suspended = on_union("limit_up", "tick_vwap_price_935_1005")
    down, down_suspended = on_union("limit_down", "tick_vwap_price_925_1000")
    return {
        "close_price_valid": valid,
        "prev_close": close.shift(1),
        "rq_get_split": split[split.index >= close.index.min()],
        "rq_get_dividend": dividend[dividend.index <= close.index.max()],
        "can_buy_stock": ~up & ~up_suspended,
        "cant_sell_stock": down | down_suspended,
        "forward_return_rank_cache": (src["Open"].shift(-2) / src["Open"].shift(-1) - 1).replace([np.inf, -np.inf], NAN).rank(axis=1),
    }


def aligned_source(rows, cols, order, seed=3):
    rng = np.random.default_rng(seed)
    pool = np.array([NAN, np.inf, -np.inf, 0.0, -0.0, 1.0, 10.0, 15.0, 9.5, -NAN])
    index = pd.Index([f"2024{i:04d}" for i in rows], name="DataDate")
    columns = [f"{c:06d}" for c in range(cols)]

    def frame(values):
        return pd.DataFrame(np.asarray(values, order=order), index=index, columns=columns, copy=False)

    shape = (len(rows), cols)
    prices = rng.choice(pool, shape)
    return source(**{
        name: frame(rng.choice(pool, shape)) for name in ("Close", "split_coefficient_to", "rq_get_dividend", "rq_is_suspended")
    }, limit_up=frame(np.where(rng.random(shape) < 0.3, prices, rng.choice(pool, shape))), tick_vwap_price_935_1005=frame(prices),
       limit_down=frame(np.where(rng.random(shape) < 0.3, prices, rng.choice(pool, shape))), tick_vwap_price_925_1000=frame(prices),
       Open=frame(rng.choice(pool, shape)))


@pytest.mark.parametrize("order", ["C", "F"])
@pytest.mark.parametrize("rows", [range(1), range(70), [5, 3, 9, 1]])
def test_derived_matrices_on_shared_labels_equal_pandas_bit_for_bit(builder, order, rows):
    src = aligned_source(rows, 300, order)
    with np.errstate(all="ignore"):
        expected = pandas_base_matrices(src)
    out = builder._build_from_matrices(src)
    for key, want in expected.items():
        got = out[key]
        pd.testing.assert_frame_equal(got, want)
        if want.dtypes.eq("float64").all():  # the sign of zeros included
            numbers = ~np.isnan(want.to_numpy())
            assert np.array_equal(got.to_numpy()[numbers].view("u8"), want.to_numpy()[numbers].view("u8")), key


@pytest.mark.parametrize(
    "change",
    [
        {"Close": lambda f: f.astype("float32")},
        {"rq_get_dividend": lambda f: f.iloc[:, :50]},
        {"split_coefficient_to": lambda f: f.rename(columns=lambda c: c + "x")},
        {"rq_is_suspended": lambda f: f.replace([np.inf, -np.inf, NAN], 0).astype("int64")},
        {"limit_up": lambda f: f.rename_axis(index="other")},
        {"tick_vwap_price_925_1000": lambda f: f.iloc[::-1]},
    ],
)
def test_derived_matrices_on_other_labels_or_dtypes_equal_pandas(builder, change):
    src = aligned_source(range(40), 60, "F")
    (name, how), = change.items()
    src[name] = how(src[name])
    with np.errstate(all="ignore"):
        expected = pandas_base_matrices(src)
    out = builder._build_from_matrices(src)
    for key, want in expected.items():
        pd.testing.assert_frame_equal(out[key], want)


@pytest.mark.parametrize("cols", [40, 300, 70_000])
def test_rank_orders_values_that_differ_in_their_last_bits(cols):
    # Returns x - 1 from an open of 1 then x: exact, and close together in value.
    rng = np.random.default_rng(1)
    steps = rng.integers(-3, 4, (20, cols))
    x = np.nextafter(1.5, 2.0) + steps * np.finfo(float).eps
    x[rng.random(x.shape) < 0.1] = 1.5
    opened = pd.DataFrame(np.vstack([np.ones((2, cols)), x]), index=[f"2024{i:04d}" for i in range(22)])
    ours = GroupPreparedDataBuilder("20240101", "20240102")._build_from_matrices(source(Open=opened))["forward_return_rank_cache"]
    expected = (opened.shift(-2) / opened.shift(-1) - 1).rank(axis=1)
    # Exact, and the whole frame at once: a column-by-column comparison of
    # 70,000 columns takes seconds.
    pd.testing.assert_index_equal(ours.index, expected.index)
    pd.testing.assert_index_equal(ours.columns, expected.columns)
    assert (ours.dtypes == "float64").all()
    np.testing.assert_array_equal(ours.to_numpy(), expected.to_numpy())


# The fork after the threads is the point of the test; Python 3.12 and newer
# warn of it.
@pytest.mark.filterwarnings("ignore:This process .* is multi-threaded, use of fork:DeprecationWarning")
def test_builds_in_parallel_threads_and_after_fork():
    import multiprocessing
    from concurrent.futures import ThreadPoolExecutor

    src = aligned_source(range(300), 400, "F")
    builder = GroupPreparedDataBuilder("20240101", "20240102")
    first = builder._build_from_matrices(src)
    with ThreadPoolExecutor(4) as pool:
        for out in pool.map(lambda _: builder._build_from_matrices(src), range(8)):
            for key in ("forward_return_rank_cache", "close_price_valid", "can_buy_stock"):
                pd.testing.assert_frame_equal(out[key], first[key])
    # A child made by fork has none of the parent's worker threads.
    child = multiprocessing.get_context("fork").Process(target=builder._build_from_matrices, args=(src,))
    child.start()
    child.join(60)
    assert child.exitcode == 0


@pytest.mark.parametrize("missing", ["Close", "split_coefficient_to", "rq_is_suspended"])
def test_derived_matrices_missing_source(builder, missing):
    src = source()
    del src[missing]
    with pytest.raises(KeyError, match=missing):
        builder._build_from_matrices(src)
    with pytest.raises(TypeError):
        builder._build_from_matrices(list(src.items()))


def test_derived_matrices_of_an_empty_close(builder):
    empty = pd.DataFrame()
    out = builder._build_from_matrices(source(Close=empty, split_coefficient_to=empty, rq_get_dividend=empty))
    assert len(out["close_price_valid"]) == len(out["prev_close"]) == 0
    assert len(out["rq_get_split"]) == len(out["rq_get_dividend"]) == 0


# -- payload ------------------------------------------------------------------------


def test_assemble_payload(builder):
    names = ["rq_index_components_new_000300.XSHG", "a b/c", "unmasked"]
    masks = {"rq_index_components_new_000300.XSHG": frame([[1, 1]] * 3), "a b/c": frame([[1, 1]] * 3)}
    bench = {"000852": pd.Series(dtype=float)}
    data = {"close_price": frame([[1, 2]] * 3)}
    payload = builder._assemble_payload(data, masks, bench, names, "updated_at")
    assert list(payload["data"]) == ["close_price", "component__rq_index_components_new_000300.XSHG", "component__a_b_c", "benchmark_dict"]
    assert payload["data"]["benchmark_dict"] is bench and payload["data"]["close_price"] is data["close_price"]
    assert payload["meta"]["component_names"] is names
    assert payload["meta"]["component_dataset_keys"]["unmasked"] == "component__unmasked"
    assert "updated_at" in payload["meta"] and "created_at" not in payload["meta"]
    payload["data"]["x"] = 1
    assert list(data) == ["close_price"]
    empty = builder._assemble_payload({}, {}, {}, [], "created_at")
    assert empty["meta"]["component_names"] == [] and list(empty["data"]) == ["benchmark_dict"]


@pytest.mark.parametrize("position, value", [(0, []), (1, None), (2, []), (3, ("a",)), (4, Str("created_at"))])
def test_assemble_payload_types(builder, position, value):
    args = [{}, {}, {}, [], "created_at"]
    args[position] = value
    with pytest.raises(TypeError):
        builder._assemble_payload(*args)


@pytest.mark.parametrize("incremental, batch", [(1, True), ("yes", True), (0, False), (None, False), ("", False)])
def test_build_payload_road_by_truth(builder, market, incremental, batch):
    builder._build_payload(incremental, "created_at")
    assert (len(market.factor_queries()[0]) > 1) is batch


# -- the package's client singleton -------------------------------------------------


def test_singleton_hands_out_the_client_it_holds_and_closes_the_one_it_replaces():
    from kestrix import singleton

    class Client:
        closed = False

        def close(self):
            self.closed = True

    first, second = Client(), Client()
    singleton.set_instance(first)
    assert singleton.get_instance() is first
    singleton.set_instance(second)
    assert first.closed and not second.closed and singleton.get_instance() is second
    singleton.reset_instance()
    assert second.closed
    with pytest.raises(RuntimeError, match="kestrix.singleton.init"):
        singleton.get_instance()
