"""A small market served by the local data service for the prepared-data builder.

``Market`` holds factor values (narrow rows: date, ukey, value) and daily index
closes, and answers the two streamed queries the builder sends: POST
/factors/stream (the narrow layout date, ukey, value, factor, cut to the
requested factors and dates) and POST /composite-bars/stream (date, ukey,
close). Faults: ``missing`` names answer without rows, ``reset_batches`` resets
the connection for a query of more than one factor, ``reset_singles`` (name
to n) for every query of that one factor alone after its first n (both
surface as NetworkError).
"""

from __future__ import annotations

import numpy as np
import pandas as pd
import pyarrow as pa
import pyarrow.ipc as ipc

FACTORS_PATH = "/api/v1/factors/stream"
BARS_PATH = "/api/v1/composite-bars/stream"

DATES = ["2024-01-02", "2024-01-03", "2024-01-04", "2024-01-05", "2024-01-08", "2024-01-09", "2024-01-10"]
UKEYS = ["000001.SZ", "000002.SZ", "600000.SH", "600519.SH"]
CODES = [u[:6] for u in UKEYS]
COMPONENTS = [
    "rq_index_components_new_000300.XSHG",
    "rq_index_components_new_000905.XSHG",
    "rq_index_components_new_000852.XSHG",
    "rq_index_components_new_399303.XSHE",
    "rq_index_components_new_932000.INDX",
]
INDEXES = ["000852.XSHG", "000300.XSHG", "000905.XSHG"]

_FACTOR_SCHEMA = pa.schema([("date", pa.string()), ("ukey", pa.string()), ("value", pa.float64()), ("factor", pa.string())])
_BARS_SCHEMA = pa.schema([("date", pa.string()), ("ukey", pa.string()), ("close", pa.float64())])


def _frame(values: np.ndarray) -> pd.DataFrame:
    """Dates by ukeys as a wide frame (the form the tests reason in)."""
    return pd.DataFrame(values, index=DATES, columns=UKEYS)


def standard_factors() -> dict[str, pd.DataFrame]:
    d = np.arange(len(DATES), dtype=float)[:, None]
    s = np.arange(len(UKEYS), dtype=float)[None, :]
    close = 10.0 + 5 * s + 0.1 * d * (s + 1)
    close[3, 2] = np.nan  # no close for 600000 on 2024-01-05
    opened = close - 0.05
    opened[:, 3] = 20.0 + 0.5 * d[:, 0] ** 2
    buy = opened + 0.01
    sell = opened - 0.01
    limit_up = np.round(close * 1.1, 2)
    limit_up[2, 0] = buy[2, 0]  # 000001 opens at its limit-up price on 2024-01-04
    limit_down = np.round(close * 0.9, 2)
    limit_down[4, 1] = sell[4, 1]  # 000002 sells at its limit-down price on 2024-01-08
    suspended = np.zeros_like(close)
    suspended[1, 3] = 1.0  # 600519 suspended on 2024-01-03
    dividend = np.full_like(close, np.nan)
    dividend[4, 2] = 5.0
    split = np.full_like(close, 10.0)
    split[5, 1] = 15.0
    factors = {
        "rq_industry_exposure_new": _frame(np.broadcast_to(s + 1, close.shape).copy()),
        "limit_down": _frame(limit_down),
        "limit_up": _frame(limit_up),
        "Close": _frame(close),
        "Open": _frame(opened),
        "tick_vwap_price_935_1005": _frame(buy),
        "tick_vwap_price_925_1000": _frame(sell),
        "split_coefficient_to": _frame(split),
        "rq_get_dividend": _frame(dividend),
        "rq_is_suspended": _frame(suspended),
    }
    for i, name in enumerate(COMPONENTS):
        member = np.zeros_like(close)
        member[:, i % len(UKEYS)] = 1.0
        member[:, (i + 1) % len(UKEYS)] = 2.5
        factors[name] = _frame(member)
    return factors


