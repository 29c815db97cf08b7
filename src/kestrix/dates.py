"""Date arguments of the query services.

``normalize_date`` accepts an int YYYYMMDD, text ("20240102", "2024-01-02",
"2024/01/02", "2024.01.02", or an ISO date-time), a date, a datetime or a
pandas Timestamp, and returns "YYYY-MM-DD" text that JSON can carry.
"""

from __future__ import annotations

import datetime as _dt
import re
from typing import Union

DateLike = Union[int, str, _dt.date, _dt.datetime]

__all__ = ["DateLike", "normalize_date"]

_SEPARATED = re.compile(r"^(\d{4})[-/.](\d{1,2})[-/.](\d{1,2})$")


def _from_parts(year: int, month: int, day: int, original: object) -> str:
    try:
        return _dt.date(year, month, day).isoformat()
    except ValueError:
        raise ValueError(f"not a valid date: {original!r}") from None


def normalize_date(value: DateLike) -> str:
    """Return ``value`` as "YYYY-MM-DD" text; ValueError for what is no date."""
    if isinstance(value, bool):
        raise ValueError(f"not a date: {value!r}")
    if isinstance(value, _dt.datetime):
        if value != value:  # pandas NaT compares unequal to itself
            raise ValueError("not a date: NaT")
        return value.date().isoformat()
    if isinstance(value, _dt.date):
        return value.isoformat()
    if isinstance(value, int):
        if not 10000101 <= value <= 99991231:
            raise ValueError(f"not a YYYYMMDD date: {value!r}")
        return _from_parts(value // 10000, value // 100 % 100, value % 100, value)
    if isinstance(value, str):
        text = value.strip()
        if len(text) == 8 and text.isdigit() and text.isascii():
            return _from_parts(int(text[:4]), int(text[4:6]), int(text[6:]), value)
        match = _SEPARATED.match(text)
        if match:
            return _from_parts(*(int(part) for part in match.groups()), value)
        try:
            return _dt.datetime.fromisoformat(text).date().isoformat()
        except ValueError:
            raise ValueError(f"not a date: {value!r}") from None
    raise ValueError(f"not a date: {value!r} (expected int YYYYMMDD, text, date or datetime)")
