#pragma once
// A radial three-phase feeder from its JSON description. The presence and form of the entries read are checked
// here, every number against the domain where it means something and the bus of every load and DER, before any
// study runs; radiality and the buses of the branches are the load flow's to report. A number outside its domain
// is refused as every JSON study refuses one (dynamics::require_in), named by its place in the study
// ("feeder.lines[3].length_km : valeur -0.3 refusée : elle doit être positive ou nulle").
// Lines: a record with "z" is a 3x3 matrix line, else one with "length_km" a sequence-data line, else a
// balanced line; loads: a record with "p_kw" is balanced, else per phase ("s").

#include <nlohmann/json.hpp>

#include "der/feeder.hpp"

namespace tarvolt::der::api {

[[nodiscard]] Feeder feeder_from_dict(const nlohmann::ordered_json& map);

}  // namespace tarvolt::der::api
