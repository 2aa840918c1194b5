/*
 * Runs the distribution load flow, time series and hosting capacity studies on small feeders and
 * checks them against hand solutions, fixed figures and exact error texts. A test builds a
 * network, changes dipole settings or passes options through settingsTree, then calls a solve
 * function directly or dispatch_solve with the study's name. Results come back in two ways: as
 * tagged text, read with number and element, and as values left in the network, read from the
 * dipoles and their out_tags. Because a study changes the network it is given, cases that must not
 * influence each other build their own feeder.
 */
#include "bridge/static_studies.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <functional>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "bridge/dispatch.hpp"
#include "core/errors.hpp"
#include "network/dipole.hpp"
#include "support/der_networks.hpp"
#include "support/expect_error.hpp"

namespace tarvolt::bridge {
namespace {

using core::Value;
using network::DipoleIndex;
using testing::expectError;
using testing::settingsTree;
using testing::TwoBusFeeder;
using testing::twoBusFeeder;

// The number between <tag> and </tag> (the first occurrence, attributes allowed).
double number(const std::string& text, const std::string& tag) {
    // The search text leaves out the closing '>', so a tag with attributes such as <loading
    // name="Z"> is found too; the value starts after the next '>'.
    const auto open = text.find("<" + tag);
    // NaN makes every later EXPECT_NEAR, EXPECT_EQ or EXPECT_GT fail, so an absent tag shows up as
    // a failed check rather than as an exception.
    if (open == std::string::npos) return std::nan("");
    const auto start = text.find('>', open) + 1;
    return std::stod(text.substr(start, text.find("</" + tag + ">", start) - start));
}

// Returns the raw text between the tags, so a test can compare the written digits exactly. The tag
// must be present and carry no attributes; the 2 added to its size skips '<' and '>'.
std::string element(const std::string& text, const std::string& tag) {
    const auto start = text.find("<" + tag + ">") + tag.size() + 2;
    return text.substr(start, text.find("</" + tag + ">", start) - start);
}

// The two-bus feeder by hand: V2 solves V2 = V1 − Z·conj(S/3 / V2) per phase, Z = 2 + j4 Ω, S = 4 + j2 MVA.
TEST(DistributionLoadFlow, TwoBusFeederAgainstTheHandSolution) {
    TwoBusFeeder c = twoBusFeeder();
    const std::string out = solve_distribution_lf(*c.net, settingsTree({}));
    // Everything here is per phase in ohms, volts and VA: the three-phase 4 + j2 MVA is divided by
    // 3, and the 20 kV line voltage by √3 gives v1 ≈ 11547 V.
    const std::complex<double> z(2.0, 4.0), s(4e6 / 3.0, 2e6 / 3.0);
    const double v1 = 20e3 / std::sqrt(3.0);
    std::complex<double> v2 = v1;
    // Fixed-point iteration starting from the source voltage. Each round shrinks the error to
    // roughly |z|·|s|/|v|² ≈ 6.67e6 / 1.33e8 ≈ 5 % of its size, so 200 rounds go far beyond double
    // precision.
    for (int k = 0; k < 200; ++k) v2 = v1 - z * std::conj(s / v2);
    const std::complex<double> i = std::conj(s / v2);
    // std::norm is the squared magnitude, so this is 3·Z·|I|². With |I| ≈ 134.8 A the real part is
    // 3 · 2 · 18170 ≈ 109 kW; the reactive part is twice that because X = 2R.
    const std::complex<double> loss = 3.0 * z * std::norm(i);
    // The sections write seven digits; the sweep meets 1e-8 pu.
    EXPECT_NEAR(number(out, "losses-P"), loss.real() / 1e6, 1e-7);
    EXPECT_NEAR(number(out, "losses-Q"), loss.imag() / 1e6, 1e-7);
    EXPECT_NEAR(number(out, "P-source"), 4.0 + loss.real() / 1e6, 1e-6);
    EXPECT_NEAR(number(out, "Q-source"), 2.0 + loss.imag() / 1e6, 1e-6);
    // V-min is in per unit of the source voltage, hence the division by v1, here about 0.9577.
    EXPECT_NEAR(number(out, "V-min"), std::abs(v2) / v1, 1e-7);
    EXPECT_EQ(element(out, "V-min-bus"), "Load");
    EXPECT_EQ(element(out, "V-max-bus"), "S");
    // The 150 is the line's current limit in ampere: 134.8 / 150 gives the 89.86 % that is checked
    // digit by digit below.
    EXPECT_NEAR(number(out, "loading"), 100.0 * std::abs(i) / 150.0, 1e-4);
    EXPECT_NE(out.find("<loading name=\"Z\">"), std::string::npos);
    // The published figures of this case.
    EXPECT_EQ(element(out, "losses-P"), "0.1090186");
    EXPECT_EQ(element(out, "losses-Q"), "0.2180372");
    EXPECT_EQ(element(out, "P-source"), "4.109019");
    EXPECT_EQ(element(out, "Q-source"), "2.218037");
    EXPECT_NE(out.find("<loading name=\"Z\">89.86352</loading>\n"), std::string::npos);

    // The solution is also left in the network, so the same case is checked on the dipoles, with
    // more digits than the text carries.
    const network::Dipole& load = c.net->dipole(c.load);
    EXPECT_NEAR(load.V(), 19.15489008, 1e-8);        // kV, the published figure
    EXPECT_NEAR(load.phase(), -0.0313287186, 1e-10);  // rad
    EXPECT_NEAR(load.V() / 20.0, 0.9577445038, 1e-9);
    // Conservation: the slack delivers the load and the losses.
    const network::Dipole& slack = c.net->dipole(c.slack);
    EXPECT_NEAR(slack.Pgen(), 4.0 + loss.real() / 1e6, 1e-6);
    EXPECT_NEAR(slack.Qgen(), 2.0 + loss.imag() / 1e6, 1e-6);
}

TEST(DistributionLoadFlow, LoadScaleHalvesEveryLoad) {
    // The arguments are the voltage in kV, then P in MW and Q in MVAr. A load of 2 + j1 is half of
    // the default 4 + j2, so it must draw the same source power as the default feeder run at a
    // load scale of 0.5.
    TwoBusFeeder full = twoBusFeeder(20.0, 2.0, 1.0);
    TwoBusFeeder half = twoBusFeeder();
    const std::string a = solve_distribution_lf(*full.net, settingsTree({}));
    const std::string b = solve_distribution_lf(*half.net, settingsTree({{"load-scale", "0.5"}}));
    EXPECT_EQ(element(a, "P-source"), element(b, "P-source"));
    TwoBusFeeder t = twoBusFeeder();
    // The text "true" acts as a factor of 1: the source power equals that of the unscaled run.
    EXPECT_EQ(element(solve_distribution_lf(*t.net, settingsTree({{"load-scale", "true"}})), "P-source"), "4.109019");
    expectError<core::ValueError>([&] { (void)solve_distribution_lf(*t.net, settingsTree({{"load-scale", "x"}})); },
                                  "<load-scale> : nombre attendu, 'x' reçu");
    // A list is no usable factor either. Only the error type is checked here, not its text.
    EXPECT_THROW((void)solve_distribution_lf(*t.net, settingsTree({{"load-scale", "[1]"}})), core::ServerError);
}

TEST(DistributionLoadFlow, TappedGroupLoadedAgainstItsCurrentLimit) {
    // 1.2 MW through a transformer group: against a 1000 kVA base it would read over 100 % and stop the search.
    TwoBusFeeder c = twoBusFeeder(20.0, 1.2, 0.0, {0.4, 4.0});
    network::Dipole& line = c.net->dipole(c.line);
    // The tapPos entry, even at 0, is what sets this group apart from the plain line of the other
    // tests.
    line.extra().set("tapPos", Value(0));
    // With a limit of 100 A the loading in percent equals the current in ampere, so about 34.6 is
    // expected.
    line.extra().set("Imax", Value(100.0));
    const std::string out = solve_distribution_lf(*c.net, settingsTree({}));
    const double i = 1.2e6 / (std::sqrt(3.0) * 20e3);  // about 34.6 A; the voltage drop adds a little
    EXPECT_NEAR(number(out, "loading"), 100.0 * i / 100.0, 0.5);  // within the drop of a few per mille
    line.extra().erase("Imax");
    // Once Imax is gone the loading reads 0: no other rating takes its place as the base.
    EXPECT_EQ(number(solve_distribution_lf(*c.net, settingsTree({})), "loading"), 0.0);
}

TEST(TimeSeries, TwoStepsOfTheTwoBusFeeder) {
    TwoBusFeeder c = twoBusFeeder();
    const std::string out =
        solve_time_series(*c.net, settingsTree({{"load-profile", "[0.5, 1.0]"}, {"time-step", "0.5"}}));
    EXPECT_EQ(element(out, "steps"), "2");
    EXPECT_EQ(element(out, "time-step"), "0.5");
    // One value per step, in profile order. The second step runs at full load and so repeats the
    // V-min of the plain load flow; the first, at half load, drops about half as much.
    EXPECT_EQ(element(out, "V-min"), "[0.9794634, 0.9577445]");
    EXPECT_EQ(element(out, "P-source"), "[2.026059, 4.109019]");
    EXPECT_EQ(element(out, "energy-source"), "3.067539");
    // The losses of each step are the source power minus the load: 0.026059 MW at half load and
    // 0.109019 MW at full load. Their sum times 0.5 h gives 0.067539 MWh.
    EXPECT_EQ(element(out, "energy-losses"), "0.06753898");
    EXPECT_EQ(out.find("vuf"), std::string::npos);
    // Energy is the step powers times the step: (2.026059 + 4.109019) × 0.5 MWh, seven digits each.
    EXPECT_NEAR(number(out, "energy-source"), (2.026059 + 4.109019) * 0.5, 1e-6);
    // The element values describe the peak step.
    EXPECT_NEAR(c.net->dipole(c.load).V(), 19.15489008, 1e-8);
    // The const accessor gives an optional, which can tell "no tags" from "empty tags". The
    // non-const one gives the tags themselves, as the next test uses to set one, so reads go
    // through std::as_const.
    const auto& tags = std::as_const(*c.net).dipole(c.load).out_tags();
    ASSERT_TRUE(tags.has_value());
    // The voltage series is the only tag a plain load receives; power and energy series are kept
    // for generators and fleets.
    ASSERT_EQ(tags->size(), 1U);
    const auto& vt = tags->find("Vt")->asList();
    // Index 1 is the step with factor 1.0, so it must match the value left on the dipole.
    EXPECT_NEAR(vt[1].asReal(), 19.15489008, 1e-6);  // kV
}

TEST(TimeSeries, GeneratorProfilesAndEvFleets) {
    TwoBusFeeder c = twoBusFeeder(20.0, 1.0, 0.0);
    network::Network& net = *c.net;
    // Puts a dipole in parallel with the load by joining both of its ports to the load's ports,
    // then numbers the two new ports. An id of 70 gives 141 and 142, and 71 gives 143 and 144, so
    // consecutive ids never share a port number.
    const auto onLoadBus = [&](DipoleIndex d, std::int64_t id) {
        net.connect(net.dipole(d).portInIndex(), net.dipole(c.load).portInIndex());
        net.connect(net.dipole(d).portOutIndex(), net.dipole(c.load).portOutIndex());
        net.port(net.dipole(d).portInIndex()).setId(Value(2 * id + 1));
        net.port(net.dipole(d).portOutIndex()).setId(Value(2 * id + 2));
    };
    const DipoleIndex pv = network::addPVbus(net, Value(2.0), {}, {}, {}, {}, {}, {}, Value("PV"));
    // One factor per step, applied to the 2 MW of the generator: 0.6, 2.0 and 0 MW, which over 1 h
    // steps add up to the 2.6 MWh checked below. The list must be as long as the load profile.
    net.dipole(pv).extra().set("profile", Value(Value::List{Value(0.3), Value(1.0), Value(0.0)}));
    net.dipole(pv).extra().set("derControl", Value("pf"));
    onLoadBus(pv, 70);
    // The shared name is deliberate: if series were stored by name alone, one of the two would
    // overwrite the other, and the checks on both below would catch it.
    const DipoleIndex ev = network::addPQbus(net, Value(0.05), Value(0.0), {}, Value("PV"));  // named like the PV
    net.dipole(ev).extra().set("derType", Value("ev"));
    // Arrival at hour 0 puts the fleet on charge from the very first step, so evPt[0] is already
    // non-zero.
    net.dipole(ev).extra().set("evArrival", Value(0.0));
    net.dipole(ev).extra().set("evDeparture", Value(2.0));
    onLoadBus(ev, 71);
    // Stands for a result left by an earlier run. The study must clear it, or old and new values
    // would be mixed on the same dipole.
    net.dipole(c.load).out_tags().set("old", Value(1.0));
    const std::string out = solve_time_series(net, settingsTree({{"load-profile", "[1, 1, 1]"}}));
    const auto& pvTags = *std::as_const(net).dipole(pv).out_tags();
    const auto& pt = pvTags.find("Pt")->asList();
    ASSERT_EQ(pt.size(), 3U);
    EXPECT_NEAR(pt[0].asReal(), 0.6, 1e-9);  // 2 MW × 0.3, unity power factor
    EXPECT_NEAR(pt[1].asReal(), 2.0, 1e-9);
    EXPECT_NEAR(pvTags.find("energy")->asReal(), 2.6, 1e-9);  // MWh over three 1 h steps
    EXPECT_NEAR(pvTags.find("energy-curtailed")->asReal(), 0.0, 1e-9);
    // The fleet keeps its own series under its suffixed name: charging is negative.
    const auto& evTags = *std::as_const(net).dipole(ev).out_tags();
    const auto& evPt = evTags.find("Pt")->asList();
    // The series is in MW, so this is 74 kW of charging, negative because it is counted as
    // generation like the PV's series.
    EXPECT_NEAR(evPt[0].asReal(), -0.074, 1e-12);
    EXPECT_LT(evTags.find("energy")->asReal(), 0.0);
    EXPECT_FALSE(std::as_const(net).dipole(c.load).out_tags()->contains("old"));
    EXPECT_FALSE(std::as_const(net).dipole(c.load).out_tags()->contains("Pt"));
    EXPECT_EQ(element(out, "steps"), "3");
}

TEST(TimeSeries, RefusedSettings) {
    TwoBusFeeder c = twoBusFeeder();
    expectError<core::BridgeError>([&] { (void)solve_time_series(*c.net, settingsTree({})); },
                                   "<load-profile> (coefficients des charges, un par pas) manquant");
    // A profile made only of blanks counts as missing and gives the same message as no tag at all.
    expectError<core::BridgeError>([&] { (void)solve_time_series(*c.net, settingsTree({{"load-profile", "  "}})); },
                                   "<load-profile> (coefficients des charges, un par pas) manquant");
    // "nan" and "inf" parse as numbers, so a parse check alone would let them through. Only the
    // error type is checked here.
    for (const std::string step : {"0", "-1", "nan", "inf"}) {
        SCOPED_TRACE(step);
        EXPECT_THROW((void)solve_time_series(*c.net, settingsTree({{"load-profile", "1"}, {"time-step", step}})),
                     core::BridgeError);
    }
    // A list that is given but empty is a different case from a missing one: it has its own
    // message and raises ValueError.
    expectError<core::ValueError>([&] { (void)solve_time_series(*c.net, settingsTree({{"load-profile", "[]"}})); },
                                  "<load-profile> vide : aucun pas à calculer");
    // The horizon limit concerns fleets, so the load is turned into one first. One step of 1e12 h
    // is 1e12 / 24 ≈ 41666666667 days, far over the limit of 1000000.
    c.net->dipole(c.load).extra().set("derType", Value("ev"));
    expectError<core::ValueError>(
        [&] { (void)solve_time_series(*c.net, settingsTree({{"load-profile", "1"}, {"time-step", "1e12"}})); },
        "flotte VE : horizon de 41666666667 jours au-delà de 1000000 jours");
    // Back to a plain load, so that the next refusal can only come from the size of the series.
    c.net->dipole(c.load).extra().erase("derType");
    // 3.4 million steps on three nodes pass the limit of ten million values.
    std::string many = "[";
    // The values are separated by blanks instead of commas, which the profile parser accepts as
    // well.
    for (int k = 0; k < 3'400'000; ++k) many += "1 ";
    many += "]";
    expectError<core::BridgeError>(
        [&] { (void)solve_time_series(*c.net, settingsTree({{"load-profile", many}})); },
        "série de 3400000 pas sur 2 noeuds : plus de 10000000 valeurs, refusée");
}

TEST(TimeSeries, GeneratorProfileOfTheWrongLength) {
    TwoBusFeeder c = twoBusFeeder();
    network::Network& net = *c.net;
    const DipoleIndex pv = network::addPVbus(net, Value(1.0), {}, {}, {}, {}, {}, {}, Value("G"));
    net.connect(net.dipole(pv).portInIndex(), net.dipole(c.load).portInIndex());
    net.connect(net.dipole(pv).portOutIndex(), net.dipole(c.load).portOutIndex());
    net.port(net.dipole(pv).portInIndex()).setId(Value(801));
    net.port(net.dipole(pv).portOutIndex()).setId(Value(802));
    // Two values against three load steps. The study must refuse this and name the generator, not
    // repeat or pad the profile.
    net.dipole(pv).extra().set("profile", Value(Value::List{Value(1.0), Value(0.5)}));
    expectError<core::BridgeError>([&] { (void)solve_time_series(net, settingsTree({{"load-profile", "[1, 1, 1]"}})); },
                                   "profil de G : 2 valeurs au lieu de 3");
}

// 0.4 kV, 0.1 + j0.05 Ω, PV at the far bus, no load: the PV raises the far voltage to 1.05 pu at
// P·R + Q·X = ΔV·V, here P ≈ 84.53 kW at unity power factor (the published limit).
TEST(HostingCapacity, FarBusOfALowVoltageLine) {
    TwoBusFeeder c = twoBusFeeder(0.4, 0.0, 0.0, {0.1, 0.05});
    // Without a current limit the line reads 0 % loading, so only the voltage limit can stop the
    // search.
    c.net->dipole(c.line).extra().erase("Imax");
    const std::string out = solve_hosting_capacity(*c.net, settingsTree({{"hc-bus", "Load"}}));
    EXPECT_EQ(element(out, "hc-bus"), "Load");
    // The answer, 0.084375 MW, is 84.375 kW, about 0.16 kW below the exact limit and so inside the
    // tolerance.
    EXPECT_NEAR(number(out, "hc-P") * 1000.0, 84.53175, 0.4);  // the search stops at a 0.4 kW bracket
    EXPECT_EQ(element(out, "hc-P"), "0.084375");
    // Neither the voltage limit nor the load scale was passed, so these two checks pin the
    // defaults. The load scale does not affect the size found here, as the load is 0.
    EXPECT_EQ(element(out, "hc-vmax"), "1.05");
    EXPECT_EQ(element(out, "hc-load-scale"), "0.3");
    // The element values describe the network without the trial PV.
    EXPECT_NEAR(c.net->dipole(c.load).V(), 0.4, 1e-9);
}

TEST(HostingCapacity, NodeReferencesAndRefusals) {
    TwoBusFeeder c = twoBusFeeder(0.4, 0.0, 0.0, {0.1, 0.05});
    // With this id the load can be referred to as "2", yet the result reports the bus by its name,
    // not by the reference used.
    c.net->dipole(c.load).setId(Value(2));
    EXPECT_EQ(element(solve_hosting_capacity(*c.net, settingsTree({{"hc-bus", "2"}})), "hc-bus"), "Load");
    expectError<core::BridgeError>([&] { (void)solve_hosting_capacity(*c.net, settingsTree({})); },
                                   "noeud non indiqué");
    // When both references are given, an unknown bus name is an error; the port id does not serve
    // as a fallback.
    expectError<core::BridgeError>(
        [&] { (void)solve_hosting_capacity(*c.net, settingsTree({{"hc-bus", "X"}, {"hc-port-Id", "1"}})); },
        "noeud \"X\" introuvable");
    expectError<core::ValueError>(
        [&] { (void)solve_hosting_capacity(*c.net, settingsTree({{"hc-bus", "Load"}, {"hc-vmax", "haut"}})); },
        "<hc-vmax> : nombre attendu, 'haut' reçu");
    // Over the limit already at light load: nothing can be hosted.
    c.net->dipole(c.slack).setV(Value(0.43));
    EXPECT_EQ(element(solve_hosting_capacity(*c.net, settingsTree({{"hc-bus", "Load"}})), "hc-P"), "0");
}

// An undefined limit, power factor or load level would fail every trial and read as "nothing can be hosted".
TEST(HostingCapacity, UndefinedSettingsAreRefusedNotAnsweredZero) {
    TwoBusFeeder c = twoBusFeeder(0.4, 0.05, 0.02, {0.08, 0.04});
    struct Case {
        std::string tag, text, message;
    };
    // The load scale refuses "inf" as well as "nan", because it multiplies powers. An infinite
    // voltage limit is different: it simply means no limit and is accepted below.
    for (const Case& k : {Case{"hc-vmax", "nan", "<hc-vmax> : valeur non finie (nan)"},
                          Case{"hc-loading-max", "nan", "<hc-loading-max> : valeur non finie (nan)"},
                          Case{"hc-pf", "nan", "<hc-pf> : valeur non finie (nan)"},
                          Case{"hc-load-scale", "nan", "<hc-load-scale> : valeur non finie (nan)"},
                          Case{"hc-load-scale", "inf", "<hc-load-scale> : valeur non finie (inf)"}}) {
        SCOPED_TRACE(k.tag + " " + k.text);
        expectError<core::BridgeError>(
            [&] { (void)solve_hosting_capacity(*c.net, settingsTree({{"hc-bus", "Load"}, {k.tag, k.text}})); },
            k.message);
    }
    // Without a voltage or loading limit the search still ends, at its size cap.
    EXPECT_GT(number(solve_hosting_capacity(*c.net, settingsTree({{"hc-bus", "Load"}, {"hc-vmax", "inf"}})), "hc-P"),
              0.0);
}

// An undefined current limit used to read as none: a line at 0 % loading, and a hosting search that ignored
// <hc-loading-max> on it.
TEST(StaticStudies, AnUndefinedLineLimitIsRefused) {
    const std::string message = "réglage Imax du dipole Z : valeur non finie (nan)";
    // All three studies get the same settings, one tag for hosting and one for the time series; a
    // study ignores the tags it does not use.
    for (const std::string name : {"distributionLoadFlow", "timeSeries", "hostingCapacity"}) {
        SCOPED_TRACE(name);
        TwoBusFeeder c = twoBusFeeder(0.4, 0.05, 0.02, {0.08, 0.04});
        c.net->dipole(c.line).extra().set("Imax", Value(std::nan("")));
        expectError<core::BridgeError>(
            [&] {
                (void)dispatch_solve(*c.net, settingsTree({{"hc-bus", "Load"}, {"load-profile", "[1, 0.5]"}}), name);
            },
            message);
        // No tags on the load means the refusal came before any result was written to the network.
        // The const reference is needed to get the optional form of out_tags.
        const network::Dipole& load = c.net->dipole(c.load);
        EXPECT_FALSE(load.out_tags().has_value());
    }
}

TEST(HostingCapacity, OverflowingLoadsStillGiveAFiniteSearch) {
    TwoBusFeeder c = twoBusFeeder(20.0, 1e305, 0.0);  // 1e308 kW each: finite alone, infinite together
    network::Network& net = *c.net;
    // Added up before scaling, the two loads would exceed the largest double, about 1.8e308, and
    // infinity times a load scale of 0 is nan. Scaled one by one, each becomes 0.
    const DipoleIndex second = network::addPQbus(net, Value(1e305), Value(0.0), {}, Value("L2"));
    net.connect(net.dipole(second).portInIndex(), net.dipole(c.load).portInIndex());
    net.connect(net.dipole(second).portOutIndex(), net.dipole(c.load).portOutIndex());
    net.port(net.dipole(second).portInIndex()).setId(Value(701));
    net.port(net.dipole(second).portOutIndex()).setId(Value(702));
    // At load scale 0 the loads vanish; the full-load snapshot afterwards diverges, which is the study's end.
    try {
        (void)solve_hosting_capacity(net, settingsTree({{"hc-bus", "Load"}, {"hc-load-scale", "0"}}));
    } catch (const core::LoadFlowError&) {
    }
    // The test passes whether the study returns or ends in LoadFlowError. What it guards against
    // is another exception type, or a search that never ends.
    SUCCEED();
}

// The two-bus feeder with, on the load bus, a 1 MW generator "PV" at unity power factor and an EV fleet "EV".
struct DerFeeder {
    // The two indices below are valid only for the network held here, so the three members travel
    // together.
    TwoBusFeeder c;
    DipoleIndex pv, ev;
};

// Returns a new, unsolved network on each call, so a case can spoil it without touching the next
// one.
DerFeeder derFeeder() {
    DerFeeder f{.c = twoBusFeeder(), .pv = {}, .ev = {}};
    network::Network& net = *f.c.net;
    const auto onLoadBus = [&](DipoleIndex d, std::int64_t id) {
        net.connect(net.dipole(d).portInIndex(), net.dipole(f.c.load).portInIndex());
        net.connect(net.dipole(d).portOutIndex(), net.dipole(f.c.load).portOutIndex());
        // Ids 80 and 81 give the port numbers 161 to 164, all distinct.
        net.port(net.dipole(d).portInIndex()).setId(Value(2 * id + 1));
        net.port(net.dipole(d).portOutIndex()).setId(Value(2 * id + 2));
    };
    f.pv = network::addPVbus(net, Value(1.0), {}, {}, {}, {}, {}, {}, Value("PV"));
    net.dipole(f.pv).extra().set("derControl", Value("pf"));
    onLoadBus(f.pv, 80);
    f.ev = network::addPQbus(net, Value(0.05), Value(0.0), {}, Value("EV"));
    // This entry is what makes the dipole a fleet; without it, addPQbus leaves an ordinary 0.05 MW
    // load.
    net.dipole(f.ev).extra().set("derType", Value("ev"));
    onLoadBus(f.ev, 81);
    return f;
}

TEST(StaticStudies, EveryNumberOutsideItsDomainIsRefusedByName) {
    using Spoil = std::function<void(DerFeeder&)>;
    // Builds a change to be applied later, once the feeder exists. The pointer to member chooses
    // pv or ev, and the inner lambda copies key and value because the arguments are gone by the
    // time it runs.
    const auto extra = [](DipoleIndex DerFeeder::*element, std::string key, Value v) -> Spoil {
        return [=](DerFeeder& f) { f.c.net->dipole(f.*element).extra().set(key, v); };
    };
    // Separate from extra because the line is an index inside f.c, not a direct member of
    // DerFeeder, so a pointer to member cannot name it.
    const auto lineLimit = [](Value v) -> Spoil {
        return [=](DerFeeder& f) { f.c.net->dipole(f.c.line).extra().set("Imax", v); };
    };
    const Spoil none = [](DerFeeder&) {};
    const double nan = std::nan("");
    const double inf = std::numeric_limits<double>::infinity();
    // One row is a study, a change to the feeder, the settings passed and the full message
    // expected. The second table below reuses the type with an empty message, as it expects no
    // error.
    struct Case {
        std::string study;
        Spoil spoil;
        testing::Settings settings;
        std::string message;
    };
    const std::string positive = "elle doit être strictement positive";
    const std::string nonNegative = "elle doit être positive ou nulle";
    const std::string dlf = "distributionLoadFlow";
    const std::string ts = "timeSeries";
    const std::string hc = "hostingCapacity";
    const testing::Settings profile{{"load-profile", "[1, 0.5]"}};
    const testing::Settings atLoad{{"hc-bus", "Load"}};
    // Takes the settings by value, so adding a tag for one row leaves profile and atLoad unchanged
    // for the others.
    const auto with = [](testing::Settings s, std::string tag, std::string text) {
        s.emplace_back(std::move(tag), std::move(text));
        return s;
    };
    // Two kinds of refusal are mixed here. A non-finite value is reported as such even when it is
    // also negative: "-inf" for hc-vmax gives "non finie", while "-1.05" gives the sign message.
    // Numbers are printed as reals, so the text "-1" comes back as "-1.0". Each message names
    // either the setting and its dipole or the tag, so the user can find the value.
    const std::vector<Case> cases{
        {dlf, [](DerFeeder& f) { f.c.net->dipole(f.c.slack).setV(Value(-20.0)); }, {},
         "réglage V du dipole S : valeur -20.0 refusée : " + nonNegative},
        {dlf, [=](DerFeeder& f) { f.c.net->dipole(f.c.slack).setV(Value(nan)); }, {},
         "réglage V du dipole S : valeur non finie (nan)"},
        {dlf, [=](DerFeeder& f) { f.c.net->dipole(f.c.slack).setPhase(Value(inf)); }, {},
         "réglage phase du dipole S : valeur non finie (inf)"},
        {dlf, [=](DerFeeder& f) { f.c.net->dipole(f.c.load).setPload(Value(nan)); }, {},
         "réglage Pload du dipole Load : valeur non finie (nan)"},
        {hc, [=](DerFeeder& f) { f.c.net->dipole(f.c.load).setQload(Value(-inf)); }, atLoad,
         "réglage Qload du dipole Load : valeur non finie (-inf)"},
        {dlf, [=](DerFeeder& f) { f.c.net->dipole(f.pv).setPgen(Value(nan)); }, {},
         "réglage Pgen du dipole PV : valeur non finie (nan)"},
        {dlf, [=](DerFeeder& f) { f.c.net->dipole(f.pv).setQgen(Value(inf)); }, {},
         "réglage Qgen du dipole PV : valeur non finie (inf)"},
        {dlf, extra(&DerFeeder::pv, "Sn", Value(-3.0)), {},
         "réglage Sn du dipole PV : valeur -3.0 refusée : " + nonNegative},
        {dlf, extra(&DerFeeder::pv, "pf", Value(nan)), {}, "réglage pf du dipole PV : valeur non finie (nan)"},
        {dlf,
         [](DerFeeder& f) {
             // The reference voltage statVref goes with this type, so the PV is switched to it
             // before the bad value is set.
             f.c.net->dipole(f.pv).extra().set("derType", Value("statcom"));
             f.c.net->dipole(f.pv).extra().set("statVref", Value(-1.0));
         },
         {}, "réglage statVref du dipole PV : valeur -1.0 refusée : " + positive},
        {dlf, lineLimit(Value(-5.0)), {}, "réglage Imax du dipole Z : valeur -5.0 refusée : " + nonNegative},
        {dlf, none, {{"load-scale", "nan"}}, "<load-scale> : valeur non finie (nan)"},
        {ts, none, with(profile, "time-step", "0"), "<time-step> : valeur 0.0 refusée : " + positive},
        {ts, none, with(profile, "time-step", "-1"), "<time-step> : valeur -1.0 refusée : " + positive},
        {ts, none, with(profile, "time-step", "nan"), "<time-step> : valeur non finie (nan)"},
        {ts, none, {{"load-profile", "[1, nan]"}}, "<load-profile> : valeur non finie (nan)"},
        {ts, extra(&DerFeeder::pv, "profile", Value(Value::List{Value(1.0), Value(inf)})), profile,
         "profil de PV : valeur non finie (inf)"},
        {ts, extra(&DerFeeder::ev, "evSocArr", Value(1.5)), profile,
         "réglage evSocArr du dipole EV : valeur 1.5 refusée : elle doit être comprise entre 0 et 1"},
        {ts, extra(&DerFeeder::ev, "evBattery", Value(-50.0)), profile,
         "réglage evBattery du dipole EV : valeur -50.0 refusée : " + nonNegative},
        {ts, extra(&DerFeeder::ev, "evCharger", Value(-7.4)), profile,
         "réglage evCharger du dipole EV : valeur -7.4 refusée : " + nonNegative},
        {ts, extra(&DerFeeder::ev, "evCount", Value(-1.0)), profile,
         "réglage evCount du dipole EV : valeur -1.0 refusée : " + nonNegative},
        {ts, extra(&DerFeeder::ev, "evArrival", Value(nan)), profile,
         "réglage evArrival du dipole EV : valeur non finie (nan)"},
        {hc, none, with(atLoad, "hc-vmax", "-1.05"), "<hc-vmax> : valeur -1.05 refusée : " + positive},
        {hc, none, with(atLoad, "hc-vmax", "-inf"), "<hc-vmax> : valeur non finie (-inf)"},
        {hc, none, with(atLoad, "hc-loading-max", "-1"), "<hc-loading-max> : valeur -1.0 refusée : " + nonNegative},
    };
    // The spoiled feeder is rebuilt for each row; otherwise the first bad value would still be
    // there and hide the later ones.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.study + " " + c.message);
        DerFeeder f = derFeeder();
        c.spoil(f);
        expectError<core::BridgeError>([&] { (void)dispatch_solve(*f.c.net, settingsTree(c.settings), c.study); },
                                       c.message);
        // Checking must come before solving: after a refusal the load has received no results.
        EXPECT_FALSE(std::as_const(*f.c.net).dipole(f.c.load).out_tags().has_value());
    }

