/*
 * Builds small circuits by naming the points where ports meet. Each builder creates a network on
 * the heap, wires it through a local Wiring, and hands back the network with the indices of its
 * elements. The Wiring keeps a reference to the network and is dropped when the builder returns,
 * so the point names do not outlive it.
 */
#include "support/networks.hpp"

#include "network/dipole.hpp"
#include "network/element_classes.hpp"

namespace tarvolt::testing {

using core::Value;

void Wiring::attach(PortIndex p, std::string_view name) {
    if (name.empty()) return;
    const auto it = anchor_.find(name);
    // The first port at a point becomes its anchor, and each later one is connected to that
    // anchor, not to its neighbour.
    if (it == anchor_.end()) {
        anchor_.emplace(std::string(name), p);
    } else {
        net_.connect(it->second, p);
    }
}

DipoleIndex Wiring::place(DipoleIndex d, std::string_view in, std::string_view out) {
    // Odd Ids go to portIn and even ones to portOut, so they cannot clash: d = 3 gives 7 and 8.
    const auto k = static_cast<std::int64_t>(d);
    net_.port(network::portInIndex(d)).setId(Value(2 * k + 1));
    net_.port(network::portOutIndex(d)).setId(Value(2 * k + 2));
    attach(network::portInIndex(d), in);
    attach(network::portOutIndex(d), out);
    return d;
}

void Wiring::neutralAt(std::string_view point) {
    // Reads the anchor port's Id, so place must have run for this point first; an unknown name
    // makes at() throw std::out_of_range.
    net_.setNetworkNeutralPortId(net_.port(anchor_.at(std::string(point))).Id());
}

ThreeBus threeBus(double pLoadMw, double qLoadMvar) {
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

TapDivider tapDivider() {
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

CoupledPair coupledReactances(std::string_view sense, bool reverseSecond) {
    CoupledPair c{.net = std::make_unique<Network>(), .l1 = {}, .l2 = {}, .source = {}};
    Network& net = *c.net;
    Wiring w(net);
    const Value j3(Value::List{Value(0.0), Value(3.0)});
    c.l1 = w.place(network::addImpedance(net, j3, {}, Value("L1")), "A", "N");
    // Swapping the points turns L2's portIn towards N while the circuit stays the same, which
    // changes only its direction relative to L1.
    c.l2 = reverseSecond ? w.place(network::addImpedance(net, j3, {}, Value("L2")), "N", "A")
                    : w.place(network::addImpedance(net, j3, {}, Value("L2")), "A", "N");
    c.source = w.place(network::addDCcurrentSource(net, Value(1.0), {}, Value("J")), "N", "A");
    net.dipole(c.l1).extra().set("lineId", Value("L1"));
    net.dipole(c.l2).extra().set("lineId", Value("L2"));
    // Names the partner by its lineId, so this text must match the tag set on l2.
    net.dipole(c.l1).extra().set("mutual0", Value("L2;0;1;" + std::string(sense)));
    w.neutralAt("N");
    return c;
}

}  // namespace tarvolt::testing
