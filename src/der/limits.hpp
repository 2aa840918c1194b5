#pragma once
// The limits every inverter model applies to its references, in the steady state and in the dynamic models.

#include <utility>

namespace tarvolt::der {

// v limited to [lo, hi] as min(max(v, lo), hi), in this order: a NaN v passes, lo > hi gives hi, as an
// element-wise clip does.
[[nodiscard]] double clip(double v, double lo, double hi);

// Two orthogonal components (P and Q, or the d and q currents) kept within a circle of radius `limit`, the
// first with priority: it is clipped to ±limit, the second to the room the circle leaves beside it. Returns
// {first, second}.
[[nodiscard]] std::pair<double, double> within_circle(double first, double second, double limit);

}  // namespace tarvolt::der
