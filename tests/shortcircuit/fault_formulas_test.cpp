#include "shortcircuit/fault_formulas.hpp"

#include <cmath>
#include <complex>
#include <limits>

#include <gtest/gtest.h>

#include "core/errors.hpp"

namespace tarvolt::shortcircuit {
namespace {

using Complex = std::complex<double>;
using core::Value;
const double INF = std::numeric_limits<double>::infinity();

TEST(VoltageFactor, LowVoltageLimitToleranceAndMinimum) {
    struct Case {
        double Un;
        const char* icc;
        double tolerance;
        double c;
    };
    for (const Case& k : {Case{1000.0, "max", 0.06, 1.05}, Case{1000.1, "max", 0.06, 1.10},
                          Case{400.0, "max", 0.08, 1.10}, Case{400.0, "MIN", 0.1, 0.95}, Case{400.0, "min", 0.0, 0.95},
                          Case{20000.0, "min", 0.1, 1.0}, Case{20000.0, "anything", 0.0, 1.10}}) {
        SCOPED_TRACE(::testing::Message() << k.Un << " " << k.icc << " " << k.tolerance);
        EXPECT_EQ(voltage_factor(k.Un, k.icc, k.tolerance), k.c);
    }
}

TEST(FarFromGenerators, KeywordsAnywhereAfterUnicodeLowerCase) {
    struct Case {
        Value location;
        bool far;
    };
    // "WOƊƊI" lower-cases to "woɗɗi" only with the full Unicode mapping; "FARM" holds "far".
    for (const Case& k : {Case{Value(), false}, Case{Value(""), false}, Case{Value(3.0), false},
                          Case{Value(true), false}, Case{Value("FAR away"), true}, Case{Value("farm"), true},
                          Case{Value("éloigné"), true}, Case{Value("WO\xC6\x8A\xC6\x8AI"), true},
                          Case{Value("woddi"), true}, Case{Value("near"), false}, Case{Value("proche"), false}}) {
        SCOPED_TRACE(core::valueText(k.location));
        EXPECT_EQ(far_from_generators(k.location), k.far);
    }
}

TEST(UnicodeLower, HookedDAndDottedCapitalI) {
    EXPECT_EQ(unicode_lower("\xC6\x8A"), "\xC9\x97");   // Ɗ → ɗ
    EXPECT_EQ(unicode_lower("\xC4\xB0"), "i\xCC\x87");  // İ → i + combining dot above
    EXPECT_EQ(unicode_lower("ABC"), "abc");
}

TEST(Kappa, PublishedValuesAndLimits) {
    struct Case {
        Complex Z;
        double kappa;
    };
    // κ = 1.02 + 0.98·e^(−3R/X): R/X 0.1 gives 1.02 + 0.98·e^−0.3 = 1.7460018563…, R/X 1 gives 1.0687913270…
    for (const Case& k :
         {Case{{0.1, 1.0}, 1.7460018563}, Case{{1.0, 1.0}, 1.0687913270}, Case{{0.0, 1.0}, 2.0}, Case{{0.0, 0.0}, 2.0},
          Case{{5.0, 0.0}, 1.02}, Case{{INF, 0.0}, 2.0}, Case{{-0.1, 1.0}, 2.0}}) {
        SCOPED_TRACE(::testing::Message() << k.Z);
        EXPECT_NEAR(kappa(k.Z), k.kappa, 1e-10);  // the published figures carry ten decimals
    }
    EXPECT_NEAR(kappa({1.3, 3.4}), 1.331218036, 1e-9);
}

TEST(Kappa, OverflowingExponentialIsAServerError) {
    try {
        (void)kappa({-300.0, 1.0});
        FAIL();
    } catch (const core::ServerError& e) {
        EXPECT_EQ(std::string(e.what()),
                  "court-circuit : facteur de crête incalculable (R/X = -300.0 : résistance négative)");
    }
}

// The check network: E = 1.1·20 kV/√3, Z1 = Z2 = 1.3 + j3.4 Ω, Z0 = 3.3 + j11 Ω; the currents by hand.
TEST(SequenceFaultCurrents, HandCalculatedCurrentsOfEveryType) {
    const double E = 1.1 * 20000.0 / std::sqrt(3.0);
    const Complex Z1{1.3, 3.4};
    const Complex Z0{3.3, 11.0};
    struct Case {
        FaultType type;
        double Ik;
    };
    for (const Case& k : {Case{FaultType::ThreePhase, 3489.426977}, Case{FaultType::TwoPhaseIsolated, 3021.932407},
                          Case{FaultType::TwoPhaseToGround, 3149.683105}, Case{FaultType::OnePhase, 2032.020090}}) {
        SCOPED_TRACE(std::string(fault_code(k.type)));
        const SequenceCurrents s = sequence_fault_currents(k.type, E, Z1, Z1, Z0);
        const auto abc = phases(s.I0, s.I1, s.I2);
        const double Ik = std::max({std::abs(abc[0]), std::abs(abc[1]), std::abs(abc[2])});
        EXPECT_NEAR(Ik, k.Ik, 1e-6);  // the hand figures carry six decimals
    }
    const SequenceCurrents g = sequence_fault_currents(FaultType::TwoPhaseToGround, E, Z1, Z1, Z0);
    EXPECT_NEAR(std::abs(3.0 * g.I0), 1432.513101, 1e-6);
    // Kirchhoff at the fault: the three sequence currents of a two-phase-to-earth fault sum to zero.
    EXPECT_LT(std::abs(g.I0 + g.I1 + g.I2), 1e-9 * std::abs(g.I1));
}

TEST(SequenceFaultCurrents, NoZeroSequencePath) {
    const Complex E{10.0, 0.0};
    const Complex Z1{1.0, 2.0};
    for (const std::optional<Complex> Z0 : {std::optional<Complex>(), std::optional<Complex>(Complex(INF, 0.0))}) {
        const SequenceCurrents one = sequence_fault_currents(FaultType::OnePhase, E, Z1, Z1, Z0);
        EXPECT_EQ(one.I0, Complex{});
        EXPECT_EQ(one.I1, Complex{});
        const SequenceCurrents g = sequence_fault_currents(FaultType::TwoPhaseToGround, E, Z1, Z1, Z0);
        const SequenceCurrents iso = sequence_fault_currents(FaultType::TwoPhaseIsolated, E, Z1, Z1, Z0);
        EXPECT_EQ(g.I1, iso.I1);
        EXPECT_EQ(g.I2, iso.I2);
    }
    // Z2 = −Z0 leaves the three-phase current.
    const SequenceCurrents g = sequence_fault_currents(FaultType::TwoPhaseToGround, E, Z1, Complex{}, Complex{});
    EXPECT_EQ(g.I1, E / Z1);
    EXPECT_EQ(g.I0, Complex{});
}

// A negative-sequence network that offers the fault no path (an infinite Xi): the two faulted phases return
// through the earth alone, Z2 ∥ Z0 = Z0, so I1 = E / (Z1 + Z0) = 10 / (4 + 6j) = (40 − 60j) / 52 and I0 = −I1;
// the faults that need a negative-sequence current draw none.
TEST(SequenceFaultCurrents, NoNegativeSequencePath) {
    const Complex E{10.0, 0.0};
    const Complex Z1{1.0, 2.0};
    const Complex Z2{0.0, INF};
    const Complex Z0{3.0, 4.0};
    const SequenceCurrents g = sequence_fault_currents(FaultType::TwoPhaseToGround, E, Z1, Z2, Z0);
    EXPECT_NEAR(g.I1.real(), 40.0 / 52.0, 1e-15);  // one division's rounding
    EXPECT_NEAR(g.I1.imag(), -60.0 / 52.0, 1e-15);
    EXPECT_EQ(g.I0, -g.I1);
    EXPECT_EQ(g.I2, Complex{});
    EXPECT_EQ(phases(g.I0, g.I1, g.I2)[0], Complex{});  // the sound phase carries nothing
    for (const FaultType type : {FaultType::TwoPhaseIsolated, FaultType::OnePhase}) {
        SCOPED_TRACE(std::string(fault_code(type)));
        const SequenceCurrents s = sequence_fault_currents(type, E, Z1, Z2, Z0);
        EXPECT_EQ(std::abs(s.I1), 0.0);
        EXPECT_EQ(std::abs(s.I2), 0.0);
    }
}

TEST(SequenceFaultCurrents, ZeroDenominatorAndUnknownCode) {
    try {
        (void)sequence_fault_currents(FaultType::TwoPhaseIsolated, 1.0, Complex(1.0, 1.0), Complex(-1.0, -1.0),
                                      std::nullopt);
        FAIL();
    } catch (const core::ServerError& e) {
        EXPECT_EQ(std::string(e.what()), "court-circuit : division par zéro (Z1 + Z2 nul)");
    }
    try {
        (void)sequence_fault_currents("3PH", 1.0, 1.0, 1.0, std::nullopt);
        FAIL();
    } catch (const core::ShortCircuitError& e) {
        EXPECT_EQ(std::string(e.what()),
                  "type de défaut inconnu \"3PH\" (attendu : 3ph, 2ph_isolated, 2ph_to_ground, 1ph)");
    }
}

TEST(Phases, SymmetricalComponentsToPhases) {
    const Complex I{3.0, -4.0};
    const auto zero = phases(I, I, I);
    EXPECT_EQ(zero[0], 3.0 * I);
    EXPECT_LT(std::abs(zero[1]), 1e-14);  // 1 + a + a² is zero only to rounding
    const auto twoPhase = phases(0.0, I, -I);
    EXPECT_EQ(twoPhase[0], Complex{});
    EXPECT_LT(std::abs(twoPhase[1] + twoPhase[2]), 1e-14);
    // A positive sequence alone: phase b lags a by 120°.
    const auto positive = phases(0.0, 1.0, 0.0);
    EXPECT_NEAR(std::arg(positive[1]), -2.0 * std::acos(-1.0) / 3.0, 1e-15);
}

}  // namespace
}  // namespace tarvolt::shortcircuit
