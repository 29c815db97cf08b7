"""Running untrusted calls in a child interpreter, and the hostile objects they use.

A native function that crashes takes the whole interpreter with it, so every
case runs in a child process: a crash there fails the test with the case that
was running, instead of ending the test run. The child runs a batch of cases
one after another (one interpreter start for many cases) and reports each
outcome as one JSON line: "ok", or the exception's type and message.

Starting an interpreter that imports numpy, pandas and kestrix takes most of a
second, more than many batches take to run. So each test process keeps one
interpreter that has done those imports and does nothing else (the zygote);
each batch runs in a fork of it: a process of its own with fresh copies of
the imported modules, as a new interpreter would have them after the prelude.

A case is Python source executed in the child with the names of PRELUDE in
scope; `patch(obj, name, value)` rebinds an attribute for that case only.
`hostile(tree)` turns a plain description (JSON-like, so that hypothesis can
draw it in the parent) into an object: a built-in value, or one of the
objects below that answer the interpreter's protocols in unexpected ways.
"""

from __future__ import annotations

import atexit
import gc
import json
import os
import resource
import selectors
import signal
import socket
import subprocess
import sys
import threading
import time
import warnings
from pathlib import Path

from shared_tls import share_tls_contexts

TESTS = Path(__file__).resolve().parent

PRELUDE = """
import numpy as np
import pandas as pd
import kestrix
from kestrix import _auth, _composite_bars, _download, _factor, _http, _quota, _signer, _stock
from kestrix.backtest import _pkg, _prepare, _store, _tactic_engine
from kestrix._http import HttpClient
from kestrix.backtest._prepare import GroupPreparedDataBuilder
from hostile import hostile
"""


class CaseCrashed(AssertionError):
    pass


def _no_core_file() -> None:
    # A crash is expected to be possible: no core file (it can take seconds to write).
    resource.setrlimit(resource.RLIMIT_CORE, (0, 0))


def _child_env(expect_crash: bool) -> dict[str, str]:
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([str(TESTS), os.environ.get("PYTHONPATH", "")]),
               MPLBACKEND="Agg", PYTHONFAULTHANDLER="1")
    if expect_crash and "ASAN_OPTIONS" in env:
        env["ASAN_OPTIONS"] += ":log_path=stderr"
    return env


def run_cases(cases: list[str], timeout: float = 90.0, cwd: str | os.PathLike | None = None,
              expect_crash: bool = False) -> list[str]:
    """The outcome of every case, run in order in one child interpreter.

    Fails (CaseCrashed) when the child dies or hangs, naming the case it was in.
    With expect_crash, a sanitizer runtime (when one is preloaded) reports the
    crash on the child's stderr instead of in the run's report files, which
    count as failures.
    """
    env = _child_env(expect_crash)
    request = json.dumps({"prelude": PRELUDE, "cases": cases})
    cwd = None if cwd is None else os.fspath(cwd)
    ran = _run_forked(env, request, timeout, cwd)
    if ran is None:  # no zygote to fork from: a new interpreter
        ran = _run_started(env, request, timeout, cwd)
    stdout, stderr, code = ran
    outcomes: dict[int, str] = {}
    started = -1
    for line in stdout.splitlines():
        record = json.loads(line)
        if "start" in record:
            started = record["start"]
        else:
            outcomes[record["case"]] = record["outcome"]
    if code != 0 or len(outcomes) != len(cases):
        case = cases[started] if 0 <= started < len(cases) else "<before the first case>"
        raise CaseCrashed(f"child ended with {code} in case #{started}:\n{case}\n--- stderr ---\n{stderr[-4000:]}")
    return [outcomes[i] for i in range(len(cases))]


def _run_started(env, request, timeout, cwd):
    try:
        done = subprocess.run([sys.executable, "-c", "import hostile; hostile.child_main()"], input=request,
                              capture_output=True, text=True, timeout=timeout, env=env, cwd=cwd,
                              preexec_fn=_no_core_file)
        return done.stdout, done.stderr, done.returncode
    except subprocess.TimeoutExpired as expired:
        stdout = expired.stdout.decode() if isinstance(expired.stdout, bytes) else (expired.stdout or "")
        return stdout, "timed out", None


