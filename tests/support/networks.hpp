#pragma once
// Small networks built directly from elements, for the network and load-flow tests. Header-only: the
// support folder is compiled into every test executable, core's included, which does not link the network.
//
// Circuits are wired by naming points: Wiring::place puts an element's portIn on one named point and its
// portOut on another; every port gets a distinct identifier (portIn 2·d + 1, portOut 2·d + 2), so that a
// test can name the neutral by a port.
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "network/dipole.hpp"
#include "network/element_classes.hpp"
#include "network/network.hpp"

namespace tarvolt::testing {

using network::DipoleIndex;
using network::Network;
using network::PortIndex;
using core::Value;

class Wiring {
public:
    explicit Wiring(Network& net) : net_(net) {}
    // Joins portIn to point `in` and portOut to point `out`; an empty name leaves that port free.
    DipoleIndex place(DipoleIndex d, std::string_view in, std::string_view out);
    // Makes the point's first port the network's neutral port.
    void neutralAt(std::string_view point);
    [[nodiscard]] PortIndex point(std::string_view name) const { return anchor_.at(std::string(name)); }

private:
    void attach(PortIndex p, std::string_view name);
    Network& net_;
    std::map<std::string, PortIndex, std::less<>> anchor_;
};

// The three-bus example: slack on A, an impedance from A to B, a load on B, neutral N.
//
//   A ──[line: 0.1 + j0.5 Ω]── B
//   │                          │
//  [slack 10 kV]              [load PQ]
//   │                          │
//   N ─────────────────────────┘
struct ThreeBus {
    std::unique_ptr<Network> net;
    DipoleIndex slack, line, load;
};
[[nodiscard]] ThreeBus threeBus(double pLoadMw = 1.0, double qLoadMvar = 0.5);


// A DC divider behind an ideal transformer:
//
//   A ──[R1 = 1 Ω, tapRatio 2 at A's side]── B
//   │                                        │
//  [E = 100 V]                             [R2 = 4 Ω]
//   │                                        │
//   N ───────────────────────────────────────┘
// Referred to B, the source is 50 V behind 1 Ω: V_B = 40 V, 10 A in R1 and R2, 5 A from the source.
struct TapDivider {
    std::unique_ptr<Network> net;
    DipoleIndex source, r1, r2;
};
[[nodiscard]] TapDivider tapDivider();

// Two 3 Ω reactances in parallel between A and N, sections of lines L1 and L2 coupled by Zm = j1 Ω (the
// mutual0 tag on L1 gives the sense word), fed 1 A:
//
//   A ──┬──[L1: j3 Ω, A→N]──────────┬── N
//       ├──[L2: j3 Ω, A→N or N→A]───┤
//       └──[J = 1 A into A]─────────┘
// When the coupling acts with the currents' common direction, V_A = j3·0.5 + j1·0.5 = j2 V; against it,
// j3·0.5 − j1·0.5 = j1 V.
struct CoupledPair {
    std::unique_ptr<Network> net;
    DipoleIndex l1, l2, source;
};
[[nodiscard]] CoupledPair coupledReactances(std::string_view sense, bool reverseSecond);


// The short-circuit check network at 20 kV (Ubase 20), neutral N (port Id 1), fault at B (port Id 4):
//
//   A ──[line AB: 1.2 + j2.4 Ω, R0 3.0, X0 8.0]── B
//   │                                             │
//  [infeed Q: Rd 0.1, Xd 1.0, R0 0.3, X0 3.0]   [load PQ]
//   │                                             │
//   N ────────────────────────────────────────────┘
// Z1 = Z2 = 1.3 + j3.4 Ω and Z0 = 3.3 + j11 Ω seen from B. With `inverterIsk` > 0 a PVbus inverter
// (scModel "inverter", Isk in A) stands between B and N as well.
struct ScCheck {
    std::unique_ptr<Network> net;
    DipoleIndex source, line, load;
};
[[nodiscard]] ScCheck scCheckNetwork(double inverterIsk = 0.0);

// Two inverters of Isk 100 A and 60 A on buses A and B joined by a line, and a load on B; no voltage
// source, neutral N (port Id 1 is the first inverter's portIn), fault at B (port Id 6):
//
//   A ──[line: 0.5 + j1 Ω]── B
//   │                        ├───────────┐
//  [PV1 inverter 100 A]    [PV2 60 A]  [load]
//   │                        │           │
//   N ───────────────────────┴───────────┘
[[nodiscard]] std::unique_ptr<Network> inverterIsland();

// Gives the elements the Ids 1, 2, … in element order (the short-circuit results are keyed by element Id).
void numberElements(Network& net);

// ---- implementation ----------------------------------------------------------------------------------



inline void Wiring::attach(PortIndex p, std::string_view name) {
    if (name.empty()) return;
    const auto it = anchor_.find(name);
    if (it == anchor_.end()) {
        anchor_.emplace(std::string(name), p);
    } else {
        net_.connect(it->second, p);
    }
}

inline DipoleIndex Wiring::place(DipoleIndex d, std::string_view in, std::string_view out) {
    const auto k = static_cast<std::int64_t>(d);
    net_.port(network::portInIndex(d)).setId(Value(2 * k + 1));
    net_.port(network::portOutIndex(d)).setId(Value(2 * k + 2));
    attach(network::portInIndex(d), in);
    attach(network::portOutIndex(d), out);
    return d;
}

inline void Wiring::neutralAt(std::string_view point) {
    net_.setNetworkNeutralPortId(net_.port(anchor_.at(std::string(point))).Id());
}

inline ThreeBus threeBus(double pLoadMw, double qLoadMvar) {
    ThreeBus c{.net = std::make_unique<Network>(), .slack = {}, .line = {}, .load = {}};
    Network& net = *c.net;
    Wiring w(net);
    c.slack = w.place(network::addSlackBus(net, Value(10.0), Value(0.0), {}, {}, {}, Value("slack")), "A", "N");
    c.line = w.place(network::addImpedance(net, Value(Value::List{Value(0.1), Value(0.5)}), {}, Value("line")), "A",
                     "B");
    c.load = w.place(network::addPQbus(net, Value(pLoadMw), Value(qLoadMvar), {}, Value("load")), "B", "N");
    w.neutralAt("N");
    return c;
}

inline TapDivider tapDivider() {
    TapDivider c{.net = std::make_unique<Network>(0.0), .source = {}, .r1 = {}, .r2 = {}};
    Network& net = *c.net;
    Wiring w(net);
    c.source = w.place(network::addDCvoltageSource(net, Value(100.0), {}, Value("E")), "N", "A");
    c.r1 = w.place(network::addResistor(net, Value(1.0), {}, Value("R1")), "A", "B");
    net.dipole(c.r1).extra().set("tapRatio", Value(2.0));
    c.r2 = w.place(network::addResistor(net, Value(4.0), {}, Value("R2")), "B", "N");
    w.neutralAt("N");
    return c;
}

inline CoupledPair coupledReactances(std::string_view sense, bool reverseSecond) {
    CoupledPair c{.net = std::make_unique<Network>(), .l1 = {}, .l2 = {}, .source = {}};
    Network& net = *c.net;
    Wiring w(net);
    const Value j3(Value::List{Value(0.0), Value(3.0)});
    c.l1 = w.place(network::addImpedance(net, j3, {}, Value("L1")), "A", "N");
    c.l2 = reverseSecond ? w.place(network::addImpedance(net, j3, {}, Value("L2")), "N", "A")
                    : w.place(network::addImpedance(net, j3, {}, Value("L2")), "A", "N");
    c.source = w.place(network::addDCcurrentSource(net, Value(1.0), {}, Value("J")), "N", "A");
    net.dipole(c.l1).extra().set("lineId", Value("L1"));
    net.dipole(c.l2).extra().set("lineId", Value("L2"));
    net.dipole(c.l1).extra().set("mutual0", Value("L2;0;1;" + std::string(sense)));
    w.neutralAt("N");
    return c;
}


inline void numberElements(Network& net) {
    std::int64_t id = 1;
    for (network::Dipole& d : net.networkComponents()) d.setId(Value(id++));
}

inline ScCheck scCheckNetwork(double inverterIsk) {
    ScCheck c{.net = std::make_unique<Network>(), .source = {}, .line = {}, .load = {}};
    Network& net = *c.net;
    net.setUbase(20.0);
    Wiring w(net);
    c.source = w.place(network::addSlackBus(net, Value(20.0), Value(0.0), {}, {}, {}, Value("Q")), "N", "A");
    for (const auto& [key, x] : {std::pair{"Rd", 0.1}, {"Xd", 1.0}, {"R0", 0.3}, {"X0", 3.0}}) {
        net.dipole(c.source).extra().set(key, Value(x));
    }
    c.line = w.place(network::addImpedance(net, Value(Value::List{Value(1.2), Value(2.4)}), {}, Value("AB")), "A",
                     "B");
    net.dipole(c.line).extra().set("R0", Value(3.0));
    net.dipole(c.line).extra().set("X0", Value(8.0));
    c.load = w.place(network::addPQbus(net, Value(1.0), Value(0.5), {}, Value("load")), "B", "N");
    if (inverterIsk > 0.0) {
        const DipoleIndex pv =
            w.place(network::addPVbus(net, Value(1.0), {}, Value(20.0), {}, {}, {}, {}, Value("PV")), "B", "N");
        net.dipole(pv).extra().set("scModel", Value("inverter"));
        net.dipole(pv).extra().set("Isk", Value(inverterIsk));
    }
    numberElements(net);
    w.neutralAt("N");
    net.findNodes();
    return c;
}

inline std::unique_ptr<Network> inverterIsland() {
    auto owned = std::make_unique<Network>();
    Network& net = *owned;
    net.setUbase(20.0);
    Wiring w(net);
    const auto inverter = [&](std::string_view name, double isk, std::string_view bus) {
        const DipoleIndex d = w.place(
            network::addPVbus(net, Value(1.0), {}, Value(20.0), {}, {}, {}, {}, Value(std::string(name))), "N", bus);
        net.dipole(d).extra().set("scModel", Value("inverter"));
        net.dipole(d).extra().set("Isk", Value(isk));
    };
    inverter("PV1", 100.0, "A");
    (void)w.place(network::addImpedance(net, Value(Value::List{Value(0.5), Value(1.0)}), {}, Value("AB")), "A",
                  "B");
    inverter("PV2", 60.0, "B");
    (void)w.place(network::addPQbus(net, Value(1.0), Value(0.5), {}, Value("load")), "B", "N");
    numberElements(net);
    w.neutralAt("N");
    net.findNodes();
    return owned;
}

}  // namespace tarvolt::testing
