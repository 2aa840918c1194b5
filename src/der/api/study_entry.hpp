#pragma once
// der/api/: the JSON study entry of the DER package and the readers and writers of its studies. Uses core,
// circuits and der with its sub-folders; third party Eigen, JSON.
//
// The single door of the JSON study interface: a study map names one of eight studies in its "study" entry,
// the study reads the rest of the map, and the answer is one JSON-ready map. Success: "status" "ok", "study",
// then the study's own entries (its "status" or "study" never replaces the envelope's). Failure: exactly
// "status" "error", "study" (null when absent) and "message", the failure's kind name, ": " and its text.

#include <exception>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tarvolt::der::api {

inline constexpr std::string_view VERSION = "1.0.0";

// The study names in the order in which they are tested.
inline constexpr std::string_view STUDIES[] = {"loadflow3ph", "qsts",  "hosting_capacity", "rms", "emt", "dispatch",
                                               "opf",         "sizing"};

// Never throws for a map; a value that is not a map is the caller's fault (TypeError).
[[nodiscard]] nlohmann::ordered_json run(const nlohmann::ordered_json& study);

// Reads one JSON value (NaN and Infinity accepted), runs it and writes the result on one line. Text that is
// not JSON, or not an object, fails instead of giving an error result.
[[nodiscard]] std::string run_json(std::string_view text);

// The kind name of a failure as the error result shows it, most derived kind first.
[[nodiscard]] std::string_view kind_name(const std::exception& failure);

}  // namespace tarvolt::der::api
