/*
 * Replays the load profile once per strategy through one shared evaluator. Each time step solves
 * the feeder under the strategy's control, hands its voltages on as the next warm start, counts
 * switching operations and records the results. Indicators are then summed over the record. Steps
 * must run in order, because bank positions, tap and reactive powers carry over from one to the
 * next in the controlled strategies.
 */
#include "der/ivvc/strategies.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include <fmt/format.h>

#include "core/errors.hpp"
#include "der/ivvc/central_optimisation.hpp"

namespace tarvolt::der::ivvc {

namespace {

constexpr double OUT_OF_BAND = 1e-6;  // pu beyond a limit before a step counts as out of the band

// Reads three adjacent values, one per phase. NaN marks an absent phase and is left out, so a
// single-phase bus at 0.98 gives 0.98; with no phase present the mean is NaN.
double present_mean(const double* row) {
    double sum = 0.0;
    int n = 0;
    for (int ph = 0; ph < 3; ++ph) {
        if (std::isnan(row[ph])) continue;
        sum += row[ph];
        ++n;
    }
    return n > 0 ? sum / n : std::numeric_limits<double>::quiet_NaN();
}

double bus_mean(const LoadFlowResult& r, const CapBank& c) {
    const auto it = std::find(r.bus_names.begin(), r.bus_names.end(), c.bus);
    if (it == r.bus_names.end())
        throw core::ValueError(fmt::format("gradin {} : noeud {} absent du réseau calculé", c.name, c.bus));
    return present_mean(&r.v_pu(it - r.bus_names.begin(), 0));
}

// Local relays: every bank reads the same solution; a relay moves its bank by one step towards the band.
LoadFlowResult local_control(Eval& ev, const std::vector<CapBank>& caps, double scale, const DerPowers& powers,
                             std::vector<int>& steps) {
    // Counted in 64 bits: 1 + the largest step count must not overflow for a bank of INT_MAX steps.
    std::int64_t relay_iterations = 1;
    // A bank of 4 steps allows 5 rounds: four moves across its whole range and one that finds
    // nothing to do. The bound also ends the loop when relays keep switching back and forth.
    for (const CapBank& c : caps)
        relay_iterations = std::max<std::int64_t>(relay_iterations, 1 + std::int64_t{c.n_steps});
    for (std::int64_t it = 0; it < relay_iterations; ++it) {
        const LoadFlowResult r = ev.run(scale, powers, 0, steps, nullptr, "volt_var");
        bool moved = false;
        for (std::size_t i = 0; i < caps.size(); ++i) {
            const CapBank& c = caps[i];
            const double v = bus_mean(r, c);
            // A capacitor raises the voltage by adding a step, a reactor by removing one, so the
            // direction flips for a negative step size.
            const int up = c.q_step_kvar >= 0.0 ? 1 : -1;
            // A NaN voltage fails both comparisons and leaves the bank where it is.
            const int inc = v < c.v_lo ? up : (v > c.v_hi ? -up : 0);
            if (inc == 0) continue;
            const int next = steps[i] + inc;
            // A relay at the end of its range stays put and does not count as a move, so it cannot
            // keep the loop going.
            if (next < 0 || next > c.n_steps) continue;
            steps[i] = next;
            moved = true;
        }
        if (!moved) break;
    }
    // If the rounds ran out, the last moves have not been solved yet; this run makes the returned
    // result match the steps.
    return ev.run(scale, powers, 0, steps, nullptr, "volt_var");
}

}  // namespace

IvvcResult run_ivvc(const Feeder& fd, std::span<const double> load_profile, const DerProfiles& der_profiles,
                    const std::vector<CapBank>& caps, const IVVCParams& p, double dt_h) {
    const std::size_t T = load_profile.size();
    if (T == 0) throw core::ValueError("profil de charge vide");
    Eval ev(fd, caps, p);
    const std::vector<DER>& ders = ev.base().ders;
    IvvcResult out{.T = static_cast<std::int64_t>(T)};

    std::vector<int> step0;
    for (const CapBank& c : caps) step0.push_back(c.step0);

    for (const std::string& code : p.strategies) {
        // Each strategy starts from the same tap, bank positions and zero reactive powers, so the
        // results can be compared.
        ControlState s{.tap = 0, .steps = step0, .q = std::vector<double>(ders.size(), 0.0)};
        double ops_tap = 0.0, ops_cap = 0.0;
        int prev_tap = 0;
        std::vector<int> prev_steps = step0;
        // Without this the first step would start from the last voltages of the preceding
        // strategy.
        ev.set_v0(std::nullopt);
        StrategyRecord rec;
        DerPowers powers;
        for (std::size_t t = 0; t < T; ++t) {
            powers.clear();
            for (const DER& d : ders) {
                const auto it = der_profiles.find(d.name);
                if (it == der_profiles.end()) {
                    powers[d.name] = d.p_kw;
                    continue;
                }
                // The length is tested as each step is reached: a profile of 23 values fails at t
                // = 23, and values beyond the load profile are ignored.
                if (it->second.size() <= t)
                    throw core::ValueError(fmt::format("profil du DER {} trop court : {} valeurs pour {} pas", d.name,
                                                       it->second.size(), T));
                powers[d.name] = it->second[t];
            }
            const double scale = load_profile[t];

            LoadFlowResult r;
            if (code == "S0") {
                // Neither reactive powers nor a mode are passed, so the DERs follow their own
                // controls.
                r = ev.run(scale, powers, 0, step0);
            } else if (code == "S1") {
                r = local_control(ev, caps, scale, powers, s.steps);
            } else {
                // The state is moved in and must be taken back from the outcome before it is used
                // again; the previous tap and steps are separate copies, so they stay valid for
                // the penalty.
                StepOutcome o = optimise_step(ev, caps, p, scale, powers, code == "S3", std::move(s), prev_tap,
                                              prev_steps);
                s = std::move(o.state);
                r = std::move(o.result);
            }
            // Set once per time step, after the control has settled, so the candidates compared
            // within a step share one starting point.
            ev.set_v0(r.V);

            // The first step is counted against the initial positions, so leaving them already
            // costs operations.
            ops_tap += std::abs(s.tap - prev_tap);
            for (std::size_t i = 0; i < s.steps.size(); ++i) ops_cap += std::abs(s.steps[i] - prev_steps[i]);
            prev_tap = s.tap;
            prev_steps = s.steps;

            const auto [v_lo, v_hi] = voltage_range(r);
            rec.v_min.push_back(v_lo);
            rec.v_max.push_back(v_hi);
            rec.p_loss.push_back(r.losses().real());
            rec.p_source.push_back(r.S_source.real());
            rec.q_source.push_back(r.S_source.imag());
            rec.tap.push_back(code == "S2" || code == "S3" ? s.tap : 0.0);
            rec.p_load.push_back(r.S_load.real());
            const std::vector<int>& shown = code == "S0" ? step0 : s.steps;
            rec.cap.emplace_back(shown.begin(), shown.end());
            std::vector<double> qd, pd;
            for (const DER& d : ders) {
                const std::complex<double> sd = r.der_power(d.name);
                qd.push_back(sd.imag());
                pd.push_back(sd.real());
            }
            rec.q_der.push_back(std::move(qd));
            rec.p_der.push_back(std::move(pd));
            // The first step fixes the bus order and the row length for the whole strategy.
            if (t == 0) rec.bus_names = r.bus_names;
            std::vector<double> vb(rec.bus_names.size(), 0.0);
            for (std::size_t i = 0; i < vb.size() && static_cast<Eigen::Index>(i) < r.v_pu.rows(); ++i)
                vb[i] = present_mean(&r.v_pu(static_cast<Eigen::Index>(i), 0));
            rec.v_bus.push_back(std::move(vb));
        }

        double e_source = 0.0, e_load = 0.0, e_loss = 0.0, q_energy = 0.0, hours_out = 0.0;
        // Reading the first entry is valid because an empty profile was refused at the start.
        double v_low = rec.v_min[0], v_high = rec.v_max[0];
        for (std::size_t t = 0; t < T; ++t) {
            // Each power is held constant over its step: 100 kW for 0.25 h adds 25 kWh.
            e_source += rec.p_source[t] * dt_h;
            e_load += rec.p_load[t] * dt_h;
            e_loss += rec.p_loss[t] * dt_h;
            v_low = std::min(v_low, rec.v_min[t]);
            v_high = std::max(v_high, rec.v_max[t]);
            // Counts steps here and becomes hours when the indicator is set: 3 steps of 0.25 h
            // give 0.75 h. A step beyond both limits counts once.
            if (rec.v_min[t] < p.v_min - OUT_OF_BAND || rec.v_max[t] > p.v_max + OUT_OF_BAND) hours_out += 1.0;
            // Magnitudes are summed so that absorbed and supplied reactive power do not cancel
            // out.
            for (const double q : rec.q_der[t]) q_energy += std::abs(q);
        }
        rec.kpi.set("énergie appelée au poste (kWh)", e_source);
        rec.kpi.set("énergie consommée par les charges (kWh)", e_load);
        rec.kpi.set("pertes (kWh)", e_loss);
        rec.kpi.set("Vmin (pu)", v_low);
        rec.kpi.set("Vmax (pu)", v_high);
        rec.kpi.set("heures hors plage (h)", hours_out * dt_h);
        rec.kpi.set("manoeuvres du régleur", ops_tap);
        rec.kpi.set("manoeuvres des gradins", ops_cap);
        rec.kpi.set("énergie réactive des onduleurs (kvarh)", q_energy * dt_h);

        // A code listed twice is run again, and its new record replaces the earlier one in the
        // same place.
        const auto same = [&code](const auto& entry) { return entry.first == code; };
        if (const auto it = std::find_if(out.strategies.begin(), out.strategies.end(), same);
            it != out.strategies.end())
            it->second = std::move(rec);
        else
            out.strategies.emplace_back(code, std::move(rec));
    }
    // The evaluator is shared, so this is the total over all strategies run, not the last one's
    // count.
    out.n_eval = ev.n_eval();
    return out;
}

}  // namespace tarvolt::der::ivvc
