"""Time limits of the store's tests (a pytest plugin; tests/conftest.py loads it).

The store's tests hold processes at system calls and wait on locks that other
processes hold: a lock that never frees would stall the suite with no name on
it. Each `tests/test_store_*.py` test therefore has two limits, both counted
from the start of its setup:

- The signal limit, 90 s (pytest-timeout's signal method): SIGALRM raises in
  the test, which fails with pytest-timeout's "Timeout", and the worker goes
  on. That is some six times the longest store test on a quiet machine, so
  that one running beside two other suites, in the sanitizer's build, still
  fits. The store lock's waits act on it: between short sleeps they take the
  GIL and call PyErr_CheckSignals (cpp/bind/common/store_lock.h), which runs
  the handler. (pytest-timeout's thread method would end the worker instead,
  as the hard limit does.)
- The hard limit, 20 s later: faulthandler's watchdog, a C thread that needs
  no GIL, writes the stacks of all threads to the real standard error and
  ends the process. It catches what the signal cannot: a thread spinning or
  blocked in native code that never gets back to the interpreter, where the
  handler would run, with the GIL released or held. Under xdist the
  controller then fails the test by name ("worker 'gw3' crashed while running
  '<test>'") and starts a new worker, and the test is not run again (see
  _Record); without xdist the run ends there, the test's frames in the
  stacks. pytest-timeout stops its timer once a phase has failed, so the
  teardown after a failure has this limit only.

A wait the store does not make itself (a child's lock, a pipe) still belongs
in a child process that the test waits for with a deadline of its own
(tests/test_store_live.py): that fails the one test, where the hard limit
costs a worker and leaves less to read.

KX_STORE_TEST_LIMITS="SIGNAL,HARD" sets the two limits in seconds (HARD past
SIGNAL), e.g. for a slower build; tests/test_hang_limits.py shortens them to
see both act.
"""

import errno
import faulthandler
import fcntl
import hashlib
import json
import os
import shutil
import tempfile
import time

import pytest
from pytest_timeout import is_debugging

STORE_TEST_LIMIT = 90.0
HARD_LIMIT = STORE_TEST_LIMIT + 20.0
LIMITS_VARIABLE = "KX_STORE_TEST_LIMITS"

# The folder of the run's records (see _Record), made by the controller for
# its workers.
_RECORDS_KEY = "kx_hang_records"

_hard_limit_key = pytest.StashKey[float]()
_deadline_key = pytest.StashKey[float]()
_record_key = pytest.StashKey["_Record"]()

_limits = (STORE_TEST_LIMIT, HARD_LIMIT)
_stderr_fd: int | None = None  # the real standard error, for the stacks
_records: str | None = None  # the controller's records folder


def _read_limits():
    text = os.environ.get(LIMITS_VARIABLE, "").strip()
    if not text:
        return STORE_TEST_LIMIT, HARD_LIMIT
    try:
        signal_limit, hard_limit = (float(part) for part in text.split(","))
    except ValueError:
        signal_limit = hard_limit = 0.0
    if not 0 < signal_limit < hard_limit:
        raise pytest.UsageError(f"{LIMITS_VARIABLE}={text!r}: expected SIGNAL,HARD in seconds, 0 < SIGNAL < HARD")
    return signal_limit, hard_limit


def pytest_configure(config):
    global _limits
    _limits = _read_limits()


def pytest_collection_modifyitems(items):
    signal_limit, hard_limit = _limits
    for item in items:
        if not item.path.name.startswith("test_store_"):
            continue
        own = item.get_closest_marker("timeout")
        if own is None:
            item.add_marker(pytest.mark.timeout(signal_limit, method="signal"))
            item.stash[_hard_limit_key] = hard_limit
            continue
        # A test that sets its own limit moves the hard one with it (none
        # where it turns the limit off).
        seconds = own.kwargs.get("timeout", own.args[0] if own.args else None)
        if isinstance(seconds, (int, float)) and seconds > 0:
            item.stash[_hard_limit_key] = seconds + hard_limit - signal_limit


def _real_stderr(config):
    """A copy of file descriptor 2 taken while pytest's capture is off: during
    a test fd 2 is pytest's capture file, which dies with the process."""
    global _stderr_fd
    if _stderr_fd is None:
        with config.pluginmanager.getplugin("capturemanager").global_and_fixture_disabled():
            _stderr_fd = os.dup(2)
    return _stderr_fd


