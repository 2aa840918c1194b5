#pragma once
// RMS dynamic simulation from JSON: a per-unit network of "n_buses" buses with lines and constant-impedance
// loads, devices by "type" ("grid", "sync_gen", "grid_forming", "grid_following") whose other keys are the
// model's settings, timed events, and the result: "t", "V" bus-major, "events", then each device's series
// and, for every device with a frequency, its metrics under its name + "_metrics".

#include <nlohmann/json.hpp>

namespace tarvolt::der::api {

inline constexpr int MAX_RMS_BUSES = 100000;

[[nodiscard]] nlohmann::ordered_json rms_study(const nlohmann::ordered_json& study);

}  // namespace tarvolt::der::api
