"""The store's writers, and the recovery after a killed writer, under power
loss.

One traced run of each operation (tests/store_faults.py, under strace) gives
its file-system calls; tests/power_loss.py builds every state a power loss
could leave at each call under the strict model (durable calls only, plus one
or two pending changes, or one pending write torn). Each state must load as
the store before or after the operation, bit for bit, and running the
operation again must reach the state after it and leave nothing behind.

The recovery that a load or a write performs after a writer was killed
(strace kills it at a chosen call) is traced and checked the same way: every
state a power loss leaves during it loads as the state the recovery brings
the killed change to.
"""

import os
import re
import shutil
import tempfile
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import pytest

import power_loss
import store_faults
import zygote
from test_store_crash import assert_tidy, child, kill_points, state, strace_reason

# (operation, whether a store exists before it, strace arguments of its run):
# a full write also where directories cannot be exchanged.
CASES = [("write_full", False, ()), *((op, True, ()) for op in store_faults.OPS),
         ("write_full", True, store_faults.NO_EXCHANGE)]
IDS = [f"{op}{'' if e else '_new'}{'_no_exchange' if extra else ''}" for op, e, extra in CASES]
# States checked per operation at most, picked evenly from all distinct ones.
MOST_STATES = 60


@pytest.fixture(scope="module")
def work_dir(tmp_path_factory):
    """Where the states are laid out: memory-backed where there is such a
    file system, since the reruns fsync hundreds of small stores."""
    reason = strace_reason()
    if reason:
        pytest.skip(reason)
    if not os.access("/dev/shm", os.W_OK):
        yield tmp_path_factory.mktemp("power")
        return
    path = Path(tempfile.mkdtemp(prefix="kx-power-", dir="/dev/shm"))
    yield path
    shutil.rmtree(path, ignore_errors=True)


def loaded(store_dir):
    """The values a load returns, or None when there is no store."""
    try:
        return state(store_dir)[:3]
    except FileNotFoundError:
        return None


