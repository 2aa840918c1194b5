/*
 * Builds the fleet in passes over one random stream: true consumption first, then a copy as the
 * readings, which fraud, honest drops and meter gain alter in turn. Row i of the tables and entry
 * i of the vectors are the same customer, zone after zone. Adding, removing or moving a draw
 * changes all that follow it, so the order of the loops is part of the result.
 */
#include "bridge/ami/fleet.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "core/checked.hpp"
#include "core/errors.hpp"

namespace tarvolt::bridge {

// Needs at least one day and a non-zero per_day. With 7 days of 96 steps, step 96 opens day 1, and
// a step 672 would keep the factor of day 6.
std::vector<double> day_factors(der::NumpyRandom& rng, int days, int per_day, std::size_t n) {
    std::vector<double> f(static_cast<std::size_t>(days));
    for (double& x : f) x = rng.normal(1.0, 0.05);
    std::vector<double> out(n);
    for (std::size_t t = 0; t < n; ++t) out[t] = f[std::min(t / static_cast<std::size_t>(per_day), f.size() - 1)];
    return out;
}

void check_fleet_size(std::int64_t customers, std::size_t n) {
    // The product is taken in double so that it cannot wrap. At 672 steps, 29761 customers pass
    // and 29762 are refused.
    if (static_cast<double>(customers) * static_cast<double>(n) > AMI_MAX_VALUES)
        throw core::BridgeError(fmt::format("étude AMI trop grande : {} clients × {} pas", customers, n));
}

AmiFleet simulate_fleet(der::NumpyRandom& rng, std::span<const FleetZone> zones, std::span<const double> base,
                        std::span<const double> day_factor, const FleetOptions& o) {
    const std::size_t n = base.size();
    const auto steps = static_cast<std::int64_t>(n);
    std::int64_t total = 0;
    for (const FleetZone& z : zones) total += z.nc;
    check_fleet_size(total, n);
    const auto nC = static_cast<std::size_t>(total);

    AmiFleet fl;
    fl.cust.reserve(nC);
    fl.real.resize(static_cast<Eigen::Index>(nC), static_cast<Eigen::Index>(n));
    // Mean of a lognormal of sigma 0.25, exp(0.25² / 2); dividing the noise by it keeps the
    // average consumption unchanged.
    const double noise_mean = std::exp(0.03125);
    // Whole steps in one hour, the largest shift of a customer's profile either way: 4 at a
    // quarter-hour step.
    const auto k = core::truncateToInteger(1.0 / o.step_h);
    std::vector<double> w;
    std::vector<std::int64_t> shift;
    Eigen::Index row = 0;
    for (std::size_t ib = 0; ib < zones.size(); ++ib) {
        const FleetZone& z = zones[ib];
        // A rate above one cannot make more fraudsters than customers; bounded first, it never overflows.
        const std::int64_t nf = core::roundHalfEven(std::min(z.nc * z.fraud_rate, static_cast<double>(z.nc)));
        std::vector<bool> fraudster(static_cast<std::size_t>(z.nc), false);
        // A count that rounds to zero skips the draw: 10 customers at 0.03 give 0.3, hence no
        // fraudster.
        if (nf != 0) {
            for (const std::int64_t c : rng.choice(z.nc, std::min<std::int64_t>(z.nc, nf)))
                fraudster[static_cast<std::size_t>(c)] = true;
        }
        w.resize(static_cast<std::size_t>(z.nc));
        for (double& x : w) x = rng.lognormal(0.0, 0.45);
        // Scales the weights to sum to one, so that the customers share out the zone's load
        // exactly, up to rounding.
        const double inv = 1.0 / der::pairwise_sum(w);
        for (double& x : w) x = x * inv;
        shift.resize(static_cast<std::size_t>(z.nc));
        for (std::int64_t& s : shift) s = rng.integers(-k, k + 1);
        for (int c = 0; c < z.nc; ++c) {
            const double scale = z.pload_mw * 1000.0 * w[static_cast<std::size_t>(c)];
            const std::int64_t sh = shift[static_cast<std::size_t>(c)];
            for (std::int64_t t = 0; t < steps; ++t) {
                // The remainder of a negative number is negative in C++, hence the second one:
                // with 672 steps, t = 1 and a shift of 4 give -3, then 669.
                const std::int64_t from = ((t - sh) % steps + steps) % steps;
                const double prof = base[static_cast<std::size_t>(from)] * day_factor[static_cast<std::size_t>(t)];
                const double noise = rng.lognormal(0.0, 0.25) / noise_mean;
                fl.real(row, t) = scale * prof * noise;
            }
            fl.cust.push_back({static_cast<int>(ib), c, fraudster[static_cast<std::size_t>(c)]});
            ++row;
        }
    }
    fl.bus_of.reserve(nC);
    fl.is_fraud.reserve(nC);
    for (const CustomerEntry& e : fl.cust) {
        fl.bus_of.push_back(e.ib);
        fl.is_fraud.push_back(e.fraud);
    }
    // A start beyond the study is no start at all; the bound keeps the product within 64 bits.
    fl.t_start = std::min<std::int64_t>(o.fraud_start, std::int64_t{1} << 31) * o.per_day;
    // Copied before any fraud: from here fraud touches the readings alone, while an honest drop
    // must lower both tables.
    fl.metered = fl.real;

    fl.f_part.resize(nC);
    // Drawn for honest customers too, so the number of draws does not depend on who cheats. The
    // clamp leaves a fraudster between 5 % and 80 % of its reading.
    for (double& f : fl.f_part) f = std::clamp(rng.normal(o.fraud_factor, 0.15), 0.2, 0.95);
    fl.f_old.resize(nC);
    // The draw stands left of && on purpose: on the right, short-circuiting would skip it for
    // honest customers and shift the stream.
    for (std::size_t i = 0; i < nC; ++i) fl.f_old[i] = (rng.random() < o.old_frac) && fl.is_fraud[i];
    for (std::size_t i = 0; i < nC; ++i) {
        if (!fl.is_fraud[i]) continue;
        const std::int64_t start = fl.f_old[i] ? 0 : std::min(fl.t_start, steps);
        const double keep = 1.0 - fl.f_part[i];
        const auto r = static_cast<Eigen::Index>(i);
        for (std::int64_t t = start; t < steps; ++t) fl.metered(r, t) *= keep;
    }

    fl.honest_chg.resize(nC);
    for (std::size_t i = 0; i < nC; ++i) fl.honest_chg[i] = (rng.random() < o.chg) && !fl.is_fraud[i];
    // A two-day study leaves the window [per_day, n − per_day) empty; it is widened to one step.
    const std::int64_t hi = std::max<std::int64_t>(steps - o.per_day, o.per_day + 1);
    for (std::size_t i = 0; i < nC; ++i) {
        if (!fl.honest_chg[i]) continue;
        // The upper bound is excluded: over 192 steps of 96 per day, hi is 97 and the drop starts
        // at step 96.
        const std::int64_t t0 = rng.integers(o.per_day, hi);
        const double keep = 1.0 - rng.uniform(0.2, 0.7);
        const auto r = static_cast<Eigen::Index>(i);
        for (std::int64_t t = t0; t < steps; ++t) {
            fl.real(r, t) *= keep;
            fl.metered(r, t) *= keep;
        }
    }

    for (std::size_t i = 0; i < nC; ++i) {
        // One constant gain per meter, with meter_err as two standard deviations: 1 % gives a
        // sigma of 0.005.
        const double gain = rng.normal(1.0, o.meter_err / 2.0);
        fl.metered.row(static_cast<Eigen::Index>(i)) *= gain;
    }

    // Sums true consumption, so it must follow the honest drops; fraud and meter gain do not enter
    // it.
    fl.bus_real = AmiTable::Zero(static_cast<Eigen::Index>(zones.size()), static_cast<Eigen::Index>(n));
    for (std::size_t i = 0; i < nC; ++i)
        fl.bus_real.row(fl.bus_of[i]) += fl.real.row(static_cast<Eigen::Index>(i));
    return fl;
}

}  // namespace tarvolt::bridge
