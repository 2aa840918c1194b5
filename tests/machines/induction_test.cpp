/*
 * Checks the induction machine model from single settings up to its coupling with the load flow.
 * The first tests build a Machine on a lone element and compare its refusals, operating points,
 * short-circuit impedance and warning texts with reference figures. The later ones place a machine
 * at the end of a feeder and run solve_load_flow, which alternates an inner load flow with a new
 * evaluation of the machine at the resulting bus voltage until its powers settle. That inner solve
 * is passed in, so the tests can count its calls or script the voltages it leaves behind.
 */
#include "machines/induction.hpp"

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/errors.hpp"
#include "loadflow/load_flow.hpp"
#include "machines/machine_fixtures.hpp"

namespace tarvolt::machines::induction {
namespace {

using core::Value;
using namespace std::complex_literals;
using testing::feeder;
using testing::loneElement;
using testing::valueErrorOf;

// Besides serving as a bad setting, NaN marks a table cell with no reference value. Such cells
// must be tested with std::isnan before comparing, since a comparison with NaN fails.
const double NaN = std::numeric_limits<double>::quiet_NaN();
const double Inf = std::numeric_limits<double>::infinity();

// Reference values quoted to three or four significant digits: half a unit of the last one.
constexpr double QUOTED3 = 5e-4;

TEST(InductionMachine, RecognisesMachinesByKindAndWord) {
    struct Case { std::string_view type; Value derType; bool machine; };
    // The word is matched whatever its case but not trimmed, so " motor" is refused, and it counts
    // on a PQ bus only.
    for (const Case& c : {Case{"PQbus", "Motor", true}, Case{"PQbus", "IM", true}, Case{"PQbus", "INDUCTION", true},
                          Case{"PQbus", "motor", true}, Case{"PVbus", "motor", false},
                          Case{"SlackBus", "motor", false}, Case{"PQbus", {}, false}, Case{"PQbus", "dfig", false},
                          Case{"PQbus", " motor", false}, Case{"Impedance", "motor", false}}) {
        SCOPED_TRACE(std::string(c.type) + " " + core::valueText(c.derType));
        auto e = loneElement(c.type, {});
        // A row with an empty derType leaves the key out of the settings instead of storing an
        // empty value.
        if (!c.derType.isNone()) e.element().extra().set("derType", c.derType);
        EXPECT_EQ(is_machine(e.element()), c.machine);
    }
}

TEST(InductionMachine, SettingsFallBackOnTheirDefaults) {
    core::OrderedMap ex;
    ex.set("imXs", "not a number");
    ex.set("imXr", Value(Value::List{Value(1.0)}));
    ex.set("imRs", true);
    ex.set("imLoad", " 0.25 ");
    ex.set("imH", "");
    ex.set("imRr", 2);
    // f() alone is lenient: a word, a list, an empty text or a missing key silently gives the
    // default, while true reads as 1 and padded text as its number. The Machine constructor is
    // stricter and refuses words and lists, as the next test shows.
    EXPECT_EQ(f(ex, "imXm"), 3.0);
    EXPECT_EQ(f(ex, "imXs"), 0.08);
    EXPECT_EQ(f(ex, "imXr"), 0.08);
    EXPECT_EQ(f(ex, "imRs"), 1.0);
    EXPECT_EQ(f(ex, "imLoad"), 0.25);
    EXPECT_EQ(f(ex, "imH"), 0.5);
    EXPECT_EQ(f(ex, "imRr"), 2.0);
    EXPECT_EQ(f(ex, "imSn"), 0.0);
}

TEST(InductionMachine, RefusesMissingRatingsAndImpossibleSettings) {
    // M7 is built from the id 7 that loneElement gives, because its name is empty. The circuit
    // message below names no machine.
    const std::string noRating = "machine asynchrone M7 : puissance nominale imSn manquante";
    const std::string circuit = "machine asynchrone : Xm et Rr doivent être positifs";
    struct Case { std::string name; testing::Settings settings; std::string text; };
    // The expected text also fixes which check answers. A non-finite rating counts as missing, and
    // a NaN imXm or imRr fails the positivity check, whereas the other settings report a
    // non-finite value under their own key.
    const std::vector<Case> cases{
        {"no rating", {}, noRating},
        {"negative rating", {{"imSn", -2.0}}, noRating},
        {"text rating", {{"imSn", "big"}}, "machine asynchrone M7 : réglage imSn : nombre attendu, reçu 'big'"},
        {"NaN rating", {{"imSn", NaN}}, noRating},
        {"NaN rating as text", {{"imSn", "nan"}}, noRating},
        {"infinite rating", {{"imSn", Inf}}, noRating},
        {"no magnetising reactance", {{"imSn", 1.0}, {"imXm", 0.0}}, circuit},
        {"NaN magnetising reactance", {{"imSn", 1.0}, {"imXm", NaN}}, circuit},
        {"NaN rotor resistance", {{"imSn", 1.0}, {"imRr", NaN}}, circuit},
        {"infinite stator resistance", {{"imSn", 1.0}, {"imRs", Inf}},
         "machine asynchrone M7 : réglage imRs non fini (inf)"},
        {"NaN load torque", {{"imSn", 1.0}, {"imLoad", NaN}}, "machine asynchrone M7 : réglage imLoad non fini (nan)"},
        {"NaN exponent of a motor", {{"imSn", 1.0}, {"imLoadExp", NaN}},
         "machine asynchrone M7 : réglage imLoadExp non fini (nan)"},
        {"NaN inertia", {{"imSn", 1.0}, {"imH", -Inf}}, "machine asynchrone M7 : réglage imH non fini (-inf)"},
        // A word or a list was read as the default without a word.
        {"magnetising reactance as a word", {{"imSn", 1.0}, {"imXm", "trois"}},
         "machine asynchrone M7 : réglage imXm : nombre attendu, reçu 'trois'"},
        {"load torque as a list", {{"imSn", 1.0}, {"imLoad", Value(Value::List{Value(0.8)})}},
         "machine asynchrone M7 : réglage imLoad : nombre attendu, reçu [0.8]"},
        {"stator reactance with a decimal comma", {{"imSn", 1.0}, {"imXs", "0,08"}},
         "machine asynchrone M7 : réglage imXs : nombre attendu, reçu '0,08'"},
        // A resistance or a leakage reactance below 0, an inertia that is not positive, have no meaning.
        {"negative stator resistance", {{"imSn", 1.0}, {"imRs", -0.01}},
         "machine asynchrone M7 : réglage imRs : valeur -0.01 refusée : elle doit être positive ou nulle"},
        {"negative stator reactance", {{"imSn", 1.0}, {"imXs", -0.08}},
         "machine asynchrone M7 : réglage imXs : valeur -0.08 refusée : elle doit être positive ou nulle"},
        {"negative rotor reactance", {{"imSn", 1.0}, {"imXr", -0.5}},
         "machine asynchrone M7 : réglage imXr : valeur -0.5 refusée : elle doit être positive ou nulle"},
        {"no inertia", {{"imSn", 1.0}, {"imH", 0.0}},
         "machine asynchrone M7 : réglage imH : valeur 0.0 refusée : elle doit être strictement positive"},
        {"negative R/X", {{"imSn", 1.0}, {"imRX", -0.1}},
         "machine asynchrone M7 : réglage imRX : valeur -0.1 refusée : elle doit être positive ou nulle"},
        {"R/X as a word", {{"imSn", 1.0}, {"imRX", "high"}},
         "machine asynchrone M7 : réglage imRX : nombre attendu, reçu 'high'"},
        // What has a meaning is computed: an ideal winding, a generator, a falling load torque, the standard's
        // R/X for an empty one, a rating written as a number in text.
        {"kept", {{"imSn", " 2 "}, {"imRs", 0.0}, {"imXr", 0.0}, {"imLoad", -0.5}, {"imRX", ""}},
         "(no value error)"},
        {"negative exponent of a motor", {{"imSn", 1.0}, {"imLoadExp", -1.0}}, "(no value error)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto e = loneElement("PQbus", c.settings);
        e.element().extra().set("derType", "motor");
        // valueErrorOf returns "(no value error)" when nothing is thrown, so accepted and refused
        // settings share this one assertion.
        EXPECT_EQ(valueErrorOf([&] { (void)Machine(e.element()); }), c.text);
    }
    // A generator never reads its exponent.
    auto e = loneElement("PQbus", {{"imSn", 1.0}, {"imLoad", -0.5}, {"imLoadExp", NaN}});
    // The negative load makes this a generator, so the NaN exponent that a motor refuses passes
    // here and k() gives 0.
    EXPECT_EQ(Machine(e.element()).k(), 0.0);
    auto named = loneElement("PQbus", {});
    // A non-empty name takes the place of the M7 label in the messages.
    named.element().setName(Value("Pompe"));
    EXPECT_EQ(valueErrorOf([&] { (void)Machine(named.element()); }),
              "machine asynchrone Pompe : puissance nominale imSn manquante");
}

TEST(InductionMachine, LoadTorqueExponentOnlyForMotors) {
    struct Case { double load; double k; };
    // The exponent is kept for a strictly positive load only: a load of exactly 0 gives 0, like a
    // generator.
    for (const Case& c : {Case{-0.5, 0.0}, Case{0.0, 0.0}, Case{0.8, 3.0}}) {
        SCOPED_TRACE(c.load);
        auto e = loneElement("PQbus", {{"imSn", 1.0}, {"imLoad", c.load}, {"imLoadExp", 3.0}});
        EXPECT_EQ(Machine(e.element()).k(), c.k);
    }
}

TEST(InductionMachine, TagsBeforeAnyOperatingPoint) {
    auto e = loneElement("PQbus", {{"imSn", 1.0}});
    e.element().setPload(Value(2.5));
    e.element().setQload(Value(-1.0));
    const Machine m(e.element());
    const core::OrderedMap tags = m.tags(*e.net);
    std::vector<std::pair<std::string, double>> got;
    for (const auto& [key, value] : tags) got.emplace_back(key, value.asReal());
    // Comparing vectors of pairs checks the order of the tags as well as their values. Before any
    // solve the machine is shown at synchronous speed, slip 0 and speed 1, with the powers already
    // held by the element.
    EXPECT_EQ(got, (std::vector<std::pair<std::string, double>>{{"im-slip", 0.0}, {"im-speed", 1.0},
                                                                {"im-torque", 0.0}, {"im-current", 0.0},
                                                                {"im-stalled", 0.0}, {"im-p", 2.5},
                                                                {"im-q", -1.0}}));
}

TEST(InductionMachine, OperatingPoints) {
    struct Case {
        std::string name;
        double load;
        std::complex<double> v;
        double s;  // NaN: the generator's slip of minimum torque
        bool ok;
        double p, q, te, i;  // per MVA of rating
        double tolerance;
    };
    // The motor rows can be checked by hand. The load torque at slip 0.0248 is 0.8 × (1 − 0.0248)²
    // = 0.761, and the current at 1 pu is √(0.768² + 0.419²) = 0.875. The voltage 0.6 + 0.8i has
    // magnitude 1, so it must give the same figures: the angle plays no part.
    const std::vector<Case> cases{
        {"motor at 1 pu", 0.8, 1.0, 0.0248, true, 0.768, 0.419, 0.761, 0.875, QUOTED3},
        {"motor under a complex voltage", 0.8, 0.6 + 0.8i, 0.0248, true, 0.768, 0.419, 0.761, 0.875, QUOTED3},
        {"stalled motor at 0.4 pu", 0.8, 0.4, 1.0, false, 0.232, 0.955, NaN, NaN, QUOTED3},
        {"idle machine", 0.0, 1.0, 0.0, true, 0.00105, 0.3247, 0.0, NaN, 5e-5},
        {"generator", -0.5, 1.0, -0.0158, true, -0.496, 0.369, -0.5, NaN, QUOTED3},
        {"motor without voltage", 0.8, 0.0, 1.0, false, 0.0, 0.0, 0.0, 0.0, 0.0},
        {"generator without voltage", -0.5, 0.0, NaN, false, 0.0, 0.0, 0.0, 0.0, 0.0},
    };
    // Two ratings separate what scales from what doesn't: p and q are divided by the rating before
    // comparison, while slip, torque and current are already per unit and are compared as they
    // are.
    for (const double sn : {1.0, 4.0}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name + " on " + std::to_string(sn) + " MVA");
            auto e = loneElement("PQbus", {{"imSn", sn}, {"imLoad", c.load}});
            Machine m(e.element());
            const auto [p, q] = m.apply(*e.net, c.v);
            // Without voltage a generator is given the slip of minimum torque of its own circuit,
            // so the expected value is read from the machine rather than typed in the table.
            const double s = std::isnan(c.s) ? m.c().s_tmin() : c.s;
            // The rows without voltage are limiting cases set directly, so slip and powers must
            // match exactly. Elsewhere 5e-5 is half a unit of the fourth decimal of the quoted
            // slip.
            EXPECT_NEAR(m.s(), s, c.tolerance == 0.0 ? 0.0 : 5e-5);
            EXPECT_EQ(m.ok(), c.ok);
            EXPECT_NEAR(p / sn, c.p, c.tolerance);
            EXPECT_NEAR(q / sn, c.q, c.tolerance);
            if (!std::isnan(c.te)) {
                EXPECT_NEAR(m.te(), c.te, c.tolerance);
            }
            if (!std::isnan(c.i)) {
                EXPECT_NEAR(m.i(), c.i, c.tolerance);
            }
            // apply() both returns the powers and writes them to the element, and the two must be
            // identical.
            EXPECT_EQ(e.element().Pload(), p);
            EXPECT_EQ(e.element().Qload(), q);
            EXPECT_EQ(m.tags(*e.net).get("im-stalled").asReal(), c.ok ? 0.0 : 1.0);
        }
    }
}

// A machine searches its breakdown slip once and keeps it: every later operating point must carry the very
// bits of a fresh solve of its circuit, in whatever order the voltages come.
TEST(InductionMachine, RepeatedOperatingPointsKeepTheBitsOfAFreshSolve) {
    // One motor, one generator, and a motor whose load of 2.9 pu lies close to the breakdown
    // torque, about 2.83 pu at 1 pu for the default circuit.
    for (const double load : {0.8, -0.5, 2.9}) {
        SCOPED_TRACE(load);
        auto e = loneElement("PQbus", {{"imSn", 3.0}, {"imLoad", load}, {"imRr", 0.025}});
        Machine m(e.element());
        // The sequence drops to 0 and then recovers to 1.04, so anything wrongly kept from a
        // collapsed point would show in the last step. 0.6 + 0.8i repeats the magnitude of the
        // first voltage.
        for (const std::complex<double> v : {std::complex<double>(1.0), {0.93}, {0.6, 0.8}, {0.3}, {0.0}, {1.04}}) {
            SCOPED_TRACE(std::abs(v));
            // The reference is solved from the circuit itself, with the machine's own torque and
            // exponent, before operate() is called for this voltage.
            const circuits::SlipSolution fresh = m.c().solve_slip(v, m.t0(), m.k());
            const circuits::SteadyPoint point = m.c().steady(std::abs(v), fresh.s);
            const auto [p, q] = m.operate(v);
            EXPECT_EQ(m.s(), fresh.s);
            EXPECT_EQ(m.ok(), fresh.ok);
            // steady() works per unit, so the rating of 3 MVA is applied here. Exact equality
            // holds only if operate() does the same single multiplication.
            EXPECT_EQ(p, point.s.real() * 3.0);
            EXPECT_EQ(q, point.s.imag() * 3.0);
        }
    }
}

TEST(InductionMachine, ShortCircuitImpedanceFollowsTheLockedRotor) {
    struct Case { double sn; double ukv; Value rx; double r; double x; };
    // For 2 MVA at 6 kV the base impedance is 6² / 2 = 18 Ω, and 0.16281 × 18 = 2.931 Ω. With R/X
    // = 0.10, X = 2.931 / √1.01 = 2.916 Ω and R = 0.2916 Ω. Rows with NaN check only the ratio and
    // the magnitude.
    const std::vector<Case> cases{
        {0.5, 0.4, {}, 0.02017, 0.04803},   // low voltage: R/X 0.42
        {2.0, 6.0, {}, 0.2916, 2.9160},     // 1.7 MW high-voltage motor: R/X 0.10
        {1.0, 6.0, {}, 0.8694, 5.7962},     // 0.85 MW: R/X 0.15
        {0.5, 1.0, {}, NaN, NaN},           // 1 kV still counts as low voltage
        {2.0, 6.0, 0.3, NaN, NaN},          // a given R/X whatever the voltage
        {0.5, 0.4, " 0.3", NaN, NaN},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ukv);
        auto e = loneElement("PQbus", {{"imSn", c.sn}});
        if (!c.rx.isNone()) e.element().extra().set("imRX", c.rx);
        Machine m(e.element());
        const auto [r, x] = m.sc_impedance(c.ukv);
        if (!std::isnan(c.r)) {
            // The tolerance is absolute below 1 Ω and relative above it.
            EXPECT_NEAR(r, c.r, 5e-5 * std::max(1.0, c.r));
            EXPECT_NEAR(x, c.x, 5e-5 * std::max(1.0, c.x));
        }
        // The limits are inclusive: 1 kV is still low voltage, and 0.85 × rating is compared with
        // 1 MW, so 2 MVA gives 1.7 and ratio 0.10 while 1 MVA gives 0.85 and ratio 0.15. A given
        // imRX, even as padded text, overrides both.
        const double rx = c.rx.isNone() ? (c.ukv <= 1.0 ? 0.42 : (0.85 * c.sn >= 1.0 ? 0.10 : 0.15)) : 0.3;
        EXPECT_NEAR(r / x, rx, 1e-12);
        // The magnitude is the locked-rotor impedance of the default circuit on the machine's base.
        EXPECT_NEAR(std::hypot(r, x), 0.16281 * c.ukv * c.ukv / c.sn, 5e-6 * c.ukv * c.ukv / c.sn);
        // Independent of the operating point.
        (void)m.operate(0.9);
        // Exact equality, because the result must come from the circuit and the rating alone, not
        // from the slip that operate() has just left.
        EXPECT_EQ(m.sc_impedance(c.ukv), std::make_pair(r, x));
    }
    auto bad = loneElement("PQbus", {{"imSn", 1.0}, {"imRX", "high"}});
    EXPECT_EQ(valueErrorOf([&] { (void)Machine(bad.element()).sc_impedance(6.0); }),
              "machine asynchrone M7 : réglage imRX : nombre attendu, reçu 'high'");
    auto infinite = loneElement("PQbus", {{"imSn", 1.0}, {"imRX", Inf}});
    EXPECT_EQ(valueErrorOf([&] { (void)Machine(infinite.element()).sc_impedance(6.0); }),
              "machine asynchrone M7 : réglage imRX non fini (inf)");
    auto generator = loneElement("PQbus", {{"imSn", 1.0}, {"imLoad", -0.7}});
    auto motor = loneElement("PQbus", {{"imSn", 1.0}});
    // Neither the sign nor the size of the load enters the locked-rotor impedance, so a generator
    // and a motor of equal rating agree exactly.
    EXPECT_EQ(Machine(generator.element()).sc_impedance(6.0), Machine(motor.element()).sc_impedance(6.0));
}

