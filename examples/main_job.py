"""The main job of kestrix, end to end, against a local data service.

    .venv/bin/python examples/main_job.py [--out DIR] [--seed N] [--stocks N]

Starts the local data service of this repository (``devservice``) on
127.0.0.1 with a freshly generated key pair and a seeded synthetic market of
2023 and 2024, then does what a user does against the real service:

1. query it with ``Kestrix``: factors, index bars, the stock list, the quota;
2. build prepared backtest data for 2023 to November 2024 with
   ``GroupPreparedDataBuilder`` and write it into a ``BinaryPreparedDataStore``;
3. top it up: rebuild the last days and add December with
   ``build_incremental_write_window`` and ``update_tail``;
4. download the ready-made benchmark data package with
   ``download_benchmark_package`` (resumable, from the service's file host);
5. load the store through memory maps and compare it with the package;
6. backtest a momentum strategy on it and draw both charts.

Each stage prints one line: its name, how long it took and what it did. The
run ends with the statistics (with their units) and the chart paths.
Everything is written below --out (the store under data/ in it). The code of
stages 1 to 4 is the README's "Using it" and "Prepared data from the service"
code, line for line (a test keeps the two equal).
"""

from __future__ import annotations

import os
import pathlib
import shutil
import sys
import time
from typing import TYPE_CHECKING, Any

import pandas as pd

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent))  # the repository's devservice

from devservice import start_market_service  # noqa: E402
from helpers import (  # noqa: E402
    STRATEGY_NAME, momentum_weights, parse_arguments, print_benchmark_summary, print_statistics,
)
from kestrix.backtest import _tactic_engine  # noqa: E402

if TYPE_CHECKING:
    from kestrix.backtest._prepare import BinaryPreparedDataStore


def use_the_client(access_key: str, sign_secret: str, base_url: str) -> dict[str, Any]:
    # README, "Using it":
    from kestrix import Kestrix

    client = Kestrix(access_key=access_key, sign_secret=sign_secret, base_url=base_url)
    values = client.get_factors(ukeys=["000001", "600000.SH"], factor=["pe_ttm", "Close"], start_date=20240102)
    bars = client.get_composite_bars("000300.XSHG", fields="close", start_date="2024-01-02")
    stocks = client.list_stocks()   # ukey, industry_name, symbol
    quota = client.get_quota()      # bytes left today, plan days, ...
    client.close()
    # end of the README code
    return {"values": values, "bars": bars, "stocks": stocks, "quota": quota}


def build_store(access_key: str, sign_secret: str, base_url: str) -> BinaryPreparedDataStore:
    # README, "Prepared data from the service", full build:
    from kestrix import singleton
    from kestrix.backtest._prepare import BinaryPreparedDataStore, GroupPreparedDataBuilder

    singleton.init(access_key=access_key, sign_secret=sign_secret, base_url=base_url)
    store = BinaryPreparedDataStore("data/prepared")   # 12 base matrices + 5 index memberships
    store.write_full(GroupPreparedDataBuilder("20230101", "20241130").build())
    # end of the README code
    return store


def top_up(store: BinaryPreparedDataStore) -> bool:
    # README, "Prepared data from the service", top-up:
    from kestrix import singleton
    from kestrix.backtest._prepare import build_incremental_write_window

    dates = list(store.load(keys=["close_price"])["data"]["close_price"].index)
    updated = store.update_tail(build_incremental_write_window(dates, "20241125", "20241231"))
    singleton.reset_instance()   # closes the process-wide client that both builds used
    # end of the README code
    return bool(updated)


def download_package(access_key: str, sign_secret: str, base_url: str) -> pathlib.Path:
    # README, "Prepared data from the service", benchmark package:
    from kestrix._http import HttpClient
    from kestrix.backtest._pkg import download_benchmark_package

    http = HttpClient(access_key, sign_secret, base_url)
    package_dir = download_benchmark_package(http, "data/benchmark")   # the unpacked store directory, a Path
    http.close()
    # end of the README code
    return package_dir


