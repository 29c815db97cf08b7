"""The store directory that a full write replaces: mounts at it and inside
it, and who owns it.

A full write builds the new store beside the old one, swaps the two and
removes the old one. A mount point inside the store would be emptied by that
removal, and a store directory that is itself a mount point cannot be
swapped: both are refused before anything changes. The new directory keeps
the old one's owner, group, mode and ACLs, as far as the writer may set them.
"""

import collections
import errno
import json
import os
import shutil
import stat
import struct
import subprocess
import tempfile
from pathlib import Path

import pytest

import store_faults
import store_readers
import test_store_crash
import zygote
from mounts import mounts  # noqa: F401 -- a fixture
from store_children import reference

NOBODY = 65534
TEAM = 4242  # a group the unprivileged writer belongs to, the root user not
WRITTEN_SEED = 50  # the seed of store_faults.OPS["write_full"]'s payload


def seed_of(store_dir):
    return store_faults.open_store(store_dir).load(mmap=False)["meta"]["seed"]


def snapshot(root):
    """Every file below root (mounts included) and its bytes, every
    directory as None."""
    seen = {}
    for top, dirs, files in os.walk(root):
        for name in dirs:
            seen[os.path.relpath(os.path.join(top, name), root)] = None
        for name in files:
            path = os.path.join(top, name)
            seen[os.path.relpath(path, root)] = Path(path).read_bytes()
    return seen


# -- mounts -------------------------------------------------------------------
#
# Each case runs in a child with a mount namespace of its own, so that no
# mount outlives it. MOUNTS: the case, the errno of the refusal and the mount
# point it names, relative to the store's parent.
MOUNTS = [
    ("bind_dir", errno.EXDEV, "store/sub/mine"),  # a folder of the user's, deep inside
    ("bind_file", errno.EXDEV, "store/notes.txt"),
    ("tmpfs", errno.EXDEV, "store/cache"),
    ("store_is_mount", errno.EBUSY, "store"),  # a volume holding the store
    ("empty_volume", errno.EBUSY, "store"),  # an empty volume, for a first write
]


def mounted_write(args):
    """In a child: CASE's mount made (in a mount namespace of its own) at
    ROOT/store, then a full write; prints JSON: the error (type, errno,
    filename, message), whether nothing below ROOT changed, and after an
    umount what a second full write leaves ("ok" and the stored seed, or the
    error)."""
    root, case = Path(args[0]), args[1]
    store, mine = root / "store", root / "mine"
    mine.mkdir()
    (mine / "keep.txt").write_bytes(b"my own file")
    if case == "store_is_mount":
        store_faults.make_store(root / "volume")
    elif case != "empty_volume":
        store_faults.make_store(store)
    target = {"bind_dir": "sub/mine", "bind_file": "notes.txt", "tmpfs": "cache"}.get(case, "")
    mount_point = store / target if target else store
    if case == "bind_file":
        mount_point.write_bytes(b"")
    else:
        mount_point.mkdir(parents=True, exist_ok=True)
    source = {"bind_dir": mine, "bind_file": mine / "keep.txt", "store_is_mount": root / "volume"}.get(case)
    how = ["-t", "tmpfs", "tmpfs"] if source is None else ["--bind", str(source)]
    store_readers.own_mounts(["mount", *how, str(mount_point)])
    if case == "tmpfs":
        (mount_point / "cached.bin").write_bytes(b"on the tmpfs")
    before = snapshot(root)
    answer = {"error": None}
    s = store_faults.open_store(store)
    try:
        store_faults.OPS["write_full"](s)
    except OSError as e:
        answer["error"] = [type(e).__name__, e.errno, e.filename, str(e)]
    answer["unchanged"] = snapshot(root) == before
    subprocess.run(["umount", str(mount_point)], check=True)
    try:
        store_faults.OPS["write_full"](s)
        answer["after_umount"] = ["ok", seed_of(store), (mine / "keep.txt").read_bytes().decode()]
    except OSError as e:
        answer["after_umount"] = [type(e).__name__, e.errno, str(e)]
    print(json.dumps(answer))


