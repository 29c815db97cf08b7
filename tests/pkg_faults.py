"""The benchmark package's unpack in child processes that the tests kill or
run beside it (tests/zygote.py forks them): ``main([ARCHIVE, STORE_DIR])``
unpacks ARCHIVE into STORE_DIR, writing store_faults' marker to stderr right
before it starts; ``read_loop([STORE_DIR, STOP_FILE])`` is store_readers.py's
reader loop, a state told by store_readers.loaded().

The test process imports it too, for the packages the tests start from."""

import json
import os

import store_faults
import store_readers
from archives import zip_directory
from kestrix.backtest._pkg import _extract_zip

# A file of the user's in the store directory that no package names: it
# stays through every update.
USER_FILE = ("notes/todo.txt", b"the user's own notes\n")


def make_packages(root):
    """Two packages made from stores (store_faults.py): "old" unpacked as the
    store directory root/"store" (beside the user's file), "new" as the
    archive root/"new.zip". Returns (store directory, archive)."""
    sources = {}
    for name, ops in (("old", ()), ("new", ("write_full", "append"))):
        source = root / "sources" / name / "store"
        store_faults.make_store(source)
        for op in ops:
            store_faults.run(op, source)
        sources[name] = zip_directory(source, root / f"{name}.zip")
    store_dir = root / "store"
    store_dir.mkdir()
    _extract_zip(root / "old.zip", store_dir)
    user_file = store_dir / USER_FILE[0]
    user_file.parent.mkdir()
    user_file.write_bytes(USER_FILE[1])
    return store_dir, root / "new.zip"


def main(args):
    archive, store_dir = args
    os.write(2, store_faults.MARKER)
    _extract_zip(archive, store_dir)


def read_loop(args):
    store_dir, stop_file = args
    store_readers.read_loop(store_dir, stop_file, lambda: json.dumps(store_readers.loaded(store_dir)))
