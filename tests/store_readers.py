"""The store beside other processes.

A store that a writer changes step by step, with the frames of every state
made by hand, and a reader loop for child processes:
``main([STORE_DIR, STOP_FILE])`` (tests/zygote.py forks such children), or
``python store_readers.py STORE_DIR STOP_FILE``. The reader loads the store
until STOP_FILE exists, prints "ready" after its first load and at the end one
JSON line: how often it saw each state, and every load that matched none.

Also: running an operation of store_faults.py under strace, and finding the
number of one of its calls for strace to act on."""

import ctypes
import functools
import hashlib
import json
import os
import signal
import subprocess
import sys
import threading
import time

import numpy as np
import pandas as pd

import store_faults
import zygote
from kestrix.backtest import _store

DTYPES = {"a": "float64", "b": "float64", "c": "float64"}
DATES = [d.strftime("%Y%m%d") for d in pd.bdate_range("2024-01-01", periods=200)]
FIRST_ROWS, FIRST_CODES = 150, 400
# The writer's steps, repeated: appends, overwrites of the last date, a
# rebuild (a new stock column), and a full write of new values.
CYCLE = ["append", "overwrite", "rebuild", "append", "overwrite", "full"]
STRACE = zygote.STRACE
CLONE_NEWNS = 0x00020000
NO_MOUNT = 77  # a child's exit code where its mounts cannot be made (own_mounts)


def traced(op, store_dir, *strace_args):
    """`op` of store_faults.py on `store_dir` in a child under strace, started."""
    return zygote.traced("store_faults", [op, store_dir], *strace_args)


def call_after_start(op, store_dir, kind, pick, trace, naming=None, module="store_faults", more=()):
    """The number (as strace's injection counts it) of one `kind` call that
    `op` makes once started: `pick` indexes the calls after the start (None:
    all of them, in order). With `naming`, only the calls whose line holds
    that text count (strace shows the paths with -y). The child runs
    `module`.main([op, store_dir, *more]), as the run that strace acts on
    must."""
    done = zygote.run_traced(module, [op, store_dir, *more], "-o", str(trace), "-y", "-e", f"trace=write,{kind}")
    assert done.returncode == 0, done.stderr.decode()
    numbers, started, seen = [], False, {}
    for line in trace.read_text().splitlines():
        pid, _, rest = line.partition(" ")
        if "KX-OP-START" in rest:
            started = True
        elif rest.lstrip().startswith(kind + "("):
            seen[pid] = seen.get(pid, 0) + 1
            if started and (naming is None or naming in rest):
                numbers.append(seen[pid])
    return numbers if pick is None else numbers[pick]


# System call numbers, for telling where a held process waits.
CALL_NUMBERS = {
    "x86_64": {"pwrite64": 18, "fsync": 74, "rename": 82, "unlinkat": 263, "renameat2": 316,
               "fcntl": 72, "flock": 73, "openat": 257, "clock_nanosleep": 230},
    "aarch64": {"pwrite64": 68, "fsync": 82, "unlinkat": 35, "renameat2": 276, "fcntl": 25, "flock": 32, "openat": 56,
                "clock_nanosleep": 115},
}


def wait_at_call(pid, kind, timeout=30.0, state="t"):
    """Return once process `pid` is in a `kind` call in `state`: "t", stopped
    by its tracer (strace holds it there with delay_enter or delay_exit).
    Where the call's number is not known here, a pause stands in for the
    check."""
    number = CALL_NUMBERS.get(os.uname().machine, {}).get(kind)
    if number is None:
        time.sleep(0.4)
        return
    deadline, seen = time.monotonic() + timeout, 0
    while time.monotonic() < deadline:
        try:
            with open(f"/proc/{pid}/syscall") as f:
                call = f.read().split()
            with open(f"/proc/{pid}/stat") as f:
                now = f.read().rpartition(")")[2].split()[0]
        except (FileNotFoundError, ProcessLookupError):
            raise AssertionError(f"process {pid} ended before its {kind} call") from None
        # In the call on two looks in a row: held there, not passing through.
        seen = seen + 1 if call and call[0] == str(number) and now == state else 0
        if seen >= 2:
            return
        time.sleep(0.01)
    raise AssertionError(f"process {pid} did not reach its {kind} call in {timeout} s")


