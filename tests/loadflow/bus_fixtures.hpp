#pragma once
// Per-unit bus systems built directly from branch data, for the numeric load-flow tests.

#include <complex>
#include <vector>

#include <Eigen/Core>
#include <Eigen/SparseCore>

#include "loadflow/load_flow.hpp"

namespace tarvolt::loadflow::fixtures {

// A two-port between nodes `from` and `to`: series impedance z, total line charging b (half at each end)
// and an ideal transformer of complex ratio t on the `from` side.
struct TestBranch {
    int from = 0;
    int to = 0;
    std::complex<double> z;
    double charging = 0.0;
    std::complex<double> ratio = 1.0;
};

// Nodal admittance matrix of n nodes (node 0 the neutral); a shunt to the neutral at node k is a branch
// with to = 0. Row and column 0 hold what a network would put there: the couplings to the neutral.
inline ComplexSparse admittance(int n, const std::vector<TestBranch>& branches) {
    std::vector<Eigen::Triplet<std::complex<double>>> triplets;
    for (const TestBranch& b : branches) {
        const std::complex<double> y = 1.0 / b.z;
        const std::complex<double> half(0.0, b.charging / 2.0);
        const std::complex<double> t = b.ratio;
        triplets.emplace_back(b.from, b.from, (y + half) / std::norm(t));
        triplets.emplace_back(b.from, b.to, -y / std::conj(t));
        triplets.emplace_back(b.to, b.from, -y / t);
        triplets.emplace_back(b.to, b.to, y + half);
    }
    ComplexSparse Y(n, n);
    Y.setFromTriplets(triplets.begin(), triplets.end());
    Y.makeCompressed();
    return Y;
}

// Injections S_i = V_i · conj(Σ_k Y_ik·V_k) over k = 1 … n − 1, from the dense complex definition.
inline Eigen::VectorXcd denseInjections(const ComplexSparse& Y, const Eigen::VectorXd& V,
                                        const Eigen::VectorXd& angV) {
    const Eigen::Index n = Y.rows();
    const Eigen::MatrixXcd dense = Eigen::MatrixXcd(Y);
    Eigen::VectorXcd Vc(n);
    for (Eigen::Index k = 0; k < n; ++k) {
        Vc[k] = std::polar(V[k], angV[k]);
    }
    Eigen::VectorXcd S = Eigen::VectorXcd::Zero(n);
    for (Eigen::Index i = 1; i < n; ++i) {
        std::complex<double> sum = 0.0;
        for (Eigen::Index k = 1; k < n; ++k) {
            sum += dense(i, k) * Vc[k];
        }
        S[i] = Vc[i] * std::conj(sum);
    }
    return S;
}

//   1 slack ───── 2 PV ───── 5
//      ╲         ╱   ╲      ╱ │
//       ╲       ╱     ╲    ╱  │
//         3 ─────────── 4     │      4: capacitor to the neutral
//         └─── transformer ───┘      3–5: phase shifter, so Y is not symmetric
// Five buses with line charging, a 3–5 transformer of ratio 0.98∠0.05 rad and a capacitor at bus 4.
inline std::vector<TestBranch> meshedBranches() {
    using C = std::complex<double>;
    return {
        {1, 2, C(0.02, 0.06), 0.06},  {1, 3, C(0.08, 0.24), 0.05},
        {2, 3, C(0.06, 0.18), 0.04},  {2, 4, C(0.06, 0.18), 0.04},
        {2, 5, C(0.04, 0.12), 0.03},  {3, 4, C(0.01, 0.03), 0.02},
        {4, 5, C(0.08, 0.24), 0.05},  {3, 5, C(0.0, 0.1), 0.0, std::polar(0.98, 0.05)},
        {4, 0, C(0.0, -20.0), 0.0},
    };
}

// The five-bus system: node 1 slack at 1.06 pu, node 2 PV at 1.045 pu producing 0.4 pu, nodes 3 to 5 PQ
// loads; flat start.
inline BusSystem meshedSystem() {
    BusSystem s;
    s.Y = admittance(6, meshedBranches());
    s.V = Eigen::VectorXd::Zero(6);
    s.V << 0.0, 1.06, 1.045, 1.0, 1.0, 1.0;
    s.angV = Eigen::VectorXd::Zero(6);
    s.Psch = Eigen::VectorXd::Zero(6);
    s.Psch << 0.0, 0.0, 0.4, -0.45, -0.4, -0.6;
    s.Qsch = Eigen::VectorXd::Zero(6);
    s.Qsch << 0.0, 0.0, 0.0, -0.15, -0.05, -0.1;
    s.pvpq = {2, 3, 4, 5};
    s.pq = {3, 4, 5};
    s.pv = {2};
    return s;
}

// Slack 1 at 1 pu feeding PQ node 2 through j·x; the load p (pu) at node 2.
//     1 ──── j·x ──── 2 → p
inline BusSystem twoBusSystem(double x, double p) {
    BusSystem s;
    s.Y = admittance(3, {{1, 2, std::complex<double>(0.0, x)}});
    s.V = Eigen::Vector3d(0.0, 1.0, 1.0);
    s.angV = Eigen::VectorXd::Zero(3);
    s.Psch = Eigen::Vector3d(0.0, 0.0, -p);
    s.Qsch = Eigen::VectorXd::Zero(3);
    s.pvpq = {2};
    s.pq = {2};
    return s;
}

// Slack 1 at 1 pu and two PV nodes, 2 at 1.02 pu producing 0.3 pu and 3 at 0.99 pu taking 0.4 pu, in a
// triangle of lines; no PQ node, so only angles are unknown.
//     1 ──── 2
//      ╲    ╱
//        3
inline BusSystem pvOnlySystem() {
    using C = std::complex<double>;
    BusSystem s;
    s.Y = admittance(4, {{1, 2, C(0.02, 0.1)}, {2, 3, C(0.03, 0.15)}, {1, 3, C(0.01, 0.2)}});
    s.V = Eigen::Vector4d(0.0, 1.0, 1.02, 0.99);
    s.angV = Eigen::VectorXd::Zero(4);
    s.Psch = Eigen::Vector4d(0.0, 0.0, 0.3, -0.4);
    s.Qsch = Eigen::VectorXd::Zero(4);
    s.pvpq = {2, 3};
    s.pv = {2, 3};
    return s;
}

// The two-bus system (x 0.1, load 0.5 pu) with a PQ node 3 loaded with 0.2 pu but held by no branch and no
// shunt: its row and column of the admittance matrix are empty, so every matrix a solver forms is singular.
//     1 ──── j·0.1 ──── 2 → 0.5      3 → 0.2
inline BusSystem isolatedLoadSystem() {
    BusSystem s = twoBusSystem(0.1, 0.5);
    s.Y.conservativeResize(4, 4);
    s.V = Eigen::Vector4d(0.0, 1.0, 1.0, 1.0);
    s.angV = Eigen::VectorXd::Zero(4);
    s.Psch = Eigen::Vector4d(0.0, 0.0, -0.5, -0.2);
    s.Qsch = Eigen::VectorXd::Zero(4);
    s.pvpq = {2, 3};
    s.pq = {2, 3};
    return s;
}

}  // namespace tarvolt::loadflow::fixtures
