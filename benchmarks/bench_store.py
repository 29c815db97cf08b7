"""Speed of the prepared-data store, and how long its readers wait beside writers.

(a) and (b) use a store of 17 datasets (15 float64, 2 bool) of 2,520 dates x
5,000 stocks (about 1.5 GB); (c) a store of 17 float64 datasets of 1,260
dates x 4,000 stocks (about 0.7 GB). Each is written with the store's own
write_full to a temporary directory (--dir chooses its parent) and removed
before the next part starts.

(a) Loading a one-year window (the last 252 dates) through memory maps and as
    a copy, against loading all ten years and against a pickle read of the
    same frames (the plain pandas way to keep such matrices); the store lock's
    share of a one-year load.
(b) Durable one-date tail updates (an append of a new date, and an overwrite
    of the last stored date) against a durable write_full of the whole store,
    in interleaved blocks.
(c) Readers beside writers: reader processes (--readers, default 2) load one
    dataset's last 5 dates as a copy, back to back, and record when each load
    starts and ends. Meanwhile the benchmark runs, --repeat times each (default
    3), a durable write_full of the whole store, a one-date tail update (a new
    date, written in place) and a rebuild (update_tail of a new date with a
    new stock column, which rewrites every dataset's file), with a pause before
    each. A reader's wait beside a writer is the longest of its loads that
    overlapped the writer minus its median load while no writer runs; the
    verdict takes the median of the runs (each run and the worst are printed).

Targets: the one-year copy-load takes at most 15% of the ten-year copy-load
and no longer than a serial pread of the same byte ranges into fresh buffers
(measured alongside, interleaved); the store lock adds at most 5% to a
one-year load (against the same load by a thread that holds the lock
already, which takes no lock again, interleaved); each one-date tail update
is at least 50x (goal: 300x) faster than write_full. Readers wait at most 10%
of a write_full's or a rebuild's duration, and no longer than a one-date tail
update takes.

Run: .venv/bin/python benchmarks/bench_store.py [--dir PATH] [--waits-only]
         [--readers N] [--repeat N]
"""

import argparse
import array
import contextlib
import gc
import multiprocessing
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
# The store lock may add at most 5% to a one-year load.
LOCK_GOAL = 1.05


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


def speed_part(parent):
    """Loads against their anchors, and one-date updates against write_full,
    on the full-size store in a temporary directory under `parent`."""
    dates = list(pd.bdate_range("2015-01-05", periods=N_DATES + 8).strftime("%Y%m%d"))
    store_dates, later_dates = dates[:N_DATES], dates[N_DATES:]
    codes = [f"{i:06d}" for i in range(N_STOCKS)]
    year_start = store_dates[-YEAR]

    work = Path(tempfile.mkdtemp(prefix="kestrix_bench_store_", dir=parent))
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
            print(f"  {where}: the store lock adds {ratio - 1:+.1%} to a one-year {name}-load"
                  f" ({statistics.median(extra) * 1e6:+.0f} us a load; with the lock / without, blocks:"
                  f" {', '.join(f'{r:.3f}' for r in lock_ratios)})  goal <= +5%"
                  f"  {'PASS' if ratio <= LOCK_GOAL else 'MISS'}")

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


# ------------------------------------------------------------------------
# Readers beside writers

WAIT_DATES = 1260
WAIT_STOCKS = 4000
WAIT_KEYS = [f"float_{i:02d}" for i in range(17)]
# Each reader load takes this many of the last dates of one dataset, as a copy.
READ_DATES = 5
# Pause before each writer, so that every writer meets readers in full flow
# and the readers' typical load is measured between writers.
IDLE_SECONDS = 0.3
# The reader's longest wait beside each writer, as a share of that writer's
# own duration.
WAIT_GOALS = {"write_full": 0.10, "rebuild": 0.10, "one-date update": 1.0}
WRITER_LABELS = {
    "write_full": "durable write_full of the whole store",
    "rebuild": "rebuild: update_tail adding a stock column",
    "one-date update": "one-date tail update, in place",
}


def now_ns():
    """One clock for the writer and every reader process."""
    return time.clock_gettime_ns(time.CLOCK_MONOTONIC)


