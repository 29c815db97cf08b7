"""Type stub of kestrix._http, written by tools/stubgen/stubgen.py from the built module."""

from collections.abc import Iterator
from contextlib import contextmanager
from pathlib import Path
import re
from typing import Any

import httpx

from kestrix._signer import sign_request as sign_request
from kestrix.exceptions import (
    ApiKeyRateLimitError as ApiKeyRateLimitError,
    ApiKeyRevokedError as ApiKeyRevokedError,
    AuthError as AuthError,
    IpNotAllowedError as IpNotAllowedError,
    KestrixError as KestrixError,
    NetworkError as NetworkError,
    QuotaExceededError as QuotaExceededError,
    SDKVersionError as SDKVersionError,
    SignatureError as SignatureError,
)

DEFAULT_TIMEOUT: float

MAX_TIMEOUT: float

SDK_VERSION_STATUS: int

STREAM_CHUNK_SIZE: int

HEADER_API_KEY: str

HEADER_SDK_VERSION: str

HEADER_ESTIMATED_BYTES: str

HEADER_ROW_COUNT: str

API_VERSION: str

API_PREFIX: str

def _unwrap_envelope(body: Any) -> Any:
    """An object with code and data gives its data; a data page with items and total gives its items."""

def _redact_network_error(exc: Exception) -> str:
    """Message of a network failure: class name and text, with host and query cut from every URL."""

def _get_sdk_version() -> str:
    """The package version, read from the package root at every call."""

def _query_url_to_path(match: re.Match[str]) -> str:
    """Replacement function of the query-URL pattern: the path of the URL in group 1 of the match."""

class _StreamPostGenerator:
    """Generator behind stream_post_iter: sends the POST on the first next() and closes the response when the context ends."""

class _ResponseChunks:
    """The byte chunks of a streamed answer's body, with the answer's headers."""

    def __init__(self, chunks: Iterator[bytes], headers: httpx.Headers) -> None:
        """Hand out the chunks of `chunks`; `headers` are the answer's."""

    def __iter__(self) -> _ResponseChunks:
        """The iterator itself."""

    def __next__(self) -> bytes:
        """The next chunk of the body."""

class HttpClient:
    """
    Signed client of the data service over one httpx connection pool.

    Every request is sent once and never retried: requests consume quota and carry a one-time nonce.
    """

    def __init__(self, access_key: str, sign_secret: str, base_url: str, timeout: float = 60.0) -> None:
        """
        Hold the key pair, the base URL (a trailing "/" removed), the timeout in seconds (at most
        MAX_TIMEOUT) and one httpx connection pool. A forked child that uses the client sends through a pool
        of its own; the parent's connections stay the parent's.
        """

    def close(self) -> None:
        """Close the connection pool (in a forked child: the child's own, never the parent's)."""

    def _build_headers(self, method: str, path: str, body_bytes: bytes | None, params: dict[str, Any] | None, *, content_type: str | None = 'application/json') -> dict[str, str]:
        """Access key, package version, the three signature headers and the content type."""

    def request(self, method: str, path: str, *, params: dict[str, Any] | None = None, json_body: Any | None = None) -> Any:
        """
        Send one signed request (never retried) and return its data with the envelope removed.

        path is joined to the base URL; params become the query; json_body is sent as compact UTF-8 JSON.
        A redirect is not followed: it raises KestrixError naming its status and Location. A success body
        that is not whole JSON (cut, or in a content coding that cannot be decoded) raises NetworkError.
        """

    def get(self, path: str, *, params: dict[str, Any] | None = None) -> Any:
        """Signed GET of path; returns the data with the envelope removed."""

    def post(self, path: str, *, json_body: Any | None = None, params: dict[str, Any] | None = None) -> Any:
        """Signed POST of a compact JSON body; returns the data with the envelope removed."""

    def stream_post(self, path: str, json_body: dict[str, Any], out_file: Path) -> dict[str, int]:
        """
        Send one signed streamed POST (never retried) and write its body to out_file as it arrives.

        Returns {"estimated_bytes", "row_count"} as the service announced them (headers X-Estimated-Bytes and
        X-Row-Count) and "actual_bytes" as written. On any failure out_file is removed.
        """

    @contextmanager
    def stream_post_iter(self, path: str, json_body: dict[str, Any]) -> Iterator[Iterator[bytes]]:
        """
        Context manager of one signed streamed POST (never retried).

        Entering it sends the request and gives an iterator over the body's byte chunks, whose `headers`
        are the answer's; leaving it closes the response. A redirect is not followed: it raises
        KestrixError with its status and Location, as a status of 400 or above raises its mapped error.
        """

    def _stream_post_once(self, path: str, body_bytes: bytes, headers: dict[str, str], out_file: Path) -> dict[str, int]:
        """One streamed POST into out_file with body and headers already built."""

    def _handle_response(self, response: httpx.Response) -> Any:
        """
        Raise the mapped exception for a redirect or a status of 400 or above, NetworkError for a
        body that is not whole JSON, else return the JSON data with the envelope removed.
        """

    def _parse_error_body(self, response: httpx.Response) -> tuple[str, dict[str, Any]]:
        """Detail text (message, else detail, else the raw text) and the decoded body."""

    def _map_status_error(self, response: httpx.Response) -> KestrixError:
        """Build (not raise) the package exception for an error or redirect answer."""

    def _map_http_error(self, exc: httpx.HTTPStatusError) -> KestrixError:
        """The package exception for the response of an httpx status error."""