class _Zygote:
    """An interpreter that has run the prelude and forks a child per batch.

    It talks over a socket pair: a request carries the child's standard
    input, output and error (as file descriptors), its working directory and
    its environment; the answers are the child's pid, then its exit code, as
    the zygote reaps it.
    """

    def __init__(self, env: dict[str, str]):
        self.owner = os.getpid()
        self.socket, theirs = socket.socketpair(socket.AF_UNIX, socket.SOCK_SEQPACKET)
        with theirs:
            self.process = subprocess.Popen(
                [sys.executable, "-c", f"import hostile; hostile.zygote_main({theirs.fileno()}); hostile.child_main()"],
                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env,
                pass_fds=[theirs.fileno()])
        try:
            self.socket.settimeout(120)
            self.ready = self.socket.recv(64) == b"ready"  # nothing: the prelude failed (a new child shows why)
            self.socket.settimeout(None)
        except OSError:
            self.ready = False

    def close(self) -> None:
        if os.getpid() != self.owner:  # a fork of the test process exiting
            return
        self.socket.close()  # the zygote ends when it reads the end of the socket
        try:
            self.process.wait(10)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()

    def start(self, cwd: str | None, env: dict[str, str]):
        """A forked child's pid and the parent's ends of its stdin, stdout
        and stderr; None when the zygote is gone."""
        pipes = [os.pipe() for _ in range(3)]
        theirs = [pipes[0][0], pipes[1][1], pipes[2][1]]
        try:
            socket.send_fds(self.socket, [json.dumps({"cwd": cwd, "env": env}).encode()], theirs)
            pid = json.loads(self.socket.recv(4096))["pid"]
        except (OSError, ValueError, KeyError):
            self.ready = False
            for fd in (pipes[0][1], pipes[1][0], pipes[2][0]):
                os.close(fd)
            return None
        finally:
            for fd in theirs:
                os.close(fd)
        return pid, pipes[0][1], pipes[1][0], pipes[2][0]

    def run(self, request: str, timeout: float, cwd: str | None, env: dict[str, str]):
        deadline = time.monotonic() + timeout
        started = self.start(cwd, env)
        if started is None:
            return None
        pid, stdin, stdout, stderr = started
        output, timed_out = _exchange(stdin, stdout, stderr, request.encode(), deadline)
        if not timed_out:
            # Its streams are closed; it may still be running (a child that
            # closed them and went on).
            self.socket.settimeout(max(deadline - time.monotonic(), 0.01))
            try:
                code = json.loads(self.socket.recv(4096))["code"]
            except TimeoutError:
                timed_out = True
            self.socket.settimeout(None)
        if timed_out:
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            json.loads(self.socket.recv(4096))  # reaped
            return output[stdout].decode(errors="replace"), "timed out", None
        return output[stdout].decode(errors="replace"), output[stderr].decode(errors="replace"), code


def _exchange(stdin: int, stdout: int, stderr: int, data: bytes, deadline: float):
    """Writes data to stdin while reading stdout and stderr to their ends (or
    the deadline). Closes all three."""
    output = {stdout: bytearray(), stderr: bytearray()}
    timed_out = False
    os.set_blocking(stdin, False)
    with selectors.DefaultSelector() as selector:
        selector.register(stdin, selectors.EVENT_WRITE)
        selector.register(stdout, selectors.EVENT_READ)
        selector.register(stderr, selectors.EVENT_READ)
        while selector.get_map():
            remaining = deadline - time.monotonic()
            if remaining <= 0:
                timed_out = True
                break
            for key, _ in selector.select(remaining):
                if key.fd == stdin:
                    try:
                        data = data[os.write(stdin, data[:1 << 16]):]
                    except BrokenPipeError:
                        data = b""
                    done = not data
                else:
                    chunk = os.read(key.fd, 1 << 16)
                    output[key.fd] += chunk
                    done = not chunk
                if done:
                    selector.unregister(key.fd)
                    os.close(key.fd)
        for fd in list(selector.get_map()):
            os.close(fd)
    return output, timed_out


_zygotes: dict[tuple, _Zygote] = {}
_zygote_lock = threading.Lock()


