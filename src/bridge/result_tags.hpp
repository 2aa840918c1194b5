#pragma once
// The result tags of one element as answer lines: "<tag>value</tag>\n" per entry in insertion order, a number
// written by fmt_number, a series (of any nesting) by list.

#include <string>

namespace tarvolt::network {
class Dipole;
}

namespace tarvolt::bridge {

// Empty when the element has no tags. ServerError when a stored value is not numeric.
[[nodiscard]] std::string dipole_tags(const network::Dipole& d);
void append_dipole_tags(std::string& out, const network::Dipole& d);

}  // namespace tarvolt::bridge
