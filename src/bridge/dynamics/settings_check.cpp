/*
 * Holds a number to its range by passing the range's domain and kept infinities to in_domain, and
 * words event fields for refusals.
 */
#include "bridge/dynamics/settings_check.hpp"

#include <fmt/format.h>

#include "bridge/values.hpp"

namespace tarvolt::bridge {

double checked(double x, der::dynamics::Range range, std::string_view what) {
    return in_domain(x, range.domain, what, range.kept);
}

std::string event_field(std::string_view typ, std::string_view key) {
    return fmt::format("attribut '{}' de l'évènement {}", key, typ);
}

}  // namespace tarvolt::bridge
