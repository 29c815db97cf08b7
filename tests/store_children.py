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

NO_STRACE = "strace is not installed (tools/setup.sh installs it where apt-get is available)"
needs_strace = pytest.mark.skipif(not os.path.exists(store_readers.STRACE), reason=NO_STRACE)

# strace's delay at a held call: far longer than any test waits for it, so
# that only release() ends it (a child that hangs past it fails its test).
HELD_US = 60_000_000


def skip_without_holds():
    """Skip the test where strace cannot hold a forked child at a call until
    the test lets it go: strace is missing, or may not attach here (strace
    that starts the child itself would kill it as it ends)."""
    if not os.path.exists(store_readers.STRACE):
        pytest.skip(NO_STRACE)
    problem = zygote.attach_problem()
    if problem is not None:
        pytest.skip(f"strace cannot attach to a running process here: {problem}")


def held_at(module, args, kind, n, delay="delay_enter"):
    """`module`.main(`args`) in a forked child under strace, held before or
    after (`delay`) its `n`-th `kind` call until release(run.tracer);
    returned once it sits there. The child writes store_faults.MARKER to its
    stderr as it starts its work."""
    skip_without_holds()
    run = zygote.traced(module, args, "-o", "/dev/null", "-e", f"trace={kind}",
                        "-e", f"inject={kind}:{delay}={HELD_US}:when={n}")
    assert store_faults.MARKER in iter(run.stderr.readline, b"")
    store_readers.wait_at_call(run.child.pid, kind)
    return run


def release(tracer):
    """Let the call that `tracer` (strace) holds go on: strace detaches as it
    ends. The time right before; nothing happens when it has ended already."""
    before = time.monotonic()
    if tracer.poll() is None:
        tracer.terminate()
    tracer.wait(timeout=30)
    return before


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
