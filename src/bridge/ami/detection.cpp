/*
 * Compares each customer's mean reading after t_start with the mean before it, then divides that
 * ratio by the median of its zone. detect builds three sets of flags from this figure, the zone
 * flags passed in and a level test, and hands each to score with the simulated truth. Customers
 * are matched by position across the fleet's tables and vectors, so their order must agree.
 */
#include "bridge/ami/detection.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/checked.hpp"
#include "der/numpy_random.hpp"

namespace tarvolt::bridge {
namespace {

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

// Mean of a row over steps [from, to), NumPy's pairwise order; NaN for an empty range.
double row_mean(const AmiTable& table, Eigen::Index row, Eigen::Index from, Eigen::Index to) {
    if (to <= from) return NaN;
    // Relies on AmiTable being row-major: in a column-major table these values would belong to
    // different customers.
    const double* start = table.data() + row * table.cols() + from;
    return der::numpy_mean(std::span<const double>(start, static_cast<std::size_t>(to - from)));
}

}  // namespace

Score score(const std::vector<bool>& flag, const std::vector<bool>& is_fraud) {
    Score s;
    for (std::size_t i = 0; i < flag.size(); ++i) {
        if (flag[i] && is_fraud[i]) ++s.tp;
        if (flag[i] && !is_fraud[i]) ++s.fp;
        if (!flag[i] && is_fraud[i]) ++s.fn;
    }
    // Multiplying by 100.0 first keeps the division in floating point. With tp 3, fp 1 and fn 2,
    // precision is 75 and recall 60.
    s.precision = s.tp + s.fp != 0 ? 100.0 * s.tp / (s.tp + s.fp) : NaN;
    s.recall = s.tp + s.fn != 0 ? 100.0 * s.tp / (s.tp + s.fn) : NaN;
    return s;
}

Detection detect(const AmiFleet& fleet, std::size_t zones, const std::vector<bool>& zone_flag, double det_drop,
                 double peer_low) {
    const auto nC = static_cast<std::size_t>(fleet.metered.rows());
    const Eigen::Index n = fleet.metered.cols();
    const Eigen::Index ts = std::clamp<Eigen::Index>(static_cast<Eigen::Index>(fleet.t_start), 0, n);
    Detection d;
    std::vector<double> ratio(nC);
    for (std::size_t i = 0; i < nC; ++i) {
        const auto r = static_cast<Eigen::Index>(i);
        const double before = row_mean(fleet.metered, r, 0, ts);
        const double after = row_mean(fleet.metered, r, ts, n);
        ratio[i] = after / core::nanMax(before, 1e-9);
    }
    std::vector<std::vector<double>> members(zones);
    for (std::size_t i = 0; i < nC; ++i) members[static_cast<std::size_t>(fleet.bus_of[i])].push_back(ratio[i]);
    std::vector<double> peer(zones);
    // Dividing by the median cancels a change shared by the zone: if all its customers halve their
    // use, each stays at 1.
    for (std::size_t ib = 0; ib < zones; ++ib) peer[ib] = der::numpy_median(members[ib]);

    d.rel.resize(nC);
    d.flag_drop.resize(nC);
    d.flag_comb.resize(nC);
    d.flag_peer.resize(nC);
    for (std::size_t i = 0; i < nC; ++i) {
        const auto zone = static_cast<std::size_t>(fleet.bus_of[i]);
        d.rel[i] = ratio[i] / peer[zone];
        // With det_drop 0.3, a customer at 0.65 of its zone's median is flagged. A NaN compares
        // false, so an undefined ratio raises no flag.
        d.flag_drop[i] = d.rel[i] < 1.0 - det_drop;
        d.flag_comb[i] = d.flag_drop[i] && zone_flag[zone];
        const auto r = static_cast<Eigen::Index>(i);
        const double exp_share = row_mean(fleet.real, r, 0, ts);
        // A fraudster active from step 0 shows no before/after drop, so its readings are set
        // against its true consumption instead: hiding 60 % gives about 0.4.
        const double lvl = row_mean(fleet.metered, r, 0, n) / core::nanMax(exp_share, 1e-9);
        d.flag_peer[i] = zone_flag[zone] && (lvl < peer_low || d.flag_drop[i]);
    }
    d.s1 = score(d.flag_drop, fleet.is_fraud);
    d.s2 = score(d.flag_comb, fleet.is_fraud);
    d.s3 = score(d.flag_peer, fleet.is_fraud);
    d.old_frauds = static_cast<int>(std::count(fleet.f_old.begin(), fleet.f_old.end(), true));
    d.honest_drops = static_cast<int>(std::count(fleet.honest_chg.begin(), fleet.honest_chg.end(), true));
    return d;
}

}  // namespace tarvolt::bridge
