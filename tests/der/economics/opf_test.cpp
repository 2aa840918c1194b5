#include "der/economics/opf.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <functional>
#include <limits>
#include <map>
#include <numeric>
#include <string>
#include <vector>

#include "core/errors.hpp"
#include "der/loadflow3ph.hpp"
#include "der/test_feeders.hpp"
#include "support/expect_error.hpp"
#include "support/opf_cases.hpp"

namespace tarvolt::der::economics {
namespace {

using tarvolt::testing::expectError;
using tarvolt::testing::twoBusFeeder;

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
// CBC returns vertices within its primal tolerance (~1e-7 MW); in kW that is 1e-4.
constexpr double KW_TOL = 1e-4;

double kpi(const OPFResult& r, const char* key) { return r.kpi.find(key)->asReal(); }
std::int64_t count(const OPFResult& r, const char* key) { return r.kpi.find(key)->asInteger(); }

// Reference values below come from an independent implementation of the same model on another MILP solver;
// every optimum quoted there is unique.

// S ── 0.3 + j0.6 Ω ── B (1500 + j900 kVA), 10 kV, one hour at 100 F/kWh.
OPFProblem twoBus() {
    return OPFProblem{.feeder = twoBusFeeder(0.3, 0.6, 1500, 900), .load_profile = {1.0}, .price_import = 100.0};
}

TEST(Opf, TwoBusFeederRefinesItsLossesOnceAndAgreesWithTheClosedForm) {
    const OPFProblem pb = twoBus();
    const OPFResult first = solve_opf(pb, {.iterations = 1});
    EXPECT_NEAR(first.loss_lin_kw[0], 8.786877, 1e-6);
    EXPECT_NEAR(first.series.at("loss_quadratic")[0], 9.355138, 1e-6);
    EXPECT_EQ(count(first, "itérations"), 1);

    const OPFResult r = solve_opf(pb);
    EXPECT_EQ(r.status, "optimal");
    EXPECT_EQ(count(r, "itérations"), 2);
    EXPECT_EQ(count(r, "variables"), 8);
    EXPECT_EQ(count(r, "contraintes"), 55);
    EXPECT_EQ(count(r, "entières"), 0);
    EXPECT_NEAR(r.cost, 150936.677, 1e-3);  // a pure LP: CBC's vertex is the unique optimum
    EXPECT_NEAR(kpi(r, "énergie achetée (kWh)"), 1509.36677, 1e-5);
    EXPECT_NEAR(r.loss_lin_kw[0], 9.366773, 1e-6);
    // AC closed form V2 = Vs − z·conj(S/V2) at 10 kV: 9.3667783 kW lost, 0.98997954 pu at the load.
    EXPECT_NEAR(kpi(r, "pertes AC (kWh)"), 9.3667783, 1e-7);
    EXPECT_NEAR(kpi(r, "Vmin AC (pu)"), 0.98997954, 1e-8);
    EXPECT_NEAR(kpi(r, "Vmax AC (pu)"), 1.0, 1e-12);
    // The deviations compare each loss measure with the AC losses of the step, in percent.
    const double ac = r.loss_ac_kw[0];
    EXPECT_NEAR(kpi(r, "écart max pertes lin./AC (%)"), 100.0 * std::fabs(r.loss_lin_kw[0] - ac) / ac, 1e-12);
    EXPECT_NEAR(kpi(r, "écart max pertes DistFlow/AC (%)"),
                100.0 * std::fabs(r.series.at("loss_quadratic")[0] - ac) / ac, 1e-12);
    EXPECT_LT(kpi(r, "écart max pertes lin./AC (%)"), 1.0);  // the refinement met its 1 % tolerance
    // The reported cost is the purchase alone; adding the penalty back gives the objective's loss term.
    EXPECT_NEAR(r.cost, 100.0 * r.series.at("import")[0], 1e-6);
}

TEST(Opf, Ieee33WithoutDevicesMatchesThePublishedLossesAndVoltage) {
    OPFProblem pb{.feeder = ieee33(), .load_profile = {1.0}, .price_import = 100.0};
    pb.v_min = 0.90;
    const OPFResult r = solve_opf(pb);
    // Published 202.7 kW and 0.9131 pu; the three-phase sweep gives them to these digits.
    EXPECT_NEAR(kpi(r, "pertes AC (kWh)"), 202.677126, 1e-6);
    EXPECT_NEAR(kpi(r, "Vmin AC (pu)"), 0.9130905, 1e-7);
    EXPECT_NEAR(kpi(r, "pertes linéarisées (kWh)"), 202.5657, 1e-4);
    EXPECT_EQ(count(r, "itérations"), 2);
    EXPECT_EQ(count(r, "variables"), 132);
    EXPECT_EQ(count(r, "contraintes"), 1667);
    EXPECT_NEAR(r.cost, 391756.57, 1e-2);

    pb.v_min = 0.95;  // bus 18 sits near 0.913 pu with nothing to lift it
    expectError<core::InfeasibleError>([&] { (void)solve_opf(pb); }, "opf : pas de solution (infaisable)");
}

// S ── 0.5 + j1 Ω ── B (800 kW), a 500 kW genset at B, prices 100, 250, 400 F/kWh.
TEST(Opf, GensetRunsOnlyWhenTheGridIsDearerThanItsFuel) {
    OPFProblem pb{.feeder = twoBusFeeder(0.5, 1.0, 800, 0),
                  .load_profile = {1.0, 1.0, 1.0},
                  .price_import = std::vector<double>{100, 250, 400}};
    pb.gensets.push_back(OPFGenset{.bus = "B", .p_rated = 500.0});
    const OPFResult r = solve_opf(pb);
    const std::vector<double> u = r.series.at("u_DG1");
    const std::vector<double> p = r.series.at("p_DG1");
    const std::vector<double> onOff{0, 0, 1}, power{0, 0, 500};
    for (std::size_t t = 0; t < 3; ++t) {
        SCOPED_TRACE(t);
        EXPECT_NEAR(u[t], onOff[t], 1e-6);  // CBC's integrality tolerance
        EXPECT_NEAR(p[t], power[t], KW_TOL);
    }
    EXPECT_EQ(count(r, "entières"), 3);
    // Columns (3 nb + n) T + 4 T + 3 T; rows per branch (3 + 48 + 3 earlier points) T, 5 T genset, 3 T source.
    EXPECT_EQ(count(r, "variables"), (3 + 2) * 3 + 4 * 3 + 3 * 3);
    EXPECT_EQ(count(r, "contraintes"), (3 + 48 + count(r, "itérations") - 1) * 3 + 5 * 3 + 3 * 3);
    // Priced by hand from the series: purchases, fuel (800 F/L · 0.246 L/kWh), no-load fuel and upkeep, one start.
    const OPFGenset& g = pb.gensets.front();
    double expected = 0.0;
    for (std::size_t t = 0; t < 3; ++t) {
        expected += std::vector<double>{100, 250, 400}[t] * r.series.at("import")[t] +
                    g.fuel_price * g.f1 * p[t] + (g.fuel_price * g.f0 * g.p_rated + g.om_per_hour) * u[t];
    }
    expected += g.start_cost;
    EXPECT_NEAR(r.cost, expected, 1e-4 * expected);  // within the MIP gap
}

// S ── 0.5 + j1 Ω ── B (500 kW), a 400 kWh / 200 kW battery at B half full, prices 50 then 300 F/kWh.
TEST(Opf, BatteryChargesWhenCheapAndEndsWhereItBegan) {
    OPFProblem pb{.feeder = twoBusFeeder(0.5, 1.0, 500, 0),
                  .load_profile = {1.0, 1.0},
                  .price_import = std::vector<double>{50, 300}};
    pb.storages.push_back(OPFStorage{.bus = "B", .e_kwh = 400.0, .p_max = 200.0});
    const OPFResult r = solve_opf(pb);
    // soc_max (380 kWh) bounds the charge and the end row (200 kWh) the discharge.
    EXPECT_NEAR(r.series.at("pc_BESS1")[0], 180.0 / 0.95, KW_TOL);
    EXPECT_NEAR(r.series.at("pc_BESS1")[1], 0.0, KW_TOL);
    EXPECT_NEAR(r.series.at("pd_BESS1")[0], 0.0, KW_TOL);
    EXPECT_NEAR(r.series.at("pd_BESS1")[1], 180.0 * 0.95, KW_TOL);
    EXPECT_NEAR(r.series.at("soc_BESS1")[0], 380.0, KW_TOL);
    EXPECT_NEAR(r.series.at("soc_BESS1")[1], 200.0, KW_TOL);
    EXPECT_EQ(count(r, "entières"), 2);
    EXPECT_EQ(count(r, "variables"), (3 + 2) * 2 + 6 * 2 + 3 * 2);
    EXPECT_EQ(count(r, "contraintes"), (3 + 48 + count(r, "itérations") - 1) * 2 + (16 * 2 + 1) + 3 * 2);
    const double expected = 50 * r.series.at("import")[0] + 300 * r.series.at("import")[1] + 30.0 * 171.0;
    EXPECT_NEAR(r.cost, expected, 1e-4 * expected);
    // The inverter stays inside its rating at every step.
    for (std::size_t t = 0; t < 2; ++t) {
        const double pnet = r.series.at("pd_BESS1")[t] - r.series.at("pc_BESS1")[t];
        EXPECT_LE(std::hypot(pnet, r.series.at("q_BESS1")[t]), 200.0 + KW_TOL);
    }
}

TEST(Opf, SurplusIsSoldUpToTheExportLimitAndNeverWhileBuying) {
    OPFProblem pb{.feeder = twoBusFeeder(0.3, 0.6, 100, 0),
                  .load_profile = {1.0, 1.0},
                  .price_import = 100.0,
                  .price_export = 50.0,
                  .p_export_max = 200.0};
    pb.renewables.push_back(OPFRenewable{.bus = "B", .p_avail = {400.0, 0.0}, .s_kva = 500.0});
    const OPFResult r = solve_opf(pb);
    const std::vector<double>& imp = r.series.at("import");
    const std::vector<double>& exp = r.series.at("export");
    EXPECT_NEAR(exp[0], 200.0, KW_TOL);
    EXPECT_NEAR(imp[0], 0.0, KW_TOL);
    EXPECT_NEAR(exp[1], 0.0, KW_TOL);
    EXPECT_GT(imp[1], 100.0);
    EXPECT_EQ(count(r, "entières"), 2);  // the direction of each step
    // The power delivered covers the load, the sale and the losses of the step.
    EXPECT_NEAR(r.series.at("p_REN1")[0], 100.0 + 200.0 + r.loss_lin_kw[0], 1e-3);
}

// A voltage floor of 0 and a ceiling of +inf hold no bus, an export limit of +inf holds no sale: the two-bus
// feeder keeps its closed-form state, and the whole surplus of the PV is sold, less the losses it takes.
TEST(Opf, LimitsOfNoneHoldNothing) {
    OPFProblem open = twoBus();
    open.v_min = 0.0;
    open.v_max = std::numeric_limits<double>::infinity();
    const OPFResult r = solve_opf(open);
    EXPECT_NEAR(r.cost, 150936.677, 1e-3);  // as within the default band, which does not bind either
    EXPECT_NEAR(kpi(r, "Vmin AC (pu)"), 0.98997954, 1e-8);

    OPFProblem sold{.feeder = twoBusFeeder(0.3, 0.6, 100, 0),
                    .load_profile = {1.0, 1.0},
                    .price_import = 100.0,
                    .price_export = 50.0,
                    .p_export_max = std::numeric_limits<double>::infinity()};
    sold.renewables.push_back(OPFRenewable{.bus = "B", .p_avail = {400.0, 0.0}, .s_kva = 500.0});
    const OPFResult s = solve_opf(sold);
    // Selling at 50 F/kWh beats curtailing at 1: all 400 kW are used, and the source takes what the load and the
    // losses of the model leave, as under a limit of 1 MW that the sale never reaches.
    EXPECT_NEAR(s.series.at("p_REN1")[0], 400.0, KW_TOL);
    EXPECT_NEAR(s.series.at("export")[0], 400.0 - 100.0 - s.loss_lin_kw[0], KW_TOL);
    EXPECT_NEAR(s.series.at("import")[0], 0.0, KW_TOL);
    EXPECT_NEAR(s.series.at("export")[1], 0.0, KW_TOL);
    EXPECT_NEAR(s.series.at("import")[1], 100.0 + s.loss_lin_kw[1], KW_TOL);
    // A limit beyond reach, however large, holds nothing either.
    for (const double limit : {1000.0, 1e7, 1e300}) {
        SCOPED_TRACE(limit);
        sold.p_export_max = limit;
        EXPECT_NEAR(solve_opf(sold).series.at("export")[0], s.series.at("export")[0], KW_TOL);
    }
}

TEST(Opf, CurtailedEnergyIsPricedInTheCost) {
    // 300 kW of PV for a 100 kW load and no sale: the surplus is curtailed at 2 F/kWh over two hours.
    OPFProblem pb{.feeder = twoBusFeeder(0.3, 0.6, 100, 0), .load_profile = {1.0}, .price_import = 100.0};
    pb.dt_h = 2.0;
    pb.renewables.push_back(OPFRenewable{.bus = "B", .p_avail = {300.0}, .s_kva = 400.0, .curtail_cost = 2.0});
    const OPFResult r = solve_opf(pb);
    const double used = r.series.at("p_REN1")[0];
    EXPECT_NEAR(r.series.at("import")[0], 0.0, KW_TOL);
    EXPECT_NEAR(used, 100.0 + r.loss_lin_kw[0], KW_TOL);
    EXPECT_NEAR(r.cost, 2.0 * (300.0 - used) * 2.0, 1e-3);
}

// S ── 0.3 + j0.6 Ω, at most 800 kVA ── B (1500 kW), a 1000 kW genset at B dearer than the grid.
TEST(Opf, BranchLimitHandsTheRestOfTheLoadToTheGenset) {
    OPFProblem pb{.feeder = twoBusFeeder(0.3, 0.6, 1500, 0), .load_profile = {1.0}, .price_import = 100.0};
    pb.gensets.push_back(OPFGenset{.bus = "B", .p_rated = 1000.0});
    pb.s_line_max = std::map<std::string, double, std::less<>>{{"S-B", 800.0}};
    const OPFResult r = solve_opf(pb);
    // No load at the source: the import is the branch's sending-end flow, held on the octagon's side at 800 kW.
    EXPECT_NEAR(r.series.at("import")[0], 800.0, KW_TOL);
    EXPECT_NEAR(r.series.at("u_DG1")[0], 1.0, 1e-6);
    EXPECT_NEAR(r.series.at("p_DG1")[0], 1500.0 - 800.0 + r.loss_lin_kw[0], KW_TOL);
    EXPECT_LE(std::fabs(r.series.at("import")[0] + r.series.at("q_source")[0]), std::sqrt(2.0) * 800.0 + KW_TOL);
}

// A branch limited to 0 kVA carries nothing and one limited to +inf anything; an inverter rated 0 kVA delivers
// nothing. The two-bus feeder then buys its closed-form 1509.36677 kWh (with the 500 kWh of the unrated PV
// curtailed at 1 F/kWh), or its genset carries the whole load with no loss on the idle branch, or nothing can feed
// the load.
TEST(Opf, LimitsAndRatingsOfZeroOrInfinity) {
    const std::map<std::string, double, std::less<>> open{{"S-B", std::numeric_limits<double>::infinity()}};
    OPFProblem unlimited = twoBus();
    unlimited.s_line_max = open;
    OPFProblem unrated = twoBus();
    unrated.renewables.push_back(OPFRenewable{.bus = "B", .p_avail = {500.0}, .s_kva = 0.0});
    for (const OPFProblem& pb : {unlimited, unrated}) {
        const OPFResult r = solve_opf(pb);
        const double curtailed = pb.renewables.empty() ? 0.0 : 500.0;
        EXPECT_NEAR(r.cost, 150936.677 + curtailed, 1e-3);  // a pure LP: CBC's vertex is the unique optimum
        if (!pb.renewables.empty()) {
            EXPECT_NEAR(r.series.at("p_REN1")[0], 0.0, KW_TOL);
        } else {
            EXPECT_EQ(count(r, "contraintes"), 55);  // as without any limit: one of +inf holds no row
        }
    }
    OPFProblem cut{.feeder = twoBusFeeder(0.3, 0.6, 1500, 0), .load_profile = {1.0}, .price_import = 100.0};
    cut.s_line_max = std::map<std::string, double, std::less<>>{{"S-B", 0.0}};
    expectError<core::InfeasibleError>([&] { (void)solve_opf(cut); }, "opf : pas de solution (infaisable)");
    cut.gensets.push_back(OPFGenset{.bus = "B", .p_rated = 2000.0});
    const OPFResult r = solve_opf(cut);
    EXPECT_NEAR(r.series.at("import")[0], 0.0, KW_TOL);
    EXPECT_NEAR(r.series.at("p_DG1")[0], 1500.0, KW_TOL);
    EXPECT_NEAR(r.loss_lin_kw[0], 0.0, KW_TOL);
}

TEST(Opf, EnergyBoughtIsTheImportTimesTheStepLength) {
    // A lossless branch: the import is the load, 100 kW at every step.
    struct Case { int steps; double dt; };
    for (const Case& c : {Case{24, 1.0}, Case{96, 0.25}}) {
        SCOPED_TRACE(c.steps);
        OPFProblem pb{.feeder = twoBusFeeder(0.0, 0.0, 100, 0),
                      .load_profile = std::vector<double>(static_cast<std::size_t>(c.steps), 1.0),
                      .price_import = 100.0};
        pb.dt_h = c.dt;
        pb.mags = {1.0};
        pb.n_angles = 1;
        const OPFResult r = solve_opf(pb, {.validate = false});
        EXPECT_NEAR(kpi(r, "énergie achetée (kWh)"), 2400.0, 1e-6);
        EXPECT_NEAR(r.cost, 240000.0, 1e-3);
        EXPECT_EQ(count(r, "itérations"), 1);  // no loss anywhere: the first solve meets the tolerance
    }
}

TEST(Opf, WithoutTheAcCheckItsIndicatorsAreNaNAndTheOrderHolds) {
    const OPFResult r = solve_opf(twoBus(), {.validate = false});
    std::vector<std::string> keys;
    for (const auto& [key, value] : r.kpi) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"coût (F)", "énergie achetée (kWh)", "pertes linéarisées (kWh)",
                                              "pertes AC (kWh)", "écart max pertes lin./AC (%)",
                                              "écart max pertes DistFlow/AC (%)", "Vmin AC (pu)", "Vmax AC (pu)",
                                              "variables", "contraintes", "entières", "itérations"}));
    for (std::size_t k = 0; k < keys.size(); ++k) {
        SCOPED_TRACE(keys[k]);
        EXPECT_EQ(r.kpi.find(keys[k])->isInteger(), k >= 8);
    }
    EXPECT_EQ(kpi(r, "pertes AC (kWh)"), 0.0);
    for (const char* key : {"écart max pertes lin./AC (%)", "écart max pertes DistFlow/AC (%)", "Vmin AC (pu)",
                            "Vmax AC (pu)"}) {
        EXPECT_TRUE(std::isnan(kpi(r, key))) << key;
    }
    EXPECT_TRUE(std::isnan(r.loss_ac_kw[0]) && std::isnan(r.v_min_ac[0]) && std::isnan(r.v_max_ac[0]));
    std::vector<std::string> series;
    for (const auto& [key, value] : r.series) series.push_back(key);
    EXPECT_EQ(series, (std::vector<std::string>{"load_kw", "import", "export", "q_source", "loss_lin",
                                                "loss_quadratic"}));
    EXPECT_NEAR(r.v_min_lin[0], 0.98997954, 1e-4);  // DistFlow drops the angle term only: close to the AC value
}

