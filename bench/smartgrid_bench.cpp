// Smart-grid studies on the server network. FLISR: a 20 kV feeder of three arms behind their own breakers,
// 40 sections each (0.2 + j0.3 ohm, 400 A, 0.1 faults a year, 60 kW and 10 customers at every section end), a
// remote switch with indicator after every fifth section and normally open remote ties joining the arm ends in
// a ring, sent as request text and answered as text, with and without the annual study. VPP: 24 hourly steps
// on the economic two-bus network with a PV unit, a battery, an EV fleet and one load-dispatch event: the whole
// study, and one of its two dispatch solves alone.

#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bridge/smartgrid/vpp_study.hpp"
#include "der/economics/dispatch.hpp"
#include "protocol/solve.hpp"
#include "support/economic_networks.hpp"
#include "support/smartgrid_requests.hpp"

namespace {

using namespace tarvolt;
using core::Value;

// Request text of a network drawn as elements between named points; each point's ports list each other.
class RequestText {
public:
    void element(std::string_view type, std::string_view name, std::string_view a, std::string_view b,
                 std::string_view body = "") {
        const int id = ++lastId_;
        const int pa = ++lastPort_;
        const int pb = ++lastPort_;
        points_[std::string(a)].push_back(pa);
        points_[std::string(b)].push_back(pb);
        elements_.push_back(
            {fmt::format("<dipole><type>{}</type><Id>{}</Id><name>{}</name>{}<IdPorts>[{}, {}]</IdPorts>", type, id,
                         name, body, pa, pb),
             id, pa, pb, std::string(a), std::string(b)});
    }
    std::string text(std::string_view header) const {
        std::string out(header);
        out += fmt::format("<neutral-port-Id>{}</neutral-port-Id>\n<dipoles>\n", points_.at("N").front());
        for (const Element& e : elements_) {
            out += e.head;
            for (const auto& [port, point] : {std::pair{e.pa, e.a}, std::pair{e.pb, e.b}}) {
                std::vector<int> others;
                for (const int p : points_.at(point)) {
                    if (p != port) others.push_back(p);
                }
                out += fmt::format(
                    "\n<port><Id>{}</Id><ownerId>{}</ownerId><sign>0</sign><IdConnectedPorts>[{}]"
                    "</IdConnectedPorts></port>",
                    port, e.id, fmt::join(others, ", "));
            }
            out += "</dipole>\n";
        }
        return out + "</dipoles>\n";
    }

private:
    struct Element {
        std::string head;
        int id, pa, pb;
        std::string a, b;
    };
    int lastId_ = 0;
    int lastPort_ = 0;
    std::map<std::string, std::vector<int>> points_;
    std::vector<Element> elements_;
};

std::string threeArmRingRequest(bool annual) {
    RequestText r;
    r.element("SlackBus", "P", "P", "N", "<V>20.0</V><phase>0.0</phase>");
    const char* arms[] = {"A", "B", "C"};
    for (const char* arm : arms) {
        std::string at = fmt::format("{}0", arm);
        r.element("Switch", fmt::format("D{}", arm), "P", at, "<swKind>breaker</swKind>");
        for (int i = 1; i <= 40; ++i) {
            const std::string n = fmt::format("{}{}", arm, i);
            r.element("Impedance", fmt::format("L{}", n), at, n,
                      "<R_X>[0.2, 0.3]</R_X><Imax>400</Imax><failRate>0.1</failRate>");
            r.element("PQbus", n, n, "N", "<Pload>0.06</Pload><Qload>0.02</Qload><customers>10</customers>");
            at = n;
            if (i % 5 == 0) {
                const std::string s = fmt::format("{}{}s", arm, i);
                r.element("Switch", fmt::format("S{}{}", arm, i), at, s, "<remote>oui</remote><fpi>oui</fpi>");
                at = s;
            }
        }
    }
    for (int k = 0; k < 3; ++k) {
        r.element("Switch", fmt::format("T{}{}", arms[k], arms[(k + 1) % 3]), fmt::format("{}40s", arms[k]),
                  fmt::format("{}40s", arms[(k + 1) % 3]), "<state>open</state><remote>oui</remote>");
    }
    return r.text(
        fmt::format("<grid-voltage>20000.0</grid-voltage>\n<solve>flisr</solve>\n<flisr-fault>LA12</flisr-fault>\n"
                    "<flisr-annual>{}</flisr-annual>\n",
                    annual ? "true" : "false"));
}

void flisrRequestText(benchmark::State& state) {
    const std::string request = threeArmRingRequest(state.range(0) != 0);
    const protocol::SolveResult check = protocol::solve(request);
    if (!check.answer.starts_with("<status>ok</status>")) {
        state.SkipWithError(check.answer.substr(0, 300).c_str());
        return;
    }
    for (auto _ : state) benchmark::DoNotOptimize(protocol::solve(request));
}
BENCHMARK(flisrRequestText)->ArgName("annual")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// The economic two-bus network at 1.5 MW + j0.9 Mvar with PV, battery and an EV fleet on B, and its 24-step
// request with one load-dispatch event from 17 h to 20 h.
struct VppCase {
    testing::EconomicNetwork n;
    core::XmlTree root;
    VppCase() {
        std::string profile = "[";
        std::string pv = "[";
        for (int t = 0; t < 24; ++t) {
            profile += fmt::format("{}{}", t ? ", " : "", 0.6 + 0.4 * std::sin(3.14159265 * t / 24.0));
            pv += fmt::format("{}{}", t ? ", " : "", t >= 6 && t <= 18 ? std::sin(3.14159265 * (t - 6) / 12.0) : 0.0);
        }
        n.generator("PV", 0.8, {{"derType", Value("pv")}, {"profile", core::untaggedValue("profile", pv + "]")}});
        n.generator("BESS", 0.3, {{"derType", Value("bess")}, {"Emax", Value(1.0)}});
        n.pq("VE", 0.0, {{"derType", Value("ev")}, {"evMode", Value("v1g")}});
        root = testing::eventRequest({{"load-profile", profile + "]"}, {"price-import", "110"}, {"curtail-max", "0.1"}},
                                     {{{"signal", "LOAD_DISPATCH"}, {"value", "0.2"}, {"start", "17"}, {"end", "20"}}});
    }
};

void vppStudy(benchmark::State& state) {
    VppCase c;
    for (auto _ : state) benchmark::DoNotOptimize(bridge::solve_vpp(c.n.net(), c.root));
}
BENCHMARK(vppStudy)->Unit(benchmark::kMillisecond);

// One dispatch of the same plant as the study solves it, for the share of the MILP in the whole.
void vppOneDispatch(benchmark::State& state) {
    VppCase c;
    const std::string section = bridge::solve_vpp(c.n.net(), c.root);
    bridge::VppPlant plant;
    plant.load_kw.resize(24);
    for (int t = 0; t < 24; ++t) plant.load_kw[t] = 1500.0 * (0.6 + 0.4 * std::sin(3.14159265 * t / 24.0));
    std::vector<double> pv(24, 0.0);
    for (int t = 6; t <= 18; ++t) pv[t] = 800.0 * std::sin(3.14159265 * (t - 6) / 12.0);
    plant.renewables.push_back({.name = "PV", .p_avail = pv});
    plant.storages.push_back({.name = "BESS", .e_kwh = 1000.0, .p_ch_max = 300.0, .p_dis_max = 300.0});
    plant.fleets.push_back({.name = "VE", .mode = "v1g"});
    plant.price_export = {0.0};
    plant.gmax = 10000.0;
    plant.curtail_max = 0.1;
    const der::economics::DispatchProblem pb = bridge::problem(plant, std::vector<double>(24, 110.0));
    for (auto _ : state) benchmark::DoNotOptimize(der::economics::solve_dispatch(pb));
}
BENCHMARK(vppOneDispatch)->Unit(benchmark::kMillisecond);

}  // namespace
