#include "regulation/var_compensator.hpp"

#include "network/dipole.hpp"
#include "network/network.hpp"
#include "regulation/regulator.hpp"

namespace tarvolt::regulation::compensation {

std::optional<std::string_view> var_kind(const network::Dipole&) { return std::nullopt; }

VarCompensator::VarCompensator(const network::Network&, network::DipoleIndex index) : d(index) {}

std::string VarCompensator::name(const network::Network& net) const { return device_name(net.dipole(d), "SVC"); }
double VarCompensator::qcap(double) const { return qmax; }
double VarCompensator::qabs(double) const { return qind; }
double VarCompensator::target(double) const { return vref; }
void VarCompensator::configure(network::Network&) const {}
bool VarCompensator::read(const network::Network&) { return false; }

std::vector<VarCompensator> collect_var(network::Network&) { return {}; }

void solve_inner(network::Network& net, loadflow::LoadFlowSolver solver, double precision,
                 std::vector<VarCompensator>&) {
    (void)solver(net, precision);
}

void finish_var(network::Network&, std::vector<VarCompensator>&) {}

}  // namespace tarvolt::regulation::compensation
