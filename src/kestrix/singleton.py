"""The package's process-wide client.

The prepared-data builder reaches the data service only through the client
that ``get_instance`` hands out; an application sets it up once with ``init``
(or hands over a client of its own with ``set_instance``).
"""

from __future__ import annotations

import os
import threading
from typing import TYPE_CHECKING, Any

if TYPE_CHECKING:
    from . import Kestrix

__all__ = ["init", "set_instance", "get_instance", "reset_instance"]

_lock = threading.Lock()
_instance: Any = None


def _new_lock_in_child() -> None:
    # A thread of the parent that held the lock at the fork does not exist
    # in the child, so the inherited lock would never be released there.
    # (The client itself carries over: in the child it sends through
    # connections of its own.)
    global _lock
    _lock = threading.Lock()


if hasattr(os, "register_at_fork"):  # POSIX
    os.register_at_fork(after_in_child=_new_lock_in_child)


def init(
    access_key: str | None = None,
    sign_secret: str | None = None,
    base_url: str | None = None,
    timeout: float | None = None,
) -> Kestrix:
    """Create the process-wide client (closing the one it replaces) and return it."""
    from . import Kestrix

    client = Kestrix(access_key, sign_secret, base_url) if timeout is None else Kestrix(
        access_key, sign_secret, base_url, timeout
    )
    set_instance(client)
    return client


def set_instance(client: Any) -> None:
    """Make ``client`` the process-wide client; the replaced one is closed."""
    global _instance
    with _lock:
        previous, _instance = _instance, client
    if previous is not None and previous is not client:
        previous.close()


def get_instance() -> Kestrix:
    """The initialised client; RuntimeError when none has been set up."""
    with _lock:
        client = _instance
    if client is None:
        raise RuntimeError("kestrix 客户端尚未初始化，请先调用 kestrix.singleton.init(...)")
    return client


def reset_instance() -> None:
    """Close and forget the process-wide client."""
    set_instance(None)
