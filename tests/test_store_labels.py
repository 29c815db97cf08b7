import datetime

import numpy as np
import pandas as pd
import pytest

from kestrix.backtest import _store as store


@pytest.mark.parametrize(
    "value, expected",
    [
        (None, None),
        ("", None),
        ("  \t", None),
        ("2024011", "20240110"),  # the seventh digit is the tens digit of the day
        ("20240101", "20240101"),
        (20240101, "20240101"),
        (" 20241399 ", "20241399"),  # eight digits pass without a calendar check
        ("2024-01-01", "20240101"),
        ("2024/01/01", "20240101"),
        (pd.Timestamp("2024-01-01 09:30"), "20240101"),
        (pd.Timestamp("2024-03-10 23:30", tz="America/New_York"), "20240310"),  # the local date, not UTC's
        (datetime.date(2024, 1, 1), "20240101"),
        ("x-y.z/w", "xyzw"),
        ("not-a.date/at-all", "notadate"),
        (float("nan"), "nan"),
        # Unicode white space and digits count as the interpreter's str methods count them.
        ("\u3000２０２４０１０１\x1c", "２０２４０１０１"),
        ("２０２４０１１", "２０２４０１１0"),
    ],
)
def test_normalize_yyyymmdd(value, expected):
    assert store.normalize_yyyymmdd(value) == expected


def test_normalize_date_index_mixed_labels_keep_order_and_name():
    labels = [20240101, "2024-01-02", b"20240103", 20241231.0, "foo"]
    result = store.normalize_date_index(pd.Index(labels, dtype=object, name="DataDate"))
    assert list(result) == ["20240101", "20240102", "20240103", "20241231", "foo"]
    assert result.name == "DataDate"
    assert store.normalize_date_index(labels).name is None
    assert len(store.normalize_date_index([])) == 0
    assert list(store.normalize_date_index(["\u3000２０２４０１０１.0", " 20240102\x1e"])) == [
        "２０２４０１０１",
        "20240102",
    ]


def test_normalize_date_index_rejects_bad_utf8():
    with pytest.raises(UnicodeDecodeError):
        store.normalize_date_index([b"\xff\xfe"])


def test_normalize_columns():
    result = store.normalize_columns(["000852", 852.0, " 000300 ", b"000905", "abc.0", ".0", "1.00", 1])
    assert list(result) == ["000852", "852", "000300", "000905", "abc.0", ".0", "1.00", "1"]
    assert result.name is None
    assert list(store.normalize_columns(["\u2003１２.0 ", "²³.0", "\x1f000300\x85"])) == ["１２", "²³", "000300"]


def test_clean_matrix_keeps_last_duplicates_sorts_and_leaves_input():
    frame = pd.DataFrame(
        [[1.0, 2.0], [3.0, 4.0], [5.0, 6.0]],
        index=pd.Index(["20240102", 20240101, "20240101"], dtype=object, name="DataDate"),
        columns=pd.Index([1, "1"], dtype=object, name="code"),
    )
    before = frame.copy()
    cleaned = store.clean_matrix(frame)
    assert list(cleaned.index) == ["20240101", "20240102"]
    assert cleaned.index.name == "DataDate"
    assert list(cleaned.columns) == ["1"] and cleaned.columns.name is None
    assert cleaned["1"].tolist() == [6.0, 2.0]
    assert cleaned.dtypes.tolist() == [np.float64]
    pd.testing.assert_frame_equal(frame, before)
    assert store.clean_matrix(frame, dtype="bool").dtypes.tolist() == [np.bool_]


def test_clean_matrix_bad_cast_raises():
    with pytest.raises(ValueError):
        store.clean_matrix(pd.DataFrame({"a": ["x"]}, index=["20240101"]), dtype="float64")


def zoned(zone, days):
    """Late-evening times of one zone on the given days (their UTC dates are
    the next days), in a DatetimeIndex."""
    return pd.DatetimeIndex([pd.Timestamp(f"{day} 23:30", tz=zone) for day in days])


# Each case crosses a daylight-saving change (Shanghai has none): the labels'
# UTC offsets differ within one index.
SPRING, AUTUMN = ["2024-03-08", "2024-03-11", "2024-03-29", "2024-04-01"], ["2024-10-25", "2024-11-04"]
ZONED_INDEXES = {
    "new-york": lambda days: zoned("America/New_York", days),
    "london": lambda days: zoned("Europe/London", days),
    "shanghai": lambda days: zoned("Asia/Shanghai", days),
    # Text with offsets, as a file of time stamps gives it.
    "offset-texts": lambda days: pd.Index([str(t) for t in zoned("America/New_York", days)], dtype=object),
    # Python datetimes of a zone, one object each.
    "datetimes": lambda days: pd.Index(
        [t.to_pydatetime() for t in zoned("Europe/London", days)], dtype=object
    ),
}


