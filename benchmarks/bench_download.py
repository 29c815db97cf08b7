"""Factor query of ~10 million rows streamed from the local data service.

Compares kestrix's end-to-end ``get_factors`` (signed streamed POST, batches
validated and decoded while the body arrives, one DataFrame per batch,
concatenated) with the plain peer: the standard library's http.client reads the
same body into one buffer, then pyarrow decodes it in memory
(``open_stream(buffer).read_all()``), validates the table in full (as kestrix
does for every batch) and converts it with ``to_pandas()``.

The service runs in its own process and sends the Arrow IPC stream with
Content-Length framing in 1 MiB writes. Each measured run is a fresh process,
so that its peak memory (ru_maxrss above the resident size before the query)
belongs to that one query. The two ways run interleaved in blocks (one run of
each per block, the order alternating); the time ratio is the median of the
per-block ratios, printed with its goal (at most 1.2) and PASS or MISS, next to
the peak memory of both ways against the size of the resulting DataFrame.

    python benchmarks/bench_download.py [--rows 10000000] [--batch-rows 65536] [--blocks 5]
"""

from __future__ import annotations

import argparse
import http.client
import json
import pathlib
import resource
import statistics
import subprocess
import sys
import time

TESTS = pathlib.Path(__file__).resolve().parent.parent / "tests"
PATH = "/api/v1/factors/stream"


