#include "shortcircuit/sequence_solve.hpp"

#include <algorithm>
#include <array>
#include <complex>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/errors.hpp"
#include "network/dipole.hpp"
#include "network/element_classes.hpp"
#include "network/network.hpp"
#include "network/sparse_factor.hpp"
#include "support/elements.hpp"
#include "support/expect_error.hpp"
#include "support/networks.hpp"

namespace tarvolt::shortcircuit {
namespace {

using Complex = std::complex<double>;
using core::Value;
using network::DipoleIndex;
using network::Network;

struct Solved {
    SequenceSolution solution;
    PortPotentials ports;
    std::vector<std::string> warnings;
    std::vector<std::string> missing0;
};

Solved solve(const NetworkFactory& build, int seq, std::int64_t fault, std::int64_t neutral = 1) {
    Solved s;
    s.solution = solve_sequence(
        build, SequenceSettings{}, seq, neutral, fault, 50.0,
        [&s](std::string w) { s.warnings.push_back(std::move(w)); }, &s.missing0, &s.ports);
    return s;
}

NetworkFactory checkNetwork() {
    return [] { return testing::scCheckNetwork().net; };
}

void expectError(const NetworkFactory& build, std::int64_t fault, std::int64_t neutral, const std::string& message) {
    try {
        (void)solve(build, 1, fault, neutral);
        FAIL() << message;
    } catch (const core::ShortCircuitError& e) {
        EXPECT_EQ(std::string(e.what()), message);
    }
}

TEST(SolveSequence, ImpedanceSeenFromTheFaultInEachSequence) {
    for (const auto& [seq, Z] : {std::pair{1, Complex(1.3, 3.4)}, {2, Complex(1.3, 3.4)}, {0, Complex(3.3, 11.0)}}) {
        SCOPED_TRACE(seq);
        const Solved s = solve(checkNetwork(), seq, 4);
        EXPECT_LT(std::abs(s.solution.Z - Z), 1e-12);  // the nodal solution to rounding
        // 1 A returns through the infeed and the line; the open load carries nothing.
        EXPECT_LT(std::abs(std::abs(s.solution.unit[1].first) - 1.0), 1e-12);
        EXPECT_EQ(s.solution.unit[2].first, Complex{});
        EXPECT_EQ(s.ports.size(), 6u);
        EXPECT_EQ(s.ports.at(4), s.solution.Z);
        EXPECT_EQ(s.solution.at_neutral[0], (std::pair{true, false}));
        EXPECT_EQ(s.solution.at_neutral[2], (std::pair{false, true}));
    }
}

// A chain between A and B whose middle M is no node: A ─[1 + j2, forward]─ M ─[0.5 + j1, reversed]─ B. With a
// ratio t = 2 on the first element, 1 A at B crosses the impedance as 1 A and the source as 0.5 A:
// V_A = j1·0.5, V_M = V_A/2 + (1 + j2), V_B = V_M + (0.5 + j1).
TEST(SolveSequence, PortsInsideASeriesChainHaveTheirPotentials) {
    for (const double ratio : {1.0, 2.0}) {
        SCOPED_TRACE(ratio);
        const NetworkFactory build = [ratio] {
            auto net = std::make_unique<Network>();
            testing::Wiring w(*net);
            const DipoleIndex q = w.place(network::addSlackBus(*net, Value(10.0)), "N", "A");
            net->dipole(q).extra().set("Xd", Value(1.0));
            const DipoleIndex first = w.place(testing::addZ(*net, {1.0, 2.0}), "A", "M");
            if (ratio != 1.0) testing::setRatio(net->dipole(first), ratio);
            (void)w.place(testing::addZ(*net, {0.5, 1.0}), "B", "M");
            (void)w.place(network::addPQbus(*net), "B", "N");
            testing::numberElements(*net);
            w.neutralAt("N");
            net->findNodes();
            return net;
        };
        const Complex VA = Complex(0.0, 1.0) / ratio;
        const Complex VM = VA / ratio + Complex(1.0, 2.0);
        const Solved s = solve(build, 1, 5);  // port 5: the reversed element's portIn, on B
        EXPECT_LT(std::abs(s.solution.Z - (VM + Complex(0.5, 1.0))), 1e-12);
        // Port 4 (first element's portOut) and port 6 (second element's portOut) are the middle M.
        EXPECT_LT(std::abs(s.ports.at(4) - VM), 1e-12);
        EXPECT_LT(std::abs(s.ports.at(6) - VM), 1e-12);
        EXPECT_LT(std::abs(s.ports.at(3) - VA), 1e-12);  // A itself, on the source side of the ratio
    }
}

// Two parallel lines A → B of Z0 = j6 Ω coupled by Zm = j2 Ω in the same sense behind an infeed of Z0 = 0.3 + j3:
// together (Z0 + Zm)/2 = j4 in the zero sequence, j1 (their own j2 in parallel) in the positive one.
TEST(SolveSequence, MutualCouplingActsInTheZeroSequenceOnly) {
    const NetworkFactory build = [] {
        auto net = std::make_unique<Network>();
        testing::Wiring w(*net);
        const DipoleIndex q = w.place(network::addSlackBus(*net, Value(10.0)), "N", "A");
        for (const auto& [key, x] : {std::pair{"Rd", 0.1}, {"Xd", 1.0}, {"R0", 0.3}, {"X0", 3.0}}) {
            net->dipole(q).extra().set(key, Value(x));
        }
        for (const char* name : {"L1", "L2"}) {
            const DipoleIndex l = w.place(testing::addZ(*net, {0.0, 2.0}), "A", "B");
            net->dipole(l).extra().set("X0", Value(6.0));
            net->dipole(l).extra().set("lineId", Value(name));
        }
        net->dipole(DipoleIndex{1}).extra().set("mutual0", Value("L2;0;2;same"));
        (void)w.place(network::addPQbus(*net), "B", "N");
        testing::numberElements(*net);
        w.neutralAt("N");
        net->findNodes();
        return net;
    };
    const Solved zero = solve(build, 0, 4);
    EXPECT_LT(std::abs(zero.solution.Z - Complex(0.3, 7.0)), 1e-12);  // the nodal solution to rounding
    const Solved positive = solve(build, 1, 4);
    EXPECT_LT(std::abs(positive.solution.Z - Complex(0.1, 2.0)), 1e-12);
    EXPECT_TRUE(zero.warnings.empty());

    // The coupling's own warnings reach the study's list.
    const NetworkFactory unknownLine = [&build] {
        auto net = build();
        net->dipole(DipoleIndex{1}).extra().set("mutual0", Value("L9;0;2;same"));
        return net;
    };
    EXPECT_EQ(solve(unknownLine, 0, 4).warnings,
              std::vector<std::string>{"couplage homopolaire L1 – L9 : ligne L9 introuvable, couplage ignoré"});
    // So does the group builder's, which the zero-sequence network itself raises: Zm = j6 Ω equals each
    // line's own Z0, and the group's matrix is singular.
    const NetworkFactory singular = [&build] {
        auto net = build();
        net->dipole(DipoleIndex{1}).extra().set("mutual0", Value("L2;0;6;same"));
        return net;
    };
    const Solved dropped = solve(singular, 0, 4);
    EXPECT_EQ(dropped.warnings,
              std::vector<std::string>{"couplage mutuel : matrice des impédances singulière, couplage ignoré"});
    EXPECT_LT(std::abs(dropped.solution.Z - Complex(0.3, 6.0)), 1e-12);  // uncoupled: j6 ∥ j6 behind 0.3 + j3
}

TEST(SolveSequence, NoPathToTheNeutralIsAnInfiniteImpedance) {
    // Isolated star point: nothing returns the zero-sequence current.
    const NetworkFactory isolated = [] {
        testing::ScCheck c = testing::scCheckNetwork();
        c.net->dipole(c.source).extra().set("isolatedNeutral", Value(true));
        return std::move(c.net);
    };
    const Solved s = solve(isolated, 0, 4);
    EXPECT_TRUE(network::is_inf(s.solution.Z));
    EXPECT_TRUE(s.ports.empty());
    ASSERT_EQ(s.solution.unit.size(), 3u);
    for (const auto& [I, U] : s.solution.unit) {
        EXPECT_EQ(I, Complex{});
        EXPECT_EQ(U, Complex{});
    }
    // A bus joined to the neutral only through a current source is not reached either.
    const NetworkFactory throughSource = [] {
        auto net = std::make_unique<Network>();
        testing::Wiring w(*net);
        (void)w.place(network::addDCcurrentSource(*net, Value(2.0)), "N", "A");
        (void)w.place(network::addResistor(*net, Value(1.0)), "A", "B");
        (void)w.place(network::addPQbus(*net), "B", "N");
        testing::numberElements(*net);
        w.neutralAt("N");
        net->findNodes();
        return net;
    };
    EXPECT_TRUE(network::is_inf(solve(throughSource, 1, 4).solution.Z));
}

// Infeed at A, and two paths from A to B: a line, and a line behind a 30° phase shifter, so that the loop makes
// the two sequences differ. The positive-sequence solve shares its network with the negative sequence, the
// shifter turned to -30°: the result must be the fresh negative-sequence solve's, bit for bit.
TEST(SolveSequence, NegativeSequenceSharedThroughTurnedPhaseShifts) {
    const auto network = [](bool negativeData) -> NetworkFactory {
        return [negativeData] {
            auto net = std::make_unique<Network>();
            testing::Wiring w(*net);
            const DipoleIndex q = w.place(network::addSlackBus(*net, Value(10.0)), "N", "A");
            net->dipole(q).extra().set("Xd", Value(1.0));
            if (negativeData) net->dipole(q).extra().set("Xi", Value(1.5));
            (void)w.place(testing::addZ(*net, {0.2, 2.0}), "A", "B");
            const DipoleIndex shifter = w.place(testing::addZ(*net, {0.1, 1.0}), "A", "M");
            testing::setRatio(net->dipole(shifter), 1.0, 30.0);
            (void)w.place(testing::addZ(*net, {0.1, 1.0}), "M", "B");
            (void)w.place(network::addPQbus(*net), "B", "N");
            testing::numberElements(*net);
            w.neutralAt("N");
            net->findNodes();
            return net;
        };
    };
    const auto noWarning = [](std::string) {};
    PortPotentials positivePorts;
    PortPotentials sharedPorts;
    SharedNegative shared{.ports = &sharedPorts, .kind = NegativeSequence::Own, .solution = std::nullopt};
    const SequenceSolution positive = solve_sequence(network(false), SequenceSettings{}, 1, 1, 4, 50.0, noWarning,
                                                     nullptr, &positivePorts, {}, &shared);
    EXPECT_EQ(shared.kind, NegativeSequence::PhaseShiftsTurned);
    ASSERT_TRUE(shared.solution.has_value());
    const Solved fresh = solve(network(false), 2, 4);
    EXPECT_NE(fresh.solution.Z, positive.Z);  // the turned shift changes the loop
    EXPECT_EQ(shared.solution->Z, fresh.solution.Z);
    EXPECT_EQ(shared.solution->unit, fresh.solution.unit);
    EXPECT_EQ(shared.solution->at_neutral, fresh.solution.at_neutral);
    EXPECT_EQ(shared.solution->ids, fresh.solution.ids);
    EXPECT_EQ(sharedPorts, fresh.ports);

    // Negative-sequence data of its own: nothing is shared.
    SharedNegative own;
    (void)solve_sequence(network(true), SequenceSettings{}, 1, 1, 4, 50.0, noWarning, nullptr, nullptr, {}, &own);
    EXPECT_EQ(own.kind, NegativeSequence::Own);
    EXPECT_FALSE(own.solution.has_value());
}

// The sequence solves of one study sharing one sparse factorisation (a feeder large enough for the sparse
// solve, its lines' zero-sequence impedance three times the positive one): every solution is the one each
// solve gives alone, to the bit.
TEST(SolveSequence, SolvesSharingTheirLinearSolvesGiveTheSameSolutions) {
    const NetworkFactory feeder = [] {
        auto net = std::make_unique<Network>();
        testing::Wiring w(*net);
        const DipoleIndex source = w.place(network::addSlackBus(*net, Value(10.0)), "N", "B0");
        net->dipole(source).extra().set("Xd", Value(1.0));
        net->dipole(source).extra().set("X0", Value(2.0));
        for (int k = 0; k < 400; ++k) {
            const std::string here = fmt::format("B{}", k);
            const DipoleIndex line = w.place(testing::addZ(*net, {0.05, 0.12 + 0.001 * (k % 7)}), here,
                                             fmt::format("B{}", k + 1));
            net->dipole(line).extra().set("R0", Value(0.15));
            net->dipole(line).extra().set("X0", Value(0.36 + 0.003 * (k % 7)));
            (void)w.place(testing::addZ(*net, {800.0 + k % 13, 300.0}), here, "N");
            if (k % 25 == 10) (void)w.place(testing::addZ(*net, {0.4, 0.9}), here, fmt::format("B{}", k - 9));
        }
        testing::numberElements(*net);
        w.neutralAt("N");
        net->findNodes();
        return net;
    };
    const auto noWarning = [](std::string) {};
    network::ComplexSparseFactor factor;
    const std::int64_t fault = 2 * 200 + 1;
    for (const int seq : {1, 2, 0}) {
        SCOPED_TRACE(seq);
        PortPotentials sharedPorts;
        std::vector<std::string> missing0;
        const SequenceSolution shared = solve_sequence(feeder, SequenceSettings{}, seq, 1, fault, 50.0, noWarning,
                                                       &missing0, &sharedPorts, {}, nullptr, &factor);
        const Solved alone = solve(feeder, seq, fault);
        ASSERT_FALSE(network::is_inf(shared.Z));
        EXPECT_EQ(shared.Z, alone.solution.Z);
        EXPECT_EQ(shared.unit, alone.solution.unit);
        EXPECT_EQ(sharedPorts, alone.ports);
    }
}

// A feeder B0 … Bn behind an infeed Q (N → B0), with what the sequence preparations write: a load and a shunt
// resistor opened on every bus, a capacitor with its own C0 on every fifth bus from B1, every third line with
// negative-sequence data and no zero-sequence data (the zero sequence takes its positive impedance), every
// fourth section from the fourth a transformer with a 30° phase shift earthed on one side in the zero sequence
// (groundIn and groundOut in turn), a resistance-earthed neutral on B1, a voltage source behind its line at B1,
// and at the far end a generator whose impedances take the correction factor KG. With `negativeData` the
// generator has Ri, Xi of its own (else the lines have none either); with `noPositivePath` the infeed is a shunt
// kept in the sequence networks that is open in the positive one (an infinite resistance) and has Ri, Xi and
// R0, X0, and the generator and the voltage source are left out, so that the fault has no path in the positive
// sequence and has one in the others. `neutral` is the point the factory numbers the network from.
NetworkFactory studyFeeder(int sections, bool negativeData, bool noPositivePath = false,
                           std::string neutral = "N") {
    return [=] {
        auto net = std::make_unique<Network>();
        net->setUbase(20.0);
        testing::Wiring w(*net);
        const auto settings = [&net](DipoleIndex d, std::initializer_list<std::pair<const char*, Value>> values) {
            for (const auto& [key, value] : values) net->dipole(d).extra().set(key, value);
        };
        if (noPositivePath) {
            const DipoleIndex infeed = w.place(testing::addZ(*net, {network::INF, 0.0}), "N", "B0");
            settings(infeed, {{"scKeep", Value(true)},
                              {"Ri", Value(0.1)},
                              {"Xi", Value(1.2)},
                              {"R0", Value(0.3)},
                              {"X0", Value(3.0)}});
        } else {
            const DipoleIndex infeed =
                w.place(network::addSlackBus(*net, Value(20.0), {}, {}, {}, {}, Value("Q")), "N", "B0");
            settings(infeed, {{"Rd", Value(0.1)}, {"Xd", Value(1.0)}, {"R0", Value(0.3)}, {"X0", Value(3.0)}});
        }
        for (int k = 0; k < sections; ++k) {
            const std::string here = fmt::format("B{}", k);
            const std::string next = fmt::format("B{}", k + 1);
            if (k % 4 == 3) {
                const DipoleIndex t = w.place(testing::addZ(*net, {0.2, 2.0 + 0.01 * k}), here, next);
                testing::setRatio(net->dipole(t), 1.0, 30.0);
                settings(t, {{"zeroSequence", Value(k % 8 == 3 ? "groundIn" : "groundOut")}, {"R0", Value(0.1)},
                             {"X0", Value(1.5)}});
            } else {
                const DipoleIndex line = w.place(testing::addZ(*net, {0.05, 0.12 + 0.001 * (k % 7)}), here, next);
                if (k % 3 != 2) {
                    settings(line, {{"R0", Value(0.15)}, {"X0", Value(0.36 + 0.003 * (k % 7))}});
                } else if (negativeData) {
                    settings(line, {{"Ri", Value(0.06)}, {"Xi", Value(0.11)}});
                }
            }
            (void)w.place(network::addPQbus(*net, Value(0.5), Value(0.1)), next, "N");
            (void)w.place(network::addResistor(*net, Value(800.0 + k)), next, "N");
            if (k % 5 == 0) {
                const DipoleIndex c = w.place(network::addCapacitor(*net, Value(1e-6)), next, "N");
                settings(c, {{"C0", Value(4e-7)}});
            }
        }
        const DipoleIndex earthing = w.place(network::addPQbus(*net, {}, {}, {}, Value("MT")), "B1", "N");
        settings(earthing,
                 {{"derType", Value("earthing")}, {"earthMode", Value("resistance")}, {"earthR", Value(12.0)}});
        if (!noPositivePath) {
            (void)w.place(network::addACvoltageSource(*net, Value(500.0), Value(50.0)), "N", "S");
            (void)w.place(testing::addZ(*net, {0.3, 0.9}), "S", "B1");
        }
        if (!noPositivePath) {
            const DipoleIndex generator =
                w.place(network::addPVbus(*net, Value(5.0), {}, Value(20.0), {}, {}, {}, {}, Value("G")),
                        fmt::format("B{}", sections), "N");
            settings(generator, {{"scKG", Value(true)},
                                 {"Sn", Value(50.0)},
                                 {"Ur", Value(21.0)},
                                 {"Rd", Value(0.2)},
                                 {"Xd", Value(4.0)},
                                 {"R0", Value(0.1)},
                                 {"X0", Value(1.0)}});
            if (negativeData) settings(generator, {{"Ri", Value(0.25)}, {"Xi", Value(3.5)}});
        }
        testing::numberElements(*net);
        w.neutralAt(neutral);
        net->findNodes();
        return net;
    };
}

// One network serving the positive, negative and zero sequences in turn, put back as built before each: every
// solution, port potential, warning and missing zero-sequence name is a fresh network's, to the bit, and so
// is the order in which its junctions and branches were traced (the order of the sums in the nodal matrix).
// The feeders take each kind of edit a preparation makes (values, phase shifts turned and zeroed, KG on the
// generator's stored impedances, the injection switched off where the fault has no path) and, in the zero
// sequence, re-ties onto the neutral, which holds the study's injection; the large one takes the sparse
// solve and its shared factorisation. A factory that numbers the network from another neutral than the study's
// gives the preparation its own node 0, which the solves renumber.
TEST(SolveSequence, OneNetworkServesEverySequenceAsFreshNetworksWould) {
    struct Case {
        const char* name;
        NetworkFactory build;
        NegativeSequence kind;
    };
    const std::vector<Case> cases{
        {"negative data of its own", studyFeeder(13, true), NegativeSequence::Own},
        {"phase shifts alone", studyFeeder(13, false), NegativeSequence::PhaseShiftsTurned},
        {"sparse", studyFeeder(300, true), NegativeSequence::Own},
        {"no positive-sequence path", studyFeeder(5, false, true), NegativeSequence::Own},
        {"numbered from another neutral", studyFeeder(9, true, false, "B4"), NegativeSequence::Own},
    };
    // B2: the portOut of the second section's line, element 5 after the infeed and the first section's four.
    const std::int64_t fault = 2 * 5 + 2;
    const auto noWarning = [](std::string) {};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> warnings;
        const network::WarningSink warn = [&warnings](std::string w) { warnings.push_back(std::move(w)); };
        network::ComplexSparseFactor factor;
        StudyNetwork shared(c.build, 1, fault, 50.0);
        std::array<Solved, 3> one;
        SharedNegative negative{.ports = &one[2].ports, .kind = NegativeSequence::Own, .solution = std::nullopt};
        for (const int seq : {1, 2, 0}) {
            SCOPED_TRACE(seq);
            const auto at = static_cast<std::size_t>(seq);
            const bool sharedNegative = seq == 2 && negative.solution.has_value();
            if (sharedNegative) {
                one[at].solution = *negative.solution;
            } else {
                warnings.clear();
                one[at].solution = shared.solve(seq, SequenceSettings{}, warn, &one[at].missing0, &one[at].ports,
                                                seq == 1 ? &negative : nullptr, &factor);
                one[at].warnings = warnings;
            }
            if (seq == 1) {
                EXPECT_EQ(negative.kind, c.kind);
            }

            Solved fresh;
            StudyNetwork alone(c.build, 1, fault, 50.0);
            warnings.clear();
            fresh.solution = alone.solve(seq, SequenceSettings{}, warn, &fresh.missing0, &fresh.ports);
            fresh.warnings = warnings;
            EXPECT_EQ(one[at].solution.Z, fresh.solution.Z);
            EXPECT_EQ(one[at].solution.unit, fresh.solution.unit);
            EXPECT_EQ(one[at].solution.at_neutral, fresh.solution.at_neutral);
            EXPECT_EQ(one[at].solution.ids, fresh.solution.ids);
            EXPECT_EQ(one[at].ports, fresh.ports);
            if (sharedNegative) continue;
            EXPECT_EQ(one[at].warnings, fresh.warnings);
            EXPECT_EQ(one[at].missing0, fresh.missing0);
            const network::Network& a = shared.network();
            const network::Network& b = alone.network();
            EXPECT_EQ(a.topology().junctionPorts, b.topology().junctionPorts);
            EXPECT_EQ(a.topology().junctionStart, b.topology().junctionStart);
            ASSERT_EQ(a.branches().size(), b.branches().size());
            for (std::size_t k = 0; k < a.branches().size(); ++k) {
                const auto da = a.branches()[k].dipoles();
                const auto db = b.branches()[k].dipoles();
                EXPECT_TRUE(std::equal(da.begin(), da.end(), db.begin(), db.end())) << "branch " << k;
            }
        }
        EXPECT_EQ(network::is_inf(one[1].solution.Z), c.name == std::string("no positive-sequence path"));
        EXPECT_FALSE(network::is_inf(one[2].solution.Z));
        EXPECT_NE(one[2].solution.Z, one[1].solution.Z);
        EXPECT_NE(one[0].solution.Z, one[2].solution.Z);
        // The zero sequence's re-ties stay: the network serves no other sequence after it.
        EXPECT_THROW((void)shared.solve(1, SequenceSettings{}, noWarning, nullptr, nullptr), core::ServerError);
    }
}

TEST(SolveSequence, PortAndTopologyErrors) {
    expectError(checkNetwork(), 4, 99, "port neutre 99 introuvable");
    expectError(checkNetwork(), 98, 99, "port neutre 99 introuvable");
    expectError(checkNetwork(), 98, 1, "point de court-circuit (port 98) introuvable");
    for (const std::int64_t onNeutral : {1, 6}) {
        SCOPED_TRACE(onNeutral);
        expectError(checkNetwork(), onNeutral, 1, "le point de court-circuit est sur le neutre");
    }
    // A NaN zero-sequence resistance means nothing: it is refused by name before any sequence is prepared, not
    // reported as the singular system it makes.
    const NetworkFactory nan = [] {
        testing::ScCheck c = testing::scCheckNetwork();
        c.net->dipole(c.line).extra().set("R0", Value(std::nan("")));
        return std::move(c.net);
    };
    testing::expectError<core::ValueError>([&] { (void)solve(nan, 1, 4); },
                                           "réglage R0 du dipole AB (Impedance2) : valeur non finie (nan)");
}

TEST(PortPaths, TouchingPortsAndClosedSourceFreeElements) {
    testing::ScCheck c = testing::scCheckNetwork();
    Network& net = *c.net;
    const network::PortIndex a = network::portInIndex(c.line);
    const network::PortIndex b = network::portOutIndex(c.line);
    const network::PortIndex sourceBus = network::portOutIndex(c.source);
    const network::PortIndex n = network::portInIndex(c.source);
    // Buses are open in the built network: the line joins A and B, nothing joins them to N.
    PortPaths paths(net);
    EXPECT_TRUE(paths.joined(a, sourceBus));
    EXPECT_TRUE(paths.joined(a, b));
    EXPECT_FALSE(paths.joined(b, n));
    paths.join(b, n);
    EXPECT_TRUE(paths.joined(a, n));
    // A current source is no path.
    const auto J = network::addDCcurrentSource(net, Value(1.0));
    net.connect(network::portInIndex(J), n);
    net.connect(network::portOutIndex(J), b);
    EXPECT_FALSE(PortPaths(net).joined(b, n));
}

}  // namespace
}  // namespace tarvolt::shortcircuit