TEST(Opf, RefinementBudgetAndToleranceDecideTheNumberOfSolves) {
    struct Case { int iterations; double tol; std::int64_t solves; };
    for (const Case& c : {Case{0, 0.01, 1}, Case{-3, 0.01, 1}, Case{4, 0.0, 4}, Case{4, 1.0, 1}, Case{3, 0.0, 3}}) {
        SCOPED_TRACE(::testing::Message() << c.iterations << " / " << c.tol);
        const OPFResult r = solve_opf(twoBus(), {.validate = false, .iterations = c.iterations, .tol_loss = c.tol});
        EXPECT_EQ(count(r, "itérations"), c.solves);
        // Each earlier solve adds one cut family per branch.
        EXPECT_EQ(count(r, "contraintes"), 3 + 48 + (c.solves - 1) + 3);
    }
}

TEST(Opf, FlowScaleCoversTheLoadPeakAndTheInverters) {
    Feeder fd = twoBusFeeder(0.3, 0.6, 300, 100);
    fd.add_load(Load::balanced("S", 400, 200));
    OPFProblem pb{.feeder = fd, .load_profile = {0.5, 1.2, 1.0}, .price_import = 100.0};
    pb.renewables.push_back(OPFRenewable{.bus = "B", .p_avail = {0, 0, 0}, .s_kva = 500.0});
    pb.storages.push_back(OPFStorage{.bus = "B", .e_kwh = 100.0, .p_max = 200.0});
    EXPECT_NEAR(prepare_opf(pb).smax_est, 1.5 * std::abs(std::complex<double>(0.7, 0.3)) * 1.2 + 0.7, 1e-12);
    EXPECT_NEAR(prepare_opf(pb).smax_est, 2.0708, 1e-4);

    Feeder empty = twoBusFeeder(0.3, 0.6, 0, 0);
    empty.loads.clear();
    const OPFProblem none{.feeder = empty, .load_profile = {1.0}, .price_import = 100.0};
    EXPECT_NEAR(prepare_opf(none).smax_est, 0.0015, 1e-15);
    // No load and no device: zero flows and zero losses of both kinds.
    const OPFResult r = solve_opf(none, {.validate = false});
    EXPECT_NEAR(r.loss_lin_kw[0], 0.0, 1e-9);
    EXPECT_NEAR(r.series.at("loss_quadratic")[0], 0.0, 1e-9);
}