@pytest.mark.parametrize("case, code, named", MOUNTS, ids=[m[0] for m in MOUNTS])
def test_a_full_write_refuses_a_mount_at_or_in_the_store(tmp_path, case, code, named):
    answer = store_readers.answer_with_own_mounts("test_store_directory", "mounted_write", [tmp_path, case])
    kind, got, filename, message = answer["error"] or [None] * 4
    assert (kind, got, filename) == ("OSError", code, str(tmp_path / named)), answer
    assert "挂载点" in message, answer
    # Refused before anything changed: the store, the mounted files and
    # the store's parent (no build left beside it) are as they were.
    assert answer["unchanged"], answer
    assert answer["after_umount"] == ["ok", WRITTEN_SEED, "my own file"], answer


class MountingStore(store_faults.BinaryPreparedDataStore):
    """A store whose first matrix write mounts a tmpfs holding a file at
    `where`(build directory, live store directory)/"late", as a user might
    while the write runs; with `fail` the write then fails."""

    def __init__(self, store_dir, where, fail):
        super().__init__(store_dir, component_names=[])
        self.where, self.fail, self.mount_point = where, fail, None

    def _write_matrix(self, base_dir, key, matrix, dtype):
        if self.mount_point is None:
            self.mount_point = self.where(Path(base_dir), self.store_dir) / "late"
            self.mount_point.mkdir()
            subprocess.run(["mount", "-t", "tmpfs", "tmpfs", str(self.mount_point)], check=True)
            (self.mount_point / "cached.bin").write_bytes(b"on the tmpfs")
            if self.fail:
                raise ValueError("the build fails")
        return super()._write_matrix(base_dir, key, matrix, dtype)


# A mount that appears while a full write runs: in its build, which then
# fails and is given up, or in the live store after it was checked, which
# then is swapped out and removed. Either stays beside the store, mount and
# all, and the next write refuses it until the umount.
DURING = {
    "in_failed_build": (lambda build, store: build, True),
    "in_live_store": (lambda build, store: store, False),
}


def mounted_during_write(args):
    """In a child: a full write of ROOT/store by a MountingStore of CASE;
    prints JSON: what the write and the next one raise (type, errno,
    filename), the tmpfs file's content, and after an umount what a third
    write leaves (the stored seed and the names beside the store)."""
    root, case = Path(args[0]), args[1]
    store_faults.make_store(root / "store")
    store_readers.own_mounts()
    s = MountingStore(root / "store", *DURING[case])
    answer = {"raised": []}
    for _ in range(2):
        try:
            store_faults.OPS["write_full"](s)
            answer["raised"].append(None)
        except (OSError, ValueError) as e:
            answer["raised"].append([type(e).__name__, getattr(e, "errno", None), getattr(e, "filename", None)])
    # Where the mount is now: a live store's went aside with it.
    mount_point = Path(answer["raised"][-1][2] or s.mount_point)
    answer["kept"] = (mount_point / "cached.bin").read_bytes().decode()
    subprocess.run(["umount", str(mount_point)], check=True)
    store_faults.OPS["write_full"](s)
    answer["after_umount"] = [seed_of(root / "store"), sorted(os.listdir(root))]
    print(json.dumps(answer))


@pytest.mark.parametrize("case", list(DURING))
def test_a_mount_made_during_a_full_write_is_never_removed(tmp_path, case):
    answer = store_readers.answer_with_own_mounts("test_store_directory", "mounted_during_write", [tmp_path, case])
    first, then = answer["raised"]
    # The mount point, below the build given up or the old store swapped
    # out, in either case a name the write made beside the store.
    assert then[:2] == ["OSError", errno.EXDEV] and then[2].startswith(str(tmp_path / "store.")), answer
    assert Path(then[2]).name == "late", answer
    assert first == (["ValueError", None, None] if case == "in_failed_build" else then), answer
    assert answer["kept"] == "on the tmpfs", answer
    assert answer["after_umount"] == [WRITTEN_SEED, ["store"]], answer


# -- owner, group, mode, ACLs -------------------------------------------------

def acl(*entries):
    """A POSIX ACL as the kernel keeps it in system.posix_acl_*: (tag,
    permissions, id) entries, sorted by tag and id."""
    return struct.pack("<I", 2) + b"".join(struct.pack("<HHI", *entry) for entry in entries)


