"""Whole, cut, undecodable and redirected answers in every HTTP framing, sent
as raw bytes, for the factor, index-bar, stock, quota and package-address calls.

An answer is data only when it is whole: a streamed answer ends with its
end-of-stream marker and has the rows its "X-Row-Count" announces, a JSON
answer decodes whole and is what the call reads. Anything else is one of the
package's exceptions, chained to what failed, and each call sends exactly one
request.
"""

import gzip
import zlib

import httpx
import pandas as pd
import pyarrow as pa
import pytest

from arrow_streams import factor_stream
from kestrix._composite_bars import CompositeBarsService
from kestrix._factor import FactorService
from kestrix._http import API_PREFIX, HttpClient
from kestrix._quota import QuotaService
from kestrix._stock import StockService
from kestrix.backtest._pkg import download_benchmark_package
from kestrix.exceptions import KestrixError, NetworkError
from raw_answers import RawServer, framed
from service import ACCESS_KEY, SIGN_SECRET


@pytest.fixture
def raw():
    server = RawServer()
    yield server
    server.close()


@pytest.fixture
def elsewhere():
    """Where the redirects point: it must never hear from the client."""
    server = RawServer()
    yield server
    server.close()


def client(raw):
    return HttpClient(ACCESS_KEY, SIGN_SECRET, raw.base_url, timeout=10)


STREAM = factor_stream([100, 100, 100])
ROWS = {"X-Row-Count": "300", "Content-Type": "application/vnd.apache.arrow.stream"}
WHOLE_FRAME = pd.concat([batch.to_pandas() for batch in STREAM.batches], ignore_index=True)

STREAM_CALLS = {
    "factors": (API_PREFIX + "/factors/stream", lambda http: FactorService(http).get_factors(factor="pe_ttm")),
    "bars": (API_PREFIX + "/composite-bars/stream",
             lambda http: CompositeBarsService(http).get_composite_bars("000001.XSHG")),
}


def _download(http, tmp_path):
    return download_benchmark_package(http, tmp_path / "data" / "store")


JSON_CALLS = {
    "stocks": (API_PREFIX + "/stocks", lambda http, tmp: StockService(http).list_stocks().values.tolist()),
    "quota": (API_PREFIX + "/quota", lambda http, tmp: QuotaService(http).get_quota()),
    "package": (API_PREFIX + "/backtest-data/benchmark-data", _download),
}
ENVELOPES = {
    "stocks": {"code": 0, "data": {"items": [{"ukey": "000001.SZ", "industry_name": "银行", "symbol": "平安银行"}],
                                   "total": 1}, "message": "ok"},
    "quota": {"code": 0, "data": {"daily_quota_bytes": 1 << 30, "available_bytes": 512}, "message": "ok"},
    # A package type the download refuses: the address answer was read whole
    # when the refusal names it, and nothing is downloaded.
    "package": {"code": 0, "data": {"download_url": "http://127.0.0.1:9/x", "content_type": "application/x-tar"}},
}
WHOLE_VALUES = {
    "stocks": [["000001.SZ", "银行", "平安银行"]],
    "quota": {"daily_quota_bytes": 1 << 30, "available_bytes": 512},
    "package": KestrixError("不支持的回测基准数据包格式: application/x-tar"),
}


def _json_body(name):
    import json

    return json.dumps(ENVELOPES[name], ensure_ascii=False).encode()


def _outcome(call, *args):
    try:
        return call(*args)
    except KestrixError as error:
        return error


# ---------------------------------------------------------------- streams

@pytest.mark.parametrize("name", STREAM_CALLS)
@pytest.mark.parametrize(
    "framing, coding",
    [("close", None), ("http10", None), ("length", None), ("chunked", None), ("length", "gzip"), ("chunked", "deflate")],
)
def test_whole_streams_load_exactly_in_every_framing(raw, name, framing, coding):
    path, call = STREAM_CALLS[name]
    body, headers = STREAM.data, dict(ROWS)
    if coding:
        body = gzip.compress(body) if coding == "gzip" else zlib.compress(body)
        headers["Content-Encoding"] = coding
    raw.answer(path, framed(framing, body, headers))
    assert call(client(raw)).equals(WHOLE_FRAME)
    assert len(raw.requests) == 1


