/*
 * Tests a setting against its range; the throwing form is built on the one that returns a phrase,
 * so both refuse the same values.
 */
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

}  // namespace tarvolt::der::dynamics
