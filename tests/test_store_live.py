"""The store stays live beside other processes: readers wait only while a
writer publishes its change, a writer waits only for the readers in the
middle of a load (and no longer than its lock_timeout), every wait gives way
to Ctrl-C, a forked child holds nothing of its parent's, and a reader that
cannot lock the store does not read it.

The other processes are children forked from tests/zygote.py (their entry
functions are in tests/store_readers.py); a writer is held at one system call
by strace until the test lets it go, a reader in the middle of its load by an
overriding _load_matrix that waits for a file. A check that needs another
process to wait first waits until it sleeps in its wait."""

import contextlib
import errno
import os
import shutil
import signal
import tempfile
import time
from pathlib import Path

import pytest

import store_faults
import store_readers
from kestrix.backtest._store import BinaryPreparedDataStoreBase
from store_children import (  # noqa: F401 (spawn: a fixture)
    BUSY, assert_ok, held_at, make, needs_strace, reference, release, spawn,
)

NESTED = "本线程正在读取该存储目录，读取结束前不能修改它"
OPS = ["overwrite_last", "rebuild", "write_full", "add_components"]
PROMPT = 0.5  # Ctrl-C must end a wait within this
NOBODY = 65534  # the user and group of attempt_as_nobody


def listing(store_dir):
    """The names in and beside the store."""
    return sorted(os.listdir(store_dir.parent)), sorted(os.listdir(store_dir))


def opened(store_dir, timeout):
    return store_readers.with_timeout(store_faults.open_store(store_dir), timeout)


def assert_timed_out(errno_, message, store_dir):
    assert errno_ == errno.ETIMEDOUT, (errno_, message)
    assert str(store_dir) in message, message


def assert_interrupted(child, said):
    """Ctrl-C ends the child's wait at once, with the handler's error."""
    interrupted = time.monotonic()
    os.kill(child.pid, signal.SIGINT)
    line = said.outcome()
    assert line["status"] == "KeyboardInterrupt", line
    assert line["at"] - interrupted < PROMPT, line


def held_op(op, store_dir, kind, n, delay="delay_enter"):
    """`op` of store_faults.py on `store_dir`, held before or after (`delay`)
    its `n`-th `kind` call until release(run.tracer)."""
    return held_at("store_faults", [op, store_dir], kind, n, delay)


@contextlib.contextmanager
def held_writer(root, op, kind, naming, pick):
    """`op` on root/"held"/"store", held at one `kind` call (the `pick`-th
    after the start, of those on a path holding `naming`) until
    release(run.tracer) or the end of the block, waited for until it sits
    there; yields the store, the run and what the store holds before and
    after `op`. On the way out the writer must succeed."""
    count = make(root / "count")
    n = store_readers.call_after_start(op, count, kind, pick, root / "trace", naming)
    store_dir = make(root / "held")
    old, new = store_readers.loaded(store_dir), reference(root / "alone", op)
    run = held_op(op, store_dir, kind, n)
    try:
        yield store_dir, run, old, new
    finally:
        release(run.tracer)
        assert run.wait(timeout=60) == 0, run.messages()


# -- a reader in the middle of a load -------------------------------------------

# A rebuild by a subclass with its own _rewrite_matrix_with_new_layout goes
# file by file: its renames must still wait for the reader.
@pytest.mark.parametrize("op, how", [(op, None) for op in OPS] + [("rebuild", "override")])
def test_a_writer_changes_nothing_a_reader_reads_before_it_returns(tmp_path, spawn, op, how):
    store_dir, gate = make(tmp_path), tmp_path / "gate"
    old, new = store_readers.loaded(store_dir), reference(tmp_path / "alone", op)
    reader, said = spawn("held_load", store_dir, gate, 5)
    said.expect("start")
    said.expect("held")
    writer, wrote = spawn("attempt", op, store_dir, "", *([how] if how else []))
    wrote.expect("start")
    # The writer builds what it can, then waits for the reader to return.
    store_readers.wait_until_waiting(writer.pid)
    gate.touch()
    assert assert_ok(said.outcome(), "load") == old
    assert_ok(wrote.outcome(), op)
    assert store_readers.loaded(store_dir) == new


