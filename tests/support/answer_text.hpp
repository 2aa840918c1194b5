#pragma once
// Readers of the texts a study writes, for tests that check figures inside an answer section.
// Header-only, like the other fixtures.
#include <string>
#include <string_view>

namespace tarvolt::testing {

// The text after the first `open` up to the next `close` (to the end when there is none); empty when `open` is
// absent.
inline std::string between(const std::string& text, const std::string& open, const std::string& close) {
    const std::size_t a = text.find(open);
    if (a == std::string::npos) return {};
    const std::size_t b = text.find(close, a + open.size());
    return text.substr(a + open.size(), b - a - open.size());
}

// The same text, or "<absent>" when `open` is missing, for checks that must tell an absent tag from an empty one.
inline std::string betweenOrAbsent(std::string_view text, std::string_view open, std::string_view close) {
    const std::size_t a = text.find(open);
    if (a == std::string_view::npos) return "<absent>";
    const std::size_t start = a + open.size();
    return std::string(text.substr(start, text.find(close, start) - start));
}

// The text of the first <tag>…</tag> (a tag written without attributes).
inline std::string element(std::string_view text, std::string_view tag) {
    const std::string name(tag);
    return betweenOrAbsent(text, "<" + name + ">", "</" + name + ">");
}

// The lines of the first answer block <name> … </name>, whose opening tag ends its line.
inline std::string block(std::string_view text, std::string_view name) {
    const std::string tag(name);
    return betweenOrAbsent(text, "<" + tag + ">\n", "</" + tag + ">");
}

}  // namespace tarvolt::testing
