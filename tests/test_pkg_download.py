"""The benchmark package download against the local service and a real file
host on 127.0.0.1: the address request, the plain GET with "Range" resume,
the part file beside the store directory, and the error mapping."""

import fcntl
import logging
import os
import re
import signal
import struct
import subprocess
import sys
import termios
import time
import zipfile
import zlib
from pathlib import Path
from types import SimpleNamespace

import httpx
import pytest
import tqdm

import pkg_faults
import store_readers
from archives import broken_deflate_zip, flip_byte_of, make_zip, store_members
from kestrix._http import API_PREFIX, HttpClient
from kestrix.backtest import _pkg
from kestrix.backtest._pkg import _extract_zip, _stream_download, download_benchmark_package
from kestrix.exceptions import AuthError, KestrixError, NetworkError, QuotaExceededError
from mounts import mounts  # noqa: F401 -- a fixture
from service import ACCESS_KEY, SIGN_SECRET, envelope, status, unused_port
from store_children import spawn  # noqa: F401 -- a fixture
from test_pkg_extract import snapshot
from test_store_lock_orders import publish_marked

META_PATH = API_PREFIX + "/backtest-data/benchmark-data"
FILE_PATH = "/files/benchmark.zip"
CHUNK = _pkg._DOWNLOAD_CHUNK_SIZE
START, DONE = "开始下载回测基准数据包", "回测基准数据包下载完成"
SIGNING_HEADERS = ["x-api-key", "x-sdk-version", "x-timestamp", "x-nonce", "x-signature", "content-type"]

