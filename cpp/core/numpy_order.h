// Sums and the Sharpe ratio in NumPy's order of operations, so that figures
// computed here on raw arrays equal those of NumPy bit for bit.
#pragma once

#include <cstddef>

namespace kx::core {

// np.add.reduce of `n` contiguous doubles: NumPy's pairwise summation
// (blocks of up to 128 values summed with 8 accumulators, larger runs split
// in two) added to the reduction's identity 0.0.
double numpy_sum(const double *x, std::size_t n) noexcept;

// The annualised Sharpe ratio of the package's safe_sharpe over the values
// that are not NaN: mean / std(ddof=1) * sqrt(periods), NaN for fewer than
// two values, all values equal, or a mean or deviation that is not finite
// or a deviation of 0. `scratch` holds `n` doubles.
double sharpe_ratio(const double *x, std::size_t n, double periods, double *scratch) noexcept;

}  // namespace kx::core
