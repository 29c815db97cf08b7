// Shared pieces of the performance report and the two charts of
// kestrix.backtest._tactic_engine: the number formatters, the yearly
// metrics, the chart style, the yearly table and small drawing helpers.
//
// Everything here calls pandas and matplotlib through the interpreter; the
// drawing code runs with _MATPLOTLIB_PLOT_LOCK held by the entry points.
#pragma once

#include "conventions.h"
#include "tactic_engine.h"

#include <initializer_list>
#include <utility>
#include <vector>

namespace kx::tactic::charts {

using namespace nb::literals;

// A name of the engine module's namespace, looked up at each call so that
// the lock, the constants and the _core helpers are read as they are now.


// A number's value (through __float__ / __index__), raising what they raise.
double as_double(nb::handle value);
long as_long(nb::handle value);

// A list of floats, for ratios and widths.
nb::list number_list(std::initializer_list<double> values);

// Concatenation of str objects.
nb::str join_text(std::initializer_list<nb::handle> parts);

using kx::text_equals;

// str of the object: an exact str unchanged, anything else through str().
nb::str as_text(nb::handle value);

// A slice with no bounds, the ":" of an index expression.
nb::object full_slice();

// Formatters: "--" for None, NaN, NA; `digits` follows the int rule.
enum class NumberStyle { Percent, PercentPoints, Fixed };
nb::str format_number(nb::handle value, nb::handle digits, NumberStyle style);
inline nb::str format_pct(nb::handle value) { return format_number(value, nb::int_(2), NumberStyle::Percent); }
inline nb::str format_pct_points(nb::handle value) { return format_number(value, nb::int_(2), NumberStyle::PercentPoints); }
inline nb::str format_num(nb::handle value) { return format_number(value, nb::int_(2), NumberStyle::Fixed); }
nb::str format_annual_excess(nb::handle annual_excess);

nb::object calc_yearly_performance_metrics(nb::handle daily);
void draw_yearly_metrics_table(nb::handle ax, nb::handle yearly_metrics, bool compact);
void configure_strategy_plot_style(nb::handle plt);

// matplotlib switched to "Agg", pyplot and PercentFormatter, imported anew
// at every drawing so that loading the module loads no plotting library.
struct Plotting {
    nb::object plt;
    nb::object percent_formatter;
};
Plotting import_plotting();

// The daily frame of the charts: columns daily_return, composite_bars_return
// and extra_daily_return of the dated total frame, copied.
nb::object daily_frame(nb::handle plot_df);

// The figure title: the plot title (the strategy name when it is None or
// empty), " | Benchmark ", the benchmark's code and the chart's ending.
void set_figure_title(nb::handle fig, nb::handle strategy_name, nb::handle plot_title, nb::handle benchmark_name,
                      const char *ending, double fontsize, double y);

// A text that carries a name the caller gave (strategy, plot title,
// benchmark), drawn exactly as given: without math text a "$" is a dollar
// sign, never the start of a formula that matplotlib would draw in italics
// or fail on while saving.
void draw_as_given(nb::handle text);

// One legend entry: the artist, its label and whether the label carries a
// name the caller gave.
struct LegendEntry {
    nb::object handle;
    nb::object label;
    bool named = false;
};

// A legend of exactly these entries, in this order, with the keyword
// arguments; the named labels are drawn as given. The entries are passed
// to matplotlib explicitly: collecting them itself, it would leave out a
// benchmark whose name starts with "_".
void legend_of(nb::handle ax, const std::vector<LegendEntry> &entries, const nb::dict &kwargs);

// The keyword arguments of a legend: its place, a frame at 0.92 opacity as
// every legend of the charts has, and the font size and the number of
// columns when they are given (not 0).
nb::dict legend_style(const char *loc, double fontsize = 0.0, int columns = 0);

// The first artist of what ax.plot returns (a list of lines).
nb::object first_line(nb::handle plotted);

// Set a new PercentFormatter(1.0) as the y axis' major formatter.
void percent_y_axis(const Plotting &mpl, nb::handle ax);

// Grid on and the top and right spines hidden, as every chart panel.
void style_panel(nb::handle ax);

// A series' values as a float array, the y of an area drawn down to 0.
nb::object float_values(nb::handle series);

// A twin axis' own look: percentage ticks, no grid, no top spine.
void style_twin_axis(const Plotting &mpl, nb::handle twin);

// One legend on `ax` that lists its own entries and then those of `twin`.
void merged_legend(nb::handle ax, nb::handle twin, const char *loc, double fontsize);

// Save with the figure's own face colour, then close the figure; on a
// drawing or saving error the figure is closed before the error leaves.
void save_figure(const Plotting &mpl, nb::handle fig, nb::handle save_path, double dpi);

// Close the figure and rethrow the active exception.
[[noreturn]] void close_and_rethrow(const Plotting &mpl, nb::handle fig);

// Take the chart lock, call the drawing body `body_name` of the module
// namespace with the keyword arguments, release the lock on every way out.
void call_locked(const char *body_name, const nb::dict &kwargs);

// A dict of keyword arguments, in the given order.
nb::dict keyword_args(std::initializer_list<std::pair<const char *, nb::handle>> items);

// Registration, in the order the module lists the report functions.
void register_metrics(nb::module_ &m);
void register_style_and_table(nb::module_ &m);
void register_weekly(nb::module_ &m);
void register_dashboard(nb::module_ &m);

}  // namespace kx::tactic::charts
