"""Unpacking a package archive into a store directory, and lifting a lone
subdirectory: member names are checked before anything is written."""

import errno
import os
import shutil
import stat
import struct
import tempfile
import zipfile
from pathlib import Path

import pytest

from archives import flip_byte_of, make_zip, store_members, symlink_member_zip, understated_size_zip
from kestrix.backtest._pkg import _extract_zip, flatten_single_subdir
from kestrix.exceptions import KestrixError
from mounts import is_mount_point, mounts  # noqa: F401 -- a fixture
from store_children import assert_ok, spawn  # noqa: F401 -- spawn: a fixture

ILLEGAL = "回测基准数据包含非法路径条目: "
DAMAGED = "回测基准数据包损坏,无法解压"


def snapshot(root):
    """Every path below root (links not followed) with the content of its files."""
    found = {}
    for dirpath, dirnames, filenames in os.walk(root):
        for name in dirnames + filenames:
            path = os.path.join(dirpath, name)
            rel = os.path.relpath(path, root)
            found[rel] = None if os.path.isdir(path) or os.path.islink(path) else open(path, "rb").read()
    return found


@pytest.fixture
def store(tmp_path):
    """An existing store directory beside a directory an attacker would aim at."""
    (tmp_path / "outside").mkdir()
    (tmp_path / "store").mkdir()
    (tmp_path / "store" / "old.dat").write_bytes(b"old")
    return tmp_path / "store"


# Names that leave the store directory; "{outside}" becomes the absolute path
# of the neighbouring directory. Each one comes last, after harmless members.
ESCAPING = [
    "../outside/evil.dat",
    "sub/../../outside/evil.dat",
    "{outside}/evil.dat",
    "../store-2/evil.dat",  # shares the store directory's name as a text prefix
    "..",
    "link/evil.dat",  # below a link inside the store that points outside
    "file-link",  # a link inside the store to a file outside that does not exist yet
]


# Names the store keeps for itself at the top of its directory (its undo
# journal, its records of created names and of an update's moves, an
# update's build folder): an archive that brings one is refused the same way.
OWN_NAMES = ["update.names", "update.journal", "./update.moves", "update.build_1700000000000/metadata.pkl",
             "update.build_x/"]


@pytest.mark.parametrize("pattern", ESCAPING + OWN_NAMES)
def test_escaping_member_refuses_the_whole_archive(tmp_path, store, pattern):
    (store / "link").symlink_to(tmp_path / "outside", target_is_directory=True)
    (store / "file-link").symlink_to(tmp_path / "outside" / "target.dat")
    name = pattern.format(outside=tmp_path / "outside")
    archive = tmp_path / "pkg.zip"
    make_zip({**store_members(), "sub/": b"", name: b"evil"}, archive)
    before = snapshot(tmp_path)

    with pytest.raises(KestrixError) as info:
        _extract_zip(archive, store)

    assert type(info.value) is KestrixError
    assert str(info.value) == ILLEGAL + name
    assert info.value.__cause__ is None
    assert snapshot(tmp_path) == before


@pytest.mark.parametrize(
    ("name", "lands_at"),
    [
        ("a/../b.dat", "a/b.dat"),  # the unpacker drops ".." steps instead of following them
        ("./c.dat", "c.dat"),
        ("C:/d.dat", "C:/d.dat"),  # no drive letters here: an ordinary folder name
        ("..\\e.dat", "..\\e.dat"),  # a backslash is part of the name, not a separator
        ("sub/update.names", "sub/update.names"),  # the store's own names count at its top only
    ],
)
def test_names_that_stay_inside_are_extracted_there(tmp_path, store, name, lands_at):
    archive = tmp_path / "pkg.zip"
    # A file beside the name's folder: a package in one folder is lifted.
    make_zip({"./": b"", "beside.dat": b"", name: b"payload"}, archive)
    outside_before = snapshot(tmp_path / "outside")

    _extract_zip(str(archive), str(store))

    assert (store / lands_at).read_bytes() == b"payload"
    assert (store / "old.dat").read_bytes() == b"old"
    assert snapshot(tmp_path / "outside") == outside_before
    assert archive.exists()  # the archive is never deleted here


