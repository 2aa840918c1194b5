#include "shortcircuit/short_circuit.hpp"

#include <algorithm>
#include <cmath>
#include <complex>
#include <functional>
#include <limits>
#include <memory>
#include <numbers>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/errors.hpp"
#include "network/branch.hpp"
#include "network/dipole.hpp"
#include "network/element_classes.hpp"
#include "network/network.hpp"
#include "shortcircuit/fault_formulas.hpp"
#include "support/elements.hpp"
#include "support/expect_error.hpp"
#include "support/networks.hpp"

namespace tarvolt::shortcircuit {
namespace {

using Complex = std::complex<double>;
using core::Value;
using network::Network;

struct Study {
    ShortCircuitResult result;
    std::vector<std::string> warnings;
};

ScHeader header(std::int64_t fault, const char* type) {
    return ScHeader{.fault_port_id = Value(fault),
                    .neutral_port_id = Value(1),
                    .cc_type = Value(type),
                    .icc_type = {},
                    .cc_tolerance = {},
                    .cc_location = {},
                    .grid_voltage = Value(20000.0),
                    .grid_frequency = Value(50.0),
                    .cc_voltage = {},
                    .sel_margin = {}};
}

Study run(const NetworkFactory& build, const ScHeader& h) {
    Study s;
    s.result = solve_short_circuit(build, h, [&s](std::string w) { s.warnings.push_back(std::move(w)); });
    return s;
}

NetworkFactory checkNetwork(double inverterIsk = 0.0) {
    return [inverterIsk] { return testing::scCheckNetwork(inverterIsk).net; };
}

void expectError(const NetworkFactory& build, const ScHeader& h, const std::string& message) {
    try {
        (void)run(build, h);
        FAIL() << "no error, expected " << message;
    } catch (const core::ShortCircuitError& e) {
        EXPECT_EQ(std::string(e.what()), message);
    }
}

// Current leaving the network into the fault at each node, phase by phase, from the element records alone:
// what arrives at a node through the elements' portOut minus what leaves it through their portIn. An element's
// current is that through its impedance, at its portOut's side; an ideal transformer of ratio t at its portIn's
// side passes it on there as I / conj(t) (the same power on both sides) — in the positive sequence, where t is
// the element's own ratio (`ratio`, 1 elsewhere).
std::vector<std::array<Complex, 3>> nodeInjections(const Network& net, const ElementRecords& records,
                                                   const network::Dipole* ratioElement = nullptr,
                                                   Complex ratio = Complex(1.0, 0.0)) {
    std::vector<std::array<Complex, 3>> at(static_cast<std::size_t>(net.numNodes()));
    for (const network::Dipole& d : net.networkComponents()) {
        const ElementRecord* r = records.find(d.Id());
        for (std::size_t p = 0; p < 3; ++p) {
            if (d.portOut().numNode()) at[static_cast<std::size_t>(*d.portOut().numNode())][p] += r->I[p];
            const Complex near = &d == ratioElement && p == 0 ? r->I[p] / std::conj(ratio) : r->I[p];
            if (d.portIn().numNode()) at[static_cast<std::size_t>(*d.portIn().numNode())][p] -= near;
        }
    }
    return at;
}

// A transformer T (0.3 + j3 Ω) with one ratio setting between bus A, where the infeed Q and a load LA stand, and
// bus B, which T alone reaches; at B an inverter PV of 10 MVA (1.1 · 10 MVA / (√3 · 20 kV) = 317.54 A) or a load
// LB. 20 kV, neutral N (port 1), fault at A (port 2, Q's portOut):
//
//   A ──[T: 0.3 + j3 Ω, ratio at A's side]── B
//   │          │                              │
//  [Q: Rd 0.5, Xd 5]  [LA]                 [PV, or LB]
//   │          │                              │
//   N ─────────┴──────────────────────────────┘
struct Shifter {
    std::unique_ptr<Network> net;
    network::DipoleIndex source, loadA, transformer, atB;
};

Shifter shifterNetwork(const char* setting, double value, bool inverterAtB) {
    Shifter c{.net = std::make_unique<Network>(), .source = {}, .loadA = {}, .transformer = {}, .atB = {}};
    Network& net = *c.net;
    net.setUbase(20.0);
    testing::Wiring w(net);
    c.source = w.place(network::addSlackBus(net, Value(20.0), Value(0.0), {}, {}, {}, Value("Q")), "N", "A");
    net.dipole(c.source).extra().set("Rd", Value(0.5));
    net.dipole(c.source).extra().set("Xd", Value(5.0));
    c.loadA = w.place(network::addPQbus(net, Value(1.0), Value(0.5), {}, Value("LA")), "A", "N");
    c.transformer =
        w.place(network::addImpedance(net, Value(Value::List{Value(0.3), Value(3.0)}), {}, Value("T")), "A", "B");
    net.dipole(c.transformer).extra().set(setting, Value(value));
    if (inverterAtB) {
        c.atB = w.place(network::addPVbus(net, Value(1.0), {}, Value(20.0), {}, {}, {}, {}, Value("PV")), "B", "N");
        net.dipole(c.atB).extra().set("scModel", Value("inverter"));
        net.dipole(c.atB).extra().set("Sn", Value(10.0));
    } else {
        c.atB = w.place(network::addPQbus(net, Value(1.0), Value(0.5), {}, Value("LB")), "B", "N");
    }
    testing::numberElements(net);
    w.neutralAt("N");
    net.findNodes();
    return c;
}

// A square of lines A–B–D–C–A (1 + j2 Ω each) whose side from B to D is a 30° shifter TBD (0.3 + j3 Ω, its ratio at
// B's side), so that the ratios around the loop multiply to e^(j30°), not to 1: the infeed Q (0.5 + j5 Ω) at A, a
// load LD at D and, where asked, a second infeed G (0.2 + j2 Ω) at D. 20 kV, neutral N (port 1), fault at A (port 2,
// Q's portOut). Every element keeps its Id and port Ids whatever the order: `order` Reversed places the elements
// after Q in reverse order; PortsSwapped keeps the order and gives LAB's port at A the Id of LAC's there, and LAC's
// LAB's (5 and 3).
//
//   A ──[LAB]── B ──[TBD: 30° at B's side]── D
//   └───[LAC]── C ──[LCD]────────────────────┤
//   │                                        │
//  [Q]                                   [LD] ([G])
//   │                                        │
//   N ───────────────────────────────────────┘
struct Square {
    std::unique_ptr<Network> net;
    std::vector<network::DipoleIndex> lines;  // LAB, LAC, TBD, LCD
    network::DipoleIndex transformer;         // TBD
};

enum class SquareOrder { AsGiven, Reversed, PortsSwapped };

Square squareNetwork(SquareOrder order, bool sourceAtD) {
    Square c{.net = std::make_unique<Network>(), .lines = {}, .transformer = {}};
    Network& net = *c.net;
    net.setUbase(20.0);
    testing::Wiring w(net);
    const auto fix = [&net](network::DipoleIndex d, std::int64_t id) {
        net.dipole(d).setId(Value(id));
        net.port(network::portInIndex(d)).setId(Value(2 * id - 1));
        net.port(network::portOutIndex(d)).setId(Value(2 * id));
        return d;
    };
    const network::DipoleIndex q =
        fix(w.place(network::addSlackBus(net, Value(20.0), Value(0.0), {}, {}, {}, Value("Q")), "N", "A"), 1);
    net.dipole(q).extra().set("Rd", Value(0.5));
    net.dipole(q).extra().set("Xd", Value(5.0));
    struct Placed {
        const char* name;
        const char* in;
        const char* out;
        std::int64_t id;
    };
    std::vector<Placed> placed{{"LAB", "A", "B", 2}, {"LAC", "A", "C", 3}, {"TBD", "B", "D", 4},
                               {"LCD", "C", "D", 5}, {"LD", "D", "N", 6}};
    if (sourceAtD) placed.push_back({"G", "N", "D", 7});
    if (order == SquareOrder::Reversed) std::reverse(placed.begin(), placed.end());
    for (const Placed& e : placed) {
        const std::string name = e.name;
        if (name == "LD") {
            fix(w.place(network::addPQbus(net, Value(1.0), Value(0.5), {}, Value("LD")), e.in, e.out), e.id);
        } else if (name == "G") {
            const network::DipoleIndex g = fix(
                w.place(network::addPVbus(net, Value(1.0), {}, Value(20.0), {}, {}, {}, {}, Value("G")), e.in, e.out),
                e.id);
            net.dipole(g).extra().set("Rd", Value(0.2));
            net.dipole(g).extra().set("Xd", Value(2.0));
        } else {
            const bool shifter = name == "TBD";
            const Value z =
                shifter ? Value(Value::List{Value(0.3), Value(3.0)}) : Value(Value::List{Value(1.0), Value(2.0)});
            const network::DipoleIndex line =
                fix(w.place(network::addImpedance(net, z, {}, Value(e.name)), e.in, e.out), e.id);
            if (shifter) {
                net.dipole(line).extra().set("phaseShift", Value(30.0));
                c.transformer = line;
            }
        }
    }
    for (const std::int64_t id : {2, 3, 4, 5}) {
        for (const network::Dipole& d : net.networkComponents()) {
            if (d.Id() == id) c.lines.push_back(d.index());
        }
    }
    if (order == SquareOrder::PortsSwapped) {
        net.port(network::portInIndex(c.lines[0])).setId(Value(5));
        net.port(network::portInIndex(c.lines[1])).setId(Value(3));
    }
    w.neutralAt("N");
    net.findNodes();
    return c;
}

TEST(ShortCircuit, CheckNetworkEveryFaultType) {
    struct Case {
        const char* type;
        double Ik;
        const char* phase;
    };
    // Hand figures of the check network, E = 12701.705922 V behind Z1 = Z2 = 1.3 + j3.4, Z0 = 3.3 + j11.
    for (const Case& k : {Case{"3ph", 3489.426977, "a"}, Case{"2ph_isolated", 3021.932407, "b"},
                          Case{"2ph_to_ground", 3149.683105, "b"}, Case{"1ph", 2032.020090, "a"}}) {
        SCOPED_TRACE(k.type);
        const Study s = run(checkNetwork(), header(4, k.type));
        const ScResult& sc = s.result.scResult;
        EXPECT_NEAR(sc.Ik, k.Ik, 1e-6);  // six decimals of the hand figures
        EXPECT_EQ(sc.phase, k.phase);
        EXPECT_NEAR(sc.E, 12701.705922, 1e-6);
        EXPECT_NEAR(std::abs(sc.Z1 - Complex(1.3, 3.4)), 0.0, 1e-12);  // nodal solution to rounding
        EXPECT_NEAR(std::abs(sc.Z2 - Complex(1.3, 3.4)), 0.0, 1e-12);
        EXPECT_NEAR(std::abs(sc.Z0 - Complex(3.3, 11.0)), 0.0, 1e-12);
        EXPECT_NEAR(sc.kappa, 1.331218036, 1e-9);
        EXPECT_EQ(sc.Ik_PF, 0.0);
        EXPECT_TRUE(sc.converters.empty());
        EXPECT_FALSE(sc.island);
        EXPECT_EQ(sc.E_eq, Complex(sc.E, 0.0));
        EXPECT_NEAR(sc.ip, sc.kappa * std::sqrt(2.0) * sc.Ik, 1e-9 * sc.ip);
        ASSERT_EQ(sc.all.size(), 4u);
        EXPECT_EQ(sc.all[0].first, "3ph");
        EXPECT_NEAR(sc.all[3].second, 2032.020090, 1e-6);
        EXPECT_TRUE(s.warnings.empty());
        const int ref = std::string(k.phase) == "b" ? 1 : 0;
        EXPECT_EQ(s.result.per_dipole.record(0).ref, ref);
    }
    const ScResult three = run(checkNetwork(), header(4, "3ph")).result.scResult;
    EXPECT_NEAR(three.ip, 6569.288051, 1e-6);
    EXPECT_NEAR(three.Sk, 120877296.3, 0.05);
    EXPECT_FALSE(three.Ib_break);
    const ScResult toGround = run(checkNetwork(), header(4, "2ph_to_ground")).result.scResult;
    EXPECT_NEAR(std::abs(toGround.IE), 1432.513101, 1e-6);
}

TEST(ShortCircuit, SinglePhaseFaultLeavesTheSoundPhasesOfTheLineUnloaded) {
    const testing::ScCheck c = testing::scCheckNetwork();
    const Study s = run(checkNetwork(), header(4, "1ph"));
    const ElementRecord* line = s.result.per_dipole.find(c.net->dipole(c.line).Id());
    ASSERT_NE(line, nullptr);
    EXPECT_NEAR(std::abs(line->I[0]), 2032.020090, 1e-6);
    for (const std::size_t p : {1u, 2u}) {
        EXPECT_LT(std::abs(line->I[p]), 1e-9);  // rounding of 1 + a + a² times 2 kA
        EXPECT_NEAR(std::abs(line->U[p]), 3984.233585, 1e-6);
    }
}

TEST(ShortCircuit, KirchhoffAtEveryNodeAndBalancedThreePhase) {
    const testing::ScCheck c = testing::scCheckNetwork(100.0);
    const int faultNode = *c.net->dipole(c.line).portOut().numNode();
    for (const char* type : {"3ph", "2ph_isolated", "2ph_to_ground", "1ph"}) {
        SCOPED_TRACE(type);
        const Study s = run(checkNetwork(100.0), header(4, type));
        const ScResult& sc = s.result.scResult;
        const auto at = nodeInjections(*c.net, s.result.per_dipole);
        const std::array<Complex, 3> fault{sc.Ia, sc.Ib, sc.Ic};
        for (int node = 1; node < c.net->numNodes(); ++node) {
            for (std::size_t p = 0; p < 3; ++p) {
                const Complex expected = node == faultNode ? fault[p] : Complex{};
                EXPECT_LT(std::abs(at[static_cast<std::size_t>(node)][p] - expected), 1e-9 * sc.Ik);  // rounding
            }
        }
    }
    const Study s = run(checkNetwork(), header(4, "3ph"));
    const ElementRecord& source = *s.result.per_dipole.find(c.net->dipole(c.source).Id());
    EXPECT_LT(std::abs(source.I[1] - A_OP * A_OP * source.I[0]), 1e-9 * std::abs(source.I[0]));
    EXPECT_LT(std::abs(source.I[2] - A_OP * source.I[0]), 1e-9 * std::abs(source.I[0]));
}

TEST(ShortCircuit, InverterAddsItsLimitedCurrentInPhaseWithTheSource) {
    const Study s = run(checkNetwork(100.0), header(4, "3ph"));
    const ScResult& sc = s.result.scResult;
    EXPECT_NEAR(sc.Ik, 3589.426977, 1e-6);
    EXPECT_NEAR(sc.Ik_PF, 100.0, 1e-6);
    EXPECT_NEAR(sc.Ik - sc.Ik_PF, 3489.426977, 1e-6);
    EXPECT_NEAR(sc.ip, 6710.709408, 1e-6);
    ASSERT_EQ(sc.converters.size(), 1u);
    EXPECT_EQ(sc.converters[0].name, "PV");
    EXPECT_NEAR(*sc.converters[0].Zfj, std::abs(Complex(1.3, 3.4)), 1e-9);  // the inverter sits at the fault
    EXPECT_NEAR(run(checkNetwork(100.0), header(4, "1ph")).result.scResult.Ik, 2090.253722, 1e-6);
}

TEST(ShortCircuit, IslandOfInverters) {
    const NetworkFactory island = [] { return testing::inverterIsland(); };
    for (const char* type : {"3ph", "2ph_isolated", "2ph_to_ground"}) {
        SCOPED_TRACE(type);
        const Study s = run(island, header(6, type));
        const ScResult& sc = s.result.scResult;
        EXPECT_NEAR(sc.Ik, 160.0, 1e-6);  // both inverters feed the shorted fault through 1e-6 Ω
        EXPECT_EQ(sc.kappa, 2.0);
        EXPECT_NEAR(sc.ip, 226.27417, 1e-5);
        EXPECT_TRUE(sc.island);
        EXPECT_EQ(sc.Ik_PF, sc.Ik);
        EXPECT_TRUE(network::is_inf(sc.Z1));
        EXPECT_TRUE(sc.port_v[1].empty());
        ASSERT_EQ(sc.converters.size(), 2u);
        EXPECT_FALSE(sc.converters[0].Zfj);
        ASSERT_FALSE(s.warnings.empty());
        EXPECT_EQ(s.warnings.back(),
                  "réseau alimenté uniquement par des onduleurs : I\"k = somme des courants limités ; défauts "
                  "dissymétriques estimés (répartition du défaut triphasé)");
    }
    const Study one = run(island, header(6, "1ph"));
    EXPECT_EQ(one.result.scResult.Ik, 0.0);
    EXPECT_TRUE(network::is_inf(one.result.scResult.Z0));
    // The line's missing zero-sequence data, the missing path, the island.
    ASSERT_EQ(one.warnings.size(), 3u);
    EXPECT_EQ(one.warnings[1],
              "pas de chemin homopolaire au point de défaut (neutre isolé, ou couplage de transformateur sans neutre "
              "à la terre) : courant de défaut à la terre nul");
}

TEST(ShortCircuit, InvertersThatCannotReachTheFaultPoint) {
    // The fault bus C carries only a load: the inverter's island does not reach it, and no source feeds it.
    const NetworkFactory build = [] {
        auto net = testing::inverterIsland();
        testing::Wiring w(*net);
        (void)w.place(network::addPQbus(*net, Value(1.0), Value(0.5), {}, Value("far")), "C", "");
        net->connect(net->dipole(network::DipoleIndex{4}).portOutIndex(),
                     net->dipole(network::DipoleIndex{0}).portInIndex());
        testing::numberElements(*net);
        net->findNodes();
        return net;
    };
    try {
        (void)run(build, header(9, "3ph"));
        FAIL();
    } catch (const core::ShortCircuitError& e) {
        EXPECT_EQ(std::string(e.what()), "aucun onduleur ne débite dans le point de défaut");
    }
}

// Besides the inverter of the check network at B (when it has a current), one without power on B and one on a
// bus C that only its own element reaches: each has its warning, after the zero sequence's warning on an
// automatic Petersen coil in a network without zero-sequence capacitance. The factory is
// told once that it has given its last network (the inverters' when one contributes, else the sequences' one)
// and is not called after that.
TEST(ShortCircuit, InverterWarningsAndTheFactorysLastBuild) {
    for (const double isk : {0.0, 100.0}) {
        SCOPED_TRACE(isk);
        int builds = 0;
        int releases = 0;
        int buildsAtRelease = 0;
        const NetworkFactory build = [isk, &builds] {
            ++builds;
            testing::ScCheck c = testing::scCheckNetwork(isk);
            Network& net = *c.net;
            testing::Wiring w(net);
            const auto inverter = [&](const char* name, double P, const char* bus) {
                const network::DipoleIndex d = w.place(
                    network::addPVbus(net, Value(P), {}, Value(20.0), {}, {}, {}, {}, Value(name)), bus, "");
                net.dipole(d).extra().set("scModel", Value("inverter"));
                net.connect(net.dipole(d).portOutIndex(), net.dipole(c.source).portInIndex());
                return d;
            };
            net.connect(net.dipole(inverter("PVnul", 0.0, "")).portInIndex(), net.dipole(c.line).portOutIndex());
            (void)inverter("PVloin", 1.0, "C");
            const network::DipoleIndex coil = network::addPQbus(net, Value(0.0), Value(0.0), {}, Value("bobine"));
            net.dipole(coil).extra().set("derType", Value("earthing"));
            net.dipole(coil).extra().set("earthMode", Value("petersen"));
            net.connect(net.dipole(coil).portInIndex(), net.dipole(c.line).portOutIndex());
            net.connect(net.dipole(coil).portOutIndex(), net.dipole(c.source).portInIndex());
            testing::numberElements(net);
            net.findNodes();
            return std::move(c.net);
        };
        Study s;
        s.result = solve_short_circuit(
            build, header(4, "3ph"), [&s](std::string w) { s.warnings.push_back(std::move(w)); },
            [&] {
                ++releases;
                buildsAtRelease = builds;
            });
        EXPECT_EQ(releases, 1);
        EXPECT_EQ(buildsAtRelease, builds);
        EXPECT_EQ(builds, isk > 0.0 ? 2 : 1);  // the sequences share one network; the inverters have their own
        EXPECT_EQ(s.warnings, (std::vector<std::string>{
                                  "bobine : bobine de Petersen à accord automatique sans capacité homopolaire dans le "
                                  "réseau",
                                  "onduleur PVnul : courant de court-circuit nul (Sn, Imax ou Isk manquants)",
                                  "onduleur PVloin : non relié au point de défaut (aucune contribution)"}));
        EXPECT_EQ(s.result.scResult.converters.size(), isk > 0.0 ? 1u : 0u);
        EXPECT_NEAR(s.result.scResult.Ik, isk > 0.0 ? 3589.426977 : 3489.426977, 1e-6);
    }
}

TEST(ShortCircuit, ThreePhaseFaultWithoutZeroSequencePath) {
    const NetworkFactory build = [] {
        testing::ScCheck c = testing::scCheckNetwork();
        c.net->dipole(c.source).extra().set("isolatedNeutral", Value(true));
        return std::move(c.net);
    };
    const Study s = run(build, header(4, "3ph"));
    EXPECT_TRUE(network::is_inf(s.result.scResult.Z0));
    EXPECT_TRUE(s.result.scResult.port_v[0].empty());
    EXPECT_FALSE(s.result.scResult.port_v[1].empty());
    EXPECT_NEAR(s.result.scResult.Ik, 3489.426977, 1e-6);
    EXPECT_TRUE(s.warnings.empty());
}

TEST(ShortCircuit, HeaderErrors) {
    struct Case {
        ScHeader h;
        std::string message;
    };
    ScHeader noFault = header(4, "3ph");
    noFault.fault_port_id = {};
    ScHeader zeroFault = header(0, "3ph");
    zeroFault.neutral_port_id = {};
    ScHeader noNeutral = header(4, "3ph");
    noNeutral.neutral_port_id = {};
    ScHeader noVoltage = header(4, "3ph");
    noVoltage.grid_voltage = {};
    const std::string A = "point de court-circuit non défini (<fault-port-Id>)";
    const std::string D = "tension nominale du réseau non définie (<grid-voltage>, en V)";
    for (const Case& k : {Case{noFault, A}, Case{header(-3, "3ph"), A}, Case{zeroFault, A},
                          Case{noNeutral, "port neutre non défini (<neutral-port-Id>)"},
                          Case{header(4, "1PH"),
                               "type de défaut inconnu \"1PH\" (attendu : 3ph, 2ph_isolated, "
                               "2ph_to_ground, 1ph)"},
                          Case{noVoltage, D},
                          Case{header(77, "3ph"), "point de court-circuit (port 77) introuvable"},
                          Case{header(1, "3ph"), "le point de court-circuit est sur le neutre"}}) {
        SCOPED_TRACE(k.message);
        expectError(checkNetwork(), k.h, k.message);
    }
    // Numbers that no integer or voltage holds are malformed, never converted with undefined behaviour.
    struct Refused {
        Value id;
        std::string message;
    };
    const double inf = std::numeric_limits<double>::infinity();
    for (const Refused& k : {Refused{Value("quatre"), "valeur entière attendue pour <fault-port-Id> : 'quatre'"},
                             Refused{Value(std::nan("")), "<fault-port-Id> : valeur non finie (nan)"},
                             Refused{Value(1e300), "<fault-port-Id> : entier hors limites : 1e+300"},
                             Refused{Value(inf), "<fault-port-Id> : valeur non finie (inf)"}}) {
        SCOPED_TRACE(k.message);
        ScHeader h = header(4, "3ph");
        h.fault_port_id = k.id;
        testing::expectError<core::ValueError>([&] { (void)run(checkNetwork(), h); }, k.message);
    }
    ScHeader infiniteVoltage = header(4, "3ph");
    infiniteVoltage.cc_voltage = Value(inf);
    testing::expectError<core::ValueError>([&] { (void)run(checkNetwork(), infiniteVoltage); },
                                           "<cc-voltage> : valeur non finie (inf)");
    // A fractional identifier is cut toward zero.
    ScHeader fraction = header(4, "3ph");
    fraction.fault_port_id = Value(4.7);
    EXPECT_EQ(run(checkNetwork(), fraction).result.scResult.fault_port, 4);
}

TEST(ShortCircuit, SourceChecks) {
    // No infeed at all: the fault bus reaches nothing.
    const NetworkFactory open = [] {
        testing::ScCheck c = testing::scCheckNetwork();
        c.net->dipole(c.source).setType(std::string("PQbus"));
        return std::move(c.net);
    };
    expectError(open, header(4, "3ph"),
                "le point de court-circuit n'est relié à aucune source dans le réseau direct (générateur sans "
                "impédance Rd, Xd ou réseau ouvert)");
    // An infeed without impedance at the fault bus: infinite current.
    const NetworkFactory ideal = [] {
        testing::ScCheck c = testing::scCheckNetwork();
        c.net->dipole(c.source).extra().set("Rd", Value(0.0));
        c.net->dipole(c.source).extra().set("Xd", Value(0.0));
        return std::move(c.net);
    };
    expectError(ideal, header(2, "3ph"),
                "impédance directe nulle au point de défaut : courant infini (source idéale ou générateur sans "
                "impédance directement au point de défaut)");
}

TEST(ShortCircuit, MissingZeroSequenceDataIsReportedForEarthFaults) {
    struct Case {
        int lines;
        const char* type;
        std::string warning;
    };
    for (const Case& k :
         {Case{8, "1ph",
               "8 élément(s) série sans données homopolaires (R0, X0) : Z0 = Z1 pris par défaut (L0, L1, L2, "
               "L3, L4, L5 …)"},
          Case{6, "2ph_to_ground",
               "6 élément(s) série sans données homopolaires (R0, X0) : Z0 = Z1 pris par défaut "
               "(L0, L1, L2, L3, L4, L5)"},
          Case{8, "3ph", ""}}) {
        SCOPED_TRACE(k.type);
        // The infeed, then a chain of lines without zero-sequence data to the fault bus.
        const NetworkFactory build = [lines = k.lines] {
            testing::ScCheck c = testing::scCheckNetwork();
            Network& net = *c.net;
            testing::Wiring w(net);
            const network::PortIndex start = net.dipole(c.line).portOutIndex();
            network::PortIndex at = start;
            for (int n = 0; n < lines; ++n) {
                const auto d = network::addImpedance(net, Value(Value::List{Value(0.1), Value(0.2)}), {},
                                                     Value(fmt::format("L{}", n)));
                net.port(net.dipole(d).portInIndex()).setId(Value(100 + 2 * n));
                net.port(net.dipole(d).portOutIndex()).setId(Value(101 + 2 * n));
                net.connect(net.dipole(d).portInIndex(), at);
                at = net.dipole(d).portOutIndex();
            }
            testing::numberElements(net);
            net.findNodes();
            return std::move(c.net);
        };
        const Study s = run(build, header(101 + 2 * (k.lines - 1), k.type));
        if (k.warning.empty()) {
            EXPECT_TRUE(s.warnings.empty());
        } else {
            ASSERT_EQ(s.warnings.size(), 1u);
            EXPECT_EQ(s.warnings[0], k.warning);
        }
    }
}

// A network without negative-sequence data reuses its positive-sequence solution; negative-sequence data equal to
// the positive-sequence data force the solve and must give the same figures, bit for bit.
TEST(ShortCircuit, NegativeSequenceReusedOnlyWhenItCannotDiffer) {
    const NetworkFactory explicitNegative = [] {
        testing::ScCheck c = testing::scCheckNetwork(100.0);
        c.net->dipole(c.source).extra().set("Ri", Value(0.1));
        c.net->dipole(c.source).extra().set("Xi", Value(1.0));
        return std::move(c.net);
    };
    for (const char* type : {"2ph_isolated", "1ph"}) {
        SCOPED_TRACE(type);
        const Study reused = run(checkNetwork(100.0), header(4, type));
        const Study solved = run(explicitNegative, header(4, type));
        EXPECT_EQ(reused.result.scResult.Z2, solved.result.scResult.Z2);
        EXPECT_EQ(reused.result.scResult.Ik, solved.result.scResult.Ik);
        EXPECT_EQ(reused.result.scResult.port_v[2], solved.result.scResult.port_v[2]);
        ASSERT_EQ(reused.result.per_dipole.size(), solved.result.per_dipole.size());
        for (std::size_t k = 0; k < reused.result.per_dipole.size(); ++k) {
            EXPECT_EQ(reused.result.per_dipole.record(k).I, solved.result.per_dipole.record(k).I);
            EXPECT_EQ(reused.result.per_dipole.record(k).U, solved.result.per_dipole.record(k).U);
        }
    }
    // A negative-sequence impedance of its own changes Z2.
    const NetworkFactory ownNegative = [] {
        testing::ScCheck c = testing::scCheckNetwork();
        c.net->dipole(c.source).extra().set("Xi", Value(2.0));
        return std::move(c.net);
    };
    EXPECT_LT(std::abs(run(ownNegative, header(4, "3ph")).result.scResult.Z2 - Complex(1.2, 4.4)), 1e-12);
}

TEST(ShortCircuit, FarLocationGivesBreakingAndSteadyCurrents) {
    ScHeader h = header(4, "3ph");
    h.cc_location = Value("défaut éloigné");
    const ScResult sc = run(checkNetwork(), h).result.scResult;
    EXPECT_TRUE(sc.far);
    EXPECT_EQ(sc.Ib_break, sc.Ik);
    EXPECT_EQ(sc.Ik_steady, sc.Ik);
    h.icc_type = Value("MIN");
    const ScResult minimum = run(checkNetwork(), h).result.scResult;
    EXPECT_EQ(minimum.c, 1.0);
    EXPECT_EQ(minimum.Icc_type, "min");
}


// An inverter behind a phase shifter: the positive-sequence system is not symmetric (T's stamp carries t one way
// and conj(t) the other), so the fault-point voltage per ampere the inverter injects at B is Z1 / conj(t), not
// B's potential Z1 / t for 1 A injected at A. Phased on the former, its share reaches A in phase with E (with the
// infeed's negative-sequence data given too, so that the negative sequence is a network of its own, the same):
//   E = 1.1 · 20 kV / √3 = 12701.705922 V, |Zq| = |0.5 + j5| = 5.024938 Ω,
//   Ik = E / |Zq| + Isk = 2527.733954 + 317.542648 = 2845.276602 A,
//   the infeed carries E / |Zq| = 2527.733954 A (the inverter's current goes into the fault),
//   bus A is bolted (0 V), and B stands behind T's impedance carrying Isk: |0.3 + j3| · 317.542648 = 957.379235 V.
TEST(ShortCircuit, InverterBehindAPhaseShifterFeedsTheFaultInPhaseWithE) {
    for (const auto& [shift, negative] : {std::pair{30.0, false}, {-150.0, false}, {30.0, true}, {-150.0, true}}) {
        SCOPED_TRACE(fmt::format("{} {}", shift, negative));
        const Shifter c = shifterNetwork("phaseShift", shift, true);
        const NetworkFactory build = [shift, negative] {
            Shifter n = shifterNetwork("phaseShift", shift, true);
            if (negative) n.net->dipole(n.source).extra().set("Xi", Value(5.0));
            return std::move(n.net);
        };
        const Study s = run(build, header(2, "3ph"));
        const ScResult& sc = s.result.scResult;
        const ElementRecords& records = s.result.per_dipole;
        EXPECT_NEAR(sc.Ik, 2845.276602, 1e-6);  // six decimals of the hand figures
        ASSERT_EQ(sc.converters.size(), 1u);
        EXPECT_NEAR(*sc.converters[0].Zfj, 5.024938, 1e-6);
        EXPECT_NEAR(std::abs(records.find(c.net->dipole(c.source).Id())->I[0]), 2527.733954, 1e-6);
        EXPECT_LT(std::abs(records.find(c.net->dipole(c.loadA).Id())->U[0]), 1e-9 * sc.E);  // rounding
        EXPECT_NEAR(std::abs(records.find(c.net->dipole(c.atB).Id())->U[0]), 957.379235, 1e-6);
        // A three-phase fault has the positive sequence alone: phase a's currents are its currents.
        const auto at = nodeInjections(*c.net, records, &c.net->dipole(c.transformer),
                                       std::polar(1.0, shift * std::numbers::pi / 180));
        const int faultNode = *c.net->dipole(c.source).portOut().numNode();
        for (int node = 1; node < c.net->numNodes(); ++node) {
            SCOPED_TRACE(node);
            const Complex expected = node == faultNode ? sc.Ia : Complex{};
            EXPECT_LT(std::abs(at[static_cast<std::size_t>(node)][0] - expected), 1e-9 * sc.Ik);  // rounding
        }
    }
}

// Bus B is fed only through the bolted bus A: T carries nothing, so B stands at A's 0 V whatever T's ratio. Before
// the fault B stands at E / t (no current, no drop in T), which the unit solution's B potential Z1 / t matches: a
// flat E there would leave E · |1 − 1/t| at B (24537.81 V at 150°, 6574.89 V at 30°, 604.84 V with a tap of 1.05).
TEST(ShortCircuit, PreFaultVoltageFollowsTheRatiosFromTheFault) {
    struct Case {
        const char* setting;
        double value;
        Complex t;  // the ratio
    };
    const double r30 = std::numbers::pi / 6;
    for (const Case& k : {Case{"phaseShift", 150.0, std::polar(1.0, 5 * r30)},
                          Case{"phaseShift", 30.0, std::polar(1.0, r30)}, Case{"tapRatio", 1.05, Complex(1.05, 0.0)}}) {
        SCOPED_TRACE(fmt::format("{} {}", k.setting, k.value));
        const Shifter c = shifterNetwork(k.setting, k.value, false);
        const NetworkFactory build = [&k] { return shifterNetwork(k.setting, k.value, false).net; };
        const Study s = run(build, header(2, "3ph"));
        const ScResult& sc = s.result.scResult;
        const network::Dipole& loadB = c.net->dipole(c.atB);
        EXPECT_LT(std::abs(s.result.per_dipole.find(loadB.Id())->U[0]), 1e-9 * sc.E);  // rounding
        // The readers' reckoning of B's positive-sequence voltage during the fault.
        const std::int64_t portB = loadB.portIn().Id();
        EXPECT_LT(std::abs(prefault_potential(sc, portB) - sc.E / k.t), 1e-12 * sc.E);  // a few roundings
        EXPECT_LT(std::abs(prefault_potential(sc, portB) - sc.I1 * sc.port_v[1].at(portB)), 1e-9 * sc.E);
        EXPECT_EQ(prefault_potential(sc, c.net->dipole(c.source).portOut().Id()), Complex(sc.E, 0.0));
        EXPECT_EQ(prefault_potential(sc, loadB.portOut().Id()), Complex{});  // the neutral
    }
}

// Two inverters of an island (no voltage source) on either side of a 30° shifter S from B to C: PV1 at B,
// 1.1 · 3 MVA / (√3 · 20 kV) = 95.262794 A, and PV2 at C, 150 A; 3ph fault at B, the only path to the neutral.
// Each current lags its own bus's voltage by 90°, C's voltage lagging B's by 30°; through S the current of PV2
// turns back by 30°, so the two add: I"k = 95.262794 + 150 = 245.262794 A, the sum the warning names (phased
// alike they gave |95.262794 + 150·e^(j30°)| = 237.33 A).
TEST(ShortCircuit, IslandAcrossAPhaseShifterDrawsTheSumOfTheLimitedCurrents) {
    const NetworkFactory build = [] {
        auto net = std::make_unique<Network>();
        net->setUbase(20.0);
        testing::Wiring w(*net);
        const network::DipoleIndex pv1 =
            w.place(network::addPVbus(*net, Value(1.0), {}, Value(20.0), {}, {}, {}, {}, Value("PV1")), "N", "B");
        net->dipole(pv1).extra().set("scModel", Value("inverter"));
        net->dipole(pv1).extra().set("Sn", Value(3.0));
        const network::DipoleIndex shifter =
            w.place(network::addImpedance(*net, Value(Value::List{Value(0.3), Value(3.0)}), {}, Value("S")), "B",
                    "C");
        net->dipole(shifter).extra().set("phaseShift", Value(30.0));
        const network::DipoleIndex pv2 =
            w.place(network::addPVbus(*net, Value(1.0), {}, Value(20.0), {}, {}, {}, {}, Value("PV2")), "N", "C");
        net->dipole(pv2).extra().set("scModel", Value("inverter"));
        net->dipole(pv2).extra().set("Isk", Value(150.0));
        testing::numberElements(*net);
        w.neutralAt("N");
        net->findNodes();
        return net;
    };
    const Study s = run(build, header(2, "3ph"));
    const ScResult& sc = s.result.scResult;
    EXPECT_TRUE(sc.island);
    // The 1e-6 Ω fault is the only path: it takes the whole current.
    EXPECT_NEAR(sc.Ik, 245.262794, 1e-6);
    EXPECT_NEAR(std::abs(s.result.per_dipole.record(1).I[0]), 150.0, 1e-9);  // S carries PV2's current
    ASSERT_FALSE(s.warnings.empty());
    EXPECT_EQ(s.warnings.back(),
              "réseau alimenté uniquement par des onduleurs : I\"k = somme des courants limités ; défauts "
              "dissymétriques estimés (répartition du défaut triphasé)");
}

// Beyond the bolted bus A the square holds no source: during the fault B, C and D stand at A's 0 V and no current
// flows in the loop, whichever element the request gives first. Before the fault the loop carries the current that
// its ratios drive round it, E·|1 − e^(−j30°)| / |3.3 + j9| = 12701.705922 · 0.517638 / 9.585927 = 685.889499 A, and
// the fault takes it away. Seen from A the loop is a shunt y·|1 − 1/t|² (y = 1 / (3.3 + j9), |1 − 1/t|² = 2 − √3),
// beside Q: Z1 = 1 / (1 / (0.5 + j5) + (2 − √3) / (3.3 + j9)) = 0.575151 + j4.383575 Ω, Ik = E / |Z1| =
// 2872.944397 A, all of it through Q.
TEST(ShortCircuit, LoopWhoseRatiosDoNotCloseCarriesNothingBeyondTheBoltedBus) {
    for (const SquareOrder order : {SquareOrder::AsGiven, SquareOrder::Reversed, SquareOrder::PortsSwapped}) {
        SCOPED_TRACE(static_cast<int>(order));
        const NetworkFactory build = [order] { return squareNetwork(order, false).net; };
        const Study s = run(build, header(2, "3ph"));
        const ScResult& sc = s.result.scResult;
        const ElementRecords& records = s.result.per_dipole;
        EXPECT_NEAR(sc.Ik, 2872.944397, 1e-6);  // six decimals of the hand figures
        EXPECT_NEAR(std::abs(records.find(1)->I[0]), 2872.944397, 1e-6);
        for (const std::int64_t id : {2, 3, 4, 5, 6}) {
            SCOPED_TRACE(id);
            EXPECT_LT(std::abs(records.find(id)->I[0]), 1e-9 * sc.Ik);  // rounding
            EXPECT_LT(std::abs(records.find(id)->U[0]), 1e-9 * sc.E);
        }
    }
}

// With a second infeed G at D the square carries current everywhere during the fault: each line's voltage is its
// impedance times its current, Kirchhoff's law holds at every bus (A gives the fault its current), and the answer
// depends neither on the order of the elements nor on which of LAB and LAC has the lower port Id at A.
TEST(ShortCircuit, LoopWhoseRatiosDoNotCloseKeepsOhmAndKirchhoff) {
    std::vector<std::vector<ElementRecord>> answers;
    for (const SquareOrder order : {SquareOrder::AsGiven, SquareOrder::Reversed, SquareOrder::PortsSwapped}) {
        SCOPED_TRACE(static_cast<int>(order));
        const Square c = squareNetwork(order, true);
        const NetworkFactory build = [order] { return squareNetwork(order, true).net; };
        const Study s = run(build, header(2, "3ph"));
        const ScResult& sc = s.result.scResult;
        const ElementRecords& records = s.result.per_dipole;
        for (const network::DipoleIndex k : c.lines) {
            const network::Dipole& line = c.net->dipole(k);
            SCOPED_TRACE(line.text());
            const ElementRecord& r = *records.find(line.Id());
            EXPECT_GT(std::abs(r.I[0]), 100.0);
            // Phase a alone: a three-phase fault has the positive sequence only.
            EXPECT_LT(std::abs(r.U[0] - line.Z() * r.I[0]), 1e-9 * sc.E);  // rounding
        }
        const auto at = nodeInjections(*c.net, records, &c.net->dipole(c.transformer),
                                       std::polar(1.0, std::numbers::pi / 6));
        const int faultNode = *c.net->networkComponents().front().portOut().numNode();  // Q's portOut, A
        for (int node = 1; node < c.net->numNodes(); ++node) {
            SCOPED_TRACE(node);
            const Complex expected = node == faultNode ? sc.Ia : Complex{};
            EXPECT_LT(std::abs(at[static_cast<std::size_t>(node)][0] - expected), 1e-9 * sc.Ik);  // rounding
        }
        std::vector<ElementRecord>& answer = answers.emplace_back();
        for (std::int64_t id = 1; id <= 7; ++id) answer.push_back(*records.find(id));
    }
    for (std::size_t other = 1; other < answers.size(); ++other) {
        for (std::size_t k = 0; k < answers[0].size(); ++k) {
            SCOPED_TRACE(::testing::Message() << "order " << other << ", element " << k + 1);
            for (std::size_t p = 0; p < 3; ++p) {
                // Another order sums the nodal equations in another order, and the walk from the fault crosses
                // the square another way: rounding, relative to each value (to 1 V or 1 A where the value is
                // nought but for rounding, as the bolted bus's voltage).
                const auto near = [](Complex a, Complex b) {
                    return std::abs(a - b) <= 1e-9 * std::max(std::abs(a), 1.0);
                };
                EXPECT_PRED2(near, answers[0][k].I[p], answers[other][k].I[p]);
                EXPECT_PRED2(near, answers[0][k].U[p], answers[other][k].U[p]);
            }
        }
    }
}

// A seeded meshed grid at 20 kV: a ring of 24 buses B0 … B23 and 12 chords between buses drawn at random, lines of
// 0.5 to 2 + j2 to j6 Ω, two in five of them behind a tapRatio of 0.95 to 1.05 that one in three of those shifts by
// ±30°, so that the ratios round most loops do not multiply to 1; an infeed Q (0.5 + j5 Ω) at B0, three others
// (0.2 to 1 + j2 to j8 Ω) at buses drawn at random, a load at every bus. Q is element 1 with ports 1 (on N) and 2
// (on B0, the fault); element k has Id k and ports 2k − 1 and 2k, but where `renumbered` the elements after Q come in
// reverse order and each keeps its Id while the port Ids from 3 up run backwards (port p becomes 2n + 3 − p of n
// elements), so that the walk from the fault meets every bus's branches in another order. The numbers come from the
// raw output of mt19937_64, whose sequence the standard fixes.
std::unique_ptr<Network> seededMesh(bool renumbered) {
    auto net = std::make_unique<Network>();
    net->setUbase(20.0);
    testing::Wiring w(*net);
    std::mt19937_64 engine(20240611);
    const auto uniform = [&] { return static_cast<double>(engine() >> 11) * 0x1p-53; };  // [0, 1)
    constexpr int buses = 24;
    const auto bus = [](int k) { return fmt::format("B{}", k); };
    struct Placed {
        std::function<network::DipoleIndex()> add;
        std::string in;
        std::string out;
        std::int64_t id;
    };
    std::vector<Placed> placed;
    const auto line = [&](int a, int b) {
        const Complex z(0.5 + 1.5 * uniform(), 2.0 + 4.0 * uniform());
        const bool ratio = uniform() < 0.4;
        const double tap = 0.95 + 0.1 * uniform();
        const double shift = uniform() < 1.0 / 3.0 ? (uniform() < 0.5 ? 30.0 : -30.0) : 0.0;
        placed.push_back({[&net, z, ratio, tap, shift] {
                              const network::DipoleIndex d = testing::addZ(*net, z);
                              if (ratio) testing::setRatio(net->dipole(d), tap, shift);
                              return d;
                          },
                          bus(a), bus(b), 0});
    };
    const auto infeed = [&](int at, double r, double x) {
        placed.push_back({[&net, r, x] {
                              const network::DipoleIndex g =
                                  network::addPVbus(*net, Value(1.0), {}, Value(20.0), {}, {}, {}, {}, {});
                              net->dipole(g).extra().set("Rd", Value(r));
                              net->dipole(g).extra().set("Xd", Value(x));
                              return g;
                          },
                          "N", bus(at), 0});
    };
    infeed(0, 0.5, 5.0);
    for (int k = 0; k < buses; ++k) line(k, (k + 1) % buses);
    for (int k = 0; k < buses / 2; ++k) {
        const int a = static_cast<int>(uniform() * buses);
        const int b = (a + 2 + static_cast<int>(uniform() * (buses - 3))) % buses;  // neither a nor its neighbours
        line(a, b);
    }
    for (int k = 0; k < 3; ++k) {
        const int at = 1 + static_cast<int>(uniform() * (buses - 1));
        const double r = 0.2 + 0.8 * uniform();
        infeed(at, r, 2.0 + 6.0 * uniform());
    }
    for (int k = 0; k < buses; ++k) {
        placed.push_back({[&net] { return network::addPQbus(*net, Value(1.0), Value(0.5)); }, bus(k), "N", 0});
    }
    const auto n = static_cast<std::int64_t>(placed.size());
    for (std::int64_t k = 0; k < n; ++k) placed[static_cast<std::size_t>(k)].id = k + 1;
    if (renumbered) std::reverse(placed.begin() + 1, placed.end());
    for (const Placed& e : placed) {
        const network::DipoleIndex d = w.place(e.add(), e.in, e.out);
        net->dipole(d).setId(Value(e.id));
        for (const auto& [port, id] :
             {std::pair{network::portInIndex(d), 2 * e.id - 1}, std::pair{network::portOutIndex(d), 2 * e.id}}) {
            net->port(port).setId(Value(renumbered && id > 2 ? 2 * n + 3 - id : id));
        }
    }
    w.neutralAt("N");
    net->findNodes();
    return net;
}

// The answer to a three-phase fault at B0 of the seeded mesh does not depend on how the request numbers its elements
// and ports (every element's U and I, to rounding); during the fault every line keeps U = Z·I and every bus
// Kirchhoff's law, B0 giving the fault its current.
TEST(ShortCircuit, MeshedGridWithRatiosInItsLoopsAnswersAlikeWhateverItsNumbering) {
    std::vector<Study> studies;
    for (const bool renumbered : {false, true}) {
        SCOPED_TRACE(renumbered ? "renumbered" : "as numbered");
        const Study& s = studies.emplace_back(run([renumbered] { return seededMesh(renumbered); }, header(2, "3ph")));
        const std::unique_ptr<Network> net = seededMesh(renumbered);
        const ScResult& sc = s.result.scResult;
        const ElementRecords& records = s.result.per_dipole;
        std::vector<Complex> into(static_cast<std::size_t>(net->numNodes()));
        for (const network::Dipole& d : net->networkComponents()) {
            const ElementRecord& r = *records.find(d.Id());
            // Phase a alone: a three-phase fault has the positive sequence only, in which an element's current,
            // through its impedance at its portOut's side, is I / conj(t) behind its own ratio t at its portIn's.
            into[static_cast<std::size_t>(*d.portOut().numNode())] += r.I[0];
            into[static_cast<std::size_t>(*d.portIn().numNode())] -= r.I[0] / std::conj(network::dipole_ratio(d));
            if (d.type() != "Impedance") continue;
            SCOPED_TRACE(d.Id());
            EXPECT_LT(std::abs(r.U[0] - d.Z() * r.I[0]), 1e-9 * sc.E);  // rounding
        }
        const auto faultNode = static_cast<std::size_t>(*net->networkComponents().front().portOut().numNode());
        for (std::size_t node = 1; node < into.size(); ++node) {
            SCOPED_TRACE(node);
            const Complex expected = node == faultNode ? sc.Ia : Complex{};
            EXPECT_LT(std::abs(into[node] - expected), 1e-9 * sc.Ik);  // rounding
        }
    }
    const ElementRecords& first = studies[0].result.per_dipole;
    const ElementRecords& other = studies[1].result.per_dipole;
    ASSERT_EQ(first.size(), other.size());
    for (std::size_t k = 0; k < first.size(); ++k) {
        const std::int64_t id = first.id(k);
        SCOPED_TRACE(id);
        const ElementRecord& a = first.record(k);
        const ElementRecord& b = *other.find(id);
        for (std::size_t p = 0; p < 3; ++p) {
            // Another numbering sums the nodal equations in another order: rounding, relative to each value (to
            // 1 V or 1 A where the value is nought but for rounding, as the bolted bus's voltage).
            const auto near = [](Complex x, Complex y) { return std::abs(x - y) <= 1e-9 * std::max(std::abs(x), 1.0); };
            EXPECT_PRED2(near, a.I[p], b.I[p]);
            EXPECT_PRED2(near, a.U[p], b.U[p]);
        }
    }
}

// A tapRatio of 0 is no ratio, as an absent one; a negative or infinite one has no meaning. On the check network
// with the line's ratio set: 3ph Ik 3489.426977 A as without it; a ratio of 1e300 at A's side leaves the infeed
// nothing seen from B (Zq/|t|² underflows), so Ik = E/|1.2 + j2.4| = 12701.705922 / 2.683282 = 4733.646312 A.
TEST(ShortCircuit, TapRatioOfZeroIsNoRatio) {
    struct Case {
        double ratio;
        std::string refusal;  // empty: answered
        double Ik = 0.0;
    };
    const double inf = std::numeric_limits<double>::infinity();
    const std::string refused = "réglage tapRatio du dipole AB (Impedance2) : ";
    for (const Case& k : {Case{0.0, "", 3489.426977}, Case{-0.0, "", 3489.426977}, Case{1.0, "", 3489.426977},
                          Case{1e300, "", 4733.646312},
                          Case{-1.0, refused + "valeur -1.0 refusée : elle doit être positive ou nulle"},
                          Case{std::nan(""), refused + "valeur non finie (nan)"},
                          Case{inf, refused + "valeur non finie (inf)"}}) {
        SCOPED_TRACE(k.ratio);
        const NetworkFactory build = [&k] {
            testing::ScCheck c = testing::scCheckNetwork();
            c.net->dipole(c.line).extra().set("tapRatio", Value(k.ratio));
            return std::move(c.net);
        };
        if (!k.refusal.empty()) {
            testing::expectError<core::ValueError>([&] { (void)run(build, header(4, "3ph")); }, k.refusal);
            continue;
        }
        const Study s = run(build, header(4, "3ph"));
        EXPECT_NEAR(s.result.scResult.Ik, k.Ik, 1e-6);  // six decimals of the hand figures
        // Without a ratio every bus stands at E before the fault.
        EXPECT_EQ(s.result.scResult.prefault.empty(), k.ratio != 1e300);
    }
}

// A Resistor and an Inductor that share Id 2, in series from A to C behind the infeed Q (Rd 0.1, Xd 1), a load at
// C, fault at C: both carry the fault current I, and each keeps its own record: U/I = 2 Ω across the resistor,
// j·2π·50·0.01 = j3.1416 Ω across the inductor. E/|0.1 + 2 + j(1 + 3.1416)| = 12701.705922 / 4.643627 = 2735.30 A.
TEST(ShortCircuit, ElementsOfDifferentKindsSharingAnIdKeepTheirOwnRecords) {
    const auto network = [] {
        auto net = std::make_unique<Network>();
        net->setUbase(20.0);
        testing::Wiring w(*net);
        const network::DipoleIndex q =
            w.place(network::addSlackBus(*net, Value(20.0), Value(0.0), {}, {}, {}, Value("Q")), "N", "A");
        net->dipole(q).extra().set("Rd", Value(0.1));
        net->dipole(q).extra().set("Xd", Value(1.0));
        (void)w.place(network::addResistor(*net, Value(2.0), {}, Value("R")), "A", "B");
        (void)w.place(network::addInductor(*net, Value(0.01), {}, Value("L")), "B", "C");
        (void)w.place(network::addPQbus(*net, Value(1.0), Value(0.5), {}, Value("load")), "C", "N");
        testing::numberElements(*net);
        net->dipole(network::DipoleIndex{2}).setId(Value(2));
        w.neutralAt("N");
        net->findNodes();
        return net;
    };
    const std::unique_ptr<Network> net = network();
    const Study s = run(network, header(6, "3ph"));
    const ElementRecords& records = s.result.per_dipole;
    const double X = 2 * std::numbers::pi * 50 * 0.01;
    EXPECT_NEAR(s.result.scResult.Ik, 12701.705922171768 / std::abs(Complex(2.1, 1.0 + X)), 1e-6);
    ASSERT_EQ(records.size(), 4u);
    struct Case {
        std::size_t element;
        Complex z;  // U / I
    };
    for (const Case& k : {Case{1, Complex(2.0, 0.0)}, Case{2, Complex(0.0, X)}}) {
        SCOPED_TRACE(k.element);
        const network::Dipole& d = net->networkComponents()[k.element];
        EXPECT_EQ(records.id(k.element), 2);
        const ElementRecord& own = records.record(k.element);
        EXPECT_NEAR(std::abs(own.I[0]), s.result.scResult.Ik, 1e-6);
        EXPECT_LT(std::abs(own.U[0] / own.I[0] - k.z), 1e-12);  // the unit solution's rounding
        EXPECT_EQ(records.find(d), &own);
    }
}

}  // namespace
}  // namespace tarvolt::shortcircuit
