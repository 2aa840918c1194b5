#include "der/dynamics/setting_range.hpp"

#include <fmt/format.h>

#include "core/errors.hpp"

namespace tarvolt::der::dynamics {

std::optional<std::string> range_fault(double x, Range range) { return core::domainFault(x, range.domain, range.kept); }

double require_in(double x, Range range, std::string_view what) {
    if (const std::optional<std::string> fault = range_fault(x, range)) {
        throw core::ValueError(fmt::format("{} : {}", what, *fault));
    }
    return x;
}

std::optional<std::string> band_fault(double low, double high, std::string_view high_name) {
    return core::bandFault(low, high, high_name);
}

}  // namespace tarvolt::der::dynamics
