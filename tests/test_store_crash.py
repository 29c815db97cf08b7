"""Crash safety of the store's writers with real kills.

A child process runs one operation (tests/store_faults.py) under strace and is
killed with SIGKILL right before its N-th call of one file-changing system
call. Afterwards the store must load exactly the state before or after the
operation, bit for bit, and the same operation run again must succeed, end in
the new state and leave no leftovers. Kill points: for each operation and
system call kind, the first and the last call that a clean run makes, and for
renames also the middle one and the last but one.
"""

import collections
import json
import os
import re
import shutil
import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor

import pytest

import store_faults
import zygote
from kestrix.backtest import _store

STRACE = zygote.STRACE
KINDS = ["write", "pwrite64", "ftruncate", "fallocate", "rename", "renameat2", "unlink", "unlinkat", "rmdir",
         "mkdir", "fsync", "fdatasync", "linkat"]


def strace_reason():
    if not os.path.exists(STRACE):
        return "strace is not installed (tools/setup.sh installs it where apt-get is available)"
    probe = subprocess.run([STRACE, "-f", "-o", "/dev/null", "-e", "inject=getppid:error=EPERM:when=1",
                            sys.executable, "-c", "import os; os.getppid()"], capture_output=True)
    if probe.returncode != 0:
        return "strace cannot trace here: " + probe.stderr.decode(errors="replace").strip()[:200]
    return None


def child(op, store_dir, *strace_args, module="store_faults"):
    """`module`.main([op, store_dir]) in a child under strace, waited for."""
    return zygote.run_traced(module, [op, store_dir], *strace_args)


