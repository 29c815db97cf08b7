"""kestrix: a client of a stock-market data service and a local backtest core."""

from __future__ import annotations

__version__ = "0.1.0"

from typing import TYPE_CHECKING

from ._auth import get_credentials
from ._composite_bars import CompositeBarsService
from ._factor import FactorService
from ._http import HttpClient
from ._quota import Quota, QuotaService
from ._stock import StockService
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

if TYPE_CHECKING:
    import pandas as pd

    from .dates import DateLike

_DEFAULT_TIMEOUT = 30.0


class Kestrix:
    """Client of the data service.

    Both halves of the key pair are required; the signing secret stays in this
    process (only signatures made with it are sent). The client holds one
    connection pool until ``close`` (or the end of a ``with`` block). A client
    used in a forked child (a multiprocessing pool with the 'fork' start
    method) sends through connections of the child's own.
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
        self._factors = FactorService(self._http)
        self._composite_bars = CompositeBarsService(self._http)
        self._stocks = StockService(self._http)
        self._quota = QuotaService(self._http)

    def get_factors(
        self,
        ukeys: str | list[str] | None = None,
        factor: str | list[str] | None = None,
        start_date: DateLike | None = None,
        end_date: DateLike | None = None,
    ) -> pd.DataFrame:
        """Factor values as one narrow DataFrame with the columns date, ukey, value, factor.

        ``factor`` (1 to 20 names) and ``start_date`` are required by the service;
        ``ukeys`` (up to 100 codes, "000001" or "000001.SZ") defaults to the whole
        market and ``end_date`` to the service's current day.
        """
        return self._factors.get_factors(ukeys, factor, start_date, end_date)

    def list_factors(self) -> list[dict]:
        """The available factors: dicts with factorname, startDate and endDate."""
        return self._factors.list_factors()

    def get_composite_bars(
        self,
        ukeys: str | list[str],
        fields: str | list[str] | None = None,
        start_date: DateLike | None = None,
        end_date: DateLike | None = None,
    ) -> pd.DataFrame:
        """Daily bars of indexes ("000001.XSHG", ...) as one DataFrame: date, ukey and
        the requested ``fields`` (all of them when not given)."""
        return self._composite_bars.get_composite_bars(ukeys, fields, start_date, end_date)

    def list_stocks(self) -> pd.DataFrame:
        """The full instrument list with the columns ukey, industry_name, symbol."""
        return self._stocks.list_stocks()

    def get_quota(self) -> Quota:
        """The account's traffic quota in bytes (see ``kestrix._quota.Quota``)."""
        return self._quota.get_quota()

    def close(self) -> None:
        """Close the connection pool."""
        self._http.close()

    def __enter__(self) -> Kestrix:
        return self

    def __exit__(self, *exc_info: object) -> None:
        self.close()

    def __repr__(self) -> str:
        return f"Kestrix(base_url={self.base_url!r})"
