"""Request signing checked against an independent computation with the
standard library (hmac, hashlib, urllib.parse), as the service does it."""

import hashlib
import hmac
import logging
import re
import time
from urllib.parse import urlencode, urlparse

import pytest
from hypothesis import example, given, settings
from hypothesis import strategies as st

from kestrix._signer import _body_hash, sign_request

SECRET = "canary-sign-secret-8d1f0c"


def expected_signature(secret, method, path, body, params, timestamp, nonce):
    parsed = urlparse(path)
    query = urlencode(sorted(params.items())) if params else parsed.query
    body_hash = hashlib.sha256(body).hexdigest() if body else ""
    canonical = "\n".join([method.upper(), parsed.path or "/", query, timestamp, nonce, body_hash])
    return hmac.new(secret.encode(), canonical.encode(), hashlib.sha256).hexdigest()


def check(method, path, body=None, params=None, secret=SECRET):
    headers = sign_request(secret, method, path, body, params=params)
    assert list(headers) == ["X-Timestamp", "X-Nonce", "X-Signature"]
    assert re.fullmatch(r"[0-9a-f]{64}", headers["X-Nonce"])
    assert re.fullmatch(r"[0-9a-f]{64}", headers["X-Signature"])
    assert headers["X-Signature"] == expected_signature(
        secret, method, path, body, params, headers["X-Timestamp"], headers["X-Nonce"]
    )
    return headers


CASES = [
    ("GET", "/api/v1/quota", None, None),
    ("get", "/api/v1/quota", None, None),
    ("POST", "/api/v1/factors/stream", b"{}", None),
    ("POST", "/api/v1/factors/stream", b"", None),
    ("GET", "", None, None),
    ("GET", "?a=1", None, None),
    ("GET", "/api/v1/stocks?b=2&a=%20x", None, None),
    ("GET", "/api/v1/stocks?b=2&a=1", None, {"z": "a b", "a": "/x", "n": 5}),
    ("GET", "/api/v1/stocks?b=2", None, {}),
    ("GET", "https://example.test:8443/api/v1/stocks?x=1#frag", None, None),
    ("GET", "/a/b;params?q=1", None, None),
    ("DELETE", "/a//b/../c", b"\x00\xff", {"k": True, "v": None, "l": [1, 2]}),
    ("GET", "/数据", "中文".encode(), {"名": "值"}),
]


@pytest.mark.parametrize("method,path,body,params", CASES)
def test_signature_matches_independent_computation(method, path, body, params):
    check(method, path, body, params)


def test_signed_fields():
    """Fields as the service rebuilds them: empty-body rule, path '/', params replacing the query."""
    secret = SECRET

    def signed(method, path, body, params, canonical_fields):
        h = sign_request(secret, method, path, body, params=params)
        canonical = "\n".join(canonical_fields[:3] + [h["X-Timestamp"], h["X-Nonce"], canonical_fields[3]])
        want = hmac.new(secret.encode(), canonical.encode(), hashlib.sha256).hexdigest()
        assert h["X-Signature"] == want, canonical

    signed("get", "", None, None, ["GET", "/", "", ""])
    signed("GET", "?only=query", b"", None, ["GET", "/", "only=query", ""])
    signed("POST", "/p?b=2&a=1", b"{}", None, ["POST", "/p", "b=2&a=1", hashlib.sha256(b"{}").hexdigest()])
    signed("POST", "/p?b=2&a=1", None, {"b": "x y", "a": "1/2", "c": 7},
           ["POST", "/p", "a=1%2F2&b=x+y&c=7", ""])
    signed("GET", "http://host.example/p?q=1", None, None, ["GET", "/p", "q=1", ""])


def test_body_hash_rule():
    assert _body_hash(None) == ""
    assert _body_hash(b"") == ""
    assert _body_hash(b"{}") == hashlib.sha256(b"{}").hexdigest()
    assert _body_hash(body=b"x") == hashlib.sha256(b"x").hexdigest()


def test_timestamp_is_now_and_nonce_is_fresh():
    before = int(time.time())
    first = sign_request(SECRET, "GET", "/x")
    second = sign_request(SECRET, "GET", "/x")
    after = int(time.time())
    assert before <= int(first["X-Timestamp"]) <= after
    assert first["X-Nonce"] != second["X-Nonce"]
    assert first["X-Signature"] != second["X-Signature"]
    assert first is not second