def wait_until_waiting(pid, timeout=30.0):
    """Return once process `pid` waits for another process's lock on a store:
    such a wait sleeps between its tries. (The caller knows that the process
    sleeps nowhere else then: a child held at a gate sleeps too.)"""
    wait_at_call(pid, "clock_nanosleep", timeout, state="S")


def wait_for_file(path, timeout=60.0):
    """Return once `path` exists (the tests' go-ahead to a held child)."""
    deadline = time.monotonic() + timeout
    while not os.path.exists(path):
        if time.monotonic() > deadline:
            raise TimeoutError(f"no go-ahead at {path} within {timeout} s")
        time.sleep(0.005)


def open_store(store_dir):
    return _store.BinaryPreparedDataStoreBase(store_dir, dict(DTYPES), 1, "float64")


def payload(frames):
    return {"meta": {}, "data": {**frames, "benchmark_dict": {}}}


def steps(cycles=3, cycle=CYCLE):
    """(kind, payload, frames after the step) from the first full write on,
    the kinds of `cycle` repeated `cycles` times."""
    rng = np.random.default_rng(7)
    codes = [f"{600000 + i:06d}" for i in range(FIRST_CODES)]
    rows = FIRST_ROWS

    def values(n, width):
        return rng.standard_normal((n, width)).round(4)

    state = {k: pd.DataFrame(values(rows, len(codes)), index=DATES[:rows], columns=codes) for k in DTYPES}
    out = [("full", payload(state), state)]
    for kind in list(cycle) * cycles:
        if kind == "full":
            update = {k: pd.DataFrame(values(rows, len(codes)), index=DATES[:rows], columns=codes) for k in DTYPES}
            state = update
        else:
            if kind == "rebuild":
                codes = codes + [f"{700000 + rows:06d}"]
            new_rows = rows if kind == "overwrite" else rows + 1
            date = DATES[new_rows - 1]
            update = {k: pd.DataFrame(values(1, len(codes)), index=[date], columns=codes) for k in DTYPES}
            state = {k: state[k].reindex(index=DATES[:new_rows], columns=codes) for k in DTYPES}
            for k in DTYPES:
                state[k].loc[date] = update[k].loc[date]
            rows = new_rows
        out.append((kind, payload(update), state))
    return out


def digest(frames, keys=DTYPES):
    """One hash of the labels, dtypes and bytes of the frames of `keys`."""
    h = hashlib.sha256()
    for key in keys:
        f = frames[key]
        h.update(repr((key, list(f.index), list(f.columns if f.ndim == 2 else [f.name]), str(f.to_numpy().dtype))).encode())
        h.update(np.ascontiguousarray(f.to_numpy()).tobytes())
    return h.hexdigest()


def digest_any(data):
    """digest of every frame of a load's "data", benchmarks included."""
    frames = {k: v for k, v in data.items() if k != "benchmark_dict"}
    frames.update({("benchmark", name): s for name, s in data["benchmark_dict"].items()})
    return digest(frames, list(frames))


def loaded(store_dir, s=None):
    """digest_any of every dataset a store made by store_faults.py holds,
    and its meta's "seed" (loaded through the store `s` when given)."""
    s = s if s is not None else store_faults.open_store(store_dir)
    s.matrix_dtype = {k: "float64" for k in s.load_metadata()["datasets"] if not k.startswith("benchmark_")}
    out = s.load(mmap=False)
    return digest_any(out["data"]), out["meta"].get("seed")


