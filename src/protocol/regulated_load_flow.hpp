#pragma once
// The regulated load flow: the preparations of the regulating devices and the chain of their layers
// around the solver, outermost first: tap changers, generator reactive capability, induction machines,
// switched banks with the STATCOM and SVC loop, which calls the solver.
#include "loadflow/load_flow.hpp"
#include "regulation/capability.hpp"

namespace tarvolt::network {
class Network;
}

namespace tarvolt::protocol {

// Every element network, whatever its problem type, before the frequency is set: compensators, tap
// changers, induction machines (at their 1 pu point), then doubly-fed generators (their limit mode).
void normalizeDevices(network::Network& net);

// The layers, each with the solver and precision it is given. Each returns the layer's count.
// The bank layer records its steps in `carried` and resumes from them when asked (see CarriedPositions).
int compensationLayer(network::Network& net, loadflow::LoadFlowSolver solver, double precision,
                      regulation::CarriedPositions* carried = nullptr);
int inductionLayer(network::Network& net, loadflow::LoadFlowSolver solver, double precision,
                   const loadflow::InnerLoadFlow& inner);
int capabilityLayer(network::Network& net, loadflow::LoadFlowSolver solver, double precision,
                    const loadflow::InnerLoadFlow& inner, const regulation::capability::Options& options);
int tapChangerLayer(network::Network& net, loadflow::LoadFlowSolver solver, double precision,
                    const loadflow::InnerLoadFlow& inner);

// The doubly-fed generators' reactive limits for the capability layer, from their machine model.
[[nodiscard]] regulation::capability::DfigLimits dfigLimits();

// True when a layer of the chain finds a device of its own on the network. Without any, every layer hands
// the load flow straight on and the whole chain is one call of the solver: nothing before it changes the
// network, warns or throws. A layer added to the chain adds its device test here.
[[nodiscard]] bool regulatesAnything(const network::Network& net);

// The whole chain on a network that is numbered and whose load flow can run; returns the tap layer's count
// of moves.
int regulatedLoadFlow(network::Network& net, loadflow::LoadFlowSolver solver, double precision);

// The doubly-fed generators' operating-point tags, after the chain whatever its outcome.
void annotateDfig(network::Network& net);

}  // namespace tarvolt::protocol
