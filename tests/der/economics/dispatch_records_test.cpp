/*
 * Pins the default values of the dispatch input records and the exact text that
 * DispatchResult::table() lays out from its series. Both are compared exactly, so changing a
 * default or a column width fails here.
 */
#include "der/economics/dispatch_records.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "core/errors.hpp"
#include "der/economics/milp.hpp"

namespace tarvolt::der::economics {
namespace {

// Each record is built with few fields named, so the others show their defaults. Exact comparison
// of doubles holds because both sides come from the same decimal literal.
TEST(DispatchRecords, DefaultsOfEveryRecord) {
    const Genset g{.name = "DG1", .p_rated = 100};
    EXPECT_EQ(g.p_min_pu, 0.3);
    EXPECT_EQ(g.f0, 0.08145);
    EXPECT_EQ(g.f1, 0.246);
    EXPECT_EQ(g.fuel_price, 800.0);
    EXPECT_EQ(g.om_per_hour, 500.0);
    EXPECT_EQ(g.start_cost, 1000.0);
    EXPECT_EQ(g.min_up, 1);
    EXPECT_EQ(g.min_down, 1);
    EXPECT_FALSE(g.ramp_kw_per_h.has_value());
    EXPECT_EQ(g.co2_kg_per_l, 2.68);
    EXPECT_FALSE(g.initial_on);
    const Storage s{.name = "B", .e_kwh = 100, .p_ch_max = 50, .p_dis_max = 50};
    EXPECT_EQ(s.eta_ch, 0.95);
    EXPECT_EQ(s.soc_min, 0.1);
    EXPECT_EQ(s.soc_max, 0.95);
    EXPECT_EQ(s.soc0, 0.5);
    EXPECT_TRUE(s.cyclic);
    EXPECT_EQ(s.deg_cost, 30.0);
    const GridLink gl{.price_import = 100.0, .price_export = 50.0};
    EXPECT_EQ(gl.p_import_max, 1e6);
    EXPECT_EQ(gl.p_export_max, 0.0);
    EXPECT_EQ(gl.co2_kg_per_kwh, 0.6);
    const Demand d{.load = {1, 2}};
    EXPECT_EQ(d.curtail_cost, 300.0);
    EXPECT_EQ(d.shift_cost, 5.0);
    EXPECT_EQ(d.voll, 5000.0);
    const DispatchProblem pb{.demand = d};
    EXPECT_EQ(pb.dt_h, 1.0);
    EXPECT_EQ(pb.reserve_load_frac, 0.1);
    EXPECT_EQ(pb.reserve_ren_frac, 0.2);
    EXPECT_TRUE(pb.binary_storage);
    EXPECT_EQ(pb.vpp_penalty, 500.0);
    EXPECT_FALSE(pb.grid.has_value());
    const EVFleet f{.name = "ev"};
    EXPECT_EQ(f.n, 10);
    EXPECT_EQ(f.mode, "v1g");
    EXPECT_EQ(f.deg_cost, 40.0);
}

// The index is left-aligned in 3 characters, followed by cells right-aligned in 9 and joined by
// one space, with one decimal.
TEST(DispatchTable, FixedWidthColumns) {
    DispatchResult r;
    r.series.set("load", {120, 95.25});
    r.series.set("p_DG1", {80, -3.06});
    EXPECT_EQ(r.table(),
              "t       load     p_DG1\n"
              "0      120.0      80.0\n"
              "1       95.2      -3.1");  // 95.25 is stored just below the half

    DispatchResult cut;
    cut.series.set("soc_batterie", {1.0});  // 12 characters: the first 9 head the column
    // The first series sets the number of rows, so three of these four values are dropped. The
    // name has 9 characters but 11 bytes in UTF-8: width counts characters.
    cut.series.set("ren_éoliè", {std::nan(""), -std::nan(""), INF, -INF});
    EXPECT_EQ(cut.table(),
              "t  soc_batte ren_éoliè\n"
              "0        1.0       nan");
}

TEST(DispatchTable, WideIndicesAndShortSeries) {
    DispatchResult r;
    // Indices run to 1000, whose four digits push their row one place right instead of being cut.
    r.series.set("x", std::vector<double>(1001, 1.0));
    const std::string text = r.table();
    EXPECT_NE(text.find("\n999      1.0\n1000      1.0"), std::string::npos);
    // The text ends on the last value, with no newline after it.
    EXPECT_EQ(text.substr(text.size() - 14), "\n1000      1.0");

    DispatchResult bad;
    bad.series.set("a", {1, 2, 3});
    // Shorter than the first series is an error, whereas longer is cut.
    bad.series.set("b", {1});
    EXPECT_THROW((void)bad.table(), core::ServerError);
    EXPECT_THROW((void)DispatchResult{}.table(), core::ServerError);

    // NaN loses its sign in the text, infinity keeps it.
    DispatchResult nonFinite;
    nonFinite.series.set("v", {std::nan(""), -std::nan(""), INF, -INF});
    EXPECT_EQ(nonFinite.table(), "t          v\n0        nan\n1        nan\n2        inf\n3       -inf");
}

}  // namespace
}  // namespace tarvolt::der::economics