MEMBERS = store_members(CHUNK * 5 // 2)  # spans three 1 MiB chunks of the transfer
ARCHIVE = make_zip(MEMBERS)


class FileHost:
    """Serves ``body`` like a static file host: an open byte range
    ("bytes=N-") gets 206 with the rest, a range at or past the end 416, no
    range 200. ``honour_range=False`` answers 200 with the whole file anyway.
    A faulty host answers a range from ``shift`` bytes beside the asked one
    (saying so in "Content-Range"), or leaves "Content-Range" out
    (``content_range=False``). ``faults`` are used up one per request: ("cut",
    n) closes the connection after n body bytes, ("reset", n) resets it there."""

    def __init__(self, body=ARCHIVE, *, honour_range=True, faults=(), content_length=True, shift=0,
                 content_range=True):
        self.body = body
        self.honour_range = honour_range
        self.faults = list(faults)
        self.content_length = content_length
        self.shift = shift
        self.content_range = content_range

    def __call__(self, request, reply):
        start, status_code, headers = 0, 200, {}
        asked = request.header("Range")
        if asked is not None and self.honour_range:
            match = re.fullmatch(r"bytes=(\d+)-", asked)
            assert match, f"not an open byte range: {asked!r}"
            start, status_code = int(match[1]), 206
            if start >= len(self.body):
                reply.send(416, b"", headers={"Content-Range": f"bytes */{len(self.body)}"})
                return
            start += self.shift
            if self.content_range:
                headers["Content-Range"] = f"bytes {start}-{len(self.body) - 1}/{len(self.body)}"
        rest = self.body[start:]
        if not self.content_length:
            reply.chunked([rest[i : i + 300_000] for i in range(0, len(rest), 300_000)], status=status_code,
                          headers=headers, content_type="application/zip")
            return
        kind, at = self.faults.pop(0) if self.faults else (None, None)
        if kind == "cut":
            reply.send(status_code, rest[:at], headers=headers, content_length=len(rest))
        elif kind == "reset":
            reply.send(status_code, rest, headers=headers, reset_after=at)
        else:
            reply.send(status_code, rest, headers=headers, content_type="application/zip")


class RecordingBar(tqdm.tqdm):
    """The real progress bar, remembering how it was made and how far it got."""

    made: list["RecordingBar"] = []

    def __init__(self, *args, **kwargs):
        self.kwargs = kwargs
        RecordingBar.made.append(self)
        super().__init__(*args, **kwargs)


@pytest.fixture
def bars(monkeypatch):
    RecordingBar.made = []
    monkeypatch.setattr(_pkg, "tqdm", SimpleNamespace(tqdm=RecordingBar))
    return RecordingBar.made


@pytest.fixture
def logs(caplog):
    caplog.set_level(logging.INFO, logger="kestrix")
    return lambda: [r.getMessage() for r in caplog.records if r.name == "kestrix"]


def serve(service, host=None, meta=None):
    """Route the address request and the file host; returns the store paths."""
    if meta is None:
        meta = {"download_url": " " + service.url(FILE_PATH) + "\n", "content_type": "application/zip"}
    service.route("GET", META_PATH, envelope(meta))
    service.route("GET", FILE_PATH, host or FileHost(), signed=False)


def file_requests(service):
    return service.requests_to("GET", FILE_PATH)


def assert_store_unpacked(store, members=MEMBERS):
    for name, content in members.items():
        assert (store / name).read_bytes() == content


@pytest.fixture
def store(tmp_path):
    return tmp_path / "data" / "store"


@pytest.fixture
def part(tmp_path):
    return tmp_path / "data" / "temp" / "benchmark.part"


def test_full_download_unpacks_and_removes_the_part_file(service, http, store, part, bars, logs):
    serve(service)

    result = download_benchmark_package(http, str(store))

    assert result == store and isinstance(result, Path)
    assert_store_unpacked(store)
    assert not part.exists() and part.parent.is_dir()
    assert sorted(os.listdir(store.parent)) == ["store", "temp"]  # nothing else left beside the store
    assert logs() == [START, DONE]
    meta_request, file_request = service.requests
    assert meta_request.path == META_PATH and meta_request.query == "" and meta_request.signature == "valid"
    assert file_request.header("Range") is None
    for name in SIGNING_HEADERS:  # a plain, unsigned request
        assert file_request.header(name) is None
    (bar,) = bars
    assert bar.kwargs == {
        "total": len(ARCHIVE),
        "initial": 0,
        "unit": "B",
        "unit_scale": True,
        "unit_divisor": 1024,
        "desc": "下载基准数据",
        "bar_format": "{desc} {percentage:3.0f}%|{bar}| {n_fmt}/{total_fmt} [{rate_fmt}]",
        "mininterval": 1.0,
    }
    assert bar.n == len(ARCHIVE)


def test_redirect_to_the_file_is_followed_with_the_range(service, http, store, part):
    serve(service, meta={"download_url": service.url("/go")})
    service.route("GET", "/go", lambda req, reply: reply.redirect(302, FILE_PATH), signed=False)
    part.parent.mkdir(parents=True)
    part.write_bytes(ARCHIVE[:10])

    download_benchmark_package(http, store)

    assert_store_unpacked(store)
    assert [r.header("Range") for r in service.requests_to("GET")[1:]] == ["bytes=10-", "bytes=10-"]


@pytest.mark.parametrize(
    ("kept", "honour_range", "range_header", "initial"),
    [
        (ARCHIVE[:5], True, "bytes=5-", 5),  # 206: appended
        (b"JUNK!", False, "bytes=5-", 0),  # 200: rewritten from the start
        (b"", True, None, 0),  # an empty part file is no resume point
        (ARCHIVE[:CHUNK], True, f"bytes={CHUNK}-", CHUNK),
    ],
)
def test_part_file_resume(service, http, store, part, bars, kept, honour_range, range_header, initial):
    serve(service, FileHost(honour_range=honour_range))
    part.parent.mkdir(parents=True)
    part.write_bytes(kept)

    download_benchmark_package(http, store)

    assert_store_unpacked(store)
    assert [r.header("Range") for r in file_requests(service)] == [range_header]
    (bar,) = bars
    assert bar.kwargs["initial"] == initial and bar.kwargs["total"] == len(ARCHIVE)
    assert bar.n == len(ARCHIVE)


def test_bar_without_a_known_size(service, http, store, bars):
    serve(service, FileHost(content_length=False))
    download_benchmark_package(http, store)
    assert_store_unpacked(store)
    assert bars[0].kwargs["total"] is None and bars[0].n == len(ARCHIVE)


# A process started by a scheduler or service manager may have no standard
# error at all: Python then sets sys.stderr to None.
NO_STDERR_CHILD = """
import sys
from kestrix._http import HttpClient
from kestrix.backtest._pkg import download_benchmark_package
assert sys.stderr is None
http = HttpClient(*sys.argv[1:4], 5.0)
print(download_benchmark_package(http, sys.argv[4]))
"""


def test_download_without_a_standard_error_stream(service, store, part):
    serve(service)
    child = subprocess.run(
        ["sh", "-c", 'exec "$0" "$@" 2>&-', sys.executable, "-c", NO_STDERR_CHILD, ACCESS_KEY, SIGN_SECRET,
         service.base_url, str(store)],
        stdout=subprocess.PIPE, text=True, timeout=60,
    )
    assert (child.returncode, child.stdout.strip()) == (0, str(store))
    assert_store_unpacked(store)
    assert not part.exists()


@pytest.mark.parametrize("fault", ["cut", "reset"])
def test_interrupted_download_keeps_its_bytes_and_the_next_call_resumes(service, http, store, part, logs, fault):
    serve(service, FileHost(faults=[(fault, CHUNK + CHUNK // 2)]))

    with pytest.raises(NetworkError) as info:
        download_benchmark_package(http, store)

    error = info.value
    assert str(error) == "下载回测基准数据失败: 网络错误"
    assert isinstance(error.cause, httpx.TransportError) and error.__cause__ is error.cause
    kept = part.read_bytes()
    assert ARCHIVE.startswith(kept) and len(kept) <= CHUNK + CHUNK // 2
    if fault == "cut":  # every whole chunk that arrived was written
        assert len(kept) == CHUNK
    assert not (store / "metadata.pkl").exists()
    assert logs() == [START]

    download_benchmark_package(http, store)

    assert_store_unpacked(store)
    ranges = [r.header("Range") for r in file_requests(service)]
    assert ranges == [None, f"bytes={len(kept)}-" if kept else None]
    assert not part.exists()


def test_interruption_by_the_user_passes_and_keeps_the_written_chunks(service, http, store, part, monkeypatch):
    class Interrupted(RecordingBar):
        def update(self, n=1):
            super().update(n)
            raise KeyboardInterrupt

    monkeypatch.setattr(_pkg, "tqdm", SimpleNamespace(tqdm=Interrupted))
    serve(service)

    with pytest.raises(KeyboardInterrupt):
        download_benchmark_package(http, store)

    assert part.read_bytes() == ARCHIVE[:CHUNK]
    assert not (store / "metadata.pkl").exists()


@pytest.mark.parametrize("code", [404, 500])
def test_error_status_leaves_the_part_file_untouched(service, http, store, part, code):
    serve(service, lambda req, reply: reply.json({"message": "expired"}, code))
    part.parent.mkdir(parents=True)
    part.write_bytes(ARCHIVE[:7])

    with pytest.raises(NetworkError) as info:
        download_benchmark_package(http, store)

    assert str(info.value) == f"下载回测基准数据失败: HTTP {code}"
    assert isinstance(info.value.cause, httpx.HTTPStatusError) and info.value.__cause__ is info.value.cause
    assert part.read_bytes() == ARCHIVE[:7]
    assert [r.header("Range") for r in file_requests(service)] == ["bytes=7-"]


NEW_MEMBERS = store_members(CHUNK * 5 // 2 + 1)  # the package as replaced on the server
NEW_ARCHIVE = make_zip(NEW_MEMBERS)
UNPACKED = {ARCHIVE: MEMBERS, NEW_ARCHIVE: NEW_MEMBERS}
BAD_CRC = flip_byte_of(ARCHIVE, MEMBERS["close_price.dat"][:16])
BAD_DEFLATE = broken_deflate_zip({"metadata.pkl": b"m", "close_price.dat": b"kestrix " * 4096}, "close_price.dat")
DAMAGED = (KestrixError, "回测基准数据包损坏,无法解压", zipfile.BadZipFile)


@pytest.mark.parametrize(
    ("kept", "body", "host", "obstacle", "error"),
    [
        # The unpack fails: the error passes unchanged, the part file goes, the
        # next call downloads afresh.
        pytest.param(None, BAD_CRC, {}, None, DAMAGED, id="bad CRC"),
        pytest.param(None, BAD_DEFLATE, {}, None, (zlib.error, None, None), id="damaged deflate stream"),
        pytest.param(ARCHIVE[:CHUNK], NEW_ARCHIVE, {}, None, DAMAGED, id="package replaced before the resume"),
        pytest.param(None, ARCHIVE, {}, "close_price.dat", (IsADirectoryError, None, None), id="OS error in the unpack"),
        # The rest of the part file cannot be had: this call drops it and
        # downloads afresh.
        pytest.param(ARCHIVE[:CHUNK], ARCHIVE, {"shift": -3}, None, None, id="206 overlapping the part file"),
        pytest.param(ARCHIVE[:CHUNK], ARCHIVE, {"shift": 3}, None, None, id="206 leaving a gap"),
        pytest.param(ARCHIVE[:CHUNK], ARCHIVE, {"content_range": False}, None, None, id="206 without Content-Range"),
        pytest.param(ARCHIVE, ARCHIVE, {}, None, None, id="416 to a complete archive left by a killed unpack"),
        pytest.param(ARCHIVE + b"old", ARCHIVE, {}, None, None, id="416 to a part file longer than the package"),
    ],
)
def test_a_damaged_download_never_blocks_a_later_call(service, http, store, part, kept, body, host, obstacle, error):
    files = FileHost(body=body, **host)
    serve(service, files)
    if kept is not None:
        part.parent.mkdir(parents=True)
        part.write_bytes(kept)
    if obstacle is not None:
        (store / obstacle).mkdir(parents=True)

    if error is not None:
        error_type, message, cause = error
        with pytest.raises(error_type) as info:
            download_benchmark_package(http, store)
        assert type(info.value) is error_type
        if message is not None:
            assert str(info.value) == message and isinstance(info.value.__cause__, cause)
        assert not part.exists()
        files.body = body if body in UNPACKED else ARCHIVE  # the host serves a sound package again
        if obstacle is not None:
            (store / obstacle).rmdir()
    download_benchmark_package(http, store)

    asked = f"bytes={len(kept)}-" if kept else None
    assert [r.header("Range") for r in file_requests(service)] == [asked, None]
    assert_store_unpacked(store, UNPACKED[files.body])
    assert not part.exists()


@pytest.mark.parametrize(
    ("answer", "code"),
    [
        (lambda req, reply: reply.send(416, b""), 416),
        (lambda req, reply: reply.send(206, ARCHIVE[3:], headers={"Content-Range": f"bytes 3-{len(ARCHIVE) - 1}/*"}), 206),
    ],
    ids=["always 416", "always 206 from another byte"],
)
def test_a_part_file_that_cannot_be_continued_is_asked_for_afresh_once(service, http, store, part, answer, code):
    serve(service, answer)
    part.parent.mkdir(parents=True)
    part.write_bytes(ARCHIVE[:7])

    with pytest.raises(NetworkError) as info:
        download_benchmark_package(http, store)

    assert str(info.value) == f"下载回测基准数据失败: HTTP {code}"
    assert isinstance(info.value.cause, httpx.HTTPStatusError) and info.value.__cause__ is info.value.cause
    assert not part.exists()
    assert [r.header("Range") for r in file_requests(service)] == ["bytes=7-", None]


N = len(ARCHIVE)


@pytest.mark.parametrize(
    ("content_range", "appended"),
    [
        (f"bytes 7-{N - 1}/{N}", True),
        (f"Bytes  7-{N - 1}/*", True),
        (f"bytes 7-{N - 1}/{N - 1}", False),  # ends past the length it gives
        (f"bytes 7-{N - 1}/{N}, bytes 0-1/{N}", False),
        (f"bytes */{N}", False),
    ],
)
def test_a_206_is_appended_only_where_its_content_range_starts_at_the_asked_byte(
    service, http, store, part, content_range, appended
):
    def answer(request, reply):
        if request.header("Range") is None:
            reply.send(200, ARCHIVE)
        else:
            reply.send(206, ARCHIVE[7:], headers={"Content-Range": content_range})

    serve(service, answer)
    part.parent.mkdir(parents=True)
    part.write_bytes(ARCHIVE[:7])

    download_benchmark_package(http, store)

    assert [r.header("Range") for r in file_requests(service)] == ["bytes=7-"] + ([] if appended else [None])
    assert_store_unpacked(store)


# The child installs Python's own SIGINT handler itself: a process started
# from a background job inherits SIGINT as ignored, and the interrupt would
# then never arrive.
INTERRUPTED_CHILD = """
import signal
import sys
signal.signal(signal.SIGINT, signal.default_int_handler)
from kestrix._http import HttpClient
from kestrix.backtest._pkg import download_benchmark_package
http = HttpClient(*sys.argv[1:4], 5.0)
try:
    download_benchmark_package(http, sys.argv[4])
except KeyboardInterrupt:
    print("interrupted")
"""


def test_an_interrupt_during_the_unpack_drops_the_part_file_and_keeps_the_store(service, http, store, part, spawn):
    # A load of the old package, held in a child, keeps the unpack from
    # moving the new one in: the download waits there, inside the unpack,
    # and a real SIGINT interrupts it.
    _, archive = pkg_faults.make_packages(store.parent)
    serve(service, FileHost(body=archive.read_bytes()))
    old, beside, loaded = snapshot(store), sorted(os.listdir(store.parent)), store_readers.loaded(store)
    gate = store.parent.parent / "gate"
    _, said = spawn("held_load", str(store), str(gate), "60")
    said.expect("start")
    said.expect("held")
    child = subprocess.Popen(
        [sys.executable, "-c", INTERRUPTED_CHILD, ACCESS_KEY, SIGN_SECRET, service.base_url, str(store)],
        stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True,
    )
    try:
        deadline = time.monotonic() + 60
        while not publish_marked(store):
            assert child.poll() is None and time.monotonic() < deadline, "the unpack never waited for the load"
            time.sleep(0.01)
        child.send_signal(signal.SIGINT)
        out, _ = child.communicate(timeout=60)
    finally:
        child.kill()
    assert out.strip() == "interrupted"
    gate.touch()
    read = said.outcome()
    assert (read["status"], read["result"]) == ("ok", list(loaded))  # the old package, whole
    assert not part.exists()
    assert snapshot(store) == old
    assert sorted(os.listdir(store.parent)) == sorted([*beside, "temp"])  # nothing written beside the store

    download_benchmark_package(http, store)
    assert [r.header("Range") for r in file_requests(service)] == [None, None]
    with zipfile.ZipFile(archive) as package:
        assert_store_unpacked(store, {name: package.read(name) for name in package.namelist()})


def test_illegal_member_drops_the_part_file_and_extracts_nothing(service, http, store, part):
    archive = make_zip({"metadata.pkl": b"m", "../escape.dat": b"x"})
    serve(service, FileHost(body=archive))

    with pytest.raises(KestrixError, match=r"^回测基准数据包含非法路径条目: \.\./escape\.dat$"):
        download_benchmark_package(http, store)

    assert not part.exists()
    assert list(store.iterdir()) == []
    assert not (store.parent / "escape.dat").exists()


def test_unreachable_file_host(service, http, store, part):
    serve(service, meta={"download_url": f"http://127.0.0.1:{unused_port()}/x.zip"})
    with pytest.raises(NetworkError) as info:
        download_benchmark_package(http, store)
    assert str(info.value) == "下载回测基准数据失败: 网络错误"
    assert isinstance(info.value.cause, httpx.ConnectError) and info.value.__cause__ is info.value.cause
    assert not part.exists()


NO_ADDRESS = "服务端未返回有效的回测基准数据下载地址"
UNSUPPORTED = "不支持的回测基准数据包格式: "
NOT_INFO = "服务端应答格式不符: 应为下载信息对象,实际为 "


@pytest.mark.parametrize(
    ("meta", "error", "message"),
    [
        (None, KestrixError, NO_ADDRESS),
        (False, KestrixError, NO_ADDRESS),
        (0, KestrixError, NO_ADDRESS),
        ("", KestrixError, NO_ADDRESS),
        ([], KestrixError, NO_ADDRESS),
        ({}, KestrixError, NO_ADDRESS),
        ({"download_url": " \t "}, KestrixError, NO_ADDRESS),
        ({"download_url": "", "content_type": "text/html"}, KestrixError, NO_ADDRESS),
        ({"download_url": "http://h/x", "content_type": " text/html "}, KestrixError, UNSUPPORTED + "text/html"),
        ({"download_url": "http://h/x", "content_type": "Application/Zip"}, KestrixError,
         UNSUPPORTED + "Application/Zip"),
        ({"download_url": "http://h/x", "content_type": "application/zip; q=1"}, KestrixError,
         UNSUPPORTED + "application/zip; q=1"),
        ([1], KestrixError, NOT_INFO + "array [1]"),
        ("http://h/x", KestrixError, NOT_INFO + "string 'http://h/x'"),
        (5, KestrixError, NOT_INFO + "number 5"),
        ({"download_url": None}, KestrixError, NO_ADDRESS),
        ({"download_url": "http://h/x", "content_type": 1}, KestrixError, UNSUPPORTED + "1"),
    ],
)
def test_unusable_address_answer_touches_nothing(service, http, tmp_path, meta, error, message):
    service.route("GET", META_PATH, envelope(meta))

    with pytest.raises(error) as info:
        download_benchmark_package(http, tmp_path / "data" / "store")

    if message is not None:
        assert type(info.value) is error and str(info.value) == message and info.value.__cause__ is None
    assert list(tmp_path.iterdir()) == []
    assert service.count() == 1


@pytest.mark.parametrize("content_type", ["", "  ", None])
def test_blank_or_missing_content_type_means_zip(service, http, store, content_type):
    meta = {"download_url": service.url(FILE_PATH)}
    if content_type is not None:
        meta["content_type"] = content_type
    serve(service, meta=meta)
    download_benchmark_package(http, store)
    assert_store_unpacked(store)


@pytest.mark.parametrize(
    ("code", "body", "error"),
    [
        (401, {"code": "UNAUTHORIZED", "message": "key expired"}, AuthError),
        (402, {"message": "quota", "remaining": 1, "required": 9}, QuotaExceededError),
        (500, {"code": 5001, "message": "boom"}, KestrixError),
    ],
)
def test_service_errors_of_the_address_request_pass_unchanged(service, http, tmp_path, code, body, error):
    service.route("GET", META_PATH, status(code, body))
    with pytest.raises(error) as info:
        download_benchmark_package(http, tmp_path / "store")
    assert type(info.value) is error
    assert list(tmp_path.iterdir()) == []


def test_network_failure_of_the_address_request_passes_unchanged(tmp_path):
    client = HttpClient(ACCESS_KEY, SIGN_SECRET, f"http://127.0.0.1:{unused_port()}", 5.0)
    with pytest.raises(NetworkError) as info:
        download_benchmark_package(client, tmp_path / "store")
    client.close()
    assert str(info.value).startswith("网络请求失败 (ConnectError): ")
    assert isinstance(info.value.__cause__, httpx.ConnectError)
    assert list(tmp_path.iterdir()) == []


@pytest.mark.parametrize(
    ("store_dir", "cwd", "expected_store", "expected_temp"),
    [
        ("~/data/store", ".", "home/data/store", "home/data/temp"),
        ("store", "work", "work/store", "work/temp"),
        (".", "work", "work", "work/temp"),  # the lexical parent of "." is itself
    ],
)
def test_where_the_store_and_part_file_go(
    service, http, tmp_path, monkeypatch, store_dir, cwd, expected_store, expected_temp
):
    monkeypatch.setenv("HOME", str(tmp_path / "home"))
    (tmp_path / cwd).mkdir(exist_ok=True)
    monkeypatch.chdir(tmp_path / cwd)
    serve(service)

    result = download_benchmark_package(http, store_dir)

    assert result == Path(store_dir).expanduser()
    assert_store_unpacked(tmp_path / expected_store)
    assert (tmp_path / expected_temp).is_dir()
    assert not (tmp_path / expected_temp / "benchmark.part").exists()
    # The working directory is the one it was, also where it is the store.
    assert os.path.samefile(".", tmp_path / cwd)


@pytest.mark.parametrize("url", [b"http://127.0.0.1/x", None, type("Text", (str,), {})("http://127.0.0.1/x")])
def test_stream_download_takes_exactly_text(service, tmp_path, url):
    with pytest.raises(TypeError, match="url"):
        _stream_download(url, tmp_path / "out.part")
    assert not (tmp_path / "out.part").exists()


def test_a_package_directory_that_is_a_mount_point_takes_a_package_an_update_and_refuses_a_damaged_one(
    service, http, store, part, mounts  # noqa: F811
):
    mounts.tmpfs(store)  # a volume mounted at the package directory
    inode = os.stat(store).st_ino
    files = FileHost(body=ARCHIVE)
    serve(service, files)

    for body in (ARCHIVE, NEW_ARCHIVE):
        files.body = body
        download_benchmark_package(http, store)
        assert_store_unpacked(store, UNPACKED[body])
    files.body = BAD_CRC
    before = snapshot(store)
    with pytest.raises(KestrixError) as info:
        download_benchmark_package(http, store)

    assert str(info.value) == DAMAGED[1] and isinstance(info.value.__cause__, DAMAGED[2])
    assert snapshot(store) == before and not part.exists()
    assert os.path.ismount(store) and os.stat(store).st_ino == inode
    assert sorted(os.listdir(store.parent)) == ["store", "temp"]


def test_a_package_packed_in_one_folder_loads_from_the_returned_directory_after_each_update(
    service, http, store, part, tmp_path
):
    pkg_faults.make_packages(tmp_path / "packages")
    files = FileHost()
    serve(service, files)
    for name in ("old", "new"):
        files.body = (tmp_path / "packages" / f"{name}-in-folder.zip").read_bytes()
        flat = tmp_path / name / "store"
        flat.mkdir(parents=True)
        _extract_zip(tmp_path / "packages" / f"{name}.zip", flat)

        result = download_benchmark_package(http, store)

        assert store_readers.loaded(result) == store_readers.loaded(flat)
        assert sorted(os.listdir(result)) == sorted(os.listdir(flat))
