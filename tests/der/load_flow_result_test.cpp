/*
 * Checks the queries on a load-flow result without running the solver. Each test builds a small
 * voltage table by hand through tableOf, then fills in only the source power, losses or loadings
 * that its query reads. NaN stands for an undefined voltage, which the extremes must pass over.
 * Error texts are compared exactly, so rewording one breaks these tests.
 */
#include "der/load_flow_result.hpp"

#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "core/errors.hpp"

namespace tarvolt::der {
namespace {

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

// Row i of the table belongs to names[i], and columns 0 to 2 are phases a to c. Branch arrays are
// left as constructed, which gives a feeder without branches.
LoadFlowResult tableOf(std::vector<std::string> names, std::vector<std::array<double, 3>> rows) {
    LoadFlowResult r;
    r.bus_names = std::move(names);
    r.v_pu.resize(static_cast<Eigen::Index>(rows.size()), 3);
    for (std::size_t i = 0; i < rows.size(); ++i) {
        for (int k = 0; k < 3; ++k) r.v_pu(static_cast<Eigen::Index>(i), k) = rows[i][static_cast<std::size_t>(k)];
    }
    r.vuf_pct.setZero(static_cast<Eigen::Index>(rows.size()));
    return r;
}

TEST(LoadFlowResultQueries, ExtremesSkipNaNAndKeepTheFirstOfEqualValues) {
    // 0.95 stands at both N1.a and N1.c; the first one met is reported.
    const LoadFlowResult r = tableOf({"S", "N1", "N2"}, {{1.0, 1.0, 1.0}, {0.95, NaN, 0.95}, {NaN, 0.97, 1.02}});
    const VoltageExtreme low = r.v_min();
    EXPECT_EQ(low.value, 0.95);
    EXPECT_EQ(low.bus, "N1");
    EXPECT_EQ(low.phase, "a");
    const VoltageExtreme high = r.v_max();
    EXPECT_EQ(high.value, 1.02);
    EXPECT_EQ(high.bus, "N2");
    EXPECT_EQ(high.phase, "c");
    const LoadFlowResult tie = tableOf({"S", "N1"}, {{1.0, 1.0, 1.0}, {NaN, 1.0, 0.9}});
    EXPECT_EQ(tie.v_max().bus, "S");
    EXPECT_EQ(tie.v_max().phase, "a");
}

TEST(LoadFlowResultQueries, AllNaNTableAndUnknownBus) {
    const LoadFlowResult r = tableOf({"S"}, {{NaN, NaN, NaN}});
    try {
        (void)r.v_min();
        ADD_FAILURE() << "no error";
    } catch (const core::ValueError& e) {
        EXPECT_STREQ(e.what(), "v_min : aucune tension définie (toutes les valeurs sont NaN)");
    }
    EXPECT_THROW((void)r.summary(), core::ValueError);
    try {
        (void)r.bus("N9");
        ADD_FAILURE() << "no error";
    } catch (const core::KeyError& e) {
        EXPECT_STREQ(e.what(), "'N9'");
    }
    // A known bus returns its row with the NaN values in place; only an unknown name throws.
    const std::array<double, 3> row = r.bus("S");
    EXPECT_TRUE(std::isnan(row[1]));
}

TEST(LoadFlowResultQueries, SummaryLine) {
    LoadFlowResult r = tableOf({"S", "N18"}, {{1.0, 0.99, 0.99}, {0.96, 0.97, 0.95123}});
    r.S_source = {1234.5, 67.891};
    r.loss_branch.resize(2);
    // The summary shows the sums: 12.0 + 0.3 = 12.30 kW and 4.0 + 0.56 = 4.56 kvar.
    r.loss_branch << std::complex<double>(12.0, 4.0), std::complex<double>(0.3, 0.56);
    r.iterations = 7;
    EXPECT_EQ(r.summary(), "Source : P = 1234.50 kW, Q = 67.89 kvar ; pertes = 12.30 kW / 4.56 kvar ; "
                           "Vmin = 0.9512 pu (N18.c), Vmax = 1.0000 pu (S.a) ; 7 itérations");
}

TEST(LoadFlowResultQueries, LossesAndLoadingOfAFeederWithoutBranches) {
    LoadFlowResult r = tableOf({"S"}, {{1.0, 1.0, 1.0}});
    // With no branches the loss sum is simply zero, whereas a maximum over nothing has no value
    // and throws.
    EXPECT_EQ(r.losses(), std::complex<double>(0.0, 0.0));
    try {
        (void)max_loading(r);
        ADD_FAILURE() << "no error";
    } catch (const core::ValueError& e) {
        EXPECT_STREQ(e.what(), "taux de charge maximal indéfini : le réseau n'a aucune branche");
    }
    r.loading_pct.resize(3);
    // Infinity and NaN are both skipped, so the only finite loading, 40.0, wins.
    r.loading_pct << 40.0, std::numeric_limits<double>::infinity(), NaN;
    EXPECT_EQ(max_loading(r), 40.0);
}

}  // namespace
}  // namespace tarvolt::der
