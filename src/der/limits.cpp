/*
 * Clips single values, and pairs by clipping twice.
 */
#include "der/limits.hpp"

#include <algorithm>
#include <cmath>

namespace tarvolt::der {

double clip(double v, double lo, double hi) { return std::min(std::max(v, lo), hi); }

std::pair<double, double> within_circle(double first, double second, double limit) {
    const double kept = clip(first, -limit, limit);
    // With limit 5 and 3 kept, the room is 4; with 5 kept, it is 0.
    const double room = std::sqrt(std::max(limit * limit - kept * kept, 0.0));
    return {kept, clip(second, -room, room)};
}

}  // namespace tarvolt::der
