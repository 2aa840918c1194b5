// The regulated load flow on the stored cases: the IEEE 14 buses with two automatic changers, two banks, a
// STATCOM and the case's generator limits; the PEGASE 2,869 buses with every PV generator limited to
// ±(m·|Qgen| + 1) Mvar, m = 0.9 or 1.5, and 20 automatic changers. Each is timed end to end (request text to
// answer), and once through the chain with a counting solver, which reports the solver runs, the passes of
// each layer and the share of the request spent outside the solver runs.

#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "case_files.hpp"
#include "core/number_text.hpp"
#include "loadflow/load_flow.hpp"
#include "network/network.hpp"
#include "protocol/answer.hpp"
#include "protocol/network_builder.hpp"
#include "protocol/regulated_load_flow.hpp"
#include "protocol/request.hpp"
#include "protocol/solve.hpp"

namespace {

using tarvolt::loadflow::InnerLoadFlow;
using tarvolt::loadflow::LoadFlowSolver;
using tarvolt::network::Network;
using Clock = std::chrono::steady_clock;

// Settings inserted right after the element's <Id> tag.
void addSettings(std::string& text, std::string_view type, long id, std::string_view settings) {
    const std::string tag = fmt::format("<type>{}</type><Id>{}</Id>", type, id);
    const std::size_t at = text.find(tag);
    if (at == std::string::npos) throw std::runtime_error("no element " + tag);
    text.insert(at + tag.size(), settings);
}

// A bus element at the bus of `busPort` (the portOut of the bus's load element), its other port on the
// neutral `neutralPort`.
std::string busElement(std::string_view type, int id, std::string_view settings, int busPort, int neutralPort) {
    return fmt::format(
        "<dipole><type>{0}</type><Id>{1}</Id><name></name>{2}<IdPorts>[{3}, {4}]</IdPorts>"
        "<port><Id>{3}</Id><ownerId>{1}</ownerId><sign>0</sign><IdConnectedPorts>[{5}]</IdConnectedPorts></port>"
        "<port><Id>{4}</Id><ownerId>{1}</ownerId><sign>0</sign><IdConnectedPorts>[{6}]</IdConnectedPorts></port>"
        "</dipole>\n",
        type, id, settings, 2 * id, 2 * id + 1, neutralPort, busPort);
}

std::string ieee14Regulated() {
    std::string text = tarvolt::bench::readCase(TARVOLT_TEST_DATA "/ieee14-loadflow.xml");
    const struct {
        long id;
        double qmax, qmin;
    } limits[] = {{101, 10, 0}, {102, 50, -40}, {103, 40, 0}, {104, 24, -6}, {105, 24, -6}};
    for (const auto& l : limits) {
        addSettings(text, l.id == 101 ? "SlackBus" : "PVbus", l.id,
                    fmt::format("<qlimMode>fixed</qlimMode><Qmax>{}</Qmax><Qmin>{}</Qmin>", l.qmax, l.qmin));
    }
    // The transformers 4-7 and 4-9 regulate their secondary buses; ratios 0.978 and 0.969 as positions of 0.5 %.
    addSettings(text, "Impedance", 208,
                "<tapMode>auto</tapMode><tapStepPct>0.5</tapStepPct><tapPos>-4</tapPos>"
                "<tapVset>1.05</tapVset><tapBand>0.01</tapBand>");
    addSettings(text, "Impedance", 209,
                "<tapMode>auto</tapMode><tapStepPct>0.5</tapStepPct><tapPos>-6</tapPos>"
                "<tapVset>1.05</tapVset><tapBand>0.01</tapBand>");
    std::string more;
    more += busElement("PQbus", 601,
                       "<derType>capbank</derType><capSteps>4</capSteps><capQstep>3</capQstep>"
                       "<capMode>auto</capMode><capVset>1.06</capVset>",
                       2 * 14 + 1, 202);
    more += busElement("PQbus", 602,
                       "<derType>capbank</derType><capSteps>3</capSteps><capQstep>2</capQstep>"
                       "<capMode>auto</capMode><capVset>1.06</capVset>",
                       2 * 10 + 1, 202);
    more += busElement("PVbus", 603,
                       "<derType>statcom</derType><statQmax>5</statQmax><statVref>1.055</statVref>"
                       "<V>105.5</V>",
                       2 * 13 + 1, 202);
    text.insert(text.find("</dipoles>"), more);
    return text;
}

std::optional<double> tagValue(std::string_view element, std::string_view tag) {
    const std::string open = fmt::format("<{}>", tag);
    const std::size_t at = element.find(open);
    if (at == std::string_view::npos) return std::nullopt;
    const std::size_t from = at + open.size();
    return tarvolt::core::parseReal(element.substr(from, element.find('<', from) - from));
}

// `margin` × the case's |Qgen| + 1 Mvar: at 0.9 most generators must switch in the first pass (and the
// load flow of that state fails from its flat start); at 1.5 fewer do, over several passes.
std::string pegaseRegulated(double margin) {
    std::string text = tarvolt::bench::readCase(TARVOLT_BENCH_DATA "/case2869pegase-loadflow.xml.gz");
    std::string out;
    out.reserve(text.size() + 200000);
    int changers = 0;
    std::size_t from = 0;
    while (true) {
        const std::size_t start = text.find("<dipole>", from);
        if (start == std::string::npos) break;
        const std::size_t end = text.find("</dipole>", start);
        out.append(text, from, start - from);
        std::string element = text.substr(start, end - start);
        const std::size_t idEnd = element.find("</Id>") + 5;
        if (element.starts_with("<dipole><type>PVbus</type>")) {
            const double limit = margin * std::abs(tagValue(element, "Qgen").value_or(0.0)) + 1.0;
            element.insert(idEnd,
                           fmt::format("<qlimMode>fixed</qlimMode><Qmax>{}</Qmax><Qmin>{}</Qmin>", limit, -limit));
        } else if (changers < 20 && element.find("<tapRatio>") != std::string::npos) {
            // The case's ratio as the nearest position of 0.625 %, within ±16.
            const double ratio = tagValue(element, "tapRatio").value_or(1.0);
            const double position = std::round((ratio - 1.0) / 0.00625);
            element.insert(idEnd, fmt::format("<tapMode>auto</tapMode><tapStepPct>0.625</tapStepPct><tapMin>-16"
                                              "</tapMin><tapMax>16</tapMax><tapPos>{}</tapPos>",
                                              position));
            ++changers;
        }
        out += element;
        from = end;
    }
    out.append(text, from, std::string::npos);
    return out;
}

// 0: IEEE 14; 1: PEGASE with generator margins of 0.9; 2: PEGASE with margins of 1.5.
const std::string& regulatedCase(int which) {
    static const std::string ieee14 = ieee14Regulated();
    static const std::string pegase = pegaseRegulated(0.9);
    static const std::string pegaseWide = pegaseRegulated(1.5);
    return which == 0 ? ieee14 : which == 1 ? pegase : pegaseWide;
}

void regulatedEndToEnd(benchmark::State& state) {
    const std::string& text = regulatedCase(static_cast<int>(state.range(0)));
    std::string status;
    for (auto _ : state) {
        const tarvolt::protocol::SolveResult result = tarvolt::protocol::solve(text);
        status = result.answer.substr(0, result.answer.find('\n'));
        benchmark::DoNotOptimize(result);
    }
    state.SetLabel(status);
}
BENCHMARK(regulatedEndToEnd)->ArgName("case")->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

// What the counting solver and layers saw in one request.
struct Tally {
    int solverRuns = 0;
    int tapPasses = 0;
    int capabilityPasses = 0;
    int bankPasses = 0;
    Clock::duration inSolver{};
};
Tally tally;

tarvolt::loadflow::LoadFlowResult countedNewton(Network& net, double precision) {
    const Clock::time_point start = Clock::now();
    tarvolt::loadflow::LoadFlowResult result = tarvolt::loadflow::newtonRaphson(net, precision);
    tally.inSolver += Clock::now() - start;
    ++tally.solverRuns;
    return result;
}

// The request entry's road for a load flow, with every layer counted.
void regulatedRequest(std::string_view text) {
    using namespace tarvolt;
    Network net;
    const protocol::XmlTree tree = protocol::parse(text);
    net.setProblemType("loadFlow");
    net.setNetworkNeutralPortId(protocol::extractNetworkNeutralPortId(tree));
    const core::Value gridVoltage = protocol::headerValue(tree, "grid-voltage");
    if (gridVoltage.isNumber() && gridVoltage.asReal() != 0.0) net.setUbase(gridVoltage.asReal() / 1000.0);
    protocol::create_network(net, tree, "dipole", "port");
    protocol::normalizeDevices(net);
    (void)protocol::setNetworkFrequency(net, "loadFlow", protocol::headerValue(tree, "grid-frequency"));
    (void)net.getAdmittanceMatrix();
    const std::vector<double> setPoints = regulation::capability::set_points(net);
    const regulation::capability::Options options{.dfig_limits = nullptr, .set_points = setPoints};
    const InnerLoadFlow banks = [](Network& n, LoadFlowSolver s, double p) {
        ++tally.bankPasses;
        return protocol::compensationLayer(n, s, p);
    };
    const InnerLoadFlow machines = [&](Network& n, LoadFlowSolver s, double p) {
        return protocol::inductionLayer(n, s, p, banks);
    };
    const InnerLoadFlow generators = [&](Network& n, LoadFlowSolver s, double p) {
        ++tally.tapPasses;
        return protocol::capabilityLayer(
            n, s, p,
            [&](Network& m, LoadFlowSolver t, double q) {
                ++tally.capabilityPasses;
                return machines(m, t, q);
            },
            options);
    };
    (void)protocol::tapChangerLayer(net, &countedNewton, 1e-6, generators);
    benchmark::DoNotOptimize(protocol::build_response(net));
}

void regulatedLayers(benchmark::State& state) {
    const std::string& text = regulatedCase(static_cast<int>(state.range(0)));
    Clock::duration total{};
    for (auto _ : state) {
        tally = {};
        const Clock::time_point start = Clock::now();
        regulatedRequest(text);
        total = Clock::now() - start;
    }
    state.counters["solverRuns"] = tally.solverRuns;
    state.counters["tapPasses"] = tally.tapPasses;
    state.counters["capPasses"] = tally.capabilityPasses;
    state.counters["bankCalls"] = tally.bankPasses;
    // Parse, build, normalisations, collections, the loops' own work and the answer: all but the solver.
    state.counters["outsideSolver%"] =
        100.0 * (1.0 - std::chrono::duration<double>(tally.inSolver) / std::chrono::duration<double>(total));
}
BENCHMARK(regulatedLayers)->ArgName("case")->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

}  // namespace
