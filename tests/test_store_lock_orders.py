"""Each side of the store's lock sets its own mark before it looks at the
other's, and each look is of the directory that is at the path: a reader
that comes while a writer waits to publish waits for the publish, a writer
never publishes past a reader that has marked itself, a writer that opened
the store before a full write swapped it locks the new directory, and a
child forked while another thread opens a store file can use the store.

Each test holds one process at the point where the order matters: a reader
inside its load by a file gate (store_readers.held_load), a process at one
system call by strace, for as long as the test wants (release() ends strace,
and the call goes on). The children's entries are in store_readers.py and
store_orders.py."""

import json
import os
import subprocess
import time

import pytest

import store_faults
import store_orders
import store_readers
from store_children import (  # noqa: F401 (spawn: a fixture)
    BUSY, HELD_US, assert_ok, held_at, make, reference, release, skip_without_holds, spawn,
)
from store_readers import loaded

PUBLISH_BYTE = "2"  # the byte of the store directory that a writer about to publish locks


def publish_marked(store_dir):
    """True when some open file holds an OFD lock on the store directory's
    publish byte: a writer waits to publish or publishes."""
    st = os.stat(store_dir)
    here = (os.major(st.st_dev), os.minor(st.st_dev), st.st_ino)
    with open("/proc/locks") as locks:
        for line in locks:
            # "7: OFDLCK ADVISORY READ -1 fe:00:2162726 2 2": device (hex) and
            # inode, then the first and last byte.
            fields = line.split()
            if "OFDLCK" not in fields:
                continue
            major, minor, inode = fields[-3].split(":")
            if (int(major, 16), int(minor, 16), int(inode)) == here and fields[-2:] == [PUBLISH_BYTE] * 2:
                return True
    return False


def wait_until_publishing(store_dir, wrote, timeout=10.0):
    """Return once a writer (whose lines `wrote` reads) has set its publish
    mark on the store; fail when it ends first or no mark shows in time."""
    deadline = time.monotonic() + timeout
    while not publish_marked(store_dir):
        if not wrote.quiet_for(0.005):
            raise AssertionError(f"the writer did not wait to publish: {wrote.next()}")
        if time.monotonic() > deadline:
            raise AssertionError(f"no writer set its publish mark on {store_dir} within {timeout} s: a writer "
                                 "that waits for readers must set it before it waits")


class HeldRun:
    """A traced child, held at the entry of one call until release(tracer)."""

    def __init__(self, run, result):
        self.run, self.tracer, self.result_file = run, run.tracer, result

    def result(self, timeout=30.0):
        """The JSON line of the child's store call, once it ended."""
        assert self.run.wait(timeout) == 0, self.run.messages()
        return json.loads(self.result_file.read_text())


