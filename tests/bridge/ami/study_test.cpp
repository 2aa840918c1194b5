#include "bridge/ami/study.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "bridge/dispatch.hpp"
#include "core/errors.hpp"
#include "network/dipole.hpp"
#include "support/answer_text.hpp"
#include "support/der_networks.hpp"
#include "support/expect_error.hpp"

namespace tarvolt::bridge {
namespace {

using core::Value;
using testing::between;
using testing::expectError;
using testing::Settings;
using testing::settingsTree;

// The 0.4 kV two-bus feeder, 50 kW + 20 kvar on its load element, `customers` behind it (none: estimated).
struct Lv {
    testing::TwoBusFeeder c;
    explicit Lv(Value customers = Value(40), Value name = Value("Load"))
        : c(testing::twoBusFeeder(0.4, 0.05, 0.02, {0.08, 0.04})) {
        network::Dipole& d = c.net->dipole(c.load);
        if (!customers.isNone()) d.extra().set("customers", customers);
        d.setName(name);
    }
    network::Dipole& load() { return c.net->dipole(c.load); }
    std::string run(const Settings& s = {}) { return solve_ami(*c.net, settingsTree(s)); }
};

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

double kpi(const std::string& section, const std::string& label) {
    return std::stod(between(section, "<kpi name=\"" + label + "\">", "</kpi>"));
}

std::vector<double> numbers(const std::string& list) {
    std::vector<double> out;
    std::string body = list.substr(1, list.size() - 2);
    std::istringstream in(body);
    for (std::string item; std::getline(in, item, ',');) out.push_back(std::stod(item));
    return out;
}

std::vector<double> series(const std::string& section, const std::string& name) {
    return numbers(between(section, "<series name=\"" + name + "\">", "</series>"));
}

std::vector<double> tag_series(const network::Dipole& d, const std::string& tag) {
    std::vector<double> out;
    for (const Value& v : d.out_tags()->find(tag)->asList()) out.push_back(v.asReal());
    return out;
}

TEST(AmiStudy, SectionLayoutWithTheDefaults) {
    Lv lv;
    const std::string out = lv.run();
    const std::vector<std::string> l = lines_of(out);
    ASSERT_GE(l.size(), 5U + 5U + 1U + 33U + 5U + 1U);
    EXPECT_EQ(l[0], "<ami>");
    EXPECT_EQ(l[1], "<time-step>0.25</time-step>");
    EXPECT_EQ(l[2], "<interval-min>15</interval-min>");
    EXPECT_EQ(l[3], "<days>7</days>");
    EXPECT_EQ(l[4], "<technology>G3-PLC (CENELEC A)</technology>");
    EXPECT_EQ(l[5], "<obis code=\"0.0.1.0.0.255\" bytes=\"14\">horloge (date et heure de l'enregistrement)</obis>");
    EXPECT_EQ(l[8], "<obis code=\"1.0.2.8.0.255\" bytes=\"5\">index énergie active exportée A\u2212 (Wh)</obis>");
    EXPECT_TRUE(l[10].starts_with("<zone name=\"Load\" customers=\"40\" fraud=\"1\" gap=\"")) << l[10];
    EXPECT_TRUE(out.ends_with("</series>\n</ami>\n"));
    EXPECT_EQ(kpi(out, "clients (compteurs)"), 40.0);
    EXPECT_EQ(kpi(out, "postes (concentrateurs)"), 1.0);
    EXPECT_EQ(kpi(out, "clients fraudeurs (simulés)"), 1.0);  // 40 × 3 % = 1.2 → 1
    EXPECT_EQ(kpi(out, "volume DLMS par compteur et par jour (ko)"), 3.24);
    EXPECT_EQ(kpi(out, "volume journalier total (Mo)"), 0.1296);
    std::size_t kpis = 0;
    for (const std::string& line : l) kpis += line.starts_with("<kpi name=") ? 1 : 0;
    EXPECT_EQ(kpis, 33U);
    EXPECT_EQ(series(out, "V-min réseau").size(), 672U);
    // Five tags on the metered element, and no estimate warning: the customers were given.
    const auto& tags = lv.load().out_tags();
    std::vector<std::string> keys;
    for (const auto& [k, v] : tags) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"Pt", "ami-gap", "ami-customers", "ami-suspects", "ami-completeness"}));
    EXPECT_EQ(tags.find("ami-customers")->asReal(), 40.0);
    EXPECT_TRUE(lv.c.net->warnings().empty());
}

