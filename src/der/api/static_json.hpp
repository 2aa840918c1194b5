#pragma once
// The three steady-state studies of a feeder given in JSON: one three-phase load flow, a quasi-static time
// series, and the PV hosting capacity of one bus. Each returns its entries in the order of its result map.

#include <nlohmann/json.hpp>

#include "der/load_flow_result.hpp"

namespace tarvolt::der::api {

// The load-flow record as a map: "converged", "iterations", "buses", "branches", "S_source_kva",
// "losses_kva", "S_load_kva", "S_der_kva", "v_min", "v_max".
[[nodiscard]] nlohmann::ordered_json lf_result(const LoadFlowResult& r);

[[nodiscard]] nlohmann::ordered_json loadflow3ph_study(const nlohmann::ordered_json& study);
[[nodiscard]] nlohmann::ordered_json qsts_study(const nlohmann::ordered_json& study);
[[nodiscard]] nlohmann::ordered_json hosting_capacity_study(const nlohmann::ordered_json& study);

}  // namespace tarvolt::der::api