ANY = 0xFFFFFFFF  # the id of an entry that names no user or group
USER_OBJ, USER, GROUP_OBJ, GROUP, MASK, OTHER = 0x01, 0x02, 0x04, 0x08, 0x10, 0x20
ACCESS_ACL = acl((USER_OBJ, 7, ANY), (USER, 7, 555), (GROUP_OBJ, 5, ANY), (MASK, 7, ANY), (OTHER, 5, ANY))
PARENT_DEFAULT = acl((USER_OBJ, 7, ANY), (GROUP_OBJ, 7, ANY), (GROUP, 7, 777), (MASK, 7, ANY), (OTHER, 0, ANY))
STORE_DEFAULT = acl((USER_OBJ, 7, ANY), (GROUP_OBJ, 5, ANY), (OTHER, 5, ANY))


def attributes(path):
    st = os.stat(path)
    return stat.S_IMODE(st.st_mode), st.st_uid, st.st_gid


@pytest.mark.parametrize("mode, owner", [(0o2775, (1234, 4321)), (0o750, None), (0o1777, None)],
                         ids=["2775_another_owner", "750", "1777"])
def test_the_new_store_directory_keeps_owner_group_and_mode(tmp_path, mode, owner):
    if owner and os.geteuid() != 0:
        pytest.skip("needs root, to give the store directory to another user")
    store = tmp_path / "store"
    store_faults.make_store(store)
    if owner:
        os.chown(store, *owner)
    os.chmod(store, mode)
    before, inode = attributes(store), os.stat(store).st_ino
    store_faults.OPS["write_full"](store_faults.open_store(store))
    assert os.stat(store).st_ino != inode  # a new directory took its place
    assert attributes(store) == before
    assert seed_of(store) == WRITTEN_SEED


@pytest.mark.parametrize("default", [STORE_DEFAULT, None], ids=["own_default", "no_default"])
def test_the_new_store_directory_keeps_the_acls(tmp_path, default):
    # The parent's default ACL is what a new directory beside the store
    # starts with; the store's own ACLs must win, a missing one included.
    parent = tmp_path / "parent"
    parent.mkdir()
    try:
        os.setxattr(parent, "system.posix_acl_default", PARENT_DEFAULT)
    except OSError as e:
        if e.errno != errno.EOPNOTSUPP:
            raise
        pytest.skip("the file system here keeps no ACLs")
    store = parent / "store"
    store_faults.make_store(store)
    os.setxattr(store, "system.posix_acl_access", ACCESS_ACL)
    if default:
        os.setxattr(store, "system.posix_acl_default", default)
    else:
        os.removexattr(store, "system.posix_acl_default")
    before = attributes(store)
    store_faults.OPS["write_full"](store_faults.open_store(store))
    assert os.getxattr(store, "system.posix_acl_access") == ACCESS_ACL
    assert ("system.posix_acl_default" in os.listxattr(store)) == (default is not None)
    if default:
        assert os.getxattr(store, "system.posix_acl_default") == default
    assert attributes(store) == before


def write_as_team_member(args):
    """In a child: a full write of STORE as the user nobody in the group
    TEAM."""
    os.setgroups([TEAM])
    os.setgid(NOBODY)
    os.setuid(NOBODY)
    store_faults.OPS["write_full"](store_faults.open_store(args[0]))


def test_a_team_member_keeps_the_group_and_setgid_of_a_shared_store(tmp_path):
    if os.geteuid() != 0:
        pytest.skip("needs root, to write as a member of a team")
    # A team's store: group-writable with set-group-ID, in a parent anyone
    # may write that passes neither on, so that only the write itself can
    # give the new directory its group and mode.
    root = Path(tempfile.mkdtemp(prefix="kx-team-"))
    try:
        os.chmod(root, 0o711)
        parent = root / "work"
        parent.mkdir()
        os.chmod(parent, 0o777)
        store = parent / "store"
        store_faults.make_store(store)
        os.chown(store, 0, TEAM)
        os.chmod(store, 0o2775)
        child = zygote.fork("test_store_directory", [store], entry="write_as_team_member",
                            stderr=subprocess.PIPE)
        _, err = child.communicate(timeout=60)
        assert child.returncode == 0, err.decode(errors="replace")
        # The owner is the writer's: only root may give a directory away.
        assert attributes(store) == (0o2775, NOBODY, TEAM)
        # Its files have the team's group too, as files made in it get.
        assert {os.stat(store / name).st_gid for name in os.listdir(store)} == {TEAM}
        assert seed_of(store) == WRITTEN_SEED
    finally:
        shutil.rmtree(root)


