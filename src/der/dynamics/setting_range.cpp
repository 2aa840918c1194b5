#include "der/dynamics/setting_range.hpp"

#include <cmath>

#include <fmt/format.h>

#include "core/errors.hpp"
#include "core/number_text.hpp"

namespace tarvolt::der::dynamics {

std::optional<std::string> range_fault(double x, Range range) {
    if (std::isinf(x) && (x > 0.0 ? range.unbounded : range.unbounded_below)) return std::nullopt;
    return core::domainFault(x, range.domain);
}

double require_in(double x, Range range, std::string_view what) {
    if (const std::optional<std::string> fault = range_fault(x, range)) {
        throw core::ValueError(fmt::format("{} : {}", what, *fault));
    }
    return x;
}

std::optional<std::string> band_fault(double low, double high, std::string_view high_name) {
    if (low <= high) return std::nullopt;
    return fmt::format("valeur {} refusée : elle doit être au plus égale à {} ({})", core::numberText(low), high_name,
                       core::numberText(high));
}

}  // namespace tarvolt::der::dynamics
