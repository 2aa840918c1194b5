#pragma once
// STATCOM and SVC units: bus elements that hold their voltage on a sloped characteristic
// V = vref − slope · Q / qmax within reactive limits that depend on the voltage.
//
// The load flow knows voltage-controlled buses, load buses and shunts, so a unit is presented as a PV bus
// at its set point while it regulates, and at a limit as a fixed reactive load (STATCOM, a current limit:
// qcap(v) = qmax·v) or a fixed susceptance (SVC, qcap(v) = qmax·v²). Q is positive when injected.
//
// While regulating, the set point is moved until the load flow's Q sits on the characteristic: the error
// f(vset) = vset − (vref − slope·Q(vset)/qmax) is driven to zero by secant steps on the last two pairs of
// the history (fixed-point steps until there are two distinct errors). The history survives a stay at a
// limit, the pair that sent the unit there included, and a unit leaving a limit restarts from the secant
// estimate when it has one: on a stiff bus (slope · dQ/dV / qmax > 1) a fixed-point step overshoots, and
// the unit would bounce between regulation and its limits, or between its two limits, for every run.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "loadflow/load_flow.hpp"
#include "network/port.hpp"

namespace tarvolt::network {
class Dipole;
class Network;
}  // namespace tarvolt::network

namespace tarvolt::regulation::compensation {

inline constexpr std::string_view VAR_KINDS[] = {"statcom", "svc"};

// "statcom" or "svc" for a PV or slack bus element whose derType names one; none otherwise.
[[nodiscard]] std::optional<std::string_view> var_kind(const network::Dipole& d);

class VarCompensator {
public:
    VarCompensator(const network::Network& net, network::DipoleIndex d);

    network::DipoleIndex d;
    std::string_view kind;                        // one of VAR_KINDS
    double qmax = 1.0;                            // Mvar, capacitive rating at 1 pu
    double qind = 1.0;                            // Mvar, inductive rating at 1 pu
    double vref = 1.0;                            // pu
    double slope = 0.03;                          // pu of voltage per unit of Q/qmax
    int mode = 0;                                 // 0 regulating, +1 at the capacitive limit, -1 at the inductive limit
    double vset = 1.0;                            // pu, the set point given to the load flow while regulating
    double v = 1.0;                               // pu, measured
    double q = 0.0;                               // Mvar, positive injected
    std::vector<std::pair<double, double>> hist;  // (set point, characteristic error), oldest first

    [[nodiscard]] std::string name(const network::Network& net) const;
    [[nodiscard]] double qcap(double vPu) const;
    [[nodiscard]] double qabs(double vPu) const;
    [[nodiscard]] double target(double qMvar) const;  // the characteristic's voltage at Q
    // Writes the element and the network's bus shunts for the next load flow.
    void configure(network::Network& net) const;
    // After a converged load flow: true when the configuration must change.
    [[nodiscard]] bool read(const network::Network& net);
};

// The units of the network in element order; a slack bus marked as one is warned about and left out.
[[nodiscard]] std::vector<VarCompensator> collect_var(network::Network& net);

// One load flow with the units regulated: at most 40 solver runs.
void solve_inner(network::Network& net, loadflow::LoadFlowSolver solver, double precision,
                 std::vector<VarCompensator>& vcs);

// Gives the elements back as PV buses without shunt and writes their results, tags and warnings.
void finish_var(network::Network& net, std::vector<VarCompensator>& vcs);

}  // namespace tarvolt::regulation::compensation
