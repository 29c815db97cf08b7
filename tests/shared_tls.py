"""One TLS context for the httpx clients of a test process.

Every httpx client loads the trusted certificates into a new TLS context
(tens of milliseconds each; the suite makes hundreds of clients), although
the tests speak plain HTTP to 127.0.0.1 only. After share_tls_contexts(), the
clients of the process that ask for the default verification share one
context per certificate source: the same settings, loaded once.
"""

import os

import httpx._transports.default as _transport

_create_ssl_context = _transport.create_ssl_context
_contexts: dict = {}


def _shared_ssl_context(verify=True, cert=None, trust_env=True):
    if verify is not True or cert is not None:
        return _create_ssl_context(verify=verify, cert=cert, trust_env=trust_env)
    key = (trust_env, os.environ.get("SSL_CERT_FILE"), os.environ.get("SSL_CERT_DIR"))
    if key not in _contexts:
        _contexts[key] = _create_ssl_context(verify=verify, cert=cert, trust_env=trust_env)
    return _contexts[key]


def share_tls_contexts() -> None:
    _transport.create_ssl_context = _shared_ssl_context
