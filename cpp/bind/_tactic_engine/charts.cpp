/*
 * Adds the chart bindings to the module by running four registration steps in turn.
 */
#include "charts_common.h"

namespace kx::tactic {

void register_charts(nb::module_ &m) {
    charts::register_metrics(m);
    charts::register_style_and_table(m);
    charts::register_weekly(m);
    charts::register_dashboard(m);
}

}  // namespace kx::tactic
