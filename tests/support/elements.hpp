#pragma once
// Element-level fixtures: series chains built directly from elements, for the port, dipole and branch tests.
// Header-only: every test executable compiles tests/support/*.cpp, and only the network side links these.
#include <complex>
#include <initializer_list>

#include "network/branch.hpp"
#include "network/dipole.hpp"
#include "network/element_classes.hpp"
#include "network/network.hpp"

namespace tarvolt::testing {

// One element of a chain with the sense it is walked in (+1: from its portIn to its portOut).
struct Link {
    network::DipoleIndex dipole;
    int sense = 1;
};

// A branch over the given elements in walking order, as the tracing of the network would leave it:
//
//   node 0 ──[e0]──[e1]── … ──[ek]── node 1        (closed)
//   node 0 ──[e0]──[e1]── … ──[ek]──  (free end)   (open: no portOut, no nodeOut)
//
// portIn is the entry terminal of e0, portOut the exit terminal of ek.
[[nodiscard]] network::Branch chainBranch(network::Network& net, std::initializer_list<Link> links,
                                          bool closed = true);

// An Impedance element of series impedance z (ohm, frequency independent).
network::DipoleIndex addZ(network::Network& net, std::complex<double> z);

// Makes the element an ideal transformer tapRatio·e^(j·phaseShift) : 1 in front of its impedance.
void setRatio(network::Dipole& dipole, double tapRatio, double phaseShiftDegrees = 0.0);

// ---- definitions ----

using network::Branch;
using network::DipoleIndex;
using network::Network;

inline Branch chainBranch(Network& net, std::initializer_list<Link> links, bool closed) {
    Branch branch;
    branch.setOwner(&net);
    for (const Link& link : links) branch.insert(link.dipole, link.sense > 0 ? "forward" : "reverse");
    if (links.size() == 0) {
        branch.setNodeIn(0);
        if (closed) {
            branch.setPortOut(network::PortIndex{0});
            branch.setNodeOut(1);
        }
        return branch;
    }
    const Link first = *links.begin();
    const Link last = *(links.end() - 1);
    const network::Dipole& head = net.dipole(first.dipole);
    const network::Dipole& tail = net.dipole(last.dipole);
    branch.setPortIn(first.sense > 0 ? head.portInIndex() : head.portOutIndex());
    branch.setNodeIn(0);
    if (closed) {
        branch.setPortOut(last.sense > 0 ? tail.portOutIndex() : tail.portInIndex());
        branch.setNodeOut(1);
    }
    return branch;
}

inline DipoleIndex addZ(Network& net, std::complex<double> z) {
    return network::addImpedance(net, core::Value(core::Value::List{core::Value(z.real()), core::Value(z.imag())}));
}

inline void setRatio(network::Dipole& dipole, double tapRatio, double phaseShiftDegrees) {
    dipole.extra().set("tapRatio", tapRatio);
    dipole.extra().set("phaseShift", phaseShiftDegrees);
}

}  // namespace tarvolt::testing
