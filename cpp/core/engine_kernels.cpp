#include "engine_kernels.h"

#include <cmath>
#include <limits>
#include <vector>

namespace kx::core {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kMax = std::numeric_limits<double>::max();

// Column-major data is walked column by column, row-major data row by row;
// the results do not depend on the walk.
template <typename T>
bool columns_are_contiguous(const View2D<T> &x) noexcept {
    std::ptrdiff_t rs = x.row_stride < 0 ? -x.row_stride : x.row_stride;
    std::ptrdiff_t cs = x.col_stride < 0 ? -x.col_stride : x.col_stride;
    return rs <= cs;
}

// numpy.nan_to_num with nan=0.0.
inline double nan_to_num(double v) noexcept {
    if (std::isnan(v)) return 0.0;
    if (std::isinf(v)) return v > 0 ? kMax : -kMax;
    return v;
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

void smooth_weights(View2D<double> x, std::size_t rows, std::size_t cols, std::size_t window,
                    double *out, bool *row_has_value) noexcept {
    const std::size_t out_rows = rows - window + 1;
    const auto min_periods = static_cast<std::int64_t>(window);
    for (std::size_t k = 0; k < out_rows; ++k) row_has_value[k] = false;

    // Columns are independent; walking a group of them row by row keeps
    // several compensated sums in flight at once.
    constexpr std::size_t kGroup = 8;
    RollingMean states[kGroup];
    for (std::size_t c0 = 0; c0 < cols; c0 += kGroup) {
        const std::size_t group = cols - c0 < kGroup ? cols - c0 : kGroup;
        for (std::size_t g = 0; g < group; ++g) {
            states[g] = RollingMean{};
            states[g].prev = smoothing_input(x.at(0, c0 + g));
        }
        for (std::size_t r = 0; r < rows; ++r) {
            for (std::size_t g = 0; g < group; ++g) {
                RollingMean &state = states[g];
                if (r >= window) state.remove(smoothing_input(x.at(r - window, c0 + g)));
                state.add(smoothing_input(x.at(r, c0 + g)));
            }
            if (r + 1 < window) continue;
            const std::size_t k = r + 1 - window;
            for (std::size_t g = 0; g < group; ++g) {
                const double m = states[g].mean(min_periods);
                if (!std::isnan(m)) row_has_value[k] = true;
                out[(c0 + g) * out_rows + k] = (m != 0.0) ? m : kNaN;
            }
        }
    }
}

namespace {

bool has_infinity(View2D<double> x, std::size_t rows, std::size_t cols) noexcept {
    bool found = false;
    if (columns_are_contiguous(x)) {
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
    const bool valid = std::isfinite(weight) && std::isfinite(prev) && prev > 0;
    const double target = valid ? std::floor(raw_target) * in.lot_size : 0.0;

    const double diff = target - held;
    const double real_buy = (diff > 0 && in.can_buy.at(i, s)) ? diff : 0.0;
    const double sell = (diff < 0 && !in.cant_sell.at(i, s)) ? -diff : 0.0;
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

}  // namespace

void vwap_daily_cash(const VwapInputs &in, double *holdings, double *daily_cash) {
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
    const WeightedStocks weighted = visit_all ? WeightedStocks{} : weighted_stocks(in);
    std::vector<std::uint32_t> held, next_held;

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
            next_held.clear();
            const std::uint32_t *w = weighted.stocks.data() + weighted.start[i];
            const std::uint32_t *w_end = weighted.stocks.data() + weighted.start[i + 1];
            std::size_t h = 0;
            while (true) {
                std::size_t next = n;
                if (w != w_end) next = *w;
                if (h < held.size() && held[h] < next) next = held[h];
                if (next == n) break;
                visit(next);
                if (holdings[next] != 0.0) next_held.push_back(static_cast<std::uint32_t>(next));
                if (w != w_end && *w == next) ++w;
                if (h < held.size() && held[h] == next) ++h;
            }
            held.swap(next_held);
        }
        daily_cash[i] = (((sum[0] + sum[1]) + sum[2]) + sum[3]) + sum[4];
    }
}

void holding_and_turnover(View2D<double> w, std::size_t rows, std::size_t cols, double *holding_count,
                          double *turnover) noexcept {
    std::int64_t finite = 0;
    std::vector<double> moved(rows, 0.0);
    if (columns_are_contiguous(w)) {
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