    // Kept, as the model gives them a meaning: a negative load (generation) or load multiplier, a slack
    // voltage or a rating Sn of 0 (none given), a compensator limit taken as its magnitude, an infinite limit.
    const std::vector<Case> kept{
        {dlf, [](DerFeeder& f) { f.c.net->dipole(f.c.load).setPload(Value(-1.0)); }, {}, ""},
        {dlf, none, {{"load-scale", "-0.5"}}, ""},
        {dlf, [](DerFeeder& f) { f.c.net->dipole(f.c.slack).setV(Value(0.0)); }, {}, ""},
        {dlf, extra(&DerFeeder::pv, "Sn", Value(0.0)), {}, ""},
        {dlf,
         [](DerFeeder& f) {
             // Same switch of type as in the refused table, but here the negative value is a limit
             // whose sign is not significant.
             f.c.net->dipole(f.pv).extra().set("derType", Value("statcom"));
             f.c.net->dipole(f.pv).extra().set("statQmin", Value(-1.0));
         },
         {}, ""},
        {dlf, lineLimit(Value(inf)), {}, ""},
        {hc, none, with(atLoad, "hc-loading-max", "inf"), ""},
    };
    // Only the absence of an exception is checked for these rows, not the figures the studies
    // return.
    for (const Case& c : kept) {
        SCOPED_TRACE(c.study + " kept");
        DerFeeder f = derFeeder();
        c.spoil(f);
        EXPECT_NO_THROW((void)dispatch_solve(*f.c.net, settingsTree(c.settings), c.study));
    }
}

// A ring fed at A, and a loaded bus behind an open switch:
//
//   A ──Z1── B ──Z2── C ──K (open)── D
//   │  └────────Z3─────┘              │
//  [slack S]    [load LB at B]      [load LD]
//   │                                 │
//   N ────────────────────────────────┘
// Three groups for four nodes fit a tree by their count: the loop and the cut-off bus must each be named as
// what they are, never one as the other. The loop is named by the group that closes it in the network's branch
// order.
TEST(Dispatch, ALoopIsNamedAsALoopAndACutOffBusAsUnsupplied) {
    // ring decides whether Z3 is added. The switch stays open in both rows, so D is cut off in
    // both; with the ring present, the loop is the fault that gets reported.
    struct Case {
        bool ring;
        std::string message;
    };
    // Z3 is placed last, yet the message names Z2, so the branch order that decides is not the
    // order of placing. The cut-off bus is named after its load, LD.
    for (const Case& c : {Case{true, "réseau non radial : la branche Z2 ferme une boucle (ouvrir les boucles)"},
                          Case{false, "noeuds non alimentés : ['LD']"}}) {
        SCOPED_TRACE(c.message);
        network::Network net;
        net.setUbase(20.0);
        testing::Wiring w(net);
        // Gives every line the same 1 + j2 Ω, as only the layout matters in this test.
        const auto line = [&](const char* name, const char* from, const char* to) {
            (void)w.place(network::addImpedance(net, Value(Value::List{Value(1.0), Value(2.0)}), {}, Value(name)),
                          from, to);
        };
        (void)w.place(network::addSlackBus(net, Value(20.0), {}, {}, {}, {}, Value("S")), "A", "N");
        line("Z1", "A", "B");
        line("Z2", "B", "C");
        // With Z3 the closed groups are Z1, Z2 and Z3: three for the four nodes A to D, exactly
        // the count of a tree. Counting alone would therefore miss the loop.
        if (c.ring) line("Z3", "A", "C");
        (void)w.place(network::addSwitch(net, false, {}, Value("K")), "C", "D");
        (void)w.place(network::addPQbus(net, Value(1.0), {}, {}, Value("LB")), "B", "N");
        (void)w.place(network::addPQbus(net, Value(0.5), {}, {}, Value("LD")), "D", "N");
        w.neutralAt("N");
        expectError<core::BridgeError>([&] { (void)dispatch_solve(net, settingsTree({}), "distributionLoadFlow"); },
                                       c.message);
    }
}

TEST(Dispatch, MeshedFeederIsRefusedWithTheSweepMessage) {
    TwoBusFeeder c = twoBusFeeder();
    network::Network& net = *c.net;
    // A second line between the slack and the load bus through a middle bus closes a loop.
    const DipoleIndex a = network::addImpedance(net, Value(Value::List{Value(1.0), Value(1.0)}), {}, Value("M1"));
    const DipoleIndex mid = network::addPQbus(net, Value(0.1), {}, {}, Value("Mid"));
    const DipoleIndex b = network::addImpedance(net, Value(Value::List{Value(1.0), Value(1.0)}), {}, Value("M2"));
    // M1 runs from the slack to Mid and M2 from Mid to the load bus, beside the existing line
    // between the two. Mid's other port joins the load's return side, so it is a normal bus load
    // and not part of the loop.
    net.connect(net.dipole(a).portInIndex(), net.dipole(c.slack).portInIndex());
    net.connect(net.dipole(a).portOutIndex(), net.dipole(mid).portInIndex());
    net.connect(net.dipole(mid).portOutIndex(), net.dipole(c.load).portOutIndex());
    net.connect(net.dipole(b).portInIndex(), net.dipole(mid).portInIndex());
    net.connect(net.dipole(b).portOutIndex(), net.dipole(c.load).portInIndex());
    std::int64_t id = 600;
    // The counter is raised before each use, so the three dipoles get port numbers 601 to 606
    // without a repeat.
    for (const DipoleIndex d : {a, mid, b}) {
        net.port(net.dipole(d).portInIndex()).setId(Value(++id));
        net.port(net.dipole(d).portOutIndex()).setId(Value(++id));
    }
    // The expected text is taken from the sweep itself by calling the study directly. The test
    // thus holds if the wording changes, as long as dispatch_solve passes it on unchanged as a
    // BridgeError.
    std::string sweepMessage;
    try {
        (void)solve_distribution_lf(net, settingsTree({}));
    } catch (const core::LoadFlowError& e) {
        sweepMessage = e.what();
    }
    // If the direct call did not throw, there would be no text to compare with, so the test stops
    // here instead of checking against an empty message.
    ASSERT_FALSE(sweepMessage.empty());
    expectError<core::BridgeError>([&] { (void)dispatch_solve(net, settingsTree({}), "distributionLoadFlow"); },
                                   sweepMessage);
}

}  // namespace
}  // namespace tarvolt::bridge