TEST(Opf, AcCheckHoldsEachDeviceAtItsSetPointAndLeavesTheFeederAlone) {
    // Charging at 30 kW is a load of 30 kW: the AC losses equal those of the feeder with 130 kW at B.
    OPFProblem pb{.feeder = twoBusFeeder(0.3, 0.6, 100, 0), .load_profile = {1.0, 0.5}, .price_import = 100.0};
    pb.feeder.add_der(DER::create(DER{.bus = "B", .s_kva = 1000.0, .p_kw = 900.0}));
    pb.v_source = 1.02;
    pb.storages.push_back(OPFStorage{.bus = "B", .e_kwh = 100.0, .p_max = 40.0});
    pb.renewables.push_back(OPFRenewable{.bus = "B", .p_avail = {20.0, 20.0}, .s_kva = 25.0, .reactive = false});
    OrderedEntries<std::vector<double>> S;
    S.set("p_REN1", std::vector<double>{20.0, 10.0});
    S.set("pc_BESS1", std::vector<double>{30.0, 0.0});
    S.set("pd_BESS1", std::vector<double>{0.0, 0.0});
    S.set("q_BESS1", std::vector<double>{0.0, 15.0});
    const AcCheck ac = validate_ac(pb, S, 2);

    const std::vector<double> net{100.0 + 30.0 - 20.0, 50.0 - 10.0};
    const std::vector<double> q{0.0, -15.0};
    for (std::size_t t = 0; t < 2; ++t) {
        SCOPED_TRACE(t);
        Feeder plain = twoBusFeeder(0.3, 0.6, net[t], q[t]);
        plain.v_source_pu = 1.02;
        const LoadFlowResult lf = solve(plain);
        EXPECT_NEAR(ac.loss_kw[t], lf.losses().real(), 1e-9);  // both sweeps stop at 1e-8 pu
        EXPECT_NEAR(ac.v_max_pu[t], 1.02, 1e-12);
        EXPECT_NEAR(ac.v_min_pu[t], voltage_range(lf).first, 1e-9);
    }
    EXPECT_EQ(pb.feeder.ders.size(), 1U);
    EXPECT_EQ(pb.feeder.v_source_pu, 1.0);
    EXPECT_TRUE(validate_ac(pb, S, 0).loss_kw.empty());
}