TEST(InductionMachine, HugeLoadSettingsGiveFiniteOperatingPoints) {
    // The exponents are extreme enough that a speed below 1 raised to them underflows to 0 or
    // overflows to infinity. The solve must still return finite numbers.
    for (const auto& [load, exponent] : std::vector<std::pair<double, double>>{{1e300, 2.0}, {-1e300, 2.0},
                                                                               {0.8, 1e300}, {0.8, -1e300}}) {
        SCOPED_TRACE(load);
        auto e = loneElement("PQbus", {{"imSn", 1.0}, {"imLoad", load}, {"imLoadExp", exponent}});
        Machine m(e.element());
        const auto [p, q] = m.operate(1.0);
        EXPECT_TRUE(std::isfinite(p) && std::isfinite(q) && std::isfinite(m.s()) && std::isfinite(m.te()));
    }
}

TEST(InductionMachine, StallTexts) {
    auto e = loneElement("PQbus", {{"imSn", 1.0}, {"imLoad", 3.0}});
    const Machine motor(e.element());
    // The breakdown torque of the default circuit is 2.82820 pu at 1 pu and 0.81 times that at 0.9 pu.
    EXPECT_EQ(stall_text(motor, 1.0),
              "moteur M7 : décroché sous 1.000 pu (couple résistant 3.00 pu > couple maximal 2.83 pu) : rotor bloqué");
    EXPECT_EQ(stall_text(motor, 0.9),
              "moteur M7 : décroché sous 0.900 pu (couple résistant 3.00 pu > couple maximal 2.29 pu) : rotor bloqué");
    auto g = loneElement("PQbus", {{"imSn", 1.0}, {"imLoad", -3.5}});
    EXPECT_EQ(stall_text(Machine(g.element()), 0.95),
              "génératrice asynchrone M7 : couple moteur supérieur au couple maximal sous 0.950 pu (emballement)");
}

