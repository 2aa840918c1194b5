// Balanced load flow. On the stored cases (IEEE 14 buses, PEGASE 2,869 buses) each phase of a request on
// its own: parse and network build, admittance assembly, the solver entry (flat start included), the answer
// writer, and the whole request text to answer text. On synthetic meshed systems of 10,000 and 50,000
// buses the numeric solvers alone, and the two factorisation back ends on the same Newton Jacobians.

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <benchmark/benchmark.h>

#include "case_files.hpp"
#include "loadflow/fast_decoupled.hpp"
#include "loadflow/gauss_seidel.hpp"
#include "loadflow/load_flow.hpp"
#include "loadflow/newton_raphson.hpp"
#include "network/sparse_factor.hpp"
#include "network/bus_tables.hpp"
#include "network/network.hpp"
#include "protocol/answer.hpp"
#include "protocol/network_builder.hpp"
#include "protocol/request.hpp"
#include "protocol/solve.hpp"

namespace {

using tarvolt::bench::readCase;
using tarvolt::loadflow::BusSystem;
using tarvolt::loadflow::ComplexSparse;
using tarvolt::network::FactorBackend;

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
    ->ArgNames({"buses", "backend"})  // backend 0: KLU, 1: SparseLU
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
    ->ArgNames({"buses", "backend"})  // backend 0: KLU, 1: SparseLU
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
    tarvolt::network::SparseFactor factor(static_cast<FactorBackend>(state.range(1)));
    factor.analyzePattern(jacobian.matrix());
    const Eigen::VectorXd rhs = Eigen::VectorXd::Ones(jacobian.matrix().rows());
    Eigen::VectorXd x(rhs.size());
    for (auto _ : state) {
        if (!factor.factorize(jacobian.matrix())) state.SkipWithError("singular");
        factor.solve(rhs, x);
        benchmark::DoNotOptimize(x.data());
    }
    // Memory of one Newton solve: the factorisation's peak, the Jacobian (value and row index per entry)
    // and the admittance rows (column, complex value, modulus, argument, cosine, sine per entry).
    const auto nnz = static_cast<double>(jacobian.matrix().nonZeros());
    state.counters["jacobianNnz"] = nnz;
    if (static_cast<FactorBackend>(state.range(1)) == FactorBackend::klu) {  // SparseLU keeps no count
        state.counters["solveMiB"] = (static_cast<double>(factor.peakBytes()) + 12.0 * nnz +
                                      52.0 * static_cast<double>(rows.numEntries())) / (1024.0 * 1024.0);
    }
    state.SetComplexityN(state.range(0));
}
BENCHMARK(factoriseJacobian)
    ->ArgNames({"buses", "backend"})  // backend 0: KLU, 1: SparseLU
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
BENCHMARK(busPowersSynthetic)->ArgName("buses")->Arg(10000)->Arg(50000)->Unit(benchmark::kMicrosecond);

// ---------------------------------------------------------------------------------------------------
// The stored cases, read through the request protocol.

const std::string& caseText(int which) {
    static const std::string ieee14 = readCase(TARVOLT_TEST_DATA "/ieee14-loadflow.xml");
    static const std::string pegase = readCase(TARVOLT_BENCH_DATA "/case2869pegase-loadflow.xml.gz");
    return which == 0 ? ieee14 : pegase;
}

// The network of a request as the request entry builds it for a load flow.
std::unique_ptr<tarvolt::network::Network> buildNetwork(std::string_view text) {
    using namespace tarvolt;
    auto net = std::make_unique<network::Network>();
    const protocol::XmlTree tree = protocol::parse(text);
    net->setProblemType("loadFlow");
    net->setNetworkNeutralPortId(protocol::extractNetworkNeutralPortId(tree));
    const core::Value gridVoltage = protocol::headerValue(tree, "grid-voltage");
    if (gridVoltage.isNumber() && gridVoltage.asReal() != 0.0) net->setUbase(gridVoltage.asReal() / 1000.0);
    protocol::create_network(*net, tree, "dipole", "port");
    (void)protocol::setNetworkFrequency(*net, "loadFlow", protocol::headerValue(tree, "grid-frequency"));
    return net;
}

constexpr tarvolt::loadflow::LoadFlowSolver methods[] = {&tarvolt::loadflow::newtonRaphson,
                                                         &tarvolt::loadflow::fastDecoupled,
                                                         &tarvolt::loadflow::gaussSeidel};

void caseArguments(benchmark::internal::Benchmark* b) {
    b->ArgNames({"case", "method"});
    for (const int c : {0, 1}) {
        for (const int m : {0, 1, 2}) b->Args({c, m});
    }
}

