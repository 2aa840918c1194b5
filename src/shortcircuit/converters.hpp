#pragma once
// The fault contribution of inverter-connected generators: one positive-sequence network with every
// voltage source off and the given current phasors imposed at the converters' buses, the fault point
// left open or joined to the neutral through 1e-6 Ω. All converters share this one solve.
#include <complex>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "shortcircuit/sequence_network.hpp"
#include "shortcircuit/sequence_solve.hpp"

namespace tarvolt::shortcircuit {

struct ConverterSolution {
    // (I, U) of every element of the network as built, by position; a converter that received a source
    // carries that source's current in its own orientation.
    std::vector<std::pair<std::complex<double>, std::complex<double>>> res;
    std::complex<double> Vf;      // fault-port potential, V; 0 on node 0 or on no node
    std::complex<double> Ifault;  // through the fault element towards the neutral when shorted, else 0
};

// `J`: (element position in the network as built, phasor in A flowing from the neutral into its bus), in order;
// a position, not an Id, since elements of different kinds may share an Id. The source of entry k is named
// "Isk_" + the converter's name, ports -10 - 2k and -11 - 2k. An entry whose element is no converter, has no bus
// port, carries 0 A, or whose bus has no path to the neutral (a floating island would make the solution
// singular) gets no source.
[[nodiscard]] ConverterSolution solve_converters(const NetworkFactory& build, const SequenceSettings& settings,
                                                 std::int64_t neutral_id, std::int64_t fault_id, double f,
                                                 const std::vector<std::pair<std::size_t, std::complex<double>>>& J,
                                                 bool shorted);

}  // namespace tarvolt::shortcircuit