def _arm(item):
    """(Re)arm the hard limit for the rest of the test's time. pytest's own
    faulthandler plugin cancels any pending dump when a phase fails (in
    pytest_exception_interact) or a debugger starts: the teardown arms it
    again."""
    deadline = item.stash.get(_deadline_key, None)
    if deadline is None or is_debugging():
        return
    left = max(deadline - time.monotonic(), 0.01)
    faulthandler.dump_traceback_later(left, exit=True, file=_real_stderr(item.config))


class _Record:
    """Under xdist, a file in the run's records folder for each test that runs
    under the hard limit, locked while it runs. With `--dist loadgroup`
    (LoadScopeScheduling.remove_node) xdist puts the test a worker died in
    back in the queue, so a test hung in native code would go to each new
    worker in turn, end it too, until xdist stops replacing workers. A record
    that is free to lock but not empty was left by a worker that died in the
    test: the test fails at once instead of running again. The lock (fcntl's,
    which a forked child does not inherit) tells a dead worker from one that
    runs the same test now, as with --keep-duplicates; the kernel drops it
    when the process ends."""

    def __init__(self, folder, nodeid, workerid):
        name = hashlib.sha256(nodeid.encode()).hexdigest()[:32]
        self.path = os.path.join(folder, name)
        self.fd = os.open(self.path, os.O_RDWR | os.O_CREAT | os.O_CLOEXEC, 0o600)
        self.earlier = None
        if not self._lock():
            os.close(self.fd)
            self.fd = None
            return
        left = os.read(self.fd, 65536)
        if left:
            self.earlier = json.loads(left)
            return
        os.write(self.fd, json.dumps({"worker": workerid, "pid": os.getpid()}).encode())

    def _lock(self):
        # A worker that has just died may hold the lock a moment longer: the
        # kernel may close its pipe to the controller, which then hands the
        # test on, before it closes this file.
        for _ in range(20):
            try:
                fcntl.lockf(self.fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
                return True
            except OSError as error:
                if error.errno not in (errno.EAGAIN, errno.EACCES):
                    raise
            time.sleep(0.05)
        return False

    def close(self):
        """The test ended in this process: no record is left. A record one
        died in stays, for the rest of the run."""
        if self.fd is None:
            return
        if self.earlier is None:
            # Emptied before it is removed: a worker that opened it just now
            # finds it empty once the lock frees.
            os.ftruncate(self.fd, 0)
            os.unlink(self.path)
        os.close(self.fd)
        self.fd = None


@pytest.hookimpl(wrapper=True)
def pytest_runtest_protocol(item, nextitem):
    hard_limit = item.stash.get(_hard_limit_key, None)
    if hard_limit is None:
        return (yield)
    folder = getattr(item.config, "workerinput", {}).get(_RECORDS_KEY)
    record = None
    if folder is not None:
        record = _Record(folder, item.nodeid, item.config.workerinput["workerid"])
        item.stash[_record_key] = record
    item.stash[_deadline_key] = time.monotonic() + hard_limit
    _arm(item)
    try:
        return (yield)
    finally:
        del item.stash[_deadline_key]
        faulthandler.cancel_dump_traceback_later()
        if record is not None:
            record.close()


@pytest.hookimpl(tryfirst=True)
def pytest_runtest_setup(item):
    record = item.stash.get(_record_key, None)
    if record is not None and record.earlier is not None:
        earlier = record.earlier
        pytest.fail(
            f"not run again: worker {earlier['worker']} (pid {earlier['pid']}) ended while running it, "
            f"hung in native code past the hard limit ({item.stash[_hard_limit_key]:g} s) or crashed; "
            "the stacks of its threads are in the run's standard error",
            pytrace=False,
        )


@pytest.hookimpl(tryfirst=True)
def pytest_runtest_teardown(item):
    _arm(item)


def pytest_enter_pdb():
    # Someone is debugging: no limit ends the process under them (nor is
    # armed again: pytest-timeout's is_debugging() stays true).
    faulthandler.cancel_dump_traceback_later()


@pytest.hookimpl(optionalhook=True)
def pytest_configure_node(node):
    """In the xdist controller: one records folder for the run, shared by its
    workers (new ones included). `--dist each` runs every test on every
    worker and never hands a test on: it needs none."""
    global _records
    if node.config.getoption("dist") == "each":
        return
    if _records is None:
        _records = tempfile.mkdtemp(prefix="kx-hang-records-")
    node.workerinput[_RECORDS_KEY] = _records


def pytest_unconfigure(config):
    global _stderr_fd, _records
    faulthandler.cancel_dump_traceback_later()
    if _stderr_fd is not None:
        os.close(_stderr_fd)
        _stderr_fd = None
    if _records is not None:
        shutil.rmtree(_records, ignore_errors=True)
        _records = None
