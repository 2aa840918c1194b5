// Three-phase distribution load flow. On synthetic radial feeders of 1,000 to 100,000 buses (coupled charged
// lines, star and delta ZIP loads, one DER in twenty under volt-var): the topology alone and the whole sweep.
// On the stored 33-bus system the sweep and the hosting-capacity search; a 96-step quasi-static series on
// 1,000 buses; the copy of a feeder that every series and search trial makes.

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "der/feeder.hpp"
#include "der/feeder_topology.hpp"
#include "der/hosting_capacity.hpp"
#include "der/loadflow3ph.hpp"
#include "der/test_feeders.hpp"
#include "der/time_series.hpp"

namespace {

using namespace std::complex_literals;
using tarvolt::der::Feeder;

// An 11 kV radial feeder of n buses, each attached to one of the w = max(10, n / 100) buses before it (a tree
// about 2 n / w = 200 buses deep whatever n), with about 4 MW of load in total and sections short enough that
// the deepest path stays near 10 km: every size sees the same voltage drops.
Feeder syntheticFeeder(int n, unsigned seed) {
    using namespace tarvolt::der;
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    Feeder fd{.source = "B0"};
    fd.add_bus("B0", 11.0);
    const double loadKw = 4000.0 / n;
    const int window = std::max(10, n / 100);
    const double lengthKm = 0.05;
    for (int k = 1; k < n; ++k) {
        const std::string name = fmt::format("B{}", k);
        fd.add_bus(name, 11.0);
        const int parent = k - 1 - static_cast<int>(u(rng) * std::min(k, window));
        fd.add_line(Line::from_sequence({.frm = fmt::format("B{}", parent),
                                         .to = name,
                                         .length_km = lengthKm * (0.5 + u(rng)),
                                         .r1 = 0.2,
                                         .x1 = 0.35,
                                         .c1_nf = 10.0}));
        const double p = loadKw * (0.5 + u(rng));
        if (u(rng) < 0.7) {
            fd.add_load(Load{.bus = name, .s = {{"a", 0.4 * p + 0.1i * p}, {"b", 0.3 * p}, {"c", 0.3 * p + 0.1i * p}},
                             .zip_ = {0.2, 0.3, 0.5}});
        } else {
            fd.add_load(Load{.bus = name, .s = {{"ab", 0.5 * p + 0.2i * p}, {"bc", 0.5 * p}}, .conn = "D"});
        }
        if (k % 20 == 0) {
            fd.add_der(
                DER::create({.bus = name, .s_kva = 2.0 * loadKw, .p_kw = loadKw, .control = {.mode = "volt_var"}}));
        }
    }
    return fd;
}

void derTopology(benchmark::State& state) {
    const Feeder fd = syntheticFeeder(static_cast<int>(state.range(0)), 7);
    for (auto _ : state) {
        const tarvolt::der::Topology topo(fd);
        benchmark::DoNotOptimize(topo.order().data());
    }
    state.SetComplexityN(state.range(0));
}
BENCHMARK(derTopology)->RangeMultiplier(10)->Range(1000, 100000)->Unit(benchmark::kMillisecond)->Complexity();

void derSweep(benchmark::State& state) {
    const Feeder fd = syntheticFeeder(static_cast<int>(state.range(0)), 7);
    int iterations = 0;
    for (auto _ : state) {
        const tarvolt::der::LoadFlowResult r = tarvolt::der::solve(fd);
        if (!r.converged) state.SkipWithError("sweep did not converge");
        iterations = r.iterations;
        benchmark::DoNotOptimize(r.V.data());
    }
    state.counters["sweeps"] = iterations;
    state.SetComplexityN(state.range(0));
}
BENCHMARK(derSweep)->RangeMultiplier(10)->Range(1000, 100000)->Unit(benchmark::kMillisecond)->Complexity();

// One sweep only: the set-up, one iteration and the result assembly, whose share grows with the feeder.
void derSweepSetUp(benchmark::State& state) {
    const Feeder fd = syntheticFeeder(static_cast<int>(state.range(0)), 7);
    for (auto _ : state) benchmark::DoNotOptimize(tarvolt::der::solve(fd, {.max_iter = 1}).V.data());
    state.SetComplexityN(state.range(0));
}
BENCHMARK(derSweepSetUp)->RangeMultiplier(10)->Range(1000, 100000)->Unit(benchmark::kMillisecond)->Complexity();

void derSweepIeee33(benchmark::State& state) {
    const Feeder fd = tarvolt::der::ieee33();
    for (auto _ : state) benchmark::DoNotOptimize(tarvolt::der::solve(fd).V.data());
}
BENCHMARK(derSweepIeee33)->Unit(benchmark::kMicrosecond);

void derTimeSeries96(benchmark::State& state) {
    const Feeder fd = syntheticFeeder(1000, 7);
    std::vector<double> profile(96);
    for (int t = 0; t < 96; ++t) profile[static_cast<std::size_t>(t)] = 0.6 + 0.4 * std::sin(t * 3.14159 / 96.0);
    for (auto _ : state) benchmark::DoNotOptimize(tarvolt::der::time_series(fd, profile).v_min.data());
}
BENCHMARK(derTimeSeries96)->Unit(benchmark::kMillisecond);

void derHostingCapacityIeee33(benchmark::State& state) {
    const Feeder fd = tarvolt::der::ieee33();
    for (auto _ : state) benchmark::DoNotOptimize(tarvolt::der::hosting_capacity(fd, "18"));
}
BENCHMARK(derHostingCapacityIeee33)->Unit(benchmark::kMillisecond);

void derFeederCopy(benchmark::State& state) {
    const Feeder fd = syntheticFeeder(static_cast<int>(state.range(0)), 7);
    for (auto _ : state) {
        Feeder copy = fd;
        benchmark::DoNotOptimize(copy.lines.data());
    }
}
BENCHMARK(derFeederCopy)->Arg(33)->Arg(1000)->Unit(benchmark::kMicrosecond);

}  // namespace
