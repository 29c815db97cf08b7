import datetime as dt
import json
import logging

import pandas as pd
import pytest

from kestrix import exceptions
from kestrix.dates import normalize_date
from kestrix.logger import logger


@pytest.mark.parametrize(
    "value,expected",
    [
        (20240102, "2024-01-02"),
        ("20240102", "2024-01-02"),
        (" 2024-01-02 ", "2024-01-02"),
        ("2024/1/2", "2024-01-02"),
        ("2024-01-02T15:30:00", "2024-01-02"),
        (dt.date(2024, 1, 2), "2024-01-02"),
        (dt.datetime(2024, 1, 2, 23, 59), "2024-01-02"),
        (pd.Timestamp("2024-01-02 10:00"), "2024-01-02"),
    ],
)
def test_normalize_date(value, expected):
    result = normalize_date(value)
    assert result == expected
    assert json.loads(json.dumps(result)) == expected


@pytest.mark.parametrize("value", [20241301, 2024, "20240230", "yesterday", "", True, 3.5, pd.NaT, None, [20240101]])
def test_normalize_date_rejects_what_is_no_date(value):
    with pytest.raises(ValueError):
        normalize_date(value)


def test_exception_forms():
    base = exceptions.KestrixError("m", status_code=503, code=None)
    assert (str(base), base.status_code, base.code) == ("m", 503, None)
    quota = exceptions.QuotaExceededError("q", remaining=1, required=2)
    assert (quota.remaining, quota.required) == (1, 2)
    cause = OSError("x")
    net = exceptions.NetworkError("n", cause=cause)
    assert net.cause is cause
    for name in exceptions.__all__:
        cls = getattr(exceptions, name)
        assert issubclass(cls, exceptions.KestrixError)
        assert isinstance(cls("text"), Exception)


def test_logger_is_quiet_library_logger():
    assert logger.name == "kestrix"
    assert any(isinstance(h, logging.NullHandler) for h in logger.handlers)
