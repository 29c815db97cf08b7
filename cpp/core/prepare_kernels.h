// Kernels of the prepared-data builder over raw row-major float64 matrices.
#pragma once

#include <cstddef>

namespace kx::core {

// out[i] = 1.0 where values[i] is finite and not zero, NaN elsewhere.
void membership_mask(const double *values, std::size_t count, double *out) noexcept;

// Per row i of a rows x cols matrix of open prices: the forward return
// open[i + 2] / open[i + 1] - 1 (infinities become NaN), ranked across the
// row in ascending order from 1, equal values sharing the mean of their
// ranks, NaN staying NaN. The last two rows are all NaN. Element (i, c) of
// `open` lies at open[i * row_stride + c * col_stride] (strides in elements,
// so that a column-major matrix is read in place); `out` is row-major, holds
// rows * cols values and must not overlap `open`.
void forward_return_rank(const double *open, std::size_t rows, std::size_t cols, std::ptrdiff_t row_stride,
                         std::ptrdiff_t col_stride, double *out);

}  // namespace kx::core
