/*
 * Replays the zones' power through a three-phase load flow, step by step, and draws up the energy
 * balance between what the network received and what the meters counted. run_metering_steps writes
 * each step's loads and generation into the feeder, solves it and records source power, losses,
 * lowest voltage and generation. balance then needs that finished series: it turns powers into
 * energies, derives the unaccounted part, and compares real with metered energy zone by zone.
 */
#include "bridge/ami/balance.hpp"

#include <algorithm>
#include <cmath>
#include <complex>
#include <limits>
#include <optional>

#include <fmt/format.h>

#include "core/errors.hpp"
#include "der/feeder.hpp"
#include "der/load_flow_result.hpp"
#include "der/loadflow3ph.hpp"
#include "der/numpy_random.hpp"

namespace tarvolt::bridge {
namespace {

// Column sums of the given rows, row after row (the order NumPy adds the rows of an axis-0 sum in).
std::vector<double> column_sum(const AmiTable& table, const std::vector<Eigen::Index>& rows, Eigen::Index from) {
    // A start beyond the last column gives an empty result, not a negative size. An empty row list
    // gives zeros.
    std::vector<double> out(static_cast<std::size_t>(std::max<Eigen::Index>(table.cols() - from, 0)), 0.0);
    for (const Eigen::Index r : rows)
        for (Eigen::Index t = from; t < table.cols(); ++t) out[static_cast<std::size_t>(t - from)] += table(r, t);
    return out;
}

// Starts from NaN, which the first real number replaces: NaN, 0.98, 0.95 gives 0.95. Without the
// test on best, every comparison with NaN would be false and nothing would replace it.
double nan_min(const der::PhaseValues& v) {
    double best = std::numeric_limits<double>::quiet_NaN();
    for (Eigen::Index i = 0; i < v.rows(); ++i)
        for (Eigen::Index j = 0; j < v.cols(); ++j)
            if (!std::isnan(v(i, j)) && (std::isnan(best) || v(i, j) < best)) best = v(i, j);
    return best;
}

}  // namespace

// Each sample counts for a whole step: four samples of 2 kW at 0.25 h give 8 * 0.25 = 2 kWh.
double energy(std::span<const double> p_kw, double step_h) { return der::pairwise_sum(p_kw) * step_h; }

// Row i of bus_real belongs to zones[i], and each generation series needs at least as many values
// as bus_real has columns. The feeder is changed in place and keeps the loads and generation of
// the last step written.
StepSeries run_metering_steps(der::Feeder& fd, std::span<const StepZone> zones,
                              const std::unordered_map<std::string, std::vector<std::size_t>>& lmap,
                              const AmiTable& bus_real, const DerSteps& prof_der) {
    const auto n = static_cast<std::size_t>(bus_real.cols());
    // Zones grouped by feeder bus, first appearance first: a second zone on a bus adds to the first.
    struct BusGroup {
        const std::vector<std::size_t>* loads = nullptr;
        std::vector<std::size_t> zones;
    };
    std::vector<BusGroup> groups;
    std::unordered_map<std::string, std::size_t> group_of;
    for (std::size_t ib = 0; ib < zones.size(); ++ib) {
        // The value offered is the index the new group is about to get; a known bus keeps its old
        // one. Buses A, B, A give group A with zones 0 and 2, and group B with zone 1.
        const auto [it, fresh] = group_of.emplace(zones[ib].bus, groups.size());
        if (fresh) {
            const auto found = lmap.find(zones[ib].bus);
            groups.push_back({found == lmap.end() ? nullptr : &found->second, {}});
        }
        groups[it->second].zones.push_back(ib);
    }
    // Names are matched once here, so the time loop works with indices. The pointers refer into
    // prof_der.
    std::vector<std::pair<std::size_t, const std::vector<double>*>> der_rows;
    for (const auto& [name, series] : prof_der) {
        for (std::size_t k = 0; k < fd.ders.size(); ++k)
            if (fd.ders[k].name == name) der_rows.emplace_back(k, &series);
    }

    StepSeries out;
    out.p_src.assign(n, 0.0);
    out.p_loss.assign(n, 0.0);
    out.v_min.assign(n, 0.0);
    out.gen_kw.assign(n, 0.0);
    for (const auto& [name, series] : prof_der)
        for (std::size_t t = 0; t < n; ++t) out.gen_kw[t] += series[t];

    // Empty for the first step only; each later solve starts from the voltages of the step before.
    std::optional<der::PhaseArray> v0;
    for (std::size_t t = 0; t < n; ++t) {
        for (const BusGroup& g : groups) {
            if (g.loads == nullptr || g.loads->empty()) continue;
            const auto count = static_cast<double>(g.loads->size());
            std::complex<double> s{};
            for (const std::size_t ib : g.zones) {
                // Power is split over the bus's loads, then over three phases: 90 kW on two loads
                // is 45 kW each, 15 kW per phase. Summing complex values lets zones on one bus
                // keep their own q_ratio.
                const double p = bus_real(static_cast<Eigen::Index>(ib), static_cast<Eigen::Index>(t)) / count;
                s += std::complex<double>(p, p * zones[ib].q_ratio) / 3.0;
            }
            for (const std::size_t k : *g.loads) fd.loads[k].s = {{"a", s}, {"b", s}, {"c", s}};
        }
        for (const auto& [k, series] : der_rows) fd.ders[k].p_kw = (*series)[t];
        der::LoadFlowResult r = v0 ? der::solve(fd, {}, *v0) : der::solve(fd, {});
        // One failed step ends the whole run, and no partial series is returned.
        if (!r.converged) throw core::BridgeError(fmt::format("balayage non convergé au pas {}", t));
        out.p_src[t] = r.S_source.real();
        out.p_loss[t] = r.losses().real();
        out.v_min[t] = nan_min(r.v_pu);
        // Moved last, once everything needed from the result has been read.
        v0 = std::move(r.V);
    }
    return out;
}

AmiBalance balance(const StepSeries& steps, const AmiFleet& fleet, std::size_t zones, double step_h, double zone_thr) {
    AmiBalance b;
    b.e_src = energy(steps.p_src, step_h);
    b.e_loss = energy(steps.p_loss, step_h);
    b.e_gen = energy(steps.gen_kw, step_h);
    b.e_supplied = b.e_src + b.e_gen;
    // The row list comes from fleet.real and also serves fleet.metered, which must have at least
    // as many rows.
    std::vector<Eigen::Index> all(static_cast<std::size_t>(fleet.real.rows()));
    for (std::size_t i = 0; i < all.size(); ++i) all[i] = static_cast<Eigen::Index>(i);
    b.e_real = energy(column_sum(fleet.real, all, 0), step_h);
    b.meter_sum = column_sum(fleet.metered, all, 0);
    b.e_meter = energy(b.meter_sum, step_h);
    // With 100 from the source, 20 generated, 5 lost and 105 metered, 120 - 5 - 105 leaves 10
    // unaccounted for.
    b.ntl = b.e_supplied - b.e_loss - b.e_meter;

    b.zone_gap.assign(zones, 0.0);
    b.zone_flag.assign(zones, false);
    // A start past the last column is clamped, which leaves an empty window and not an iterator
    // beyond the row's end.
    const Eigen::Index from = std::min<Eigen::Index>(static_cast<Eigen::Index>(fleet.t_start), fleet.real.cols());
    // Meter rows grouped by zone. The values of bus_of are used as indices unchecked, so they must
    // lie between 0 and zones - 1.
    std::vector<std::vector<Eigen::Index>> members(zones);
    for (std::size_t i = 0; i < fleet.bus_of.size(); ++i)
        members[static_cast<std::size_t>(fleet.bus_of[i])].push_back(static_cast<Eigen::Index>(i));
    for (std::size_t ib = 0; ib < zones; ++ib) {
        const auto zone_row = fleet.bus_real.row(static_cast<Eigen::Index>(ib));
        std::vector<double> window(zone_row.begin() + from, zone_row.end());
        const double er = energy(window, step_h);
        const double em = energy(column_sum(fleet.metered, members[ib], from), step_h);
        // The gap is relative to the real energy: 50 real and 45 metered give 0.1. A zone without
        // real energy gets 0, which avoids a division by zero. A gap equal to the threshold is not
        // flagged.
        b.zone_gap[ib] = er != 0.0 ? (er - em) / er : 0.0;
        b.zone_flag[ib] = b.zone_gap[ib] > zone_thr;
    }
    return b;
}

}  // namespace tarvolt::bridge
