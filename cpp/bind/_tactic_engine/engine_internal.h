// Shared pieces of the engine sources: the step functions that the backtest
// run calls directly, and helpers over pandas/NumPy objects.
#pragma once

#include "tactic_engine.h"

#include <nanobind/ndarray.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "engine_kernels.h"

namespace kx::tactic {

using F64Array = nb::ndarray<const double, nb::ndim<2>, nb::device::cpu>;
using BoolArray = nb::ndarray<const bool, nb::ndim<2>, nb::device::cpu>;

// The engine module itself (looked up at call time, so that names replaced in
// its namespace are the ones used).

nb::module_ pandas();
nb::object builtin(const char *name);
nb::module_ numpy();
nb::module_ backtest_core();  // kestrix.backtest._core

template <typename T>
core::View2D<T> view_of(const nb::ndarray<const T, nb::ndim<2>, nb::device::cpu> &a) {
    return {a.data(), static_cast<std::ptrdiff_t>(a.stride(0)), static_cast<std::ptrdiff_t>(a.stride(1))};
}

// The values of `frame` as a float64 array when it is a DataFrame whose
// columns are all float64 (a view for a frame of one block); an invalid
// object otherwise.
nb::object float64_values(nb::handle frame);

// A row mask of `values` (dates x stocks): true where the row holds a weight.
struct RowMask {
    std::unique_ptr<bool[]> has_value;
    std::size_t rows = 0;
};
RowMask rows_with_value(const F64Array &values);

// The labels of an Index as a list of Python objects.
nb::list label_list(nb::handle index);

// The label lists of the Indexes one backtest run reads, each converted
// from the Index once: an Index of text (as the store writes its dates)
// gives up its labels only through a conversion of all of them.
class LabelLists {
public:
    nb::list of(nb::handle index);
    // Records `labels` as the labels of `index` (which the caller built).
    void add(nb::handle index, nb::list labels);
    bool knows(nb::handle index) const;

private:
    std::vector<std::pair<nb::object, nb::list>> known_;
};

// `index[start:]`. An Index of text is rebuilt from its sliced values:
// pandas' own slice of an Index whose lookup table is built builds one for
// the slice as well, at the cost of converting every label.
nb::object index_from(nb::handle index, std::size_t start);

// The positions in `labels` of each label of `wanted` (-1 where absent),
// as get_indexer finds them, for labels that are all text. False when a
// label is not text or `labels` repeats one: the caller asks pandas.
bool text_positions(const nb::list &labels, const nb::list &wanted, std::vector<int64_t> &out);

// A new float64 NumPy vector and its memory.
struct Vec {
    nb::object array;
    double *data = nullptr;
    std::size_t n = 0;
};
Vec new_vec(std::size_t n);

// Boolean NumPy array from a mask buffer.
nb::object bool_array(const bool *mask, std::size_t n);

nb::object smooth_strategy_weights(nb::handle strategy_matrix, nb::handle rolling_window);

// What the backtest reads of the smoothed weights besides the daily loop,
// gathered by the smoothing kernel as it writes them. `valid` is false when
// the kernel did not produce the returned frame as it is (no smoothing,
// frames that are not all float64, rows dropped).
struct SmoothedFigures {
    bool valid = false;
    RowMask rows;  // rows_with_value of the smoothed values
    double holding_count = 0.0, turnover = 0.0;
};
nb::object smooth_strategy_weights(nb::handle strategy_matrix, nb::handle rolling_window, SmoothedFigures *figures);

// `known_rows`, when given, is the row mask of the weights' float64 values
// (a caller that has it already saves one scan); it is used only when its
// length is the weights' row count.
// `labels`, when given, keeps the label lists of the weights' dates and of
// the traded dates.
nb::object vwap_daily_return(nb::handle signal_matrix, nb::handle can_buy_stock, nb::handle cant_sell_stock,
                             nb::handle split_factor, nb::handle dividend_factor, nb::handle close_price,
                             nb::handle prev_close, nb::handle buy_price, nb::handle sell_price, double total_money,
                             double fee, double rule_fee, double lot_size, const RowMask *known_rows,
                             LabelLists *labels = nullptr);

// The weights of the backtest run after its smoothing step. Where the
// smoothing can run inside the daily loop (float64 weights, a window of 2 or
// more that fits the rows, at least one column, no row that the smoothing
// drops), `frame` stays the weights as given, `window` is the window, and the
// smoothed matrix is never built: run_daily_return smooths as it trades and
// then fills `figures`. Otherwise `frame` is the smoothed matrix and
// `window` is 0.
struct RunWeights {
    nb::object frame;
    nb::object values;       // float64 values of `frame`, or invalid
    std::size_t window = 0;
    nb::object labels;       // the smoothed rows' dates from row `offset` on (with `rows`)
    std::size_t offset = 0;
    RowMask rows;            // the smoothed rows that hold a weight (when known)
    nb::object valid_index;  // their dates, when `rows` is not known
    SmoothedFigures figures;
};
RunWeights run_weights(nb::handle work, nb::handle rolling_window);

// Whether a smoothed row holds a weight, and the greatest date of such rows
// (valid_signal's length and last date).
bool has_signal(const RunWeights &weights);
nb::object last_signal_date(const RunWeights &weights, LabelLists &labels);

// The run's VWAP daily returns of `weights`, by the rules of
// calc_strategy_vwap_daily_return with the default lot size.
nb::object run_daily_return(RunWeights &weights, nb::handle can_buy_stock, nb::handle cant_sell_stock,
                            nb::handle split_factor, nb::handle dividend_factor, nb::handle close_price,
                            nb::handle prev_close, nb::handle buy_price, nb::handle sell_price, double total_money,
                            double fee, double rule_fee, LabelLists &labels);

nb::object build_total_backtesting_frame(nb::handle total_backtesting);

// The backtest run from its daily returns on: the cut after
// `last_signal_date`, the join with the primary benchmark, the total
// backtesting frame and the statistics but the holdings and turnover.
// `status` tells how far it got: Fallback when the inputs need the pandas
// path from the daily returns on (nothing else is set); Empty when the run
// gives the empty record; Frame when only `frame` (and the Series) is known
// and the statistics need the pandas path; Done when `stats` is set too, and
// `frame` when it was asked for.
// `primary_rows` are the primary benchmark Series' positions of the frame's
// dates (when it has one), which its summary row reuses. The daily returns'
// dates are unique (the run refuses weights that repeat a date).
struct RunTail {
    enum Status { Fallback, Empty, Frame, Done } status = Fallback;
    nb::object index, daily_return, cumulative_return, frame;
    nb::dict stats;
    nb::object primary;
    std::vector<int64_t> primary_rows;
};
RunTail run_tail_from_arrays(nb::handle daily_return, nb::handle last_signal_date, const nb::dict &benchmarks,
                             nb::handle benchmark_names, bool need_frame, LabelLists &labels);

// The backtest run's summary row of one benchmark over the frame's dates
// (`strategy` is the frame's daily_return column): None when the Series
// labels none of them, an invalid object when the inputs need the pandas path.
// `rows`, when given, are the Series' positions of the frame's dates.
nb::object summary_row_from_arrays(nb::handle strategy, nb::handle bm_name, nb::handle bm_series,
                                   const std::vector<int64_t> *rows, LabelLists &labels);


// The holding count and turnover of `signal_df` (taken from `figures` when
// they hold them), NaN without rows.
void holding_and_turnover(nb::handle signal_df, const SmoothedFigures *figures, double *holding_count,
                          double *turnover);

// The statistics of a frame without rows: 13 NaN, in their order for that case.
nb::dict empty_strategy_stats();

// `figures`, when valid, holds the holding count and turnover of `signal_df`.
nb::object strategy_stats(nb::handle total_frame, nb::handle signal_df, const SmoothedFigures *figures = nullptr);

}  // namespace kx::tactic
