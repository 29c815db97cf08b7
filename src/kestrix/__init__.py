"""kestrix: a client of a stock-market data service and a local backtest core."""

from __future__ import annotations

__version__ = "0.1.0"

from ._auth import get_credentials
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
    process (only signatures made with it are sent).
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
        self._access_key = access_key
        self._sign_secret = sign_secret
        self.base_url = base_url
        self.timeout = timeout

    def __repr__(self) -> str:
        return f"Kestrix(base_url={self.base_url!r})"
