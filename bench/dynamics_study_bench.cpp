// The dynamic study on the server network, whole (model, events, 5 s at 1 ms, section and element tags):
// the two-bus case, and a 200-bus radial feeder with a generator on every tenth bus (20 devices with the
// slack's grid equivalent) and a fault at its far end.
#include <memory>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "bridge/dynamics/study.hpp"
#include "core/request_tree.hpp"
#include "network/dipole.hpp"
#include "network/element_classes.hpp"
#include "network/network.hpp"
#include "support/der_networks.hpp"
#include "support/rms_networks.hpp"

namespace {

using namespace tarvolt;
using core::Value;

void dynamicsStudyTwoBus(benchmark::State& state) {
    const core::XmlTree root = testing::settingsTree({{"dyn-sbase", "100"}});
    for (auto _ : state) {
        state.PauseTiming();
        testing::TwoBusFeeder c = testing::rmsTwoBus();
        state.ResumeTiming();
        benchmark::DoNotOptimize(bridge::solve_dynamics(*c.net, root));
    }
}
BENCHMARK(dynamicsStudyTwoBus)->Unit(benchmark::kMillisecond);

// Buses N1 … N200 in a chain of 0.05 + j0.1 Ω sections, 50 kW + 20 kvar on each, a 0.5 MW synchronous
// generator on every tenth bus, the slack at N1 behind 0.4 Ω.
std::unique_ptr<network::Network> radialFeeder(int buses) {
    auto net = std::make_unique<network::Network>();
    net->setUbase(20.0);
    testing::Wiring w(*net);
    const auto slack =
        w.place(network::addSlackBus(*net, Value(20.0), Value(0.0), {}, {}, {}, Value("S")), "N1", "N");
    net->dipole(slack).extra().set("Xd", Value(0.4));
    for (int k = 2; k <= buses; ++k) {
        const std::string here = fmt::format("N{}", k);
        (void)w.place(network::addImpedance(*net, Value(Value::List{Value(0.05), Value(0.1)}), {},
                                            Value(fmt::format("Z{}", k))),
                      fmt::format("N{}", k - 1), here);
        if (k % 10 == 0) {
            (void)w.place(network::addPVbus(*net, Value(0.5), Value(0.0), Value(0.0), Value(0.0), Value(0.05),
                                            Value(0.02), {}, Value(fmt::format("G{}", k))),
                          here, "N");
        } else {
            (void)w.place(network::addPQbus(*net, Value(0.05), Value(0.02), {}, Value(fmt::format("L{}", k))),
                          here, "N");
        }
    }
    w.neutralAt("N");
    return net;
}

void dynamicsStudyRadial200(benchmark::State& state) {
    core::XmlTree root = testing::settingsTree({{"dyn-sbase", "100"}});
    testing::appendEvent(root, {{"type", "fault"}, {"bus", "L199"}, {"t_on", "1"}, {"t_off", "1.1"}});
    for (auto _ : state) {
        state.PauseTiming();
        auto net = radialFeeder(200);
        state.ResumeTiming();
        benchmark::DoNotOptimize(bridge::solve_dynamics(*net, root));
    }
}
BENCHMARK(dynamicsStudyRadial200)->Unit(benchmark::kMillisecond);

}  // namespace
