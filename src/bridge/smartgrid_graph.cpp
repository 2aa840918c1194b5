/*
 * Reads a request value as yes or no: None and booleans are settled first, then the other values
 * are compared as trimmed text, lower-cased for ASCII letters only, so " OUI " gives true.
 */
#include "bridge/smartgrid_graph.hpp"

#include <string>
#include <string_view>

#include "core/number_text.hpp"

namespace tarvolt::bridge {

bool truthy(const core::Value& v, bool fallback) {
    if (v.isNone()) return fallback;
    if (v.isBool()) return v.asBool();
    const std::string form = v.isText() ? v.asText() : core::valueText(v);
    std::string text(core::trimText(form));
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    for (const std::string_view yes : {"true", "1", "1.0", "oui", "yes"}) {
        if (text == yes) return true;
    }
    return false;
}

}  // namespace tarvolt::bridge
