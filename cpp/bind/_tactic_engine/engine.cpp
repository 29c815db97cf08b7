// The strategy backtest engine's public functions: argument rules, the
// backtest run, and their registration with text annotations.
#include <Python.h>

#include <cstdlib>
#include <limits>
#include <vector>

#include "conventions.h"
#include "function.h"
#include "engine_internal.h"

namespace kx::tactic {

using namespace nb::literals;

namespace {

double lot_size_as_double(nb::handle lot_size) {
    nb::int_ lots = kx::arg_int(lot_size, "lot_size");
    double value = PyLong_AsDouble(lots.ptr());
    if (value == -1.0 && PyErr_Occurred()) throw nb::python_error();
    return value;
}

// The matrices are read by their row and column labels: another object (a
// NumPy array, a list, None) has none that match and would be read as all
// missing, so it is refused.
void require_frame(nb::handle value, const char *name) {
    if (!nb::isinstance(value, pandas().attr("DataFrame"))) kx::raise_type_error(name, "pandas.DataFrame", value);
}

constexpr const char *kMarketNames[] = {"can_buy_stock", "cant_sell_stock", "split_factor", "dividend_factor",
                                        "close_price",   "prev_close",      "buy_price",    "sell_price"};

void require_frames(nb::handle weights, const char *weights_name, std::initializer_list<nb::handle> markets) {
    require_frame(weights, weights_name);
    const char *const *name = kMarketNames;
    for (nb::handle market : markets) require_frame(market, *name++);
}

// Rows in ascending order of their date labels, compared as they are (text
// dates as text): the weights of one row are traded on the next row's date,
// and the benchmark's net value is a running sum from the run's first day. Data
// already in that order is used as it is, without a copy.
nb::object in_date_order(nb::handle data) {
    if (truthy(data.attr("index").attr("is_monotonic_increasing"))) return nb::borrow(data);
    return data.attr("sort_index")("kind"_a = "stable");
}

// The weights in date order; a date given twice has no place in that order
// (which of its rows would be traded first?), so it is refused.
nb::object weights_in_date_order(nb::handle weights, const char *name) {
    nb::object index = weights.attr("index");
    if (!truthy(index.attr("is_unique"))) {
        nb::object repeated = index[index.attr("duplicated")()][0];
        PyErr_Format(PyExc_ValueError, "%s holds the date label %R more than once", name, repeated.ptr());
        throw nb::python_error();
    }
    return in_date_order(weights);
}

nb::object calc_strategy_vwap_daily_return(nb::handle signal_matrix, nb::handle can_buy_stock,
                                           nb::handle cant_sell_stock, nb::handle split_factor,
                                           nb::handle dividend_factor, nb::handle close_price, nb::handle prev_close,
                                           nb::handle buy_price, nb::handle sell_price, nb::handle total_money,
                                           nb::handle fee, nb::handle rule_fee, nb::handle lot_size) {
    double money = kx::arg_float(total_money, "total_money");
    double fee_rate = kx::arg_float(fee, "fee");
    double rule_rate = kx::arg_float(rule_fee, "rule_fee");
    double lots = lot_size_as_double(lot_size);
    require_frames(signal_matrix, "signal_matrix",
                   {can_buy_stock, cant_sell_stock, split_factor, dividend_factor, close_price, prev_close,
                    buy_price, sell_price});
    nb::object signal = weights_in_date_order(signal_matrix, "signal_matrix");
    return vwap_daily_return(signal, can_buy_stock, cant_sell_stock, split_factor, dividend_factor,
                             close_price, prev_close, buy_price, sell_price, money, fee_rate, rule_rate, lots,
                             nullptr);
}

// ------------------------------------------------------------ backtest run

nb::object empty_record(nb::handle strategy_name, nb::handle empty_stats) {
    nb::object series = pandas().attr("Series")("dtype"_a = "float64");
    return engine_attr("_TacticEngineResult")("strategy_name"_a = strategy_name, "daily_return"_a = series,
                                              "cumulative_return"_a = series, "stats"_a = empty_stats,
                                              "benchmark_summary"_a = pandas().attr("DataFrame")(),
                                              "plot_paths"_a = nb::dict());
}

// Step 1: the weights on the dates and stocks of close_price, without the
// stocks that have no weight on any kept date. A matrix that already has
// exactly those labels is used as it is (it is only read).
nb::object restrict_to_market(nb::handle strategy_matrix, nb::handle close_price) {
    nb::object index = strategy_matrix.attr("index");
    nb::object columns = strategy_matrix.attr("columns");
    nb::object market_index = close_price.attr("index");
    nb::object market_columns = close_price.attr("columns");
    bool same_rows = truthy(index.attr("equals")(market_index));
    bool same_columns = truthy(columns.attr("equals")(market_columns));
    nb::object work = nb::borrow(strategy_matrix);
    if (!same_rows || !same_columns) {
        nb::object rows = same_rows ? builtin("slice")(nb::none()) : index.attr("isin")(market_index);
        nb::object cols = same_columns ? builtin("slice")(nb::none()) : columns.attr("isin")(market_columns);
        work = strategy_matrix.attr("loc")[nb::make_tuple(rows, cols)];
    }

    nb::object values = float64_values(work);
    if (!values.is_valid()) return work.attr("dropna")("axis"_a = 1, "how"_a = "all");
    F64Array x = nb::cast<F64Array>(values, false);
    size_t rows = x.shape(0), cols = x.shape(1);
    std::unique_ptr<bool[]> has_value(new bool[cols > 0 ? cols : 1]);
    {
        nb::gil_scoped_release release;
        core::columns_with_value(view_of(x), rows, cols, has_value.get());
    }
    bool all_kept = true;
    for (size_t c = 0; c < cols; ++c) all_kept = all_kept && has_value[c];
    if (all_kept) return work;
    nb::object mask = bool_array(has_value.get(), cols);
    return work.attr("loc")[nb::make_tuple(builtin("slice")(nb::none()), mask)];
}

// Step 11: the strategy's returns joined with the primary benchmark.
// `benchmarks` is the run's benchmark_dict, an empty dict standing for None.
nb::object joined_daily_table(nb::handle daily_return, const nb::dict &benchmarks, nb::handle benchmark_names) {
    nb::module_ pd = pandas();
    nb::dict columns;
    columns["daily_return"] = daily_return;
    nb::object df = pd.attr("DataFrame")(columns);

    bool has_primary = benchmarks.contains(benchmark_names);
    if (!has_primary) {
        nb::object table = df.attr("copy")();
        table["composite_bars_return"] = nb::float_(0.0);
        table["close"] = nb::float_(1.0);
        return table;
    }
    nb::object series = benchmarks[benchmark_names];
    nb::object bm_daily = kx::infinities_to_nan(series.attr("astype")(builtin("float"))).attr("fillna")(0.0);
    // Without strategy days there is no window to cut the benchmark to.
    if (nb::len(df) == 0) return df.attr("iloc")[builtin("slice")(0, 0)].attr("assign")(
        "close"_a = nb::float_(1.0), "composite_bars_return"_a = nb::float_(0.0));
    nb::object df_index = df.attr("index");
    auto join = [&](nb::handle close) {
        nb::dict bench_columns;
        bench_columns["close"] = close;
        bench_columns["composite_bars_return"] = bm_daily;
        nb::object bench = pd.attr("DataFrame")(bench_columns);
        bench = bench.attr("loc")[bench.attr("index").attr("__ge__")(df_index.attr("min")())];
        bench = bench.attr("loc")[bench.attr("index").attr("__le__")(df_index.attr("max")())];
        nb::list parts;
        parts.append(df);
        parts.append(bench);
        return pd.attr("concat")(parts, "axis"_a = 1, "join"_a = "inner");
    };
    // The benchmark's level is a running sum from the run's first day (the
    // joined table's first date), which only the join tells: the Series'
    // rows before it stay out of the sum (missing values are skipped by it).
    nb::object table = join(bm_daily);
    if (nb::len(table) == 0) return table;
    nb::object in_run = bm_daily.attr("index").attr("__ge__")(table.attr("index").attr("min")());
    return join(bm_daily.attr("where")(in_run).attr("cumsum")() + nb::float_(1.0));
}

// Step 14: one row per benchmark that shares a date with the frame.
// `strategy` is the frame's daily_return column, over its dates.
// `tail`, when given, holds the primary benchmark's positions of its dates.
nb::object benchmark_summary(nb::handle strategy, const nb::dict &benchmarks, const RunTail *tail,
                             LabelLists &labels) {
    nb::module_ pd = pandas();
    if (benchmarks.empty()) return pd.attr("DataFrame")();
    nb::list rows;
    // Rows of text names and float values only (those computed on arrays)
    // are also kept as columns: a frame built from columns costs less than
    // one built from rows, and holds the same.
    const char *keys[] = {"benchmark_annual_return", "excess_annual_return", "excess_sharpe", "excess_max_dd"};
    nb::list names;
    std::vector<double> values[4];
    bool by_column = true;
    nb::object total_index = strategy.attr("index");
    // Items held for the loop: the Series' own methods run inside it.
    for (const auto &[bm_name, bm_series] : kx::items_of(benchmarks)) {
        const bool primary = tail && tail->primary.is_valid() && tail->primary.is(bm_series);
        nb::object fast = summary_row_from_arrays(strategy, bm_name, bm_series,
                                                  primary ? &tail->primary_rows : nullptr, labels);
        if (fast.is_valid()) {
            if (fast.is_none()) continue;
            rows.append(fast);
            by_column = by_column && PyUnicode_CheckExact(bm_name.ptr());
            names.append(bm_name);
            for (int k = 0; k < 4 && by_column; ++k) {
                nb::object value = fast[keys[k]];
                by_column = PyFloat_CheckExact(value.ptr());
                if (by_column) values[k].push_back(PyFloat_AS_DOUBLE(value.ptr()));
            }
            continue;
        }
        by_column = false;
        nb::object reindexed = bm_series.attr("reindex")(total_index);
        nb::object labelled = reindexed.attr("notna")().attr("to_numpy")();
        // The labels of the frame that the series also labels, in the
        // frame's order, are exactly the labels it keeps after dropna.
        nb::object bench = reindexed[labelled];
        if (nb::len(bench) == 0) continue;
        nb::object excess = strategy[labelled] - bench;
        nb::object cum = excess.attr("cumsum")();
        nb::object periods = engine_attr("TRADING_DAYS_PER_YEAR");
        nb::dict row;
        row["benchmark_name"] = bm_name;
        row["benchmark_annual_return"] = bench.attr("mean")() * engine_attr("TRADING_DAYS_PER_YEAR");
        row["excess_annual_return"] = excess.attr("mean")() * engine_attr("TRADING_DAYS_PER_YEAR");
        row["excess_sharpe"] = engine_attr("safe_sharpe")(excess, "periods"_a = periods);
        row["excess_max_dd"] = (cum - cum.attr("cummax")()).attr("min")();
        rows.append(row);
    }
    if (nb::len(rows) == 0) return pd.attr("DataFrame")();
    if (!by_column) return pd.attr("DataFrame")(rows);
    nb::dict columns;
    columns["benchmark_name"] = names;
    for (int k = 0; k < 4; ++k) {
        Vec column = new_vec(values[k].size());
        std::copy(values[k].begin(), values[k].end(), column.data);
        columns[keys[k]] = column.array;
    }
    return pd.attr("DataFrame")(columns, "copy"_a = false);
}

nb::object run_strategy_backtest_core(nb::handle strategy_matrix, nb::handle can_buy_stock, nb::handle cant_sell_stock,
                                      nb::handle split_factor, nb::handle dividend_factor, nb::handle close_price,
                                      nb::handle prev_close, nb::handle buy_price, nb::handle sell_price,
                                      nb::handle benchmark_dict, nb::handle benchmark_names,
                                      nb::handle rolling_window, nb::handle total_money, nb::handle fee,
                                      nb::handle rule_fee, nb::handle plot_image_kind, nb::handle plot_save_path,
                                      nb::handle strategy_name, nb::handle plot_title) {
    nb::int_ window = kx::arg_int(rolling_window, "rolling_window");
    double money = kx::arg_float(total_money, "total_money");
    double fee_rate = kx::arg_float(fee, "fee");
    double rule_rate = kx::arg_float(rule_fee, "rule_fee");
    nb::dict benchmarks = benchmark_dict.is_none() ? nb::dict() : kx::arg_dict(benchmark_dict, "benchmark_dict");
    kx::arg_str(benchmark_names, "benchmark_names");
    kx::arg_str_or_none(plot_image_kind, "plot_image_kind");
    kx::arg_str(strategy_name, "strategy_name");
    kx::arg_str_or_none(plot_title, "plot_title");
    require_frames(strategy_matrix, "strategy_matrix",
                   {can_buy_stock, cant_sell_stock, split_factor, dividend_factor, close_price, prev_close,
                    buy_price, sell_price});

    nb::object work = restrict_to_market(weights_in_date_order(strategy_matrix, "strategy_matrix"), close_price);
    // Only the primary benchmark's rows are read in their order (its net
    // value); the summary of every benchmark matches them by date.
    if (benchmarks.contains(benchmark_names)) {
        nb::object primary = benchmarks[benchmark_names];
        if (nb::isinstance(primary, pandas().attr("Series"))) {
            nb::object ordered = in_date_order(primary);
            if (!ordered.is(primary)) {
                PyObject *copy = PyDict_Copy(benchmarks.ptr());
                if (!copy) throw nb::python_error();
                benchmarks = nb::steal<nb::dict>(copy);
                benchmarks[benchmark_names] = ordered;
            }
        }
    }
    // Steps 2 and 3: the smoothed weights and the dates of their rows that
    // hold a weight (valid_signal; only its length and last date are read).
    RunWeights weights = run_weights(work, window);
    LabelLists labels;

    // The statistics of a frame without rows: the same for every empty exit.
    nb::dict empty_stats = empty_strategy_stats();
    if (!has_signal(weights)) return empty_record(strategy_name, empty_stats);

    nb::object daily_return = run_daily_return(weights, can_buy_stock, cant_sell_stock, split_factor, dividend_factor,
                                               close_price, prev_close, buy_price, sell_price, money, fee_rate,
                                               rule_rate, labels);
    if (nb::len(daily_return) == 0) return empty_record(strategy_name, empty_stats);

    nb::object last_date = last_signal_date(weights, labels);
    const bool charts = !plot_image_kind.is_none() && !plot_save_path.is_none();
    RunTail tail = run_tail_from_arrays(daily_return, last_date, benchmarks, benchmark_names, charts, labels);
    if (tail.status == RunTail::Empty) return empty_record(strategy_name, empty_stats);
    nb::object total = tail.frame, stats = tail.stats, strategy = tail.daily_return, net_value = tail.cumulative_return;
    if (tail.status == RunTail::Done) {
        double holding_count, turnover;
        holding_and_turnover(weights.frame, &weights.figures, &holding_count, &turnover);
        stats["holding_count"] = nb::float_(holding_count);
        stats["turnover"] = nb::float_(turnover);
    } else {
        if (tail.status == RunTail::Fallback) {
            daily_return = daily_return.attr("loc")[daily_return.attr("index").attr("__le__")(last_date)];
            nb::object table = joined_daily_table(daily_return, benchmarks, benchmark_names);
            if (nb::len(table) == 0) return empty_record(strategy_name, empty_stats);
            total = build_total_backtesting_frame(table);
            // Every joined row incomplete (every daily return NaN): nothing to report.
            if (nb::len(total) == 0) return empty_record(strategy_name, empty_stats);
            strategy = total["daily_return"];
            net_value = total["long"];
        }
        stats = strategy_stats(total, weights.frame, &weights.figures);
    }
    nb::object summary =
        benchmark_summary(strategy, benchmarks, tail.status == RunTail::Done ? &tail : nullptr, labels);

    nb::dict plot_paths;
    if (charts) {
        nb::object main_path = engine_attr("Path")(plot_save_path);
        nb::object weekly_name = main_path.attr("stem") + nb::str("_weekly_net_value") + main_path.attr("suffix");
        nb::object weekly_path = main_path.attr("with_name")(weekly_name);
        engine_attr("plot_strategy_performance")("total"_a = total, "stats"_a = stats,
                                                 "strategy_name"_a = strategy_name, "plot_title"_a = plot_title,
                                                 "save_path"_a = main_path, "image_kind"_a = plot_image_kind,
                                                 "benchmark_name"_a = benchmark_names, "rolling_window"_a = window);
        engine_attr("plot_weekly_net_value")("total"_a = total, "strategy_name"_a = strategy_name,
                                             "plot_title"_a = plot_title, "save_path"_a = weekly_path,
                                             "image_kind"_a = plot_image_kind, "benchmark_name"_a = benchmark_names);
        plot_paths["main"] = nb::str(main_path);
        plot_paths["weekly_net_value"] = nb::str(weekly_path);
    }

    return engine_attr("_TacticEngineResult")("strategy_name"_a = strategy_name, "daily_return"_a = strategy,
                                              "cumulative_return"_a = net_value, "stats"_a = stats,
                                              "benchmark_summary"_a = summary, "plot_paths"_a = plot_paths);
}


}  // namespace

void register_engine(nb::module_ &m) {
    const char *frame = "pd.DataFrame";
    const Param market[] = {{"can_buy_stock", frame}, {"cant_sell_stock", frame},
                            {"split_factor", frame},  {"dividend_factor", frame},
                            {"close_price", frame},   {"prev_close", frame},
                            {"buy_price", frame},     {"sell_price", frame}};
    const Param fees[] = {{"total_money", "float", kDefaultTotalMoney},
                          {"fee", "float", kDefaultFee},
                          {"rule_fee", "float", kDefaultRuleFee}};

    def(m,
        Declaration{"_smooth_strategy_weights",
         {{"strategy_matrix", frame}, {"rolling_window", "int"}},
         frame,
         R"doc(Smooth target weights with a rolling mean over rolling_window dates.

The matrix has dates as rows and stocks as columns. A window of at most 1 returns
the matrix itself. Otherwise missing weights count as 0, the first
rolling_window - 1 dates are dropped and a mean of 0 becomes NaN (no signal).)doc"},
        &smooth_strategy_weights);

    def(m,
        {"calc_strategy_vwap_daily_return",
         join({{"signal_matrix", frame}}, market, fees, {{"lot_size", "int", kDefaultLotSize}}),
         "pd.Series",
         R"doc(Daily returns of whole-lot trading towards the previous date's target weights.

All matrices are DataFrames (TypeError otherwise) with dates as rows ("YYYYMMDD"
text labels, as the store writes them) and stocks as columns; the market matrices
are read by their labels. The weights are used in ascending date order whatever
their row order; a date given twice is a ValueError. Targets are whole lots of lot_size shares sized on
total_money at the previous close; buys need can_buy_stock True and sales
cant_sell_stock False; buys pay fee, sales fee and rule_fee (ratios); splits and
dividends enter the day's result. Returns a Series indexed by date: each day's
result divided by total_money, a ratio.)doc"},
        &calc_strategy_vwap_daily_return);

    def(m,
        {"_build_total_backtesting_frame",
         {{"total_backtesting", frame}},
         frame,
         R"doc(The total backtesting frame of a joined daily table.

Keeps the complete rows and adds excess return, net values, drawdowns and the
cumulative excess (running sums, never compounded), all as ratios.)doc"},
        &build_total_backtesting_frame);

    def(m,
        {"calc_strategy_stats",
         {{"total_frame", frame}, {"signal_df", frame}},
         "dict",
         R"doc(The 13 strategy statistics of a total backtesting frame and its weight matrix.

annual_return, extra_annual_return and benchmark_annual_return are in percentage
points; max_dd, extra_max_dd, win_rate, excess_win_rate, turnover and
return_corr are ratios; the Sharpe ratios are annualised over 252 days;
holding_count is a mean number of stocks. NaN where a value cannot be computed.)doc"},
        [](nb::handle total_frame, nb::handle signal_df) { return strategy_stats(total_frame, signal_df); });

    def(m,
        {"run_strategy_backtest_core",
         join({{"strategy_matrix", frame}}, market,
              {{"benchmark_dict", "dict[str, pd.Series] | None", kx::none},
               {"benchmark_names", "str", kDefaultBenchmark},
               {"rolling_window", "int", 0}},
              fees,
              {{"plot_image_kind", "str | None", "large"},
               {"plot_save_path", "str | Path | None", kx::none},
               {"strategy_name", "str", "strategy"},
               {"plot_title", "str | None", kx::none}}),
         "_TacticEngineResult",
         R"doc(Run one strategy backtest.

strategy_matrix holds target weights with dates as rows and stock codes as
columns; its labels are compared as they are with close_price's, so dates must be
"YYYYMMDD" text as the store writes them (convert a DatetimeIndex with
weights.index = weights.index.strftime("%Y%m%d")). All nine matrices must be
DataFrames (TypeError otherwise). The weights and the primary benchmark's Series
are used in ascending date order whatever their row order; a date given twice in
the weights is a ValueError. The weights are restricted to
close_price's dates and stocks, smoothed over rolling_window dates, traded in
whole lots at VWAP-style prices with fee and rule_fee (ratios) on total_money,
joined with the benchmark named benchmark_names from benchmark_dict (daily-return
Series), and summarised. Returns a _TacticEngineResult: daily_return and
cumulative_return Series by date (ratios), stats (the 13 statistics of
calc_strategy_stats), benchmark_summary (one row per benchmark, ratios) and
plot_paths (the two chart paths when plot_image_kind and plot_save_path are both
given, else empty).)doc"},
        &run_strategy_backtest_core);
}

}  // namespace kx::tactic
