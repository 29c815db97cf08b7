"""The benchmark package's unpack as a writer of the store directory: a
kill at any moment of it, a write that fails and a load beside it meet the
old package or the new one, whole; other writers of the store never mix with
it. The update happens inside the directory: nothing is ever written beside
it."""

import collections
import errno
import json
import os
import shutil
import signal
import subprocess
import tempfile
import zipfile
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import pytest

import pkg_faults
import power_loss
import store_faults
import store_readers
from archives import bad_checksum_zip
from kestrix.backtest._pkg import _extract_zip, flatten_single_subdir
from kestrix.exceptions import KestrixError
from mounts import is_mount_point, mounts  # noqa: F401 -- a fixture
from store_children import BUSY, assert_ok, held_at, needs_strace, release, spawn  # noqa: F401 -- spawn: a fixture
from test_pkg_extract import DAMAGED, build, entries, give_to_nobody, snapshot
from test_store_crash import child, kill_points, state, strace_reason
from test_store_live import KILLED, killed_writer
from test_store_power_loss import chosen, trace, work_dir  # noqa: F401 -- work_dir: a fixture


@pytest.fixture(scope="module")
def template(tmp_path_factory):
    """The store directory (the old package and the user's file), the new
    package's archive, and what the store holds before and after the
    unpack: (files, load)."""
    reason = strace_reason()
    if reason:
        pytest.skip(reason)
    root = tmp_path_factory.mktemp("package")
    store_dir, archive = pkg_faults.make_packages(root / "template")
    after = root / "after" / "store"
    shutil.copytree(store_dir, after, symlinks=True)
    _extract_zip(archive, after)
    return root, store_dir, archive, (snapshot(store_dir), state(store_dir)), (snapshot(after), state(after))


# Calls that can fail for want of space: a rename too, where the directory
# needs another block.
WRITING = {"write", "pwrite64", "fallocate", "mkdir", "fsync", "fdatasync", "rename"}
# Names the store keeps for itself: what a killed or failed update may
# leave, and the next writer removes.
OWN = ("update.names", "update.moves", "update.journal", "update.build_")


def package_files(store_dir):
    """snapshot() without the store's own names."""
    return {name: data for name, data in snapshot(store_dir).items() if not name.startswith(OWN)}


def injected(op, runs):
    """For each (kind, N, fault, store directory) of `runs`, pkg_faults' `op`
    on that directory in a child with `fault` injected at its N-th call of
    that kind, side by side: the children's results."""

    def one(run):
        kind, n, fault, store_dir = run
        return child(op, store_dir, "-o", "/dev/null", "-e", f"inject={kind}:{fault}:when={n}", module="pkg_faults")

    with ThreadPoolExecutor(6) as pool:
        return list(pool.map(one, runs))


def in_one_folder(archive):
    """The archive of the same package packed in one folder (pkg_faults)."""
    return archive.with_name(archive.name.replace(".zip", "-in-folder.zip"))


# What is injected, into which calls (None: every call the unpack makes),
# whether the package directory is a mount point and whether the package is
# packed in one folder. Errors are given in turn, one to a call.
FAULTS = {
    "kill": (["signal=KILL"], None, False, False),
    "kill, the package directory a mount point": (["signal=KILL"], None, True, False),
    "no space": (["error=ENOSPC"], WRITING, False, False),
    # A move that fails midway: the update has begun, and the next load
    # finishes it.
    "a move fails": (["error=EDQUOT", "error=EIO"], {"rename"}, False, False),
    "kill, a package in one folder": (["signal=KILL"], None, False, True),
}


