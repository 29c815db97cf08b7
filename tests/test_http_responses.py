"""Answers of the service: envelopes, the status / service-code mapping, and
the redaction of network error texts."""

import httpx
import pytest

from kestrix import _http
from kestrix._http import API_PREFIX, HttpClient
from kestrix.exceptions import (
    ApiKeyRateLimitError,
    ApiKeyRevokedError,
    AuthError,
    IpNotAllowedError,
    KestrixError,
    NetworkError,
    QuotaExceededError,
    SDKVersionError,
    SignatureError,
)
from service import status

PATH = API_PREFIX + "/things"
SDK_MESSAGE = "当前 SDK 版本已停止支持,请执行 `pip install -U kestrix` 升级后重试"


@pytest.mark.parametrize(
    ("code", "body", "expected"),
    [
        (200, {"code": 0, "data": {"items": [1, 2], "total": 2}, "message": "ok"}, [1, 2]),
        (200, {"code": 0, "data": {"items": [1, 2]}}, {"items": [1, 2]}),
        (200, {"code": 0, "data": {"items": "not a list", "total": None}}, "not a list"),
        (200, {"data": [1]}, {"data": [1]}),
        (200, [1, 2], [1, 2]),
        (200, b'"plain"', "plain"),
        (200, {"code": 1, "data": None, "message": "failed"}, None),
        (201, {"code": 0, "data": 5}, 5),
    ],
)
def test_success_answers_are_unwrapped(service, http, code, body, expected):
    service.route("GET", PATH, status(code, body))
    assert http.get(PATH) == expected
    assert service.count() == 1


@pytest.mark.parametrize(
    "handler, message",
    [
        (status(200, b""), "服务端应答不是完整的 JSON (HTTP 200, Content-Type: -, 0 字节): ''"),
        (status(200, "hello"), "服务端应答不是完整的 JSON (HTTP 200, Content-Type: text/plain; charset=utf-8, 5 字节): 'hello'"),
        (status(200, b"\xff\xfe{"), "服务端应答不是完整的 JSON (HTTP 200, Content-Type: -, 3 字节): '\ufffd\ufffd{'"),
        (status(200, b"[" * 100_000 + b"]" * 100_000), None),
    ],
    ids=["empty", "text", "not-utf8", "too-deep"],
)
def test_a_success_body_that_is_not_json_raises_network_error(service, http, handler, message):
    service.route("GET", PATH, handler)
    with pytest.raises(NetworkError) as caught:
        http.get(PATH)
    assert message is None or str(caught.value) == message
    assert isinstance(caught.value.cause, (ValueError, RecursionError)) and caught.value.__cause__ is caught.value.cause


@pytest.mark.parametrize("code", [301, 302, 303, 307, 308])
def test_a_redirect_is_an_error_naming_where_it_points_and_is_not_followed(service, http, code):
    service.route("GET", PATH, lambda req, reply: reply.redirect(code, "/elsewhere", {"code": 0, "data": "here"}))
    with pytest.raises(KestrixError) as caught:
        http.get(PATH)
    assert type(caught.value) is KestrixError and caught.value.status_code == code
    assert str(caught.value) == f"服务端要求重定向 (HTTP {code}) 到 /elsewhere,客户端不跟随重定向,请检查 base_url"
    assert [r.path for r in service.requests] == [PATH]


def test_unwrap_envelope_takes_dict_subclasses_and_passes_others():
    class Body(dict):
        pass

    assert _http._unwrap_envelope(Body(code=0, data=Body(items=[3], total=1))) == [3]
    assert _http._unwrap_envelope({"code": 0}) == {"code": 0}
    for value in [None, 1, "x", [{"code": 0, "data": 1}]]:
        assert _http._unwrap_envelope(value) is value


REVOKED = {"code": "API_KEY_REVOKED", "message": "key revoked"}

# (status, body, exception class, message, extra attributes)
ERROR_TABLE = [
    (426, REVOKED, SDKVersionError, "key revoked", {}),
    (426, b"", SDKVersionError, SDK_MESSAGE, {}),
    (426, "please upgrade", SDKVersionError, "please upgrade", {}),
    (426, {"detail": "use v2"}, SDKVersionError, "use v2", {}),
    (401, REVOKED, ApiKeyRevokedError, "key revoked", {}),
    (402, {"code": "IP_NOT_ALLOWED", "message": "ip"}, IpNotAllowedError, "ip", {}),
    (429, {"code": "API_KEY_RATE_LIMITED", "message": "slow"}, ApiKeyRateLimitError, "slow", {}),
    (500, {"code": "API_KEY_RATE_LIMITED"}, ApiKeyRateLimitError, '{"code": "API_KEY_RATE_LIMITED"}', {}),
    (401, {"message": "Bad SiGnAtUrE"}, SignatureError, "Bad SiGnAtUrE", {}),
    (401, {"message": "missing X-Signature header"}, SignatureError, "missing X-Signature header", {}),
    (401, {"error": "signature"}, SignatureError, '{"error": "signature"}', {}),
    (401, {"message": "key expired"}, AuthError, "key expired", {}),
    (401, b"", AuthError, "", {}),
    (429, {"message": "quota", "remaining": 5, "required": 10}, QuotaExceededError, "quota",
     {"remaining": 5, "required": 10}),
    (429, {"message": "quota"}, QuotaExceededError, "quota", {"remaining": 0, "required": 0}),
    (402, {"message": "q", "remaining": " 12 ", "required": None}, QuotaExceededError, "q",
     {"remaining": 12, "required": 0}),
    (402, {"message": "q", "remaining": 3.9, "required": True}, QuotaExceededError, "q",
     {"remaining": 3, "required": 1}),
    (402, "no json", QuotaExceededError, "no json", {"remaining": 0, "required": 0}),
    (503, "maintenance", KestrixError, "服务端错误 (503): maintenance", {"status_code": 503, "code": None}),
    (500, {"code": 5001, "message": "boom"}, KestrixError, "服务端错误 (500): boom",
     {"status_code": 500, "code": 5001}),
    (404, {"code": "api_key_revoked", "message": "m"}, KestrixError, "服务端错误 (404): m",
     {"status_code": 404, "code": "api_key_revoked"}),
    (400, {"message": 7}, KestrixError, "服务端错误 (400): 7", {"status_code": 400, "code": None}),
    (400, {"message": "", "detail": {"field": "x"}}, KestrixError, "服务端错误 (400): {'field': 'x'}", {}),
    (500, [1, 2], KestrixError, "服务端错误 (500): [1, 2]", {"code": None}),
    (500, b"", KestrixError, "服务端错误 (500): ", {"status_code": 500, "code": None}),
]


