"""Real zip archives for the benchmark package tests."""

from __future__ import annotations

import io
import pickle
import random
import stat
import struct
import zipfile
from pathlib import Path


def make_zip(members: dict[str, bytes], path: Path | None = None, *, compression: int = zipfile.ZIP_STORED) -> bytes:
    """A zip archive with ``members`` (name -> content) in that order; a name
    ending in "/" is a directory entry. Written to ``path`` when given."""
    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, "w", compression=compression) as archive:
        for name, content in members.items():
            info = zipfile.ZipInfo(name)
            info.compress_type = compression
            archive.writestr(info, content)
    data = buffer.getvalue()
    if path is not None:
        path.write_bytes(data)
    return data


def in_one_folder(members: dict[str, bytes], folder: str = "benchmark") -> dict[str, bytes]:
    """``members`` as some packers store a package: every one inside one
    folder (with its directory entry first)."""
    return {f"{folder}/": b"", **{f"{folder}/{name}": content for name, content in members.items()}}


def store_members(size: int = 4096) -> dict[str, bytes]:
    """The files of a small store directory: metadata, manifest and one
    dataset of ``size`` incompressible bytes."""
    rng = random.Random(size)
    return {
        "metadata.pkl": pickle.dumps({"version": 1, "meta": {}, "datasets": {}, "benchmarks": {}}),
        "manifest.json": b'{"version": 1}',
        "close_price.dat": rng.randbytes(size),
    }


def symlink_member_zip(name: str, link_target: str) -> bytes:
    """An archive whose one member is stored as a symbolic link to ``link_target``."""
    info = zipfile.ZipInfo(name)
    info.external_attr = (stat.S_IFLNK | 0o777) << 16
    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, "w") as archive:
        archive.writestr(info, link_target)
    return buffer.getvalue()


def understated_size_zip(name: str, content: bytes, declared: int) -> bytes:
    """A deflated one-member archive whose headers claim ``declared``
    uncompressed bytes while the data inflates to ``len(content)``."""
    data = bytearray(make_zip({name: content}, compression=zipfile.ZIP_DEFLATED))
    local = data.index(b"PK\x03\x04")
    central = data.index(b"PK\x01\x02")
    struct.pack_into("<I", data, local + 22, declared)
    struct.pack_into("<I", data, central + 24, declared)
    return bytes(data)


def flip_byte_of(data: bytes, needle: bytes) -> bytes:
    """``data`` with the first byte of ``needle`` (found in it) changed."""
    at = data.index(needle)
    return data[:at] + bytes([data[at] ^ 0xFF]) + data[at + 1 :]


def member_data_offset(data: bytes, name: str) -> int:
    """Where the (compressed) bytes of member ``name`` begin in ``data``."""
    with zipfile.ZipFile(io.BytesIO(data)) as archive:
        offset = archive.getinfo(name).header_offset
    name_length, extra_length = struct.unpack_from("<HH", data, offset + 26)
    return offset + 30 + name_length + extra_length


def broken_deflate_zip(members: dict[str, bytes], name: str) -> bytes:
    """A deflated archive of ``members`` whose member ``name`` starts its
    compressed stream with a block of the reserved type: inflating it raises
    zlib.error, not a zipfile error."""
    data = bytearray(make_zip(members, compression=zipfile.ZIP_DEFLATED))
    data[member_data_offset(bytes(data), name)] = 0b111  # final block, type 3
    return bytes(data)


def bad_checksum_zip(data: bytes, name: str) -> bytes:
    """The stored archive ``data`` with the first byte of member ``name``
    changed: extracting that member fails its checksum."""
    at = member_data_offset(data, name)
    return data[:at] + bytes([data[at] ^ 0xFF]) + data[at + 1 :]


def zip_directory(root: Path, path: Path | None = None, folder: str | None = None) -> bytes:
    """A zip archive of every file below ``root`` (names relative to it, in
    sorted order): a store directory as its package, inside ``folder`` when
    given (in_one_folder). Written to ``path`` when given."""
    files = sorted(p for p in Path(root).rglob("*") if p.is_file())
    members = {p.relative_to(root).as_posix(): p.read_bytes() for p in files}
    return make_zip(in_one_folder(members, folder) if folder else members, path)
