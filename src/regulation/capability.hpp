#pragma once
// Generator reactive limits and the switching loop that holds a generator at them.
//
// A PV or slack element with qlimMode "fixed", "curve" or "dfig" has limits (Qmin, Qmax) in Mvar: fixed
// values, the capability curve of a round-rotor machine (stator current, field current, under-excitation
// line) at its active power and voltage, or those of its doubly-fed machine. The loop turns a PV generator
// whose reactive output leaves its range into a PQ element held at the limit, and back to voltage control
// when its voltage returns past its set point.
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "loadflow/load_flow.hpp"
#include "network/port.hpp"
#include "regulation/regulator.hpp"

namespace tarvolt::network {
class Dipole;
class Network;
}  // namespace tarvolt::network

namespace tarvolt::regulation::capability {

// The reactive range (Qmin, Qmax) in Mvar of a doubly-fed generator at a voltage in pu, given by the
// machine model, which this folder cannot reach.
using DfigLimits = std::pair<double, double> (*)(const network::Dipole&, double vPu);

struct Options {
    // Without it a "dfig" generator is a core::ServerError.
    DfigLimits dfig_limits = nullptr;
    // Each element's voltage set point in kV, indexed by element, taken once before the whole chain (see
    // set_points); empty: each element's V when the layer starts.
    std::span<const double> set_points;
    // The positions of the inner layer's devices (the banks), shared with that layer. Each pass starts them
    // afresh; when the passes go round a cycle in which a generator leaves its limits, the loop runs again
    // with the inner devices keeping their state from pass to pass. Without it, or while the inner layer has
    // recorded no position, there is no second run.
    CarriedPositions* inner_positions = nullptr;
};

// A PV or slack element with reactive limits, other than a STATCOM or an SVC: a generator of this layer.
[[nodiscard]] bool is_limited(const network::Dipole& d);

// The voltage V of every element (kV), its set point before any layer has run. An outer layer calls the
// capability layer once per pass; a generator held at a limit is given back with its solved voltage in V,
// and the next pass would otherwise regulate to that voltage.
[[nodiscard]] std::vector<double> set_points(const network::Network& net);

class Capability {
public:
    // core::ValueError for mode "curve" without a positive Sn.
    Capability(const network::Network& net, network::DipoleIndex d, double vsetKv, DfigLimits dfigLimits);

    network::DipoleIndex d;
    std::string name;
    std::string mode;
    double ubase = 10.0;  // kV
    double sn = 0.0;      // MVA
    double xd = 1.8;      // pu on sn
    double efmax = 2.5;   // pu
    double uel = 0.4;     // pu on sn at 1 pu
    double pmax = 0.0;    // MW
    double qmax_fix;      // Mvar
    double qmin_fix;      // Mvar
    double vset;          // kV
    int limit = 0;        // 0 regulating, +1 held at Qmax, -1 held at Qmin
    double qlim = 0.0;    // Mvar, the held value; kept when limit returns to 0

    [[nodiscard]] double v(const network::Network& net) const;
    // (Qmin, Qmax) in Mvar at the voltage vPu (the element's own when absent) and its present Pgen.
    [[nodiscard]] std::pair<double, double> limits(const network::Network& net,
                                                   std::optional<double> vPu = std::nullopt) const;
    [[nodiscard]] double efd(const network::Network& net) const;  // pu, NaN when it cannot be computed

private:
    DfigLimits dfig_limits_;
};

// Each generator's settings are checked first (check_generator_settings).
[[nodiscard]] std::vector<Capability> collect(const network::Network& net, const Options& options = {});

// The capability layer around `inner`; returns the value of its last call of inner. Where its passes go
// round a cycle in which a check finds a generator beyond its limits (or run out with the last check finding
// one), no state consistent with every control was found: the network is marked not converged with the
// message naming the generator the latest such check found, its reactive power and the limit.
int solve_load_flow(network::Network& net, loadflow::LoadFlowSolver solver, double precision,
                    const loadflow::InnerLoadFlow& inner, const Options& options = {});

}  // namespace tarvolt::regulation::capability
