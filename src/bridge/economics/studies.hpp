#pragma once
// bridge/economics/: the economic studies on the server network (OPF, dispatch) and their inputs. Uses what
// bridge/ may, and the door; no other family.
//
// The two economic studies run on the server network: the multi-period OPF of the network seen as a radial
// feeder, with an AC check of its peak-load hour left in the network, and the single-bus economic dispatch of its
// generators, batteries, EV fleets and grid link (or reference genset). Each returns its answer section and
// writes the optimised profiles onto the elements.

#include <cstddef>
#include <string>
#include <vector>

#include "bridge/economics/inputs.hpp"
#include "core/request_tree.hpp"
#include "der/economics/dispatch_records.hpp"

namespace tarvolt::der {
struct Feeder;
}

namespace tarvolt::bridge {

[[nodiscard]] std::string solve_opf(network::Network& net, const core::XmlTree& root);

// The three-phase load flow of step t of an OPF solution S (kW, kvar) on a copy of fd, each device injecting its
// set-points exactly; node voltages, bus powers and the devices' Pgen and Qgen written into net.
void lf_at(network::Network& net, const Topology& topo, const der::Feeder& fd,
           const der::economics::OrderedEntries<std::vector<double>>& S, std::size_t t,
           const std::vector<double>& lp, const Components& c);

[[nodiscard]] std::string solve_dispatch(network::Network& net, const core::XmlTree& root);

}  // namespace tarvolt::bridge
