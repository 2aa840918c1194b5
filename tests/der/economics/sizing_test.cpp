#include "der/economics/sizing.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "core/errors.hpp"
#include "der/economics/finance.hpp"
#include "support/expect_error.hpp"

namespace tarvolt::der::economics {
namespace {

using testing::expectError;

SizingResult handResult(double lcoe, double share, core::Value grid) {
    SizingResult r;
    r.sizes.set("pv_kwc", 123.44);
    r.sizes.set("wt_n", 2.0);
    r.sizes.set("wt_unit_kw", 10.0);
    r.sizes.set("bat_kwh", 400.0);
    r.sizes.set("bat_kw", 100.0);
    r.sizes.set("dg_n", 1.0);
    r.sizes.set("dg_unit_kw", 50.0);
    r.sizes.set("grid", std::move(grid));
    r.annual_cost = 12.345678e6;
    r.npc = 121.212121e6;
    r.lcoe = lcoe;
    r.kpi.set("part renouvelable (%)", share);
    return r;
}

TEST(SizingSummary, WritesEveryPieceRoundedAsFixedNotation) {
    struct Case { const char* what; double lcoe; double share; core::Value grid; std::string tail; };
    const std::string head = "PV 123.4 kWc, éolien 2 × 10 kW, batteries 400 kWh / 100 kW, groupes 1 × 50 kW, réseau ";
    for (const Case& k : {
             Case{"exemple", 245.6, 78.26, false, "non ; coût annuel 12.35 MF, VAN des coûts 121.2 MF, LCOE 246 "
                                                  "F/kWh, renouvelable 78.3 %"},
             // exact binary ties go to the even digit
             Case{"demi vers pair", 2.5, 0.25, true, "oui ; coût annuel 12.35 MF, VAN des coûts 121.2 MF, LCOE 2 "
                                                     "F/kWh, renouvelable 0.2 %"},
             Case{"demi vers zéro", 0.5, 0.0, 1, "oui ; coût annuel 12.35 MF, VAN des coûts 121.2 MF, LCOE 0 "
                                                 "F/kWh, renouvelable 0.0 %"},
             Case{"rien servi", std::numeric_limits<double>::infinity(), 0.0, 0.0,
                  "non ; coût annuel 12.35 MF, VAN des coûts 121.2 MF, LCOE inf F/kWh, renouvelable 0.0 %"},
         }) {
        SCOPED_TRACE(k.what);
        EXPECT_EQ(handResult(k.lcoe, k.share, k.grid).summary(), head + k.tail);
    }
}

TEST(SizingSummary, RatingsComeFromTheSizesAndAMissingEntryIsAKeyError) {
    SizingResult r = handResult(245.6, 78.26, false);
    r.sizes.set("dg_unit_kw", 80.0);
    EXPECT_NE(r.summary().find("groupes 1 × 80 kW"), std::string::npos);
    SizingResult missing;
    missing.kpi.set("part renouvelable (%)", 1.0);
    EXPECT_THROW((void)missing.summary(), core::KeyError);
}

TEST(SizingProblemDefaults, EachProblemOwnsItsCostsAndFixedSizes) {
    SizingProblem a;
    SizingProblem b;
    a.fixed.set("pv", 3.0);
    a.costs.grid_import[0] = 1.0;
    EXPECT_TRUE(b.fixed.empty());
    EXPECT_EQ(b.costs.grid_import, std::vector<double>{110.0});
    EXPECT_EQ(b.costs.grid_export, std::vector<double>{40.0});
    ASSERT_TRUE(b.stress_day.has_value());
    EXPECT_EQ(*b.stress_day, (std::array<double, 3>{0.25, 0.4, 10.0}));
}

TEST(SizingHorizonTest, StressDayIsTheLeastRenewableDayAndNeverWeighsNegative) {
    struct Case {
        const char* what;
        std::vector<double> weights;
        std::vector<double> pv_day_sums;  // one PV value per hour of 2 hours, per day: the day's resource / 2
        std::size_t source;
        std::vector<double> expected;
    };
    for (const Case& k : {
             Case{"poids 3 : 1 + 2", {5.0, 3.0, 7.0}, {0.5, 0.2, 0.4}, 1, {5.0, 1.0, 7.0, 2.0}},
             Case{"poids 1 : 1 + 0", {5.0, 1.0, 7.0}, {0.5, 0.2, 0.4}, 1, {5.0, 1.0, 7.0, 0.0}},
             Case{"poids 0.5 : le jour de contrainte pèse 0", {0.5, 3.0}, {0.1, 0.4}, 0, {0.5, 3.0, 0.0}},
             Case{"égalité : le premier", {20.0, 20.0}, {0.3, 0.3}, 0, {10.0, 20.0, 10.0}},
         }) {
        SCOPED_TRACE(k.what);
        SizingProblem pb;
        const auto D = static_cast<Eigen::Index>(k.weights.size());
        pb.load = Eigen::ArrayXXd(D, 2);
        pb.pv_pu = Eigen::ArrayXXd(D, 2);
        for (Eigen::Index d = 0; d < D; ++d) {
            pb.load.row(d) << 10.0 * static_cast<double>(d + 1), 1.0;
            pb.pv_pu->row(d) << k.pv_day_sums[static_cast<std::size_t>(d)], k.pv_day_sums[static_cast<std::size_t>(d)];
        }
        pb.weights = k.weights;
        const std::vector<double> before = pb.weights;
        const SizingHorizon hz = sizing_horizon(pb);
        EXPECT_EQ(hz.w, k.expected);
        EXPECT_EQ(pb.weights, before);
        ASSERT_EQ(hz.D, D + 1);
        const auto s = static_cast<Eigen::Index>(k.source);
        EXPECT_EQ(hz.load(D, 0), pb.load(s, 0));
        EXPECT_EQ(hz.pv_pu(D, 1), 0.25 * (*pb.pv_pu)(s, 1));
        EXPECT_EQ(hz.wt_pu.row(D).abs().sum(), 0.0);  // no wind profile
        // hour h of day d is step d·H + h
        EXPECT_EQ(hz.Lf[static_cast<std::size_t>(2 * D)], hz.load(D, 0));
        EXPECT_EQ(hz.W[static_cast<std::size_t>(2 * D + 1)], k.expected.back());
    }
}

TEST(SizingHorizonTest, WithoutProfilesTheSourceIsDayZeroAndAFlatSequenceIsOneDay) {
    SizingProblem pb;
    pb.load = one_day(std::vector<double>{3.0, 4.0, 5.0});
    pb.weights = {365.0};
    SizingHorizon hz = sizing_horizon(pb);
    EXPECT_EQ(hz.D, 2);
    EXPECT_EQ(hz.H, 3);
    EXPECT_EQ(hz.w, (std::vector<double>{355.0, 10.0}));
    EXPECT_EQ(hz.Lf, (std::vector<double>{3.0, 4.0, 5.0, 3.0, 4.0, 5.0}));
    pb.stress_day = std::nullopt;
    hz = sizing_horizon(pb);
    EXPECT_EQ(hz.D, 1);
    EXPECT_EQ(hz.w, (std::vector<double>{365.0}));
}

TEST(SizingHorizonTest, MalformedInputIsRefusedBeforeTheModel) {
    const std::vector<std::vector<double>> ragged = {{1.0, 2.0}, {1.0}};
    expectError<core::ValueError>([&] { (void)day_matrix(ragged, "load"); },
                                  "load : le jour 1 a 1 valeurs au lieu de 2");
    struct Case { const char* what; std::function<void(SizingProblem&)> spoil; std::string text; };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    for (const Case& k : {
             Case{"poids", [](SizingProblem& p) { p.weights = {1.0, 2.0}; }, "weights : 2 valeurs pour 1 jours"},
             Case{"poids négatif", [](SizingProblem& p) { p.weights = {-1.0}; },
                  "sizing.weights : valeur -1.0 refusée : elle doit être positive ou nulle"},
             Case{"poids non fini", [&](SizingProblem& p) { p.weights = {nan}; },
                  "sizing.weights : valeur non finie (nan)"},
             Case{"profil PV", [](SizingProblem& p) { p.pv_pu = Eigen::ArrayXXd::Zero(1, 3); },
                  "pv_pu : 1 × 3 valeurs au lieu de 1 × 2"},
             Case{"profil éolien", [](SizingProblem& p) { p.wt_pu = Eigen::ArrayXXd::Zero(2, 2); },
                  "wt_pu : 2 × 2 valeurs au lieu de 1 × 2"},
             Case{"charge vide", [](SizingProblem& p) { p.load = Eigen::ArrayXXd(1, 0); },
                  "charge vide : aucun pas de temps"},
             Case{"charge non finie", [&](SizingProblem& p) { p.load(0, 1) = nan; },
                  "sizing.load[0][1] : valeur non finie (nan)"},
         }) {
        SCOPED_TRACE(k.what);
        SizingProblem pb;
        pb.load = one_day(std::vector<double>{1.0, 2.0});
        pb.weights = {365.0};
        k.spoil(pb);
        expectError<core::ValueError>([&] { (void)solve_sizing(pb); }, k.text);
    }
}

// 42 coefficients per hour for an isolated system with a reserve, no renewable floor and no firm margin:
// 39 for the operation rows and 3 for the reserve row.
TEST(SizingHorizonTest, AHorizonBeyondTheCoefficientCapIsRefusedBeforeItIsBuilt) {
    SizingProblem pb;
    pb.load = Eigen::ArrayXXd::Constant(1, 600000, 1.0);
    pb.weights = {1.0};
    pb.stress_day = std::nullopt;
    expectError<core::ValueError>([&] { (void)solve_sizing(pb); }, "modèle trop grand : 25200000 coefficients");
}

SizingProblem gensetOnlyDay() {
    SizingProblem pb;
    pb.load = Eigen::ArrayXXd::Constant(1, 24, 100.0);
    pb.weights = {365.0};
    pb.stress_day = std::nullopt;
    pb.fixed.set("bat_e", 0.0);
    pb.fixed.set("bat_p", 0.0);
    return pb;
}

// 100 kW all day, a year of such days, no battery: the 10 % reserve needs a third 50 kW set running, every hour,
// each at 2/3 load. Fuel per hour: 0.08145·150 + 0.246·100 = 36.8175 L.
TEST(SizingSolve, GensetOnlyDayMatchesTheHandCosts) {
    const SizingResult r = solve_sizing(gensetOnlyDay());
    EXPECT_EQ(r.sizes.at("dg_n"), core::Value(3.0));
    EXPECT_EQ(r.sizes.at("grid"), core::Value(false));
    const double hours = 365.0 * 24.0;
    const double fuel = 36.8175 * hours;
    EXPECT_NEAR(r.kpi.at("carburant (L/an)"), fuel, 1e-6 * fuel);  // solver feasibility 1e-7 on each hour
    EXPECT_NEAR(r.breakdown.at("carburant"), 258017040.0, 1.0);
    EXPECT_NEAR(r.breakdown.at("E&M groupes"), 3.0 * 50.0 * 4.0 * hours, 1.0);
    EXPECT_NEAR(r.breakdown.at("groupes (investissement)"), 9223377.057, 1e-2);
    EXPECT_NEAR(r.annual_cost, 272496417.06, 1.0);
    EXPECT_NEAR(r.npc, 2675409990.67, 10.0);  // the annual cost's 1 F tolerance divided by crf ≈ 0.1
    EXPECT_NEAR(r.lcoe, 311.0689692, 1e-6);
    EXPECT_NEAR(r.kpi.at("CO2 (t/an)"), 864.357084, 1e-5);
    EXPECT_EQ(r.kpi.at("part renouvelable (%)"), 0.0);
    EXPECT_FALSE(r.breakdown.contains("raccordement"));
    EXPECT_FALSE(r.series.contains("gi"));
    EXPECT_EQ(r.summary(),
              "PV 0.0 kWc, éolien 0 × 10 kW, batteries 0 kWh / 0 kW, groupes 3 × 50 kW, réseau non ; coût annuel "
              "272.50 MF, VAN des coûts 2675.4 MF, LCOE 311 F/kWh, renouvelable 0.0 %");
    std::vector<std::string> keys;
    for (const auto& [key, value] : r.series) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"p_pv", "p_wt", "pc", "pd", "soc", "p_dg", "shed", "weights", "load"}));
}

