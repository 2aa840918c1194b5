#pragma once
// Capacity sizing from JSON: "load" and "weights" (required), the per-unit profiles "pv_pu" and "wt_pu",
// "costs" for the cost record, and every other key a field of the sizing problem; an unknown key at either
// level is a TypeError.

#include <nlohmann/json.hpp>

namespace tarvolt::der::api {

[[nodiscard]] nlohmann::ordered_json sizing_study(const nlohmann::ordered_json& study);

}  // namespace tarvolt::der::api
