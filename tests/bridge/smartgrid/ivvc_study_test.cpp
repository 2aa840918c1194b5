#include "bridge/smartgrid/ivvc_study.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bridge/values.hpp"
#include "core/errors.hpp"
#include "loadflow/load_flow.hpp"
#include "network/dipole.hpp"
#include "network/element_classes.hpp"
#include "network/network.hpp"
#include "regulation/tap_changer.hpp"
#include "support/der_networks.hpp"
#include "support/expect_error.hpp"
#include "support/smartgrid_requests.hpp"

namespace tarvolt::bridge {
namespace {

using core::Value;
using testing::expectError;
using testing::settingsTree;

std::vector<double> series(const Value& v) {
    std::vector<double> out;
    for (const Value& x : v.asList()) out.push_back(x.asReal());
    return out;
}

const core::OrderedMap& tags(const network::Network& net, network::DipoleIndex d) {
    static const core::OrderedMap none;
    const auto& t = net.dipole(d).out_tags();
    EXPECT_TRUE(t.has_value());
    return t ? *t : none;
}

// The two-bus feeder with an unnamed capacitor bank at B:
//
//   A ─[line 2 + j4 Ω]─ B
//   │                   ├─[load 4 MW + j2 Mvar]
//  [slack 20 kV]        └─[bank]
struct WithBank {
    std::unique_ptr<network::Network> net = std::make_unique<network::Network>();
    network::DipoleIndex load{}, bank{};
};

WithBank withBank(const std::vector<std::pair<std::string, Value>>& settings) {
    WithBank f;
    network::Network& net = *f.net;
    net.setUbase(20.0);
    testing::Wiring w(net);
    w.place(network::addSlackBus(net, Value(20.0), Value(0.0), {}, {}, {}, Value("S")), "A", "N");
    w.place(network::addImpedance(net, Value(Value::List{Value(2.0), Value(4.0)}), {}, Value("Z")), "A", "B");
    f.load = w.place(network::addPQbus(net, Value(4.0), Value(2.0), {}, Value("Load")), "B", "N");
    f.bank = w.place(network::addPQbus(net, Value(0.0), Value(0.0), {}, {}), "B", "N");
    w.neutralAt("N");
    net.dipole(f.bank).extra().set("derType", Value("capbank"));
    for (const auto& [k, v] : settings) net.dipole(f.bank).extra().set(k, v);
    return f;
}

TEST(SolveIvvc, OneLoadNoBankNoDer) {
    testing::TwoBusFeeder c = testing::twoBusFeeder();
    const std::string out = solve_ivvc(*c.net, settingsTree({{"load-profile", "[1, 0.8]"}}));
    EXPECT_TRUE(out.starts_with("<ivvc>\n<time-step>1</time-step>\n<objective>losses</objective>\n"));
    EXPECT_TRUE(out.ends_with("</ivvc>\n"));
    for (const std::string_view s :
         {"<strategy code=\"S0\">sans réglage</strategy>",
          "<strategy code=\"S3\">IVVC/r (prise + gradins + onduleurs)</strategy>",
          "<series name=\"S3 prise du régleur\">", "<kpi name=\"S1 réduction des pertes (%)\">",
          "<kpi name=\"S3 réduction de l'énergie appelée (%)\">", "<kpi name=\"load flows calculés\">"}) {
        EXPECT_NE(out.find(s), std::string::npos) << s;
    }
    const std::vector<std::string>& w = c.net->warnings();
    EXPECT_NE(std::find(w.begin(), w.end(),
                        "aucun gradin de condensateurs ni onduleur : seul le régleur en charge est optimisé"),
              w.end());
    // two steps; the element's V is the day's highest node voltage in kV
    const std::vector<double> vt = series(tags(*c.net, c.load).get("Vt"));
    ASSERT_EQ(vt.size(), 2U);
    EXPECT_EQ(c.net->dipole(c.load).V(), std::max(vt[0], vt[1]));
    // the load drops a voltage along the line, a lighter one less; the regulated source stays near 20 kV
    EXPECT_GT(vt[0], 18.0);
    EXPECT_LT(vt[0], 22.0);
}

TEST(SolveIvvc, BankStepsAndTheirReactivePower) {
    // 2.5 steps round to 2 (halves to even), an initial 7 clamps to 2, a reactor absorbs
    WithBank f = withBank({{"capSteps", Value(2.5)},
                           {"capStep0", Value(7.0)},
                           {"capQstep", Value(-0.2)},
                           {"capKind", Value(" Reactor ")}});
    const std::string out = solve_ivvc(*f.net, settingsTree({}));
    const std::string name = fmt::format("C{}", f.net->dipole(f.bank).Id());
    const std::size_t at = out.find("<series name=\"S3 gradins " + name + "\">[");
    ASSERT_NE(at, std::string::npos);
    const std::vector<double> qt = series(tags(*f.net, f.bank).get("Qt"));
    ASSERT_EQ(qt.size(), 1U);
    const double steps = std::stod(out.substr(out.find('[', at) + 1));
    EXPECT_GE(steps, 0.0);
    EXPECT_LE(steps, 2.0);
    EXPECT_DOUBLE_EQ(qt[0], steps * -200.0 / 1000.0);  // steps × q_step (kvar) / 1000
}

TEST(SolveIvvc, RefusalsLeaveTheElementsUntouched) {
    struct Case {
        std::string name;
        std::vector<std::pair<std::string, Value>> bank;
        std::vector<std::pair<std::string, std::string>> settings;
        std::string text;
    };
    for (const Case& c : {
             Case{"huge step count",
                  {{"capSteps", Value(1e12)}},
                  {},
                  "capSteps du dipole C{} : valeur entière hors limites (1000000000000.0)"},
             Case{"infinite step",
                  {{"capQstep", Value("inf")}},
                  {},
                  "réglage capQstep du dipole C{} : valeur non finie (inf)"},
             Case{"NaN voltage limit", {}, {{"v-min", "nan"}}, "<v-min> : valeur non finie (nan)"},
             Case{"tap limit beyond an int",
                  {},
                  {{"ivvc-tap-max", "1e10"}},
                  "<ivvc-tap-max> : valeur entière hors limites (10000000000.0)"},
         }) {
        SCOPED_TRACE(c.name);
        WithBank f = withBank(c.bank);
        const std::string text = fmt::format(fmt::runtime(c.text), f.net->dipole(f.bank).Id());
        expectError<core::BridgeError>([&] { (void)solve_ivvc(*f.net, settingsTree(c.settings)); }, text);
        EXPECT_FALSE(std::as_const(*f.net).dipole(f.load).out_tags().has_value());
    }
}

// The two-bus feeder with, at B, a 0.5 MW PV unit "PV" and an EV station "VE" of two 20 kWh cars on 10 kW
// chargers, plugged in from 0 h to 3 h at half charge.
struct WithDer {
    std::unique_ptr<network::Network> net = std::make_unique<network::Network>();
    network::DipoleIndex load{}, pv{}, ev{};
    explicit WithDer(const Value& pvProfile) {
        net->setUbase(20.0);
        testing::Wiring w(*net);
        w.place(network::addSlackBus(*net, Value(20.0), Value(0.0), {}, {}, {}, Value("S")), "A", "N");
        w.place(network::addImpedance(*net, Value(Value::List{Value(2.0), Value(4.0)}), {}, Value("Z")), "A", "B");
        load = w.place(network::addPQbus(*net, Value(4.0), Value(2.0), {}, Value("Load")), "B", "N");
        pv = w.place(network::addPVbus(*net, Value(0.5), Value(0.0), Value(20.0), Value(0.0), {}, {}, {}, Value("PV")),
                     "B", "N");
        ev = w.place(network::addPQbus(*net, Value(0.0), Value(0.0), {}, Value("VE")), "B", "N");
        w.neutralAt("N");
        net->dipole(pv).extra().set("derType", Value("pv"));
        net->dipole(pv).extra().set("profile", pvProfile);
        for (const auto& [k, v] : std::vector<std::pair<std::string, Value>>{
                 {"derType", Value("ev")}, {"evCount", Value(2.0)}, {"evCharger", Value(10.0)},
                 {"evBattery", Value(20.0)}, {"evSocArr", Value(0.5)}, {"evSocDep", Value(1.0)},
                 {"evArrival", Value(0.0)}, {"evDeparture", Value(3.0)}}) {
            net->dipole(ev).extra().set(k, v);
        }
    }
};

TEST(SolveIvvc, DerFollowsItsProfileAndTheEvStationItsCharge) {
    WithDer f(Value(Value::List{Value(1.0), Value(0.5), Value(0.0)}));
    (void)solve_ivvc(*f.net, settingsTree({{"load-profile", "[1, 1, 1]"}}));
    // The controls move reactive power only: the PV gives profile × 0.5 MW.
    const std::vector<double> pv = series(tags(*f.net, f.pv).get("Pt"));
    ASSERT_EQ(pv.size(), 3U);
    const std::vector<double> expected{0.5, 0.25, 0.0};
    for (std::size_t t = 0; t < 3; ++t) EXPECT_NEAR(pv[t], expected[t], 1e-9);
    // The cars store 2 × 20 kWh × 0.5 = 20 kWh through 92 % chargers: 20 kW in hour 0 (18.4 kWh), then
    // 1.6 / 0.92 kW in hour 1, then nothing; the station draws it (negative injection, MW).
    const std::vector<double> ev = series(tags(*f.net, f.ev).get("Pt"));
    ASSERT_EQ(ev.size(), 3U);
    EXPECT_NEAR(ev[0], -0.020, 1e-12);
    EXPECT_NEAR(ev[1], -1.6 / 0.92 / 1000.0, 1e-12);
    EXPECT_NEAR(ev[2], 0.0, 1e-12);
}

TEST(SolveIvvc, DerProfileOfTheWrongLengthIsRefused) {
    WithDer f(Value(Value::List{Value(1.0), Value(0.5)}));
    expectError<core::BridgeError>(
        [&] { (void)solve_ivvc(*f.net, settingsTree({{"load-profile", "[1, 1, 1]"}})); },
        "profil de PV : 2 valeurs au lieu de 3");
    for (const network::DipoleIndex d : {f.pv, f.ev, f.load}) {
        EXPECT_FALSE(std::as_const(*f.net).dipole(d).out_tags().has_value());
    }
}

// A setting outside the domain where it means something is refused by its name and the value sent, before any
// load flow; the values the study gives a meaning to are taken. An empty load profile is the profile's fault,
// not that of a DER profile that cannot match it.
TEST(SolveIvvc, SettingsOutsideTheirDomainAreRefusedByName) {
    struct Case {
        std::vector<std::pair<std::string, std::string>> settings;
        std::vector<std::pair<std::string, Value>> bank;  // with the bank feeder; else the PV and EV feeder
        std::optional<Value> pvProfile;
        std::string text;  // "{}" is the bank's Id; empty: taken
    };
    const std::string nonNeg = "refusée : elle doit être positive ou nulle";
    const std::string positive = "refusée : elle doit être strictement positive";
    const Value pv3(Value::List{Value(1.0), Value(0.5), Value(0.0)});
    for (const Case& c : {
             Case{{{"time-step", "-1"}}, {}, {}, "<time-step> : valeur -1.0 " + positive},
             Case{{{"time-step", "0"}}, {}, {}, "<time-step> : valeur 0.0 " + positive},
             Case{{{"v-min", "-0.95"}}, {}, {}, "<v-min> : valeur -0.95 " + nonNeg},
             Case{{{"v-min", "1.1"}}, {}, {},
                  "<v-min> : valeur 1.1 refusée : elle doit être au plus égale à <v-max> (1.05)"},
             // the lower end unwritten, at its 0.95: the upper one written is the end refused
             Case{{{"v-max", "0.9"}}, {}, {},
                  "<v-max> : valeur 0.9 refusée : elle doit être au moins égale à <v-min> (0.95)"},
             Case{{{"v-max", "-1.05"}}, {}, {}, "<v-max> : valeur -1.05 " + positive},
             Case{{{"ivvc-tap-step", "-0.625"}}, {}, {}, "<ivvc-tap-step> : valeur -0.625 " + positive},
             Case{{{"ivvc-zip", "[0.5, 0.7, nan]"}}, {}, {}, "<ivvc-zip> : valeur non finie (nan)"},
             Case{{{"load-profile", "[1, nan]"}}, {}, {}, "<load-profile> : valeur non finie (nan)"},
             Case{{{"load-profile", "[]"}},
                  {},
                  {},
                  "<load-profile> : profil vide, au moins une valeur (un pas) est attendue"},
             Case{{{"load-profile", "[]"}},
                  {},
                  pv3,
                  "<load-profile> : profil vide, au moins une valeur (un pas) est attendue"},
             Case{{{"load-profile", "[1, 1, 1]"}},
                  {},
                  Value(Value::List{Value(1.0), Value(-0.5), Value(0.0)}),
                  "profil de PV : valeur -0.5 " + nonNeg},
             Case{{}, {{"capSteps", Value(-2.0)}}, {}, "réglage capSteps du dipole C{} : valeur -2.0 " + nonNeg},
             Case{{},
                  {{"capMode", Value("voltage")}, {"capVset", Value(0.0)}},
                  {},
                  "réglage capVset du dipole C{} : valeur 0.0 " + positive},
             // a step and a band are taken by their magnitude, the initial step is clamped into the range
             Case{{},
                  {{"capQstep", Value(-0.2)},
                   {"capStep0", Value(-3.0)},
                   {"capMode", Value("voltage")},
                   {"capBand", Value(-0.02)}},
                  {},
                  ""},
             Case{{{"load-profile", "[0, 1]"}, {"ivvc-tap-min", "-20"}}, {{"capSteps", Value(0.0)}}, {}, ""},
             // a multiplier below zero makes the loads generation, as on the static road
             Case{{{"load-profile", "[1, -0.5]"}}, {}, {}, ""},
             // an upper limit of +inf is none
             Case{{{"v-max", "inf"}}, {}, {}, ""},
             // and a lower limit of 0 is none
             Case{{{"v-min", "0"}}, {}, {}, ""},
         }) {
        SCOPED_TRACE(c.settings.empty() ? c.text : c.settings.back().first + " " + c.settings.back().second);
        std::unique_ptr<network::Network> net;
        network::DipoleIndex watched{};
        std::string text = c.text;
        if (c.pvProfile) {
            WithDer f(*c.pvProfile);
            watched = f.pv;
            net = std::move(f.net);
        } else {
            WithBank f = withBank(c.bank);
            watched = f.load;
            text = fmt::format(fmt::runtime(c.text), f.net->dipole(f.bank).Id());
            net = std::move(f.net);
        }
        if (text.empty()) {
            EXPECT_NO_THROW((void)solve_ivvc(*net, settingsTree(c.settings)));
            continue;
        }
        expectError<core::BridgeError>([&] { (void)solve_ivvc(*net, settingsTree(c.settings)); }, text);
        EXPECT_FALSE(std::as_const(*net).dipole(watched).out_tags().has_value());
    }
    // No voltage a load flow gives comes near 1e300 pu: the answer without an upper limit is the one under it.
    const auto answer = [](const char* vmax) {
        return solve_ivvc(*withBank({}).net, settingsTree({{"load-profile", "[1, 0.5]"}, {"v-max", vmax}}));
    };
    EXPECT_EQ(answer("inf"), answer("1e300"));
    // Nor one as low as 1e-300 pu: the answer without a lower limit is the one above it.
    const auto low = [](const char* vmin) {
        return solve_ivvc(*withBank({}).net, settingsTree({{"load-profile", "[1, 0.5]"}, {"v-min", vmin}}));
    };
    EXPECT_EQ(low("0"), low("1e-300"));
}

// A load multiplier below zero turns the loads into generation that the line carries back to the source.
TEST(SolveIvvc, NegativeLoadMultiplierIsGeneration) {
    WithBank f = withBank({});
    const std::string out = solve_ivvc(*f.net, settingsTree({{"load-profile", "[1, -0.5]"}}));
    const std::string tag = "<series name=\"S0 P poste (MW)\">[";
    const std::size_t at = out.find(tag);
    ASSERT_NE(at, std::string::npos) << out;
    const std::string rest = out.substr(at + tag.size());
    const double first = std::stod(rest);
    const double second = std::stod(rest.substr(rest.find(", ") + 2));
    // 4 MW + j2 Mvar through 2 + j4 Ω at 20 kV loses some 0.1 MW, and half that power given back some 0.025 MW.
    EXPECT_GT(first, 4.0);
    EXPECT_LT(first, 4.2);
    EXPECT_LT(second, -1.95);
    EXPECT_GT(second, -2.0);
}

// Fitted ZIP coefficients outside [0, 1] are taken: with the voltage-reduction objective the load of the bank
// feeder draws S0·(1.5·v² − 0.8·v + 0.3). Per phase V_B = Vs − Z·conj(S(V_B) / V_B), 20 kV, 2 + j4 Ω,
// S0 = (4 MW + j2 Mvar) / 3, iterated by hand from V_B = Vs to its fixed point: v = 0.961423, where the factor is
// 0.917364, so that the uncontrolled strategy's one hour draws 3669.454 kWh.
TEST(SolveIvvc, FittedZipCoefficientsOutsideZeroOneAreTaken) {
    WithBank f = withBank({});
    const std::string out =
        solve_ivvc(*f.net, settingsTree({{"ivvc-objective", "cvr"}, {"ivvc-zip", "[1.5, -0.8, 0.3]"}}));
    const std::map<std::string, double> k = testing::kpiLines(out);
    // The hand figures carry seven digits; the sweep stops at 1e-8 pu.
    EXPECT_NEAR(k.at("S0 énergie consommée par les charges (kWh)"), 3669.454, 1e-3);
    const std::size_t at = out.find("<series name=\"S0 Vmin\">[");
    ASSERT_NE(at, std::string::npos) << out;
    EXPECT_NEAR(std::stod(out.substr(out.find('[', at) + 1)), 0.961423, 1e-6);
}

// A bank position that the central strategies try and whose load flow fails ends the study naming the bank.
TEST(SolveIvvc, FailedTrialOfAHugeBankNamesIt) {
    WithBank f = withBank({{"capSteps", Value(1e9)}});
    const std::string text = fmt::format("gradin C{} essayé au cran 816 sur 1000000000 : load flow non convergé",
                                         f.net->dipole(f.bank).Id());
    expectError<core::LoadFlowError>([&] { (void)solve_ivvc(*f.net, settingsTree({})); }, text);
}

// The line of the two-bus feeder carries the tap changer: position 2 in −8 … 8, 1.25 % a step.
TEST(SolveIvvc, TapChangerPositionsAndRatio) {
    testing::TwoBusFeeder c = testing::twoBusFeeder();
    network::Dipole& line = c.net->dipole(c.line);
    for (const auto& [k, v] : std::vector<std::pair<std::string, Value>>{
             {"tapPos", Value(2)}, {"tapMin", Value(-8)}, {"tapMax", Value(8)}, {"tapStepPct", Value(1.25)}}) {
        line.extra().set(k, v);
    }
    line.out_tags().set("kept", Value(7.0));
    const std::string out = solve_ivvc(*c.net, settingsTree({{"load-profile", "[1, 0.5]"}}));
    const std::vector<std::string>& w = c.net->warnings();
    EXPECT_NE(
        std::find(w.begin(), w.end(), "IVVC : la prise du transformateur Z est réglée (crans -8 à 8, pas 1.25 %)"),
        w.end());
    const core::OrderedMap& t = tags(*c.net, c.line);
    // the changer's earlier tags stay: its dictionary is extended, not replaced
    EXPECT_EQ(t.get("kept"), Value(7.0));
    const double pos = t.get("tap-pos").asReal();
    EXPECT_GE(pos, -8.0);
    EXPECT_LE(pos, 8.0);
    EXPECT_EQ(pos, std::trunc(pos));
    EXPECT_DOUBLE_EQ(t.get("tap-ratio").asReal(), 1.0 + pos * 1.25 / 100.0);
    const std::size_t at = out.find("<series name=\"S3 prise du régleur\">[");
    ASSERT_NE(at, std::string::npos);
    const std::string series = out.substr(at, out.find('\n', at) - at);
    EXPECT_NE(series.find(fmt::format("{}]", bridge::fmt_number(pos))), std::string::npos) << series;
}

// The two-bus feeder whose line carries a tap changer in −8 … 8, 1.25 % a step, its portIn at A (drawn from the
// source) or at B (drawn from the load):
//
//   A ─[line 2 + j4 Ω, changer]─ B ─[load 3 MW + j1.5 Mvar]
//   │
//  [slack 20 kV]
struct WithChanger {
    std::unique_ptr<network::Network> net = std::make_unique<network::Network>();
    network::DipoleIndex line{}, load{};
};

WithChanger withChanger(bool fromTheLoad, double tapPos) {
    WithChanger f;
    network::Network& net = *f.net;
    net.setUbase(20.0);
    testing::Wiring w(net);
    w.place(network::addSlackBus(net, Value(20.0), Value(0.0), {}, {}, {}, Value("S")), "A", "N");
    f.line = network::addImpedance(net, Value(Value::List{Value(2.0), Value(4.0)}), {}, Value("Z"));
    w.place(f.line, fromTheLoad ? "B" : "A", fromTheLoad ? "A" : "B");
    f.load = w.place(network::addPQbus(net, Value(3.0), Value(1.5), {}, Value("Load")), "B", "N");
    w.neutralAt("N");
    for (const auto& [k, v] : std::vector<std::pair<std::string, Value>>{{"tapPos", Value(tapPos)},
                                                                         {"tapMin", Value(-8)},
                                                                         {"tapMax", Value(8)},
                                                                         {"tapStepPct", Value(1.25)}}) {
        net.dipole(f.line).extra().set(k, v);
    }
    // As the request reader does: the changer's ratio at its position, before any calculation.
    regulation::tapchanger::normalize(net);
    return f;
}

// The position the study retains, set on the changer of a plain load flow, gives the voltage the study reports,
// whichever side of the changer faces the source.
TEST(SolveIvvc, RetainedTapPositionIsTheOneOfThePlainLoadFlow) {
    for (const bool fromTheLoad : {false, true}) {
        SCOPED_TRACE(fromTheLoad ? "portIn at the load" : "portIn at the source");
        // Ratio 0.9125 at the source side, or 1.0875 at the load side: about 1.07 pu at the load, above the
        // band, which the study must leave.
        const double pos0 = fromTheLoad ? 7.0 : -7.0;
        WithChanger study = withChanger(fromTheLoad, pos0);
        const std::string out = solve_ivvc(*study.net, settingsTree({}));
        const double pos = tags(*study.net, study.line).get("tap-pos").asReal();
        const std::vector<double> vt = series(tags(*study.net, study.load).get("Vt"));
        ASSERT_EQ(vt.size(), 1U);
        EXPECT_LE(vt[0] / 20.0, 1.05);
        EXPECT_NE(pos, pos0);
        EXPECT_GE(pos, -8.0);
        EXPECT_LE(pos, 8.0);

        WithChanger plain = withChanger(fromTheLoad, pos);
        (void)plain.net->getAdmittanceMatrix();
        (void)loadflow::newtonRaphson(*plain.net, 1e-10);
        ASSERT_TRUE(plain.net->converged().value_or(false));
        // both load flows solve to 1e-8 pu or better
        EXPECT_NEAR(vt[0], plain.net->dipole(plain.load).V(), 20.0 * 1e-6) << out;
    }
}

// Below position −80 a step of 1.25 % would make the ratio zero or negative.
TEST(SolveIvvc, TapRangeWithoutAPositiveRatioIsRefused) {
    testing::TwoBusFeeder c = testing::twoBusFeeder();
    network::Dipole& line = c.net->dipole(c.line);
    line.extra().set("tapPos", Value(0));
    line.extra().set("tapMin", Value(-80));
    line.extra().set("tapStepPct", Value(1.25));
    expectError<core::BridgeError>(
        [&] { (void)solve_ivvc(*c.net, settingsTree({})); },
        "IVVC : la prise du transformateur Z donne un rapport nul ou négatif au cran -80 (pas 1.25 %)");
}

}  // namespace
}  // namespace tarvolt::bridge
