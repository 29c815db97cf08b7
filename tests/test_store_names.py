"""Names of one write that would share a data file are refused before
anything changes, naming both: names that the file-name rule makes equal
everywhere, and names that differ only in case on a file system that does not
tell case apart (a real exFAT file system through FUSE, as on a USB stick)."""

import os
import pickle
import shutil
import subprocess

import pandas as pd
import pytest

from kestrix.backtest import _store as store
from kestrix.backtest._prepare import BinaryPreparedDataStore

Store = store.BinaryPreparedDataStoreBase
DATES = ["20240102", "20240103"]


def frame(value, dates=DATES):
    return pd.DataFrame({"000001": [float(value)] * len(dates)}, index=dates)


def series(value, dates=DATES):
    return frame(value, dates)["000001"]


def tree(directory):
    """Every name under `directory`, with the bytes of its files."""
    return {
        str(p.relative_to(directory)): p.read_bytes() if p.is_file() else None for p in sorted(directory.rglob("*"))
    }


def refused(root, call, *names):
    """`call` raises the ValueError naming `names` and leaves `root` as it was."""
    before = tree(root)
    with pytest.raises(ValueError, match="会写入同一个数据文件") as caught:
        call()
    for name in names:
        assert name in str(caught.value)
    assert tree(root) == before
    return str(caught.value)


def write(root, dtypes, benchmarks, value=1, name="store"):
    s = Store(root / name, dict.fromkeys(dtypes, "float64"), 1, "float64")
    s.write_full({"data": {**{k: frame(value) for k in dtypes}, "benchmark_dict": benchmarks}})
    return s


# (datasets of the store, benchmark names of the write, the error's names)
SHARED_FILES = [
    ([], ["CSI 300", "CSI/300"], ["基准 'CSI 300'", "基准 'CSI/300'", "benchmark_CSI_300.dat"]),
    ([], ["CSI 300", "CSI_300"], ["基准 'CSI 300'", "基准 'CSI_300'"]),
    ([], ["000300", " 000300"], ["基准 '000300'", "基准 ' 000300'", "benchmark_000300.dat"]),
    ([], [300, "300"], ["基准 300", "基准 '300'"]),  # one text, one entry of the metadata
    (["benchmark_000300"], ["000300"], ["数据集 'benchmark_000300'", "基准 '000300'"]),
]


@pytest.mark.parametrize("datasets, benchmarks, names", SHARED_FILES)
@pytest.mark.parametrize("first", [False, True], ids=["rewrite", "first-write"])
def test_full_write_of_names_sharing_a_file_is_refused_and_changes_nothing(tmp_path, datasets, benchmarks, names, first):
    if not first:
        kept = write(tmp_path, ["m"], {"000905": series(1)})
    s = Store(tmp_path / "store", dict.fromkeys(datasets, "float64"), 1, "float64")
    payload = {k: frame(2) for k in datasets}
    payload["benchmark_dict"] = {name: series(i) for i, name in enumerate(benchmarks)}
    refused(tmp_path, lambda: s.write_full({"data": payload}), *names)
    if not first:
        assert list(kept.load()["data"]["benchmark_dict"]) == ["000905"]


def test_an_update_refuses_two_names_of_one_file_that_an_older_write_registered(tmp_path):
    s = write(tmp_path, ["a", "b"], {"CSI 300": series(1)})
    meta = s.load_metadata()
    meta["benchmarks"]["CSI/300"] = "benchmark_CSI_300"  # as writes without the refusal left them
    meta["datasets"]["b"] = meta["datasets"]["a"]  # and two datasets of one file
    s.metadata_path.write_bytes(pickle.dumps(meta))

    both = {"CSI 300": series(2, ["20240104"]), "CSI/300": series(3, ["20240104"])}
    update = {k: frame(2, ["20240104"]) for k in ("a", "b")}
    refused(tmp_path, lambda: s.update_tail({"data": {**update, "benchmark_dict": both}}), "数据集 'a'", "数据集 'b'")
    single = Store(s.store_dir, {"a": "float64"}, 1, "float64")
    refused(tmp_path, lambda: single.update_tail({"data": {"a": update["a"], "benchmark_dict": both}}),
            "基准 'CSI 300'", "基准 'CSI/300'", "benchmark_CSI_300.dat")
    # Either name alone tops the store up as before.
    assert single.update_tail({"data": {"a": update["a"], "benchmark_dict": {"CSI/300": both["CSI/300"]}}})
    assert single.load()["data"]["benchmark_dict"]["CSI 300"].tolist() == [1.0, 1.0, 3.0]


def component_store(root, stored, recorded=True):
    payload = {"data": {k: frame(1) for k in BinaryPreparedDataStore(root, component_names=[]).matrix_dtype}}
    payload["data"]["benchmark_dict"] = {}
    BinaryPreparedDataStore(root, component_names=[]).write_full(payload)
    s = BinaryPreparedDataStore(root, component_names=[])
    if stored:
        assert s.add_component_matrices({stored: frame(5)}, [stored]) == [stored]
    if not recorded:  # as in a package whose metadata lists the dataset alone
        meta = s.load_metadata()
        del meta["meta"]["component_names"], meta["meta"]["component_dataset_keys"]
        s.metadata_path.write_bytes(pickle.dumps(meta))
    return s


