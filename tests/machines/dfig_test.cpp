/*
 * Checks the DFIG generator model and the load-flow hooks built on it against quoted values, exact
 * messages and results worked out a second way. Tests get a one-element network from the fixtures,
 * mark the element as a DFIG, set its powers, then build a Dfig from it or pass the element or its
 * network to a hook. The model tests run from settings through rating and slip to operating point,
 * reactive range and output tags, mostly on a machine rated 1. The hook tests use a rating of 5,
 * so per-unit results reappear there multiplied by five. The convergence flag must be set before
 * annotate runs, since it decides whether warnings are added.
 */
#include "machines/dfig.hpp"

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <boost/math/tools/toms748_solve.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/errors.hpp"
#include "machines/machine_fixtures.hpp"

namespace tarvolt::machines::dfig {
namespace {

using core::Value;
using testing::loneElement;
using testing::valueErrorOf;
using testing::Settings;

// NaN equals nothing, itself included, so code that uses it as a marker has to ask std::isnan.
const double NaN = std::numeric_limits<double>::quiet_NaN();
const double Inf = std::numeric_limits<double>::infinity();

// Reference values are quoted to six significant digits: half a unit of the last one.
void expectQuoted(double got, double quoted) { EXPECT_NEAR(got, quoted, 5e-6 * std::max(1.0, std::abs(quoted))); }

// Builds a network holding one element marked as a DFIG. The settings come by value because
// derType is appended to them. The powers are set on the finished element, in the network's units
// rather than per unit. Callers keep the returned fixture in a variable for as long as they use
// its element or net.
testing::LoneElement dfigOn(std::string_view type, Settings settings, double pgen = 0.0, double qgen = 0.0) {
    settings.emplace_back("derType", "dfig");
    auto e = loneElement(type, settings);
    e.element().setPgen(Value(pgen));
    e.element().setQgen(Value(qgen));
    return e;
}

// Rated 1.0, so a power has the same number per unit and in network units. Its other settings stay
// at their defaults, which the quoted figures of several tests depend on: a changed default shows
// up there.
Dfig defaultMachine() {
    // Static, so the element exists for the rest of the program and the returned Dfig stays usable
    // whether or not it refers back to it.
    static auto e = dfigOn("PVbus", {{"dfSn", 1.0}});
    return Dfig(e.element());
}

// Two conditions must hold together: a generator bus type and the word itself. Letter case is
// ignored but blanks are not trimmed, so " dfig" is no match, and an Impedance carrying the right
// word is none either.
TEST(DfigModel, RecognisesGeneratorsByKindAndWord) {
    struct Case { std::string_view type; Value derType; bool dfig; };
    for (const Case& c : {Case{"SlackBus", "DFIG", true}, Case{"PVbus", "dfig", true}, Case{"PQbus", "Dfig", true},
                          Case{"PQbus", " dfig", false}, Case{"Impedance", "dfig", false}, Case{"PVbus", {}, false},
                          Case{"PQbus", "motor", false}}) {
        SCOPED_TRACE(std::string(c.type) + " " + core::valueText(c.derType));
        auto e = loneElement(c.type, {});
        // A None case leaves the key out altogether, so it covers an element that has no derType
        // rather than one that stores an empty value.
        if (!c.derType.isNone()) e.element().extra().set("derType", c.derType);
        EXPECT_EQ(is_dfig(e.element()), c.dfig);
    }
}

// Blank text, a word and a list give way to the default, while padded digits and a boolean count
// as numbers. This leniency holds for the reader alone: building a machine with a word or a list
// as a setting is refused in a later test.
TEST(DfigModel, SettingsReaderFallsBackInOrder) {
    core::OrderedMap ex;
    ex.set("dfRs", "");
    ex.set("dfXs", "x");
    ex.set("dfXm", " 4 ");
    ex.set("dfWn", true);
    ex.set("dfSmin", Value(Value::List{}));
    EXPECT_EQ(f(ex, "dfRs"), 0.006);
    // A default passed by the caller wins over the built-in 0.006.
    EXPECT_EQ(f(ex, "dfRs", 1.5), 1.5);
    EXPECT_EQ(f(ex, "dfXs"), 0.12);
    EXPECT_EQ(f(ex, "dfXm"), 4.0);
    // 1.0 proves that true was read as a number: the default speed is 1.2, as the slip of -0.2 at
    // rated power shows.
    EXPECT_EQ(f(ex, "dfWn"), 1.0);
    EXPECT_EQ(f(ex, "dfSmin"), -0.3);
    // An absent rating reads as 0.0, not as an error; refusing it is left to the construction of
    // the machine.
    EXPECT_EQ(f(ex, "dfSn"), 0.0);
    EXPECT_EQ(f(ex, "dfIsc"), 5.0);
}

// The sources are tried in order: dfSn, then Sn, then the magnitude of the generated power divided
// by 0.9. So -4.5 gives 4.5 / 0.9 = 5.0. An empty dfSn passes on to Sn, but a negative one skips
// Sn as well: with Sn 7.0 and a power of 9.0 the rating is 9.0 / 0.9 = 10.0, not 7.0.
TEST(DfigModel, RatingFromTheSettingsOrThePower) {
    struct Case { std::string name; Settings settings; double pgen; double sn; };
    const std::vector<Case> cases{
        {"dfSn", {{"dfSn", 5.0}, {"Sn", 7.0}}, 0.0, 5.0},
        {"Sn when dfSn gives nothing", {{"dfSn", ""}, {"Sn", 7.0}}, 0.0, 7.0},
        {"from the generated power", {}, -4.5, 5.0},
        {"a negative dfSn lets the power decide", {{"dfSn", -3.0}, {"Sn", 7.0}}, 9.0, 10.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto e = dfigOn("PVbus", c.settings, c.pgen);
        EXPECT_DOUBLE_EQ(Dfig(e.element()).sn(), c.sn);
    }
}

// Construction is where bad settings are stopped, so later calculations need not meet them. The
// messages are compared whole, which makes the setting's name, the printed number and the wording
// part of what must be kept.
TEST(DfigModel, RefusesMissingRatingsAndImpossibleSettings) {
    // Shared by the rating cases. A NaN or infinite rating counts as missing, and a NaN dfSn does
    // not fall back to the power even when that is 4.0.
    const std::string noRating = "DFIG DFIG7 : puissance nominale dfSn manquante";
    const std::string noXm = "DFIG DFIG7 : réactance magnétisante dfXm nulle";
    struct Case { std::string name; Settings settings; double pgen; std::string text; };
    // Cases about settings other than the rating give dfSn 2.0, so a missing rating cannot be what
    // refuses them. The text "(no value error)" is what the helper returns when construction
    // succeeds.
    const std::vector<Case> cases{
        {"nothing", {}, 0.0, noRating},
        {"negative dfSn and no power", {{"dfSn", -2.0}}, 0.0, noRating},
        {"NaN dfSn", {{"dfSn", NaN}}, 4.0, noRating},
        {"NaN dfSn given as text", {{"dfSn", "nan"}}, 0.0, noRating},
        {"infinite Sn", {{"Sn", Inf}}, 0.0, noRating},
        {"infinite power", {}, Inf, noRating},
        {"no magnetising reactance", {{"dfSn", 2.0}, {"dfXm", 0.0}}, 0.0, noXm},
        {"NaN magnetising reactance", {{"dfSn", 2.0}, {"dfXm", NaN}}, 0.0, noXm},
        {"infinite stator resistance", {{"dfSn", 2.0}, {"dfRs", Inf}}, 0.0, "DFIG DFIG7 : réglage dfRs non fini (inf)"},
        {"NaN converter power", {{"dfSn", 2.0}, {"dfQgsc", NaN}}, 0.0, "DFIG DFIG7 : réglage dfQgsc non fini (nan)"},
        {"NaN imposed slip", {{"dfSn", 2.0}, {"dfSlip", NaN}}, 0.0, "DFIG DFIG7 : réglage dfSlip non fini (nan)"},
        // A word or a list was read as the default, or as a slip of 0 for dfSlip, without a word.
        {"rating as a word", {{"dfSn", "big"}, {"Sn", 7.0}}, 0.0,
         "DFIG DFIG7 : réglage dfSn : nombre attendu, reçu 'big'"},
        {"Sn as a list", {{"Sn", Value(Value::List{Value(7.0)})}}, 0.0,
         "DFIG DFIG7 : réglage Sn : nombre attendu, reçu [7.0]"},
        {"imposed slip as a word", {{"dfSn", 2.0}, {"dfSlip", "abc"}}, 0.0,
         "DFIG DFIG7 : réglage dfSlip : nombre attendu, reçu 'abc'"},
        {"magnetising reactance with a decimal comma", {{"dfSn", 2.0}, {"dfXm", "3,5"}}, 0.0,
         "DFIG DFIG7 : réglage dfXm : nombre attendu, reçu '3,5'"},
        // Resistances, reactances, limits, ratings and R/X below 0, a speed that is not positive: no meaning.
        {"negative stator resistance", {{"dfSn", 2.0}, {"dfRs", -0.006}}, 0.0,
         "DFIG DFIG7 : réglage dfRs : valeur -0.006 refusée : elle doit être positive ou nulle"},
        {"negative rotor reactance", {{"dfSn", 2.0}, {"dfXr", -0.15}}, 0.0,
         "DFIG DFIG7 : réglage dfXr : valeur -0.15 refusée : elle doit être positive ou nulle"},
        {"negative rotor current limit", {{"dfSn", 2.0}, {"dfIrmax", -1.1}}, 0.0,
         "DFIG DFIG7 : réglage dfIrmax : valeur -1.1 refusée : elle doit être positive ou nulle"},
        {"negative stator current limit", {{"dfSn", 2.0}, {"dfIsmax", -1.0}}, 0.0,
         "DFIG DFIG7 : réglage dfIsmax : valeur -1.0 refusée : elle doit être positive ou nulle"},
        {"negative rotor voltage limit", {{"dfSn", 2.0}, {"dfVrmax", -0.4}}, 0.0,
         "DFIG DFIG7 : réglage dfVrmax : valeur -0.4 refusée : elle doit être positive ou nulle"},
        {"negative converter rating", {{"dfSn", 2.0}, {"dfSgsc", -0.3}}, 0.0,
         "DFIG DFIG7 : réglage dfSgsc : valeur -0.3 refusée : elle doit être positive ou nulle"},
        {"negative converter current limit", {{"dfSn", 2.0}, {"dfImax", -1.1}}, 0.0,
         "DFIG DFIG7 : réglage dfImax : valeur -1.1 refusée : elle doit être positive ou nulle"},
        {"negative crowbar R/X", {{"dfSn", 2.0}, {"dfRX", -0.1}}, 0.0,
         "DFIG DFIG7 : réglage dfRX : valeur -0.1 refusée : elle doit être positive ou nulle"},
        {"no speed at rated power", {{"dfSn", 2.0}, {"dfWn", 0.0}}, 0.0,
         "DFIG DFIG7 : réglage dfWn : valeur 0.0 refusée : elle doit être strictement positive"},
        // Slips and the converter's reactive power of either sign, zero limits (no feasible point), a crowbar
        // current of 0 or less (its floor), an empty setting: computed.
        {"kept",
         {{"dfSn", 2.0}, {"dfSmin", 0.1}, {"dfSmax", 0.1}, {"dfSlip", -0.05}, {"dfQgsc", -1.0}, {"dfIrmax", 0.0},
          {"dfIsc", -1.0}, {"dfRs", ""}, {"dfRr", 0.0}},
         0.0, "(no value error)"},
        {"kept, slips below 0", {{"dfSn", 2.0}, {"dfSmin", -0.2}, {"dfSmax", -0.1}}, 0.0, "(no value error)"},
        // A slip range whose ends are crossed holds no speed.
        {"slip range crossed", {{"dfSn", 2.0}, {"dfSmin", 0.1}, {"dfSmax", -0.1}}, 0.0,
         "DFIG DFIG7 : réglage dfSmin : valeur 0.1 refusée : elle doit être au plus égale à dfSmax (-0.1)"},
        // An operating limit of +inf, a lowest slip of −inf, is no limit; the opposite infinities mean nothing.
        {"limits without end kept",
         {{"dfSn", 2.0}, {"dfSmin", -Inf}, {"dfSmax", Inf}, {"dfIrmax", Inf}, {"dfIsmax", Inf}, {"dfVrmax", Inf},
          {"dfSgsc", Inf}},
         0.0, "(no value error)"},
        {"lowest slip +inf", {{"dfSn", 2.0}, {"dfSmin", Inf}}, 0.0, "DFIG DFIG7 : réglage dfSmin non fini (inf)"},
        {"highest slip -inf", {{"dfSn", 2.0}, {"dfSmax", -Inf}}, 0.0, "DFIG DFIG7 : réglage dfSmax non fini (-inf)"},
        {"converter current limit +inf", {{"dfSn", 2.0}, {"dfImax", Inf}}, 0.0,
         "DFIG DFIG7 : réglage dfImax non fini (inf)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A PQbus is used here, so the checks are shown to apply to machines with fixed power too,
        // not just to regulating ones.
        auto e = dfigOn("PQbus", c.settings, c.pgen);
        EXPECT_EQ(valueErrorOf([&] { (void)Dfig(e.element()); }), c.text);
    }
}

// Speed follows 1.2 times the cube root of the power, and the slip is 1 minus that speed, held
// between -0.3 and 0.3. For p = 0.5 the speed is 1.2 * 0.793701 = 0.952441 and the slip 0.047559.
TEST(DfigModel, SpeedLaw) {
    const Dfig m = defaultMachine();
    EXPECT_NEAR(m.slip(1.0), -0.2, 1e-15);
    expectQuoted(m.slip(0.5), 0.047559);
    // At p = (1/1.2)^3, about 0.579, the speed is exactly synchronous and the slip changes sign.
    EXPECT_NEAR(m.slip(std::pow(1 / 1.2, 3)), 0.0, 1e-15);
    // The odd last digit is the double result of 1 - 0.7, so this exact comparison matches a limit
    // applied to the speed, not one that returns 0.3 itself. Zero and negative power both end
    // there.
    EXPECT_EQ(m.slip(0.0), 0.30000000000000004);
    EXPECT_EQ(m.slip(-3.0), 0.30000000000000004);
    // Without the limit the slip would be 1 - 1.2 * 1.26, about -0.51.
    EXPECT_NEAR(m.slip(2.0), -0.3, 1e-15);

    // NaN in the slip column stands for "follow the speed law", which is what an empty dfSlip must
    // do. A given slip, as a number or as padded text, holds at every power tried.
    struct Case { Value given; double slip; };
    for (const Case& c : {Case{0.1, 0.1}, Case{" -0.05 ", -0.05}, Case{"", NaN}}) {
        SCOPED_TRACE(core::valueText(c.given));
        auto e = dfigOn("PVbus", {{"dfSn", 1.0}, {"dfSlip", c.given}});
        const Dfig imposed(e.element());
        for (const double p : {0.0, 0.5, 1.0}) {
            EXPECT_EQ(imposed.slip(p), std::isnan(c.slip) ? m.slip(p) : c.slip);
        }
    }
}

// The circuit equations written out once more, for a root finder to solve ps = p + pm(ps) on its own.
double rotorDraw(const DfigParameters& k, double v, double ps, double qs, double s) {
    // Currents count as flowing into the machine, hence the minus sign on the delivered power. The
    // voltage is real, so it is the angle reference and the conjugate of ps + j qs is simply ps -
    // j qs.
    const std::complex<double> is = -std::complex<double>(ps, -qs) / v;
    // The stator loop v = (rs + j(xs + xm)) is + j xm ir, solved for the rotor current. The
    // division by j xm is why a zero dfXm has to be refused.
    const std::complex<double> ir = (v - std::complex<double>(k.rs, k.xs + k.xm) * is) / std::complex<double>(0, k.xm);
    // Only the reactive terms scale with slip; the resistive drop does not. At s = 0 the rotor
    // voltage is therefore just rr * ir.
    const std::complex<double> vr =
        std::complex<double>(k.rr, s * k.xr) * ir + std::complex<double>(0, s * k.xm) * (is + ir);
    // Positive when the rotor absorbs power. At rated load and a slip of -0.2 it is -0.163209, so
    // ps = 1 - 0.163209 = 0.836791.
    return (vr * std::conj(ir)).real();
}

// Solves the power balance with a bracketing root finder and compares it with the model's
// fixed-point result. The cases cover slips of both signs, reactive power of both signs and
// voltages off 1. The slip is an argument of its own and need not follow the speed law for the
// given p.
TEST(DfigModel, OperatingPointsAgreeWithAnIndependentRoot) {
    const Dfig m = defaultMachine();
    struct Case { double v; double p; double qs; double s; };
    for (const Case& c : {Case{1.0, 1.0, 0.0, -0.2}, Case{1.0, 0.5, 0.0, m.slip(0.5)}, Case{0.95, 0.8, 0.3, -0.1},
                          Case{1.05, 0.2, -0.4, 0.25}}) {
        SCOPED_TRACE(c.p);
        const OperatingPoint pt = m.point(c.v, c.p, c.qs, c.s);
        // Zero when the stator delivers the requested total plus whatever the rotor draws. The
        // solver needs this function to change sign between p - 0.5 and p + 0.5, so a new case
        // with a larger rotor power would need a wider bracket.
        const auto balance = [&](double ps) { return c.p + rotorDraw(m.parameters(), c.v, ps, c.qs, c.s) - ps; };
        // Both input and output: the highest number of evaluations allowed going in, the number
        // used coming out. It must therefore be a fresh variable for each case.
        std::uintmax_t iterations = 200;
        const auto [lo, hi] = boost::math::tools::toms748_solve(balance, c.p - 0.5, c.p + 0.5,
                                                                boost::math::tools::eps_tolerance<double>(50),
                                                                iterations);
        // Both settle the same equation to rounding; the fixed point stops once a pass moves under 1e-12.
        EXPECT_NEAR(pt.ps, 0.5 * (lo + hi), 1e-12);
        // ps comes from the last pass, pr from the point recomputed after it: they differ by under the stop.
        EXPECT_NEAR(pt.ps + pt.pr, c.p, 1e-11);
        // Air-gap balance: the shaft delivers (1 - s) times the air-gap power, which is the stator's output
        // plus its copper loss.
        EXPECT_NEAR(pt.pmech, (1 - c.s) * (pt.ps + m.parameters().rs * pt.is * pt.is), 1e-12);
        // Tighter than the other tolerances because the shaft power and the losses must agree to
        // rounding, whatever the fixed point left unsettled.
        EXPECT_NEAR(pt.pmech, c.p + pt.loss, 1e-15);
    }
}

// Pins the circuit's numbers at two slips. Above synchronous speed the rotor delivers power beside
// the stator, 0.836791 + 0.163209 = 1; losses of 0.0091904 come on top at the shaft.
TEST(DfigModel, PublishedOperatingPoints) {
    const Dfig m = defaultMachine();
    const OperatingPoint rated = m.point(1.0, 1.0, 0.0, -0.2);
    expectQuoted(rated.ps, 0.836791);
    expectQuoted(rated.pr, 0.163209);
    expectQuoted(rated.is, 0.836791);
    expectQuoted(rated.ir, 0.911872);
    expectQuoted(rated.vr, 0.209933);
    EXPECT_NEAR(rated.loss, 0.0091904, 5e-8);
    EXPECT_NEAR(rated.pmech, 1.0091904, 5e-8);
    EXPECT_TRUE(m.feasible(rated));

    // Below synchronous speed, at a slip of 0.047559, the sign turns and the rotor takes power in.
    EXPECT_NEAR(m.point(1.0, 0.5, 0.0, m.slip(0.5)).pr, -0.027443, 5e-7);

    // An infeasible point is still computed and returned in full. Exceeding a limit is reported by
    // feasible, whereas zero voltage throws because the stator current would be undefined.
    const OperatingPoint overloaded = m.point(1.0, 1.0, 1.0, -0.2);
    EXPECT_NEAR(overloaded.is, 1.3087, 5e-5);
    EXPECT_NEAR(overloaded.ir, 1.5829, 5e-5);
    EXPECT_FALSE(m.feasible(overloaded));

    EXPECT_EQ(valueErrorOf([&] { (void)m.point(0.0, 1.0, 0.0, -0.2); }),
              "DFIG DFIG7 : tension nulle, point de fonctionnement indéfini");
}

// The range comes from a scan of the stator's reactive power in steps of 1.5 / 400. Its ends here
// are steps -146 and 100: 1.5 * -146 / 400 = -0.5475 and 1.5 * 100 / 400 = 0.375.
TEST(DfigModel, ReactiveRange) {
    const Dfig m = defaultMachine();
    const std::optional<QRange> range = m.q_range(1.0, 1.0);
    ASSERT_TRUE(range.has_value());
    expectQuoted(range->qmin, -0.799074);
    expectQuoted(range->qmax, 0.626574);
    // The scan's ends -0.5475 and 0.375 widened by the grid-side converter's share beside the slip power.
    const OperatingPoint middle = m.point(1.0, 1.0, -0.08625, m.slip(1.0));
    expectQuoted(middle.pr, 0.163433);
    // What a converter rated 0.3 has left beside the slip power: sqrt(0.3^2 - 0.163433^2) =
    // 0.251574. The slip power is taken at the middle of the scan range, (-0.5475 + 0.375) / 2 =
    // -0.08625, and the same share widens both ends.
    const double qg = std::sqrt(0.09 - middle.pr * middle.pr);
    expectQuoted(qg, 0.251574);
    EXPECT_NEAR(range->qmin, -0.5475 - qg, 1e-12);
    EXPECT_NEAR(range->qmax, 0.375 + qg, 1e-12);
    // With no feasible point the result is an empty optional, not a range of zero width. Too much
    // power does this, and so does half voltage, which roughly doubles the current for the same
    // power.
    EXPECT_FALSE(m.q_range(1.0, 1.5).has_value());
    EXPECT_FALSE(m.q_range(0.5, 1.0).has_value());
}

// The range equals a plain scan of all 801 points, whatever part of them the stator limit rules out at once
// and however few points inward from each end the scan needs.
TEST(DfigModel, ReactiveRangeIsThatOfEveryPointOfTheScan) {
    // The cases let different limits decide the ends, and one has a negative voltage, so a
    // shortcut in the scan must work with the voltage's magnitude.
    struct Case { double ismax; double v; double p; double irmax; double vrmax; };
    for (const Case& c : {Case{1.0, 1.0, 1.0, 1.1, 0.4}, Case{0.45, 0.9, 0.3, 1.1, 0.4}, Case{1.3, 1.1, 0.6, 1.1, 0.4},
                          Case{0.8, -1.0, 0.5, 1.1, 0.4}, Case{1.0, 1.0, 0.9, 1.02, 0.4}, Case{1.2, 0.95, 0.2, 0.5, 0.4},
                          Case{1.0, 1.05, 0.7, 1.1, 0.25}, Case{1.0, 1.0, 0.1, 0.2, 0.4}, Case{2.0, 1.0, 0.0, 1.1, 0.4}}) {
        SCOPED_TRACE(::testing::Message() << c.ismax << " " << c.v << " " << c.p << " " << c.irmax << " " << c.vrmax);
        auto e = dfigOn("PVbus", {{"dfSn", 1.0}, {"dfIsmax", c.ismax}, {"dfIrmax", c.irmax}, {"dfVrmax", c.vrmax}});
        const Dfig m(e.element());
        std::optional<double> lo;
        double hi = 0.0;
        for (int k = -400; k <= 400; ++k) {
            // Keep this order of operations. The ends are compared exactly below, and another form
            // of the same fraction can round to a neighbouring double.
            const double qs = 1.5 * k / 400;
            if (m.feasible(m.point(c.v, c.p, qs, m.slip(c.p)))) {
                // The first feasible point gives the lower end and the last one the upper; a gap
                // between them would not show in the range.
                if (!lo) lo = qs;
                hi = qs;
            }
        }
        const std::optional<QRange> range = m.q_range(c.v, c.p);
        ASSERT_EQ(range.has_value(), lo.has_value());
        if (!lo) continue;
        const double pr = m.point(c.v, c.p, 0.5 * (*lo + hi), m.slip(c.p)).pr;
        // A slip power above the converter's 0.3 leaves nothing for reactive power. Without the
        // clamp at 0 the root would be NaN.
        const double qg = std::sqrt(std::max(0.3 * 0.3 - pr * pr, 0.0));
        EXPECT_EQ(range->qmin, *lo - qg);
        EXPECT_EQ(range->qmax, hi + qg);
    }
}

TEST(DfigModel, TagsOfTheElementsPowers) {
    // 5.0 on a rating of 5.0 is 1 pu, so the power tags are the quoted per-unit values times five,
    // such as 0.836791 * 5 = 4.18395. Currents and voltage stay per unit, and df-conv is 0.163209
    // as a percentage.
    auto e = dfigOn("PVbus", {{"dfSn", 5.0}}, 5.0, 0.0);
    const Dfig m(e.element());
    const auto [tags, pt] = m.tags(*e.net, 1.0);
    struct Expected { std::string key; double value; double tolerance; };
    const std::vector<Expected> expected{
        {"df-slip", -0.2, 1e-15},     {"df-speed", 1.2, 1e-15},    {"df-ps", 4.18395, 5e-6},
        {"df-pr", 0.81605, 5e-6},     {"df-qs", 0.0, 0.0},         {"df-qgsc", 0.0, 0.0},
        {"df-is", pt.is, 0.0},        {"df-ir", pt.ir, 0.0},       {"df-vr", pt.vr, 0.0},
        {"df-loss", 0.045952, 5e-7},  {"df-pmech", 5.045952, 5e-7}, {"df-conv", 16.32, 5e-3},
        {"df-ok", 1.0, 0.0},
    };
    // Sizes must match before the two sequences are walked together, or the iterator could run
    // past the last tag. The walk checks the order of the tags as well as their values.
    ASSERT_EQ(tags.size(), expected.size());
    auto it = tags.begin();
    for (const Expected& x : expected) {
        SCOPED_TRACE(x.key);
        EXPECT_EQ(it->first, x.key);
        EXPECT_NEAR(it->second.asReal(), x.value, x.tolerance);
        ++it;
    }

    auto withConverter = dfigOn("PVbus", {{"dfSn", 5.0}, {"dfQgsc", 1.0}}, 5.0, 2.0);
    const Dfig c(withConverter.element());
    // dfQgsc is given in network units and stored per unit: 1.0 / 5.0 = 0.2. That share is then
    // taken off the element's 2.0 / 5.0 = 0.4, which leaves 0.2 for the stator.
    EXPECT_DOUBLE_EQ(c.parameters().qgsc, 0.2);
    const OperatingPoint shared = c.operate(*withConverter.net, 1.0);
    EXPECT_DOUBLE_EQ(shared.qs, 2.0 / 5.0 - 0.2);
    EXPECT_DOUBLE_EQ(shared.qg, 0.2);
}

TEST(DfigModel, CrowbarImpedance) {
    auto e = dfigOn("PVbus", {{"dfSn", 5.0}});
    // The impedance has magnitude (1/5) * 20^2 / 5 = 16 and an R/X of 0.1, hence x = 16 /
    // sqrt(1.01) = 15.920595 and r a tenth of it.
    const auto [r, x] = Dfig(e.element()).sc_impedance(20.0);
    EXPECT_NEAR(r, 1.592060, 5e-6);
    EXPECT_NEAR(x, 15.920595, 5e-6);
    // 1/isc pu on the machine's base u^2/sn.
    EXPECT_NEAR(std::hypot(r, x), 0.2 * 400.0 / 5.0, 1e-12);
    // A crowbar current of 0 or less, −inf among them, is the floor of 1e-6 pu.
    for (const double isc : {0.0, -1.0, -Inf}) {
        SCOPED_TRACE(isc);
        auto none = dfigOn("PVbus", {{"dfSn", 5.0}, {"dfIsc", isc}});
        const auto [r0, x0] = Dfig(none.element()).sc_impedance(20.0);
        // The floor keeps 1/isc finite: 1e6 * 400 / 5 = 8e7, in effect an open circuit.
        EXPECT_NEAR(std::hypot(r0, x0), 1e6 * 400.0 / 5.0, 1e-3);
    }
}

// ---- the load-flow hooks ------------------------------------------------------------------------------

TEST(DfigHooks, NormalizeGivesRegulatingMachinesTheirLimits) {
    struct Case { std::string_view type; Value mode; Value expected; };
    for (const Case& c : {Case{"PVbus", {}, "dfig"}, Case{"PVbus", "None", "dfig"}, Case{"SlackBus", "NONE", "dfig"},
                          Case{"PVbus", "fixed", "fixed"}, Case{"PVbus", "curve", "curve"}, Case{"PVbus", "", ""},
                          Case{"PQbus", {}, {}}}) {
        SCOPED_TRACE(std::string(c.type) + " " + core::valueText(c.mode));
        auto e = dfigOn(c.type, {});
        if (!c.mode.isNone()) e.element().extra().set("qlimMode", c.mode);
        normalize(*e.net);
        EXPECT_EQ(e.element().extra().get("qlimMode"), c.expected);
    }
    auto other = loneElement("PVbus", {{"derType", "motor"}});
    normalize(*other.net);
    EXPECT_FALSE(other.element().extra().contains("qlimMode"));
}

TEST(DfigHooks, ReactiveLimitsInMvar) {
    const Dfig m = defaultMachine();
    const QRange range = *m.q_range(1.0, 1.0);
    // Both signs must give the same limits, since the magnitude of the generated power is what
    // counts. Per-unit limits are multiplied by the rating of 5.
    for (const double pgen : {5.0, -5.0}) {
        SCOPED_TRACE(pgen);
        auto e = dfigOn("PVbus", {{"dfSn", 5.0}}, pgen);
        const auto [qmin, qmax] = q_limits(e.element(), 1.0);
        EXPECT_NEAR(qmin, range.qmin * 5.0, 1e-12);
        EXPECT_NEAR(qmax, range.qmax * 5.0, 1e-12);
    }
    // 7.5 / 5 = 1.5 pu, a power for which the range is empty. The hook turns that into limits of
    // zero both ways instead of passing on an empty result.
    auto overloaded = dfigOn("PVbus", {{"dfSn", 5.0}}, 7.5);
    EXPECT_EQ(q_limits(overloaded.element(), 1.0), std::make_pair(0.0, 0.0));
    // A bus without voltage has no feasible point; it is no division failure.
    auto dead = dfigOn("PVbus", {{"dfSn", 5.0}}, 5.0);
    EXPECT_EQ(q_limits(dead.element(), 0.0), std::make_pair(0.0, 0.0));
    auto unrated = dfigOn("PVbus", {});
    // The missing rating is reported even at zero voltage, so the shortcut for a dead bus must not
    // come before the construction of the machine.
    EXPECT_EQ(valueErrorOf([&] { (void)q_limits(unrated.element(), 0.0); }),
              "DFIG DFIG7 : puissance nominale dfSn manquante");
}

TEST(DfigHooks, AnnotateTagsEveryMachineAndWarnsAfterAConvergedLoadFlow) {
    auto e = dfigOn("PVbus", {{"dfSn", 5.0}}, 5.0);
    // A stale value and a foreign tag are planted first. The former must be overwritten in place
    // and the latter kept, which makes 13 tags of the machine plus "tap", 14 in all.
    e.element().out_tags().set("df-slip", 9.0);
    e.element().out_tags().set("tap", 2.0);
    e.net->setConverged(true);
    annotate(*e.net);
    // V 0 (no load-flow result): annotated at 1 pu.
    const auto [expected, pt] = Dfig(e.element()).tags(*e.net, 1.0);
    const core::OrderedMap& tags = e.element().out_tags();
    EXPECT_EQ(tags.begin()->first, "df-slip");
    EXPECT_EQ(tags.get("df-slip"), expected.get("df-slip"));
    EXPECT_EQ(tags.get("tap"), Value(2.0));
    EXPECT_EQ(tags.size(), 14u);
    EXPECT_TRUE(e.net->warnings().empty());

    // Every limit set below the operating point at 0.5 pu of power: five warnings in their order.
    auto low = dfigOn("PVbus", {{"dfSn", 5.0}, {"dfSlip", 0.35}, {"dfIrmax", 0.1}, {"dfIsmax", 0.1}, {"dfVrmax", 0.01},
                                {"dfSgsc", 0.01}}, 2.5);
    // The imposed slip of 0.35 lies outside the range and is still used as given: limits are
    // reported here, not enforced. The voltage of 10.0 is taken as 1 pu, the value at which the
    // expected point is computed.
    low.element().setV(Value(10.0));
    low.net->setConverged(true);
    annotate(*low.net);
    const OperatingPoint at = Dfig(low.element()).operate(*low.net, 1.0);
    // The last warning prints -at.pr, so the rotor must be drawing power for the expected text to
    // hold a positive number.
    ASSERT_LT(at.pr, 0.0);
    EXPECT_EQ(low.net->warnings(),
              (std::vector<std::string>{
                  "DFIG DFIG7 : glissement 0.350 hors de la plage [-0.30 ; 0.30]",
                  fmt::format("DFIG DFIG7 : courant rotorique {:.3f} pu supérieur à 0.10 pu", at.ir),
                  fmt::format("DFIG DFIG7 : courant statorique {:.3f} pu supérieur à 0.10 pu", at.is),
                  fmt::format("DFIG DFIG7 : tension rotorique {:.3f} pu supérieure à 0.01 pu (convertisseur rotor "
                              "saturé)",
                              at.vr),
                  fmt::format("DFIG DFIG7 : puissance de glissement {:.3f} pu supérieure au convertisseur réseau "
                              "(0.01 pu)",
                              -at.pr),
              }));

    low.net->setConverged(false);
    // Counted after the flag is cleared and before the second annotate. The earlier warnings stay
    // in the list, so an unchanged count, not an empty list, shows that nothing was added.
    const std::size_t before = low.net->warnings().size();
    annotate(*low.net);
    EXPECT_EQ(low.net->warnings().size(), before);
}

// An infinite end of the slip range is no limit: the slip warning shows it as such, and only the finite end
// can be passed.
TEST(DfigHooks, SlipRangeWithAnEndWithoutLimit) {
    // The slip of 0.35 passes only the upper end of 0.30. The whole list is compared, so the
    // half-load point must also stay within every other limit.
    struct Case { std::string name; Settings settings; std::vector<std::string> warnings; };
    const std::vector<Case> cases{
        {"no lowest slip", {{"dfSmin", -Inf}}, {"DFIG DFIG7 : glissement 0.350 hors de la plage [sans limite ; 0.30]"}},
        {"no highest slip", {{"dfSmax", Inf}}, {}},
        {"neither", {{"dfSmin", -Inf}, {"dfSmax", Inf}}, {}},
    };
    // Taken by value because the shared settings are appended to each case.
    for (Case c : cases) {
        SCOPED_TRACE(c.name);
        c.settings.emplace_back("dfSn", 5.0);
        c.settings.emplace_back("dfSlip", 0.35);
        auto e = dfigOn("PVbus", c.settings, 2.5);
        e.net->setConverged(true);
        annotate(*e.net);
        EXPECT_EQ(e.net->warnings(), c.warnings);
    }
}

// Without current, voltage and converter limits every point of the scan is feasible and the grid-side
// converter adds what its rating leaves: (−1.5 − qg, 1.5 + qg); a converter without rating leaves no
// reactive limit at all.
TEST(DfigModel, ReactiveRangeWithoutLimits) {
    // With the three limits infinite, the scan's own bounds of -1.5 and 1.5 become the ends, so
    // the result is still finite.
    auto open = dfigOn("PVbus", {{"dfSn", 1.0}, {"dfIrmax", Inf}, {"dfIsmax", Inf}, {"dfVrmax", Inf}});
    const Dfig m(open.element());
    const std::optional<QRange> range = m.q_range(1.0, 1.0);
    ASSERT_TRUE(range.has_value());
    const double pr = m.point(1.0, 1.0, 0.0, m.slip(1.0)).pr;  // the middle of [−1.5, 1.5]
    const double qg = std::sqrt(0.09 - pr * pr);
    EXPECT_NEAR(range->qmin, -1.5 - qg, 1e-12);
    EXPECT_NEAR(range->qmax, 1.5 + qg, 1e-12);

    auto unrated = dfigOn("PVbus", {{"dfSn", 5.0}, {"dfSgsc", Inf}}, 5.0);
    // The infinite converter share swamps the finite scan ends, and scaling by the rating leaves
    // it infinite.
    EXPECT_EQ(q_limits(unrated.element(), 1.0), std::make_pair(-Inf, Inf));
}

TEST(DfigHooks, LimitChecksAllowAMarginOfOneNanoUnit) {
    struct Case { std::string name; Settings settings; std::string_view word; bool warns; };
    // The limit under test is the very current this machine reaches, computed on an identical one
    // first. Changing dfIrmax does not move the operating point, so the value can be fed back as a
    // setting.
    const auto rotorCurrent = [] {
        auto e = dfigOn("PVbus", {{"dfSn", 5.0}}, 5.0);
        return Dfig(e.element()).operate(*e.net, 1.0).ir;
    }();
    // The margin is 1e-9, and each pair straddles it: 0.5e-9 over the slip range stays silent and
    // 2e-9 over it warns. A current exactly at its limit must not warn.
    const std::vector<Case> cases{
        {"slip half a margin above the range", {{"dfSlip", 0.3 + 0.5e-9}}, "hors de la plage", false},
        {"slip two margins above the range", {{"dfSlip", 0.3 + 2e-9}}, "hors de la plage", true},
        {"rotor current at its limit", {{"dfIrmax", rotorCurrent}}, "courant rotorique", false},
        {"rotor current two margins above its limit", {{"dfIrmax", rotorCurrent - 2e-9}}, "courant rotorique", true},
    };
    for (Case c : cases) {
        SCOPED_TRACE(c.name);
        c.settings.emplace_back("dfSn", 5.0);
        auto e = dfigOn("PVbus", c.settings, 5.0);
        e.net->setConverged(true);
        annotate(*e.net);
        const auto& warnings = e.net->warnings();
        // Looks for one phrase instead of comparing the list, because other limits can warn too:
        // at full power and a slip of 0.3 the stator carries about 1 / (1 - 0.3) = 1.43 pu.
        const bool warned = std::any_of(warnings.begin(), warnings.end(),
                                        [&](const std::string& w) { return w.find(c.word) != std::string::npos; });
        EXPECT_EQ(warned, c.warns);
    }
}

}  // namespace
}  // namespace tarvolt::machines::dfig
