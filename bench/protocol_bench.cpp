// Request reading: parse and network build of requests up to the server's 20 MB framing limit.

#include <cstdint>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "case_files.hpp"
#include "network/network.hpp"
#include "protocol/answer.hpp"
#include "protocol/network_builder.hpp"
#include "protocol/request.hpp"
#include "protocol/solve.hpp"

namespace {

// A radial network as a load-flow request: a slack bus, then PQ buses each fed through an impedance from a
// bus drawn among the earlier ones, so the tree stays shallow and the load flow converges. The first ports
// of the bus elements form the neutral junction (port 2). Element d has the ports 2d and 2d+1; values are
// drawn from a fixed seed so every run reads the same text.
// Stops at the first of the two sizes: a byte count or a number of PQ buses.
std::string syntheticFeederRequest(std::size_t targetBytes, std::uint32_t seed,
                                   std::size_t targetBuses = std::numeric_limits<std::size_t>::max()) {
    std::mt19937 random(seed);
    std::uniform_real_distribution<double> load(0.001, 0.05);  // MW
    std::uniform_real_distribution<double> reactance(0.01, 0.1);  // ohm
    std::string text =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<grid-voltage>20000.0</grid-voltage>\n"
        "<solve>loadFlow</solve>\n<method>newtonRaphson</method>\n<neutral-port-Id>2</neutral-port-Id>\n"
        "<dipoles>\n";
    text.reserve(targetBytes + 4096);
    const auto port = [](std::int64_t id, std::int64_t owner, const std::string& connected) {
        return fmt::format(
            "<port><Id>{}</Id><ownerId>{}</ownerId><sign>0</sign><IdConnectedPorts>[{}]"
            "</IdConnectedPorts></port>",
            id, owner, connected);
    };
    // Element 1 is the slack bus between the neutral (port 2) and bus 1 (port 3).
    text += fmt::format(
        "<dipole><type>SlackBus</type><Id>1</Id><name>S</name><V>20.0</V><phase>0.0</phase>"
        "<IdPorts>[2, 3]</IdPorts>{}{}</dipole>\n",
        port(2, 1, ""), port(3, 1, ""));
    std::vector<std::int64_t> busPorts{3};
    std::int64_t id = 2;
    while (text.size() < targetBytes && busPorts.size() <= targetBuses) {
        // The impedance from an earlier bus to a new bus, then the load of that bus to the neutral.
        const std::int64_t parentPort =
            busPorts[std::uniform_int_distribution<std::size_t>(0, busPorts.size() - 1)(random)];
        const std::int64_t z = id++;
        const std::int64_t b = id++;
        text += fmt::format(
            "<dipole><type>Impedance</type><Id>{0}</Id><name>Z{0}</name><R_X>[{1}, {2}]</R_X>"
            "<IdPorts>[{3}, {4}]</IdPorts>{5}{6}</dipole>\n",
            z, reactance(random) / 3, reactance(random), 2 * z, 2 * z + 1,
            port(2 * z, z, std::to_string(parentPort)), port(2 * z + 1, z, ""));
        text += fmt::format(
            "<dipole><type>PQbus</type><Id>{0}</Id><name>B{0}</name><Pload>{1}</Pload>"
            "<Qload>{2}</Qload><IdPorts>[{3}, {4}]</IdPorts>{5}{6}</dipole>\n",
            b, load(random), load(random) / 4, 2 * b, 2 * b + 1, port(2 * b, b, "2"),
            port(2 * b + 1, b, std::to_string(2 * z + 1)));
        busPorts.push_back(2 * b + 1);
    }
    text += "</dipoles>\n";
    return text;
}

constexpr std::size_t megabyte = 1024 * 1024;

void parseRequest(benchmark::State& state) {
    const std::string request = syntheticFeederRequest(static_cast<std::size_t>(state.range(0)) * megabyte, 7);
    for (auto _ : state) benchmark::DoNotOptimize(tarvolt::protocol::parse(request));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * request.size()));
}
BENCHMARK(parseRequest)->Arg(1)->Arg(20)->Unit(benchmark::kMillisecond);

