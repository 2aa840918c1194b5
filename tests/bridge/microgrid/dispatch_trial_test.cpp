#include "bridge/microgrid/dispatch_trial.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "core/errors.hpp"
#include "support/der_networks.hpp"
#include "support/economic_networks.hpp"
#include "support/expect_error.hpp"

namespace tarvolt::bridge {
namespace {

using core::Value;
using testing::EconomicNetwork;
using testing::expectError;
using testing::settingsTree;

std::vector<std::string> labels(const Kpi& kpi) {
    std::vector<std::string> out;
    for (const auto& [label, value] : kpi) out.push_back(label);
    return out;
}

const std::vector<std::string> eight{"T6 coût raccordé (F)",
                                     "T6 coût moyen raccordé (F/kWh)",
                                     "T6 part renouvelable raccordé (%)",
                                     "T6 coût îloté (F)",
                                     "T6 coût moyen îloté (F/kWh)",
                                     "T6 part renouvelable îloté (%)",
                                     "T6 énergie non distribuée îloté (kWh)",
                                     "T6 carburant îloté (L)"};

// 1.5 MW of load for one hour and a 2 MW set: islanded, the set carries the load and its 10 % reserve
// (1650 kW ≤ 2000 kW), so nothing goes unserved.
TEST(MicrogridDispatchTest, GensetAloneServesTheIsland) {
    EconomicNetwork n(1.5, 0.0);
    n.generator("G", 0.0, {{"derType", Value("diesel")}, {"Sn", Value(2.0)}, {"Pmax", Value(2.0)}});
    Checks checks;
    Kpi kpi;
    dispatch_test(n.net(), settingsTree({{"price-import", "100"}}), Limits{}, checks, kpi);
    EXPECT_EQ(labels(kpi), eight);
    EXPECT_NEAR(kpi.get("T6 énergie non distribuée îloté (kWh)").asReal(), 0.0, 1e-6);  // solver tolerance, kW
    EXPECT_GT(kpi.get("T6 carburant îloté (L)").asReal(), 0.0);
    // Connected at 100 F/kWh the grid alone is the cheapest: 1500 kWh × 100 F.
    EXPECT_NEAR(kpi.get("T6 coût raccordé (F)").asReal(), 150000.0, 1e-2);
    ASSERT_EQ(checks.size(), 2u);
    EXPECT_EQ(checks[0].name, "énergie non distribuée en îlotage");
    EXPECT_EQ(checks[0].value, "0.00 %");
    EXPECT_EQ(checks[0].limit, "≤ 0.1 %");
    EXPECT_TRUE(checks[0].ok);
    EXPECT_EQ(checks[1].name, "résolution du dispatch");
    EXPECT_EQ(checks[1].value, "optimal, optimal");
    EXPECT_EQ(checks[1].limit, "optimale");
    EXPECT_TRUE(checks[1].ok);
}

// A 0.6 MW PV alone under 1.5 MW: islanded, 900 kWh of the 1500 kWh go unserved, 60 %.
TEST(MicrogridDispatchTest, PvAloneLeavesEnergyUnservedAndNoDispatchableSource) {
    EconomicNetwork n(1.5, 0.0);
    n.generator("PV", 0.6, {{"derType", Value("pv")}});
    Checks checks;
    Kpi kpi;
    dispatch_test(n.net(), settingsTree({{"price-import", "100"}}), Limits{}, checks, kpi);
    EXPECT_NEAR(kpi.get("T6 énergie non distribuée îloté (kWh)").asReal(), 900.0, 1e-3);  // solver tolerance
    ASSERT_EQ(checks.size(), 3u);
    EXPECT_EQ(checks[0].value, "60.00 %");
    EXPECT_FALSE(checks[0].ok);
    EXPECT_EQ(checks[2].code, "T6");
    EXPECT_EQ(checks[2].name, "sources pilotables");
    EXPECT_EQ(checks[2].value, "aucune");
    EXPECT_EQ(checks[2].limit, "groupe ou batterie");
    EXPECT_FALSE(checks[2].ok);
    // A limit of 60 % holds for exactly 60 %.
    Checks at_limit;
    Limits lim;
    lim.ens_max = 60.0;
    dispatch_test(n.net(), settingsTree({{"price-import", "100"}}), lim, at_limit, kpi);
    EXPECT_TRUE(at_limit[0].ok);
    EXPECT_EQ(at_limit[0].limit, "≤ 60 %");
    // A limit of +inf is none.
    Checks unlimited;
    lim.ens_max = std::numeric_limits<double>::infinity();
    dispatch_test(n.net(), settingsTree({{"price-import", "100"}}), lim, unlimited, kpi);
    EXPECT_TRUE(unlimited[0].ok);
    EXPECT_EQ(unlimited[0].limit, "sans limite");
}

TEST(MicrogridDispatchTest, BatteryStateOfChargeStaysInItsBand) {
    EconomicNetwork n(0.2, 0.0);
    n.generator("B", 0.1, {{"derType", Value("bess")}, {"Emax", Value(0.4)}, {"soc0", Value(0.5)}});
    n.generator("G", 0.0, {{"derType", Value("diesel")}, {"Sn", Value(1.0)}, {"Pmax", Value(1.0)}});
    Checks checks;
    Kpi kpi;
    dispatch_test(n.net(), settingsTree({{"load-profile", "[1, 0.5, 1, 0.5]"}, {"price-import", "100"}}), Limits{},
                  checks, kpi);
    ASSERT_EQ(checks.size(), 3u);
    EXPECT_EQ(checks[2].name, "SOC de B dans [10 ; 95] %");
    EXPECT_EQ(checks[2].limit, "10 … 95 %");
    EXPECT_TRUE(checks[2].ok) << checks[2].value;  // the storage record's own bounds hold it in the band
}

TEST(MicrogridDispatchTest, RefusalsWriteNothing) {
    EconomicNetwork n(1.5, 0.0);
    n.generator("G", 0.0, {{"derType", Value("diesel")}, {"Sn", Value(2.0)}});
    Checks checks;
    Kpi kpi;
    expectError<core::ValueError>(
        [&] { dispatch_test(n.net(), settingsTree({{"reserve", "beaucoup"}}), Limits{}, checks, kpi); },
        "<reserve> : nombre attendu, 'beaucoup' reçu");
    EconomicNetwork b(1.5, 0.0);
    b.generator("Bat", 0.1, {{"derType", Value("bess")}});
    expectError<core::BridgeError>([&] { dispatch_test(b.net(), settingsTree({}), Limits{}, checks, kpi); },
                                   "Bat : énergie Emax (MWh) de la batterie manquante");
    // A device setting outside its domain, named as the dispatch study names it, before either problem is solved.
    EconomicNetwork s(1.5, 0.0);
    s.generator("G", 0.5, {{"derType", Value("diesel")}, {"startCost", Value(-1.0)}});
    expectError<core::BridgeError>(
        [&] { dispatch_test(s.net(), settingsTree({}), Limits{}, checks, kpi); },
        "réglage startCost du dipole G : valeur -1.0 refusée : elle doit être positive ou nulle");
    EXPECT_TRUE(checks.empty());
    EXPECT_TRUE(kpi.empty());
}

// The check made before the bench runs reads each setting as the dispatch test reads it: an import limit
// left empty means the limit computed from the load, and only a value that is not finite is refused.
TEST(MicrogridDispatchTest, SettingsCheckReadsTheImportLimitAsTheTestDoes) {
    for (const char* empty : {"[]", ""}) {
        SCOPED_TRACE(empty);
        EXPECT_NO_THROW(check_dispatch_settings(settingsTree({{"p-import-max", empty}})));
    }
    expectError<core::BridgeError>([] { check_dispatch_settings(settingsTree({{"p-import-max", "nan"}})); },
                                   "<p-import-max> : valeur non finie (nan)");
}

}  // namespace
}  // namespace tarvolt::bridge