TEST(Opf, MalformedProblemsAreRefusedBeforeAnyModel) {
    struct Case { std::string label; std::function<void(OPFProblem&)> spoil; std::string text; };
    const std::vector<Case> cases{
        {"empty profile", [](OPFProblem& pb) { pb.load_profile.clear(); }, "OPF : profil de charge vide"},
        {"prices", [](OPFProblem& pb) { pb.price_import = std::vector<double>{1, 2}; },
         "OPF : price_import : 2 valeurs au lieu de 1 ou 3"},
        {"sale prices", [](OPFProblem& pb) { pb.price_export = std::vector<double>{1, 2, 3, 4}; },
         "OPF : price_export : 4 valeurs au lieu de 1 ou 3"},
        {"available power",
         [](OPFProblem& pb) { pb.renewables.push_back(OPFRenewable{.bus = "B", .p_avail = {1.0}, .s_kva = 1}); },
         "OPF : p_avail de REN1 : 1 valeurs au lieu de 3"},
        {"infinite available power",
         [](OPFProblem& pb) {
             pb.renewables.push_back(
                 OPFRenewable{.bus = "B", .p_avail = {1.0, INF, 1.0}, .s_kva = 1, .name = "PV"});
         },
         "opf.renewables[0].p_avail[1] : valeur non finie (inf)"},
        {"NaN profile", [](OPFProblem& pb) { pb.load_profile[2] = NaN; },
         "opf.load_profile[2] : valeur non finie (nan)"},
        {"zero step", [](OPFProblem& pb) { pb.dt_h = 0.0; },
         "opf.dt_h : valeur 0.0 refusée : elle doit être strictement positive"},
        {"negative step", [](OPFProblem& pb) { pb.dt_h = -1.0; },
         "opf.dt_h : valeur -1.0 refusée : elle doit être strictement positive"},
        {"NaN step", [](OPFProblem& pb) { pb.dt_h = NaN; }, "opf.dt_h : valeur non finie (nan)"},
        {"infinite step", [](OPFProblem& pb) { pb.dt_h = INF; },
         "opf.dt_h : valeur non finie (inf)"},
        {"source without voltage", [](OPFProblem& pb) { (void)pb.feeder.add_bus("S", 0.0); },
         "OPF : tension du noeud source S nulle, négative ou non finie (0.0 kV)"},
        {"negative angles", [](OPFProblem& pb) { pb.n_angles = -1; }, "OPF : n_angles négatif (-1)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        OPFProblem pb{.feeder = twoBusFeeder(0.3, 0.6, 100, 0), .load_profile = {1, 1, 1}, .price_import = 100.0};
        c.spoil(pb);
        expectError<core::ValueError>([&] { (void)solve_opf(pb); }, c.text);
    }
}

TEST(Opf, FeedersAndDevicesThatCannotBeModelledAreNamed) {
    struct Case { std::string label; std::function<void(OPFProblem&)> spoil; std::string text; };
    const std::vector<Case> valueErrors{
        {"transformer",
         [](OPFProblem& pb) {
             pb.feeder.add_bus("LV", 0.4);
             pb.feeder.add_transformer(Transformer{.frm = "B", .to = "LV", .kv1 = 10, .kv2 = 0.4, .s_kva = 100});
         },
         "OPF : réseau sans transformateur (ramener les impédances à une seule tension)"},
        {"two gensets of one name",
         [](OPFProblem& pb) {
             pb.gensets.push_back(OPFGenset{.bus = "B", .p_rated = 100, .name = "G"});
             pb.gensets.push_back(OPFGenset{.bus = "B", .p_rated = 100, .name = "G"});
         },
         "variable p_G déjà définie"},
        {"genset named like a renewable",
         [](OPFProblem& pb) {
             pb.renewables.push_back(OPFRenewable{.bus = "B", .p_avail = {1, 1, 1}, .s_kva = 10, .name = "X"});
             pb.gensets.push_back(OPFGenset{.bus = "B", .p_rated = 100, .name = "X"});
         },
         "opf.renewables[0] et opf.gensets[0] donneraient tous deux la série p_X : nom X en double"},
        {"battery named like a reactive renewable",
         [](OPFProblem& pb) {
             pb.renewables.push_back(OPFRenewable{.bus = "B", .p_avail = {1, 1, 1}, .s_kva = 10, .name = "X"});
             pb.storages.push_back(OPFStorage{.bus = "B", .e_kwh = 10, .p_max = 5, .name = "X"});
         },
         "opf.renewables[0] et opf.storages[0] donneraient tous deux la série q_X : nom X en double"},
        {"genset named like the source's reactive exchange",
         [](OPFProblem& pb) { pb.gensets.push_back(OPFGenset{.bus = "B", .p_rated = 100, .name = "source"}); },
         "opf.gensets[0] et le poste source donneraient tous deux la série q_source : nom source réservé"},
        {"NaN voltage floor", [](OPFProblem& pb) { pb.v_min = NaN; }, "opf.v_min : valeur non finie (nan)"},
        {"NaN price", [](OPFProblem& pb) { pb.price_import = std::vector<double>{1, NaN, 1}; },
         "opf.price_import[1] : valeur non finie (nan)"},
        {"ceiling below the floor", [](OPFProblem& pb) { pb.v_max = 0.9; },
         "opf.v_min : valeur 0.95 refusée : elle doit être au plus égale à opf.v_max (0.9)"},
        {"negative export limit", [](OPFProblem& pb) { pb.p_export_max = -10.0; },
         "opf.p_export_max : valeur -10.0 refusée : elle doit être positive ou nulle"},
    };
    const auto spoilt = [](const Case& c) {
        OPFProblem pb{.feeder = twoBusFeeder(0.3, 0.6, 100, 0), .load_profile = {1, 1, 1}, .price_import = 100.0};
        c.spoil(pb);
        return pb;
    };
    for (const Case& c : valueErrors) {
        SCOPED_TRACE(c.label);
        const OPFProblem pb = spoilt(c);
        expectError<core::ValueError>([&] { (void)solve_opf(pb); }, c.text);
    }
    const std::vector<Case> lookups{
        {"load bus", [](OPFProblem& pb) { pb.feeder.loads.front().bus = "Z"; }, "'Z'"},
        {"genset bus", [](OPFProblem& pb) { pb.gensets.push_back(OPFGenset{.bus = "Y", .p_rated = 1}); }, "'Y'"},
    };
    for (const Case& c : lookups) {
        SCOPED_TRACE(c.label);
        const OPFProblem pb = spoilt(c);
        expectError<core::KeyError>([&] { (void)solve_opf(pb); }, c.text);
    }
    OPFProblem meshed{.feeder = twoBusFeeder(0.3, 0.6, 100, 0), .load_profile = {1, 1, 1}, .price_import = 100.0};
    meshed.feeder.add_line(Line::balanced("B", "S", 1, 1));
    expectError<core::LoadFlowError>(
        [&] { (void)solve_opf(meshed); },
        "réseau non radial : 2 branches pour 2 noeuds (il en faut n - 1 ; ouvrir les boucles)");
}

// Where a loss would earn (its energy has only dearer outlets than the loss penalty, or it holds a voltage down
// more cheaply than curtailment), the answer still buys and generates only what the loads and the AC losses take,
// and its cost is what it buys and curtails, priced by hand.
TEST(Opf, WhereALossWouldEarnTheAnswerStillCarriesOnlyItsLosses) {
    struct Case {
        const char* label;
        OPFProblem pb;
        std::vector<double> curtail_cost;  // F/kWh of each step's unused available energy
    };
    // S ── 3 + j6 Ω ── B: 400 kW at S, 300 kW of generation at B given as a negative load, no export. Sending the
    // surplus to S lifts B to its 1.01 pu ceiling; a kWh lost lowers B more than a kWh curtailed.
    Feeder generating = twoBusFeeder(3.0, 6.0, -300, 0);
    generating.add_load(Load::balanced("S", 400, 0));
    std::vector<Case> cases{
        {"curtailment dearer than the penalty",
         OPFProblem{.feeder = twoBusFeeder(0.3, 0.6, 100, 30), .load_profile = {1.0, 1.0}, .price_import = 100.0},
         {50.0, 50.0}},
        {"import paid for",
         OPFProblem{.feeder = twoBusFeeder(0.3, 0.6, 960, 300),
                    .load_profile = {1.0, 0.5},
                    .price_import = std::vector<double>{100.0, -101.0}},
         {}},
        {"negative load held below the voltage ceiling",
         OPFProblem{.feeder = generating, .load_profile = {1.0}, .price_import = 100.0, .v_max = 1.01},
         {1.0}},
    };
    cases[0].pb.renewables.push_back(
        OPFRenewable{.bus = "B", .p_avail = {500, 500}, .s_kva = 600, .curtail_cost = 50.0});
    cases[2].pb.renewables.push_back(OPFRenewable{.bus = "B", .p_avail = {100}, .s_kva = 150, .reactive = false});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const OPFResult r = solve_opf(c.pb);
        const std::vector<double> price = c.pb.price_import.broadcast(c.pb.load_profile.size(), "price_import");
        double cost = 0.0;
        for (std::size_t t = 0; t < c.pb.load_profile.size(); ++t) {
            SCOPED_TRACE(t);
            const double used = c.curtail_cost.empty() ? 0.0 : r.series.at("p_REN1")[t];
            const double loss = r.loss_ac_kw[t];
            // The refinement stops within 1 % of the DistFlow losses, which the balanced sweep matches closely.
            EXPECT_NEAR(r.series.at("import")[t], r.series.at("load_kw")[t] - used + loss, 0.02 * loss + KW_TOL);
            cost += price[t] * r.series.at("import")[t];
            if (!c.curtail_cost.empty()) cost += c.curtail_cost[t] * (c.pb.renewables[0].p_avail[t] - used);
        }
        EXPECT_NEAR(r.cost, cost, 1e-3);
    }
}

