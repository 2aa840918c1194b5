#include "regulation/switched_bank.hpp"

#include <limits>

#include "network/dipole.hpp"
#include "network/network.hpp"
#include "regulation/var_compensator.hpp"

namespace tarvolt::regulation::compensation {

bool is_compensator(const network::Dipole&) { return false; }

Compensator::Compensator(const network::Network&, network::DipoleIndex index)
    : d(index), v(std::numeric_limits<double>::quiet_NaN()) {}

std::string Compensator::name(const network::Network& net) const { return device_name(net.dipole(d), "CB"); }

Move Compensator::move() const { return {}; }

std::vector<Compensator> collect(const network::Network&) { return {}; }

void normalize(network::Network&) {}

void apply(network::Network&, const std::vector<Compensator>&) {}

int solve_load_flow(network::Network& net, loadflow::LoadFlowSolver solver, double precision) {
    std::vector<VarCompensator> vcs;
    solve_inner(net, solver, precision, vcs);
    return 0;
}

void finish(network::Network&, std::vector<Compensator>&, bool) {}

}  // namespace tarvolt::regulation::compensation
