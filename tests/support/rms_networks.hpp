#pragma once
// The cases of the RMS dynamic study checks: the DER bridge's two-bus feeder, and a slack with one element
// beside it. Header-only.
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/request_tree.hpp"
#include "core/value.hpp"
#include "network/dipole.hpp"
#include "network/element_classes.hpp"
#include "network/network.hpp"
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

// Slack at A behind Xd 0.4 Ω, line A–B 0.8 + j2.0 Ω, and one element at B of the given type (5 MW for a
// PVbus, a 1 MW load for a PQbus) with the given settings.
//
//   A ──[line]── B
//   │            │
//  [slack]     [element]
//   │            │
//   N ───────────┘
inline std::unique_ptr<network::Network> oneElementAtB(const std::string& type,
                                                       const std::vector<std::pair<std::string, Value>>& settings,
                                                       network::DipoleIndex& element) {
    auto net = std::make_unique<network::Network>();
    net->setUbase(20.0);
    Wiring w(*net);
    const auto slack = w.place(network::addSlackBus(*net, Value(20.0), Value(0.0), {}, {}, {}, Value("S")), "A", "N");
    net->dipole(slack).extra().set("Xd", Value(0.4));
    (void)w.place(network::addImpedance(*net, Value(Value::List{Value(0.8), Value(2.0)}), {}, Value("Z")), "A", "B");
    element = w.place(type == "PVbus" ? network::addPVbus(*net, Value(5.0), Value(0.0), Value(0.0), Value(0.0), {}, {},
                                                         {}, Value("Gen"))
                                      : network::addPQbus(*net, Value(1.0), Value(0.0), {}, Value("Gen")),
                      "B", "N");
    // "V" is the element's own voltage (kV); every other key one of its extra settings.
    for (const auto& [key, value] : settings) {
        if (key == "V") {
            net->dipole(element).setV(value);
        } else {
            net->dipole(element).extra().set(key, value);
        }
    }
    w.neutralAt("N");
    return net;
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