def reader_loop(store_dir, start_date, stop, loads_done, slot, conn):
    """Load one dataset's last few dates as a copy, over and over, until
    `stop` is set; send back (start, end, ok) of every load and the first
    errors. A load starts as soon as the one before has ended, so a reader
    is always inside a load or about to start one: a writer that holds
    readers back makes one of these loads long."""
    store = BinaryPreparedDataStoreBase(store_dir, dict.fromkeys(WAIT_KEYS, "float64"), 1, "float64")
    records = array.array("q")
    errors = []
    i = 0
    while not stop.value:
        key = WAIT_KEYS[(slot + i) % len(WAIT_KEYS)]
        i += 1
        ok = 1
        t0 = now_ns()
        try:
            result = store.load(start_date, keys=[key], mmap=False)
        except Exception as e:  # reported with the figures, not a reason to stop
            result, ok = None, 0
            if len(errors) < 3:
                errors.append(f"{type(e).__name__}: {e}")
        t1 = now_ns()
        del result
        records.extend((t0, t1, ok))
        loads_done[slot] = i
    conn.send((records.tobytes(), errors))
    conn.close()


def wait_payload(dates, codes, shift):
    rng = np.random.default_rng(shift)
    data = {key: pd.DataFrame(rng.standard_normal((len(dates), len(codes))), index=dates, columns=codes)
            for key in WAIT_KEYS}
    data["benchmark_dict"] = {"000300": pd.Series(rng.standard_normal(len(dates)) / 100, index=dates)}
    return {"version": 1, "meta": {"step": shift}, "data": data}


def start_readers(count, store_dir, start_date):
    """Forked reader processes (the parent holds no store lock and runs no
    threads at this point); returns (stop flag, processes, pipe ends)."""
    ctx = multiprocessing.get_context("fork")
    stop = ctx.RawValue("b", 0)
    loads_done = ctx.RawArray("q", count)
    procs, pipes = [], []
    for slot in range(count):
        receive, send = ctx.Pipe(duplex=False)
        proc = ctx.Process(target=reader_loop, args=(store_dir, start_date, stop, loads_done, slot, send),
                           daemon=True)
        proc.start()
        send.close()
        procs.append(proc)
        pipes.append(receive)
    deadline = time.monotonic() + 60
    while min(loads_done) < 20:
        if time.monotonic() > deadline or not all(p.is_alive() for p in procs):
            raise RuntimeError("the reader processes did not start loading")
        time.sleep(0.01)
    return stop, procs, pipes


def stop_readers(stop, procs, pipes):
    """Stop the readers; their records as one (reader, start, end, ok) array
    and the errors they met."""
    stop.value = 1
    rows, errors = [], []
    for slot, (proc, pipe) in enumerate(zip(procs, pipes)):
        if pipe.poll(120):
            raw, errs = pipe.recv()
            rec = np.frombuffer(raw, dtype=np.int64).reshape(-1, 3)
            rows.append(np.column_stack([np.full(len(rec), slot), rec]))
            errors += errs
        else:
            errors.append(f"reader {slot} sent no records (stuck in a load?)")
        proc.join(10)
        if proc.is_alive():
            proc.kill()
            proc.join()
    return (np.concatenate(rows) if rows else np.empty((0, 4), dtype=np.int64)), errors


