// Network model phases on synthetic radial-plus-meshed feeders: tracing (node numbering and branch
// tracing), assembly of the admittance matrix (tracing included) and the linear AC solution (tracing and
// assembly included). Each size reports the process's peak resident memory so far, in MiB.
#include <sys/resource.h>

#include <complex>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "core/value.hpp"
#include "network/element_classes.hpp"
#include "network/linear_solve.hpp"
#include "network/network.hpp"

namespace {

using tarvolt::core::Value;
using tarvolt::network::DipoleIndex;
using tarvolt::network::Network;
using tarvolt::network::portInIndex;
using tarvolt::network::portOutIndex;
using tarvolt::network::PortIndex;

// About `elements` elements: a 20 kV source at the root, then per bus a line from a random earlier bus
// (a tree biased toward recent buses, as feeders grow), a load to the neutral, every tenth bus a tie line
// to a nearby earlier bus (meshes), every fiftieth an injecting current source.
std::unique_ptr<Network> syntheticNetwork(int elements, std::uint32_t seed) {
    auto net = std::make_unique<Network>(50.0);
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    const DipoleIndex source = tarvolt::network::addACvoltageSource(*net, Value(20000.0), Value(50.0), Value(0.0));
    const PortIndex neutral = portInIndex(source);
    std::vector<PortIndex> bus{portOutIndex(source)};  // one port on each bus, its anchor
    int count = 1;
    const auto line = [&](PortIndex from, double length) {
        const DipoleIndex d = tarvolt::network::addImpedance(
            *net, Value(Value::List{Value(0.2 * length), Value(0.35 * length)}));
        net->connect(from, portInIndex(d));
        ++count;
        return portOutIndex(d);
    };
    while (count < elements) {
        const std::size_t n = bus.size();
        const std::size_t span = std::min<std::size_t>(n, 20);
        const std::size_t parent = n - 1 - static_cast<std::size_t>(unit(rng) * static_cast<double>(span));
        const PortIndex here = line(bus[parent], 0.5 + unit(rng));
        bus.push_back(here);
        const DipoleIndex load = tarvolt::network::addImpedance(
            *net, Value(Value::List{Value(400.0 + 200.0 * unit(rng)), Value(100.0 * unit(rng))}));
        net->connect(here, portInIndex(load));
        net->connect(neutral, portOutIndex(load));
        ++count;
        // Ties join buses that were laid out near each other (within the last hundred), as feeders that
        // run side by side are tied: the meshes stay local, as in real networks, whose graphs are nearly
        // planar.
        if (n % 10 == 0 && n > 100) {
            const auto other = n - 2 - static_cast<std::size_t>(unit(rng) * 98.0);
            const PortIndex end = line(bus[other], 2.0);
            net->connect(end, here);
        }
        if (n % 50 == 0) {
            const DipoleIndex j =
                tarvolt::network::addACcurrentSource(*net, Value(5.0), Value(50.0), Value(-0.3));
            net->connect(neutral, portInIndex(j));
            net->connect(portOutIndex(j), here);
            ++count;
        }
    }
    net->port(neutral).setId(Value(1));
    net->setNetworkNeutralPortId(1);
    return net;
}

void reportMemory(benchmark::State& state, const Network& net) {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    state.counters["elements"] = static_cast<double>(net.size());
    state.counters["nodes"] = static_cast<double>(net.numNodes());
    state.counters["peakRssMiB"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
    state.SetComplexityN(state.range(0));
}

void networkTrace(benchmark::State& state) {
    const auto net = syntheticNetwork(static_cast<int>(state.range(0)), 7);
    for (auto _ : state) {
        net->findNodes();
        benchmark::DoNotOptimize(net->findBranches().size());
    }
    reportMemory(state, *net);
}

void networkAssemble(benchmark::State& state) {
    const auto net = syntheticNetwork(static_cast<int>(state.range(0)), 7);
    for (auto _ : state) benchmark::DoNotOptimize(net->getAdmittanceMatrix().nonZeros());
    reportMemory(state, *net);
}

void networkSolve(benchmark::State& state) {
    const auto net = syntheticNetwork(static_cast<int>(state.range(0)), 7);
    for (auto _ : state) {
        benchmark::DoNotOptimize(net->potentials().size());
        if (!net->errorMessage().empty()) state.SkipWithError(net->errorMessage().c_str());
    }
    reportMemory(state, *net);
}

BENCHMARK(networkTrace)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->Complexity();
BENCHMARK(networkAssemble)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->Complexity();
BENCHMARK(networkSolve)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->Complexity();

// The dense path of the linear solve (singular values for the condition number, then LU) on a meshed
// nodal matrix of m unknowns: each node tied to its neighbour and to two random earlier nodes, with a
// small shunt to the reference. Its growth sets how far DENSE_SOLVE_LIMIT may reach.
void denseLinearSolve(benchmark::State& state) {
    const auto m = static_cast<Eigen::Index>(state.range(0));
    std::mt19937 rng(7);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    std::vector<tarvolt::network::ComplexTriplet> entries;
    const auto tie = [&](Eigen::Index a, Eigen::Index b) {
        const std::complex<double> y = 1.0 / std::complex<double>(0.1 + unit(rng), 0.2 + unit(rng));
        entries.emplace_back(a, a, y);
        entries.emplace_back(b, b, y);
        entries.emplace_back(a, b, -y);
        entries.emplace_back(b, a, -y);
    };
    for (Eigen::Index k = 0; k < m; ++k) {
        entries.emplace_back(k, k, std::complex<double>(0.01, -0.02));
        if (k == 0) continue;
        tie(k - 1, k);
        tie(static_cast<Eigen::Index>(unit(rng) * static_cast<double>(k)), k);
        tie(static_cast<Eigen::Index>(unit(rng) * static_cast<double>(k)), k);
    }
    const Eigen::VectorXcd b = Eigen::VectorXcd::Ones(m);
    for (auto _ : state) {
        const auto result = tarvolt::network::solveLinearSystem(m, entries, b, tarvolt::network::SolvePath::Dense);
        if (!result.x) state.SkipWithError("singular");
        benchmark::DoNotOptimize(result.condition);
    }
}
BENCHMARK(denseLinearSolve)->ArgName("unknowns")->Arg(200)->Arg(250)->Arg(300)->Arg(500)->Arg(1000)
    ->Unit(benchmark::kMillisecond);

}  // namespace
