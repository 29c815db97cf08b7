// Kernels of the prepared-data builder over raw float64 matrices.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kx::core {

// out[i] = 1.0 where values[i] is finite and not zero, NaN elsewhere.
void membership_mask(const double *values, std::size_t count, double *out) noexcept;

// Per row i of a rows x cols matrix of open prices: the forward return
// open[i + 2] / open[i + 1] - 1 (infinities become NaN), ranked across the
// row in ascending order from 1, equal values sharing the mean of their
// ranks, NaN staying NaN. The last two rows are all NaN. Element (i, c) of
// `open` lies at open[i * row_stride + c * col_stride] (strides in elements,
// so that a column-major matrix is read in place); `out` is row-major, holds
// rows * cols values and must not overlap `open`. Rows are ranked in
// parallel on the shared worker pool.
void forward_return_rank(const double *open, std::size_t rows, std::size_t cols, std::ptrdiff_t row_stride,
                         std::ptrdiff_t col_stride, double *out);

// A dense rows x cols float64 matrix: element (i, c) at data[i * row_stride +
// c * col_stride] (strides in elements).
struct Grid {
    const double *data = nullptr;
    std::ptrdiff_t row_stride = 0, col_stride = 0;
    double at(std::size_t i, std::size_t c) const {
        return data[static_cast<std::ptrdiff_t>(i) * row_stride + static_cast<std::ptrdiff_t>(c) * col_stride];
    }
};

// An output matrix of the same kind, written in place.
template <typename T>
struct OutGrid {
    T *data = nullptr;
    std::ptrdiff_t row_stride = 0, col_stride = 0;
    T &at(std::size_t i, std::size_t c) const {
        return data[static_cast<std::ptrdiff_t>(i) * row_stride + static_cast<std::ptrdiff_t>(c) * col_stride];
    }
};

// The element-wise base matrices of a build whose inputs all lie on the
// labels of the close matrix, computed in one pass over the cells. An output
// whose data pointer is null is skipped (its inputs need not be given).
//   valid      = close * 0 + 1                      (1.0 where the close is finite)
//   prev_close = close of the row before (NaN in the first row)
//   split      = split_coef / 10 * valid            on the rows where split_row[i] >= 0,
//                written to row split_row[i]
//   dividend   = dividend / 10 * 0.9 + (valid - 1)  likewise with dividend_row
//   can_buy    = !(limit_up == buy) && !(suspended == 1)
//   cant_sell  = (limit_down == sell) || (suspended == 1)
// The arithmetic runs in the order written, so results equal the same steps
// done one whole matrix at a time.
struct BaseMatrixInputs {
    std::size_t rows = 0, cols = 0;
    Grid close, split_coef, dividend, limit_up, buy, limit_down, sell, suspended;
    const std::int64_t *split_row = nullptr, *dividend_row = nullptr;
};
struct BaseMatrixOutputs {
    OutGrid<double> valid, prev_close, split, dividend;
    OutGrid<bool> can_buy, cant_sell;
};
void base_matrices(const BaseMatrixInputs &in, const BaseMatrixOutputs &out);

// "YYYYMMDD" date text as the pieces of an Arrow string array. `stamps`
// holds `count_stamps` timestamps counted in `ticks_per_day` ticks a day from
// 1970-01-01, INT64_MIN standing for a missing time. Row i of the result is
// the text of stamps[codes[i]] (of stamps[i] when `codes` is null), missing
// where the code is negative or the stamp is missing. Writes `validity`
// ((n + 7) / 8 bytes, bit i set for a present row), `offsets` (n + 1 values)
// and `data` (8 bytes per present row, at most n * 8); returns the number of
// missing rows, or -1 when a year lies outside 1000..9999 (nothing usable is
// written then).
std::int64_t yyyymmdd_texts(const std::int64_t *stamps, std::size_t count_stamps, std::int64_t ticks_per_day,
                            const std::int64_t *codes, std::size_t n, std::uint8_t *validity, std::int64_t *offsets,
                            char *data);

// Run task(0) .. task(count - 1) on a fixed pool of worker threads (sized by
// the hardware's concurrency, started on first use) and the calling thread;
// returns when all have run. Tasks must not throw. A call made while the pool
// is busy with another caller's tasks runs its tasks on the calling thread.
void parallel_for(std::size_t count, void (*task)(void *context, std::size_t index), void *context);

template <typename F>
void parallel_for(std::size_t count, F &task) {
    parallel_for(
        count, [](void *context, std::size_t index) { (*static_cast<F *>(context))(index); },
        const_cast<void *>(static_cast<const void *>(&task)));
}

}  // namespace kx::core