// A reserve may exceed the load it is measured against: on the 100 kW day without battery the running sets hold
// the load and the reserve together, 50 kW each, every hour. Fuel per hour: 0.08145 L per kW running plus
// 0.246 L per kWh. Beyond the ten sets allowed (500 kW) no plan holds it.
TEST(SizingSolve, ReserveAboveTheLoadIsHeldByMoreSetsRunning) {
    struct Case {
        double reserve;
        double sets;
        double litres;  // per hour
    };
    for (const Case& c : {Case{1.0, 4.0, 0.08145 * 200 + 0.246 * 100}, Case{1.5, 5.0, 0.08145 * 250 + 0.246 * 100},
                          Case{4.5, 0.0, 0.0}}) {
        SCOPED_TRACE(c.reserve);
        SizingProblem pb = gensetOnlyDay();
        pb.reserve_frac = c.reserve;
        if (c.sets == 0.0) {
            expectError<core::InfeasibleError>([&] { (void)solve_sizing(pb); },
                                               "sizing : pas de solution (infaisable)");
            continue;
        }
        const SizingResult r = solve_sizing(pb);
        EXPECT_EQ(r.sizes.at("dg_n"), core::Value(c.sets));
        const double fuel = c.litres * 365.0 * 24.0;
        EXPECT_NEAR(r.kpi.at("carburant (L/an)"), fuel, 1e-6 * fuel);  // solver feasibility 1e-7 on each hour
    }
}

