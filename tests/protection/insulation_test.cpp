#include "protection/insulation.hpp"

#include <cmath>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "protection/trip_curves.hpp"
#include "protection_fixtures.hpp"

namespace tarvolt::protection::insulation {
namespace {

using core::Value;
using protection::Complex;
using protection::INF;
using protection::testing::Setting;

// Arresters (PQbus elements with derType "arrester") on the fault node, with the unit potentials of a fault
// at that node: the sequence impedances Z1 = Z2 and Z0 seen from it, and the fault's sequence currents.
struct ArresterFault {
    ArresterFault(std::string type, Complex z1, Complex z0, double unKv = 20.0)
        : net(std::make_unique<network::Network>()), un(unKv) {
        sc.type = std::move(type);
        sc.E = 1.1 * unKv * 1000.0 / std::sqrt(3.0);
        sc.Z0 = z0;
        if (sc.type == "1ph") {
            sc.I0 = sc.I1 = sc.I2 = sc.E / (2.0 * z1 + z0);
        } else if (sc.type == "3ph") {
            sc.I1 = sc.E / z1;
        } else {  // two-phase without earth
            sc.I1 = sc.E / (2.0 * z1);
            sc.I2 = -sc.I1;
        }
        unit = {z0, z1, z1};
    }
    // An arrester whose portIn (Id 10·id) lies on the fault node; its node number is 1.
    network::Dipole& arrester(std::int64_t id, const std::string& name, std::initializer_list<Setting> settings) {
        network::Dipole& d = protection::testing::describe(net->dipole(network::addPQbus(*net)), id, name, settings);
        d.extra().set("derType", Value("arrester"));
        d.portIn().setId(Value(10 * id));
        d.portIn().setNumNode(1);
        d.portOut().setId(Value(10 * id + 1));
        d.portOut().setNumNode(0);
        for (std::size_t s = 0; s < 3; ++s) sc.port_v[s][10 * id] = unit[s];
        return d;
    }
    [[nodiscard]] std::optional<InsulationResult> evaluate() { return insulation::evaluate(*net, sc, un); }
    std::unique_ptr<network::Network> net;
    shortcircuit::ScResult sc;
    std::array<Complex, 3> unit;
    double un;
};

// Earth-fault factor of a phase-to-earth fault with Z1 = Z2 = jX1 and Z0 = jX0, K = X0/X1:
// k = √3·√(K² + K + 1)/(K + 2).
double earthFaultFactor(double K) { return std::sqrt(3.0) * std::sqrt(K * K + K + 1) / (K + 2); }

TEST(Insulation, EarthFaultFactorOfAReactiveNetwork) {
    struct Case {
        double K;
        double tolerance;  // the unit solution's rounding over a few operations
    };
    for (const Case& c : {Case{3.0, 4e-16}, Case{1.0, 2e-16}, Case{0.5, 4e-16}, Case{10.0, 4e-16}}) {
        SCOPED_TRACE(c.K);
        ArresterFault fault("1ph", Complex(0.0, 2.0), Complex(0.0, 2.0 * c.K));
        fault.arrester(7, "PF", {});
        const auto res = fault.evaluate();
        ASSERT_TRUE(res);
        EXPECT_NEAR(res->arresters[0].k, earthFaultFactor(c.K), c.tolerance);
    }
    EXPECT_NEAR(earthFaultFactor(3.0), std::sqrt(39.0) / 5, 4e-16);  // √3·√13/5, two roundings apart
}

TEST(Insulation, ArresterExample) {
    // 20 kV, phase-to-earth fault with j2, j2, j6 Ω: k = √39/5, Um 24 kV, TOV = k·24/√3 below T·Ur = 19.8 kV;
    // Ueq = 60 + 2·1000·15/300 = 160 kV and the lightning margin 125/160 fails.
    ArresterFault fault("1ph", Complex(0.0, 2.0), Complex(0.0, 6.0));
    network::Dipole& d = fault.arrester(7, "",
                                        {{"arrUpl", Value(60.0)},
                                         {"arrDist", Value(15.0)},
                                         {"arrLIWV", Value(125.0)},
                                         {"arrUc", Value(15.3)},
                                         {"arrUr", Value(18.0)},
                                         {"arrTovT", Value(1.1)}});
    d.out_tags().set("earlier", Value(5.0));
    const auto res = fault.evaluate();
    ASSERT_TRUE(res);
    const ArresterRecord& r = res->arresters[0];
    EXPECT_EQ(r.name, "PF7");
    EXPECT_EQ(r.k, 1.2489995996796797);
    EXPECT_EQ(r.tov, 17.30664612222715);
    EXPECT_EQ(r.ueq, 160.0);
    EXPECT_EQ(r.m_li, 0.78125);
    EXPECT_FALSE(r.m_si);
    EXPECT_FALSE(r.ok);
    ASSERT_EQ(res->warnings.size(), 1U);
    EXPECT_EQ(res->warnings[0],
              "parafoudre PF7 : marge aux chocs de foudre 0.78 < 1,2 (LIWV 125 kV, Ueq 160 kV) : "
              "rapprocher le parafoudre ou baisser Upl");
    EXPECT_EQ(section(*res),
              "<insulation>\n<arrester><name>PF7</name><k>1.2489995996796797</k><tov>17.30664612222715"
              "</tov><ueq>160.0</ueq><mli>0.78125</mli><ok>0</ok></arrester>\n</insulation>\n");
    // Tags after the ones already there.
    const core::OrderedMap& tags = d.out_tags();
    std::vector<std::string> keys;
    for (const auto& [key, value] : tags) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"earlier", "arr-k", "arr-tov", "arr-ueq", "arr-mli", "arr-ok"}));
    EXPECT_EQ(tags.get("arr-ok"), Value(0.0));
    EXPECT_EQ(tags.get("arr-mli"), Value(0.78125));
}