@needs_strace
@pytest.mark.long
def test_a_reader_that_waited_through_a_swap_holds_the_new_store(tmp_path, spawn):
    gate = tmp_path / "gate"
    with held_writer(tmp_path, "write_full", "renameat2", None, 0) as (store_dir, run, old, new):
        # The base class's load: no lock but its own covers the datasets.
        reader, said = spawn("held_load", store_dir, gate, 30, "base")
        said.expect("start")
        store_readers.wait_until_waiting(reader.pid)
        release(run.tracer)
        said.expect("held", timeout=30)
    # The reader holds the directory that was swapped in: the next writer
    # cannot publish past it.
    writer, wrote = spawn("attempt", "overwrite_last", store_dir, 0.5)
    wrote.expect("start")
    refused = wrote.outcome()
    assert refused["status"] == "TimeoutError", refused
    assert_timed_out(refused["errno"], refused["message"], store_dir)
    gate.touch()
    assert assert_ok(said.outcome(), "load") == new
    assert store_readers.loaded(store_dir) == new


def killed_writer(root, op, kind, naming, pick):
    """A store (root/"store") whose `op` was killed right before one of its
    `kind` calls (picked as in held_writer), and what it held before."""
    count, store_dir = make(root / "count"), make(root / "store")
    old = store_readers.loaded(store_dir)
    n = store_readers.call_after_start(op, count, kind, pick, root / "trace", naming)
    killed = store_readers.traced(op, store_dir, "-o", "/dev/null", "-e", f"inject={kind}:signal=KILL:when={n}")
    assert killed.wait(timeout=60) == -signal.SIGKILL, killed.messages()
    return store_dir, old


# The writers killed for a recovery: an overwrite with its rows written in
# place, an append right before its metadata rename.
KILLED = {"overwrite_last": ("pwrite64", None, -1), "append": ("rename", "metadata.pkl.tmp_", 0)}


@contextlib.contextmanager
def held_recovery(root, *held, killed="overwrite_last"):
    """Processes held at one call each, beside the recovery of a `killed`
    writer (KILLED): for each (op, kind, naming, pick, delay) of `held`, `op`
    (a load or an op of store_faults.py) held before or after (`delay`) one
    `kind` call, picked as in held_writer (a call that only the main thread
    makes: strace counts each thread's calls on its own, and would hold a
    helper thread at its own call of that number too). They start in that
    order, each waited for until it sits there, and each is held until
    release(run.tracer); what is still held at the end of the block is let
    go in the order they began. Yields the store, what it held before that
    writer and the held runs. On the way out each must succeed, and no
    journal is left."""
    store_dir, old = killed_writer(root, killed, *KILLED[killed])
    numbers = []
    for i, (op, kind, naming, pick, _) in enumerate(held):
        count = root / f"count-{i}" / "store"
        shutil.copytree(store_dir, count, symlinks=True)
        numbers.append(store_readers.call_after_start(op, count, kind, pick, root / f"trace-{i}", naming))
    runs = []
    try:
        for (op, kind, _, _, delay), n in zip(held, numbers):
            runs.append(held_op(op, store_dir, kind, n, delay))
        yield store_dir, old, runs
    finally:
        for run in runs:
            release(run.tracer)
        for run in runs:
            assert run.wait(timeout=60) == 0, run.messages()
    assert not (store_dir / "update.journal").exists()


# A load held as it looks at the journal, or at a killed append's record of
# names, right after it takes its lock.
LOOK = ("load", "flock", "update.journal>, LOCK_SH", 0, "delay_exit")
RECORD_LOOK = ("load", "flock", "update.names>, LOCK_EX", 0, "delay_exit")
WRITER_LOCKED = ("append", "fcntl", "F_OFD_SETLK, {l_type=F_RDLCK, l_whence=SEEK_SET, l_start=1", 0, "delay_exit")
# Who undoes a killed overwrite (a load, or a writer before its own change)
# and where it is held, with what else is held beside it.
RECOVERIES = {
    # As the rows are rolled back, and right after the journal is locked
    # for the recovery: a load meanwhile must not read the rows half rolled
    # back, nor take the journal for a live writer's.
    "load-rolling-back": [("load", "pwrite64", None, 0, "delay_enter")],
    "load-journal-locked": [("load", "flock", "update.journal>, LOCK_EX", 0, "delay_exit")],
    "writer-rolling-back": [("append", "pwrite64", None, 0, "delay_enter")],
    "writer-journal-locked": [("append", "flock", "update.journal>, LOCK_EX", 0, "delay_exit")],
    # A writer right after it has taken the writers' lock and marked itself,
    # with the change still to undo: a load cannot undo it itself, and must
    # not read it either, alone or while another load looks at the journal.
    "writer-locked": [WRITER_LOCKED],
    "writer-locked-beside-a-look": [WRITER_LOCKED, LOOK],
}


