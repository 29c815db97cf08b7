"""Children for the tests of the order in which the store's readers, writers
and forks take their locks (tests/test_store_lock_orders.py), forked from
tests/zygote.py. Like those of store_readers.py, each prints "start" or what
the test needs to know, then a JSON line for each store call (outcome())."""

import contextlib
import os
import threading

import store_faults
import store_readers
from store_readers import loaded, outcome, say, wait_for_file


def widen(s):
    """A rebuild of every file: a stock that no store of store_faults.py
    holds, on the dates after theirs."""
    s.update_tail(store_faults.payload(store_faults.LATER, [*store_faults.CODES, "000009"], 85))


def main(args):
    """[OP or "load", STORE_DIR, RESULT]: one call of the store, its JSON
    line written to the file RESULT (a traced child's stdout is the null
    device). A load is one call, one lock: it chooses its datasets without
    asking for the metadata first."""
    op, store_dir, result = args
    s = store_faults.open_store(store_dir)
    if op == store_faults.LOAD:
        def work():
            return store_readers.loaded_at_once(s)
    else:
        def work():
            store_faults.OPS[op](s)
    with open(result, "w") as out, contextlib.redirect_stdout(out):
        os.write(2, store_faults.MARKER)
        outcome(op, work)


def held_rebuild(args):
    """[STORE_DIR, GATE]: widen(), which says "held" once it holds the
    writers' lock (at its first fill of a new cell) and goes on once the file
    GATE exists."""
    store_dir, gate = args

    class Held(store_faults.BinaryPreparedDataStore):
        held = False

        def _missing_value_for_dtype(self, dtype):
            if not self.held:
                self.held = True
                print("held", flush=True)
                wait_for_file(gate)
            return super()._missing_value_for_dtype(dtype)

    s = Held(store_dir, component_names=[])
    print("start", flush=True)
    outcome("rebuild", lambda: widen(s))


def fork_beside_open(args):
    """[STORE_DIR, GO]: another thread says its id ("thread", "tid"), waits
    for the file GO and loads the store. Once that thread is held at an
    openat (the test's strace holds it there), the main thread says
    "forking" and forks a child that says "forked" and loads the store; the
    parent says the child's pid ("parent", "child") and ends after its
    thread's load."""
    store_dir, go = args
    s = store_faults.open_store(store_dir)
    said = threading.Event()

    def load():
        say({"who": "thread", "tid": threading.get_native_id()})
        said.set()
        wait_for_file(go)
        outcome("thread load", lambda: loaded(store_dir, s))

    thread = threading.Thread(target=load)
    thread.start()
    said.wait()
    store_readers.wait_at_call(thread.native_id, "openat")
    say({"who": "forking"})
    pid = os.fork()
    if pid == 0:
        try:
            say({"who": "forked", "pid": os.getpid()})
            outcome("load", lambda: loaded(store_dir))
        finally:
            os._exit(0)
    say({"who": "parent", "child": pid})
    thread.join()
