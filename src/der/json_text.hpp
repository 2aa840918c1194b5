#pragma once
// The JSON text of the DER side, both ways.
//
// Written the same way by every writer: entries in their order, ", " between items and ": " after keys, no
// line breaks; texts with their characters as they are, only the double quote, the backslash and control
// characters escaped; whole numbers in decimal, reals in the shortest form that reads back ("100.0",
// "1e-05"), non-finite reals as NaN, Infinity and -Infinity.
//
// Read as standard JSON plus the tokens NaN, Infinity and -Infinity that the writer emits for non-finite
// parts of complex pairs, so that a result can be read back. A key repeated in one object keeps the place of
// its first appearance and the value of its last. Nesting deeper than MAX_READ_DEPTH is refused before it
// can exhaust the call stack.

#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace tarvolt::der {

[[nodiscard]] std::string json_text(const nlohmann::ordered_json& value);
void append_json_text(std::string& out, const nlohmann::ordered_json& value);
// The same content one item per line, each nesting level indented by one more space, items ended by ",\n";
// empty lists and objects stay "[]" and "{}".
[[nodiscard]] std::string json_text_indented(const nlohmann::ordered_json& value);

inline constexpr int MAX_READ_DEPTH = 512;

// ValueError naming the offset of the fault for text that is not one JSON value.
[[nodiscard]] nlohmann::ordered_json read_json(std::string_view text);

}  // namespace tarvolt::der
