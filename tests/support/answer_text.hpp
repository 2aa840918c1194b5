#pragma once
// Readers of the texts a study writes, for tests that check figures inside an answer section.
// Header-only, like the other fixtures.
#include <string>

namespace tarvolt::testing {

// The text after the first `open` up to the next `close` (to the end when there is none); empty when `open` is
// absent.
inline std::string between(const std::string& text, const std::string& open, const std::string& close) {
    const std::size_t a = text.find(open);
    if (a == std::string::npos) return {};
    const std::size_t b = text.find(close, a + open.size());
    return text.substr(a + open.size(), b - a - open.size());
}

}  // namespace tarvolt::testing
