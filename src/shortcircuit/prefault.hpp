#pragma once
// The positive sequence before the fault: the network without load, E at the fault's bus.
//
// W, the potentials that carry E across the closed series branches from the fault's bus without any current: a
// branch of ratio T from its start to its end divides the potential by T. The walk goes breadth first from the
// fault's bus and takes the branches of each bus in the order of the Ids of their ports there, so that the order of
// the elements in the request decides nothing. The neutral stands at 0, every bus the walk does not reach at E.
//
// Every element to the neutral that the positive sequence keeps (an infeed's or a machine's impedance, a kept shunt)
// stands at its bus's W without current, as a source whose e.m.f. is that voltage: the study has always taken the
// shunts so, E at each bus with no current before the fault. Where the ratios around every loop multiply to 1, W is
// the whole state and no element carries current. A loop whose ratios do not close drives, at W, the current
// y·(W_in/T − W_out) through the branch that closes it, into one bus and out of another; the state is W + ΔV, where
// ΔV balances those currents on the positive-sequence network with every e.m.f. off:
//     Y·ΔV = −(the closing branches' currents at W, leaving their ends),
// a zero-impedance branch's row reading ΔV_in/T − ΔV_out = −(W_in/T − W_out). Y is the nodal matrix that the unit
// solution has just solved, its sources behind their impedances and its kept shunts, on the same ordering: no
// system the unit solution did not accept. W + ΔV is then scaled so that the fault's bus stands at E. The currents
// circulate round the loops and return to the neutral through the elements there; every series element keeps
// U = Z·I and every bus Kirchhoff's law. The buses that the walk does not reach keep E, without current. Along a
// chain without current the voltage falls on one element: its first open one, else the one at the neutral (where
// the e.m.f. stands), else its last.
//
// The state of the elements in chains is written over their I and U in the solved network: the unit solution must
// have been read.
#include <complex>
#include <cstddef>
#include <span>
#include <vector>

#include "network/port.hpp"
#include "shortcircuit/sc_result.hpp"

namespace tarvolt::network {
class ComplexSparseFactor;
class Network;
}  // namespace tarvolt::network

namespace tarvolt::shortcircuit {

class PortPaths;

struct Prefault {
    // By element as built: its voltage as the nodal solution reckons an element's (the potential of its portIn over
    // its own ratio, minus that of its portOut), and its current; no currents where no element carries any.
    std::vector<std::complex<double>> voltage;
    std::vector<std::complex<double>> current;
    PortPotentials byPort;                             // port Id → potential, both ports of every element
    std::vector<std::complex<double>> converterBuses;  // by entry of `converters`: its bus-side port
    // A closed branch between two buses carries a ratio that is not real: the positive-sequence system is not
    // symmetric, and the potential of a bus for 1 A injected at the fault is not the fault's for 1 A at the bus.
    bool asymmetric = false;
};

// The state before the fault of a solved positive-sequence network whose fault port is `fault`, for its first
// `count` elements (those of the network as built), with E (V) at the fault; `converters` are positions among them
// whose bus-side port (the one off the neutral) is wanted. `paths` are the network's paths as it was solved;
// `factor` (may be null) is the sparse factorisation that solved it, whose ordering serves again; `order` is that of
// the ports of those elements.
[[nodiscard]] Prefault prefault_state(network::Network& net, network::PortIndex fault, std::size_t count, double E,
                                      std::span<const std::size_t> converters, PortPaths& paths,
                                      network::ComplexSparseFactor* factor, const PortOrder& order);

}  // namespace tarvolt::shortcircuit
