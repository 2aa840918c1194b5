// Economic dispatch: the whole road (model build, CBC, pricing) on a day and a week of a microgrid with a genset,
// a battery, PV, a grid link with export and a V2G fleet, and the model assembly alone on a year of hours.

#include <benchmark/benchmark.h>

#include "der/economics/dispatch.hpp"
#include "der/economics/dispatch_model.hpp"
#include "support/dispatch_cases.hpp"

namespace {

using tarvolt::der::economics::build_dispatch_model;
using tarvolt::der::economics::solve_dispatch;

void dispatchEndToEnd(benchmark::State& state) {
    const auto pb = tarvolt::testing::microgridDay(static_cast<int>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(solve_dispatch(pb));
}
BENCHMARK(dispatchEndToEnd)->Arg(24)->Arg(168)->Unit(benchmark::kMillisecond);

void dispatchAssembly(benchmark::State& state) {
    const auto pb = tarvolt::testing::microgridDay(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        const auto build = build_dispatch_model(pb);
        benchmark::DoNotOptimize(build.m.n_coefficients());
    }
}
BENCHMARK(dispatchAssembly)->Arg(8760)->Unit(benchmark::kMillisecond);

}  // namespace