@needs_strace
@pytest.mark.long
@pytest.mark.parametrize("held", RECOVERIES.values(), ids=RECOVERIES)
def test_a_load_beside_a_recovery_waits_for_it(tmp_path, spawn, held):
    # A writer killed while it overwrites stored rows in place leaves new rows
    # under the old metadata, which the next load or writer rolls back. A
    # load meanwhile gets the old state or, once the writer is done, the new.
    with held_recovery(tmp_path, *held) as (store_dir, old, runs):
        reader, said = spawn("attempt", "load", store_dir, 30)
        said.expect("start")
        store_readers.wait_until_waiting(reader.pid)
        for run in runs:
            release(run.tracer)
        line = said.outcome(timeout=30)
    new = reference(tmp_path / "alone", *(op for op, *_ in held if op != "load"))
    assert assert_ok(line, "load") in {old, new}
    assert store_readers.loaded(store_dir) == new


# A load held while it holds the writers' lock to roll back a killed overwrite,
# and one held while it looks at a killed append's record of names.
BESIDE_WRITER = {"rolling-back": (("load", "pwrite64", None, 0, "delay_enter"), "overwrite_last"),
                 "record-locked": (RECORD_LOOK, "append")}


@needs_strace
@pytest.mark.long
@pytest.mark.parametrize("held, killed", BESIDE_WRITER.values(), ids=BESIDE_WRITER)
def test_a_writer_beside_a_recovery_waits_for_it(tmp_path, spawn, held, killed):
    # The load is no writer: a writer that comes meanwhile waits for it
    # (within its lock_timeout) instead of being refused as if another writer
    # were at work.
    with held_recovery(tmp_path, held, killed=killed) as (store_dir, old, [load]):
        writer, wrote = spawn("attempt", "append", store_dir, 0.5)
        wrote.expect("start")
        line = wrote.outcome(timeout=30)
        assert line["status"] == "TimeoutError", line
        assert_timed_out(line["errno"], line["message"], store_dir)
        writer, wrote = spawn("attempt", "append", store_dir, 30)
        wrote.expect("start")
        store_readers.wait_until_waiting(writer.pid)
        release(load.tracer)
        assert_ok(wrote.outcome(timeout=30), "append")
    assert store_readers.loaded(store_dir) == reference(tmp_path / "alone", "append")


@needs_strace
@pytest.mark.long
def test_a_writer_that_finds_a_load_looking_at_the_record_of_names_waits_for_it(tmp_path):
    # A writer cuts back a killed append's rows, then removes what it left;
    # a load that comes between the two looks at the append's record of names
    # (locking it for a moment). The writer waits for it (within its
    # lock_timeout) instead of being refused, and appends.
    writer = ("append", "flock", "update.names>, LOCK_EX", 2, "delay_enter")
    with held_recovery(tmp_path, writer, RECORD_LOOK, killed="append") as (store_dir, old, [cutting, looking]):
        release(cutting.tracer)
        store_readers.wait_until_waiting(cutting.child.pid)
        release(looking.tracer)
    assert store_readers.loaded(store_dir) == reference(tmp_path / "alone", "append")


# -- a writer held at one step ----------------------------------------------------

# (op, call, path it names, which of those calls, what a load meanwhile gets):
# "old" and "new" at once, "wait" for the end of the publish.
HELD_AT = [
    ("write_full", "pwrite64", "store.tmp_", 0, "old"),              # building beside the store
    ("write_full", "renameat2", None, 0, "wait"),                    # the directory exchange
    ("write_full", "unlinkat", None, 0, "new"),                      # removing the old store
    ("overwrite_last", "pwrite64", "metadata.pkl.tmp_", 0, "old"),   # the new metadata, beside
    ("overwrite_last", "fcntl", "F_RDLCK, l_whence=SEEK_SET, l_start=2", 0, "old"),  # journal in place, not yet published
    ("overwrite_last", "pwrite64", None, -1, "wait"),                # rows overwritten in place
    ("rebuild", "pwrite64", "metadata.pkl.tmp_", 0, "old"),          # files rebuilt, not yet renamed
    ("rebuild", "rename", None, 1, "wait"),                          # between the renames
    ("add_components", "pwrite64", "metadata.pkl.tmp_", 0, "old"),   # new files, metadata not yet
    ("add_components", "rename", None, 0, "wait"),                   # the metadata replaced
]


