#pragma once
// Server networks for the DER bridge tests, built from elements, and request trees holding study settings.
// Header-only, like the other fixtures.
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/request_tree.hpp"
#include "network/element_classes.hpp"
#include "network/network.hpp"
#include "support/networks.hpp"

namespace tarvolt::testing {

// The two-bus distribution feeder:
//
//   A ──[line 2 + j4 Ω, Imax 150 A]── B
//   │                                 │
//  [slack 20 kV]                     [load 4 MW + j2 Mvar]
//   │                                 │
//   N ────────────────────────────────┘
struct TwoBusFeeder {
    std::unique_ptr<Network> net;
    DipoleIndex slack, line, load;
};

inline TwoBusFeeder twoBusFeeder(double kv = 20.0, double pMw = 4.0, double qMvar = 2.0,
                                 std::complex<double> z = {2.0, 4.0}) {
    TwoBusFeeder c{.net = std::make_unique<Network>(), .slack = {}, .line = {}, .load = {}};
    Network& net = *c.net;
    net.setUbase(kv);
    Wiring w(net);
    c.slack = w.place(network::addSlackBus(net, Value(kv), Value(0.0), {}, {}, {}, Value("S")), "A", "N");
    c.line = w.place(network::addImpedance(net, Value(Value::List{Value(z.real()), Value(z.imag())}), {}, Value("Z")),
                     "A", "B");
    net.dipole(c.line).extra().set("Imax", Value(150.0));
    c.load = w.place(network::addPQbus(net, Value(pMw), Value(qMvar), {}, Value("Load")), "B", "N");
    w.neutralAt("N");
    return c;
}

// Study settings as (tag, text) pairs, in request order.
using Settings = std::vector<std::pair<std::string, std::string>>;

// A request tree whose root holds one element per (tag, text), in that order.
inline core::XmlTree settingsTree(const Settings& settings) {
    using Builder = core::XmlTree::Builder;
    core::XmlTree tree;
    const std::int32_t root = Builder::addNode(tree, "root");
    std::int32_t previous = core::XmlTree::noNode;
    for (const auto& [tag, text] : settings) {
        const std::int32_t node = Builder::addNode(tree, tag);
        Builder::link(tree, root, previous, node);
        if (!text.empty()) Builder::appendText(tree, node, text);
        previous = node;
    }
    return tree;
}

}  // namespace tarvolt::testing
