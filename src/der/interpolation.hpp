#pragma once
// Piecewise-linear interpolation over points given in increasing abscissa order, held at given values beyond
// both ends. The curves of the inverter controls and the wind power curve share it.

#include <span>
#include <utility>

namespace tarvolt::der {

// Linear between the two neighbouring abscissae, the point's value at a point, `left` below the first
// abscissa and `right` above the last; NaN for a NaN argument. The points must not be empty.
[[nodiscard]] double interpolate(double x, std::span<const std::pair<double, double>> points, double left,
                                 double right);

}  // namespace tarvolt::der
