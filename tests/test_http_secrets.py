"""The signing secret and the signatures never show: not in the text, repr or
chained causes of any exception the client raises, nor in any log record
(httpx's and httpcore's at DEBUG included)."""

import logging
import traceback

import httpx
import pytest

from kestrix._http import API_PREFIX, HttpClient
from service import ACCESS_KEY, SIGN_SECRET, status, unused_port

PATH = API_PREFIX + "/things"
STREAM = API_PREFIX + "/factors/stream"
BODY = b"z" * 4000


class Strict(HttpClient):
    """Lets the library raise its status error, whose text carries the URL."""

    def _handle_response(self, response):
        response.raise_for_status()
        return None


def iterate(client, path):
    with client.stream_post_iter(path, {"codes": ["000001"]}) as chunks:
        for _ in chunks:
            pass


def caller_fails(client, path):
    with client.stream_post_iter(path, {}) as chunks:
        raise ValueError(f"caller saw {len(next(chunks))} bytes")


# (route answer, call) pairs that each end in an exception.
SCENARIOS = {
    "signature mismatch": (None, lambda s, tmp: HttpClient(ACCESS_KEY, SIGN_SECRET + "-wrong", s.base_url).get(PATH)),
    "401": (status(401, {"message": "expired"}), lambda s, tmp: client_of(s).get(PATH, params={"a": "b"})),
    "402": (status(402, {"message": "quota", "remaining": 1}), lambda s, tmp: client_of(s).post(PATH, json_body={})),
    "426": (status(426, b""), lambda s, tmp: client_of(s).get(PATH)),
    "500 text": (status(500, "internal"), lambda s, tmp: client_of(s).get(PATH)),
    "quota not a number": (status(429, {"remaining": "x"}), lambda s, tmp: client_of(s).get(PATH)),
    "status error": (status(418, {"message": "teapot"}), lambda s, tmp: Strict(ACCESS_KEY, SIGN_SECRET, s.base_url).get(PATH, params={"k": "v"})),
    "reset": (lambda req, reply: reply.send(200, BODY, reset_after=10), lambda s, tmp: client_of(s).get(PATH)),
    "read timeout": (
        lambda req, reply: reply.send(200, BODY, delay=1.0),
        lambda s, tmp: HttpClient(ACCESS_KEY, SIGN_SECRET, s.base_url, 0.2).get(PATH),
    ),
    "stream cut": (lambda req, reply: reply.chunked([BODY], cut=True), lambda s, tmp: iterate(client_of(s), PATH)),
    "stream 401": (status(401, {"message": "no"}), lambda s, tmp: iterate(client_of(s), PATH)),
    "stream caller": (lambda req, reply: reply.chunked([BODY]), lambda s, tmp: caller_fails(client_of(s), PATH)),
    "stream_post reset": (
        lambda req, reply: reply.chunked([BODY], reset=True),
        lambda s, tmp: client_of(s).stream_post(PATH, {}, tmp / "out"),
    ),
    "stream_post header": (
        lambda req, reply: reply.chunked([BODY], headers={"X-Row-Count": "1.5"}),
        lambda s, tmp: client_of(s).stream_post(PATH, {}, tmp / "out"),
    ),
    "refused": (None, lambda s, tmp: HttpClient(ACCESS_KEY, SIGN_SECRET, f"http://127.0.0.1:{unused_port()}").get(PATH)),
    "secret UTF-8 cannot encode": (
        None,
        lambda s, tmp: HttpClient(ACCESS_KEY, SIGN_SECRET + "\ud800", s.base_url).get(PATH),
    ),
    "bad header value": (None, lambda s, tmp: HttpClient(ACCESS_KEY + "\n", SIGN_SECRET, s.base_url).get(PATH)),
}


def client_of(service):
    return HttpClient(ACCESS_KEY, SIGN_SECRET, service.base_url)


def exceptions_in(exc):
    """The exception, its causes, contexts, `cause` attributes and exception args."""
    seen, stack = [], [exc]
    while stack:
        e = stack.pop()
        if e is None or any(e is s for s in seen):
            continue
        seen.append(e)
        stack += [e.__cause__, e.__context__, getattr(e, "cause", None)]
        stack += [a for a in e.args if isinstance(a, BaseException)]
    return seen


def test_no_secret_or_signature_in_exceptions_or_logs(service, tmp_path, caplog):
    caplog.set_level(logging.DEBUG)
    for name in ("httpx", "httpcore", "kestrix"):
        caplog.set_level(logging.DEBUG, logger=name)
    raised = {}
    for name, (handler, call) in SCENARIOS.items():
        if handler is not None:
            service.route("GET", PATH, handler)
            service.route("POST", PATH, handler)
        with pytest.raises(Exception) as info:
            call(service, tmp_path)
        raised[name] = info.value

    signatures = {r.header("X-Signature") for r in service.requests} - {None}
    assert len(signatures) >= 10
    secrets = [SIGN_SECRET, *signatures]

    for name, exc in raised.items():
        texts = ["".join(traceback.format_exception(exc))]
        for e in exceptions_in(exc):
            texts += [str(e), repr(e), repr(e.args)]
        for text in texts:
            for secret in secrets:
                assert secret not in text, f"{name}: a secret shows in {text!r}"

    assert any(r.name.startswith("httpcore") for r in caplog.records)
    for record in caplog.records:
        text = record.getMessage() + repr(record.args) + (record.exc_text or "")
        for secret in secrets:
            assert secret not in text, f"a secret shows in the log record {text!r}"


def test_unencodable_secret_keeps_its_error_type_and_position(service):
    client = HttpClient(ACCESS_KEY, "ab\ud800cd", service.base_url)
    with pytest.raises(UnicodeEncodeError) as info:
        client.get(PATH)
    exc = info.value
    assert (exc.encoding, exc.start, exc.end, exc.reason) == ("utf-8", 2, 3, "surrogates not allowed")
    assert exc.object == "**\ud800**"
    assert service.count() == 0