// Paid 20 F/kWh to import, the two-bus feeder could burn what it buys in its line on the lower of the two states
// that carry its load: with a floor of 0 or 0.1 pu the load bus falls to about 0.012 pu and the line takes some
// 65 MW, which its flows do carry. No sound state does: a floor of 0 is none, and the answer is the one a floor
// that nothing reaches gives, the closed-form state of 9.3667783 kW lost at 0.98997954 pu, −20 × 1509.36677 F.
TEST(Opf, AVoltageFloorOfNoneLeavesNoCollapseToBurnPaidImports) {
    OPFProblem pb = twoBus();
    pb.price_import = -20.0;
    const OPFResult held = solve_opf(pb);
    EXPECT_NEAR(held.cost, -20.0 * 1509.36677, 1e-3);
    for (const double floor : {0.0, 0.1}) {
        SCOPED_TRACE(floor);
        pb.v_min = floor;
        const OPFResult r = solve_opf(pb);
        // A pure LP once its losses cost: CBC's vertex is the unique optimum, which no floor binds.
        EXPECT_NEAR(r.cost, held.cost, 1e-6);
        EXPECT_NEAR(r.series.at("import")[0], held.series.at("import")[0], KW_TOL);
        EXPECT_NEAR(kpi(r, "Vmin AC (pu)"), 0.98997954, 1e-8);
        EXPECT_NEAR(r.series.at("loss_quadratic")[0], 9.3667783, 1e-6);  // DistFlow drops the angle term only
    }
    // With one solve allowed there is no second to price the losses up: the collapse is refused, named by the far
    // end at 0 pu beneath the drop that 100 − 2·(0.3·1.5 + 0.6·0.9) = 98.02 kV² of it gives, √98.02 / 10 pu.
    pb.v_min = 0.0;
    expectError<core::InfeasibleError>([&] { (void)solve_opf(pb, {.iterations = 1}); },
                                       "opf : pas de solution exacte en 1 résolution (au pas 0, tension effondrée en "
                                       "bout de la branche S-B : 0.0000 pu pour une chute de 0.9901 pu, à 5.0 F/kWh "
                                       "de pertes)");
}

