#include "engine_kernels.h"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <iterator>
#include <limits>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

// The daily loops round every target down; where the processor has SSE4.1
// that is one instruction (the same exact rounding), and AVX2 widens the
// scans, so each loop is built for these and the dynamic loader picks the
// version the processor runs. FMA stays off: fused products would round
// differently. The loops' helpers are inlined into each version.
#if defined(__GNUC__) && defined(__x86_64__) && !defined(__clang__)
#define KX_FLOOR_CLONES __attribute__((target_clones("avx2", "sse4.1", "default")))
#define KX_HOT inline __attribute__((always_inline))
#else
#define KX_FLOOR_CLONES
#define KX_HOT inline
#endif

namespace kx::core {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kMax = std::numeric_limits<double>::max();


// numpy.nan_to_num with nan=0.0.
KX_HOT double nan_to_num(double v) noexcept {
    double r = (v == v) ? v : 0.0;
    r = (r > kMax) ? kMax : r;
    return (r < -kMax) ? -kMax : r;
}

// Running state of pandas' rolling mean over one column.
struct RollingMean {
    std::int64_t nobs = 0;
    std::int64_t neg_ct = 0;
    std::int64_t same_run = 0;
    double sum = 0.0;
    double comp_add = 0.0;
    double comp_remove = 0.0;
    double prev = 0.0;

    KX_HOT void add(double v) noexcept {
        if (std::isnan(v)) return;
        ++nobs;
        double y = v - comp_add;
        double t = sum + y;
        comp_add = t - sum - y;
        sum = t;
        if (std::signbit(v)) ++neg_ct;
        // A run of equal values gives exactly that value, free of the
        // residue that adding and removing leaves in the sum.
        if (v == prev) {
            ++same_run;
        } else {
            same_run = 1;
        }
        prev = v;
    }

    KX_HOT void remove(double v) noexcept {
        if (std::isnan(v)) return;
        --nobs;
        double y = -v - comp_remove;
        double t = sum + y;
        comp_remove = t - sum - y;
        sum = t;
        if (std::signbit(v)) --neg_ct;
    }

    KX_HOT double mean(std::int64_t min_periods) const noexcept {
        if (nobs < min_periods || nobs <= 0) return kNaN;
        double result = sum / static_cast<double>(nobs);
        if (same_run >= nobs) {
            result = prev;
        } else if (neg_ct == 0 && result < 0) {
            result = 0.0;
        } else if (neg_ct == nobs && result > 0) {
            result = 0.0;
        }
        return result;
    }
};

// fillna(0.0), then the rolling input preparation: infinities are missing.
KX_HOT double smoothing_input(double v) noexcept {
    if (std::isnan(v)) return 0.0;
    if (std::isinf(v)) return kNaN;
    return v;
}

}  // namespace

void columns_with_value(View2D<double> x, std::size_t rows, std::size_t cols, bool *out) noexcept {
    for (std::size_t c = 0; c < cols; ++c) out[c] = false;
    if (columns_are_contiguous(x)) {
        for (std::size_t c = 0; c < cols; ++c) {
            for (std::size_t r = 0; r < rows; ++r) {
                if (!std::isnan(x.at(r, c))) {
                    out[c] = true;
                    break;
                }
            }
        }
    } else {
        // Row by row, until every column has shown a value.
        std::size_t missing = cols;
        for (std::size_t r = 0; r < rows && missing > 0; ++r) {
            for (std::size_t c = 0; c < cols; ++c) {
                if (out[c] || std::isnan(x.at(r, c))) continue;
                out[c] = true;
                --missing;
            }
        }
    }
}

void rows_with_value(View2D<double> x, std::size_t rows, std::size_t cols, bool *out) noexcept {
    for (std::size_t r = 0; r < rows; ++r) out[r] = false;
    if (columns_are_contiguous(x)) {
        for (std::size_t c = 0; c < cols; ++c)
            for (std::size_t r = 0; r < rows; ++r) out[r] = out[r] || !std::isnan(x.at(r, c));
    } else {
        for (std::size_t r = 0; r < rows; ++r) {
            for (std::size_t c = 0; c < cols; ++c) {
                if (!std::isnan(x.at(r, c))) {
                    out[r] = true;
                    break;
                }
            }
        }
    }
}

namespace {

KX_HOT bool is_plus_zero(double v) noexcept { return v == 0.0 && !std::signbit(v); }

// The first row from `from` on (or `rows`) of a contiguous column whose value
// is not +0.0 after fillna: neither NaN nor +0.0. Four rows are tested at a
// time, without a branch between them.
KX_HOT std::size_t zero_run_end(const double *column, std::size_t from, std::size_t rows) noexcept {
    auto zero_after_fill = [](double v) {
        std::uint64_t bits;
        std::memcpy(&bits, &v, sizeof bits);
        return (bits == 0) | ((bits & 0x7fffffffffffffffULL) > 0x7ff0000000000000ULL);
    };
    std::size_t end = from;
    for (; end + 4 <= rows; end += 4) {
        const bool all = zero_after_fill(column[end]) & zero_after_fill(column[end + 1]) &
                         zero_after_fill(column[end + 2]) & zero_after_fill(column[end + 3]);
        if (!all) break;
    }
    while (end < rows && zero_after_fill(column[end])) ++end;
    return end;
}

// One column of the smoothing, one row at a time.
struct SmoothedColumn {
    RollingMean state;
    std::size_t zero_run = 0;  // consecutive inputs that are +0.0 after fillna
    // Sparse weights leave long runs of zeros. Once a step that removes a
    // zero and adds a zero leaves the compensated sum as it was, every
    // further such step does too: until the run ends, a step only lengthens
    // the run of equal values, and each mean is exactly 0 (no signal).
    bool steady = false;

    explicit SmoothedColumn(double first_raw) noexcept { state.prev = smoothing_input(first_raw); }
    SmoothedColumn() = default;

    // The next row: `added` is its raw weight, `removed` (once the window is
    // full) points to the raw weight that leaves the window. When `emits`
    // (the window is full), returns the mean of the window with 0 as NaN and
    // sets `nan_mean` when the mean itself is NaN (a window holding an
    // infinity); returns NaN otherwise. In the steady state the output is
    // NaN and `nan_mean` is left as it is.
    KX_HOT double advance(double added_raw, const double *removed, std::size_t window, bool emits,
                          bool &nan_mean) noexcept {
        const double added = smoothing_input(added_raw);
        if (steady) {
            if (is_plus_zero(added)) {
                ++state.same_run;
                ++zero_run;
                return kNaN;
            }
            steady = false;
        }
        zero_run = is_plus_zero(added) ? zero_run + 1 : 0;
        const double sum = state.sum, comp_add = state.comp_add, comp_remove = state.comp_remove;
        if (removed) state.remove(smoothing_input(*removed));
        state.add(added);
        if (!emits) return kNaN;
        const double m = state.mean(static_cast<std::int64_t>(window));
        nan_mean = std::isnan(m);
        steady = zero_run > window && state.sum == sum && state.comp_add == comp_add &&
                 state.comp_remove == comp_remove;
        return (m != 0.0) ? m : kNaN;
    }

