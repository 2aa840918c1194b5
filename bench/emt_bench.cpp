// Averaged EMT inverter: the default record exporting 50 kW for 0.5 s (0.2 s of settling, then 5000
// recorded samples of 10 Runge-Kutta substeps), with and without the moving average on the PLL error.
#include <benchmark/benchmark.h>

#include "der/dynamics/emt.hpp"

namespace {

using namespace tarvolt::der::dynamics;

void emtDefaultHalfSecond(benchmark::State& state) {
    const EMTInverter inverter = emt_inverter({.pll_maf = state.range(0) != 0});
    const EMTProfiles profiles{.p_ref = [](double) { return 50000.0; }};
    for (auto _ : state) benchmark::DoNotOptimize(inverter.run(0.5, profiles));
}
BENCHMARK(emtDefaultHalfSecond)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