TEST(InductionMachine, NormalizeSetsTheOnePerUnitPoint) {
    // A constant torque of 3 pu is above the breakdown torque of 2.83 pu.
    auto c = feeder(0.0, 0.1, "PQbus", {{"derType", "motor"}, {"imSn", 10.0}, {"imLoad", 3.0}, {"imLoadExp", 0.0}});
    // normalize works on the whole network and leaves the machine's powers at 1 pu on its element.
    // The machine built next serves only as an independent reference.
    normalize(*c.net);
    Machine at1(c.element());
    const auto [p, q] = at1.operate(1.0);
    EXPECT_EQ(c.element().Pload(), p);
    EXPECT_EQ(c.element().Qload(), q);
    // Comparing the whole list also proves that no other warning was added.
    EXPECT_EQ(c.net->warnings(), std::vector<std::string>{stall_text(at1, 1.0)});
}

// ---- the load-flow layer ------------------------------------------------------------------------------

loadflow::InnerLoadFlow countingSolve(int& calls) {
    // The counter is captured by reference, so it must outlive the returned function.
    return [&calls](network::Network& net, loadflow::LoadFlowSolver solver, double precision) {
        ++calls;
        (void)solver(net, precision);
        // The offset of 40 sets the result apart from the bare count, so a test can tell that
        // solve_load_flow hands back what the last inner call returned.
        return 40 + calls;
    };
}

