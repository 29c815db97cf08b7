// The weekly net value chart: weekly frame, drawing body and locked entry point.
#include "charts_common.h"

#include "conventions.h"

#include <limits>

namespace kx::tactic::charts {

namespace {

// Holds what differs between the two layouts apart from the grids. Width and height are in inches,
// so the landscape figure of 18.8 by 8.6 at 170 dpi measures 3196 by 1462 pixels.
struct WeeklyLayout {
    double width, height;
    double title_size, title_y;
    double drawdown_title_size;
    int drawdown_legend_columns;
    double dpi;
};

// The values are matched to the fields by position, so a new or moved field in WeeklyLayout needs
// the same change in both lines. The drawdown legend has one column here, where the panel shares
// its row with the table, and three in the tall layout, where it has the full width.
const WeeklyLayout kWeeklyLandscape{18.8, 8.6, 15, 0.965, 11, 1, 170};
const WeeklyLayout kWeeklyTall{15.5, 12.4, 16, 0.975, 12, 3, 145};

// Holds owned references, so the arguments stay alive while the chart is drawn, although the
// bindings receive them as borrowed handles.
struct WeeklyArgs {
    nb::object total, strategy_name, plot_title, save_path, image_kind, benchmark_name;
};

// Both entry points take their arguments through here. The text arguments are checked by name, and
// only plot_title may be None; total and save_path are passed on as they are.
WeeklyArgs check_weekly_args(nb::handle total, nb::handle strategy_name, nb::handle plot_title,
                             nb::handle save_path, nb::handle image_kind, nb::handle benchmark_name) {
    WeeklyArgs args;
    args.total = nb::borrow(total);
    args.strategy_name = kx::arg_str(strategy_name, "strategy_name");
    args.plot_title = kx::arg_str_or_none(plot_title, "plot_title");
    args.save_path = nb::borrow(save_path);
    args.image_kind = kx::arg_str(image_kind, "image_kind");
    args.benchmark_name = kx::arg_str(benchmark_name, "benchmark_name");
    return args;
}

// Difference to the highest value so far, not a ratio of it: net values 1.00, 1.10, 1.04 give 0,
// 0, -0.06. The first value is its own peak.
nb::object drawdown_of(nb::handle series) { return series - series.attr("expanding")().attr("max")(); }

}  // namespace

nb::object build_weekly_net_value_frame(nb::handle total) {
    nb::object pd = engine_attr("pd");
    // Resampling by calendar week needs a datetime index.
    nb::object plot_df = engine_attr("_with_datetime_index")(total);
    if (truthy(plot_df.attr("empty"))) return pd.attr("DataFrame")();
    nb::list columns;
    columns.append("long");
    columns.append("close_net_value");
    columns.append("extra_return");
    // With infinities turned into NaN, the weekly last() passes over them: if Friday's value is
    // infinite, Thursday's is taken. This happens for each column on its own.
    nb::object values = kx::infinities_to_nan(plot_df[columns]);
    // Weeks end on Friday and take each column's last value of the week;
    // weeks without any value (holidays) are dropped.
    nb::object weekly =
        values.attr("resample")("W-FRI").attr("last")().attr("dropna")("how"_a = "all");
    // This empty result lacks extra_net_value, so callers must test for emptiness before they read
    // that column.
    if (nb::len(weekly) == 0) return weekly;
    // Adding 1 puts the excess on the same scale as the two net values: 0.08 becomes 1.08. assign
    // returns a new frame and leaves the resampled one unchanged.
    return weekly.attr("assign")("extra_net_value"_a = weekly["extra_return"] + nb::int_(1));
}

void plot_weekly_net_value_unlocked(const WeeklyArgs &args) {
    Plotting mpl = import_plotting();
    configure_strategy_plot_style(mpl.plt);
    nb::object weekly = build_weekly_net_value_frame(args.total);
    // Without a single week there is nothing to draw; the return comes before a figure exists, and
    // no image is saved.
    if (truthy(weekly.attr("empty"))) return;
    // The yearly table is computed from the daily rows, not the weekly ones, so its drawdowns can
    // be deeper than those in the weekly panel. Both steps run before the figure is created, so an
    // error in them leaves no figure behind.
    nb::object daily = daily_frame(engine_attr("_with_datetime_index")(args.total));
    nb::object yearly_metrics = calc_yearly_performance_metrics(daily);

    nb::object strategy_nav = weekly["long"];
    nb::object benchmark_nav = weekly["close_net_value"];
    nb::object excess_nav = weekly["extra_net_value"];
    nb::object strategy_dd = drawdown_of(strategy_nav);
    nb::object benchmark_dd = drawdown_of(benchmark_nav);
    nb::object excess_dd = drawdown_of(excess_nav);

    // Only the exact text "large" selects the landscape layout.
    const bool is_long = !text_equals(args.image_kind, "large");
    const WeeklyLayout &layout = is_long ? kWeeklyTall : kWeeklyLandscape;
    // The automatic layout stays off because the spacing is set by hand, through the grid in the
    // landscape case and subplots_adjust in the tall one.
    nb::object fig = mpl.plt.attr("figure")("figsize"_a = nb::make_tuple(layout.width, layout.height),
                                            "constrained_layout"_a = false);
    // pyplot keeps a figure it created until it is closed, so an error in any drawing or saving
    // step has to pass through close_and_rethrow below.
    try {
        nb::object grid, ax_nav, ax_dd, ax_yearly_table;
        if (is_long) {
            // Three full-width rows: net values, drawdowns, table. The grid gets no margins of its
            // own, so it follows the ones set by subplots_adjust near the end.
            grid = fig.attr("add_gridspec")(3, 1, "height_ratios"_a = number_list({3.1, 1.45, 1.9}),
                                            "hspace"_a = 0.34);
            ax_nav = fig.attr("add_subplot")(grid[nb::make_tuple(0, 0)]);
            // The shared x axis keeps the dates of both panels lined up, so a drawdown sits right
            // below the net values it comes from.
            ax_dd = fig.attr("add_subplot")(grid[nb::make_tuple(1, 0)], "sharex"_a = ax_nav);
            ax_yearly_table = fig.attr("add_subplot")(grid[nb::make_tuple(2, 0)]);
        } else {
            // Two by two cells with the left column taking 2.55 of 3.75, or 68 percent of the
            // width shared out. The margins are fixed on the grid itself, which is why this layout
            // skips subplots_adjust.
            grid = fig.attr("add_gridspec")(2, 2, "width_ratios"_a = number_list({2.55, 1.2}),
                                            "height_ratios"_a = number_list({2.35, 1.55}), "hspace"_a = 0.26,
                                            "wspace"_a = 0.16, "left"_a = 0.055, "right"_a = 0.985,
                                            "top"_a = 0.9, "bottom"_a = 0.08);
            // The net value panel spans both columns of the top row; drawdowns and table share the
            // bottom row.
            ax_nav = fig.attr("add_subplot")(grid[nb::make_tuple(0, full_slice())]);
            ax_dd = fig.attr("add_subplot")(grid[nb::make_tuple(1, 0)], "sharex"_a = ax_nav);
            ax_yearly_table = fig.attr("add_subplot")(grid[nb::make_tuple(1, 1)]);
        }

        set_figure_title(fig, args.strategy_name, args.plot_title, args.benchmark_name, " | Weekly Net Value",
                         layout.title_size, layout.title_y);

        nb::str strategy_label("Strategy"), excess_label("Excess");
        // Axes.plot returns a list of lines even for a single curve; the line itself is needed
        // later as the legend's handle.
        nb::object strategy_line = first_line(ax_nav.attr("plot")(
            strategy_nav.attr("index"), strategy_nav, "color"_a = "#2563eb", "linewidth"_a = 2.4,
            "label"_a = strategy_label));
        nb::object benchmark_line = first_line(ax_nav.attr("plot")(
            benchmark_nav.attr("index"), benchmark_nav, "color"_a = "#111827", "linewidth"_a = 1.8,
            "linestyle"_a = "--", "label"_a = args.benchmark_name));
        nb::object excess_line = first_line(ax_nav.attr("plot")(
            excess_nav.attr("index"), excess_nav, "color"_a = "#ef4444", "linewidth"_a = 2.0, "alpha"_a = 0.92,
            "label"_a = excess_label));
        // Marks the net value of 1, the level at which nothing has been gained or lost.
        ax_nav.attr("axhline")(1.0, "color"_a = "#94a3b8", "linewidth"_a = 0.9);
        ax_nav.attr("set_ylabel")("Net Value");
        if (is_long) ax_nav.attr("set_title")("Weekly Net Value");
        legend_of(ax_nav,
                  {{strategy_line, strategy_label}, {benchmark_line, args.benchmark_name, true},
                   {excess_line, excess_label}},
                  legend_style("best"));

        nb::str strategy_dd_label("Strategy Drawdown"), excess_dd_label("Excess Drawdown");
        // Built once and used for both the curve and its legend entry, so the two texts cannot
        // drift apart.
        nb::str benchmark_dd_label = join_text({args.benchmark_name, nb::str(" Drawdown")});
        // Fills the area between the drawdown and 0. Unlike plot, fill_between returns one artist
        // and not a list, so first_line is not used here.
        nb::object strategy_area = ax_dd.attr("fill_between")(
            strategy_dd.attr("index"), float_values(strategy_dd), 0, "color"_a = "#bfdbfe", "alpha"_a = 0.58,
            "label"_a = strategy_dd_label);
        nb::object benchmark_dd_line = first_line(ax_dd.attr("plot")(
            benchmark_dd.attr("index"), benchmark_dd, "color"_a = "#111827", "linewidth"_a = 1.25,
            "alpha"_a = 0.76, "label"_a = benchmark_dd_label));
        nb::object excess_dd_line = first_line(ax_dd.attr("plot")(
            excess_dd.attr("index"), excess_dd, "color"_a = "#ef4444", "linewidth"_a = 1.45, "alpha"_a = 0.86,
            "label"_a = excess_dd_label));
        ax_dd.attr("axhline")(0, "color"_a = "#94a3b8", "linewidth"_a = 0.8);
        ax_dd.attr("set_title")("Weekly Drawdown", "fontsize"_a = layout.drawdown_title_size);
        ax_dd.attr("set_ylabel")("Drawdown");
        percent_y_axis(mpl, ax_dd);
        legend_of(ax_dd,
                  {{strategy_area, strategy_dd_label}, {benchmark_dd_line, benchmark_dd_label, true},
                   {excess_dd_line, excess_dd_label}},
                  legend_style("lower left", 0.0, layout.drawdown_legend_columns));

        // The compact form goes with the landscape layout, where the table has only the narrow
        // right column; in the tall one it has the full width and shows the long labels.
        draw_yearly_metrics_table(ax_yearly_table, yearly_metrics, !is_long);

        style_panel(ax_nav);
        style_panel(ax_dd);
        if (is_long) {
            // Applies to the tall layout only; the landscape grid carries explicit margins, which
            // take precedence over these.
            fig.attr("subplots_adjust")("left"_a = 0.065, "right"_a = 0.965, "top"_a = 0.94, "bottom"_a = 0.055);
        }
        save_figure(mpl, fig, args.save_path, layout.dpi);
    } catch (...) {
        close_and_rethrow(mpl, fig);
    }
}

void register_weekly(nb::module_ &m) {
    def(m,
        {"_build_weekly_net_value_frame", {{"total", "pd.DataFrame"}}, "pd.DataFrame",
         R"doc(Weekly (W-FRI) last values of long, close_net_value and extra_return, plus extra_net_value.)doc"},
        &build_weekly_net_value_frame);
    def(m,
        {"_plot_weekly_net_value_unlocked",
         {{"total", "pd.DataFrame"}, {"strategy_name", "str"}, {"plot_title", "str | None"},
          {"save_path", "str | Path"}, {"image_kind", "str"}, {"benchmark_name", "str"}},
         "None",
         R"doc(Draw and save the weekly net value chart; the caller holds _MATPLOTLIB_PLOT_LOCK.)doc"},
        [](nb::handle total, nb::handle strategy_name, nb::handle plot_title, nb::handle save_path,
           nb::handle image_kind, nb::handle benchmark_name) {
            // Takes no lock itself, so this entry is for callers that already hold it.
            plot_weekly_net_value_unlocked(
                check_weekly_args(total, strategy_name, plot_title, save_path, image_kind, benchmark_name));
        });
    def(m,
        {"plot_weekly_net_value",
         {{"total", "pd.DataFrame"}, {"strategy_name", "str", "strategy"}, {"plot_title", "str | None", kx::none},
          {"save_path", "str | Path", "./strategy_weekly_net_value.png"}, {"image_kind", "str", "large"},
          {"benchmark_name", "str", kDefaultBenchmark}},
         "dict[str, str]",
         R"doc(Draw the weekly net value chart of a total backtesting frame under _MATPLOTLIB_PLOT_LOCK.

image_kind "large" gives the landscape layout, any other text (such as "long") the tall one; returns {"weekly_net_value": save_path as text}.)doc"},
        [](nb::handle total, nb::handle strategy_name, nb::handle plot_title, nb::handle save_path,
           nb::handle image_kind, nb::handle benchmark_name) {
            // The arguments are checked before call_locked is reached, so a wrong type is reported
            // without starting the drawing.
            WeeklyArgs args =
                check_weekly_args(total, strategy_name, plot_title, save_path, image_kind, benchmark_name);
            // The drawing function is named by text and receives keywords, so both its name and
            // these keys must match its registration above.
            call_locked("_plot_weekly_net_value_unlocked",
                        keyword_args({{"total", args.total}, {"strategy_name", args.strategy_name},
                                      {"plot_title", args.plot_title}, {"save_path", args.save_path},
                                      {"image_kind", args.image_kind}, {"benchmark_name", args.benchmark_name}}));
            nb::dict result;
            // save_path may be a Path object; the result holds it as text.
            result["weekly_net_value"] = as_text(args.save_path);
            return result;
        });
}

}  // namespace kx::tactic::charts
