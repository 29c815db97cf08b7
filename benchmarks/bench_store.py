"""Speed of the prepared-data store on a full-size store.

A store of 17 datasets (15 float64, 2 bool) of 2,520 dates x 5,000 stocks
(about 1.5 GB) is written to a temporary directory next to this machine's
temp files and removed at the end.

(a) Loading a one-year window (the last 252 dates) through memory maps and as
    a copy, against loading all ten years and against a pickle read of the
    same frames (the plain pandas way to keep such matrices).
(b) Durable one-date tail updates (an append of a new date, and an overwrite
    of the last stored date) against a durable write_full of the whole store,
    in interleaved blocks.

Targets: the one-year copy-load takes at most 15% of the ten-year copy-load
and no longer than a serial pread of the same byte ranges into fresh buffers
(measured alongside, interleaved); the store lock adds at most 5% to a
one-year load (against the same load by a thread that holds the lock
already, interleaved); each one-date tail update is at least 50x (goal:
300x) faster than write_full.

Run: .venv/bin/python benchmarks/bench_store.py [--dir PATH]
"""

import argparse
import contextlib
import gc
import os
import pickle
import shutil
import statistics
import tempfile
import time
from pathlib import Path

import numpy as np
import pandas as pd

from kestrix.backtest._store import BinaryPreparedDataStoreBase

N_DATES = 2520
N_STOCKS = 5000
YEAR = 252
# A one-date update must stay at least 50x faster than write_full; the
# speed goal is 300x.
UPDATE_GOALS = (50, 300)
FLOAT_KEYS = [f"float_{i:02d}" for i in range(15)]
BOOL_KEYS = ["can_buy_stock", "cant_sell_stock"]


def build_payload(dates, codes):
    rng = np.random.default_rng(7)
    base = rng.standard_normal((len(dates), len(codes)))
    base[rng.random(base.shape) < 0.02] = np.nan
    data = {}
    for i, key in enumerate(FLOAT_KEYS):
        data[key] = pd.DataFrame(base + i, index=dates, columns=codes)
    flags = rng.random(base.shape) < 0.9
    for key in BOOL_KEYS:
        data[key] = pd.DataFrame(flags, index=dates, columns=codes)
    bench = {name: pd.Series(rng.standard_normal(len(dates)) / 100, index=dates) for name in ("000300", "000905")}
    data["benchmark_dict"] = bench
    return {"version": 1, "meta": {"kind": "benchmark"}, "data": data}


def one_date_payload(date, codes, shift):
    rng = np.random.default_rng(shift)
    data = {key: pd.DataFrame(rng.standard_normal((1, len(codes))), index=[date], columns=codes) for key in FLOAT_KEYS}
    for key in BOOL_KEYS:
        data[key] = pd.DataFrame(rng.random((1, len(codes))) < 0.9, index=[date], columns=codes)
    data["benchmark_dict"] = {name: pd.Series([0.001 * shift], index=[date]) for name in ("000300", "000905")}
    return {"meta": {"step": shift}, "data": data}


# Load comparisons run on every core the process may use, then pinned to one.
WHERE = [("all cores", None), ("one core", {min(os.sched_getaffinity(0))})]


@contextlib.contextmanager
def on_cpus(cpus):
    """Run the block on `cpus` (None: leave the affinity as it is)."""
    before = os.sched_getaffinity(0)
    if cpus:
        os.sched_setaffinity(0, cpus)
    try:
        yield
    finally:
        os.sched_setaffinity(0, before)


def timed(fn, repeat):
    """Best wall time of `repeat` runs; the result of each run is dropped
    before the next one starts."""
    times = []
    for _ in range(repeat):
        gc.collect()
        t0 = time.perf_counter()
        result = fn()
        times.append(time.perf_counter() - t0)
        del result
    return min(times)