// The stored 2,869-bus transmission case as its converter writes it: names and texts of every length, lists,
// a comment. Nearly all of a one-shot run's reading time is this parse.
void parsePegaseCase(benchmark::State& state) {
    const std::string request = tarvolt::bench::readCase(TARVOLT_BENCH_DATA "/case2869pegase-loadflow.xml.gz");
    for (auto _ : state) benchmark::DoNotOptimize(tarvolt::protocol::parse(request));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * request.size()));
}
BENCHMARK(parsePegaseCase)->Unit(benchmark::kMillisecond);

// What the framing limit must stay well under a second for: reading the text into a numbered network.
void parseAndBuildNetwork(benchmark::State& state) {
    const std::string request = syntheticFeederRequest(static_cast<std::size_t>(state.range(0)) * megabyte, 7);
    std::size_t elements = 0;
    for (auto _ : state) {
        auto net = std::make_unique<tarvolt::network::Network>();
        net->setNetworkNeutralPortId(2);
        tarvolt::protocol::create_network(*net, request);
        elements = net->size();
        benchmark::DoNotOptimize(net);
    }
    state.counters["elements"] = static_cast<double>(elements);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * request.size()));
    state.SetComplexityN(static_cast<std::int64_t>(elements));
}
// 1 MB to 16 MB for the growth law (identifiers are resolved through hash maps: linear), then the 20 MB limit.
BENCHMARK(parseAndBuildNetwork)
    ->RangeMultiplier(4)
    ->Range(1, 16)
    ->Complexity(benchmark::oN)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(parseAndBuildNetwork)->Arg(20)->Unit(benchmark::kMillisecond);

void buildNetworkOnly(benchmark::State& state) {
    const std::string request = syntheticFeederRequest(static_cast<std::size_t>(state.range(0)) * megabyte, 7);
    const tarvolt::protocol::XmlTree tree = tarvolt::protocol::parse(request);
    for (auto _ : state) {
        auto net = std::make_unique<tarvolt::network::Network>();
        net->setNetworkNeutralPortId(2);
        tarvolt::protocol::create_network(*net, tree);
        benchmark::DoNotOptimize(net);
    }
}
BENCHMARK(buildNetworkOnly)->Arg(20)->Unit(benchmark::kMillisecond);

void writeAnswer(benchmark::State& state) {
    const std::string request = syntheticFeederRequest(static_cast<std::size_t>(state.range(0)) * megabyte, 7);
    tarvolt::network::Network net;
    net.setNetworkNeutralPortId(2);
    net.setProblemType("loadFlow");
    tarvolt::protocol::create_network(net, request);
    for (auto _ : state) benchmark::DoNotOptimize(tarvolt::protocol::build_response(net));
}
BENCHMARK(writeAnswer)->Arg(20)->Unit(benchmark::kMillisecond);

// The whole request entry: parse, build, Newton-Raphson load flow and answer.
void solveRequest(benchmark::State& state) {
    const std::string request = syntheticFeederRequest(static_cast<std::size_t>(state.range(0)) * megabyte, 7);
    for (auto _ : state) {
        const tarvolt::protocol::SolveResult result = tarvolt::protocol::solve(request);
        if (result.converged != true) state.SkipWithError("the synthetic load flow did not converge");
        benchmark::DoNotOptimize(result.answer.data());
    }
}
BENCHMARK(solveRequest)->Arg(1)->Arg(20)->Unit(benchmark::kMillisecond);

// Request text in, answer text out for a synthetic radial network of 10,000 PQ buses behind one slack bus
// (20,001 elements, about 7.5 MB): the growth of the whole road beyond the 2,869-bus transmission case.
void syntheticEndToEnd(benchmark::State& state) {
    const std::string request =
        syntheticFeederRequest(std::numeric_limits<std::size_t>::max(), 7, static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        const tarvolt::protocol::SolveResult result = tarvolt::protocol::solve(request);
        if (result.converged != true) state.SkipWithError("the synthetic load flow did not converge");
        benchmark::DoNotOptimize(result.answer.data());
    }
    state.counters["MB"] = static_cast<double>(request.size()) / 1e6;
}
BENCHMARK(syntheticEndToEnd)->ArgName("buses")->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace
