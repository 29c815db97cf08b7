// kestrix.backtest._tactic_engine is built from several sources: the module
// body and the engine (engine*.cpp) and the report and charts (charts*.cpp).
// The module init calls them in this order so that the module's names are
// created in the documented order.
#pragma once

#include <nanobind/nanobind.h>

#include <vector>

namespace kx::tactic {

namespace nb = nanobind;

// Library bindings, _core helpers, the chart lock, the constants and the
// result record class.
void init_module_body(nb::module_ &m);

// _smooth_strategy_weights ... run_strategy_backtest_core.
void register_engine(nb::module_ &m);

// Number formatting, yearly metrics, chart style, weekly chart, dashboard.
void register_charts(nb::module_ &m);

// One parameter of a module function as inspect.signature() shows it: every
// parameter is positional-or-keyword; the annotation is kept as its text.
struct Parameter {
    const char *name;
    const char *annotation;
    nb::object default_value;  // an empty object: no default
};

// Bind `impl` (a nanobind function that takes its arguments as declared in
// `params`) as module attribute `name`, as a callable whose __signature__,
// __annotations__, __name__, __qualname__, __module__ and __doc__ read like
// those of a Python function: the annotations are the given texts.
void def_annotated(nb::module_ &m, const char *name, nb::object impl, const std::vector<Parameter> &params,
                   const char *return_annotation, const char *doc);

}  // namespace kx::tactic
