/*
 * Checks the feeder model's records against values worked out by hand or in closed form, with no
 * power flow solved. It starts from the phase and sequence algebra, goes on to the line, load,
 * transformer and DER records built on it, and ends with the feeder that stores them.
 * Floating-point results are compared within a rounding margin, while copied, masked or stored
 * values are compared exactly. Each test builds its own records, so the tests share no state and
 * can run in any order.
 */
#include "der/feeder.hpp"

#include <cmath>
#include <complex>
#include <numbers>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "core/errors.hpp"
#include "der/der_checks.hpp"

namespace tarvolt::der {
namespace {

using namespace std::complex_literals;

// Rounding of a numerical 3 x 3 inverse and of three-term sums stays near 1e-15 relative.
constexpr double ROUNDING = 1e-13;

// The tolerance is absolute and applies to each part separately, so it has to suit the magnitude
// of the expected value.
void expectNear(std::complex<double> actual, std::complex<double> expected, double tol) {
    EXPECT_NEAR(actual.real(), expected.real(), tol);
    EXPECT_NEAR(actual.imag(), expected.imag(), tol);
}

// A template because each lambda passed in has its own type.
template <typename F>
void expectKeyError(F f, const std::string& text) {
    testing::expectError<core::KeyError>(f, text);
}

// With a = -0.5 + j0.866, a² is its conjugate and 1 + a + a² = 0, which is what makes the sums
// below cancel.
TEST(PhaseModel, FortescueAndItsInverseMatchTheClosedForms) {
    const std::complex<double> a = A;
    expectNear(a, {-0.5, std::sqrt(3.0) / 2.0}, ROUNDING);
    const Eigen::Matrix3cd product = FORT() * FINV();
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c) expectNear(product(r, c), r == c ? 1.0 : 0.0, ROUNDING);
    }
    // (1/3) [[1, 1, 1], [1, a, a^2], [1, a^2, a]]
    const std::complex<double> a2 = a * a;
    const std::complex<double> closed[3][3] = {{1.0, 1.0, 1.0}, {1.0, a, a2}, {1.0, a2, a}};
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c) expectNear(FINV()(r, c), closed[r][c] / 3.0, ROUNDING);
    }
    // A positive-sequence set (a, b lagging by 120 degrees, c leading) maps to (0, 1, 0).
    const Eigen::Vector3cd positive(1.0, a2, a);
    // Worked by row: (1 + a² + a)/3 = 0, then (1 + a³ + a³)/3 = 1, then (1 + a⁴ + a²)/3 = 0
    // because a⁴ = a.
    const Eigen::Vector3cd seq = FINV() * positive;
    expectNear(seq(0), 0.0, ROUNDING);
    expectNear(seq(1), 1.0, ROUNDING);
    expectNear(seq(2), 0.0, ROUNDING);
}

TEST(PhaseModel, PhaseAndPairLookups) {
    EXPECT_EQ(phase_index("a"), 0);
    EXPECT_EQ(phase_index("c"), 2);
    // Pairs follow the cycle a-b, b-c, c-a, so "ca" gives (2, 0) in that order and the reversed
    // "ac" is refused. Letters are case-sensitive too.
    EXPECT_EQ(delta_pair("ca"), std::make_pair(2, 0));
    EXPECT_EQ(delta_pair("bc"), std::make_pair(1, 2));
    expectKeyError([] { (void)phase_index("A"); }, "'A'");
    expectKeyError([] { (void)delta_pair("ac"); }, "'ac'");
}

TEST(PhaseModel, MaskOf) {
    struct Case {
        std::string phases;
        std::array<bool, 3> mask;
    };
    // The mask depends on which letters are present: order and repeats make no difference, and an
    // empty text selects no phase.
    for (const Case& c : {Case{"", {false, false, false}}, Case{"ca", {true, false, true}},
                          Case{"aa", {true, false, false}}, Case{"cba", {true, true, true}}}) {
        SCOPED_TRACE(c.phases);
        EXPECT_EQ(mask_of(c.phases), c.mask);
    }
    expectKeyError([] { (void)mask_of("abd"); }, "'d'");
    // A letter outside ASCII is named whole, not by its first byte.
    expectKeyError([] { (void)mask_of("aé"); }, "'é'");
}