class Text(str):
    pass


class Blob(bytes):
    pass


class Mapping(dict):
    pass


@pytest.mark.parametrize(
    "args,kwargs,name",
    [
        ((Text("s"), "GET", "/"), {}, "sign_secret"),
        ((b"s", "GET", "/"), {}, "sign_secret"),
        ((None, "GET", "/"), {}, "sign_secret"),
        (("s", b"GET", "/"), {}, "method"),
        (("s", "GET", Text("/")), {}, "path"),
        (("s", "GET", "/", "body"), {}, "body"),
        (("s", "GET", "/", Blob(b"x")), {}, "body"),
        (("s", "GET", "/", bytearray(b"x")), {}, "body"),
        (("s", "GET", "/"), {"params": Mapping(a="1")}, "params"),
        (("s", "GET", "/"), {"params": [("a", "1")]}, "params"),
    ],
)
def test_wrong_types_name_the_argument(args, kwargs, name):
    with pytest.raises(TypeError, match=rf"^{name}\b"):
        sign_request(*args, **kwargs)


def test_body_hash_rejects_other_types():
    for value in ("x", bytearray(b"x"), Blob(b"x"), memoryview(b"x")):
        with pytest.raises(TypeError, match="^body"):
            _body_hash(value)


def test_params_is_keyword_only():
    with pytest.raises(TypeError):
        sign_request(SECRET, "GET", "/", None, {"a": "1"})


@pytest.mark.parametrize("args", [("\ud800", "GET", "/"), ("s", "GET", "/\ud800"), ("s", "G\udfffET", "/")])
def test_lone_surrogate_raises_unicode_error(args):
    with pytest.raises(UnicodeEncodeError):
        sign_request(*args)


def test_encode_error_does_not_carry_the_secret():
    secret = "canary-\ud800-secret"
    with pytest.raises(UnicodeEncodeError) as info:
        sign_request(secret, "GET", "/")
    error = info.value
    assert (error.start, error.end) == (7, 8)
    assert error.object == "*******\ud800*******"
    assert "canary" not in repr(error.args)


def test_unorderable_params_keys_raise_type_error():
    with pytest.raises(TypeError):
        sign_request(SECRET, "GET", "/", params={"a": "1", 2: "b"})


def test_secret_never_shows(caplog):
    caplog.set_level(logging.DEBUG)
    errors = []
    for call in (
        lambda: sign_request(SECRET, "GET", "/\ud800"),
        lambda: sign_request(SECRET, b"GET", "/"),
        lambda: sign_request(SECRET, "GET", "/", params={"a": 1, 2: 3}),
    ):
        with pytest.raises(Exception) as info:
            call()
        errors.append(info.value)
    for error in errors:
        seen = [str(error), repr(error), repr(error.args)]
        cause = error.__cause__ or error.__context__
        while cause is not None:
            seen += [str(cause), repr(cause)]
            cause = cause.__cause__ or cause.__context__
        assert all(SECRET not in text for text in seen)
    assert all(SECRET not in record.getMessage() for record in caplog.records)


text = st.text(alphabet=st.characters(blacklist_categories=("Cs",)), max_size=20)
url_path = st.one_of(
    text,
    st.builds(lambda p, q: f"/{p}?{q}", text, text),
    st.builds(lambda h, p, q: f"https://{h}.test/{p}?{q}", st.from_regex(r"[a-z]{1,8}", fullmatch=True), text, text),
)


@settings(max_examples=200, deadline=None)
@given(
    secret=text.filter(bool),
    method=st.sampled_from(["get", "GET", "post", "Post", "delete"]),
    path=url_path,
    body=st.one_of(st.none(), st.binary(max_size=64)),
    params=st.one_of(st.none(), st.dictionaries(text, st.one_of(text, st.integers(), st.booleans()), max_size=5)),
)
@example(secret="0", method="get", path="//[", body=None, params=None)
def test_generated_requests_match(secret, method, path, body, params):
    try:
        urlparse(path)
    except ValueError:  # no URL at all ("//[" and the like): refused as urllib refuses it
        with pytest.raises(ValueError):
            sign_request(secret, method, path, body, params=params)
        return
    check(method, path, body, params, secret=secret)
