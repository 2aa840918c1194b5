/*
 * Writes the results stored on a network element as tagged text for the answer, a list or a single
 * number per entry, with one path shared by the appending and the returning form.
 */
#include "bridge/result_tags.hpp"

#include <fmt/format.h>

#include "bridge/values.hpp"
#include "core/errors.hpp"
#include "network/dipole.hpp"

namespace tarvolt::bridge {

void append_dipole_tags(std::string& out, const network::Dipole& d) {
    const auto& tags = d.out_tags();
    if (!tags) return;
    for (const auto& [key, value] : *tags) {
        out += '<';
        out += key;
        out += '>';
        if (value.isList()) {
            out += list(value, key);
        } else {
            const auto x = value.real();
            // The throw comes after the opening tag was appended, so a caller that catches it
            // holds a partial text.
            if (!x) throw core::ServerError(fmt::format("résultat non numérique pour <{}>", key));
            append_number(out, *x);
        }
        out += "</";
        out += key;
        out += ">\n";
    }
}

std::string dipole_tags(const network::Dipole& d) {
    std::string out;
    append_dipole_tags(out, d);
    return out;
}

}  // namespace tarvolt::bridge
