"""Type stub of kestrix.backtest._store, written by tools/stubgen/stubgen.py from the built module."""

from collections.abc import Iterable
from pathlib import Path

import numpy as np
import pandas as pd

from kestrix.logger import logger as logger

def normalize_yyyymmdd(date_value) -> str | None:
    """
    Bring one date value to 8-digit "YYYYMMDD" text (None for None or blank text).

    Text with hyphens, slashes or dots, 8-digit numbers, dates and timestamps all give "YYYYMMDD"; text
    that is no date comes back as other text.
    """

def normalize_date_index(index: Iterable) -> pd.Index:
    """
    Row labels as "YYYYMMDD" text, keeping the input's name.

    Time stamps (and texts with a UTC offset) give their local dates, each its own, also where the
    offsets differ across a daylight-saving change.
    """

def normalize_columns(columns: Iterable) -> pd.Index:
    """Column labels as stripped text; a digit code followed by ".0" loses the ".0"."""

def clean_matrix(matrix: pd.DataFrame, dtype: str | np.dtype | None = None) -> pd.DataFrame:
    """
    A copy with normalised labels, the last of repeated labels kept, rows sorted by date, values
    cast to dtype when given.
    """

def date_slice(index: list[str], start_date: str | None, end_date: str | None) -> slice:
    """
    Row positions of the inclusive date range over ascending "YYYYMMDD" labels.

    Each bound is text in any form normalize_yyyymmdd reads, or None for an open end.
    """

def safe_path_part(value) -> str:
    """
    The value's stripped text with every character other than a letter, digit, "-", "." or "_"
    replaced by "_" ("unknown" when blank).
    """

def component_dataset_key(component_name: str) -> str:
    """Dataset key of an index-membership matrix: COMPONENT_DATASET_PREFIX and the safe name."""

COMPONENT_DATASET_PREFIX: str

class BinaryPreparedDataStoreBase:
    """A directory of raw row-major matrix files with pickled metadata and a JSON manifest: written in full through a swapped-in directory, topped up at the tail, loaded by date range through read-only memory maps."""

    def __init__(self, store_dir: str | Path, matrix_dtype: dict[str, str], version: int, float_dtype: str) -> None:
        """A store at store_dir holding the datasets of matrix_dtype (name to "float64" or "bool")."""

    def load_metadata(self) -> dict:
        """The store's metadata (after finishing or undoing a change that a killed writer left)."""

    @staticmethod
    def _manifest_payload(metadata: dict) -> dict:
        """The manifest.json content of a metadata dict."""

    def _write_manifest(self, base_dir: Path, metadata: dict) -> None:
        """Write manifest.json into base_dir through a temporary file."""

    def _write_matrix(self, base_dir: Path, key: str, matrix: pd.DataFrame, dtype: str) -> dict:
        """Write one matrix as a raw row-major .dat file into base_dir; returns its metadata entry."""

    def write_full(self, payload: dict) -> Path:
        """
        Write a whole prepared-data payload as the store, replacing what was there.

        payload is {"version", "meta", "data"}: "data" maps each dataset name of matrix_dtype to a
        date-by-stock DataFrame (row labels dates in any form normalize_yyyymmdd reads, time stamps as
        their local dates, columns stock codes) and "benchmark_dict" to {name: daily-return Series}. The
        new store is built beside the old one and swapped in at once; a killed or failed write leaves the
        old store. Loads go on while the new store is built and wait only for the swap; the swap waits for
        loads of the old store already under way. Another writer of the same store meanwhile gets BlockingIOError. A wait for another
        process lasts at most self.lock_timeout seconds (default 10.0): past it the write raises
        TimeoutError naming the store directory and changes nothing; Ctrl-C ends a wait at once.

        The write needs write permission on the parent of store_dir, where the new store is built; the new
        directory keeps the old one's owner, group, mode and ACLs as far as the writer may set them.
        Nothing on another mount is ever deleted: a store directory that is itself a mount point (which
        cannot be renamed) raises OSError EBUSY, one with a mount point anywhere inside OSError EXDEV
        naming it, before anything is built.

        Each dataset and benchmark has a data file named after it ("benchmark_" and the name with every
        character other than a letter, digit, "-", "." or "_" made "_"). Two names whose files would be one
        raise ValueError naming both, before anything changes: benchmarks "CSI 300" and "CSI/300" (one
        benchmark_CSI_300.dat), a dataset and a benchmark of one file, and, on a file system that does not
        tell case apart (exFAT, FAT: a USB stick), names whose files differ only in case ("Close" and
        "close"). Returns store_dir.
        """

    def _load_matrix(self, info: dict, start_date=None, end_date=None, mmap: bool = True) -> pd.DataFrame:
        """One dataset of the store as a DataFrame over the inclusive date range."""

    @staticmethod
    def _missing_value_for_dtype(dtype: np.dtype):
        """The fill value of a cell that a tail update has no value for: False for bool, else NaN."""

    def load(self, start_date=None, end_date=None, keys: list[str] | None = None, mmap: bool = True) -> dict:
        """
        Load the store, or the datasets named in keys, over an inclusive date range.

        start_date and end_date are text ("20240102", "2024-01-02", "2024/01/02") or None for an open end.
        Returns {"version", "meta", "data"}: "data" maps each dataset name to a DataFrame with "YYYYMMDD"
        text row labels (index "DataDate") and stock-code columns, and "benchmark_dict" to {name:
        daily-return Series}. With mmap=True (the default) the matrices are read-only views of memory maps
        that stay valid while the frames live; mmap=False gives writable copies.

        A load that meets a writer at work returns the whole old or the whole new store, never a mix: it
        waits only while a change is being published (at most self.lock_timeout seconds, default 10.0,
        then TimeoutError naming the store directory; Ctrl-C ends the wait at once), never for the files a
        writer builds beside the live ones. Loading needs read permission on the store directory (its lock
        lives there); without it the load raises PermissionError. Only the load itself is guarded: a frame
        loaded with mmap=True maps the live files, so a later tail update that overwrites stored dates in
        place shows through it (a copy never changes).
        """

    def _rewrite_matrix_with_new_layout(self, info, final_columns, final_index, new_index, update_values) -> None:
        """Rewrite one dataset's file for new labels, with the update's rows written in."""

    def _append_or_overwrite_tail(self, metadata: dict, key: str, matrix: pd.DataFrame) -> bool:
        """Merge one matrix into its dataset at the tail, in place or by a rewrite."""

    def update_tail(self, payload: dict) -> bool:
        """
        Top the store up with a payload of new (or rewritten) last dates.

        payload has the layout that write_full takes, usually from build_incremental_write_window. Its rows
        replace the stored rows of the same dates, new dates are inserted in date order and new stock
        columns widen the matrices (their other cells missing: NaN, or False for bool datasets). The change
        becomes visible as a whole: loads meanwhile see the old state, or wait only while it is published; another
        writer meanwhile gets BlockingIOError, and a killed update leaves the old state. Publishing waits
        for loads already under way, at most self.lock_timeout seconds (default 10.0): past it the update
        raises TimeoutError naming the store directory and changes nothing; Ctrl-C ends a wait at once.
        Returns False, changing nothing, when the payload names a benchmark that the store does not hold;
        True otherwise. Two names of the payload whose merges would write one data file (two benchmark names
        that an older write registered for one file, or two datasets of one file, also where only the
        case of the files' names differs on a file system that does not tell case apart) raise ValueError
        naming both, changing nothing.
        """

    lock_timeout: float