// The two-bus case: slack 1.0 pu, j0.1 pu, a default motor of 10 MVA and no other load. The coupled equations
// (load flow and slip balance) solved together by a general nonlinear solver give these values.
TEST(InductionLayer, TwoBusFixedPoint) {
    auto c = feeder(0.0, 0.1, "PQbus", {{"derType", "motor"}, {"imSn", 10.0}});
    int calls = 0;
    const int res = solve_load_flow(*c.net, &loadflow::newtonRaphson, 1e-6, countingSolve(calls));
    EXPECT_EQ(res, 40 + calls);
    EXPECT_TRUE(c.net->warnings().empty());
    const core::OrderedMap& tags = *c.tags();
    // The layer stops when no power moves by 1e-7 of 10 MVA; the load flow meets 1e-6 pu of 100 MVA.
    EXPECT_NEAR(c.element().V() / 10.0, 0.9957798, 2e-7);
    EXPECT_NEAR(tags.get("im-slip").asReal(), 0.02505761, 5e-8);
    EXPECT_NEAR(tags.get("im-p").asReal(), 7.681163, 2e-6);
    EXPECT_NEAR(tags.get("im-q").asReal(), 4.172798, 2e-6);
    EXPECT_NEAR(tags.get("im-speed").asReal(), 1.0 - 0.02505761, 5e-8);
    // Lossless line: V^4 + (2QX - 1) V^2 + X^2 (P^2 + Q^2) = 0 on the 100 MVA base, the larger root.
    const double p = tags.get("im-p").asReal() / 100.0;
    const double q = tags.get("im-q").asReal() / 100.0;
    // With the expected powers, b = 2 × 0.04173 × 0.1 − 1 = −0.99165, which gives V² = 0.99158 and
    // V = 0.99578 pu. The larger root is the normal high-voltage solution; the smaller one is the
    // collapsed state.
    const double b = 2 * q * 0.1 - 1.0;
    const double v2 = (-b + std::sqrt(b * b - 4 * 0.01 * (p * p + q * q))) / 2;
    EXPECT_NEAR(std::sqrt(v2), c.element().V() / 10.0, 1e-6);
    // Over 2 shows that the powers really were corrected between solves, and under 10 that they
    // settle long before the limit of 40 passes.
    EXPECT_GT(calls, 2);
    EXPECT_LT(calls, 10);
}

