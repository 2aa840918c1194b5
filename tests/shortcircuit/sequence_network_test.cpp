/*
 * Checks how a network is rewritten in place for the positive (1), negative (2) or zero (0)
 * sequence, and how that rewriting is undone. Most cases hand a callback to a shared fixture,
 * which builds a small network, lets the callback add an element, numbers the nodes and then runs
 * the preparation. The cases then read back the element's impedance, the warnings and the names of
 * elements lacking zero-sequence data. Because a preparation alters the network it is given, each
 * sequence gets a newly built one. The last test records the edits, solves the edited network,
 * restores it and compares it with an untouched twin.
 */
#include "shortcircuit/sequence_network.hpp"

#include <bit>
#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <complex>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "network/dipole.hpp"
#include "network/element_classes.hpp"
#include "network/network.hpp"
#include "support/networks.hpp"

namespace tarvolt::shortcircuit {
namespace {

using Complex = std::complex<double>;
using core::Value;
using network::DipoleIndex;
using network::Network;

// One element under test in a small network with buses A and B, an infeed N → A and a load B → N:
//
//   A ──[line A → B]── B        plus the element placed by the case (A–N, A–B or B–N)
//   │                  │
//  [infeed]          [load]
//   │                  │
//   N ─────────────────┘
struct Prepared {
    // Owns the network that the element index refers to, so the two have to stay together.
    std::unique_ptr<Network> net;
    DipoleIndex element;
    std::vector<std::string> warnings;
    std::vector<std::string> missing0;
};

using Place = std::function<DipoleIndex(Network&, testing::Wiring&)>;

// The callback runs before the neutral is set and the nodes are numbered, so it may wire its
// element freely and also change network-wide values such as Ubase. What it sets is in place by
// the time the sequence is prepared.
Prepared prepare(int seq, const Place& place, SequenceSettings settings = {}) {
    Prepared p{.net = std::make_unique<Network>(), .element = {}, .warnings = {}, .missing0 = {}};
    Network& net = *p.net;
    net.setUbase(10.0);
    testing::Wiring w(net);
    const DipoleIndex infeed =
        w.place(network::addSlackBus(net, Value(10.0), {}, {}, {}, {}, Value("infeed")), "N", "A");
    // With a reactance the infeed is no ideal source and raises no warning of its own, so the
    // exact warning lists compared below hold just what the element under test caused.
    net.dipole(infeed).extra().set("Xd", Value(1.0));
    (void)w.place(network::addImpedance(net, Value(Value::List{Value(1.0), Value(2.0)}), {}, Value("line")), "A", "B");
    (void)w.place(network::addPQbus(net, Value(1.0), Value(0.0), {}, Value("load")), "B", "N");
    p.element = place(net, w);
    w.neutralAt("N");
    net.findNodes();
    // The infeed was placed from N to A, so its portIn identifies the neutral. The warning
    // callback writes into p by reference, which holds because it is used while p is still a local
    // here.
    prepare_sequence(
        net, seq, net.dipole(infeed).portInIndex(),
        [&p](std::string warning) { p.warnings.push_back(std::move(warning)); }, &p.missing0, settings);
    return p;
}

// Places a bus element by its type name, with portIn at the bus and portOut at the neutral, the
// reverse of the infeed. Its name G is the one the expected warnings quote.
DipoleIndex bus(Network& net, testing::Wiring& w, const char* type,
                std::initializer_list<std::pair<const char*, Value>> extra, const char* at = "B") {
    const DipoleIndex d = w.place(net.addDipole(std::string(type), {}, Value("G")), at, "N");
    for (const auto& [key, value] : extra) net.dipole(d).extra().set(key, value);
    return d;
}

// Returns the impedance by value, so a temporary Prepared can be passed straight in although its
// network is destroyed at the end of the expression.
Complex impedance(const Prepared& p) { return p.net->dipole(p.element).Z(); }

TEST(PrepareSequence, GeneratorImpedancesPerSequence) {
    struct Case {
        std::vector<std::pair<const char*, Value>> extra;
        std::array<Complex, 3> Z;  // by sequence number 0, 1, 2; INF = open
    };
    const Complex open{network::INF, 0.0};
    // In order: without Ri and Xi the negative sequence takes Rd + jXd, and without R0 and X0 the
    // zero sequence is open; Ri = Xi = 0 counts as not given; Xi alone gives 0 + j4;
    // isolatedNeutral opens the zero sequence despite R0 and X0; and the number 1 does not count
    // as true for isolatedNeutral, so 0.1 + j1 stays.
    const std::vector<Case> cases{
        {{{"Rd", Value(0.5)}, {"Xd", Value(5.0)}}, {open, {0.5, 5.0}, {0.5, 5.0}}},
        {{{"Rd", Value(0.5)}, {"Xd", Value(5.0)}, {"Ri", Value(0.0)}, {"Xi", Value(0.0)}},
         {open, {0.5, 5.0}, {0.5, 5.0}}},
        {{{"Xd", Value(5.0)}, {"Xi", Value(4.0)}, {"R0", Value(0.1)}, {"X0", Value(1.0)}},
         {Complex{0.1, 1.0}, {0.0, 5.0}, {0.0, 4.0}}},
        {{{"Xd", Value(5.0)}, {"R0", Value(0.1)}, {"X0", Value(1.0)}, {"isolatedNeutral", Value(true)}},
         {open, {0.0, 5.0}, {0.0, 5.0}}},
        {{{"Xd", Value(5.0)}, {"R0", Value(0.1)}, {"X0", Value(1.0)}, {"isolatedNeutral", Value(1)}},
         {Complex{0.1, 1.0}, {0.0, 5.0}, {0.0, 5.0}}},
    };
    for (std::size_t n = 0; n < cases.size(); ++n) {
        for (const int seq : {1, 2, 0}) {
            SCOPED_TRACE(::testing::Message() << "case " << n << ", sequence " << seq);
            const Prepared p = prepare(seq, [&](Network& net, testing::Wiring& w) {
                const DipoleIndex d =
                    w.place(network::addSlackBus(net, Value(10.0), {}, {}, {}, {}, Value("G")), "B", "N");
                for (const auto& [key, value] : cases[n].extra) net.dipole(d).extra().set(key, value);
                return d;
            });
            // The table is indexed by the sequence number itself, whereas the loop visits 1, 2, 0.
            const Complex expected = cases[n].Z[static_cast<std::size_t>(seq)];
            if (network::is_inf(expected)) {
                EXPECT_TRUE(network::is_inf(impedance(p)));
            } else {
                EXPECT_EQ(impedance(p), expected);
            }
        }
    }
    // Neither Rd nor Xd is set, so the generator has no internal impedance; that is accepted with
    // a warning rather than an error.
    const Prepared ideal = prepare(1, [](Network& net, testing::Wiring& w) { return bus(net, w, "PVbus", {}); });
    EXPECT_EQ(ideal.warnings, std::vector<std::string>{"générateur G : Rd = Xd = 0 (source idéale)"});
}

TEST(PrepareSequence, GeneratorCorrectionFactor) {
    // KG = (Un/UrG)·cmax/(1 + x''d·sin φ) with x''d = 0.3·50/10.5² = 0.13605, sin φ = 0.6: 0.9685534591.
    const Place generator = [](Network& net, testing::Wiring& w) {
        // No cosPhiN is given: the sin φ of 0.6 in the expected factor corresponds to a power
        // factor of 0.8 taken by default.
        return bus(net, w, "SlackBus",
                   {{"scKG", Value(true)}, {"Sn", Value(50.0)}, {"Ur", Value(10.5)}, {"Xd", Value(0.3)}});
    };
    const Prepared one = prepare(1, generator);
    // The factor multiplies the reactance: 0.3 · 0.96855 = 0.29057 Ω.
    EXPECT_NEAR(impedance(one).imag(), 0.3 * 0.9685534591, 1e-10);  // KG to ten decimals
    EXPECT_EQ(one.warnings, std::vector<std::string>{
                                "générateur G : x''d = 0.136 pu, facteur de correction KG = 0.9686 (CEI 60909)"});
    // The negative sequence falls back to the same corrected reactance but does not repeat the
    // message about the factor.
    const Prepared two = prepare(2, generator);
    EXPECT_NEAR(impedance(two).imag(), 0.3 * 0.9685534591, 1e-10);
    EXPECT_TRUE(two.warnings.empty());
    // The factor itself, read off an unprepared element; cmax 1.0 scales it down by 1.1.
    Network net;
    // Ubase is the Un of the formula: 10 / 10.5 · 1.1 / (1 + 0.13605 · 0.6) = 0.96855. The
    // generator is never wired and no nodes are numbered, since the factor is read from its
    // settings and this voltage.
    net.setUbase(10.0);
    const DipoleIndex g = net.addDipole(std::string("PVbus"), {}, Value("G"));
    for (const auto& [key, value] : {std::pair{"scKG", Value(true)}, {"Sn", Value(50.0)}, {"Ur", Value(10.5)},
                                     {"Xd", Value(0.3)}}) {
        net.dipole(g).extra().set(key, value);
    }
    EXPECT_NEAR(generator_kg(net.dipole(g), net, SequenceSettings{}, nullptr), 0.9685534591, 1e-10);
    // cmax enters as a plain multiplier, so going from the default 1.1 to 1.0 gives 0.96855 / 1.1
    // = 0.88050. No warning callback is passed in either call.
    EXPECT_NEAR(generator_kg(net.dipole(g), net, SequenceSettings{.scMin = false, .scCmax = 1.0}, nullptr),
                0.9685534591 / 1.1, 1e-10);

    const Prepared bad = prepare(1, [](Network& net, testing::Wiring& w) {
        // The text "TRUE" switches the correction on just as the boolean does, otherwise there
        // would be no warning. A cosine of 1.2 is impossible, so the factor is dropped and Xd
        // stays at 0.3 uncorrected.
        return bus(net, w, "SlackBus",
                   {{"scKG", Value("TRUE")}, {"Sn", Value(50.0)}, {"cosPhiN", Value(1.2)}, {"Xd", Value(0.3)}});
    });
    EXPECT_EQ(impedance(bad), Complex(0.0, 0.3));
    EXPECT_EQ(bad.warnings,
              std::vector<std::string>{"générateur G : facteur KG non appliqué (Sn ou cos φ nominal manquant)"});
}

TEST(PrepareSequence, ElementsOpenInEverySequence) {
    // These elements give a fault no path in any of the three sequences, and each stands for a
    // different reason: its bus type, its derType, its scModel, or being a plain shunt.
    const std::vector<std::pair<const char*, Place>> cases{
        {"load", [](Network& net, testing::Wiring& w) { return bus(net, w, "PQbus", {}); }},
        {"svc",
         [](Network& net, testing::Wiring& w) {
             return bus(net, w, "PVbus", {{"derType", Value("svc")}});
         }},
        {"inverter",
         [](Network& net, testing::Wiring& w) {
             return bus(net, w, "PVbus", {{"scModel", Value("inverter")}});
         }},
        {"dfig on a load bus",
         [](Network& net, testing::Wiring& w) {
             // The bus type decides here: the same derType on a PVbus gets a finite impedance in
             // the crowbar test below.
             return bus(net, w, "PQbus", {{"derType", Value("dfig")}});
         }},
        {"shunt resistor",
         [](Network& net, testing::Wiring& w) { return w.place(network::addResistor(net, Value(5.0)), "B", "N"); }},
    };
    for (const auto& [name, place] : cases) {
        for (const int seq : {1, 2, 0}) {
            SCOPED_TRACE(::testing::Message() << name << ", sequence " << seq);
            EXPECT_TRUE(network::is_inf(impedance(prepare(seq, place))));
        }
    }
    // scKeep overrides the opening of shunts: the resistor keeps its 5 Ω unchanged in all three
    // sequences, and the setting is accepted as text.
    for (const int seq : {1, 2, 0}) {
        const Prepared kept = prepare(seq, [](Network& net, testing::Wiring& w) {
            const DipoleIndex d = w.place(network::addResistor(net, Value(5.0)), "B", "N");
            net.dipole(d).extra().set("scKeep", Value("TRUE"));
            return d;
        });
        EXPECT_EQ(impedance(kept), Complex(5.0, 0.0));
    }
}

TEST(PrepareSequence, InductionMotorHasItsLockedRotorImpedance) {
    const Place motor = [](Network& net, testing::Wiring& w) {
        // Replaces the fixture's 10 kV before the preparation runs; the motor's impedance in ohms
        // depends on this voltage, and so does its treatment as a low-voltage machine.
        net.setUbase(0.4);
        return bus(net, w, "PQbus", {{"derType", Value("Motor")}, {"imSn", Value(0.5)}});
    };
    // The default circuit at slip 1, 0.4 kV, 0.5 MVA, R/X 0.42 of a low-voltage motor.
    for (const int seq : {1, 2}) {
        const Prepared p = prepare(seq, [&](Network& net, testing::Wiring& w) {
            const DipoleIndex d = motor(net, w);
            net.setUbase(0.4);
            return d;
        });
        // The two figures are consistent with the stated ratio: 0.02017 / 0.04803 = 0.42. The
        // tolerance is half a unit of the fifth decimal.
        EXPECT_NEAR(impedance(p).real(), 0.02017, 5e-6);  // figures to five decimals
        EXPECT_NEAR(impedance(p).imag(), 0.04803, 5e-6);
    }
    // A motor is open in the zero sequence, and with scMin set it is left out even in the positive
    // one, so that it adds nothing to a minimum fault current.
    EXPECT_TRUE(network::is_inf(impedance(prepare(0, motor))));
    EXPECT_TRUE(network::is_inf(impedance(prepare(1, motor, SequenceSettings{.scMin = true, .scCmax = 1.1}))));
    // Without a rated power no impedance can be computed, so the motor is left open and a warning
    // names the missing setting. The spelling "im" selects the motor as "Motor" does above.
    const Prepared broken = prepare(1, [](Network& net, testing::Wiring& w) {
        return bus(net, w, "PQbus", {{"derType", Value("im")}});
    });
    EXPECT_TRUE(network::is_inf(impedance(broken)));
    // Stops the test before the subscript below could read an empty list.
    ASSERT_EQ(broken.warnings.size(), 1u);
    EXPECT_EQ(broken.warnings[0], "machine asynchrone G : puissance nominale imSn manquante");
}

TEST(PrepareSequence, DoublyFedGeneratorInCrowbarMode) {
    const Place dfig = [](Network& net, testing::Wiring& w) {
        return bus(net, w, "PVbus", {{"derType", Value("dfig")}, {"dfSn", Value(2.0)}});
    };
    // No value is pinned here: the impedance must be finite and not zero, the same in the negative
    // sequence as in the positive, and open in the zero sequence.
    const Complex one = impedance(prepare(1, dfig));
    EXPECT_FALSE(network::is_inf(one));
    EXPECT_GT(std::abs(one), 0.0);
    EXPECT_EQ(impedance(prepare(2, dfig)), one);
    EXPECT_TRUE(network::is_inf(impedance(prepare(0, dfig))));
}

TEST(PrepareSequence, SeriesElementsInTheNegativeAndZeroSequences) {
    const auto line = [](std::initializer_list<std::pair<const char*, Value>> extra, const char* type = "Impedance") {
        // The settings are copied into a vector because an initializer_list does not own its
        // elements, and the returned callback may be run after they are gone.
        return [extra = std::vector<std::pair<const char*, Value>>(extra), type](Network& net, testing::Wiring& w) {
            const DipoleIndex d = w.place(net.addDipole(std::string(type), {}, Value("T")), "A", "B");
            net.dipole(d).setR_X(Value(Value::List{Value(1.0), Value(3.0)}));
            for (const auto& [key, value] : extra) net.dipole(d).extra().set(key, value);
            return d;
        };
    };
    // For a series element Ri = Xi = 0 is taken literally as a zero impedance, unlike a generator,
    // where the same zeros fall back to the positive-sequence values. Only when they are absent
    // does 1 + j3 carry over.
    EXPECT_EQ(impedance(prepare(2, line({{"Ri", Value(0.0)}, {"Xi", Value(0.0)}}))), Complex{});
    EXPECT_EQ(impedance(prepare(2, line({}))), Complex(1.0, 3.0));
    EXPECT_EQ(impedance(prepare(0, line({{"R0", Value(2.0)}, {"X0", Value(9.0)}}))), Complex(2.0, 9.0));
    EXPECT_TRUE(network::is_inf(impedance(prepare(0, line({{"zeroSequence", Value("open")}})))));

    // Only a series element without zero-sequence data and without an explicit mode is listed.
    EXPECT_EQ(prepare(0, line({})).missing0, (std::vector<std::string>{"line", "T"}));
    // The fixture's own line has no zero-sequence data, so it appears in every zero-sequence list.
    // T drops out once a mode is stated, even "same", and a Switch is not listed although it has
    // no data either.
    EXPECT_EQ(prepare(0, line({{"zeroSequence", Value("same")}})).missing0, std::vector<std::string>{"line"});
    EXPECT_EQ(prepare(0, line({}, "Switch")).missing0, std::vector<std::string>{"line"});
    EXPECT_TRUE(prepare(1, line({})).missing0.empty());

    // A phase shift turns the other way in the negative sequence and vanishes in the zero
    // sequence: 30° becomes −30° and 0°.
    for (const auto& [seq, shift] : {std::pair{1, 30.0}, {2, -30.0}, {0, 0.0}}) {
        const Prepared p = prepare(seq, line({{"phaseShift", Value(30.0)}, {"R0", Value(1.0)}}));
        EXPECT_EQ(p.net->dipole(p.element).extra().get("phaseShift"), Value(shift));
    }
}

TEST(PrepareSequence, TransformerGroundedOnOneSide) {
    for (const char* mode : {"groundIn", "groundOut"}) {
        SCOPED_TRACE(mode);
        const Prepared p = prepare(0, [mode](Network& net, testing::Wiring& w) {
            const DipoleIndex d = w.place(
                network::addImpedance(net, Value(Value::List{Value(1.0), Value(3.0)}), {}, Value("T")), "A", "B");
            net.dipole(d).extra().set("zeroSequence", Value(mode));
            net.dipole(d).extra().set("R0", Value(0.5));
            net.dipole(d).extra().set("X0", Value(2.0));
            return d;
        });
        Network& net = *p.net;
        // The preparation re-ties a port after the fixture numbered the nodes, so they have to be
        // numbered again before the new connection shows in numNode.
        net.findNodes();
        const network::Dipole& t = net.dipole(p.element);
        // The conversion to std::string makes this compare the text; two const char pointers would
        // be compared by address.
        const bool groundIn = std::string(mode) == "groundIn";
        // The far side now sits on the neutral; the named side keeps its bus.
        EXPECT_EQ((groundIn ? t.portOut() : t.portIn()).numNode(), 0);
        // Node 0 is the neutral, so any other number means that this side is still on its bus. R0
        // + jX0 thus lies between the named side and the neutral, and nothing passes through to
        // the other side.
        EXPECT_NE((groundIn ? t.portIn() : t.portOut()).numNode(), 0);
        EXPECT_EQ(t.Z(), Complex(0.5, 2.0));
    }
}

TEST(PrepareSequence, ShuntCapacitorsSourcesAndEarthing) {
    const Place capacitor = [](Network& net, testing::Wiring& w) {
        const DipoleIndex d = w.place(network::addCapacitor(net, Value(1e-6)), "B", "N");
        net.dipole(d).extra().set("C0", Value(4e-7));
        return d;
    };
    // Open in the positive sequence, while in the zero sequence C0 replaces the element's own
    // capacitance: 0.4 µF instead of 1 µF. Having C0, the capacitor is not listed as lacking data.
    EXPECT_TRUE(network::is_inf(impedance(prepare(1, capacitor))));
    const Prepared zero = prepare(0, capacitor);
    EXPECT_EQ(zero.net->dipole(zero.element).storedC(), 4e-7);
    EXPECT_TRUE(zero.missing0 == std::vector<std::string>{"line"});

    const Prepared source = prepare(1, [](Network& net, testing::Wiring& w) {
        return w.place(network::addDCvoltageSource(net, Value(100.0)), "A", "B");
    });
    // The source stays in the network but its voltage is set to zero, so it drives no current of
    // its own.
    EXPECT_EQ(source.net->dipole(source.element).E(), 0.0);

    const Place earthing = [](Network& net, testing::Wiring& w) {
        return bus(net, w, "PQbus", {{"derType", Value("earthing")}, {"earthMode", Value("reactance")}});
    };
    EXPECT_TRUE(network::is_inf(impedance(prepare(1, earthing))));
    // No reactance is given, so the default applies: Zn = j10 Ω. The neutral carries three times
    // the zero-sequence current, which is why the per-phase circuit holds 3 · 10 = 30 Ω.
    EXPECT_EQ(impedance(prepare(0, earthing)), Complex(0.0, 30.0));  // 3·Zn
    // An automatically tuned coil takes its reactance from the network's zero-sequence
    // capacitance. This network has none, so there is nothing to tune to, and the element is left
    // open with a warning.
    const Prepared petersen = prepare(0, [](Network& net, testing::Wiring& w) {
        return bus(net, w, "PQbus", {{"derType", Value("earthing")}, {"earthMode", Value("petersen")}});
    });
    EXPECT_TRUE(network::is_inf(impedance(petersen)));
    EXPECT_EQ(petersen.warnings,
              std::vector<std::string>{"G : bobine de Petersen à accord automatique sans capacité homopolaire dans le "
                                       "réseau"});
}

// A network with every kind of element a preparation writes, prepared for one sequence, solved with 1 A
// injected at B (an element added after the record, as the study adds its own) and put back: each element's
// stored values (bit for bit), its settings, and its ports' node numbers and potentials are those of the same
// network freshly built. The zero sequence's re-tie of the transformer is no value: it stays, and the node
// numbers as built are put back over it.
TEST(SequenceEdits, PutBackLeavesTheNetworkAsBuilt) {
    // Called twice for each sequence, so that the edited network has an untouched twin with the
    // same elements in the same order. The first two elements are found by index below: 0 is the
    // infeed, with portIn on the neutral, and 1 is the line whose portOut is on B.
    const auto build = [] {
        auto net = std::make_unique<Network>();
        net->setUbase(10.0);
        testing::Wiring w(*net);
        const auto settings = [&net](DipoleIndex d, std::initializer_list<std::pair<const char*, Value>> values) {
            for (const auto& [key, value] : values) net->dipole(d).extra().set(key, value);
        };
        const auto impedance = [&net](double r, double x) {
            return network::addImpedance(*net, Value(Value::List{Value(r), Value(x)}));
        };
        settings(w.place(network::addSlackBus(*net, Value(10.0)), "N", "A"), {{"Xd", Value(1.0)}});
        settings(w.place(impedance(1.0, 2.0), "A", "B"), {{"Ri", Value(1.5)}, {"Xi", Value(2.5)}});
        const DipoleIndex shifter = w.place(impedance(0.5, 3.0), "A", "C");
        // The shifter is edited in two ways: its phaseShift setting is rewritten by sequence, and
        // in the zero sequence groundIn re-ties its portOut to the neutral.
        settings(shifter, {{"phaseShift", Value(30)}, {"zeroSequence", Value("groundIn")}, {"R0", Value(0.5)},
                           {"X0", Value(2.0)}});
        (void)w.place(impedance(0.2, 0.4), "C", "B");
        (void)w.place(network::addPQbus(*net, Value(1.0), Value(0.0)), "B", "N");
        // Carries data for all three sequences plus the correction factor, so each preparation
        // writes different values over the same stored ones.
        settings(w.place(network::addPVbus(*net, Value(2.0), {}, Value(10.0), {}, {}, {}, {}, Value("G")), "C", "N"),
                 {{"scKG", Value(true)}, {"Sn", Value(50.0)}, {"Ur", Value(10.5)}, {"Rd", Value(0.03)},
                  {"Xd", Value(0.3)}, {"Ri", Value(0.04)}, {"Xi", Value(0.35)}, {"R0", Value(0.01)}, {"X0", Value(0.1)}});
        settings(w.place(network::addCapacitor(*net, Value(1e-6)), "B", "N"), {{"C0", Value(4e-7)}});
        (void)w.place(network::addResistor(*net, Value(500.0)), "C", "N");
        (void)w.place(network::addInductor(*net, Value(0.01)), "C", "N");
        (void)w.place(network::addDCvoltageSource(*net, Value(100.0)), "B", "D");
        (void)w.place(impedance(0.1, 0.1), "D", "C");
        (void)w.place(network::addACcurrentSource(*net, Value(2.0), Value(50.0)), "N", "D");
        settings(w.place(network::addPQbus(*net, {}, {}, {}, Value("MT")), "B", "N"),
                 {{"derType", Value("earthing")}, {"earthMode", Value("resistance")}});
        testing::numberElements(*net);
        w.neutralAt("N");
        net->findNodes();
        return net;
    };
    // Comparing bits tells 0.0 from −0.0, which == treats as equal, and lets identical NaNs match.
    const auto bits = [](double x) { return std::bit_cast<std::uint64_t>(x); };
    const auto samePort = [](const network::Port& a, const network::Port& b) {
        EXPECT_EQ(a.numNode(), b.numNode());
        EXPECT_EQ(a.V(), b.V());
    };
    for (const int seq : {1, 2, 0}) {
        SCOPED_TRACE(seq);
        const std::unique_ptr<Network> edited = build();
        const std::unique_ptr<Network> fresh = build();
        // The record has to exist before the preparation, which writes through it; created
        // afterwards it would have nothing of the as-built state to put back.
        SequenceEdits edits(*edited);
        const network::PortIndex neutral = edited->dipole(DipoleIndex{0}).portInIndex();
        prepare_sequence(*edited, seq, neutral, [](std::string) {}, nullptr, SequenceSettings{}, nullptr, &edits);
        // Comes after the record and is no part of it. It runs from the neutral to B, so the solve
        // leaves potentials on the ports that the restore has to clear.
        const DipoleIndex injection = network::addACcurrentSource(*edited, Value(1.0), Value(50.0));
        edited->connect(network::portInIndex(injection), neutral);
        edited->connect(network::portOutIndex(injection), edited->dipole(DipoleIndex{1}).portOutIndex());
        edited->setNetworkNeutralPortId(edited->port(neutral).Id());
        (void)edited->potentials();
        ASSERT_TRUE(edited->errorMessage().empty()) << edited->errorMessage();
        // Proves that the solve really moved B away from zero; otherwise the comparison of
        // potentials after the restore would pass without testing anything.
        ASSERT_NE(edited->dipole(DipoleIndex{1}).portOut().V(), Complex{});
        edits.restore(*edited);
        // Bounded by the fresh network's size, because the edited one had the injection added at
        // its end, which has no counterpart to compare with.
        for (std::size_t k = 0; k < fresh->size(); ++k) {
            SCOPED_TRACE(k);
            const network::Dipole& a = edited->networkComponents()[k];
            const network::Dipole& b = fresh->networkComponents()[k];
            EXPECT_EQ(bits(a.R()), bits(b.R()));
            EXPECT_EQ(bits(a.L()), bits(b.L()));
            EXPECT_EQ(bits(a.Xs()), bits(b.Xs()));
            EXPECT_EQ(bits(a.E()), bits(b.E()));
            EXPECT_EQ(bits(a.J()), bits(b.J()));
            EXPECT_EQ(a.storedC(), b.storedC());
            EXPECT_EQ(a.extra(), b.extra());
            samePort(a.portIn(), b.portIn());
            samePort(a.portOut(), b.portOut());
        }
    }
}

}  // namespace
}  // namespace tarvolt::shortcircuit
