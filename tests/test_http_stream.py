"""Streamed POSTs: the chunk-iterator context and the write-to-file form."""

import gc
import subprocess
import sys
import threading
import time
import warnings
import weakref

import httpx
import pytest

from kestrix._http import API_PREFIX, STREAM_CHUNK_SIZE, HttpClient
from kestrix.exceptions import AuthError, KestrixError, NetworkError
from service import ACCESS_KEY, SIGN_SECRET, status, streamed

PATH = API_PREFIX + "/factors/stream"
BODY = bytes(range(256)) * 1000  # 256 000 bytes


@pytest.fixture
def responses(http):
    """Every response the client opens, to check that each one was closed."""
    opened = []
    http._client.event_hooks["response"] = [opened.append]
    return opened


def stream_of(chunks, **kwargs):
    return lambda req, reply: reply.chunked(chunks, **kwargs)


def test_iter_yields_the_body_and_signs_the_compact_body(service, http, responses):
    service.route("POST", PATH, stream_of([BODY[:1000], BODY[1000:]]))
    with http.stream_post_iter(PATH, {"名称": "因子", "codes": ["000001"]}) as chunks:
        received = list(chunks)
    assert b"".join(received) == BODY
    assert all(len(c) <= STREAM_CHUNK_SIZE for c in received)
    (request,) = service.requests
    assert request.signature == "valid"
    assert request.body == '{"名称":"因子","codes":["000001"]}'.encode()
    assert request.header("Content-Type") == "application/json"
    assert request.query == ""
    assert [r.is_closed for r in responses] == [True]


def test_iter_error_status_raises_on_entering_and_skips_the_block(service, http, responses):
    service.route("POST", PATH, status(401, {"message": "who are you"}))
    ran = []
    with pytest.raises(AuthError, match="^who are you$") as info:
        with http.stream_post_iter(PATH, {}):
            ran.append(True)
    assert ran == []
    assert info.value.__cause__ is None
    assert [r.is_closed for r in responses] == [True]
    assert service.count() == 1


def test_iter_leaving_after_the_first_chunk_closes_the_response(service, http, responses):
    service.route("POST", PATH, stream_of([BODY] * 20))
    with http.stream_post_iter(PATH, {}) as chunks:
        for chunk in chunks:
            assert chunk
            break
    assert [r.is_closed for r in responses] == [True]


@pytest.mark.parametrize(
    "raised",
    [ValueError("caller's own"), AuthError("mapped, raised by the caller"), StopIteration("stop"), RuntimeError("rt")],
)
def test_iter_passes_the_callers_own_exception_unchanged(service, http, responses, raised):
    service.route("POST", PATH, stream_of([BODY]))
    with pytest.raises(type(raised)) as info:
        with http.stream_post_iter(PATH, {}) as chunks:
            next(chunks)
            raise raised
    assert info.value is raised
    assert [r.is_closed for r in responses] == [True]


def _a_traceback():
    try:
        raise KeyError("for its traceback")
    except KeyError as caught:
        return caught.__traceback__


_SAME = ValueError("same")
_TB = _a_traceback()


def _thrown(generator, args):
    """What generator.throw(*args) raises: its type, args, whether it is _SAME
    and whether its traceback holds _TB."""
    _SAME.__traceback__ = None
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)  # the 3-argument form, 3.12+
        try:
            generator.throw(*args)
        except BaseException as raised:  # noqa: BLE001 - the thrown value is the result
            chain = []
            tb = raised.__traceback__
            while tb is not None:
                chain.append(tb)
                tb = tb.tb_next
            return type(raised), raised.args, raised is _SAME, _TB in chain
        finally:
            # The thrown instances live in the parameter table until the
            # interpreter exits; a traceback left on one would keep the test's
            # frame, and the generator in it, alive that long.
            for arg in args:
                if isinstance(arg, BaseException):
                    arg.__traceback__ = None
    return None


@pytest.mark.parametrize(
    "args",
    [
        (ValueError("one"),), (ValueError,), (ValueError, None), (ValueError, "text"), (ValueError, ("a", 2)),
        (ValueError, _SAME), (ValueError, _SAME, _TB), (ValueError, "text", None), (Exception, _SAME),
        (_SAME, None, _TB), (ValueError("one"), "extra"), (42,), ("ValueError",), (int, 1),
        (ValueError, "text", "not a traceback"),
    ],
)
def test_iter_generator_throw_takes_every_form_a_generator_takes(service, http, responses, args):
    # contextlib on 3.11 calls throw(typ, val, tb); later versions throw(val).
    def plain():
        yield iter(())

    service.route("POST", PATH, stream_of([BODY]))
    ours = http.stream_post_iter(PATH, {}).gen
    expected = plain()
    next(ours), next(expected)
    assert _thrown(ours, args) == _thrown(expected, args)
    ours.close()  # a throw refused for its arguments leaves a generator suspended
    assert [r.is_closed for r in responses] == [True]