// Two hours of 10 kW against 50 kW sets that run at 15 kW at least: a set runs one hour and the battery carries
// the other, 10 kWh given back for 10 / 0.95² = 11.080 stored, so the sets produce 21.080 kWh a day for 20
// served. With no renewable the share of the energy served is 0, not the formula's 1 − 21.080 / 20 = −5.4 %.
TEST(SizingSolve, RenewableShareIsNeverBelowZero) {
    SizingProblem pb;
    pb.load = one_day(std::vector<double>{10.0, 10.0});
    pb.weights = {365.0};
    pb.stress_day = std::nullopt;
    const SizingResult r = solve_sizing(pb);
    // solver feasibility 1e-7 on each hour
    EXPECT_NEAR(r.kpi.at("production groupes (kWh/an)"), 365.0 * (10.0 + 10.0 / (0.95 * 0.95)), 1e-4);
    EXPECT_NEAR(r.kpi.at("énergie servie (kWh/an)"), 365.0 * 20.0, 1e-4);
    EXPECT_EQ(r.kpi.at("part renouvelable (%)"), 0.0);
}

TEST(SizingSolve, FixedCountsAreImposedAndANonWholeCountIsRefused) {
    SizingProblem pb = gensetOnlyDay();
    pb.fixed.set("dg_n", 5.0);
    EXPECT_EQ(solve_sizing(pb).sizes.at("dg_n"), core::Value(5.0));
    pb.fixed.set("dg_n", 2.5);
    expectError<core::ValueError>([&] { (void)solve_sizing(pb); },
                                  "sizing.fixed.dg_n : valeur 2.5 refusée : elle doit être un nombre entier positif "
                                  "ou nul");
    pb.fixed.set("dg_n", 2.0);  // 100 kW of gensets cannot carry the 10 % reserve and nothing may be shed
    expectError<core::InfeasibleError>([&] { (void)solve_sizing(pb); }, "sizing : pas de solution (infaisable)");
}

