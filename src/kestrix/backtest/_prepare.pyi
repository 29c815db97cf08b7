"""Type stub of kestrix.backtest._prepare, written by tools/stubgen/stubgen.py from the built module."""

from pathlib import Path
from typing import Any, TypeAlias

import pandas as pd

from kestrix.backtest._store import (
    BinaryPreparedDataStoreBase as BinaryPreparedDataStoreBase,
    clean_matrix as clean_matrix,
    component_dataset_key as component_dataset_key,
    normalize_yyyymmdd as normalize_yyyymmdd,
)
from kestrix.exceptions import NetworkError as NetworkError
from kestrix.singleton import get_instance as get_instance

PathLike: TypeAlias = str | Path

FLOAT_STORAGE_DTYPE: str

BOOL_STORAGE_DTYPE: str

TAIL_RELOAD_ROWS: int

PREPARED_DATA_VERSION: int

COMPONENT_FACTOR_NAMES: list[str]

BENCHMARK_INDEX_CODES: dict[str, str]

REQUIRED_FACTOR_NAMES: list[str]

OPTIONAL_FACTOR_NAMES: list[str]

BUILD_INPUT_NAMES: list[str]

BASE_MATRIX_DTYPE: dict[str, str]

def parse_name_list(raw_values) -> list[str]:
    """
    A clean list of names from None, a text (split at commas, semicolons and line feeds, full-width
    ones included) or any iterable: each item as stripped text, blank ones dropped.
    """

def get_component_factor_names() -> list[str]:
    """A new list of the built-in constituent factor names."""

def build_matrix_dtype(component_names: list[str] | None = None) -> dict[str, str]:
    """
    The dataset dtype map of a store: the base matrices, then one float64 index-membership matrix
    per constituent name (the built-in ones when None).
    """

def series_to_yyyymmdd(values) -> pd.Series:
    """
    Dates (text in any form pandas parses, datetimes, Timestamps) as 8-digit "YYYYMMDD" text; what
    does not parse becomes a missing value.
    """

def payload_slice_from_date(payload: dict, write_start_date: str) -> dict:
    """
    A new payload whose matrices and benchmark series keep the rows from `write_start_date`
    ("YYYYMMDD") on, with the window recorded in its meta.
    """

def build_incremental_write_window(base_index: list[str], write_start_date: str, write_end_date: str) -> dict:
    """
    The incremental payload of a write window on the store's dates.

    base_index is the store's date labels ("YYYYMMDD", ascending); the window runs from
    write_start_date to write_end_date ("YYYYMMDD"). The payload is built from up to two local dates
    before the window through up to two local dates after it, which are cut off again, except in
    forward_return_rank_cache, whose rows for stored dates are written where the build knows them, and
    in prev_close and the benchmark series, which rewrite the first stored date after the window when
    its previous date is not stored (a window before the store's first date). Hand it to the store's
    update_tail.
    """

class BinaryPreparedDataStore(BinaryPreparedDataStoreBase):
    """The prepared-data store with the base matrices and one index-membership matrix per constituent factor; add_component_matrices writes missing ones into a live store."""

    def __init__(self, store_dir: PathLike, component_names: list[str] | None = None) -> None:
        """
        The prepared-data store at store_dir: the base matrices and one index-membership matrix per
        constituent name (the built-in ones when None).
        """

    def load(self, start_date=None, end_date=None, keys: list[str] | None = None, mmap: bool = True) -> dict:
        """
        Load the store as the base class does, the index-membership matrices included.

        start_date and end_date are text ("20240102", "2024-01-02") or None for an open end. Returns
        {"version", "meta", "data"}: "data" maps each dataset name to a date-by-stock DataFrame ("YYYYMMDD"
        row labels) and "benchmark_dict" to {name: daily-return Series}; read-only memory-mapped views
        unless mmap=False.
        """

    def add_component_matrices(self, component_matrices: dict[str, pd.DataFrame], component_names: list[str]) -> list[str]:
        """
        Write the named index-membership matrices that the store lacks into it.

        component_matrices maps constituent names to date-by-stock matrices (1.0 for a member, missing
        otherwise). Returns the names whose datasets this call wrote, in order; the metadata and manifest
        change in one step, which waits for loads already under way at most self.lock_timeout seconds
        (then TimeoutError, nothing changed); another writer of the store meanwhile gets BlockingIOError.
        A name whose data file another name has or would have raises ValueError naming both, before any
        file is written: "CSI 300" and "CSI/300" (one component__CSI_300.dat), in one call or beside a name
        the store records, and, on a file system that does not tell case apart, names whose files differ
        only in case ("CSI300" and "csi300").
        """