TEST(PhaseModel, SequenceToPhaseClosedForms) {
    const std::complex<double> z1 = 0.3 + 0.1i;
    // With equal positive and negative sequence, the diagonal is (z0 + 2·z1)/3 and the rest (z0 -
    // z1)/3. For z0 = 3·z1 that gives 5/3·z1 and 2/3·z1.
    const Eigen::Matrix3cd m = seq_to_phase(3.0 * z1, z1);
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c) expectNear(m(r, c), r == c ? 5.0 / 3.0 * z1 : 2.0 / 3.0 * z1, ROUNDING);
    }
    // Equal sequence impedances leave no coupling, since (z0 - z1)/3 vanishes.
    const Eigen::Matrix3cd same = seq_to_phase(z1, z1);
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c) expectNear(same(r, c), r == c ? z1 : 0.0, ROUNDING);
    }
    // An untransposed case: entries ab, bc, ca carry (z0 + a z1 + a^2 z2)/3.
    const std::complex<double> z0 = 1.0, z2 = 0.2i;
    const std::complex<double> a = A;
    // Once z2 differs from z1 the matrix is no longer symmetric, so (0, 1) and (1, 0) swap a and
    // a². This is the case that would reveal exchanged indices; (2, 0) equals (0, 1) because the
    // matrix is circulant.
    const Eigen::Matrix3cd u = seq_to_phase(z0, z1, z2);
    expectNear(u(0, 1), (z0 + a * z1 + a * a * z2) / 3.0, ROUNDING);
    expectNear(u(1, 0), (z0 + a * a * z1 + a * z2) / 3.0, ROUNDING);
    expectNear(u(2, 0), (z0 + a * z1 + a * a * z2) / 3.0, ROUNDING);
}

TEST(LineFactories, FromSequenceDefaultsAndMasks) {
    const Line l = Line::from_sequence({.frm = "N1", .to = "N2", .length_km = 2.0, .r1 = 0.3, .x1 = 0.1});
    const std::complex<double> z1 = 0.3 + 0.1i;
    // Neither r0 nor x0 was given, and the 5/3 and 2/3 factors show that both default to three
    // times the positive-sequence value. The factor 2.0 is the length: z holds total ohms, not
    // ohms per km.
    expectNear(l.z(0, 0), 2.0 * 5.0 / 3.0 * z1, ROUNDING);
    expectNear(l.z(1, 2), 2.0 * 2.0 / 3.0 * z1, ROUNDING);
    // Without capacitance the shunt matrix is still present, filled with zeros, unlike the one
    // from Line::balanced.
    ASSERT_TRUE(l.y.has_value());
    EXPECT_TRUE(l.y->isZero(0.0));
    EXPECT_EQ(l.name, "N1-N2");
    EXPECT_TRUE(std::isinf(l.ampacity));

    // An explicit zero-sequence resistance of 0 is kept; the mutual resistance becomes (0 - r1)/3.
    const Line zeroR0 = Line::from_sequence({.frm = "A", .to = "B", .length_km = 1.0, .r1 = 0.3, .x1 = 0.1, .r0 = 0.0});
    EXPECT_NEAR(zeroR0.z(0, 1).real(), -0.1, ROUNDING);

    const double length = 0.5;
    const Line charged = Line::from_sequence({.frm = "A", .to = "B", .length_km = length, .r1 = 0.3, .x1 = 0.1,
                                              .c1_nf = 10.0});
    // Total susceptance of the line at 50 Hz, with nF turned into F: 2π·50·10e-9·0.5 ≈ 1.571e-6 S.
    // The whole value sits in y, not half per end.
    const double b = 2.0 * std::numbers::pi * 50.0 * 10.0 * 1e-9 * length;
    for (int r = 0; r < 3; ++r) {
        // Off-diagonal terms vanish because the zero-sequence capacitance defaults to the
        // positive-sequence one. Entries near 1e-6 need a far smaller tolerance than ROUNDING,
        // which would be loose here.
        for (int c = 0; c < 3; ++c) expectNear((*charged.y)(r, c), r == c ? std::complex<double>(0.0, b) : 0.0, 1e-20);
    }

    const Line phaseB = Line::from_sequence({.frm = "A", .to = "B", .length_km = 1.0, .r1 = 0.3, .x1 = 0.1,
                                             .c1_nf = 10.0, .phases = "b"});
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c) {
            if (r == 1 && c == 1) continue;
            // Exact comparison: entries of absent phases must be true zeros, not small residues of
            // the sequence transform.
            EXPECT_EQ(phaseB.z(r, c), std::complex<double>(0.0, 0.0));
            EXPECT_EQ((*phaseB.y)(r, c), std::complex<double>(0.0, 0.0));
        }
    }
    EXPECT_NE(phaseB.z(1, 1), std::complex<double>(0.0, 0.0));
    expectKeyError([] { (void)Line::from_sequence({.frm = "A", .to = "B", .length_km = 1.0, .phases = "abd"}); },
                   "'d'");
}

