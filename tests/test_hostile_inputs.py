"""No Python-level input crashes the interpreter.

Every hook a native function reads can be replaced from Python: a subclass's
method, a module name, a value unpickled from a store's metadata, a callback.
Each case below replaces one and runs in a child interpreter (hostile.py), so
that a crash fails the case instead of ending the run; the outcome must be
what plain Python code would do with the same objects. The fuzz tests at the
end call every native function and method with arguments drawn by hypothesis.
"""

from __future__ import annotations

import importlib
import inspect
import json
import os

import pytest
from hypothesis import HealthCheck, Phase, given, settings
from hypothesis import strategies as st

from hostile import SPECIALS, CaseCrashed, run_cases

def assert_outcomes(rows, cwd=None):
    """Run every (source, expected outcome) row in one child; compare them all."""
    outcomes = run_cases([source for source, _ in rows], cwd=cwd)
    assert list(zip(rows, outcomes)) == [(row, row[1]) for row in rows]


@pytest.mark.parametrize("case, options", [
    ("import ctypes\nctypes.string_at(0)", {"expect_crash": True}),  # a crash
    ("import time\ntime.sleep(60)", {"timeout": 2}),  # a hang
    ("import os\nos._exit(0)", {}),  # an exit that skips the cases after it
])
def test_a_case_that_ends_the_child_fails_naming_the_case(case, options):
    with pytest.raises(CaseCrashed, match=case.splitlines()[-1].replace("(", r"\(").replace(")", r"\)")):
        run_cases(["result = 1", case, "result = 2"], **options)


def test_the_child_runs_in_the_asked_folder_with_the_current_environment(tmp_path):
    case = "import os\nresult = (os.getcwd(), os.environ.get('PYTEST_CURRENT_TEST'))"
    assert run_cases([case], cwd=tmp_path) == [f"ok: {(str(tmp_path), os.environ['PYTEST_CURRENT_TEST'])!r}"]


# -- subclass methods that answer with the wrong shape ---------------------------

BUILDER_RETURNING = """
class B(GroupPreparedDataBuilder):
    def _read_source_data(self, incremental):
        return {value}
B("20240101", "20240102").build()
"""


# (returned, what it must behave as: another return value, or an outcome)
SOURCE_DATA_RESULTS = [
    ("[{}, {}, {}, []]", "({}, {}, {}, [])"),  # the reported crash
    ("'abcd'", "tuple('abcd')"),
    ("iter([{}, {}, {}, []])", "({}, {}, {}, [])"),
    ("5", "TypeError: cannot unpack non-iterable int object"),
    ("None", "TypeError: cannot unpack non-iterable NoneType object"),
    ("({}, {}, {})", "ValueError: not enough values to unpack (expected 4, got 3)"),
    ("({}, {}, {}, [], 1)", "ValueError: too many values to unpack (expected 4)"),
    ("hostile({'special': 'raising_iter'})", "Boom: __iter__"),
    ("hostile({'special': 'iter_then_raise'})", "Boom: second item"),
]


@pytest.mark.long
def test_read_source_data_result_unpacks_as_python_unpacks_it():
    """A list or any iterable of four unpacks like the tuple; anything else
    raises what `a, b, c, d = value` raises."""
    cases = []
    for returned, same_as in SOURCE_DATA_RESULTS:
        cases.append(BUILDER_RETURNING.format(value=returned))
        if ": " not in same_as:
            cases.append(BUILDER_RETURNING.format(value=same_as))
    outcomes = iter(run_cases(cases))
    for returned, same_as in SOURCE_DATA_RESULTS:
        got = next(outcomes)
        expected = same_as if ": " in same_as else next(outcomes)
        assert (returned, got) == (returned, expected)
    # An empty source lacks the factors the derivation needs: an ordinary error.
    assert run_cases([BUILDER_RETURNING.format(value="[{}, {}, {}, []]")])[0].startswith("KeyError")


# A builder that reads nothing from the service: every factor is empty and
# there are no benchmarks, so the read plan itself runs natively.
OFFLINE_BUILDER = """
class B(GroupPreparedDataBuilder):
    def _read_normal_factor_matrix(self, name):
        return pd.DataFrame()
    def _read_normal_factor_batch(self, names):
        return {}
    def _read_benchmark_dict(self):
        return {}
"""


