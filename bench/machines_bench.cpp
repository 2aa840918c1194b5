// Machines in the load flow: the slip of one cage machine solved afresh (its breakdown slip searched too),
// the reactive range of one doubly-fed generator (a scan of up to 801 operating points), and the PEGASE
// 2,869-bus case with 200 of its loads turned into motors and 50 of its PV generators into doubly-fed
// machines, through the whole regulated chain.

#include <chrono>
#include <cstdio>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <benchmark/benchmark.h>

#include "case_files.hpp"
#include "circuits/induction_circuit.hpp"
#include "core/number_text.hpp"
#include "loadflow/load_flow.hpp"
#include "machines/dfig.hpp"
#include "machines/induction.hpp"
#include "network/element_classes.hpp"
#include "network/network.hpp"
#include "protocol/regulated_load_flow.hpp"
#include "protocol/solve.hpp"

namespace {

using namespace tarvolt;

void circuitSolveSlip(benchmark::State& state) {
    const circuits::Circuit c;
    for (auto _ : state) benchmark::DoNotOptimize(c.solve_slip(0.98, 0.8));
}
BENCHMARK(circuitSolveSlip)->Unit(benchmark::kMicrosecond);

void dfigReactiveRange(benchmark::State& state) {
    network::Network net;
    const network::DipoleIndex d = network::addPVbus(net, core::Value(4.0));
    net.dipole(d).extra().set("derType", "dfig");
    net.dipole(d).extra().set("dfSn", 5.0);
    const machines::dfig::Dfig m(net.dipole(d));
    for (auto _ : state) benchmark::DoNotOptimize(m.q_range(1.0, 0.8));
}
BENCHMARK(dfigReactiveRange)->Unit(benchmark::kMicrosecond);

double tagValue(std::string_view line, std::string_view tag) {
    std::string open(1, '<');
    open.append(tag);
    open.push_back('>');
    const std::size_t at = line.find(open);
    if (at == std::string_view::npos) return 0.0;
    const std::size_t from = at + open.size();
    return core::parseReal(line.substr(from, line.find('<', from) - from)).value_or(0.0);
}

// The case with machines: every fifth load of more than 5 MW (up to 200) becomes a default motor rated so that
// it draws about its load at 1 pu, and every third PV generator of more than 5 MW (up to 50) a doubly-fed
// machine of 1.2 times its output. withMachines false: the case as stored, under a problem type that only
// prepares the network.
std::string pegaseRequest(bool withMachines) {
    static const std::string stored = tarvolt::bench::readCase(TARVOLT_BENCH_DATA "/case2869pegase-loadflow.xml.gz");
    std::istringstream in(stored);
    std::string out;
    out.reserve(stored.size() + 100000);
    int loads = 0, motors = 0, generators = 0, dfigs = 0;
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("<solve>", 0) == 0) line = "<solve>prepare</solve>";
        const bool pq = line.rfind("<dipole><type>PQbus</type>", 0) == 0;
        const bool pv = line.rfind("<dipole><type>PVbus</type>", 0) == 0;
        if (withMachines && pq && tagValue(line, "Pload") > 5.0 && motors < 200 && loads++ % 5 == 0) {
            ++motors;
            line = line.substr(0, 26) + "<derType>motor</derType><imSn>" +
                   core::numberText(tagValue(line, "Pload") / 0.768) + "</imSn>" + line.substr(26);
        }
        if (withMachines && pv && tagValue(line, "Pgen") > 5.0 && dfigs < 50 && generators++ % 3 == 0) {
            ++dfigs;
            line = line.substr(0, 26) + "<derType>dfig</derType><dfSn>" +
                   core::numberText(tagValue(line, "Pgen") * 1.2) + "</dfSn>" + line.substr(26);
        }
        out += line;
        out += '\n';
    }
    return out;
}

// Counts and times the solver runs of the chain, so that the machines' share is what remains.
int solverRuns = 0;
double solverSeconds = 0.0;
loadflow::LoadFlowResult timedNewton(network::Network& net, double precision) {
    const auto start = std::chrono::steady_clock::now();
    loadflow::LoadFlowResult result = loadflow::newtonRaphson(net, precision);
    solverSeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ++solverRuns;
    return result;
}

void pegaseRegulatedLoadFlow(benchmark::State& state) {
    const std::string text = pegaseRequest(state.range(0) != 0);
    double totalSeconds = 0.0;
    int runs = 0;
    bool converged = false;
    std::size_t warnings = 0;
    solverSeconds = 0.0;
    for (auto _ : state) {
        state.PauseTiming();
        protocol::SolveResult prepared = protocol::solve(text);  // the network as the entry prepares it
        network::Network& net = *prepared.network;
        net.setProblemType("loadFlow");
        (void)net.getAdmittanceMatrix();
        solverRuns = 0;
        state.ResumeTiming();
        const auto start = std::chrono::steady_clock::now();
        (void)protocol::regulatedLoadFlow(net, &timedNewton, protocol::DEFAULT_PRECISION);
        protocol::annotateDfig(net);
        totalSeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        runs = solverRuns;
        converged = net.converged().value_or(false);
        warnings = net.warnings().size();
    }
    // The cost of one evaluation of every machine on the solved network, to split the time outside the solver.
    protocol::SolveResult solved = protocol::solve(text);
    network::Network& net = *solved.network;
    const auto start = std::chrono::steady_clock::now();
    std::vector<machines::induction::Machine> motors = machines::induction::collect(net);
    for (machines::induction::Machine& m : motors) (void)m.apply(net, 1.0);
    const auto middle = std::chrono::steady_clock::now();
    for (const network::Dipole& d : net.networkComponents()) {
        if (machines::dfig::is_dfig(d)) benchmark::DoNotOptimize(machines::dfig::q_limits(d, 1.0));
    }
    const auto end = std::chrono::steady_clock::now();
    state.counters["motors_pass_ms"] = 1e3 * std::chrono::duration<double>(middle - start).count();
    state.counters["dfig_limits_pass_ms"] = 1e3 * std::chrono::duration<double>(end - middle).count();
    state.counters["solver_runs"] = runs;
    state.counters["converged"] = converged;
    state.counters["warnings"] = static_cast<double>(warnings);
    // Time outside the solver: the machine layer's evaluations, the DFIG limits and annotation.
    state.counters["outside_solver_pct"] = 100.0 * (totalSeconds - solverSeconds) / totalSeconds;
}
BENCHMARK(pegaseRegulatedLoadFlow)->ArgName("machines")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