BETWEEN = STREAM.message_ends[1]  # after the first batch: a valid shorter stream to pyarrow
INSIDE = [STREAM.message_ends[1] + 5, STREAM.message_ends[2] - 1]  # in a batch's metadata, in its body


@pytest.mark.parametrize("name", STREAM_CALLS)
@pytest.mark.parametrize("cut", [BETWEEN, *INSIDE], ids=["between", "in-metadata", "in-body"])
@pytest.mark.parametrize(
    "framing, reported_by",
    [
        ("close", "marker"), ("http10", "marker"), ("length", "marker"), ("length-short", "marker"),
        ("chunked", "marker"), ("length-long", "framing"), ("chunked-cut", "framing"),
    ],
)
def test_cut_streams_raise_network_error_in_every_framing(raw, name, cut, framing, reported_by):
    path, call = STREAM_CALLS[name]
    raw.answer(path, framed(framing, STREAM.data, ROWS, keep=cut))
    with pytest.raises(NetworkError) as caught:
        call(client(raw))
    error = caught.value
    assert error.__cause__ is error.cause
    if reported_by == "framing":  # HTTP itself knows that bytes are missing
        assert isinstance(error.cause, httpx.RemoteProtocolError)
    else:
        assert str(error) == f"数据流不完整: 应答在 Arrow 结束标记之前中断 (已收到 {cut} 字节)"
        # Cut inside a message, pyarrow's own error (ArrowInvalid, or OSError
        # for a short body) is the cause; between two, nothing failed.
        assert isinstance(error.cause, (pa.ArrowInvalid, OSError)) if cut in INSIDE else error.cause is None
    assert len(raw.requests) == 1


@pytest.mark.parametrize("name", STREAM_CALLS)
@pytest.mark.parametrize(
    "headers, body, message",
    [
        ({"X-Row-Count": "300"}, factor_stream([100, 100]).data, "数据流不完整: 应答的 X-Row-Count 为 300,收到 200 行"),
        ({"X-Row-Count": "lots"}, STREAM.data, "数据流不完整: 应答的 X-Row-Count 为 lots,收到 300 行"),
        ({"Content-Encoding": "br"}, STREAM.data,
         "流式请求失败(不自动重试,见 stream_post docstring): 服务端应答的内容编码 br 无法解码 (HTTP 200, Content-Type: -)"),
        ({"Content-Encoding": "gzip"}, STREAM.data, None),
    ],
    ids=["rows-missing", "rows-unreadable", "br", "gzip-label-on-plain"],
)
def test_streams_that_are_not_what_they_announce_raise_network_error(raw, name, headers, body, message):
    path, call = STREAM_CALLS[name]
    raw.answer(path, framed("length", body, headers))
    with pytest.raises(NetworkError) as caught:
        call(client(raw))
    if message is None:
        assert isinstance(caught.value.cause, httpx.DecodingError) and caught.value.__cause__ is caught.value.cause
    else:
        assert str(caught.value) == message
    assert len(raw.requests) == 1


# ---------------------------------------------------------------- JSON answers

@pytest.mark.parametrize("name", JSON_CALLS)
@pytest.mark.parametrize(
    "framing, coding",
    [("close", None), ("http10", None), ("length", None), ("chunked", None), ("length", "gzip"), ("close", "deflate")],
)
def test_whole_json_answers_give_their_value_in_every_framing(raw, tmp_path, name, framing, coding):
    path, call = JSON_CALLS[name]
    body, headers = _json_body(name), {"Content-Type": "application/json"}
    if coding:
        body = gzip.compress(body) if coding == "gzip" else zlib.compress(body)
        headers["Content-Encoding"] = coding
    raw.answer(path, framed(framing, body, headers))
    got = _outcome(call, client(raw), tmp_path)
    expected = WHOLE_VALUES[name]
    if isinstance(expected, Exception):
        assert type(got) is type(expected) and str(got) == str(expected)
    else:
        assert got == expected
    assert len(raw.requests) == 1


