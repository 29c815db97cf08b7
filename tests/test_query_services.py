"""Factor, index-bar, stock and quota services against the local data service."""

import datetime as dt

import pandas as pd
import pyarrow as pa
import pytest

from arrow_streams import factor_stream, ipc_stream, stream_route
from hostile import run_cases
from kestrix import _composite_bars, _download, _factor, _quota, _stock
from kestrix._composite_bars import CompositeBarsService
from kestrix._factor import FactorService
from kestrix._http import API_PREFIX
from kestrix._quota import QuotaService
from kestrix._stock import INSTRUMENT_COLUMNS, StockService, _to_dataframe
from kestrix.exceptions import KestrixError, NetworkError
from service import envelope, page

FACTORS_STREAM = API_PREFIX + "/factors/stream"
BARS_STREAM = API_PREFIX + "/composite-bars/stream"
BARS_SCHEMA = pa.schema([("date", pa.string()), ("ukey", pa.string()), ("close", pa.float64())])


def test_module_names():
    assert _factor.__all__ == ["FactorService"]
    assert _factor._PUBLIC_FACTOR_META_FIELDS == ("factorname", "startDate", "endDate")
    assert INSTRUMENT_COLUMNS == ["ukey", "industry_name", "symbol"]
    assert _quota._PUBLIC_INT_FIELDS == ("daily_quota_bytes", "daily_used_bytes", "extra_quota_bytes", "available_bytes")
    assert _quota.Quota.__total__ is False
    assert list(_quota.Quota.__annotations__) == [
        "daily_quota_bytes", "daily_used_bytes", "extra_quota_bytes", "available_bytes", "remaining_days", "license_type"
    ]
    for cls in (FactorService, CompositeBarsService, StockService, QuotaService):
        assert type(cls) is type and cls.__bases__ == (object,)
    for module in (_download, _factor, _composite_bars, _stock, _quota):
        assert module.__file__.endswith(".so")


@pytest.mark.parametrize("module", [_factor, _composite_bars])
@pytest.mark.parametrize(
    "value, expected",
    [(None, None), ("a", ["a"]), (type("S", (str,), {})("s"), ["s"]), (("a", "b"), ["a", "b"]), ({"k": 1}, ["k"])],
)
def test_to_str_list(module, value, expected):
    assert module._to_str_list(value) == expected


def test_to_str_list_rejects_what_is_not_iterable():
    with pytest.raises(TypeError):
        _factor._to_str_list(5)


@pytest.mark.parametrize(
    "kwargs, body",
    [
        ({}, b"{}"),
        ({"factor": "pe_ttm"}, b'{"factor":["pe_ttm"]}'),
        ({"factor": [], "ukeys": None}, b"{}"),
        ({"ukeys": ""}, b'{"ukeys":[""]}'),
        (
            {"end_date": 20240131, "start_date": dt.date(2024, 1, 2), "ukeys": ("000001", "600000.SH"), "factor": "因子"},
            '{"factor":["因子"],"ukeys":["000001","600000.SH"],"start_date":"2024-01-02","end_date":"2024-01-31"}'.encode(),
        ),
        ({"start_date": "20240102", "factor": (n for n in ["a", "b"])}, b'{"factor":["a","b"],"start_date":"2024-01-02"}'),
    ],
)
def test_factor_body_members_in_order_only_when_set(service, http, kwargs, body):
    service.route("POST", FACTORS_STREAM, stream_route(factor_stream([1]).data))
    FactorService(http).get_factors(**kwargs)
    assert [r.body for r in service.requests_to("POST", FACTORS_STREAM)] == [body]


@pytest.mark.parametrize(
    "args, kwargs, body",
    [
        (("000001.XSHG",), {}, b'{"ukeys":["000001.XSHG"]}'),
        ((None,), {"fields": []}, b"{}"),
        (
            (["000001.XSHG", "399001.XSHE"],),
            {"end_date": None, "start_date": 20240102, "fields": "close"},
            b'{"ukeys":["000001.XSHG","399001.XSHE"],"fields":["close"],"start_date":"2024-01-02"}',
        ),
    ],
)
def test_bars_body_members_in_order_only_when_set(service, http, args, kwargs, body):
    service.route("POST", BARS_STREAM, stream_route(ipc_stream(BARS_SCHEMA).data))
    CompositeBarsService(http).get_composite_bars(*args, **kwargs)
    assert [r.body for r in service.requests_to("POST", BARS_STREAM)] == [body]


@pytest.mark.parametrize(
    "call",
    [
        lambda http: FactorService(http).get_factors(ukeys=5),
        lambda http: FactorService(http).get_factors(factor="a", start_date="not a date"),
        lambda http: CompositeBarsService(http).get_composite_bars(3.5),
        lambda http: FactorService(http).get_factors(factor=[b"bytes"]),
    ],
)
def test_bad_arguments_send_nothing(service, http, call):
    with pytest.raises((TypeError, ValueError)):
        call(http)
    assert service.count() == 0


