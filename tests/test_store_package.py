"""The benchmark package's unpack as a writer of the store directory: a
kill at any moment of it, a write that fails and a load beside it meet the
old package or the new one, whole."""

import collections
import json
import os
import shutil
from concurrent.futures import ThreadPoolExecutor

import pytest

import pkg_faults
import power_loss
import store_faults
import store_readers
from archives import make_zip, store_members
from kestrix.backtest._pkg import _extract_zip
from store_children import needs_strace, spawn  # noqa: F401 -- spawn: a fixture
from test_pkg_extract import snapshot
from test_store_crash import child, kill_points, state, strace_reason
from test_store_live import KILLED, killed_writer
from test_store_power_loss import chosen, trace, work_dir  # noqa: F401 -- work_dir: a fixture


@pytest.fixture(scope="module")
def template(tmp_path_factory):
    """The store directory (the old package and the user's file), the new
    package's archive, and what the store holds before and after the
    unpack: (files, load)."""
    reason = strace_reason()
    if reason:
        pytest.skip(reason)
    root = tmp_path_factory.mktemp("package")
    store_dir, archive = pkg_faults.make_packages(root / "template")
    after = root / "after" / "store"
    shutil.copytree(store_dir, after, symlinks=True)
    _extract_zip(archive, after)
    return root, store_dir, archive, (snapshot(store_dir), state(store_dir)), (snapshot(after), state(after))


# Calls that can fail for want of space.
WRITING = {"write", "pwrite64", "fallocate", "mkdir", "linkat", "fsync", "fdatasync"}


@pytest.mark.long
@pytest.mark.parametrize(
    ("fault", "strace_args"),
    [("signal=KILL", ()), ("signal=KILL", store_faults.NO_EXCHANGE), ("error=ENOSPC", ())],
    ids=["kill", "kill where directories cannot be exchanged", "no space"],
)
def test_a_kill_or_a_failed_write_in_the_unpack_leaves_the_old_package_or_the_new(template, fault, strace_args):
    root, store_template, archive, old, new = template
    work = root / f"{fault}{len(strace_args)}"
    fresh = iter(range(10**6))

    def copy():
        target = work / str(next(fresh)) / "store"
        shutil.copytree(store_template, target, symlinks=True)
        return target

    points = kill_points(str(archive), copy(), work / "trace.txt", *strace_args, module="pkg_faults", spread=4)
    if strace_args:  # the exchange is refused on every call already
        points = [(kind, n) for kind, n in points if kind != "renameat2"]
    if fault.startswith("error"):
        points = [(kind, n) for kind, n in points if kind in WRITING]
    runs = [(kind, n, copy()) for kind, n in points]

    def faulty(run):
        kind, n, store_dir = run
        return child(str(archive), store_dir, *strace_args, "-o", "/dev/null", "-e", f"inject={kind}:{fault}:when={n}",
                     module="pkg_faults")

    with ThreadPoolExecutor(6) as pool:
        results = list(pool.map(faulty, runs))
    outcomes = collections.Counter()
    for (kind, n, store_dir), done in zip(runs, results):
        where = f"{fault} at {kind} #{n}"
        assert done.returncode in ((0, -9) if fault == "signal=KILL" else (0, 1)), f"{where}: {done.stderr.decode()[-2000:]}"
        if done.returncode == 1 and snapshot(store_dir) == old[0]:
            # A write that failed before the swap took its build away (and
            # its record, unless the failed call was the one that makes the
            # removal durable).
            assert set(os.listdir(store_dir.parent)) <= {"store", "store.names"}, where
        # A load puts back a store that a kill left moved aside, and reads
        # the old package or the new one, as the files are byte for byte.
        loaded = state(store_dir, lock_timeout=0)
        seen = snapshot(store_dir)
        assert (seen, loaded) in (old, new), where
        outcomes["old" if seen == old[0] else "new"] += 1
        # The next download's unpack finishes and leaves nothing beside.
        _extract_zip(archive, store_dir)
        assert snapshot(store_dir) == new[0], where
        assert os.listdir(store_dir.parent) == ["store"], where
    assert outcomes["old"] and outcomes["new"], outcomes