READ_PLAN = OFFLINE_BUILDER + """
source, masks, benchmarks, names = B('20240101', '20240102')._read_source_data({incremental})
result = (list(source), list(masks), benchmarks, names)
"""

# (constant, value it is rebound to, outcome; None: the same as unchanged)
REBOUND_NAMES = [
    ("REQUIRED_FACTOR_NAMES", "tuple(_prepare.REQUIRED_FACTOR_NAMES)", None),  # the reported crash
    ("OPTIONAL_FACTOR_NAMES", "iter(_prepare.OPTIONAL_FACTOR_NAMES)", None),
    ("BUILD_INPUT_NAMES", "tuple(_prepare.BUILD_INPUT_NAMES)", None),
    ("COMPONENT_FACTOR_NAMES", "tuple(_prepare.COMPONENT_FACTOR_NAMES)", None),
    ("REQUIRED_FACTOR_NAMES", "7", "TypeError: 'int' object is not iterable"),
    ("BUILD_INPUT_NAMES", "None", "TypeError: 'NoneType' object is not iterable"),
    ("get_component_factor_names", "lambda: ('a',)", 'TypeError: can only concatenate list (not "tuple") to list'),
    ("get_component_factor_names", "lambda: 5", 'TypeError: can only concatenate list (not "int") to list'),
]


@pytest.mark.parametrize("incremental", [False, True])
def test_name_constants_rebound_are_used_as_python_would_use_them(incremental):
    plan = READ_PLAN.replace("{incremental}", str(incremental))
    cases = [plan] + [f"patch(_prepare, {name!r}, {value})\n" + plan for name, value, _ in REBOUND_NAMES]
    unchanged, *outcomes = run_cases(cases)
    assert unchanged.startswith("ok")
    for (name, value, expected), got in zip(REBOUND_NAMES, outcomes):
        if expected is None:
            assert (name, value, got) == (name, value, unchanged)
        elif incremental or name == "REQUIRED_FACTOR_NAMES":  # the full road reads neither of the others
            assert (name, value, got) == (name, value, expected)


BENCHMARK_READ = """
class Client:
    def get_composite_bars(self, **kwargs):
        return pd.DataFrame()
class B(GroupPreparedDataBuilder):
    def _format_benchmark_daily_return(self, table, name, code):
        return code
patch(_prepare, "get_instance", Client)
patch(_prepare, "BENCHMARK_INDEX_CODES", {codes})
result = B("20240101", "20240102")._read_benchmark_dict()
"""

BENCHMARK_CODES = [
    ("{'a': 'A.X'}", "ok: {'a': 'A.X'}"),
    ("pd.Series({'a': 'A.X', 'b': 'B.X'})", "ok: {'a': 'A.X', 'b': 'B.X'}"),
    ("[('a', 'A.X')]", "AttributeError: 'list' object has no attribute 'items'"),
    ("hostile({'special': 'pairless_dict'})", "ValueError: too many values to unpack (expected 2)"),
    ("hostile({'special': 'odd_dict'})", "TypeError: 'int' object is not iterable"),
]


def test_benchmark_codes_are_read_as_any_mapping():
    assert_outcomes([(BENCHMARK_READ.format(codes=codes), outcome) for codes, outcome in BENCHMARK_CODES])


ERROR_BODY = """
class Response:
    status_code = 500
    text = "plain"
class C(HttpClient):
    def _parse_error_body(self, response):
        return {value}
error = C("k", "s", "http://127.0.0.1:9")._map_status_error(Response())
result = (type(error).__name__, str(error))
"""

ERROR_BODIES = [
    ("['detail', {'code': 'X'}]", "ok: ('KestrixError', '服务端错误 (500): detail')"),
    ("('detail', 5)", "ok: ('KestrixError', '服务端错误 (500): detail')"),
    ("(5, {})", "TypeError: detail must be str, not int"),
    ("'ab'", "ok: ('KestrixError', '服务端错误 (500): a')"),
    ("('detail',)", "ValueError: not enough values to unpack (expected 2, got 1)"),
    ("None", "TypeError: cannot unpack non-iterable NoneType object"),
]


def test_error_body_parser_result_unpacks_as_python_unpacks_it():
    assert_outcomes([(ERROR_BODY.format(value=returned), outcome) for returned, outcome in ERROR_BODIES])


DECODED = [
    ("[[], None]", "ok: ['date', 'ukey', 'value', 'factor']"),
    ("iter([[], None])", "ok: ['date', 'ukey', 'value', 'factor']"),
    ("1", "TypeError: cannot unpack non-iterable int object"),
    ("([], None, 3)", "ValueError: too many values to unpack (expected 2)"),
]


