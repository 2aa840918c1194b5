// Speed of the microgrid test bench, 12 s of simulated time at a 1 ms step with 600 recorded points, on a
// network rebuilt for every iteration: a small island (one dynamic test, the five in sequence), and the
// twelve-bus microgrid from the request text, sequential and with helper processes.

#include <cstdlib>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "bridge/microgrid/parallel.hpp"
#include "bridge/microgrid/study.hpp"
#include "core/value.hpp"
#include "support/der_networks.hpp"
#include "process/spawn.hpp"
#include "protocol/solve.hpp"
#include "support/economic_networks.hpp"
#include "support/microgrid_requests.hpp"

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

// The twelve-bus microgrid through the request entry, 12 s at 1 ms with 600 points: each test alone, the six
// tests one after another, and the six with the dynamic tests handed to helper processes (the server
// program itself, spawned afresh for each study).
namespace {

class ScopedVariable {
public:
    ScopedVariable(const char* name, const char* value) : name_(name) {
        if (value != nullptr) {
            ::setenv(name, value, 1);
        } else {
            ::unsetenv(name);
        }
    }
    ScopedVariable(const ScopedVariable&) = delete;
    ScopedVariable& operator=(const ScopedVariable&) = delete;
    ~ScopedVariable() { ::unsetenv(name_); }

private:
    const char* name_;
};

std::string twelve_bus(const std::string& tests) {
    return tarvolt::testing::request_text("microgridTest",
                                          fmt::format("<mg-pcc>PCC</mg-pcc><mg-tests>{}</mg-tests>", tests),
                                          tarvolt::testing::twelve_bus_microgrid(), 10.0);
}

void microgrid12BusTest(benchmark::State& state, const char* code) {
    const ScopedVariable sequential("CORV_SEQUENTIAL", "1");
    const std::string text = twelve_bus(code);
    for (auto _ : state) benchmark::DoNotOptimize(tarvolt::protocol::solve(text).answer);
}
BENCHMARK_CAPTURE(microgrid12BusTest, T1, "T1")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(microgrid12BusTest, T2, "T2")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(microgrid12BusTest, T3, "T3")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(microgrid12BusTest, T4, "T4")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(microgrid12BusTest, T5, "T5")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(microgrid12BusTest, T6, "T6")->Unit(benchmark::kMillisecond);

void microgrid12BusSixTestsSequential(benchmark::State& state) {
    const ScopedVariable sequential("CORV_SEQUENTIAL", "1");
    const std::string text = twelve_bus("T1,T2,T3,T4,T5,T6");
    for (auto _ : state) benchmark::DoNotOptimize(tarvolt::protocol::solve(text).answer);
}
BENCHMARK(microgrid12BusSixTestsSequential)->Unit(benchmark::kMillisecond)->UseRealTime();

void microgrid12BusSixTestsParallel(benchmark::State& state) {
    const ScopedVariable sequential("CORV_SEQUENTIAL", nullptr);
    tarvolt::process::setSelfExecutable(TARVOLT_SERVER_EXE);
    const std::string text = twelve_bus("T1,T2,T3,T4,T5,T6");
    for (auto _ : state) benchmark::DoNotOptimize(tarvolt::protocol::solve(text).answer);
    tarvolt::process::setSelfExecutable("");
}
BENCHMARK(microgrid12BusSixTestsParallel)->Unit(benchmark::kMillisecond)->UseRealTime();

// What a study pays for its helpers before any test: spawning one, and stopping and reaping it.
void microgridHelperSpawnAndStop(benchmark::State& state) {
    for (auto _ : state) {
        tarvolt::bridge::BenchPool pool(TARVOLT_SERVER_EXE, 1);
        pool.shutdown();
    }
}
BENCHMARK(microgridHelperSpawnAndStop)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
