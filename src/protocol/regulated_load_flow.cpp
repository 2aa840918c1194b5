#include "protocol/regulated_load_flow.hpp"

#include <vector>

#include "machines/dfig.hpp"
#include "machines/induction.hpp"
#include "network/network.hpp"
#include "regulation/capability.hpp"
#include "regulation/switched_bank.hpp"
#include "regulation/tap_changer.hpp"
#include "regulation/var_compensator.hpp"

namespace tarvolt::protocol {

using loadflow::InnerLoadFlow;
using loadflow::LoadFlowSolver;
using network::Network;
namespace capability = regulation::capability;

void normalizeDevices(Network& net) {
    regulation::compensation::normalize(net);
    regulation::tapchanger::normalize(net);
    machines::induction::normalize(net);
    machines::dfig::normalize(net);
}

int compensationLayer(Network& net, LoadFlowSolver solver, double precision,
                      regulation::CarriedPositions* carried) {
    return regulation::compensation::solve_load_flow(net, solver, precision, carried);
}

int inductionLayer(Network& net, LoadFlowSolver solver, double precision, const InnerLoadFlow& inner) {
    return machines::induction::solve_load_flow(net, solver, precision, inner);
}

int capabilityLayer(Network& net, LoadFlowSolver solver, double precision, const InnerLoadFlow& inner,
                    const capability::Options& options) {
    return capability::solve_load_flow(net, solver, precision, inner, options);
}

int tapChangerLayer(Network& net, LoadFlowSolver solver, double precision, const InnerLoadFlow& inner) {
    return regulation::tapchanger::solve_load_flow(net, solver, precision, inner);
}

capability::DfigLimits dfigLimits() { return &machines::dfig::q_limits; }

bool regulatesAnything(const Network& net) {
    // One test per layer, each the one its collection makes.
    for (const network::Dipole& d : net.networkComponents()) {
        if (regulation::tapchanger::is_changer(d) || capability::is_limited(d) || machines::induction::is_machine(d) ||
            regulation::compensation::is_compensator(d) || regulation::compensation::var_kind(d)) {
            return true;
        }
    }
    return false;
}

int regulatedLoadFlow(Network& net, LoadFlowSolver solver, double precision) {
    // Taken once: the capability layer runs once per tap pass and would otherwise start each pass from
    // the voltage where the previous one left a held generator.
    const std::vector<double> setPoints = capability::set_points(net);
    // The banks' steps, which the capability layer lets them keep from pass to pass where its passes
    // would otherwise go round a cycle.
    regulation::CarriedPositions bankSteps;
    const capability::Options options{
        .dfig_limits = dfigLimits(), .set_points = setPoints, .inner_positions = &bankSteps};
    const InnerLoadFlow banks = [&bankSteps](Network& n, LoadFlowSolver s, double p) {
        return compensationLayer(n, s, p, &bankSteps);
    };
    const InnerLoadFlow machines = [&banks](Network& n, LoadFlowSolver s, double p) {
        return inductionLayer(n, s, p, banks);
    };
    const InnerLoadFlow generators = [&machines, &options](Network& n, LoadFlowSolver s, double p) {
        return capabilityLayer(n, s, p, machines, options);
    };
    return tapChangerLayer(net, solver, precision, generators);
}

void annotateDfig(Network& net) { machines::dfig::annotate(net); }

}  // namespace tarvolt::protocol