// A solve posed again with dearer losses is a solve: a call makes at most max(1, iterations) of them, which
// "itérations" counts, so that the call's solver time stays within that many time limits. The first solve sinks
// the 400 kW surplus of a PV whose curtailment costs 50 F/kWh into losses at the 5 F/kWh penalty; posed again with
// dearer losses it curtails, and its refinement never meets the tolerance (no loss is linearised where the flows
// carry 2e-5 kW): the call spends its whole budget. Where one solve is all the budget, the losses that paid are
// refused.
TEST(Opf, SolvesPosedAgainCountAgainstTheBudget) {
    OPFProblem pb{.feeder = twoBusFeeder(0.3, 0.6, 100, 30), .load_profile = {1.0, 1.0}, .price_import = 100.0};
    pb.renewables.push_back(OPFRenewable{.bus = "B", .p_avail = {500, 500}, .s_kva = 600, .curtail_cost = 50.0});
    for (const int budget : {2, 3, 4, 6}) {
        SCOPED_TRACE(budget);
        const OPFResult r = solve_opf(pb, {.iterations = budget});
        EXPECT_EQ(count(r, "itérations"), budget);
        EXPECT_NEAR(r.cost, 2 * 400.0 * 50.0, 1e-3);  // 400 kW curtailed at each step, nothing bought
    }
    EXPECT_EQ(count(solve_opf(pb), "itérations"), 4);
    expectError<core::InfeasibleError>([&] { (void)solve_opf(pb, {.iterations = 1}); },
                                       "opf : pas de solution exacte en 1 résolution (au pas 0, 400.000 kW de pertes "
                                       "linéarisées pour 3.965 kW portés par les flux, à 5.0 F/kWh de pertes)");
}

