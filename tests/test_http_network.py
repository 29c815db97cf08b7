"""Network failures: each becomes NetworkError chained to the library's
exception, with a redacted message, after exactly one request."""

import socket
import time

import httpx
import pytest

from kestrix._http import API_PREFIX, HttpClient
from kestrix.exceptions import NetworkError
from service import ACCESS_KEY, SIGN_SECRET, unused_port

PATH = API_PREFIX + "/things"
STREAM_PREFIX = "流式请求失败(不自动重试,见 stream_post docstring): "
BODY = b"x" * 5000

# Answers that fail on the wire: (handler, the library's exception it causes).
# The stalls outlast the short read timeout of the `quick` client by far.
STALLS = {
    "stall before the answer": (lambda req, reply: (reply.stall(2.0), reply.envelope(1)), httpx.ReadTimeout),
    "stall before the body": (lambda req, reply: reply.send(200, BODY, delay=2.0), httpx.ReadTimeout),
}
BREAKS = {
    "reset mid-body": (lambda req, reply: reply.send(200, BODY, reset_after=1000), httpx.ReadError),
    "content-length body cut short": (
        lambda req, reply: reply.send(200, BODY, content_length=len(BODY) + 10),
        httpx.RemoteProtocolError,
    ),
    "chunked body cut short": (lambda req, reply: reply.chunked([BODY, BODY], cut=True), httpx.RemoteProtocolError),
    "chunked body reset": (lambda req, reply: reply.chunked([BODY, BODY], reset=True), httpx.ReadError),
}
FAULTS = {**STALLS, **BREAKS}


def read_all_chunks(client, out_file):
    with client.stream_post_iter(PATH, {"q": 1}) as chunks:
        for _ in chunks:
            pass


# The three ways a request goes out: (call, message prefix).
WAYS = {
    "get": (lambda client, out_file: client.get(PATH), ""),
    "post": (lambda client, out_file: client.post(PATH, json_body={"q": 1}), ""),
    "stream_post_iter": (read_all_chunks, STREAM_PREFIX),
    "stream_post": (lambda client, out_file: client.stream_post(PATH, {"q": 1}, out_file), STREAM_PREFIX),
}


@pytest.fixture
def quick(service):
    client = HttpClient(ACCESS_KEY, SIGN_SECRET, service.base_url, 0.3)
    yield client
    client.close()


def assert_network_error(exc, cause_type, prefix):
    assert type(exc) is NetworkError
    cause = exc.cause
    assert isinstance(cause, cause_type)
    assert exc.__cause__ is cause and exc.__suppress_context__
    assert str(exc) == f"{prefix}网络请求失败 ({type(cause).__name__}): {cause}"
    assert "127.0.0.1" not in str(exc)


@pytest.mark.parametrize("way", WAYS)
@pytest.mark.parametrize("fault", FAULTS)
def test_faults_on_the_wire_become_network_errors(service, http, quick, tmp_path, fault, way):
    handler, cause_type = FAULTS[fault]
    call, prefix = WAYS[way]
    client = quick if fault in STALLS else http  # breaks must not run into a timeout first
    service.route("GET" if way == "get" else "POST", PATH, handler)
    out_file = tmp_path / "out.bin"
    out_file.write_bytes(b"stale")
    with pytest.raises(NetworkError) as info:
        call(client, out_file)
    assert_network_error(info.value, cause_type, prefix)
    # On a loaded machine the short timeout can fire before the server has
    # read the request; it was sent all the same.
    deadline = time.monotonic() + 10
    while service.count() == 0 and time.monotonic() < deadline:
        time.sleep(0.01)
    assert service.count() == 1  # sent once, never retried
    if way == "stream_post":
        assert not out_file.exists()


@pytest.mark.parametrize("way", WAYS)
def test_connection_refused(tmp_path, way):
    call, prefix = WAYS[way]
    client = HttpClient(ACCESS_KEY, SIGN_SECRET, f"http://127.0.0.1:{unused_port()}")
    out_file = tmp_path / "out.bin"
    out_file.write_bytes(b"stale")
    with pytest.raises(NetworkError) as info:
        call(client, out_file)
    client.close()
    assert_network_error(info.value, httpx.ConnectError, prefix)
    assert not out_file.exists() or way != "stream_post"


@pytest.fixture
def full_backlog_url():
    """A listener whose accept queue is full: new connections are never
    accepted, so connecting times out."""
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(0)
    port = listener.getsockname()[1]
    fillers = []
    for _ in range(4):
        sock = socket.socket()
        sock.setblocking(False)
        try:
            sock.connect(("127.0.0.1", port))
        except BlockingIOError:
            pass
        fillers.append(sock)
    time.sleep(0.05)
    yield f"http://127.0.0.1:{port}"
    for sock in fillers:
        sock.close()
    listener.close()


@pytest.mark.parametrize("way", WAYS)
def test_connect_timeout(full_backlog_url, tmp_path, way):
    call, prefix = WAYS[way]
    client = HttpClient(ACCESS_KEY, SIGN_SECRET, full_backlog_url)
    # The connect timeout is fixed at 10 s; shorten it here to keep the test quick.
    client._client.timeout = httpx.Timeout(5.0, connect=0.2)
    with pytest.raises(NetworkError) as info:
        call(client, tmp_path / "out.bin")
    client.close()
    assert_network_error(info.value, httpx.ConnectTimeout, prefix)


@pytest.mark.parametrize("way", WAYS)
def test_other_library_errors_are_not_wrapped(tmp_path, way):
    call, _ = WAYS[way]
    client = HttpClient(ACCESS_KEY, SIGN_SECRET, "ftp://127.0.0.1:1")
    with pytest.raises(httpx.UnsupportedProtocol):
        call(client, tmp_path / "out.bin")
    client.close()
    with pytest.raises(RuntimeError):
        call(client, tmp_path / "out.bin")  # a closed client is the library's own error


def test_a_failed_request_leaves_the_client_usable(service, http):
    calls = []

    def flaky(req, reply):
        calls.append(req)
        if len(calls) == 1:
            reply.send(200, BODY, reset_after=10)
        reply.envelope("fine")

    service.route("GET", PATH, flaky)
    with pytest.raises(NetworkError):
        http.get(PATH)
    assert http.get(PATH) == "fine"
    assert service.count() == 2