class Stages:
    """Prints one line per finished stage: name, seconds since the last one, what it did."""

    def __init__(self) -> None:
        self.started = time.perf_counter()

    def done(self, name: str, what: str) -> None:
        now = time.perf_counter()
        print(f"{name:9s} {now - self.started:6.2f} s  {what}", flush=True)
        self.started = now


def folder_size(folder: pathlib.Path) -> str:
    size = sum(path.stat().st_size for path in folder.rglob("*") if path.is_file())
    return f"{size / 2**20:.1f} MiB"


def main() -> None:
    args = parse_arguments(__doc__, "examples/output/main_job",
                           "folder for the store, the package and the charts (its data/ is replaced)",
                           "synthetic market", 120)
    out = args.out.resolve()
    shutil.rmtree(out / "data", ignore_errors=True)
    out.mkdir(parents=True, exist_ok=True)
    os.chdir(out)  # the README code writes below data/

    stages = Stages()
    service, access_key, sign_secret = start_market_service(args.seed, args.stocks)
    base_url = service.base_url
    stages.done("service", f"serving a market of {args.stocks} stocks (seed {args.seed}) at {base_url}, "
                           "with a generated key pair")
    try:
        got = use_the_client(access_key, sign_secret, base_url)
        stages.done("query", f"{len(got['values'])} factor values, {len(got['bars'])} index bars, "
                             f"{len(got['stocks'])} stocks, {got['quota']['available_bytes']:,} bytes of quota left")

        before = service.count()
        store = build_store(access_key, sign_secret, base_url)
        close = store.load(keys=["close_price"])["data"]["close_price"]
        stages.done("build", f"{service.count() - before} queries, {close.shape[0]} dates x {close.shape[1]} stocks "
                             f"({close.index[0]} ~ {close.index[-1]}), {folder_size(out / 'data/prepared')} "
                             "in data/prepared")

        before = service.count()
        updated = top_up(store)
        close = store.load(keys=["close_price"])["data"]["close_price"]
        stages.done("top-up", f"{service.count() - before} queries, update_tail gave {updated}, the store now ends "
                              f"on {close.index[-1]} ({close.shape[0]} dates)")

        package_dir = download_package(access_key, sign_secret, base_url)
        stages.done("package", f"downloaded and unpacked {folder_size(package_dir)} into {package_dir}")
    finally:
        service.stop()

    from kestrix.backtest._prepare import BinaryPreparedDataStore

    data = BinaryPreparedDataStore("data/prepared").load()["data"]   # memory-mapped, read-only
    close = data["close_price"]
    packaged = BinaryPreparedDataStore(package_dir).load(keys=["close_price"])["data"]["close_price"]
    same = packaged.reindex(index=close.index, columns=close.columns).equals(close)
    stages.done("load", f"{len(data) - 1} datasets and {len(data['benchmark_dict'])} benchmarks through memory maps; "
                        f"close prices {'equal' if same else 'NOT equal'} to the package's")

    # The weights carry the store's "YYYYMMDD" row labels, which is what the
    # backtest matches on (see momentum_weights).
    weights = momentum_weights(close, data["close_price_valid"])

    def backtest(chart: pathlib.Path | None = None) -> Any:
        return _tactic_engine.run_strategy_backtest_core(
            weights, data["can_buy_stock"], data["cant_sell_stock"], data["rq_get_split"], data["rq_get_dividend"],
            data["close_price"], data["prev_close"], data["buy_price"], data["sell_price"],
            benchmark_dict=data["benchmark_dict"], benchmark_names="000300", rolling_window=5,
            strategy_name=STRATEGY_NAME, plot_image_kind="large", plot_save_path=chart)

    result = backtest()
    stages.done("backtest", f"{len(result.daily_return)} trading days, "
                            f"net value {float(result.cumulative_return.iloc[-1]):.4f} at the end")

    result = backtest(out / "momentum.png")
    stages.done("charts", "dashboard and weekly net value chart drawn (the backtest run again with charts)")

    print_statistics(result.stats)
    print_benchmark_summary(result.benchmark_summary)
    print("\ncharts")
    for name, path in result.plot_paths.items():
        print(f"  {name:16s} {path}")


if __name__ == "__main__":
    pd.set_option("display.width", 160)
    main()
