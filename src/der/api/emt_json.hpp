#pragma once
// EMT run of one grid-following inverter from JSON: the inverter's fields, schedules [[time, value], ...] held
// from each entry's time (the last entry in list order whose time is not after t wins), and the recorded series
// thinned by "decimate".

#include <nlohmann/json.hpp>

namespace tarvolt::der::api {

[[nodiscard]] nlohmann::ordered_json emt_study(const nlohmann::ordered_json& study);

}  // namespace tarvolt::der::api