def test_stream_decode_rebound_in_a_service_module_unpacks_as_python_does():
    case = """
patch(_factor, "stream_decode", lambda *args: {decoded})
result = list(_factor.FactorService(None).get_factors("f").columns)
"""
    assert_outcomes([(case.format(decoded=decoded), outcome) for decoded, outcome in DECODED])


# -- module names rebound to other types ------------------------------------------

STORE = """
store = _store.BinaryPreparedDataStoreBase("store", {}, 1, "float64")
"""

REBOUND_MODULE_NAMES = [
    # pickle.dumps answering text: the metadata write refuses it.
    ("class P:\n    HIGHEST_PROTOCOL = 5\n    dumps = staticmethod(lambda *a, **k: 'text')\npatch(_store, 'pickle', P)",
     "store.write_full({'data': {'benchmark_dict': {}}})", "TypeError: pickled metadata must be bytes, not str"),
    ("patch(_store, 'COMPONENT_DATASET_PREFIX', 5)", "_store.component_dataset_key('a')",
     "TypeError: must be str, not int"),
    ("patch(_prepare, 'BASE_MATRIX_DTYPE', [('a', 'float64')])", "result = _prepare.build_matrix_dtype([])",
     "ok: {'a': 'float64'}"),
    ("patch(_prepare, 'BASE_MATRIX_DTYPE', 3)", "_prepare.build_matrix_dtype([])",
     "TypeError: 'int' object is not iterable"),
    ("patch(_pkg, 'KestrixError', ValueError)", "_pkg.download_benchmark_package(type('H', (), {'get': lambda s, p: {}})(), 'd')",
     "ValueError: 服务端未返回有效的回测基准数据下载地址"),
    ("patch(_pkg, 'KestrixError', str)", "_pkg.download_benchmark_package(type('H', (), {'get': lambda s, p: {}})(), 'd')",
     "TypeError: exceptions must derive from BaseException"),
    # A service answer that is a chameleon, not the download information: refused by its type.
    ("", "_pkg.download_benchmark_package(hostile({'special': 'chameleon'}), 'd')",
     "KestrixError: 服务端应答格式不符: 应为下载信息对象,实际为 Chameleon"),
    # A library that answers every call with something else: no crash is all that is asked.
    ("patch(_store, 'pd', hostile({'special': 'chameleon'}))", "_store.normalize_date_index(pd.Index(['2024-01-02', 'x']))",
     None),
    ("patch(_store, 'np', hostile({'special': 'chameleon'}))", "store.write_full({'data': {'a': pd.DataFrame({'x': [1.0]}), 'benchmark_dict': {}}})",
     None),
    ("patch(_prepare, 'np', hostile({'special': 'chameleon'}))",
     "GroupPreparedDataBuilder('20240101', '20240102')._build_from_matrices({n: pd.DataFrame({'x': [1.0]}, index=['20240102']) for n in _prepare.BUILD_INPUT_NAMES})",
     None),
]


def test_module_names_rebound_to_other_types(tmp_path):
    outcomes = run_cases([setup + "\n" + STORE + call for setup, call, _ in REBOUND_MODULE_NAMES], cwd=tmp_path)
    for (setup, call, expected), got in zip(REBOUND_MODULE_NAMES, outcomes):
        if expected is not None:
            assert (setup, got) == (setup, expected)