def test_symlink_members_are_written_as_plain_files(tmp_path, store):
    archive = tmp_path / "pkg.zip"
    archive.write_bytes(symlink_member_zip("data", "../outside"))

    _extract_zip(archive, store)

    assert not (store / "data").is_symlink()
    assert (store / "data").read_bytes() == b"../outside"
    assert snapshot(tmp_path / "outside") == {}


def test_extraction_overwrites_named_files_and_keeps_the_rest(tmp_path, store):
    (store / "metadata.pkl").write_bytes(b"stale")
    (store / "nested").mkdir()
    (store / "nested" / "y.dat").write_bytes(b"y")
    (store / "latest").symlink_to("old.dat")
    (store / "sealed" / "inner").mkdir(parents=True)
    (store / "sealed" / "inner" / "z.dat").write_bytes(b"z")
    (store / "sealed" / "inner").chmod(0o500)  # read-only directories of the user's stay as they are
    (store / "sealed").chmod(0o500)
    store.chmod(0o750)
    archive = tmp_path / "pkg.zip"
    members = store_members()
    make_zip({**members, "nested/": b"", "nested/x.dat": b"x"}, archive)

    _extract_zip(archive, store)

    assert snapshot(store) == {
        **members, "nested": None, "nested/x.dat": b"x", "nested/y.dat": b"y", "old.dat": b"old", "latest": None,
        "sealed": None, "sealed/inner": None, "sealed/inner/z.dat": b"z",
    }
    assert os.readlink(store / "latest") == "old.dat"
    modes = [(path.stat().st_mode & 0o777) for path in (store, store / "sealed", store / "sealed" / "inner")]
    assert modes == [0o750, 0o500, 0o500]
    for path in (store / "sealed" / "inner", store / "sealed"):
        path.chmod(0o700)  # for the clean-up of tmp_path
    assert sorted(os.listdir(tmp_path)) == ["outside", "pkg.zip", "store"]  # nothing left beside the store


@pytest.mark.parametrize(
    ("layout", "error"),
    [
        (["close_price.dat/", "close_price.dat/mine.txt"], IsADirectoryError),  # a directory where a member goes
        (["nested"], NotADirectoryError),  # a file where the archive has a directory
    ],
)
def test_a_write_that_fails_leaves_the_store_as_it_was(tmp_path, store, layout, error):
    build(store, layout)
    archive = tmp_path / "pkg.zip"
    make_zip({**store_members(), "nested/x.dat": b"x"}, archive)
    before = snapshot(tmp_path)

    with pytest.raises(error):
        _extract_zip(archive, store)

    assert snapshot(tmp_path) == before


def entries(root):
    """Every path below root with what an update could change of it: inode,
    modification and change times, mode, owner, group and content."""
    found = {}
    for rel, content in snapshot(root).items():
        st = os.lstat(os.path.join(root, rel))
        found[rel] = (st.st_ino, st.st_mtime_ns, st.st_ctime_ns, st.st_mode, st.st_uid, st.st_gid, content)
    return found


def with_acl(path):
    """Give `path` an access ACL with a named user (owner rwx, user 1234
    rwx, group r-x, mask rwx, other r-x); its bytes, or None where the file
    system keeps no ACLs."""
    undefined = 0xFFFFFFFF
    acl = struct.pack("<I", 2) + b"".join(struct.pack("<HHI", tag, perm, uid) for tag, perm, uid in [
        (0x01, 7, undefined), (0x02, 7, 1234), (0x04, 5, undefined), (0x10, 7, undefined), (0x20, 5, undefined)])
    try:
        os.setxattr(path, "system.posix_acl_access", acl)
    except OSError:
        return None
    return os.getxattr(path, "system.posix_acl_access")