def test_factor_batches_concatenate_with_a_fresh_index(service, http):
    stream = factor_stream([3, 2])
    service.route("POST", FACTORS_STREAM, stream_route(stream.data, chunk=7))
    result = FactorService(http).get_factors(factor="pe_ttm")
    assert list(result.index) == [0, 1, 2, 3, 4]
    expected = pa.Table.from_batches(stream.batches).to_pandas()
    pd.testing.assert_frame_equal(result, expected)


@pytest.mark.parametrize(
    "stream, columns",
    [
        (ipc_stream(pa.schema([("x", pa.int64())])), ["date", "ukey", "value", "factor"]),
        (ipc_stream(pa.schema([("x", pa.int64())]), [pa.record_batch({"x": pa.array([], pa.int64())})] * 2), ["x"]),
    ],
    ids=["schema-only", "zero-row-batches"],
)
def test_factor_empty_results(service, http, stream, columns):
    service.route("POST", FACTORS_STREAM, stream_route(stream.data))
    result = FactorService(http).get_factors(factor="pe_ttm")
    assert result.empty and list(result.columns) == columns


def test_bars_empty_result_takes_the_schema_columns(service, http):
    service.route("POST", BARS_STREAM, stream_route(ipc_stream(BARS_SCHEMA).data))
    result = CompositeBarsService(http).get_composite_bars("000001.XSHG")
    assert result.empty and list(result.columns) == ["date", "ukey", "close"]
    assert result["close"].dtype == "float64"


def test_bars_batches_concatenate_with_a_fresh_index(service, http):
    batches = [
        pa.record_batch({"date": ["2024-01-02", "2024-01-03"], "ukey": ["a", "a"], "close": [1.0, 2.0]}, schema=BARS_SCHEMA),
        pa.record_batch({"date": ["2024-01-02"], "ukey": ["b"], "close": [3.0]}, schema=BARS_SCHEMA),
    ]
    service.route("POST", BARS_STREAM, stream_route(ipc_stream(BARS_SCHEMA, batches).data, framing="chunked", chunk=1))
    result = CompositeBarsService(http).get_composite_bars(["a", "b"], "close")
    assert list(result.index) == [0, 1, 2] and list(result["close"]) == [1.0, 2.0, 3.0]


def test_a_failed_stream_returns_nothing_partial(service, http):
    stream = factor_stream([50, 50, 50])
    service.route("POST", FACTORS_STREAM, stream_route(stream.data, cut_at=stream.message_ends[2]))
    with pytest.raises(NetworkError):
        FactorService(http).get_factors(factor="pe_ttm")


@pytest.mark.parametrize(
    "handler, expected",
    [
        (
            envelope([{"factorname": "pe", "startDate": "2010-01-04", "endDate": "2024-12-31", "x": 1}, {"factorname": "roe"}]),
            [{"factorname": "pe", "startDate": "2010-01-04", "endDate": "2024-12-31"}, {"factorname": "roe"}],
        ),
        (page([{"endDate": "e", "factorname": "pe"}, {"other": 1}]), [{"factorname": "pe", "endDate": "e"}, {}]),
        (envelope({"factors": [{"factorname": "pe"}]}), [{"factorname": "pe"}]),
        (envelope({"items": [{"factorname": "a"}], "factors": [{"factorname": "b"}]}), [{"factorname": "a"}]),
        (envelope({"other": []}), []),
    ],
)
def test_list_factors(service, http, handler, expected):
    service.route("GET", API_PREFIX + "/factors", handler)
    assert FactorService(http).list_factors() == expected


@pytest.mark.parametrize(
    "resource, call, data, came",
    [
        ("/factors", lambda http: FactorService(http).list_factors(), None, "null None"),
        ("/factors", lambda http: FactorService(http).list_factors(), "text", "string 'text'"),
        ("/factors", lambda http: FactorService(http).list_factors(), {"items": None}, "null None"),
        ("/factors", lambda http: FactorService(http).list_factors(), [{"factorname": "a"}, "b"], "string 'b'"),
        ("/stocks", lambda http: StockService(http).list_stocks(), 5, "number 5"),
        ("/stocks", lambda http: StockService(http).list_stocks(), {"stocks": "x" * 100}, "string '" + "x" * 79 + "..."),
        ("/quota", lambda http: QuotaService(http).get_quota(), [], "array []"),
        ("/quota", lambda http: QuotaService(http).get_quota(), "text", "string 'text'"),
        ("/quota", lambda http: QuotaService(http).get_quota(), None, "null None"),
    ],
)
def test_answers_that_are_not_what_the_call_reads_raise_kestrix_error(service, http, resource, call, data, came):
    # Never an empty result, an AttributeError or a TypeError: the error
    # names what came instead.
    service.route("GET", API_PREFIX + resource, envelope(data))
    with pytest.raises(KestrixError) as caught:
        call(http)
    assert type(caught.value) is KestrixError
    assert str(caught.value).startswith("服务端应答格式不符: 应为") and str(caught.value).endswith("实际为 " + came)