# A store with one 2 x 2 matrix, and a numpy whose named functions lie about
# the arrays they hand back: the kernels read and write raw memory of the
# size they expect, so every array a rebound name gives them is checked.
LYING_NUMPY = """
frame = pd.DataFrame({"000001": [1.0, 2.0], "000002": [3.0, 4.0]}, index=["20240102", "20240103"])
store = _store.BinaryPreparedDataStoreBase("s", {"close": "float64"}, 1, "float64")
store.write_full({"data": {"close": frame, "benchmark_dict": {}}})
class LyingNumpy:
    def __init__(self, **replaced):
        self.replaced = replaced
    def __getattr__(self, name):
        return self.replaced.get(name) or getattr(np, name)
"""
SHORT_EMPTY = "empty=lambda shape, dtype=None: np.empty(1, dtype=dtype)"
NARROW_COPY = "ascontiguousarray=lambda a, dtype=None: np.ascontiguousarray(a, dtype=np.float32)"
OTHER_ORDER = "empty=lambda shape, dtype=None, order='C': np.empty(shape, order='F' if order == 'C' else 'C')"
LYING_ARRAYS = [
    (f"patch(_store, 'np', LyingNumpy({SHORT_EMPTY}))\nstore.load(mmap=False)",
     "ValueError: the array read into holds 8 bytes, expected 32"),
    (f"patch(_store, 'np', LyingNumpy({NARROW_COPY}))\n"
     "store.update_tail({'data': {'close': frame, 'benchmark_dict': {}}})",
     "ValueError: the update's values holds 16 bytes, expected 32"),
    (f"patch(_store, 'np', LyingNumpy({NARROW_COPY}))\nstore.update_tail({{'data': {{'close': "
     "pd.DataFrame({'000003': [1.0]}, index=['20240104']), 'benchmark_dict': {}}})",
     "ValueError: the update's values holds 12 bytes, expected 24"),
    (f"patch(_prepare, 'np', LyingNumpy({OTHER_ORDER}))\n"
     "GroupPreparedDataBuilder('20240101', '20240102')._component_matrices(['a'], batch={'a': frame})",
     "ValueError: np.empty result is not a dense array of the expected shape"),
    ("result = store.load(mmap=False)['data']['close'].values.tolist()", "ok: [[1.0, 3.0], [2.0, 4.0]]"),
]


def test_arrays_from_a_rebound_numpy_are_checked_before_a_kernel_uses_them(tmp_path):
    assert_outcomes([(LYING_NUMPY + case, outcome) for case, outcome in LYING_ARRAYS], cwd=tmp_path)


EXERCISED = {
    "kestrix": ["_auth", "_signer", "_http", "_download", "_factor", "_composite_bars", "_stock", "_quota"],
    "kestrix.backtest": ["_store", "_prepare", "_pkg", "_tactic_engine"],
}


def test_every_module_has_names_to_rebind():
    names = [name for package, modules in EXERCISED.items() for module in modules
             for name in vars(importlib.import_module(f"{package}.{module}")) if not name.startswith("__")]
    assert len(names) > 150


@pytest.mark.long
@pytest.mark.parametrize("package, module", [(p, m) for p, ms in EXERCISED.items() for m in ms])
def test_every_module_name_rebound_to_a_hostile_object_is_no_crash(tmp_path, package, module):
    """Each module-level name in turn becomes an object that answers every
    protocol with more of itself, or one that raises from every protocol,
    while a representative run of the module (hostile.exercise) reads it."""
    cases = []
    for name in sorted(vars(importlib.import_module(f"{package}.{module}"))):
        if not name.startswith("__"):
            cases += [f"from hostile import exercise\npatch({module}, {name!r}, hostile({{'special': {kind!r}}}))\n"
                      f"exercise({module!r})" for kind in ("chameleon", "raising")]
    assert cases
    # The first case runs the module unchanged: the exercise itself works.
    unchanged, *_ = run_cases([f"from hostile import exercise\nexercise({module!r})", *cases], cwd=tmp_path,
                              timeout=120)
    assert unchanged.startswith(("ok", "NetworkError")), unchanged  # port 9 refuses


# -- metadata values of other types ---------------------------------------------------

# A real store with one dataset and one benchmark, whose metadata.pkl is then
# rewritten with one value replaced.
STORE_WITH_METADATA = """
import pickle
frame = pd.DataFrame({{"000001": [1.0, 2.0]}}, index=["20240102", "20240103"])
series = pd.Series([0.1, 0.2], index=["20240102", "20240103"])
store = _store.BinaryPreparedDataStoreBase("store", {{"close": "float64"}}, 1, "float64")
store.write_full({{"data": {{"close": frame, "benchmark_dict": {{"b": series}}}}}})
metadata = pickle.loads(store.metadata_path.read_bytes())
{change}
store.metadata_path.write_bytes(pickle.dumps(metadata))
"""

