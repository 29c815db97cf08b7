// The shared chart style and the yearly metrics table of both charts.
#include "charts_common.h"

#include <Python.h>

#include <array>

namespace kx::tactic::charts {

namespace {

// Describes one metric column in both table variants. The key must match a column name written by
// calc_yearly_performance_metrics, because the drawing loop looks the value up by it; percent
// selects percentage text over a plain number.
struct MetricColumn {
    const char *key;
    bool percent;
    const char *full_label;
    const char *compact_label;
    // Widths are fractions of the axes' width and, with the year column, add up to 1 in both
    // variants: 0.08 + 8 * 0.115 for the full one, 0.09 + 5 * 0.11 + 3 * 0.12 for the compact one.
    // A changed width needs a matching change elsewhere to keep the table filling its panel.
    double full_width;
    double compact_width;
};

// Columns 1..8 of the table; column 0 is the year ("Year", 0.08 / 0.09).
const std::array<MetricColumn, 8> kMetricColumns = {{
    {"strategy_return", true, "Strategy Return", "Ret", 0.115, 0.11},
    {"strategy_sharpe", false, "Strategy Sharpe", "Sharpe", 0.115, 0.11},
    {"strategy_max_dd", true, "Strategy Max DD", "MaxDD", 0.115, 0.12},
    {"strategy_calmar", false, "Strategy Calmar", "Calmar", 0.115, 0.11},
    {"excess_return", true, "Excess Return", "ExRet", 0.115, 0.12},
    {"excess_sharpe", false, "Excess Sharpe", "ExSh", 0.115, 0.11},
    {"excess_max_dd", true, "Excess Max DD", "ExDD", 0.115, 0.11},
    {"excess_calmar", false, "Excess Calmar", "ExCal", 0.115, 0.12},
}};

// Matplotlib tries the families in this order. Several cover Chinese text in names and titles;
// DejaVu Sans comes with matplotlib and so closes the list as the last resort.
const char *const kSansSerif[] = {
    "Helvetica Neue",      "Arial",  "PingFang SC",     "Noto Sans CJK SC", "Source Han Sans SC",
    "WenQuanYi Micro Hei", "SimHei", "Arial Unicode MS", "DejaVu Sans",
};

}  // namespace

void configure_strategy_plot_style(nb::handle plt) {
    try {
        // The style sheet writes into the same rcParams as the assignments below, so it has to be
        // applied first; afterwards it could overwrite the fonts and background colours set here.
        plt.attr("style").attr("use")("seaborn-v0_8-whitegrid");
    } catch (nb::python_error &error) {
        // A missing or broken style sheet is skipped; the settings below
        // still give the charts their look. Only the Exception family.
        if (!error.matches(PyExc_Exception)) throw;
    }
    nb::object rc = plt.attr("rcParams");
    nb::list families;
    for (const char *family : kSansSerif) families.append(family);
    rc["font.sans-serif"] = families;
    // Negative tick labels then use the ASCII hyphen, since some CJK fonts have no glyph for the
    // Unicode minus sign.
    rc["axes.unicode_minus"] = false;
    rc["axes.titleweight"] = "bold";
    rc["figure.facecolor"] = "white";
    rc["axes.facecolor"] = "#fbfbfd";
}

void draw_yearly_metrics_table(nb::handle ax, nb::handle yearly_metrics, bool compact) {
    // Hides ticks and frame for both outcomes, the message and the table, so it comes before the
    // early return.
    ax.attr("axis")("off");
    if (nb::len(yearly_metrics) == 0) {
        // With transAxes the point 0.5, 0.5 is the middle of the panel, whatever its data limits
        // are.
        ax.attr("text")(0.5, 0.5, "No yearly metric data", "transform"_a = ax.attr("transAxes"),
                        "ha"_a = "center", "va"_a = "center");
        return;
    }
    nb::list cell_text;
    for (const auto &[label, row] : kx::unpack_pairs(yearly_metrics.attr("iterrows")())) {
        nb::list cells;
        // The row label is the year; passing it through an integer gives plain text such as
        // "2021".
        cells.append(as_text(nb::int_(label)));
        for (const MetricColumn &column : kMetricColumns) {
            nb::object value = row[column.key];
            cells.append(column.percent ? format_pct(value) : format_num(value));
        }
        cell_text.append(cells);
    }
    nb::list labels, widths;
    labels.append("Year");
    widths.append(compact ? 0.09 : 0.08);
    // Labels and widths follow the same order as the cells above, the year and then
    // kMetricColumns, so the three lists stay aligned at nine entries.
    for (const MetricColumn &column : kMetricColumns) {
        labels.append(compact ? column.compact_label : column.full_label);
        widths.append(compact ? column.compact_width : column.full_width);
    }
    nb::object table = ax.attr("table")("cellText"_a = cell_text, "colLabels"_a = labels, "loc"_a = "center",
                                        "cellLoc"_a = "center", "colLoc"_a = "center",
                                        "colWidths"_a = widths);
    // Matplotlib would otherwise shrink the text to fit the cells and override the size set next.
    table.attr("auto_set_font_size")(false);
    table.attr("set_fontsize")(compact ? 7.8 : 8.4);
    // Only the row height is stretched; a horizontal factor of 1.0 keeps the column widths chosen
    // above.
    table.attr("scale")(1.0, compact ? 1.22 : 1.24);
    // Cells are keyed by (row, column). Because column labels were given, row 0 is the header and
    // the data rows start at 1.
    for (const auto &[key, cell] : kx::items_of(table.attr("get_celld")())) {
        const long row = as_long(key[0]), column = as_long(key[1]);
        cell.attr("set_edgecolor")("#e2e8f0");
        if (row == 0) {
            cell.attr("set_text_props")("weight"_a = "bold", "color"_a = "#0f172a");
            cell.attr("set_facecolor")("#eef2ff");
            continue;
        }
        // Odd data rows are white and even ones shaded, so the first year under the tinted header
        // is white.
        cell.attr("set_facecolor")(row % 2 == 1 ? "white" : "#f8fafc");
        // Columns 1 to 4 hold the strategy's figures and 5 to 8 the excess figures. These bounds
        // rest on the order of kMetricColumns and must move with it; the year keeps the default
        // colour.
        if (column >= 1 && column <= 4) cell.attr("set_text_props")("color"_a = "#1d4ed8");
        else if (column >= 5 && column <= 8) cell.attr("set_text_props")("color"_a = "#b91c1c");
    }
    ax.attr("set_title")("Yearly Strategy & Excess Metrics", "fontsize"_a = compact ? 10.2 : 11.5,
                         "pad"_a = compact ? 4 : 8, "color"_a = "#0f172a");
}

void register_style_and_table(nb::module_ &m) {
    def(m,
        {"_draw_yearly_metrics_table",
         {{"ax"}, {"yearly_metrics", "pd.DataFrame"}, {kx::kw_only, "compact", "bool", false}},
         "None",
         R"doc(Draw the yearly metrics frame as a table into `ax` (compact labels for the landscape layout).)doc"},
        [](nb::handle ax, nb::handle yearly_metrics, nb::handle compact) {
            // The flag arrives as a Python object and is reduced to a C++ bool by its truth value.
            draw_yearly_metrics_table(ax, yearly_metrics, truthy(compact));
        });
    def(m,
        {"_configure_strategy_plot_style", {{"plt"}}, "None",
         R"doc(Apply the charts' style to matplotlib's process-wide settings.)doc"},
        &configure_strategy_plot_style);
}

}  // namespace kx::tactic::charts
