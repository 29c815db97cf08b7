"""Arrow IPC streams for the local data service, and the ways to send them.

``ipc_stream`` writes a stream with pyarrow and remembers where each message
ends, so that a test can cut the body inside a message or exactly between two.
``stream_route`` returns a route handler (see the ``service`` module) that sends
such a body with Content-Length or chunked framing, in slices of a fixed size,
optionally cut short or reset after a number of bytes.
"""

from __future__ import annotations

from dataclasses import dataclass

import numpy as np
import pyarrow as pa
import pyarrow.ipc as ipc

CHUNK_SIZES = (1, 7, 64 * 1024, 1024 * 1024)


@dataclass
class Stream:
    data: bytes
    schema: pa.Schema
    batches: list[pa.RecordBatch]
    message_ends: list[int]  # offsets just after the schema and after each batch


def ipc_stream(schema: pa.Schema, batches: list[pa.RecordBatch] = ()) -> Stream:
    sink = pa.BufferOutputStream()
    writer = ipc.new_stream(sink, schema)
    # The writer puts the schema out with the first batch; its size is that of
    # a schema-only stream without the 8-byte end-of-stream marker.
    ends = [len(_schema_only(schema)) - 8]
    for batch in batches:
        writer.write_batch(batch)
        ends.append(sink.tell())
    writer.close()
    return Stream(sink.getvalue().to_pybytes(), schema, list(batches), ends)


def _schema_only(schema: pa.Schema) -> bytes:
    sink = pa.BufferOutputStream()
    ipc.new_stream(sink, schema).close()
    return sink.getvalue().to_pybytes()


_DATES = pa.array([f"2024-01-{day:02d}" for day in range(1, 29)])
_UKEYS = pa.array([f"{code:06d}.SZ" for code in range(5000)])
_FACTORS = pa.array(["pe_ttm", "roe_ttm"])


def factor_batch(rows: int, start: int = 0) -> pa.RecordBatch:
    """Rows of the narrow factor layout: date, ukey, value, factor."""
    index = np.arange(start, start + rows)
    return pa.record_batch(
        {
            "date": _DATES.take(index % 28),
            "ukey": _UKEYS.take(index % 5000),
            "value": pa.array(index * 0.5, pa.float64()),
            "factor": _FACTORS.take(index % 2),
        }
    )


def factor_stream(batch_rows: list[int]) -> Stream:
    """One record batch per entry of ``batch_rows`` (0 gives a 0-row batch)."""
    starts = np.cumsum([0, *batch_rows])
    batches = [factor_batch(rows, int(start)) for rows, start in zip(batch_rows, starts)]
    return ipc_stream(factor_batch(0).schema, batches)


def slices(data: bytes, size: int) -> list[bytes]:
    return [data[i : i + size] for i in range(0, len(data), size)]


def stream_route(
    data: bytes,
    *,
    framing: str = "length",
    chunk: int = 64 * 1024,
    cut_at: int | None = None,
    reset_at: int | None = None,
):
    """A handler that answers 200 with ``data`` in slices of ``chunk`` bytes.

    ``framing`` is "length" (Content-Length of the whole body) or "chunked".
    ``cut_at`` sends only that many bytes and closes the connection normally;
    ``reset_at`` sends that many bytes and resets the connection.
    """
    stop = cut_at if cut_at is not None else reset_at
    sent = data if stop is None else data[:stop]

    def handler(request, reply):
        if framing == "chunked":
            reply.chunked(slices(sent, chunk), cut=cut_at is not None, reset=reset_at is not None)
            return
        reply.head(200, {"Content-Type": "application/vnd.apache.arrow.stream", "Content-Length": str(len(data))})
        for data_slice in slices(sent, chunk):
            reply.write(data_slice)
        if reset_at is not None:
            reply.reset()
        if cut_at is not None:
            reply.cut()

    return handler