def standard_closes() -> pd.DataFrame:
    """Daily closes of the three indexes (dates by index codes)."""
    d = np.arange(len(DATES), dtype=float)[:, None]
    return pd.DataFrame(1000.0 + 10 * d * np.array([1.0, -0.5, 2.0]), index=DATES, columns=INDEXES)


def _ipc(schema: pa.Schema, table: pd.DataFrame) -> bytes:
    sink = pa.BufferOutputStream()
    with ipc.new_stream(sink, schema) as writer:
        if len(table):
            writer.write_table(pa.Table.from_pandas(table, schema=schema, preserve_index=False))
    return sink.getvalue().to_pybytes()


def _in_range(dates: pd.Series, start: str | None, end: str | None) -> pd.Series:
    day = pd.to_datetime(dates)
    keep = pd.Series(True, index=dates.index)
    if start is not None:
        keep &= day >= pd.Timestamp(start)
    if end is not None:
        keep &= day <= pd.Timestamp(end)
    return keep


class Market:
    def __init__(self, service) -> None:
        self.service = service
        self.factors = standard_factors()
        self.closes = standard_closes()
        self.missing: set[str] = set()
        self.reset_batches = False
        self.reset_singles: dict[str, int] = {}
        self._singles: dict[str, int] = {}
        service.route("POST", FACTORS_PATH, self._factors)
        service.route("POST", BARS_PATH, self._bars)

    # -- what the service received ---------------------------------------
    def queries(self) -> list[tuple[str, object]]:
        """("bars", ukeys) or ("factors", factor list) per query, in order."""
        out = []
        for request in self.service.requests_to("POST"):
            body = request.json()
            out.append(("bars", body["ukeys"]) if request.path == BARS_PATH else ("factors", body["factor"]))
        return out

    def factor_queries(self) -> list[list[str]]:
        return [names for kind, names in self.queries() if kind == "factors"]

    def count_for(self, name: str) -> int:
        """How many factor queries asked for ``name`` (alone or in a batch)."""
        return sum(name in names for names in self.factor_queries())

    def bodies(self, path: str) -> list[dict]:
        return [r.json() for r in self.service.requests_to("POST", path)]

    # -- routes -----------------------------------------------------------
    def _factors(self, request, reply) -> None:
        body = request.json()
        names = body["factor"]
        if len(names) > 1 and self.reset_batches:
            reply.reset()
        if len(names) == 1:
            seen = self._singles[names[0]] = self._singles.get(names[0], 0) + 1
            if names[0] in self.reset_singles and seen > self.reset_singles[names[0]]:
                reply.reset()
        parts = []
        for name in names:
            if name in self.missing or name not in self.factors:
                continue
            long = self.factors[name].rename_axis(index="date", columns="ukey").stack().rename("value").reset_index()
            long["factor"] = name
            parts.append(long)
        table = pd.concat(parts, ignore_index=True) if parts else pd.DataFrame(columns=["date", "ukey", "value", "factor"])
        table = table[_in_range(table["date"], body.get("start_date"), body.get("end_date"))]
        reply.send(200, _ipc(_FACTOR_SCHEMA, table), content_type="application/vnd.apache.arrow.stream")

    def _bars(self, request, reply) -> None:
        body = request.json()
        long = self.closes[body["ukeys"]].rename_axis(index="date", columns="ukey").stack().rename("close").reset_index()
        long = long[_in_range(long["date"], body.get("start_date"), body.get("end_date"))]
        reply.send(200, _ipc(_BARS_SCHEMA, long), content_type="application/vnd.apache.arrow.stream")


# -- fixtures (imported by the test modules) ---------------------------------
import pytest  # noqa: E402


@pytest.fixture
def market(service):
    """The market on the local service, reached through the package's singleton client."""
    from kestrix import singleton
    from service import ACCESS_KEY, SIGN_SECRET

    singleton.init(ACCESS_KEY, SIGN_SECRET, service.base_url, 5.0)
    yield Market(service)
    singleton.reset_instance()
    assert {r.signature for r in service.requests} <= {"valid"}, "every query is signed"
