#pragma once
// Escaping of request text that an answer writes between tags.

#include <string>
#include <string_view>

namespace tarvolt::core {

// Replaces "&", "<" and ">" by their entities, in that order; nothing else changes: the answer's readers
// expect quotes and line feeds unchanged.
[[nodiscard]] std::string xmlEscape(std::string_view s);

}  // namespace tarvolt::core