@needs_strace
@pytest.mark.long
@pytest.mark.parametrize("op, kind, naming, pick, meanwhile", HELD_AT, ids=[f"{r[0]}-{r[1]}-{r[4]}" for r in HELD_AT])
def test_loads_and_writers_beside_a_writer_held_at_one_step(tmp_path, spawn, op, kind, naming, pick, meanwhile):
    with held_writer(tmp_path, op, kind, naming, pick) as (store_dir, run, old, new):
        if meanwhile == "wait":
            # A reader that waits for the publish: Ctrl-C ends its wait.
            reader, said = spawn("attempt", "load", store_dir, 30)
            said.expect("start")
            store_readers.wait_until_waiting(reader.pid)
            with pytest.raises(TimeoutError) as waited:
                store_readers.loaded(store_dir, opened(store_dir, 0.5))
            assert_timed_out(waited.value.errno, str(waited.value), store_dir)
            assert_interrupted(reader, said)
        else:
            # Nothing published yet, or published already: no wait (a load
            # that waited for the held writer would time out).
            assert store_readers.loaded(store_dir, opened(store_dir, 0.5)) == (old if meanwhile == "old" else new)
        with pytest.raises(BlockingIOError) as refused:
            store_faults.run("append", store_dir)
        assert BUSY in str(refused.value) and str(store_dir) in str(refused.value)
    assert store_readers.loaded(store_dir) == new


# -- a writer kept out by a stopped reader ----------------------------------------

KEPT_OUT = [(op, "timeout") for op in OPS] + [(op, "ctrl-c") for op in OPS] + [("overwrite_last", "subclass")]


@pytest.mark.parametrize("op, ending", KEPT_OUT)
def test_a_writer_kept_out_by_a_stopped_reader_changes_nothing(tmp_path, spawn, op, ending):
    store_dir, gate = make(tmp_path), tmp_path / "gate"
    old, before = store_readers.loaded(store_dir), listing(store_dir)
    reader, said = spawn("held_load", store_dir, gate, 5)
    said.expect("start")
    said.expect("held")
    os.kill(reader.pid, signal.SIGSTOP)
    try:
        timeout = 30 if ending == "ctrl-c" else 0.5
        writer, wrote = spawn("attempt", op, store_dir, timeout, *(["subclass"] if ending == "subclass" else []))
        wrote.expect("start")
        if ending == "ctrl-c":
            store_readers.wait_until_waiting(writer.pid)  # the writer waits for the reader
            assert_interrupted(writer, wrote)
        else:
            # A new reader is not held behind the waiting writer for longer
            # than the writer's lock_timeout.
            time.sleep(0.1)
            _, read = spawn("attempt", "load", store_dir, 5)
            began = read.expect("start")
            line = read.outcome()
            assert assert_ok(line, "load") == old
            assert line["at"] - began < timeout + 0.5, line
            line = wrote.outcome()
            assert line["status"] == "TimeoutError", line
            assert_timed_out(line["errno"], line["message"], store_dir)
        assert writer.wait(timeout=20) == 0
        assert store_readers.loaded(store_dir) == old
        assert listing(store_dir) == before
    finally:
        os.kill(reader.pid, signal.SIGCONT)
        gate.touch()
    assert assert_ok(said.outcome(), "load") == old
    store_faults.run(op, store_dir)
    assert store_readers.loaded(store_dir) == reference(tmp_path / "alone", op)


def test_lock_timeout_is_ten_seconds_unless_set():
    assert type(BinaryPreparedDataStoreBase.lock_timeout) is float
    assert BinaryPreparedDataStoreBase.lock_timeout == 10.0
    s = store_faults.open_store("/nonexistent/store")
    assert s.lock_timeout == 10.0
    s.lock_timeout = 0.5
    assert s.lock_timeout == 0.5 and BinaryPreparedDataStoreBase.lock_timeout == 10.0


# -- fork -------------------------------------------------------------------------

