// The backtest run from its daily returns to the record, on arrays: the cut
// after the last weight date, the join with the primary benchmark, the total
// backtesting frame's columns and the statistics. For a small backtest the
// pandas bookkeeping of these steps (a frame per step, label alignment,
// dropna) costs several times the daily loop itself, so the common case is
// computed here with the same operations in the same order as the pandas
// path (bit for bit), and the frame is built only when a chart needs it.
// Inputs outside the common case (labels that repeat or differ in type, a
// benchmark Series that is not float64, NaN inside the derived columns) are
// left to the pandas path, which defines the results.
#include <Python.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <vector>

#include "conventions.h"
#include "engine_internal.h"
#include "numpy_order.h"

namespace kx::tactic {

using namespace nb::literals;

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

using F64Vector = nb::ndarray<const double, nb::ndim<1>, nb::device::cpu>;

// The values of a float64 Series, or false when it is not one.
bool series_values(nb::handle series, std::vector<double> &out) {
    if (!nb::isinstance(series, pandas().attr("Series"))) return false;
    if (!series.attr("dtype").equal(numpy().attr("dtype")("float64"))) return false;
    nb::object values = series.attr("to_numpy")();
    F64Vector v = nb::cast<F64Vector>(values, false);
    out.resize(v.shape(0));
    const double *p = v.data();
    const std::ptrdiff_t stride = v.stride(0);
    for (size_t i = 0; i < out.size(); ++i) out[i] = p[static_cast<std::ptrdiff_t>(i) * stride];
    return true;
}

// Sequential running sum as NumPy's cumsum adds (the first value as it is).
void running_sum(const double *x, size_t n, double *out) {
    if (n == 0) return;
    double acc = x[0];
    out[0] = acc;
    for (size_t i = 1; i < n; ++i) out[i] = acc = acc + x[i];
}

// pandas' cummax of a float column: NaN is skipped (and stays NaN).
void running_max(const double *x, size_t n, double *out) {
    double acc = -std::numeric_limits<double>::infinity();
    for (size_t i = 0; i < n; ++i) {
        const double v = std::isnan(x[i]) ? -std::numeric_limits<double>::infinity() : x[i];
        acc = (acc >= v || std::isnan(acc)) ? acc : v;
        out[i] = std::isnan(x[i]) ? kNaN : acc;
    }
}

bool any_nan(const double *x, size_t n) {
    for (size_t i = 0; i < n; ++i)
        if (std::isnan(x[i])) return true;
    return false;
}

// The name pandas gives the result of a set operation or arithmetic of two
// labelled objects: the common name, else None. False for names it compares
// in ways not reproduced here.
bool common_name(nb::handle a, nb::handle b, nb::object &name) {
    nb::object na = a.attr("name"), nb_ = b.attr("name");
    if (na.is(nb_)) {
        name = na;
        return true;
    }
    if (PyFloat_Check(na.ptr()) || PyFloat_Check(nb_.ptr())) return false;
    int equal = PyObject_RichCompareBool(na.ptr(), nb_.ptr(), Py_EQ);
    if (equal < 0) {
        PyErr_Clear();
        return false;
    }
    name = equal ? na : nb::none();
    return true;
}

// The labels of `index` where `keep` holds; `labels`, when it knows those
// of `index`, learns those of the result.
nb::object take(nb::handle index, const std::vector<bool> &keep, size_t kept, LabelLists *labels = nullptr) {
    if (kept == keep.size()) return nb::borrow(index);
    std::unique_ptr<bool[]> mask(new bool[keep.size() > 0 ? keep.size() : 1]);
    for (size_t i = 0; i < keep.size(); ++i) mask[i] = keep[i];
    nb::object taken = index[bool_array(mask.get(), keep.size())];
    if (labels && labels->knows(index)) {
        nb::list all = labels->of(index), picked;
        if (nb::len(all) == keep.size()) {
            for (size_t i = 0; i < keep.size(); ++i)
                if (keep[i]) picked.append(all[i]);
            labels->add(taken, std::move(picked));
        }
    }
    return taken;
}

// The positions in `labels` (an Index) of the labels of `wanted`, as its
// get_indexer finds them, for Indexes of one dtype whose labels are unique;
// false otherwise.
bool positions_in(nb::handle labels, nb::handle wanted, LabelLists &lists, std::vector<int64_t> &out) {
    nb::object dtype = labels.attr("dtype");
    if (!dtype.equal(wanted.attr("dtype"))) return false;
    // Only labels of a text or object dtype may all be text.
    const bool texts = nb::isinstance(dtype, pandas().attr("StringDtype")) || dtype.equal(builtin("object"));
    if (texts && text_positions(lists.of(labels), lists.of(wanted), out)) return true;
    if (!truthy(labels.attr("is_unique"))) return false;
    auto pos = nb::cast<nb::ndarray<const int64_t, nb::ndim<1>, nb::device::cpu>>(
        numpy().attr("asarray")(labels.attr("get_indexer")(wanted), "dtype"_a = "int64"), false);
    out.resize(pos.shape(0));
    for (size_t i = 0; i < out.size(); ++i) out[i] = pos.data()[i * pos.stride(0)];
    return true;
}

// safe_sharpe of `values` with `periods`. The package's own function is
// computed here, in its order of operations; one put in its place in the
// engine's namespace gets the Series that `as_series` builds.
nb::object sharpe_of(const Vec &values, nb::handle periods, const std::function<nb::object()> &as_series) {
    nb::object chosen = engine_attr("safe_sharpe");
    const bool own = chosen.is(backtest_core().attr("safe_sharpe"));
    if (own && (PyLong_CheckExact(periods.ptr()) || PyFloat_CheckExact(periods.ptr()))) {
        const double per_year = PyFloat_AsDouble(periods.ptr());
        if (per_year == -1.0 && PyErr_Occurred()) throw nb::python_error();
        std::vector<double> scratch(values.n);
        return nb::float_(core::sharpe_ratio(values.data, values.n, per_year, scratch.data()));
    }
    return chosen(as_series(), "periods"_a = periods);
}

nb::object series(const Vec &v, nb::handle index, const char *name) {
    return pandas().attr("Series")(v.array, "index"_a = index, "name"_a = name, "copy"_a = false);
}

// pandas' Pearson correlation of two columns without NaN, step for step
// (its dot products are NumPy's); invalid when a value is not finite.
nb::object pearson_correlation(const Vec &a, const Vec &b) {
    const size_t n = a.n;
    if (n < 2) return nb::float_(kNaN);
    if (!std::all_of(a.data, a.data + n, [](double v) { return std::isfinite(v); }) ||
        !std::all_of(b.data, b.data + n, [](double v) { return std::isfinite(v); }))
        return nb::object();
    Vec scaled[2] = {new_vec(n), new_vec(n)};
    const Vec *in[2] = {&a, &b};
    for (int k = 0; k < 2; ++k) {
        const double mean = core::numpy_sum(in[k]->data, n) / static_cast<double>(n);
        double scale = 0.0;
        for (size_t i = 0; i < n; ++i) {
            scaled[k].data[i] = in[k]->data[i] - mean;
            scale = std::max(scale, std::fabs(scaled[k].data[i]));
        }
        if (scale == 0.0) return nb::float_(kNaN);
        for (size_t i = 0; i < n; ++i) scaled[k].data[i] = scaled[k].data[i] / scale;
    }
    nb::object dot = numpy().attr("dot");
    auto dot_of = [&](const Vec &x, const Vec &y) { return nb::cast<double>(builtin("float")(dot(x.array, y.array))); };
    const double fact = static_cast<double>(n - 1);
    double divisor = std::sqrt(dot_of(scaled[0], scaled[0]) / fact);
    if (divisor == 0.0) return nb::float_(kNaN);
    const double result = dot_of(scaled[0], scaled[1]) / fact / divisor;
    divisor = std::sqrt(dot_of(scaled[1], scaled[1]) / fact);
    if (divisor == 0.0) return nb::float_(kNaN);
    return nb::float_(std::min(std::max(result / divisor, -1.0), 1.0));
}

// `labels` <= `last`, label by label, for labels of text: a mask computed
// without the Index's comparison machinery. False when a comparison fails.
bool labels_up_to(nb::handle labels, nb::handle last, std::vector<bool> &keep, LabelLists &lists) {
    nb::list values = lists.of(labels);
    if (!PyUnicode_Check(last.ptr())) return false;
    const size_t n = nb::len(values);
    keep.resize(n);
    for (size_t i = 0; i < n; ++i) {
        nb::object label = values[i];
        if (!PyUnicode_Check(label.ptr())) return false;
        int le = PyUnicode_Compare(label.ptr(), last.ptr());
        if (le == -1 && PyErr_Occurred()) {
            PyErr_Clear();
            return false;
        }
        keep[i] = le <= 0;
    }
    return true;
}

}  // namespace

