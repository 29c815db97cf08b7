// The performance dashboard's drawing steps, shared by the body that lays
// out the figure (charts_dashboard.cpp) and the panel steps
// (charts_dashboard_panels.cpp).
#pragma once

#include "charts_common.h"

namespace kx::tactic::charts {

// What the drawing body prepares once for all panels.
struct DashboardData {
    nb::object plot_df;
    nb::object strategy_cum, benchmark_cum, excess_cum;
    nb::object strategy_dd, benchmark_dd, excess_dd;
    nb::object daily, yearly, yearly_metrics;
    nb::object stats;            // read with get
    nb::object benchmark_name;   // text
    nb::object rolling_window;   // int
    bool is_long = false;
};

void draw_cumulative_panel(const Plotting &mpl, nb::handle ax, const DashboardData &d);
void draw_excess_panel(const Plotting &mpl, nb::handle ax, const DashboardData &d);
void draw_drawdown_panel(const Plotting &mpl, nb::handle ax, const DashboardData &d);
void draw_yearly_return_panel(const Plotting &mpl, nb::handle ax, const DashboardData &d);
void draw_rolling_panel(const Plotting &mpl, nb::handle ax, const DashboardData &d);
void draw_summary_table(nb::handle ax, const DashboardData &d);

// Window of the rolling stability panel for a daily frame of `rows` rows.
long rolling_stability_days(long rows);

}  // namespace kx::tactic::charts