// B generates 0.32 × (480 + j60) kVA, with 880 kW of PV (50 F/kWh to curtail) and a battery, beyond a
// 0.45 + j0.18 Ω line whose source pays 60 F/kWh to import. The first solve carries all its losses but misses the
// refinement's 1 %; the second, on its cuts, raises a loss that no cut holds, to be posed again at dearer losses.
// Where the budget ends there, the answer is the first solve, as a budget of one gives it, with both solves
// counted; the default budget of four goes on past the rise, to a sharper answer.
TEST(Opf, ABudgetEndingOnUncarriedLossesAnswersTheLastSolveThatCarriedThem) {
    OPFProblem pb{.feeder = twoBusFeeder(0.45, 0.18, 480, 60),
                  .load_profile = {-0.32},
                  .price_import = -60.0,
                  .price_export = 7.0,
                  .p_export_max = 5000.0};
    pb.renewables.push_back(OPFRenewable{.bus = "B", .p_avail = {880.0}, .s_kva = 670.0, .curtail_cost = 50.0});
    pb.storages.push_back(OPFStorage{.bus = "B", .e_kwh = 350.0, .p_max = 180.0});
    const OPFResult one = solve_opf(pb, {.iterations = 1});
    EXPECT_EQ(count(one, "itérations"), 1);
    const OPFResult two = solve_opf(pb, {.iterations = 2});
    EXPECT_EQ(count(two, "itérations"), 2);
    EXPECT_EQ(two.cost, one.cost);  // the same solve: single-threaded CBC repeats itself exactly
    EXPECT_EQ(two.series.at("import"), one.series.at("import"));
    EXPECT_EQ(two.series.at("p_REN1"), one.series.at("p_REN1"));
    EXPECT_EQ(count(two, "contraintes"), count(one, "contraintes"));  // without the second solve's cut
    const OPFResult full = solve_opf(pb);
    EXPECT_EQ(count(full, "itérations"), 4);
    EXPECT_LT(kpi(full, "écart max pertes lin./AC (%)"), kpi(one, "écart max pertes lin./AC (%)"));
}