    // Row r of column c of `x`; writes the output once r + 1 >= window and
    // counts a NaN mean.
    inline void step(View2D<double> x, std::size_t c, std::size_t r, std::size_t window, double *out_at,
                     std::size_t *nan_mean) noexcept {
        bool is_nan = false;
        const double v = advance(x.at(r, c), r >= window ? &x.at(r - window, c) : nullptr, window, r + 1 >= window,
                                 is_nan);
        if (r + 1 < window) return;
        *out_at = v;
        *nan_mean += is_nan;
    }

    // After a steady row: the zero run goes on up to row `end` (exclusive).
    inline void skip_zeros_to(std::size_t r, std::size_t end) noexcept {
        state.same_run += static_cast<std::int64_t>(end - (r + 1));
        zero_run += end - (r + 1);
    }
};

// The end of the zero run after steady row r of column c of `x`.
KX_HOT std::size_t zero_run_end(View2D<double> x, std::size_t c, std::size_t r, std::size_t rows) noexcept {
    if (x.row_stride == 1) return zero_run_end(&x.at(0, c), r + 1, rows);
    std::size_t end = r + 1;
    while (end < rows && is_plus_zero(smoothing_input(x.at(end, c)))) ++end;
    return end;
}

// Output value `v` of row k into the summary; `before` holds the column's
// previous output as holding_and_turnover reads it.
inline void summarize(SmoothedSummary &s, std::size_t k, double v, double &before) noexcept {
    s.finite += std::fabs(v) <= kMax;
    s.row_has_weight[k] = s.row_has_weight[k] || v == v;
    const double now = nan_to_num(v);
    if (k > 0) s.moved[k] += std::fabs(now - before);
    before = now;
}

// The smoothing, built once with and once without the summary so that the
// plain smoothing keeps its tight loop.
template <bool Summarize>
void smooth_weights_impl(View2D<double> x, std::size_t rows, std::size_t cols, std::size_t window,
                         double *out, bool *row_has_value, SmoothedSummary *summary) {
    const std::size_t out_rows = rows - window + 1;
    // The output is laid out like the input, so that it is written in the
    // order it is computed.
    const bool by_column = columns_are_contiguous(x);
    const std::size_t out_col_stride = by_column ? out_rows : 1;
    const std::size_t out_row_stride = by_column ? 1 : cols;
    // Columns whose mean is NaN, per output row (a window holding an
    // infinity); a row is kept unless every column's mean is NaN.
    std::vector<std::size_t> nan_means(out_rows + 1, 0);
    auto out_row = [&](std::size_t r) { return r + 1 >= window ? r + 1 - window : out_rows; };
    std::vector<double> discard(cols);  // the rows before the first full window
    if (Summarize) {
        for (std::size_t k = 0; k < out_rows; ++k) {
            summary->row_has_weight[k] = false;
            summary->moved[k] = 0.0;
        }
        summary->finite = 0;
    }

    if (by_column) {
        for (std::size_t c = 0; c < cols; ++c) {
            SmoothedColumn column(x.at(0, c));
            double *column_out = out + c * out_col_stride;
            double before = 0.0;
            for (std::size_t r = 0; r < rows; ++r) {
                const std::size_t k = out_row(r);
                double *at = k < out_rows ? column_out + k * out_row_stride : &discard[c];
                column.step(x, c, r, window, at, &nan_means[k]);
                if (Summarize && k < out_rows) summarize(*summary, k, *at, before);
                if (!column.steady) continue;
                // Down a column the rest of the zero run is found at once.
                const std::size_t end = zero_run_end(x, c, r, rows);
                // Written by column, the output rows are adjacent.
                std::fill_n(column_out + (r + 2 - window), end - (r + 1), kNaN);
                // Of the run's NaN outputs only the first can move the
                // weight; the others add +0 to sums that are never -0.
                if (Summarize && end > r + 1) summarize(*summary, r + 2 - window, kNaN, before);
                column.skip_zeros_to(r, end);
                r = end - 1;
            }
        }
    } else {
        std::vector<SmoothedColumn> columns;
        columns.reserve(cols);
        for (std::size_t c = 0; c < cols; ++c) columns.emplace_back(x.at(0, c));
        std::vector<double> before(cols, 0.0);
        for (std::size_t r = 0; r < rows; ++r) {
            const std::size_t k = out_row(r);
            for (std::size_t c = 0; c < cols; ++c) {
                double *at = k < out_rows ? out + c * out_col_stride + k * out_row_stride : &discard[c];
                columns[c].step(x, c, r, window, at, &nan_means[k]);
                if (Summarize && k < out_rows) summarize(*summary, k, *at, before[c]);
            }
        }
    }
    for (std::size_t k = 0; k < out_rows; ++k) row_has_value[k] = nan_means[k] < cols;
}

}  // namespace

void smooth_weights(View2D<double> x, std::size_t rows, std::size_t cols, std::size_t window,
                    double *out, bool *row_has_value, SmoothedSummary *summary) {
    if (summary) {
        smooth_weights_impl<true>(x, rows, cols, window, out, row_has_value, summary);
    } else {
        smooth_weights_impl<false>(x, rows, cols, window, out, row_has_value, nullptr);
    }
}

namespace {

bool has_infinity(View2D<double> x, std::size_t rows, std::size_t cols) noexcept {
    bool found = false;
    if (x.row_stride == 1) {
        for (std::size_t c = 0; c < cols; ++c) {
            const double *column = &x.at(0, c);
            for (std::size_t r = 0; r < rows; ++r) found |= std::fabs(column[r]) > kMax;
        }
    } else if (columns_are_contiguous(x)) {
        for (std::size_t c = 0; c < cols; ++c)
            for (std::size_t r = 0; r < rows; ++r) found |= std::isinf(x.at(r, c));
    } else {
        for (std::size_t r = 0; r < rows; ++r)
            for (std::size_t c = 0; c < cols; ++c) found |= std::isinf(x.at(r, c));
    }
    return found;
}

}  // namespace

