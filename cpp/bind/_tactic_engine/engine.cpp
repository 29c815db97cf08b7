// The strategy backtest engine's public functions: argument rules, the
// backtest run, and their registration with text annotations.
#include <Python.h>

#include <limits>
#include <vector>

#include "conventions.h"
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

nb::object calc_strategy_vwap_daily_return(nb::handle signal_matrix, nb::handle can_buy_stock,
                                           nb::handle cant_sell_stock, nb::handle split_factor,
                                           nb::handle dividend_factor, nb::handle close_price, nb::handle prev_close,
                                           nb::handle buy_price, nb::handle sell_price, nb::handle total_money,
                                           nb::handle fee, nb::handle rule_fee, nb::handle lot_size) {
    double money = kx::arg_float(total_money, "total_money");
    double fee_rate = kx::arg_float(fee, "fee");
    double rule_rate = kx::arg_float(rule_fee, "rule_fee");
    double lots = lot_size_as_double(lot_size);
    return vwap_daily_return(signal_matrix, can_buy_stock, cant_sell_stock, split_factor, dividend_factor,
                             close_price, prev_close, buy_price, sell_price, money, fee_rate, rule_rate, lots,
                             nullptr);
}

// ------------------------------------------------------------ backtest run

const char *const kFrameColumns[] = {"daily_return",     "composite_bars_return", "long",
                                     "close_net_value",  "max_drowdown",          "extra_return",
                                     "extra_max_drowdown", "extra_daily_return"};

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
    nb::list infinities;
    infinities.append(nb::float_(std::numeric_limits<double>::infinity()));
    infinities.append(nb::float_(-std::numeric_limits<double>::infinity()));
    nb::object bm_daily = series.attr("astype")(builtin("float"))
                              .attr("replace")(infinities, numpy().attr("nan"))
                              .attr("fillna")(0.0);
    nb::dict bench_columns;
    bench_columns["close"] = bm_daily.attr("cumsum")() + nb::float_(1.0);
    bench_columns["composite_bars_return"] = bm_daily;
    nb::object bench = pd.attr("DataFrame")(bench_columns);
    // Without strategy days there is no window to cut the benchmark to.
    if (nb::len(df) == 0) return df.attr("iloc")[builtin("slice")(0, 0)].attr("assign")(
        "close"_a = nb::float_(1.0), "composite_bars_return"_a = nb::float_(0.0));
    nb::object df_index = df.attr("index");
    bench = bench.attr("loc")[bench.attr("index").attr("__ge__")(df_index.attr("min")())];
    bench = bench.attr("loc")[bench.attr("index").attr("__le__")(df_index.attr("max")())];
    nb::list parts;
    parts.append(df);
    parts.append(bench);
    return pd.attr("concat")(parts, "axis"_a = 1, "join"_a = "inner");
}

