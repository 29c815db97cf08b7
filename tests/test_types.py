"""The installed package carries type information that mypy reads: py.typed
and a stub beside every extension module, and the examples type-check."""

import importlib.machinery
import pathlib
import re
import subprocess
import sys

import pytest

import kestrix

ROOT = pathlib.Path(__file__).resolve().parent.parent
PACKAGE = pathlib.Path(kestrix.__file__).parent



def test_every_extension_module_has_a_stub():
    modules = {path for suffix in importlib.machinery.EXTENSION_SUFFIXES for path in PACKAGE.rglob("*" + suffix)}
    built = re.findall(r"^kx_module\((\w+) ", (ROOT / "CMakeLists.txt").read_text(), re.M)
    assert sorted(module.name.split(".")[0] for module in modules) == sorted(built)
    assert (PACKAGE / "py.typed").exists()
    for module in modules:
        stub = module.parent / (module.name.split(".")[0] + ".pyi")
        assert stub.stat().st_size > 0, stub


# The mypy runs share one worker under -n (xdist_group): the first fills
# mypy's cache in build/, the others then take a second instead of fifteen.
def _mypy(*paths):
    return subprocess.run([sys.executable, "-m", "mypy", *paths], capture_output=True, text=True, cwd=ROOT)


@pytest.mark.xdist_group("mypy")
@pytest.mark.long
def test_mypy_passes_on_the_examples():
    done = _mypy("examples")
    assert done.returncode == 0, done.stdout + done.stderr


@pytest.mark.xdist_group("mypy")
@pytest.mark.long
@pytest.mark.parametrize("call, complaint", [
    ("HttpClient(1, 'secret', 'http://x')", 'Argument 1 to "HttpClient" has incompatible type "int"'),
    ("HttpClient('k', 's', 'u').get(path=7)", 'Argument "path" to "get" of "HttpClient" has incompatible type "int"'),
    ("run_strategy_backtest_core(rolling_window='5')", 'Missing positional arguments'),
    ("BinaryPreparedDataStore('d').load(keys='close_price')", 'Argument "keys" to "load"'),
])
def test_stubs_give_mypy_the_signatures(tmp_path, call, complaint):
    source = tmp_path / "wrong.py"
    source.write_text("from kestrix._http import HttpClient\n"
                      "from kestrix.backtest._prepare import BinaryPreparedDataStore\n"
                      "from kestrix.backtest._tactic_engine import run_strategy_backtest_core\n"
                      f"{call}\n")
    done = _mypy(str(source))
    assert done.returncode == 1 and complaint in done.stdout, done.stdout