namespace {

// The market cells of one line through the views: a stock's column indexed
// by day (ByStock) or a day's row indexed by stock.
template <bool ByStock>
struct ViewLine {
    const VwapInputs &in;
    std::size_t fixed;  // the stock, or the day
    template <typename View>
    auto cell(const View &v, std::size_t k) const noexcept {
        return ByStock ? v.at(k, fixed) : v.at(fixed, k);
    }
    double prev_close(std::size_t k) const noexcept { return cell(in.prev_close, k); }
    double close(std::size_t k) const noexcept { return cell(in.close, k); }
    double buy_price(std::size_t k) const noexcept { return cell(in.buy_price, k); }
    double sell_price(std::size_t k) const noexcept { return cell(in.sell_price, k); }
    double split(std::size_t k) const noexcept { return cell(in.split, k); }
    double dividend(std::size_t k) const noexcept { return cell(in.dividend, k); }
    bool can_buy(std::size_t k) const noexcept { return cell(in.can_buy, k); }
    bool cant_sell(std::size_t k) const noexcept { return cell(in.cant_sell, k); }
};
using ViewCells = ViewLine<true>;  // one stock, indexed by day
using DayCells = ViewLine<false>;  // one day, indexed by stock

// The cells along one line of every market array, through plain pointers
// where the line is contiguous in each: a stock's column (indexed by day)
// or a day's row (indexed by stock).
struct LineCells {
    const double *prev_close_, *close_, *buy_price_, *sell_price_, *split_, *dividend_;
    const bool *can_buy_, *cant_sell_;
    LineCells(const VwapInputs &in, std::size_t i, std::size_t s) noexcept
        : prev_close_(&in.prev_close.at(i, s)), close_(&in.close.at(i, s)), buy_price_(&in.buy_price.at(i, s)),
          sell_price_(&in.sell_price.at(i, s)), split_(&in.split.at(i, s)), dividend_(&in.dividend.at(i, s)),
          can_buy_(&in.can_buy.at(i, s)), cant_sell_(&in.cant_sell.at(i, s)) {}
    static LineCells column(const VwapInputs &in, std::size_t s) noexcept { return LineCells(in, 0, s); }
    static LineCells row(const VwapInputs &in, std::size_t i) noexcept { return LineCells(in, i, 0); }
    // Whether every market array has contiguous columns (rows).
    static bool columns_fit(const VwapInputs &in) noexcept {
        return in.prev_close.row_stride == 1 && in.close.row_stride == 1 && in.buy_price.row_stride == 1 &&
               in.sell_price.row_stride == 1 && in.split.row_stride == 1 && in.dividend.row_stride == 1 &&
               in.can_buy.row_stride == 1 && in.cant_sell.row_stride == 1;
    }
    static bool rows_fit(const VwapInputs &in) noexcept {
        return in.prev_close.col_stride == 1 && in.close.col_stride == 1 && in.buy_price.col_stride == 1 &&
               in.sell_price.col_stride == 1 && in.split.col_stride == 1 && in.dividend.col_stride == 1 &&
               in.can_buy.col_stride == 1 && in.cant_sell.col_stride == 1;
    }
    double prev_close(std::size_t j) const noexcept { return prev_close_[j]; }
    double close(std::size_t j) const noexcept { return close_[j]; }
    double buy_price(std::size_t j) const noexcept { return buy_price_[j]; }
    double sell_price(std::size_t j) const noexcept { return sell_price_[j]; }
    double split(std::size_t j) const noexcept { return split_[j]; }
    double dividend(std::size_t j) const noexcept { return dividend_[j]; }
    bool can_buy(std::size_t j) const noexcept { return can_buy_[j]; }
    bool cant_sell(std::size_t j) const noexcept { return cant_sell_[j]; }
};

// What one stock's trade on day i needs besides its holding: the whole-lot
// target, the three coefficients, the dividend and the two permissions.
struct CellTerms {
    double target, buy_coeff, hold_coeff, sell_coeff, dividend_eff;
    bool can_buy, cant_sell;
};

template <typename Cells>
KX_HOT CellTerms cell_terms(const Cells &cells, const VwapInputs &in, double buy_factor, double sell_factor,
                            std::size_t i, double weight) noexcept {
    // Whole-lot target sized on the fixed capital.
    const double prev = cells.prev_close(i);
    const double raw_target = (in.total_money * weight) / (prev * in.lot_size);
    // Conditions are combined without short-circuits: the outcomes vary
    // from stock to stock and would be mispredicted as branches.
    const bool valid = std::isfinite(weight) & std::isfinite(prev) & (prev > 0);
    CellTerms t;
    t.target = valid ? std::floor(raw_target) * in.lot_size : 0.0;
    t.can_buy = cells.can_buy(i);
    t.cant_sell = cells.cant_sell(i);
    const double close_now = cells.close(i);
    const double split_raw = cells.split(i);
    const double split_eff = std::isnan(split_raw) ? 1.0 : split_raw;
    const double dividend_raw = cells.dividend(i);
    t.dividend_eff = std::isnan(dividend_raw) ? 0.0 : dividend_raw;
    t.buy_coeff = nan_to_num(close_now - cells.buy_price(i) * buy_factor);
    t.hold_coeff = nan_to_num(split_eff * close_now - prev);
    t.sell_coeff = nan_to_num(split_eff * cells.sell_price(i) * sell_factor - prev);
    return t;
}

// The trade of one stock on one day from its holding: returns the new
// holding; `p` receives the stock's five products of the day.
KX_HOT double trade_products(const CellTerms &t, double held, double (&p)[5]) noexcept {
    const double diff = t.target - held;
    const bool buy = (diff > 0) & t.can_buy;
    const bool sale = (diff < 0) & !t.cant_sell;
    const double real_buy = buy ? diff : 0.0;
    const double sell = sale ? -diff : 0.0;
    const double hold = held - sell;
    p[0] = real_buy * t.buy_coeff;
    p[1] = hold * t.hold_coeff;
    p[2] = hold * t.dividend_eff;
    p[3] = sell * t.sell_coeff;
    p[4] = sell * t.dividend_eff;
    return hold + real_buy;
}

// A stock's five products added to its day's five sums.
KX_HOT void add_products(double *sum, const double *p) noexcept {
    for (int j = 0; j < 5; ++j) sum[j] += p[j];
}

// The trade, its products added to the day's sums.
KX_HOT double settle(const CellTerms &t, double held, double *sum) noexcept {
    double p[5];
    const double now = trade_products(t, held, p);
    add_products(sum, p);
    return now;
}

// One stock on day i of the daily loop.
template <typename Cells>
KX_HOT double trade_cell(const Cells &cells, const VwapInputs &in, double buy_factor, double sell_factor,
                         std::size_t i, double weight, double held, double *sum) noexcept {
    return settle(cell_terms(cells, in, buy_factor, sell_factor, i, weight), held, sum);
}

KX_HOT double trade_stock(const VwapInputs &in, double buy_factor, double sell_factor, std::size_t i,
                          std::size_t s, double weight, double held, double *sum) noexcept {
    return trade_cell(ViewCells{in, s}, in, buy_factor, sell_factor, i, weight, held, sum);
}

constexpr std::size_t kAhead = 8;

inline void prefetch_market(const VwapInputs &in, std::size_t i, std::size_t s) noexcept {
    __builtin_prefetch(&in.prev_close.at(i, s));
    __builtin_prefetch(&in.close.at(i, s));
    __builtin_prefetch(&in.buy_price.at(i, s));
    __builtin_prefetch(&in.sell_price.at(i, s));
    __builtin_prefetch(&in.split.at(i, s));
    __builtin_prefetch(&in.dividend.at(i, s));
    __builtin_prefetch(&in.can_buy.at(i, s));
    __builtin_prefetch(&in.cant_sell.at(i, s));
}

inline void prefetch_cell(const VwapInputs &in, std::size_t i, std::size_t src, std::size_t s) noexcept {
    __builtin_prefetch(&in.signal.at(src, s));
    prefetch_market(in, i, s);
}

// For every traded day, the stocks whose weight is not NaN, in column order.
struct WeightedStocks {
    std::vector<std::uint32_t> stocks;
    std::vector<std::size_t> start;  // day i: stocks[start[i] .. start[i + 1])
};

WeightedStocks weighted_stocks(const VwapInputs &in) {
    const std::size_t days = in.n_days, n = in.n_stocks;
    WeightedStocks w;
    w.start.assign(days + 1, 0);
    std::vector<std::size_t> count(days, 0);
    auto weight = [&](std::size_t i, std::size_t s) {
        return in.signal.at(static_cast<std::size_t>(in.signal_rows[i]), s);
    };
    const bool by_column = columns_are_contiguous(in.signal);
    if (by_column) {
        for (std::size_t s = 0; s < n; ++s)
            for (std::size_t i = 0; i < days; ++i) count[i] += !std::isnan(weight(i, s));
    } else {
        for (std::size_t i = 0; i < days; ++i)
            for (std::size_t s = 0; s < n; ++s) count[i] += !std::isnan(weight(i, s));
    }
    for (std::size_t i = 0; i < days; ++i) w.start[i + 1] = w.start[i] + count[i];
    w.stocks.resize(w.start[days]);
    std::vector<std::size_t> next(w.start.begin(), w.start.end() - 1);
    if (by_column) {
        for (std::size_t s = 0; s < n; ++s)
            for (std::size_t i = 0; i < days; ++i)
                if (!std::isnan(weight(i, s))) w.stocks[next[i]++] = static_cast<std::uint32_t>(s);
    } else {
        for (std::size_t i = 0; i < days; ++i)
            for (std::size_t s = 0; s < n; ++s)
                if (!std::isnan(weight(i, s))) w.stocks[next[i]++] = static_cast<std::uint32_t>(s);
    }
    return w;
}

// Column-major data: the days are taken in chunks, and within a chunk stock
// by stock, each stock's days in order. A stock's holding depends only on its
// own earlier days, and each day's sums still receive the stocks in column
// order, so every result is the one of walking the days one after another;
// but each stock's prices are read as one contiguous run. A stock that is
// neither held at the start of the chunk nor weighted on one of its days is
// not visited.
constexpr std::size_t kDayChunk = 64;

KX_FLOOR_CLONES void trade_by_stock_runs(const VwapInputs &in, double buy_factor, double sell_factor, double *holdings,
                         double *daily_cash) {
    const std::size_t n = in.n_stocks;
    // Which stocks have a weight in which chunk, from one pass down the
    // weight columns.
    const std::size_t n_chunks = (in.n_days + kDayChunk - 1) / kDayChunk;
    std::vector<unsigned char> weighted(n_chunks * n, 0);
    bool rows_in_order = in.signal.row_stride == 1;
    for (std::size_t i = 1; rows_in_order && i < in.n_days; ++i)
        rows_in_order = in.signal_rows[i] == in.signal_rows[0] + static_cast<std::int64_t>(i);
    for (std::size_t s = 0; s < n; ++s) {
        for (std::size_t d0 = 0, chunk = 0; d0 < in.n_days; d0 += kDayChunk, ++chunk) {
            const std::size_t end = in.n_days - d0 < kDayChunk ? in.n_days : d0 + kDayChunk;
            bool any = false;
            if (rows_in_order) {
                const double *run = &in.signal.at(static_cast<std::size_t>(in.signal_rows[d0]), s);
                for (std::size_t k = 0; k < end - d0; ++k) any |= run[k] == run[k];
            } else {
                for (std::size_t i = d0; i < end; ++i)
                    any |= !std::isnan(in.signal.at(static_cast<std::size_t>(in.signal_rows[i]), s));
            }
            weighted[chunk * n + s] = any;
        }
    }

    double sums[kDayChunk][5];
    for (std::size_t d0 = 0; d0 < in.n_days; d0 += kDayChunk) {
        const std::size_t days = in.n_days - d0 < kDayChunk ? in.n_days - d0 : kDayChunk;
        for (std::size_t k = 0; k < days; ++k)
            for (double &v : sums[k]) v = 0.0;
        const unsigned char *weighted_now = weighted.data() + (d0 / kDayChunk) * n;
        for (std::size_t s = 0; s < n; ++s) {
            double held = holdings[s];
            if (held == 0.0 && !weighted_now[s]) continue;
            for (std::size_t k = 0; k < days; ++k) {
                const std::size_t i = d0 + k;
                const double weight = in.signal.at(static_cast<std::size_t>(in.signal_rows[i]), s);
                if (std::isnan(weight) && held == 0.0) continue;  // adds only zeros
                held = trade_stock(in, buy_factor, sell_factor, i, s, weight, held, sums[k]);
            }
            holdings[s] = held;
        }
        for (std::size_t k = 0; k < days; ++k) {
            const double *sum = sums[k];
            daily_cash[d0 + k] = (((sum[0] + sum[1]) + sum[2]) + sum[3]) + sum[4];
        }
    }
}

}  // namespace

