#include "engine_kernels.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

// The daily loop rounds every target down; where the processor has SSE4.1
// that is one instruction (the same exact rounding), so the loop is built
// twice and the dynamic loader picks the version the processor runs.
#if defined(__GNUC__) && defined(__x86_64__) && !defined(__clang__)
#define KX_FLOOR_CLONES __attribute__((target_clones("sse4.1", "default")))
#else
#define KX_FLOOR_CLONES
#endif

namespace kx::core {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kMax = std::numeric_limits<double>::max();


// numpy.nan_to_num with nan=0.0.
inline double nan_to_num(double v) noexcept {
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

    void add(double v) noexcept {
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

    void remove(double v) noexcept {
        if (std::isnan(v)) return;
        --nobs;
        double y = -v - comp_remove;
        double t = sum + y;
        comp_remove = t - sum - y;
        sum = t;
        if (std::signbit(v)) --neg_ct;
    }

    double mean(std::int64_t min_periods) const noexcept {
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
inline double smoothing_input(double v) noexcept {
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
        for (std::size_t r = 0; r < rows; ++r)
            for (std::size_t c = 0; c < cols; ++c) out[c] = out[c] || !std::isnan(x.at(r, c));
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

inline bool is_plus_zero(double v) noexcept { return v == 0.0 && !std::signbit(v); }

// The first row from `from` on (or `rows`) of a contiguous column whose value
// is not +0.0 after fillna: neither NaN nor +0.0. Four rows are tested at a
// time, without a branch between them.
inline std::size_t zero_run_end(const double *column, std::size_t from, std::size_t rows) noexcept {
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

    // Row r of the column; writes the mean of rows r - window + 1 .. r
    // (zero as NaN) once r + 1 >= window and counts a NaN mean.
    inline void step(View2D<double> x, std::size_t c, std::size_t r, std::size_t window, double *out_at,
                     std::size_t *nan_mean) noexcept {
        const double added = smoothing_input(x.at(r, c));
        if (steady) {
            if (is_plus_zero(added)) {
                ++state.same_run;
                ++zero_run;
                *out_at = kNaN;
                return;
            }
            steady = false;
        }
        zero_run = is_plus_zero(added) ? zero_run + 1 : 0;
        const double sum = state.sum, comp_add = state.comp_add, comp_remove = state.comp_remove;
        if (r >= window) state.remove(smoothing_input(x.at(r - window, c)));
        state.add(added);
        if (r + 1 < window) return;
        const double m = state.mean(static_cast<std::int64_t>(window));
        if (std::isnan(m)) ++*nan_mean;
        *out_at = (m != 0.0) ? m : kNaN;
        steady = zero_run > window && state.sum == sum && state.comp_add == comp_add &&
                 state.comp_remove == comp_remove;
    }
};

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
            SmoothedColumn column;
            column.state.prev = smoothing_input(x.at(0, c));
            double *column_out = out + c * out_col_stride;
            double before = 0.0;
            for (std::size_t r = 0; r < rows; ++r) {
                const std::size_t k = out_row(r);
                double *at = k < out_rows ? column_out + k * out_row_stride : &discard[c];
                column.step(x, c, r, window, at, &nan_means[k]);
                if (Summarize && k < out_rows) summarize(*summary, k, *at, before);
                if (!column.steady) continue;
                // Down a column the rest of the zero run is found at once.
                std::size_t end = r + 1;
                if (x.row_stride == 1) {
                    end = zero_run_end(&x.at(0, c), end, rows);
                } else {
                    while (end < rows && is_plus_zero(smoothing_input(x.at(end, c)))) ++end;
                }
                // Written by column, the output rows are adjacent.
                std::fill_n(column_out + (r + 2 - window), end - (r + 1), kNaN);
                // Of the run's NaN outputs only the first can move the
                // weight; the others add +0 to sums that are never -0.
                if (Summarize && end > r + 1) summarize(*summary, r + 2 - window, kNaN, before);
                column.state.same_run += static_cast<std::int64_t>(end - (r + 1));
                column.zero_run += end - (r + 1);
                r = end - 1;
            }
        }
    } else {
        std::vector<SmoothedColumn> columns(cols);
        std::vector<double> before(cols, 0.0);
        for (std::size_t c = 0; c < cols; ++c) columns[c].state.prev = smoothing_input(x.at(0, c));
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

// One stock on one day of the daily loop. Returns the new holding and adds
// the stock's five products to the day's sums.
inline double trade_stock(const VwapInputs &in, double buy_factor, double sell_factor, std::size_t i,
                          std::size_t s, double weight, double held, double *sum) noexcept {
    // Whole-lot target sized on the fixed capital.
    const double prev = in.prev_close.at(i, s);
    const double raw_target = (in.total_money * weight) / (prev * in.lot_size);
    // Conditions are combined without short-circuits: the outcomes vary
    // from stock to stock and would be mispredicted as branches.
    const bool valid = std::isfinite(weight) & std::isfinite(prev) & (prev > 0);
    const double target = valid ? std::floor(raw_target) * in.lot_size : 0.0;

    const double diff = target - held;
    const bool buy = (diff > 0) & in.can_buy.at(i, s);
    const bool sale = (diff < 0) & !in.cant_sell.at(i, s);
    const double real_buy = buy ? diff : 0.0;
    const double sell = sale ? -diff : 0.0;
    const double hold = held - sell;

    const double close_now = in.close.at(i, s);
    const double split_raw = in.split.at(i, s);
    const double split_eff = std::isnan(split_raw) ? 1.0 : split_raw;
    const double dividend_raw = in.dividend.at(i, s);
    const double dividend_eff = std::isnan(dividend_raw) ? 0.0 : dividend_raw;
    const double buy_coeff = nan_to_num(close_now - in.buy_price.at(i, s) * buy_factor);
    const double hold_coeff = nan_to_num(split_eff * close_now - prev);
    const double sell_coeff = nan_to_num(split_eff * in.sell_price.at(i, s) * sell_factor - prev);

    sum[0] += real_buy * buy_coeff;
    sum[1] += hold * hold_coeff;
    sum[2] += hold * dividend_eff;
    sum[3] += sell * sell_coeff;
    sum[4] += sell * dividend_eff;
    return hold + real_buy;
}

constexpr std::size_t kAhead = 8;

inline void prefetch_cell(const VwapInputs &in, std::size_t i, std::size_t src, std::size_t s) noexcept {
    __builtin_prefetch(&in.signal.at(src, s));
    __builtin_prefetch(&in.prev_close.at(i, s));
    __builtin_prefetch(&in.close.at(i, s));
    __builtin_prefetch(&in.buy_price.at(i, s));
    __builtin_prefetch(&in.sell_price.at(i, s));
    __builtin_prefetch(&in.split.at(i, s));
    __builtin_prefetch(&in.dividend.at(i, s));
    __builtin_prefetch(&in.can_buy.at(i, s));
    __builtin_prefetch(&in.cant_sell.at(i, s));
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
