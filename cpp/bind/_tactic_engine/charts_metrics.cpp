// Number formatting and the per-year performance metrics of the report.
#include "charts_common.h"

#include "conventions.h"

#include <Python.h>

#include <cmath>
#include <limits>

namespace kx::tactic::charts {

namespace {

// Stands for a figure that cannot be computed; format_number later shows it as "--".
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// None is answered first; everything else goes to pandas' isna, so NaN, NaT and pd.NA all count as
// missing.
bool is_missing(nb::handle value) {
    if (value.is_none()) return true;
    // An array answer of isna raises here: its truth is ambiguous.
    return truthy(engine_attr("pd").attr("isna")(value));
}

nb::tuple nan_triple() { return nb::make_tuple(kNaN, kNaN, kNaN); }

// Return, maximum drawdown and Calmar ratio of one period of daily returns,
// all as simple sums: the drawdown is measured on the running sum, whose
// start level 0 counts as a peak.
nb::tuple period_return_drawdown_calmar(nb::handle daily_return) {
    // The sum of an empty Series is 0, so without this guard a period with no data would report a
    // return of 0 instead of NaN.
    if (daily_return.is_none() || nb::len(daily_return) == 0) return nan_triple();
    double period_return = as_double(daily_return.attr("sum")());
    double periods = as_double(engine_attr("TRADING_DAYS_PER_YEAR"));
    // The daily mean is scaled by the number of trading days and not compounded, in line with the
    // summed return above.
    double annualized = as_double(daily_return.attr("mean")()) * periods;
    nb::object cumulative = daily_return.attr("cumsum")();
    // For returns -0.03 and 0.01 the running sum is -0.03, -0.02 and so is its cummax. Clipping
    // the peak at 0 gives drawdowns of -0.03 and -0.02; without the clip both would be 0 and an
    // opening loss would vanish.
    nb::object peak = cumulative.attr("cummax")().attr("clip")("lower"_a = 0.0);
    nb::object drawdown = cumulative - peak;
    // The drawdowns are 0 or negative, so the minimum is the deepest one; fabs turns it into a
    // positive ratio.
    double max_drawdown = std::fabs(as_double(drawdown.attr("min")()));
    // A period that never drops below its peak has a drawdown of 0, or a tiny rounding remainder,
    // and dividing by it would give infinity or a meaningless huge ratio. The Calmar ratio is NaN
    // there; otherwise 0.30 annualized over a drawdown of 0.10 gives 3.
    double calmar = (!std::isnan(max_drawdown) && max_drawdown > 1e-12) ? annualized / max_drawdown : kNaN;
    return nb::make_tuple(period_return, max_drawdown, calmar);
}

// One column of a year's rows without infinities and missing values.
nb::object finite_returns(nb::handle group, const char *column) {
    // Infinities must become NaN before dropna runs, as dropna leaves infinite values in place by
    // default.
    return kx::infinities_to_nan(group[column]).attr("dropna")();
}

}  // namespace

// The digits are converted before the value is looked at, so a bad digits argument is not hidden
// by a missing value.
nb::str format_number(nb::handle value, nb::handle digits, NumberStyle style) {
    nb::int_ places = kx::arg_int(digits, "digits");
    if (is_missing(value)) return nb::str("--");
    nb::object number;
    // An exact Python float is formatted as it is. Integers, NumPy scalars and the like are first
    // turned into a float, so the format spec below means the same for each of them.
    if (PyFloat_CheckExact(value.ptr())) {
        number = nb::borrow(value);
    } else {
        PyObject *converted = PyNumber_Float(value.ptr());
        if (!converted) throw nb::python_error();
        number = nb::steal(converted);
    }
    // Python's "%" format multiplies by 100 itself: 0.05 with two digits uses ".2%" and gives
    // "5.00%". PercentPoints values are already scaled, so 5.0 goes through ".2f" to "5.00" and
    // only gets the sign appended below.
    const char *tail = style == NumberStyle::Percent ? "%" : "f";
    nb::str format_spec = join_text({nb::str("."), as_text(places), nb::str(tail)});
    PyObject *formatted = PyObject_Format(number.ptr(), format_spec.ptr());
    if (!formatted) throw nb::python_error();
    nb::str text = nb::steal<nb::str>(formatted);
    if (style == NumberStyle::PercentPoints) return join_text({text, nb::str("%")});
    return text;
}

nb::str format_annual_excess(nb::handle annual_excess) {
    if (annual_excess.is_none() || nb::len(annual_excess) == 0) return nb::str("--");
    nb::list parts;
    for (const auto &[label, value] : kx::items_of(annual_excess)) {
        // A missing year is left out of the line instead of being shown as "--": 0.0512 for 2021,
        // NaN for 2022 and -0.031 for 2023 give two parts, not three.
        if (is_missing(value)) continue;
        parts.append(join_text({as_text(label), nb::str(": "), format_pct(value)}));
    }
    // Reached when each value was missing; joining no parts would give an empty text.
    if (nb::len(parts) == 0) return nb::str("--");
    PyObject *joined = PyUnicode_Join(nb::str(" | ").ptr(), parts.ptr());
    if (!joined) throw nb::python_error();
    return nb::steal<nb::str>(joined);
}

nb::object calc_yearly_performance_metrics(nb::handle daily) {
    nb::object safe_sharpe = engine_attr("safe_sharpe");
    nb::list rows;
    // Grouping by the index's year attribute needs a datetime index, so callers must convert text
    // dates first.
    nb::object groups = daily.attr("groupby")(daily.attr("index").attr("year"));
    for (const auto &[year, group] : kx::unpack_pairs(groups)) {
        // The two columns are filtered separately: a day missing in one still counts in the other,
        // so both sets of figures can rest on different days.
        nb::object strategy_daily = finite_returns(group, "daily_return");
        nb::object excess_daily = finite_returns(group, "extra_daily_return");
        // A year is skipped only when both columns are empty. If just one is, the year stays and
        // that side's return, drawdown and Calmar are NaN.
        if (nb::len(strategy_daily) == 0 && nb::len(excess_daily) == 0) continue;
        nb::tuple strategy = period_return_drawdown_calmar(strategy_daily);
        nb::tuple excess = period_return_drawdown_calmar(excess_daily);
        nb::dict row;
        row["year"] = nb::int_(year);
        row["strategy_return"] = strategy[0];
        row["strategy_sharpe"] = safe_sharpe(strategy_daily);
        row["strategy_max_dd"] = strategy[1];
        row["strategy_calmar"] = strategy[2];
        row["excess_return"] = excess[0];
        row["excess_sharpe"] = safe_sharpe(excess_daily);
        row["excess_max_dd"] = excess[1];
        row["excess_calmar"] = excess[2];
        rows.append(row);
    }
    nb::object pd = engine_attr("pd");
    // A frame built from no rows has no "year" column, so set_index would raise. The table drawing
    // code tests the length and shows a message for this empty frame.
    if (nb::len(rows) == 0) return pd.attr("DataFrame")();
    return pd.attr("DataFrame")(rows).attr("set_index")("year").attr("sort_index")();
}

void register_metrics(nb::module_ &m) {
    // The three formatters share this parameter list, with two digits by default, and differ only
    // in the style they pass to format_number.
    const Param number[] = {{"value"}, {"digits", "int", 2}};
    def(m, {"_format_pct", number, "str", R"doc(A ratio as percentage text (0.05 gives "5.00%"); "--" when missing.)doc"},
        [](nb::handle value, nb::handle digits) { return format_number(value, digits, NumberStyle::Percent); });
    def(m,
        {"_format_pct_points", number, "str",
         R"doc(A value in percentage points as percentage text (5.0 gives "5.00%"); "--" when missing.)doc"},
        [](nb::handle value, nb::handle digits) { return format_number(value, digits, NumberStyle::PercentPoints); });
    def(m, {"_format_num", number, "str", R"doc(A plain number as fixed-point text (1.234 gives "1.23"); "--" when missing.)doc"},
        [](nb::handle value, nb::handle digits) { return format_number(value, digits, NumberStyle::Fixed); });
    def(m,
        {"_format_annual_excess", {{"annual_excess", "pd.Series"}}, "str",
         R"doc(Per-year excess returns (ratios by year) as one line, "2021: 5.12% | 2023: -3.10%".)doc"},
        &format_annual_excess);
    def(m,
        {"_period_return_drawdown_calmar", {{"daily_return", "pd.Series"}}, "tuple[float, float, float]",
         R"doc(Return, maximum drawdown (a positive ratio) and Calmar ratio of one period's daily returns.)doc"},
        &period_return_drawdown_calmar);
    def(m,
        {"_calc_yearly_performance_metrics", {{"daily", "pd.DataFrame"}}, "pd.DataFrame",
         R"doc(Per calendar year (index `year`): return, Sharpe, maximum drawdown and Calmar of the strategy
and of the excess return; returns and drawdowns are ratios.)doc"},
        &calc_yearly_performance_metrics);
}

}  // namespace kx::tactic::charts
