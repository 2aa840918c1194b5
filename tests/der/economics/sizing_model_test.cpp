#include "der/economics/sizing_model.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "core/errors.hpp"
#include "der/economics/finance.hpp"
#include "support/expect_error.hpp"

namespace tarvolt::der::economics {
namespace {

using testing::expectError;

// Equivalent annual cost per F invested at 8 % over 20 years, from the replacement and salvage schedule worked by
// hand (and by an independent prototype); life 20 is exactly one purchase, i.e. the capital recovery factor.
TEST(SizingModel, AnnualisationFactorFollowsTheReplacementSchedule) {
    struct Case { double life; double expected; };
    const Costs c;
    for (const Case k : {Case{25, 0.0974817671}, Case{20, 0.1018522088}, Case{12, 0.1350150527},
                         Case{10, 0.1490294887}, Case{8, 0.1756833725}}) {
        SCOPED_TRACE(k.life);
        EXPECT_NEAR(acf(c, k.life), k.expected, 1e-10);  // the reference values carry ten digits
    }
    EXPECT_NEAR(acf(c, 20), crf(0.08, 20), 1e-15);  // same formula: differs by rounding only
}

TEST(SizingModel, PricesAreLaidEndToEndAndCut) {
    EXPECT_EQ(step_prices(std::vector<double>{110.0}, 3), (std::vector<double>{110.0, 110.0, 110.0}));
    EXPECT_EQ(step_prices(std::vector<double>{1.0, 2.0}, 5), (std::vector<double>{1.0, 2.0, 1.0, 2.0, 1.0}));
    EXPECT_EQ(step_prices(std::vector<double>{1.0, 2.0, 3.0}, 2), (std::vector<double>{1.0, 2.0}));
    EXPECT_EQ(step_prices(std::vector<double>{}, 2), (std::vector<double>{0.0, 0.0}));
}

SizingProblem twoDays() {
    SizingProblem pb;
    pb.load = Eigen::ArrayXXd::Constant(2, 3, 10.0);
    pb.weights = {100.0, 200.0};
    pb.stress_day = std::nullopt;
    return pb;
}

// The model's shape follows the options: the coefficient count announced before the build is the one built, and the
// optional rows and blocks come and go with their settings.
TEST(SizingModel, CountedCoefficientsMatchTheBuiltModelForEveryOption) {
    struct Case {
        const char* what;
        std::string grid;
        double export_max;
        double reserve;
        double min_ren;
        std::optional<double> firm;
    };
    for (const Case& k : {Case{"isolé", "none", 0.0, 0.1, 0.0, std::nullopt},
                          Case{"isolé sans réserve", "none", 0.0, 0.0, 0.5, 0.2},
                          Case{"réseau optionnel", "optional", 0.0, 0.1, 0.3, std::nullopt},
                          Case{"réseau imposé avec ventes", "oui", 50.0, 0.1, 0.3, 0.0}}) {
        SCOPED_TRACE(k.what);
        SizingProblem pb = twoDays();
        pb.grid = k.grid;
        pb.grid_export_max = k.export_max;
        pb.reserve_frac = k.reserve;
        pb.min_renewable = k.min_ren;
        pb.firm_margin = k.firm;
        const SizingHorizon hz = sizing_horizon(pb);
        const SizingBuild b = build_sizing_model(pb, hz);
        EXPECT_EQ(b.m.n_coefficients(), sizing_coefficients(pb, hz.D, hz.H));
        const int N = hz.N;
        const bool grid = k.grid != "none";
        EXPECT_EQ(b.m.n_cols(), 5 + 10 * N + (grid ? 1 + 3 * N : 0));
        // 15 families of N rows always: availability (2), converter (2), exclusivity (2), state of charge (2),
        // storage, gensets (3), balance, battery reserve (2)
        const int rows = 15 * N + (grid ? (k.export_max > 0 ? 4 : 3) * N : 0) + (k.reserve != 0 ? N : 0) +
                         (k.firm ? 1 : 0) + 1 + (k.min_ren > 0 ? 1 : 0);
        EXPECT_EQ(b.m.nrows(), rows);
        EXPECT_EQ(b.g.has_value(), grid);
        if (grid) {
            const int g = b.g->first;
            EXPECT_EQ(b.m.integ()[static_cast<std::size_t>(g)], k.grid == "optional" ? 1 : 0);
            EXPECT_EQ(b.m.lb()[static_cast<std::size_t>(g)], k.grid == "optional" ? 0.0 : 1.0);
            EXPECT_NEAR(b.m.c()[static_cast<std::size_t>(g)], 15000000.0 * crf(0.08, 20), 1e-6);
        }
    }
}

TEST(SizingModel, SizeColumnsTakeTheirBoundsAndYearlyCosts) {
    SizingProblem pb = twoDays();
    pb.pv_pu = Eigen::ArrayXXd::Constant(2, 3, 0.5);
    pb.fixed.set("dg_n", 2.0);
    const SizingBuild b = build_sizing_model(pb, sizing_horizon(pb));
    const auto col = [](Block block) { return static_cast<std::size_t>(block.first); };
    EXPECT_EQ(b.m.ub()[col(b.pv)], 5000.0);
    EXPECT_EQ(b.m.ub()[col(b.wtn)], 0.0);  // no wind profile
    EXPECT_EQ(b.m.lb()[col(b.dgn)], 2.0);
    EXPECT_EQ(b.m.ub()[col(b.dgn)], 2.0);
    EXPECT_EQ(b.m.integ()[col(b.wtn)], 1);
    EXPECT_EQ(b.m.integ()[col(b.bp)], 0);
    // cost coefficients from the reference factors (ten digits) times the unit prices
    EXPECT_NEAR(b.m.c()[col(b.pv)], 450000.0 * 0.0974817671 + 7000.0, 1e-4);
    EXPECT_NEAR(b.m.c()[col(b.wtn)], 10.0 * (1400000.0 * 0.1018522088 + 25000.0), 1e-3);
    EXPECT_NEAR(b.m.c()[col(b.be)], 180000.0 * 0.1490294887 + 3000.0, 1e-4);
    EXPECT_NEAR(b.m.c()[col(b.bp)], 90000.0 * 0.1350150527, 1e-4);
    EXPECT_NEAR(b.m.c()[col(b.dgn)], 50.0 * 350000.0 * 0.1756833725, 1e-2);
    EXPECT_NEAR(b.E_load, 10.0 * 3 * 300.0, 1e-9);
}

TEST(SizingModel, ZeroLivesAndPeriodsAreRefused) {
    SizingProblem pb = twoDays();
    pb.costs.bat_life = 0.0;
    expectError<core::ValueError>([&] { (void)build_sizing_model(pb, sizing_horizon(pb)); },
                                  "sizing.costs.bat_life : valeur 0.0 refusée : elle doit être strictement positive");
    pb = twoDays();
    pb.costs.years = 0;
    expectError<core::ValueError>([&] { (void)build_sizing_model(pb, sizing_horizon(pb)); }, "durée nulle");
}

// The search starts from the plan of gensets alone where one exists. A flat 100 kW with its 10 % reserve needs
// three 50 kW sets once PV, wind and storage are held at zero; with two sets at most there is no such plan, and
// with every other size imposed there is nothing to start from.
TEST(SizingModel, SearchStartsFromTheGensetPlanWhenTheGensetsServeTheLoad) {
    SizingProblem free;
    free.load = Eigen::ArrayXXd::Constant(1, 24, 100.0);
    free.pv_pu = Eigen::ArrayXXd::Constant(1, 24, 0.2);
    free.weights = {365.0};
    free.stress_day = std::nullopt;
    SizingProblem tooFew = free;
    tooFew.dg_max_units = 2;
    SizingProblem imposed = free;
    for (const char* size : {"pv", "wt_n", "bat_e", "bat_p"}) imposed.fixed.set(size, 0.0);
    struct Case {
        const char* name;
        const SizingProblem& pb;
        bool start;
    };
    for (const Case& c : {Case{"free", free, true}, Case{"two sets at most", tooFew, false},
                          Case{"sizes imposed", imposed, false}}) {
        SCOPED_TRACE(c.name);
        const SizingHorizon hz = sizing_horizon(c.pb);
        const SizingBuild b = build_sizing_model(c.pb, hz);
        const SolveOptions options = sizing_solve_options(c.pb, hz, 60.0, 0.002);
        // The first plan takes its tenth of the time out of the search's, so that the whole keeps within 60 s.
        EXPECT_EQ(options.time_limit, c.start ? 54.0 : 60.0);
        EXPECT_EQ(options.mip_rel_gap, 0.002);
        EXPECT_EQ(options.heuristics, !c.start);
        if (!c.start) {
            EXPECT_TRUE(options.start.empty());
            continue;
        }
        ASSERT_EQ(options.start.size(), static_cast<std::size_t>(b.m.n_cols()));
        for (const Block size : {b.pv, b.wtn, b.be, b.bp}) {
            EXPECT_EQ(options.start[static_cast<std::size_t>(size.first)], 0.0);
        }
        EXPECT_NEAR(options.start[static_cast<std::size_t>(b.dgn.first)], 3.0, 1e-6);  // integer tolerance
    }
}

}  // namespace
}  // namespace tarvolt::der::economics