def _run_forked(env, request, timeout, cwd):
    """The batch's stdout, stderr and exit code from a fork of this process's
    zygote for env, or None when no zygote is working."""
    # The interpreter reads some variables as it starts (PYTHONPATH, the
    # sanitizer's): one zygote per environment. A fork takes on the exact
    # environment of its request, the test name pytest keeps there included.
    key = tuple(sorted((name, value) for name, value in env.items() if name != "PYTEST_CURRENT_TEST"))
    with _zygote_lock:
        zygote = _zygotes.get(key)
        if zygote is None:
            zygote = _zygotes[key] = _Zygote(env)
            atexit.register(zygote.close)
        return zygote.run(request, timeout, cwd, env) if zygote.ready else None


# -- the child ------------------------------------------------------------------

_patches: list[tuple[object, str, object]] = []
_MISSING = object()


def patch(obj, name: str, value) -> None:
    _patches.append((obj, name, getattr(obj, name, _MISSING)))
    setattr(obj, name, value)


def _undo_patches() -> None:
    while _patches:
        obj, name, old = _patches.pop()
        if old is _MISSING:
            delattr(obj, name)
        else:
            setattr(obj, name, old)


def _describe(error: BaseException) -> str:
    # A hostile argument may end up as the error's message (a chameleon added
    # to a text is the chameleon), whose str() then fails: that is still an
    # ordinary failure of the call, not of the case.
    try:
        text = str(error)
    except Exception as failed:  # noqa: BLE001
        text = f"<str() failed: {type(failed).__name__}>"
    return f"{type(error).__name__}: {text}"


def child_main() -> None:
    share_tls_contexts()  # the cases make many HTTP clients; none of them speaks TLS
    request = json.loads(sys.stdin.read())
    scope: dict = {"patch": patch}
    exec(request["prelude"], scope)
    out = sys.stdout
    for number, source in enumerate(request["cases"]):
        print(json.dumps({"start": number}), file=out, flush=True)
        names = dict(scope)
        try:
            exec(source, names)
            outcome = "ok" if "result" not in names else "ok: " + repr(names["result"])
        except Exception as error:  # noqa: BLE001 - every ordinary failure is an outcome
            outcome = _describe(error)
        finally:
            _undo_patches()
        print(json.dumps({"case": number, "outcome": outcome}), file=out, flush=True)


def zygote_main(fd: int) -> None:
    """The zygote's loop. Returns only in a forked child, whose standard
    streams and working directory are then the request's; the caller goes on
    to run the child's batch, and the child exits as any interpreter does."""
    requests = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET, fileno=fd)
    share_tls_contexts()
    exec(PRELUDE, {"patch": patch})
    # What the imports made is never garbage: the collector leaves it alone,
    # so a child's collections and its exit do not copy the pages it is on.
    gc.freeze()
    requests.send(b"ready")
    while True:
        message, fds, _, _ = socket.recv_fds(requests, 1 << 20, 3)
        if not message:
            os._exit(0)  # the test process has gone
        asked = json.loads(message)
        # The fork warns about the threads numpy's libraries started; only
        # this thread goes on in the child, and those libraries start theirs again.
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", DeprecationWarning)
            pid = os.fork()
        if pid == 0:
            requests.close()
            for target, fd in enumerate(fds):
                os.dup2(fd, target)
                os.close(fd)
            _no_core_file()
            os.environ.clear()
            os.environ.update(asked["env"])
            if asked["cwd"] is not None:
                os.chdir(asked["cwd"])
            return
        for fd in fds:
            os.close(fd)
        requests.send(json.dumps({"pid": pid}).encode())
        _, status = os.waitpid(pid, 0)
        requests.send(json.dumps({"code": os.waitstatus_to_exitcode(status)}).encode())


# -- hostile objects ------------------------------------------------------------


class Boom(Exception):
    """What the hostile callbacks raise."""


class RaisingBool:
    def __bool__(self):
        raise Boom("__bool__")


class RaisingLen:
    def __len__(self):
        raise Boom("__len__")


class HugeLen:
    def __len__(self):
        return sys.maxsize


class RaisingIter:
    def __iter__(self):
        raise Boom("__iter__")


class IterThenRaise:
    """Yields one item, then raises."""

    def __iter__(self):
        yield b"20240102"
        raise Boom("second item")


