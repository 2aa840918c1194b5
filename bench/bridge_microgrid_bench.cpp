// Speed of the microgrid test bench on a small island: one dynamic test and the five in sequence, 12 s of
// simulated time at a 1 ms step with 600 recorded points, on a network rebuilt for every iteration.

#include <string>

#include <benchmark/benchmark.h>

#include "bridge/microgrid_study.hpp"
#include "core/value.hpp"
#include "support/der_networks.hpp"
#include "support/economic_networks.hpp"

namespace {

using tarvolt::core::Value;

// Grid at A, coupling point Z, and at B a 1.5 MW load, a 2 MVA battery inverter and a 1 MVA PV.
std::string run_study(const std::string& tests) {
    tarvolt::testing::EconomicNetwork n(1.5, 0.3);
    n.generator("BESS", 0.5, {{"derType", Value("bess")}, {"Sn", Value(2.0)}});
    n.generator("PV", 0.5, {{"derType", Value("pv")}, {"Sn", Value(1.0)}});
    return tarvolt::bridge::solve_microgrid_test(
        n.net(), tarvolt::testing::settingsTree({{"mg-pcc", "Z"}, {"mg-tests", tests}}));
}

void microgridOneDynamicTest(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(run_study("T4"));
}
BENCHMARK(microgridOneDynamicTest)->Unit(benchmark::kMillisecond);

void microgridFiveDynamicTestsSequential(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(run_study("T1,T2,T3,T4,T5"));
}
BENCHMARK(microgridFiveDynamicTestsSequential)->Unit(benchmark::kMillisecond);

}  // namespace