// A size is imposed under its decision's name; a key that names no decision (the result's own "pv_kwc" among
// them, or none at all) would be read by nothing, and is quoted; a count must be whole. An empty text marks a size
// that is imposed.
TEST(SizingSolve, ImposedSizesGoUnderTheirDecisionNames) {
    struct Case {
        const char* key;
        double size;
        const char* shown;  // the result's name for the size
        std::string text;
    };
    const auto unknown = [](const char* key) {
        return std::string("sizing.fixed : aucune décision nommée '") + key +
               "' (décisions : pv, wt_n, bat_e, bat_p, dg_n)";
    };
    const std::string whole = "refusée : elle doit être un nombre entier positif ou nul";
    for (const Case& c : {Case{"pv", 100.0, "pv_kwc", ""}, Case{"bat_p", 2.5, "bat_kw", ""},
                          Case{"wt_n", 0.0, "wt_n", ""}, Case{"pv_kwc", 100.0, "", unknown("pv_kwc")},
                          Case{"PV", 100.0, "", unknown("PV")}, Case{"dg_unit_kw", 100.0, "", unknown("dg_unit_kw")},
                          Case{"", 100.0, "", unknown("")},
                          Case{"dg_n", 1.5, "", "sizing.fixed.dg_n : valeur 1.5 " + whole},
                          Case{"wt_n", -1.0, "", "sizing.fixed.wt_n : valeur -1.0 " + whole},
                          Case{"dg_n", std::numeric_limits<double>::quiet_NaN(), "",
                               "sizing.fixed.dg_n : valeur non finie (nan)"},
                          Case{"wt_n", std::numeric_limits<double>::infinity(), "",
                               "sizing.fixed.wt_n : valeur non finie (inf)"}}) {
        SCOPED_TRACE(c.key);
        SizingProblem pb = gensetOnlyDay();
        pb.fixed = {};
        pb.pv_pu = Eigen::ArrayXXd::Constant(1, 24, 0.5);
        pb.fixed.set(c.key, c.size);
        if (!c.text.empty()) {
            expectError<core::ValueError>([&] { (void)solve_sizing(pb); }, c.text);
            continue;
        }
        const SizingResult r = solve_sizing(pb);
        EXPECT_NEAR(r.sizes.at(c.shown).asReal(), c.size, 1e-9);  // both bounds of the column are the size
    }
}

