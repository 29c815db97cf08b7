"""Store operations for the crash tests, run in a child process that is killed
part-way: ``main([OP, STORE_DIR])`` (tests/zygote.py forks such children), or
``python store_faults.py OP STORE_DIR``; OP "load" loads the store instead.
The child writes a marker line to stderr right before the operation starts,
so that a trace can tell the operation's system calls from those of the
interpreter's start.

The test process imports this module too, to build the store an operation
starts from and to run the same operation again after a kill.
"""

import functools
import os
import sys

import numpy as np
import pandas as pd

from kestrix.backtest._prepare import BASE_MATRIX_DTYPE, BinaryPreparedDataStore

MARKER = b"KX-OP-START\n"
DATES = ["20240102", "20240103", "20240104", "20240105", "20240108"]
LATER = ["20240109", "20240110"]
CODES = ["000001", "000002"]


def frame(dates, codes, seed, dtype="float64"):
    # The power-loss tests run operations hundreds of times: each gets its
    # own copy of frames made once.
    return _frame(tuple(dates), tuple(codes), seed, dtype).copy(deep=False)


@functools.lru_cache(maxsize=None)
def _frame(dates, codes, seed, dtype):
    rng = np.random.default_rng(seed)
    values = rng.standard_normal((len(dates), len(codes))).round(3)
    if dtype == "bool":
        values = values > 0
    return pd.DataFrame(values, index=list(dates), columns=list(codes))


def payload(dates, codes, seed):
    data = {key: frame(dates, codes, seed + i, dtype) for i, (key, dtype) in enumerate(BASE_MATRIX_DTYPE.items())}
    data["benchmark_dict"] = {"000300": pd.Series(np.linspace(0.01, 0.02, len(dates)) * seed, index=dates)}
    return {"meta": {"seed": seed}, "data": data}


def open_store(store_dir):
    # Only the base matrices: the store starts without index-membership ones.
    return BinaryPreparedDataStore(store_dir, component_names=[])


def make_store(store_dir):
    open_store(store_dir).write_full(payload(DATES, CODES, 1))


# Each operation changes the store that make_store wrote; doing it twice
# gives the same state as doing it once.
OPS = {
    "write_full": lambda s: s.write_full(payload(DATES, [*CODES, "000003"], 50)),
    "append": lambda s: s.update_tail(payload(LATER[:1], CODES, 60)),
    "overwrite_last": lambda s: s.update_tail(payload(DATES[-1:], CODES, 70)),
    # Rewrites the last stored date and appends one after it: the rollback
    # must restore the old bytes and cut the files back to their old length.
    "overwrite_append": lambda s: s.update_tail(payload([DATES[-1], LATER[0]], CODES, 75)),
    # New dates and a new stock: every file is rebuilt.
    "rebuild": lambda s: s.update_tail(payload(LATER, [*CODES, "000003"], 80)),
    "add_components": lambda s: s.add_component_matrices(
        {"idx_a": frame(DATES, CODES, 90), "idx_b": frame(DATES[1:], CODES, 91)}, ["idx_a", "idx_b"]
    ),
}


# Not a change: a load, which first recovers what a killed writer left.
LOAD = "load"
# strace arguments that make a full write move the live store aside and the
# new one in, as where directories cannot be exchanged.
NO_EXCHANGE = ("-e", "inject=renameat2:error=EINVAL")


def run(op, store_dir):
    OPS[op](open_store(store_dir))


def main(args):
    """OP is one of OPS, or LOAD."""
    op, store_dir = args
    store = open_store(store_dir)
    os.write(2, MARKER)
    if op == LOAD:
        store.load(mmap=False)
    else:
        OPS[op](store)


if __name__ == "__main__":
    main(sys.argv[1:])