KX_FLOOR_CLONES void vwap_daily_cash(const VwapInputs &in, double *holdings, double *daily_cash) {
    // Computed once as doubles, before they multiply a price.
    const double buy_factor = 1.0 + in.fee;
    const double sell_factor = (1.0 - in.fee) - in.rule_fee;
    const std::size_t n = in.n_stocks;
    for (std::size_t s = 0; s < n; ++s) holdings[s] = 0.0;

    // A stock without weight (NaN) and without holding on a day adds only
    // zeros to the five sums (its coefficients are finite after nan_to_num,
    // and a sum that starts at +0.0 is never -0.0, so adding a zero of
    // either sign leaves it as it is): each day's pass visits, in column
    // order, the stocks that are held or weighted. An infinite dividend
    // breaks that (0 times infinity is NaN); then every day visits every
    // stock.
    const bool visit_all = has_infinity(in.dividend, in.n_days, n);
    if (!visit_all && columns_are_contiguous(in.signal) && columns_are_contiguous(in.close)) {
        trade_by_stock_runs(in, buy_factor, sell_factor, holdings, daily_cash);
        return;
    }
    const WeightedStocks weighted = visit_all ? WeightedStocks{} : weighted_stocks(in);
    std::vector<std::uint32_t> held, next_held, active;

    for (std::size_t i = 0; i < in.n_days; ++i) {
        const std::size_t src = static_cast<std::size_t>(in.signal_rows[i]);
        double sum[5] = {0.0, 0.0, 0.0, 0.0, 0.0};
        auto visit = [&](std::size_t s) {
            const double before = holdings[s];
            holdings[s] = trade_stock(in, buy_factor, sell_factor, i, s, in.signal.at(src, s), before, sum);
        };
        if (visit_all) {
            for (std::size_t s = 0; s < n; ++s) visit(s);
        } else {
            // The stocks held or weighted today, in column order.
            active.clear();
            const std::uint32_t *w = weighted.stocks.data() + weighted.start[i];
            const std::uint32_t *w_end = weighted.stocks.data() + weighted.start[i + 1];
            const std::uint32_t *h = held.data(), *h_end = held.data() + held.size();
            while (w != w_end || h != h_end) {
                std::uint32_t next;
                if (h == h_end || (w != w_end && *w < *h)) {
                    next = *w++;
                } else {
                    next = *h++;
                    if (w != w_end && *w == next) ++w;
                }
                active.push_back(next);
            }
            next_held.clear();
            const std::size_t count = active.size();
            for (std::size_t j = 0; j < count; ++j) {
                // The prices of a stock lie far from the previous stock's:
                // request them a few stocks ahead.
                if (j + kAhead < count) prefetch_cell(in, i, src, active[j + kAhead]);
                const std::size_t stock = active[j];
                visit(stock);
                if (holdings[stock] != 0.0) next_held.push_back(static_cast<std::uint32_t>(stock));
            }
            held.swap(next_held);
        }
        daily_cash[i] = (((sum[0] + sum[1]) + sum[2]) + sum[3]) + sum[4];
    }
}

// ------------------------------------------------ smoothing inside the loop