@pytest.mark.long
def test_a_load_beside_updates_reads_the_old_package_or_the_new(tmp_path, spawn):  # noqa: F811
    store_dir, new_archive = pkg_faults.make_packages(tmp_path)
    packages = [new_archive, tmp_path / "old.zip"]
    known = [json.dumps(store_readers.loaded(store_dir))]
    _extract_zip(new_archive, store_dir)
    known.insert(0, json.dumps(store_readers.loaded(store_dir)))
    assert known[0] != known[1]
    stop = tmp_path / "stop"

    _, said = spawn("read_loop", str(store_dir), str(stop), module="pkg_faults")
    said.expect("ready", timeout=30)
    for i in range(30):
        _extract_zip(packages[i % 2], store_dir)
    stop.touch()
    seen = json.loads(said.next(timeout=60))

    assert seen["bad"] == []
    assert set(seen["seen"]) == set(known), seen["seen"]  # both, and nothing else
    assert sorted(os.listdir(tmp_path)) == ["new.zip", "old.zip", "sources", "stop", "store"]


@needs_strace
@pytest.mark.parametrize("op", list(KILLED))
def test_a_change_a_killed_writer_left_is_undone_first_and_never_reaches_the_package(tmp_path, op):
    store_dir, _ = killed_writer(tmp_path, op, *KILLED[op])
    _, archive = pkg_faults.make_packages(tmp_path / "package")
    reference = tmp_path / "reference" / "store"
    reference.mkdir(parents=True)
    _extract_zip(archive, reference)

    _extract_zip(archive, store_dir)

    assert store_readers.loaded(store_dir) == store_readers.loaded(reference)
    # The next writer of the store removes what the killed one left, and
    # nothing of the package's.
    for s in (store_dir, reference):
        store_faults.run("append", s)
    assert store_readers.loaded(store_dir) == store_readers.loaded(reference)
    assert sorted(os.listdir(store_dir)) == sorted(os.listdir(reference))


@needs_strace
def test_a_directory_a_killed_unpack_moved_aside_is_put_back_whatever_it_holds(tmp_path):
    # Where directories cannot be exchanged, the live directory is moved
    # aside before the new one moves in; a kill between the two leaves no
    # directory at the path. Here the directory holds no store, only the
    # user's file.
    store_dir = tmp_path / "store"
    (store_dir / "notes").mkdir(parents=True)
    (store_dir / pkg_faults.USER_FILE[0]).write_bytes(pkg_faults.USER_FILE[1])
    archive = tmp_path / "pkg.zip"
    members = store_members()
    make_zip(members, archive)
    count = tmp_path / "count" / "store"
    shutil.copytree(store_dir, count)
    points = kill_points(str(archive), count, tmp_path / "trace.txt", *store_faults.NO_EXCHANGE, module="pkg_faults")
    move_in = max(n for kind, n in points if kind == "rename")

    done = child(str(archive), store_dir, *store_faults.NO_EXCHANGE, "-o", "/dev/null", "-e",
                 f"inject=rename:signal=KILL:when={move_in}", module="pkg_faults")
    assert done.returncode == -9, done.stderr.decode()[-2000:]
    assert not store_dir.exists()

    _extract_zip(archive, store_dir)
    assert snapshot(store_dir) == {**members, "notes": None, pkg_faults.USER_FILE[0]: pkg_faults.USER_FILE[1]}
    assert sorted(os.listdir(tmp_path)) == ["count", "pkg.zip", "store", "trace.txt"]


@pytest.mark.long
@pytest.mark.parametrize("strace_args", [(), store_faults.NO_EXCHANGE], ids=["exchanged", "moved aside"])
def test_every_state_a_power_loss_leaves_holds_the_old_package_or_the_new(template, work_dir, strace_args):
    _, store_template, archive, old, new = template
    root = work_dir / f"package-{len(strace_args)}"
    shutil.copytree(store_template, root / "run" / "store", symlinks=True)
    model = trace(root / "run", str(archive), strace_args, module="pkg_faults")
    states = model.states()
    # Where the store is moved aside, the few states between its two moves
    # are easily skipped by a sample: all are checked.
    checked = states if strace_args else chosen(states)
    failures = []
    for n, (tree, where, _, _) in enumerate(checked):
        store_dir = root / str(n) / "store"
        power_loss.materialize(tree, store_dir.parent)
        try:
            loaded = state(store_dir)
            if (snapshot(store_dir), loaded) not in (old, new):
                failures.append(f"{where}: holds neither package")
                continue
            _extract_zip(archive, store_dir)
            if snapshot(store_dir) != new[0] or os.listdir(store_dir.parent) != ["store"]:
                failures.append(f"{where}: the next unpack does not finish tidily")
        except Exception as error:  # a state that cannot be loaded or finished
            failures.append(f"{where}: {type(error).__name__}: {error}")
    assert not failures, f"{len(failures)} of {len(checked)} states ({len(states)} distinct): " + "\n".join(failures[:5])
