"""Type stub of kestrix.backtest._pkg, written by tools/stubgen/stubgen.py from the built module."""

import os
from pathlib import Path

from kestrix._http import HttpClient
from kestrix.exceptions import KestrixError as KestrixError, NetworkError as NetworkError
from kestrix.logger import logger as logger

API_PREFIX: str

def _extract_zip(archive: str | os.PathLike[str], store_dir: str | os.PathLike[str]) -> None:
    """
    Unpack the zip file `archive` into `store_dir`, which must exist.

    Every member name is checked first: a name that would land outside the directory (an absolute
    name, one that climbs out with "..", one below a link that points out) or on a name the store keeps
    for itself ("update.journal", "update.names", "update.moves", "update.build_*") raises KestrixError
    and nothing is written. The update is all or nothing and happens inside the directory, which is
    never renamed, replaced or removed: the archive is unpacked into a build folder in it, then each
    entry the archive names is moved into place (a directory merged entry by entry). What the archive
    does not name is never touched. An archive whose entries not starting with "." are one folder,
    without "metadata.pkl" beside it, is a package packed in that folder: its members land one level
    up, without the folder, exactly as a flat package's do, and are checked where they land (a folder
    of that name already in the directory stays as it is). A damaged archive (KestrixError chained to
    the zipfile error), a failed write or a kill before the moves leaves the directory as it was; a
    kill during them is finished by the next process that opens the store and may write it. A load
    beside the unpack reads the old or the new package. A directory this process may not write raises
    PermissionError first.
    """

def flatten_single_subdir(store_dir: str | os.PathLike[str]) -> None:
    """
    Lift the contents of a lone subdirectory of `store_dir` one level up.

    Only when the directory holds exactly one visible entry (names starting with "." do not count),
    that entry is a directory, and "metadata.pkl" is not already at the top level: every entry of the
    subdirectory, hidden ones included, is moved up under its own name and the emptied subdirectory is
    removed. Otherwise nothing changes. (The store's own records and build folders, which a lift cut
    short leaves, are not entries: they are finished or removed first.)

    The lift is all or nothing: it is checked first, changing nothing (an entry that cannot take its
    place or leave the subdirectory, one on another mount, a link in place of the subdirectory, a name
    the store keeps for itself in it raise OSError), then done behind a durable record of its moves, so
    that a lift killed or cut by a power loss is finished by the next process that opens the store
    (and a new call finishes it too). It holds the store's writers' lock on the directory and on the
    subdirectory (another writer of either gets BlockingIOError at once) and keeps loads of the
    directory out while the entries move: they read it nested or lifted.
    """

def download_benchmark_package(http: HttpClient, store_dir: str | os.PathLike[str]) -> Path:
    """
    Download the benchmark data package and unpack it into `store_dir`.

    Asks the service for the package's address with one signed GET through `http`, downloads the zip
    archive with a plain GET into "temp/benchmark.part" beside the store directory, resuming from the
    bytes an earlier interrupted call left there, unpacks it safely and deletes the part file. The
    update is all or nothing and happens inside the store directory, touching only the names the
    archive brings (files, folders and mounts of it that the package does not name stay as they are):
    a failed unpack, or one killed before the package's files move into place, leaves the old package,
    and one killed while they move is finished by the next process that opens the store. A package
    whose archive holds its files in one folder lands with them at the top of the store directory, as a
    flat one does. A leading "~" of `store_dir` is expanded; the result is the store directory, which
    loads as the package. A failed
    transfer raises NetworkError and keeps the part file for the next call; a failed unpack deletes
    it, so that the next call downloads the package afresh.
    """

def _stream_download(url: str, dest: Path) -> None:
    """
    Download `url` into the file `dest`, asking for the rest from the size `dest` already has.

    A 206 answer that starts at that byte is appended ("Range" resume), any other success rewrites the
    file from the start; an error status leaves it untouched. When the rest cannot be had (416, or a
    206 that starts elsewhere) the file is dropped and the whole package is asked for once more.
    Failures of the transfer raise NetworkError.
    """