def test_iter_read_error_inside_the_block_becomes_network_error(service, http, responses):
    service.route("POST", PATH, stream_of([BODY[:1000]] * 3, reset=True))
    with pytest.raises(NetworkError) as info:
        with http.stream_post_iter(PATH, {}) as chunks:
            for _ in chunks:
                pass
    exc = info.value
    assert str(exc).startswith("流式请求失败(不自动重试,见 stream_post docstring): 网络请求失败 (ReadError): ")
    assert isinstance(exc.cause, httpx.ReadError) and exc.__cause__ is exc.cause
    assert [r.is_closed for r in responses] == [True]


def test_iter_checks_arguments_at_the_call_and_serialises_on_entering(service, http):
    class Body(dict):
        pass

    with pytest.raises(TypeError, match="json_body"):
        http.stream_post_iter(PATH, Body())
    with pytest.raises(TypeError, match="path"):
        http.stream_post_iter(None, {})
    manager = http.stream_post_iter(PATH, {"x": object()})  # nothing happens yet
    with pytest.raises(TypeError):
        with manager:
            pass
    assert service.count() == 0


def test_iter_context_is_entered_once(service, http):
    service.route("POST", PATH, stream_of([b"abc"]))
    manager = http.stream_post_iter(PATH, {})
    with manager as chunks:
        assert b"".join(chunks) == b"abc"
    with pytest.raises((RuntimeError, AttributeError)):
        with manager:
            pass
    assert service.count() == 1


@pytest.mark.parametrize("raised", [StopIteration("stop"), ValueError("caller's own")])
def test_iter_callers_exception_does_not_keep_the_client_alive(service, raised):
    service.route("POST", PATH, stream_of([BODY]))
    client = HttpClient(ACCESS_KEY, SIGN_SECRET, service.base_url, 5.0)
    alive = weakref.ref(client)
    manager = client.stream_post_iter(PATH, {})
    del client
    try:
        with manager as chunks:
            next(chunks)
            raise raised
    except type(raised) as error:
        caught = error
    del manager, chunks
    gc.collect()
    assert caught is raised
    assert alive() is None


@pytest.mark.parametrize("entered", [False, True])
def test_iter_context_kept_on_its_client_is_collected(service, entered):
    service.route("POST", PATH, stream_of([BODY]))
    client = HttpClient(ACCESS_KEY, SIGN_SECRET, service.base_url, 5.0)
    opened = []
    client._client.event_hooks["response"] = [opened.append]
    client.kept = client.stream_post_iter(PATH, {})
    if entered:
        client.chunks = client.kept.__enter__()
    alive = weakref.ref(client)
    del client
    gc.collect()
    assert alive() is None
    assert [r.is_closed for r in opened] == ([True] if entered else [])


def test_iter_context_in_a_cycle_is_freed_before_exit():
    script = (
        "from kestrix._http import HttpClient\n"
        "client = HttpClient('key', 'secret', 'http://127.0.0.1:9', 5.0)\n"
        "client.kept = client.stream_post_iter('/x', {})\n"
    )
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    assert "leaked" not in done.stderr


def gated(first, rest, reached):
    """Chunks of a body whose later part is only sent once reached() says the
    client has handed on the first part (so the client cannot be collecting
    the whole body before it hands anything on)."""

    def chunks():
        yield first
        deadline = time.monotonic() + 5
        while not reached():
            if time.monotonic() > deadline:
                raise AssertionError("the client held the first part back")
            time.sleep(0.01)
        yield rest

    return chunks()


def test_iter_hands_on_each_chunk_as_it_arrives(service, http):
    seen = threading.Event()
    first, rest = BODY[:STREAM_CHUNK_SIZE], BODY[STREAM_CHUNK_SIZE:]
    service.route("POST", PATH, lambda req, reply: reply.chunked(gated(first, rest, seen.is_set)))
    received = b""
    with http.stream_post_iter(PATH, {}) as chunks:
        for chunk in chunks:
            received += chunk
            if len(received) >= len(first):
                seen.set()
    assert received == BODY


