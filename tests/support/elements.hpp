#pragma once
// Element-level fixtures: series chains built directly from elements, for the port, dipole and branch tests.
#include <complex>
#include <initializer_list>

#include "network/branch.hpp"
#include "network/dipole.hpp"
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

}  // namespace tarvolt::testing