bool smoothed_rows_with_weight(View2D<double> x, std::size_t rows, std::size_t cols, std::size_t window,
                               bool *has_weight) {
    const std::size_t out_rows = rows - window + 1;
    std::fill_n(has_weight, out_rows, false);
    std::vector<std::size_t> nan_means(out_rows, 0);
    std::size_t missing = out_rows;
    // Column by column (eight columns, one cache line, at a time when the
    // rows are contiguous), until every row has shown a weight: with
    // weights on most dates that takes a few dozen columns.
    const bool by_column = columns_are_contiguous(x);
    const std::size_t block = by_column ? 1 : 8;
    for (std::size_t c0 = 0; c0 < cols && missing > 0; c0 += block) {
        const std::size_t width = std::min(block, cols - c0);
        SmoothedColumn columns[8];
        for (std::size_t j = 0; j < width; ++j) columns[j] = SmoothedColumn(x.at(0, c0 + j));
        for (std::size_t r = 0; r < rows; ++r) {
            const bool emits = r + 1 >= window;
            const std::size_t k = r + 1 - window;
            bool all_steady = true;
            for (std::size_t j = 0; j < width; ++j) {
                const std::size_t c = c0 + j;
                bool nan_mean = false;
                const double m = columns[j].advance(x.at(r, c), r >= window ? &x.at(r - window, c) : nullptr,
                                                    window, emits, nan_mean);
                all_steady = all_steady && columns[j].steady;
                if (!emits) continue;
                nan_means[k] += nan_mean;
                if (m == m && !has_weight[k]) {
                    has_weight[k] = true;
                    --missing;
                }
            }
            if (by_column && all_steady) {
                const std::size_t end = zero_run_end(x, c0, r, rows);
                columns[0].skip_zeros_to(r, end);
                r = end - 1;
            }
        }
    }
    if (missing == 0) return true;
    for (std::size_t k = 0; k < out_rows; ++k)
        if (nan_means[k] == cols) return false;
    return true;
}

namespace {

// One stock's weights smoothed (rows - window + 1 values, NaN where there
// is no signal) into `out`, row after row as pandas' rolling mean takes them
// (see RollingMean), and whether the stock's dividends (`n_days` values,
// `stride` apart) hold an infinity, scanned beside it. Then, from the column
// while it is in cache, each row's summary term (see change) goes to `sink`
// and the count of finite weights is returned.
template <typename Sink>
KX_HOT std::int64_t smooth_stock(View2D<double> x, std::size_t c, std::size_t rows, std::size_t window, double *out,
                                 Sink &sink, const double *dividends, std::ptrdiff_t stride, std::size_t n_days,
                                 bool &infinite) noexcept {
    const double *column = &x.at(0, c);
    const std::ptrdiff_t step = x.row_stride;
    auto weight = [&](std::size_t r) { return smoothing_input(column[static_cast<std::ptrdiff_t>(r) * step]); };
    const auto min_periods = static_cast<std::int64_t>(window);
    RollingMean state;
    state.prev = weight(0);
    std::int64_t finite = 0;
    bool found = false;
    for (std::size_t r = 0; r < rows; ++r) {
        if (r < n_days) found |= std::fabs(dividends[static_cast<std::ptrdiff_t>(r) * stride]) > kMax;
        if (r >= window) state.remove(weight(r - window));
        state.add(weight(r));
        if (r + 1 < window) continue;
        const double m = state.mean(min_periods);
        const double v = (m != 0.0) ? m : kNaN;
        out[r + 1 - window] = v;
    }
    const std::size_t out_rows = rows + 1 - window;
    sink.all_terms(out, out_rows);
    for (std::size_t k = 0; k < out_rows; ++k) finite += std::fabs(out[k]) <= kMax;
    infinite = found;
    return finite;
}

// The summary term of row k >= 1 of smoothed weights `w`: the absolute
// change of the weight, NaN read as 0, from row k - 1.
KX_HOT double change(const double *w, std::size_t k) noexcept {
    return std::fabs(nan_to_num(w[k]) - nan_to_num(w[k - 1]));
}

// Where one stock's trading goes. DirectSink adds each day's five products
// and each summary term straight into the run's sums; StockRecord keeps them
// for the thread that adds the stocks in column order.
struct DirectSink {
    double *sums;
    double *moved;
    KX_HOT void day(std::size_t i, const double *p) noexcept { add_products(sums + 5 * i, p); }
    KX_HOT void move(std::size_t k, double term) noexcept { moved[k] += term; }
    // The summary terms of a stock's `n` smoothed weights `w`: every row's,
    // zeros too (a sum that starts at +0.0 and receives only terms >= +0.0
    // is left as it is by a +0.0), in a loop without branches.
    KX_HOT void all_terms(const double *w, std::size_t n) noexcept {
        for (std::size_t k = 1; k < n; ++k) moved[k] += change(w, k);
    }
};

// The traded days with their products and the non-zero summary terms of a
// few consecutive stocks, in stock order, with the scratch column of a
// stock's smoothed weights. Sized once, before any helper starts, so that
// running stocks never allocates.
struct StockRecord {
    // Apart from what its writer changes on every traded day: the thread
    // that adds the records polls it.
    alignas(64) std::atomic<std::int64_t> done{-1};  // the chunk of stocks whose record this is, once complete
    alignas(64) std::vector<double> smoothed;
    std::vector<std::uint32_t> days, rows;
    std::vector<double> products, terms;
    std::size_t n_days = 0, n_terms = 0;
    std::int64_t finite = 0;

    void size_for(std::size_t out_rows, std::size_t traded_days, std::size_t stocks) {
        smoothed.resize(out_rows);
        days.resize(stocks * traded_days);
        products.resize(5 * stocks * traded_days);
        rows.resize(stocks * out_rows);
        terms.resize(stocks * out_rows);
    }
    void clear() noexcept { n_days = n_terms = 0; }
    KX_HOT void day(std::size_t i, const double *p) noexcept {
        days[n_days] = static_cast<std::uint32_t>(i);
        double *to = &products[5 * n_days];
        for (int j = 0; j < 5; ++j) to[j] = p[j];
        ++n_days;
    }
    KX_HOT void move(std::size_t k, double term) noexcept {
        rows[n_terms] = static_cast<std::uint32_t>(k);
        terms[n_terms] = term;
        ++n_terms;
    }
    // Only the non-zero terms are kept.
    KX_HOT void all_terms(const double *w, std::size_t n) noexcept {
        for (std::size_t k = 1; k < n; ++k) {
            const double t = change(w, k);
            if (t != 0.0) move(k, t);
        }
    }
    // Adds the record, as the stock's place in column order requires.
    void add_to(double *sums, SmoothedSummary &summary) const noexcept {
        DirectSink sink{sums, summary.moved};
        for (std::size_t j = 0; j < n_days; ++j) sink.day(days[j], &products[5 * j]);
        for (std::size_t j = 0; j < n_terms; ++j) sink.move(rows[j], terms[j]);
        summary.finite += finite;
    }
};

// One stock through the run: its weights smoothed into `smoothed` (with
// the summary terms and the count of finite weights, see smooth_stock),
// then its trading towards them day by day, its holdings carried along; each
// traded day's five products go to `sink`. A day on which it neither holds
// shares nor has a weight adds exact zeros and is passed over, unless its
// dividends hold an infinity (0 shares times an infinite dividend is NaN).
template <typename Cells, typename Sink>
KX_HOT std::int64_t run_stock(const Cells &cells, const VwapInputs &in, const SmoothedWeights &w, std::size_t s,
                              double *smoothed, Sink &sink) noexcept {
    const std::size_t out_rows = w.rows - w.window + 1;
    bool every_day = false;
    const std::int64_t finite = smooth_stock(w.raw, s, w.rows, w.window, smoothed, sink, &in.dividend.at(0, s),
                                             in.dividend.row_stride, in.n_days, every_day);
    const double buy_factor = 1.0 + in.fee;
    const double sell_factor = (1.0 - in.fee) - in.rule_fee;
    double held = 0.0;
    for (std::size_t k = 0; k < out_rows; ++k) {
        const std::int64_t day = w.day_of_row[k];
        if (day < 0) continue;
        const double weight = smoothed[k];
        if (weight != weight && held == 0.0 && !every_day) continue;
        const std::size_t i = static_cast<std::size_t>(day);
        double p[5];
        held = trade_products(cell_terms(cells, in, buy_factor, sell_factor, i, weight), held, p);
        sink.day(i, p);
    }
    return finite;
}

template <typename Sink>
KX_FLOOR_CLONES std::int64_t run_stock(const VwapInputs &in, const SmoothedWeights &w, std::size_t s,
                                       double *smoothed, Sink &sink) noexcept {
    if (LineCells::columns_fit(in)) return run_stock(LineCells::column(in, s), in, w, s, smoothed, sink);
    return run_stock(ViewCells{in, s}, in, w, s, smoothed, sink);
}

// The processors this thread may run on (those the process was pinned to).
std::size_t usable_processors() noexcept {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        const int count = CPU_COUNT(&set);
        if (count > 0) return static_cast<std::size_t>(count);
    }
    const unsigned hardware = std::thread::hardware_concurrency();
    return hardware > 0 ? hardware : 1;
}

