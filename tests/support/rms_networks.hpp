#pragma once
// The two-bus case of the RMS dynamic study checks, on the DER bridge's two-bus feeder. Header-only.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "core/request_tree.hpp"
#include "core/value.hpp"
#include "network/dipole.hpp"
#include "support/der_networks.hpp"

namespace tarvolt::testing {

// 20 kV, checked on a 100 MVA base (zb = 4 Ω): slack "S" behind Xd 0.4 Ω (zth = j0.1 pu), line "Z"
// 0.8 + j2.0 Ω (0.2 + j0.5 pu), constant-power load 3 MW + j1 Mvar at the node named after it, "Load".
//
//   S-node ──[Z]── Load-node
//     │               │
//   [slack]         [load]
//     │               │
//     N ──────────────┘
inline TwoBusFeeder rmsTwoBus() {
    TwoBusFeeder c = twoBusFeeder(20.0, 3.0, 1.0, {0.8, 2.0});
    c.net->dipole(c.slack).extra().set("Xd", core::Value(0.4));
    return c;
}

// Appends an <event> with these attributes, in this order, as the last child of the request root.
inline void appendEvent(core::XmlTree& tree, const std::vector<std::pair<std::string, std::string>>& attributes) {
    using Builder = core::XmlTree::Builder;
    std::int32_t last = core::XmlTree::noNode;
    for (const auto child : tree.children(core::XmlTree::root())) last = static_cast<std::int32_t>(child);
    const std::int32_t e = Builder::addNode(tree, "event");
    for (const auto& [name, value] : attributes) Builder::addAttribute(tree, e, name, value);
    Builder::link(tree, 0, last, e);
}

}  // namespace tarvolt::testing
