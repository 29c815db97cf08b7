"""kestrix: a client of a stock-market data service and a local backtest core."""

from __future__ import annotations

__version__ = "0.1.0"

from ._auth import get_credentials
from ._http import HttpClient
from .exceptions import (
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

__all__ = [
    "Kestrix",
    "__version__",
    "KestrixError",
    "AuthError",
    "SignatureError",
    "QuotaExceededError",
    "SDKVersionError",
    "NetworkError",
    "ApiKeyRevokedError",
    "IpNotAllowedError",
    "ApiKeyRateLimitError",
]

_DEFAULT_TIMEOUT = 30.0


class Kestrix:
    """Client of the data service.

    Both halves of the key pair are required; the signing secret stays in this
    process (only signatures made with it are sent). The client holds one
    connection pool until ``close`` (or the end of a ``with`` block).
    """

    def __init__(
        self,
        access_key: str | None = None,
        sign_secret: str | None = None,
        base_url: str | None = None,
        timeout: float = _DEFAULT_TIMEOUT,
    ) -> None:
        access_key, sign_secret = get_credentials(access_key, sign_secret)
        if not isinstance(base_url, str) or not base_url:
            raise ValueError("base_url must be the service's address, such as 'https://...'")
        self.base_url = base_url
        self.timeout = timeout
        self._http = HttpClient(access_key, sign_secret, base_url, timeout)

    def close(self) -> None:
        """Close the connection pool."""
        self._http.close()

    def __enter__(self) -> Kestrix:
        return self

    def __exit__(self, *exc_info: object) -> None:
        self.close()

    def __repr__(self) -> str:
        return f"Kestrix(base_url={self.base_url!r})"
