"""A store received from someone else: files of the wrong kind, a journal no
store could need, data files with other names, a read-only directory, and the
journal a killed writer left there."""

import os
from pathlib import Path

import pytest

import hostile
import store_faults
import store_readers
import zygote

ACTIONS = {
    "load": lambda s: s.load(),
    "copy": lambda s: s.load(mmap=False),
    **{op: store_faults.OPS[op] for op in ("append", "overwrite_last", "rebuild")},
}
NOT_REGULAR = "ValueError: 存储目录中的文件不是普通文件，拒绝打开"
LINKED = "ValueError: 文件还有其他硬链接，拒绝就地修改"


def hostile_case(root, plant, action):
    """Plant something in a fresh store and run `action`. A data file with a
    second name outside the store must keep its bytes, and a refused write
    must leave the store as it was."""
    store_dir, outside = Path(root) / "store", Path(root) / "outside"
    store_faults.make_store(store_dir)
    s = store_faults.open_store(store_dir)
    before = store_readers.loaded(store_dir)
    kind, _, name = plant.partition(":")
    target = store_dir / name
    if kind == "fifo":
        target.unlink(missing_ok=True)
        os.mkfifo(target)
    elif kind == "sparse":
        with open(target, "wb") as f:
            f.truncate(1 << 40)
    elif kind == "link":
        os.link(target, outside)
        kept = outside.read_bytes()
    try:
        ACTIONS[action](s)
    except Exception:
        if kind == "link":
            assert store_readers.loaded(store_dir) == before, "a refused write changed the store"
        raise
    finally:
        if kind == "link":
            assert outside.read_bytes() == kept, "a write reached the file's other name"


HOSTILE = [
    # A FIFO would make an open wait forever for a writer.
    ("fifo:update.journal", "load", NOT_REGULAR),
    ("fifo:update.journal", "append", NOT_REGULAR),
    ("fifo:close_price.dat", "load", NOT_REGULAR),
    ("fifo:close_price.dat", "copy", NOT_REGULAR),
    ("fifo:close_price.dat", "overwrite_last", NOT_REGULAR),
    ("fifo:metadata.pkl", "load", NOT_REGULAR),
    # A sparse 1 TiB journal, refused by its size, never read.
    ("sparse:update.journal", "load", "ValueError: 存储目录中的撤销日志已损坏"),
    # In-place writes never reach a second name; a rebuild replaces the file.
    ("link:close_price.dat", "append", LINKED),
    ("link:close_price.dat", "overwrite_last", LINKED),
    ("link:close_price.dat", "rebuild", "ok"),
]


def test_hostile_store_contents_are_refused(tmp_path):
    # One child for the table: a case that hangs fails it, naming the case.
    seen = hostile.run_cases([f"import test_store_received as t; t.hostile_case({str(tmp_path / str(i))!r}, "
                              f"{plant!r}, {action!r})" for i, (plant, action, _) in enumerate(HOSTILE)], timeout=60)
    wrong = [(case, got) for case, got in zip(HOSTILE, seen) if not got.startswith(case[2])]
    assert not wrong, wrong


# ---------------------------------------------------------- read-only readers

def readonly_load(store_dir):
    """What a load answers in a child that sees the store's parent through a
    read-only bind mount: ("ok", loaded) or (error type, errno, message)."""
    mount = store_dir.parent.parent / "readonly"
    mount.mkdir(exist_ok=True)
    answer = store_readers.answer_with_own_mounts("store_readers", "read_only_load",
                                                  [store_dir.parent, mount, mount / store_dir.name])
    return ("ok", tuple(answer[1])) if answer[0] == "ok" else tuple(answer)


@pytest.fixture(scope="module")
def overwrite_renames(tmp_path_factory):
    """The renames of an overwrite of the last date, as strace counts them:
    the journal's, the metadata's (the commit), the manifest's."""
    if not os.path.exists(store_readers.STRACE):
        pytest.skip("strace is not installed (tools/setup.sh installs it where apt-get is available)")
    root = tmp_path_factory.mktemp("count")
    store_faults.make_store(root / "store")
    return store_readers.call_after_start("overwrite_last", root / "store", "rename", None, root / "trace")


def killed_overwrite(root, n):
    """A store whose overwrite of the last date was killed at rename `n`."""
    store_dir = root / "store"
    store_faults.make_store(store_dir)
    assert zygote.run_traced("store_faults", ["overwrite_last", store_dir], "-o", "/dev/null", "-e",
                             f"inject=rename:signal=KILL:when={n}").returncode != 0
    assert (store_dir / "update.journal").exists()
    return store_dir


def test_a_read_only_reader_loads_a_clean_store_and_one_whose_change_was_committed(tmp_path, overwrite_renames):
    store_faults.make_store(tmp_path / "clean" / "w" / "store")
    old = store_readers.loaded(tmp_path / "clean" / "w" / "store")
    assert readonly_load(tmp_path / "clean" / "w" / "store") == ("ok", old)
    # Killed before the manifest's rename: the metadata names the new state,
    # and the journal only has tidying up left to do.
    committed = killed_overwrite(tmp_path / "committed" / "w", overwrite_renames[2])
    new = tmp_path / "new" / "store"
    store_faults.make_store(new)
    store_faults.run("overwrite_last", new)
    assert readonly_load(committed) == ("ok", store_readers.loaded(new))


def test_an_unfinished_change_tells_a_read_only_reader_what_to_do(tmp_path, overwrite_renames):
    # Killed before the metadata's rename: live rows are overwritten already.
    store_dir = killed_overwrite(tmp_path / "w", overwrite_renames[1])
    kind, errno, message = readonly_load(store_dir)
    assert (kind, errno) == ("OSError", 30)  # EROFS
    assert "尚未撤销的修改" in message and "有写权限的进程加载一次" in message and "update.journal" in message
    # A reader that can write undoes it; read-only readers load the old state then.
    store_faults.make_store(tmp_path / "old" / "store")
    old = store_readers.loaded(tmp_path / "old" / "store")
    assert store_readers.loaded(store_dir) == old
    assert readonly_load(store_dir) == ("ok", old)