void caseParseAndBuild(benchmark::State& state) {
    const std::string& text = caseText(static_cast<int>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(buildNetwork(text));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(caseParseAndBuild)->ArgName("case")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void caseAssembly(benchmark::State& state) {
    const auto net = buildNetwork(caseText(static_cast<int>(state.range(0))));
    for (auto _ : state) benchmark::DoNotOptimize(net->getAdmittanceMatrix());
    state.counters["nodes"] = net->numNodes();
}
BENCHMARK(caseAssembly)->ArgName("case")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// The solver entry on a freshly built network each time, since every call starts from the angles the
// previous one wrote back.
void caseSolve(benchmark::State& state) {
    const std::string& text = caseText(static_cast<int>(state.range(0)));
    const auto method = methods[state.range(1)];
    int iterations = 0;
    bool converged = false;
    double lossesMw = 0.0;
    for (auto _ : state) {
        state.PauseTiming();
        auto net = buildNetwork(text);
        net->getAdmittanceMatrix();
        state.ResumeTiming();
        const tarvolt::loadflow::LoadFlowResult result = method(*net, 1e-6);
        iterations = net->iterations().value_or(-1);
        converged = net->converged().value_or(false);
        lossesMw = result.P.sum() * net->Sbase();
        // Freeing the network is no part of the solver entry (caseEndToEnd still counts it).
        state.PauseTiming();
        net.reset();
        state.ResumeTiming();
    }
    state.counters["iterations"] = iterations;
    state.counters["converged"] = converged;
    state.counters["lossesMW"] = lossesMw;  // the sum of all injections: series and shunt losses
}
BENCHMARK(caseSolve)->Apply(caseArguments)->Unit(benchmark::kMillisecond);

// The numeric solve alone, from the per-unit system read once.
void caseNumericSolve(benchmark::State& state) {
    const auto net = buildNetwork(caseText(static_cast<int>(state.range(0))));
    const tarvolt::loadflow::BusSystem system = tarvolt::loadflow::readBusSystem(*net);
    for (auto _ : state) {
        switch (state.range(1)) {
        case 0: benchmark::DoNotOptimize(tarvolt::loadflow::solveNewtonRaphson(system, 1e-6)); break;
        case 1: benchmark::DoNotOptimize(tarvolt::loadflow::solveFastDecoupled(system, 1e-6)); break;
        default: benchmark::DoNotOptimize(tarvolt::loadflow::solveGaussSeidel(system, 1e-6)); break;
        }
    }
}
BENCHMARK(caseNumericSolve)->Apply(caseArguments)->Unit(benchmark::kMillisecond);

// The flat start alone, on a network numbered once: rebuilt in full, as a load flow called on its own does,
// or keeping the numbering, as the request entry has it after its admission check.
void caseFlatStart(benchmark::State& state) {
    const auto net = buildNetwork(caseText(static_cast<int>(state.range(0))));
    net->numberNetwork();
    const auto build =
        state.range(1) == 0 ? tarvolt::network::FlatStartBuild::full : tarvolt::network::FlatStartBuild::matrices;
    for (auto _ : state) benchmark::DoNotOptimize(tarvolt::loadflow::readBusSystem(*net, build));
}
BENCHMARK(caseFlatStart)
    ->ArgNames({"case", "kept"})
    ->Args({0, 0})
    ->Args({0, 1})
    ->Args({1, 0})
    ->Args({1, 1})
    ->Unit(benchmark::kMillisecond);

// The write-back of a solved state into the elements, branches and node potentials.
void caseWriteBack(benchmark::State& state) {
    const auto net = buildNetwork(caseText(static_cast<int>(state.range(0))));
    const tarvolt::loadflow::LoadFlowResult r = tarvolt::loadflow::newtonRaphson(*net, 1e-6);
    for (auto _ : state) net->setLoadFlowResults(r.P, r.Q, r.V, r.angV);
}
BENCHMARK(caseWriteBack)->ArgName("case")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void caseAnswer(benchmark::State& state) {
    const auto net = buildNetwork(caseText(static_cast<int>(state.range(0))));
    net->getAdmittanceMatrix();
    tarvolt::loadflow::newtonRaphson(*net, 1e-6);
    for (auto _ : state) benchmark::DoNotOptimize(tarvolt::protocol::build_response(*net));
}
BENCHMARK(caseAnswer)->ArgName("case")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// Request text in, answer text out, as a worker computes it; the method is the case's own (Newton-Raphson).
void caseEndToEnd(benchmark::State& state) {
    const std::string& text = caseText(static_cast<int>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(tarvolt::protocol::solve(text));
}
BENCHMARK(caseEndToEnd)->ArgName("case")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