@pytest.mark.long
@pytest.mark.parametrize(("faults", "calls", "mounted", "packed"), FAULTS.values(), ids=FAULTS)
def test_a_kill_or_a_failed_write_in_the_unpack_leaves_the_old_package_or_the_new(template, faults, calls, mounted,
                                                                                  packed, request):
    root, store_template, archive, old, new = template
    if packed:  # its files land at the top, as the flat package's do
        archive = in_one_folder(archive)
    work = root / request.node.callspec.id
    mounted_at = request.getfixturevalue("mounts").tmpfs if mounted else os.makedirs
    fresh = iter(range(10**6))

    def copy():
        target = work / str(next(fresh)) / "store"
        mounted_at(target)
        shutil.copytree(store_template, target, symlinks=True, dirs_exist_ok=True)
        return target

    points = kill_points(str(archive), copy(), work / "trace.txt", module="pkg_faults", spread=4)
    if packed:  # at every move: the later half of the renames (the lift's own, in the build, come first)
        every = kill_points(str(archive), copy(), work / "every.txt", module="pkg_faults", spread=10**6)
        renames = [(kind, n) for kind, n in every if kind.startswith("rename")]
        points = sorted(set(points) | set(renames[len(renames) // 2:]))
    points = [(kind, n) for kind, n in points if calls is None or kind in calls]
    runs = [(kind, n, faults[i % len(faults)], copy()) for i, (kind, n) in enumerate(points)]
    killing = faults == ["signal=KILL"]
    results = injected(str(archive), runs)
    outcomes = collections.Counter()
    for (kind, n, fault, store_dir), done in zip(runs, results):
        where = f"{fault} at {kind} #{n}"
        assert done.returncode in ((0, -9) if killing else (0, 1)), f"{where}: {done.stderr.decode()[-2000:]}"
        if done.returncode == 1 and not (store_dir / "update.moves").exists() and package_files(store_dir) == old[0]:
            # A write that failed before the moves took its build away (and
            # its record, unless the failed call was the one that makes the
            # removal durable). One that failed once they had begun leaves
            # them, and its record of them, to the load below.
            assert set(snapshot(store_dir)) - set(old[0]) <= {"update.names"}, where
        # Nothing is ever written beside the package directory.
        assert os.listdir(store_dir.parent) == ["store"], where
        outcomes["killed in the moves, its record left"] += (store_dir / "update.moves").exists()
        # A load finishes the moves a kill cut short, and reads the old
        # package or the new one, as the files are byte for byte.
        loaded = state(store_dir, lock_timeout=0)
        seen = package_files(store_dir)
        assert (seen, loaded) in (old, new), where
        outcomes["old" if seen == old[0] else "new"] += 1
        if kind == "rename":  # every rename of the unpack is one of its moves
            outcomes["cut short in the moves"] += done.returncode != 0
        # The next writer removes what the update left (its build folder):
        # a top-up finds no file of the package with a second name.
        store_faults.run("overwrite_last", store_dir)
        assert not [name for name in os.listdir(store_dir) if name.startswith(OWN)], where
        # The next download's unpack leaves the new package and nothing else.
        _extract_zip(archive, store_dir)
        assert snapshot(store_dir) == new[0], where
        assert os.path.ismount(store_dir) == mounted, where
    # Once the moves have begun the update ends in the new package.
    assert outcomes["new"] and (outcomes["old"] or calls == {"rename"}), outcomes
    if killing or calls == {"rename"}:
        assert outcomes["cut short in the moves"] >= 3, outcomes
    if packed:  # a kill at each move of a file into place
        files = [name for name in zipfile.ZipFile(archive).namelist() if not name.endswith("/")]
        assert outcomes["killed in the moves, its record left"] >= len(files), outcomes


@pytest.mark.long
@pytest.mark.parametrize("packed", [False, True], ids=["flat", "packed in one folder"])
def test_a_load_beside_updates_reads_the_old_package_or_the_new(tmp_path, spawn, packed):  # noqa: F811
    store_dir, new_archive = pkg_faults.make_packages(tmp_path)
    packages = [new_archive, tmp_path / "old.zip"]
    if packed:
        packages = [in_one_folder(p) for p in packages]
    new_archive = packages[0]
    beside = sorted(os.listdir(tmp_path))
    known = [json.dumps(store_readers.loaded(store_dir))]
    _extract_zip(new_archive, store_dir)
    known.insert(0, json.dumps(store_readers.loaded(store_dir)))
    assert known[0] != known[1]
    stop = tmp_path / "stop"

    _, said = spawn("read_loop", str(store_dir), str(stop), module="pkg_faults")
    said.expect("ready", timeout=30)
    for i in range(30):
        _extract_zip(packages[i % 2], store_dir)
    stop.touch()
    seen = json.loads(said.next(timeout=60))

    assert seen["bad"] == []
    assert set(seen["seen"]) == set(known), seen["seen"]  # both, and nothing else
    assert sorted(os.listdir(tmp_path)) == sorted([*beside, "stop"])


@needs_strace
@pytest.mark.parametrize("op", list(KILLED))
def test_a_change_a_killed_writer_left_is_undone_first_and_never_reaches_the_package(tmp_path, op):
    store_dir, _ = killed_writer(tmp_path, op, *KILLED[op])
    _, archive = pkg_faults.make_packages(tmp_path / "package")
    reference = tmp_path / "reference" / "store"
    reference.mkdir(parents=True)
    _extract_zip(archive, reference)

    _extract_zip(archive, store_dir)

    assert store_readers.loaded(store_dir) == store_readers.loaded(reference)
    # The next writer of the store removes what the killed one left, and
    # nothing of the package's.
    for s in (store_dir, reference):
        store_faults.run("append", s)
    assert store_readers.loaded(store_dir) == store_readers.loaded(reference)
    assert sorted(os.listdir(store_dir)) == sorted(os.listdir(reference))


def killed_in_the_moves(root):
    """A package directory (root/"store", the old package) whose update to
    root/"new.zip" was killed in the middle of its moves, and what it holds
    once the update is finished: (store directory, archive, state, files)."""
    store_dir, archive = pkg_faults.make_packages(root)
    count = root / "count" / "store"
    shutil.copytree(store_dir, count)
    points = kill_points(str(archive), count, root / "trace.txt", module="pkg_faults")
    moves = sorted(n for kind, n in points if kind == "rename")
    done = child(str(archive), store_dir, "-o", "/dev/null", "-e",
                 f"inject=rename:signal=KILL:when={moves[len(moves) // 2]}", module="pkg_faults")
    assert done.returncode == -9, done.stderr.decode()[-2000:]
    assert (store_dir / "update.moves").exists()
    return store_dir, archive, state(count), snapshot(count)


# A load that may not write the store beside an update cut short in its moves:
# the user nobody in a directory of root's (it may not even read the record of
# moves), nobody in a read-only directory of its own, root on a read-only
# mount. Each is refused at once, long before its lock_timeout, naming the
# store directory: (the loading child of store_readers.py, the error's type
# and errno).
MAY_NOT_WRITE = {
    "another user's directory": ("attempt_as_nobody", "PermissionError", errno.EACCES),
    "its own read-only directory": ("attempt_as_nobody", "PermissionError", errno.EACCES),
    "a read-only mount": ("attempt", "OSError", errno.EROFS),
}


@needs_strace
@pytest.mark.parametrize(("loader", "error", "code"), MAY_NOT_WRITE.values(), ids=MAY_NOT_WRITE)
def test_an_update_killed_in_its_moves_is_finished_by_the_next_writer_and_refused_to_a_load_that_may_not_write(
        spawn, request, loader, error, code):  # noqa: F811
    if os.geteuid() != 0:
        pytest.skip("needs root, to load the store as a user who may not write it")
    where = request.node.callspec.id
    made = request.getfixturevalue("mounts") if where == "a read-only mount" else None
    root = Path(tempfile.mkdtemp(prefix="kx-pkg-"))
    try:
        os.chmod(root, 0o711)
        store_dir, archive, new_state, new_files = killed_in_the_moves(root)
        # The next update finishes the killed one first.
        again = shutil.copytree(store_dir, root / "again" / "store", symlinks=True)
        _extract_zip(archive, again)
        assert snapshot(again) == new_files
        store_dir.chmod(0o755)
        if made:
            store_dir = shutil.copytree(store_dir, made.tmpfs(root / "mount") / "store", symlinks=True)
            made.remount(root / "mount", "ro")
        elif where == "its own read-only directory":
            give_to_nobody(store_dir)
            store_dir.chmod(0o555)
        process, said = spawn(loader, "load", store_dir, 2.0)
        said.expect("start")
        line = said.outcome()
        assert (line["status"], line["errno"], line["filename"]) == (error, code, str(store_dir)), line
        assert "尚未完成的数据包更新" in line["message"], line
        assert process.wait(timeout=20) == 0
        # A load that may write finishes the update.
        if made:
            made.remount(root / "mount", "rw")
        store_dir.chmod(0o755)
        assert state(store_dir) == new_state
        assert snapshot(store_dir) == new_files
    finally:
        if made:
            made.undo()
        shutil.rmtree(root)


@needs_strace
def test_a_load_that_finishes_a_killed_update_keeps_an_update_that_starts_meanwhile_waiting(tmp_path, spawn):  # noqa: F811
    store_dir, _, _, _ = killed_in_the_moves(tmp_path)
    # The load held at its first move, counted on a copy (which it finishes).
    finished = shutil.copytree(store_dir, tmp_path / "finished" / "store", symlinks=True)
    n = store_readers.call_after_start(store_faults.LOAD, finished, "rename", 0, tmp_path / "load-trace.txt")
    load = held_at("store_faults", [store_faults.LOAD, store_dir], "rename", n)
    try:
        # An update (to the old package) that starts meanwhile waits for the
        # load's recovery, which holds the writers' lock, instead of finishing
        # or removing what the load is finishing, or the load removing its
        # build.
        update, _ = spawn("main", tmp_path / "old.zip", store_dir, module="pkg_faults")
        try:
            store_readers.wait_until_waiting(update.pid)
        except AssertionError as error:
            raise AssertionError(f"the update went on beside the load's recovery: {error}") from None
    finally:
        release(load.tracer)
    assert load.wait(timeout=60) == 0, load.messages()
    assert update.wait(timeout=60) == 0
    _extract_zip(tmp_path / "old.zip", finished)
    assert snapshot(store_dir) == snapshot(finished)
    assert state(store_dir) == state(finished)


@needs_strace
def test_a_first_unpack_killed_in_its_moves_is_finished_before_the_next_update(tmp_path):
    # The directory holds no metadata.pkl yet: the next update finishes the
    # killed one all the same before anything else, so a damaged package
    # after it leaves the first package whole.
    _, archive = pkg_faults.make_packages(tmp_path)
    store_dir, whole = tmp_path / "first" / "store", tmp_path / "whole" / "store"
    for path in (store_dir, whole):
        path.mkdir(parents=True)
    points = kill_points(str(archive), whole, tmp_path / "trace.txt", module="pkg_faults")
    first_move = min(n for kind, n in points if kind == "rename")
    done = child(str(archive), store_dir, "-o", "/dev/null", "-e", f"inject=rename:signal=KILL:when={first_move}",
                 module="pkg_faults")
    assert done.returncode == -signal.SIGKILL, done.stderr.decode()[-2000:]
    assert (store_dir / "update.moves").exists() and not (store_dir / "metadata.pkl").exists()
    with zipfile.ZipFile(archive) as opened:
        largest = max(opened.infolist(), key=lambda info: info.file_size).filename
    damaged = tmp_path / "damaged.zip"
    damaged.write_bytes(bad_checksum_zip(archive.read_bytes(), largest))

    with pytest.raises(KestrixError) as info:
        _extract_zip(damaged, store_dir)

    assert str(info.value) == DAMAGED
    assert snapshot(store_dir) == snapshot(whole)
    assert state(store_dir) == state(whole)


# A mount in the build folder of an update given up before its moves (killed
# as it unpacks): inside the folder, or at the folder itself.
@pytest.mark.parametrize("inside", [True, False], ids=["inside the build folder", "at the build folder"])
@pytest.mark.parametrize("writer", ["unpack", "append"])
def test_the_build_folder_of_a_given_up_update_is_never_removed_across_a_mount(tmp_path, spawn, packages, mounts,  # noqa: F811
                                                                               writer, inside):
    copy, archive = packages
    store_dir = copy(tmp_path / "store")
    old = store_readers.loaded(store_dir)
    process, said = spawn("held", "unpack", store_dir, archive, tmp_path / "gate", module="pkg_faults")
    said.expect("start")
    said.expect("held", timeout=30)
    process.kill()
    assert process.wait(timeout=20) == -signal.SIGKILL
    [folder] = [path for path in store_dir.iterdir() if path.name.startswith("update.build_")]
    mine = tmp_path / "mine"
    build(mine, ["deep/", "deep/a.txt", "b.txt"])
    mounted = mounts.bind(mine, folder / "mine" if inside else folder)
    before = entries(mine)

    # The next writer, which removes what the given-up update left, refuses
    # instead, naming the mount, and changes nothing.
    with pytest.raises(OSError) as refused:
        pkg_faults.change(writer, store_dir, archive)
    assert (refused.value.errno, refused.value.filename) == (errno.EXDEV, str(mounted))
    assert is_mount_point(mounted) and entries(mine) == before
    assert store_readers.loaded(store_dir) == old
    # Unmounted, the folder goes.
    mounts.undo()
    pkg_faults.change(writer, store_dir, archive)
    assert not [name for name in os.listdir(store_dir) if name.startswith(OWN)]


def laid_out(states, run):
    """The chosen power-loss states, each laid out beside `run` as a store
    directory of its own: (where, store directory)."""
    for n, (tree, where, _, _) in enumerate(chosen(states)):
        store_dir = run.parent / str(n) / "store"
        power_loss.materialize(tree, store_dir.parent)
        yield where, store_dir


@pytest.mark.long
@pytest.mark.parametrize(
    ("recovery", "packed"), [(False, False), (False, True), (True, False)],
    ids=["the update", "the update to a package packed in one folder", "the load that finishes a killed update"],
)
def test_every_state_a_power_loss_leaves_holds_the_old_package_or_the_new(template, work_dir, recovery, packed):
    root, store_template, archive, old, new = template
    if packed:  # its files land at the top, as the flat package's do
        archive = in_one_folder(archive)
    run = work_dir / f"package-{recovery}{packed}" / "run"
    if recovery:
        killed, archive, new_state, new_files = killed_in_the_moves(root / "killed")
        new = (new_files, new_state)
        shutil.copytree(killed, run / "store", symlinks=True)
        model = trace(run, store_faults.LOAD)
    else:
        shutil.copytree(store_template, run / "store", symlinks=True)
        model = trace(run, str(archive), module="pkg_faults")
    states = model.states()
    failures, seen = [], collections.Counter()
    for where, store_dir in laid_out(states, run):
        try:
            moving = (store_dir / "update.moves").exists()
            loaded = state(store_dir)
            if (package_files(store_dir), loaded) not in ((new,) if recovery else (old, new)):
                failures.append(f"{where}: holds neither package")
                continue
            seen["old" if loaded == old[1] else "new"] += 1
            seen["in the moves"] += moving
            _extract_zip(archive, store_dir)
            if snapshot(store_dir) != new[0] or os.listdir(store_dir.parent) != ["store"]:
                failures.append(f"{where}: the next unpack does not finish tidily")
        except Exception as error:  # a state that cannot be loaded or finished
            failures.append(f"{where}: {type(error).__name__}: {error}")
    assert not failures, f"{len(failures)} of {len(states)} distinct states: " + "\n".join(failures[:5])
    assert seen["in the moves"] and seen["new"] and (recovery or seen["old"]), seen


# (the writer held at one step, the writer that comes meanwhile): an update
# beside a top-up, a full write and another update, and each beside an update.
BESIDE = [("unpack", "append"), ("unpack", "write_full"), ("unpack", "unpack"), ("rebuild", "unpack"),
          ("write_full", "unpack")]


@pytest.fixture(scope="module")
def packages(tmp_path_factory):
    """The old package with the user's file, and the new package's archive
    (pkg_faults.make_packages), made once: copy() gives a store of its own."""
    store_template, archive = pkg_faults.make_packages(tmp_path_factory.mktemp("packages"))

    def copy(path):
        shutil.copytree(store_template, path, symlinks=True)
        return path

    return copy, archive


@pytest.mark.parametrize(("held", "meanwhile"), BESIDE, ids=[f"{h}, then {m}" for h, m in BESIDE])
def test_an_update_and_another_writer_of_the_store_never_mix(tmp_path, spawn, packages, held, meanwhile):  # noqa: F811
    copy, archive = packages
    store_dir = copy(tmp_path / "store")
    old = store_readers.loaded(store_dir)
    gate = tmp_path / "gate"
    process, said = spawn("held", held, store_dir, archive, gate, module="pkg_faults")
    said.expect("start")
    said.expect("held", timeout=30)
    # The held writer holds the writers' lock: the other one is refused at
    # once, changing nothing, and a load reads the old store meanwhile.
    with pytest.raises(BlockingIOError) as refused:
        pkg_faults.change(meanwhile, store_dir, archive)
    assert BUSY in str(refused.value) and str(store_dir) in str(refused.value)
    assert store_readers.loaded(store_dir) == old
    gate.touch()
    assert_ok(said.outcome(timeout=30), held)
    assert process.wait(timeout=20) == 0
    pkg_faults.change(meanwhile, store_dir, archive)

    # The store ends as the two done one after the other.
    alone = copy(tmp_path / "alone")
    for op in (held, meanwhile):
        pkg_faults.change(op, alone, archive)
    assert store_readers.loaded(store_dir) == store_readers.loaded(alone)
    assert sorted(os.listdir(store_dir)) == sorted(os.listdir(alone))


@pytest.fixture(scope="module")
def nested(tmp_path_factory):
    """A directory that holds the old package in one folder, as an earlier
    unpack left it (pkg_faults.nested_package): (root, the directory, its
    files, its files once lifted, the store it then loads as)."""
    reason = strace_reason()
    if reason:
        pytest.skip(reason)
    root = tmp_path_factory.mktemp("nested")
    pkg_faults.make_packages(root)
    template = pkg_faults.nested_package(root)
    lifted = shutil.copytree(template, root / "lifted" / "store", symlinks=True)
    flatten_single_subdir(lifted)
    return root, template, snapshot(template), snapshot(lifted), state(lifted)


def lifting(store_dir):
    """Whether a lift was cut short in its moves: its record of them and the
    folder under its build name are there."""
    return (store_dir / "update.moves").exists() and any(
        name.startswith("update.build_") for name in os.listdir(store_dir))


def check_cut_lift(store_dir, before, after, after_state, load_first):
    """A lift that a kill or a power loss cut short left `store_dir`: it is
    nested as before or lifted whole, or its moves are finished by the next
    load (when `load_first`) or lift; a new call lifts it, leaving nothing of
    the store's own. Returns "nested", "lifted" or "in the moves"."""
    if lifting(store_dir):
        outcome = "in the moves"
        if load_first:
            assert state(store_dir, lock_timeout=0) == after_state
            assert package_files(store_dir) == after
    else:
        seen = package_files(store_dir)
        assert seen in (before, after), "neither nested nor lifted"
        outcome = "nested" if seen == before else "lifted"
    flatten_single_subdir(store_dir)
    # A record of created names, whose removal a power loss undid, is left
    # for the store's next writer.
    assert {name: data for name, data in snapshot(store_dir).items() if name != "update.names"} == after
    assert state(store_dir) == after_state
    assert os.listdir(store_dir.parent) == ["store"]
    return outcome


@pytest.mark.long
def test_a_lift_killed_at_any_step_is_nested_as_before_or_finished_whole(nested):
    root, template, before, after, after_state = nested
    work = root / "kills"
    fresh = iter(range(10**6))

    def copy():
        return shutil.copytree(template, work / str(next(fresh)) / "store", symlinks=True)

    # Every call of every kind: each rename, fsync, write and removal.
    points = kill_points("flatten", copy(), work / "trace.txt", module="pkg_faults", spread=10**6)
    runs = [(kind, n, "signal=KILL", copy()) for kind, n in points]
    results = injected("flatten", runs)
    outcomes = collections.Counter()
    for (kind, n, _, store_dir), done in zip(runs, results):
        where = f"kill at {kind} #{n}"
        assert done.returncode in (0, -9), f"{where}: {done.stderr.decode()[-2000:]}"
        try:
            outcomes[check_cut_lift(store_dir, before, after, after_state, load_first=False)] += 1
        except AssertionError as error:
            raise AssertionError(f"{where}: {error}") from error
    assert outcomes["nested"] and outcomes["lifted"], outcomes
    moved = [name for name in after if "/" not in name and not name.startswith(".")]
    assert outcomes["in the moves"] >= len(moved), outcomes  # a kill at each move


@pytest.mark.long
@pytest.mark.parametrize("recovery", [False, True], ids=["the lift", "the load that finishes a killed lift"])
def test_every_state_a_power_loss_leaves_in_a_lift_is_nested_or_lifted(nested, work_dir, recovery):
    root, template, before, after, after_state = nested
    run = work_dir / f"lift-{recovery}" / "run"
    shutil.copytree(template, run / "store", symlinks=True)
    if recovery:
        count = shutil.copytree(template, work_dir / "lift-count" / "store", symlinks=True)
        renames = sorted(n for kind, n in kill_points("flatten", count, root / "lift-trace.txt", module="pkg_faults")
                         if kind == "rename")
        done = child("flatten", run / "store", "-o", "/dev/null", "-e",
                     f"inject=rename:signal=KILL:when={renames[len(renames) // 2]}", module="pkg_faults")
        assert done.returncode == -9 and lifting(run / "store"), done.stderr.decode()[-2000:]
        model = trace(run, store_faults.LOAD)
    else:
        model = trace(run, "flatten", module="pkg_faults")
    states = model.states()
    failures, seen = [], collections.Counter()
    for where, store_dir in laid_out(states, run):
        try:
            seen[check_cut_lift(store_dir, before, after, after_state, load_first=True)] += 1
        except Exception as error:  # a state that cannot be loaded or lifted
            failures.append(f"{where}: {type(error).__name__}: {error}")
    assert not failures, f"{len(failures)} of {len(states)} distinct states: " + "\n".join(failures[:5])
    assert seen["in the moves"] and seen["lifted"] and (recovery or seen["nested"]), seen


def test_a_lift_holds_the_writers_lock_of_the_directory_and_of_its_folder(tmp_path, spawn):  # noqa: F811
    _, archive = pkg_faults.make_packages(tmp_path)
    store_dir = pkg_faults.nested_package(tmp_path)
    folder = store_dir / pkg_faults.FOLDER
    old = store_readers.loaded(folder)
    gate = tmp_path / "gate"
    process, said = spawn("held", "flatten", store_dir, archive, gate, module="pkg_faults")
    said.expect("start")
    said.expect("held", timeout=30)
    # Writers of the directory and of the folder are refused at once,
    # changing nothing; a load of the folder reads the old package meanwhile.
    for op, where in (("unpack", store_dir), ("flatten", store_dir), ("append", folder)):
        with pytest.raises(BlockingIOError) as refused:
            pkg_faults.change(op, where, archive)
        assert BUSY in str(refused.value) and str(where) in str(refused.value), op
    assert store_readers.loaded(folder) == old
    gate.touch()
    assert_ok(said.outcome(timeout=30), "flatten")
    assert process.wait(timeout=20) == 0
    assert store_readers.loaded(store_dir) == old
    assert not folder.exists()


def test_a_load_beside_a_lift_in_its_moves_waits_for_it_and_reads_it_lifted(nested, spawn):  # noqa: F811
    # A reader that may not write the directory is refused a lift cut short:
    # it must never find one in the middle of its moves.
    if os.geteuid() != 0:
        pytest.skip("needs root, to load the directory as a user who may not write it")
    _, template, _, after, after_state = nested
    root = Path(tempfile.mkdtemp(prefix="kx-lift-"))
    try:
        os.chmod(root, 0o711)
        count = shutil.copytree(template, root / "count" / "store", symlinks=True)
        moves = sorted(n for kind, n in kill_points("flatten", count, root / "trace.txt", module="pkg_faults")
                       if kind == "rename")
        store_dir = shutil.copytree(template, root / "held" / "store", symlinks=True)
        subprocess.run(["chmod", "-R", "a+rX", store_dir], check=True)
        run = held_at("pkg_faults", ["flatten", store_dir], "rename", moves[len(moves) // 2])
        try:
            assert lifting(store_dir)
            reader, said = spawn("as_nobody", "load", store_dir, module="pkg_faults")
            said.expect("start")
            store_readers.wait_until_waiting(reader.pid)
        finally:
            release(run.tracer)
            assert run.wait(timeout=60) == 0, run.messages()
        assert assert_ok(said.outcome(timeout=30), "load") == store_readers.loaded(store_dir)
        assert reader.wait(timeout=20) == 0
        assert state(store_dir) == after_state
        assert snapshot(store_dir) == after
    finally:
        shutil.rmtree(root)
