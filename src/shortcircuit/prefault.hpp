#pragma once
// The positive sequence before the fault: the network without load, E at the fault's bus.
//
// Without load the series network, every closed branch between two buses off the neutral, carries E from the fault's
// bus with every element to the neutral open: its potentials keep Kirchhoff's law at every bus but the fault's,
// which stands at E, and depend on no numbering. Where the ratios round every loop multiply to 1 it carries no
// current, and its potentials are E carried across the ratios (a branch of ratio T from its start to its end divides
// the potential by T): W, which a walk gives without any solve, breadth first from the fault's bus (each bus's
// branches in the order of the Ids of their ports there; another path gives the same but for rounding). The neutral
// stands at 0, every bus the series network does not reach at E, without current.
//
// Every element to the neutral that the positive sequence keeps (an infeed's or a machine's impedance, a kept shunt)
// stands at its bus's voltage without current, as a source whose e.m.f. is that voltage: the study has always taken
// the shunts so, E at each bus with no current before the fault. A loop whose ratios do not close carries current,
// and the series network then draws a current I₀ from the fault's bus. Its state V₀ is solved once, on the
// positive-sequence system's numbering, pattern and ordering (the elements to the neutral at 0 S, the fault's row
// reading V = E), at the cost of one factorisation. The sources, their e.m.f.s at V₀, give I₀ in the fault's bus's
// place: the unit solution u (1 A into the fault's bus, every e.m.f. off) carries it, V₀ − I₀·u, scaled so that the
// fault's bus stands at E. Every series element keeps U = Z·I and every bus Kirchhoff's law, the fault's included,
// so that the fault draws the fault current alone. Where no e.m.f. can give I₀ (the fault's part does not reach the
// neutral: an island of inverters), V₀ stands and the fault's bus gives it, as the equivalent source there; where
// the system is singular, W stands without current. Along a chain without current the voltage falls on one element:
// its first open one, else the one at the neutral (where the e.m.f. stands), else its last.
//
// The positive sequence takes no mutual coupling (the zero sequence's alone), so that its system is the nodal
// matrix of the branches. The state of the elements in chains is written over their I and U in the solved network:
// the unit solution must have been read.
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