class Holds:
    """strace holding processes at a call each until the test lets them go."""

    def __init__(self, root):
        self.root, self.runs, self.tracers = root, [], []

    def op(self, op, store_dir, kind, pick, naming):
        """store_orders.main([op, store_dir, result]) in a traced child, held
        at its `pick`-th `kind` call after the start (counted among the calls
        whose strace line holds `naming`), waited for until it sits there."""
        count = make(self.root / "count")
        n = store_readers.call_after_start(op, count, kind, pick, self.root / "trace", naming,
                                           module="store_orders", more=[self.root / "count-result"])
        result = self.root / f"result-{len(self.runs)}"
        run = held_at("store_orders", [op, store_dir, result], kind, n)
        self.runs.append(run)
        self.tracers.append(run.tracer)
        return HeldRun(run, result)

    def attach(self, tid, *strace_args):
        """strace on thread `tid` alone (no -f), attached."""
        tracer = subprocess.Popen([store_readers.STRACE, "-p", str(tid), "-o", "/dev/null", *strace_args],
                                  stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        self.tracers.append(tracer)
        said = tracer.stderr.readline()
        assert b"attached" in said, said
        return tracer

    def end(self):
        """Kill the held children that are left, then end their tracers."""
        for run in self.runs:
            if run.child.returncode is None:
                run.child.kill()
        for tracer in self.tracers:
            tracer.terminate()
        for run in self.runs:
            run.wait(timeout=30)
            run.stderr.close()
        for tracer in self.tracers:
            tracer.wait(timeout=30)
            tracer.stderr.close()


@pytest.fixture
def holds(tmp_path):
    skip_without_holds()
    held = Holds(tmp_path / "holds")
    held.root.mkdir()
    yield held
    held.end()


def test_a_reader_that_comes_while_a_writer_waits_to_publish_waits_for_the_publish(tmp_path, spawn):
    # Otherwise a stream of readers, each starting before the last one ends,
    # could keep the writer out for good.
    store_dir, gate = make(tmp_path), tmp_path / "gate"
    old, new = loaded(store_dir), reference(tmp_path / "alone", "overwrite_last")
    first, said = spawn("held_load", store_dir, gate, 5)
    said.expect("start")
    said.expect("held")
    writer, wrote = spawn("attempt", "overwrite_last", store_dir, 30)
    wrote.expect("start")
    wait_until_publishing(store_dir, wrote)
    second, read = spawn("attempt", "load", store_dir, 30)
    read.expect("start")
    assert read.quiet_for(0.5), f"a reader loaded while a writer waited to publish: {read.next()}"
    let_go = time.monotonic()
    gate.touch()
    assert assert_ok(said.outcome(), "load") == old
    assert_ok(wrote.outcome(), "overwrite_last")
    line = read.outcome()
    assert assert_ok(line, "load") == new
    assert line["at"] > let_go, line


@pytest.mark.long
def test_a_writer_does_not_publish_past_a_reader_that_marked_itself_before_it_looked(tmp_path, spawn, holds):
    store_dir = make(tmp_path)
    new = reference(tmp_path / "alone", "overwrite_last")
    # Between its mark (its first OFD lock call of the load) and its look for
    # a publisher (the second).
    reader = holds.op("load", store_dir, "fcntl", 1, "F_OFD_")
    writer, wrote = spawn("attempt", "overwrite_last", store_dir, 30)
    wrote.expect("start")
    wait_until_publishing(store_dir, wrote)
    assert wrote.quiet_for(1.0), f"the writer published while a reader was held in its lock: {wrote.next()}"
    let_go = release(reader.tracer)
    line = wrote.outcome()
    assert_ok(line, "overwrite_last")
    assert line["at"] > let_go, line
    # The reader saw the publisher, stepped back and read the published state.
    assert assert_ok(reader.result(), "load") == new


@pytest.mark.long
def test_a_writer_that_opened_the_store_before_a_full_write_swapped_it_locks_the_new_one(tmp_path, spawn, holds):
    store_dir, gate = make(tmp_path), tmp_path / "gate"
    # With the store directory open, right before it takes the writers' lock.
    late = holds.op("append", store_dir, "flock", 0, "store>")
    store_faults.run("write_full", store_dir)
    rebuild, said = spawn("held_rebuild", store_dir, gate, module="store_orders")
    said.expect("start")
    said.expect("held")
    release(late.tracer)
    line = late.result()
    assert line["status"] == "BlockingIOError", f"a writer changed the store while another held it: {line}"
    assert BUSY in line["message"] and str(store_dir) in line["message"], line
    gate.touch()
    assert_ok(said.outcome(), "rebuild")
    alone = make(tmp_path / "alone")
    store_faults.run("write_full", alone)
    store_orders.widen(store_faults.open_store(alone))
    assert loaded(store_dir) == loaded(alone)


@pytest.mark.long
def test_a_child_forked_while_another_thread_opens_a_store_file_can_load_the_store(tmp_path, spawn, holds):
    store_dir, go = make(tmp_path), tmp_path / "go"
    old = loaded(store_dir)
    forker, said = spawn("fork_beside_open", store_dir, go, module="store_orders")
    tid = said.outcome()["tid"]
    # The thread's first open of the store directory: that of its lock, which
    # records the descriptor to be closed in forked children.
    tracer = holds.attach(tid, "-P", str(store_dir), "-e", "trace=openat",
                          "-e", f"inject=openat:delay_enter={HELD_US}:when=1")
    go.touch()
    assert said.outcome()["who"] == "forking"
    # A fork that does not wait for the thread's open happens meanwhile.
    said.quiet_for(1.0)
    release(tracer)
    lines = {}
    while "load" not in lines or "thread load" not in lines:
        try:
            line = said.outcome()
        except AssertionError as error:
            raise AssertionError(f"the forked child did not load the store: {error} (seen: {lines})") from None
        lines[line["who"]] = line
        if line["who"] == "parent":
            spawn.pids.append(line["child"])
    assert assert_ok(lines["load"], "load") == old
    assert assert_ok(lines["thread load"], "thread load") == old
    assert forker.wait(timeout=20) == 0
