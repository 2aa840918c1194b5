// Short circuit: the stored 2,869-bus case as 3ph and 1ph requests at a load bus, and synthetic meshed
// networks with sequence data, split into network builds, sequence solves, the whole study and the answer.

#include <cstdint>
#include <cstdio>
#include <memory>
#include <random>
#include <map>
#include <stdexcept>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "case_files.hpp"
#include "network/network.hpp"
#include "protocol/answer.hpp"
#include "protocol/network_builder.hpp"
#include "protocol/request.hpp"
#include "protocol/solve.hpp"
#include "shortcircuit/sequence_solve.hpp"
#include "shortcircuit/short_circuit.hpp"

namespace {

using namespace tarvolt;

void replaceAll(std::string& text, std::string_view from, std::string_view to) {
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
}

// The PEGASE load-flow case turned into a short-circuit request: every generator gets a subtransient
// reactance of 20 Ω and a zero-sequence impedance, the fault sits on bus 3 (port 7 of its load element).
std::string pegaseRequest(std::string_view type) {
    std::string text = tarvolt::bench::readCase(TARVOLT_BENCH_DATA "/case2869pegase-loadflow.xml.gz");
    replaceAll(text, "<solve>loadFlow</solve>",
               fmt::format("<solve>shortCircuit</solve><fault-port-Id>7</fault-port-Id><cc-type>{}</cc-type>", type));
    for (const std::string_view generator : {"<type>SlackBus</type>", "<type>PVbus</type>"}) {
        replaceAll(text, generator, std::string(generator) + "<Rd>0.5</Rd><Xd>20</Xd><R0>1</R0><X0>30</X0>");
    }
    return text;
}

const std::string& pegase(int type) {
    static const std::string three = pegaseRequest("3ph");
    static const std::string one = pegaseRequest("1ph");
    return type == 0 ? three : one;
}

// A meshed network of `buses` buses at 20 kV: a chain of lines with a cross line from every seventh bus back
// to bus k/2, a load on every bus and an earthed infeed every 500 buses, all lines with zero-sequence data.
// Element e has ports 2e and 2e+1; port 2 (the first infeed's portIn) is the neutral. Fault at bus buses/2.
std::string meshedRequest(int buses, std::string_view type, std::uint32_t seed) {
    std::mt19937 random(seed);
    std::uniform_real_distribution<double> x(0.2, 1.0);  // ohm
    std::string text = fmt::format(
        "<solve>shortCircuit</solve>\n<grid-voltage>20000</grid-voltage>\n"
        "<neutral-port-Id>2</neutral-port-Id>\n<cc-type>{}</cc-type>\n",
        type);
    text.reserve(static_cast<std::size_t>(buses) * 700);
    std::string elements;
    std::int64_t id = 1;
    std::vector<std::int64_t> busPort(static_cast<std::size_t>(buses) + 1);
    const auto port = [](std::int64_t portId, std::string_view connected) {
        return fmt::format("<port><Id>{}</Id><IdConnectedPorts>[{}]</IdConnectedPorts></port>", portId, connected);
    };
    for (int b = 1; b <= buses; ++b) {
        const std::int64_t e = id++;
        busPort[static_cast<std::size_t>(b)] = 2 * e;
        elements +=
            fmt::format("<dipole><type>PQbus</type><Id>{0}</Id><name>B{1}</name><Pload>0.1</Pload>{2}{3}</dipole>\n", e,
                        b, port(2 * e, ""), port(2 * e + 1, e == 1 ? "" : "2"));
    }
    const auto line = [&](int from, int to) {
        const std::int64_t e = id++;
        const double r = x(random) / 3;
        const double xl = x(random);
        elements += fmt::format(
            "<dipole><type>Impedance</type><Id>{0}</Id><name>L{0}</name><R_X>[{1}, {2}]</R_X><R0>{3}</R0><X0>{4}</X0>"
            "{5}{6}</dipole>\n",
            e, r, xl, 3 * r, 3 * xl, port(2 * e, std::to_string(busPort[static_cast<std::size_t>(from)])),
            port(2 * e + 1, std::to_string(busPort[static_cast<std::size_t>(to)])));
    };
    for (int b = 1; b < buses; ++b) line(b, b + 1);
    for (int b = 14; b <= buses; b += 7) line(b, b / 2);
    for (int b = 1; b <= buses; b += 500) {
        const std::int64_t e = id++;
        elements += fmt::format(
            "<dipole><type>{0}</type><Id>{1}</Id><name>G{1}</name><V>20</V><Rd>0.2</Rd><Xd>4</Xd><R0>0.3</R0><X0>6</X0>"
            "{2}{3}</dipole>\n",
            b == 1 ? "SlackBus" : "PVbus", e, port(2 * e, "2"),
            port(2 * e + 1, std::to_string(busPort[static_cast<std::size_t>(b)])));
    }
    text += fmt::format("<fault-port-Id>{}</fault-port-Id>\n<dipoles>\n", busPort[static_cast<std::size_t>(buses / 2)]);
    text += elements;
    text += "</dipoles>\n";
    return text;
}

const std::string& meshed(int buses, int type) {
    static std::map<std::pair<int, int>, std::string> cache;
    auto& text = cache[{buses, type}];
    if (text.empty()) text = meshedRequest(buses, type == 0 ? "3ph" : "1ph", 11);
    return text;
}

const std::string& requestOf(const benchmark::State& state) {
    const auto size = static_cast<int>(state.range(0));
    const auto type = static_cast<int>(state.range(1));
    return size == 0 ? pegase(type) : meshed(size, type);
}

void sizes(benchmark::internal::Benchmark* b) {
    b->ArgNames({"buses", "1ph"});
    for (const int size : {0, 10000, 50000}) {  // 0: the 2,869-bus case
        for (const int type : {0, 1}) b->Args({size, type});
    }
    b->Unit(benchmark::kMillisecond);
}

// The whole request: parse, main network, three sequence solves, answer.
void scEndToEnd(benchmark::State& state) {
    const std::string& text = requestOf(state);
    for (auto _ : state) {
        const protocol::SolveResult result = protocol::solve(text);
        if (!result.answer.starts_with("<status>ok")) state.SkipWithError(result.answer.substr(0, 300).c_str());
        benchmark::DoNotOptimize(result.answer.data());
    }
}
BENCHMARK(scEndToEnd)->Apply(sizes);

// One network from the parsed request, as the study's factory builds each of its copies.
void scNetworkBuild(benchmark::State& state) {
    const protocol::XmlTree tree = protocol::parse(requestOf(state));
    for (auto _ : state) {
        auto net = std::make_unique<network::Network>();
        net->setNetworkNeutralPortId(protocol::extractNetworkNeutralPortId(tree));
        protocol::create_network(*net, tree, "dipole", "port");
        benchmark::DoNotOptimize(net.get());
    }
}
BENCHMARK(scNetworkBuild)->Apply(sizes);

// One sequence solve (positive sequence), its network build outside the timing.
void scSequenceSolve(benchmark::State& state) {
    const protocol::XmlTree tree = protocol::parse(requestOf(state));
    const auto fault = static_cast<std::int64_t>(protocol::headerValue(tree, "fault-port-Id").asReal());
    const auto neutral = *protocol::extractNetworkNeutralPortId(tree);
    for (auto _ : state) {
        state.PauseTiming();
        auto net = std::make_unique<network::Network>();
        net->setNetworkNeutralPortId(neutral);
        net->setUbase(protocol::headerValue(tree, "grid-voltage").asReal() / 1000.0);
        protocol::create_network(*net, tree, "dipole", "port");
        state.ResumeTiming();
        const shortcircuit::NetworkFactory handOver = [&net] { return std::move(net); };
        shortcircuit::PortPotentials ports;
        const auto solved =
            shortcircuit::solve_sequence(handOver, {}, 1, neutral, fault, 50.0, [](std::string) {}, nullptr, &ports);
        benchmark::DoNotOptimize(solved.Z);
    }
}
BENCHMARK(scSequenceSolve)->Apply(sizes);

// The answer of a solved study.
void scAnswer(benchmark::State& state) {
    const protocol::SolveResult solved = protocol::solve(requestOf(state));
    for (auto _ : state) {
        std::string answer = protocol::build_response(*solved.network);
        benchmark::DoNotOptimize(answer.data());
    }
}
BENCHMARK(scAnswer)->Apply(sizes);

}  // namespace
