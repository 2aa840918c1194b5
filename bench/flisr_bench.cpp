// FLISR engine. A 20 kV feeder of three arms behind their own breakers, 40 sections each (0.2 + j0.3 ohm,
// 400 A, 0.1 faults a year, 60 kW and 10 customers at every section end), a remote switch with indicator
// after every fifth section, and normally open remote ties joining the arm ends in a ring: 151 edges, 29
// zones. The annual study (120 faults, each with its remote, crew and reference phases), one fault, and one
// configuration check of the whole feeder split into building the feeder and solving it.

#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "der/flisr/config_check.hpp"
#include "der/flisr/fault_simulation.hpp"
#include "der/flisr/reliability.hpp"
#include "der/loadflow3ph.hpp"

namespace {

using namespace tarvolt::der;
using namespace tarvolt::der::flisr;

DistGrid threeArmRing() {
    std::vector<std::string> nodes{"P"};
    std::vector<GEdge> edges;
    std::vector<GLoad> loads;
    const char* arms[] = {"A", "B", "C"};
    for (const char* arm : arms) {
        std::string at = fmt::format("{}0", arm);
        nodes.push_back(at);
        edges.push_back({.a = "P", .b = at, .switch_ = Switch{.name = fmt::format("D{}", arm), .kind = "breaker",
                                                              .remote = true, .fpi = true}});
        for (int i = 1; i <= 40; ++i) {
            const std::string n = fmt::format("{}{}", arm, i);
            nodes.push_back(n);
            edges.push_back({.a = at, .b = n, .z = {0.2, 0.3}, .ampacity = 400.0, .name = fmt::format("L{}", n),
                             .rate = 0.1});
            loads.push_back({.node = n, .p_kw = 60.0, .q_kvar = 20.0, .customers = 10.0});
            at = n;
            if (i % 5 == 0) {
                const std::string s = fmt::format("{}{}s", arm, i);
                nodes.push_back(s);
                edges.push_back({.a = at, .b = s, .switch_ = Switch{.name = fmt::format("S{}{}", arm, i),
                                                                    .remote = true, .fpi = true}});
                at = s;
            }
        }
    }
    for (int k = 0; k < 3; ++k) {
        const char* x = arms[k];
        const char* y = arms[(k + 1) % 3];
        edges.push_back({.a = fmt::format("{}40s", x), .b = fmt::format("{}40s", y),
                         .switch_ = Switch{.name = fmt::format("T{}{}", x, y), .closed = false, .remote = true}});
    }
    return DistGrid("P", 20.0, std::move(nodes), std::move(edges), std::move(loads));
}

void flisrAnnualStudy(benchmark::State& state) {
    const DistGrid g = threeArmRing();
    for (auto _ : state) benchmark::DoNotOptimize(reliability(g));
    state.counters["edges"] = static_cast<double>(g.edges.size());
    state.counters["zones"] = g.n_zones();
}
BENCHMARK(flisrAnnualStudy)->Unit(benchmark::kMillisecond);

void flisrOneFault(benchmark::State& state) {
    const DistGrid g = threeArmRing();
    const std::int64_t middle = 1 + 1 + 20;  // breaker, arm breaker, 20 sections and switches into arm A
    for (auto _ : state) benchmark::DoNotOptimize(simulate_fault(g, std::nullopt, middle));
}
BENCHMARK(flisrOneFault)->Unit(benchmark::kMillisecond);

void flisrCheckWholeFeeder(benchmark::State& state) {
    const DistGrid g = threeArmRing();
    const ClosedSet closed = g.normal_closed();
    for (auto _ : state) benchmark::DoNotOptimize(check_config(g, closed));
}
BENCHMARK(flisrCheckWholeFeeder)->Unit(benchmark::kMicrosecond);

// The sweep alone on the feeder that the check builds for the normal configuration.
void flisrSweepWholeFeeder(benchmark::State& state) {
    const DistGrid g = threeArmRing();
    const Check c = check_config(g, g.normal_closed());
    Feeder fd{.source = std::string(SRC)};
    for (const std::string& n : g.nodes) fd.add_bus(n, g.kv);
    for (const GEdge& e : g.edges) {
        if (e.switch_ && !e.switch_->closed) continue;
        const std::complex<double> z = std::abs(e.z) > 0.0 ? e.z : std::complex<double>(Z_SWITCH, 0.0);
        fd.add_line(Line::balanced(e.a, e.b, z.real(), z.imag(), e.name, e.ampacity));
    }
    for (const GLoad& l : g.loads) fd.add_load(Load::balanced(l.node, l.p_kw, l.q_kvar, l.name));
    for (auto _ : state) benchmark::DoNotOptimize(solve(fd));
    state.counters["iterations"] = c.result ? c.result->iterations : 0;
}
BENCHMARK(flisrSweepWholeFeeder)->Unit(benchmark::kMicrosecond);

}  // namespace