def test_the_package_directory_keeps_its_inode_owner_group_mode_and_acl(tmp_path, store):
    if os.geteuid() != 0:
        pytest.skip("needs root, to give the directory another owner and group")
    os.chown(store, 1234, 5678)
    os.chmod(store, 0o2775)  # a team's shared folder
    acl = with_acl(store)
    before = os.stat(store)
    archive = tmp_path / "pkg.zip"
    for size in (4096, 8192):
        make_zip({**store_members(size), "nested/x.dat": bytes(size)}, archive)
        _extract_zip(archive, store)
        after = os.stat(store)
        assert (after.st_ino, after.st_dev, after.st_uid, after.st_gid, after.st_mode) == (
            before.st_ino, before.st_dev, 1234, 5678, before.st_mode)
        assert oct(after.st_mode & 0o7777) == "0o2775"
        if acl is not None:
            assert os.getxattr(store, "system.posix_acl_access") == acl
        assert (store / "close_price.dat").read_bytes() == store_members(size)["close_price.dat"]


def test_a_folder_mounted_inside_the_package_directory_is_never_touched(tmp_path, store, mounts):  # noqa: F811
    mine = tmp_path / "mine"
    build(mine, ["deep/", "deep/a.txt", "b.txt"])
    mounts.bind(mine, store / "mine")
    before = entries(mine)
    archive = tmp_path / "pkg.zip"
    for size in (4096, 8192):
        make_zip({**store_members(size), "nested/x.dat": b"x"}, archive)
        _extract_zip(archive, store)
        assert is_mount_point(store / "mine") and entries(mine) == before
    assert sorted(os.listdir(store)) == sorted([*store_members(), "nested", "old.dat", "mine"])
    # An archive that would write into the mount is refused before anything
    # changes.
    make_zip({**store_members(), "mine/new.dat": b"x"}, archive)
    everything = snapshot(tmp_path)
    with pytest.raises(OSError) as info:
        _extract_zip(archive, store)
    assert info.value.errno == errno.EXDEV and info.value.filename == str(store / "mine")
    assert snapshot(tmp_path) == everything


NOBODY = 65534  # the user and group pkg_faults.as_nobody runs as


@pytest.fixture
def open_root():
    """A folder that every user may pass through (not list), the root's."""
    if os.geteuid() != 0:
        pytest.skip("needs root, to run the update as another user")
    root = Path(tempfile.mkdtemp(prefix="kx-pkg-"))
    os.chmod(root, 0o711)
    yield root
    shutil.rmtree(root)


def as_nobody(spawn, what, store_dir, *archives):  # noqa: F811
    """The outcome lines of `what` as the user nobody: "unpack" of each of
    `archives` in turn, or one "load"."""
    for archive in archives:
        os.chmod(archive, 0o644)  # readable to that user under any umask
    process, said = spawn("as_nobody", what, store_dir, *archives, module="pkg_faults")
    said.expect("start")
    lines = [said.outcome() for _ in (archives if what == "unpack" else [what])]
    assert process.wait(timeout=20) == 0
    return lines


def give_to_nobody(root):
    for dirpath, dirnames, filenames in os.walk(root):
        for name in [".", *dirnames, *filenames]:
            os.chown(os.path.join(dirpath, name), NOBODY, NOBODY)


def test_an_unprivileged_user_updates_twice_beside_read_only_folders_of_its_own(open_root, spawn):  # noqa: F811
    # The package directory's parent is the root's: the user may not write
    # there (nor make the download's temp/ in it), so the unpack is called
    # directly.
    store = open_root / "benchmark"
    build(store, ["sealed/", "sealed/inner/", "sealed/inner/z.dat", "sealed/y.dat"])
    give_to_nobody(store)
    for path in (store / "sealed" / "inner", store / "sealed"):
        path.chmod(0o500)
    before = entries(store / "sealed")
    archives = []
    for size in (4096, 8192):
        archives.append(open_root / f"v{size}.zip")
        make_zip({**store_members(size), "nested/x.dat": bytes(size)}, archives[-1])

    for line in as_nobody(spawn, "unpack", store, *archives):
        assert_ok(line, "unpack")

    assert entries(store / "sealed") == before
    sealed = {f"sealed/{name}": content for name, content in snapshot(store / "sealed").items()}
    assert snapshot(store) == {**store_members(8192), "nested": None, "nested/x.dat": bytes(8192), "sealed": None,
                               **sealed}
    assert sorted(os.listdir(open_root)) == ["benchmark", "v4096.zip", "v8192.zip"]


