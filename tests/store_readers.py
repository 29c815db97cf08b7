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
import hashlib
import json
import os
import subprocess
import sys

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
NO_MOUNT = 77  # read_only_load's exit code where the mount cannot be made


def traced(op, store_dir, *strace_args):
    """`op` of store_faults.py on `store_dir` in a child under strace, started."""
    return zygote.traced("store_faults", [op, store_dir], *strace_args)


def call_after_start(op, store_dir, kind, pick, trace):
    """The number (as strace's injection counts it) of one `kind` call that
    `op` makes once started: `pick` indexes the calls after the start (None:
    all of them, in order)."""
    done = zygote.run_traced("store_faults", [op, store_dir], "-o", str(trace), "-e", f"trace=write,{kind}")
    assert done.returncode == 0, done.stderr.decode()
    numbers, started, seen = [], False, {}
    for line in trace.read_text().splitlines():
        pid, _, rest = line.partition(" ")
        if "KX-OP-START" in rest:
            started = True
        elif rest.lstrip().startswith(kind + "("):
            seen[pid] = seen.get(pid, 0) + 1
            if started:
                numbers.append(seen[pid])
    return numbers if pick is None else numbers[pick]


def open_store(store_dir):
    return _store.BinaryPreparedDataStoreBase(store_dir, dict(DTYPES), 1, "float64")


def payload(frames):
    return {"meta": {}, "data": {**frames, "benchmark_dict": {}}}


def steps(cycles=3):
    """(kind, payload, frames after the step) from the first full write on."""
    rng = np.random.default_rng(7)
    codes = [f"{600000 + i:06d}" for i in range(FIRST_CODES)]
    rows = FIRST_ROWS

    def values(n, width):
        return rng.standard_normal((n, width)).round(4)

    state = {k: pd.DataFrame(values(rows, len(codes)), index=DATES[:rows], columns=codes) for k in DTYPES}
    out = [("full", payload(state), state)]
    for kind in CYCLE * cycles:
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


def loaded(store_dir):
    """digest_any of every dataset a store made by store_faults.py holds,
    and its meta's "seed"."""
    s = store_faults.open_store(store_dir)
    s.matrix_dtype = {k: "float64" for k in s.load_metadata()["datasets"] if not k.startswith("benchmark_")}
    out = s.load(mmap=False)
    return digest_any(out["data"]), out["meta"].get("seed")


def read_only_load(args):
    """In a child (tests/zygote.py forks it): bind-mount the directory
    PARENT read-only at MOUNT in a mount namespace of this process's own,
    then print as JSON what loading STORE (under MOUNT) answers: ["ok",
    loaded] or [error type, errno, message]. Exits with NO_MOUNT where the
    mount cannot be made."""
    parent, mount, store = args
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.unshare(CLONE_NEWNS) != 0:
        print("unshare: a mount namespace cannot be made:", os.strerror(ctypes.get_errno()), file=sys.stderr)
        sys.exit(NO_MOUNT)
    # As unshare(1) does: mounts made here stay here.
    for argv in (["mount", "--make-rprivate", "/"], ["mount", "--bind", "-o", "ro", parent, mount]):
        done = subprocess.run(argv, capture_output=True, text=True)
        if done.returncode != 0:
            print(" ".join(argv) + ":", done.stderr.strip(), file=sys.stderr)
            sys.exit(NO_MOUNT)
    try:
        print(json.dumps(["ok", loaded(store)]))
    except OSError as e:
        print(json.dumps([type(e).__name__, e.errno, str(e)]))


def read_loop(store_dir, stop_file):
    known = {digest(state): i for i, (_, _, state) in enumerate(steps())}
    s = open_store(store_dir)
    seen, bad = {}, []
    ready = False
    while not os.path.exists(stop_file):
        try:
            loaded = s.load(mmap=False)
            which = known.get(digest(loaded["data"]))
        except Exception as e:  # a failed load is reported like a mixed one
            which, what = None, f"{type(e).__name__}: {e}"
        else:
            what = "a state that was never stored: " + ", ".join(
                f"{k} {v.shape}" for k, v in loaded["data"].items() if k in DTYPES)
        if which is None:
            bad.append(what)
        else:
            seen[which] = seen.get(which, 0) + 1
        if not ready:
            print("ready", flush=True)
            ready = True
    print(json.dumps({"seen": seen, "bad": bad}), flush=True)


def main(args):
    read_loop(*args)


if __name__ == "__main__":
    main(sys.argv[1:])
