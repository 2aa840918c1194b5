/*
 * Builds the device names that the OPF name-clash check compares.
 */
#include "der/economics/opf_records.hpp"

#include <fmt/format.h>

namespace tarvolt::der::economics {

std::string device_name(std::string_view name, std::string_view prefix, std::size_t position) {
    if (!name.empty()) return std::string(name);
    // Callers count from zero: "DG" at position 0 gives DG1.
    return fmt::format("{}{}", prefix, position + 1);
}

}  // namespace tarvolt::der::economics
