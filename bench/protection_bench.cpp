// Protection study after a fault on synthetic networks of 1k, 10k and 100k elements, one element in ten a
// protected switch (the seven kinds in turn) and a hand-made fault record; the phases are timed apart: the
// port node map, device construction and timing, the characteristics, the whole evaluation and the section.

#include <complex>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "core/value.hpp"
#include "network/dipole.hpp"
#include "network/element_classes.hpp"
#include "network/network.hpp"
#include "protection/device.hpp"
#include "protection/evaluation.hpp"
#include "protection/protection_section.hpp"
#include "protection/transformer_differential.hpp"
#include "shortcircuit/sc_result.hpp"

namespace {

using namespace tarvolt;
using core::Value;
using Complex = std::complex<double>;

// One network with the fault record that goes with it. Element ids tie the parts together:
// per_dipole is keyed by an element's id, and port_v inside sc by its port ids, so all three must
// come from the same numbering.
struct Case {
    std::unique_ptr<network::Network> net;
    shortcircuit::ScResult sc;
    shortcircuit::ElementRecords per_dipole;
};

// A radial chain of impedances (line sections of ten lines, every twentieth one a transformer element)
// with a protected switch in every tenth place; every element and port has fault data.
std::unique_ptr<Case> syntheticCase(int elements, unsigned seed) {
    auto c = std::make_unique<Case>();
    c->net = std::make_unique<network::Network>();
    network::Network& net = *c->net;
    net.reserve(static_cast<std::size_t>(elements));
    // All draws come from this one generator in sequence, so the seed fixes the case, and an extra
    // draw anywhere shifts every later value.
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> amps(100.0, 5000.0);
    std::uniform_real_distribution<double> ohms(0.01, 5.0);
    const char* kinds[] = {"oc", "lsi", "fuse", "distance", "tdiff", "dir0", "diff"};
    c->sc.type = "1ph";
    c->sc.E = 11547.0;
    // Equal sequence currents, as a single-phase fault has them; Ik below is three times their
    // magnitude: |300 - 900j| = 948.7, times 3 = 2846.
    c->sc.I0 = c->sc.I1 = c->sc.I2 = Complex(300.0, -900.0);
    c->sc.Ik = 2846.0;
    // The out port of the last element, so the fault sits at the far end of the chain.
    c->sc.fault_port = 2 * elements;
    c->per_dipole.reserve(static_cast<std::size_t>(elements));
    for (int k = 0; k < elements; ++k) {
        const int id = k + 1;
        network::DipoleIndex index{};
        if (k % 10 == 9) {
            index = network::addSwitch(net);
            network::Dipole& d = net.dipole(index);
            // The kind advances with each switch: k = 9 gives "oc", k = 19 "lsi", k = 69 "diff",
            // and k = 79 starts again at "oc".
            const char* kind = kinds[(k / 10) % 7];
            d.setName(Value(fmt::format("S{}", id)));
            // The std::string makes this a comparison of text, not of pointers. A fuse is marked
            // under another key than the relays.
            d.extra().set(kind == std::string("fuse") ? "swKind" : "protType", Value(kind));
            // Every switch carries the same settings whatever its kind, so switches differ in kind
            // and references only.
            d.extra().set("ocIs", Value(400.0));
            d.extra().set("ocCurve", Value("VI"));
            d.extra().set("efIs", Value(50.0));
            d.extra().set("ctPrim", Value(600.0));
            d.extra().set("dZ1", Value("[1.0, 3.0]"));
            // Names a transformer element of the same block of twenty: the switch at k = 49 gets
            // T2, which the element at k = 43 carries. The names repeat after 1000 elements.
            d.extra().set("diffTrafo", Value(fmt::format("T{}", (k / 20) % 50)));
            d.extra().set("diffLine", Value(fmt::format("L{}", k % 10)));
        } else {
            index = network::addImpedance(net, Value(Value::List{Value(ohms(rng)), Value(ohms(rng))}));
            network::Dipole& d = net.dipole(index);
            d.setName(Value(fmt::format("Z{}", id)));
            d.extra().set("lineId", Value(fmt::format("L{}", k % 10)));
            // The element's share of the chain as fractions from 0 to 1: with 1000 elements, k =
            // 250 gives [0.25, 0.251]. The cast to double keeps the division from truncating to 0.
            d.extra().set("lineSpan", Value(fmt::format("[{}, {}]", k / double(elements), (k + 1) / double(elements))));
            // Place 3 of twenty never falls on a switch, which takes the places ending in 9.
            if (k % 20 == 3) {
                d.extra().set("trafoName", Value(fmt::format("T{}", (k / 20) % 50)));
                d.extra().set("tapRatio", Value(1.05));
            }
        }
        network::Dipole& d = net.dipole(index);
        d.setId(Value(id));
        // Element id owns ports 2·id - 1 and 2·id, so element 5 has 9 and 10 and its in port joins
        // port 8, the out port of element 4. The first element has nothing before it.
        d.portIn().setId(Value(2 * id - 1));
        d.portOut().setId(Value(2 * id));
        if (k > 0) d.portIn().setIdConnectedPorts(std::vector<Value>{Value(2 * id - 2)});
        const Complex i(amps(rng), -amps(rng));
        // The second and third phase are the first turned by -120° and +120°, a balanced set whose
        // positive sequence is i.
        c->per_dipole.set(id, {.I = {i, i * Complex(-0.5, -0.866), i * Complex(-0.5, 0.866)},
                               .U = {},
                               .Iseq = {Complex(10.0, -5.0), i, Complex{}},
                               .ref = 0});
        for (std::size_t s = 0; s < 3; ++s) {
            c->sc.port_v[s][2 * id - 1] = Complex(ohms(rng), ohms(rng));
            c->sc.port_v[s][2 * id] = Complex(ohms(rng), ohms(rng));
        }
    }
    return c;
}

// Builds a case at the first call for its size and keeps it for the rest of the run, so repeated
// calls of a benchmark function don't rebuild it. The cache holds pointers, so a returned
// reference stays valid when the vector grows.
const Case& sharedCase(int elements) {
    static std::vector<std::pair<int, std::unique_ptr<Case>>> cache;
    for (const auto& [n, c] : cache) {
        if (n == elements) return *c;
    }
    cache.emplace_back(elements, syntheticCase(elements, 7));
    return *cache.back().second;
}

// The complexity fit is over the number of elements, not of switches, here and in the benchmarks
// below.
void protectionNodeMap(benchmark::State& state) {
    const Case& c = sharedCase(static_cast<int>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(protection::nodes(*c.net));
    state.SetComplexityN(state.range(0));
}

// Devices built and their overcurrent timing, as the evaluation does it per device.
void protectionTiming(benchmark::State& state) {
    const Case& c = sharedCase(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        double sum = 0.0;
        for (const network::Dipole& d : c.net->networkComponents()) {
            // The pass over the unprotected elements is part of the measured time.
            if (!protection::is_protected_switch(d)) continue;
            const protection::Device dev(d);
            sum += dev.time_for(dev.seen(3000.0), dev.seen(150.0)).t;
        }
        benchmark::DoNotOptimize(sum);
    }
    state.SetComplexityN(state.range(0));
}

void protectionCurves(benchmark::State& state) {
    const Case& c = sharedCase(static_cast<int>(state.range(0)));
    // Devices are built before the timed loop, so only their curves are measured, unlike in
    // protectionTiming.
    std::vector<protection::Device> devices;
    for (const network::Dipole& d : c.net->networkComponents()) {
        if (protection::is_protected_switch(d)) devices.emplace_back(d);
    }
    for (auto _ : state) {
        std::size_t points = 0;
        for (const protection::Device& dev : devices) points += dev.curve().size();
        benchmark::DoNotOptimize(points);
    }
    state.SetComplexityN(state.range(0));
}

void protectionEvaluate(benchmark::State& state) {
    const Case& c = sharedCase(static_cast<int>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(protection::evaluate(*c.net, c.sc, c.per_dipole, 0.3));
    state.SetComplexityN(state.range(0));
}

void protectionSection(benchmark::State& state) {
    const Case& c = sharedCase(static_cast<int>(state.range(0)));
    // Evaluated once outside the timing; the section reads the same result in every iteration.
    const auto result = protection::evaluate(*c.net, c.sc, c.per_dipole, 0.3);
    for (auto _ : state) benchmark::DoNotOptimize(protection::section(*result, c.sc.Ik));
    state.SetComplexityN(state.range(0));
}

// The figure the study is held to: evaluation and section together.
void protectionEvaluateAndSection(benchmark::State& state) {
    const Case& c = sharedCase(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        // The result lives for one iteration, so releasing it is timed too.
        const auto result = protection::evaluate(*c.net, c.sc, c.per_dipole, 0.3);
        benchmark::DoNotOptimize(protection::section(*result, c.sc.Ik));
    }
    state.SetComplexityN(state.range(0));
}

}  // namespace

// Range and multiplier give 1000, 10000 and 100000 elements. Complexity() without an argument
// picks the best fitting growth law from the sizes passed to SetComplexityN, so each function
// registered here has to set it.
BENCHMARK(protectionNodeMap)->RangeMultiplier(10)->Range(1000, 100000)->Complexity()->Unit(benchmark::kMillisecond);
BENCHMARK(protectionTiming)->RangeMultiplier(10)->Range(1000, 100000)->Complexity()->Unit(benchmark::kMillisecond);
BENCHMARK(protectionCurves)->RangeMultiplier(10)->Range(1000, 100000)->Complexity()->Unit(benchmark::kMillisecond);
BENCHMARK(protectionEvaluate)->RangeMultiplier(10)->Range(1000, 100000)->Complexity()->Unit(benchmark::kMillisecond);
BENCHMARK(protectionSection)->RangeMultiplier(10)->Range(1000, 100000)->Complexity()->Unit(benchmark::kMillisecond);
BENCHMARK(protectionEvaluateAndSection)
    ->RangeMultiplier(10)
    ->Range(1000, 100000)
    ->Complexity()
    ->Unit(benchmark::kMillisecond);
