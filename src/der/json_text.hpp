#pragma once
// The JSON text of a study result, written the same way by every writer of the DER side: entries in their
// order, ", " between items and ": " after keys, no line breaks; texts with their characters as they are,
// only the double quote, the backslash and control characters escaped; whole numbers in decimal, reals in
// the shortest form that reads back ("100.0", "1e-05"), non-finite reals as NaN, Infinity and -Infinity.

#include <string>

#include <nlohmann/json_fwd.hpp>

namespace tarvolt::der {

[[nodiscard]] std::string json_text(const nlohmann::ordered_json& value);
void append_json_text(std::string& out, const nlohmann::ordered_json& value);

}  // namespace tarvolt::der
