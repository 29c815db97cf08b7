"""Type stub of kestrix._download, written by tools/stubgen/stubgen.py from the built module."""

from collections.abc import Iterator
import io
from typing import Any

import pandas as pd
import pyarrow as pa

from kestrix._http import HttpClient as HttpClient

class _WatchedChunks:
    """The chunks of one decoding, noting whether they ran out or raised."""

class _StreamReader(io.RawIOBase):
    """Forward-only binary file over an iterator of byte chunks."""

    def __init__(self, chunks: Iterator[bytes]) -> None:
        """Read the byte chunks of `chunks` as one forward-only binary stream."""

    def _pull_one(self) -> bool:
        """Pull one more upstream chunk into the buffer; False at the end."""

    def read(self, n: int = -1) -> bytes:
        """Return at most n bytes (all remaining bytes for a negative n)."""

    def readall(self) -> bytes:
        """Return all remaining bytes."""

    def readinto(self, b) -> int:
        """Read into the front of the writable buffer b; return the count."""

    def readable(self) -> bool:
        """True: the stream can be read."""

    def writable(self) -> bool:
        """False: the stream cannot be written."""

    def seekable(self) -> bool:
        """False: the stream only goes forward."""

def stream_decode(http: HttpClient, api_path: str, body: dict[str, Any]) -> tuple[list[pd.DataFrame], pa.Schema | None]:
    """
    POST body to api_path and decode the Arrow IPC answer stream as it arrives.

    Returns one DataFrame per record batch, in stream order, and the stream's schema (None when the
    stream holds no schema). Only a whole stream is data: one that ends before its end-of-stream
    marker, or whose rows differ from the "X-Row-Count" the answer announced, raises NetworkError, and
    so does one that cannot be decoded (each batch is checked in full before it is converted, so a
    corrupt stream raises instead of crashing); nothing partial is returned.
    """