def test_stream_post_writes_each_chunk_as_it_arrives(service, http, tmp_path):
    out_file = tmp_path / "body.bin"
    first, rest = BODY[:STREAM_CHUNK_SIZE], BODY[STREAM_CHUNK_SIZE:]

    def on_disk():
        return out_file.exists() and out_file.stat().st_size >= len(first)

    service.route("POST", PATH, lambda req, reply: reply.chunked(gated(first, rest, on_disk)))
    result = http.stream_post(PATH, {"a": 1}, out_file)
    assert result == {"estimated_bytes": 0, "row_count": 0, "actual_bytes": len(BODY)}
    assert out_file.read_bytes() == BODY
    assert service.requests[0].body == b'{"a":1}' and service.requests[0].signature == "valid"


@pytest.mark.parametrize(
    ("headers", "estimated", "rows"),
    [
        ({}, 0, 0),
        ({"estimated_bytes": " 42 ", "row_count": 7}, 42, 7),
        ({"headers": {"x-estimated-bytes": "", "X-ROW-COUNT": "3"}}, 0, 3),
        ({"estimated_bytes": "999999999999999999999", "row_count": "-1"}, 999999999999999999999, -1),
    ],
)
def test_stream_post_reports_announced_and_written_sizes(service, http, tmp_path, headers, estimated, rows):
    service.route("POST", PATH, streamed([b"ab", b"cde"], **headers))
    out_file = tmp_path / "body.bin"
    result = http.stream_post(PATH, {}, out_file)
    assert result == {"estimated_bytes": estimated, "row_count": rows, "actual_bytes": 5}
    assert list(result) == ["estimated_bytes", "row_count", "actual_bytes"]
    assert all(type(v) is int for v in result.values())


def test_stream_post_empty_body_gives_an_empty_file(service, http, tmp_path):
    service.route("POST", PATH, lambda req, reply: reply.send(200, b""))
    out_file = tmp_path / "body.bin"
    out_file.write_bytes(b"old content")
    assert http.stream_post(PATH, {}, out_file)["actual_bytes"] == 0
    assert out_file.read_bytes() == b""


# Failures of stream_post: each leaves no file, also where one stood before.
FAILURES = [
    ("X-Row-Count 1.5", stream_of([b"abc"], headers={"X-Row-Count": "1.5"}), ValueError),
    ("X-Estimated-Bytes letters", stream_of([b"abc"], headers={"X-Estimated-Bytes": "12kb"}), ValueError),
    ("500", status(500, {"message": "boom"}), KestrixError),
    ("401", status(401, {"message": "key expired"}), AuthError),
    ("reset", stream_of([BODY[:100]] * 3, reset=True), NetworkError),
    ("cut", stream_of([BODY[:100]] * 3, cut=True), NetworkError),
    ("302", lambda req, reply: reply.redirect(302, "/elsewhere"), KestrixError),
    ("br label", lambda req, reply: reply.send(200, BODY, headers={"Content-Encoding": "br"}), NetworkError),
    ("gzip label on other bytes", lambda req, reply: reply.send(200, BODY, headers={"Content-Encoding": "gzip"}),
     NetworkError),
]


@pytest.mark.parametrize(("handler", "error"), [f[1:] for f in FAILURES], ids=[f[0] for f in FAILURES])
def test_stream_post_failure_removes_the_file(service, http, tmp_path, handler, error):
    service.route("POST", PATH, handler)
    out_file = tmp_path / "body.bin"
    out_file.write_bytes(b"stale")
    with pytest.raises(error):
        http.stream_post(PATH, {}, out_file)
    assert not out_file.exists()
    assert service.count() == 1


def test_stream_post_file_system_error_propagates(service, http, tmp_path):
    service.route("POST", PATH, stream_of([b"abc"]))
    with pytest.raises(FileNotFoundError):
        http.stream_post(PATH, {}, tmp_path / "missing-dir" / "body.bin")


def test_stream_post_checks_arguments_before_sending(service, http, tmp_path):
    with pytest.raises(TypeError, match="json_body"):
        http.stream_post(PATH, [], tmp_path / "x")
    with pytest.raises(TypeError, match="body_bytes"):
        http._stream_post_once(PATH, "{}", {}, tmp_path / "x")
    with pytest.raises(TypeError, match="headers"):
        http._stream_post_once(PATH, b"{}", None, tmp_path / "x")
    assert service.count() == 0
