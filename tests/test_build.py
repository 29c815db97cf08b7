import importlib
import importlib.util
import pathlib
from importlib import metadata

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


def _lowest_versions():
    path = pathlib.Path(__file__).resolve().parent.parent / "tools" / "lowest_versions.py"
    found = importlib.util.spec_from_file_location("kx_lowest_versions", path)
    module = importlib.util.module_from_spec(found)
    found.loader.exec_module(module)
    return module


LOWEST = _lowest_versions()


def test_every_declared_requirement_is_pinned_at_its_lower_bound():
    # CI's lowest-version suite installs with these pins: a requirement left
    # out of them would come at its newest version there without a word.
    requirements = LOWEST.requirements()
    pins = LOWEST.lower_bounds(requirements)
    assert {LOWEST._canonical(r.split(">=")[0].split("[")[0].strip()) for r in requirements} == set(pins)


@pytest.mark.parametrize("requirements", [
    ["numpy"],                       # no bound: pip would take the newest
    ["numpy<3"],                     # an upper bound alone
    ["numpy>=2,>=2.1"],              # two lower bounds
    ["nanobind>=3.1", "nanobind>=3.2"],   # one distribution, two bounds
    ["numpy==2.0.2"],                # an exact pin is no lower bound
])
def test_a_requirement_without_one_lower_bound_is_refused(requirements):
    with pytest.raises(ValueError):
        LOWEST.lower_bounds(requirements)


def test_the_check_tells_an_installed_version_from_the_bound():
    installed = metadata.version("pytest")
    assert LOWEST.mismatches([f"pytest>={installed}", f"PyTest>={installed},<99"]) == []
    assert len(LOWEST.mismatches(["pytest>=1.0", "kx-no-such-distribution>=1"])) == 2
