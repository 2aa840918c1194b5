#include "bridge/ami/detection.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace tarvolt::bridge {
namespace {

TEST(AmiScore, CountsPrecisionAndRecall) {
    // Catches 3 of 5 fraudsters and one honest customer.
    const std::vector<bool> fraud{true, true, true, true, true, false, false, false};
    const std::vector<bool> flag{true, true, true, false, false, true, false, false};
    const Score s = score(flag, fraud);
    EXPECT_EQ(s.tp, 3);
    EXPECT_EQ(s.fp, 1);
    EXPECT_EQ(s.fn, 2);
    EXPECT_EQ(s.precision, 75.0);
    EXPECT_EQ(s.recall, 60.0);
    // Nobody flagged: precision undefined; no fraudster: recall undefined.
    const Score none = score(std::vector<bool>(8, false), fraud);
    EXPECT_TRUE(std::isnan(none.precision));
    EXPECT_EQ(none.recall, 0.0);
    const Score honest = score(flag, std::vector<bool>(8, false));
    EXPECT_EQ(honest.precision, 0.0);
    EXPECT_TRUE(std::isnan(honest.recall));
}

// One zone per entry of `zone`, readings flat at `level` before t_start = 2 and `after` × level from then on.
AmiFleet flat_fleet(const std::vector<int>& zone, const std::vector<double>& after, const std::vector<bool>& fraud,
                    std::int64_t t_start = 2, Eigen::Index n = 4) {
    AmiFleet fl;
    const auto rows = static_cast<Eigen::Index>(zone.size());
    fl.real = AmiTable::Constant(rows, n, 10.0);
    fl.metered = fl.real;
    for (Eigen::Index i = 0; i < rows; ++i)
        for (Eigen::Index t = t_start; t < n; ++t) fl.metered(i, t) *= after[static_cast<std::size_t>(i)];
    fl.bus_of = zone;
    fl.is_fraud = fraud;
    fl.f_old.assign(zone.size(), false);
    fl.honest_chg.assign(zone.size(), false);
    fl.t_start = t_start;
    return fl;
}

TEST(AmiDetection, DropRuleAgainstTheZoneMedian) {
    // Zone 0: ratios 1, 1, 0.69, 0.7 × median 1 → the 0.69 is flagged, the 0.7 (exactly 1 − 0.3) is not.
    // Zone 1: every customer drops to half: every rel is 1, none flagged. Zone 2: one customer, rel 1.
    const std::vector<int> zone{0, 0, 0, 0, 0, 1, 1, 1, 2};
    const std::vector<double> after{1.0, 1.0, 0.69, 0.7, 1.0, 0.5, 0.5, 0.5, 0.2};
    const std::vector<bool> fraud{false, false, true, false, false, false, false, false, true};
    const AmiFleet fl = flat_fleet(zone, after, fraud);
    const Detection d = detect(fl, 3, {true, false, true}, 0.3, 0.5);
    const std::vector<bool> drop{false, false, true, false, false, false, false, false, false};
    EXPECT_EQ(d.flag_drop, drop);
    EXPECT_EQ(d.rel[5], 1.0);
    EXPECT_EQ(d.rel[8], 1.0);
    // Strategy 2 keeps the drops of abnormal zones; 3 also inspects them: customer 8 records 0.6 of the expected
    // level over the whole study (10 × (2 + 2 × 0.2) / 4 / 10) — not below 0.5, so not flagged by inspection.
    EXPECT_EQ(d.flag_comb, drop);
    EXPECT_EQ(d.flag_peer, drop);
    // A 0.1 level is found by inspection even without a drop.
    const AmiFleet low = flat_fleet({0, 0}, {1.0, 1.0}, {true, false});
    AmiFleet hidden = low;
    hidden.metered.row(0) *= 0.1;  // an old fraud: no drop, 10 % recorded all along
    const Detection h = detect(hidden, 1, {true}, 0.3, 0.5);
    EXPECT_FALSE(h.flag_drop[0]);
    EXPECT_TRUE(h.flag_peer[0]);
    EXPECT_FALSE(h.flag_peer[1]);
    const Detection unflagged = detect(hidden, 1, {false}, 0.3, 0.5);
    EXPECT_FALSE(unflagged.flag_peer[0]);  // only abnormal zones are inspected

    // Thresholds past the usual side ask their own question. A drop threshold of −0.25 flags every change below
    // 125 % of its zone's, which is every customer here (no rel is above 1); one of 1 flags nobody, as no rel is
    // below 0. An inspection level of 2 flags every meter of the abnormal zones 0 and 2, none recording twice
    // its expected consumption.
    const Detection wide = detect(fl, 3, {true, false, true}, -0.25, 2.0);
    EXPECT_EQ(wide.flag_drop, std::vector<bool>(9, true));
    EXPECT_EQ(wide.flag_peer, (std::vector<bool>{true, true, true, true, true, false, false, false, true}));
    EXPECT_EQ(detect(fl, 3, {true, false, true}, 1.0, 0.5).flag_drop, std::vector<bool>(9, false));
}

TEST(AmiDetection, EmptyWindowsAreUndefined) {
    const std::vector<int> zone{0, 0, 0};
    const std::vector<bool> fraud{true, false, false};
    for (const std::int64_t t_start : {std::int64_t{0}, std::int64_t{4}, std::int64_t{9}}) {
        SCOPED_TRACE(t_start);
        const AmiFleet fl = flat_fleet(zone, {0.1, 1.0, 1.0}, fraud, t_start);
        const Detection d = detect(fl, 1, {true}, 0.3, 0.5);
        for (std::size_t i = 0; i < 3; ++i) {
            EXPECT_TRUE(std::isnan(d.rel[i]));
            EXPECT_FALSE(d.flag_drop[i]);
        }
        EXPECT_TRUE(std::isnan(d.s1.precision));
        EXPECT_EQ(d.s1.recall, 0.0);
    }
}

}  // namespace
}  // namespace tarvolt::bridge
