// Balanced load flow: the numeric solvers on synthetic meshed systems, and the factorisation back ends
// compared on the same Newton Jacobians.

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <random>
#include <vector>

#include <benchmark/benchmark.h>

#include "loadflow/fast_decoupled.hpp"
#include "loadflow/load_flow.hpp"
#include "loadflow/newton_raphson.hpp"
#include "loadflow/sparse_factor.hpp"

namespace {

using tarvolt::loadflow::BusSystem;
using tarvolt::loadflow::ComplexSparse;
using tarvolt::loadflow::FactorBackend;

// A meshed system of `buses` nodes (node 0 the neutral), built as real grids are: clusters of 100 nodes,
// each a spanning tree of local connections with local loops (node k joined to a random node among the 20
// before it, every third node also to one among the 60 before it), whose first nodes are the substations
// of a meshed backbone (substation c joined to substation (c − 1)/2 and, for even c, to substation c − 1).
// That gives about 1.3 lines per node, a diameter that grows with the logarithm of the size and
// separators of bounded size. Lines carry no charging: B' of fast decoupled keeps the shunts, and on
// 50,000 nodes grounded at one slack their sum outweighs the smallest eigenvalue of the susceptance
// Laplacian, which makes the method diverge where Newton-Raphson does not. Node 1, the backbone's root, is the slack; every tenth node is a PV
// generator that covers the load of the nine PQ nodes before it, so that power flows locally. Values come
// from a fixed seed, so every run solves the same system.
BusSystem syntheticGrid(int buses, std::uint32_t seed) {
    constexpr int cluster = 100;
    std::mt19937 random(seed);
    std::uniform_real_distribution<double> resistance(0.001, 0.005);
    std::uniform_real_distribution<double> reactance(0.01, 0.04);
    std::uniform_real_distribution<double> load(0.005, 0.02);
    const int n = buses + 1;

    std::vector<Eigen::Triplet<std::complex<double>>> triplets;
    triplets.reserve(static_cast<std::size_t>(8 * n));
    const auto line = [&](int from, int to, double scale) {
        const std::complex<double> z(resistance(random) * scale, reactance(random) * scale);
        const std::complex<double> y = 1.0 / z;
        triplets.emplace_back(from, from, y);
        triplets.emplace_back(from, to, -y);
        triplets.emplace_back(to, from, -y);
        triplets.emplace_back(to, to, y);
    };
    const auto substation = [](int c) { return 1 + c * cluster; };
    for (int k = 2; k < n; ++k) {
        const int c = (k - 1) / cluster;
        const int first = substation(c);
        if (k == first) {
            line(substation((c - 1) / 2), k, 0.25);
            if (c % 2 == 0) line(substation(c - 1), k, 0.25);
            continue;
        }
        const int near = std::max(first, k - 1 - static_cast<int>(random() % 20));
        line(near, k, 1.0);
        const int other = std::max(first, k - 1 - static_cast<int>(random() % 60));
        if (k % 3 == 0 && other != near) line(other, k, 1.0);
    }
    BusSystem s;
    s.Y = ComplexSparse(n, n);
    s.Y.setFromTriplets(triplets.begin(), triplets.end());
    s.Y.makeCompressed();
    s.V = Eigen::VectorXd::Ones(n);
    s.V[0] = 0.0;
    s.angV = Eigen::VectorXd::Zero(n);
    s.Psch = Eigen::VectorXd::Zero(n);
    s.Qsch = Eigen::VectorXd::Zero(n);
    double localLoad = 0.0;
    for (int k = 2; k < n; ++k) {
        if (k % 10 == 0) {
            s.V[k] = 1.02;
            s.pv.push_back(k);
            s.Psch[k] = localLoad;
            localLoad = 0.0;
        } else {
            s.pq.push_back(k);
            s.Psch[k] = -load(random);
            s.Qsch[k] = s.Psch[k] / 3.0;
            localLoad -= s.Psch[k];
        }
        s.pvpq.push_back(k);
    }
    s.V[1] = 1.03;
    return s;
}

void newtonRaphsonSynthetic(benchmark::State& state) {
    const BusSystem system = syntheticGrid(static_cast<int>(state.range(0)), 7);
    const auto backend = static_cast<FactorBackend>(state.range(1));
    int cycles = 0;
    for (auto _ : state) {
        const auto out = tarvolt::loadflow::solveNewtonRaphson(system, 1e-6, 50, backend);
        cycles = out.result.cycles;
        benchmark::DoNotOptimize(out.result.V.data());
    }
    state.counters["cycles"] = cycles;
    state.SetComplexityN(state.range(0));
}
BENCHMARK(newtonRaphsonSynthetic)
    ->ArgsProduct({{10000, 50000}, {static_cast<int>(FactorBackend::klu), static_cast<int>(FactorBackend::sparseLU)}})
    ->Unit(benchmark::kMillisecond);

void fastDecoupledSynthetic(benchmark::State& state) {
    const BusSystem system = syntheticGrid(static_cast<int>(state.range(0)), 7);
    const auto backend = static_cast<FactorBackend>(state.range(1));
    int cycles = 0;
    for (auto _ : state) {
        const auto out = tarvolt::loadflow::solveFastDecoupled(system, 1e-6, 100, backend);
        cycles = out.result.cycles;
        benchmark::DoNotOptimize(out.result.V.data());
    }
    state.counters["cycles"] = cycles;
}
BENCHMARK(fastDecoupledSynthetic)
    ->ArgsProduct({{10000, 50000}, {static_cast<int>(FactorBackend::klu), static_cast<int>(FactorBackend::sparseLU)}})
    ->Unit(benchmark::kMillisecond);

// One refactorisation and solve of a Newton Jacobian of fixed pattern: the step each iteration repeats.
void factoriseJacobian(benchmark::State& state) {
    const BusSystem system = syntheticGrid(static_cast<int>(state.range(0)), 7);
    const tarvolt::loadflow::AdmittanceRows rows(system.Y);
    Eigen::VectorXd P(rows.numNodes());
    Eigen::VectorXd Q(rows.numNodes());
    std::vector<double> c(static_cast<std::size_t>(rows.numEntries()));
    std::vector<double> s(c.size());
    tarvolt::loadflow::busPowers(rows, system.V, system.angV, P, Q, c, s);
    tarvolt::loadflow::NewtonJacobian jacobian(rows, system.pvpq, system.pq);
    jacobian.fill(rows, system.V, c, s);
    tarvolt::loadflow::SparseFactor factor(static_cast<FactorBackend>(state.range(1)));
    factor.analyzePattern(jacobian.matrix());
    const Eigen::VectorXd rhs = Eigen::VectorXd::Ones(jacobian.matrix().rows());
    Eigen::VectorXd x(rhs.size());
    for (auto _ : state) {
        if (!factor.factorize(jacobian.matrix())) state.SkipWithError("singular");
        factor.solve(rhs, x);
        benchmark::DoNotOptimize(x.data());
    }
}
BENCHMARK(factoriseJacobian)
    ->ArgsProduct({{10000, 50000}, {static_cast<int>(FactorBackend::klu), static_cast<int>(FactorBackend::sparseLU)}})
    ->Unit(benchmark::kMillisecond);

// One evaluation of the bus powers: the part of every pass that does not depend on the method.
void busPowersSynthetic(benchmark::State& state) {
    const BusSystem system = syntheticGrid(static_cast<int>(state.range(0)), 7);
    const tarvolt::loadflow::AdmittanceRows rows(system.Y);
    Eigen::VectorXd P(rows.numNodes());
    Eigen::VectorXd Q(rows.numNodes());
    for (auto _ : state) {
        tarvolt::loadflow::busPowers(rows, system.V, system.angV, P, Q);
        benchmark::DoNotOptimize(P.data());
    }
    state.SetComplexityN(state.range(0));
}
BENCHMARK(busPowersSynthetic)->Arg(10000)->Arg(50000)->Unit(benchmark::kMicrosecond);

}  // namespace
