#pragma once
// The JSON reader of the DER side. Standard JSON plus the tokens NaN, Infinity and -Infinity that our own
// writer emits for non-finite parts of complex pairs, so that a result can be read back. A key repeated in one
// object keeps the place of its first appearance and the value of its last. Nesting deeper than
// MAX_READ_DEPTH is refused before it can exhaust the call stack.

#include <string_view>

#include <nlohmann/json.hpp>

namespace tarvolt::der {

inline constexpr int MAX_READ_DEPTH = 512;

// ValueError naming the offset of the fault for text that is not one JSON value.
[[nodiscard]] nlohmann::ordered_json read_json(std::string_view text);

}  // namespace tarvolt::der