TEST(Insulation, ThreePhaseFaultHasNoHealthyPhase) {
    ArresterFault fault("3ph", Complex(0.0, 2.0), Complex(0.0, 6.0));
    network::Dipole& d = fault.arrester(1, "A", {{"arrUr", Value(1.0)}});
    d.out_tags().set("arr-k", Value(9.0));  // an existing tag of the same name is overwritten in place
    const auto res = fault.evaluate();
    EXPECT_TRUE(std::isnan(res->arresters[0].k));
    EXPECT_TRUE(std::isnan(res->arresters[0].tov));
    EXPECT_TRUE(res->arresters[0].ok);  // the TOV check is skipped
    EXPECT_EQ(d.out_tags().get("arr-k"), Value(-1.0));
    EXPECT_EQ(d.out_tags().get("arr-tov"), Value(-1.0));
    EXPECT_EQ(d.out_tags().get("arr-mli"), Value(-1.0));
    EXPECT_EQ(d.out_tags().begin()->first, "arr-k");
    EXPECT_NE(section(*res).find("<k>nan</k><tov>nan</tov><ueq>0.0</ueq><mli>-1.0</mli><ok>1</ok>"), std::string::npos);
}

TEST(Insulation, IsolatedNeutral) {
    // No zero-sequence path: k is √3 for earth faults whatever the voltages, and one warning stands for a run of
    // arresters that add none of their own.
    ArresterFault fault("1ph", Complex(0.0, 2.0), Complex(INF, 0.0));
    fault.sc.I0 = fault.sc.I1 = fault.sc.I2 = Complex{};
    fault.arrester(1, "A", {});
    fault.arrester(2, "B", {});
    fault.arrester(3, "C", {{"arrUc", Value(1.0)}});
    fault.arrester(4, "D", {});
    const auto res = fault.evaluate();
    for (const ArresterRecord& r : res->arresters) EXPECT_EQ(r.k, std::sqrt(3.0)) << r.name;
    const std::string w1 =
        "parafoudres : aucun chemin homopolaire (neutre isolé, capacités non modélisées) : facteur "
        "de défaut à la terre pris égal à √3";
    const std::vector<std::string> expected{
        w1, "parafoudre C : Uc = 1.00 kV < Um/√3 = 13.86 kV (tension de service continue insuffisante)", w1};
    EXPECT_EQ(res->warnings, expected);
    // A phase-to-phase fault without earth keeps its computed factor: the sound phase a stays at E.
    ArresterFault isolated("2ph_isolated", Complex(0.0, 2.0), Complex(1e13, 0.0));
    isolated.arrester(1, "A", {});
    const auto two = isolated.evaluate();
    EXPECT_NEAR(two->arresters[0].k, 1.0, 1e-15);
    EXPECT_TRUE(two->warnings.empty());
}