class GroupPreparedDataBuilder:
    """Builds the prepared-data payload of one date range from the data service, in full or along the incremental road, through the package's client singleton."""

    def __init__(self, start_date: str, end_date: str) -> None:
        """
        A builder of the dates from start_date to end_date ("YYYYMMDD", "YYYY-MM-DD" or any form
        normalize_yyyymmdd reads), both included.
        """

    @staticmethod
    def _normalize_ddb_backtest_date(date_value):
        """A date value as "YYYYMMDD" text (None stays None)."""

    @staticmethod
    def _kx_factor_date(date_value: str | None) -> str | None:
        """"YYYYMMDD" text as the "YYYY-MM-DD" text of factor queries (None stays None)."""

    @staticmethod
    def _empty_like(reference: pd.DataFrame, fill_value=...) -> pd.DataFrame:
        """A matrix on the labels of reference, every cell fill_value."""

    def _read_normal_factor_matrix(self, name: str) -> pd.DataFrame:
        """One factor over the builder's dates as a date-by-stock matrix."""

    def _kx_factors_to_matrices(self, df: pd.DataFrame | None, names: list[str]) -> dict[str, pd.DataFrame]:
        """The narrow factor table of a query as one date-by-stock matrix per factor name."""

    def _read_normal_factor_batch(self, names: list[str]) -> dict[str, pd.DataFrame]:
        """Several factors in one query, as one matrix per name."""

    def _read_or_empty(self, name: str, reference: pd.DataFrame, batch: dict[str, pd.DataFrame] | None = None) -> pd.DataFrame:
        """
        The factor's matrix from the batch or its own query; an empty matrix like reference when it
        has no data.
        """

    def _batch_or_read(self, batch: dict[str, pd.DataFrame], name: str) -> pd.DataFrame:
        """The factor's matrix from the batch, else from a query of its own."""

    def _component_matrices(self, component_names: list[str], batch: dict[str, pd.DataFrame] | None = None) -> dict[str, pd.DataFrame]:
        """The index-membership matrix of every constituent name."""

    def _format_benchmark_daily_return(self, df: pd.DataFrame, benchmark_name: str, index_code: str) -> pd.Series:
        """The daily returns (ratios) of one index from its bars, by "YYYYMMDD" date."""

    def _read_benchmark_dict(self) -> dict[str, pd.Series]:
        """The daily-return Series of every benchmark index, by name."""

    def _read_source_data(self, incremental: bool) -> tuple[dict[str, pd.DataFrame], dict[str, pd.DataFrame], dict[str, pd.Series], list[str]]:
        """The source matrices, the membership matrices, the benchmark series and the constituent names."""

    def _assemble_payload(self, data: dict[str, pd.DataFrame], component_matrices: dict[str, pd.DataFrame], benchmark_dict: dict[str, pd.Series], component_names: list[str], meta_time_key: str) -> dict:
        """The prepared-data payload: version, meta and data."""

    def _build_from_matrices(self, source: dict[str, pd.DataFrame]) -> dict[str, pd.DataFrame]:
        """The twelve base matrices from the source matrices."""

    def _build_payload(self, incremental: bool, meta_time_key: str) -> dict:
        """Read the sources and assemble the payload, its time stamp under meta_time_key."""

    def build(self) -> dict:
        """
        Build the prepared data of the builder's dates from the data service (full build).

        Queries go through the package's client singleton (kestrix.singleton). Returns the payload
        {"version": 1, "meta": {...}, "data": {...}}: "data" maps each dataset name of
        BASE_MATRIX_DTYPE and each index-membership key to a date-by-stock DataFrame ("YYYYMMDD" row
        labels, 6-character stock codes as columns; prices as prices, masks as bool), and
        "benchmark_dict" to {name: daily-return Series (ratios)}. Hand it to the store's write_full.
        """

    def build_incremental(self) -> dict:
        """
        Build the payload of the builder's dates along the incremental road (meta "updated_at").

        Same layout as build(); build_incremental_write_window cuts it to a write window for update_tail.
        """
