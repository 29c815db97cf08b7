"""Cost of decoding a streamed Arrow answer: kestrix's ``stream_decode`` against
the same steps written in plain Python.

    .venv/bin/python benchmarks/bench_stream_decode.py [--blocks 15] [--cpu N]

Both decoders get the answer through the same source of chunks: an in-process
stand-in for the HTTP client whose ``stream_post_iter`` yields an iterator over
pre-made 65,536-byte chunks (the size the client's ``iter_bytes`` hands out)
and carries the answer's headers ("Content-Type", "X-Row-Count"), as the real
chunk iterator does. A local server would add the same transfer to both sides
and, on a shared machine, far more noise than the decoding itself costs, so
the stand-in isolates what differs: the decoding.

The Python peer does what ``stream_decode`` does, step for step: a file-like
``io.RawIOBase`` reader over the chunk iterator (pulling a chunk only when a
read needs more bytes), ``pyarrow.ipc.open_stream`` on it, each batch
validated in full and converted with ``to_pandas``, the frames kept in a list,
then the same end-of-stream and "X-Row-Count" checks, with decode failures
turned into ``NetworkError``. The list check that kestrix runs over nested
columns has nothing to walk here (the factor layout is flat), and the peer
finds the nested columns the same way. Concatenating the frames is the
caller's step (the factor service) and the same ``pd.concat`` either way, so
it is left out of both sides.

Two answers: a factor stream of realistic size (1,048,576 rows in 65,536-row
batches, about 45 MB) and a small one (5,000 rows) where the fixed cost per
call counts. The two ways run interleaved in blocks (the order alternating
from block to block); each block gives the median time of each way, and the
printed ratio is the median of the per-block ratios, with its quartiles, the
goal (at most 1.0: no slower than the same steps in Python) and PASS or MISS.
Each measurement runs in a fresh process: once on all cores and once pinned
to one core (``os.sched_setaffinity`` before pyarrow is imported, so its
thread pool sees one core), the figure that counts when researchers run one
process per core.
"""

from __future__ import annotations

import argparse
import contextlib
import io
import json
import os
import statistics
import subprocess
import sys

GOAL = 1.0
PATH = "/api/v1/factors/stream"
CHUNK = 65536
# (name, rows, calls of each way per block)
ANSWERS = (("1,048,576 rows", 1 << 20, 2), ("5,000 rows", 5000, 40))


class FakeHttp:
    """The part of HttpClient that stream_decode uses, serving one answer."""

    def __init__(self, chunks: list[bytes], headers) -> None:
        self._chunks = chunks
        self._headers = headers

    @contextlib.contextmanager
    def stream_post_iter(self, path, json_body):
        yield ResponseChunks(iter(self._chunks), self._headers)


class ResponseChunks:
    """The body's chunks with the answer's headers beside them."""

    def __init__(self, chunks, headers) -> None:
        self._chunks = chunks
        self.headers = headers

    def __iter__(self):
        return self

    def __next__(self) -> bytes:
        return next(self._chunks)


# ----------------------------------------------------------- the Python peer


class WatchedChunks:
    """The chunks on their way to the reader: did they run out, how many bytes."""

    def __init__(self, chunks) -> None:
        self._chunks = chunks
        self.ended = False
        self.received = 0

    def __iter__(self):
        return self

    def __next__(self) -> bytes:
        try:
            chunk = next(self._chunks)
        except StopIteration:
            self.ended = True
            raise
        self.received += len(chunk)
        return chunk


class StreamReader(io.RawIOBase):
    def __init__(self, chunks) -> None:
        super().__init__()
        self._chunks = chunks
        self._buffer = bytearray()

    def _pull_one(self) -> bool:
        try:
            chunk = next(self._chunks)
        except StopIteration:
            return False
        if chunk:
            self._buffer.extend(chunk)
        return True

    def read(self, n: int = -1) -> bytes:
        n = int(n)
        if n < 0:
            while self._pull_one():
                pass
            data = bytes(self._buffer)
            self._buffer.clear()
            return data
        while len(self._buffer) < n and self._pull_one():
            pass
        with memoryview(self._buffer) as view:
            data = bytes(view[:n])
        del self._buffer[:n]
        return data

    def readall(self) -> bytes:
        return self.read(-1)

    def readinto(self, b) -> int:
        data = self.read(len(b))
        b[: len(data)] = data
        return len(data)

    def readable(self) -> bool:
        return True

    def writable(self) -> bool:
        return False

    def seekable(self) -> bool:
        return False


