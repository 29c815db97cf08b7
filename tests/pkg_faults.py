"""The benchmark package's unpack in child processes that the tests kill or
run beside it (tests/zygote.py forks them): ``main([ARCHIVE, STORE_DIR])``
unpacks ARCHIVE into STORE_DIR (or, for ARCHIVE "flatten", lifts the lone
folder of STORE_DIR), writing store_faults' marker to stderr right before it
starts; ``read_loop([STORE_DIR, STOP_FILE])`` is store_readers.py's
reader loop, a state told by store_readers.loaded(); ``held`` and
``as_nobody`` print store_readers.py's JSON lines.

The test process imports it too, for the packages the tests start from."""

import codecs
import inspect
import json
import os
import zipfile

import store_faults
import store_readers
from archives import zip_directory
from kestrix.backtest._pkg import _extract_zip, flatten_single_subdir
from kestrix.backtest._store import BinaryPreparedDataStoreBase
from store_readers import outcome, wait_for_file

# A file of the user's in the store directory that no package names: it
# stays through every update.
USER_FILE = ("notes/todo.txt", b"the user's own notes\n")


# The folder a package packed in one folder keeps its files in, and a hidden
# file of the user's beside it.
FOLDER = "benchmark"
HIDDEN_FILE = (".notes", b"the user's hidden notes\n")


def make_packages(root):
    """Two packages made from stores (store_faults.py): "old" unpacked as the
    store directory root/"store" (beside the user's file), "new" as the
    archive root/"new.zip". Both are also packed in the one folder FOLDER, as
    root/"old-in-folder.zip" and root/"new-in-folder.zip". Returns (store
    directory, archive)."""
    for name, ops in (("old", ()), ("new", ("write_full", "append"))):
        source = root / "sources" / name / "store"
        store_faults.make_store(source)
        for op in ops:
            store_faults.run(op, source)
        zip_directory(source, root / f"{name}.zip")
        zip_directory(source, root / f"{name}-in-folder.zip", folder=FOLDER)
    store_dir = root / "store"
    store_dir.mkdir()
    _extract_zip(root / "old.zip", store_dir)
    user_file = store_dir / USER_FILE[0]
    user_file.parent.mkdir()
    user_file.write_bytes(USER_FILE[1])
    return store_dir, root / "new.zip"


def nested_package(root):
    """A directory root/"nested" as an unpack of a package packed in one
    folder left it before such packages were lifted: the old package in
    FOLDER (with a hidden file of its own and a folder of the user's in it),
    the user's hidden file beside it. Returns the directory."""
    nested = root / "nested"
    (nested / FOLDER).mkdir(parents=True)
    _extract_zip(root / "old.zip", nested / FOLDER)
    (nested / FOLDER / ".inner").write_bytes(b"hidden in the folder\n")
    user_file = nested / FOLDER / USER_FILE[0]
    user_file.parent.mkdir()
    user_file.write_bytes(USER_FILE[1])
    (nested / HIDDEN_FILE[0]).write_bytes(HIDDEN_FILE[1])
    return nested


def main(args):
    archive, store_dir = args
    os.write(2, store_faults.MARKER)
    if archive == "flatten":
        flatten_single_subdir(store_dir)
    else:
        _extract_zip(archive, store_dir)


def read_loop(args):
    store_dir, stop_file = args
    store_readers.read_loop(store_dir, stop_file, lambda: json.dumps(store_readers.loaded(store_dir)))


# A package update, or a writer of the store, that held() stops at one step
# (it holds the writers' lock there): the unpack at its first member, a
# top-up as store_orders.held_rebuild does, a full write at its first matrix.
HOLD_POINTS = {
    "unpack": (zipfile.ZipFile, "extract"),
    "rebuild": (store_faults.BinaryPreparedDataStore, "_missing_value_for_dtype"),
    "write_full": (store_faults.BinaryPreparedDataStore, "_write_matrix"),
    # The lift reads the folder's metadata once it holds both writers' locks.
    "flatten": (BinaryPreparedDataStoreBase, "load_metadata"),
}


def change(op, store_dir, archive):
    """One change of the store: the unpack of `archive`, the lift of its lone
    folder, or a store_faults operation."""
    if op == "unpack":
        _extract_zip(archive, store_dir)
    elif op == "flatten":
        flatten_single_subdir(store_dir)
    else:
        store_faults.run(op, store_dir)


def held(args):
    """[OP, STORE_DIR, ARCHIVE, GATE]: change(), which says "held" when it
    first reaches its hold point and goes on once the file GATE exists."""
    op, store_dir, archive, gate = args
    owner, name = HOLD_POINTS[op]
    original = getattr(owner, name)
    reached = []

    def hold(*a, **k):
        if not reached:
            reached.append(True)
            print("held", flush=True)
            wait_for_file(gate)
        return original(*a, **k)

    setattr(owner, name, staticmethod(hold) if isinstance(inspect.getattr_static(owner, name), staticmethod) else hold)
    print("start", flush=True)
    outcome(op, lambda: change(op, store_dir, archive))


def as_nobody(args):
    """[WHAT, STORE_DIR, ARCHIVE...] as the user and group 65534 (the test
    runs as root): WHAT "load" loads the store (store_readers.loaded), "unpack"
    unpacks each ARCHIVE in turn."""
    what, store_dir, *archives = args
    # What the unpack imports on its way, while the interpreter's files may
    # still be read (they may lie where that user may not look).
    codecs.lookup("cp437")
    os.setgroups([])
    os.setgid(65534)
    os.setuid(65534)
    print("start", flush=True)
    if what == "load":
        outcome("load", lambda: store_readers.loaded(store_dir))
    for archive in archives:
        outcome("unpack", lambda: _extract_zip(archive, store_dir))