// Helper threads for a run of `cells` cells: none on small runs, where
// starting them costs more than they save, and at most one per further
// processor the process may use.
std::size_t helper_count(std::size_t cells, std::size_t cap) noexcept {
    if (cells < (std::size_t{1} << 20)) return 0;
    return std::min(usable_processors() - 1, cap);
}

// Column-major weights: stock after stock. Each day's five sums
// (sums[5 * day ..]) must receive the stocks in column order, as a
// day-by-day walk adds them; everything else about a stock depends on no
// other stock. So on large runs helper threads run chunks of consecutive
// stocks ahead, each into a few records of its own, and this thread adds
// the records in stock order, running chunks itself while the next record
// is not complete. Every wait blocks on a condition variable. A helper that
// lost its processor (a loaded machine) holds up no one: when the record
// this thread needs stays incomplete for longer than a chunk takes, this
// thread runs that chunk itself, and the helper's late record is never read.
class StockPool {
public:
    // Stocks a chunk: up to 8, a few hundred microseconds of work on large
    // runs; fewer where the records of every thread would take more than a
    // quarter of the weights' size (a record takes at most about 64 bytes a
    // row per stock).
    static std::size_t chunk_for(std::size_t n_stocks, std::size_t helpers) noexcept {
        const std::size_t records = (helpers + 1) * kPerThread + 1;
        return std::max<std::size_t>(1, std::min<std::size_t>(8, n_stocks / (32 * records)));
    }

    StockPool(const VwapInputs &in, const SmoothedWeights &w, std::size_t helpers)
        : in_(in), w_(w), chunk_(chunk_for(in.n_stocks, helpers)), n_chunks_((in.n_stocks + chunk_ - 1) / chunk_),
          records_((helpers + 1) * kPerThread),
          helpers_(helpers + 1) {
        const std::size_t out_rows = w.rows - w.window + 1;
        for (StockRecord &r : records_) r.size_for(out_rows, in.n_days, chunk_);
        spare_.size_for(out_rows, in.n_days, chunk_);
    }

    void run(double *sums, SmoothedSummary &summary) {
        std::vector<std::thread> threads;
        threads.reserve(helpers_.size() - 1);
        try {
            for (std::size_t t = 1; t < helpers_.size(); ++t) threads.emplace_back([this, t] { help(t); });
        } catch (const std::system_error &) {
            // Fewer helpers, or none: this thread runs the chunks they leave.
        }
        for (std::size_t c = 0; c < n_chunks_; ++c) {
            std::size_t at = find(c);
            while (at == kNone) {
                if (claim_and_run(0) || wait_for(c)) {
                    at = find(c);
                    continue;
                }
                // The chunk's helper is late: run the chunk here.
                timed_run(c, spare_);
                break;
            }
            (at == kNone ? spare_ : records_[at]).add_to(sums, summary);
            consumed_.store(c + 1);
            // The record's helper may be waiting for it to be added.
            if (at != kNone && helpers_[at / kPerThread].waits.load()) wake(helpers_[at / kPerThread].room);
        }
        for (std::size_t t = 1; t < helpers_.size(); ++t) wake(helpers_[t].room);
        for (std::thread &t : threads) t.join();
    }

private:
    static constexpr std::size_t kPerThread = 2;
    static constexpr std::size_t kNone = static_cast<std::size_t>(-1);

    struct alignas(64) Helper {
        std::condition_variable room;  // one of its records has been added
        std::atomic<bool> waits{false};
    };

    void wake(std::condition_variable &cv) {
        { std::lock_guard<std::mutex> lock(mutex_); }
        cv.notify_one();
    }

    // Where the complete record of chunk c is, or kNone.
    std::size_t find(std::size_t c) const noexcept {
        for (std::size_t j = 0; j < records_.size(); ++j)
            if (records_[j].done.load() == static_cast<std::int64_t>(c)) return j;
        return kNone;
    }

    // One of thread t's records that has been added (or never used). As
    // chunks are taken in order, this bounds how far ahead a thread runs.
    StockRecord *free_record(std::size_t t) noexcept {
        const std::int64_t consumed = static_cast<std::int64_t>(consumed_.load());
        for (std::size_t j = t * kPerThread; j < (t + 1) * kPerThread; ++j)
            if (records_[j].done.load() < consumed) return &records_[j];
        return nullptr;
    }

    void run_chunk(std::size_t c, StockRecord &record) noexcept {
        record.clear();
        std::int64_t finite = 0;
        const std::size_t end = std::min(in_.n_stocks, (c + 1) * chunk_);
        for (std::size_t s = c * chunk_; s < end; ++s) finite += run_stock(in_, w_, s, record.smoothed.data(), record);
        record.finite = finite;
    }

    // Thread t takes the next chunk, when it has a free record, and runs it
    // into that record.
    bool claim_and_run(std::size_t t) noexcept {
        StockRecord *record = free_record(t);
        if (!record) return false;
        std::size_t c = next_.load();
        while (c < n_chunks_) {
            if (next_.compare_exchange_weak(c, c + 1)) {
                if (t == 0) {
                    timed_run(c, *record);
                } else {
                    run_chunk(c, *record);
                }
                record->done.store(static_cast<std::int64_t>(c));
                return true;
            }
        }
        return false;
    }

    // This thread's runs, timed: how long it waits for a helper's record
    // before running the chunk itself.
    void timed_run(std::size_t c, StockRecord &record) noexcept {
        const auto start = std::chrono::steady_clock::now();
        run_chunk(c, record);
        own_time_ += std::chrono::steady_clock::now() - start;
        ++own_runs_;
    }

