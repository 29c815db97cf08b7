"""HttpClient request side: construction, headers, signing, bodies, queries."""

import contextlib
import hashlib
import json

import httpx
import pytest

import kestrix
from kestrix import _http
from kestrix._http import API_PREFIX, HttpClient
from kestrix.exceptions import KestrixError
from service import ACCESS_KEY, SIGN_SECRET, Service, envelope, page

PATH = API_PREFIX + "/things"


def test_module_constants():
    assert (_http.DEFAULT_TIMEOUT, _http.MAX_TIMEOUT, _http.SDK_VERSION_STATUS, _http.STREAM_CHUNK_SIZE) == (
        60.0,
        60.0,
        426,
        65536,
    )
    assert (_http.HEADER_API_KEY, _http.HEADER_SDK_VERSION) == ("X-Api-Key", "X-Sdk-Version")
    assert (_http.HEADER_ESTIMATED_BYTES, _http.HEADER_ROW_COUNT) == ("X-Estimated-Bytes", "X-Row-Count")
    assert (_http.API_VERSION, _http.API_PREFIX) == ("v1", "/api/v1")
    assert type(HttpClient) is type and HttpClient.__bases__ == (object,)


@pytest.mark.parametrize(
    ("base_url", "stored"),
    [("http://h:1", "http://h:1"), ("http://h:1/base///", "http://h:1/base"), ("/", "")],
)
def test_base_url_loses_every_trailing_slash(base_url, stored):
    client = HttpClient("ak", "sk", base_url)
    assert client._base_url == stored
    client.close()


@pytest.mark.parametrize(
    ("timeout", "stored"),
    [(120, 60.0), (5, 5.0), (60, 60.0), (0, 0.0), (-1.5, -1.5), (True, 1.0)],
)
def test_timeout_is_capped_and_connect_stays_ten_seconds(timeout, stored):
    client = HttpClient("ak", "sk", "http://h", timeout)
    assert type(client._timeout) is float and client._timeout == stored
    assert client._client.timeout == httpx.Timeout(stored, connect=10.0)
    assert client._client.follow_redirects is False
    client.close()


def test_constructor_rejects_bad_arguments():
    with pytest.raises(ValueError, match="^base_url 不能为空,请显式传入服务端地址$"):
        HttpClient("ak", "sk", "")
    for kwargs, name in [
        ({"access_key": None}, "access_key"),
        ({"sign_secret": b"sk"}, "sign_secret"),
        ({"base_url": None}, "base_url"),
        ({"timeout": None}, "timeout"),
        ({"timeout": "5"}, "timeout"),
    ]:
        args = {"access_key": "ak", "sign_secret": "sk", "base_url": "http://h", **kwargs}
        with pytest.raises(TypeError, match=name):
            HttpClient(**args)


@pytest.mark.parametrize("suffix", ["", "/gw/", "/gw?k=v", "/gw#f"])
@pytest.mark.parametrize(
    "path",
    [PATH, "/", "", "things", "//other/x", "/a/./b/../c", "/数据", "/a b", "/a%2Fb", "/q?b=2&a=1", "/f#frag", "/p;x"],
)
def test_path_is_joined_to_the_base_url_as_httpx_joins_it(service, path, suffix):
    base_url = service.base_url + suffix
    joined = httpx.Client(base_url=base_url.rstrip("/")).build_request("GET", path).url.raw_path.decode()
    client = HttpClient(ACCESS_KEY, SIGN_SECRET, base_url, 5.0)
    with contextlib.suppress(KestrixError):  # no route answers these paths
        client.get(path)
    client.close()
    assert service.requests[-1].target == joined


def test_a_path_sent_before_goes_to_the_base_url_the_client_has_now(service, http):
    # The client keeps the parsed URL of a path between requests: it must not
    # outlive the base URL it was joined to.
    with Service({ACCESS_KEY: SIGN_SECRET}) as other:
        for running in (service, other):
            running.route("GET", PATH, envelope({"at": running.base_url}))
        assert [http.get(PATH) for _ in range(2)] == [{"at": service.base_url}] * 2
        http._client.base_url = other.base_url
        assert [http.get(PATH) for _ in range(2)] == [{"at": other.base_url}] * 2
        assert http.get(PATH, params={"q": 1}) == {"at": other.base_url}
    assert [r.target for r in other.requests] == [PATH, PATH, PATH + "?q=1"]


def test_the_kept_urls_stay_few_however_many_paths_are_sent(service, http):
    for number in range(100):
        with contextlib.suppress(KestrixError):  # no route answers these paths
            http.get(f"{PATH}/{number}")
    assert 0 < len(http._sent_urls) <= 64
    assert service.requests[-1].target == f"{PATH}/99"


def test_get_sends_signed_headers_in_order_and_no_body(service, http):
    service.route("GET", PATH, envelope({"a": 1}))
    assert http.get(PATH) == {"a": 1}
    (request,) = service.requests
    assert request.signature == "valid"
    assert request.body == b""
    names = [n for n in request.headers if n.startswith("x-") or n == "content-type"]
    assert names == ["x-api-key", "x-sdk-version", "x-timestamp", "x-nonce", "x-signature", "content-type"]
    assert request.header("X-Api-Key") == ACCESS_KEY
    assert request.header("X-Sdk-Version") == kestrix.__version__
    assert request.header("Content-Type") == "application/json"
    assert SIGN_SECRET not in json.dumps(request.headers)


