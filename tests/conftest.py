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



def pytest_collection_modifyitems(config, items):
    """The long tests first, so that with -n they start at once on their own
    workers while the others share out the short ones."""
    items.sort(key=lambda item: item.get_closest_marker("long") is None)
