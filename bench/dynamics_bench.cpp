// RMS simulator phases: the single machine against an infinite bus (5 s at 1 ms with a fault), and meshed
// lattice networks with a machine on every tenth bus: the initial load flow and initialisation, then one
// simulated second at 1 ms with a fault from 0.1 s to 0.2 s. Each size reports the process's peak resident
// memory so far, in MiB.
#include <sys/resource.h>

#include <memory>

#include <benchmark/benchmark.h>

#include "der/dynamics/events.hpp"
#include "der/dynamics/rms_cases.hpp"

namespace {

using namespace tarvolt::der::dynamics;

void report_memory(benchmark::State& state) {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    state.counters["peakRssMiB"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
}

void dynamicsSmibFiveSeconds(benchmark::State& state) {
    auto sim = cases::smib();
    (void)sim->initialize();
    for (auto _ : state) {
        // The fault is cleared within the run, so every iteration starts from the same network.
        benchmark::DoNotOptimize(sim->run(5.0, 0.001, fault(1, 0.1, 0.442)));
    }
}
BENCHMARK(dynamicsSmibFiveSeconds)->Unit(benchmark::kMillisecond);

void dynamicsMeshedInitialise(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    for (auto _ : state) {
        state.PauseTiming();
        auto sim = cases::meshed(n);
        state.ResumeTiming();
        benchmark::DoNotOptimize(sim->initialize());
    }
    report_memory(state);
}
BENCHMARK(dynamicsMeshedInitialise)->Arg(100)->Arg(1000)->Arg(5000)->Unit(benchmark::kMillisecond);

void dynamicsMeshedOneSecond(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    auto sim = cases::meshed(n);
    (void)sim->initialize();
    for (auto _ : state) benchmark::DoNotOptimize(sim->run(1.0, 0.001, fault(n / 2, 0.1, 0.2), 10));
    state.SetComplexityN(n);
    report_memory(state);
}
BENCHMARK(dynamicsMeshedOneSecond)->Arg(100)->Arg(1000)->Arg(5000)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