// Active power is conserved: the slack delivers the machine's power and the line's I^2 R.
TEST(InductionLayer, SlackPowerIsMachinePowerPlusLosses) {
    // A motor and a generator: the flow in the line reverses, but the losses stay positive and the
    // same balance must hold.
    for (const double load : {0.8, -0.6}) {
        SCOPED_TRACE(load);
        auto c = feeder(0.02, 0.1, "PQbus", {{"derType", "im"}, {"imSn", 10.0}, {"imLoad", load}});
        int calls = 0;
        (void)solve_load_flow(*c.net, &loadflow::newtonRaphson, 1e-8, countingSolve(calls));
        const network::Dipole& slack = c.net->dipole(c.slack);
        const std::complex<double> v1 = std::polar(slack.V() / 10.0, slack.phase());
        const std::complex<double> v2 = std::polar(c.element().V() / 10.0, c.element().phase());
        const std::complex<double> current = (v1 - v2) / std::complex<double>(0.02, 0.1);
        // Per-unit I²R times the 100 MVA base gives MW, the unit of Pgen and Pload.
        const double losses = std::norm(current) * 0.02 * 100.0;
        // Load-flow precision 1e-8 pu of 100 MVA, and the last evaluation moved by under 1e-7 of 10 MVA.
        EXPECT_NEAR(slack.Pgen(), c.element().Pload() + losses, 2e-6);
        // Without this check, a case with no current in the line would meet the balance trivially.
        EXPECT_GT(losses, 0.0);
    }
}

