// The economic studies on a 33-node radial server network over 24 hourly steps: the work around the solves
// (topology, feeder conversion, header, generator lists, profiles on the elements and the section), and each
// study as a whole for comparison.

#include <benchmark/benchmark.h>

#include <cmath>
#include <string>

#include <fmt/format.h>

#include "bridge/economics/inputs.hpp"
#include "bridge/economics/studies.hpp"
#include "bridge/feeder_conversion.hpp"
#include "bridge/topology.hpp"
#include "network/dipole.hpp"
#include "support/der_networks.hpp"
#include "support/economic_networks.hpp"
#include "support/networks.hpp"

namespace {

using namespace tarvolt;
using core::Value;

// N0 ── N1 ── … ── N32 at 12.66 kV, 0.1 + j0.2 Ω per section, 60 kW + j30 kvar on every node but the source;
// PV of 500 kW on N10, a 300 kW / 1 MWh battery on N20, a 400 kVA genset on N30.
struct Chain {
    std::unique_ptr<network::Network> net = std::make_unique<network::Network>();
    Chain() {
        net->setUbase(12.66);
        testing::Wiring w(*net);
        w.place(network::addSlackBus(*net, Value(12.66), Value(0.0), {}, {}, {}, Value("S")), "N0", "G");
        // Section Zk joins N(k-1) to Nk and load Lk hangs on Nk, so k = 1 gives Z1 between N0 and
        // N1 with L1 on N1. Starting at 1 leaves the source node without a load.
        for (int k = 1; k < 33; ++k) {
            const std::string here = fmt::format("N{}", k);
            w.place(network::addImpedance(*net, Value(Value::List{Value(0.1), Value(0.2)}), {},
                                          Value(fmt::format("Z{}", k))),
                    fmt::format("N{}", k - 1), here);
            w.place(network::addPQbus(*net, Value(0.06), Value(0.03), {}, Value(fmt::format("L{}", k))), here, "G");
        }
        // Half a sine wave between hours 6 and 18: h = 12 gives sin(π/2) = 1, while h = 0 gives
        // -1, which the max clamps to 0 so that the night hours never turn negative.
        Value::List sun;
        for (int h = 0; h < 24; ++h) sun.emplace_back(std::max(0.0, std::sin(M_PI * (h - 6) / 12.0)));
        // Places the element between its node and the common node G first, because the index
        // returned by that call is what the extra settings are then written through.
        const auto gen = [&](const char* name, const char* node, double pgen, testing::EconomicNetwork::Settings s) {
            const auto d = w.place(
                network::addPVbus(*net, Value(pgen), Value(0.0), Value(12.66), Value(0.0), {}, {}, {}, Value(name)),
                node, "G");
            for (const auto& [key, value] : s) net->dipole(d).extra().set(key, value);
        };
        gen("PV", "N10", 0.5, {{"derType", Value("pv")}, {"profile", Value(sun)}, {"Sn", Value(0.55)}});
        gen("BAT", "N20", 0.3, {{"derType", Value("bess")}, {"Emax", Value(1.0)}, {"Sn", Value(0.3)}});
        gen("DG", "N30", 0.0, {{"Sn", Value(0.4)}});
        w.neutralAt("G");
    }
};

// Both series are written as bracketed text with 24 entries. The load factor runs from 0.6 at h =
// 0 to 1.0 at h = 12; the price is 180 for hours 18 to 21 and 100 otherwise. The closing brackets
// are added only in the return statement.
core::XmlTree header() {
    std::string lp = "[";
    std::string price = "[";
    for (int h = 0; h < 24; ++h) {
        lp += fmt::format("{}{}", h ? ", " : "", 0.6 + 0.4 * std::sin(M_PI * h / 24.0));
        price += fmt::format("{}{}", h ? ", " : "", h >= 18 && h < 22 ? 180 : 100);
    }
    return testing::settingsTree({{"load-profile", lp + "]"}, {"price-import", price + "]"}});
}

void economicStudyInputs(benchmark::State& state) {
    Chain c;
    const core::XmlTree root = header();
    for (auto _ : state) {
        const bridge::Topology topo(*c.net);
        const bridge::FeederConversion conv = bridge::to_feeder(topo);
        const bridge::EconHeader h = bridge::econ_header(root);
        const bridge::Components comps = bridge::components(topo, h.T);
        // Constant series of ones stand in for a solver's result, so the output steps below are
        // timed without any solve. The keys end in the generator names given in Chain (PV, BAT,
        // DG), so renaming one there means renaming it here.
        der::economics::OrderedEntries<std::vector<double>> S;
        for (const char* key : {"p_PV", "q_PV", "pc_BAT", "pd_BAT", "soc_BAT", "q_BAT", "p_DG", "u_DG", "q_DG", "load_kw",
                                "import", "export", "q_source", "loss_lin"}) {
            S.set(key, std::vector<double>(h.T, 1.0));
        }
        // The network is built once outside the loop, so whatever this writes on it is still there
        // in the next iteration.
        bridge::set_profiles(*c.net, S, comps);
        core::OrderedMap kpi;
        for (int k = 0; k < 12; ++k) kpi.set(fmt::format("indicateur {}", k), Value(1.0 * k));
        benchmark::DoNotOptimize(bridge::kpi_section("opf", 1.0, kpi, S, "optimal"));
        // Nothing else reads the converted feeder, so this use keeps its result observable to the
        // optimiser.
        benchmark::DoNotOptimize(conv.feeder.buses.size());
    }
}
BENCHMARK(economicStudyInputs)->Unit(benchmark::kMillisecond);

void economicDispatchStudy(benchmark::State& state) {
    Chain c;
    const core::XmlTree root = header();
    // Building the chain and header stays outside the timing; all iterations solve on the same
    // network object.
    for (auto _ : state) benchmark::DoNotOptimize(bridge::solve_dispatch(*c.net, root));
}
BENCHMARK(economicDispatchStudy)->Unit(benchmark::kMillisecond);

void economicOpfStudy(benchmark::State& state) {
    Chain c;
    const core::XmlTree root = header();
    for (auto _ : state) benchmark::DoNotOptimize(bridge::solve_opf(*c.net, root));
}
// A fixed count of three replaces the library's own choice of how many iterations to run.
BENCHMARK(economicOpfStudy)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
