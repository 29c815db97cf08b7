"""The synthetic market of the local data service: seeded, refusing the bodies
the service refuses, and serving the package file by byte ranges."""

import httpx
import pandas as pd
import pytest

from devservice.market import PACKAGE_PATH, PREFIX, Market
from kestrix import Kestrix, KestrixError
from service import ACCESS_KEY, SIGN_SECRET


@pytest.fixture(scope="module")
def market():
    return Market(seed=3, stocks=8, start="2024-01-01", end="2024-03-29")


@pytest.fixture
def client(service, market):
    market.serve(service)
    with Kestrix(access_key=ACCESS_KEY, sign_secret=SIGN_SECRET, base_url=service.base_url) as client:
        yield client


def test_the_same_seed_gives_the_same_market(market):
    again = Market(seed=3, stocks=8, start="2024-01-01", end="2024-03-29")
    other = Market(seed=4, stocks=8, start="2024-01-01", end="2024-03-29")
    for name, frame in market.factors.items():
        pd.testing.assert_frame_equal(frame, again.factors[name])
    assert not market.factors["Close"].equals(other.factors["Close"])


def test_factor_query_answers_the_asked_codes_factors_and_dates(client):
    values = client.get_factors(ukeys=["000001", "600000.SH"], factor=["Close", "no_such_factor"],
                                start_date="2024-02-01", end_date="2024-02-07")
    assert sorted(set(values["ukey"])) == ["000001.SZ", "600000.SH"]
    assert set(values["factor"]) == {"Close"}
    assert sorted(set(values["date"])) == ["2024-02-01", "2024-02-02", "2024-02-05", "2024-02-06", "2024-02-07"]


@pytest.mark.parametrize("body", [
    {"start_date": "2024-01-02"},
    {"factor": [], "start_date": "2024-01-02"},
    {"factor": [f"f{i}" for i in range(21)], "start_date": "2024-01-02"},
    {"factor": ["Close"]},
    {"factor": ["Close"], "start_date": "2024-01-02", "ukeys": [f"{i:06d}" for i in range(101)]},
    {"factor": ["Close"], "start_date": "2024-01-02", "ukeys": ["00001.SZ"]},
    {"factor": ["Close"], "start_date": "2024-01-02", "ukeys": ["000001.XSHG"]},
    {"factor": ["Close"], "start_date": "not a date"},
])
def test_factor_query_refuses_what_the_service_refuses(service, market, http, body):
    market.serve(service)
    with pytest.raises(KestrixError, match=r"\(400\)"):
        with http.stream_post_iter(PREFIX + "/factors/stream", body) as chunks:
            list(chunks)


@pytest.mark.parametrize("asked, status, part", [
    (None, 200, slice(None)),
    ("bytes=100-", 206, slice(100, None)),
    ("bytes=10-19", 206, slice(10, 20)),
    ("bytes=10-999999999", 206, slice(10, None)),
    ("bytes=END-", 416, slice(0, 0)),
])
def test_package_file_is_served_by_byte_ranges(service, market, asked, status, part):
    market.serve(service)
    package = market.package()
    headers = {} if asked is None else {"Range": asked.replace("END", str(len(package)))}
    answer = httpx.get(service.url(PACKAGE_PATH), headers=headers)
    assert answer.status_code == status
    assert answer.content == package[part]
