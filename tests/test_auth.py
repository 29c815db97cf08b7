import pytest

from kestrix import Kestrix
from kestrix._auth import get_credentials
from kestrix.exceptions import AuthError, KestrixError

MESSAGE = (
    "access_key 和 sign_secret 必须同时显式传入且非空，示例："
    "Kestrix(access_key='AK...', sign_secret='...', base_url='https://...')"
)


def test_returns_the_same_objects():
    key, secret = "AK-test", "canary-secret"
    result = get_credentials(key, secret)
    assert type(result) is tuple and result[0] is key and result[1] is secret
    assert get_credentials(sign_secret=secret, access_key=key) == (key, secret)


def test_white_space_is_accepted():
    assert get_credentials("  ", "\t") == ("  ", "\t")


@pytest.mark.parametrize("key,secret", [("", "s"), ("k", None), (None, None), ("k", ""), (None, "s")])
def test_missing_half_raises_fixed_message(key, secret):
    with pytest.raises(AuthError) as info:
        get_credentials(key, secret)
    assert str(info.value) == MESSAGE
    assert isinstance(info.value, KestrixError)


class Text(str):
    pass


@pytest.mark.parametrize(
    "key,secret,name",
    [(1, "s", "access_key"), (b"k", "s", "access_key"), (Text("k"), "s", "access_key"),
     ("k", 2.0, "sign_secret"), ("k", Text("s"), "sign_secret"), (Text(""), None, "access_key")],
)
def test_wrong_types_before_emptiness(key, secret, name):
    with pytest.raises(TypeError, match=rf"^{name}\b"):
        get_credentials(key, secret)


def test_one_argument_is_the_interpreters_error():
    with pytest.raises(TypeError) as info:
        get_credentials("k")
    assert not isinstance(info.value, AuthError)


def test_client_checks_credentials_and_hides_secret():
    with pytest.raises(AuthError):
        Kestrix(access_key="AK", sign_secret="", base_url="http://127.0.0.1:1")
    client = Kestrix(access_key="AK", sign_secret="canary-secret", base_url="http://127.0.0.1:1")
    assert "canary-secret" not in repr(client)
