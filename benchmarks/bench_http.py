"""Cost of a signed request: median time of HttpClient.get on loopback against
a bare httpx.Client.get of the same URL.

    .venv/bin/python benchmarks/bench_http.py [rounds]

The server runs in its own process (so it does not share the client's GIL)
and answers every GET with the same JSON envelope without parsing or checking
anything, so the medians differ only by the clients' work. Prints the medians
and the ratio signed / bare (target: at most 1.2), split into the part that
httpx itself spends on what a signed call asks of it (joining the path to the
base URL, six more headers: measured as httpx.Client(base_url).get with the
same headers) and the part spent by HttpClient (signature, header building,
envelope unwrapping).
"""

import json
import multiprocessing
import socket
import statistics
import sys
import time

import httpx

from kestrix._http import API_PREFIX, HttpClient

PATH = API_PREFIX + "/bench"
ANSWER = {"code": 0, "data": {"items": [{"ukey": "000001.SZ", "name": "平安银行"}], "total": 1}, "message": "ok"}


_BODY = json.dumps(ANSWER, ensure_ascii=False).encode()
_RESPONSE = (
    b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: %d\r\n\r\n" % len(_BODY) + _BODY
)


def _serve(conn):
    """One thread, spinning over non-blocking sockets, answers each request
    head with the same bytes. It parses nothing beyond the blank line that
    ends a head (GETs carry no body), so its own cost is the same small
    constant for every client, as with a fast real service. It never sleeps:
    on a virtual machine the wake-up of a sleeping server takes longer than
    the clients' work and would swamp the comparison."""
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


def median_seconds(call, rounds):
    times = []
    for _ in range(rounds):
        start = time.perf_counter()
        call()
        times.append(time.perf_counter() - start)
    return statistics.median(times)


def main(rounds=4000):
    parent, child = multiprocessing.Pipe()
    process = multiprocessing.Process(target=_serve, args=(child,), daemon=True)
    process.start()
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
            "signed HttpClient.get": lambda: signed.get(PATH),
            "bare httpx.Client.get": lambda: bare.get(url),
            "httpx, same headers  ": lambda: library.get(PATH, headers=headers),
        }
        assert signed.get(PATH) == ANSWER["data"]["items"]
        assert bare.get(url).json() == ANSWER
        for _ in range(300):  # warm the pools
            for call in cases.values():
                call()
        # Interleave blocks so drift of the machine hits every case alike.
        times = {name: [] for name in cases}
        for _ in range(20):
            for name, call in cases.items():
                times[name].append(median_seconds(call, rounds // 20))
        for client in (signed, bare, library):
            client.close()
    finally:
        process.terminate()
        process.join()
    medians = {name: statistics.median(t) for name, t in times.items()}
    for name, value in medians.items():
        print(f"{name} : {value * 1e6:8.1f} us (median)")
    signed_s, bare_s = medians["signed HttpClient.get"], medians["bare httpx.Client.get"]
    same_s = medians["httpx, same headers  "]
    print(f"ratio signed / bare   : {signed_s / bare_s:8.3f}  (target <= 1.2)")
    print(f"  of which the library's base-URL joining and six headers: {same_s / bare_s:6.3f},")
    print(f"  signing, header building and unwrapping:                 {signed_s / same_s:6.3f}")

if __name__ == "__main__":
    main(int(sys.argv[1]) if len(sys.argv) > 1 else 4000)
