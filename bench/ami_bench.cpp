// Metering study. On a 40-bus 0.4 kV feeder with 20 metered loads: the whole study for the default week
// (20 × 50 customers, 672 sweeps) and for 31 days of 1-minute steps (5 × 20 customers, 44,640 sweeps), and its
// stages apart: the fleet and fraud draws, the step load flows, the detection. The generator alone: 10⁷ normals.

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "bridge/ami/balance.hpp"
#include "bridge/ami/detection.hpp"
#include "bridge/ami/fleet.hpp"
#include "bridge/ami/settings.hpp"
#include "bridge/ami/study.hpp"
#include "bridge/feeder_conversion.hpp"
#include "bridge/topology.hpp"
#include "der/numpy_random.hpp"
#include "network/dipole.hpp"
#include "network/element_classes.hpp"
#include "support/der_networks.hpp"

namespace {

using tarvolt::core::Value;
using tarvolt::network::Network;
using namespace tarvolt;

// Slack at N0, a chain N0 – N1 – … – N39 of 0.004 + j0.002 Ω sections, a load of `pMw` with `customers`
// customers on `zones` buses spread along the chain.
std::unique_ptr<Network> lvFeeder(int zones, int customers, double pMw) {
    auto net = std::make_unique<Network>();
    net->setUbase(0.4);
    testing::Wiring w(*net);
    (void)w.place(network::addSlackBus(*net, Value(0.4), Value(0.0), {}, {}, {}, Value("S")), "N0", "G");
    // The loop stops at k = 39, so 39 sections join the 40 buses.
    for (int k = 1; k < 40; ++k) {
        (void)w.place(network::addImpedance(*net, Value(Value::List{Value(0.004), Value(0.002)}), {},
                                            Value(fmt::format("Z{}", k))),
                      fmt::format("N{}", k - 1), fmt::format("N{}", k));
    }
    for (int z = 0; z < zones; ++z) {
        // The first load sits at the far end, N39, and the next ones step back towards the slack.
        // With 5 zones the buses are 39, 32, 24, 16 and 8. As z stays below `zones`, the quotient
        // is at most 38 and no load lands on N0; up to 39 zones, no two share a bus.
        const int bus = 39 - (z * 39) / zones;
        const auto d = w.place(network::addPQbus(*net, Value(pMw), Value(0.3 * pMw), {}, Value(fmt::format("P{}", z))),
                               fmt::format("N{}", bus), "G");
        // The customer count is not an argument of the PQ bus: it is attached afterwards, through
        // the index that the placing returned.
        net->dipole(d).extra().set("customers", Value(customers));
    }
    w.neutralAt("G");
    return net;
}

core::XmlTree settings(std::vector<std::pair<std::string, std::string>> s) { return testing::settingsTree(s); }

void amiWeek(benchmark::State& state) {
    const core::XmlTree root = settings({});
    for (auto _ : state) {
        // A fresh network for each iteration, so no study starts from what the previous one left;
        // building it is part of the measured time.
        auto net = lvFeeder(20, 50, 0.02);
        benchmark::DoNotOptimize(bridge::solve_ami(*net, root));
    }
}
BENCHMARK(amiWeek)->Unit(benchmark::kMillisecond);

void amiMonthOfMinutes(benchmark::State& state) {
    const core::XmlTree root = settings({{"ami-days", "31"}, {"ami-interval", "1"}});
    for (auto _ : state) {
        auto net = lvFeeder(5, 20, 0.02);
        benchmark::DoNotOptimize(bridge::solve_ami(*net, root));
    }
}
// A single iteration, fixed here instead of being chosen by the library: the reported time is one
// sample.
BENCHMARK(amiMonthOfMinutes)->Unit(benchmark::kMillisecond)->Iterations(1);

// The week's stages on their own.
struct WeekStages {
    // The same feeder as in amiWeek; the 20 zones below must stay in step with its loads, 0.02 and
    // 50 customers each.
    std::unique_ptr<Network> net = lvFeeder(20, 50, 0.02);
    std::vector<bridge::FleetZone> zones = std::vector<bridge::FleetZone>(20, {0.02, 50, 0.03});
    // 672 steps are 7 days of 96 quarter-hours. The parentheses matter: in braces, 672 and 1.0
    // would be two elements.
    std::vector<double> base = std::vector<double>(672, 1.0);
    std::vector<double> day = std::vector<double>(672, 1.0);
    bridge::AmiFleet fleet() const {
        // Seeded anew on each call, so every call draws the same fleet and the stages are timed on
        // identical data.
        der::NumpyRandom rng(1);
        return bridge::simulate_fleet(rng, zones, base, day, {});
    }
};

void amiWeekFleet(benchmark::State& state) {
    const WeekStages w;
    for (auto _ : state) benchmark::DoNotOptimize(w.fleet());
}
BENCHMARK(amiWeekFleet)->Unit(benchmark::kMillisecond);

void amiWeekSteps(benchmark::State& state) {
    const WeekStages w;
    // Fleet, topology and conversion are prepared before the loop, which leaves only the steps in
    // the measured time.
    const bridge::AmiFleet fl = w.fleet();
    const bridge::Topology topo(*w.net);
    const bridge::FeederConversion conv = bridge::to_feeder(topo, true);
    const auto lmap = bridge::load_map(conv.feeder, topo.shunt().size());
    const bridge::AmiZones zs = bridge::metered_zones(topo);
    std::vector<bridge::StepZone> zones;
    for (const auto& z : zs.zones) zones.push_back({z.bus, 0.3});
    for (auto _ : state) {
        // Each iteration gets its own copy, so the converted feeder stays as it was; the copy is
        // timed too.
        der::Feeder fd = conv.feeder;
        benchmark::DoNotOptimize(bridge::run_metering_steps(fd, zones, lmap, fl.bus_real, {}));
    }
}
BENCHMARK(amiWeekSteps)->Unit(benchmark::kMillisecond);

void amiWeekDetection(benchmark::State& state) {
    const WeekStages w;
    const bridge::AmiFleet fl = w.fleet();
    const std::vector<bool> flags(20, true);
    for (auto _ : state) benchmark::DoNotOptimize(bridge::detect(fl, 20, flags, 0.3, 0.5));
}
BENCHMARK(amiWeekDetection)->Unit(benchmark::kMillisecond);

void numpyNormals(benchmark::State& state) {
    for (auto _ : state) {
        // Restarting from the same seed makes each iteration sum the same ten million draws.
        der::NumpyRandom rng(1);
        double sum = 0.0;
        for (int i = 0; i < 10000000; ++i) sum += rng.standard_normal();
        // Using the sum keeps the compiler from dropping the draws.
        benchmark::DoNotOptimize(sum);
    }
}
BENCHMARK(numpyNormals)->Unit(benchmark::kMillisecond);

}  // namespace
