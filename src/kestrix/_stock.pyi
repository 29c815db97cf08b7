"""Type stub of kestrix._stock, written by tools/stubgen/stubgen.py from the built module."""

from typing import Any

import pandas as pd

from kestrix._http import HttpClient as HttpClient

API_PREFIX: str

INSTRUMENT_COLUMNS: list[str]

def _to_dataframe(items: list[dict]) -> pd.DataFrame:
    """The instrument DataFrame (columns ukey, industry_name, symbol) of a list of items."""

class StockService:
    """Query service for the instrument list."""

    def __init__(self, http: HttpClient) -> None:
        """Keep the HttpClient that every request of this service goes through."""

    def list_stocks(self) -> pd.DataFrame:
        """The service's full instrument list: columns ukey, industry_name and symbol."""