METADATA_CHANGES = [
    "metadata['datasets'] = [1, 2]",
    "metadata['datasets'] = hostile({'special': 'pairless_dict'})",
    "metadata['datasets']['close'] = 'close.dat'",
    "metadata['datasets']['close']['shape'] = 'ab'",
    "metadata['datasets']['close']['shape'] = [2, -1]",
    "metadata['datasets']['close']['shape'] = [2**70, 1]",
    "metadata['datasets']['close']['shape'] = [3, 1]",
    "metadata['datasets']['close']['index'] = 7",
    "metadata['datasets']['close']['index'] = [1, 2]",
    "metadata['datasets']['close']['columns'] = None",
    "metadata['datasets']['close']['dtype'] = 'object'",
    "metadata['datasets']['close']['dtype'] = 'int8'",
    "metadata['datasets']['close']['dtype'] = 5",
    "metadata['datasets']['close']['file'] = '../close.dat'",
    "metadata['datasets']['close']['file'] = b'close.dat'",
    "metadata['benchmarks'] = [('b', 'benchmark_b')]",
    "metadata['benchmarks'] = {'b': 12}",
    "metadata['meta'] = 'text'",
    "metadata = [1, 2, 3]",
    "metadata = None",
]

METADATA_READERS = [
    "store.load()",
    "store.load(mmap=False)",
    "store.update_tail({'data': {'close': frame, 'benchmark_dict': {'b': series}}})",
    "_store.BinaryPreparedDataStoreBase._manifest_payload(metadata)",
]


@pytest.mark.long
def test_metadata_values_of_other_types_raise(tmp_path):
    """Each reader copes or raises an ordinary exception (run_cases fails the
    test on a crash); a shape that does not fit the file is refused before
    the matrix is mapped."""
    cases = [STORE_WITH_METADATA.format(change=change) + reader for change in METADATA_CHANGES for reader in METADATA_READERS]
    outcomes = run_cases(cases, cwd=tmp_path)
    for number, change in enumerate(METADATA_CHANGES):
        load = outcomes[number * len(METADATA_READERS)]
        if "shape" in change:
            assert (change, load.startswith("ok")) == (change, False)


# -- callbacks that raise ---------------------------------------------------------------

CALLBACK_CASES = [
    # builder hooks
    (OFFLINE_BUILDER.replace("return pd.DataFrame()", "raise RuntimeError('hook')")
     + "B('20240101', '20240102').build()", "RuntimeError: hook"),
    (OFFLINE_BUILDER.replace("return {}\n", "raise RuntimeError('hook')\n", 2)
     + "B('20240101', '20240102').build_incremental()", "RuntimeError: hook"),
    ("patch(_prepare, 'component_dataset_key', lambda name: (_ for _ in ()).throw(RuntimeError('hook')))\n"
     "B = GroupPreparedDataBuilder('20240101', '20240102')\n"
     "B._assemble_payload({}, {'a': 1}, {}, ['a'], 'created_at')", "RuntimeError: hook"),
    # a name list, a benchmark dict that empty themselves while a native loop
    # walks them (the dict: no crash is all that is asked)
    ("class B(GroupPreparedDataBuilder):\n    def _read_normal_factor_matrix(self, name):\n"
     "        names.clear()\n        return pd.DataFrame()\n"
     "names = ['a', 'b', 'c']\nresult = list(B('20240101', '20240102')._component_matrices(names))",
     "ok: []"),
    ("class Gone(pd.Series):\n    def reindex(self, *args, **kwargs):\n        benchmarks.clear()\n"
     "        return super().reindex(*args, **kwargs)\n"
     "benchmarks = {'x': Gone([0.1], index=['20240102']), 'y': Gone([0.2], index=['20240102'])}\n"
     "frame = pd.DataFrame({'000001': [0.5]}, index=['20240102'])\n"
     "ones = frame * 0 + 1\nflags = frame > 0\n"
     "result = len(_tactic_engine.run_strategy_backtest_core(frame, flags, ~flags, ones, frame * 0, ones, ones, ones,"
     " ones, benchmarks, 'x').benchmark_summary)", None),
    # HTTP client hooks
    ("class C(HttpClient):\n    def _build_headers(self, *args, **kwargs):\n        raise RuntimeError('hook')\n"
     "C('k', 's', 'http://127.0.0.1:9').get('/x')", "RuntimeError: hook"),
    ("class C(HttpClient):\n    def _map_status_error(self, response):\n        raise RuntimeError('hook')\n"
     "class R:\n    status_code = 500\n"
     "C('k', 's', 'http://127.0.0.1:9')._handle_response(R())", "RuntimeError: hook"),
    ("class C(HttpClient):\n    def _map_status_error(self, response):\n        return 'not an exception'\n"
     "class R:\n    status_code = 500\n"
     "C('k', 's', 'http://127.0.0.1:9')._handle_response(R())", "TypeError: exceptions must derive from BaseException"),
    ("patch(kestrix, '__version__', 5)\n_http._get_sdk_version()", "TypeError: __version__ must be str, not int"),
    # the chunk reader's upstream
    ("reader = _download._StreamReader(hostile({'special': 'iter_then_raise'}).__iter__())\nreader.read(100)",
     "Boom: second item"),
    ("class R(_download._StreamReader):\n    def _pull_one(self):\n        raise RuntimeError('hook')\n"
     "R(iter([b'x'])).read(5)", "RuntimeError: hook"),
    # the chart lock and the service module's names
    ("class Lock:\n    def __enter__(self):\n        raise RuntimeError('hook')\n    def __exit__(self, *exc):\n        pass\n"
     "patch(_tactic_engine, '_MATPLOTLIB_PLOT_LOCK', Lock())\n"
     "_tactic_engine.plot_weekly_net_value(pd.DataFrame(), 'x', None, 'w.png', 'large')", "RuntimeError: hook"),
    ("patch(_quota, '_PUBLIC_INT_FIELDS', hostile({'special': 'raising_iter'}))\n"
     "class H:\n    def get(self, path):\n        return {'daily_quota_bytes': 1}\n"
     "_quota.QuotaService(H()).get_quota()", "Boom: __iter__"),
]