class LyingSequence(list):
    """A list that says it is longer than it is."""

    def __len__(self):
        return super().__len__() + 5


class ShrinkingList(list):
    """A list that empties itself when it is iterated or indexed."""

    def __iter__(self):
        items = list(super().__iter__())
        self.clear()
        return iter(items)

    def __getitem__(self, i):
        value = super().__getitem__(i)
        self.clear()
        return value


class OddStr(str):
    """A str whose methods answer with other types."""

    def strip(self, *args):
        return 12

    def rstrip(self, *args):
        return None

    def lower(self):
        return b"bytes"

    def isdigit(self):
        return RaisingBool()

    def __str__(self):
        return self

    def __len__(self):
        return 7


class StrReturnsOdd:
    def __str__(self):
        return OddStr("x")


class OddDict(dict):
    """A dict whose views answer with other types."""

    def items(self):
        return 5

    def get(self, *args):
        return [1, 2, 3]

    def keys(self):
        return ["a"]


class PairlessDict(dict):
    def items(self):
        return iter([(1, 2, 3), "ab", 7])


class Chameleon:
    """Says yes to every protocol: any attribute, call or item is another
    Chameleon, iteration yields two of them. It walks a native function deep
    into its code with results of the wrong shape at every step."""

    def __init__(self, depth: int = 0, budget: list[int] | None = None):
        self._depth = depth
        # Shared by every Chameleon made from this one: a loop that waits for
        # a Chameleon to say "stop" ends when the budget is spent.
        self._budget = [500] if budget is None else budget

    def _next(self):
        self._budget[0] -= 1
        if self._depth > 6 or self._budget[0] < 0:
            raise Boom("too deep")
        return Chameleon(self._depth + 1, self._budget)

    def __getattr__(self, name):
        if name.startswith("__"):
            raise AttributeError(name)
        return self._next()

    def __call__(self, *args, **kwargs):
        return self._next()

    def __getitem__(self, key):
        return self._next()

    def __setitem__(self, key, value):
        pass

    def __iter__(self):
        return iter([self._next(), self._next()])

    def __len__(self):
        return 2

    def __bool__(self):
        return True

    def __index__(self):
        return 2

    def __float__(self):
        return 2.0

    def __contains__(self, item):
        return True

    def __fspath__(self):
        raise Boom("__fspath__")

    def __enter__(self):
        return self._next()

    def __exit__(self, *exc):
        return False

    def __add__(self, other):
        return self._next()

    __radd__ = __mul__ = __rmul__ = __sub__ = __rsub__ = __truediv__ = __or__ = __and__ = __add__

    def __eq__(self, other):
        return self._next()

    def __lt__(self, other):
        return self._next()

    __le__ = __gt__ = __ge__ = __ne__ = __lt__
    __hash__ = object.__hash__


class RaisingEverything:
    """Raises on every protocol a native function may use."""

    def __getattr__(self, name):
        raise Boom(f"attribute {name}")

    def __call__(self, *args, **kwargs):
        raise Boom("call")

    def __getitem__(self, key):
        raise Boom("item")

    def __iter__(self):
        raise Boom("iter")

    def __len__(self):
        raise Boom("len")

    def __bool__(self):
        raise Boom("bool")

    def __index__(self):
        raise Boom("index")

    def __float__(self):
        raise Boom("float")

    def __eq__(self, other):
        raise Boom("eq")

    def __hash__(self):
        return 1

    def __fspath__(self):
        raise Boom("fspath")


def _frame(kind: str):
    import numpy as np
    import pandas as pd

    if kind == "empty":
        return pd.DataFrame()
    if kind == "dates":
        return pd.DataFrame({"000001": [1.0, np.nan], "000002": [np.inf, -1.0]}, index=["20240102", "20240103"])
    if kind == "objects":
        return pd.DataFrame({"a": [object(), "x"], "b": [None, b"y"]})
    if kind == "wide":
        return pd.DataFrame(np.arange(12.0).reshape(3, 4), columns=[1, 2.5, "c", None])
    if kind == "series":
        return pd.Series([0.01, -0.02], index=["20240102", "20240103"])
    if kind == "long":
        return pd.DataFrame({"date": ["2024-01-02"], "ukey": ["000001.XSHE"], "value": ["x"], "factor": [3]})
    raise ValueError(kind)