Vec new_vec(size_t n) {
    Vec v;
    v.array = numpy().attr("empty")(n, "dtype"_a = "float64");
    v.data = nb::cast<nb::ndarray<double, nb::ndim<1>, nb::c_contig, nb::device::cpu>>(v.array, false).data();
    v.n = n;
    return v;
}

nb::object summary_row_from_arrays(nb::handle strategy, nb::handle bm_name, nb::handle bm_series,
                                   const std::vector<int64_t> *rows, LabelLists &labels) {
    std::vector<double> raw;
    if (!series_values(bm_series, raw)) return nb::object();
    nb::object total_index = strategy.attr("index");
    nb::object name;
    if (!common_name(strategy, bm_series, name)) return nb::object();
    F64Vector daily = nb::cast<F64Vector>(strategy.attr("to_numpy")(), false);
    const size_t n = daily.shape(0);
    std::vector<int64_t> found;
    if (!rows) {
        if (!positions_in(bm_series.attr("index"), total_index, labels, found)) return nb::object();
        rows = &found;
    }
    if (rows->size() != n) return nb::object();

    // The frame's days that the Series labels with a value, in the frame's order.
    std::vector<bool> labelled(n);
    std::vector<double> bench_values, excess_values;
    for (size_t i = 0; i < n; ++i) {
        const int64_t p = (*rows)[i];
        const double v = p >= 0 ? raw[static_cast<size_t>(p)] : kNaN;
        if (!(labelled[i] = !std::isnan(v))) continue;
        bench_values.push_back(v);
        excess_values.push_back(daily.data()[i * daily.stride(0)] - v);
    }
    const size_t m = bench_values.size();
    if (m == 0) return nb::none();
    if (any_nan(excess_values.data(), m)) return nb::object();
    Vec bench = new_vec(m), excess = new_vec(m);
    std::memcpy(bench.data, bench_values.data(), m * sizeof(double));
    std::memcpy(excess.data, excess_values.data(), m * sizeof(double));
    std::vector<double> cum(m), peak(m);
    running_sum(excess.data, m, cum.data());
    running_max(cum.data(), m, peak.data());
    double max_dd = 0.0;
    for (size_t i = 0; i < m; ++i) {
        const double dd = cum[i] - peak[i];
        if (std::isnan(dd)) return nb::object();
        max_dd = (i == 0 || dd < max_dd) ? dd : max_dd;
    }
    // Means as pandas takes them: NumPy's sum over the count.
    auto mean = [&](const Vec &v) { return core::numpy_sum(v.data, m) / static_cast<double>(m); };
    nb::object periods = engine_attr("TRADING_DAYS_PER_YEAR");
    const double per_year = nb::cast<double>(builtin("float")(periods));
    nb::dict row;
    row["benchmark_name"] = bm_name;
    row["benchmark_annual_return"] = nb::float_(mean(bench) * per_year);
    row["excess_annual_return"] = nb::float_(mean(excess) * per_year);
    row["excess_sharpe"] = sharpe_of(excess, periods, [&] {
        return pandas().attr("Series")(excess.array, "index"_a = take(total_index, labelled, m), "name"_a = name,
                                       "copy"_a = false);
    });
    row["excess_max_dd"] = nb::float_(max_dd);
    return row;
}

