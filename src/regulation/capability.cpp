#include "regulation/capability.hpp"

#include <limits>

#include "network/dipole.hpp"
#include "network/network.hpp"
#include "regulation/regulator.hpp"

namespace tarvolt::regulation::capability {

std::vector<double> set_points(const network::Network& net) {
    std::vector<double> points;
    points.reserve(net.size());
    for (const network::Dipole& d : net.networkComponents()) points.push_back(d.V());
    return points;
}

Capability::Capability(const network::Network& net, network::DipoleIndex index, double vsetKv, DfigLimits dfigLimits)
    : d(index),
      name(device_name(net.dipole(index), "G")),
      qmax_fix(std::numeric_limits<double>::infinity()),
      qmin_fix(-std::numeric_limits<double>::infinity()),
      vset(vsetKv),
      dfig_limits_(dfigLimits) {}

double Capability::v(const network::Network& net) const { return ubase == 0.0 ? 1.0 : net.dipole(d).V() / ubase; }
std::pair<double, double> Capability::limits(const network::Network&, std::optional<double>) const {
    return {qmin_fix, qmax_fix};
}
double Capability::efd(const network::Network&) const { return std::numeric_limits<double>::quiet_NaN(); }

std::vector<Capability> collect(const network::Network&, const Options&) { return {}; }

int solve_load_flow(network::Network& net, loadflow::LoadFlowSolver solver, double precision,
                    const loadflow::InnerLoadFlow& inner, const Options&) {
    return inner(net, solver, precision);
}

}  // namespace tarvolt::regulation::capability
