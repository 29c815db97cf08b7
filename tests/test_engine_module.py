import dataclasses
import inspect
import subprocess
import sys
import threading

import pandas as pd
import pytest

import kestrix.backtest._core as core
import kestrix.backtest._tactic_engine as te

ENGINE_NAMES = ["contextlib", "threading", "dataclass", "Path", "np", "pd", "_build_market_arrays",
                "_with_datetime_index", "safe_sharpe", "_MATPLOTLIB_PLOT_LOCK", "TRADING_DAYS_PER_YEAR",
                "ROLLING_STABILITY_DAYS", "MIN_ROLLING_STABILITY_DAYS", "_TacticEngineResult",
                "_smooth_strategy_weights", "calc_strategy_vwap_daily_return", "_build_total_backtesting_frame",
                "calc_strategy_stats", "run_strategy_backtest_core"]

F = "pd.DataFrame"
MARKET = [(name, F, inspect.Parameter.empty) for name in
          ("can_buy_stock", "cant_sell_stock", "split_factor", "dividend_factor", "close_price", "prev_close",
           "buy_price", "sell_price")]
SIGNATURES = {
    "_smooth_strategy_weights": ([("strategy_matrix", F, inspect.Parameter.empty),
                                  ("rolling_window", "int", inspect.Parameter.empty)], F),
    "calc_strategy_vwap_daily_return": ([("signal_matrix", F, inspect.Parameter.empty)] + MARKET + [
        ("total_money", "float", 1e8), ("fee", "float", 0.0001), ("rule_fee", "float", 0.0005),
        ("lot_size", "int", 200)], "pd.Series"),
    "_build_total_backtesting_frame": ([("total_backtesting", F, inspect.Parameter.empty)], F),
    "calc_strategy_stats": ([("total_frame", F, inspect.Parameter.empty),
                             ("signal_df", F, inspect.Parameter.empty)], "dict"),
    "run_strategy_backtest_core": ([("strategy_matrix", F, inspect.Parameter.empty)] + MARKET + [
        ("benchmark_dict", "dict[str, pd.Series] | None", None), ("benchmark_names", "str", "000852"),
        ("rolling_window", "int", 0), ("total_money", "float", 1e8), ("fee", "float", 0.0001),
        ("rule_fee", "float", 0.0005), ("plot_image_kind", "str | None", "large"),
        ("plot_save_path", "str | Path | None", None), ("strategy_name", "str", "strategy"),
        ("plot_title", "str | None", None)], "_TacticEngineResult"),
}


def test_module_names_in_order_and_bound_values():
    names = [n for n in vars(te) if not n.startswith("__")]
    engine_part = [n for n in names if n in ENGINE_NAMES]
    assert engine_part == ENGINE_NAMES
    assert names[:len(ENGINE_NAMES)] == ENGINE_NAMES
    assert te._build_market_arrays is core._build_market_arrays
    assert te.safe_sharpe is core.safe_sharpe and te._with_datetime_index is core._with_datetime_index
    assert te.dataclass is dataclasses.dataclass and te.pd is pd
    assert (te.TRADING_DAYS_PER_YEAR, te.ROLLING_STABILITY_DAYS, te.MIN_ROLLING_STABILITY_DAYS) == (252, 60, 5)
    assert all(type(v) is int for v in (te.TRADING_DAYS_PER_YEAR, te.ROLLING_STABILITY_DAYS))


def test_chart_lock_is_reentrant():
    lock = te._MATPLOTLIB_PLOT_LOCK
    assert isinstance(lock, type(threading.RLock()))
    assert lock.acquire(timeout=1) and lock.acquire(timeout=1)
    other = []
    t = threading.Thread(target=lambda: other.append(lock.acquire(timeout=0.05)))
    t.start(); t.join()
    lock.release(); lock.release()
    assert other == [False]


def test_import_does_not_load_matplotlib():
    code = ("import sys, kestrix.backtest._tactic_engine as te; "
            "assert not any(m == 'matplotlib' or m.startswith('matplotlib.') for m in sys.modules)")
    subprocess.run([sys.executable, "-c", code], check=True)


@pytest.mark.parametrize("name", list(SIGNATURES))
def test_public_signatures_and_text_annotations(name):
    fn = getattr(te, name)
    params, result = SIGNATURES[name]
    sig = inspect.signature(fn)
    got = [(p.name, p.annotation, p.default) for p in sig.parameters.values()]
    assert got == params
    assert all(p.kind is inspect.Parameter.POSITIONAL_OR_KEYWORD for p in sig.parameters.values())
    assert sig.return_annotation == result
    assert fn.__annotations__ == {**{p[0]: p[1] for p in params}, "return": result}
    assert fn.__name__ == name and fn.__module__ == "kestrix.backtest._tactic_engine" and fn.__doc__


def test_result_record_is_a_plain_dataclass():
    cls = te._TacticEngineResult
    assert dataclasses.is_dataclass(cls) and cls.__bases__ == (object,)
    assert cls.__module__ == "kestrix.backtest._tactic_engine" and cls.__qualname__ == "_TacticEngineResult"
    assert cls.__doc__ and "Result" in cls.__doc__
    assert cls.__annotations__ == {"strategy_name": "str", "daily_return": "pd.Series",
                                   "cumulative_return": "pd.Series", "stats": "dict",
                                   "benchmark_summary": "pd.DataFrame", "plot_paths": "dict[str, str]"}
    params = cls.__dataclass_params__
    assert not params.frozen and not params.order
    assert not hasattr(cls, "__slots__") or "strategy_name" not in getattr(cls, "__slots__", ())
    assert all(f.default is dataclasses.MISSING and not f.kw_only for f in dataclasses.fields(cls))

    series, frame = pd.Series([1.0]), pd.DataFrame()
    stats, paths = {"a": 1.0}, {}
    record = cls("s", series, series, stats, frame, paths)
    assert record.daily_return is series and record.stats is stats and record.plot_paths is paths
    # Equality compares the six fields in order (plain values here: pandas
    # objects do not reduce == to one truth value).
    plain = cls("s", 1, 2, {"a": 1.0}, "frame", {})
    assert plain == cls(strategy_name="s", daily_return=1, cumulative_return=2, stats={"a": 1.0},
                        benchmark_summary="frame", plot_paths={})
    assert plain != cls("s", 1, 2, {"a": 1.0}, "frame", {"main": "x"})
    assert "strategy_name='s'" in repr(record)
    record.strategy_name = "renamed"
    assert record.strategy_name == "renamed"
    with pytest.raises(TypeError):
        hash(record)
    with pytest.raises(TypeError):
        cls("s", series, series, stats, frame)
