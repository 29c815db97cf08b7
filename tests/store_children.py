"""The test's side of the store's lock tests (tests/test_store_live.py,
tests/test_store_lock_orders.py): children forked from tests/zygote.py that
print JSON lines, those lines read with deadlines, and the stores they work
on."""

import json
import os
import select
import signal
import subprocess
import time

import pytest

import store_faults
import store_readers
import zygote

BUSY = "另一个进程正在修改该存储目录"

needs_strace = pytest.mark.skipif(not os.path.exists(store_readers.STRACE),
                                  reason="strace is not installed (tools/setup.sh installs it where apt-get is available)")


class Lines:
    """The lines a child prints, read from its stdout pipe with a deadline."""

    def __init__(self, child):
        self.child, self.fd, self.buffer = child, child.stdout.fileno(), b""

    def next(self, timeout=10.0):
        deadline = time.monotonic() + timeout
        while b"\n" not in self.buffer:
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([self.fd], [], [], left)[0]:
                raise AssertionError(f"child {self.child.pid} printed no line in {timeout} s (so far: {self.buffer!r})")
            chunk = os.read(self.fd, 1 << 16)
            if not chunk:
                raise AssertionError(f"child {self.child.pid} ended its output (so far: {self.buffer!r})")
            self.buffer += chunk
        line, _, self.buffer = self.buffer.partition(b"\n")
        return line.decode()

    def expect(self, text, timeout=10.0):
        line = self.next(timeout)
        assert line == text, line
        return time.monotonic()

    def outcome(self, timeout=10.0):
        return json.loads(self.next(timeout))

    def quiet_for(self, seconds):
        """True when the child prints nothing for `seconds`."""
        return b"\n" not in self.buffer and not select.select([self.fd], [], [], seconds)[0]


@pytest.fixture
def spawn():
    """Forks a child running an entry of store_readers.py (or of `module`);
    ends what is left of them (and of their own children, by pid) after the
    test."""
    made, pids = [], []

    def start(entry, *args, module="store_readers"):
        child = zygote.fork(module, args, entry=entry, stdout=subprocess.PIPE, stderr=2)
        made.append(child)
        return child, Lines(child)

    start.pids = pids
    yield start
    for pid in [*pids, *(c.pid for c in made)]:
        for sig in (signal.SIGCONT, signal.SIGKILL):
            try:
                os.kill(pid, sig)
            except ProcessLookupError:
                pass
    for child in made:
        child.wait(timeout=30)
        child.stdout.close()


def make(root):
    store_dir = root / "store"
    store_faults.make_store(store_dir)
    return store_dir


def reference(root, *ops):
    """What the store holds after `ops` done one after another, alone."""
    store_dir = make(root)
    for op in ops:
        store_faults.run(op, store_dir)
    return store_readers.loaded(store_dir)


def assert_ok(line, who):
    assert line["who"] == who and line["status"] == "ok", line
    return line["result"] and tuple(line["result"])