def _cut(framing):
    return lambda name: framed(framing, _json_body(name), {"Content-Type": "application/json"},
                               keep=len(_json_body(name)) // 2)


def _labelled(coding, body=None):
    return lambda name: framed("length", body or _json_body(name),
                               {"Content-Type": "application/json", "Content-Encoding": coding})


NOT_JSON = {
    "close": (_cut("close"), ValueError),
    "http10": (_cut("http10"), ValueError),
    "length-short": (_cut("length-short"), ValueError),
    "length-long": (_cut("length-long"), httpx.RemoteProtocolError),
    "chunked-cut": (_cut("chunked-cut"), httpx.RemoteProtocolError),
    "br": (_labelled("br", b"\x1b\x03\x00\xf8\xa5\x40\x42\x02"), (ValueError, httpx.DecodingError)),
    "gzip-label-on-plain": (_labelled("gzip"), httpx.DecodingError),
    "html-page": (lambda name: framed("length", b"<html><body>Service Unavailable</body></html>",
                                      {"Content-Type": "text/html"}), ValueError),
}


@pytest.mark.parametrize("name", JSON_CALLS)
@pytest.mark.parametrize("answer", NOT_JSON)
def test_json_answers_that_are_cut_or_undecodable_raise_network_error(raw, tmp_path, name, answer):
    path, call = JSON_CALLS[name]
    make, cause = NOT_JSON[answer]
    raw.answer(path, make(name))
    with pytest.raises(NetworkError) as caught:
        call(client(raw), tmp_path)
    assert isinstance(caught.value.cause, cause) and caught.value.__cause__ is caught.value.cause
    if answer == "br":
        assert "内容编码 br 无法解码" in str(caught.value)
    assert len(raw.requests) == 1
    assert list(tmp_path.iterdir()) == []


# ---------------------------------------------------------------- redirects

ALL_CALLS = {**{n: (p, lambda http, tmp, c=c: c(http)) for n, (p, c) in STREAM_CALLS.items()}, **JSON_CALLS}


@pytest.mark.parametrize("name", ALL_CALLS)
@pytest.mark.parametrize("status", [301, 302, 307, 308])
def test_redirects_raise_kestrix_error_naming_the_location_and_are_not_followed(raw, elsewhere, tmp_path, name,
                                                                               status):
    path, call = ALL_CALLS[name]
    location = elsewhere.base_url + path
    body = b'{"code": 0, "data": {"download_url": "http://127.0.0.1:9/x"}}'
    raw.answer(path, framed("length", body, {"Location": location, "Content-Type": "application/json"}, status=status))
    with pytest.raises(KestrixError) as caught:
        call(client(raw), tmp_path)
    assert type(caught.value) is KestrixError and caught.value.status_code == status
    assert str(caught.value) == f"服务端要求重定向 (HTTP {status}) 到 {location},客户端不跟随重定向,请检查 base_url"
    assert [r.path for r in raw.requests] == [path] and elsewhere.requests == []
    assert list(tmp_path.iterdir()) == []


# ---------------------------------------------------------------- what holds

def test_a_proxy_from_the_environment_carries_the_request(raw, monkeypatch):
    # The service's name is not resolvable: only the proxy can answer.
    monkeypatch.setenv("HTTP_PROXY", raw.base_url)
    url = "http://kestrix-service.invalid:8080" + API_PREFIX + "/quota"
    raw.answer(url, framed("length", _json_body("quota"), {"Content-Type": "application/json"}))
    http = HttpClient(ACCESS_KEY, SIGN_SECRET, "http://kestrix-service.invalid:8080", timeout=10)
    assert QuotaService(http).get_quota() == WHOLE_VALUES["quota"]
    assert [(r.method, r.path, r.headers["x-api-key"]) for r in raw.requests] == [("GET", url, ACCESS_KEY)]
