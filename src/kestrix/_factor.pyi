"""Type stub of kestrix._factor, written by tools/stubgen/stubgen.py from the built module."""

import pandas as pd

from kestrix._download import stream_decode as stream_decode
from kestrix._http import HttpClient as HttpClient
from kestrix.dates import DateLike as DateLike, normalize_date as normalize_date

API_PREFIX: str

__all__ = ['FactorService']

def _to_str_list(value: str | list[str] | None) -> list[str] | None:
    """One name or a sequence of names as a new list; None stays None."""

class FactorService:
    """Query service for factor data."""

    def __init__(self, http: HttpClient) -> None:
        """Keep the HttpClient that every request of this service goes through."""

    def get_factors(self, ukeys: str | list[str] | None = None, factor: str | list[str] | None = None, start_date: DateLike | None = None, end_date: DateLike | None = None) -> pd.DataFrame:
        """
        Factor values of the named factors for the given stocks and dates.

        Stock codes (ukeys) and factor names are one text or a list of texts; dates are 20240102,
        "20240102", "2024-01-02", a date or a datetime, sent as "YYYY-MM-DD". Only the arguments that are
        set go into the request. Returns one narrow DataFrame with the columns date, ukey, value and
        factor, indexed 0..n-1.
        """

    def list_factors(self) -> list[dict]:
        """The available factors with their date coverage."""
