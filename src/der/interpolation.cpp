/*
 * Settles NaN and both ends first, then scans for the first abscissa above x, so the scan ends on
 * a segment that contains x.
 */
#include "der/interpolation.hpp"

#include <cassert>
#include <cmath>
#include <limits>

namespace tarvolt::der {

double interpolate(double x, std::span<const std::pair<double, double>> points, double left, double right) {
    assert(!points.empty());
    if (std::isnan(x)) return std::numeric_limits<double>::quiet_NaN();
    if (x < points.front().first) return left;
    if (x > points.back().first) return right;
    if (x == points.back().first) return points.back().second;
    for (std::size_t j = 1; j < points.size(); ++j) {
        if (x < points[j].first) {
            const auto [x0, y0] = points[j - 1];
            const auto [x1, y1] = points[j];
            // Here x0 <= x < x1, so the slope never divides by zero; of several points sharing an
            // abscissa inside the curve, the last one gives the value.
            if (x == x0) return y0;
            const double slope = (y1 - y0) / (x1 - x0);
            return slope * (x - x0) + y0;
        }
    }
    return points.back().second;
}

}  // namespace tarvolt::der
