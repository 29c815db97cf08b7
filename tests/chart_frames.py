"""Total backtesting frames built by hand for the chart tests.

The columns follow the engine's frame: net values are running sums of the
daily returns plus 1 divided by their first value, the excess return starts
at 0 and the drawdowns are measured against running maxima.
"""

import threading

import numpy as np
import pandas as pd

STATS = {
    "annual_return": 12.5,
    "long_sharp": 1.234,
    "max_dd": 0.1834,
    "extra_annual_return": 4.2,
    "extra_sharp": 0.815,
    "extra_max_dd": 0.0712,
    "benchmark_annual_return": 8.3,
    "benchmark_sharp": 0.56,
    "return_corr": 0.873,
    "win_rate": 0.53,
    "excess_win_rate": 0.512,
    "holding_count": 37.6,
    "turnover": 0.0345,
}


def total_frame(daily_return, benchmark_return=None, dates=None, start="2021-01-04"):
    """A total backtesting frame indexed by YYYYMMDD text."""
    daily_return = np.asarray(daily_return, dtype=float)
    n = len(daily_return)
    if benchmark_return is None:
        benchmark_return = np.zeros(n)
    benchmark_return = np.asarray(benchmark_return, dtype=float)
    if dates is None:
        dates = pd.bdate_range(start, periods=n).strftime("%Y%m%d")
    frame = pd.DataFrame(
        {"daily_return": daily_return, "close": np.cumsum(benchmark_return) + 1.0,
         "composite_bars_return": benchmark_return},
        index=pd.Index(list(dates), name="DataDate"),
    )
    frame["extra_daily_return"] = frame["daily_return"] - frame["composite_bars_return"]
    long = np.cumsum(daily_return) + 1.0
    frame["long"] = long / long[0] if n else long
    frame["close_net_value"] = frame["close"] / frame["close"].iloc[0] if n else frame["close"]
    frame["max_drowdown"] = frame["long"] - frame["long"].cummax()
    extra = np.cumsum(frame["extra_daily_return"].to_numpy())
    frame["extra_return"] = extra - extra[0] if n else extra
    frame["extra_max_drowdown"] = (frame["extra_return"] + 1) - (frame["extra_return"] + 1).cummax()
    return frame


def random_total(days, seed=7, start="2021-01-04"):
    rng = np.random.default_rng(seed)
    return total_frame(rng.normal(0.0006, 0.012, days), rng.normal(0.0003, 0.011, days), start=start)


def lock_is_free(lock):
    """Whether another thread could take the lock right now."""
    answer = []

    def probe():
        answer.append(lock.acquire(blocking=False))
        if answer[0]:
            lock.release()

    worker = threading.Thread(target=probe)
    worker.start()
    worker.join()
    return answer[0]