RunTail run_tail_from_arrays(nb::handle daily_return, nb::handle last_signal_date, const nb::dict &benchmarks,
                             nb::handle benchmark_names, bool need_frame, LabelLists &labels) {
    RunTail tail;
    std::vector<double> daily;
    if (!series_values(daily_return, daily)) return tail;
    nb::object pnl_index = daily_return.attr("index");
    const size_t n_days = daily.size();

    // Step 8: the returns dated up to the last date that carries a weight.
    std::vector<bool> keep;
    if (!labels_up_to(pnl_index, last_signal_date, keep, labels)) {
        nb::object cut = numpy().attr("asarray")(pnl_index.attr("__le__")(last_signal_date), "dtype"_a = "bool");
        auto cut_mask = nb::cast<nb::ndarray<const bool, nb::ndim<1>, nb::device::cpu>>(cut, false);
        keep.resize(cut_mask.shape(0));
        for (size_t i = 0; i < keep.size(); ++i) keep[i] = cut_mask.data()[i * cut_mask.stride(0)];
    }
    if (keep.size() != n_days) return tail;
    size_t kept = 0;
    for (size_t i = 0; i < n_days; ++i) kept += keep[i];
    if (kept == 0) return tail;  // the pandas path handles a window without days
    nb::object df_index = take(pnl_index, keep, kept, &labels);
    std::vector<double> strategy;
    strategy.reserve(kept);
    for (size_t i = 0; i < n_days; ++i)
        if (keep[i]) strategy.push_back(daily[i]);

    // Step 11: the joined daily table as three columns over `joined_index`.
    std::vector<double> close, composite;
    std::vector<int64_t> joined_rows;
    nb::object joined_index;
    const bool has_primary = benchmarks.contains(benchmark_names);
    if (has_primary) {
        nb::object bench = benchmarks[benchmark_names];
        std::vector<double> raw;
        if (!series_values(bench, raw)) return tail;
        nb::object bench_index = bench.attr("index");
        // Infinities and NaN count as 0.
        std::vector<double> cleaned(raw.size()), level(raw.size());
        for (size_t i = 0; i < raw.size(); ++i) cleaned[i] = std::isfinite(raw[i]) ? raw[i] : 0.0;
        // The inner join keeps the strategy's days (unique labels, in their
        // order) that the benchmark labels; cutting the benchmark to the
        // strategy's first and last dates first changes nothing of it.
        std::vector<int64_t> pos;
        if (!positions_in(bench_index, df_index, labels, pos) || pos.size() != kept) return tail;
        // The level is a running sum from the run's first day, the earliest
        // joined day: the Series is in date order with unique labels, so its
        // rows before that day are those before the day's position. History
        // before the run would otherwise scale the whole net value.
        size_t first = raw.size();
        for (int64_t p : pos)
            if (p >= 0) first = std::min(first, static_cast<size_t>(p));
        if (first < raw.size()) running_sum(cleaned.data() + first, raw.size() - first, level.data() + first);
        for (size_t i = first; i < raw.size(); ++i) level[i] = level[i] + 1.0;
        std::vector<bool> found(kept);
        size_t joined = 0;
        std::vector<double> joined_strategy;
        for (size_t i = 0; i < kept; ++i) {
            const int64_t p = pos[i];
            found[i] = p >= 0;
            if (p < 0) continue;
            ++joined;
            joined_strategy.push_back(strategy[i]);
            joined_rows.push_back(p);
            close.push_back(level[static_cast<size_t>(p)]);
            composite.push_back(cleaned[static_cast<size_t>(p)]);
        }
        if (joined == 0) {
            tail.status = RunTail::Empty;
            return tail;
        }
        nb::object name;
        if (!common_name(df_index, bench_index, name)) return tail;
        joined_index = take(df_index, found, joined, &labels);
        if (!joined_index.attr("name").is(name)) joined_index = joined_index.attr("rename")(name);
        strategy.swap(joined_strategy);
        tail.primary = bench;
    } else {
        joined_index = df_index;
        close.assign(kept, 1.0);
        composite.assign(kept, 0.0);
    }

    // The total backtesting frame: the complete rows, then the derived columns.
    std::vector<bool> complete(strategy.size());
    size_t n = 0;
    for (size_t i = 0; i < strategy.size(); ++i)
        n += (complete[i] = !(std::isnan(strategy[i]) || std::isnan(close[i]) || std::isnan(composite[i])));
    if (n == 0) {
        tail.status = RunTail::Empty;
        return tail;
    }
    tail.index = take(joined_index, complete, n, &labels);
    if (tail.primary.is_valid())
        for (size_t i = 0; i < complete.size(); ++i)
            if (complete[i]) tail.primary_rows.push_back(joined_rows[i]);
    enum { kDaily, kClose, kComposite, kExtraDaily, kLong, kCloseNet, kMaxDd, kExtra, kExtraMaxDd, kColumns };
    Vec cols[kColumns];
    for (Vec &c : cols) c = new_vec(n);
    for (size_t i = 0, k = 0; i < strategy.size(); ++i) {
        if (!complete[i]) continue;
        cols[kDaily].data[k] = strategy[i];
        cols[kClose].data[k] = close[i];
        cols[kComposite].data[k] = composite[i];
        ++k;
    }
    const double *d = cols[kDaily].data, *c = cols[kComposite].data;
    std::vector<double> work(n);
    for (size_t i = 0; i < n; ++i) cols[kExtraDaily].data[i] = d[i] - c[i];
    running_sum(d, n, work.data());
    for (size_t i = 0; i < n; ++i) work[i] = work[i] + 1.0;
    for (size_t i = 0; i < n; ++i) cols[kLong].data[i] = work[i] / work[0];
    const double first_close = cols[kClose].data[0];
    if (!std::isnan(first_close) && first_close != 0.0) {
        for (size_t i = 0; i < n; ++i) cols[kCloseNet].data[i] = cols[kClose].data[i] / first_close;
    } else {
        running_sum(c, n, cols[kCloseNet].data);
        for (size_t i = 0; i < n; ++i) cols[kCloseNet].data[i] = cols[kCloseNet].data[i] + 1.0;
    }
    running_max(cols[kLong].data, n, work.data());
    for (size_t i = 0; i < n; ++i) cols[kMaxDd].data[i] = cols[kLong].data[i] - work[i];
    running_sum(cols[kExtraDaily].data, n, work.data());
    for (size_t i = 0; i < n; ++i) cols[kExtra].data[i] = work[i] - work[0];
    std::vector<double> level(n);
    for (size_t i = 0; i < n; ++i) level[i] = cols[kExtra].data[i] + 1.0;
    running_max(level.data(), n, work.data());
    for (size_t i = 0; i < n; ++i) cols[kExtraMaxDd].data[i] = level[i] - work[i];

    tail.daily_return = series(cols[kDaily], tail.index, "daily_return");
    tail.cumulative_return = series(cols[kLong], tail.index, "long");
    bool clean = true;
    for (const Vec &col : cols) clean = clean && !any_nan(col.data, n);

    if (need_frame || !clean) {
        // One block, column after column; the columns in the order in which
        // the pandas path creates them.
        const char *names[kColumns] = {"daily_return", has_primary ? "close" : "composite_bars_return",
                                       has_primary ? "composite_bars_return" : "close", "extra_daily_return",
                                       "long", "close_net_value", "max_drowdown", "extra_return",
                                       "extra_max_drowdown"};
        const int order[kColumns] = {kDaily, has_primary ? kClose : kComposite, has_primary ? kComposite : kClose,
                                     kExtraDaily, kLong, kCloseNet, kMaxDd, kExtra, kExtraMaxDd};
        nb::object block = numpy().attr("empty")(nb::make_tuple(static_cast<size_t>(kColumns), n), "dtype"_a = "float64");
        double *out = nb::cast<nb::ndarray<double, nb::ndim<2>, nb::c_contig, nb::device::cpu>>(block, false).data();
        nb::list labels;
        for (int k = 0; k < kColumns; ++k) {
            std::memcpy(out + static_cast<size_t>(k) * n, cols[order[k]].data, n * sizeof(double));
            labels.append(nb::str(names[k]));
        }
        tail.frame = pandas().attr("DataFrame")(block.attr("T"), "index"_a = tail.index, "columns"_a = labels,
                                                "copy"_a = false);
        if (!clean) {
            tail.status = RunTail::Frame;
            return tail;
        }
    }

    // The statistics of a frame without NaN (the pandas path's dropna keeps
    // every row): R, B and X are the columns' finite values, and (for a
    // safe_sharpe put in the package's place) the Series of them.
    struct Finite {
        Vec values;
        std::vector<bool> kept;
    };
    auto finite = [&](int column) {
        const Vec &col = cols[column];
        Finite f;
        f.kept.resize(n);
        size_t m = 0;
        for (size_t i = 0; i < n; ++i) m += (f.kept[i] = std::isfinite(col.data[i]));
        if (m == n) {
            f.values = col;
            return f;
        }
        f.values = new_vec(m);
        for (size_t i = 0, k = 0; i < n; ++i)
            if (f.kept[i]) f.values.data[k++] = col.data[i];
        return f;
    };
    auto sharpe = [&](const Finite &f, const char *name, nb::handle periods) {
        return sharpe_of(f.values, periods, [&] {
            return series(f.values, take(tail.index, f.kept, f.values.n), name);
        });
    };
    auto win_rate = [&](const Finite &f) -> double {
        if (f.values.n == 0) return kNaN;
        size_t wins = 0;
        for (size_t i = 0; i < f.values.n; ++i) wins += f.values.data[i] > 0.0;
        return static_cast<double>(wins) / static_cast<double>(f.values.n);
    };
    auto absolute_min = [&](int column) {
        double m = cols[column].data[0];
        for (size_t i = 1; i < n; ++i) m = cols[column].data[i] < m ? cols[column].data[i] : m;
        return std::fabs(m);
    };
    const Finite r = finite(kDaily), b = finite(kComposite), x = finite(kExtraDaily);
    nb::object periods = engine_attr("TRADING_DAYS_PER_YEAR");
    const double years = static_cast<double>(n) / nb::cast<double>(builtin("float")(periods));

    nb::dict stats;
    stats["annual_return"] = nb::float_((cols[kLong].data[n - 1] - 1.0) / years * 100.0);
    stats["long_sharp"] = sharpe(r, "daily_return", periods);
    stats["max_dd"] = nb::float_(absolute_min(kMaxDd));
    stats["benchmark_annual_return"] = nb::float_((cols[kCloseNet].data[n - 1] - 1.0) / years * 100.0);
    stats["benchmark_sharp"] = sharpe(b, "composite_bars_return", periods);
    stats["extra_annual_return"] = nb::float_(cols[kExtra].data[n - 1] / years * 100.0);
    stats["extra_sharp"] = sharpe(x, "extra_daily_return", periods);
    stats["extra_max_dd"] = nb::float_(absolute_min(kExtraMaxDd));
    nb::object correlation = pearson_correlation(cols[kDaily], cols[kComposite]);
    if (!correlation.is_valid())
        correlation = nb::float_(nb::cast<double>(builtin("float")(tail.daily_return.attr("corr")(
            series(cols[kComposite], tail.index, "composite_bars_return")))));
    stats["return_corr"] = correlation;
    stats["win_rate"] = nb::float_(win_rate(r));
    stats["excess_win_rate"] = nb::float_(win_rate(x));
    tail.stats = stats;
    tail.status = RunTail::Done;
    return tail;
}

}  // namespace kx::tactic
