"""Type stub of kestrix._signer, written by tools/stubgen/stubgen.py from the built module."""

def _body_hash(body: bytes | None) -> str:
    """Body-hash field of the canonical string: '' for no or empty body, else the SHA-256 hex digest."""

def sign_request(sign_secret: str, method: str, path: str, body: bytes | None = None, *, params: dict[str, str] | None = None) -> dict[str, str]:
    """
    Return the X-Timestamp, X-Nonce and X-Signature headers of one request.

    path may carry a query after "?"; params are the query parameters sent beside it. The
    signature is HMAC-SHA256 with sign_secret over the canonical request string.
    """
