// Volt/VAR study on the IEEE 33-bus feeder with two capacitor banks (bus 30, 4 x 150 kvar; bus 14,
// 3 x 100 kvar) and four 300 kVA PV inverters (buses 10, 18, 25 and 33) over 24 hourly steps of a
// residential load and clear-sky PV: the four strategies together, and each strategy alone. The count of
// load flows is reported, and the time per load flow of the whole study.

#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "der/ivvc/strategies.hpp"
#include "der/profiles.hpp"
#include "der/test_feeders.hpp"

namespace {

using namespace tarvolt::der;
using namespace tarvolt::der::ivvc;

struct Study {
    Feeder fd;
    std::vector<double> load;
    DerProfiles pv;
    std::vector<CapBank> caps;
};

Study ieee33Study() {
    Study s{.fd = ieee33(), .load = {}, .pv = {}, .caps = {}};
    const Eigen::ArrayXXd load = residential_load(1.0);
    const Eigen::ArrayXXd ghi = clear_sky_ghi();
    for (Eigen::Index t = 0; t < load.size(); ++t) s.load.push_back(load(t) / load.maxCoeff() * 1.1);
    for (const char* bus : {"10", "18", "25", "33"}) {
        DER d;
        d.bus = bus;
        d.s_kva = 300.0;
        d.p_kw = 0.0;
        d.name = std::string("PV") + bus;
        s.fd.add_der(DER::create(d));
        std::vector<double> p;
        for (Eigen::Index t = 0; t < ghi.size(); ++t) p.push_back(250.0 * ghi(t) / 1000.0);
        s.pv.emplace(d.name, std::move(p));
    }
    s.caps = {CapBank{.name = "C30", .bus = "30", .q_step_kvar = 150.0, .n_steps = 4},
              CapBank{.name = "C14", .bus = "14", .q_step_kvar = 100.0, .n_steps = 3}};
    return s;
}

void ivvcIeee33FourStrategies(benchmark::State& state) {
    const Study s = ieee33Study();
    std::int64_t n_eval = 0;
    for (auto _ : state) {
        const IvvcResult r = run_ivvc(s.fd, s.load, s.pv, s.caps);
        n_eval = r.n_eval;
        benchmark::DoNotOptimize(r);
    }
    state.counters["n_eval"] = static_cast<double>(n_eval);
    state.counters["load_flow"] = benchmark::Counter(static_cast<double>(n_eval) * state.iterations(),
                                                     benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(ivvcIeee33FourStrategies)->Unit(benchmark::kMillisecond);

void ivvcIeee33OneStrategy(benchmark::State& state) {
    const Study s = ieee33Study();
    IVVCParams p;
    const char* codes[] = {"S0", "S1", "S2", "S3"};
    p.strategies = {codes[state.range(0)]};
    std::int64_t n_eval = 0;
    for (auto _ : state) {
        const IvvcResult r = run_ivvc(s.fd, s.load, s.pv, s.caps, p);
        n_eval = r.n_eval;
        benchmark::DoNotOptimize(r);
    }
    state.SetLabel(codes[state.range(0)]);
    state.counters["n_eval"] = static_cast<double>(n_eval);
}
BENCHMARK(ivvcIeee33OneStrategy)->DenseRange(0, 3)->Unit(benchmark::kMillisecond);

}  // namespace