def _array(kind: str):
    import numpy as np

    return {
        "0d": np.array(1.5),
        "3d": np.zeros((2, 2, 2)),
        "object": np.array([[object(), None]], dtype=object),
        "bool": np.array([[True, False]]),
        "strided": np.arange(20.0).reshape(4, 5)[::2, ::3],
        "empty": np.empty((0, 3)),
        "int8": np.array([[1, -1]], dtype=np.int8),
        "fortran": np.asfortranarray(np.ones((3, 2))),
    }[kind]


SPECIALS = {
    "raising_bool": RaisingBool,
    "raising_len": RaisingLen,
    "huge_len": HugeLen,
    "raising_iter": RaisingIter,
    "iter_then_raise": IterThenRaise,
    "odd_str": lambda: OddStr("20240102"),
    "str_returns_odd": StrReturnsOdd,
    "odd_dict": lambda: OddDict(a=1, data={}, meta={}),
    "pairless_dict": lambda: PairlessDict(a=1),
    "chameleon": Chameleon,
    "raising": RaisingEverything,
    "lying_list": lambda: LyingSequence(["20240102", "x"]),
    "shrinking_list": lambda: ShrinkingList(["20240102", "20240103", "x"]),
    "object": object,
    "nan": lambda: float("nan"),
    "inf": lambda: float("inf"),
    "surrogate": lambda: "\ud800abc",
    "path": lambda: Path("hostile_dir"),
    "ellipsis": lambda: ...,
    "type": lambda: int,
}


def hostile(tree):
    """The object a description stands for.

    Descriptions: a JSON scalar stands for itself; {"list": [...]},
    {"tuple": [...]}, {"dict": [[k, v], ...]}, {"bytes": "text"},
    {"bytearray": "text"}, {"special": name}, {"frame": kind},
    {"array": kind}.
    """
    if not isinstance(tree, dict):
        return tree
    (kind, value), = tree.items()
    if kind == "list":
        return [hostile(item) for item in value]
    if kind == "tuple":
        return tuple(hostile(item) for item in value)
    if kind == "dict":
        out = {}
        for key, item in value:
            key = hostile(key)
            try:
                out[key] = hostile(item)
            except TypeError:  # an unhashable key
                out[repr(key)] = hostile(item)
        return out
    if kind == "bytes":
        return value.encode("utf-8", "surrogatepass")
    if kind == "bytearray":
        return bytearray(value.encode("utf-8", "surrogatepass"))
    if kind == "special":
        return SPECIALS[value]()
    if kind == "frame":
        return _frame(value)
    if kind == "array":
        return _array(value)
    raise ValueError(kind)


# -- one representative run of each module ----------------------------------------
# Each reads most of its module's names; the rebinding test replaces one name
# at a time and runs the module's exercise (in the child's working directory).


def _arrow_stream(frame) -> bytes:
    import pyarrow as pa

    table = pa.Table.from_pandas(frame, preserve_index=False)
    sink = pa.BufferOutputStream()
    with pa.ipc.new_stream(sink, table.schema) as writer:
        writer.write_table(table)
    return sink.getvalue().to_pybytes()


class FakeHttp:
    """An HttpClient stand-in: JSON answers by path, Arrow streams for POSTs."""

    def __init__(self, stream: bytes = b"", answer=None):
        self.stream = stream
        self.answer = answer

    def get(self, path, params=None):
        return self.answer

    def stream_post_iter(self, path, body):
        import contextlib

        @contextlib.contextmanager
        def chunks():
            yield iter([self.stream[:7], self.stream[7:]])

        return chunks()


