"""The user's own files inside and beside a store directory.

Writers remove or restore only names they recorded before creating them.
Files of the user's that merely look like a writer's temporaries or backups
(a dated copy of the store, a "notes.txt.bak_20240101" kept in the store)
must come through every write and load byte for byte.
"""

import os
import shutil

import pytest

import store_faults

# Relative to the parent of the store directory.
INSIDE = {
    "store/notes.txt.bak_20240101": b"my notes",
    "store/export.csv.tmp_1": b"a,b\n1,2\n",
    "store/metadata.pkl.tmp_5": b"not the store's",
    "store/close_price.dat.bak_1700000000000": b"kept on purpose",
}
BESIDE = {
    "store.tmp_1/keep.txt": b"a directory of mine",
    "store.bak_7/readme": b"mine too",
}


def plant(root, files):
    for relative, content in files.items():
        path = root / relative
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(content)


def contents(root, files):
    return {relative: (root / relative).read_bytes() if (root / relative).is_file() else None for relative in files}


def dated_copy(root):
    """A complete store of other values, as "store.bak_20240101"."""
    copy = root / "store.bak_20240101"
    store_faults.open_store(copy).write_full(store_faults.payload(store_faults.DATES[:2], store_faults.CODES, 7))
    return {str(path.relative_to(root)): path.read_bytes() for path in copy.iterdir()}


OPS = {**{name: (lambda op: lambda s: store_faults.OPS[op](s))(name) for name in store_faults.OPS},
       "write_full_new": lambda s: s.write_full(store_faults.payload(store_faults.DATES, store_faults.CODES, 3)),
       "load": lambda s: s.load(mmap=False)}


@pytest.mark.parametrize("op", list(OPS))
def test_the_users_files_survive_every_write_and_load(tmp_path, op):
    store_dir = tmp_path / "store"
    if op != "write_full_new":
        store_faults.make_store(store_dir)
    # A full write replaces the store directory with all it holds; the
    # files inside are the user's only as long as the directory lives.
    files = {**BESIDE, **({} if op.startswith("write_full") else INSIDE)}
    plant(tmp_path, files)
    before = contents(tmp_path, files)
    copy = dated_copy(tmp_path)
    OPS[op](store_faults.open_store(store_dir))
    assert contents(tmp_path, files) == before
    assert {name: (tmp_path / name).read_bytes() for name in copy} == copy
    # Nothing of the store's own is left beside the user's files.
    assert sorted(os.listdir(tmp_path)) == ["store", "store.bak_20240101", "store.bak_7", "store.tmp_1"]


def test_a_dated_copy_is_never_taken_for_a_missing_store(tmp_path):
    copy = dated_copy(tmp_path)
    plant(tmp_path, BESIDE)
    s = store_faults.open_store(tmp_path / "store")
    with pytest.raises(FileNotFoundError, match="未找到准备数据元信息"):
        s.load()
    assert not (tmp_path / "store").exists()
    assert {name: (tmp_path / name).read_bytes() for name in copy} == copy


def test_a_file_at_the_record_name_that_is_not_a_record_is_kept(tmp_path):
    store_faults.make_store(tmp_path / "store")
    for record in (tmp_path / "store.names", tmp_path / "store" / "update.names"):
        record.write_bytes(b"my own list of names\n")
    s = store_faults.open_store(tmp_path / "store")
    with pytest.raises(FileExistsError):
        s.write_full(store_faults.payload(store_faults.DATES, store_faults.CODES, 3))
    with pytest.raises(FileExistsError):
        store_faults.OPS["append"](s)
    for record in (tmp_path / "store.names", tmp_path / "store" / "update.names"):
        assert record.read_bytes() == b"my own list of names\n"
    shutil.rmtree(tmp_path / "store")
