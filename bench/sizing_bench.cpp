// Capacity sizing at the demo's size: twelve monthly typical days of 24 hours and the stress day, with PV, wind,
// battery and gensets (isolated). The model assembly alone, and the solve stopped at a time limit of 5 to
// 120 s, whose counters give the gap reached and the equivalent annual cost (an error while no incumbent exists).
// Then the demonstration's own hybrid case, solved as the demonstration does (its 0.2 % gap, 120 s at most) and
// with a shorter limit: the counters give the time it took, the nodes, the gap reached and whether the search
// stopped on the gap.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <random>

#include "core/errors.hpp"
#include "der/demo/sizing_demo.hpp"
#include "der/economics/sizing.hpp"
#include "der/economics/sizing_model.hpp"

namespace {

using namespace tarvolt::der::economics;

// Months with a seasonal sun and wind, an evening-peaking load and some noise from a fixed seed.
SizingProblem demoYear() {
    std::mt19937 rng(7);
    std::uniform_real_distribution<double> noise(-0.1, 0.1);
    SizingProblem pb;
    const int D = 12;
    const int H = 24;
    pb.load = Eigen::ArrayXXd(D, H);
    pb.pv_pu = Eigen::ArrayXXd(D, H);
    pb.wt_pu = Eigen::ArrayXXd(D, H);
    for (int d = 0; d < D; ++d) {
        const double season = std::cos(2.0 * M_PI * (d - 6) / 12.0);
        for (int h = 0; h < H; ++h) {
            const double sun = std::max(0.0, std::sin(M_PI * (h - 6) / 12.0));
            const double evening = h >= 18 && h <= 22 ? 1.0 : 0.0;
            pb.load(d, h) = 80.0 + 30.0 * sun + 60.0 * evening + 10.0 * season + 20.0 * noise(rng);
            (*pb.pv_pu)(d, h) = std::max(0.0, (0.75 + 0.1 * season) * sun + noise(rng) * sun);
            (*pb.wt_pu)(d, h) = std::clamp(0.3 - 0.15 * season + 0.2 * std::sin(0.4 * h + d) + noise(rng), 0.0, 1.0);
        }
    }
    pb.weights = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return pb;
}

void sizingAssembly(benchmark::State& state) {
    const SizingProblem pb = demoYear();
    for (auto _ : state) {
        const SizingHorizon hz = sizing_horizon(pb);
        const SizingBuild b = build_sizing_model(pb, hz);
        benchmark::DoNotOptimize(b.m.n_coefficients());
    }
}
BENCHMARK(sizingAssembly)->Unit(benchmark::kMillisecond);

void sizingSolve(benchmark::State& state) {
    const SizingProblem pb = demoYear();
    for (auto _ : state) {
        try {
            const SizingResult r = solve_sizing(pb, static_cast<double>(state.range(0)));
            state.counters["gap_pct"] = r.kpi.at("écart d'optimalité (%)");
            state.counters["annual_MF"] = r.annual_cost / 1e6;
        } catch (const tarvolt::core::InfeasibleError& e) {
            // no incumbent yet within this limit
            state.SkipWithError(e.what());
        }
    }
}
BENCHMARK(sizingSolve)->Arg(5)->Arg(10)->Arg(15)->Arg(40)->Arg(120)->Iterations(1)->Unit(benchmark::kSecond);

void sizingDemoHybrid(benchmark::State& state) {
    const SizingProblem pb = tarvolt::der::demo::sizing_demo_problem(false);
    const double limit = static_cast<double>(state.range(0));
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        const SizingHorizon hz = sizing_horizon(pb);
        const SizingBuild b = build_sizing_model(pb, hz);
        const Solution x = b.m.solve(sizing_solve_options(pb, hz, limit, 0.002));
        state.counters["seconds"] = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.counters["nodes"] = x.nodes;
        state.counters["gap_pct"] = 100.0 * x.gap.value_or(0.0);
        state.counters["gap_stop"] = x.status == "arrêt sur l'écart relatif" || x.status == "optimal" ? 1.0 : 0.0;
        state.counters["annual_MF"] = x.objective / 1e6;
    }
}
BENCHMARK(sizingDemoHybrid)->Arg(20)->Arg(120)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