def assert_fork_holds_nothing(tmp_path, spawn, entry, parent, ops):
    """The child that `entry` forks (while its parent holds the store) keeps
    nothing of its parent's lock: once the parent's call (`parent`) returned,
    a third process writes while the child lives; then the child loads and
    appends. `ops`: what the store has gone through by then."""
    store_dir, gate = make(tmp_path), tmp_path / "gate"
    states = {store_readers.loaded(store_dir), reference(tmp_path / "ref0", *ops)}
    forker, said = spawn(entry, store_dir, gate)
    lines = [said.outcome(), said.outcome()]
    if entry == "fork_in_write":
        lines.append(said.outcome())
    pid = next(line["pid"] for line in lines if line["who"] == "forked")
    spawn.pids.append(pid)
    for line in lines:
        if line["who"] == "first load":
            assert tuple(line["result"]) in states, line  # a whole state, without a deadlock
        elif line["who"] != "forked":
            assert_ok(line, parent)
    assert forker.wait(timeout=20) == 0
    writer, wrote = spawn("attempt", "overwrite_last", store_dir, 0.5)
    wrote.expect("start")
    assert_ok(wrote.outcome(), "overwrite_last")
    gate.touch()
    assert assert_ok(said.outcome(), "load") == reference(tmp_path / "ref1", *ops, "overwrite_last")
    assert_ok(said.outcome(), "append")
    assert store_readers.loaded(store_dir) == reference(tmp_path / "ref2", *ops, "overwrite_last", "append")


def test_a_child_forked_inside_a_load_holds_nothing_of_it(tmp_path, spawn):
    assert_fork_holds_nothing(tmp_path, spawn, "fork_in_load", "load", [])


def test_a_child_forked_by_another_thread_during_a_write_holds_nothing_of_it(tmp_path, spawn):
    assert_fork_holds_nothing(tmp_path, spawn, "fork_in_write", "rebuild", ["rebuild"])


def test_a_parent_killed_in_a_load_leaves_no_lock_with_the_child_it_forked(tmp_path, spawn):
    # The parent never lets go itself: only the child's own copies of its
    # descriptors could keep its reader's lock alive.
    store_dir, gate = make(tmp_path), tmp_path / "gate"
    forker, said = spawn("fork_in_held_load", store_dir, gate)
    pids = {line["who"]: line["pid"] for line in (said.outcome(), said.outcome())}
    spawn.pids.append(pids["forked"])
    forker.kill()
    forker.wait(timeout=20)
    writer, wrote = spawn("attempt", "overwrite_last", store_dir, 0.5)
    wrote.expect("start")
    assert_ok(wrote.outcome(), "overwrite_last")
    gate.touch()
    assert assert_ok(said.outcome(), "load") == reference(tmp_path / "ref", "overwrite_last")


# -- readers that may not lock ------------------------------------------------------

def test_a_reader_that_may_not_list_the_store_does_not_read_it(spawn):
    if os.geteuid() != 0:
        pytest.skip("needs root, to read the store as another user")
    # Every directory on the way is open to that user but the store's own
    # listing: its files could be read by name, without the lock.
    root = tempfile.mkdtemp(prefix="kx-live-")
    try:
        os.chmod(root, 0o711)
        store_dir = make(Path(root))
        for name in os.listdir(store_dir):
            os.chmod(store_dir / name, 0o644)
        os.chmod(store_dir, 0o711)
        reader, said = spawn("attempt_as_nobody", "load", store_dir, 1)
        said.expect("start")
        line = said.outcome()
        assert line["status"] == "PermissionError", line
        assert str(store_dir) in line["message"], line
    finally:
        shutil.rmtree(root)


SHARED = 64123  # the group of a shared store, which the reader belongs to


