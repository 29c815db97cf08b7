"""Clients across a fork: a researcher makes a client (and the package's shared
client), uses it, then sweeps in a multiprocessing 'fork' pool while the
parent queries too. Each process must get the answers to its own requests:
a child sends over connections of its own and leaves the parent's alone.

The sweep runs in a fresh interpreter of its own, with deadlines, against the
local service of this test process."""

import json
import subprocess
import sys

import pytest

from devservice import Market
from service import ACCESS_KEY, SIGN_SECRET

START, END = "2024-01-02", "2024-01-31"
# Factors with a value on every listed day, so that nearly every answer has rows.
FACTORS = ["Close", "Open", "limit_up", "limit_down", "tick_vwap_price_935_1005", "tick_vwap_price_925_1000",
           "rq_industry_exposure_new", "pe_ttm"]

# argv: base URL, access key, signing secret, first and last date, the
# queries as JSON ([client, ukey, factor], client "own" or "shared"). Prints, as JSON, every
# answer with the process that got it, the TCP connections each process
# opened, and the pid of the parent of the pool.
SWEEP = """
import json
import multiprocessing
import os
import signal
import sys
import threading

import httpcore._backends.sync as backend

from kestrix import Kestrix, singleton

CONNECTS = []
_connect_tcp = backend.SyncBackend.connect_tcp


def counting_connect_tcp(self, *args, **kwargs):
    CONNECTS.append(os.getpid())
    return _connect_tcp(self, *args, **kwargs)


backend.SyncBackend.connect_tcp = counting_connect_tcp

base_url, access_key, sign_secret, START, END = sys.argv[1:6]
queries = json.loads(sys.argv[6])
own = Kestrix(access_key, sign_secret, base_url, timeout=10)
singleton.init(access_key, sign_secret, base_url, 10)


def ask(query):
    which, ukey, factor = query
    client = own if which == "own" else singleton.get_instance()
    frame = client.get_factors(ukey, factor, START, END)
    rows = [[str(d)[:10], u, f, v] for d, u, f, v in zip(frame["date"], frame["ukey"], frame["factor"], frame["value"])]
    return {"query": query, "pid": os.getpid(), "rows": rows, "connects": CONNECTS.count(os.getpid())}


def close_in_a_child():
    # close() in a forked child, of both clients, touches none of the parent's
    # connections. The fork comes while another thread of the parent, which
    # the child does not have, holds the shared client's lock.
    held, release = threading.Event(), threading.Event()

    def hold():
        with singleton._lock:
            held.set()
            release.wait(10)

    holder = threading.Thread(target=hold)
    holder.start()
    held.wait(10)
    pid = os.fork()
    if pid == 0:
        code = 1
        try:
            signal.alarm(5)
            own.close()
            singleton.reset_instance()
            code = 0
        finally:
            os._exit(code)
    release.set()
    holder.join()
    assert os.waitpid(pid, 0)[1] == 0


before, during, after = queries[:2], queries[2:-2], queries[-2:]
answers = [ask(query) for query in before]  # each client used once before the fork
with multiprocessing.get_context("fork").Pool(4) as pool:
    swept = pool.map_async(ask, [query for i, query in enumerate(during) if i % 5], chunksize=1)
    answers += [ask(query) for query in during[::5]]  # the parent queries meanwhile
    answers += swept.get(timeout=60)
close_in_a_child()
answers += [ask(query) for query in after]
json.dump({"answers": answers, "parent": os.getpid(), "parent_connects": CONNECTS.count(os.getpid())}, sys.stdout)
"""


@pytest.fixture(scope="module")
def market():
    return Market(seed=11, stocks=25, start="2023-12-01", end="2024-02-29")


def expected_rows(market, ukey, factor):
    values = market.factors[factor].loc[START:END, ukey].dropna()
    return [[day.strftime("%Y-%m-%d"), ukey, factor, value] for day, value in values.items()]


@pytest.mark.long
def test_a_client_and_the_shared_client_across_a_fork_pool(service, market):
    market.serve(service)
    queries = [["own" if i % 2 else "shared", ukey, factor]
               for i, (ukey, factor) in enumerate((u, f) for f in FACTORS for u in market.ukeys)]
    # The sweep asks the first two (one per client) before the fork, the last two after it.

    child = subprocess.run([sys.executable, "-c", SWEEP, service.base_url, ACCESS_KEY, SIGN_SECRET, START, END,
                            json.dumps(queries)], capture_output=True, text=True, timeout=120)

    assert child.returncode == 0, child.stderr[-3000:]
    sweep = json.loads(child.stdout)
    answers = sweep["answers"]
    assert sorted(a["query"] for a in answers) == sorted(queries)
    for answer in answers:  # every answer is the one asked for
        _, ukey, factor = answer["query"]
        assert answer["rows"] == expected_rows(market, ukey, factor), answer["query"]
    assert sum(bool(a["rows"]) for a in answers) > len(answers) * 0.9
    workers = {a["pid"] for a in answers} - {sweep["parent"]}
    assert len(workers) >= 2
    # Each worker sent over connections it opened itself; the parent kept the
    # one connection of each client throughout, while the workers queried and
    # after a child closed both clients.
    for pid in workers:
        assert min(a["connects"] for a in answers if a["pid"] == pid) >= 1
    assert sweep["parent_connects"] == 2
    assert {r.signature for r in service.requests} == {"valid"}
