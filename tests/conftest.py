import os
import sys

# Each xdist worker imports, and rewrites the asserts of, every test module.
# With PYTHONDONTWRITEBYTECODE set nothing of that is cached, and every worker
# of every run compiles it all again (seconds of processor time each): the
# suite keeps its bytecode in tests/__pycache__ (and the children it starts
# keep theirs) wherever it is started.
sys.dont_write_bytecode = False
os.environ.pop("PYTHONDONTWRITEBYTECODE", None)

import pytest  # noqa: E402

from service import ACCESS_KEY, SIGN_SECRET, Service  # noqa: E402
from shared_tls import share_tls_contexts  # noqa: E402

# The store's tests get two time limits, a signal and a hard one.
pytest_plugins = ["hang_limits"]

# The tests talk to servers on 127.0.0.1 only. httpx follows the machine's
# proxy settings, which would send that traffic to a proxy instead; child
# processes inherit the cleaned environment.
for _name in [name for name in os.environ if name.lower() in ("http_proxy", "https_proxy", "all_proxy")]:
    del os.environ[_name]

share_tls_contexts()


@pytest.fixture
def service():
    """A running local data service; fails the test when a route handler broke."""
    with Service({ACCESS_KEY: SIGN_SECRET}) as running:
        yield running
    assert not running.errors, f"route handlers raised: {running.errors!r}"


@pytest.fixture
def http(service):
    """An HttpClient with the canary key pair, pointed at the local service."""
    from kestrix._http import HttpClient

    client = HttpClient(ACCESS_KEY, SIGN_SECRET, service.base_url, 5.0)
    yield client
    client.close()



# How long each test took in the runs before (setup, call and teardown), kept
# in pytest's cache: the order of the next run starts with the longest.
_DURATIONS_KEY = "kestrix/durations"
_durations: dict[str, float] = {}


def pytest_xdist_auto_num_workers(config):
    """-n auto: half as many workers again as this process may use
    processors. Many tests spend seconds waiting (a writer held by strace, a
    lock's timeout, a child's deadline) rather than computing, and a worker
    that waits leaves its processor idle. PYTEST_XDIST_AUTO_NUM_WORKERS
    still decides where it is set (CI shares the processors among suites)."""
    if os.environ.get("PYTEST_XDIST_AUTO_NUM_WORKERS"):
        return None
    return max(1, round(len(os.sched_getaffinity(0)) * 1.5))


def pytest_collection_modifyitems(config, items):
    """The long tests first, the longest of the last runs first among them, so
    that with -n they start at once on their own workers while the others
    share out the short ones. Without a record (a first run, or
    -p no:cacheprovider) the long marker alone decides."""
    cache = getattr(config, "cache", None)
    known = cache.get(_DURATIONS_KEY, {}) if cache is not None else {}
    if not isinstance(known, dict):
        known = {}

    def order(item):
        took = known.get(item.nodeid)
        long = item.get_closest_marker("long") is not None
        if not isinstance(took, (int, float)):
            took = float("inf") if long else 0.0  # not run before: where its marker puts it
        if long or took >= 2.0:
            return (0, -took)
        return (1, 0.0)  # the short ones keep their order

    # Every xdist worker sorts the same way from the same record, so that
    # they agree on the collection.
    items.sort(key=order)


def pytest_runtest_logreport(report):
    # With -n this runs in the controller too, for every worker's report.
    _durations[report.nodeid] = _durations.get(report.nodeid, 0.0) + report.duration


def pytest_sessionfinish(session):
    cache = getattr(session.config, "cache", None)
    if cache is None or hasattr(session.config, "workerinput") or not _durations:
        return  # no cache, or an xdist worker: the controller keeps the record
    known = cache.get(_DURATIONS_KEY, {})
    known = dict(known) if isinstance(known, dict) else {}
    known.update({nodeid: round(took, 3) for nodeid, took in _durations.items()})
    cache.set(_DURATIONS_KEY, known)