// A step whose generation has no outlet (loads turned into generation, no export, nothing to curtail or store)
// has no exact answer: however dear its losses are made, the model sinks the surplus into losses that no flow
// carries.
TEST(Opf, GenerationWithoutAnyOutletHasNoExactAnswer) {
    OPFProblem pb{.feeder = twoBusFeeder(0.3, 0.6, 100, 30), .load_profile = {1.0, -0.5}, .price_import = 100.0};
    expectError<core::InfeasibleError>([&] { (void)solve_opf(pb); },
                                       "opf : pas de solution exacte (au pas 1, 50.000 kW de pertes linéarisées pour "
                                       "0.022 kW portés par les flux, même à 10500.0 F/kWh de pertes)");
    pb.p_export_max = 100.0;
    const OPFResult r = solve_opf(pb);
    const double loss = r.loss_ac_kw[1];
    EXPECT_NEAR(r.series.at("export")[1], 50.0 - loss, 0.02 * loss + KW_TOL);
}

TEST(Opf, ContradictoryLimitsLeaveNoSolution) {
    struct Case { std::string label; std::function<void(OPFProblem&)> spoil; };
    const std::vector<Case> cases{
        {"floor above the source", [](OPFProblem& pb) { pb.v_min = 1.02; }},
        {"initial charge above its ceiling",
         [](OPFProblem& pb) { pb.storages.push_back(OPFStorage{.bus = "B", .e_kwh = 10, .p_max = 5, .soc0 = 0.97}); }},
        {"branch limit below the load",
         [](OPFProblem& pb) { pb.s_line_max = std::map<std::string, double, std::less<>>{{"S-B", 50.0}}; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        OPFProblem pb{.feeder = twoBusFeeder(0.3, 0.6, 100, 0), .load_profile = {1, 1, 1}, .price_import = 100.0};
        c.spoil(pb);
        expectError<core::InfeasibleError>([&] { (void)solve_opf(pb); }, "opf : pas de solution (infaisable)");
    }
}

TEST(Opf, HorizonsBeyondTheCoefficientCapAreRefusedBeforeAnySolve) {
    // ieee33 takes about 5000 coefficients per step: 5000 steps ask for some 2.5·10⁷ in the first solve.
    OPFProblem pb{.feeder = ieee33(), .load_profile = std::vector<double>(5000, 1.0), .price_import = 100.0};
    const OpfContext ctx = prepare_opf(pb);
    const std::int64_t single = opf_model_size(ctx, 0).coefficients;
    ASSERT_GT(single, MAX_COEFFICIENTS);
    for (const int iterations : {1, 4}) {
        expectError<core::ValueError>([&] { (void)solve_opf(pb, {.iterations = iterations}); },
                                      "modèle trop grand : " + std::to_string(single) + " coefficients");
    }
    // A budget of solves whose last one would pass the cap is refused before the first, which would fit.
    OPFProblem small{.feeder = ieee33(), .load_profile = std::vector<double>(100, 1.0), .price_import = 100.0};
    const OpfContext smallCtx = prepare_opf(small);
    ASSERT_LT(opf_model_size(smallCtx, 0).coefficients, MAX_COEFFICIENTS);
    const std::int64_t last = opf_model_size(smallCtx, 2999).coefficients;
    ASSERT_GT(last, MAX_COEFFICIENTS);
    expectError<core::ValueError>([&] { (void)solve_opf(small, {.iterations = 3000}); },
                                  "modèle trop grand : " + std::to_string(last) + " coefficients");
    // Absurd cut counts saturate the count instead of overflowing it.
    small.n_angles = std::numeric_limits<int>::max();
    small.mags.assign(1000, 0.5);
    small.load_profile.assign(100000, 1.0);
    EXPECT_EQ(opf_model_size(prepare_opf(small), 0).coefficients, std::numeric_limits<std::int64_t>::max());
}

}  // namespace
}  // namespace tarvolt::der::economics
