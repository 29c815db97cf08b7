// The dashboard's yearly return, rolling stability and summary table panels.
#include "charts_dashboard.h"

#include "positive_share.h"

#include <nanobind/ndarray.h>

#include <Python.h>

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace kx::tactic::charts {

namespace {

using Column = nb::ndarray<const double, nb::ndim<1>, nb::device::cpu>;
using Matrix = nb::ndarray<const double, nb::ndim<2>, nb::device::cpu>;

// Largest absolute value of a float matrix, NaN ignored; NaN when there is none.
double max_abs(nb::handle values) {
    Matrix matrix = kx::cast_or_raise<Matrix>(values, "values", "a 2-d float64 array");
    auto view = matrix.view();
    // NaN stands for "nothing found yet", and the first number replaces it whatever its size: NaN,
    // -0.3, 0.2 gives 0.3. Infinity counts as a number here, so callers have to test the result
    // for being finite.
    double best = std::nan("");
    for (size_t i = 0; i < view.shape(0); ++i) {
        for (size_t j = 0; j < view.shape(1); ++j) {
            const double v = std::fabs(view(i, j));
            if (!std::isnan(v) && (std::isnan(best) || v > best)) best = v;
        }
    }
    return best;
}

// Share of positive daily excess returns over each full window, a Series
// on the same dates.
nb::object rolling_win_rate(nb::handle series, long window) {
    nb::object values = series.attr("to_numpy")("dtype"_a = "float64");
    Column column = kx::cast_or_raise<Column>(values, "values", "a 1-d float64 array");
    const size_t n = column.shape(0);
    // nanobind gives strides in elements, not bytes. A column taken from a wider frame may be
    // spaced out in memory, so the kernel needs the stride; an empty series gets a harmless 1.
    const std::ptrdiff_t stride = n ? column.stride(0) : 1;
    double *out = new double[n ? n : 1];
    // The capsule takes ownership right after the allocation, so the buffer is freed even if a
    // later step throws, and otherwise when the array built on it goes away.
    nb::capsule owner(out, [](void *p) noexcept { delete[] static_cast<double *>(p); });
    {
        // Other Python threads may run during the computation, so this block must work on raw
        // memory alone. The local references keep the input array alive meanwhile.
        nb::gil_scoped_release released;
        // The cast needs a positive window; the rolling panel calls this with more than one day
        // and no more days than rows.
        kx::core::rolling_positive_share(column.data(), n, stride, static_cast<size_t>(window), out);
    }
    // Passing the capsule as owner ties the buffer's life to the array.
    nb::object array = nb::cast(nb::ndarray<nb::numpy, double, nb::ndim<1>>(out, {n}, owner));
    // The result has one value per input row in the same order, which is what allows the input's
    // index to be reused.
    return engine_attr("pd").attr("Series")(array, "index"_a = series.attr("index"), "copy"_a = false);
}

}  // namespace

// Long histories get the full window. Shorter ones get a third of their rows by integer division,
// so 100 rows give 33, raised to the minimum constant when that is larger. The result can
// therefore exceed the number of rows, and the caller must compare the two.
long rolling_stability_days(long rows) {
    const long full = as_long(engine_attr("ROLLING_STABILITY_DAYS"));
    if (rows >= full) return full;
    return std::max(as_long(engine_attr("MIN_ROLLING_STABILITY_DAYS")), rows / 3);
}

void draw_yearly_return_panel(const Plotting &mpl, nb::handle ax, const DashboardData &d) {
    const double title_fs = d.is_long ? 12.5 : 11.5;
    if (nb::len(d.yearly) > 0) {
        // Three bars of 0.26 take 0.78 of the unit between two years and leave 0.22 as the gap. A
        // width above a third would make neighbouring years overlap.
        const double width = 0.26;
        nb::object x = engine_attr("np").attr("arange")(nb::len(d.yearly));
        nb::object bar_width = nb::float_(width);
        nb::str strategy_label("Strategy"), excess_label("Excess");
        // Bars are centred on their x, so shifting by one bar width either way puts strategy,
        // benchmark and excess side by side, with the year's tick under the middle bar.
        nb::object strategy_bars = ax.attr("bar")(x - bar_width, d.yearly["daily_return"], width,
                                                  "label"_a = strategy_label, "color"_a = "#2563eb",
                                                  "alpha"_a = 0.86);
        nb::object benchmark_bars = ax.attr("bar")(x, d.yearly["composite_bars_return"], width,
                                                   "label"_a = d.benchmark_name, "color"_a = "#111827",
                                                   "alpha"_a = 0.72);
        nb::object excess_bars = ax.attr("bar")(x + bar_width, d.yearly["extra_daily_return"], width,
                                                "label"_a = excess_label, "color"_a = "#ef4444", "alpha"_a = 0.82);

        nb::object annual_excess_values = float_values(d.yearly["extra_daily_return"]);
        nb::object all_values = engine_attr("np").attr("ascontiguousarray")(
            d.yearly.attr("to_numpy")("dtype"_a = "float64"));
        const double max_abs_yearly = max_abs(all_values);
        // The gap between a bar and its label is 2.5% of the largest bar of the whole panel, but
        // at least 0.003: a largest value of 0.4 gives 0.01, while 0.08 would give 0.002 and is
        // raised. NaN or infinity also falls back to 0.003.
        const double label_offset = std::isfinite(max_abs_yearly) ? std::max(max_abs_yearly * 0.025, 0.003) : 0.003;
        const double bar_label_fs = d.is_long ? 8.2 : 7.6;
        nb::object pd = engine_attr("pd");
        nb::object bars = nb::module_::import_("builtins").attr("list")(excess_bars);
        const size_t count = std::min(nb::len(bars), nb::len(annual_excess_values));
        for (size_t i = 0; i < count; ++i) {
            nb::object value = annual_excess_values[nb::int_(i)];
            // A missing value gets no label; as NaN it would also fail the sign test below and be
            // treated as negative.
            if (truthy(pd.attr("isna")(value))) continue;
            const double v = as_double(value);
            nb::object bar = bars[i];
            nb::object bar_x = bar.attr("get_x")() + bar.attr("get_width")() / nb::int_(2);
            // Labels go outwards: above a positive or zero bar and below a negative one. The
            // vertical alignment switches with the sign, so the rotated text grows away from the
            // bar.
            const double label_y = v >= 0 ? v + label_offset : v - label_offset;
            ax.attr("text")(bar_x, label_y, format_pct(value), "ha"_a = "center",
                            "va"_a = v >= 0 ? "bottom" : "top", "fontsize"_a = bar_label_fs,
                            "color"_a = "#991b1b", "rotation"_a = 90);
        }
        // matplotlib's autoscaling looks at the bars and not at the texts, so the extra 22% makes
        // room for the labels.
        ax.attr("margins")("y"_a = 0.22);
        // The tick positions are fixed before their labels, so each year is tied to its own group
        // of bars.
        ax.attr("set_xticks")(x);
        ax.attr("set_xticklabels")(d.yearly.attr("index").attr("astype")(nb::handle(reinterpret_cast<PyObject *>(&PyUnicode_Type))),
                                   "rotation"_a = d.is_long ? 45 : 0, "ha"_a = d.is_long ? "right" : "center");
        legend_of(ax,
                  {{strategy_bars, strategy_label}, {benchmark_bars, d.benchmark_name, true},
                   {excess_bars, excess_label}},
                  legend_style("best", d.is_long ? 9.0 : 8.0));
    } else {
        ax.attr("text")(0.5, 0.5, "No yearly data", "transform"_a = ax.attr("transAxes"), "ha"_a = "center",
                        "va"_a = "center");
    }
    ax.attr("axhline")(0, "color"_a = "#94a3b8", "linewidth"_a = 0.8);
    ax.attr("set_title")("Yearly Return", "fontsize"_a = title_fs);
    percent_y_axis(mpl, ax);
}

void draw_rolling_panel(const Plotting &mpl, nb::handle ax, const DashboardData &d) {
    const double title_fs = d.is_long ? 12.5 : 11.5;
    const double legend_fs = d.is_long ? 9.0 : 7.8;
    const long rows = static_cast<long>(nb::len(d.daily));
    const long rolling_days = rolling_stability_days(rows);
    // The sample deviation of a single day is undefined, so a window of one is refused along with
    // windows longer than the data.
    if (rows >= rolling_days && rolling_days > 1) {
        nb::object excess = d.daily["extra_daily_return"];
        // pandas gives NaN until a window is full, so the curves begin after the first
        // rolling_days - 1 rows.
        nb::object window = excess.attr("rolling")(rolling_days);
        nb::object rolling_mean = window.attr("mean")();
        nb::object rolling_std = window.attr("std")();
        nb::object periods = engine_attr("TRADING_DAYS_PER_YEAR");
        // Mean over deviation, scaled to a year by the square root of the periods: a mean of 0.001
        // and a deviation of 0.01 give 0.1, or about 1.59 with 252 periods. A deviation of 0 gives
        // infinity or NaN and raises nothing.
        nb::object rolling_sharpe =
            rolling_mean / rolling_std * nb::float_(std::sqrt(as_double(periods)));
        nb::object rolling_win = rolling_win_rate(excess, rolling_days);
        nb::str days = nb::str(nb::int_(rolling_days));

        ax.attr("plot")(rolling_sharpe.attr("index"), rolling_sharpe, "color"_a = "#7c3aed", "linewidth"_a = 2.0,
                        "label"_a = join_text({days, nb::str("D Excess Sharpe")}));
        ax.attr("axhline")(0, "color"_a = "#94a3b8", "linewidth"_a = 0.8);
        // The Sharpe ratio is a plain number and the win rate a share, so the latter gets its own
        // percentage axis.
        nb::object twin = ax.attr("twinx")();
        twin.attr("plot")(rolling_win.attr("index"), rolling_win, "color"_a = "#16a34a", "linewidth"_a = 1.6,
                          "alpha"_a = 0.8, "label"_a = join_text({days, nb::str("D Win Rate")}));
        style_twin_axis(mpl, twin);
        merged_legend(ax, twin, "best", legend_fs);
    } else {
        ax.attr("text")(0.5, 0.5, "Not enough data", "transform"_a = ax.attr("transAxes"), "ha"_a = "center",
                        "va"_a = "center");
    }
    ax.attr("set_title")("Rolling Excess Stability", "fontsize"_a = title_fs);
}

void draw_summary_table(nb::handle ax, const DashboardData &d) {
    nb::object stats = d.stats;
    auto stat = [&](const char *key) { return stats.attr("get")(key); };
    nb::object index = d.plot_df.attr("index");
    // Minimum and maximum are used, not the first and last row, so the range does not depend on
    // row order. An empty index has no dates to format; the drawing body returns before that case.
    nb::str date_range = join_text({index.attr("min")().attr("strftime")("%Y-%m-%d"), nb::str(" ~ "),
                                    index.attr("max")().attr("strftime")("%Y-%m-%d")});
    // Without yearly rows the formatter still receives a Series of floats, just an empty one.
    nb::object annual_excess =
        nb::len(d.yearly) > 0
            ? d.yearly["extra_daily_return"]
            : engine_attr("pd").attr("Series")("dtype"_a = nb::handle(reinterpret_cast<PyObject *>(&PyFloat_Type)));

    nb::list rows;
    auto add = [&](const char *label, nb::handle value) {
        nb::list row;
        row.append(label);
        row.append(value);
        rows.append(row);
    };
    add("Date Range", date_range);
    add("Trading Days", nb::str(nb::int_(nb::len(d.plot_df))));
    add("Rolling Window", nb::str(d.rolling_window));
    // Must be taken just before the benchmark row is added: three rows are in the list by then, so
    // the table row is 4. Rows inserted earlier are counted by themselves.
    const long benchmark_row = static_cast<long>(nb::len(rows)) + 1;  // below the header row
    add("Benchmark", d.benchmark_name);
    add("Benchmark Ann.", format_pct_points(stat("benchmark_annual_return")));
    add("Benchmark Sharpe", format_num(stat("benchmark_sharp")));
    add("Return Corr.", format_num(stat("return_corr")));
    add("Avg Holding", format_number(stat("holding_count"), nb::int_(0), NumberStyle::Fixed));
    add("Turnover", format_pct(stat("turnover")));
    add("Excess Win Rate", format_pct(stat("excess_win_rate")));
    add("Annual Excess", format_annual_excess(annual_excess));

    ax.attr("axis")("off");
    nb::list labels, widths;
    labels.append("Metric");
    labels.append("Value");
    widths.append(d.is_long ? 0.26 : 0.4);
    widths.append(d.is_long ? 0.74 : 0.6);
    nb::object table = ax.attr("table")("cellText"_a = rows, "colLabels"_a = labels, "loc"_a = "center",
                                        "cellLoc"_a = "left", "colLoc"_a = "left", "colWidths"_a = widths);
    // With automatic sizing left on, matplotlib would shrink the text to fit the cells and
    // override the size set next.
    table.attr("auto_set_font_size")(false);
    table.attr("set_fontsize")(d.is_long ? 9.4 : 8.6);
    table.attr("scale")(1.0, d.is_long ? 1.28 : 1.18);
    // Cells are keyed by row and column. The column labels make row 0 the header, so data rows
    // start at 1, odd ones white and even ones shaded.
    for (const auto &[key, cell] : kx::items_of(table.attr("get_celld")())) {
        const long row = as_long(key[0]);
        // Column 1 holds the value, here the caller's benchmark name, which must not be parsed as
        // math text.
        if (row == benchmark_row && as_long(key[1]) == 1) draw_as_given(cell.attr("get_text")());
        cell.attr("set_edgecolor")("#e2e8f0");
        if (row == 0) {
            cell.attr("set_text_props")("weight"_a = "bold", "color"_a = "#0f172a");
            cell.attr("set_facecolor")("#eef2ff");
        } else {
            cell.attr("set_facecolor")(row % 2 == 1 ? "white" : "#f8fafc");
        }
    }
}

}  // namespace kx::tactic::charts