TEST(Insulation, ChecksAtTheirLimits) {
    struct Case {
        std::string label;
        std::initializer_list<Setting> settings;
        bool ok;
    };
    // K = 1 gives k = 1: TOV = Um/√3 = 24/√3 kV.
    const double tov = 24.0 / std::sqrt(3.0);
    for (const Case& c :
         {Case{"Uc at Um/√3", {{"arrUc", Value(tov)}}, true}, Case{"Uc below", {{"arrUc", Value(tov - 1e-6)}}, false},
          Case{"T·Ur at TOV", {{"arrUr", Value(tov)}}, true},
          Case{"T·Ur below", {{"arrUr", Value(tov)}, {"arrTovT", Value(0.99)}}, false},
          Case{"lightning 1.2", {{"arrUpl", Value(100.0)}, {"arrLIWV", Value(120.0)}}, true},
          Case{"lightning below", {{"arrUpl", Value(100.0)}, {"arrLIWV", Value(119.0)}}, false},
          Case{"switching 1.15", {{"arrUps", Value(100.0)}, {"arrSIWV", Value(115.0)}}, true},
          Case{"switching below", {{"arrUps", Value(100.0)}, {"arrSIWV", Value(114.0)}}, false},
          // Empty settings are left unwritten: nothing given, nothing checked.
          Case{"empty settings", {{"arrUc", Value("")}, {"arrUr", Value("")}}, true}}) {
        SCOPED_TRACE(c.label);
        ArresterFault fault("1ph", Complex(0.0, 2.0), Complex(0.0, 2.0));
        fault.arrester(1, "A", c.settings);
        const auto res = fault.evaluate();
        EXPECT_EQ(res->arresters[0].ok, c.ok);
        EXPECT_EQ(res->warnings.empty(), c.ok);
    }
}

TEST(Insulation, WarningTexts) {
    ArresterFault fault("1ph", Complex(0.0, 2.0), Complex(0.0, 6.0));
    fault.arrester(
        1, "A&<B>",
        {{"arrUr", Value(10.0)}, {"arrTovT", Value(1.0)}, {"arrUps", Value(100.0)}, {"arrSIWV", Value(110.0)}});
    const auto res = fault.evaluate();
    const std::vector<std::string> expected{
        "parafoudre A&<B> : surtension temporaire 17.31 kV (k = 1.25) > T·Ur = 10.00 kV : surcharge thermique ; "
        "choisir Ur ≥ 17.31 kV",
        "parafoudre A&<B> : marge aux chocs de manœuvre 1.10 < 1,15"};
    EXPECT_EQ(res->warnings, expected);
    // In the section the name loses "<" and escapes "&" and ">": the answer stays well-formed.
    EXPECT_NE(section(*res).find("<name>A&amp;B&gt;</name>"), std::string::npos);
}

TEST(Insulation, WhatCountsAsAnArrester) {
    network::Network net;
    const auto add = [&net](std::string_view type, Value der) -> const network::Dipole& {
        const network::DipoleIndex i = type == "PQbus" ? network::addPQbus(net) : network::addResistor(net, Value(1.0));
        net.dipole(i).extra().set("derType", std::move(der));
        return net.dipole(i);
    };
    EXPECT_TRUE(is_arrester(add("PQbus", Value("ARRESTER"))));
    EXPECT_FALSE(is_arrester(add("PQbus", Value(" arrester"))));  // no trimming
    EXPECT_FALSE(is_arrester(add("PQbus", Value("earthing"))));
    EXPECT_FALSE(is_arrester(add("Resistor", Value("arrester"))));
    EXPECT_FALSE(is_arrester(net.dipole(network::addPQbus(net))));

    shortcircuit::ScResult sc;
    sc.type = "1ph";
    const auto res = evaluate(net, sc, 20.0);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->arresters.size(), 1U);
    network::Network empty;
    network::addPQbus(empty);
    EXPECT_FALSE(evaluate(empty, sc, 20.0));
}

TEST(Insulation, SurgeMargins) {
    struct Case {
        std::string label;
        std::initializer_list<Setting> settings;
        double ueq;
        std::optional<double> li, si;
    };
    for (const Case& c : {Case{"level only", {{"arrUpl", Value(80.0)}}, 80.0, {}, {}},
                          // 2·1000 kV/µs · 30 m / 300 m/µs = 200 kV.
                          Case{"distance only", {{"arrDist", Value(30.0)}, {"arrLIWV", Value(250.0)}}, 200.0, 1.25, {}},
                          Case{"steep front",
                               {{"arrUpl", Value(50.0)}, {"arrDist", Value(3.0)}, {"arrSteep", Value(500.0)}},
                               60.0,
                               {},
                               {}},
                          Case{"switching", {{"arrUps", Value(80.0)}, {"arrSIWV", Value(100.0)}}, 0.0, {}, 1.25}}) {
        SCOPED_TRACE(c.label);
        core::OrderedMap ex;
        for (const auto& [k, v] : c.settings) ex.set(k, v);
        const Margins m = margins(ex);
        EXPECT_EQ(m.Ueq, c.ueq);
        EXPECT_EQ(m.m_li, c.li);
        EXPECT_EQ(m.m_si, c.si);
    }
}

}  // namespace
}  // namespace tarvolt::protection::insulation
