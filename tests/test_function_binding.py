"""Every declared native function and method against a Python function of the
same signature: the same TypeError for every call shape that fails in argument
binding, and pickling, copying and weak references as for a builtin."""

from __future__ import annotations

import concurrent.futures
import copy
import importlib
import inspect
import multiprocessing
import pickle
import weakref

import pytest

MODULES = [
    "kestrix._auth", "kestrix._signer", "kestrix._http", "kestrix._download", "kestrix._factor",
    "kestrix._composite_bars", "kestrix._stock", "kestrix._quota", "kestrix.backtest._store",
    "kestrix.backtest._prepare", "kestrix.backtest._pkg", "kestrix.backtest._tactic_engine",
]


def _is_declared(value) -> bool:
    kind = type(value)
    return kind.__module__ == "kestrix" and kind.__qualname__ == "function"


def _declared(unwrap: bool) -> dict[str, object]:
    """Every declared callable by its qualified name in its module, found in
    module and class namespaces (static methods too, and with `unwrap` the
    function behind a decorated method)."""
    found: dict[str, object] = {}

    def visit(value) -> None:
        inner = getattr(value, "__wrapped__", None) if unwrap else None
        for candidate in (value, getattr(value, "__func__", None), inner):
            if _is_declared(candidate):
                found.setdefault(f"{candidate.__module__}.{candidate.__qualname__}", candidate)

    for module_name in MODULES:
        module = importlib.import_module(module_name)
        for value in vars(module).values():
            visit(value)
            if isinstance(value, type) and value.__module__ == module_name:
                for member in vars(value).values():
                    visit(member)
    return found


DECLARED = _declared(unwrap=True)
# Those that their qualified name reaches (a decorated method's inner function
# is no more reachable than a Python one's).
REACHABLE = _declared(unwrap=False)


def _twin(function):
    """A Python function with the same parameters (names, kinds, defaults) and
    qualified name that does nothing."""
    signature = inspect.signature(function)
    defaults = {}
    parts, keyword_only = [], False
    for parameter in signature.parameters.values():
        if parameter.kind is parameter.KEYWORD_ONLY and not keyword_only:
            parts.append("*")
            keyword_only = True
        text = parameter.name
        if parameter.default is not parameter.empty:
            defaults[f"_default_{parameter.name}"] = parameter.default
            text += f"=_default_{parameter.name}"
        parts.append(text)
    namespace = dict(defaults)
    exec(f"def {function.__name__}({', '.join(parts)}):\n    return 'bound'\n", namespace)
    twin = namespace[function.__name__]
    twin.__qualname__ = function.__qualname__
    return twin


def _misspelt(name: str) -> str:
    return name[:-1] + ("x" if name[-1] != "x" else "y")


def _shapes(function) -> list[tuple[str, tuple, dict]]:
    """Call shapes as (label, positional arguments, keyword arguments)."""
    parameters = list(inspect.signature(function).parameters.values())
    positional = [p for p in parameters if p.kind is p.POSITIONAL_OR_KEYWORD]
    keyword_only = [p for p in parameters if p.kind is p.KEYWORD_ONLY]
    required = [p for p in positional if p.default is p.empty]
    args = tuple(object() for _ in positional)
    shapes = [
        ("nothing", (), {}),
        ("surplus", args + (object(),), {}),
        ("surplus and unknown", args + (object(),), {"zz_unknown": 1}),
        ("unknown", args[: len(required)], {"zz_unknown": 1}),
        ("keyword-only missing", args, {}),
        ("not a string keyword", (), {1: 2}),
    ]
    for p in positional:
        shapes.append((f"repeated {p.name}", args, {p.name: 1}))
        shapes.append((f"misspelt {p.name}", args[: len(required)], {_misspelt(p.name): 1}))
        shapes.append((f"by keyword beside surplus {p.name}", args[1:] + (object(), object()), {p.name: 1}))
    for p in keyword_only:
        shapes.append((f"keyword-only positionally {p.name}", args + (object(),), {}))
        shapes.append((f"surplus with keyword-only {p.name}", args + (object(),), {p.name: 1}))
        shapes.append((f"misspelt {p.name}", args, {_misspelt(p.name): 1}))
    for p in required:
        rest = {q.name: object() for q in required if q is not p}
        shapes.append((f"missing {p.name}", (), rest))
    return shapes


def _cases() -> list:
    """The shapes that a Python function refuses in binding (the others would
    run the native function)."""
    cases = []
    for name, function in DECLARED.items():
        twin = _twin(function)
        for label, args, kwargs in _shapes(function):
            if _outcome(twin, args, kwargs) != "bound":
                cases.append(pytest.param(name, args, kwargs, id=f"{name}-{label}"))
    return cases


def _outcome(call, args, kwargs):
    try:
        return call(*args, **kwargs)
    except TypeError as error:
        return type(error), str(error)


def test_every_declared_callable_is_found():
    # The walk must reach module functions, methods, static methods and the
    # generator behind a context-manager method; the redaction's replacement
    # function is declared like the others (its signature and pickling are
    # then checked with theirs).
    assert len(DECLARED) > 100
    for qualified in ("kestrix._signer.sign_request", "kestrix._http.HttpClient.get",
                      "kestrix.backtest._store.BinaryPreparedDataStoreBase._manifest_payload",
                      "kestrix._http.HttpClient.stream_post_iter", "kestrix._http._query_url_to_path"):
        assert qualified in DECLARED