// Two typical days and the stress day, with PV, wind, battery and an optional grid: whatever optimum the solver
// picks, the physics and the bookkeeping must hold.
TEST(SizingSolve, MixedSystemKeepsBalanceStorageAndBookkeeping) {
    SizingProblem pb;
    const int H = 24;
    pb.load = Eigen::ArrayXXd(2, H);
    pb.pv_pu = Eigen::ArrayXXd::Zero(2, H);
    pb.wt_pu = Eigen::ArrayXXd(2, H);
    for (int h = 0; h < H; ++h) {
        const double sun = std::max(0.0, std::sin(M_PI * (h - 6) / 12.0));
        pb.load(0, h) = 60.0 + 40.0 * sun;
        pb.load(1, h) = 50.0 + 20.0 * (h >= 18 ? 1.0 : 0.0);
        (*pb.pv_pu)(0, h) = 0.8 * sun;
        (*pb.pv_pu)(1, h) = 0.3 * sun;
        pb.wt_pu->operator()(0, h) = 0.3;
        pb.wt_pu->operator()(1, h) = 0.1 + 0.01 * h;
    }
    pb.weights = {200.0, 165.0};
    pb.grid = "optional";
    pb.grid_export_max = 30.0;
    pb.costs.grid_import = {150.0};
    const SizingResult r = solve_sizing(pb, 60.0, 1e-3);

    const auto& ppv = std::get<Eigen::ArrayXXd>(r.series.at("p_pv"));
    const auto& pwt = std::get<Eigen::ArrayXXd>(r.series.at("p_wt"));
    const auto& pc = std::get<Eigen::ArrayXXd>(r.series.at("pc"));
    const auto& pd = std::get<Eigen::ArrayXXd>(r.series.at("pd"));
    const auto& soc = std::get<Eigen::ArrayXXd>(r.series.at("soc"));
    const auto& pdg = std::get<Eigen::ArrayXXd>(r.series.at("p_dg"));
    const auto& shed = std::get<Eigen::ArrayXXd>(r.series.at("shed"));
    const auto& gi = std::get<Eigen::ArrayXXd>(r.series.at("gi"));
    const auto& ge = std::get<Eigen::ArrayXXd>(r.series.at("ge"));
    const auto& load = std::get<Eigen::ArrayXXd>(r.series.at("load"));
    const auto& w = std::get<std::vector<double>>(r.series.at("weights"));
    ASSERT_EQ(load.rows(), 3);
    ASSERT_EQ(w.size(), 3U);
    EXPECT_EQ(w[0] + w[1] + w[2], 365.0);
    const double pvKwc = r.sizes.at("pv_kwc").asReal();
    const double wt = r.sizes.at("wt_n").asReal() * 10.0;
    const double bat = r.sizes.at("bat_kwh").asReal();
    const double tol = 1e-5;  // CBC's primal tolerance 1e-7 times sizes of up to a few hundred kW
    for (int d = 0; d < 3; ++d) {
        for (int h = 0; h < H; ++h) {
            SCOPED_TRACE(d * H + h);
            EXPECT_NEAR(ppv(d, h) + pwt(d, h) + pd(d, h) - pc(d, h) + pdg(d, h) + shed(d, h) + gi(d, h) - ge(d, h),
                        load(d, h), tol);
            const int p = (h + H - 1) % H;  // each day cycles on itself
            EXPECT_NEAR(soc(d, h) - soc(d, p) - 0.95 * pc(d, h) + pd(d, h) / 0.95, 0.0, tol);
            EXPECT_LE(soc(d, h), bat + tol);
            EXPECT_GE(soc(d, h), 0.1 * bat - tol);
            EXPECT_LE(ge(d, h), ppv(d, h) + pwt(d, h) + tol);
            EXPECT_TRUE(pc(d, h) < tol || pd(d, h) < tol);
            const double pvAvail = d < 2 ? (*pb.pv_pu)(d, h) : 0.25 * (*pb.pv_pu)(1, h);
            EXPECT_LE(ppv(d, h), pvAvail * pvKwc + tol);
            const double wtAvail = d < 2 ? (*pb.wt_pu)(d, h) : 0.4 * (*pb.wt_pu)(1, h);
            EXPECT_LE(pwt(d, h), wtAvail * wt + tol);
            if (w[static_cast<std::size_t>(d)] > 0.0) {
                EXPECT_NEAR(shed(d, h), 0.0, tol);
            }
        }
    }
    double sum = 0.0;
    for (const auto& [label, value] : r.breakdown) sum += value;
    EXPECT_NEAR(sum, r.annual_cost, 1e-6 * std::abs(r.annual_cost));  // summation order only
    EXPECT_NEAR(r.npc, r.annual_cost / crf(0.08, 20), 1e-6 * r.npc);
    const double served = r.kpi.at("énergie servie (kWh/an)");
    EXPECT_NEAR(r.lcoe, r.annual_cost / served, 1e-9 * r.lcoe);
    const double share = 100.0 * (1.0 - (r.kpi.at("production groupes (kWh/an)") + r.kpi.at("achats réseau (kWh/an)")) /
                                            served);
    EXPECT_NEAR(r.kpi.at("part renouvelable (%)"), share, 1e-9);
    EXPECT_NEAR(r.kpi.at("énergie non distribuée (%)"), 0.0, 1e-6);
    EXPECT_LE(r.kpi.at("écart d'optimalité (%)"), 0.1 + 1e-9);
    EXPECT_TRUE(r.breakdown.contains("raccordement"));
    if (!r.sizes.at("grid").asBool()) {
        EXPECT_EQ(r.breakdown.at("raccordement"), 0.0);
        EXPECT_NEAR(r.kpi.at("achats réseau (kWh/an)"), 0.0, 1e-6);
    }
}

