"""Exception types of the kestrix package.

Every error the service or the network causes reaches the caller as one of
these classes; bad arguments and bad data raise the interpreter's own types.
"""

from __future__ import annotations

from typing import Any

__all__ = [
    "KestrixError",
    "AuthError",
    "SignatureError",
    "QuotaExceededError",
    "SDKVersionError",
    "NetworkError",
    "ApiKeyRevokedError",
    "IpNotAllowedError",
    "ApiKeyRateLimitError",
]


class KestrixError(Exception):
    """Base class: a failure reported by the service or met on the way to it.

    ``status_code`` is the HTTP status when one was received and ``code`` the
    service's own error code (as decoded from JSON), else None.
    """

    def __init__(self, message: str = "", *, status_code: int | None = None, code: Any = None) -> None:
        super().__init__(message)
        self.message = message
        self.status_code = status_code
        self.code = code

    def __str__(self) -> str:
        return self.message


class AuthError(KestrixError):
    """Missing or rejected credentials."""


class SignatureError(KestrixError):
    """The service could not verify the request signature."""


class QuotaExceededError(KestrixError):
    """The account's traffic quota does not cover the request."""

    def __init__(self, message: str = "", *, remaining: int | None = None, required: int | None = None) -> None:
        super().__init__(message)
        self.remaining = remaining
        self.required = required


class SDKVersionError(KestrixError):
    """The service no longer accepts this package version."""


class ApiKeyRevokedError(KestrixError):
    """The access key was revoked."""


class IpNotAllowedError(KestrixError):
    """The request came from an address the access key does not allow."""


class ApiKeyRateLimitError(KestrixError):
    """The access key sent too many requests."""


class NetworkError(KestrixError):
    """The request did not get a whole answer (connect, timeout, reset, a cut
    body, or a body that cannot be decoded).

    ``cause`` is the HTTP library's exception; the error is also chained to it.
    """

    def __init__(self, message: str = "", *, cause: BaseException | None = None) -> None:
        super().__init__(message)
        self.cause = cause
