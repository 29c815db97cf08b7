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

void forward_return_rank(const double *open, std::size_t rows, std::size_t cols, std::ptrdiff_t row_stride,
                         std::ptrdiff_t col_stride, double *out) {
    const std::size_t ranked = rows >= 2 ? rows - 2 : 0;
    std::fill(out + ranked * cols, out + rows * cols, kNaN);

    // The forward returns first, in square tiles, so that a column-major
    // input is read along its columns while the row-major output is written
    // along its rows.
    constexpr std::size_t kTile = 64;
    for (std::size_t i0 = 0; i0 < ranked; i0 += kTile) {
        const std::size_t i1 = std::min(ranked, i0 + kTile);
        for (std::size_t c0 = 0; c0 < cols; c0 += kTile) {
            const std::size_t c1 = std::min(cols, c0 + kTile);
            for (std::size_t c = c0; c < c1; ++c) {
                const double *column = open + static_cast<std::ptrdiff_t>(c) * col_stride;
                for (std::size_t i = i0; i < i1; ++i) {
                    const double next = column[static_cast<std::ptrdiff_t>(i + 1) * row_stride];
                    const double after = column[static_cast<std::ptrdiff_t>(i + 2) * row_stride];
                    out[i * cols + c] = after / next - 1.0;
                }
            }
        }
    }

    // Then the rank of each row, in place.
    std::vector<std::pair<double, std::size_t>> present;
    present.reserve(cols);
    for (std::size_t i = 0; i < ranked; ++i) {
        double *row = out + i * cols;
        present.clear();
        for (std::size_t c = 0; c < cols; ++c) {
            if (std::isfinite(row[c])) present.emplace_back(row[c], c);
            row[c] = kNaN;
        }
        std::sort(present.begin(), present.end(),
                  [](const auto &a, const auto &b) { return a.first < b.first; });
        const std::size_t n = present.size();
        std::size_t start = 0;
        while (start < n) {
            std::size_t end = start + 1;
            while (end < n && present[end].first == present[start].first) ++end;
            // Ranks start + 1 .. end share their mean.
            const double rank = (static_cast<double>(start + 1) + static_cast<double>(end)) / 2.0;
            for (std::size_t k = start; k < end; ++k) row[present[k].second] = rank;
            start = end;
        }
    }
}

}  // namespace kx::core
