#pragma once
// Economic dispatch from JSON: the demand and the device maps give their records field by field (a field the
// record lacks, or a missing required one, is a TypeError); "grid" absent, null or {} is an islanded problem.

#include <nlohmann/json.hpp>

#include "der/economics/reals.hpp"

namespace tarvolt::der::api {

[[nodiscard]] nlohmann::ordered_json dispatch_study(const nlohmann::ordered_json& study);

// A price or profile: one number for every step, or a list of one value per step.
[[nodiscard]] economics::Reals reals_value(const nlohmann::ordered_json& value, std::string_view what);

}  // namespace tarvolt::der::api
