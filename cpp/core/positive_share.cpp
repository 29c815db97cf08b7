/*
 * Slides the window along with two running counts, of positive and of non-finite values, so the
 * work per row does not grow with `window`.
 */
#include "positive_share.h"

#include <cmath>
#include <limits>

namespace kx::core {

void rolling_positive_share(const double *values, std::size_t n, std::ptrdiff_t stride,
                            std::size_t window, double *out) noexcept {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    if (window == 0) {
        for (std::size_t i = 0; i < n; ++i) out[i] = nan;
        return;
    }
    std::size_t positives = 0, missing = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const double v = values[static_cast<std::ptrdiff_t>(i) * stride];
        if (!std::isfinite(v)) ++missing;
        else if (v > 0.0) ++positives;
        // The leaving value is classified just as it was on entry; otherwise the unsigned counts
        // would drift or wrap.
        if (i >= window) {
            const double old = values[static_cast<std::ptrdiff_t>(i - window) * stride];
            if (!std::isfinite(old)) --missing;
            else if (old > 0.0) --positives;
        }
        // With window 3, values 1, 0, 2 give 2/3 at row 2.
        if (i + 1 < window || missing > 0) out[i] = nan;
        else out[i] = static_cast<double>(positives) / static_cast<double>(window);
    }
}

}  // namespace kx::core