# What the update would change and the user may not: the package directory
# itself, a read-only folder of the user's in it that the archive brings a
# file to (a new one, a replaced one, one deeper down), or another user's
# file in a shared folder (mode 1777, the folder and the file root's). Each
# case: (the folder, its mode, the members that reach it, what the error
# names, its errno).
MAY_NOT_CHANGE = {
    "the package directory": ("", 0o555, {}, "", errno.EACCES),
    "a new file in a read-only folder": ("sealed", 0o555, {"sealed/new.dat": b"new"}, "sealed", errno.EACCES),
    "a replaced file in a read-only folder": ("sealed", 0o555, {"sealed/y.dat": b"new"}, "sealed", errno.EACCES),
    "a file in a read-only folder below": ("sealed/inner", 0o555, {"sealed/inner/z.dat": b"new"}, "sealed/inner",
                                           errno.EACCES),
    "another user's file in a shared folder": ("sealed", 0o1777, {"sealed/y.dat": b"new"}, "sealed/y.dat",
                                               errno.EPERM),
}


@pytest.mark.parametrize(("folder", "mode", "members", "named", "code"), MAY_NOT_CHANGE.values(), ids=MAY_NOT_CHANGE)
def test_what_the_update_may_not_change_is_refused_before_anything_changes(open_root, spawn, folder, mode,  # noqa: F811
                                                                           members, named, code):
    store = open_root / "benchmark"
    build(store, ["sealed/", "sealed/inner/", "sealed/inner/z.dat", "sealed/y.dat"])
    make_zip(store_members(), open_root / "old.zip")
    _extract_zip(open_root / "old.zip", store)
    give_to_nobody(store)
    if mode & stat.S_ISVTX:
        for path in {store / folder, store / named}:
            os.chown(path, 0, 0)
    (store / folder).chmod(mode)
    new = open_root / "new.zip"
    make_zip({**store_members(8192), "nested/x.dat": b"x", **members}, new)
    before = entries(store)

    [refused] = as_nobody(spawn, "unpack", store, new)
    assert (refused["status"], refused["errno"], refused["filename"]) == ("PermissionError", code, str(store / named))
    assert entries(store) == before
    # Nothing was begun that a load would have to finish: the user reads the
    # old package.
    [loaded] = as_nobody(spawn, "load", store)
    assert_ok(loaded, "load")

    give_to_nobody(store)
    (store / folder).chmod(0o755)  # chmod u+w
    expected = {**snapshot(store), **store_members(8192), "nested": None, "nested/x.dat": b"x", **members}
    [done] = as_nobody(spawn, "unpack", store, new)
    assert_ok(done, "unpack")
    assert snapshot(store) == expected


def test_empty_archive_extracts_nothing(tmp_path, store):
    archive = tmp_path / "pkg.zip"
    make_zip({}, archive)
    before = snapshot(tmp_path)
    _extract_zip(archive, store)
    assert snapshot(tmp_path) == before


# A new version of the package: each member's content starts with a text
# that appears nowhere else in its archive, so that a byte of it can be
# damaged.
NEW_MEMBERS = {name: f"new {name} ".encode() * 64 for name in store_members()}


def damaged_member(name):
    return lambda: flip_byte_of(make_zip(NEW_MEMBERS), NEW_MEMBERS[name][:16])


@pytest.mark.parametrize(
    "make",
    [
        lambda: "not an archive\n".encode(),
        lambda: make_zip(NEW_MEMBERS)[:-30],  # cut before its end record
        *(damaged_member(name) for name in NEW_MEMBERS),  # the first, the middle, the last member
        lambda: understated_size_zip("big.dat", bytes(1 << 20), 1000),
    ],
    ids=["text file", "truncated", "bad checksum of the first member", "bad checksum of the middle member",
         "bad checksum of the last member", "inflates past its declared size"],
)
def test_a_damaged_archive_leaves_the_package_before_it_byte_for_byte(tmp_path, store, make):
    make_zip(store_members(), tmp_path / "good.zip")
    _extract_zip(tmp_path / "good.zip", store)
    archive = tmp_path / "pkg.zip"
    archive.write_bytes(make())
    before = snapshot(tmp_path)

    with pytest.raises(KestrixError) as info:
        _extract_zip(archive, store)

    assert type(info.value) is KestrixError
    assert str(info.value) == DAMAGED
    assert isinstance(info.value.__cause__, zipfile.BadZipFile)
    # Nothing written to the store, nothing left beside it.
    assert snapshot(tmp_path) == before


