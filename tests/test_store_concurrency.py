"""The store beside other processes: readers that load while a writer changes
the store see a whole old or a whole new state, and a second writer is
refused while the first works, leaving one valid state."""

import json
import subprocess
from concurrent.futures import ThreadPoolExecutor

import pytest

import store_faults
import store_readers
import zygote
from store_children import held_at, release, skip_without_holds


def test_readers_beside_a_writer_see_only_whole_states(tmp_path):
    store_dir, stop = tmp_path / "store", tmp_path / "stop"
    steps = store_readers.steps()
    s = store_readers.open_store(store_dir)
    s.write_full(steps[0][1])
    readers = [zygote.fork("store_readers", [store_dir, stop], stdout=subprocess.PIPE, stderr=2) for _ in range(3)]
    try:
        for r in readers:
            assert r.stdout.readline().strip() == b"ready"
        for kind, payload, _ in steps[1:]:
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
