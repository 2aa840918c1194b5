#pragma once
// Multi-period optimal power flow from JSON: a feeder in its JSON form, per-step profiles and prices, and the
// gensets, batteries and renewable inverters at feeder buses given field by field.

#include <nlohmann/json.hpp>

namespace tarvolt::der::api {

[[nodiscard]] nlohmann::ordered_json opf_study(const nlohmann::ordered_json& study);

}  // namespace tarvolt::der::api
