/*
 * Simulates a battery pack as an open-circuit voltage behind a series resistance r0_ and one R1-C1
 * branch whose voltage is v1. The constructor checks the settings and scales cell values to the
 * pack; the const methods then go from state to power limits, and from power to current and rates
 * of change. simulate chains them in short sub-steps and writes the state of charge and v1 back
 * into spec_, so a second call continues where the first ended. Power and current are positive
 * when discharging and negative when charging.
 */
#include "circuits/battery.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "core/checked.hpp"
#include "core/errors.hpp"
#include "core/number_text.hpp"

namespace tarvolt::circuits {
namespace {

constexpr double CELL_VOLTS = 3.2;           // nominal cell voltage, V
constexpr double REFERENCE_CELL_AH = 280.0;  // capacity of the reference cell, Ah
constexpr double MAX_SUB_STEP_S = 10.0;      // longest integration sub-step of a profile, s

// Hands the value back so that a check can sit inside an expression.
double finite(double value, std::string_view what) {
    if (!std::isfinite(value)) {
        throw core::ValueError(
            fmt::format("batterie : {} n'est pas un nombre fini ({})", what, core::numberText(value)));
    }
    return value;
}

// A bound that may be infinite (no limit) but not NaN.
void not_nan(double value, std::string_view what) {
    if (std::isnan(value)) throw core::ValueError(fmt::format("batterie : {} n'est pas un nombre", what));
}

// An upper limit of the pack's current or cell voltage: finite, or +inf for none. The limits take the smaller of
// such a bound and a finite one, or of two infinities, and never subtract one infinity from another.
void ceiling(double value, std::string_view what) {
    if (value != std::numeric_limits<double>::infinity()) finite(value, what);
}

}  // namespace

OcvTable lfp_ocv_table() {
    OcvTable table;
    table.reserve(LFP_OCV.size());
    for (const auto& [soc, volts] : LFP_OCV) table.push_back({soc, volts});
    return table;
}

Battery::Battery(BatterySpec spec) : spec_(std::move(spec)) {
    finite(spec_.capacity_kwh, "capacity_kwh");
    // p_max_kw, soc_min and soc_max enter only minima and comparisons, where an infinity behaves
    // as no limit. The values held to finite go into arithmetic, where an infinity could become
    // NaN.
    not_nan(spec_.p_max_kw, "p_max_kw");
    finite(spec_.soc, "soc");
    not_nan(spec_.soc_min, "soc_min");
    not_nan(spec_.soc_max, "soc_max");
    finite(spec_.v_dc_nom, "v_dc_nom");
    finite(spec_.r0_cell, "r0_cell");
    finite(spec_.r1_cell, "r1_cell");
    finite(spec_.c1_cell, "c1_cell");
    ceiling(spec_.i_max_c, "i_max_c");
    finite(spec_.v_cell_min, "v_cell_min");
    ceiling(spec_.v_cell_max, "v_cell_max");
    finite(spec_.eta_conv, "eta_conv");
    finite(spec_.v1, "v1");
    // The pack's parallel count is capacity / (280 Ah): a zero capacity would divide every resistance by zero.
    if (spec_.capacity_kwh == 0.0) throw core::ValueError("batterie : capacité capacity_kwh nulle");
    if (spec_.n_series <= 0) {
        const double cells = spec_.v_dc_nom / CELL_VOLTS;
        // Keeps the rounded count within a 64-bit integer. A v_dc_nom of 512 V gives 512 / 3.2 =
        // 160 cells in series; anything that rounds below one cell counts as one.
        if (!(std::abs(cells) < 9.0e18)) {
            throw core::ValueError(
                fmt::format("batterie : v_dc_nom hors limites ({})", core::numberText(spec_.v_dc_nom)));
        }
        spec_.n_series = std::max<std::int64_t>(1, core::roundHalfEven(cells));
    }
    const auto n = static_cast<double>(spec_.n_series);
    // Wh over the pack's nominal voltage gives Ah: 143.36 kWh with 160 cells is 143360 / 512 = 280
    // Ah, hence one parallel string.
    q_ah_ = spec_.capacity_kwh * 1000 / (n * CELL_VOLTS);
    const double np_eq = q_ah_ / REFERENCE_CELL_AH;
    // Series cells add their resistances and parallel strings divide them; capacitance scales the
    // other way. The product r1_ * c1_ therefore equals that of one cell, whatever the pack's
    // size.
    r0_ = spec_.r0_cell * n / np_eq;
    r1_ = spec_.r1_cell * n / np_eq;
    c1_ = spec_.c1_cell * np_eq / n;
    rebuild_breakpoints();
}

// Does not clamp: 1.2 is stored as it is. voc reads it as 1, but power_limits_kw compares the raw
// value with soc_min and soc_max.
void Battery::set_soc(double soc) { spec_.soc = finite(soc, "soc"); }

void Battery::set_v1(double v1) { spec_.v1 = finite(v1, "v1"); }

void Battery::set_ocv(OcvTable table) {
    spec_.ocv = std::move(table);
    rebuild_breakpoints();
}

void Battery::rebuild_breakpoints() {
    if (spec_.ocv.empty()) throw core::ValueError("batterie : table ocv vide");
    // Filled aside and moved in at the end, so a refused point leaves xs_ and ys_ as they were.
    // Points keep the table's order, and the binary search in voc needs states of charge in
    // ascending order.
    std::vector<double> xs;
    std::vector<double> ys;
    xs.reserve(spec_.ocv.size());
    ys.reserve(spec_.ocv.size());
    for (std::size_t k = 0; k < spec_.ocv.size(); ++k) {
        const std::vector<double>& pair = spec_.ocv[k];
        if (pair.size() < 2) {
            throw core::ValueError(fmt::format("batterie : le point {} de la table ocv doit avoir deux valeurs", k));
        }
        xs.push_back(finite(pair[0], "un état de charge de la table ocv"));
        ys.push_back(finite(pair[1], "une tension de la table ocv"));
    }
    xs_ = std::move(xs);
    ys_ = std::move(ys);
}

double Battery::voc(std::optional<double> soc) const {
    const double s = std::min(std::max(finite(soc.value_or(spec_.soc), "soc"), 0.0), 1.0);
    double y = 0.0;
    if (s <= xs_.front()) {
        y = ys_.front();
    } else if (s >= xs_.back()) {
        y = ys_.back();
    } else {
        // The index of the last breakpoint not above s. The two branches before keep s strictly
        // inside the table, so j + 1 exists. Between (0.2, 3.2 V) and (0.4, 3.3 V), s = 0.3 gives
        // 3.25 V, or 520 V for 160 cells.
        const auto j = static_cast<std::size_t>(std::upper_bound(xs_.begin(), xs_.end(), s) - xs_.begin()) - 1;
        y = (ys_[j + 1] - ys_[j]) / (xs_[j + 1] - xs_[j]) * (s - xs_[j]) + ys_[j];
    }
    return static_cast<double>(spec_.n_series) * y;
}

double Battery::i_max() const { return spec_.i_max_c * q_ah_; }

CurrentForPower Battery::current_for_power(double p_dc_w, std::optional<double> soc,
                                           std::optional<double> v1) const {
    if (std::isnan(p_dc_w)) throw core::ValueError("batterie : puissance demandée non numérique");
    if (r0_ == 0.0) throw core::ValueError("batterie : résistance r0_cell nulle");
    const double e = voc(soc) - finite(v1.value_or(spec_.v1), "v1");
    const double p_lim = e * e / (4 * r0_);
    // The pack can deliver at most e² / (4 r0_), and staying just below keeps the root real. A
    // request of +inf is cut here too, and the power returned is the reduced one.
    const double p = std::min(p_dc_w, 0.999 * p_lim);
    // An unbounded charge request has no finite current.
    finite(p, "la puissance demandée");
    // Smaller root of r0_ i² - e i + p = 0, the one with the higher terminal voltage. For e = 500
    // V, r0_ = 0.1 ohm and p = 49000 W, the square root is 480 and i = 20 / 0.2 = 100 A. A
    // negative p makes the root exceed e, hence a charging current.
    const double i = (e - std::sqrt(std::max(e * e - 4 * r0_ * p, 0.0))) / (2 * r0_);
    return {.i = i, .p = p};
}

double Battery::terminal_voltage(double i, std::optional<double> soc, std::optional<double> v1) const {
    return voc(soc) - r0_ * finite(i, "le courant") - finite(v1.value_or(spec_.v1), "v1");
}

PowerLimits Battery::power_limits_kw(std::optional<double> soc, std::optional<double> v1) const {
    if (r0_ == 0.0) throw core::ValueError("batterie : résistance r0_cell nulle");
    if (spec_.eta_conv == 0.0) throw core::ValueError("batterie : rendement eta_conv nul");
    const double s = finite(soc.value_or(spec_.soc), "soc");
    const double e = voc(s) - finite(v1.value_or(spec_.v1), "v1");
    const double imax = i_max();
    const auto n = static_cast<double>(spec_.n_series);
    // The current that pulls the cells down to v_cell_min, capped by i_max and zero if they are
    // already there. With e = 520 V, a 400 V floor and 0.1 ohm it is 1200 A, so an i_max of 140 A
    // decides: 506 V * 140 A = 70.84 kW before conversion.
    const double i_d = std::min(imax, std::max((e - spec_.v_cell_min * n) / r0_, 0.0));
    double p_dis = std::max(e - r0_ * i_d, 0.0) * i_d / 1000 * spec_.eta_conv;
    const double i_c = std::min(imax, std::max((spec_.v_cell_max * n - e) / r0_, 0.0));
    // Divided by the efficiency, as the AC side must bring more than the pack takes in.
    double p_ch = (e + r0_ * i_c) * i_c / 1000 / spec_.eta_conv;
    p_dis = s > spec_.soc_min ? std::min(p_dis, spec_.p_max_kw) : 0.0;
    p_ch = s < spec_.soc_max ? std::min(p_ch, spec_.p_max_kw) : 0.0;
    return {.charge_kw = -p_ch, .discharge_kw = p_dis};
}

double Battery::ac_to_dc(double p_ac_kw) const {
    if (std::isnan(p_ac_kw)) throw core::ValueError("batterie : puissance demandée non numérique");
    // At an efficiency of 0.95, delivering 95 kW AC draws 100 kW from the pack, while taking 100
    // kW AC stores only 95 kW.
    if (p_ac_kw >= 0) {
        if (spec_.eta_conv == 0.0) throw core::ValueError("batterie : rendement eta_conv nul");
        return p_ac_kw / spec_.eta_conv;
    }
    return p_ac_kw * spec_.eta_conv;
}

BatteryDerivatives Battery::derivatives(double p_ac_kw, double soc, double v1) const {
    if (r1_ == 0.0) throw core::ValueError("batterie : résistance r1_cell nulle");
    if (c1_ == 0.0) throw core::ValueError("batterie : capacité c1_cell nulle");
    const double i = current_for_power(ac_to_dc(p_ac_kw) * 1000, soc, v1).i;
    // 3600 * q_ah_ is the charge in coulombs: 280 A from 280 Ah lowers the state of charge by
    // 1/3600 per second, full to empty in an hour. v1 settles at r1_ * i.
    return {.dsoc_dt = -i / (3600 * q_ah_), .dv1_dt = i / c1_ - v1 / (r1_ * c1_), .i = i};
}

BatteryProfile Battery::simulate(std::span<const double> p_ac_kw, double dt_s) {
    finite(dt_s, "la durée d'intervalle dt_s");
    // Done before the first step, so a NaN anywhere in the profile leaves the battery's state
    // untouched.
    for (std::size_t k = 0; k < p_ac_kw.size(); ++k) {
        if (std::isnan(p_ac_kw[k])) {
            throw core::ValueError(
                fmt::format("batterie : la puissance demandée à l'intervalle {} n'est pas un nombre", k));
        }
    }
    const std::size_t n = p_ac_kw.size();
    BatteryProfile out{.p = std::vector<double>(n, 0.0),
                       .soc = std::vector<double>(n, 0.0),
                       .v = std::vector<double>(n, 0.0),
                       .i = std::vector<double>(n, 0.0),
                       .losses_kwh = 0.0};
    if (n == 0) return out;
    // 25 s gives 3 sub-steps of 8.33 s; a zero duration still gives one, of length 0.
    const std::int64_t sub = std::max<std::int64_t>(1, core::truncateToInteger(std::ceil(dt_s / MAX_SUB_STEP_S)));
    const double h = dt_s / static_cast<double>(sub);
    const double tau = r1_ * c1_;
    double loss = 0.0;
    for (std::size_t k = 0; k < n; ++k) {
        const PowerLimits first = power_limits_kw();
        // Fixes the interval's request once. The limits taken again in each sub-step can cut it
        // further as the state moves, for instance to zero at soc_min, but never raise it above
        // this value.
        const double p = std::min(std::max(p_ac_kw[k], first.charge_kw), first.discharge_kw);
        double pk = 0.0;
        double i = 0.0;
        for (std::int64_t step = 0; step < sub; ++step) {
            const PowerLimits limits = power_limits_kw();
            pk = std::min(std::max(p, limits.charge_kw), limits.discharge_kw);
            // Evaluated on the state before the step, as are the voltage and losses below, so soc
            // and v1 must be updated last. It also refuses a zero r1_ or c1_ before the divisions
            // by r1_ and tau.
            const BatteryDerivatives d = derivatives(pk, spec_.soc, spec_.v1);
            i = d.i;
            const double vt = terminal_voltage(i);
            const double p_dc = vt * i / 1000;
            // Heat in both resistances plus the gap between AC and DC power, in kWh: 100 A through
            // 0.1 ohm is 1 kW, or 0.0028 kWh in 10 s.
            loss += (r0_ * (i * i) + (spec_.v1 * spec_.v1) / r1_) / 1000 * h / 3600 + std::abs(pk - p_dc) * h / 3600;
            spec_.soc = spec_.soc + d.dsoc_dt * h;
            // Exact response of the R1-C1 branch to a constant current: stable whatever h/tau.
            spec_.v1 = r1_ * i + (spec_.v1 - r1_ * i) * std::exp(-h / tau);
        }
        // Records the last sub-step's power and current, not an interval mean; the voltage
        // combines that current with the updated state.
        out.p[k] = pk;
        out.soc[k] = spec_.soc;
        out.i[k] = i;
        out.v[k] = terminal_voltage(i);
    }
    out.losses_kwh = loss;
    return out;
}

}  // namespace tarvolt::circuits