@pytest.mark.parametrize(
    "stored, recorded, requested, names",
    [
        (None, True, ["idx/a", "idx a"], ["成分股 'idx/a'", "成分股 'idx a'", "component__idx_a.dat"]),
        ("idx/a", True, ["idx a"], ["成分股 'idx/a'", "成分股 'idx a'"]),  # the stored one holds the file
        ("idx/a", True, ["b", "idx a"], ["成分股 'idx/a'", "成分股 'idx a'"]),  # b is not written either
        ("idx/a", False, ["idx/a", "idx a"], ["成分股 'idx/a'", "成分股 'idx a'"]),
    ],
)
def test_index_membership_names_sharing_a_file_are_refused(tmp_path, stored, recorded, requested, names):
    s = component_store(tmp_path / "store", stored, recorded)
    refused(tmp_path, lambda: s.add_component_matrices({n: frame(7) for n in requested}, requested), *names)
    # The name the store holds is still skipped as stored.
    if stored:
        assert s.add_component_matrices({}, [stored]) == []


def test_names_differing_in_case_are_distinct_where_the_file_system_tells_case_apart(tmp_path):
    s = write(tmp_path, ["Close", "close"], {"csi300": series(1), "CSI300": series(2)})
    data = s.load()["data"]
    assert (data["Close"].iloc[0, 0], data["close"].iloc[0, 0]) == (1.0, 1.0)
    assert [b.iloc[0] for b in data["benchmark_dict"].values()] == [1.0, 2.0]
    assert s.update_tail({"data": {"Close": frame(3, ["20240104"]), "close": frame(4, ["20240104"]),
                                   "benchmark_dict": {"csi300": series(5, ["20240104"])}}})
    c = component_store(tmp_path / "components", "CSI300")
    assert c.add_component_matrices({"csi300": frame(6)}, ["csi300"]) == ["csi300"]


# ------------------------------------------------------------- exFAT (FUSE)


def exfat_reason():
    if os.geteuid() != 0:
        return "needs root, to set up a loop device and mount exFAT"
    missing = [t for t in ("mkfs.exfat", "mount.exfat-fuse", "losetup") if not shutil.which(t)]
    if missing:
        return f"needs {', '.join(missing)} (Debian: apt-get install exfatprogs exfat-fuse)"
    if not os.path.exists("/dev/fuse"):
        return "needs /dev/fuse"
    return None


@pytest.fixture
def usb_stick(tmp_path):
    """A fresh exFAT file system (a loop device over a 16 MiB image), mounted
    through FUSE; unmounted and detached after the test."""
    reason = exfat_reason()
    if reason:
        pytest.skip(reason)
    image, mount_point = tmp_path / "stick.img", tmp_path / "stick"
    with open(image, "wb") as f:
        f.truncate(16 << 20)
    mount_point.mkdir()
    subprocess.run(["mkfs.exfat", str(image)], check=True, capture_output=True)
    loop = subprocess.run(["losetup", "-f", "--show", str(image)], capture_output=True, text=True)
    if loop.returncode != 0:
        pytest.skip("no loop device: " + loop.stderr.strip()[:200])
    device = loop.stdout.strip()
    try:
        done = subprocess.run(["mount.exfat-fuse", device, str(mount_point)], capture_output=True, text=True)
        if done.returncode != 0:
            pytest.skip("cannot mount exFAT through FUSE: " + done.stderr.strip()[:200])
        try:
            yield mount_point
        finally:
            subprocess.run(["umount", str(mount_point)], capture_output=True)
    finally:
        subprocess.run(["losetup", "-d", device], capture_output=True)


def test_names_differing_only_in_case_are_refused_on_a_file_system_that_folds_case(usb_stick):
    root = usb_stick
    one_case = write(root, ["Close"], {"CSI300": series(1)})
    message = refused(root, lambda: write(root, ["Close", "close"], {}), "数据集 'Close'", "数据集 'close'")
    assert "Close.dat 与 close.dat 只差大小写" in message
    refused(root, lambda: write(root, [], {"csi300": series(1), "CSI300": series(2)}, name="new"),
            "基准 'csi300'", "基准 'CSI300'")
    components = BinaryPreparedDataStore(root / "store", component_names=["CSI300", "csi300"])
    payload = {k: frame(1) for k in components.matrix_dtype}
    refused(root, lambda: components.write_full({"data": {**payload, "benchmark_dict": {}}}),
            "数据集 'component__CSI300'", "数据集 'component__csi300'")

    # A store whose metadata names one file twice, in two cases.
    meta = one_case.load_metadata()
    meta["datasets"]["close"] = {**meta["datasets"]["Close"], "file": "close.dat"}
    one_case.metadata_path.write_bytes(pickle.dumps(meta))
    both = Store(one_case.store_dir, {"Close": "float64", "close": "float64"}, 1, "float64")
    update = {"Close": frame(2, ["20240104"]), "close": frame(3, ["20240104"]), "benchmark_dict": {}}
    refused(root, lambda: both.update_tail({"data": update}), "Close.dat 与 close.dat 只差大小写")
    del meta["datasets"]["close"]
    one_case.metadata_path.write_bytes(pickle.dumps(meta))

    # Names whose files differ in more than case are written as anywhere else.
    assert one_case.update_tail({"data": {"Close": update["Close"], "benchmark_dict": {}}})
    c = component_store(root / "components", "CSI300")
    refused(root, lambda: c.add_component_matrices({"csi300": frame(6)}, ["csi300"]),
            "数据集 'component__CSI300'", "成分股 'csi300'")
    refused(root, lambda: c.add_component_matrices({"x": frame(6), "X": frame(7)}, ["x", "X"]),
            "成分股 'x'", "成分股 'X'")
    assert c.add_component_matrices({"y": frame(6)}, ["y"]) == ["y"]
