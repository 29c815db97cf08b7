"""A local data service: the HTTP server, its signature check and its route API.

A real HTTP/1.1 server (``ThreadingHTTPServer``) on 127.0.0.1 at a free port.
It checks the signature of every signed request the way the service does:
it rebuilds the canonical string with the standard library's urllib.parse,
hashlib and hmac from what it received, and answers 401 on a mismatch, an
unknown access key or a nonce it has seen before. It records every request
(method, path, query, headers, body) so that tests can assert what was sent
and how many times.

Answers come from routes. A route is ``(method, path) -> handler``; a handler
is called as ``handler(request, reply)`` with the recorded request and a
``Reply`` that writes the answer: JSON envelopes (plain and paged), any status
with a JSON, text or empty body, redirects, Content-Length or chunked bodies
from an iterable of byte chunks, and the faults a client must survive (a stall
before the answer or the body, a body cut short, a connection reset).

    service.route("GET", "/api/v1/stocks", lambda req, reply: reply.envelope([...]))
    service.route("POST", "/api/v1/x/stream", lambda req, reply: reply.chunked(chunks, cut=True))

Tests add their own routes the same way; ``devservice.market`` adds the
routes of a whole synthetic market. The helpers at the end of this module
(``envelope``, ``page``, ``status``, ``streamed``) build common handlers.
"""

from __future__ import annotations

import hashlib
import hmac
import json
import secrets
import socket
import struct
import threading
import time
from collections.abc import Callable, Iterable
from dataclasses import dataclass, field
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from typing import Any
from urllib.parse import parse_qsl, urlparse

__all__ = [
    "ACCESS_KEY",
    "SIGN_SECRET",
    "Request",
    "Reply",
    "Service",
    "canonical_string",
    "envelope",
    "generate_key_pair",
    "page",
    "status",
    "streamed",
    "unused_port",
]

# Canary credentials: tests look for them in every exception and log record.
ACCESS_KEY = "AK-canary-4c1e9b"
SIGN_SECRET = "SK-canary-secret-8f2d6a0e"


def generate_key_pair() -> tuple[str, str]:
    """A fresh access key and signing secret (for a service that lives as long as one run)."""
    return "AK-" + secrets.token_hex(8), secrets.token_urlsafe(32)

Handler = Callable[["Request", "Reply"], None]


@dataclass
class Request:
    """One request as the service received it."""

    method: str
    target: str  # the raw request target: path and query as sent
    path: str
    query: str  # the raw query text, not decoded
    headers: dict[str, str]  # names in lower case
    body: bytes
    signature: str = "unchecked"  # "valid", "missing", "invalid", "unknown key", "nonce reused"
    received_at: float = field(default_factory=time.monotonic)

    @property
    def params(self) -> dict[str, str]:
        return dict(parse_qsl(self.query, keep_blank_values=True))

    def header(self, name: str, default: str | None = None) -> str | None:
        return self.headers.get(name.lower(), default)

    def json(self) -> Any:
        return json.loads(self.body.decode("utf-8"))


def canonical_string(method: str, target: str, timestamp: str, nonce: str, body: bytes) -> str:
    """The string the client signs, rebuilt from what the service received."""
    parts = urlparse(target)
    body_hash = hashlib.sha256(body).hexdigest() if body else ""
    return "\n".join([method.upper(), parts.path or "/", parts.query, timestamp, nonce, body_hash])


def signature_of(secret: str, text: str) -> str:
    return hmac.new(secret.encode("utf-8"), text.encode("utf-8"), hashlib.sha256).hexdigest()


class _Closed(Exception):
    """The reply ended the connection on purpose (cut or reset)."""


