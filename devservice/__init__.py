"""A local stand-in for kestrix's data service, for the tests and the examples.

It is not part of the installed package: it lives at the top of the
repository, and the tests and examples put the repository on ``sys.path``.

- ``devservice.server``: a real HTTP server on 127.0.0.1 that checks every
  request signature as the service does, records what it received and
  answers from routes (``Service.route``), faults included.
- ``devservice.market``: a seeded synthetic market that adds the service's
  query, quota and benchmark-package routes to a ``Service``.

    service, access_key, sign_secret = start_market_service(seed=7, stocks=120)
    ...  # kestrix.Kestrix(access_key=..., sign_secret=..., base_url=service.base_url)
    service.stop()
"""

from __future__ import annotations

from .market import Market
from .server import Service, generate_key_pair

__all__ = ["Market", "Service", "generate_key_pair", "start_market_service"]


def start_market_service(seed: int = 7, stocks: int = 120) -> tuple[Service, str, str]:
    """A running service on a free loopback port that serves ``Market(seed,
    stocks)`` to a freshly generated key pair; returns it with the pair."""
    access_key, sign_secret = generate_key_pair()
    service = Service({access_key: sign_secret})
    Market(seed, stocks).serve(service)
    return service.start(), access_key, sign_secret