TEST(InductionLayer, WithoutMachinesTheInnerRunsOnce) {
    auto c = feeder(0.0, 0.1, "PQbus", {});
    c.element().setPload(Value(5.0));
    int calls = 0;
    EXPECT_EQ(solve_load_flow(*c.net, &loadflow::newtonRaphson, 1e-6, countingSolve(calls)), 41);
    EXPECT_EQ(calls, 1);
    // With no machine, the layer must not even create an empty set of result tags.
    EXPECT_FALSE(c.tags().has_value());
    EXPECT_TRUE(c.net->warnings().empty());
}

// An inner load flow of our own making: it writes the voltage it is told and reports convergence as told.
struct ScriptedInner {
    std::function<double(int)> kv;  // bus voltage at call n (1-based)
    bool converges = true;
    int calls = 0;
    network::DipoleIndex bus{};
    loadflow::InnerLoadFlow inner() {
        // The function captures this, so the script must outlive it. The solver is ignored: the
        // voltage does not react to the machine's power, which lets a test choose exactly when the
        // iteration settles.
        return [this](network::Network& net, loadflow::LoadFlowSolver, double) {
            ++calls;
            // The value is in kV, so on the 10 kV base 9.5 stands for 0.95 pu.
            net.dipole(bus).setV(Value(kv(calls)));
            net.setConverged(converges);
            return calls;
        };
    }
};

