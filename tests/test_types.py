"""The installed package carries type information that mypy reads: py.typed
and a stub beside every extension module, and the examples type-check."""

import ast
import contextlib
import dataclasses
import importlib
import importlib.machinery
import importlib.util
import pathlib
import re
import subprocess
import sys

import inspect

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


def _load_stub_generator():
    found = importlib.util.spec_from_file_location("kx_stubgen", ROOT / "tools" / "stubgen" / "stubgen.py")
    module = importlib.util.module_from_spec(found)
    found.loader.exec_module(module)
    return module


STUBGEN = _load_stub_generator()


@pytest.mark.parametrize("module_name", STUBGEN.MODULES)
def test_committed_stub_is_what_the_module_declares(module_name):
    # The stubs are committed, not made by the build: regenerated from the
    # installed module they must come out unchanged, or a declaration changed
    # without `python tools/stubgen/stubgen.py`.
    committed = STUBGEN.stub_path(module_name).read_text(encoding="utf-8")
    assert STUBGEN.stub_text(module_name) == committed
    installed = PACKAGE.parent.joinpath(*module_name.split(".")).with_suffix(".pyi")
    assert installed.read_text(encoding="utf-8") == committed


_CONTEXT_MANAGER_CODE = contextlib.contextmanager(lambda: iter(())).__code__


def _kind(value):
    if isinstance(value, staticmethod):
        return "staticmethod"
    if isinstance(value, classmethod):
        return "classmethod"
    if getattr(value, "__code__", None) is _CONTEXT_MANAGER_CODE:
        return "contextmanager"
    return "function"


def _declared(module):
    """(qualified name, kind, parameter names) of every callable the module defines."""
    for name, value in vars(module).items():
        # (nanobind's own functions, such as the stream generator's methods, are no declarations)
        if getattr(value, "__module__", None) != module.__name__ or type(value).__module__ == "nanobind":
            continue
        if isinstance(value, type):
            for member, attribute in vars(value).items():
                if dataclasses.is_dataclass(value) and member.startswith("__"):
                    continue  # made by the dataclass decorator; the stub says @dataclass
                function = getattr(attribute, "__func__", None) or inspect.unwrap(attribute) \
                    if callable(attribute) or isinstance(attribute, (staticmethod, classmethod)) else None
                if getattr(function, "__module__", None) == module.__name__ and not isinstance(function, type) \
                        and type(function).__module__ != "nanobind":
                    yield f"{name}.{member}", _kind(attribute), list(inspect.signature(function).parameters)
        elif callable(value):
            yield name, "function", list(inspect.signature(value).parameters)


def _stubbed(tree):
    def kind(node):
        names = {d.id for d in node.decorator_list if isinstance(d, ast.Name)}
        return next((k for k in ("staticmethod", "classmethod", "contextmanager") if k in names), "function")

    def params(node):
        a = node.args
        return [p.arg for p in a.posonlyargs + a.args + a.kwonlyargs]

    for node in tree.body:
        if isinstance(node, ast.FunctionDef):
            yield node.name, kind(node), params(node)
        elif isinstance(node, ast.ClassDef):
            for item in node.body:
                if isinstance(item, ast.FunctionDef):
                    yield f"{node.name}.{item.name}", kind(item), params(item)


@pytest.mark.parametrize("module_name", STUBGEN.MODULES)
def test_every_declared_callable_is_stubbed_with_its_kind(module_name):
    module = importlib.import_module(module_name)
    stub = ast.parse(STUBGEN.stub_path(module_name).read_text(encoding="utf-8"))
    declared = sorted(_declared(module))
    assert declared
    assert sorted(_stubbed(stub)) == declared


# The mypy runs share one worker under -n (xdist_group): the first fills
# mypy's cache in build/, the others then take a second instead of fifteen.
def _mypy(*paths):
    return subprocess.run([sys.executable, "-m", "mypy", *paths], capture_output=True, text=True, cwd=ROOT)


@pytest.mark.xdist_group("mypy")
@pytest.mark.long
def test_mypy_passes_on_the_examples():
    done = _mypy("examples")
    assert done.returncode == 0, done.stdout + done.stderr


# What the README's code takes as given ("`access_key` and `sign_secret` are
# your key pair, `base_url` the service's address").
_README_GIVEN = "access_key: str\nsign_secret: str\nbase_url: str\n"


@pytest.mark.xdist_group("mypy")
@pytest.mark.long
def test_mypy_strict_passes_on_the_readme_code(tmp_path):
    # Each section's Python blocks in one file, in their order. --strict
    # reports all that the default options do, and more; it keeps a cache of
    # its own, which the default runs would otherwise invalidate each time.
    text = (ROOT / "README.md").read_text(encoding="utf-8")
    paths = []
    for number, section in enumerate(text.split("\n## ")[1:]):
        blocks = re.findall(r"```python\n(.*?)```", section, re.S)
        if blocks:
            paths.append(tmp_path / f"readme_{number}.py")
            paths[-1].write_text(_README_GIVEN + "\n".join(blocks), encoding="utf-8")
    assert len(paths) >= 3
    done = _mypy("--strict", "--cache-dir", "build/mypy_cache_strict", *map(str, paths))
    assert done.returncode == 0, done.stdout + done.stderr


_IMPORTS = ("from pathlib import Path\n"
            "from collections.abc import Iterator\n"
            "from kestrix._http import HttpClient, _query_url_to_path\n"
            "from kestrix._signer import sign_request\n"
            "from kestrix.backtest._pkg import download_benchmark_package, flatten_single_subdir\n"
            "from kestrix.backtest._prepare import BinaryPreparedDataStore, GroupPreparedDataBuilder\n"
            "from kestrix.backtest._store import BinaryPreparedDataStoreBase\n"
            "from kestrix.backtest._tactic_engine import run_strategy_backtest_core\n")


@pytest.mark.xdist_group("mypy")
@pytest.mark.long
def test_mypy_accepts_the_documented_uses(tmp_path):
    source = tmp_path / "right.py"
    source.write_text(_IMPORTS + (
        "with HttpClient('k', 's', 'u').stream_post_iter('/p', {'q': 1}) as chunks:\n"
        "    first: Iterator[bytes] = chunks\n"
        "day: str | None = GroupPreparedDataBuilder._kx_factor_date('2024-01-02')\n"
        "payload: dict = BinaryPreparedDataStoreBase._manifest_payload({})\n"
        "headers: dict[str, str] = sign_request('s', 'GET', '/p', params={'a': 'b'})\n"
        # a directory as text, "~" included, or as any path object
        "unpacked: Path = download_benchmark_package(HttpClient('k', 's', 'u'), '~/data/benchmark')\n"
        "flatten_single_subdir(download_benchmark_package(HttpClient('k', 's', 'u'), Path('data')))\n"
        "flatten_single_subdir('data/benchmark')\n"))
    done = _mypy(str(source))
    assert done.returncode == 0, done.stdout


WRONG_CALLS = [
    ("HttpClient(1, 'secret', 'http://x')", 'Argument 1 to "HttpClient" has incompatible type "int"'),
    ("HttpClient('k', 's', 'u').get(path=7)", 'Argument "path" to "get" of "HttpClient" has incompatible type "int"'),
    ("run_strategy_backtest_core(rolling_window='5')", 'Missing positional arguments'),
    ("BinaryPreparedDataStore('d').load(keys='close_price')", 'Argument "keys" to "load"'),
    # a context manager, not an iterator of chunks
    ("for c in HttpClient('k', 's', 'u').stream_post_iter('/p', {}): pass", '(not iterable)'),
    ("HttpClient('k', 's', 'u').stream_post_iter('/p', {}, timeout=1)", 'Unexpected keyword argument "timeout"'),
    ("GroupPreparedDataBuilder._kx_factor_date(5)",
     'Argument 1 to "_kx_factor_date" of "GroupPreparedDataBuilder" has incompatible type "int"'),
    ("BinaryPreparedDataStoreBase._manifest_payload([])", 'to "_manifest_payload" of "BinaryPreparedDataStoreBase"'),
    ("sign_request('s', 'GET', '/p', None, {})", 'Too many positional arguments for "sign_request"'),
    ("_query_url_to_path('http://h/p?q=1')", 'Argument 1 to "_query_url_to_path" has incompatible type "str"'),
    # bytes are no directory name to pathlib
    ("download_benchmark_package(HttpClient('k', 's', 'u'), b'data')",
     'Argument 2 to "download_benchmark_package" has incompatible type "bytes"'),
]


@pytest.fixture(scope="module")
def wrong_call_reports(tmp_path_factory):
    """What one mypy run over one file per wrong call says about each file
    (a mypy start and a cache load for the table instead of one per call)."""
    folder = tmp_path_factory.mktemp("wrong_calls")
    paths = [folder / f"wrong_{number}.py" for number in range(len(WRONG_CALLS))]
    for path, (call, _) in zip(paths, WRONG_CALLS):
        path.write_text(_IMPORTS + f"{call}\n")
    done = _mypy(*map(str, paths))
    assert done.returncode in (0, 1) and f"(checked {len(paths)} source files)" in done.stdout, done.stdout + done.stderr
    # By file name: mypy may name a file by the folder it had, under the same
    # module name, in an earlier run (its cache).
    return {call: [line for line in done.stdout.splitlines() if line.split(":", 1)[0].endswith(f"/{path.name}")]
            for path, (call, _) in zip(paths, WRONG_CALLS)}


@pytest.mark.xdist_group("mypy")
@pytest.mark.long
@pytest.mark.parametrize("call, complaint", WRONG_CALLS)
def test_stubs_give_mypy_the_signatures(wrong_call_reports, call, complaint):
    report = "\n".join(wrong_call_reports[call])
    assert ": error: " in report and complaint in report, report