@pytest.mark.parametrize(
    "handler, rows",
    [
        (envelope([]), []),
        (envelope({}), []),
        (page([]), []),
        (envelope({"items": [{"ukey": "000001.SZ"}], "stocks": [{"ukey": "x"}]}), [["000001.SZ", pd.NA, pd.NA]]),
        (envelope({"stocks": [{"ukey": "600000.SH", "symbol": "浦发银行", "industry_name": "银行", "list_date": 1}]}),
         [["600000.SH", "银行", "浦发银行"]]),
    ],
)
def test_list_stocks(service, http, handler, rows):
    service.route("GET", API_PREFIX + "/stocks", handler)
    result = StockService(http).list_stocks()
    assert list(result.columns) == INSTRUMENT_COLUMNS
    assert result.astype(object).values.tolist() == rows


def test_stock_items_keep_pandas_filling_and_reject_non_lists():
    result = _to_dataframe([{"ukey": "a", "symbol": "A"}, {"ukey": "b"}])
    assert list(result.columns) == INSTRUMENT_COLUMNS and result["industry_name"].isna().all()
    assert pd.isna(result.loc[1, "symbol"])
    for items in (None, ({"ukey": "a"},), type("L", (list,), {})()):
        with pytest.raises(TypeError, match="items"):
            _to_dataframe(items)


# pandas sizes its table of list or tuple rows by each row's len() and then
# fills it with the values the row yields; each of these rows yields more than
# its len() says, which made pandas write past the table.
LYING_ROWS = """
import numpy as np, pandas as pd
from kestrix._stock import _to_dataframe
class Lying(list):
    def __len__(self): return 1
class LyingTuple(tuple):
    def __len__(self): return 1
wide = pd.DataFrame(np.zeros((1, 4)))
"""


@pytest.mark.parametrize("items", ["[(), wide]", "[[], wide]", "[(1, 2), (3,), wide]", "[[], Lying([1, 2, 3])]",
                                   "[(), LyingTuple((1, 2, 3))]", "[Lying([1, 2, 3]), 'ab']"])
def test_stock_rows_that_yield_more_than_their_length_are_no_crash(items):
    case = LYING_ROWS + f"items = {items}\nframe = _to_dataframe(items)\nresult = (frame.shape, list(frame.columns))"
    assert run_cases([case]) == [f"ok: {((len(eval(items, {'wide': 0, 'Lying': list, 'LyingTuple': tuple})), 3), INSTRUMENT_COLUMNS)!r}"]


@pytest.mark.parametrize(
    "data, expected",
    [
        (
            {"daily_quota_bytes": 1073741824, "daily_used_bytes": "2048", "other": 1},
            {"daily_quota_bytes": 1073741824, "daily_used_bytes": 2048},
        ),
        (
            {"license_type": 3, "remaining_days": 29.9, "available_bytes": True, "extra_quota_bytes": 7.9},
            {"extra_quota_bytes": 7, "available_bytes": 1, "remaining_days": 29, "license_type": "3"},
        ),
        ({"remaining_days": None, "license_type": None}, {"remaining_days": None, "license_type": "None"}),
        ({"remaining_days": 30, "license_type": "pro"}, {"remaining_days": 30, "license_type": "pro"}),
    ],
)
def test_get_quota(service, http, data, expected):
    service.route("GET", API_PREFIX + "/quota", envelope(data))
    result = QuotaService(http).get_quota()
    assert result == expected and list(result) == list(expected)
    assert all(type(v) is int for k, v in result.items() if k in _quota._PUBLIC_INT_FIELDS)


@pytest.mark.parametrize("data, error", [({"available_bytes": None}, TypeError), ({"daily_used_bytes": "1.5"}, ValueError)])
def test_get_quota_refuses_values_int_cannot_take(service, http, data, error):
    service.route("GET", API_PREFIX + "/quota", envelope(data))
    with pytest.raises(error):
        QuotaService(http).get_quota()


def test_client_class_offers_the_services(service):
    from kestrix import Kestrix
    from service import ACCESS_KEY, SIGN_SECRET

    stream = factor_stream([2])
    service.route("POST", FACTORS_STREAM, stream_route(stream.data))
    service.route("POST", BARS_STREAM, stream_route(ipc_stream(BARS_SCHEMA).data))
    service.route("GET", API_PREFIX + "/factors", envelope([{"factorname": "pe"}]))
    service.route("GET", API_PREFIX + "/stocks", envelope([{"ukey": "000001.SZ"}]))
    service.route("GET", API_PREFIX + "/quota", envelope({"available_bytes": 5}))
    with Kestrix(ACCESS_KEY, SIGN_SECRET, service.base_url) as client:
        assert len(client.get_factors("000001", "pe_ttm", 20240102)) == 2
        assert list(client.get_composite_bars("000001.XSHG", "close").columns) == ["date", "ukey", "close"]
        assert client.list_factors() == [{"factorname": "pe"}]
        assert list(client.list_stocks()["ukey"]) == ["000001.SZ"]
        assert client.get_quota() == {"available_bytes": 5}
    assert [r.signature for r in service.requests] == ["valid"] * 5
    assert service.requests[0].body == b'{"factor":["pe_ttm"],"ukeys":["000001"],"start_date":"2024-01-02"}'