class Reply:
    """Writes the answer to one request. Every method writes a whole answer
    unless it says otherwise; after a cut or a reset the connection is gone."""

    def __init__(self, handler: _RequestHandler) -> None:
        self._handler = handler

    # -- plain answers ---------------------------------------------------
    def send(
        self,
        status: int,
        body: bytes = b"",
        *,
        headers: dict[str, str] | None = None,
        content_type: str | None = None,
        content_length: int | None = None,
        delay: float = 0.0,
        reset_after: int | None = None,
    ) -> None:
        """A Content-Length body. ``content_length`` larger than the body
        announces bytes that never come (the connection is then closed);
        ``delay`` stalls between the headers and the body; ``reset_after``
        resets the connection after that many body bytes."""
        all_headers = dict(headers or {})
        if content_type is not None:
            all_headers["Content-Type"] = content_type
        length = len(body) if content_length is None else content_length
        all_headers["Content-Length"] = str(length)
        self.head(status, all_headers)
        if delay:
            time.sleep(delay)
        if reset_after is not None:
            self.write(body[:reset_after])
            self.reset()
        self.write(body)
        if length > len(body):
            self.cut()

    def json(self, value: Any, status: int = 200, *, headers: dict[str, str] | None = None) -> None:
        body = json.dumps(value, ensure_ascii=False).encode("utf-8")
        self.send(status, body, headers=headers, content_type="application/json")

    def envelope(self, data: Any, *, code: Any = 0, message: str = "ok", status: int = 200) -> None:
        self.json({"code": code, "data": data, "message": message}, status)

    def page(self, items: list[Any], total: int | None = None, **kwargs: Any) -> None:
        self.envelope({"items": items, "total": len(items) if total is None else total}, **kwargs)

    def text(self, status: int, text: str, *, headers: dict[str, str] | None = None) -> None:
        self.send(status, text.encode("utf-8"), headers=headers, content_type="text/plain; charset=utf-8")

    def redirect(self, status: int, location: str, body: Any = None) -> None:
        payload = b"" if body is None else json.dumps(body).encode("utf-8")
        self.send(status, payload, headers={"Location": location}, content_type="application/json")

    # -- chunked answers -------------------------------------------------
    def chunked(
        self,
        chunks: Iterable[bytes],
        *,
        status: int = 200,
        headers: dict[str, str] | None = None,
        content_type: str | None = "application/octet-stream",
        cut: bool = False,
        reset: bool = False,
        delay: float = 0.0,
    ) -> None:
        """A chunked body, one HTTP chunk per item of ``chunks`` (empty items
        are skipped: an empty chunk would end the body). ``cut`` closes the
        connection where the terminating chunk belongs; ``reset`` resets it
        there instead; ``delay`` stalls before the first chunk. ``chunks`` may
        be a generator that waits for the client between items."""
        all_headers = dict(headers or {})
        if content_type is not None:
            all_headers["Content-Type"] = content_type
        all_headers["Transfer-Encoding"] = "chunked"
        self.head(status, all_headers)
        if delay:
            time.sleep(delay)
        for chunk in chunks:
            if chunk:
                self.write(b"%x\r\n%s\r\n" % (len(chunk), chunk))
        if reset:
            self.reset()
        if cut:
            self.cut()
        self.write(b"0\r\n\r\n")

    # -- building blocks -------------------------------------------------
    def head(self, status: int, headers: dict[str, str]) -> None:
        """Status line and headers only; the caller writes the body."""
        h = self._handler
        h.send_response(status)
        for name, value in headers.items():
            h.send_header(name, value)
        h.end_headers()

    def write(self, data: bytes) -> None:
        if data:
            self._handler.wfile.write(data)

    def stall(self, seconds: float) -> None:
        time.sleep(seconds)

    def cut(self) -> None:
        """End the connection with a normal close: the client sees the body end early."""
        sock = self._handler.connection
        try:
            sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        raise _Closed

    def reset(self) -> None:
        """End the connection with a TCP reset (SO_LINGER on, zero seconds)."""
        h = self._handler
        sock = h.connection
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        h.rfile.close()
        h.wfile.close()
        sock.close()
        raise _Closed


@dataclass
class _Route:
    handler: Handler
    signed: bool


class Service:
    """The local data service; see the module text. Start with ``start()``
    (or use it as a context manager); ``base_url`` is then set."""

    def __init__(self, keys: dict[str, str] | None = None) -> None:
        self.keys = dict(keys if keys is not None else {ACCESS_KEY: SIGN_SECRET})
        self._routes: dict[tuple[str, str], _Route] = {}
        self._requests: list[Request] = []
        self._nonces: set[str] = set()
        self._lock = threading.Lock()
        self.errors: list[BaseException] = []  # exceptions raised by handlers
        self._server: ThreadingHTTPServer | None = None
        self._thread: threading.Thread | None = None
        self.base_url = ""

    # -- routes ----------------------------------------------------------
    def route(self, method: str, path: str, handler: Handler, *, signed: bool = True) -> None:
        """Answer ``method path`` (path without query) with ``handler``.
        ``signed`` routes answer 401 to a request without a valid signature;
        other routes check a signature only when one is sent. A later call
        for the same method and path replaces the handler."""
        with self._lock:
            self._routes[(method.upper(), path)] = _Route(handler, signed)

    def url(self, path: str) -> str:
        return self.base_url + path

    # -- what was received ----------------------------------------------
    @property
    def requests(self) -> list[Request]:
        with self._lock:
            return list(self._requests)

    def requests_to(self, method: str | None = None, path: str | None = None) -> list[Request]:
        return [
            r
            for r in self.requests
            if (method is None or r.method == method.upper()) and (path is None or r.path == path)
        ]

    def count(self, method: str | None = None, path: str | None = None) -> int:
        return len(self.requests_to(method, path))

    def clear(self) -> None:
        with self._lock:
            self._requests.clear()

    # -- life cycle ------------------------------------------------------
    def start(self) -> Service:
        server = ThreadingHTTPServer(("127.0.0.1", 0), _RequestHandler)
        server.daemon_threads = True
        server.service = self  # type: ignore[attr-defined]
        self._server = server
        port = server.server_address[1]
        self.base_url = f"http://127.0.0.1:{port}"
        self._thread = threading.Thread(target=server.serve_forever, kwargs={"poll_interval": 0.05}, daemon=True)
        self._thread.start()
        return self

    def stop(self) -> None:
        if self._server is not None:
            self._server.shutdown()
            self._server.server_close()
            self._server = None

    def __enter__(self) -> Service:
        return self.start()

    def __exit__(self, *exc: object) -> None:
        self.stop()

    # -- request handling (server threads) --------------------------------
    def _check_signature(self, request: Request) -> str:
        signature = request.header("X-Signature")
        if signature is None:
            return "missing"
        secret = self.keys.get(request.headers.get("x-api-key", ""))
        if secret is None:
            return "unknown key"
        nonce = request.headers.get("x-nonce", "")
        text = canonical_string(
            request.method,
            request.target,
            request.headers.get("x-timestamp", ""),
            nonce,
            request.body,
        )
        if not hmac.compare_digest(signature_of(secret, text), signature):
            return "invalid"
        with self._lock:
            if nonce in self._nonces:
                return "nonce reused"
            self._nonces.add(nonce)
        return "valid"

    def _serve(self, request: Request, reply: Reply) -> None:
        with self._lock:
            route = self._routes.get((request.method, request.path))
        if route is not None and (route.signed or request.header("X-Signature") is not None):
            request.signature = self._check_signature(request)
        with self._lock:
            self._requests.append(request)
        if request.signature not in ("unchecked", "valid"):
            messages = {
                "missing": ("UNAUTHORIZED", "missing credentials"),
                "unknown key": ("UNAUTHORIZED", "unknown access key"),
                "invalid": ("SIGNATURE_MISMATCH", "signature mismatch"),
                "nonce reused": ("UNAUTHORIZED", "nonce already used"),
            }
            code, message = messages[request.signature]
            reply.json({"code": code, "message": message, "data": None}, 401)
            return
        if route is None:
            reply.json({"code": "NOT_FOUND", "message": f"no route for {request.method} {request.path}"}, 404)
            return
        route.handler(request, reply)


