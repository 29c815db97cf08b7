// Rolling share of positive values, the win-rate line of the dashboard.
#pragma once

#include <cstddef>

namespace kx::core {

// out[i] = share of the `window` values ending at row i that are > 0.
// A window that is not yet full, or holds a NaN or an infinity, gives NaN:
// like pandas' rolling windows, a non-finite value is a missing observation
// and the window lacks its full count. `stride` is in elements, so a column
// view of a larger array can be read in place.
void rolling_positive_share(const double *values, std::size_t n, std::ptrdiff_t stride,
                            std::size_t window, double *out) noexcept;

}  // namespace kx::core
