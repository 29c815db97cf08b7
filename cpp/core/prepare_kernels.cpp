#include "prepare_kernels.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>
#include <vector>

namespace kx::core {

namespace {
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
}

void membership_mask(const double *values, std::size_t count, double *out) noexcept {
    for (std::size_t i = 0; i < count; ++i) {
        const double v = values[i];
        out[i] = (std::isfinite(v) && v != 0.0) ? 1.0 : kNaN;
    }
}

void forward_return_rank(const double *open, std::size_t rows, std::size_t cols, double *out) {
    std::vector<std::pair<double, std::size_t>> present;
    present.reserve(cols);
    for (std::size_t i = 0; i < rows; ++i) {
        double *row_out = out + i * cols;
        if (i + 2 >= rows) {
            std::fill(row_out, row_out + cols, kNaN);
            continue;
        }
        const double *next = open + (i + 1) * cols;
        const double *after = open + (i + 2) * cols;
        present.clear();
        for (std::size_t c = 0; c < cols; ++c) {
            double r = after[c] / next[c] - 1.0;
            row_out[c] = kNaN;
            if (std::isfinite(r)) present.emplace_back(r, c);
        }
        // Stable order of equal values is irrelevant: ties share one rank.
        std::sort(present.begin(), present.end(),
                  [](const auto &a, const auto &b) { return a.first < b.first; });
        std::size_t start = 0;
        const std::size_t n = present.size();
        while (start < n) {
            std::size_t end = start + 1;
            while (end < n && present[end].first == present[start].first) ++end;
            // Ranks start + 1 .. end share their mean.
            const double rank = (static_cast<double>(start + 1) + static_cast<double>(end)) / 2.0;
            for (std::size_t k = start; k < end; ++k) row_out[present[k].second] = rank;
            start = end;
        }
    }
}

}  // namespace kx::core