    // Waits until chunk c's record is complete, for at most about twice the
    // time a chunk takes; false when it is not.
    bool wait_for(std::size_t c) {
        using Duration = std::chrono::steady_clock::duration;
        const Duration per_chunk = own_runs_ > 0 ? own_time_ / static_cast<Duration::rep>(own_runs_) : Duration::zero();
        const Duration patience = std::max<Duration>(2 * per_chunk, std::chrono::microseconds(200));
        std::unique_lock<std::mutex> lock(mutex_);
        awaited_.store(static_cast<std::int64_t>(c));
        const bool complete = ready_.wait_for(lock, patience, [&] { return find(c) != kNone; });
        awaited_.store(-1);
        return complete;
    }

    void help(std::size_t t) noexcept {
        Helper &self = helpers_[t];
        while (next_.load() < n_chunks_) {
            if (claim_and_run(t)) {
                const std::int64_t awaited = awaited_.load();
                if (awaited >= 0 && find(static_cast<std::size_t>(awaited)) != kNone) {
                    { std::lock_guard<std::mutex> lock(mutex_); }
                    ready_.notify_one();
                }
                continue;
            }
            std::unique_lock<std::mutex> lock(mutex_);
            self.waits.store(true);
            self.room.wait(lock, [&] { return next_.load() >= n_chunks_ || free_record(t); });
            self.waits.store(false);
        }
    }

    const VwapInputs &in_;
    const SmoothedWeights &w_;
    const std::size_t chunk_, n_chunks_;
    std::vector<StockRecord> records_;  // kPerThread each: this thread's, then each helper's
    StockRecord spare_;                 // a late helper's chunk, run here
    std::vector<Helper> helpers_;       // [0] stands for this thread
    std::atomic<std::size_t> next_{0}, consumed_{0};
    std::chrono::steady_clock::duration own_time_{0};
    std::size_t own_runs_ = 0;
    std::mutex mutex_;
    std::condition_variable ready_;  // the awaited record is complete
    std::atomic<std::int64_t> awaited_{-1};
};

void smoothed_trade_by_stock(const VwapInputs &in, const SmoothedWeights &w, double *sums,
                             SmoothedSummary &summary) {
    const std::size_t out_rows = w.rows - w.window + 1;
    // No more helpers than keep the records within a quarter of the
    // weights' size with one stock a chunk (see StockPool::chunk_for).
    const std::size_t records_fit = in.n_stocks / 32;
    const std::size_t cap = records_fit >= 3 ? std::min<std::size_t>(15, (records_fit - 3) / 2) : 0;
    const std::size_t helpers = helper_count(out_rows * in.n_stocks, cap);
    if (helpers > 0) {
        StockPool(in, w, helpers).run(sums, summary);
        return;
    }
    std::vector<double> smoothed(out_rows);
    DirectSink sink{sums, summary.moved};
    for (std::size_t s = 0; s < in.n_stocks; ++s) summary.finite += run_stock(in, w, s, smoothed.data(), sink);
}



// Day i: the stocks, in column order, that hold shares or have a weight
// (every stock when `every_stock`) trade; the others add exact zeros.
template <typename Cells>
KX_HOT void trade_row(const Cells &cells, const VwapInputs &in, std::size_t /*day*/, const double *today,
                      double *holdings, bool every_stock, double *sum) noexcept {
    const double buy_factor = 1.0 + in.fee;
    const double sell_factor = (1.0 - in.fee) - in.rule_fee;
    for (std::size_t s = 0; s < in.n_stocks; ++s) {
        const double weight = today[s], held = holdings[s];
        if (weight != weight && held == 0.0 && !every_stock) continue;
        holdings[s] = trade_cell(cells, in, buy_factor, sell_factor, s, weight, held, sum);
    }
}

// The smoothing of stocks [a, b) moves one row (r): today[s] receives each
// stock's output, `term` each non-zero summary term of the row's weight
// changes, in stock order, and the count of finite outputs is returned.
// A steady column (see SmoothedColumn) in a zero run is passed over: its
// output is NaN, its summary term +0, and the rows it skipped are counted
// when the run ends.
struct RowSmoothing {
    std::vector<SmoothedColumn> columns;
    std::vector<std::uint32_t> steady_since;
    std::vector<unsigned char> steady;
    std::vector<double> before;
    std::size_t a = 0, b = 0;

    RowSmoothing(View2D<double> x, std::size_t first, std::size_t last)
        : steady_since(last - first, 0), steady(last - first, 0), before(last - first, 0.0), a(first), b(last) {
        columns.reserve(last - first);
        for (std::size_t s = first; s < last; ++s) columns.emplace_back(x.at(0, s));
    }

    template <typename Term>
    KX_HOT std::int64_t advance(View2D<double> x, std::size_t r, std::size_t window, double *today, Term &&term) {
        const bool emits = r + 1 >= window;
        std::int64_t finite = 0;
        for (std::size_t s = a; s < b; ++s) {
            const std::size_t j = s - a;
            const double added = x.at(r, s);
            if (steady[j]) {
                if (is_plus_zero(smoothing_input(added))) {
                    today[s] = kNaN;
                    continue;
                }
                columns[j].skip_zeros_to(steady_since[j], r);
            }
            bool nan_mean = false;
            SmoothedColumn &column = columns[j];
            const double m = column.advance(added, r >= window ? &x.at(r - window, s) : nullptr, window, emits,
                                            nan_mean);
            steady[j] = column.steady;
            steady_since[j] = static_cast<std::uint32_t>(r);
            if (!emits) continue;
            today[s] = m;
            finite += std::fabs(m) <= kMax;
            const double now = nan_to_num(m);
            const double change = std::fabs(now - before[j]);
            if (change != 0.0) term(change);
            before[j] = now;
        }
        return finite;
    }
};

// Row-major weights: date after date. Every stock's smoothing moves one row,
// then the day trades, the stocks in column order. Helper threads, each
// owning a range of stocks, smooth rows ahead into a ring of row buffers.
struct RowSlot {
    std::vector<double> today;
    std::vector<std::vector<double>> terms;  // per helper
    std::vector<std::int64_t> finite;        // per helper
    std::vector<unsigned char> infinite;     // per helper: an infinite dividend on the row's day
};

KX_FLOOR_CLONES void smooth_row_part(RowSmoothing &part, const VwapInputs &in, const SmoothedWeights &w,
                                     std::size_t r, RowSlot &slot, std::size_t h) {
    std::vector<double> &terms = slot.terms[h];
    terms.clear();
    slot.finite[h] = part.advance(w.raw, r, w.window, slot.today.data(), [&](double t) { terms.push_back(t); });
    bool infinite = false;
    if (r + 1 >= w.window && w.day_of_row[r + 1 - w.window] >= 0) {
        const std::size_t i = static_cast<std::size_t>(w.day_of_row[r + 1 - w.window]);
        for (std::size_t s = part.a; s < part.b; ++s) infinite |= std::fabs(in.dividend.at(i, s)) > kMax;
    }
    slot.infinite[h] = infinite;
}

KX_FLOOR_CLONES void trade_day(const VwapInputs &in, std::size_t i, const double *today, double *holdings,
                               bool every_stock, double *sums) noexcept {
    if (LineCells::rows_fit(in)) {
        trade_row(LineCells::row(in, i), in, i, today, holdings, every_stock, sums + 5 * i);
    } else {
        trade_row(DayCells{in, i}, in, i, today, holdings, every_stock, sums + 5 * i);
    }
}

