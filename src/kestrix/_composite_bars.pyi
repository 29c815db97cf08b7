"""Type stub of kestrix._composite_bars, written by tools/stubgen/stubgen.py from the built module."""

import pandas as pd

from kestrix._download import stream_decode as stream_decode
from kestrix._http import HttpClient as HttpClient
from kestrix.dates import DateLike as DateLike, normalize_date as normalize_date

API_PREFIX: str

def _to_str_list(value: str | list[str] | None) -> list[str] | None:
    """One code or a sequence of codes as a new list; None stays None."""

class CompositeBarsService:
    """Query service for daily bars of market indexes."""

    def __init__(self, http: HttpClient) -> None:
        """Keep the HttpClient that every request of this service goes through."""

    def get_composite_bars(self, ukeys: str | list[str], fields: str | list[str] | None = None, start_date: DateLike | None = None, end_date: DateLike | None = None) -> pd.DataFrame:
        """
        Daily bars of market indexes as one wide DataFrame.

        Index codes (ukeys) and bar fields are one text or a list of texts; dates are 20240102,
        "20240102", "2024-01-02", a date or a datetime. Only the arguments that are set go into the
        request; without record batches the columns come from the stream's schema.
        """
