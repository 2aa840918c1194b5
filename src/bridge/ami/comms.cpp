/*
 * Works out what one meter sends per day, then a success chance and a latency per customer, and
 * last groups the customers by zone for collection times and success rates. The settings come from
 * read_comms_settings, where the technology picks the default bit rate, and size_comms should be
 * given the same technology. Per-customer vectors follow the order of bus_of, per-zone ones the
 * zone index.
 */
#include "bridge/ami/comms.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "bridge/ami/settings.hpp"
#include "bridge/values.hpp"
#include "core/errors.hpp"

namespace tarvolt::bridge {
namespace {

using core::Domain;

double mean_of(const std::vector<double>& v) { return der::numpy_mean(v); }

}  // namespace

CommsSettings read_comms_settings(const core::XmlTree& root, std::string_view tech) {
    CommsSettings s;
    // A hop or a rate of zero would give infinite hops or times; a radius of 0 puts every meter at one hop.
    s.hop_m = request_in(root, "ami-hop-m", 400.0, Domain::Positive);
    s.radius = request_in(root, "ami-lv-radius", 600.0, Domain::NonNegative);
    s.p_hop = request_in(root, "ami-p-hop", 0.93, Domain::Fraction);
    // A whole count of any size: it only enters a power and a product.
    s.retries = std::trunc(request_in(root, "ami-retries", 3.0, Domain::NonNegative));
    s.rate_kbps = request_in(root, "ami-rate-kbps", tech == "g3plc" ? 20.0 : 60.0, Domain::Positive);
    s.cell_ok = request_in(root, "ami-cell-success", 0.985, Domain::Fraction);
    return s;
}

Comms size_comms(const CommsSettings& s, std::string_view tech, int per_day, const std::vector<int>& bus_of,
                 std::size_t zones, der::NumpyRandom& rng) {
    const bool plc = tech == "g3plc";
    const double eff = plc ? 0.35 : 0.6;
    constexpr double hop_delay = 0.35;
    Comms c;
    for (const ObisObject& o : OBIS) c.rec_bytes += o.bytes;
    const int rec_per_day = per_day;
    // Rounds up to whole frames: the OBIS objects total 30 bytes, so 96 records fill 6 frames and
    // weigh 96 × 30 + 6 × 60 = 3240 bytes.
    c.frames = (rec_per_day + FRAME_RECORDS - 1) / FRAME_RECORDS;
    c.bytes_day = static_cast<double>(rec_per_day) * c.rec_bytes + static_cast<double>(c.frames) * DLMS_OVERHEAD;

    const std::size_t nC = bus_of.size();
    c.hops_all.resize(nC);
    c.ok_day.resize(nC);
    c.lat.resize(nC);
    for (std::size_t i = 0; i < nC; ++i) {
        double hops = 1.0;
        double p1 = s.cell_ok;
        double delay = 2.0;
        if (plc) {
            // The square root spreads meters evenly over the disc's area; without it they would
            // crowd the centre. With the default settings a draw of 0.5 gives about 424 m, hence 2
            // hops and p1 = 0.93² ≈ 0.865.
            const double dist = s.radius * std::sqrt(rng.random());
            hops = std::max(1.0, std::ceil(dist / s.hop_m));
            p1 = std::pow(s.p_hop, hops);
            delay = hops * hop_delay;
        }
        // A frame is lost only if the first attempt and all the retries fail; the day arrives only
        // if all its frames do.
        const double p_frame = 1.0 - std::pow(1.0 - p1, s.retries + 1.0);
        c.ok_day[i] = std::pow(p_frame, c.frames);
        c.hops_all[i] = hops;
        // 1 / p1 is the mean number of attempts; at a zero chance the attempt limit replaces the
        // division.
        c.lat[i] = delay * (p1 > 0.0 ? 1.0 / p1 : s.retries + 1.0);
    }
    c.air = c.bytes_day * 8.0 / (s.rate_kbps * 1000.0 * eff);

    std::vector<std::vector<std::size_t>> members(zones);
    for (std::size_t i = 0; i < nC; ++i) members[static_cast<std::size_t>(bus_of[i])].push_back(i);
    c.t_collect.assign(zones, 0.0);
    c.zone_ok_pct.assign(zones, 0.0);
    for (std::size_t ib = 0; ib < zones; ++ib) {
        std::vector<double> ok;
        for (const std::size_t i : members[ib]) ok.push_back(c.ok_day[i]);
        if (plc) {
            double t = 0.0;
            // The root undoes the power taken for ok_day and gives back the chance of one frame;
            // the floor keeps a zero chance from making the time infinite.
            for (const std::size_t i : members[ib])
                t += c.air * c.hops_all[i] / std::max(std::pow(c.ok_day[i], 1.0 / c.frames), 1e-06);
            c.t_collect[ib] = t;
        } else {
            c.t_collect[ib] = c.air * static_cast<double>(members[ib].size()) / 50.0;
        }
        c.zone_ok_pct[ib] = 100.0 * mean_of(ok);
    }
    c.completeness = 100.0 * mean_of(c.ok_day);
    c.mean_hops = mean_of(c.hops_all);
    c.mean_lat = mean_of(c.lat);
    // A hop length or a rate near zero, or an endless radius, makes hops, latencies or collection times
    // infinite: no channel to size, not a result.
    bool finite = std::isfinite(c.air) && std::isfinite(c.mean_hops) && std::isfinite(c.mean_lat);
    for (const double t : c.t_collect) finite = finite && std::isfinite(t);
    if (!finite) {
        throw core::BridgeError(
            "télérelève : durées non finies, réglages <ami-hop-m>, <ami-lv-radius> ou <ami-rate-kbps> hors limites");
    }
    return c;
}

}  // namespace tarvolt::bridge