def touch_all(result):
    """Read every value of a load result (forces mapped pages in)."""
    total = 0.0
    for key, frame in result["data"].items():
        if key != "benchmark_dict":
            total += float(np.asarray(frame.to_numpy(), dtype=np.float64).sum(where=np.isfinite(frame.to_numpy())))
    return total


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--dir", default=None, help="parent directory for the temporary store")
    args = parser.parse_args()

    dates = list(pd.bdate_range("2015-01-05", periods=N_DATES + 8).strftime("%Y%m%d"))
    store_dates, later_dates = dates[:N_DATES], dates[N_DATES:]
    codes = [f"{i:06d}" for i in range(N_STOCKS)]
    year_start = store_dates[-YEAR]

    work = Path(tempfile.mkdtemp(prefix="kestrix_bench_store_", dir=args.dir))
    try:
        matrix_dtype = {**{k: "float64" for k in FLOAT_KEYS}, **{k: "bool" for k in BOOL_KEYS}}
        store = BinaryPreparedDataStoreBase(work / "store", matrix_dtype, 1, "float64")
        payload = build_payload(store_dates, codes)
        size_gb = sum(f.to_numpy().nbytes for k, f in payload["data"].items() if k != "benchmark_dict") / 1e9
        print(f"store: {len(matrix_dtype)} datasets of {N_DATES} dates x {N_STOCKS} stocks, {size_gb:.2f} GB")

        t0 = time.perf_counter()
        store.write_full(payload)
        first_write = time.perf_counter() - t0

        # Plain pandas reference: the same frames pickled, whole and one year.
        frames = {k: f for k, f in payload["data"].items() if k != "benchmark_dict"}
        pickle_all = work / "frames_all.pkl"
        pickle_year = work / "frames_year.pkl"
        with open(pickle_all, "wb") as f:
            pickle.dump(frames, f, protocol=pickle.HIGHEST_PROTOCOL)
        with open(pickle_year, "wb") as f:
            pickle.dump({k: v.loc[year_start:] for k, v in frames.items()}, f, protocol=pickle.HIGHEST_PROTOCOL)
        del frames

        def read_pickle(path):
            with open(path, "rb") as f:
                return pickle.load(f)

        # Warm the page cache for every reader alike.
        for path in (pickle_all, pickle_year, *store.store_dir.iterdir()):
            path.read_bytes()

        print("\n(a) loads, best of 3 (files in the page cache)")
        rows = [
            ("ten-year copy-load    load(mmap=False)", lambda: store.load(mmap=False)),
            ("one-year copy-load    load(start, mmap=False)", lambda: store.load(year_start, mmap=False)),
            ("ten-year mmap load    load()", lambda: store.load()),
            ("one-year mmap load    load(start)", lambda: store.load(year_start)),
            ("one-year mmap load + read every value", lambda: touch_all(store.load(year_start))),
            ("ten-year pickle read  pickle.load", lambda: read_pickle(pickle_all)),
            ("one-year pickle read  pickle.load", lambda: read_pickle(pickle_year)),
        ]
        results = {}
        for label, fn in rows:
            results[label] = timed(fn, 3)
        ten_copy = results[rows[0][0]]
        ten_pickle = results[rows[5][0]]
        for label, _ in rows:
            t = results[label]
            print(f"  {label:<44} {t * 1000:9.1f} ms   {t / ten_copy:7.3f} x ten-year copy   "
                  f"{t / ten_pickle:7.3f} x ten-year pickle")
        one_copy = results[rows[1][0]]
        one_pickle = results[rows[6][0]]
        print(f"  one-year copy-load / ten-year copy-load = {one_copy / ten_copy:.1%}  (target <= 15%)")
        print(f"  one-year copy-load / one-year pickle read = {one_copy / one_pickle:.3f}")

        # Anchor: a serial pread of the same byte ranges into fresh buffers.
        metadata = store.load_metadata()
        ranges = []
        for info in metadata["datasets"].values():
            start = info["index"].index(year_start) if year_start in info["index"] else len(info["index"])
            row_bytes = info["shape"][1] * np.dtype(info["dtype"]).itemsize
            ranges.append((store.store_dir / info["file"], start * row_bytes,
                           (info["shape"][0] - start) * row_bytes))

        def serial_pread():
            out = []
            for path, offset, size in ranges:
                buffer = np.empty(size, dtype=np.uint8)
                fd = os.open(path, os.O_RDONLY)
                try:
                    assert os.preadv(fd, [buffer], offset) == size
                finally:
                    os.close(fd)
                out.append(buffer)
            return out

        for where, cpus in WHERE:
            with on_cpus(cpus):
                copy_ratios, anchor_times, load_times = [], [], []
                for _ in range(7):
                    a = timed(serial_pread, 3)
                    b = timed(lambda: store.load(year_start, mmap=False), 3)
                    anchor_times.append(a)
                    load_times.append(b)
                    copy_ratios.append(b / a)
            ratio = statistics.median(copy_ratios)
            print(f"  {where}: serial pread of the same ranges into fresh buffers"
                  f" {statistics.median(anchor_times) * 1000:7.1f} ms;"
                  f" one-year copy-load {statistics.median(load_times) * 1000:.1f} ms")
            print(f"  {where}: one-year copy-load / serial pread = {ratio:.2f}"
                  f"  (blocks: {', '.join(f'{r:.2f}' for r in copy_ratios)})"
                  f"  goal <= 1.00  {'PASS' if ratio <= 1.0 else 'MISS'}")

        # The store lock's share of a one-year load. Anchor: the same load by
        # a thread that already holds the store's reader lock (inside another
        # load, through an overriding load_metadata), which takes no lock.
        class HoldingStore(BinaryPreparedDataStoreBase):
            inside = None

            def load_metadata(self):
                if self.inside is not None:
                    work_inside, self.inside = self.inside, None
                    self.result = work_inside()
                return super().load_metadata()

        holder = HoldingStore(store.store_dir, {FLOAT_KEYS[0]: "float64"}, 1, "float64")
        for (where, cpus), mapped in [(w, m) for w in WHERE for m in (False, True)]:
            def one_year():
                return store.load(year_start, mmap=mapped)

            lock_ratios, extra = [], []
            with on_cpus(cpus):
                for _ in range(11):
                    holder.inside = lambda: timed(one_year, 11)
                    holder.load(year_start)
                    unlocked = holder.result
                    locked = timed(one_year, 11)
                    lock_ratios.append(locked / unlocked)
                    extra.append(locked - unlocked)
            ratio = statistics.median(lock_ratios)
            name = "mmap" if mapped else "copy"
            print(f"  {where}: one-year {name}-load with the store lock / without = {ratio:.3f}"
                  f" ({statistics.median(extra) * 1e6:+.0f} us a load;"
                  f" blocks: {', '.join(f'{r:.3f}' for r in lock_ratios)})  goal <= 1.05"
                  f"  {'PASS' if ratio <= 1.05 else 'MISS'}")

        print("\n(b) durable writes: one-date tail updates against write_full of the whole store")
        # Interleaved blocks: each rewrites the store in full (the anchor), then
        # appends one date at a time and overwrites the last date; a block's
        # ratio is write_full over the median update of that block.
        blocks = 3
        per_block = 5
        ratios = {"append": [], "overwrite of the last date": []}
        samples = {"write_full": [], "append": [], "overwrite of the last date": []}
        for block in range(blocks):
            gc.collect()
            t0 = time.perf_counter()
            store.write_full(payload)
            full_time = time.perf_counter() - t0
            samples["write_full"].append(full_time)
            times = {"append": [], "overwrite of the last date": []}
            for i, date in enumerate(later_dates[:per_block]):
                update = one_date_payload(date, codes, 10 * block + i + 1)
                gc.collect()
                t0 = time.perf_counter()
                assert store.update_tail(update) is True
                times["append"].append(time.perf_counter() - t0)
            last = later_dates[per_block - 1]
            for i in range(per_block):
                update = one_date_payload(last, codes, 100 + 10 * block + i)
                gc.collect()
                t0 = time.perf_counter()
                assert store.update_tail(update) is True
                times["overwrite of the last date"].append(time.perf_counter() - t0)
            loaded = store.load(later_dates[0], last, mmap=False)
            assert list(loaded["data"]["float_00"].index) == later_dates[:per_block]
            del loaded
            for case, ts in times.items():
                samples[case] += ts
                ratios[case].append(full_time / statistics.median(ts))

        print(f"  write_full, first write (new directory)      {first_write:9.3f} s")
        print(f"  write_full, rewrite of the whole store        {statistics.median(samples['write_full']):9.3f} s"
              f"   (blocks: {', '.join(f'{t:.2f}' for t in samples['write_full'])} s)")
        for case in ratios:
            ts = samples[case]
            print(f"  one-date update, {case:<27} {statistics.median(ts) * 1000:9.1f} ms"
                  f"   (min {min(ts) * 1000:.1f}, max {max(ts) * 1000:.1f} ms)")
        for case, rs in ratios.items():
            ratio = statistics.median(rs)
            verdicts = "  ".join(f"goal >= {goal}x {'PASS' if ratio >= goal else 'MISS'}" for goal in UPDATE_GOALS)
            print(f"  write_full / one-date update ({case}) = {ratio:.0f}x"
                  f"  (blocks: {', '.join(f'{r:.0f}' for r in rs)})  {verdicts}")
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
