#pragma once
// A radial three-phase feeder from its JSON description. The presence and form of the entries read are checked
// here, every number against the domain where it means something and the bus of every load and DER, before any
// study runs; radiality and the buses of the branches are the load flow's to report.
// Lines: a record with "z" is a 3x3 matrix line, else one with "length_km" a sequence-data line, else a
// balanced line; loads: a record with "p_kw" is balanced, else per phase ("s").

#include <string_view>

#include <nlohmann/json.hpp>

#include "core/domain.hpp"
#include "der/feeder.hpp"

namespace tarvolt::der::api {

// x itself when it lies in the domain; otherwise a ValueError "<path> : " and the domain's phrase, the path
// naming the number in the study ("feeder.lines[3].length_km", "qsts.dt_h"). With `unlimited`, +inf passes
// too, the form in which a limit says there is none.
[[nodiscard]] double in_domain(double x, core::Domain domain, std::string_view path, bool unlimited = false);

[[nodiscard]] Feeder feeder_from_dict(const nlohmann::ordered_json& map);

}  // namespace tarvolt::der::api