def python_decode(http, api_path: str, body: dict):
    import pyarrow as pa
    import pyarrow.ipc as ipc

    from kestrix.exceptions import NetworkError

    frames = []
    with http.stream_post_iter(api_path, body) as chunks:
        watched = WatchedChunks(chunks)
        try:
            batches = ipc.open_stream(StreamReader(watched))
            schema = batches.schema
            nested = [i for i, field in enumerate(schema) if pa.types.is_nested(field.type)
                      or pa.types.is_dictionary(field.type)]
            assert not nested, "the benchmark's answers have flat columns only"
            while True:
                try:
                    batch = batches.read_next_batch()
                except StopIteration:
                    break
                batch.validate(full=True)
                frames.append(batch.to_pandas())
        except Exception as error:
            raise NetworkError(f"数据流无法解码: {type(error).__name__}: {error}", cause=error) from error
        if watched.ended:
            raise NetworkError(f"数据流不完整 (已收到 {watched.received} 字节)")
        announced = chunks.headers.get("X-Row-Count")
        if announced is not None and announced.strip():
            rows = sum(len(frame) for frame in frames)
            if int(announced) != rows:
                raise NetworkError(f"数据流不完整: 应答的 X-Row-Count 为 {announced},收到 {rows} 行")
    return frames, schema


# ----------------------------------------------------------------- measuring


sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))


def build_answer(rows: int) -> FakeHttp:
    import httpx
    from bench_download import build_stream

    data = build_stream(rows, 65536)
    chunks = [data[i : i + CHUNK] for i in range(0, len(data), CHUNK)]
    headers = httpx.Headers({"Content-Type": "application/vnd.apache.arrow.stream", "X-Row-Count": str(rows)})
    return FakeHttp(chunks, headers)


def measure(blocks: int) -> dict:
    """Runs in the measuring child: per answer, each way's per-block medians."""
    import gc

    from bench_http import block_median

    from kestrix._download import stream_decode

    results = {}
    for name, rows, calls in ANSWERS:
        http = build_answer(rows)
        ways = {
            "kestrix": lambda: stream_decode(http, PATH, {"factor": ["pe_ttm"]}),
            "python": lambda: python_decode(http, PATH, {"factor": ["pe_ttm"]}),
        }
        ours, theirs = ways["kestrix"](), ways["python"]()
        assert ours[1] == theirs[1] and len(ours[0]) == len(theirs[0])
        assert all(a.equals(b) for a, b in zip(ours[0], theirs[0]))
        assert sum(map(len, ours[0])) == rows
        del ours, theirs
        for call in ways.values():  # warm up
            block_median(call, max(1, calls // 4))
        times = {way: [] for way in ways}
        gc.collect()
        for block in range(blocks):
            order = ("kestrix", "python") if block % 2 == 0 else ("python", "kestrix")
            for way in order:
                times[way].append(block_median(ways[way], calls))
        results[name] = times
    return results


def run_child(blocks: int, cpu: int | None) -> dict:
    command = [sys.executable, os.path.abspath(__file__), "--child", "--blocks", str(blocks)]
    if cpu is not None:
        command += ["--cpu", str(cpu)]
    out = subprocess.run(command, check=True, capture_output=True, text=True)
    return json.loads(out.stdout)


def report(label: str, results: dict) -> None:
    for name, times in results.items():
        ratios = [k / p for k, p in zip(times["kestrix"], times["python"])]
        low, ratio, high = statistics.quantiles(ratios, n=4)
        ratio = statistics.median(ratios)
        k_ms = statistics.median(times["kestrix"]) * 1e3
        p_ms = statistics.median(times["python"]) * 1e3
        print(f"{label:<12} {name:>15}: stream_decode {k_ms:8.3f} ms  python {p_ms:8.3f} ms  "
              f"ratio {ratio:.3f} (quartiles {low:.3f} .. {high:.3f})  goal <= {GOAL}  "
              f"{'PASS' if ratio <= GOAL else 'MISS'}")


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--blocks", type=int, default=15)
    parser.add_argument("--cpu", type=int, help="the core to pin to (default: the last one this process may use)")
    parser.add_argument("--child", action="store_true")
    args = parser.parse_args()
    if args.child:
        if args.cpu is not None:
            os.sched_setaffinity(0, {args.cpu})
        print(json.dumps(measure(args.blocks)))
        return
    cpu = args.cpu if args.cpu is not None else max(os.sched_getaffinity(0))
    print(f"{args.blocks} blocks; chunks of {CHUNK} bytes; ratio = stream_decode / same steps in Python")
    report("all cores", run_child(args.blocks, None))
    report(f"core {cpu}", run_child(args.blocks, cpu))


if __name__ == "__main__":
    main()
