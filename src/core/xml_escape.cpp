/*
 * Builds the escaped copy in a single pass over the input, so the ampersand of an entity just
 * written is never escaped again.
 */
#include "core/xml_escape.hpp"

namespace tarvolt::core {

std::string xmlEscape(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (const char c : s) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        default:
            out += c;
        }
    }
    return out;
}

}  // namespace tarvolt::core
