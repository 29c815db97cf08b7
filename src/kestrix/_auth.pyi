"""Type stub of kestrix._auth, written by tools/stubgen/stubgen.py from the built module."""

from kestrix.exceptions import AuthError as AuthError

def get_credentials(access_key: str | None, sign_secret: str | None) -> tuple[str, str]:
    """Check that both halves of the key pair were given and return them as (access_key, sign_secret)."""