def test_callbacks_that_raise_surface_as_their_own_exceptions(tmp_path):
    outcomes = run_cases([source for source, _ in CALLBACK_CASES], cwd=tmp_path)
    for (source, expected), got in zip(CALLBACK_CASES, outcomes):
        if expected is not None:
            assert got == expected, source


# -- fuzzing every native function and method ----------------------------------------

MODULES = [
    "kestrix._auth", "kestrix._signer", "kestrix._http", "kestrix._download", "kestrix._factor",
    "kestrix._composite_bars", "kestrix._stock", "kestrix._quota", "kestrix.backtest._store",
    "kestrix.backtest._prepare", "kestrix.backtest._pkg", "kestrix.backtest._tactic_engine",
]

# Instances that methods are called on (besides hostile objects as `self`).
SELVES = {
    "HttpClient": "HttpClient('k', 's', 'http://127.0.0.1:9', 1.0)",
    "_StreamReader": "_download._StreamReader(iter([b'ab', b'cd']))",
    "FactorService": "_factor.FactorService(hostile({'special': 'chameleon'}))",
    "CompositeBarsService": "_composite_bars.CompositeBarsService(hostile({'special': 'chameleon'}))",
    "StockService": "_stock.StockService(hostile({'special': 'chameleon'}))",
    "QuotaService": "_quota.QuotaService(hostile({'special': 'chameleon'}))",
    "BinaryPreparedDataStoreBase": "_store.BinaryPreparedDataStoreBase('store', {'a': 'float64'}, 1, 'float64')",
    "BinaryPreparedDataStore": "_prepare.BinaryPreparedDataStore('store2')",
    "GroupPreparedDataBuilder": "GroupPreparedDataBuilder('20240101', '20240105')",
}


def _parameter_count(function) -> int:
    """How many positional parameters the function declares (self excluded)."""
    try:
        parameters = list(inspect.signature(function).parameters.values())
        if not (len(parameters) == 2 and parameters[0].kind is inspect.Parameter.VAR_POSITIONAL):
            return len([p for p in parameters if p.name != "self" and p.kind is p.POSITIONAL_OR_KEYWORD])
    except (TypeError, ValueError):
        pass
    text = function.__nb_signature__[0][0]
    inside = text[text.index("(") + 1 : text.rindex(")")]
    depth, count, current = 0, 0, ""
    for char in inside + ",":
        depth += char in "[(" and 1 or (char in "])" and -1 or 0)
        if char == "," and depth == 0:
            name = current.strip().split(":")[0].split("=")[0].strip()
            if name.startswith("*"):
                break
            count += bool(name) and name != "self"
            current = ""
        else:
            current += char
    return count