@pytest.mark.parametrize("make", ZONED_INDEXES.values(), ids=ZONED_INDEXES)
def test_zoned_row_labels_are_their_local_dates_across_a_clock_change(tmp_path, make):
    local = [d.replace("-", "") for d in SPRING]
    assert list(store.normalize_date_index(make(SPRING))) == local

    s = store.BinaryPreparedDataStoreBase(tmp_path / "store", {"m": "float64"}, 1, "float64")
    frame = pd.DataFrame({"000001": [1.0, 2.0, 3.0, 4.0]}, index=make(SPRING))
    bench = pd.Series([0.1, 0.2, 0.3, 0.4], index=make(SPRING))
    s.write_full({"data": {"m": frame, "benchmark_dict": {"000300": bench}}})
    update = pd.DataFrame({"000001": [5.0, 6.0]}, index=make(AUTUMN))
    assert s.update_tail({"data": {"m": update, "benchmark_dict": {"000300": update["000001"]}}}) is True

    dates = local + ["20241025", "20241104"]
    loaded = s.load(mmap=False)["data"]
    assert list(loaded["m"].index) == dates and loaded["m"]["000001"].tolist() == [1.0, 2.0, 3.0, 4.0, 5.0, 6.0]
    assert list(loaded["benchmark_dict"]["000300"].index) == dates
    # A bound written as a time stamp with its offset is its local date too.
    bounded = s.load(str(make(["2024-03-11"])[0]), str(make(["2024-10-25"])[0]))["data"]["m"]
    assert list(bounded.index) == ["20240311", "20240329", "20240401", "20241025"]


@pytest.mark.parametrize(
    "index, start, end, expected",
    [
        (["20240101", "20240102", "20240110"], "20240102", "20240103", slice(1, 2)),
        (["20240101", "20240102", "20240110"], None, None, slice(0, 3)),
        (["20240101", "20240102", "20240110"], "20240110", "20240101", slice(2, 1)),
        (["20240101", "20240102", "20240110"], "2024-01-02", "2024/01/02", slice(1, 2)),
        (["20240101", "20240102", "20240110"], "", "20240101", slice(0, 1)),
        ([], "20240101", "20240102", slice(0, 0)),
        ([], None, None, slice(0, 0)),
    ],
)
def test_date_slice(index, start, end, expected):
    result = store.date_slice(index, start, end)
    assert result == expected
    assert type(result.start) is int and type(result.stop) is int


@pytest.mark.parametrize(
    "args, name",
    [
        ((("20240101",), None, None), "index"),
        ((["20240101"], 20240101, None), "start_date"),
        ((["20240101"], None, pd.Timestamp("2024-01-01")), "end_date"),
    ],
)
def test_date_slice_type_errors_name_the_argument(args, name):
    with pytest.raises(TypeError, match=name):
        store.date_slice(*args)


@pytest.mark.parametrize(
    "value, expected",
    [
        ("", "unknown"),
        ("   ", "unknown"),
        ("  a b/c  ", "a_b_c"),
        (None, "None"),
        ("000300.XSHG", "000300.XSHG"),
        ("中证500", "中证500"),
        ("a\\b:c+d", "a_b_c_d"),
        ("..", ".."),
        ("\x1c ²Ωé中-x\u00a0y \x1d", "²Ωé中-x_y"),
        ("\ud800a", "_a"),
    ],
)
def test_safe_path_part(value, expected):
    assert store.safe_path_part(value) == expected


def test_ascii_characters_are_classed_as_str_methods_class_them():
    for ch in map(chr, range(128)):
        kept = ch if ch.isalnum() or ch in "-._" else "_"
        assert store.safe_path_part(f"a{ch}b") == f"a{kept}b"
        assert store.safe_path_part(f"{ch}a{ch}") == ("a" if ch.isspace() else f"{kept}a{kept}")
        assert list(store.normalize_columns([f"1{ch}.0"])) == [f"1{ch}" if ch.isdigit() else f"1{ch}.0"]


def test_component_dataset_key():
    assert store.COMPONENT_DATASET_PREFIX == "component__"
    assert store.component_dataset_key("a b") == "component__a_b"
    with pytest.raises(TypeError, match="component_name"):
        store.component_dataset_key(None)


def test_store_module_is_a_compiled_extension_with_its_bindings():
    import pathlib

    assert pathlib.Path(store.__file__).suffix == ".so"
    for name in ("json", "os", "pickle", "shutil", "time", "Path", "np", "pd", "logger", "Iterable"):
        assert hasattr(store, name)
    from kestrix.logger import logger

    assert store.logger is logger
