/*
 * Sums doubles in NumPy's pairwise order and builds a mean over sample deviation ratio on those
 * sums. The grouping of the additions is part of the result, because floating-point addition is
 * not associative.
 */
#include "numpy_order.h"

#include <cmath>
#include <limits>

namespace kx::core {

namespace {

double pairwise_sum(const double *a, std::size_t n) noexcept {
    if (n < 8) {
        double res = 0.0;
        for (std::size_t i = 0; i < n; ++i) res += a[i];
        return res;
    }
    if (n <= 128) {
        double r[8];
        for (int j = 0; j < 8; ++j) r[j] = a[j];
        std::size_t i = 8;
        for (; i < n - (n % 8); i += 8)
            for (int j = 0; j < 8; ++j) r[j] += a[i + j];
        double res = ((r[0] + r[1]) + (r[2] + r[3])) + ((r[4] + r[5]) + (r[6] + r[7]));
        for (; i < n; ++i) res += a[i];
        return res;
    }
    std::size_t half = n / 2;
    // Keeps the left part a multiple of 8: n = 200 splits into 96 and 104.
    half -= half % 8;
    return pairwise_sum(a, half) + pairwise_sum(a + half, n - half);
}

}  // namespace

// Adding 0.0 turns a sum of -0.0 into +0.0.
double numpy_sum(const double *x, std::size_t n) noexcept { return 0.0 + pairwise_sum(x, n); }

// `scratch` needs room for every non-NaN value, up to n; it holds those values first, then their
// squared deviations.
double sharpe_ratio(const double *x, std::size_t n, double periods, double *scratch) noexcept {
    constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    std::size_t m = 0;
    for (std::size_t i = 0; i < n; ++i)
        if (!std::isnan(x[i])) scratch[m++] = x[i];
    if (m < 2) return nan;
    double low = scratch[0], high = scratch[0];
    for (std::size_t i = 1; i < m; ++i) {
        low = scratch[i] < low ? scratch[i] : low;
        high = scratch[i] > high ? scratch[i] : high;
    }
    // Tested on the values themselves, since a rounded mean could leave equal values a tiny
    // nonzero deviation and so a huge ratio.
    if (low == high) return nan;
    const double mean = numpy_sum(scratch, m) / static_cast<double>(m);
    for (std::size_t i = 0; i < m; ++i) {
        const double deviation = scratch[i] - mean;
        scratch[i] = deviation * deviation;
    }
    const double std_dev = std::sqrt(numpy_sum(scratch, m) / static_cast<double>(m - 1));
    if (!(std::isfinite(mean) && std::isfinite(std_dev)) || std_dev == 0.0) return nan;
    return mean / std_dev * std::sqrt(periods);
}

}  // namespace kx::core
