// Kernels of the strategy backtest engine: plain loops over raw float64 and
// bool buffers. Every 2-D buffer is described by a base pointer and a row and a
// column stride counted in elements, so both row-major and column-major views
// of pandas data are read in place. Callers check shapes before calling.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kx::core {

template <typename T>
struct View2D {
    const T *data;
    std::ptrdiff_t row_stride;
    std::ptrdiff_t col_stride;
    const T &at(std::size_t r, std::size_t c) const noexcept {
        return data[static_cast<std::ptrdiff_t>(r) * row_stride + static_cast<std::ptrdiff_t>(c) * col_stride];
    }
};

// Column-major data is walked column by column, row-major data row by row;
// the results do not depend on the walk.
template <typename T>
inline bool columns_are_contiguous(const View2D<T> &x) noexcept {
    std::ptrdiff_t rs = x.row_stride < 0 ? -x.row_stride : x.row_stride;
    std::ptrdiff_t cs = x.col_stride < 0 ? -x.col_stride : x.col_stride;
    return rs <= cs;
}

// For each column: true where at least one of the rows holds a non-NaN value.
void columns_with_value(View2D<double> x, std::size_t rows, std::size_t cols, bool *out) noexcept;

// For each row: true where at least one of the columns holds a non-NaN value.
void rows_with_value(View2D<double> x, std::size_t rows, std::size_t cols, bool *out) noexcept;

// Weight smoothing. For every column: NaN read as 0, then the mean over the
// last `window` rows exactly as pandas' fixed-window rolling mean computes it
// (infinities count as missing, Kahan-compensated running sum, a window of
// one repeated value gives that value, the sign clamp when every value shares
// a sign; fewer than `window` observations give NaN), then 0 replaced by NaN.
// window >= 2 and rows >= window. Output rows are the input rows
// window-1 .. rows-1, written to `out` (out_rows x cols), column-major when
// the columns of `x` are contiguous, row-major otherwise.
// `row_has_value[k]` is set when output row k held a non-NaN mean before
// zeros became NaN (the rows pandas' dropna(how="all") keeps).
// `summary`, when given, receives what the holding and turnover figures and
// the daily loop read of the output, gathered while it is written (so the
// 100 MB result need not be scanned again): see SmoothedSummary.
// May throw std::bad_alloc.
struct SmoothedSummary;
void smooth_weights(View2D<double> x, std::size_t rows, std::size_t cols, std::size_t window,
                    double *out, bool *row_has_value, SmoothedSummary *summary = nullptr);

// Figures of a weight matrix (out_rows x cols) taken as it is written.
// `row_has_weight` (out_rows) is true where the row holds a non-NaN weight;
// `moved` (out_rows) and `finite` are the partial results holding_and_turnover
// builds, so finish_holding_and_turnover gives exactly its figures.
struct SmoothedSummary {
    bool *row_has_weight;
    double *moved;
    std::int64_t finite = 0;
};

// Inputs of the whole-lot VWAP daily loop. `signal` row i of the traded
// dates is row signal_rows[i] of the weight view; the market views are
// already aligned to the traded dates.
struct VwapInputs {
    View2D<double> signal;
    const std::int64_t *signal_rows;
    View2D<double> prev_close, close, buy_price, sell_price, split, dividend;
    View2D<bool> can_buy, cant_sell;
    std::size_t n_days, n_stocks;
    double total_money, fee, rule_fee, lot_size;
};

// The daily loop: for each traded date, in order, the stocks in column order
// trade towards that date's whole-lot target and the date's five products
// are summed left to right; daily_cash[i] is that sum (money, not yet divided
// by total_money). Stocks that neither hold shares nor have a weight on a
// date add exact zeros and are passed over. `holdings` is scratch memory of
// n_stocks doubles. May throw std::bad_alloc.
void vwap_daily_cash(const VwapInputs &in, double *holdings, double *daily_cash);

// The backtest run's smoothing and daily loop in one pass, so that the
// smoothed matrix is never built.
//
// smoothed_rows_with_weight: for each row k of the smoothed weights of `x`
// (rows - window + 1 rows, window >= 2, rows >= window), whether it holds a
// weight (a non-NaN value once zeros are NaN). Returns false when some row's
// means are all NaN (pandas' dropna drops it, which the single pass does not
// follow). May throw std::bad_alloc.
bool smoothed_rows_with_weight(View2D<double> x, std::size_t rows, std::size_t cols, std::size_t window,
                               bool *has_weight);

// The weights before smoothing (rows x n_stocks) and where each smoothed
// row k trades: on day day_of_row[k], or never (-1).
struct SmoothedWeights {
    View2D<double> raw;
    std::size_t rows, window;
    const std::int64_t *day_of_row;
};

// vwap_daily_cash of the smoothed weights of `w` (in.signal and
// in.signal_rows are not read), with the summary of the smoothed weights
// gathered on the way (its row_has_weight is not filled). Requires
// smoothed_rows_with_weight to have returned true. On large inputs helper
// threads, at most one per further processor the calling thread may run on,
// share the work, and every sum still receives its terms in column order, so
// the results are those of one thread. The threads block when they wait,
// never spin. May throw std::bad_alloc.
void smoothed_vwap_daily_cash(const VwapInputs &in, const SmoothedWeights &w, double *daily_cash,
                              SmoothedSummary &summary);

// Holding count and turnover of a weight matrix with rows >= 1: the mean per
// row of finite weights, and the mean over rows 2.. of half the summed
// absolute changes of the weights with NaN read as 0 and infinities as the
// largest finite double of their sign (NaN when rows == 1).
// May throw std::bad_alloc.
void holding_and_turnover(View2D<double> w, std::size_t rows, std::size_t cols, double *holding_count,
                          double *turnover);

// The last step of holding_and_turnover: from the count of finite weights and
// the summed absolute changes per row (moved[r], r >= 1) of `rows` rows.
void finish_holding_and_turnover(std::int64_t finite, const double *moved, std::size_t rows, double *holding_count,
                                 double *turnover) noexcept;

}  // namespace kx::core