@needs_strace
def test_a_writers_own_files_take_the_data_files_modes_and_group(spawn):
    if os.geteuid() != 0:
        pytest.skip("needs root, to read the store as a member of its group")
    # A writer killed once its change is committed leaves its undo journal
    # and its record of names: a member of the store's group, who may read
    # but not write the store, loads the committed change all the same.
    root = Path(tempfile.mkdtemp(prefix="kx-live-"))
    try:
        os.chmod(root, 0o711)
        n = store_readers.call_after_start("overwrite_last", make(root / "count"), "unlink", 0, root / "trace",
                                           "update.journal")
        store_dir, new = make(root), reference(root / "alone", "overwrite_last")
        for path in [store_dir, *store_dir.iterdir()]:
            os.chown(path, -1, SHARED)
            os.chmod(path, 0o2750 if path == store_dir else 0o640)
        killed = store_readers.traced("overwrite_last", store_dir, "-o", "/dev/null",
                                      "-e", f"inject=unlink:signal=KILL:when={n}")
        assert killed.wait(timeout=60) == -signal.SIGKILL, killed.messages()
        # The writer's umask and the directory's group, as for its metadata.
        made = os.stat(store_dir / "metadata.pkl")
        for name in ("update.journal", "update.names"):
            st = os.stat(store_dir / name)
            assert (st.st_mode, st.st_gid) == (made.st_mode, SHARED), name
        if made.st_mode & 0o040:  # not where the umask keeps the files from the group
            reader, said = spawn("attempt_in_group", SHARED, "load", store_dir, 5)
            said.expect("start")
            assert assert_ok(said.outcome(), "load") == new
    finally:
        shutil.rmtree(root)


# A killed writer's change that a process may not finish, with the store
# directory open to it: (whose the store is, the op killed at its metadata
# rename, what that process's load answers, the file a refusal names). On a
# store of its own with the data files 0444, an append's rows past the named
# ones are correct as they are and are read so; the rows that an overwrite,
# or a rebuild (which also writes the benchmark's file in place), changed
# cannot be put back. Another user's store, whose writer's umask kept the
# files it made to itself, also keeps the append's record and the journal
# from it.
DENIED = [
    ("own", "append", "old", ".dat"),
    ("own", "overwrite_last", "refused", ".dat"),
    ("own", "rebuild", "refused", ".dat"),
    ("other", "append", "old", "update.names"),
    ("other", "overwrite_last", "refused", "update.journal"),
    ("other", "rebuild", "refused", "update.journal"),
]


@needs_strace
@pytest.mark.long
@pytest.mark.parametrize("owner, op, load, names", DENIED, ids=[f"{r[0]}-{r[1]}" for r in DENIED])
def test_a_recovery_the_process_may_not_finish_ends_at_once(spawn, owner, op, load, names):
    if os.geteuid() != 0:
        pytest.skip("needs root, to run as a user who may not write the data files")
    # Nothing is tried again and again: lock_timeout is far longer than any
    # answer may take. A load and a writer (an append) each get a copy.
    root = Path(tempfile.mkdtemp(prefix="kx-live-"))
    try:
        os.chmod(root, 0o711)
        killed, old = killed_writer(root, op, "rename", "metadata.pkl.tmp_", 0)
        for who in ("load", "append"):
            store_dir = root / who
            shutil.copytree(killed, store_dir, symlinks=True)
            os.chmod(store_dir, 0o777)
            for name in os.listdir(store_dir):
                if owner == "own":
                    os.chown(store_dir / name, NOBODY, NOBODY)
                if name.endswith(".dat"):
                    os.chmod(store_dir / name, 0o444)
                elif owner == "other" and name.startswith("update."):
                    os.chmod(store_dir / name, 0o600)
            process, said = spawn("attempt_as_nobody", who, store_dir, 30)
            began = said.expect("start")
            line = said.outcome()
            assert line["at"] - began < 5, line
            if who == "load" and load == "old":
                assert assert_ok(line, "load") == old
            else:
                # The file that a recovery, or the append itself, may not write.
                assert line["status"] == "PermissionError", line
                assert str(store_dir) in line["message"] and names in line["message"], line
                if who == "load":
                    assert "尚未撤销的修改" in line["message"], line
            assert process.wait(timeout=20) == 0
            # A process that may write finds the old state, the killed change undone.
            assert store_readers.loaded(store_dir) == old
    finally:
        shutil.rmtree(root)


def test_a_write_inside_a_load_of_the_same_thread_is_refused(tmp_path, spawn):
    store_dir = make(tmp_path)
    old = store_readers.loaded(store_dir)
    reader, said = spawn("nested_write", store_dir)
    nested = said.outcome()
    assert nested["status"] == "BlockingIOError", nested
    assert NESTED in nested["message"] and str(store_dir) in nested["message"], nested
    assert assert_ok(said.outcome(), "load") == old
    assert reader.wait(timeout=20) == 0
    assert store_readers.loaded(store_dir) == old