// Step 14: one row per benchmark that shares a date with the frame.
nb::object benchmark_summary(nb::handle total, const nb::dict &benchmarks) {
    nb::module_ pd = pandas();
    if (benchmarks.empty()) return pd.attr("DataFrame")();
    nb::list rows;
    nb::object total_index = total.attr("index");
    nb::object strategy = total["daily_return"];
    // Items held for the loop: the Series' own methods run inside it.
    for (const auto &[bm_name, bm_series] : kx::items_of(benchmarks)) {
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
    return pd.attr("DataFrame")(rows);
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

    nb::object work = restrict_to_market(strategy_matrix, close_price);
    // Steps 2 and 3: the smoothed weights and the dates of their rows that
    // hold a weight (valid_signal; only its length and last date are read).
    RunWeights weights = run_weights(work, window);

    nb::list frame_columns;
    for (const char *name : kFrameColumns) frame_columns.append(nb::str(name));
    nb::object empty_stats = strategy_stats(pandas().attr("DataFrame")("columns"_a = frame_columns), weights.frame);
    if (nb::len(weights.valid_index) == 0) return empty_record(strategy_name, empty_stats);

    nb::object daily_return = run_daily_return(weights, can_buy_stock, cant_sell_stock, split_factor, dividend_factor,
                                               close_price, prev_close, buy_price, sell_price, money, fee_rate,
                                               rule_rate);
    if (nb::len(daily_return) == 0) return empty_record(strategy_name, empty_stats);

    nb::object last_signal_date = weights.valid_index.attr("max")();
    daily_return = daily_return.attr("loc")[daily_return.attr("index").attr("__le__")(last_signal_date)];

    nb::object table = joined_daily_table(daily_return, benchmarks, benchmark_names);
    if (nb::len(table) == 0) return empty_record(strategy_name, empty_stats);

    nb::object total = build_total_backtesting_frame(table);
    // Every joined row incomplete (every daily return NaN): nothing to report.
    if (nb::len(total) == 0) return empty_record(strategy_name, empty_stats);
    nb::object stats = strategy_stats(total, weights.frame, &weights.figures);
    nb::object summary = benchmark_summary(total, benchmarks);

    nb::dict plot_paths;
    if (!plot_image_kind.is_none() && !plot_save_path.is_none()) {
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

    return engine_attr("_TacticEngineResult")("strategy_name"_a = strategy_name,
                                              "daily_return"_a = total["daily_return"],
                                              "cumulative_return"_a = total["long"], "stats"_a = stats,
                                              "benchmark_summary"_a = summary, "plot_paths"_a = plot_paths);
}


}  // namespace

void register_engine(nb::module_ &m) {
    nb::object none = nb::none();
    auto required = [](const char *name, const char *annotation) { return Parameter{name, annotation, nb::object()}; };
    const char *frame = "pd.DataFrame";
    std::vector<Parameter> market = {required("can_buy_stock", frame), required("cant_sell_stock", frame),
                                     required("split_factor", frame),  required("dividend_factor", frame),
                                     required("close_price", frame),   required("prev_close", frame),
                                     required("buy_price", frame),     required("sell_price", frame)};

    def_annotated(
        m, "_smooth_strategy_weights",
        nb::cpp_function(static_cast<nb::object (*)(nb::handle, nb::handle)>(&smooth_strategy_weights),
                         nb::name("_smooth_strategy_weights"),
                         nb::sig("def _smooth_strategy_weights(strategy_matrix: pd.DataFrame, "
                                 "rolling_window: int) -> pd.DataFrame"),
                         "strategy_matrix"_a.none(), "rolling_window"_a.none()),
        {required("strategy_matrix", frame), required("rolling_window", "int")}, "pd.DataFrame",
        "Smooth target weights with a rolling mean over rolling_window dates.\n\n"
        "A window of at most 1 returns the matrix itself. Otherwise missing weights count as 0, the\n"
        "first rolling_window - 1 dates are dropped and a mean of 0 becomes NaN (no signal).");

    std::vector<Parameter> vwap_params = {required("signal_matrix", frame)};
    vwap_params.insert(vwap_params.end(), market.begin(), market.end());
    vwap_params.push_back({"total_money", "float", nb::float_(1e8)});
    vwap_params.push_back({"fee", "float", nb::float_(0.0001)});
    vwap_params.push_back({"rule_fee", "float", nb::float_(0.0005)});
    vwap_params.push_back({"lot_size", "int", nb::int_(200)});
    def_annotated(
        m, "calc_strategy_vwap_daily_return",
        nb::cpp_function(&calc_strategy_vwap_daily_return, nb::name("calc_strategy_vwap_daily_return"),
                         nb::sig("def calc_strategy_vwap_daily_return(signal_matrix: pd.DataFrame, "
                                 "can_buy_stock: pd.DataFrame, cant_sell_stock: pd.DataFrame, "
                                 "split_factor: pd.DataFrame, dividend_factor: pd.DataFrame, "
                                 "close_price: pd.DataFrame, prev_close: pd.DataFrame, buy_price: pd.DataFrame, "
                                 "sell_price: pd.DataFrame, total_money: float = 1e8, fee: float = 0.0001, "
                                 "rule_fee: float = 0.0005, lot_size: int = 200) -> pd.Series"),
                         "signal_matrix"_a.none(), "can_buy_stock"_a.none(), "cant_sell_stock"_a.none(),
                         "split_factor"_a.none(), "dividend_factor"_a.none(), "close_price"_a.none(),
                         "prev_close"_a.none(), "buy_price"_a.none(), "sell_price"_a.none(),
                         "total_money"_a.none() = 1e8, "fee"_a.none() = 0.0001, "rule_fee"_a.none() = 0.0005,
                         "lot_size"_a.none() = 200),
        vwap_params, "pd.Series",
        "Daily returns of whole-lot trading towards the previous date's target weights.\n\n"
        "Targets are whole lots sized on total_money at the previous close; buys need can_buy_stock\n"
        "True and sales cant_sell_stock False; buys pay fee, sales fee and rule_fee; splits and\n"
        "dividends enter the day's result, which is divided by total_money.");

    def_annotated(m, "_build_total_backtesting_frame",
                  nb::cpp_function(&build_total_backtesting_frame, nb::name("_build_total_backtesting_frame"),
                                   nb::sig("def _build_total_backtesting_frame(total_backtesting: pd.DataFrame) "
                                           "-> pd.DataFrame"),
                                   "total_backtesting"_a.none()),
                  {required("total_backtesting", frame)}, "pd.DataFrame",
                  "The total backtesting frame: complete rows only, with excess return, net values,\n"
                  "drawdowns and cumulative excess added (running sums, never compounded).");

    def_annotated(m, "calc_strategy_stats",
                  nb::cpp_function([](nb::handle total_frame, nb::handle signal_df) {
                                       return strategy_stats(total_frame, signal_df);
                                   },
                                   nb::name("calc_strategy_stats"),
                                   nb::sig("def calc_strategy_stats(total_frame: pd.DataFrame, "
                                           "signal_df: pd.DataFrame) -> dict"),
                                   "total_frame"_a.none(), "signal_df"_a.none()),
                  {required("total_frame", frame), required("signal_df", frame)}, "dict",
                  "The 13 strategy statistics of a total backtesting frame and its weight matrix;\n"
                  "NaN where a value cannot be computed.");

    std::vector<Parameter> run_params = {required("strategy_matrix", frame)};
    run_params.insert(run_params.end(), market.begin(), market.end());
    run_params.push_back({"benchmark_dict", "dict[str, pd.Series] | None", none});
    run_params.push_back({"benchmark_names", "str", nb::str("000852")});
    run_params.push_back({"rolling_window", "int", nb::int_(0)});
    run_params.push_back({"total_money", "float", nb::float_(1e8)});
    run_params.push_back({"fee", "float", nb::float_(0.0001)});
    run_params.push_back({"rule_fee", "float", nb::float_(0.0005)});
    run_params.push_back({"plot_image_kind", "str | None", nb::str("large")});
    run_params.push_back({"plot_save_path", "str | Path | None", none});
    run_params.push_back({"strategy_name", "str", nb::str("strategy")});
    run_params.push_back({"plot_title", "str | None", none});
    def_annotated(
        m, "run_strategy_backtest_core",
        nb::cpp_function(&run_strategy_backtest_core, nb::name("run_strategy_backtest_core"),
                         nb::sig("def run_strategy_backtest_core(strategy_matrix: pd.DataFrame, "
                                 "can_buy_stock: pd.DataFrame, cant_sell_stock: pd.DataFrame, "
                                 "split_factor: pd.DataFrame, dividend_factor: pd.DataFrame, "
                                 "close_price: pd.DataFrame, prev_close: pd.DataFrame, buy_price: pd.DataFrame, "
                                 "sell_price: pd.DataFrame, benchmark_dict: dict[str, pd.Series] | None = None, "
                                 "benchmark_names: str = '000852', rolling_window: int = 0, "
                                 "total_money: float = 1e8, fee: float = 0.0001, rule_fee: float = 0.0005, "
                                 "plot_image_kind: str | None = 'large', plot_save_path: str | Path | None = None, "
                                 "strategy_name: str = 'strategy', plot_title: str | None = None) "
                                 "-> _TacticEngineResult"),
                         "strategy_matrix"_a.none(), "can_buy_stock"_a.none(), "cant_sell_stock"_a.none(),
                         "split_factor"_a.none(), "dividend_factor"_a.none(), "close_price"_a.none(),
                         "prev_close"_a.none(), "buy_price"_a.none(), "sell_price"_a.none(),
                         "benchmark_dict"_a.none() = none, "benchmark_names"_a.none() = "000852",
                         "rolling_window"_a.none() = 0, "total_money"_a.none() = 1e8, "fee"_a.none() = 0.0001,
                         "rule_fee"_a.none() = 0.0005, "plot_image_kind"_a.none() = "large",
                         "plot_save_path"_a.none() = none, "strategy_name"_a.none() = "strategy",
                         "plot_title"_a.none() = none),
        run_params, "_TacticEngineResult",
        "Run one strategy backtest: restrict the weights to close_price's dates and stocks, smooth\n"
        "them, trade them in whole lots at VWAP-style prices, join the primary benchmark, derive the\n"
        "total backtesting frame, the statistics and a summary per benchmark, and draw the two\n"
        "charts when plot_image_kind and plot_save_path are both given.");
}

}  // namespace kx::tactic