def chosen(states):
    """The states to check: every pair of pending removals (a change leaves
    its backups, journal and record to go in any order), every torn record
    of created names, and the rest picked evenly up to MOST_STATES."""
    picked = set(range(0, len(states), max(1, len(states) // MOST_STATES)))
    picked |= {n for n, s in enumerate(states) if s.removals or (s.torn or "").endswith(".names")}
    return [states[n] for n in sorted(picked)]


def trace(run_dir, op, strace_args=(), module="store_faults"):
    """The model of one traced run of `op` (or a load) on the store in
    `run_dir`, as it changes the tree under `run_dir`: `module`.main([op,
    store directory])."""
    root = run_dir.parent
    model = power_loss.Model(run_dir, str(root))
    done = zygote.run_traced(module, [op, run_dir / "store"], *strace_args, *power_loss.STRACE_ARGS, "-o",
                             str(root / "trace.txt"), cwd=root)
    assert done.returncode == 0, done.stderr.decode()[-2000:]
    for call in power_loss.calls((root / "trace.txt").read_text(), store_faults.MARKER):
        model.feed(*call)
    model.finish()
    return model


def traced(root, op, existing, strace_args=()):
    """One traced run of a case in `root`: (model of the calls, state
    before, state after)."""
    (root / "run").mkdir(parents=True)
    if existing:
        store_faults.make_store(root / "run" / "store")
    old = loaded(root / "run" / "store")
    model = trace(root / "run", op, strace_args)
    return model, old, state(root / "run" / "store")


def failed_states(checks, root, op, new, seen_as=loaded):
    """What is wrong with each (State, the stores it may load as) of
    `checks`: the state must load as one of those (through `seen_as`), and
    the operation run again must reach `new` and leave nothing behind."""
    failures = []
    for n, ((tree, where, _, _), allowed) in enumerate(checks):
        store_dir = root / str(n) / "store"
        power_loss.materialize(tree, store_dir.parent)
        try:
            if seen_as(store_dir) not in allowed:
                failures.append(f"{where}: loads none of the expected stores")
                continue
            store_faults.run(op, store_dir)
            if state(store_dir) != new:
                failures.append(f"{where}: the rerun does not reach the new store")
                continue
            assert_tidy(store_dir)
        except Exception as error:  # a state that cannot be loaded or finished
            failures.append(f"{where}: {type(error).__name__}: {error}")
    return failures


@pytest.mark.long
@pytest.mark.parametrize("op, existing, strace_args", CASES, ids=IDS)
def test_every_state_a_power_loss_leaves_loads_old_or_new_and_the_rerun_finishes(work_dir, op, existing,
                                                                                   strace_args):
    root = work_dir / f"{op}-{existing}-{bool(strace_args)}"
    model, old, new = traced(root, op, existing, strace_args)
    states = model.states()
    checked = chosen(states)
    if strace_args:
        # The run took the way it was pushed to: the store moved aside. The
        # few states between its two moves are easily skipped by a sample:
        # all are checked.
        assert any(o[0] == "rename" and ".bak_" in o[4] for o in model.ops), "the directories were exchanged"
        checked = states
    failures = failed_states([(s, (old, new[:3])) for s in checked], root / "crash", op, new)
    assert not failures, f"{len(failures)} of {len(checked)} states ({len(states)} distinct): " + "\n".join(failures[:5])


def whole(store_dir):
    """The store as a load sees it, file lengths included; None without one."""
    try:
        return state(store_dir)
    except FileNotFoundError:
        return None


def shape(run_dir, before):
    """The names under `run_dir` (digits masked: stamps differ from run to
    run), each with whether its length differs from the one in `before`:
    kills that leave the same shape leave the same kind of work to the
    recovery."""
    out = []
    for d, _, files in os.walk(run_dir):
        for f in files:
            relative = os.path.relpath(os.path.join(d, f), run_dir)
            was = before / relative
            out.append((re.sub(r"\d+", "#", relative),
                        not was.exists() or was.stat().st_size != os.path.getsize(os.path.join(d, f))))
    return tuple(sorted(out))


# Kills of each operation leave a store to recover: a journal to roll back
# or forward, an unfinished append to cut back, recorded leftovers, a store
# that a full write set aside. (An overwrite that also appends leaves only
# what an overwrite and an append leave, at twice the cost.)
# (operation, strace arguments, which share of the killed stores of how
# many): a rebuild leaves the most to roll back, in two shares side by side.
RECOVERIES = [(op, (), 0, 1) for op in store_faults.OPS if op not in ("overwrite_append", "rebuild")] + [
    ("rebuild", (), 0, 2), ("rebuild", (), 1, 2), ("write_full", store_faults.NO_EXCHANGE, 0, 1)]


@pytest.mark.long
@pytest.mark.parametrize("op, strace_args, share, shares", RECOVERIES,
                         ids=[op + ("_no_exchange" if extra else "") + (f"_{k + 1}_of_{n}" if n > 1 else "")
                              for op, extra, k, n in RECOVERIES])
def test_a_power_loss_during_recovery_leaves_the_killed_change_whole(work_dir, op, strace_args, share, shares):
    root = work_dir / f"recover-{op}-{bool(strace_args)}-{share}"
    fresh = iter(range(10**6))

    def copy(run_dir):
        target = root / str(next(fresh)) / "run"
        shutil.copytree(run_dir, target, symlinks=True)
        return target

    store_faults.make_store(root / "template" / "store")
    old = state(root / "template" / "store")
    clean = copy(root / "template")
    points = kill_points(op, clean / "store", clean.parent / "count.txt", *strace_args)
    new = state(clean / "store")
    runs = [(kind, n, copy(root / "template")) for kind, n in points]

    def killed(run):
        kind, n, run_dir = run
        return child(op, run_dir / "store", *strace_args, "-o", "/dev/null", "-e", f"inject={kind}:signal=KILL:when={n}")

    with ThreadPoolExecutor(4) as pool:
        results = list(pool.map(killed, runs))
    left = {}
    before = root / "template"
    whole_stores = {shape(before, before), shape(clean, before)}
    for (kind, n, run_dir), done in zip(runs, results):
        assert done.returncode in (0, -9), f"kill at {kind} #{n}: {done.stderr.decode()[-2000:]}"
        # The later kill of a shape leaves the recovery more to do.
        if shape(run_dir, before) not in whole_stores:
            left[shape(run_dir, before)] = (f"kill at {kind} #{n}", run_dir)
    assert left, "no kill left work for a recovery"
    # Each distinct state once, with what it may load as: a load brings the
    # store to `target`; a write recovers and goes on to its own change. The
    # write's states past its recovery (from the first write of its own
    # record: recovery only reads and removes records) are its own, checked
    # above. Torn writes and pairs are left to that test too (but one pair a
    # point of a load's): the recovery's writes and removals must be durable
    # before anything depends on them, which the states with one of them
    # check; the pairs would cost seconds (a full write's recovery removes a
    # whole build directory), and a write's recovery begins with a load's.
    checks = {}
    for where, run_dir in sorted(left.values())[share::shares]:
        target = whole(copy(run_dir) / "store")
        assert target in (old, new), f"{where}: recovers to neither the old nor the new store"
        for recovering, accept in ((store_faults.LOAD, (target,)), (op, (target, new))):
            model = trace(copy(run_dir), recovering, strace_args)
            load = recovering == store_faults.LOAD
            until = None if load else model.first_written(".names")
            for s in model.states(pairs_per_point=int(load), until=until, tear=False, removal_pairs=False):
                key = repr(s.tree)
                s = s._replace(where=f"{where}, {recovering}: {s.where}")
                checks[key] = (s, tuple(a for a in accept if a in checks.get(key, (s, accept))[1]))
    failures = failed_states(list(checks.values()), root / "states", op, new, whole)
    assert not failures, f"{len(failures)} of {len(checks)} states after {len(left)} kills: " + "\n".join(failures[:5])


# Records of created names as a power loss in the first moments of a write
# leaves them (names are created only after their entry is durable, so none
# of these names exists): the next writer cuts the torn end off and puts its
# own names on the record, each whole.
TORN_RECORDS = {
    "empty": b"",
    "zero-filled": bytes(24),
    "part of the magic, then zeros": b"KXNA" + bytes(12),
    # A manifest temporary on it keeps the record while the next writer
    # writes the manifest again, which puts that temporary on it first.
    "last entry torn": b"KXNAMES1Cmanifest.json.tmp_1\0Cmetadata.pk",
}
# (operation, where its record lies, the call it is killed at: its
# temporaries exist by then)
KILLED_WITH_RECORD = [("overwrite_last", "store/update.names", "rename"), ("write_full", "store.names", "renameat2")]


@pytest.mark.parametrize("torn", TORN_RECORDS)
@pytest.mark.parametrize("op, record, kind", KILLED_WITH_RECORD, ids=[op for op, _, _ in KILLED_WITH_RECORD])
def test_a_writer_after_a_torn_record_records_its_names_whole(work_dir, op, record, kind, torn):
    root = work_dir / f"torn-{op}-{torn}"
    for run in ("clean", "torn"):
        store_faults.make_store(root / run / "store")
    store_faults.run(op, root / "clean" / "store")
    (root / "torn" / record).write_bytes(TORN_RECORDS[torn])
    done = child(op, root / "torn" / "store", "-o", "/dev/null", "-e", f"inject={kind}:signal=KILL:when=1")
    assert done.returncode == -9, done.stderr.decode()[-2000:]
    # What the killed writer created is on the record, so the next one
    # removes it.
    store_faults.run(op, root / "torn" / "store")
    assert state(root / "torn" / "store") == state(root / "clean" / "store")
    assert_tidy(root / "torn" / "store")
