#pragma once
// Switches and small networks built directly from elements for the protection tests.
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <utility>

#include "core/value.hpp"
#include "network/dipole.hpp"
#include "network/element_classes.hpp"
#include "network/network.hpp"

namespace tarvolt::protection::testing {

using Setting = std::pair<std::string, core::Value>;

// Sets the element's Id, its name (none for the empty text) and its extra settings.
inline network::Dipole& describe(network::Dipole& d, std::int64_t id, const std::string& name,
                                 std::initializer_list<Setting> settings) {
    d.setId(core::Value(id));
    if (!name.empty()) d.setName(core::Value(name));
    for (const auto& [key, value] : settings) d.extra().set(key, value);
    return d;
}

// A closed switch of the given Id, name and settings, its ports numbered 2·id − 1 and 2·id.
inline network::Dipole& addSwitch(network::Network& net, std::int64_t id, const std::string& name,
                                  std::initializer_list<Setting> settings) {
    network::Dipole& d = describe(net.dipole(network::addSwitch(net)), id, name, settings);
    d.portIn().setId(core::Value(2 * id - 1));
    d.portOut().setId(core::Value(2 * id));
    return d;
}

}  // namespace tarvolt::protection::testing
