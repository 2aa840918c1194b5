// Multi-period OPF on ieee33 with PV, a battery and a genset over a day: each phase apart (preparation and model
// assembly, every CBC solve of the refinement, the AC check), then the whole call.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "der/economics/opf.hpp"
#include "der/economics/opf_model.hpp"
#include "support/opf_cases.hpp"

namespace {

using namespace tarvolt::der::economics;

// The denominators and earlier flows that solve number k of the refinement receives.
struct Refinement {
    std::vector<std::vector<double>> vden;
    std::vector<std::vector<FlowPoint>> extra;
};

Refinement refinementOf(const OpfContext& ctx, int solves) {
    Refinement r;
    std::vector<double> vden(static_cast<std::size_t>(ctx.nb * ctx.T), ctx.kv * ctx.kv);
    std::vector<FlowPoint> extra;
    for (int k = 0; k < solves; ++k) {
        r.vden.push_back(vden);
        r.extra.push_back(extra);
        const OpfIteration it = solve_once(ctx, vden, extra);
        const auto T = static_cast<std::size_t>(ctx.T);
        for (std::size_t j = 0; j < ctx.data.br.size(); ++j) {
            for (std::size_t t = 0; t < T; ++t) {
                vden[j * T + t] = it.xV[static_cast<std::size_t>(ctx.data.br[j].i) * T + t];
            }
        }
        extra.push_back(FlowPoint{it.xP, it.xQ});
    }
    return r;
}

void opfAssembly(benchmark::State& state) {
    const OPFProblem pb = tarvolt::testing::ieee33Day(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        const OpfContext ctx = prepare_opf(pb);
        const std::vector<double> vden(static_cast<std::size_t>(ctx.nb * ctx.T), ctx.kv * ctx.kv);
        const OpfBuild b = build_opf_model(ctx, vden, {});
        benchmark::DoNotOptimize(b.m.n_coefficients());
    }
}
BENCHMARK(opfAssembly)->Arg(24)->Arg(96)->Unit(benchmark::kMillisecond);

// Solve k (from 0) of the 24-step refinement, its model built outside the timing.
void opfSolve24(benchmark::State& state) {
    static const OPFProblem pb = tarvolt::testing::ieee33Day(24);
    static const OpfContext ctx = prepare_opf(pb);
    static const Refinement chain = refinementOf(ctx, 4);
    const auto k = static_cast<std::size_t>(state.range(0));
    const OpfBuild b = build_opf_model(ctx, chain.vden[k], chain.extra[k]);
    for (auto _ : state) benchmark::DoNotOptimize(b.m.solve({.time_limit = 300.0, .mip_rel_gap = 1e-4, .heuristics = false}));
    state.counters["rows"] = b.m.nrows();
}
BENCHMARK(opfSolve24)->DenseRange(0, 3)->Iterations(1)->Unit(benchmark::kMillisecond);

void opfAcCheck(benchmark::State& state) {
    const OPFProblem pb = tarvolt::testing::ieee33Day(static_cast<int>(state.range(0)));
    OPFResult r = solve_opf(pb, {.validate = false, .iterations = 1});
    for (auto _ : state) benchmark::DoNotOptimize(validate_ac(pb, r.series, static_cast<int>(pb.load_profile.size())));
}
BENCHMARK(opfAcCheck)->Arg(24)->Iterations(5)->Unit(benchmark::kMillisecond);

void opfEndToEnd(benchmark::State& state) {
    const OPFProblem pb = tarvolt::testing::ieee33Day(static_cast<int>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(solve_opf(pb));
}
BENCHMARK(opfEndToEnd)->Arg(24)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(opfEndToEnd)->Arg(96)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
