#pragma once
// A radial three-phase feeder from its JSON description. Only the presence and form of the entries read are
// checked here; radiality, unknown buses and the sense of the numbers are the load flow's to report.
// Lines: a record with "z" is a 3x3 matrix line, else one with "length_km" a sequence-data line, else a
// balanced line; loads: a record with "p_kw" is balanced, else per phase ("s").

#include <nlohmann/json.hpp>

#include "der/feeder.hpp"

namespace tarvolt::der::api {

[[nodiscard]] Feeder feeder_from_dict(const nlohmann::ordered_json& map);

}  // namespace tarvolt::der::api
