#pragma once
// Metering study, fourth stage: three revenue-protection strategies flag suspected fraudsters from the
// readings (and, for the third, a targeted inspection), then each is scored against the simulated truth.

#include <cstddef>
#include <span>
#include <vector>

#include "bridge/ami/fleet.hpp"

namespace tarvolt::bridge {

// True and false positives, false negatives; precision and recall in percent, NaN when undefined.
struct Score {
    int tp = 0;
    int fp = 0;
    int fn = 0;
    double precision = 0.0;
    double recall = 0.0;
};

[[nodiscard]] Score score(const std::vector<bool>& flag, const std::vector<bool>& is_fraud);

struct Detection {
    std::vector<double> rel;  // after/before ratio over the zone's median ratio; NaN when undefined
    std::vector<bool> flag_drop, flag_comb, flag_peer;
    Score s1, s2, s3;
    int old_frauds = 0;     // fraudsters active from step 0
    int honest_drops = 0;   // honest customers whose consumption fell
};

[[nodiscard]] Detection detect(const AmiFleet& fleet, std::size_t zones, const std::vector<bool>& zone_flag,
                               double det_drop, double peer_low);

}  // namespace tarvolt::bridge