TEST(AmiStudy, PowerBalanceOfEveryStep) {
    Lv lv;
    const std::string out = lv.run({{"ami-days", "2"}, {"ami-interval", "60"}});
    const std::vector<double> fed = series(out, "puissance fournie (MW)");
    const std::vector<double> loss = series(out, "pertes techniques (MW)");
    const std::vector<double> pt = tag_series(lv.load(), "Pt");
    ASSERT_EQ(fed.size(), 48U);
    ASSERT_EQ(pt.size(), 48U);
    for (std::size_t t = 0; t < 48; ++t) {
        SCOPED_TRACE(t);
        // fourni − pertes is the zone's true load; the written values carry 7 significant digits.
        EXPECT_NEAR(fed[t] - loss[t], pt[t], 2e-7 * fed[t]);
        EXPECT_GT(loss[t], 0.0);
    }
}

TEST(AmiStudy, ALoadNamedLikeAShuntIsStillMetered) {
    // The conversion names shunt loads "shunt <bus>"; a load element of such a name must still carry its zone.
    Lv lv(Value(10), Value("shunt atelier"));
    const std::string out = lv.run({{"ami-days", "2"}, {"ami-interval", "60"}, {"ami-fraud-start", "1000000000000"}});
    const std::vector<double> fed = series(out, "puissance fournie (MW)");
    const std::vector<double> loss = series(out, "pertes techniques (MW)");
    const std::vector<double> pt = tag_series(lv.load(), "Pt");
    for (std::size_t t = 0; t < pt.size(); ++t) EXPECT_NEAR(fed[t] - loss[t], pt[t], 2e-7 * fed[t]);
    // A fraud start far beyond the study: no window, no gap.
    EXPECT_EQ(lv.load().out_tags().find("ami-gap")->asReal(), 0.0);
}

TEST(AmiStudy, GeneratorsFollowTheirProfile) {
    // A 10 kW PV bus element beside the load with a two-value profile 12 h apart: 0 at midnight, its full output
    // at noon, linear between. Each day it is asked for 10 kW × (0 + 1 + … + 12 + 11 + … + 1) / 12 h = 120 kWh.
    Lv lv;
    network::Network& net = *lv.c.net;
    const network::DipoleIndex pv = network::addPVbus(net, Value(0.01), {}, {}, {}, {}, {}, {}, Value("PV"));
    net.connect(net.dipole(pv).portInIndex(), net.dipole(lv.c.load).portInIndex());
    net.connect(net.dipole(pv).portOutIndex(), net.dipole(lv.c.load).portOutIndex());
    net.port(net.dipole(pv).portInIndex()).setId(Value(101));
    net.port(net.dipole(pv).portOutIndex()).setId(Value(102));
    net.dipole(pv).extra().set("profile", Value(Value::List{Value(0.0), Value(1.0)}));
    const std::string out = lv.run({{"ami-days", "2"}, {"ami-interval", "60"}, {"time-step", "12"}});
    EXPECT_NEAR(kpi(out, "dont production locale (kWh)"), 240.0, 1e-4);  // written with 7 digits
    const std::vector<double> fed = series(out, "puissance fournie (MW)");
    const std::vector<double> loss = series(out, "pertes techniques (MW)");
    const std::vector<double> pt = tag_series(lv.load(), "Pt");
    // Fed power (source + generation) less losses is still the zone's load.
    for (std::size_t t = 0; t < pt.size(); ++t) EXPECT_NEAR(fed[t] - loss[t], pt[t], 2e-7 * fed[t]);
    // A profile of one value is ignored: the generator runs at its rated output.
    net.dipole(pv).extra().set("profile", Value(0.3));
    const std::string flat = lv.run({{"ami-days", "2"}, {"ami-interval", "60"}});
    EXPECT_NEAR(kpi(flat, "dont production locale (kWh)"), 480.0, 1e-4);
}

TEST(AmiStudy, ExactMetersWithoutFraudLeaveNoNonTechnicalLoss) {
    Lv lv;
    const std::string out =
        lv.run({{"ami-fraud-rate", "0"}, {"ami-meter-error", "0"}, {"ami-honest-change", "0"}, {"ami-days", "3"}});
    // NTL = supplied − losses − metered ≈ 0 up to the sweep's 1e-8 pu tolerance on ≈ 4 MWh.
    EXPECT_NEAR(kpi(out, "pertes non techniques (kWh)"), 0.0, 1e-4);
    EXPECT_EQ(kpi(out, "clients fraudeurs (simulés)"), 0.0);
    EXPECT_EQ(lv.load().out_tags().find("ami-gap")->asReal(), 0.0);
    EXPECT_EQ(kpi(out, "énergie consommée réelle (kWh)"), kpi(out, "énergie comptée (kWh)"));
    // No fraudster: recall undefined, written 0.0.
    EXPECT_NE(out.find("<kpi name=\"détection par la baisse : rappel (%)\">0.0</kpi>"), std::string::npos);
}