// A connection dearer than every saving is not chosen, yet its three entries stay (at 0); an imposed one is
// always paid at the plain capital recovery factor and carries the whole load at the import price.
TEST(SizingSolve, GridLinkOptionalAndImposed) {
    SizingProblem pb = gensetOnlyDay();
    pb.grid = "optional";
    pb.costs.grid_connection = 1e12;
    SizingResult r = solve_sizing(pb);
    EXPECT_EQ(r.sizes.at("grid"), core::Value(false));
    for (const char* key : {"raccordement", "achats réseau", "ventes réseau"}) {
        SCOPED_TRACE(key);
        ASSERT_TRUE(r.breakdown.contains(key));
        EXPECT_NEAR(r.breakdown.at(key), 0.0, 1e-6);
    }
    EXPECT_TRUE(r.series.contains("gi"));

    pb.grid = "imposé";
    pb.costs.grid_connection = 1000.0;
    pb.costs.grid_import = {50.0};
    r = solve_sizing(pb);
    EXPECT_EQ(r.sizes.at("grid"), core::Value(true));
    EXPECT_NEAR(r.breakdown.at("raccordement"), 1000.0 * crf(0.08, 20), 1e-9);
    // 100 kW all year at 50 F/kWh, far below the gensets' 311 F/kWh; the link's headroom holds the reserve
    EXPECT_NEAR(r.breakdown.at("achats réseau"), 100.0 * 8760.0 * 50.0, 1e-2);
    EXPECT_EQ(r.sizes.at("dg_n"), core::Value(0.0));
    EXPECT_NE(r.summary().find("réseau oui ;"), std::string::npos);
}

