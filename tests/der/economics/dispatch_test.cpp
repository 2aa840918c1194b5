#include "der/economics/dispatch.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "core/errors.hpp"
#include "der/economics/dispatch_model.hpp"
#include "der/economics/ev_fleet.hpp"
#include "support/dispatch_cases.hpp"
#include "support/expect_error.hpp"

namespace tarvolt::der::economics {
namespace {

// CBC stops within the relative gap 1e-4 of the optimum and within LP tolerances (~1e-7) of feasibility.
constexpr double GAP = 1e-4;
constexpr double FEAS = 1e-5;  // kW: primal tolerance scaled by the largest coefficients (1e6 import limit)

using tarvolt::testing::expectError;

double sum(const std::vector<double>& v) { return std::accumulate(v.begin(), v.end(), 0.0); }

std::vector<std::string> keys(const auto& entries) {
    std::vector<std::string> out;
    for (const auto& entry : entries) out.push_back(entry.first);
    return out;
}

DispatchProblem gridOnly(std::vector<double> load, Reals price) {
    DispatchProblem pb{.demand = {.load = std::move(load)}};
    pb.grid = GridLink{.price_import = std::move(price), .price_export = 0.0};
    return pb;
}

TEST(DispatchModel, GensetCostsPerColumn) {
    DispatchProblem pb{.demand = {.load = {50, 60}}};
    pb.gensets.push_back({.name = "DG1", .p_rated = 100});
    const DispatchBuild b = build_dispatch_model(pb);
    const Block u = b.m.block("u_DG1");
    // cfuel 800 F/L: 0.08145·100 L/h of no-load fuel is 6516 F, plus 500 F of upkeep; 0.246 L/kWh is 196.8 F/kWh.
    EXPECT_NEAR(b.m.c()[static_cast<std::size_t>(u.first)], 7016.0, 1e-9);
    EXPECT_NEAR(b.m.c()[static_cast<std::size_t>(b.m.block("p_DG1").first)], 196.8, 1e-12);
    EXPECT_EQ(b.m.c()[static_cast<std::size_t>(b.m.block("s_DG1").first)], 1000.0);
    EXPECT_EQ(keys(b.v), (std::vector<std::string>{"p_DG1", "u_DG1", "s_DG1", "shed"}));

    pb.carbon_price = 10.0;  // 2.68 kg/L at 10 F/kg adds 26.8 F to each litre
    const DispatchBuild c = build_dispatch_model(pb);
    EXPECT_NEAR(c.m.c()[static_cast<std::size_t>(c.m.block("p_DG1").first)], 826.8 * 0.246, 1e-9);
}

TEST(DispatchModel, MinimumUpAndDownWindowRows) {
    struct Case {
        int min_up, min_down, T;
        int windowRows;
    };
    for (const Case& c : {Case{1, 1, 5, 0}, Case{3, 1, 5, 5}, Case{1, 2, 5, 3}, Case{3, 2, 1, 1}}) {
        SCOPED_TRACE(::testing::Message() << c.min_up << " " << c.min_down << " " << c.T);
        DispatchProblem pb{.demand = {.load = std::vector<double>(static_cast<std::size_t>(c.T), 10.0)}};
        pb.gensets.push_back({.name = "G", .p_rated = 20, .min_up = 1, .min_down = 1});
        const int base = build_dispatch_model(pb).m.nrows();
        pb.gensets[0].min_up = c.min_up;
        pb.gensets[0].min_down = c.min_down;
        EXPECT_EQ(build_dispatch_model(pb).m.nrows() - base, c.windowRows);
    }
}

TEST(DispatchModel, MinimumTimesHoldTheCommitment) {
    // Cheap power at steps 0 and 3 only: with min_up 3 a set started at 0 runs through step 2; with min_down 2 a set
    // stopped after step 0 cannot restart before step 3.
    DispatchProblem pb{.demand = {.load = {30, 0, 0, 30}}, .reserve_load_frac = 0.0, .reserve_ren_frac = 0.0};
    pb.gensets.push_back({.name = "G", .p_rated = 40, .p_min_pu = 0.0, .min_up = 3});
    const DispatchResult r = solve_dispatch(pb);
    const std::vector<double>& u = r.series.at("u_G");
    for (int t = 0; t < 4; ++t) EXPECT_NEAR(u[static_cast<std::size_t>(t)], 1.0, 1e-6) << t;

    pb.gensets[0].min_up = 1;
    pb.gensets[0].om_per_hour = 20000.0;  // idling through steps 1 and 2 now costs far more than a second start
    const DispatchResult free = solve_dispatch(pb);
    EXPECT_NEAR(free.series.at("u_G")[1], 0.0, 1e-6);
    EXPECT_NEAR(free.breakdown.at("démarrages G"), 2000.0, 1e-9);
    pb.gensets[0].min_down = 3;  // stopped after step 0, it could not start again before step 4
    const DispatchResult held = solve_dispatch(pb);
    EXPECT_NEAR(held.breakdown.at("délestage"), 0.0, 1e-6);
    for (int t = 0; t < 4; ++t) EXPECT_NEAR(held.series.at("u_G")[static_cast<std::size_t>(t)], 1.0, 1e-6) << t;
}

TEST(DispatchModel, StorageRowsByHorizonAndOptions) {
    struct Case {
        int T;
        bool binary, cyclic;
        int rows;
    };
    // Per step: two direction rows (binary), one energy row, one reserve-power row, one reserve-energy row; once:
    // the end condition (cyclic).
    for (const Case& c : {Case{1, true, true, 6}, Case{1, false, true, 4}, Case{1, false, false, 3},
                          Case{3, true, true, 16}, Case{3, false, false, 9}}) {
        SCOPED_TRACE(::testing::Message() << c.T << " " << c.binary << " " << c.cyclic);
        DispatchProblem pb{.demand = {.load = std::vector<double>(static_cast<std::size_t>(c.T), 10.0)},
                           .reserve_load_frac = 0.0,
                           .reserve_ren_frac = 0.0,
                           .binary_storage = c.binary};
        const int base = build_dispatch_model(pb).m.nrows();
        pb.storages.push_back({.name = "B", .e_kwh = 100, .p_ch_max = 10, .p_dis_max = 10, .cyclic = c.cyclic});
        const DispatchBuild b = build_dispatch_model(pb);
        EXPECT_EQ(b.m.nrows() - base, c.rows);
        EXPECT_EQ(b.m.has_block("z_B"), c.binary);
    }
}

TEST(DispatchModel, WindowRowsBeyondTheCoefficientCapAreRefused) {
    DispatchProblem pb{.demand = {.load = std::vector<double>(8760, 10.0)}};
    pb.gensets.push_back({.name = "G", .p_rated = 20, .min_up = 8760});
    try {
        (void)build_dispatch_model(pb);
        ADD_FAILURE();
    } catch (const core::ValueError& e) {
        // Before the windows: 2T capacity and minimum rows, 2 of the first start, 3(T − 1) of later starts; the
        // window rows of step t name t + 1 start columns and one commitment column.
        constexpr std::int64_t T = 8760;
        constexpr std::int64_t built = 4 * T + 2 + 3 * (T - 1);
        constexpr std::int64_t windows = T * (T - 1) / 2 + 2 * T;
        EXPECT_EQ(std::string(e.what()), "modèle trop grand : " + std::to_string(built + windows) + " coefficients");
    }
}

TEST(Dispatch, IslandedGensetShedsTheStepBelowItsMinimum) {
    DispatchProblem pb{.demand = {.load = {40, 10}}, .reserve_load_frac = 0.0, .reserve_ren_frac = 0.0};
    pb.gensets.push_back({.name = "DG", .p_rated = 50});
    const DispatchResult r = solve_dispatch(pb);
    EXPECT_EQ(r.status, "optimal");
    // 3758 running + 7872 fuel for 40 kWh + 1000 start, and 10 kWh shed at 5000 F.
    EXPECT_NEAR(r.cost, 62630.0, GAP * 62630.0);
    EXPECT_NEAR(r.kpi.at("énergie non distribuée (kWh)"), 10.0, FEAS);
    EXPECT_NEAR(r.kpi.at("énergie servie (kWh)"), 40.0, FEAS);
    EXPECT_NEAR(r.breakdown.at("démarrages DG"), 1000.0, 1e-9);
    EXPECT_NEAR(r.breakdown.at("E&M DG"), 500.0, 1e-6);
    EXPECT_NEAR(r.kpi.at("carburant (L)"), 0.08145 * 50 + 0.246 * 40, 1e-6);
    EXPECT_NEAR(r.kpi.at("CO2 (kg)"), 2.68 * (0.08145 * 50 + 0.246 * 40), 1e-6);
    EXPECT_NEAR(r.kpi.at("part renouvelable (%)"), 0.0, 1e-6);
    EXPECT_EQ(keys(r.kpi), (std::vector<std::string>{"énergie servie (kWh)", "carburant (L)", "CO2 (kg)",
                                                     "écrêtement renouvelable (kWh)", "part renouvelable (%)",
                                                     "coût moyen (F/kWh)", "énergie non distribuée (kWh)"}));
    EXPECT_EQ(keys(r.breakdown), (std::vector<std::string>{"carburant DG", "E&M DG", "démarrages DG", "délestage"}));
    EXPECT_EQ(keys(r.series), (std::vector<std::string>{"load", "p_DG", "u_DG", "shed"}));

    // Already running before the horizon: no start to pay.
    pb.gensets[0].initial_on = true;
    EXPECT_NEAR(solve_dispatch(pb).cost, 61630.0, GAP * 61630.0);
}

TEST(Dispatch, UncontrolledFleetIsAFixedLoad) {
    DispatchProblem pb = gridOnly(std::vector<double>(24, 10.0), 100.0);
    pb.ev_fleets.push_back({.name = "EV", .mode = "uncontrolled"});
    const DispatchResult r = solve_dispatch(pb);
    const std::vector<double>& load = r.series.at("load");
    for (int t = 0; t < 24; ++t) {
        SCOPED_TRACE(t);
        const double expected = t >= 18 && t <= 21 ? 84.0 : (t == 22 ? 10.0 + 27.68 / 0.92 : 10.0);
        EXPECT_NEAR(load[static_cast<std::size_t>(t)], expected, 1e-9);
        EXPECT_NEAR(r.series.at("evc_EV")[static_cast<std::size_t>(t)], expected - 10.0, 1e-9);
    }
    EXPECT_NEAR(r.cost, 56608.695652, GAP * 56608.0);
    EXPECT_NEAR(r.kpi.at("coût moyen de recharge EV (F/kWh)"), 100.0, 1e-9);
    EXPECT_NEAR(r.kpi.at("énergie de recharge EV (kWh)"), 300.0 / 0.92, 1e-9);
    EXPECT_NEAR(r.kpi.at("énergie servie (kWh)"), 240.0 + 300.0 / 0.92, 1e-6);
    // The fixed fleet's series come after every model block.
    EXPECT_EQ(keys(r.series),
              (std::vector<std::string>{"load", "grid_import", "grid_export", "shed", "evc_EV", "evd_EV"}));

    // Letter case matters: "Uncontrolled" is scheduled, and charges in the cheap night steps instead.
    pb.ev_fleets[0].mode = "Uncontrolled";
    EXPECT_EQ(solve_dispatch(pb).series.at("load"), std::vector<double>(24, 10.0));
}

TEST(Dispatch, ControlledFleetChargesInTheCheapestPluggedSteps) {
    std::vector<double> price(24, 300.0);
    for (int t = 0; t <= 6; ++t) price[static_cast<std::size_t>(t)] = 50.0 + t;
    for (int t = 18; t < 24; ++t) price[static_cast<std::size_t>(t)] = 200.0;
    DispatchProblem pb = gridOnly(std::vector<double>(24, 10.0), price);
    pb.ev_fleets.push_back({.name = "EV"});
    const DispatchResult r = solve_dispatch(pb);
    EXPECT_EQ(r.status, "optimal");
    const std::vector<double>& evc = r.series.at("evc_EV");
    for (int t = 0; t < 24; ++t) {
        SCOPED_TRACE(t);
        const double expected = t <= 3 ? 74.0 : (t == 4 ? 27.68 / 0.92 : 0.0);
        EXPECT_NEAR(evc[static_cast<std::size_t>(t)], expected, FEAS);
        EXPECT_NEAR(r.series.at("evd_EV")[static_cast<std::size_t>(t)], 0.0, FEAS);
    }
    EXPECT_NEAR(r.cost, 65578.695652, GAP * 65578.0);
    EXPECT_FALSE(r.kpi.contains("énergie V2G EV (kWh)"));
    EXPECT_FALSE(r.breakdown.contains("usure V2G EV"));
}

TEST(Dispatch, ProgrammeDemandResponseAndReserveOffersByHand) {
    // Grid at 200 F/kWh, load 10 kW, curtailment up to half the load at 300 F/kWh. A request of 3 kW below a
    // baseline of 10 pays 50 and avoids a penalty of 100 per kWh: curtailing 3 kWh costs 300 and saves 200 + 150,
    // so exactly 3 kW are curtailed and delivered. The curtailable rest (2 kW) is sold as reserve at 10 F/kW·h.
    constexpr int T = 4;
    DispatchProblem pb = gridOnly(std::vector<double>(T, 10.0), 200.0);
    pb.demand.curtail_max_frac = 0.5;
    pb.dr_baseline = 10.0;
    pb.dr_request = 3.0;
    pb.dr_incentive = 50.0;
    pb.dr_penalty = 100.0;
    pb.reserve_price = 10.0;
    const DispatchResult r = solve_dispatch(pb);
    EXPECT_NEAR(r.kpi.at("effacement demandé (kWh)"), 3.0 * T, FEAS);
    EXPECT_NEAR(r.kpi.at("effacement réalisé (kWh)"), 3.0 * T, FEAS);
    EXPECT_NEAR(r.kpi.at("taux de réalisation de l'effacement (%)"), 100.0, 1e-4);
    EXPECT_NEAR(r.kpi.at("réserve vendue (kWh·h)"), 2.0 * T, FEAS);
    EXPECT_NEAR(r.breakdown.at("vente de réserve"), -20.0 * T, 1e-4);
    // Per step: 7 kWh bought (1400), 3 curtailed (900), 3 delivered (−150), no penalty, 2 kW of reserve (−20).
    EXPECT_NEAR(r.cost, (1400.0 + 900.0 - 150.0 - 20.0) * T, GAP * 2130.0 * T);
    double breakdown = 0.0;
    for (const auto& [item, value] : r.breakdown) breakdown += value;
    EXPECT_NEAR(breakdown, r.cost, 1e-3);
    EXPECT_EQ(keys(r.breakdown),
              (std::vector<std::string>{"achats réseau", "ventes réseau", "délestage", "effacement", "vente de réserve",
                                        "rémunération de l'effacement", "pénalités de non-réalisation"}));

    // A programme of 8 kW that only shedding could follow: the plan misses it by 2 kW at every step.
    DispatchProblem vpp = gridOnly(std::vector<double>(T, 10.0), 100.0);
    vpp.vpp_target = 8.0;
    const DispatchResult v = solve_dispatch(vpp);
    EXPECT_NEAR(v.kpi.at("écart au programme (kWh)"), 2.0 * T, FEAS);
    EXPECT_EQ(v.kpi.at("respect du programme (%)"), 0.0);
    EXPECT_NEAR(v.breakdown.at("pénalités d'écart"), 1000.0 * T, 1e-3);
    vpp.vpp_target = 10.0;
    EXPECT_EQ(solve_dispatch(vpp).kpi.at("respect du programme (%)"), 100.0);

    // Islanded, the programme and the event are not read at all.
    DispatchProblem island{.demand = {.load = {1.0}}, .reserve_load_frac = 0.0};
    island.vpp_target = 1.0;
    island.dr_request = 1.0;
    const DispatchResult i = solve_dispatch(island);
    EXPECT_FALSE(i.kpi.contains("effacement demandé (kWh)"));
    EXPECT_FALSE(i.series.contains("vpp_dev_plus"));
}

TEST(Dispatch, MicrogridPlanKeepsItsBalancesAndPricesItsObjective) {
    const DispatchProblem pb = tarvolt::testing::microgridDay(24);
    const DispatchResult r = solve_dispatch(pb);
    ASSERT_EQ(r.status, "optimal");
    const auto& s = r.series;
    EXPECT_EQ(keys(s), (std::vector<std::string>{"load", "ren_PV", "p_DG", "u_DG", "pc_BESS", "pd_BESS", "soc_BESS",
                                                 "grid_import", "grid_export", "evc_V2G", "evd_V2G", "shed"}));
    const Storage& st = pb.storages[0];
    double served = 0.0;
    for (std::size_t t = 0; t < 24; ++t) {
        SCOPED_TRACE(t);
        const double supply = s.at("ren_PV")[t] + s.at("p_DG")[t] + s.at("pd_BESS")[t] - s.at("pc_BESS")[t] +
                              s.at("grid_import")[t] - s.at("grid_export")[t] + s.at("evd_V2G")[t] -
                              s.at("evc_V2G")[t] + s.at("shed")[t];
        EXPECT_NEAR(supply, s.at("load")[t], FEAS);
        const double before = t == 0 ? st.soc0 * st.e_kwh : s.at("soc_BESS")[t - 1];
        EXPECT_NEAR(s.at("soc_BESS")[t], before + 0.95 * s.at("pc_BESS")[t] - s.at("pd_BESS")[t] / 0.95, FEAS);
        EXPECT_GE(s.at("soc_BESS")[t], st.soc_min * st.e_kwh - FEAS);
        EXPECT_LE(s.at("soc_BESS")[t], st.soc_max * st.e_kwh + FEAS);
        EXPECT_LE(s.at("ren_PV")[t], pb.renewables[0].p_avail.at(t) + FEAS);
        EXPECT_LE(std::min(s.at("grid_import")[t], s.at("grid_export")[t]), FEAS);  // never both
        EXPECT_LE(std::min(s.at("pc_BESS")[t], s.at("pd_BESS")[t]), FEAS);
        const double u = s.at("u_DG")[t];
        EXPECT_LT(std::min(std::fabs(u), std::fabs(u - 1.0)), 1e-6);  // integer tolerance
        if (t >= 7 && t < 18) {                                       // unplugged
            EXPECT_NEAR(s.at("evc_V2G")[t], 0.0, FEAS);
            EXPECT_NEAR(s.at("evd_V2G")[t], 0.0, FEAS);
        }
        served += s.at("load")[t] - s.at("shed")[t];
    }
    EXPECT_GE(s.at("soc_BESS")[23], st.soc0 * st.e_kwh - FEAS);  // cyclic
    EXPECT_NEAR(r.kpi.at("énergie servie (kWh)"), served, 1e-6);
    // Without curtailment or shifting prices, the breakdown prices the whole objective.
    double breakdown = 0.0;
    for (const auto& [item, value] : r.breakdown) breakdown += value;
    EXPECT_NEAR(breakdown, r.cost, 1e-6 * std::fabs(r.cost) + 1e-3);
    EXPECT_NEAR(r.kpi.at("coût moyen (F/kWh)"), r.cost / served, 1e-9 * std::fabs(r.cost));
    EXPECT_TRUE(r.kpi.contains("énergie V2G V2G (kWh)"));
    EXPECT_TRUE(r.breakdown.contains("usure V2G V2G"));
    EXPECT_TRUE(r.kpi.contains("cycles BESS"));
}

TEST(Dispatch, ShiftingCurtailmentAndDemandChargeByHand) {
    // Shifting: half of each step's load may move. Step 0 can take back at most 5 kW, so 5 kWh leave the 200 F step
    // for the 100 F one, at 5 F per kWh moved: 15·100 + 25·200 + 25.
    DispatchProblem shift = gridOnly({10, 30}, std::vector<double>{100, 200});
    shift.demand.shift_max_frac = 0.5;
    const DispatchResult s = solve_dispatch(shift);
    EXPECT_NEAR(s.cost, 6525.0, GAP * 6525.0);
    EXPECT_NEAR(s.series.at("shift_down")[1], 5.0, FEAS);
    EXPECT_NEAR(s.series.at("shift_up")[0], 5.0, FEAS);
    EXPECT_NEAR(s.breakdown.at("achats réseau"), 6500.0, 1e-3);  // the moving cost has no breakdown item

    // A demand charge on the highest import, counted once; the peak column is not reported.
    DispatchProblem peak = gridOnly({10, 30}, 100.0);
    peak.grid->demand_charge = 100.0;
    const DispatchResult p = solve_dispatch(peak);
    EXPECT_NEAR(p.breakdown.at("tarif de puissance"), 3000.0, 1e-3);
    EXPECT_NEAR(p.cost, 4000.0 + 3000.0, GAP * 7000.0);
    EXPECT_FALSE(p.series.contains("peak"));

    // Islanded PV of 20 kW for a 10 kW load: 10 kW are curtailed at 50 F/kWh, which only the cost carries.
    DispatchProblem pv{.demand = {.load = {10, 10, 10}}, .reserve_load_frac = 0.0, .reserve_ren_frac = 0.0};
    pv.renewables.push_back({.name = "PV", .p_avail = 20.0, .curtail_cost = 50.0});
    const DispatchResult r = solve_dispatch(pv);
    EXPECT_NEAR(r.cost, 1500.0, 1e-3);
    EXPECT_NEAR(r.kpi.at("écrêtement renouvelable (kWh)"), 30.0, FEAS);
    EXPECT_NEAR(r.kpi.at("part renouvelable (%)"), 100.0, 1e-9);
    EXPECT_EQ(keys(r.breakdown), (std::vector<std::string>{"délestage"}));
    EXPECT_NEAR(r.breakdown.at("délestage"), 0.0, 1e-3);
}

TEST(Dispatch, UncontrolledFleetsAddToTheServedDemandOthersDoNot) {
    DispatchProblem pb = gridOnly(std::vector<double>(24, 10.0), 100.0);
    pb.ev_fleets.push_back({.name = "A", .mode = "uncontrolled"});
    pb.ev_fleets.push_back({.name = "B", .n = 4, .arrival_h = 8, .departure_h = 17, .mode = "uncontrolled"});
    pb.ev_fleets.push_back({.name = "C", .mode = "v2g"});
    const DispatchResult r = solve_dispatch(pb);
    const std::vector<double> a = ev_uncontrolled(pb.ev_fleets[0], 24, 1.0);
    const std::vector<double> b = ev_uncontrolled(pb.ev_fleets[1], 24, 1.0);
    for (std::size_t t = 0; t < 24; ++t) EXPECT_NEAR(r.series.at("load")[t], 10.0 + a[t] + b[t], 1e-12) << t;
    EXPECT_EQ(r.series.at("evd_A"), std::vector<double>(24, 0.0));
    EXPECT_NEAR(r.kpi.at("énergie servie (kWh)"), sum(r.series.at("load")), 1e-6);
    EXPECT_TRUE(r.kpi.contains("énergie V2G C (kWh)"));
    // Grid energy only: nothing renewable, and the controlled fleet's charging is bought but not served.
    EXPECT_LE(r.kpi.at("part renouvelable (%)"), 0.0 + 1e-9);
}

// The renewable share is a share of the energy served: never below 0, and 0 without renewable energy. A battery
// bought full at 50 F/kWh and emptied at 200 F/kWh into a 10 kW load: 10 kWh delivered cost 10 / 0.95² = 11.080 kWh
// bought, 21.080 kWh for 20 served (the formula 1 − 21.080 / 20 gives −5.4 %). Islanded, the same battery serves
// the load from what it held before the horizon (the formula gives 100 %). With 10 kW of PV in the second step
// and the grid in the first, half the energy served is renewable.
TEST(Dispatch, RenewableShareIsAShareOfTheEnergyServed) {
    const Storage battery{.name = "B", .e_kwh = 100, .p_ch_max = 20, .p_dis_max = 20};
    struct Case {
        const char* label;
        DispatchProblem pb;
        double share;  // %
    };
    DispatchProblem arbitrage = gridOnly({10, 10}, std::vector<double>{50, 200});
    arbitrage.storages.push_back(battery);
    DispatchProblem held{.demand = {.load = {10, 10}}};
    held.storages.push_back(battery);
    held.storages[0].cyclic = false;
    DispatchProblem half = gridOnly({10, 10}, 100.0);
    half.renewables.push_back({.name = "PV", .p_avail = std::vector<double>{0, 10}});
    for (const Case& c : {Case{"grid and battery", arbitrage, 0.0}, Case{"battery alone", held, 0.0},
                          Case{"grid and PV", half, 50.0}}) {
        SCOPED_TRACE(c.label);
        DispatchProblem pb = c.pb;
        pb.reserve_load_frac = 0.0;
        pb.reserve_ren_frac = 0.0;
        const DispatchResult r = solve_dispatch(pb);
        EXPECT_NEAR(r.kpi.at("énergie servie (kWh)"), 20.0, FEAS);
        EXPECT_NEAR(r.kpi.at("part renouvelable (%)"), c.share, 1e-6);  // solver feasibility on 20 kWh
    }
    DispatchProblem pb = arbitrage;
    pb.reserve_load_frac = 0.0;
    pb.reserve_ren_frac = 0.0;
    EXPECT_NEAR(sum(solve_dispatch(pb).series.at("grid_import")), 10.0 + 10.0 / (0.95 * 0.95), 1e-4);
}

// The server's in-thread mode solves in several threads of one process; CBC's driver keeps global state, so the
// solves must come out as they do one at a time.
TEST(Dispatch, SolvesInParallelThreadsMatchTheSerialOne) {
    const DispatchProblem pb = tarvolt::testing::microgridDay(24);
    const double serial = solve_dispatch(pb).cost;
    std::vector<double> costs(4, 0.0);
    {
        std::vector<std::jthread> threads;
        for (std::size_t k = 0; k < costs.size(); ++k) {
            threads.emplace_back([&, k] {
                try {
                    costs[k] = solve_dispatch(pb).cost;
                } catch (const std::exception&) {  // an exception leaving the thread would end the test run
                    costs[k] = std::nan("");
                }
            });
        }
    }
    for (const double cost : costs) EXPECT_EQ(cost, serial);  // single-threaded CBC repeats itself exactly
}

// An exchange limit of +inf is none: the plan is the one a limit far beyond reach gives, even where the balance
// drives the exchange to the most it can carry, which is what the direction rows hold it to.
TEST(Dispatch, ExchangeLimitsOfInfinityAreNone) {
    struct Case {
        const char* label;
        DispatchProblem pb;
        double imported, exported;  // kW at the one step
        double cost;                // F
    };
    // Paid 50 F/kWh to import, 40 kW of load and a battery that takes 20 kW: 60 kW bought, −3000 F.
    DispatchProblem paid = gridOnly({40}, -50.0);
    paid.storages.push_back({.name = "B", .e_kwh = 100, .p_ch_max = 20, .p_dis_max = 20, .cyclic = false});
    // Sold at 1000 F/kWh with no load: a 100 kW set at full output (7016 running + 196.8·100 fuel + 1000 start),
    // 50 kW of PV and the battery's 20 kW (30 F/kWh of wear), 170 kW sold: 27696 + 600 − 170000 = −141704 F.
    DispatchProblem sold = gridOnly({0}, 100.0);
    sold.grid->price_export = 1000.0;
    sold.gensets.push_back({.name = "G", .p_rated = 100});
    sold.renewables.push_back({.name = "PV", .p_avail = 50.0});
    sold.storages.push_back({.name = "B", .e_kwh = 100, .p_ch_max = 20, .p_dis_max = 20, .cyclic = false});
    for (const Case& c : {Case{"import paid for", paid, 60.0, 0.0, -3000.0},
                          Case{"export at a high price", sold, 0.0, 170.0, -141704.0}}) {
        for (const double limit : {INF, 1e4, 1e300}) {
            SCOPED_TRACE(::testing::Message() << c.label << " " << limit);
            DispatchProblem pb = c.pb;
            pb.reserve_load_frac = 0.0;
            pb.reserve_ren_frac = 0.0;
            pb.grid->p_import_max = limit;
            pb.grid->p_export_max = limit;
            const DispatchResult r = solve_dispatch(pb);
            EXPECT_NEAR(r.series.at("grid_import")[0], c.imported, FEAS);
            EXPECT_NEAR(r.series.at("grid_export")[0], c.exported, FEAS);
            EXPECT_NEAR(r.cost, c.cost, GAP * std::fabs(c.cost));
        }
    }
}

// A ramp limit of 0 or +inf holds nothing: a 100 kW set follows 40 then 90 kW, 2 × 7016 running + 196.8·130 fuel
// + 1000 for its start = 40616 F. At 20 kW/h it reaches 60 kW only, and 30 kW are shed at 5000 F/kWh.
TEST(Dispatch, RampLimitsOfZeroOrInfinityHoldNothing) {
    struct Case {
        double ramp;  // kW/h
        double cost;  // F
    };
    for (const Case& c : {Case{0.0, 40616.0}, Case{INF, 40616.0},
                          Case{20.0, 2 * 7016.0 + 196.8 * 100.0 + 1000.0 + 30.0 * 5000.0}}) {
        SCOPED_TRACE(c.ramp);
        DispatchProblem pb{.demand = {.load = {40, 90}}, .reserve_load_frac = 0.0, .reserve_ren_frac = 0.0};
        pb.gensets.push_back({.name = "G", .p_rated = 100, .ramp_kw_per_h = c.ramp});
        EXPECT_NEAR(solve_dispatch(pb).cost, c.cost, GAP * c.cost);
    }
}

TEST(Dispatch, UncoverableReserveIsInfeasible) {
    DispatchProblem pb{.demand = {.load = {40}}, .reserve_load_frac = 1.0};  // 40 kW of reserve from 30 kW
    pb.gensets.push_back({.name = "DG", .p_rated = 30});
    expectError<core::InfeasibleError>([&] { (void)solve_dispatch(pb); }, "dispatch : pas de solution (infaisable)");
}

// A reserve may exceed the load it is measured against. Two 100 kW sets on 40 kW for two hours: one set running
// leaves 60 kW of headroom, which holds a reserve of 1.0 or 1.5 times the load alike, at 2 × (7016 running +
// 196.8·40 fuel) + 1000 for its start = 30776 F. At 1.8 times (72 kW) no plan holds it: one set leaves at most
// 70 kW, at its 30 kW minimum with the rest of the load shed, and two sets running give at least 60 kW for 40.
TEST(Dispatch, ReserveAboveTheLoadIsHeldByTheHeadroomOfTheRunningSets) {
    for (const double reserve : {1.0, 1.5, 1.8}) {
        SCOPED_TRACE(reserve);
        DispatchProblem pb{.demand = {.load = {40, 40}}, .reserve_load_frac = reserve};
        pb.gensets.push_back({.name = "A", .p_rated = 100});
        pb.gensets.push_back({.name = "B", .p_rated = 100});
        if (reserve > 1.75) {
            expectError<core::InfeasibleError>([&] { (void)solve_dispatch(pb); },
                                               "dispatch : pas de solution (infaisable)");
            continue;
        }
        const DispatchResult r = solve_dispatch(pb);
        EXPECT_NEAR(r.cost, 30776.0, GAP * 30776.0);
        for (std::size_t t = 0; t < 2; ++t) {
            EXPECT_NEAR(r.series.at("u_A")[t] + r.series.at("u_B")[t], 1.0, 1e-6);  // integer tolerance
            EXPECT_NEAR(r.series.at("p_A")[t] + r.series.at("p_B")[t], 40.0, FEAS);
        }
    }
}

TEST(Dispatch, MalformedProblemsAreRefusedBeforeTheSolver) {
    struct Case {
        const char* label;
        DispatchProblem pb;
        const char* text;
    };
    const auto with = [](auto change) {
        DispatchProblem pb = gridOnly({10, 10, 10}, 100.0);
        change(pb);
        return pb;
    };
    const std::vector<Case> cases{
        {"empty load", DispatchProblem{}, "charge vide : aucun pas de temps"},
        {"a million steps", DispatchProblem{.demand = {.load = std::vector<double>(1000000, 1.0)}},
         "horizon trop long : 1000000 pas de temps (au plus 35136)"},
        {"zero step", with([](DispatchProblem& p) { p.dt_h = 0.0; }),
         "dispatch.dt_h : valeur 0.0 refusée : elle doit être strictement positive"},
        {"NaN step", with([](DispatchProblem& p) { p.dt_h = std::nan(""); }),
         "dispatch.dt_h : valeur non finie (nan)"},
        {"request without baseline", with([](DispatchProblem& p) { p.dr_request = 1.0; }),
         "dr_baseline manquant : requis avec dr_request"},
        {"NaN load", with([](DispatchProblem& p) { p.demand.load[1] = std::nan(""); }),
         "dispatch.demand.load[1] : valeur non finie (nan)"},
        {"wrong price length", with([](DispatchProblem& p) {
             p.grid->price_import = std::vector<double>{1, 2};
         }),
         "price_import : 2 valeurs pour 3 attendues"},
        {"wrong availability length", with([](DispatchProblem& p) {
             p.renewables.push_back({.name = "PV", .p_avail = std::vector<double>{1, 2}});
         }),
         "p_avail de PV : 2 valeurs pour 3 attendues"},
        {"duplicate genset", with([](DispatchProblem& p) {
             p.gensets.push_back({.name = "G", .p_rated = 1});
             p.gensets.push_back({.name = "G", .p_rated = 2});
         }),
         "variable p_G déjà définie"},
        {"duplicate storage", with([](DispatchProblem& p) {
             p.storages.push_back({.name = "B", .e_kwh = 1});
             p.storages.push_back({.name = "B", .e_kwh = 1});
         }),
         "variable pc_B déjà définie"},
        {"NaN price", with([](DispatchProblem& p) { p.grid->price_import = std::nan(""); }),
         "dispatch.grid.price_import : valeur non finie (nan)"},
        {"infinite rating", with([](DispatchProblem& p) { p.gensets.push_back({.name = "G", .p_rated = INF}); }),
         "dispatch.gensets[0].p_rated : valeur non finie (inf)"},
        {"infinite programme", with([](DispatchProblem& p) { p.vpp_target = INF; }),
         "dispatch.vpp_target : valeur non finie (inf)"},
        {"infinite request", with([](DispatchProblem& p) {
             p.dr_request = std::vector<double>{1, INF, 1};
             p.dr_baseline = 10.0;
         }),
         "dispatch.dr_request[1] : valeur non finie (inf)"},
        {"infinite availability",
         with([](DispatchProblem& p) { p.renewables.push_back({.name = "PV", .p_avail = INF}); }),
         "dispatch.renewables[0].p_avail : valeur non finie (inf)"},
        {"infinite storage", with([](DispatchProblem& p) { p.storages.push_back({.name = "B", .e_kwh = INF}); }),
         "dispatch.storages[0].e_kwh : valeur non finie (inf)"},
        // The fixed profile of the first would be reported as the second's schedule.
        {"fleets of one name, one of them uncontrolled", with([](DispatchProblem& p) {
             p.ev_fleets.push_back({.name = "E", .mode = "uncontrolled"});
             p.ev_fleets.push_back({.name = "E", .mode = "v1g"});
         }),
         "dispatch.ev_fleets[0] et dispatch.ev_fleets[1] donneraient tous deux la série evc_E : nom E en double"},
        {"negative storage", with([](DispatchProblem& p) {
             p.storages.push_back({.name = "B", .e_kwh = -100, .p_ch_max = 10, .p_dis_max = 10});
         }),
         "dispatch.storages[0].e_kwh : valeur -100.0 refusée : elle doit être positive ou nulle"},
        {"arrival out of reach",
         with([](DispatchProblem& p) { p.ev_fleets.push_back({.name = "E", .arrival_h = 1e300}); }),
         "flotte VE : arrivée à 1e+300 h hors de portée pour des pas de 1.0 h"},
        {"wrong programme length", with([](DispatchProblem& p) {
             p.vpp_target = std::vector<double>{1, 2};
         }),
         "vpp_target : 2 valeurs pour 3 attendues"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        expectError<core::ValueError>([&] { (void)solve_dispatch(c.pb); }, c.text);
    }
}

}  // namespace
}  // namespace tarvolt::der::economics
