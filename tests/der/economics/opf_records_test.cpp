/*
 * Pins the default values of the optimal power flow's input records and the two small rules
 * derived from them, the storage rating and the device name, without building or solving a model.
 */
#include "der/economics/opf_records.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/opf_cases.hpp"

namespace tarvolt::der::economics {
namespace {

TEST(OpfRecords, AProblemOfFeederProfileAndPriceHasTheStatedDefaults) {
    const OPFProblem pb{.feeder = testing::twoBusFeeder(0.3, 0.6, 100, 0), .load_profile = {1.0}, .price_import = 80.0};
    // A price given as one number is kept as a single value, not one per step.
    EXPECT_EQ(pb.price_export.values().size(), 1U);
    EXPECT_EQ(pb.price_export.at(0), 0.0);
    EXPECT_EQ(pb.p_export_max, 0.0);
    EXPECT_EQ(pb.v_min, 0.95);
    EXPECT_EQ(pb.v_max, 1.05);
    EXPECT_EQ(pb.v_source, 1.0);
    EXPECT_EQ(pb.dt_h, 1.0);
    EXPECT_TRUE(pb.gensets.empty() && pb.storages.empty() && pb.renewables.empty());
    EXPECT_FALSE(pb.s_line_max.has_value());
    // The product is the number of grid cuts per branch and step, so changing either default
    // changes the model's row count.
    EXPECT_EQ(pb.n_angles * static_cast<int>(pb.mags.size()), 48);
    EXPECT_EQ(pb.loss_penalty, 5.0);
}

TEST(OpfRecords, ProblemsDoNotShareTheirDeviceLists) {
    OPFProblem a{.feeder = testing::twoBusFeeder(0.3, 0.6, 100, 0), .load_profile = {1.0}, .price_import = 80.0};
    const OPFProblem b{.feeder = testing::twoBusFeeder(0.3, 0.6, 100, 0), .load_profile = {1.0}, .price_import = 80.0};
    // b was built before this push, so a list shared between problems would show the genset there
    // too.
    a.gensets.push_back(OPFGenset{.bus = "B", .p_rated = 100.0});
    EXPECT_EQ(a.gensets.size(), 1U);
    EXPECT_TRUE(b.gensets.empty());
}

TEST(OpfRecords, StorageRatingFallsBackOnItsPowerLimit) {
    EXPECT_EQ((OPFStorage{.bus = "B", .e_kwh = 100, .p_max = 40}).rating_kva(), 40.0);
    // A rating of 0 counts as absent here and gives p_max, unlike a renewable's, where 0 kVA
    // delivers nothing.
    EXPECT_EQ((OPFStorage{.bus = "B", .e_kwh = 100, .p_max = 40, .s_kva = 0.0}).rating_kva(), 40.0);
    EXPECT_EQ((OPFStorage{.bus = "B", .e_kwh = 100, .p_max = 40, .s_kva = 55.0}).rating_kva(), 55.0);
}

TEST(OpfRecords, UnnamedDevicesAreNamedByTheirPositionInTheirOwnList) {
    struct Case { std::string name; std::string prefix; std::size_t position; std::string expected; };
    // Positions count from 0 and names from 1, so position 9 gives REN10; a name that is set wins
    // over both prefix and position.
    for (const Case& c : {Case{"", "DG", 0, "DG1"}, Case{"", "DG", 1, "DG2"}, Case{"Diesel", "DG", 0, "Diesel"},
                          Case{"", "BESS", 2, "BESS3"}, Case{"", "REN", 9, "REN10"}}) {
        SCOPED_TRACE(c.expected);
        EXPECT_EQ(device_name(c.name, c.prefix, c.position), c.expected);
    }
}

}  // namespace
}  // namespace tarvolt::der::economics
