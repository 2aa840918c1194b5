// Request reading: parse and network build of requests up to the server's 20 MB framing limit.

#include <cstdint>
#include <limits>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>

#include "case_files.hpp"
#include "network/network.hpp"
#include "protocol/answer.hpp"
#include "protocol/network_builder.hpp"
#include "protocol/request.hpp"
#include "protocol/solve.hpp"
#include "synthetic_request.hpp"

namespace {

using tarvolt::bench::syntheticFeederRequest;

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