@pytest.mark.parametrize(("name", "args", "kwargs"), _cases())
def test_binding_fails_as_python_does(name, args, kwargs):
    function = DECLARED[name]
    expected = _outcome(_twin(function), args, kwargs)
    assert _outcome(function, args, kwargs) == expected


@pytest.mark.parametrize(
    ("call", "message"),
    [
        # Keywords are bound before the positional count is checked.
        (lambda f: f(1, 2, 3, 4, 5, zz=1), "sign_request() got an unexpected keyword argument 'zz'"),
        (lambda f: f(1, 2, 3, 4, 5, params=1),
         "sign_request() takes from 3 to 4 positional arguments but 5 positional arguments "
         "(and 1 keyword-only argument) were given"),
        (lambda f: f(1, 2, 3, 4, 5), "sign_request() takes from 3 to 4 positional arguments but 5 were given"),
        (lambda f: f(1, 2, method=3), "sign_request() got multiple values for argument 'method'"),
        (lambda f: f(1, 2), "sign_request() missing 1 required positional argument: 'path'"),
    ],
)
def test_sign_request_messages(call, message):
    from kestrix._signer import sign_request

    with pytest.raises(TypeError) as caught:
        call(sign_request)
    assert str(caught.value) == message


@pytest.mark.parametrize("name", sorted(REACHABLE))
def test_pickled_and_copied_by_reference(name):
    function = REACHABLE[name]
    for protocol in range(pickle.HIGHEST_PROTOCOL + 1):
        assert pickle.loads(pickle.dumps(function, protocol)) is function
    assert copy.copy(function) is function
    assert copy.deepcopy({"f": function})["f"] is function
    reference = weakref.ref(function)
    assert reference() is function
    assert type(function).__module__ == "kestrix"


DATES = ["2024-01-02", "2024/03/04", "20240506", None, "  "]


def _map_in_pool(executor: str, function, values):
    context = multiprocessing.get_context("spawn")
    if executor == "ProcessPoolExecutor":
        with concurrent.futures.ProcessPoolExecutor(2, mp_context=context) as pool:
            return list(pool.map(function, values))
    with context.Pool(2) as pool:
        return pool.map(function, values)


@pytest.mark.parametrize("executor", ["ProcessPoolExecutor", "multiprocessing.Pool"])
def test_map_over_processes(executor):
    from kestrix.backtest._store import normalize_yyyymmdd

    assert _map_in_pool(executor, normalize_yyyymmdd, DATES) == [normalize_yyyymmdd(d) for d in DATES]


def _compiles(body: str, tmp_path) -> bool:
    """Whether a translation unit with `body` as a module's declarations
    compiles (syntax and templates only, against the package's headers)."""
    import shutil
    import subprocess
    import sysconfig
    from pathlib import Path

    import nanobind

    compiler = shutil.which("g++") or shutil.which("c++")
    if compiler is None:
        pytest.skip("no C++ compiler")
    source = tmp_path / "declarations.cpp"
    source.write_text(
        '#include "function.h"\n'
        "namespace nb = nanobind;\n"
        "nb::object two(nb::handle, nb::handle);\n"
        "nb::object over(nb::handle, nb::handle);\n"
        "nb::object over(nb::handle, nb::handle, int *);\n"
        "void declare(nb::module_ &m) {\n" + body + "\n}\n"
    )
    common = Path(__file__).resolve().parent.parent / "cpp" / "bind" / "common"
    run = subprocess.run(
        [compiler, "-std=c++17", "-fsyntax-only", f"-I{common}", f"-I{nanobind.include_dir()}",
         f"-I{sysconfig.get_paths()['include']}", str(source)],
        capture_output=True, text=True,
    )
    return run.returncode == 0


@pytest.mark.parametrize(
    ("body", "compiles"),
    [
        ('kx::def(m, {"two", {{"a"}, {"b", "int", 2}}}, &two);', True),
        ('kx::def(m, {"two", {{"a"}, {kx::kw_only, "b", nullptr, kx::none}}}, &two);', True),
        # A parameter too few or too many for the C++ function.
        ('kx::def(m, {"two", {{"a"}}}, &two);', False),
        ('kx::def(m, {"two", {{"a"}, {"b"}, {"c"}}}, &two);', False),
        # The keyword-only marker is no parameter of its own.
        ('kx::def(m, {"two", {{"a"}, {kx::kw_only, "b"}, {"c"}}}, &two);', False),
        # An overloaded function: the declaration's count picks the overload.
        ('kx::def(m, kx::Declaration{"over", {{"a"}, {"b"}}}, &over);', True),
        ('kx::def(m, kx::Declaration{"over", {{"a"}}}, &over);', False),
    ],
)
def test_declaration_checked_by_the_compiler(body, compiles, tmp_path):
    assert _compiles(body, tmp_path) == compiles


def test_defaults_are_values():
    import math

    import numpy as np

    from kestrix._http import HttpClient
    from kestrix.backtest._prepare import GroupPreparedDataBuilder
    from kestrix.backtest._tactic_engine import calc_strategy_vwap_daily_return

    defaults = {p.name: p.default for p in inspect.signature(calc_strategy_vwap_daily_return).parameters.values()}
    assert (defaults["total_money"], defaults["lot_size"]) == (1e8, 200)
    assert type(defaults["lot_size"]) is int and type(defaults["total_money"]) is float
    assert inspect.signature(HttpClient._build_headers).parameters["content_type"].default == "application/json"
    fill = inspect.signature(GroupPreparedDataBuilder._empty_like).parameters["fill_value"].default
    assert fill is np.nan and math.isnan(fill)