def wait_part(parent, n_readers, repeat):
    """Readers' longest waits beside a full write, a rebuild and a one-date
    update of a store of 17 datasets of 1,260 x 4,000 float64."""
    dates = list(pd.bdate_range("2015-01-05", periods=WAIT_DATES + 2).strftime("%Y%m%d"))
    base_dates, (tail_date, rebuild_date) = dates[:WAIT_DATES], dates[WAIT_DATES:]
    codes = [f"{i:06d}" for i in range(WAIT_STOCKS)]
    wider = codes + ["900000"]
    read_from = base_dates[-READ_DATES]

    work = Path(tempfile.mkdtemp(prefix="kestrix_bench_waits_", dir=parent))
    readers = None
    try:
        store = BinaryPreparedDataStoreBase(work / "store", dict.fromkeys(WAIT_KEYS, "float64"), 1, "float64")
        payload = wait_payload(base_dates, codes, 1)
        size_gb = sum(f.to_numpy().nbytes for k, f in payload["data"].items() if k != "benchmark_dict") / 1e9
        store.write_full(payload)
        tail_update = wait_payload([tail_date], codes, 2)
        rebuild_update = wait_payload([rebuild_date], wider, 3)
        # The one-date update appends a date with the stored columns (written
        # in place); the rebuild then adds a date with one more stock, which
        # rewrites every dataset's file; write_full brings the store back.
        steps = [
            ("write_full", lambda: store.write_full(payload), (WAIT_DATES, WAIT_STOCKS)),
            ("one-date update", lambda: store.update_tail(tail_update), (WAIT_DATES + 1, WAIT_STOCKS)),
            ("rebuild", lambda: store.update_tail(rebuild_update), (WAIT_DATES + 2, WAIT_STOCKS + 1)),
        ]
        print(f"\n(c) readers beside writers: store of {len(WAIT_KEYS)} float64 datasets of {WAIT_DATES} dates"
              f" x {WAIT_STOCKS} stocks, {size_gb:.2f} GB; {n_readers} reader process(es), each loading one"
              f" dataset's last {READ_DATES} dates as a copy, back to back")

        readers = start_readers(n_readers, store.store_dir, read_from)
        windows = []  # (writer, repetition, start ns, end ns)
        for rep in range(repeat):
            for name, write, shape in steps:
                gc.collect()
                time.sleep(IDLE_SECONDS)
                t0 = now_ns()
                result = write()
                t1 = now_ns()
                assert result is not False, name
                windows.append((name, rep, t0, t1))
                stored = store.load_metadata()["datasets"][WAIT_KEYS[0]]["shape"]
                assert tuple(stored) == shape, (name, stored, shape)
        time.sleep(IDLE_SECONDS)
        records, errors = stop_readers(*readers)
        readers = None
    finally:
        if readers is not None:
            stop_readers(*readers)
        shutil.rmtree(work, ignore_errors=True)

    start, end, ok = records[:, 1], records[:, 2], records[:, 3].astype(bool)
    took = (end - start) / 1e9
    beside_any = np.zeros(len(records), dtype=bool)
    for _, _, t0, t1 in windows:
        beside_any |= (start < t1) & (end > t0)
    idle = took[~beside_any & ok]
    if len(idle) == 0:
        raise RuntimeError("no reader load ran between the writers")
    typical = float(np.median(idle))
    print(f"  reader's load with no writer at work: median {typical * 1000:.2f} ms"
          f" (99th percentile {np.percentile(idle, 99) * 1000:.2f} ms, longest {idle.max() * 1000:.2f} ms;"
          f" {len(idle)} loads)")
    failed = int((~ok).sum())
    if failed:
        print(f"  {failed} reader load(s) FAILED: {'; '.join(errors[:3])}")
    elif errors:
        print(f"  reader trouble: {'; '.join(errors[:3])}")
    print(f"  wait = the longest reader load that overlapped the writer - the median load with no writer;"
          f" verdict on the median of {repeat} runs")
    for name, label in WRITER_LABELS.items():
        goal = WAIT_GOALS[name]
        runs = []
        for _, _, t0, t1 in (w for w in windows if w[0] == name):
            beside = (start < t1) & (end > t0)
            longest = float(took[beside].max()) if beside.any() else float("nan")
            duration = (t1 - t0) / 1e9
            wait = max(longest - typical, 0.0)
            runs.append((duration, wait, int(beside.sum()), int((beside & ~ok).sum())))
        shares = [wait / duration for duration, wait, _, _ in runs]
        share = statistics.median(shares)
        print(f"  {label}:")
        for i, (duration, wait, loads, bad) in enumerate(runs):
            print(f"    run {i + 1}: writer {duration * 1000:9.1f} ms; {loads:5d} loads beside it"
                  f"{f' ({bad} failed)' if bad else ''}; longest wait {wait * 1000:9.1f} ms"
                  f" = {wait / duration:7.1%} of the writer")
        # A load that failed beside the writer is no wait but is no pass either.
        verdict = "PASS" if share <= goal and not any(bad for *_, bad in runs) else "MISS"
        print(f"    reader's longest wait / writer = {share:.1%} (median; worst {max(shares):.1%})"
              f"  goal <= {goal:.0%}  {verdict}")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--dir", default=None, help="parent directory for the temporary stores")
    parser.add_argument("--waits-only", action="store_true", help="run only the readers-beside-writers part (c)")
    parser.add_argument("--readers", type=int, default=2, help="reader processes in part (c) (default 2)")
    parser.add_argument("--repeat", type=int, default=3, help="runs of each writer in part (c) (default 3)")
    args = parser.parse_args()
    if args.readers < 1 or args.repeat < 1:
        parser.error("--readers and --repeat must be at least 1")
    print(f"load average: {' '.join(f'{x:.2f}' for x in os.getloadavg())} on {os.cpu_count()} processors")
    if not args.waits_only:
        speed_part(args.dir)
    wait_part(args.dir, args.readers, args.repeat)
    print(f"load average at the end: {' '.join(f'{x:.2f}' for x in os.getloadavg())}")


if __name__ == "__main__":
    main()
