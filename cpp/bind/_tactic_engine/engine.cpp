#include "tactic_engine.h"

namespace kx::tactic {

void init_module_body(nb::module_ &m) {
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
    m.attr("_MATPLOTLIB_PLOT_LOCK") = threading.attr("RLock")();
    m.attr("TRADING_DAYS_PER_YEAR") = 252;
    m.attr("ROLLING_STABILITY_DAYS") = 60;
    m.attr("MIN_ROLLING_STABILITY_DAYS") = 5;
}

void register_engine(nb::module_ &) {}

}  // namespace kx::tactic