def loaded_at_once(s, load=None):
    """What loaded() says of the base datasets, found by one store call (its
    lock the only one taken) that does not ask for the metadata first; `load`
    is the load to call (the store's own by default)."""
    s.matrix_dtype = {k: "float64" for k in store_faults.BASE_MATRIX_DTYPE}
    out = (load or s.load)(mmap=False)
    return digest_any(out["data"]), out["meta"].get("seed")


def own_mounts(*commands):
    """In a child: a mount namespace of this process's own, where the mount
    COMMANDS (argument lists) are run; mounts made here stay here and end
    with the process. Exits with NO_MOUNT where that cannot be done."""
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.unshare(CLONE_NEWNS) != 0:
        print("unshare: a mount namespace cannot be made:", os.strerror(ctypes.get_errno()), file=sys.stderr)
        sys.exit(NO_MOUNT)
    # As unshare(1) does: mounts made here stay here.
    for argv in (["mount", "--make-rprivate", "/"], *commands):
        done = subprocess.run(argv, capture_output=True, text=True)
        if done.returncode != 0:
            print(" ".join(argv) + ":", done.stderr.strip(), file=sys.stderr)
            sys.exit(NO_MOUNT)


def answer_with_own_mounts(module, entry, args, timeout=120):
    """In the test: run `module`.`entry`(`args`), a child that calls
    own_mounts, and return the JSON of its last line; the test is skipped
    where the mounts cannot be made."""
    import pytest

    child = zygote.fork(module, args, entry=entry, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    out, err = child.communicate(timeout=timeout)
    err = err.decode(errors="replace")
    if child.returncode == NO_MOUNT:
        pytest.skip("mounts cannot be made here: " + err.strip()[:200])
    assert child.returncode == 0, err
    return json.loads(out.splitlines()[-1])


def read_only_load(args):
    """In a child (tests/zygote.py forks it): bind-mount the directory
    PARENT read-only at MOUNT in a mount namespace of this process's own,
    then print as JSON what loading STORE (under MOUNT) answers: ["ok",
    loaded] or [error type, errno, message]. Exits with NO_MOUNT where the
    mount cannot be made."""
    parent, mount, store = args
    own_mounts(["mount", "--bind", "-o", "ro", parent, mount])
    try:
        print(json.dumps(["ok", loaded(store)]))
    except OSError as e:
        print(json.dumps([type(e).__name__, e.errno, str(e)]))


# -- children for the tests of the lock (tests/test_store_live.py) ---------------
#
# Each prints "start" before its store call and then one JSON line for each
# call: {"who", "status": "ok" or the error's type, "errno", "message",
# "filename" (an OSError's), "result", "at": time.monotonic() at the end, one
# clock for every process}.


def say(obj):
    """One JSON line in one write: a forked child and its parent share the
    pipe, and print() may write the line and its end separately."""
    sys.stdout.write(json.dumps(obj) + "\n")
    sys.stdout.flush()


def outcome(who, work):
    """Run work() and print its JSON line; True when it returned."""
    line = {"who": who, "status": "ok", "errno": None, "message": "", "filename": None, "result": None}
    try:
        line["result"] = work()
    except BaseException as e:  # noqa: B036 -- Ctrl-C is one of the outcomes
        line.update(status=type(e).__name__, errno=getattr(e, "errno", None), message=str(e),
                    filename=getattr(e, "filename", None))
    line["at"] = time.monotonic()
    say(line)
    return line["status"] == "ok"


def write(s, op):
    store_faults.OPS[op](s)


class HeldStore(store_faults.BinaryPreparedDataStore):
    """The store of store_faults.py whose load calls at_first() after it
    has loaded its first dataset."""

    def __init__(self, store_dir):
        super().__init__(store_dir, component_names=[])
        self.loaded_one = False

    def at_first(self):
        pass

    def _load_matrix(self, info, start_date=None, end_date=None, mmap=True):
        frame = super()._load_matrix(info, start_date, end_date, mmap=mmap)
        if not self.loaded_one:
            self.loaded_one = True
            self.at_first()
        return frame


class Rewriting(store_faults.BinaryPreparedDataStore):
    def _rewrite_matrix_with_new_layout(self, *layout):
        return super()._rewrite_matrix_with_new_layout(*layout)


def catch_sigint():
    # Children of a test started in the background inherit an ignored SIGINT.
    signal.signal(signal.SIGINT, signal.default_int_handler)


def with_timeout(s, timeout):
    if timeout:
        s.lock_timeout = float(timeout)
    return s


def attempt(args):
    """[OP or "load", STORE_DIR, LOCK_TIMEOUT or "", ("subclass" or
    "override")]: one store call. With "subclass" the timeout is set on a
    subclass, not the instance; with "override" a subclass rebuilds each file
    through an overriding _rewrite_matrix_with_new_layout."""
    what, store_dir, timeout, *how = args
    catch_sigint()
    if how == ["override"]:
        s = with_timeout(Rewriting(store_dir, component_names=[]), timeout)
    elif how == ["subclass"]:
        s = type("Quick", (store_faults.BinaryPreparedDataStore,), {"lock_timeout": float(timeout)})(
            store_dir, component_names=[])
    else:
        s = with_timeout(store_faults.open_store(store_dir), timeout)
    print("start", flush=True)
    outcome(what, lambda: loaded(store_dir, s) if what == "load" else write(s, what))


def attempt_as_nobody(args):
    """attempt() as the user and group 65534 (the test runs as root)."""
    os.setgroups([])
    os.setgid(65534)
    os.setuid(65534)
    attempt(args)


def attempt_in_group(args):
    """attempt_as_nobody() with the group GROUP too: [GROUP, *the arguments
    of attempt]."""
    group, *rest = args
    os.setgroups([int(group)])
    os.setgid(65534)
    os.setuid(65534)
    attempt(rest)


def held_load(args):
    """[STORE_DIR, GATE, LOCK_TIMEOUT, ("base")]: a load that prints "held"
    after its first dataset and goes on once the file GATE exists. With
    "base" it is the base class's load, whose own lock is the only one held
    while it reads the datasets."""
    store_dir, gate, timeout, *how = args
    catch_sigint()
    s = with_timeout(HeldStore(store_dir), timeout)
    if how == ["base"]:
        # Straight into the load, so that the load itself meets what the
        # store is going through (loaded() reads the metadata first).
        def load():
            return loaded_at_once(s, functools.partial(_store.BinaryPreparedDataStoreBase.load, s))

    def at_first():
        print("held", flush=True)
        wait_for_file(gate)

    s.at_first = at_first
    print("start", flush=True)
    outcome("load", load if how == ["base"] else lambda: loaded(store_dir, s))


def forked(store_dir, gate, load_at_once):
    """In a child forked while its parent holds the store: say its pid, (load
    at once,) wait for GATE, then load and append like any other process."""
    try:
        say({"who": "forked", "pid": os.getpid()})
        s = with_timeout(store_faults.open_store(store_dir), 2.0)
        if load_at_once:
            outcome("first load", lambda: loaded(store_dir, s))
        wait_for_file(gate)
        outcome("load", lambda: loaded(store_dir, s))
        outcome("append", lambda: write(s, "append"))
    finally:
        sys.stdout.flush()
        os._exit(0)


def fork_in_load(args):
    """[STORE_DIR, GATE]: a load whose _load_matrix forks a child (forked())
    after the first dataset."""
    store_dir, gate = args
    s = HeldStore(store_dir)

    def at_first():
        if os.fork() == 0:
            forked(store_dir, gate, False)

    s.at_first = at_first
    outcome("load", lambda: loaded(store_dir, s))


def fork_in_held_load(args):
    """[STORE_DIR, GATE]: a load whose _load_matrix forks a child (forked())
    after the first dataset, says so and then stays in the load until it is
    killed."""
    store_dir, gate = args
    s = HeldStore(store_dir)

    def at_first():
        say({"who": "parent", "pid": os.getpid()})
        if os.fork() == 0:
            forked(store_dir, gate, False)
        wait_for_file(str(gate) + ".never")

    s.at_first = at_first
    outcome("load", lambda: loaded(store_dir, s))


def fork_in_write(args):
    """[STORE_DIR, GATE]: a rebuild during which another thread forks a child
    (forked(), which loads at once)."""
    store_dir, gate = args

    class Forking(store_faults.BinaryPreparedDataStore):
        # Asked for the fill of the new cells as each file is rebuilt; an
        # override here leaves the rebuild's own path as it is.
        def _missing_value_for_dtype(self, dtype):
            if not getattr(self, "forked", False):
                self.forked = True

                def fork():
                    if os.fork() == 0:
                        forked(store_dir, gate, True)

                thread = threading.Thread(target=fork)
                thread.start()
                thread.join()
            return super()._missing_value_for_dtype(dtype)

    outcome("rebuild", lambda: write(Forking(store_dir, component_names=[]), "rebuild"))


def nested_write(args):
    """[STORE_DIR]: a load whose _load_matrix tries a tail update of the same
    store after the first dataset."""
    (store_dir,) = args
    s = HeldStore(store_dir)
    s.at_first = lambda: outcome("nested", lambda: write(s, "overwrite_last"))
    outcome("load", lambda: loaded(store_dir, s))


def read_loop(store_dir, stop_file, look=None, states=None, out=None):
    """Load until stop_file exists; then print how often each state was
    seen and every load that matched none (to `out`, stdout by default).
    `look()` loads the store and says which state it holds, raising for a
    load that is no state; by default the states are those of `states`
    (steps() unless given)."""
    if look is None:
        known = {digest(state): i for i, (_, _, state) in enumerate(states or steps())}
        s = open_store(store_dir)

        def look():
            loaded = s.load(mmap=False)
            which = known.get(digest(loaded["data"]))
            if which is None:
                raise LookupError("a state that was never stored: " + ", ".join(
                    f"{k} {v.shape}" for k, v in loaded["data"].items() if k in DTYPES))
            return which

    seen, bad = {}, []
    ready = False
    while not os.path.exists(stop_file):
        try:
            which = look()
        except Exception as e:  # a failed load is reported like a mixed one
            bad.append(f"{type(e).__name__}: {e}")
        else:
            seen[which] = seen.get(which, 0) + 1
        if not ready:
            print("ready", file=out, flush=True)
            ready = True
    print(json.dumps({"seen": seen, "bad": bad}), file=out, flush=True)


# A writer that tops a store up: the last date overwritten twice, then a new
# date appended.
TOP_UPS = ["overwrite", "overwrite", "append"]


def read_as(args):
    """[UID, GID, GROUPS (comma-separated, or ""), STORE_DIR, STOP_FILE,
    CYCLES, REPORT]: read_loop as that user, over the states of
    steps(CYCLES, TOP_UPS) (the test runs as root), its lines written to
    the file REPORT (made before the user changes)."""
    uid, gid, groups, store_dir, stop_file, cycles, report = args
    states = steps(int(cycles), TOP_UPS)
    with open(report, "w") as out:
        os.setgroups([int(g) for g in groups.split(",") if g])
        os.setgid(int(gid))
        os.setuid(int(uid))
        read_loop(store_dir, stop_file, states=states, out=out)


def main(args):
    """[STORE_DIR, STOP_FILE], or ["as", *the arguments of read_as]."""
    if args[0] == "as":
        read_as(args[1:])
    else:
        read_loop(*args)


if __name__ == "__main__":
    main(sys.argv[1:])