def _exercise_data_half(name: str) -> None:
    import pandas as pd

    from kestrix import _auth, _composite_bars, _download, _factor, _http, _quota, _signer, _stock

    long = pd.DataFrame({"date": ["2024-01-02"], "ukey": ["000001.XSHE"], "value": [1.5], "factor": ["f"]})
    stream = _arrow_stream(long)
    if name == "_auth":
        _auth.get_credentials("a", "b")
    elif name == "_signer":
        _signer.sign_request("secret", "post", "/p?b=2&a=1", b"{}", params={"z": 1, "a": True})
    elif name == "_http":
        _http._unwrap_envelope({"code": 0, "data": {"items": [1], "total": 1}})
        _http._redact_network_error(ValueError("http://host:1/x?key=1"))
        client = _http.HttpClient("k", "s", "http://127.0.0.1:9", 1.0)
        try:
            client.post("/x", json_body={"a": 1}, params={"b": 2})
        finally:
            client.close()
    elif name == "_download":
        _download._StreamReader(iter([b"ab", b"cd"])).read(3)
        _download.stream_decode(FakeHttp(stream), "/p", {})
    elif name == "_factor":
        _factor.FactorService(FakeHttp(stream)).get_factors(["f"], "000001", "20240101", "20240105")
        _factor.FactorService(FakeHttp(answer={"items": [{"name": "f", "extra": 1}]})).list_factors()
    elif name == "_composite_bars":
        _composite_bars.CompositeBarsService(FakeHttp(stream)).get_composite_bars("000300.XSHG", "20240101")
    elif name == "_stock":
        _stock.StockService(FakeHttp(answer=[{"ukey": "000001.XSHE"}])).list_stocks()
    elif name == "_quota":
        _quota.QuotaService(FakeHttp(answer={"daily_quota_bytes": "5", "license_type": 3})).get_quota()


def _exercise_backtest_half(name: str) -> None:
    import io
    import zipfile

    import numpy as np
    import pandas as pd

    from kestrix.backtest import _pkg, _prepare, _store, _tactic_engine

    dates = ["20240102", "20240103", "20240104"]
    frame = pd.DataFrame({"000001": [1.0, 2.0, 3.0], "000002": [3.0, np.nan, 4.0]}, index=dates)
    series = pd.Series([0.01, -0.02, 0.03], index=dates)
    if name == "_store":
        store = _store.BinaryPreparedDataStoreBase("store", {"close": "float64", "flag": "bool"}, 1, "float64")
        store.write_full({"data": {"close": frame, "flag": frame > 1, "benchmark_dict": {"b": series}}})
        store.load("20240103", None)
        store.load(mmap=False)
        more = pd.DataFrame({"000003": [5.0]}, index=["20240105"])
        store.update_tail({"data": {"close": more, "flag": more > 1, "benchmark_dict": {"b": series}}})
    elif name == "_prepare":
        builder = _prepare.GroupPreparedDataBuilder("20240102", "20240104")
        source = {key: frame for key in _prepare.BUILD_INPUT_NAMES}
        masks = builder._component_matrices(["c"], batch={"c": frame})
        data = builder._build_from_matrices(source)
        payload = builder._assemble_payload(data, masks, {"b": series}, ["c"], "created_at")
        _prepare.payload_slice_from_date(payload, "20240103")
        store = _prepare.BinaryPreparedDataStore("prepared", ["c"])
        store.write_full(payload)
        store.add_component_matrices({"d": frame}, ["d"])
        store.load()
    elif name == "_pkg":
        buffer = io.BytesIO()
        with zipfile.ZipFile(buffer, "w") as archive:
            archive.writestr("inner/metadata.pkl", b"x")
        from pathlib import Path

        Path("package.zip").write_bytes(buffer.getvalue())
        Path("unpacked").mkdir(exist_ok=True)
        _pkg._extract_zip(Path("package.zip"), Path("unpacked"))
        _pkg.flatten_single_subdir(Path("unpacked"))
        answer = {"download_url": "http://127.0.0.1:9/p.zip", "content_type": "application/zip"}
        _pkg.download_benchmark_package(FakeHttp(answer=answer), "pkg_store")
    elif name == "_tactic_engine":
        flags = frame.notna()
        ones = frame.fillna(1.0) * 0 + 1
        _tactic_engine.run_strategy_backtest_core(frame.fillna(0.0), flags, ~flags, ones, ones * 0, ones, ones, ones,
                                                  ones, {"000852": series}, "000852", 2)
        _tactic_engine._format_pct(0.1234)
        _tactic_engine._format_num(float("nan"))


def exercise(module: str) -> None:
    if module in ("_auth", "_signer", "_http", "_download", "_factor", "_composite_bars", "_stock", "_quota"):
        _exercise_data_half(module)
    else:
        _exercise_backtest_half(module)