# -- a store that came inside a container image ----------------------------------
#
# Such a store lies in an overlay's lower layer, and overlayfs (without the
# redirect_dir option) refuses to rename a directory of that layer (EXDEV):
# a full write publishes the new store inside the directory instead, file by
# file, as a package update does.

def lower_layer(root):
    """root/"lower"/"store": a store with index-membership matrices (which
    the full write of store_faults.py leaves out) and a file of the user's."""
    store_dir = root / "lower" / "store"
    store_faults.make_store(store_dir)
    store_faults.run("add_components", store_dir)
    (store_dir / "notes.txt").write_text("mine")
    return store_dir


def assert_published_inside(store_dir):
    """Only the new store's files and the user's are left, nothing beside."""
    named = {info["file"] for info in store_faults.open_store(store_dir).load_metadata()["datasets"].values()}
    assert sorted(os.listdir(store_dir)) == sorted({"metadata.pkl", "manifest.json", "notes.txt", *named})
    assert (store_dir / "notes.txt").read_text() == "mine"
    assert os.listdir(store_dir.parent) == ["store"]


# Before the full write: nothing, or an overwrite killed with its rows half
# written in place (its undo journal must not act on the new store's files).
@pytest.mark.parametrize("before", [None, "killed overwrite"])
def test_a_full_write_publishes_inside_a_store_the_file_system_cannot_move(tmp_path, mounts, before):
    lower = lower_layer(tmp_path)
    store_dir = mounts.overlay(lower.parent, tmp_path / "overlay") / "store"
    with pytest.raises(OSError) as refused:
        store_dir.rename(store_dir.with_name("moved"))
    assert refused.value.errno == errno.EXDEV
    if before:
        reason = test_store_crash.strace_reason()
        if reason:
            pytest.skip(reason)
        n = store_readers.call_after_start("overwrite_last", lower_layer(tmp_path / "count"), "pwrite64", -1,
                                           tmp_path / "trace.txt")
        killed = store_readers.traced("overwrite_last", store_dir, "-o", "/dev/null",
                                      "-e", f"inject=pwrite64:signal=KILL:when={n}")
        assert killed.wait(timeout=60) == -9, killed.messages()
        assert (store_dir / "update.journal").exists()
    store_faults.run("write_full", store_dir)
    new = reference(tmp_path / "alone", "write_full")
    assert store_readers.loaded(store_dir) == new
    assert_published_inside(store_dir)
    # And again, over a store of its own making.
    store_faults.run("write_full", store_dir)
    assert store_readers.loaded(store_dir) == new
    assert_published_inside(store_dir)


@pytest.mark.long
def test_a_full_write_inside_a_store_killed_anywhere_leaves_the_old_or_the_new_store(tmp_path, mounts):
    reason = test_store_crash.strace_reason()
    if reason:
        pytest.skip(reason)
    lower = lower_layer(tmp_path)
    overlays = iter(range(10**6))

    def overlay():
        return mounts.overlay(lower.parent, tmp_path / f"overlay{next(overlays)}") / "store"

    old, new = store_readers.loaded(lower), reference(tmp_path / "alone", "write_full")
    _, runs = test_store_crash.kill_everywhere("write_full", overlay, tmp_path / "trace.txt")
    outcomes = collections.Counter()
    for where, store_dir in runs:
        seen = store_readers.loaded(store_dir)
        assert seen in (old, new), where
        outcomes["old" if seen == old else "new"] += 1
        store_faults.run("write_full", store_dir)
        assert store_readers.loaded(store_dir) == new, where
        assert_published_inside(store_dir)
    assert outcomes["old"] and outcomes["new"], outcomes
