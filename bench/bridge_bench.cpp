// The DER studies on the server network. Synthetic radial networks of n nodes at 20 kV (fixed seed): a slack,
// one line per node to one of the w = max(10, n / 100) nodes before it, a PQ load on every node, a PV
// generator on one node in twenty. Topology with feeder conversion at 1k/10k/100k nodes; the distribution load
// flow end to end at 10k nodes and split into its phases; a year of hourly steps on 100 nodes; the hosting
// capacity search on 1,000 nodes.

#include <algorithm>
#include <random>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "bridge/feeder_conversion.hpp"
#include "bridge/static_studies.hpp"
#include "bridge/topology.hpp"
#include "der/loadflow3ph.hpp"
#include "network/network.hpp"
#include "protocol/answer.hpp"
#include "protocol/network_builder.hpp"
#include "protocol/request.hpp"
#include "protocol/solve.hpp"

namespace {

using namespace tarvolt;

void dipole(std::string& out, std::int64_t id, std::string_view type, std::string_view values, std::int64_t a,
            std::int64_t b) {
    // Ports 2 id + 1 and 2 id + 2; a point is named by its first port, the rest connect to it.
    fmt::format_to(std::back_inserter(out),
                   "<dipole><type>{}</type><Id>{}</Id>{}<port><Id>{}</Id><IdConnectedPorts>[{}]</IdConnectedPorts>"
                   "</port><port><Id>{}</Id><IdConnectedPorts>[{}]</IdConnectedPorts></port></dipole>\n",
                   type, id, values, 2 * id + 1, a, 2 * id + 2, b);
}

std::string radialRequest(int n, std::string_view solve, std::string_view settings, unsigned seed = 7) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    std::string out = fmt::format("<grid-voltage>20000</grid-voltage><solve>{}</solve>{}<neutral-port-Id>2"
                                  "</neutral-port-Id>\n<dipoles>\n",
                                  solve, settings);
    // Node k's point is the portIn of its bus element (element id k, port 2k + 1); the neutral is port 2.
    dipole(out, 0, "SlackBus", "<name>S</name><V>20.0</V>", 0, 0);
    std::int64_t id = n;
    const double loadMw = 4.0 / n;
    const int window = std::max(10, n / 100);
    for (int k = 1; k < n; ++k) {
        const double p = loadMw * (0.5 + u(rng));
        dipole(out, k, k % 20 == 0 ? "PVbus" : "PQbus",
               k % 20 == 0 ? fmt::format("<name>G{}</name><Pgen>{}</Pgen>", k, 5.0 * loadMw)
                           : fmt::format("<name>L{}</name><Pload>{}</Pload><Qload>{}</Qload>", k, p, 0.4 * p),
               2 * k + 1, 2);
        const int parent = k - 1 - static_cast<int>(u(rng) * std::min(k, window));
        const double len = 0.05 * (0.5 + u(rng));
        dipole(out, ++id, "Impedance", fmt::format("<R_X>[{}, {}]</R_X><Imax>400</Imax>", 0.2 * len, 0.35 * len),
               2 * parent + 1, 2 * k + 1);
    }
    out += "</dipoles>\n";
    return out;
}

// Built once outside the timed loop, as the request entry would leave it.
struct Built {
    protocol::XmlTree tree;
    std::unique_ptr<network::Network> net = std::make_unique<network::Network>();
    explicit Built(const std::string& request) : tree(protocol::parse(request)) {
        net->setNetworkNeutralPortId(protocol::extractNetworkNeutralPortId(tree));
        net->setUbase(20.0);
        protocol::create_network(*net, tree, "dipole", "port");
    }
};

void bridgeTopologyAndConversion(benchmark::State& state) {
    Built b(radialRequest(static_cast<int>(state.range(0)), "distributionLoadFlow", ""));
    for (auto _ : state) {
        const bridge::Topology topo(*b.net);
        benchmark::DoNotOptimize(bridge::to_feeder(topo));
    }
    state.SetComplexityN(state.range(0));
}
BENCHMARK(bridgeTopologyAndConversion)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->Complexity();

void bridgeDistributionLoadFlowEndToEnd(benchmark::State& state) {
    const std::string request = radialRequest(static_cast<int>(state.range(0)), "distributionLoadFlow", "");
    for (auto _ : state) benchmark::DoNotOptimize(protocol::solve(request));
}
BENCHMARK(bridgeDistributionLoadFlowEndToEnd)->Arg(10000)->Unit(benchmark::kMillisecond);

