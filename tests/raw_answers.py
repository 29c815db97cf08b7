"""A server that answers with scripted raw bytes, for answers the local data
service does not write: a body that ends where the connection closes (HTTP/1.0
or HTTP/1.1 without a length), a Content-Length that is shorter or longer than
the body, a chunked body without its last chunk, content-coding labels on
bytes of another coding, redirects.

Each connection carries one request; the server reads it whole, records it,
sends the bytes scripted for its path (404 for other paths) and closes the
connection. It checks no signature: the tests that use it are about answers.
"""

from __future__ import annotations

import socket
import threading
from dataclasses import dataclass


@dataclass
class RawRequest:
    method: str
    path: str
    headers: dict[str, str]


NOT_FOUND = b"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"


class RawServer:
    def __init__(self) -> None:
        self._listener = socket.create_server(("127.0.0.1", 0))
        self.base_url = "http://127.0.0.1:%d" % self._listener.getsockname()[1]
        self.answers: dict[str, bytes] = {}
        self.requests: list[RawRequest] = []
        self._thread = threading.Thread(target=self._serve, daemon=True)
        self._thread.start()

    def answer(self, path: str, raw: bytes) -> None:
        self.answers[path] = raw

    def close(self) -> None:
        # Shutting the listener down wakes the accept() that closing alone would leave waiting.
        try:
            self._listener.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self._listener.close()
        self._thread.join(5)

    def _serve(self) -> None:
        while True:
            try:
                connection, _ = self._listener.accept()
            except OSError:
                return
            with connection:
                try:
                    self._answer(connection)
                except OSError:
                    pass

    def _answer(self, connection: socket.socket) -> None:
        connection.settimeout(10)
        data = b""
        while b"\r\n\r\n" not in data:
            received = connection.recv(65536)
            if not received:
                return
            data += received
        head, _, body = data.partition(b"\r\n\r\n")
        request_line, *header_lines = head.decode("latin-1").split("\r\n")
        method, target, _ = request_line.split(" ", 2)
        headers = {}
        for line in header_lines:
            name, _, value = line.partition(":")
            headers[name.strip().lower()] = value.strip()
        length = int(headers.get("content-length", "0"))
        while len(body) < length:
            received = connection.recv(65536)
            if not received:
                return
            body += received
        self.requests.append(RawRequest(method, target, headers))
        connection.sendall(self.answers.get(target, NOT_FOUND))
        connection.shutdown(socket.SHUT_WR)


REASONS = {200: "OK", 301: "Moved Permanently", 302: "Found", 307: "Temporary Redirect", 308: "Permanent Redirect"}


def framed(framing: str, body: bytes, headers: dict[str, str] | None = None, *, status: int = 200,
           keep: int | None = None) -> bytes:
    """An answer of ``body`` whose first ``keep`` bytes (all by default) come.

    ``framing``: "close" (HTTP/1.1, the body ends where the connection
    closes), "http10" (the same from an HTTP/1.0 server), "length" (a
    Content-Length of the bytes that come), "length-short" (the whole body
    comes, under a Content-Length of the kept bytes), "length-long" (a
    Content-Length of the whole body, of which only the kept bytes come), "chunked" (chunks of
    the kept bytes and the last chunk) and "chunked-cut" (no last chunk).
    """
    sent = body if keep is None else body[:keep]
    fields = dict(headers or {})
    if framing in ("close", "http10"):
        fields["Connection"] = "close"
    elif framing == "length":
        fields["Content-Length"] = str(len(sent))
    elif framing == "length-short":
        fields["Content-Length"] = str(len(sent))
        sent = body
    elif framing == "length-long":
        fields["Content-Length"] = str(len(body))
    elif framing in ("chunked", "chunked-cut"):
        fields["Transfer-Encoding"] = "chunked"
        pieces = [sent[i : i + 1000] for i in range(0, len(sent), 1000)]
        sent = b"".join(b"%x\r\n%s\r\n" % (len(piece), piece) for piece in pieces)
        if framing == "chunked":
            sent += b"0\r\n\r\n"
    else:
        raise ValueError(framing)
    version = "HTTP/1.0" if framing == "http10" else "HTTP/1.1"
    lines = [f"{version} {status} {REASONS.get(status, 'Status')}"] + [f"{k}: {v}" for k, v in fields.items()]
    return ("\r\n".join(lines) + "\r\n\r\n").encode("latin-1") + sent
