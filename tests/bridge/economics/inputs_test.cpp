/*
 * Checks the two ends of an economic study: turning a network and its request settings into
 * kilowatt inputs, and turning results back into answer text and element tags. Settings go through
 * econ_header, which fixes the number of steps, and components sorts the generators into
 * renewables, storage and gensets for that step count. Results come back as named series, which
 * kpi_section prints and set_profiles writes on the dipoles through the entries components
 * returned. Networks and requests hold megawatts while the component entries hold kilowatts, so
 * many expected values differ from their inputs by a factor of 1000.
 */
#include "bridge/economics/inputs.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "bridge/topology.hpp"
#include "core/errors.hpp"
#include "network/dipole.hpp"
#include "support/der_networks.hpp"
#include "support/economic_networks.hpp"
#include "support/expect_error.hpp"

namespace tarvolt::bridge {
namespace {

using core::Value;
using network::DipoleIndex;
using testing::EconomicNetwork;
using testing::expectError;
using testing::reals;
using testing::settingsTree;

TEST(Components, ClassifiesGeneratorsAndConvertsToKilowatts) {
    EconomicNetwork n;
    n.generator("D", 0.25, {});                                              // no derType: a genset
    n.generator("Dcap", 0.1, {{"derType", Value("PV")}, {"Sn", Value(0.4)}});  // case counts: a genset
    n.generator("C", 0.3, {{"derType", Value("SVC")}});                      // compensator: left out
    n.generator("P1", 0.6, {{"derType", Value("pv")}});
    n.generator("P2", 0.6, {{"derType", Value("wind")}, {"profile", Value(0.5)}});
    // The profile scales Pgen, not Sn: 0.4 MW times [0, 1, 0.25] gives 0, 400 and 100 kW, while Sn
    // sets the 500 kVA rating alone.
    n.generator("P3", 0.4, {{"derType", Value("dfig")}, {"profile", reals({0.0, 1.0, 0.25})}, {"Sn", Value(0.5)}});
    n.generator("P4", 0.0, {{"derType", Value("pv")}});
    n.generator("B1", 0.0, {{"derType", Value("bess")}, {"Sn", Value(0.5)}, {"Emax", Value(1.2)}});
    n.generator("B2", 0.2, {{"derType", Value("bess")}, {"Sn", Value(0.5)}, {"Emax", Value(2.0)}, {"soc0", Value(0.8)}});
    // With an empty name the entry is called "G" followed by the 12 passed last, hence "G12"
    // below.
    n.generator("", 0.05, {{"Pmin", Value(0.4)}, {"fuelPrice", Value(700.0)}, {"startCost", Value(50.0)}}, 12);
    n.pq("EV", 5.0, {{"derType", Value("ev")}});  // not a PV bus: never a generator
    const Topology topo(n.net());
    // The 3 is the number of steps: a missing or single-number profile is repeated three times,
    // and a list must have exactly three values.
    const Components c = components(topo, 3);

    // Entries keep the order in which the elements were added, so the indices below follow P1 to
    // P4.
    ASSERT_EQ(c.ren.size(), 4u);
    EXPECT_EQ(c.ren[0].name, "P1");
    EXPECT_EQ(c.ren[0].p_avail, (std::vector<double>{600.0, 600.0, 600.0}));
    EXPECT_NEAR(c.ren[0].s_kva, 660.0, 1e-12);  // 1.1 × the kW power without a rating
    EXPECT_EQ(c.ren[1].p_avail, (std::vector<double>{300.0, 300.0, 300.0}));
    EXPECT_EQ(c.ren[2].p_avail, (std::vector<double>{0.0, 400.0, 100.0}));
    EXPECT_EQ(c.ren[2].s_kva, 500.0);
    // P4 has neither power nor rating, yet its rating stays above zero: 1.1 × 0.001 kW = 0.0011
    // kVA.
    EXPECT_NEAR(c.ren[3].s_kva, 0.0011, 1e-15);
    EXPECT_EQ(c.ren[3].p_avail, (std::vector<double>{0.0, 0.0, 0.0}));

    ASSERT_EQ(c.sto.size(), 2u);
    EXPECT_EQ(c.sto[0].e_kwh, 1200.0);
    EXPECT_EQ(c.sto[0].p_kw, 500.0);  // Pgen 0: the rating
    EXPECT_EQ(c.sto[0].s_kva, 500.0);
    // B1 states no soc0, so it starts half charged.
    EXPECT_EQ(c.sto[0].soc0, 0.5);
    EXPECT_EQ(c.sto[1].p_kw, 200.0);  // Pgen first for the power limit
    EXPECT_EQ(c.sto[1].s_kva, 500.0);  // Sn first for the rating
    EXPECT_EQ(c.sto[1].soc0, 0.8);

    ASSERT_EQ(c.gen.size(), 3u);
    EXPECT_EQ(c.gen[0].name, "D");
    EXPECT_EQ(c.gen[0].p_rated, 250.0);
    // D gives nothing but its power, so this value and the next two are the defaults: a minimum
    // output of 0.3 of the rating, a fuel price of 800 and a start cost of 1000.
    EXPECT_EQ(c.gen[0].p_min_pu, 0.3);
    EXPECT_EQ(c.gen[0].fuel_price, 800.0);
    EXPECT_EQ(c.gen[0].start_cost, 1000.0);
    EXPECT_EQ(c.gen[1].p_rated, 400.0);  // Sn first for a genset
    EXPECT_EQ(c.gen[2].name, "G12");
    EXPECT_EQ(c.gen[2].p_min_pu, 0.4);
    EXPECT_EQ(c.gen[2].fuel_price, 700.0);
    EXPECT_EQ(c.gen[2].start_cost, 50.0);
}

TEST(Components, SlackOnlyNetworkHasNoDevices) {
    EconomicNetwork n;
    n.pq("Bank", 0.0, {{"derType", Value("capbank")}});
    const Components c = components(Topology(n.net()), 4);
    EXPECT_TRUE(c.ren.empty());
    EXPECT_TRUE(c.sto.empty());
    EXPECT_TRUE(c.gen.empty());
}

// The exception type is part of the contract: a missing, out-of-range or wrongly sized setting
// raises BridgeError, and text where a number is expected raises ValueError. The bridge flag of
// each case picks which one is expected.
TEST(Components, RefusesBatteriesWithoutEnergyProfilesOfTheWrongLengthAndTextSettings) {
    struct Case { const char* what; EconomicNetwork::Settings extra; std::string text; bool bridge; };
    for (const Case& k : {
             Case{"sans Emax", {{"derType", Value("bess")}}, "X : énergie Emax (MWh) de la batterie manquante", true},
             Case{"Emax nul", {{"derType", Value("bess")}, {"Emax", Value(0.0)}},
                  "X : énergie Emax (MWh) de la batterie manquante", true},
             Case{"profil", {{"derType", Value("pv")}, {"profile", reals({1.0, 0.5})}},
                  "profil de X : 2 valeurs au lieu de 3", true},
             Case{"Sn négatif", {{"derType", Value("wind")}, {"Sn", Value(-0.4)}},
                  "réglage Sn du dipole X : valeur -0.4 refusée : elle doit être positive ou nulle", true},
             Case{"Sn texte", {{"Sn", Value("grand")}}, "réglage Sn du dipole X : nombre attendu, 'grand' reçu", false},
             Case{"Emax texte", {{"derType", Value("bess")}, {"Emax", Value("beaucoup")}},
                  "réglage Emax du dipole X : nombre attendu, 'beaucoup' reçu", false},
             Case{"Pmin texte", {{"Pmin", Value("bas")}}, "réglage Pmin du dipole X : nombre attendu, 'bas' reçu", false},
             Case{"fuelPrice texte", {{"fuelPrice", Value("cher")}},
                  "réglage fuelPrice du dipole X : nombre attendu, 'cher' reçu", false},
         }) {
        SCOPED_TRACE(k.what);
        EconomicNetwork n;
        n.generator("X", 0.1, k.extra);
        // Built outside the lambda, so that the expected error can come from components and not
        // from building the topology.
        const Topology topo(n.net());
        if (k.bridge) {
            expectError<core::BridgeError>([&] { (void)components(topo, 3); }, k.text);
        } else {
            expectError<core::ValueError>([&] { (void)components(topo, 3); }, k.text);
        }
    }
}

// The load profile alone decides T. A single price is stretched to T steps, so "95" with three
// loads becomes three times 95, whereas a price list is kept as given.
TEST(EconHeader, DefaultsAndPriceSequences) {
    EconHeader h = econ_header(settingsTree({}));
    EXPECT_EQ(h.load_profile, std::vector<double>{1.0});
    EXPECT_EQ(h.T, 1u);
    EXPECT_EQ(h.price_import, std::vector<double>{110.0});
    EXPECT_EQ(h.price_export, std::vector<double>{0.0});
    EXPECT_EQ(h.dt_h, 1.0);
    h = econ_header(settingsTree({{"load-profile", "[1, 0.8, 0.6]"}, {"price-import", "95"},
                                  {"price-export", "[10, 20, 30]"}, {"time-step", "0.25"}}));
    EXPECT_EQ(h.T, 3u);
    EXPECT_EQ(h.price_import, (std::vector<double>{95.0, 95.0, 95.0}));
    EXPECT_EQ(h.price_export, (std::vector<double>{10.0, 20.0, 30.0}));
    EXPECT_EQ(h.dt_h, 0.25);
    h = econ_header(settingsTree({{"load-profile", "0.7"}}));
    EXPECT_EQ(h.load_profile, std::vector<double>{0.7});
}

TEST(EconHeader, RefusesBadSequencesAndSteps) {
    struct Case { const char* what; std::vector<std::pair<std::string, std::string>> tags; std::string text; };
    for (const Case& k : {
             // Two prices match neither accepted form, one value to repeat or one per step, so
             // they are refused rather than padded.
             Case{"prix", {{"load-profile", "[1, 0.8, 0.6]"}, {"price-import", "[100, 120]"}},
                  "price-import : 2 valeurs au lieu de 3"},
             Case{"pas nul", {{"time-step", "0"}}, "<time-step> de 0.0 h : un pas positif et fini est attendu"},
             Case{"pas négatif", {{"time-step", "-1"}}, "<time-step> de -1.0 h : un pas positif et fini est attendu"},
             Case{"pas infini", {{"time-step", "inf"}}, "<time-step> de inf h : un pas positif et fini est attendu"},
         }) {
        SCOPED_TRACE(k.what);
        expectError<core::BridgeError>([&] { (void)econ_header(settingsTree(k.tags)); }, k.text);
    }
    struct Invalid { const char* what; std::vector<std::pair<std::string, std::string>> tags; std::string text; };
    for (const Invalid& k : {
             // These fail with ValueError, unlike the cases above: the text cannot be read as a
             // number, or the empty list leaves no step to compute.
             Invalid{"pas texte", {{"time-step", "court"}}, "<time-step> : nombre attendu, 'court' reçu"},
             Invalid{"profil vide", {{"load-profile", "[]"}}, "<load-profile> vide : aucun pas à calculer"},
             Invalid{"profil texte", {{"load-profile", "plat"}}, "load-profile : nombre attendu, 'plat' reçu"},
         }) {
        SCOPED_TRACE(k.what);
        expectError<core::ValueError>([&] { (void)econ_header(settingsTree(k.tags)); }, k.text);
    }
}

TEST(ImportMax, StatedLimitOrThreeTimesThePossiblePeak) {
    const std::vector<double> load = {300.0, 400.0, 100.0};
    // Ten cars at 7.4 kW add 74 kW to the possible peak, as if all charged at once.
    der::economics::EVFleet fleet{.name = "VE", .n = 10, .p_kw = 7.4};
    const EvPairs evs = {{network::DipoleIndex{}, fleet}};
    const std::vector<StorageEntry> sto = {{.element = {}, .name = "B", .p_kw = 250.0}};
    // The load counts by its highest step, 400 kW, not by its sum.
    EXPECT_NEAR(import_max(settingsTree({}), load, evs, sto), 3.0 * (400.0 + 74.0 + 250.0), 1e-9);  // 2172
    EXPECT_EQ(import_max(settingsTree({{"p-import-max", "2.5"}}), load, evs, sto), 2500.0);
    // A stated limit of 0 does not forbid imports: it gives the same result as no limit at all.
    EXPECT_NEAR(import_max(settingsTree({{"p-import-max", "0"}}), load, evs, sto), 2172.0, 1e-9);
    // Three times 20 kW is just 60, so the floor of 100 kW applies; an empty load gets the same
    // floor.
    EXPECT_EQ(import_max(settingsTree({}), std::vector<double>{20.0}, {}, {}), 100.0);
    EXPECT_EQ(import_max(settingsTree({}), std::vector<double>{}, {}, {}), 100.0);
    expectError<core::ValueError>([&] { (void)import_max(settingsTree({{"p-import-max", "beaucoup"}}), load, {}, {}); },
                                  "<p-import-max> : nombre attendu, 'beaucoup' reçu");
}

TEST(KpiSection, LinesInOrderNumbersOnlyAndEscaped) {
    der::economics::OrderedEntries<std::vector<double>> none;
    EXPECT_EQ(kpi_section("opf", 12.5, {}, none, "optimal"),
              "<opf>\n<cost>12.5</cost>\n<solver-status>optimal</solver-status>\n</opf>\n");

    core::OrderedMap kpi;
    // The names need escaping as attribute values, so the quotes must come out as &quot; and the
    // "<" of the series name further down as &lt;.
    kpi.set("b \"x\"", Value(0.5));
    kpi.set("état", Value("fini"));  // text: left out
    // NaN is written as 0.0, for a KPI as for the cost, so the answer still holds a number there.
    kpi.set("nan", Value(std::numeric_limits<double>::quiet_NaN()));
    kpi.set("n", Value(std::int64_t{3}));
    kpi.set("vrai", Value(true));
    der::economics::OrderedEntries<std::vector<double>> series;
    series.set("z", {2.0});
    // Added after "z" and expected after it: series follow insertion order, not alphabetical
    // order.
    series.set("a<b", {1.0, 2.5, 3.0});
    series.set("vide", {});
    EXPECT_EQ(kpi_section("vpp", std::numeric_limits<double>::quiet_NaN(), kpi, series, "a < b & c"),
              "<vpp>\n<cost>0.0</cost>\n<solver-status>a &lt; b &amp; c</solver-status>\n"
              "<kpi name=\"b &quot;x&quot;\">0.5</kpi>\n<kpi name=\"nan\">0.0</kpi>\n<kpi name=\"n\">3</kpi>\n"
              "<kpi name=\"vrai\">1</kpi>\n"
              "<series name=\"z\">[2]</series>\n<series name=\"a&lt;b\">[1, 2.5, 3]</series>\n"
              "<series name=\"vide\">[]</series>\n</vpp>\n");
}

TEST(SetProfiles, WritesMegawattsAndReplacesEarlierTags) {
    EconomicNetwork n;
    const DipoleIndex pv = n.generator("PV", 0.6, {{"derType", Value("pv")}});
    const DipoleIndex bat = n.generator("BAT", 0.2, {{"derType", Value("bess")}, {"Emax", Value(1.0)}});
    const DipoleIndex dg = n.generator("DG", 0.3, {});
    // A tag left by an earlier calculation, which set_profiles must remove so that old and new
    // results do not mix.
    n.at(bat).out_tags().set("ancien", Value(1.0));
    const Topology topo(n.net());
    const Components c = components(topo, 2);
    // Each key is a quantity prefix plus the device name, which is how a series finds its element.
    der::economics::OrderedEntries<std::vector<double>> S;
    S.set("p_PV", {300.0, 450.0});
    S.set("q_PV", {-20.0, 0.0});
    // Charging and discharging are separate non-negative series that merge into one signed Pt: (0
    // − 50) / 1000 = −0.05 MW, then (120 − 0) / 1000 = 0.12 MW.
    S.set("pc_BAT", {50.0, 0.0});
    S.set("pd_BAT", {0.0, 120.0});
    // Stored energy in kWh, written as MWh: 250 becomes 0.25.
    S.set("soc_BAT", {250.0, 120.0});
    S.set("p_DG", {0.0, 250.0});
    // The on/off state has no unit, so it reaches "ut" without the division by 1000.
    S.set("u_DG", {0.0, 1.0});
    set_profiles(n.net(), S, c);

    const auto tag = [&](DipoleIndex d, const char* key) { return n.at(d).out_tags().get(key); };
    EXPECT_EQ(tag(pv, "Pt"), reals({0.3, 0.45}));
    EXPECT_EQ(tag(pv, "Qt"), reals({-0.02, 0.0}));
    EXPECT_EQ(tag(bat, "Pt"), reals({-0.05, 0.12}));  // positive while discharging into the network
    EXPECT_EQ(tag(bat, "socT"), reals({0.25, 0.12}));
    EXPECT_FALSE(n.at(bat).out_tags().contains("ancien"));
    // No q_BAT series was supplied, so no reactive tag may appear.
    EXPECT_FALSE(n.at(bat).out_tags().contains("Qt"));
    EXPECT_EQ(tag(dg, "Pt"), reals({0.0, 0.25}));
    EXPECT_EQ(tag(dg, "ut"), reals({0.0, 1.0}));
    // Comparing the whole key list also catches an unexpected extra tag and a change of order,
    // which the single lookups above would miss.
    std::vector<std::string> keys;
    for (const auto& [key, value] : n.at(bat).out_tags()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"Pt", "socT"}));
}

}  // namespace
}  // namespace tarvolt::bridge
