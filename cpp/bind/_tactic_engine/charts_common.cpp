/*
 * Shared helpers for drawing matplotlib charts through nanobind: converting Python values,
 * building text and legends, styling axes and finishing figures. import_plotting supplies the
 * Plotting handles that the percent-axis, save and cleanup helpers take. A figure ends in
 * save_figure or, after a drawing error, in close_and_rethrow; both close it through pyplot, which
 * otherwise keeps a reference to it.
 */
#include "charts_common.h"

#include "conventions.h"

#include <Python.h>

#include <exception>

namespace kx::tactic::charts {



// -1.0 is both a valid result and the C API's error marker, so the pending-error check separates
// them: a real -1.0 is returned, while a failed conversion throws.
double as_double(nb::handle value) {
    double result = PyFloat_AsDouble(value.ptr());
    if (result == -1.0 && PyErr_Occurred()) throw nb::python_error();
    return result;
}

// Integers too large for a C long also throw here, as Python's OverflowError.
long as_long(nb::handle value) {
    long result = PyLong_AsLong(value.ptr());
    if (result == -1 && PyErr_Occurred()) throw nb::python_error();
    return result;
}

nb::list number_list(std::initializer_list<double> values) {
    nb::list out;
    for (double v : values) out.append(v);
    return out;
}

// Every part must already be a str, since PyUnicode_Join raises TypeError for anything else. The
// join returns a new reference, which steal takes over without another increment.
nb::str join_text(std::initializer_list<nb::handle> parts) {
    nb::list items;
    for (nb::handle part : parts) items.append(part);
    PyObject *joined = PyUnicode_Join(nb::str("").ptr(), items.ptr());
    if (!joined) throw nb::python_error();
    return nb::steal<nb::str>(joined);
}

nb::str as_text(nb::handle value) {
    if (kx::is_exact_str(value)) return nb::borrow<nb::str>(value);
    PyObject *text = PyObject_Str(value.ptr());
    if (!text) throw nb::python_error();
    return nb::steal<nb::str>(text);
}

nb::object full_slice() { return nb::slice(nb::none(), nb::none(), nb::none()); }

Plotting import_plotting() {
    nb::object matplotlib = nb::module_::import_("matplotlib");
    // Agg renders without a display. It is selected before pyplot is imported so that no GUI
    // backend gets picked.
    matplotlib.attr("use")("Agg");
    Plotting mpl;
    mpl.plt = nb::module_::import_("matplotlib.pyplot");
    mpl.percent_formatter = kx::import_attr("matplotlib.ticker", "PercentFormatter");
    return mpl;
}

nb::object daily_frame(nb::handle plot_df) {
    nb::list columns;
    columns.append("daily_return");
    columns.append("composite_bars_return");
    columns.append("extra_daily_return");
    return plot_df[columns].attr("copy")();
}

void set_figure_title(nb::handle fig, nb::handle strategy_name, nb::handle plot_title, nb::handle benchmark_name,
                      const char *ending, double fontsize, double y) {
    // None is tested first because len(None) would raise.
    nb::handle title = (plot_title.is_none() || nb::len(plot_title) == 0) ? strategy_name : plot_title;
    nb::str text = join_text({title, nb::str(" | Benchmark "), benchmark_name, nb::str(ending)});
    draw_as_given(fig.attr("suptitle")(text, "fontsize"_a = fontsize, "y"_a = y, "fontweight"_a = "bold",
                                       "color"_a = "#111827"));
}

// Without this, matplotlib would typeset text between two dollar signs as math, so a name like
// "A$x$" would lose its signs.
void draw_as_given(nb::handle text) { text.attr("set_parse_math")(false); }

// The Text objects exist only once the legend is built, so math parsing is switched off
// afterwards, and just for entries flagged as named.
void legend_of(nb::handle ax, const std::vector<LegendEntry> &entries, const nb::dict &kwargs) {
    nb::list handles, labels;
    for (const LegendEntry &entry : entries) {
        handles.append(entry.handle);
        labels.append(entry.label);
    }
    nb::object legend = ax.attr("legend")(handles, labels, **kwargs);
    nb::object texts = legend.attr("get_texts")();
    for (size_t i = 0; i < entries.size(); ++i)
        if (entries[i].named) draw_as_given(texts[i]);
}

nb::dict legend_style(const char *loc, double fontsize, int columns) {
    nb::dict style;
    style["loc"] = loc;
    style["frameon"] = true;
    style["framealpha"] = 0.92;
    // Zero means unset: the key is left out and matplotlib's own default applies.
    if (fontsize != 0.0) style["fontsize"] = fontsize;
    if (columns != 0) style["ncol"] = columns;
    return style;
}

nb::object first_line(nb::handle plotted) { return plotted[0]; }

void percent_y_axis(const Plotting &mpl, nb::handle ax) {
    // 1.0 is the value shown as 100%, so a fraction of 0.05 is labelled as 5%.
    ax.attr("yaxis").attr("set_major_formatter")(mpl.percent_formatter(1.0));
}

void style_panel(nb::handle ax) {
    ax.attr("grid")(true, "color"_a = "#e5e7eb", "linewidth"_a = 0.75, "alpha"_a = 0.84);
    nb::object spines = ax.attr("spines");
    spines["top"].attr("set_visible")(false);
    spines["right"].attr("set_visible")(false);
}

nb::object float_values(nb::handle series) {
    return series.attr("to_numpy")("dtype"_a = nb::handle(reinterpret_cast<PyObject *>(&PyFloat_Type)));
}

// The right spine stays visible, unlike in style_panel, and the grid is off so a second set of
// lines does not cross the main one.
void style_twin_axis(const Plotting &mpl, nb::handle twin) {
    percent_y_axis(mpl, twin);
    twin.attr("grid")(false);
    twin.attr("spines")["top"].attr("set_visible")(false);
}

void merged_legend(nb::handle ax, nb::handle twin, const char *loc, double fontsize) {
    auto [lines, labels] = kx::unpack<2>(ax.attr("get_legend_handles_labels")());
    auto [twin_lines, twin_labels] = kx::unpack<2>(twin.attr("get_legend_handles_labels")());
    // These are Python list concatenations, so entries of the main axis come before those of the
    // twin.
    lines = lines + twin_lines;
    labels = labels + twin_labels;
    ax.attr("legend")(lines, labels, **legend_style(loc, fontsize));
}

// Call only from inside a catch block: elsewhere current_exception is null, and rethrowing null is
// undefined behaviour.
void close_and_rethrow(const Plotting &mpl, nb::handle fig) {
    std::exception_ptr pending = std::current_exception();
    try {
        mpl.plt.attr("close")(fig);
    } catch (nb::python_error &) {
        // The drawing error is the one the caller needs to see.
    }
    std::rethrow_exception(pending);
}

void save_figure(const Plotting &mpl, nb::handle fig, nb::handle save_path, double dpi) {
    fig.attr("savefig")(save_path, "dpi"_a = dpi, "facecolor"_a = fig.attr("get_facecolor")());
    // Reached only if savefig succeeds; when it throws, the figure is still open and the caller
    // has to close it.
    mpl.plt.attr("close")(fig);
}

void call_locked(const char *body_name, const nb::dict &kwargs) {
    with_context(engine_attr("_MATPLOTLIB_PLOT_LOCK"), [&](nb::handle) { engine_attr(body_name)(**kwargs); });
}

// The dict takes its own references, so the handles need to live only until this returns. A
// repeated key keeps its last value.
nb::dict keyword_args(std::initializer_list<std::pair<const char *, nb::handle>> items) {
    nb::dict out;
    for (const auto &item : items) out[item.first] = item.second;
    return out;
}

}  // namespace kx::tactic::charts