TEST(LineFactories, BalancedLineAndLoad) {
    const Line l = Line::balanced("1", "2", 0.0922, 0.047);
    EXPECT_EQ(l.name, "1-2");
    // No shunt matrix at all here, so code reading y has to test for its presence first.
    EXPECT_FALSE(l.y.has_value());
    EXPECT_EQ(l.phases, "abc");
    EXPECT_EQ(l.z(1, 1), std::complex<double>(0.0922, 0.047));
    EXPECT_EQ(l.z(0, 1), std::complex<double>(0.0, 0.0));

    const Load load = Load::balanced("5", 30.0, 9.0);
    EXPECT_EQ(load.name, "L5");
    EXPECT_EQ(load.conn, "Y");
    EXPECT_EQ(load.zip_, (std::array<double, 3>{0.0, 0.0, 1.0}));
    ASSERT_EQ(load.s.size(), 3U);
    // The arguments are three-phase totals, shared equally: 30/3 = 10 kW and 9/3 = 3 kvar per
    // phase.
    for (const auto& [key, s] : load.s) expectNear(s, 10.0 + 3.0i, ROUNDING);
    EXPECT_EQ(load.s[0].first, "a");
    EXPECT_EQ(load.s[2].first, "c");
}

TEST(Records, TransformerDerivedValues) {
    Transformer t{.frm = "MV", .to = "LV", .kv1 = 20.0, .kv2 = 0.4, .s_kva = 250.0};
    EXPECT_DOUBLE_EQ(t.ratio(), 50.0);
    // The impedance is referred to the secondary: the base is 0.4²·1000/250 = 0.64 ohm, so the
    // default resistance and reactance amount to 1 % and 4 %.
    expectNear(t.zt(), 0.0064 + 0.0256i, ROUNDING);
    // Secondary-side current in amperes: 250 / (√3·0.4) = 360.84.
    EXPECT_NEAR(t.i_rated(), 360.84, 0.005);
    // Derived values follow the fields at each read.
    t.s_kva = 500.0;
    // Doubling the rating halves the base impedance, hence both parts.
    expectNear(t.zt(), 0.0032 + 0.0128i, ROUNDING);
    // The transformer has no name yet, so the message identifies it by its two ends; further down,
    // the given name TR9 takes their place.
    t.kv2 = 0.0;
    try {
        (void)t.ratio();
        ADD_FAILURE() << "no error for kv2 = 0";
    } catch (const core::ValueError& e) {
        EXPECT_STREQ(e.what(), "transformateur MV-LV : tension secondaire kv2 nulle");
    }
    // The voltage is restored first so that the zero rating is the sole fault left when zt() is
    // read.
    t.kv2 = 0.4;
    t.s_kva = 0.0;
    t.name = "TR9";
    try {
        (void)t.zt();
        ADD_FAILURE() << "no error for s_kva = 0";
    } catch (const core::ValueError& e) {
        EXPECT_STREQ(e.what(), "transformateur TR9 : puissance s_kva nulle");
    }
}

TEST(Records, BusNominalVoltage) {
    // Phase-to-neutral volts from line-to-line kilovolts: 400/√3 = 230.94.
    EXPECT_NEAR((Bus{.name = "N", .kv_ll = 0.4}).v_nom(), 230.94, 0.005);
}

TEST(Records, DerRatingAndOwnControl) {
    const DER d = DER::create({.bus = "N1", .s_kva = 5.0, .p_kw = 4.0});
    // An omitted rating falls back on s_kva (5.0), not on p_kw (4.0).
    EXPECT_EQ(d.p_rated, 5.0);
    const DER zero = DER::create({.bus = "N1", .s_kva = 5.0, .p_kw = 4.0, .p_rated = 0.0});
    // An explicit 0 must stay distinct from an omitted rating, so the fallback cannot test for
    // zero.
    EXPECT_EQ(zero.p_rated, 0.0);
    DER first = DER::create({.bus = "N1", .s_kva = 5.0, .p_kw = 4.0});
    const DER second = DER::create({.bus = "N1", .s_kva = 5.0, .p_kw = 4.0});
    // Changing one DER's control must not reach another built from the same defaults.
    first.control.mode = "volt_var";
    EXPECT_EQ(second.control.mode, "pf");
}

TEST(FeederRecord, DerNamingCountsEveryDer) {
    Feeder fd{.source = "S"};
    EXPECT_EQ(fd.add_der(DER::create({.bus = "S", .s_kva = 1.0, .p_kw = 1.0})).name, "PV1");
    EXPECT_EQ(fd.add_der(DER::create({.bus = "S", .s_kva = 1.0, .p_kw = 1.0, .name = "Roof"})).name, "Roof");
    // The number is the DER's rank among those added, whatever their kind or name: the third one
    // becomes BESS3 although no other BESS exists.
    EXPECT_EQ(fd.add_der(DER::create({.bus = "S", .s_kva = 1.0, .p_kw = 1.0, .kind = "bess"})).name, "BESS3");
    // No comparison with existing names: the name may repeat, and der() then finds the first.
    fd.add_der(DER::create({.bus = "S", .s_kva = 2.0, .p_kw = 1.0, .name = "PV1"}));
    EXPECT_EQ(fd.der("PV1").s_kva, 1.0);
    expectKeyError([&] { (void)fd.der("PV9"); }, "'PV9'");
}

