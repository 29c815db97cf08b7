"""A seeded synthetic market, served through the data service's real protocol.

``Market(seed, stocks, start, end)`` makes daily data of a few dozen to a few
hundred A-share-like stocks from seeded random numbers: prices with daily
limits, suspensions, listings and delistings, cash dividends and splits, a
P/E factor, industry exposure, five index-membership factors and daily bars
of four indexes. The same arguments give the same market.

``market.serve(service)`` adds its routes to a ``devservice.server.Service``
(signed unless said otherwise, all under "/api/v1"):

    GET  /factors                       page of factor names with their date coverage
    POST /factors/stream                Arrow IPC stream: date, ukey, value, factor
    POST /composite-bars/stream         Arrow IPC stream: date, ukey, open, high, low, close, volume
    GET  /stocks                        page of instruments: ukey, industry_name, symbol, list_date
    GET  /quota                         traffic quota; every streamed byte counts as used
    GET  /backtest-data/benchmark-data  address of the benchmark data package
    GET  /files/benchmark-data.zip      the package itself (unsigned, honours "Range")

The streamed queries check their bodies as the service does (1 to 20
factor names, a start date, at most 100 stock codes of 6 digits with an
optional exchange suffix) and answer 400 otherwise. The benchmark package is
a zip of a prepared-data store of the whole market, written with kestrix's
own store, so serving it needs kestrix installed; it is made on first request.
"""

from __future__ import annotations

import io
import re
import tempfile
import threading
import zipfile
from pathlib import Path
from typing import Any

import numpy as np
import pandas as pd
import pyarrow as pa
import pyarrow.ipc as ipc

from .server import Reply, Request, Service

__all__ = ["Market", "PREFIX", "PACKAGE_PATH"]

PREFIX = "/api/v1"
PACKAGE_PATH = "/files/benchmark-data.zip"
LIMIT = 0.10  # daily price limit
INDUSTRIES = ["银行", "医药生物", "电子", "计算机", "食品饮料", "机械设备", "化工", "有色金属", "房地产", "汽车"]
# Index code -> (beta to the market, membership band by size rank: from, to as shares of the stocks).
INDEXES = {
    "000300.XSHG": (0.90, (0.00, 0.25)),
    "000905.XSHG": (1.05, (0.25, 0.50)),
    "000852.XSHG": (1.15, (0.50, 0.80)),
    "399303.XSHE": (1.20, (0.50, 1.00)),
    "932000.INDX": (1.25, (0.70, 1.00)),
    "000001.XSHG": (0.95, None),
}
BAR_FIELDS = ["open", "high", "low", "close", "volume"]
_UKEY = re.compile(r"\d{6}(\.(SZ|SH|BJ))?")
_STREAM_TYPE = "application/vnd.apache.arrow.stream"
_FACTOR_SCHEMA = pa.schema([("date", pa.string()), ("ukey", pa.string()), ("value", pa.float64()),
                            ("factor", pa.string())])


class BadRequest(Exception):
    """A request body the service refuses (answered with 400)."""


def component_factor(index_code: str) -> str:
    return "rq_index_components_new_" + index_code