TEST(InductionLayer, PassCountAndSettling) {
    auto c = feeder(0.0, 0.1, "PQbus", {{"derType", "motor"}, {"imSn", 10.0}});
    // One tag foreign to the machine and one stale machine tag: the first must survive in its
    // place, the second must be overwritten.
    c.element().out_tags().set("other", 1.0);
    c.element().out_tags().set("im-slip", 9.0);
    // Voltages that stop moving from the third call on: the third evaluation repeats the second, so the layer
    // stops after three inner calls.
    ScriptedInner script{.kv = [](int n) { return n == 1 ? 9.5 : 9.8; }, .bus = c.bus};
    EXPECT_EQ(solve_load_flow(*c.net, &loadflow::newtonRaphson, 1e-6, script.inner()), 3);
    EXPECT_EQ(script.calls, 3);
    const core::OrderedMap& tags = *c.tags();
    EXPECT_EQ(tags.begin()->first, "other");
    EXPECT_NE(tags.get("im-slip").asReal(), 9.0);
    EXPECT_TRUE(c.net->warnings().empty());

    auto swinging = feeder(0.0, 0.1, "PQbus", {{"derType", "motor"}, {"imSn", 10.0}});
    // The voltage alternates between 0.9 and 1.0 pu, so successive powers never agree and the pass
    // limit of 40 ends the loop. The tags are still written, with one warning.
    ScriptedInner swing{.kv = [](int n) { return n % 2 == 0 ? 10.0 : 9.0; }, .bus = swinging.bus};
    EXPECT_EQ(solve_load_flow(*swinging.net, &loadflow::newtonRaphson, 1e-6, swing.inner()), 40);
    EXPECT_EQ(swing.calls, 40);
    EXPECT_EQ(swinging.net->warnings(),
              std::vector<std::string>{"machines asynchrones : itérations tension – glissement non convergées"});
    EXPECT_TRUE(swinging.tags().has_value());
}

