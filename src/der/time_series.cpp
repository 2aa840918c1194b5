/*
 * Runs a load flow for each entry of the load profile and condenses each solution into one entry
 * per result series. DERs are first matched by name to their profiles and output series. Each step
 * then writes the available powers into the working feeder, solves, and appends its figures, and
 * its voltages become the start of the next step. Steps must therefore run in order, and an error
 * at one step discards the whole result. Energies and hour counts are totalled from the finished
 * series at the end.
 */
#include "der/time_series.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <unordered_map>

#include <fmt/format.h>

#include "core/errors.hpp"
#include "der/loadflow3ph.hpp"

namespace tarvolt::der {

namespace {

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

// Gives 0 for an empty series, so an empty load profile ends with zero energies.
double sumOf(const std::vector<double>& values) {
    double total = 0.0;
    for (const double v : values) total += v;
    return total;
}

}  // namespace

TimeSeriesResult time_series(const Feeder& fd, std::span<const double> load_profile, const DerProfiles& der_profiles,
                             const TimeSeriesOptions& options) {
    Feeder copy = fd;
    TimeSeriesResult out;

    // Each DER's profile (the last one given under its name) and the series entry of its name.
    std::vector<const std::vector<double>*> profileOf(copy.ders.size(), nullptr);
    std::vector<std::size_t> seriesOf(copy.ders.size(), 0);
    std::unordered_map<std::string, std::size_t> entry;
    for (std::size_t d = 0; d < copy.ders.size(); ++d) {
        const std::string& name = copy.ders[d].name;
        // There is no break on a match, which is how a later entry of the same name wins. The
        // stored pointer borrows from der_profiles, and a profile whose name fits no DER is
        // ignored.
        for (const auto& [profileName, values] : der_profiles) {
            if (profileName == name) profileOf[d] = &values;
        }
        // try_emplace leaves an existing name alone, so DERs named A, A, B map to entries 0, 0, 1
        // and two series are created.
        const auto [it, added] = entry.try_emplace(name, out.ders.size());
        if (added) out.ders.push_back(DerSeries{.name = name});
        seriesOf[d] = it->second;
    }

    const SolveOptions solveOptions{.tol = options.tol, .max_iter = options.max_iter, .relax = options.relax};
    std::optional<PhaseArray> start;
    std::vector<double> available(out.ders.size());
    // The series grow step by step: a long profile costs memory only as far as the steps really run.
    for (std::size_t t = 0; t < load_profile.size(); ++t) {
        for (std::size_t d = 0; d < copy.ders.size(); ++d) {
            const std::vector<double>* profile = profileOf[d];
            // A DER without a profile keeps the p_kw it has in the feeder for the whole run.
            if (profile == nullptr) continue;
            // Length is checked only when a step needs the value: 3 values against 5 steps fail at
            // t = 3, after three solved steps. Surplus values are never read.
            if (t >= profile->size()) {
                throw core::ValueError(fmt::format("profil du DER {} trop court : {} valeurs, pas {} demandé",
                                                   copy.ders[d].name, profile->size(), t));
            }
            copy.ders[d].p_kw = (*profile)[t];
        }
        SolveOptions stepOptions = solveOptions;
        stepOptions.load_scale = load_profile[t];
        // The first step has no earlier voltages and uses the solver's own start. Later ones begin
        // from the last converged state, since the check below throws before start could take a
        // failed one.
        const LoadFlowResult r = start ? solve(copy, stepOptions, *start) : solve(copy, stepOptions);
        if (!r.converged) throw core::LoadFlowError(fmt::format("pas {} : load flow non convergé", t));
        start = r.V;

        // The bus order is taken from the first step and serves all rows. Creating the table only
        // here leaves both optionals empty when there are no steps.
        if (t == 0) {
            out.bus_names = r.bus_names;
            out.v_bus_pu.emplace();
        }
        std::vector<double> row(static_cast<std::size_t>(r.v_pu.rows()));
        for (Eigen::Index k = 0; k < r.v_pu.rows(); ++k) {
            double sum = 0.0;
            int count = 0;
            for (int ph = 0; ph < 3; ++ph) {
                // A phase the bus lacks is NaN and must stay out of both sum and count: 1.02, 0.98
                // and NaN average to 1.00. A bus with no phase value at all yields NaN.
                if (std::isnan(r.v_pu(k, ph))) continue;
                sum += r.v_pu(k, ph);
                ++count;
            }
            row[static_cast<std::size_t>(k)] = count == 0 ? NaN : sum / count;
        }
        out.v_bus_pu->push_back(std::move(row));

        const auto [low, high] = voltage_range(r);
        out.v_min.push_back(low);
        out.v_max.push_back(high);
        const std::complex<double> loss = r.losses();
        out.p_loss.push_back(loss.real());
        out.q_loss.push_back(loss.imag());
        out.p_source.push_back(r.S_source.real());
        out.q_source.push_back(r.S_source.imag());
        double vuf = NaN;
        for (Eigen::Index k = 0; k < r.vuf_pct.size(); ++k) {
            const double v = r.vuf_pct(k);
            // The isnan(vuf) test lets the first usable factor in, because any comparison with NaN
            // is false and the maximum would otherwise never leave NaN.
            if (!std::isnan(v) && (std::isnan(vuf) || v > vuf)) vuf = v;
        }
        out.vuf_max.push_back(std::isnan(vuf) ? 0.0 : vuf);
        out.loading_max.push_back(max_loading(r));

        // The buffer has one slot per name and is reused, so it must be cleared before each step's
        // sums.
        std::fill(available.begin(), available.end(), 0.0);
        // DERs sharing a name pool their available power, since the injected power is also asked
        // for by name. With 5 and 3 kW available and 6.5 kW injected, 1.5 kW counts as curtailed.
        for (std::size_t d = 0; d < copy.ders.size(); ++d) available[seriesOf[d]] += copy.ders[d].p_kw;
        for (std::size_t e = 0; e < out.ders.size(); ++e) {
            DerSeries& series = out.ders[e];
            const std::complex<double> s = r.der_power(series.name);
            series.p.push_back(s.real());
            series.q.push_back(s.imag());
            series.curt.push_back(std::max(available[e] - s.real(), 0.0));
        }
    }

    const double dt = options.dt_h;
    out.energy_loss_kwh = sumOf(out.p_loss) * dt;
    out.energy_source_kwh = sumOf(out.p_source) * dt;
    // Each step counts once however many buses are out of range, because v_max is the feeder-wide
    // extreme. Three such steps of 0.25 h give 0.75 h, and a step can count in both totals.
    const auto over = std::count_if(out.v_max.begin(), out.v_max.end(), [&](double v) { return v > options.v_high; });
    const auto under = std::count_if(out.v_min.begin(), out.v_min.end(), [&](double v) { return v < options.v_low; });
    out.hours_overvoltage = static_cast<double>(over) * dt;
    out.hours_undervoltage = static_cast<double>(under) * dt;
    for (DerSeries& series : out.ders) {
        series.energy_kwh = sumOf(series.p) * dt;
        series.energy_curt_kwh = sumOf(series.curt) * dt;
    }
    return out;
}

}  // namespace tarvolt::der