def kill_points(op, store_dir, trace, *strace_args, module="store_faults", spread=0):
    """(kind, N) pairs from a clean traced run (with `strace_args`, such as
    injected errors): N counts the calls of that kind in the thread that
    makes it, from where strace starts to trace, as strace's injection does.
    With `spread`, that many more calls of each kind, evenly spaced."""
    done = child(op, store_dir, *strace_args, "-o", str(trace), "-e", "trace=" + ",".join(KINDS), module=module)
    assert done.returncode == 0, done.stderr.decode()
    seen = collections.Counter()
    started = False
    calls = collections.defaultdict(set)
    for line in trace.read_text().splitlines():
        match = re.match(r"(\d+) +(\w+)\(", line)
        if not match:
            continue
        pid, kind = match.groups()
        seen[pid, kind] += 1
        if 'KX-OP-START' in line:
            started = True
        elif started:
            calls[kind].add(seen[pid, kind])
    points = []
    for kind, numbers in sorted(calls.items()):
        numbers = sorted(numbers)
        picks = {numbers[0], numbers[-1]} | {numbers[i * len(numbers) // (spread + 1)] for i in range(1, spread + 1)}
        if kind.startswith("rename"):
            # The renames publish: the journal, rebuilt files, the metadata
            # (last but one) and the manifest.
            picks |= {numbers[len(numbers) // 2], numbers[max(len(numbers) - 2, 0)]}
        points += [(kind, n) for n in sorted(picks)]
    return points


def kill_everywhere(op, fresh, trace):
    """`op` run on a store from fresh() cleanly (which finds the kill
    points), then on a store from fresh() for each point, killed there,
    several at once: the store of the clean run, and a (where, store) pair
    for each killed run, each checked to have ended killed (or done)."""
    clean = fresh()
    runs = [(kind, n, fresh()) for kind, n in kill_points(op, clean, trace)]

    def killed(run):
        kind, n, store_dir = run
        return child(op, store_dir, "-o", "/dev/null", "-e", f"inject={kind}:signal=KILL:when={n}")

    with ThreadPoolExecutor(6) as pool:
        results = list(pool.map(killed, runs))
    out = []
    for (kind, n, store_dir), done in zip(runs, results):
        where = f"{op}: kill at {kind} #{n}"
        assert done.returncode in (0, -9), f"{where}: {done.stderr.decode()[-2000:]}"
        out.append((where, store_dir))
    return clean, out


TIMES = {"created_at", "updated_at", "component_supplemented_at"}


def state(store_dir, lock_timeout=None):
    """The store as a load sees it: the metadata without its time stamps, the
    bytes of every dataset and the length of every file the metadata names
    (a file longer than its recorded shape is not the old store either)."""
    s = _store.BinaryPreparedDataStoreBase(store_dir, {}, 1, "float64")
    if lock_timeout is not None:
        s.lock_timeout = lock_timeout
    metadata = s.load_metadata()
    loaded = s.load(keys=list(metadata["datasets"]), mmap=False)
    meta = {k: v for k, v in metadata["meta"].items() if k not in TIMES}
    head = {k: v for k, v in metadata.items() if k not in TIMES and k != "meta"}
    data = {}
    for key, value in loaded["data"].items():
        frames = value.items() if key == "benchmark_dict" else [(key, value)]
        for name, f in frames:
            data[key, name] = (f.to_numpy().tobytes(), str(f.dtype if f.ndim == 1 else f.dtypes.iloc[0] if f.shape[1] else ""),
                               list(f.index), list(getattr(f, "columns", [])))
    sizes = {info["file"]: os.path.getsize(store_dir / info["file"]) for info in metadata["datasets"].values()}
    return head, meta, data, sizes


def assert_tidy(store_dir):
    """Nothing beside the store, nothing in it but the metadata, the manifest
    and the files the metadata names; the manifest matches the metadata."""
    assert os.listdir(store_dir.parent) == [store_dir.name]
    s = _store.BinaryPreparedDataStoreBase(store_dir, {}, 1, "float64")
    metadata = s.load_metadata()
    named = {info["file"] for info in metadata["datasets"].values()}
    assert set(os.listdir(store_dir)) == {"metadata.pkl", "manifest.json"} | named
    manifest = json.loads((store_dir / "manifest.json").read_text(encoding="utf-8"))
    assert manifest == json.loads(json.dumps(s._manifest_payload(metadata), ensure_ascii=False))


@pytest.fixture(scope="module")
def template(tmp_path_factory):
    reason = strace_reason()
    if reason:
        pytest.skip(reason)
    root = tmp_path_factory.mktemp("crash")
    store_faults.make_store(root / "template" / "store")
    return root


@pytest.mark.long
@pytest.mark.parametrize("op", list(store_faults.OPS))
def test_a_kill_at_any_file_change_leaves_the_old_or_the_new_store(template, op):
    fresh = iter(range(10**6))

    def copy():
        target = template / op / str(next(fresh)) / "store"
        shutil.copytree(template / "template" / "store", target, symlinks=True)
        return target

    old = state(template / "template" / "store")
    clean, runs = kill_everywhere(op, copy, template / op / "trace.txt")
    new = state(clean)
    assert new != old
    outcomes = collections.Counter()
    for where, store_dir in runs:
        assert store_dir.is_dir(), where
        # The load that undoes or finishes the killed change, alone: it needs
        # no wait, so a lock_timeout of 0 must not end it.
        seen = state(store_dir, lock_timeout=0)
        assert seen in (old, new), where
        outcomes["old" if seen == old else "new"] += 1
        store_faults.run(op, store_dir)
        assert state(store_dir) == new, where
        assert_tidy(store_dir)
    # The kills fell both before and after the point where the change shows.
    assert outcomes["old"] and outcomes["new"], outcomes


def test_a_full_write_killed_after_it_moved_a_folder_of_the_users_aside_puts_it_back(tmp_path):
    # Where directories cannot be exchanged, a full write moves the live
    # directory aside and then the new store in. Killed between the two, on
    # a directory that held only the user's files (no store yet): the next
    # open puts the folder back whole.
    reason = strace_reason()
    if reason:
        pytest.skip(reason)
    folders = {}
    for name in ("count", "killed"):
        folders[name] = tmp_path / name / "store"
        folders[name].mkdir(parents=True)
        (folders[name] / "notes.txt").write_text("mine")
    trace = tmp_path / "trace.txt"
    done = child("write_full", folders["count"], *store_faults.NO_EXCHANGE, "-o", str(trace), "-e", "trace=write,rename,renameat2")
    assert done.returncode == 0, done.stderr.decode()
    seen, started, aside = collections.Counter(), False, None
    for line in trace.read_text().splitlines():
        pid, _, call = line.partition(" ")
        if "KX-OP-START" in call:
            started = True
        elif call.lstrip().startswith("rename("):
            seen[pid] += 1
            if started and ".bak_" in call:
                aside = seen[pid]
    assert aside is not None, "the write moved nothing aside"
    # Killed at the rename after the one that moved the folder aside.
    killed = child("write_full", folders["killed"], *store_faults.NO_EXCHANGE, "-o", "/dev/null",
                   "-e", f"inject=rename:signal=KILL:when={aside + 1}")
    assert killed.returncode == -9, killed.stderr.decode()
    assert not folders["killed"].exists()
    with pytest.raises(FileNotFoundError):
        store_faults.open_store(folders["killed"]).load()
    assert os.listdir(folders["killed"]) == ["notes.txt"]
    assert (folders["killed"] / "notes.txt").read_text() == "mine"
    # The next writer removes what the killed one left beside the folder.
    store_faults.run("write_full", folders["killed"])
    assert_tidy(folders["killed"])