// Renewables only: no genset output and no purchase on days of positive weight.
TEST(SizingSolve, FullRenewableShareLeavesNoGensetOutput) {
    SizingProblem pb;
    const int H = 4;
    pb.load = Eigen::ArrayXXd::Constant(1, H, 20.0);
    pb.pv_pu = Eigen::ArrayXXd(1, H);
    *pb.pv_pu << 0.0, 0.9, 0.9, 0.0;
    pb.weights = {365.0};
    pb.stress_day = std::nullopt;
    pb.min_renewable = 1.0;
    pb.reserve_frac = 0.0;
    const SizingResult r = solve_sizing(pb, 60.0, 1e-3);
    EXPECT_NEAR(std::get<Eigen::ArrayXXd>(r.series.at("p_dg")).abs().sum(), 0.0, 1e-6);  // solver tolerance
    EXPECT_NEAR(r.kpi.at("part renouvelable (%)"), 100.0, 1e-6);
    EXPECT_GT(r.sizes.at("bat_kwh").asReal(), 0.0);  // the night hours run on stored sun

    // Largest sizes of +inf are none: the sizes are those the default largest ones, far from reached, give.
    pb.pv_max = std::numeric_limits<double>::infinity();
    pb.bat_e_max = std::numeric_limits<double>::infinity();
    const SizingResult open = solve_sizing(pb, 60.0, 1e-3);
    for (const char* size : {"pv_kwc", "bat_kwh", "bat_kw"}) {
        SCOPED_TRACE(size);
        // Each optimum within the relative gap 1e-3 of its bound: the sizes agree to that share.
        EXPECT_NEAR(open.sizes.at(size).asReal(), r.sizes.at(size).asReal(), 1e-3 * r.sizes.at(size).asReal());
    }
    EXPECT_NEAR(open.annual_cost, r.annual_cost, 1e-3 * r.annual_cost);
}

}  // namespace
}  // namespace tarvolt::der::economics
