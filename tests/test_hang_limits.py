"""The store tests' time limits (tests/hang_limits.py) in a pytest run of
their own: a wait that runs the SIGALRM handler fails by the signal limit, a
test stuck in native code that never runs it ends its process by the hard
limit with its name on the failure, and xdist does not hand that test to one
new worker after another."""

import os
import re
import signal
import subprocess
import sys
import time
from pathlib import Path

import pytest

TESTS = Path(__file__).resolve().parent
SIGNAL_LIMIT, HARD_LIMIT = 2, 5

# Named as a store test, so that the limits apply.
STUCK = '''
import ctypes
import signal
import time

import pytest


def stuck(library):
    # SIGALRM stays pending: this thread never gets back to the interpreter,
    # where its handler would run.
    signal.pthread_sigmask(signal.SIG_BLOCK, [signal.SIGALRM])
    library.sleep(600)


def test_native_gil_released():
    stuck(ctypes.CDLL(None))


def test_waits():
    time.sleep(600)


def test_quick():
    pass


def test_native_gil_held():
    stuck(ctypes.PyDLL(None))


@pytest.fixture
def stuck_in_teardown():
    yield
    stuck(ctypes.CDLL(None))


def test_native_in_teardown_after_failing(stuck_in_teardown):
    # pytest-timeout stops its timer when the call fails, and pytest's
    # faulthandler plugin stops any pending dump: the teardown has the hard
    # limit only because it is armed again.
    assert False
'''

# In this order under -n 2 the two stuck tests start on different workers at
# different times (the second after test_waits meets the signal limit), so
# that the stacks their hard limits write do not interleave.
UNDER_XDIST = ["test_native_gil_released", "test_waits", "test_quick", "test_native_gil_held"]

# The run gets Python's own SIGINT handler, as from a terminal: started from a
# background job it would inherit SIGINT as ignored, and so would its workers,
# whose execnet ends a test still running at shutdown by a SIGINT to itself.
RUN_PYTEST = """
import signal
import sys
import pytest
signal.signal(signal.SIGINT, signal.default_int_handler)
sys.exit(pytest.main(sys.argv[1:]))
"""


def run_pytest(folder, *args):
    """pytest in the folder alone (its own empty ini, none of this suite's
    options or conftest), with the limits plugin and short limits."""
    (folder / "test_store_stuck.py").write_text(STUCK)
    (folder / "pytest.ini").write_text("[pytest]\n")
    env = {name: value for name, value in os.environ.items() if not name.startswith("PYTEST_")}
    env.update(PYTHONPATH=str(TESTS), COLUMNS="1000", KX_STORE_TEST_LIMITS=f"{SIGNAL_LIMIT},{HARD_LIMIT}")
    command = [sys.executable, "-c", RUN_PYTEST, "-c", str(folder / "pytest.ini"), "--rootdir", str(folder),
               "-p", "hang_limits", "-p", "no:cacheprovider", "-v", "-rA", *args]
    started = time.monotonic()
    child = subprocess.Popen(command, cwd=folder, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             text=True, start_new_session=True)
    try:
        out, err = child.communicate(timeout=120)
    except subprocess.TimeoutExpired:
        os.killpg(child.pid, signal.SIGKILL)
        out, err = child.communicate()
        pytest.fail(f"the run did not end in 120 s\n{out}\n{err}")
    return child.returncode, out, err, time.monotonic() - started


def nodeid(name):
    return f"test_store_stuck.py::{name}"


@pytest.mark.long
def test_under_xdist_a_test_stuck_in_native_code_fails_by_name_and_the_run_goes_on(tmp_path):
    code, out, err, took = run_pytest(tmp_path, "-n", "2", "--dist", "loadgroup", *map(nodeid, UNDER_XDIST))
    report = f"exit {code} after {took:.1f} s\n{out}\n{err}"
    # The short summary: one line for each report, "OUTCOME NODEID - MESSAGE".
    summary = sorted(re.findall(r"^(PASSED|FAILED|ERROR) (\S+)(?: - (.*))?$", out, re.M))

    assert code == 1, report
    assert [line for line in summary if "native" not in line[1]] == [
        ("FAILED", nodeid("test_waits"), f"Failed: Timeout (>{SIGNAL_LIMIT}.0s) from pytest-timeout."),
        ("PASSED", nodeid("test_quick"), "")], report
    for name in ["test_native_gil_released", "test_native_gil_held"]:
        # Its worker ended by the hard limit, its stacks on the run's standard
        # error; the next worker to get the test failed it at once.
        assert re.search(rf"line \d+ in {name}\n", err), report
        reports = [(outcome, message) for outcome, test, message in summary if test == nodeid(name)]
        assert [outcome for outcome, _ in reports] == ["ERROR", "FAILED"], report
        retried, crashed = (message for _, message in reports)
        worker = re.fullmatch(rf"worker '(gw\d+)' crashed while running '{re.escape(nodeid(name))}'", crashed)
        assert worker and retried.startswith(f"Failed: not run again: worker {worker[1]} (pid "), report
    assert out.count("replacing crashed worker") == 2, report


# Each stuck test without xdist, and the frame of it that the stacks show.
STUCK_IN = {
    "test_native_gil_released": "test_native_gil_released",
    "test_native_gil_held": "test_native_gil_held",
    "test_native_in_teardown_after_failing": "stuck_in_teardown",
}


@pytest.mark.long
@pytest.mark.parametrize("stuck", STUCK_IN)
def test_without_xdist_the_hard_limit_ends_the_run_with_the_test_in_its_stacks(tmp_path, stuck):
    code, out, err, took = run_pytest(tmp_path, "-p", "no:xdist", nodeid("test_waits"), nodeid(stuck))
    report = f"exit {code} after {took:.1f} s\n{out}\n{err}"

    assert code == 1, report
    assert f"{nodeid('test_waits')} FAILED" in out, report  # the signal limit, and the run went on
    assert out.rstrip().splitlines()[-1].startswith(nodeid(stuck)), report  # the last test it started
    assert re.search(r"^Timeout \(0:00:0\d.*\)!$", err, re.M), report  # faulthandler's stacks
    assert re.search(rf"line \d+ in {STUCK_IN[stuck]}\n", err), report
