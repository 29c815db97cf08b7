"""The store's writers after a power loss.

One traced run of each operation (tests/store_faults.py, under strace) gives
its file-system calls; tests/power_loss.py builds every state a power loss
could leave at each call under the strict model (durable calls only, plus one
or two pending changes, or one pending write torn). Each state must load as
the store before or after the operation, bit for bit, and running the
operation again must reach the state after it and leave nothing behind.
"""

import os
import shutil
import tempfile
from pathlib import Path

import pytest

import power_loss
import store_faults
import zygote
from test_store_crash import assert_tidy, state, strace_reason

# (operation, whether a store exists before it)
CASES = [("write_full", False), *((op, True) for op in store_faults.OPS)]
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


def traced(root, op, existing):
    """One traced run of a case in `root`: (model of the calls, state
    before, state after)."""
    (root / "run").mkdir(parents=True)
    if existing:
        store_faults.make_store(root / "run" / "store")
    # The model starts from the tree as it is before the run.
    model, old = power_loss.Model(root / "run", str(root)), loaded(root / "run" / "store")
    done = zygote.run_traced("store_faults", [op, root / "run" / "store"], *power_loss.STRACE_ARGS, "-o",
                             str(root / "trace.txt"), cwd=root)
    assert done.returncode == 0, done.stderr.decode()[-2000:]
    for call in power_loss.calls((root / "trace.txt").read_text(), store_faults.MARKER):
        model.feed(*call)
    model.finish()
    return model, old, state(root / "run" / "store")


@pytest.mark.long
@pytest.mark.parametrize("op, existing", CASES, ids=[f"{op}{'' if e else '_new'}" for op, e in CASES])
def test_every_state_a_power_loss_leaves_loads_old_or_new_and_the_rerun_finishes(work_dir, op, existing):
    model, old, new = traced(work_dir / f"{op}-{existing}", op, existing)
    states = model.states()
    checked = states[:: max(1, len(states) // MOST_STATES)]
    failures = []
    for n, (tree, where) in enumerate(checked):
        root = work_dir / f"{op}-{existing}" / "crash" / str(n)
        power_loss.materialize(tree, root)
        store_dir = root / "store"
        try:
            seen = loaded(store_dir)
            if seen not in (old, new[:3]):
                failures.append(f"{where}: loads neither the old nor the new store")
                continue
            store_faults.run(op, store_dir)
            if state(store_dir) != new:
                failures.append(f"{where}: the rerun does not reach the new store")
                continue
            assert_tidy(store_dir)
        except Exception as error:  # a state that cannot be loaded or finished
            failures.append(f"{where}: {type(error).__name__}: {error}")
    assert not failures, f"{len(failures)} of {len(checked)} states ({len(states)} distinct): " + "\n".join(failures[:5])