@pytest.mark.parametrize(
    ("json_body", "sent"),
    [
        (None, b""),
        ({}, b"{}"),
        ({"名称": "沪深300", "b": [1, 2.5, None], "a": True}, '{"名称":"沪深300","b":[1,2.5,null],"a":true}'.encode()),
    ],
)
def test_post_body_is_compact_utf8_json_and_signed(service, http, json_body, sent):
    service.route("POST", PATH, lambda req, reply: reply.envelope(req.body.decode()))
    assert http.post(PATH, json_body=json_body) == sent.decode()
    (request,) = service.requests
    assert request.body == sent and request.signature == "valid"
    assert request.header("Content-Length", "0") == str(len(sent))


def test_request_upper_cases_method_and_nonces_differ(service, http):
    service.route("GET", PATH, envelope(None))
    http.request("get", PATH)
    http.request("get", PATH)
    first, second = service.requests
    assert first.method == second.method == "GET"
    assert first.signature == second.signature == "valid"
    assert first.header("X-Nonce") != second.header("X-Nonce")


@pytest.mark.parametrize(
    ("params", "query"),
    [
        (None, ""),
        ({}, ""),
        ({"b": "2", "a": 1}, "a=1&b=2"),
        # Values the HTTP library would encode its own way are sent exactly as signed.
        ({"flag": True, "text": "a b/c", "none": None}, "flag=True&none=None&text=a+b%2Fc"),
    ],
)
def test_params_are_sorted_and_sent_as_signed(service, http, params, query):
    service.route("GET", PATH, page([1, 2]))
    assert http.get(PATH, params=params) == [1, 2]
    (request,) = service.requests
    assert request.query == query
    assert request.signature == "valid"


def test_signature_covers_the_body_bytes(service, http):
    service.route("POST", PATH, envelope("ok"))
    http.post(PATH, json_body={"k": "v"})
    (request,) = service.requests
    assert hashlib.sha256(request.body).hexdigest() in _canonical_of(request)


def _canonical_of(request):
    from service import canonical_string

    return canonical_string(
        request.method, request.target, request.header("X-Timestamp"), request.header("X-Nonce"), request.body
    )


def test_version_is_read_from_the_package_root_at_every_request(service, http, monkeypatch):
    service.route("GET", PATH, envelope(None))
    monkeypatch.setattr(kestrix, "__version__", "9.9.9-test")
    http.get(PATH)
    assert service.requests[-1].header("X-Sdk-Version") == "9.9.9-test"
    assert _http._get_sdk_version() == "9.9.9-test"
    monkeypatch.setattr(kestrix, "__version__", 3)
    with pytest.raises(TypeError):
        http.get(PATH)
    monkeypatch.delattr(kestrix, "__version__")
    with pytest.raises(ImportError, match="__version__"):
        http.get(PATH)
    assert service.count() == 1  # nothing sent after the version broke


def test_argument_types_are_checked_before_anything_is_sent(service, http):
    class Sub(dict):
        pass

    for call, name in [
        (lambda: http.get(b"/x"), "path"),
        (lambda: http.get(PATH, params=Sub()), "params"),
        (lambda: http.request(None, PATH), "method"),
        (lambda: http._build_headers("GET", PATH, "body", None), "body_bytes"),
        (lambda: http._build_headers("GET", PATH, None, None, content_type=1), "content_type"),
    ]:
        with pytest.raises(TypeError, match=name):
            call()
    with pytest.raises(TypeError):
        http.post(PATH, json_body={"x": object()})
    assert service.count() == 0


def test_build_headers_content_type_may_be_left_out(http):
    headers = http._build_headers("POST", PATH, b"{}", None, content_type=None)
    assert list(headers) == ["X-Api-Key", "X-Sdk-Version", "X-Timestamp", "X-Nonce", "X-Signature"]
    assert "Content-Type" not in http._build_headers("POST", PATH, b"{}", None, content_type="")


def test_kestrix_client_builds_one_http_client_and_closes_it(service):
    service.route("GET", PATH, envelope([1]))
    with kestrix.Kestrix(ACCESS_KEY, SIGN_SECRET, service.base_url + "/", timeout=7) as client:
        assert isinstance(client._http, HttpClient)
        assert client._http.get(PATH) == [1]
        assert SIGN_SECRET not in repr(client)
    assert client._http._client.is_closed


@pytest.mark.parametrize(
    ("tamper", "verdict"),
    [
        (lambda h, body, url: (h, body + b" ", url), "invalid"),  # body changed after signing
        (lambda h, body, url: (h, body, url + "?extra=1"), "invalid"),  # query added after signing
        (lambda h, body, url: ({**h, "X-Api-Key": "AK-other"}, body, url), "unknown key"),
        (lambda h, body, url: (h, body, url), "nonce reused"),  # the very same request again
    ],
)
def test_the_service_rejects_what_the_signature_does_not_cover(service, http, tamper, verdict):
    """The local service is the judge of every signing test above: show that
    it does reject a request that differs from what was signed."""
    service.route("POST", PATH, envelope("ok"))
    body = b'{"a":1}'
    headers = http._build_headers("POST", PATH, body, None)
    with httpx.Client() as raw:
        assert raw.post(service.url(PATH), content=body, headers=headers).status_code == 200
        headers2, body2, url2 = tamper(headers, body, service.url(PATH))
        answer = raw.post(url2, content=body2, headers=headers2)
    assert answer.status_code == 401
    assert [r.signature for r in service.requests] == ["valid", verdict]
