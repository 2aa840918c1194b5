#pragma once
// Networks with machines for the machine tests.
#include <string>
#include <vector>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "core/errors.hpp"
#include "core/value.hpp"
#include "network/dipole.hpp"
#include "network/element_classes.hpp"
#include "network/network.hpp"
#include "support/networks.hpp"

namespace tarvolt::testing {

// The text of the value error that the call raises, or a note that it raised none.
inline std::string valueErrorOf(const std::function<void()>& call) {
    try {
        call();
    } catch (const core::ValueError& e) {
        return e.what();
    }
    return "(no value error)";
}

// A vector rather than an initializer list: tables of cases keep their settings past the full expression.
using Settings = std::vector<std::pair<std::string, core::Value>>;

inline void setExtra(network::Dipole& d, const Settings& settings) {
    for (const auto& [key, value] : settings) d.extra().set(key, value);
}

// One bus element of the given kind, alone in a network, with its extra settings.
struct LoneElement {
    std::unique_ptr<Network> net;
    DipoleIndex d;
    [[nodiscard]] network::Dipole& element() { return net->dipole(d); }
};

inline LoneElement loneElement(std::string_view type, const Settings& settings, std::int64_t id = 7) {
    LoneElement e{.net = std::make_unique<Network>(), .d = {}};
    Network& net = *e.net;
    if (type == "PQbus") {
        e.d = network::addPQbus(net);
    } else if (type == "PVbus") {
        e.d = network::addPVbus(net);
    } else if (type == "SlackBus") {
        e.d = network::addSlackBus(net);
    } else {
        e.d = network::addImpedance(net);
    }
    net.dipole(e.d).setId(Value(id));
    net.dipole(e.d).setName(Value(std::string{}));
    setExtra(net.dipole(e.d), settings);
    return e;
}

// A bus element at the end of a feeder from the slack:
//
//   A ──[line: r + jx ohm]── B
//   │                        │
//  [slack, 10 kV]          [bus element under test]
//   │                        │
//   N ───────────────────────┘
// On the default bases (10 kV, 100 MVA) one ohm is one per unit.
struct Feeder {
    std::unique_ptr<Network> net;
    DipoleIndex slack, line, bus;
    [[nodiscard]] network::Dipole& element() { return net->dipole(bus); }
    // The result tags as the answer sees them (reading them does not create them).
    [[nodiscard]] const network::BoxedOptional<core::OrderedMap>& tags() const {
        return static_cast<const Network&>(*net).dipole(bus).out_tags();
    }
};

inline Feeder feeder(double rOhm, double xOhm, std::string_view busType, const Settings& settings) {
    Feeder c{.net = std::make_unique<Network>(), .slack = {}, .line = {}, .bus = {}};
    Network& net = *c.net;
    Wiring w(net);
    c.slack = w.place(network::addSlackBus(net, Value(10.0), Value(0.0), {}, {}, {}, Value("slack")), "A", "N");
    c.line = w.place(network::addImpedance(net, Value(Value::List{Value(rOhm), Value(xOhm)}), {}, Value("line")),
                     "A", "B");
    const DipoleIndex bus = busType == "PVbus" ? network::addPVbus(net, {}, {}, Value(10.0), {}, {}, {}, {},
                                                                   Value("machine"))
                                               : network::addPQbus(net, {}, {}, {}, Value("machine"));
    c.bus = w.place(bus, "B", "N");
    net.dipole(c.bus).setId(Value(3));
    setExtra(net.dipole(c.bus), settings);
    w.neutralAt("N");
    return c;
}

}  // namespace tarvolt::testing