void smoothed_trade_by_day(const VwapInputs &in, const SmoothedWeights &w, double *sums,
                           SmoothedSummary &summary) {
    const std::size_t rows = w.rows, window = w.window, n = in.n_stocks;
    // Waking a thread costs more than a row: a helper that waited is woken
    // when several rows are free, and this thread, when it waits, waits for
    // several rows.
    constexpr std::size_t kSlots = 32, kBatch = 8;
    // This thread smooths the last part itself, between its trading days.
    const std::size_t helpers = n >= 512 ? helper_count(rows * n, 3) : 0;
    const std::size_t n_parts = helpers + 1;
    std::vector<RowSmoothing> parts;
    for (std::size_t h = 0; h < n_parts; ++h) parts.emplace_back(w.raw, n * h / n_parts, n * (h + 1) / n_parts);
    std::vector<RowSlot> slots(helpers > 0 ? kSlots : 1);
    for (RowSlot &slot : slots) {
        slot.today.assign(n, kNaN);
        slot.terms.resize(n_parts);
        // Room for every term, so that a helper never allocates.
        for (std::size_t h = 0; h < n_parts; ++h) slot.terms[h].reserve(parts[h].b - parts[h].a);
        slot.finite.assign(n_parts, 0);
        slot.infinite.assign(n_parts, 0);
    }
    std::vector<double> holdings(n, 0.0);
    std::vector<std::atomic<std::size_t>> progress(n_parts);
    for (auto &p : progress) p.store(0);
    std::atomic<std::size_t> consumed{0};
    // Every wait blocks: a helper waits for a free row buffer, this thread
    // for a helper's part of the next row.
    std::mutex mutex;
    std::condition_variable room, ready;
    std::atomic<int> helpers_wait{0};
    std::atomic<std::size_t> awaited{0};  // the progress this thread waits for (0: none)
    auto help = [&](std::size_t h) noexcept {
        for (std::size_t r = 0; r < rows; ++r) {
            if (r >= consumed.load() + kSlots) {
                std::unique_lock<std::mutex> lock(mutex);
                helpers_wait.fetch_add(1);
                room.wait(lock, [&] { return r < consumed.load() + kSlots; });
                helpers_wait.fetch_sub(1);
            }
            smooth_row_part(parts[h], in, w, r, slots[r % kSlots], h);
            progress[h].store(r + 1);
            const std::size_t target = awaited.load();
            if (target > 0 && r + 1 >= target) {
                { std::lock_guard<std::mutex> lock(mutex); }
                ready.notify_one();
            }
        }
    };
    std::vector<std::thread> threads;
    threads.reserve(helpers);
    try {
        for (std::size_t h = 0; h < helpers; ++h) threads.emplace_back(help, h);
    } catch (const std::system_error &) {
        // The threads started go on; this thread does the parts of those
        // that did not start.
    }
    for (std::size_t r = 0; r < rows; ++r) {
        RowSlot &slot = slots[r % slots.size()];
        for (std::size_t h = threads.size(); h < n_parts; ++h) smooth_row_part(parts[h], in, w, r, slot, h);
        for (std::size_t h = 0; h < threads.size(); ++h) {
            if (progress[h].load() > r) continue;
            const std::size_t target = std::min(rows, r + kBatch);
            std::unique_lock<std::mutex> lock(mutex);
            awaited.store(target);
            ready.wait(lock, [&] { return progress[h].load() >= target; });
            awaited.store(0);
        }
        if (r + 1 >= window) {
            const std::size_t k = r + 1 - window;
            double moved = 0.0;
            bool every_stock = false;
            for (std::size_t h = 0; h < n_parts; ++h) {
                summary.finite += slot.finite[h];
                for (double t : slot.terms[h]) moved += t;
                every_stock = every_stock || slot.infinite[h];
            }
            if (k > 0) summary.moved[k] = moved;
            // 0 shares times an infinite dividend is NaN: then every stock
            // trades.
            if (w.day_of_row[k] >= 0) {
                const std::size_t i = static_cast<std::size_t>(w.day_of_row[k]);
                trade_day(in, i, slot.today.data(), holdings.data(), every_stock, sums);
            }
        }
        consumed.store(r + 1);
        // A waiting helper has a full ring ahead of this thread.
        if (((r + 1) % kBatch == 0 || r + 1 == rows) && helpers_wait.load() > 0) {
            { std::lock_guard<std::mutex> lock(mutex); }
            room.notify_all();
        }
    }
    for (std::thread &t : threads) t.join();
}


}  // namespace

void smoothed_vwap_daily_cash(const VwapInputs &in, const SmoothedWeights &w, double *daily_cash,
                              SmoothedSummary &summary) {
    const std::size_t out_rows = w.rows - w.window + 1;
    std::fill_n(summary.moved, out_rows, 0.0);
    summary.finite = 0;
    std::vector<double> sums(5 * in.n_days, 0.0);
    if (columns_are_contiguous(w.raw)) {
        smoothed_trade_by_stock(in, w, sums.data(), summary);
    } else {
        smoothed_trade_by_day(in, w, sums.data(), summary);
    }
    for (std::size_t i = 0; i < in.n_days; ++i) {
        const double *sum = &sums[5 * i];
        daily_cash[i] = (((sum[0] + sum[1]) + sum[2]) + sum[3]) + sum[4];
    }
}

void holding_and_turnover(View2D<double> w, std::size_t rows, std::size_t cols, double *holding_count,
                          double *turnover) {
    std::int64_t finite = 0;
    std::vector<double> moved(rows, 0.0);
    if (w.row_stride == 1) {
        // Each row's sum still takes the columns in order; written over
        // plain pointers so that the compiler can work on several rows at once.
        for (std::size_t c = 0; c < cols; ++c) {
            const double *column = &w.at(0, c);
            for (std::size_t r = 0; r < rows; ++r) finite += std::fabs(column[r]) <= kMax;
            for (std::size_t r = 1; r < rows; ++r)
                moved[r] += std::fabs(nan_to_num(column[r]) - nan_to_num(column[r - 1]));
        }
    } else if (columns_are_contiguous(w)) {
        for (std::size_t c = 0; c < cols; ++c) {
            double before = 0.0;
            for (std::size_t r = 0; r < rows; ++r) {
                const double v = w.at(r, c);
                if (std::isfinite(v)) ++finite;
                const double now = nan_to_num(v);
                if (r > 0) moved[r] += std::fabs(now - before);
                before = now;
            }
        }
    } else {
        for (std::size_t r = 0; r < rows; ++r) {
            double sum = 0.0;
            for (std::size_t c = 0; c < cols; ++c) {
                const double v = w.at(r, c);
                if (std::isfinite(v)) ++finite;
                if (r > 0) sum += std::fabs(nan_to_num(v) - nan_to_num(w.at(r - 1, c)));
            }
            moved[r] = sum;
        }
    }
    finish_holding_and_turnover(finite, moved.data(), rows, holding_count, turnover);
}

void finish_holding_and_turnover(std::int64_t finite, const double *moved, std::size_t rows, double *holding_count,
                                 double *turnover) noexcept {
    *holding_count = static_cast<double>(finite) / static_cast<double>(rows);
    if (rows < 2) {
        *turnover = kNaN;
        return;
    }
    double total = 0.0;
    for (std::size_t r = 1; r < rows; ++r) total += moved[r];
    *turnover = (total / static_cast<double>(rows - 1)) / 2.0;
}

}  // namespace kx::core