def _targets() -> list[tuple[str, str, int]]:
    """(callee text, text of the leading `self` argument, parameter count) of
    every native function and method."""
    found: dict[str, tuple[str, str, int]] = {}
    for module_name in MODULES:
        module = importlib.import_module(module_name)
        short = module_name.rsplit(".", 1)[1]
        for name, value in vars(module).items():
            if name.startswith("__"):
                continue
            if hasattr(value, "__nb_signature__") or type(value).__name__ == "_AnnotatedFunction":
                found.setdefault(f"{module_name}.{name}", (f"{short}.{name}", "", _parameter_count(value)))
            elif isinstance(value, type) and value.__module__ == module_name:
                for method_name, method in vars(value).items():
                    function = getattr(method, "__func__", method)
                    if not hasattr(function, "__nb_signature__"):
                        continue
                    owner = "" if isinstance(method, staticmethod) else SELVES.get(name, f"object.__new__({short}.{name})")
                    found.setdefault(f"{module_name}.{name}.{method_name}",
                                     (f"{short}.{name}.{method_name}", owner, _parameter_count(function)))
    return sorted(found.values())


TARGETS = _targets()

# Values a caller would pass, so that calls get past the argument checks.
plausible = st.sampled_from([
    "20240102", "20240105", "float64", "bool", "large", "long", "store", "000852", "close",
    {"list": ["20240102", "20240103"]}, {"list": ["a", "b"]}, {"dict": [["a", "float64"]]},
    {"dict": [["data", {"dict": [["benchmark_dict", {"dict": []}]]}]]}, {"frame": "dates"}, {"frame": "series"},
    {"frame": "long"}, {"bytes": "ab"}, 1.5, 3,
])
scalars = st.one_of(
    plausible,
    plausible,
    st.none(),
    st.booleans(),
    st.sampled_from([0, 1, -1, 7, 2**31, 2**63, -(2**63), 10**30]),
    st.floats(allow_nan=True, allow_infinity=True),
    st.text(max_size=8),
    st.sampled_from(["20240102", "2024-01-02", "", " ", "1234567", "abc.0", "000852.0", "/", "..", "\x00"]),
    st.builds(lambda text: {"bytes": text}, st.text(max_size=6)),
    st.builds(lambda text: {"bytearray": text}, st.text(max_size=6)),
    st.builds(lambda name: {"special": name}, st.sampled_from(sorted(SPECIALS))),
    st.builds(lambda kind: {"frame": kind}, st.sampled_from(["empty", "dates", "objects", "wide", "series", "long"])),
    st.builds(lambda kind: {"array": kind},
              st.sampled_from(["0d", "3d", "object", "bool", "strided", "empty", "int8", "fortran"])),
)
trees = st.recursive(
    scalars,
    lambda inner: st.one_of(
        st.builds(lambda items: {"list": items}, st.lists(inner, max_size=3)),
        st.builds(lambda items: {"tuple": items}, st.lists(inner, max_size=3)),
        st.builds(lambda pairs: {"dict": pairs}, st.lists(st.tuples(scalars, inner).map(list), max_size=3)),
    ),
    max_leaves=6,
)


@st.composite
def calls(draw) -> str:
    callee, owner, count = draw(st.sampled_from(TARGETS))
    size = draw(st.sampled_from([count, count, count, max(0, count - 1)]))
    arguments = draw(st.lists(trees, min_size=size, max_size=size))
    # The arguments travel as JSON text and are built in the child.
    if owner:
        owner = draw(st.sampled_from([owner, "hostile({'special': 'chameleon'})"]))
    lead = f"{owner}, " if owner else ""
    # The prepared-data builder's service client is the package singleton.
    singleton = "kestrix.singleton.set_instance(hostile({'special': 'chameleon'}))"
    return f"import json, kestrix.singleton\n{singleton}\n{callee}({lead}*[hostile(a) for a in json.loads({json.dumps(json.dumps(arguments))})])"


# Twelve batches of 150 calls, in six shards that run side by side under -n.
@pytest.mark.long
@pytest.mark.parametrize("shard", range(6))
@settings(max_examples=2, deadline=None, database=None, phases=[Phase.generate],
          suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large, HealthCheck.large_base_example])
@given(batch=st.lists(calls(), min_size=150, max_size=150))
def test_fuzzed_arguments_never_crash(batch, shard, tmp_path_factory):
    run_cases(batch, cwd=tmp_path_factory.mktemp(f"fuzz{shard}"))


def test_every_native_function_and_method_is_a_fuzz_target():
    assert len(TARGETS) > 100
    names = {callee for callee, _, _ in TARGETS}
    for expected in ["_prepare.parse_name_list", "_tactic_engine.run_strategy_backtest_core", "_pkg._extract_zip"]:
        assert expected in names