TEST(AmiStudy, SameRequestSameAnswerAndTechnologyLeavesTheFleetAlone) {
    Lv a;
    Lv b;
    const std::string first = a.run({{"ami-seed", "12"}});
    EXPECT_EQ(first, b.run({{"ami-seed", "12"}}));
    EXPECT_EQ(a.load().out_tags(), b.load().out_tags());
    Lv cell;
    const std::string c = cell.run({{"ami-seed", "12"}, {"ami-tech", "cellular"}});
    EXPECT_NE(c.find("<technology>cellulaire (NB-IoT / LTE-M)</technology>"), std::string::npos);
    EXPECT_EQ(tag_series(cell.load(), "Pt"), tag_series(a.load(), "Pt"));
    EXPECT_EQ(kpi(c, "télérelève : nombre moyen de sauts"), 1.0);
    Lv other;
    (void)other.run({{"ami-seed", "13"}});
    EXPECT_NE(tag_series(other.load(), "Pt"), tag_series(a.load(), "Pt"));
}

TEST(AmiStudy, SuspectsNamesAndEscapes) {
    Lv lv(Value(60), Value("<P&1>"));
    const std::string out = lv.run({{"ami-fraud-rate", "0.1"}, {"ami-fraud-old", "0"}, {"ami-honest-change", "0"}});
    EXPECT_NE(out.find("<zone name=\"&lt;P&amp;1&gt;\" customers=\"60\" fraud=\"6\""), std::string::npos);
    int suspects = 0;
    for (const std::string& line : lines_of(out)) {
        if (!line.starts_with("<suspect ")) continue;
        ++suspects;
        SCOPED_TRACE(line);
        EXPECT_TRUE(line.starts_with("<suspect name=\"&lt;P&amp;1&gt;-0"));
        const double ratio = std::stod(between(line, "ratio=\"", "\""));
        EXPECT_TRUE(ratio < 0.7 || line.ends_with("fraud=\"true\"/>"));
    }
    // Six fresh frauds hiding 20 – 95 % show as drops; the honest customers stop the list.
    EXPECT_GE(suspects, 1);
    EXPECT_LE(suspects, 15);

    // An unnamed element is its bus, and its customers are numbered from 001.
    Lv unnamed(Value(3), Value());
    const std::string u = unnamed.run({{"ami-fraud-rate", "1"}});
    const std::string bus = between(u, "<zone name=\"", "\"");
    EXPECT_FALSE(bus.empty());
    EXPECT_NE(u.find("<suspect name=\"" + bus + "-00"), std::string::npos);
}

TEST(AmiStudy, EstimateWarningAndRefusalsLeaveNothing) {
    Lv est{Value()};
    (void)est.run({{"ami-days", "2"}});
    EXPECT_EQ(est.c.net->warnings(),
              (std::vector<std::string>{"nombre de clients non renseigné pour certaines charges : 1 client pour 2 kW"}));
    EXPECT_EQ(est.load().out_tags().find("ami-customers")->asReal(), 25.0);  // 50 kW / 2 kW

    struct Case {
        Settings s;
        std::string message;
    };
    for (const Case& c : {Case{{{"ami-tech", "plc"}}, "technologie de télérelève inconnue : g3plc ou cellular"},
                          Case{{{"ami-p-hop", "2"}},
                               "<ami-p-hop> : valeur 2.0 refusée : elle doit être comprise entre 0 et 1"}}) {
        SCOPED_TRACE(c.message);
        Lv lv{Value()};
        lv.load().out_tags().set("old", Value(1.0));
        expectError<core::BridgeError>([&] { (void)lv.run(c.s); }, c.message);
        EXPECT_EQ(lv.load().out_tags().size(), 1U);  // the earlier map stays, no tag of this study
        EXPECT_TRUE(lv.c.net->warnings().empty());
    }
    Lv neg;
    neg.load().extra().set("amiFraud", Value(-0.5));
    expectError<core::BridgeError>(
        [&] { (void)neg.run(); },
        "réglage amiFraud du dipole Load : valeur -0.5 refusée : elle doit être positive ou nulle");
    Lv undefined;
    undefined.load().extra().set("amiFraud", Value(std::nan("")));
    expectError<core::BridgeError>([&] { (void)undefined.run(); },
                                   "réglage amiFraud du dipole Load : valeur non finie (nan)");
    Lv text;
    text.load().extra().set("amiFraud", Value("beaucoup"));
    EXPECT_THROW((void)text.run(), core::ValueError);
    Lv only_ev;
    only_ev.load().extra().set("derType", Value("ev"));
    expectError<core::BridgeError>([&] { (void)only_ev.run(); }, "aucune charge (bus PQ) : rien à télérelever");
}

