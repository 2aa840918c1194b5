// Gauss-Seidel load flow.
//
// Unknowns: the complex voltages Vc_b = V_b·e^(jδ_b) of the PV and PQ nodes. The injection of node b is
// S_b = Vc_b · conj(Σ_k Y_bk·Vc_k) over k = 1 … n − 1; solving the node's own equation for its own voltage,
//
//     Vnew_b = ((Psch_b − j·Q_b) / conj(Vc_b) − Σ_{k≠b} Y_bk·Vc_k) / Y_bb,
//
// with Q_b = Qsch_b at a PQ node and, at a PV node, the reactive injection computed from the present
// voltages. A sweep takes the nodes in ascending order and writes each new voltage at once, so the nodes
// after it in the same sweep already use it. A PQ node moves by accel times its correction; a PV node takes
// the angle of Vnew at its set-point magnitude. The mismatches tested are those of the frame: P at the PV and
// PQ nodes, Q at the PQ nodes, from the injections of the voltages at the start of the pass.
//
// A zero self-admittance or voltage gives non-finite numbers under the ordinary floating-point rules; they
// spread, the test never passes and the call ends at its pass limit.

#include "loadflow/gauss_seidel.hpp"

#include <cmath>
#include <complex>
#include <vector>

#include <fmt/format.h>

#include "network/bus_tables.hpp"

namespace tarvolt::loadflow {

LoadFlowOutcome solveGaussSeidel(const BusSystem& system, double precision, std::optional<int> maxIter,
                                 double accel) {
    using namespace std::complex_literals;
    const AdmittanceRows rows(system.Y);
    const int n = rows.numNodes();

    std::vector<std::complex<double>> Vc(static_cast<std::size_t>(n));
    for (int k = 1; k < n; ++k) {
        Vc[static_cast<std::size_t>(k)] = system.V[k] * std::exp(1.0i * system.angV[k]);
    }
    // Set-point magnitude per node, NaN where the node is no PV node.
    std::vector<double> Vspec(static_cast<std::size_t>(n), std::nan(""));
    std::vector<char> isPV(static_cast<std::size_t>(n), 0);
    for (const int b : system.pv) {
        Vspec[static_cast<std::size_t>(b)] = system.V[b];
        isPV[static_cast<std::size_t>(b)] = 1;
    }

    LoadFlowOutcome outcome;
    LoadFlowResult& r = outcome.result;
    r.P = Eigen::VectorXd::Zero(n);
    r.Q = Eigen::VectorXd::Zero(n);

    // Σ_k Y_bk·Vc_k over the whole row, and the same without the diagonal term, both in ascending k.
    const auto rowSums = [&rows, &Vc](int b, std::complex<double>& full, std::complex<double>& off) {
        full = 0.0;
        off = 0.0;
        for (int e = rows.rowBegin(b); e < rows.rowEnd(b); ++e) {
            const int k = rows.column(e);
            const std::complex<double> term = rows.value(e) * Vc[static_cast<std::size_t>(k)];
            full += term;
            if (k != b) {
                off += term;
            }
        }
    };

    while (true) {
        for (int k = 1; k < n; ++k) {
            std::complex<double> full;
            std::complex<double> off;
            rowSums(k, full, off);
            const std::complex<double> S = Vc[static_cast<std::size_t>(k)] * std::conj(full);
            r.P[k] = S.real();
            r.Q[k] = S.imag();
        }
        if (runEnds(system, outcome, precision, maxIter)) {
            break;
        }
        for (const int b : system.pvpq) {
            const auto node = static_cast<std::size_t>(b);
            const int d = rows.diagonalEntry(b);
            const std::complex<double> Ybb = d >= 0 ? rows.value(d) : std::complex<double>(0.0);
            std::complex<double> full;
            std::complex<double> off;
            rowSums(b, full, off);
            if (isPV[node]) {
                const double Qcalc = (Vc[node] * std::conj(full)).imag();
                const std::complex<double> Vnew =
                    ((system.Psch[b] - 1.0i * Qcalc) / std::conj(Vc[node]) - off) / Ybb;
                Vc[node] = Vspec[node] * Vnew / std::abs(Vnew);
            } else {
                const std::complex<double> Vnew =
                    ((system.Psch[b] - 1.0i * system.Qsch[b]) / std::conj(Vc[node]) - off) / Ybb;
                Vc[node] = Vc[node] + accel * (Vnew - Vc[node]);
            }
        }
    }

    r.V = Eigen::VectorXd::Zero(n);
    r.angV = Eigen::VectorXd::Zero(n);
    for (int k = 1; k < n; ++k) {
        r.V[k] = std::abs(Vc[static_cast<std::size_t>(k)]);
        r.angV[k] = std::arg(Vc[static_cast<std::size_t>(k)]);
    }
    if (outcome.exit != LoadFlowExit::converged) {
        outcome.message = fmt::format("Gauss-Seidel : pas de convergence en {} itérations", r.cycles);
    }
    return outcome;
}

LoadFlowResult gaussSeidel(network::Network& net, double precision) {
    return gaussSeidel(net, precision, GAUSS_SEIDEL_MAX_ITER, GAUSS_SEIDEL_ACCEL);
}

LoadFlowResult gaussSeidel(network::Network& net, double precision, std::optional<int> maxIter, double accel) {
    return gaussSeidel(net, precision, maxIter, accel, network::FlatStartBuild::full);
}

LoadFlowResult gaussSeidel(network::Network& net, double precision, std::optional<int> maxIter, double accel,
                           network::FlatStartBuild build) {
    const BusSystem system = readBusSystem(net, build);
    return finishLoadFlow(net, solveGaussSeidel(system, precision, maxIter, accel));
}

}  // namespace tarvolt::loadflow
