"""The store beside other processes: readers that load while a writer changes
the store see a whole old or a whole new state, and a second writer is
refused while the first works, leaving one valid state."""

import json
import os
import shutil
import subprocess
import tempfile
import time
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import pytest

import store_faults
import store_readers
import zygote
from mounts import mounts  # noqa: F401 -- a fixture
from store_children import held_at, release, skip_without_holds


# Where the store lies: a folder of its own, or the lower layer of an
# overlay (a store that came inside a container image), whose directory
# cannot be renamed, so that a full write publishes inside it.
@pytest.mark.parametrize("where", ["folder", pytest.param("overlay", marks=pytest.mark.long)])
def test_readers_beside_a_writer_see_only_whole_states(tmp_path, request, where):
    store_dir, stop = tmp_path / "lower" / "store", tmp_path / "stop"
    steps = store_readers.steps()
    store_readers.open_store(store_dir).write_full(steps[0][1])
    if where == "overlay":
        store_dir = request.getfixturevalue("mounts").overlay(store_dir.parent, tmp_path / "overlay") / "store"
    s = store_readers.open_store(store_dir)
    writes = steps[1:]
    if where == "overlay":
        # Its full writes, which move the files into place one by one, again.
        writes += [step for step in steps if step[0] == "full"] * 3
    readers = [zygote.fork("store_readers", [store_dir, stop], stdout=subprocess.PIPE, stderr=2) for _ in range(3)]
    try:
        for r in readers:
            assert r.stdout.readline().strip() == b"ready"
        for kind, payload, _ in writes:
            if kind == "full":
                s.write_full(payload)
            else:
                assert s.update_tail(payload) is True
    finally:
        stop.touch()
        reports = [json.loads(r.communicate(timeout=60)[0].splitlines()[-1]) for r in readers]
    bad = [what for report in reports for what in report["bad"]]
    seen = {int(i) for report in reports for i in report["seen"]}
    loads = sum(n for report in reports for n in report["seen"].values()) + len(bad)
    assert not bad, f"{len(bad)} of {loads} loads: {bad[:5]}"
    # The loads overlapped the writes: they met several states.
    assert len(seen) >= 3, seen
    assert store_readers.digest(s.load(mmap=False)["data"]) == store_readers.digest(steps[-1][2])


NOBODY = 65534
SHARED = 64123  # a group that only the reader belongs to
# Readers that may read the store but not write it: (the store directory's
# mode, its files' mode, the writer's umask, the store's group, the reader's
# groups, whether every open of the undo journal is refused to the reader,
# as to one that may not read a live writer's journal).
MAY_NOT_WRITE = {
    "another user": (0o755, 0o644, 0o022, None, "", False),
    "a member of the store's group": (0o2750, 0o640, 0o027, SHARED, str(SHARED), False),
    "another user who may not open the journal": (0o755, 0o644, 0o022, None, "", True),
}


def wait_for_line(path, text, timeout=60.0):
    deadline = time.monotonic() + timeout
    while text not in (path.read_text() if path.exists() else ""):
        assert time.monotonic() < deadline, f"no {text!r} in {path} within {timeout} s"
        time.sleep(0.01)


@pytest.mark.long
@pytest.mark.parametrize("who", list(MAY_NOT_WRITE))
def test_a_reader_that_may_not_write_sees_whole_states_beside_top_ups(who):
    if os.geteuid() != 0:
        pytest.skip("needs root, to read the store as another user")
    dir_mode, file_mode, umask, group, groups, no_journal = MAY_NOT_WRITE[who]
    if no_journal:
        skip_without_holds()
    cycles = 20
    steps = store_readers.steps(cycles, store_readers.TOP_UPS)
    root = Path(tempfile.mkdtemp(prefix="kx-readers-"))
    try:
        os.chmod(root, 0o711)
        store_dir, stop, report = root / "store", root / "stop", root / "report"
        s = store_readers.open_store(store_dir)
        s.write_full(steps[0][1])
        # A store shared with a group: every file of it that group's, and
        # what the writer creates later too (the set-group-ID directory).
        for path in store_dir.iterdir():
            os.chown(path, -1, -1 if group is None else group)
            os.chmod(path, file_mode)
        os.chown(store_dir, -1, -1 if group is None else group)
        os.chmod(store_dir, dir_mode)
        args = ["as", NOBODY, NOBODY, groups, store_dir, stop, cycles, report]
        if no_journal:
            reader = zygote.traced("store_readers", args, "-o", "/dev/null", "-P", store_dir / "update.journal",
                                   "-e", "trace=openat,open", "-e", "inject=openat,open:error=EACCES", stderr=None)
        else:
            reader = zygote.fork("store_readers", args)
        try:
            wait_for_line(report, "ready")
            old_umask = os.umask(umask)
            try:
                for _, payload, _ in steps[1:]:
                    assert s.update_tail(payload) is True
            finally:
                os.umask(old_umask)
        finally:
            stop.touch()
            assert reader.wait(timeout=60) == 0
        said = json.loads(report.read_text().splitlines()[-1])
        loads = sum(said["seen"].values()) + len(said["bad"])
        assert not said["bad"], f"{len(said['bad'])} of {loads} loads: {said['bad'][:3]}"
        assert len(said["seen"]) >= 3, said["seen"]
    finally:
        shutil.rmtree(root)