class Market:
    """Seeded synthetic market data; see the module text."""

    def __init__(self, seed: int = 7, stocks: int = 120, start: str = "2023-01-02", end: str = "2024-12-31") -> None:
        rng = np.random.default_rng(seed)
        self.seed = seed
        self.dates = pd.bdate_range(start, end)
        n, m = len(self.dates), stocks
        self.ukeys = [f"{1 + 3 * (i // 2):06d}.SZ" if i % 2 == 0 else f"{600000 + 7 * (i // 2):06d}.SH"
                      for i in range(m)]
        self.industry = rng.integers(0, len(INDUSTRIES), m)
        self.list_day = np.where(rng.random(m) < 0.1, rng.integers(1, n // 2, m), 0)
        self.delist_day = np.where(rng.random(m) < 0.04, rng.integers(n // 2, n - 5, m), n)
        self.factors: dict[str, pd.DataFrame] = {}
        self._simulate_prices(rng, n, m)
        self._add_memberships()
        self.bars = self._index_bars(rng)
        self._package: bytes | None = None
        self._lock = threading.Lock()
        self.used_bytes = 0

    # -- making the data ---------------------------------------------------
    def _frame(self, values: np.ndarray) -> pd.DataFrame:
        listed = np.arange(len(self.dates))[:, None]
        alive = (listed >= self.list_day) & (listed < self.delist_day)
        return pd.DataFrame(np.where(alive, values, np.nan), index=self.dates, columns=self.ukeys)

    def _simulate_prices(self, rng: np.random.Generator, n: int, m: int) -> None:
        self.market_moves = rng.normal(0.0006, 0.012, n)
        moves = (self.market_moves[:, None] * rng.uniform(0.7, 1.3, m)
                 + rng.normal(0.0, 0.007, (n, len(INDUSTRIES)))[:, self.industry]
                 + rng.normal(0.0, 0.018, (n, m)))
        suspended = rng.random((n, m)) < 0.005
        suspended |= np.roll(suspended, 1, axis=0) & (rng.random((n, m)) < 0.6)
        pays = rng.random(m) < 0.6
        ex_day_of_year = rng.integers(120, 200, m)
        split_day = np.where(rng.random(m) < 0.05, rng.integers(30, n - 10, m), -1)
        names = ["Close", "Open", "tick_vwap_price_935_1005", "tick_vwap_price_925_1000", "limit_up",
                 "limit_down", "rq_is_suspended", "rq_get_dividend", "split_coefficient_to"]
        out = {name: np.full((n, m), np.nan) for name in names}
        close = rng.uniform(5.0, 60.0, m)
        for t in range(n):
            base = close.copy()
            if t > 0:
                exdiv = pays & (self.dates[t].day_of_year == ex_day_of_year) & ~suspended[t]
                cash = np.where(exdiv, np.round(base * rng.uniform(0.01, 0.03, m), 2), np.nan)
                base = np.where(exdiv, base - cash, base)
                out["rq_get_dividend"][t] = cash * 10.0  # cash per 10 shares
                splitting = (split_day == t) & ~suspended[t]
                base = np.where(splitting, base / 2.0, base)
            else:
                splitting = np.zeros(m, dtype=bool)
            out["split_coefficient_to"][t] = np.where(splitting, 20.0, 10.0)
            up, down = np.round(base * (1 + LIMIT), 2), np.round(base * (1 - LIMIT), 2)
            move = np.clip(moves[t], -LIMIT, LIMIT)
            today = np.clip(np.round(base * (1 + move), 2), down, up)
            opened = np.clip(np.round(base * (1 + 0.3 * move + rng.normal(0, 0.004, m)), 2), down, up)
            opened = np.where(today >= up, up, opened)  # a limit-up day opens at the limit
            buy = np.clip(np.round(opened * (1 + rng.normal(0.0005, 0.002, m)), 3), down, up)
            sell = np.clip(np.round(opened * (1 + rng.normal(-0.0005, 0.002, m)), 3), down, up)
            buy = np.where(today >= up, up, buy)
            sell = np.where(today <= down, down, sell)
            halt = suspended[t]
            close = np.where(halt, base, today)
            for name, values in (("Close", close), ("Open", opened), ("tick_vwap_price_935_1005", buy),
                                 ("tick_vwap_price_925_1000", sell)):
                out[name][t] = np.where(halt & (name != "Close"), np.nan, values)
            out["limit_up"][t], out["limit_down"][t] = up, down
            out["rq_is_suspended"][t] = halt.astype(float)
        for name, values in out.items():
            self.factors[name] = self._frame(values)
        self.factors["rq_industry_exposure_new"] = self._frame(np.broadcast_to(self.industry + 1.0, (n, m)))
        shares = rng.uniform(2e8, 5e9, m)
        self.factors["pe_ttm"] = self._frame(out["Close"] * shares / rng.uniform(1e8, 4e9, m))

    def _add_memberships(self) -> None:
        """Members by size rank, ranked again halfway through the range."""
        size = self.factors["Close"].ffill().bfill() * np.arange(len(self.ukeys), 0, -1)
        n = len(self.dates)
        ranks = np.empty(size.shape)
        for rows in (slice(0, n // 2), slice(n // 2, n)):
            ranks[rows] = size.iloc[rows.start].rank(ascending=False, pct=True).to_numpy()
        for code, (_, band) in INDEXES.items():
            if band is not None:
                member = (ranks > band[0]) & (ranks <= band[1])
                self.factors[component_factor(code)] = self._frame(np.where(member, 1.0, np.nan))

    def _index_bars(self, rng: np.random.Generator) -> dict[str, pd.DataFrame]:
        bars = {}
        n = len(self.dates)
        for code, (beta, _) in INDEXES.items():
            returns = self.market_moves * beta + rng.normal(0.0, 0.002, n)
            close = 1000.0 * (1 + 3 * beta) * np.cumprod(1 + returns)
            opened = np.concatenate([[close[0]], close[:-1]]) * (1 + rng.normal(0, 0.002, n))
            spread = np.abs(rng.normal(0, 0.006, n)) * close
            bars[code] = pd.DataFrame({
                "open": opened.round(2), "high": (np.maximum(opened, close) + spread).round(2),
                "low": (np.minimum(opened, close) - spread).round(2), "close": close.round(2),
                "volume": rng.uniform(5e7, 3e8, n).round(0),
            }, index=self.dates)
        return bars

    # -- answering queries ---------------------------------------------------
    def _date_range(self, body: dict[str, Any]) -> tuple[pd.Timestamp, pd.Timestamp]:
        try:
            start = pd.Timestamp(body["start_date"])
            end = pd.Timestamp(body["end_date"]) if body.get("end_date") is not None else self.dates[-1]
        except (TypeError, ValueError) as exc:
            raise BadRequest(f"not a date: {exc}") from None
        return start, end

    def factor_table(self, body: dict[str, Any]) -> pa.Table:
        names = body.get("factor")
        if not isinstance(names, list) or not 1 <= len(names) <= 20:
            raise BadRequest("factor: 1 to 20 factor names are required")
        if body.get("start_date") is None:
            raise BadRequest("start_date is required")
        ukeys = body.get("ukeys")
        if ukeys is not None and (not isinstance(ukeys, list) or len(ukeys) > 100
                                  or not all(isinstance(u, str) and _UKEY.fullmatch(u) for u in ukeys)):
            raise BadRequest("ukeys: at most 100 codes of 6 digits, optionally with .SZ, .SH or .BJ")
        start, end = self._date_range(body)
        rows = (self.dates >= start) & (self.dates <= end)
        columns = np.ones(len(self.ukeys), dtype=bool)
        if ukeys:
            wanted = {u[:6] for u in ukeys}
            columns = np.array([u[:6] in wanted for u in self.ukeys])
        dates = np.asarray(pd.DatetimeIndex(self.dates[rows]).strftime("%Y-%m-%d"))
        codes = np.asarray(self.ukeys)[columns]
        parts = []
        for name in names:
            if name not in self.factors:
                continue
            values = self.factors[name].to_numpy()[rows][:, columns]
            at, of = np.nonzero(~np.isnan(values))
            parts.append(pa.table({"date": dates[at], "ukey": codes[of], "value": values[at, of],
                                   "factor": pa.array([name] * len(at), pa.string())}, schema=_FACTOR_SCHEMA))
        return pa.concat_tables(parts) if parts else _FACTOR_SCHEMA.empty_table()

    def bars_table(self, body: dict[str, Any]) -> pa.Table:
        codes = body.get("ukeys") or list(self.bars)
        fields = [f for f in body.get("fields") or BAR_FIELDS if f in BAR_FIELDS]
        start, end = self._date_range({"start_date": body.get("start_date") or self.dates[0],
                                       "end_date": body.get("end_date")})
        frames = []
        for code in codes:
            if code in self.bars:
                bars = self.bars[code].loc[start:end, fields]
                frames.append(bars.assign(ukey=code).reset_index(names="date"))
        table = pd.concat(frames) if frames else pd.DataFrame(columns=["date", "ukey", *fields])
        table["date"] = pd.to_datetime(table["date"]).dt.strftime("%Y-%m-%d")
        schema = pa.schema([("date", pa.string()), ("ukey", pa.string()), *((f, pa.float64()) for f in fields)])
        return pa.Table.from_pandas(table[["date", "ukey", *fields]], schema=schema, preserve_index=False)

    def stock_items(self) -> list[dict[str, Any]]:
        return [{"ukey": ukey, "industry_name": INDUSTRIES[self.industry[i]],
                 "symbol": f"{INDUSTRIES[self.industry[i]]}{i:03d}",
                 "list_date": self.dates[self.list_day[i]].strftime("%Y-%m-%d")}
                for i, ukey in enumerate(self.ukeys)]

    def quota(self) -> dict[str, Any]:
        daily, extra = 1 << 30, 256 << 20
        return {"daily_quota_bytes": daily, "daily_used_bytes": self.used_bytes, "extra_quota_bytes": extra,
                "available_bytes": daily + extra - self.used_bytes, "remaining_days": 365,
                "license_type": "trial"}

    # -- the benchmark data package ------------------------------------------
    def package(self) -> bytes:
        """The zip of a prepared-data store of the whole market (made once)."""
        with self._lock:
            if self._package is None:
                self._package = self._make_package()
            return self._package

    def _matrix(self, name: str) -> pd.DataFrame:
        """A factor as the builder's matrix: "YYYYMMDD" rows, 6-character columns, only cells with data."""
        frame = self.factors[name].dropna(how="all").dropna(axis=1, how="all")
        frame = frame.set_axis(pd.DatetimeIndex(frame.index).strftime("%Y%m%d"), axis=0).rename_axis("DataDate")
        return frame.set_axis([u[:6] for u in frame.columns], axis=1)

    def _make_package(self) -> bytes:
        from kestrix.backtest._prepare import (
            BUILD_INPUT_NAMES, BinaryPreparedDataStore, GroupPreparedDataBuilder, get_component_factor_names,
        )
        from kestrix.backtest._store import component_dataset_key

        first, last = self.dates[0].strftime("%Y%m%d"), self.dates[-1].strftime("%Y%m%d")
        # The builder's own derivation, so that the package holds what a build would.
        builder = GroupPreparedDataBuilder(first, last)
        data = builder._build_from_matrices({n: self._matrix(n) for n in BUILD_INPUT_NAMES})  # type: ignore[attr-defined]
        names = get_component_factor_names()
        for name in names:
            data[component_dataset_key(name)] = self._matrix(name).notna().astype(float).where(lambda x: x > 0)
        labels = pd.Index(self.dates.strftime("%Y%m%d"), name="DataDate")
        data["benchmark_dict"] = {  # type: ignore[assignment]
            code[:6]: pd.Series(self.bars[code]["close"].pct_change().to_numpy(), index=labels,
                                name="composite_bars_return").dropna()
            for code in ("000852.XSHG", "000300.XSHG", "000905.XSHG")
        }
        meta = {"start_date": first, "end_date": last, "component_names": names,
                "component_dataset_keys": {n: component_dataset_key(n) for n in names},
                "source": f"devservice market, seed {self.seed}", "created_at": pd.Timestamp.now().isoformat()}
        with tempfile.TemporaryDirectory() as folder:
            store_dir = Path(folder) / "store"
            BinaryPreparedDataStore(store_dir).write_full({"version": 1, "meta": meta, "data": data})
            buffer = io.BytesIO()
            with zipfile.ZipFile(buffer, "w", zipfile.ZIP_DEFLATED) as archive:
                for path in sorted(store_dir.iterdir()):
                    archive.write(path, path.name)
        return buffer.getvalue()

    # -- routes ----------------------------------------------------------------
    def serve(self, service: Service) -> None:
        """Add the market's routes to ``service`` (see the module text)."""
        service.route("GET", PREFIX + "/factors", lambda req, reply: reply.page([
            {"factorname": name, "startDate": self.dates[0].strftime("%Y-%m-%d"),
             "endDate": self.dates[-1].strftime("%Y-%m-%d")} for name in self.factors]))
        service.route("POST", PREFIX + "/factors/stream", lambda req, reply: self._stream(req, reply, self.factor_table))
        service.route("POST", PREFIX + "/composite-bars/stream",
                      lambda req, reply: self._stream(req, reply, self.bars_table))
        service.route("GET", PREFIX + "/stocks", lambda req, reply: reply.page(self.stock_items()))
        service.route("GET", PREFIX + "/quota", lambda req, reply: reply.envelope(self.quota()))
        service.route("GET", PREFIX + "/backtest-data/benchmark-data", lambda req, reply: reply.envelope({
            "download_url": service.url(PACKAGE_PATH), "content_type": "application/zip",
            "size": len(self.package())}))
        service.route("GET", PACKAGE_PATH, lambda req, reply: send_file(req, reply, self.package()), signed=False)

    def _stream(self, request: Request, reply: Reply, answer: Any) -> None:
        try:
            body = request.json()
            if not isinstance(body, dict):
                raise BadRequest("the body must be a JSON object")
            table = answer(body)
        except (BadRequest, ValueError) as exc:
            reply.json({"code": "INVALID_ARGUMENT", "message": str(exc), "data": None}, 400)
            return
        sink = pa.BufferOutputStream()
        with ipc.new_stream(sink, table.schema) as writer:
            for batch in table.to_batches(max_chunksize=65536):
                writer.write_batch(batch)
        data = sink.getvalue().to_pybytes()
        with self._lock:
            self.used_bytes += len(data)
        step = 64 * 1024
        reply.chunked((data[i:i + step] for i in range(0, len(data), step)), content_type=_STREAM_TYPE,
                      headers={"X-Estimated-Bytes": str(len(data)), "X-Row-Count": str(table.num_rows)})


def send_file(request: Request, reply: Reply, body: bytes) -> None:
    """Answer like a static file host: an open or closed byte range ("bytes=N-",
    "bytes=N-M") gets 206 with that part, a range that starts at or past the
    end 416, a request without "Range" (or with one it cannot read) 200."""
    match = re.fullmatch(r"bytes=(\d+)-(\d*)", request.header("Range") or "")
    if match is None:
        reply.send(200, body, content_type="application/zip", headers={"Accept-Ranges": "bytes"})
        return
    start = int(match[1])
    stop = min(int(match[2]) + 1 if match[2] else len(body), len(body))
    if start >= len(body) or stop <= start:
        reply.send(416, b"", headers={"Content-Range": f"bytes */{len(body)}"})
        return
    reply.send(206, body[start:stop], content_type="application/zip",
               headers={"Content-Range": f"bytes {start}-{stop - 1}/{len(body)}", "Accept-Ranges": "bytes"})