def test_missing_archive_raises_the_system_error(tmp_path, store):
    with pytest.raises(FileNotFoundError):
        _extract_zip(tmp_path / "absent.zip", store)


def build(root, layout):
    """Create ``layout`` below root: names ending in "/" are directories."""
    root.mkdir(exist_ok=True)
    for name in layout:
        path = root / name
        if name.endswith("/"):
            path.mkdir(parents=True)
        else:
            path.parent.mkdir(parents=True, exist_ok=True)
            path.write_bytes(name.encode())


FLATTEN = [
    (  # hidden entries inside move up; the outer hidden one stays
        [".outer", "pkg/", "pkg/metadata.pkl", "pkg/.inner"],
        {".outer": b".outer", "metadata.pkl": b"pkg/metadata.pkl", ".inner": b"pkg/.inner"},
    ),
    (
        ["pkg/", "pkg/metadata.pkl", "pkg/sub/", "pkg/sub/x.dat"],
        {"metadata.pkl": b"pkg/metadata.pkl", "sub": None, "sub/x.dat": b"pkg/sub/x.dat"},
    ),
    (["pkg/", "pkg/x.dat", "metadata.pkl"], None),
    (["a/", "a/x.dat", "b/"], None),
    (["only.dat"], None),
    ([], None),
    ([".git/", ".git/x"], None),
]


@pytest.mark.parametrize(("layout", "expected"), FLATTEN)
def test_flatten_single_subdir(tmp_path, layout, expected):
    root = tmp_path / "store"
    build(root, layout)
    before = snapshot(root)

    assert flatten_single_subdir(str(root)) is None

    assert snapshot(root) == (before if expected is None else expected)


# A package packed in one folder (its visible entries at the top one folder,
# without metadata.pkl beside it) lands one level up, as a flat package
# does; the others land as they are. The store directory holds a folder of
# that name from an earlier unpack, which keeps what it holds.
LIFTED = [
    (  # hidden entries beside the folder and in it
        {"pkg/": b"", "pkg/metadata.pkl": b"m", "pkg/sub/x.dat": b"x", "pkg/.inner": b"i", ".outer": b"o"},
        {"metadata.pkl": b"m", "sub": None, "sub/x.dat": b"x", ".inner": b"i", ".outer": b"o"},
    ),
    ({"./pkg/a.dat": b"a", "pkg//b.dat": b"b"}, {"a.dat": b"a", "b.dat": b"b"}),  # steps the unpacker drops
    ({"pkg/pkg/x.dat": b"x"}, {"pkg/x.dat": b"x"}),  # a folder of the folder's own name
    ({"metadata.pkl/": b"", "metadata.pkl/x": b"x"}, {"metadata.pkl": None, "metadata.pkl/x": b"x"}),
    ({"pkg/x.dat": b"x", "other.dat": b"o"}, {"pkg/x.dat": b"x", "other.dat": b"o"}),
    ({"pkg": b"a file"}, None),  # a file in the way of the earlier folder: refused, nothing changes
]


@pytest.mark.parametrize(("members", "lands"), LIFTED)
def test_a_package_packed_in_one_folder_lands_at_the_top(tmp_path, store, members, lands):
    (store / "pkg").mkdir()
    (store / "pkg" / "earlier.dat").write_bytes(b"earlier")
    archive = tmp_path / "pkg.zip"
    make_zip(members, archive)
    before = snapshot(store)

    if lands is None:
        with pytest.raises(IsADirectoryError):
            _extract_zip(archive, store)
    else:
        _extract_zip(archive, store)

    assert snapshot(store) == {**before, **(lands or {})}


