// The performance dashboard: locked entry point, drawing body, layout, KPI
// cards and the return and drawdown panels.
#include "charts_dashboard.h"

#include "conventions.h"

#include <array>

namespace kx::tactic::charts {

namespace {

// Sizes of one dashboard variant. Both constants below fill it by position, so a field added or
// moved here silently shifts their numbers. Width and height go to matplotlib's figsize, which is
// in inches, and dpi is handed to the save step: 21.5 by 12.6 at 165 is roughly 3547 by 2079
// pixels before any cropping.
struct DashboardLayout {
    double width, height;
    double title_size, title_y;
    double value_fs, label_fs;
    double dpi;
};

const DashboardLayout kDashboardLandscape{21.5, 12.6, 15, 0.975, 12.2, 8.0, 165};
const DashboardLayout kDashboardTall{15.5, 34.0, 17, 0.986, 13.0, 8.5, 145};

// One KPI card: the text under the number, the key looked up in the statistics, and how the number
// is scaled when formatted.
struct Card {
    const char *label;
    const char *key;
    NumberStyle style;
};

// The style must match the unit of the statistic. The annual returns already come in percentage
// points, while drawdowns, win rates and turnover are ratios, so 12 as PercentPoints and 0.12 as
// Percent mean the same amount. The order here is the left to right order on the figure, and the
// size in the type has to change along with the list.
const std::array<Card, 9> kCards = {{
    {"Strategy Ann.", "annual_return", NumberStyle::PercentPoints},
    {"Strategy Sharpe", "long_sharp", NumberStyle::Fixed},
    {"Strategy Max DD", "max_dd", NumberStyle::Percent},
    {"Excess Ann.", "extra_annual_return", NumberStyle::PercentPoints},
    {"Excess Sharpe", "extra_sharp", NumberStyle::Fixed},
    {"Excess Max DD", "extra_max_dd", NumberStyle::Percent},
    {"Strategy Win", "win_rate", NumberStyle::Percent},
    {"Excess Win", "excess_win_rate", NumberStyle::Percent},
    {"Turnover", "turnover", NumberStyle::Percent},
}};

// Owning references to the checked arguments, so that the Python objects stay alive for as long as
// the drawing needs them.
struct DashboardArgs {
    nb::object total, stats, strategy_name, plot_title, save_path, image_kind, benchmark_name, rolling_window;
};

// Both registered functions pass through here. The statistics, texts and window are checked by
// type under their own argument names; the frame and the save path are taken as they come and are
// first tested where they are used.
DashboardArgs check_dashboard_args(nb::handle total, nb::handle stats, nb::handle strategy_name,
                                   nb::handle plot_title, nb::handle save_path, nb::handle image_kind,
                                   nb::handle benchmark_name, nb::handle rolling_window) {
    DashboardArgs args;
    args.total = nb::borrow(total);
    args.stats = kx::arg_dict(stats, "stats");
    args.strategy_name = kx::arg_str(strategy_name, "strategy_name");
    args.plot_title = kx::arg_str_or_none(plot_title, "plot_title");
    args.save_path = nb::borrow(save_path);
    args.image_kind = kx::arg_str(image_kind, "image_kind");
    args.benchmark_name = kx::arg_str(benchmark_name, "benchmark_name");
    args.rolling_window = kx::arg_int(rolling_window, "rolling_window");
    return args;
}

// Picks between two sizes by layout, landscape first and tall second. The callers use it for
// titles and legends too, not just for ticks.
double tick_size(const DashboardData &d, double landscape, double tall) { return d.is_long ? tall : landscape; }

void draw_cards(nb::handle ax, nb::handle stats, const DashboardLayout &layout) {
    // Hides the frame and ticks but leaves the axes in place, so text can still be positioned in
    // them.
    ax.attr("axis")("off");
    nb::object transform = ax.attr("transAxes");
    const double count = static_cast<double>(kCards.size());
    for (size_t i = 0; i < kCards.size(); ++i) {
        const Card &card = kCards[i];
        // Reading with get turns a missing statistic into None, which the formatter shows as "--",
        // so an incomplete dictionary still gives a full row of cards.
        nb::str value = format_number(stats.attr("get")(card.key), nb::int_(2), card.style);
        // Centre of the i-th of equal slots in axes fractions: with nine cards the first sits at
        // 0.5 / 9 = 0.056 and the last at 8.5 / 9 = 0.944. The spacing follows the size of the
        // card list by itself.
        const double x = (static_cast<double>(i) + 0.5) / count;
        nb::dict box;
        box["boxstyle"] = "round,pad=0.30";
        box["facecolor"] = "white";
        box["edgecolor"] = "#d6dbe6";
        box["linewidth"] = 1.0;
        ax.attr("text")(x, 0.58, value, "transform"_a = transform, "ha"_a = "center", "va"_a = "center",
                        "fontsize"_a = layout.value_fs, "fontweight"_a = "bold", "color"_a = "#0f172a",
                        "bbox"_a = box);
        ax.attr("text")(x, 0.16, card.label, "transform"_a = transform, "ha"_a = "center", "va"_a = "center",
                        "fontsize"_a = layout.label_fs, "color"_a = "#64748b");
    }
}

// Adds up the daily returns per calendar year without compounding: days of 1% and 2% give 3%, not
// 3.02%. The index must hold dates, and the result is indexed by the year as a number. pandas
// skips NaN in the sum, so a year with nothing but NaN comes out as 0.
nb::object prepare_yearly(nb::handle daily) {
    return daily.attr("groupby")(daily.attr("index").attr("year")).attr("sum")();
}

// Prepares the shared series once, builds the grid for the chosen layout, lets each panel step
// draw into its own axes and saves the result. It works on pyplot's global state, so the chart
// lock must be held for the whole call.
void plot_strategy_performance_unlocked(const DashboardArgs &args) {
    Plotting mpl = import_plotting();
    configure_strategy_plot_style(mpl.plt);
    DashboardData d;
    d.plot_df = engine_attr("_with_datetime_index")(args.total);
    // Leaves before a figure exists, so an empty frame writes no image and there is nothing to
    // close. The later steps can rely on at least one row, for example when they take the first
    // and last date.
    if (truthy(d.plot_df.attr("empty"))) return;

    nb::object one = nb::int_(1);
    // Net values become cumulative returns by taking off the starting 1: a net value of 1.25 is
    // plotted as 0.25, which the percentage axis shows as 25%. The excess series below is used
    // without this step.
    d.strategy_cum = d.plot_df["long"] - one;
    d.benchmark_cum = d.plot_df["close_net_value"] - one;
    d.excess_cum = d.plot_df["extra_return"];
    d.strategy_dd = d.plot_df["max_drowdown"];
    nb::object benchmark_nav = d.plot_df["close_net_value"];
    // Distance of the benchmark's net value from its running maximum, in net value units and not
    // divided by the peak: 1.5 followed by 1.2 gives -0.3. It is 0 at each new high and never
    // positive.
    d.benchmark_dd = benchmark_nav - benchmark_nav.attr("expanding")().attr("max")();
    d.excess_dd = d.plot_df["extra_max_drowdown"];
    d.daily = daily_frame(d.plot_df);
    // The yearly sums and the yearly metrics both start from the same daily frame, so the bar
    // panel and the yearly table describe the same days.
    d.yearly = prepare_yearly(d.daily);
    d.yearly_metrics = calc_yearly_performance_metrics(d.daily);
    d.stats = args.stats;
    d.benchmark_name = args.benchmark_name;
    // Shown as text in the summary table; the rolling panel derives its own window from the number
    // of daily rows.
    d.rolling_window = args.rolling_window;
    // Just the exact text "large" selects the landscape layout; a different spelling or case falls
    // through to the tall one.
    d.is_long = !text_equals(args.image_kind, "large");

    const DashboardLayout &layout = d.is_long ? kDashboardTall : kDashboardLandscape;
    // Automatic layout is off because the margins and gaps are set by hand for each variant.
    nb::object fig = mpl.plt.attr("figure")("figsize"_a = nb::make_tuple(layout.width, layout.height),
                                            "constrained_layout"_a = false);
    // pyplot keeps a reference to a figure until it is closed, so everything after its creation
    // runs inside this block. Code placed between the two could leave a figure open when it
    // throws.
    try {
        nb::object all = full_slice();
        nb::object grid;
        // Both branches fill the cells in one fixed order: cards, cumulative, excess, yearly bars,
        // rolling, drawdown, summary table, yearly table. The code after them relies on that order
        // and not on grid positions.
        nb::object cells[8];
        if (d.is_long) {
            // Height ratios are shares of their sum, here 15.8, so the cumulative row with 3.2
            // gets about a fifth of the height left after the gaps. No margins are given here,
            // which lets the later subplots_adjust call set them.
            grid = fig.attr("add_gridspec")(7, 2, "height_ratios"_a = number_list({0.7, 3.2, 3.0, 2.7, 2.7, 1.5, 2.0}),
                                            "hspace"_a = 0.42, "wspace"_a = 0.22);
            cells[0] = grid[nb::make_tuple(0, all)];
            cells[1] = grid[nb::make_tuple(1, all)];
            cells[2] = grid[nb::make_tuple(2, all)];
            cells[3] = grid[nb::make_tuple(3, 0)];
            cells[4] = grid[nb::make_tuple(3, 1)];
            cells[5] = grid[nb::make_tuple(4, all)];
            cells[6] = grid[nb::make_tuple(5, all)];
            cells[7] = grid[nb::make_tuple(6, all)];
        } else {
            // The margins belong to this grid itself. matplotlib prefers them to the figure's own,
            // so the landscape layout needs no subplots_adjust.
            grid = fig.attr("add_gridspec")(4, 3, "height_ratios"_a = number_list({0.78, 2.75, 2.35, 1.95}),
                                            "width_ratios"_a = number_list({1.12, 1.12, 1.0}), "hspace"_a = 0.3,
                                            "wspace"_a = 0.24, "left"_a = 0.045, "right"_a = 0.955,
                                            "top"_a = 0.915, "bottom"_a = 0.045);
            cells[0] = grid[nb::make_tuple(0, all)];
            // The slice excludes its end: 0 to 2 covers the first two columns and leaves the third
            // for the excess panel.
            cells[1] = grid[nb::make_tuple(1, nb::slice(0, 2))];
            cells[2] = grid[nb::make_tuple(1, 2)];
            cells[3] = grid[nb::make_tuple(2, 0)];
            cells[4] = grid[nb::make_tuple(2, 1)];
            cells[5] = grid[nb::make_tuple(2, 2)];
            cells[6] = grid[nb::make_tuple(3, 0)];
            cells[7] = grid[nb::make_tuple(3, nb::slice(1, 3))];
        }
        nb::object panels[8];
        for (int i = 0; i < 8; ++i) panels[i] = fig.attr("add_subplot")(cells[i]);
        // Names for the slots by position. Reordering the cells above without changing this list
        // would draw panels into the wrong places.
        nb::object &ax_cards = panels[0], &ax_cum = panels[1], &ax_excess = panels[2], &ax_year = panels[3],
                   &ax_rolling = panels[4], &ax_drawdown = panels[5], &ax_table = panels[6],
                   &ax_yearly_table = panels[7];

        set_figure_title(fig, args.strategy_name, args.plot_title, args.benchmark_name, " | Strategy Performance",
                         layout.title_size, layout.title_y);

        draw_cards(ax_cards, args.stats, layout);
        draw_cumulative_panel(mpl, ax_cum, d);
        draw_excess_panel(mpl, ax_excess, d);
        draw_yearly_return_panel(mpl, ax_year, d);
        draw_rolling_panel(mpl, ax_rolling, d);
        draw_drawdown_panel(mpl, ax_drawdown, d);
        draw_summary_table(ax_table, d);
        // The landscape layout asks for the compact table, as its cell is two of three columns
        // wide and shares the bottom row.
        draw_yearly_metrics_table(ax_yearly_table, d.yearly_metrics, !d.is_long);

        // Covers the five chart panels. The cards and the summary table have switched their axes
        // off, and twin axes get their look from style_twin_axis.
        for (nb::handle ax : {ax_cum, ax_excess, ax_year, ax_rolling, ax_drawdown}) style_panel(ax);
        if (d.is_long) {
            fig.attr("subplots_adjust")("left"_a = 0.06, "right"_a = 0.94, "top"_a = 0.965, "bottom"_a = 0.035);
        }
        // Saving also closes the figure, so this has to stay the last step that touches it.
        save_figure(mpl, fig, args.save_path, layout.dpi);
    } catch (...) {
        // Must be called from inside the handler, since it rethrows the exception being handled.
        // If saving failed, the figure is already closed; pyplot ignores a second close.
        close_and_rethrow(mpl, fig);
    }
}

// The zero line, titles, percentage axes and the one merged legend of a
// panel whose drawdown lies on a twin axis: the legend lists `entries`
// when given (the entries of both axes, in order), else the axes' own.
void finish_twin_panel(const Plotting &mpl, nb::handle ax, nb::handle twin, const char *title,
                       const char *ylabel, const DashboardData &d, double legend_fs,
                       const std::vector<LegendEntry> &entries = {}) {
    // Drawn at 0 of the main axis. The twin scales separately, so its own 0 can lie at another
    // height.
    ax.attr("axhline")(0, "color"_a = "#94a3b8", "linewidth"_a = 0.8);
    ax.attr("set_title")(title, "fontsize"_a = tick_size(d, 11.5, 12.5));
    ax.attr("set_ylabel")(ylabel);
    percent_y_axis(mpl, ax);
    twin.attr("set_ylabel")("Drawdown", "fontsize"_a = tick_size(d, 9, 10));
    style_twin_axis(mpl, twin);
    // The excess panel has fixed labels and lets the entries be collected from both axes; the
    // cumulative panel passes its own because two of its labels contain the benchmark's name.
    if (entries.empty())
        merged_legend(ax, twin, "upper left", legend_fs);
    else
        legend_of(ax, entries, legend_style("upper left", legend_fs));
}

}  // namespace

void draw_cumulative_panel(const Plotting &mpl, nb::handle ax, const DashboardData &d) {
    nb::str strategy_label("Strategy"), strategy_dd_label("Strategy Drawdown");
    nb::str benchmark_dd_label = join_text({d.benchmark_name, nb::str(" Drawdown")});
    nb::object strategy_line = first_line(ax.attr("plot")(d.strategy_cum.attr("index"), d.strategy_cum,
                                                          "color"_a = "#2563eb", "linewidth"_a = 2.4,
                                                          "label"_a = strategy_label));
    nb::object benchmark_line = first_line(ax.attr("plot")(d.benchmark_cum.attr("index"), d.benchmark_cum,
                                                           "color"_a = "#111827", "linewidth"_a = 1.7,
                                                           "linestyle"_a = "--", "label"_a = d.benchmark_name));
    // The drawdown areas sit on a twin axis behind the return lines; the
    // main axes' background is made transparent so that they show through.
    nb::object twin = ax.attr("twinx")();
    // A twin made by twinx is drawn after the main axes when their z-orders are equal, so it needs
    // a lower one. Subtracting from the current value keeps this right whatever that value is.
    twin.attr("set_zorder")(ax.attr("get_zorder")() - nb::int_(1));
    ax.attr("patch").attr("set_visible")(false);
    // Drawdowns are 0 or below, so filling towards 0 makes the area hang from the twin's zero
    // level.
    nb::object strategy_area = twin.attr("fill_between")(d.strategy_dd.attr("index"), float_values(d.strategy_dd),
                                                         0, "color"_a = "#bfdbfe", "alpha"_a = 0.28,
                                                         "zorder"_a = 0, "label"_a = strategy_dd_label);
    nb::object benchmark_area = twin.attr("fill_between")(d.benchmark_dd.attr("index"),
                                                          float_values(d.benchmark_dd), 0, "color"_a = "#d1d5db",
                                                          "alpha"_a = 0.24, "zorder"_a = 0,
                                                          "label"_a = benchmark_dd_label);
    // Lines come first and areas second in the legend. The true flag marks the two labels that
    // contain the caller's benchmark name, so that they are drawn literally.
    finish_twin_panel(mpl, ax, twin, "Cumulative Return", "Return", d, tick_size(d, 8.2, 9.0),
                      {{strategy_line, strategy_label},
                       {benchmark_line, d.benchmark_name, true},
                       {strategy_area, strategy_dd_label},
                       {benchmark_area, benchmark_dd_label, true}});
}

void draw_excess_panel(const Plotting &mpl, nb::handle ax, const DashboardData &d) {
    ax.attr("plot")(d.excess_cum.attr("index"), d.excess_cum, "color"_a = "#ef4444", "linewidth"_a = 2.2,
                    "label"_a = "Excess Return");
    nb::object twin = ax.attr("twinx")();
    // Here the twin keeps its default place above the main axes; the low opacity lets the excess
    // line show through the area.
    twin.attr("fill_between")(d.excess_dd.attr("index"), float_values(d.excess_dd), 0, "color"_a = "#fecaca",
                              "alpha"_a = 0.34, "label"_a = "Excess Drawdown");
    finish_twin_panel(mpl, ax, twin, "Excess Return & Drawdown", "Excess Return", d, tick_size(d, 8.0, 9.0));
}

// Unlike the two return panels this one has a single y axis, so strategy and excess drawdowns can
// be compared directly by height. Its labels are fixed texts, so matplotlib can collect the legend
// itself.
void draw_drawdown_panel(const Plotting &mpl, nb::handle ax, const DashboardData &d) {
    ax.attr("fill_between")(d.strategy_dd.attr("index"), float_values(d.strategy_dd), 0, "color"_a = "#bfdbfe",
                            "alpha"_a = 0.62, "label"_a = "Strategy Drawdown");
    ax.attr("plot")(d.excess_dd.attr("index"), d.excess_dd, "color"_a = "#ef4444", "linewidth"_a = 1.7,
                    "label"_a = "Excess Drawdown");
    ax.attr("axhline")(0, "color"_a = "#94a3b8", "linewidth"_a = 0.8);
    ax.attr("set_title")("Drawdown", "fontsize"_a = tick_size(d, 11.5, 12.5));
    percent_y_axis(mpl, ax);
    ax.attr("legend")("loc"_a = "lower left", "frameon"_a = true, "framealpha"_a = 0.92,
                      "fontsize"_a = tick_size(d, 8.0, 9.0));
}

void register_dashboard(nb::module_ &m) {
    def(m,
        {"_plot_strategy_performance_unlocked",
         {{"total", "pd.DataFrame"}, {"stats", "dict"}, {"strategy_name", "str"}, {"plot_title", "str | None"},
          {"save_path", "str | Path"}, {"image_kind", "str"}, {"benchmark_name", "str"}, {"rolling_window", "int"}},
         "None",
         R"doc(Draw and save the performance dashboard; the caller holds _MATPLOTLIB_PLOT_LOCK.)doc"},
        [](nb::handle total, nb::handle stats, nb::handle strategy_name, nb::handle plot_title,
           nb::handle save_path, nb::handle image_kind, nb::handle benchmark_name, nb::handle rolling_window) {
            // Checks again although the public function has done so, because this function can
            // also be called directly.
            plot_strategy_performance_unlocked(check_dashboard_args(total, stats, strategy_name, plot_title,
                                                                    save_path, image_kind, benchmark_name,
                                                                    rolling_window));
        });
    def(m,
        {"plot_strategy_performance",
         {{"total", "pd.DataFrame"}, {"stats", "dict"}, {"strategy_name", "str", "strategy"},
          {"plot_title", "str | None", kx::none}, {"save_path", "str | Path", "./strategy_backtest.png"},
          {"image_kind", "str", "large"}, {"benchmark_name", "str", kDefaultBenchmark},
          {"rolling_window", "int", 0}},
         "dict[str, str]",
         R"doc(Draw the performance dashboard of a total backtesting frame and its 13 statistics under
_MATPLOTLIB_PLOT_LOCK.

image_kind "large" gives the landscape layout, any other text (such as "long") the tall one; the three annual returns of `stats` are read as
percentage points, the other ratios as ratios. Returns {"main": save_path as text}.)doc"},
        [](nb::handle total, nb::handle stats, nb::handle strategy_name, nb::handle plot_title,
           nb::handle save_path, nb::handle image_kind, nb::handle benchmark_name, nb::handle rolling_window) {
            // Runs before the lock is taken, so a wrong argument raises at once without waiting
            // for another drawing.
            DashboardArgs args = check_dashboard_args(total, stats, strategy_name, plot_title, save_path,
                                                      image_kind, benchmark_name, rolling_window);
            // The body is reached by its name in the module's namespace, so the name and the
            // keywords here must match the registration above.
            call_locked("_plot_strategy_performance_unlocked",
                        keyword_args({{"total", args.total}, {"stats", args.stats},
                                      {"strategy_name", args.strategy_name}, {"plot_title", args.plot_title},
                                      {"save_path", args.save_path}, {"image_kind", args.image_kind},
                                      {"benchmark_name", args.benchmark_name},
                                      {"rolling_window", args.rolling_window}}));
            nb::dict result;
            // A str path is returned unchanged and a Path through str(). For an empty frame the
            // result is the same, though no image was drawn.
            result["main"] = as_text(args.save_path);
            return result;
        });
}

}  // namespace kx::tactic::charts