class _RequestHandler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "kestrix-dev-service"
    disable_nagle_algorithm = True  # headers and body go out at once, no 40 ms ACK wait

    def log_message(self, format: str, *args: Any) -> None:  # keep test output quiet
        pass

    def handle(self) -> None:
        self.close_connection = True
        try:
            self.handle_one_request()
            while not self.close_connection:
                self.handle_one_request()
        except (_Closed, ConnectionError, OSError, ValueError):
            # Faults on purpose, or a client that went away mid-answer.
            self.close_connection = True

    def _dispatch(self) -> None:
        service: Service = self.server.service  # type: ignore[attr-defined]
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        parts = urlparse(self.path)
        request = Request(
            method=self.command,
            target=self.path,
            path=parts.path,
            query=parts.query,
            headers={name.lower(): value for name, value in self.headers.items()},
            body=body,
        )
        try:
            service._serve(request, Reply(self))
        except (_Closed, ConnectionError):
            raise
        except BaseException as exc:  # a broken test handler must not pass silently
            service.errors.append(exc)
            raise _Closed from exc

    do_GET = do_POST = do_PUT = do_DELETE = do_PATCH = do_HEAD = _dispatch


# Sockets that hold the ports handed out by unused_port for the rest of the
# process: a bound socket that does not listen refuses connections, and no
# other server (another test process running beside this one included) can
# be given its port meanwhile.
_RESERVED_PORTS: list[socket.socket] = []


def unused_port() -> int:
    """A loopback port that nothing listens on (connections are refused)."""
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    sock.bind(("127.0.0.1", 0))
    _RESERVED_PORTS.append(sock)
    return sock.getsockname()[1]


# -- ready-made handlers ----------------------------------------------------
def envelope(data: Any, *, code: Any = 0, message: str = "ok", status: int = 200) -> Handler:
    return lambda request, reply: reply.envelope(data, code=code, message=message, status=status)


def page(items: list[Any], total: int | None = None) -> Handler:
    return lambda request, reply: reply.page(items, total)


def status(code: int, body: Any = b"", *, content_type: str | None = None) -> Handler:
    """Answer ``code`` with ``body``: bytes as they are, text as UTF-8 text,
    anything else as JSON."""
    if isinstance(body, bytes):
        return lambda request, reply: reply.send(code, body, content_type=content_type)
    if isinstance(body, str):
        return lambda request, reply: reply.send(
            code, body.encode("utf-8"), content_type=content_type or "text/plain; charset=utf-8"
        )
    return lambda request, reply: reply.json(body, code)


def streamed(
    chunks: Iterable[bytes],
    *,
    estimated_bytes: int | str | None = None,
    row_count: int | str | None = None,
    **chunked: Any,
) -> Handler:
    """A chunked success body with the size headers of a streamed query
    ("X-Estimated-Bytes", "X-Row-Count") when given. ``chunks`` is iterated
    once per request, so pass a list for a route that answers more than once.
    Further keywords go to ``Reply.chunked`` (``cut``, ``reset``, ``delay``...)."""
    headers = dict(chunked.pop("headers", None) or {})
    if estimated_bytes is not None:
        headers["X-Estimated-Bytes"] = str(estimated_bytes)
    if row_count is not None:
        headers["X-Row-Count"] = str(row_count)
    return lambda request, reply: reply.chunked(chunks, headers=headers, **chunked)
