"""Type stub of kestrix._quota, written by tools/stubgen/stubgen.py from the built module."""

from typing import TypedDict

from kestrix._http import HttpClient as HttpClient

API_PREFIX: str

class Quota(TypedDict, total=False):
    """
    Traffic quota of the account in bytes; every key is optional. The daily values start
    again each day; remaining_days is None for a plan without end.
    """
    daily_quota_bytes: int
    daily_used_bytes: int
    extra_quota_bytes: int
    available_bytes: int
    remaining_days: int | None
    license_type: str

class QuotaService:
    """Query service for the account's traffic quota."""

    def __init__(self, http: HttpClient) -> None:
        """Keep the HttpClient that every request of this service goes through."""

    def get_quota(self) -> Quota:
        """
        The account's traffic quota as a new dict; byte counts are ints, every key optional.

        An answer whose data is not an object raises KestrixError.
        """
