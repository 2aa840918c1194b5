#include "der/dynamics/setting_range.hpp"

#include <cmath>

namespace tarvolt::der::dynamics {

std::optional<std::string> range_fault(double x, Range range) {
    if (range.unbounded && std::isinf(x) && x > 0.0) return std::nullopt;
    return core::domainFault(x, range.domain);
}

}  // namespace tarvolt::der::dynamics