// Settings that would leave infinite times or energies behind, which the section can only print as 0.
TEST(AmiStudy, SettingsWithoutAFiniteAnswerAreRefused) {
    const std::string channel =
        "télérelève : durées non finies, réglages <ami-hop-m>, <ami-lv-radius> ou <ami-rate-kbps> hors limites";
    struct Case {
        Settings s;
        std::string message;
    };
    for (const Case& c : {Case{{{"ami-days", "2"}, {"ami-hop-m", "1e-320"}}, channel},
                          Case{{{"ami-days", "2"}, {"ami-rate-kbps", "1e-320"}}, channel},
                          Case{{{"ami-days", "2"}, {"ami-meter-error", "inf"}},
                               "<ami-meter-error> : valeur non finie (inf)"}}) {
        SCOPED_TRACE(c.s.back().first);
        Lv lv;
        expectError<core::BridgeError>([&] { (void)lv.run(c.s); }, c.message);
        const network::Dipole& load = lv.load();
        EXPECT_FALSE(load.out_tags().has_value());
    }
    // A fraud rate far above one makes every customer a fraudster instead of overflowing the count.
    Lv all;
    all.load().extra().set("amiFraud", Value(1e308));
    const std::string out = all.run({{"ami-days", "2"}});
    EXPECT_NE(out.find("<zone name=\"Load\" customers=\"40\" fraud=\"40\""), std::string::npos) << out;
}

// However many customers a load is given or estimated to have, the study is refused as too large for its fleet,
// never as an internal fault.
TEST(AmiStudy, CountlessCustomersAreATooLargeStudy) {
    const std::string message = "étude AMI trop grande : 2147483647 clients × 192 pas";
    for (const double n : {1e300, 1e15}) {
        SCOPED_TRACE(n);
        Lv lv{Value(n)};
        expectError<core::BridgeError>([&] { (void)lv.run({{"ami-days", "2"}}); }, message);
        const network::Dipole& load = lv.load();
        EXPECT_FALSE(load.out_tags().has_value());
    }
    testing::TwoBusFeeder huge = testing::twoBusFeeder(0.4, 1e300, 0.0, {0.08, 0.04});  // 5e302 customers estimated
    expectError<core::BridgeError>([&] { (void)solve_ami(*huge.net, settingsTree({{"ami-days", "2"}})); },
                                   message);
    // An undefined load has no count to estimate: refused naming the element's setting as every feeder study
    // refuses it, not answered as an internal fault.
    Lv undefined{Value()};
    undefined.load().setPload(Value(std::nan("")));
    expectError<core::BridgeError>([&] { (void)undefined.run({{"ami-days", "2"}}); },
                                   "réglage Pload du dipole Load : valeur non finie (nan)");
}

// Whole numbers beyond any integer type are taken: a fraud start past the last day starts no fraud within the
// study, as any such day does; a retry count of 1e30 gets every frame through, as 1000 retries already do.
TEST(AmiStudy, LargeWholeSettingsAreTaken) {
    const auto answer = [](const Settings& more) {
        Settings s{{"ami-days", "2"}};
        s.insert(s.end(), more.begin(), more.end());
        return Lv().run(s);
    };
    EXPECT_EQ(answer({{"ami-fraud-start", "1e30"}}), answer({{"ami-fraud-start", "40"}}));
    EXPECT_EQ(answer({{"ami-retries", "1e30"}}), answer({{"ami-retries", "1000"}}));
    EXPECT_NE(answer({{"ami-seed", "1e20"}}), answer({}));  // a seed of its own, not one held at 2^64
}

TEST(AmiStudy, TheDispatcherRoutesIt) {
    Lv lv;
    const std::string out = dispatch_solve(*lv.c.net, settingsTree({{"ami-days", "2"}}), "ami");
    EXPECT_TRUE(out.starts_with("<ami>\n"));
}

}  // namespace
}  // namespace tarvolt::bridge