# The first writer is held at one call of its change (strace holds it until
# the second has tried its own change).
HELD = [
    ("append", "fsync", 0, "overwrite_last"),          # data written, not yet committed
    ("overwrite_last", "pwrite64", -1, "write_full"),  # live rows being overwritten
    ("rebuild", "rename", 1, "add_components"),        # between the renames of a rebuild
    ("write_full", "renameat2", 0, "append"),          # the directories being swapped
    ("add_components", "rename", 0, "rebuild"),        # new files written, metadata not yet
]


def second_writer_beside_a_held_one(root, first, kind, pick, second):
    stores = {}
    for name in ("count", "alone", "held"):
        stores[name] = root / name / "store"
        store_faults.make_store(stores[name])
    n = store_readers.call_after_start(first, stores["count"], kind, pick, root / "trace")
    store_faults.run(first, stores["alone"])
    held = held_at("store_faults", [first, stores["held"]], kind, n)
    try:
        with pytest.raises(BlockingIOError) as refused:
            store_faults.run(second, stores["held"])
        assert str(stores["held"]) in str(refused.value) and "另一个进程正在修改该存储目录" in str(refused.value)
    finally:
        release(held.tracer)
        assert held.wait(timeout=60) == 0, held.messages()
    # The first writer's change stands whole, and the store takes the next one.
    assert store_readers.loaded(stores["held"]) == store_readers.loaded(stores["alone"])
    store_faults.run(second, stores["held"])
    store_faults.run(second, stores["alone"])
    assert store_readers.loaded(stores["held"]) == store_readers.loaded(stores["alone"])


@pytest.mark.long
def test_a_second_writer_is_refused_and_the_first_ends_whole(tmp_path):
    skip_without_holds()
    with ThreadPoolExecutor(len(HELD)) as pool:
        runs = {case: pool.submit(second_writer_beside_a_held_one, tmp_path / str(i), *case)
                for i, case in enumerate(HELD)}
    for case, run in runs.items():
        try:
            run.result()
        except BaseException as e:
            raise AssertionError(f"first writer {case[0]} held at {case[1]}[{case[2]}], then {case[3]}") from e



@pytest.mark.long
def test_a_store_set_aside_by_a_writer_at_work_is_not_put_back(tmp_path):
    # Where directories cannot be exchanged, a full write moves the live store
    # aside before it moves the new one in. While a writer holds the store set
    # aside (here: a held append to it), a load finds no store instead of
    # moving it back under the writer's feet.
    skip_without_holds()
    store_dir, aside, count = tmp_path / "store", tmp_path / "store.bak_1700000000000", tmp_path / "count" / "store"
    for path in (aside, count):
        store_faults.make_store(path)
    # The write records the name it moves the store to before it moves it;
    # that fallback cannot be forced here, so the record is made by hand.
    (tmp_path / "store.names").write_bytes(
        b"KXNAMES1Cstore.tmp_1700000000000\0Cstore.bak_1700000000000\0Astore.bak_1700000000000\0")
    n = store_readers.call_after_start("append", count, "fsync", 0, tmp_path / "trace")
    held = held_at("store_faults", ["append", aside], "fsync", n)
    try:
        with pytest.raises(FileNotFoundError, match="未找到准备数据元信息"):
            store_faults.open_store(store_dir).load()
        assert not store_dir.exists()
    finally:
        release(held.tracer)
        assert held.wait(timeout=60) == 0, held.messages()
    # With the writer gone it is a killed write's leftover and goes back.
    assert store_readers.loaded(store_dir) == store_readers.loaded(count)
