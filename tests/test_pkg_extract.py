"""Unpacking a package archive into a store directory, and lifting a lone
subdirectory: member names are checked before anything is written."""

import os
import zipfile

import pytest

from archives import flip_byte_of, make_zip, store_members, symlink_member_zip, understated_size_zip
from kestrix.backtest._pkg import _extract_zip, flatten_single_subdir
from kestrix.exceptions import KestrixError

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


@pytest.mark.parametrize("pattern", ESCAPING)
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
    ],
)
def test_names_that_stay_inside_are_extracted_there(tmp_path, store, name, lands_at):
    archive = tmp_path / "pkg.zip"
    make_zip({"./": b"", name: b"payload"}, archive)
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


def test_flatten_of_a_missing_directory_raises(tmp_path):
    with pytest.raises(FileNotFoundError):
        flatten_single_subdir(tmp_path / "absent")