# Members of a package packed in the folder "pkg" are checked where they land,
# one level up: the store's own names there, a link there that points out,
# and names that leave the directory as the archive stores them.
LIFTED_REFUSED = ["pkg/update.moves", "./pkg/update.build_1/x", "pkg/update.journal", "pkg/link/evil.dat",
                  "pkg/../../outside/evil.dat", "/pkg/evil.dat"]


@pytest.mark.parametrize("name", LIFTED_REFUSED)
def test_a_package_packed_in_one_folder_is_checked_where_its_members_land(tmp_path, store, name):
    (store / "link").symlink_to(tmp_path / "outside", target_is_directory=True)
    archive = tmp_path / "pkg.zip"
    make_zip({"pkg/metadata.pkl": b"m", name: b"evil"}, archive)
    before = snapshot(tmp_path)

    with pytest.raises(KestrixError) as info:
        _extract_zip(archive, store)

    assert str(info.value) == ILLEGAL + name
    assert snapshot(tmp_path) == before


def test_a_link_of_the_folder_s_name_is_no_obstacle_to_a_package_packed_in_it(tmp_path, store):
    (store / "pkg").symlink_to(tmp_path / "outside", target_is_directory=True)
    archive = tmp_path / "pkg.zip"
    make_zip({"pkg/metadata.pkl": b"m"}, archive)

    _extract_zip(archive, store)

    assert (store / "metadata.pkl").read_bytes() == b"m"
    assert os.readlink(store / "pkg") == str(tmp_path / "outside")
    assert os.listdir(tmp_path / "outside") == []


# A lone folder that cannot be lifted whole is refused before anything
# changes: (layout, error, the path the error names). "pkg -> elsewhere/" is
# a link to a folder outside the directory.
FLATTEN_REFUSED = [
    (["pkg/", "pkg/metadata.pkl", "pkg/update.build_1/"], FileExistsError, "pkg/update.build_1"),
    ([".x/", "pkg/", "pkg/metadata.pkl", "pkg/.x"], IsADirectoryError, ".x"),
    ([".x", "pkg/", "pkg/metadata.pkl", "pkg/.x/", "pkg/.x/y"], NotADirectoryError, ".x"),
    (["pkg -> elsewhere/"], NotADirectoryError, "pkg"),
]


@pytest.mark.parametrize(("layout", "error", "named"), FLATTEN_REFUSED)
def test_a_lone_folder_that_cannot_be_lifted_whole_is_refused_before_anything_changes(tmp_path, layout, error, named):
    root = tmp_path / "store"
    build(root, [name for name in layout if " -> " not in name])
    build(tmp_path / "elsewhere", ["metadata.pkl"])
    for name in layout:
        if " -> " in name:
            link, target = name.split(" -> ")
            (root / link).symlink_to(tmp_path / target, target_is_directory=True)
    before = snapshot(tmp_path)

    with pytest.raises(error) as info:
        flatten_single_subdir(root)

    assert info.value.filename == str(root / named)
    assert snapshot(tmp_path) == before


@pytest.mark.parametrize("mounted", ["pkg", "pkg/data"], ids=["the folder", "a folder in it"])
def test_a_lone_folder_that_is_or_holds_a_mount_point_is_refused_before_anything_changes(tmp_path, mounts, mounted):  # noqa: F811
    root = tmp_path / "store"
    build(root, ["pkg/", "pkg/metadata.pkl"])
    mounts.tmpfs(root / mounted)
    (root / mounted / "x.dat").write_bytes(b"x")
    before = snapshot(tmp_path)

    with pytest.raises(OSError) as info:
        flatten_single_subdir(root)

    assert info.value.errno == errno.EXDEV and info.value.filename == str(root / mounted)
    assert snapshot(tmp_path) == before and is_mount_point(root / mounted)


def test_flatten_of_a_missing_directory_raises(tmp_path):
    with pytest.raises(FileNotFoundError):
        flatten_single_subdir(tmp_path / "absent")