def build_stream(rows: int, batch_rows: int) -> bytes:
    import numpy as np
    import pyarrow as pa
    import pyarrow.ipc as ipc

    codes = pa.array([f"{code:06d}.SZ" for code in range(5000)])
    days = pa.array([f"{2000 + d // 250:04d}-{1 + d // 21 % 12:02d}-{1 + d % 21:02d}" for d in range(rows // 5000 + 1)])
    rng = np.random.default_rng(0)
    sink = pa.BufferOutputStream()
    schema = pa.schema([("date", pa.string()), ("ukey", pa.string()), ("value", pa.float64()), ("factor", pa.string())])
    with ipc.new_stream(sink, schema) as writer:
        for start in range(0, rows, batch_rows):
            index = np.arange(start, min(rows, start + batch_rows))
            writer.write_batch(
                pa.record_batch(
                    [
                        days.take(index // 5000),
                        codes.take(index % 5000),
                        pa.array(rng.random(len(index))),
                        pa.array(["pe_ttm"] * len(index)),
                    ],
                    schema=schema,
                )
            )
    return sink.getvalue().to_pybytes()


def serve(rows: int, batch_rows: int) -> None:
    sys.path.insert(0, str(TESTS))
    from service import Service

    body = memoryview(build_stream(rows, batch_rows))
    step = 1 << 20

    def answer(request, reply):
        reply.head(200, {"Content-Type": "application/vnd.apache.arrow.stream", "Content-Length": str(len(body))})
        for start in range(0, len(body), step):
            reply.write(body[start : start + step])

    with Service() as service:
        service.route("POST", PATH, answer, signed=False)
        print(json.dumps({"base_url": service.base_url, "body_bytes": len(body)}), flush=True)
        sys.stdin.read()  # serve until the parent closes our stdin


def resident_bytes() -> int:
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * resource.getpagesize()


GOAL = 1.2
QUERY = b'{"factor":["pe_ttm"],"start_date":"2000-01-01"}'


def plain_frame(base_url: str):
    """The peer: one POST with http.client into one buffer, then pyarrow."""
    import urllib.parse

    import pyarrow as pa
    import pyarrow.ipc as ipc

    url = urllib.parse.urlsplit(base_url)
    connection = http.client.HTTPConnection(url.hostname, url.port, timeout=60)
    try:
        connection.request("POST", PATH, body=QUERY, headers={"Content-Type": "application/json"})
        response = connection.getresponse()
        buffer = bytearray(int(response.getheader("Content-Length")))
        view, filled = memoryview(buffer), 0
        while filled < len(buffer):
            count = response.readinto(view[filled:])
            if not count:
                raise ConnectionError("body cut short")
            filled += count
    finally:
        connection.close()
    table = ipc.open_stream(pa.py_buffer(buffer)).read_all()
    table.validate(full=True)
    return table.to_pandas()


def measure(way: str, base_url: str) -> None:
    sys.path.insert(0, str(TESTS))
    from kestrix import Kestrix
    from service import ACCESS_KEY, SIGN_SECRET

    before = resident_bytes()
    start = time.perf_counter()
    if way == "kestrix":
        with Kestrix(ACCESS_KEY, SIGN_SECRET, base_url, timeout=60) as client:
            frame = client.get_factors(factor="pe_ttm", start_date=20000101)
    else:
        frame = plain_frame(base_url)
    seconds = time.perf_counter() - start
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024 - before
    print(
        json.dumps(
            {
                "seconds": seconds,
                "peak_bytes": peak,
                "result_bytes": int(frame.memory_usage(deep=True).sum()),
                "rows": len(frame),
                "checksum": float(frame["value"].sum()),
            }
        )
    )


def run(way: str, base_url: str) -> dict:
    out = subprocess.run(
        [sys.executable, __file__, "--measure", way, "--url", base_url], check=True, capture_output=True, text=True
    )
    return json.loads(out.stdout)


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--rows", type=int, default=10_000_000)
    parser.add_argument("--batch-rows", type=int, default=65536)
    parser.add_argument("--blocks", type=int, default=5)
    parser.add_argument("--serve", action="store_true")
    parser.add_argument("--measure", choices=["kestrix", "plain"])
    parser.add_argument("--url")
    args = parser.parse_args()
    if args.serve:
        return serve(args.rows, args.batch_rows)
    if args.measure:
        return measure(args.measure, args.url)

    server = subprocess.Popen(
        [sys.executable, __file__, "--serve", "--rows", str(args.rows), "--batch-rows", str(args.batch_rows)],
        stdin=subprocess.PIPE,
        stdout=subprocess.PIPE,
        text=True,
    )
    try:
        info = json.loads(server.stdout.readline())
        results = {"kestrix": [], "plain": []}
        for block in range(args.blocks):
            for way in ("kestrix", "plain") if block % 2 == 0 else ("plain", "kestrix"):
                results[way].append(run(way, info["base_url"]))
    finally:
        server.stdin.close()
        server.wait(timeout=30)

    k, p = results["kestrix"], results["plain"]
    assert {r["rows"] for r in k + p} == {args.rows}, "both ways must return every row"
    assert len({round(r["checksum"], 3) for r in k + p}) == 1, "both ways must return the same values"
    ratios = sorted(a["seconds"] / b["seconds"] for a, b in zip(k, p))
    ratio = statistics.median(ratios)
    k_time = statistics.median(r["seconds"] for r in k)
    p_time = statistics.median(r["seconds"] for r in p)
    result_bytes = k[0]["result_bytes"]
    k_peak = statistics.median(r["peak_bytes"] for r in k)
    p_peak = statistics.median(r["peak_bytes"] for r in p)
    mib = 1 << 20
    print(f"rows {args.rows:,}  batch rows {args.batch_rows:,}  body {info['body_bytes'] / mib:.0f} MiB  "
          f"result {result_bytes / mib:.0f} MiB  ({args.blocks} blocks, each run in a fresh process)")
    print(f"kestrix get_factors (streamed decode)       : {k_time:6.2f} s   peak +{k_peak / mib:5.0f} MiB "
          f"= {k_peak / result_bytes:.2f} x result")
    print(f"http.client buffer + read_all/validate/pandas: {p_time:6.2f} s   peak +{p_peak / mib:5.0f} MiB "
          f"= {p_peak / result_bytes:.2f} x result")
    print(f"time ratio kestrix / peer: {ratio:.2f} (per block {', '.join(f'{r:.2f}' for r in ratios)})  "
          f"goal <= {GOAL}  {'PASS' if ratio <= GOAL else 'MISS'}")


if __name__ == "__main__":
    main()
