import importlib
import pathlib

import pytest

import kestrix

COMPILED = [
    "kestrix._signer",
    "kestrix._auth",
    "kestrix._http",
    "kestrix._download",
    "kestrix._factor",
    "kestrix._composite_bars",
    "kestrix._stock",
    "kestrix._quota",
    "kestrix.backtest._tactic_engine",
    "kestrix.backtest._store",
    "kestrix.backtest._pkg",
    "kestrix.backtest._prepare",
]


@pytest.mark.parametrize("name", COMPILED)
def test_deliverable_is_a_compiled_extension(name):
    module = importlib.import_module(name)
    path = pathlib.Path(module.__file__)
    assert path.suffix == ".so"
    assert not (path.parent / (name.rsplit(".", 1)[1] + ".py")).exists()


def test_version_is_text():
    assert isinstance(kestrix.__version__, str) and kestrix.__version__
