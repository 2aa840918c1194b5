#include "bridge/dynamics/settings_check.hpp"

#include <optional>

#include <fmt/format.h>

#include "bridge/values.hpp"
#include "core/domain.hpp"
#include "core/errors.hpp"

namespace tarvolt::bridge {

double checked(double x, der::dynamics::Range range, std::string_view what) {
    return in_domain(x, range.domain, what, range.kept);
}

void check_band(double low, double high, std::string_view low_what, std::string_view high_name) {
    if (const std::optional<std::string> fault = core::bandFault(low, high, high_name)) {
        throw core::BridgeError(fmt::format("{} : {}", low_what, *fault));
    }
}

void check_band_of_high(double low, double high, std::string_view high_what, std::string_view low_name) {
    if (const std::optional<std::string> fault = core::bandFaultOfHigh(low, high, low_name)) {
        throw core::BridgeError(fmt::format("{} : {}", high_what, *fault));
    }
}

std::string event_field(std::string_view typ, std::string_view key) {
    return fmt::format("attribut '{}' de l'évènement {}", key, typ);
}

}  // namespace tarvolt::bridge