TEST(InductionLayer, WarnsOnceWhenTheLoadFlowFails) {
    auto c = feeder(0.0, 0.1, "PQbus", {{"derType", "motor"}, {"imSn", 10.0}});
    // This second machine is connected to nothing. Its constant torque of 3 pu exceeds the
    // breakdown torque at 1 pu, so it is stalled before any load flow runs.
    const network::DipoleIndex stalled = network::addPQbus(*c.net, {}, {}, {}, Value("Broyeur"));
    testing::setExtra(c.net->dipole(stalled),
                      {{"derType", "motor"}, {"imSn", 2.0}, {"imLoad", 3.0}, {"imLoadExp", 0.0}});
    ScriptedInner failing{.kv = [](int) { return 0.0; }, .converges = false, .bus = c.bus};
    EXPECT_EQ(solve_load_flow(*c.net, &loadflow::newtonRaphson, 1e-6, failing.inner()), 1);
    // A failed inner solve ends the iteration at once, and the 0 kV it left is not used to
    // evaluate the machines.
    EXPECT_EQ(failing.calls, 1);
    Machine at1(c.element());
    const auto [p, q] = at1.operate(1.0);
    // Both texts refer to 1 pu, the point at which the powers were set before the failed solve. A
    // machine that holds there is reported with its powers, and a stalled one with its stall text
    // and a closing remark, in the order of the elements.
    EXPECT_EQ(c.net->warnings(),
              (std::vector<std::string>{
                  fmt::format("machine asynchrone machine : load flow non convergé avec {:.3f} MW, {:.3f} Mvar (point "
                              "de fonctionnement sous 1.000 pu) : réseau trop faible pour la machine, effondrement de "
                              "tension ou décrochage probable",
                              p, q),
                  "moteur Broyeur : décroché sous 1.000 pu (couple résistant 3.00 pu > couple maximal 2.83 pu) : "
                  "rotor bloqué ; le load flow ne converge plus (tension effondrée)"}));
    // After a failure no tags are written, since there is no solved operating point to show.
    EXPECT_FALSE(c.tags().has_value());
}

TEST(InductionLayer, StalledMachineWarnsAndIsTagged) {
    // 0.5 pu at the machine: a constant-torque load of 0.8 pu is above 0.25 times the breakdown torque.
    auto c = feeder(0.0, 0.1, "PQbus", {{"derType", "motor"}, {"imSn", 10.0}, {"imLoadExp", 0.0}});
    ScriptedInner weak{.kv = [](int) { return 5.0; }, .bus = c.bus};
    (void)solve_load_flow(*c.net, &loadflow::newtonRaphson, 1e-6, weak.inner());
    // The first pass moves the powers from their 1 pu values to those at 0.5 pu, and the second
    // repeats them, which ends the loop.
    EXPECT_EQ(weak.calls, 2);
    EXPECT_EQ(c.net->warnings(),
              std::vector<std::string>{
                  "moteur machine : décroché sous 0.500 pu (couple résistant 0.80 pu > couple maximal 0.71 pu) : "
                  "rotor bloqué"});
    EXPECT_EQ(c.tags()->get("im-stalled").asReal(), 1.0);
    // A stalled motor is held at slip 1, the locked rotor.
    EXPECT_EQ(c.tags()->get("im-slip").asReal(), 1.0);
}

TEST(InductionLayer, WithoutBaseVoltageEveryMachineSitsAtOnePerUnit) {
    auto c = feeder(0.0, 0.1, "PQbus", {{"derType", "motor"}, {"imSn", 10.0}});
    c.net->setUbase(0.0);
    ScriptedInner script{.kv = [](int) { return 3.0; }, .bus = c.bus};
    (void)solve_load_flow(*c.net, &loadflow::newtonRaphson, 1e-6, script.inner());
    // The 3 kV cannot be turned into per unit, so the machine is evaluated at 1 pu again. Its
    // powers equal the starting ones, and a single pass is enough.
    EXPECT_EQ(script.calls, 1);
    Machine at1(c.element());
    EXPECT_EQ(c.element().Pload(), at1.operate(1.0).first);
}

}  // namespace
}  // namespace tarvolt::machines::induction