TEST(FeederRecord, AddBusReplacesInPlace) {
    Feeder fd{.source = "A"};
    fd.add_bus("A", 20.0);
    fd.add_bus("B", 0.4);
    fd.add_bus("A", 10.0, "ab");
    ASSERT_EQ(fd.buses.size(), 2U);
    EXPECT_EQ(fd.buses[0].name, "A");
    EXPECT_EQ(fd.buses[0].kv_ll, 10.0);
    EXPECT_EQ(fd.buses[0].phases, "ab");
    // B keeps position 1 because replacing A neither removes nor reorders entries; stored
    // positions therefore stay valid.
    EXPECT_EQ(fd.buses.position("B"), 1U);
    expectKeyError([&] { (void)fd.buses.at("Z"); }, "'Z'");
}

// A reserve only makes room: insertion order, in-place replacement and look-ups are those of a map grown one bus
// at a time, whether the reserve is short of, equal to or beyond the buses stored.
TEST(FeederRecord, ReservedBusMapMatchesGrownOne) {
    const std::vector<std::pair<std::string, double>> inserts{
        {"S", 20.0}, {"n1", 20.0}, {"a bus name longer than a short string", 0.4}, {"n2", 0.4},
        {"n1", 10.0}, {"n3", 0.4},  {"S", 15.0},   {"", 0.4},  {"n4", 0.4}};
    BusMap grown;
    for (const auto& [name, kv] : inserts) (void)grown.insert(Bus{.name = name, .kv_ll = kv});
    // Nine inserts leave seven buses, since "n1" and "S" each come twice and the later voltage
    // wins.
    ASSERT_EQ(grown.size(), 7U);
    for (const std::size_t room : {0U, 3U, 7U, 100U}) {
        SCOPED_TRACE(room);
        BusMap reserved;
        reserved.reserve(room);
        for (const auto& [name, kv] : inserts) {
            const Bus& stored = reserved.insert(Bus{.name = name, .kv_ll = kv});
            // The returned reference is read before the next insert, so the check does not depend
            // on it surviving a growth of the storage.
            EXPECT_EQ(stored.name, name);
            EXPECT_EQ(stored.kv_ll, kv);
        }
        ASSERT_EQ(reserved.size(), grown.size());
        for (std::size_t i = 0; i < grown.size(); ++i) {
            EXPECT_EQ(reserved[i].name, grown[i].name);
            EXPECT_EQ(reserved[i].kv_ll, grown[i].kv_ll);
            EXPECT_EQ(reserved.position(grown[i].name), i);
            // Compares addresses: look-up by name and by index must reach the same object, not
            // equal copies.
            EXPECT_EQ(&reserved.at(grown[i].name), &reserved[i]);
        }
        EXPECT_EQ(reserved.at("S").kv_ll, 15.0);
        EXPECT_EQ(reserved.position("n1"), 1U);
        EXPECT_FALSE(reserved.contains("n5"));
    }
}

TEST(FeederRecord, CopyIsIndependent) {
    Feeder fd{.source = "A"};
    fd.add_bus("A", 0.4);
    fd.add_bus("B", 0.4);
    fd.add_line(Line::from_sequence({.frm = "A", .to = "B", .length_km = 1.0, .r1 = 0.3, .x1 = 0.1, .c1_nf = 5.0}));
    fd.add_load(Load::balanced("B", 3.0, 1.0));
    fd.add_der(DER::create({.bus = "B", .s_kva = 5.0, .p_kw = 4.0}));
    Feeder copy = fd;
    // The edits target nested data (vectors, matrices, the optional shunt), where a shallow copy
    // would show up as a change in fd.
    copy.loads[0].s[0].second = 99.0;
    copy.ders[0].control.vv_curve[0].second = 0.9;
    copy.lines[0].z(0, 0) = 7.0;
    (*copy.lines[0].y)(1, 1) = 7.0;
    // Replaces B in the copy, and the look-up at the end confirms that the original's bus map
    // still holds 0.4.
    copy.add_bus("B", 11.0);
    EXPECT_EQ(fd.loads[0].s[0].second, std::complex<double>(1.0, 1.0 / 3.0));
    EXPECT_EQ(fd.ders[0].control.vv_curve[0].second, 0.44);
    EXPECT_NE(fd.lines[0].z(0, 0), std::complex<double>(7.0, 0.0));
    EXPECT_NE((*fd.lines[0].y)(1, 1), std::complex<double>(7.0, 0.0));
    EXPECT_EQ(fd.buses.at("B").kv_ll, 0.4);
}

}  // namespace
}  // namespace tarvolt::der