@pytest.mark.parametrize(("code", "body", "cls", "message", "attrs"), ERROR_TABLE)
def test_error_statuses_map_to_package_exceptions(service, http, code, body, cls, message, attrs):
    service.route("GET", PATH, status(code, body))
    with pytest.raises(KestrixError) as info:
        http.get(PATH)
    exc = info.value
    assert type(exc) is cls
    assert str(exc) == message
    for name, value in attrs.items():
        assert getattr(exc, name) == value and type(getattr(exc, name)) is type(value)
    assert exc.__cause__ is None
    assert service.count() == 1


@pytest.mark.parametrize(
    ("remaining", "error"), [("12abc", ValueError), ("1.5", ValueError), ([1], TypeError), ({"a": 1}, TypeError)]
)
def test_quota_numbers_that_int_cannot_read_raise(service, http, remaining, error):
    service.route("GET", PATH, status(402, {"message": "q", "remaining": remaining}))
    with pytest.raises(error):
        http.get(PATH)
    assert service.count() == 1


def test_status_error_of_the_library_is_mapped_and_chained(service):
    class Strict(HttpClient):
        def _handle_response(self, response):
            response.raise_for_status()
            return "unreachable"

    service.route("GET", PATH, status(429, {"code": "API_KEY_RATE_LIMITED", "message": "slow"}))
    client = Strict("AK-canary-4c1e9b", "SK-canary-secret-8f2d6a0e", service.base_url)
    with pytest.raises(ApiKeyRateLimitError) as info:
        client.get(PATH)
    client.close()
    assert isinstance(info.value.__cause__, httpx.HTTPStatusError)
    assert info.value.__suppress_context__


def test_map_methods_build_without_raising(service, http):
    response = httpx.Response(401, json={"message": "who are you"})
    assert http._parse_error_body(response) == ("who are you", {"message": "who are you"})
    exc = http._map_status_error(response)
    assert type(exc) is AuthError and str(exc) == "who are you"
    request = httpx.Request("GET", "http://h/x")
    status_error = httpx.HTTPStatusError("x", request=request, response=httpx.Response(426, request=request))
    assert type(http._map_http_error(status_error)) is SDKVersionError
    text, body = http._parse_error_body(httpx.Response(500, content=b"\xff\xfe"))
    assert body == {} and isinstance(text, str)


@pytest.mark.parametrize(
    ("exc", "expected"),
    [
        (httpx.ConnectError("[Errno 111] Connection refused"), "网络请求失败 (ConnectError): [Errno 111] Connection refused"),
        (
            httpx.ReadTimeout("timed out on https://user:pw@data.example.com:8443/api/v1/f?token=abc&x=1 after 5s"),
            "网络请求失败 (ReadTimeout): timed out on /api/v1/f after 5s",
        ),
        (ValueError("see http://data.example.com:8443/api/v1/f now"), "网络请求失败 (ValueError): see /api/v1/f now"),
        (ValueError("host http://data.example.com:8443 gone"), "网络请求失败 (ValueError): host  gone"),
        (ValueError("host http://data.example.com?q=1 gone"), "网络请求失败 (ValueError): host  gone"),
        (ValueError("HTTPS://DATA.EXAMPLE.COM/x?q=1"), "网络请求失败 (ValueError): HTTPS://DATA.EXAMPLE.COM/x?q=1"),
        (ValueError("ftp://h/x?q=1 stays"), "网络请求失败 (ValueError): ftp://h/x?q=1 stays"),
    ],
)
def test_network_error_text_is_redacted(exc, expected):
    assert _http._redact_network_error(exc) == expected


@pytest.mark.parametrize(
    ("function", "argument", "value"),
    [("_redact_network_error", "exc", value) for value in (None, "text", BaseException("base"), KeyboardInterrupt())]
    # the replacement function reads any object with group() as a match, never None
    + [("_query_url_to_path", "match", None)],
)
def test_redaction_refuses_wrong_types_by_name(function, argument, value):
    with pytest.raises(TypeError, match=f"^{argument} must be "):
        getattr(_http, function)(value)
