"""Cost of a signed request: median time of HttpClient.get on loopback against
httpx.Client.get of the same path with the same six headers, and against a
bare httpx.Client.get of the same URL.

    .venv/bin/python benchmarks/bench_http.py [rounds] [--pin CPU]

The server runs in its own process (so it does not share the client's GIL)
and answers every GET with the same JSON envelope without parsing or checking
anything, so the medians differ only by the clients' work. The three cases
run interleaved in short blocks (rounds calls per case in all); prints each
case's median and the ratios as the median of their per-block values with
their quartiles. The goal: a signed GET costs at most 1.05 times an httpx GET
with the same six headers (httpx.Client(base_url).get with the headers of one
signed call), so that signing, header building and envelope unwrapping add
at most 5 %; the rest of the gap to a bare GET is what httpx itself spends on
the base-URL joining and the six headers. With --pin CPU the client runs
pinned to that core and the server to another one, the figure that counts
when one process runs on each core.
"""

import argparse
import gc
import json
import multiprocessing
import os
import socket
import statistics
import time

import httpx

from kestrix._http import API_PREFIX, HttpClient

PATH = API_PREFIX + "/bench"
SIGNED = "signed HttpClient.get"
BARE = "bare httpx.Client.get"
LIBRARY = "httpx, same headers  "
BLOCK_CALLS = 40
GOAL = 1.05
ANSWER = {"code": 0, "data": {"items": [{"ukey": "000001.SZ", "name": "平安银行"}], "total": 1}, "message": "ok"}


_BODY = json.dumps(ANSWER, ensure_ascii=False).encode()
_RESPONSE = (
    b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: %d\r\n\r\n" % len(_BODY) + _BODY
)


def _serve(conn, cpu=None):
    """One thread, spinning over non-blocking sockets, answers each request
    head with the same bytes. It parses nothing beyond the blank line that
    ends a head (GETs carry no body), so its own cost is the same small
    constant for every client, as with a fast real service. It never sleeps:
    on a virtual machine the wake-up of a sleeping server takes longer than
    the clients' work and would swamp the comparison."""
    if cpu is not None:
        os.sched_setaffinity(0, {cpu})
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(16)
    listener.setblocking(False)
    conn.send(listener.getsockname()[1])
    connections = {}
    while True:
        try:
            sock, _ = listener.accept()
            sock.setblocking(False)
            sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            connections[sock] = b""
        except BlockingIOError:
            pass
        for sock in list(connections):
            try:
                data = sock.recv(65536)
            except BlockingIOError:
                continue
            if not data:
                del connections[sock]
                sock.close()
                continue
            pending = connections[sock] + data
            while b"\r\n\r\n" in pending:
                _, pending = pending.split(b"\r\n\r\n", 1)
                sock.sendall(_RESPONSE)
            connections[sock] = pending


def block_median(call, calls):
    times = []
    for _ in range(calls):
        start = time.perf_counter()
        call()
        times.append(time.perf_counter() - start)
    return statistics.median(times)


def quartiles(values):
    low, median, high = statistics.quantiles(values, n=4)
    return low, median, high


def main(rounds=4000, pin=None):
    server_cpu = None
    if pin is not None:
        server_cpu = max(os.sched_getaffinity(0) - {pin})
    parent, child = multiprocessing.Pipe()
    process = multiprocessing.Process(target=_serve, args=(child, server_cpu), daemon=True)
    process.start()
    if pin is not None:
        os.sched_setaffinity(0, {pin})
        print(f"client pinned to core {pin}, server to core {server_cpu}")
    base_url = f"http://127.0.0.1:{parent.recv()}"
    try:
        signed = HttpClient("AK-bench", "SK-bench", base_url)
        bare = httpx.Client()
        # The library alone doing what the signed call asks of it: the same
        # base-URL joining and the same six headers (signed once, reused).
        library = httpx.Client(base_url=base_url)
        headers = signed._build_headers("GET", PATH, None, None)
        url = base_url + PATH
        cases = {
            SIGNED: lambda: signed.get(PATH),
            BARE: lambda: bare.get(url),
            LIBRARY: lambda: library.get(PATH, headers=headers),
        }
        assert signed.get(PATH) == ANSWER["data"]["items"]
        assert bare.get(url).json() == ANSWER
        for _ in range(300):  # warm the pools
            for call in cases.values():
                call()
        # Many short blocks, the cases interleaved and their order rotated
        # from block to block, so that drift of a shared machine hits every
        # case alike and no case always runs right after the same other one.
        # Each block gives one median per case; the ratios are taken within
        # a block and their median over the blocks is reported.
        names = list(cases)
        blocks = max(rounds // BLOCK_CALLS, 3)
        times = {name: [] for name in names}
        gc.collect()
        for block in range(blocks):
            shift = block % len(names)
            for name in names[shift:] + names[:shift]:
                times[name].append(block_median(cases[name], BLOCK_CALLS))
        for client in (signed, bare, library):
            client.close()
    finally:
        process.terminate()
        process.join()
    ratios = {
        "ratio signed / bare          ": [s / b for s, b in zip(times[SIGNED], times[BARE])],
        "  httpx with the six headers ": [s / b for s, b in zip(times[LIBRARY], times[BARE])],
        "ratio signed / same headers  ": [s / b for s, b in zip(times[SIGNED], times[LIBRARY])],
    }
    print(f"{blocks} blocks of {BLOCK_CALLS} calls per case")
    for name in names:
        low, median, high = quartiles(times[name])
        print(f"{name} : {median * 1e6:8.1f} us (median; quartiles {low * 1e6:.1f} .. {high * 1e6:.1f})")
    for name, values in ratios.items():
        low, median, high = quartiles(values)
        print(f"{name}: {median:6.3f}  (quartiles {low:.3f} .. {high:.3f})")
    ratio = statistics.median(ratios["ratio signed / same headers  "])
    print(f"signed GET / httpx GET with the same six headers: {ratio:.3f}  goal <= {GOAL}  "
          f"{'PASS' if ratio <= GOAL else 'MISS'}")


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("rounds", type=int, nargs="?", default=4000)
    parser.add_argument("--pin", type=int, metavar="CPU", help="pin the client to this core, the server to another")
    arguments = parser.parse_args()
    main(arguments.rounds, arguments.pin)
