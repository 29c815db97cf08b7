/*
 * Fills the extension module when it is imported. The init binds the namespace used for name
 * lookups, sets the shared imports, constants and result record class as module attributes, then
 * registers the engine and chart functions. The record class is built with a decorator read back
 * from the module, so the order of the assignments matters.
 */
#include "tactic_engine.h"

namespace kx::tactic {

namespace {

using namespace nb::literals;

// The engine's result record: a plain data class made by the standard
// decorator from a class body that declares six annotated fields, the
// annotations kept as text.
nb::object make_result_record(nb::module_ &m) {
    // The order here becomes the order of the generated constructor's positional arguments. No
    // field has a default, so a caller must supply all six.
    static const char *const fields[][2] = {
        {"strategy_name", "str"},
        {"daily_return", "pd.Series"},
        {"cumulative_return", "pd.Series"},
        {"stats", "dict"},
        {"benchmark_summary", "pd.DataFrame"},
        {"plot_paths", "dict[str, str]"},
    };
    nb::dict annotations;
    for (const auto &field : fields) annotations[field[0]] = nb::str(field[1]);

    nb::dict body;
    // Set explicitly because type() would otherwise take the module name from whichever Python
    // frame is running the import.
    body["__module__"] = m.attr("__name__");
    body["__qualname__"] = nb::str("_TacticEngineResult");
    body["__doc__"] = nb::str(
        "Result of one strategy backtest.\n\n"
        "strategy_name: the strategy's name.\n"
        "daily_return: the strategy's daily returns (empty when nothing could be computed).\n"
        "cumulative_return: the strategy's net value, 1 on the first day.\n"
        "stats: the 13 strategy statistics.\n"
        "benchmark_summary: one row per benchmark that shares a date with the backtest.\n"
        "plot_paths: chart kind ('main', 'weekly_net_value') to the image path; empty without charts.");
    body["__annotations__"] = annotations;

    nb::object builtins = nb::module_::import_("builtins");
    nb::object cls = builtins.attr("type")("_TacticEngineResult", nb::make_tuple(builtins.attr("object")), body);
    // Reads the decorator from the module, so the caller must have stored it there already. The
    // decorator adds methods such as __init__ and __eq__ and returns the same class.
    return m.attr("dataclass")(cls);
}

}  // namespace

void register_module_body(nb::module_ &m) {
    m.attr("contextlib") = nb::module_::import_("contextlib");
    nb::object threading = nb::module_::import_("threading");
    m.attr("threading") = threading;
    m.attr("dataclass") = nb::module_::import_("dataclasses").attr("dataclass");
    m.attr("Path") = nb::module_::import_("pathlib").attr("Path");
    m.attr("np") = nb::module_::import_("numpy");
    m.attr("pd") = nb::module_::import_("pandas");
    nb::object core = nb::module_::import_("kestrix.backtest._core");
    m.attr("_build_market_arrays") = core.attr("_build_market_arrays");
    m.attr("_with_datetime_index") = core.attr("_with_datetime_index");
    m.attr("safe_sharpe") = core.attr("safe_sharpe");
    // Reentrant, so a thread that already holds the lock can take it again without deadlocking.
    m.attr("_MATPLOTLIB_PLOT_LOCK") = threading.attr("RLock")();
    m.attr("TRADING_DAYS_PER_YEAR") = 252;
    m.attr("ROLLING_STABILITY_DAYS") = 60;
    m.attr("MIN_ROLLING_STABILITY_DAYS") = 5;
    m.attr("_TacticEngineResult") = make_result_record(m);
}

}  // namespace kx::tactic

NB_MODULE(_tactic_engine, m) {
    // Binding keeps the module's dict itself, not a copy, so names added by the calls below are
    // found by later lookups.
    kx::tactic::engine_attr.bind(m);
    kx::tactic::register_module_body(m);
    kx::tactic::register_engine(m);
    kx::tactic::register_charts(m);
}
