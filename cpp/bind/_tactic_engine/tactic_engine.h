// kestrix.backtest._tactic_engine is built from several sources: the module
// body and the engine (engine*.cpp) and the report and charts (charts*.cpp).
// The module init calls them in this order so that the module's names are
// created in the documented order.
#pragma once

#include <nanobind/nanobind.h>

#include <vector>

#include "function.h"

namespace kx::tactic {

namespace nb = nanobind;

// Library bindings, _core helpers, the chart lock, the constants and the
// result record class.
void register_module_body(nb::module_ &m);

// _smooth_strategy_weights ... run_strategy_backtest_core.
void register_engine(nb::module_ &m);

// Number formatting, yearly metrics, chart style, weekly chart, dashboard.
void register_charts(nb::module_ &m);

// The module's own names, looked up at each call.
extern kx::ModuleNamespace engine_attr;

// Defaults shared by the engine's and the charts' entry points.
inline constexpr double kDefaultTotalMoney = 1e8;
inline constexpr double kDefaultFee = 0.0001;
inline constexpr double kDefaultRuleFee = 0.0005;
inline constexpr int kDefaultLotSize = 200;
inline constexpr const char *kDefaultBenchmark = "000852";

}  // namespace kx::tactic