void bridgeDistributionParse(benchmark::State& state) {
    const std::string request = radialRequest(10000, "distributionLoadFlow", "");
    for (auto _ : state) benchmark::DoNotOptimize(protocol::parse(request));
}
BENCHMARK(bridgeDistributionParse)->Unit(benchmark::kMillisecond);

void bridgeDistributionNetwork(benchmark::State& state) {
    const std::string request = radialRequest(10000, "distributionLoadFlow", "");
    const protocol::XmlTree tree = protocol::parse(request);
    for (auto _ : state) {
        network::Network net;
        net.setNetworkNeutralPortId(protocol::extractNetworkNeutralPortId(tree));
        protocol::create_network(net, tree, "dipole", "port");
        benchmark::DoNotOptimize(net.size());
    }
}
BENCHMARK(bridgeDistributionNetwork)->Unit(benchmark::kMillisecond);

void bridgeDistributionSweep(benchmark::State& state) {
    Built b(radialRequest(10000, "distributionLoadFlow", ""));
    const bridge::Topology topo(*b.net);
    const bridge::FeederConversion conv = bridge::to_feeder(topo);
    for (auto _ : state) benchmark::DoNotOptimize(der::solve(conv.feeder));
}
BENCHMARK(bridgeDistributionSweep)->Unit(benchmark::kMillisecond);

void bridgeDistributionWriteBack(benchmark::State& state) {
    Built b(radialRequest(10000, "distributionLoadFlow", ""));
    const bridge::Topology topo(*b.net);
    const bridge::FeederConversion conv = bridge::to_feeder(topo);
    const der::LoadFlowResult r = der::solve(conv.feeder);
    for (auto _ : state) bridge::write_lf_results(*b.net, topo, r, conv.ders);
}
BENCHMARK(bridgeDistributionWriteBack)->Unit(benchmark::kMillisecond);

void bridgeDistributionAnswer(benchmark::State& state) {
    Built b(radialRequest(10000, "distributionLoadFlow", ""));
    b.net->setProblemType("distributionLoadFlow");
    const std::string sections = bridge::solve_distribution_lf(*b.net, b.tree);
    for (auto _ : state) benchmark::DoNotOptimize(protocol::build_response(*b.net, {}, sections));
}
BENCHMARK(bridgeDistributionAnswer)->Unit(benchmark::kMillisecond);

void bridgeTimeSeriesYear(benchmark::State& state) {
    std::string profile = "<load-profile>[";
    for (int t = 0; t < 8760; ++t) profile += fmt::format("{}{}", t ? " " : "", 0.6 + 0.4 * ((t % 24) / 23.0));
    profile += "]</load-profile>";
    const std::string request = radialRequest(100, "timeSeries", profile);
    for (auto _ : state) benchmark::DoNotOptimize(protocol::solve(request));
}
BENCHMARK(bridgeTimeSeriesYear)->Unit(benchmark::kMillisecond);

void bridgeHostingCapacity(benchmark::State& state) {
    const std::string request = radialRequest(1000, "hostingCapacity", "<hc-bus>L999</hc-bus>");
    for (auto _ : state) benchmark::DoNotOptimize(protocol::solve(request));
}
BENCHMARK(bridgeHostingCapacity)->Unit(benchmark::kMillisecond);

}  // namespace

namespace {

// The topology's share: the network's own renumbering and branch tracing, which every topology starts
// with (these networks leave the matrices to the result writer).
void bridgeTopologyNumbering(benchmark::State& state) {
    Built b(radialRequest(static_cast<int>(state.range(0)), "distributionLoadFlow", ""));
    for (auto _ : state) {
        b.net->numberNetwork();
        benchmark::DoNotOptimize(b.net->branches().data());
    }
}
BENCHMARK(bridgeTopologyNumbering)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

void bridgeTopologyOnly(benchmark::State& state) {
    Built b(radialRequest(static_cast<int>(state.range(0)), "distributionLoadFlow", ""));
    for (auto _ : state) benchmark::DoNotOptimize(bridge::Topology(*b.net).n());
}
BENCHMARK(bridgeTopologyOnly)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

void bridgeConversionOnly(benchmark::State& state) {
    Built b(radialRequest(static_cast<int>(state.range(0)), "distributionLoadFlow", ""));
    const bridge::Topology topo(*b.net);
    for (auto _ : state) benchmark::DoNotOptimize(bridge::to_feeder(topo));
}
BENCHMARK(bridgeConversionOnly)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace
