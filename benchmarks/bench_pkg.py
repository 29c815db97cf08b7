"""Cost of the benchmark package download: `_stream_download` followed by
`_extract_zip` against the same work done by plain Python (httpx stream
written to a file, zipfile's extractall), on loopback.

    .venv/bin/python benchmarks/bench_pkg.py [megabytes] [rounds]

A file server in its own process serves one zip archive of store-like
datasets (incompressible bytes, stored) from memory, and the same package
packed in one folder (which the module unpacks with its files at the top).
Each round downloads an archive into a fresh part file and unpacks it into a
fresh directory. Every side draws the same tqdm progress bar into a null
stream, so the medians differ only by the work after the transfer. The
plain side comes twice: as it is, and made as durable as a crash-safe
install must be (every extracted file and directory fsynced, one after the
other), which is what the module's update is measured against. Prints the
medians, the throughput, the medians of the per-round ratios of the module
(flat and one-folder packages) to the durable plain side (goal: at most 1.1)
and to the plain one (for information), and the peak memory growth of one
module round (goal: at most 8 MiB whatever the archive's size, since the
archive is streamed in 1 MiB chunks), each with PASS or MISS.
"""

import io
import multiprocessing
import os
import random
import shutil
import statistics
import sys
import tempfile
import time
import tracemalloc
import zipfile
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path
from types import SimpleNamespace

import httpx
import tqdm

from kestrix.backtest import _pkg

NULL = open(os.devnull, "w")


def make_archive(megabytes):
    rng = random.Random(7)
    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, "w", compression=zipfile.ZIP_STORED) as archive:
        archive.writestr("metadata.pkl", b"\x80\x04}\x94.")
        for i in range(8):
            archive.writestr(f"dataset_{i}.dat", rng.randbytes(megabytes * (1 << 20) // 8))
    return buffer.getvalue()


def in_one_folder(body, folder="benchmark"):
    """The archive `body` with every member moved into `folder`."""
    buffer = io.BytesIO()
    with zipfile.ZipFile(io.BytesIO(body)) as source, zipfile.ZipFile(buffer, "w") as archive:
        archive.writestr(f"{folder}/", b"")
        for name in source.namelist():
            archive.writestr(f"{folder}/{name}", source.read(name))
    return buffer.getvalue()


def _serve(conn, megabytes):
    bodies = {"/benchmark.zip": make_archive(megabytes)}
    bodies["/in-folder.zip"] = in_one_folder(bodies["/benchmark.zip"])

    class Handler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *args):
            pass

        def do_GET(self):
            body = bodies[self.path]
            self.send_response(200)
            self.send_header("Content-Type", "application/zip")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            view = memoryview(body)
            for start in range(0, len(body), 1 << 20):
                self.wfile.write(view[start : start + (1 << 20)])

    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    conn.send((server.server_address[1], len(bodies["/benchmark.zip"])))
    server.serve_forever()


def quiet_bar(**kwargs):
    return tqdm.tqdm(file=NULL, **kwargs)


def with_module(url, part, store):
    _pkg._stream_download(url, part)
    _pkg._extract_zip(part, store)


def plain_python(url, part, store, durable=False):
    with httpx.stream("GET", url, timeout=_pkg._DOWNLOAD_TIMEOUT, follow_redirects=True) as response:
        response.raise_for_status()
        total = int(response.headers.get("Content-Length") or 0) or None
        with open(part, "wb") as file, quiet_bar(total=total, unit="B", unit_scale=True, mininterval=1.0) as bar:
            for chunk in response.iter_bytes(chunk_size=1 << 20):
                file.write(chunk)
                bar.update(len(chunk))
    with zipfile.ZipFile(part) as archive:
        archive.extractall(store)
    if durable:
        for dirpath, _, filenames in os.walk(store):
            for name in filenames:
                fsync_path(os.path.join(dirpath, name), os.O_RDONLY)
            fsync_path(dirpath, os.O_RDONLY | os.O_DIRECTORY)
        fsync_path(os.path.dirname(store), os.O_RDONLY | os.O_DIRECTORY)


def fsync_path(path, flags):
    fd = os.open(path, flags)
    try:
        os.fsync(fd)
    finally:
        os.close(fd)


def durable_python(url, part, store):
    plain_python(url, part, store, durable=True)


def one_round(call, url, work):
    part, store = work / "benchmark.part", work / "store"
    part.unlink(missing_ok=True)
    shutil.rmtree(store, ignore_errors=True)
    store.mkdir()
    start = time.perf_counter()
    call(url, part, store)
    return time.perf_counter() - start


RATIO_GOAL = 1.1  # module time / durable plain time
MEMORY_GOAL = 8 << 20  # peak memory growth in bytes: the archive is streamed, never held whole


def main(megabytes=64, rounds=7):
    _pkg.tqdm = SimpleNamespace(tqdm=quiet_bar)
    parent, child = multiprocessing.Pipe()
    process = multiprocessing.Process(target=_serve, args=(child, megabytes), daemon=True)
    process.start()
    port, size = parent.recv()
    url = f"http://127.0.0.1:{port}/benchmark.zip"
    folder_url = f"http://127.0.0.1:{port}/in-folder.zip"
    # (name, call, address)
    cases = [("module", with_module, url), ("module, one folder", with_module, folder_url),
             ("durable plain", durable_python, url), ("plain", plain_python, url)]
    times = {name: [] for name, _, _ in cases}
    try:
        with tempfile.TemporaryDirectory() as tmp:
            work = Path(tmp)
            for _, call, address in cases:  # warm up, and check all unpack the same files at the top
                one_round(call, address, work)
                assert len(list((work / "store").iterdir())) == 9
            for _ in range(rounds):  # interleaved, so drift hits all alike
                for name, call, address in cases:
                    times[name].append(one_round(call, address, work))
            tracemalloc.start()
            one_round(with_module, url, work)
            peak = tracemalloc.get_traced_memory()[1]
            tracemalloc.stop()
    finally:
        process.terminate()
        process.join()
    for name, values in times.items():
        value = statistics.median(values)
        print(f"{name:20}: {value * 1e3:8.1f} ms (median)  {size / value / (1 << 20):7.1f} MiB/s")
    for name in ("module", "module, one folder"):
        durable = statistics.median(m / p for m, p in zip(times[name], times["durable plain"]))
        plain = statistics.median(m / p for m, p in zip(times[name], times["plain"]))
        print(f"ratio {name} / durable plain: {durable:6.3f}  (median of the rounds)  goal <= {RATIO_GOAL}  "
              f"{'PASS' if durable <= RATIO_GOAL else 'MISS'};  / plain: {plain:6.3f}")
    print(f"peak traced memory of one module round: {peak / (1 << 20):.1f} MiB for a {size / (1 << 20):.0f} MiB archive"
          f"  goal <= {MEMORY_GOAL >> 20} MiB  {'PASS' if peak <= MEMORY_GOAL else 'MISS'}")


if __name__ == "__main__":
    args = [int(a) for a in sys.argv[1:3]]
    main(*args)
