import importlib
import pathlib

import pytest

import kestrix

COMPILED = ["kestrix._signer", "kestrix._auth", "kestrix._http"]


@pytest.mark.parametrize("name", COMPILED)
def test_deliverable_is_a_compiled_extension(name):
    module = importlib.import_module(name)
    path = pathlib.Path(module.__file__)
    assert path.suffix == ".so"
    assert not (path.parent / (name.rsplit(".", 1)[1] + ".py")).exists()


def test_version_is_text():
    assert isinstance(kestrix.__version__, str) and kestrix.__version__
