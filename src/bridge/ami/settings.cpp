#include "bridge/ami/settings.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include <fmt/format.h>

#include "bridge/der_mapping.hpp"
#include "bridge/topology.hpp"
#include "bridge/values.hpp"
#include "core/checked.hpp"
#include "core/errors.hpp"
#include "core/number_text.hpp"
#include "der/feeder.hpp"
#include "network/dipole.hpp"
#include "network/network.hpp"

namespace tarvolt::bridge {
namespace {

double checked_real(const core::Value& value, std::string_view tag) {
    const double x = as_real(value, tag);
    if (std::isnan(x)) throw core::BridgeError(fmt::format("<{}> : valeur non définie (NaN)", tag));
    return x;
}

void refuse_negative(double x, std::string_view tag) {
    if (x < 0.0) throw core::BridgeError(fmt::format("<{}> : valeur négative refusée ({})", tag, core::numberText(x)));
}

std::int64_t ami_integer(const core::XmlTree& root, std::string_view tag, double fallback) {
    return core::truncateToInteger(ami_real(root, tag, fallback));
}

std::string lower_trimmed(std::string text) {
    return lowered(std::string(core::trimText(text)));
}

// A count held within [1, INT32_MAX]. It is bounded before rounding, so that a count beyond any integer (an
// infinite one, or 5e302 estimated from a huge load) is the largest fleet as a count of 1e15 already is, which
// the fleet's size limit then refuses, rather than an internal fault.
int bounded_count(double x) {
    constexpr double most = INT32_MAX;
    return static_cast<int>(std::clamp<std::int64_t>(core::roundHalfEven(std::clamp(x, -most, most)), 1, INT32_MAX));
}

}  // namespace

double ami_real(const core::XmlTree& root, std::string_view tag, double fallback) {
    const core::Value v = hv(root, tag);
    return v.isNone() ? fallback : checked_real(v, tag);
}

std::size_t ami_step_count(double step_h, int days) {
    return static_cast<std::size_t>(std::max<std::int64_t>(0, core::roundHalfEven(days * 24.0 / step_h)));
}

int ami_steps_per_day(double step_h) { return static_cast<int>(core::roundHalfEven(24.0 / step_h)); }

AmiSettings read_ami_settings(const core::XmlTree& root) {
    AmiSettings s;
    const double seed = ami_real(root, "ami-seed", 1.0);
    refuse_negative(seed, "ami-seed");
    s.seed = static_cast<std::uint64_t>(core::truncateToInteger(seed));

    const core::Value lp = hv(root, "load-profile");
    if (!lp.isNone()) {
        s.lp = finite_reals(profile(lp, std::nullopt, "load-profile"), "<load-profile>");
        if (s.lp.empty()) throw core::ValueError("load-profile : liste vide");
    }
    s.dt_h = ami_real(root, "time-step", 1.0);
    // A step that is not a positive finite length has no period to repeat.
    if (!(s.dt_h > 0.0) || !std::isfinite(s.dt_h)) {
        throw core::BridgeError(
            fmt::format("<time-step> de {} h : un pas positif et fini est attendu", core::numberText(s.dt_h)));
    }
    const core::Value interval = hv(root, "ami-interval");
    s.step_min = interval.isNone() ? 15.0 : as_real(interval, "ami-interval");
    if (!(s.step_min >= 1.0 && s.step_min <= 60.0)) throw core::BridgeError("pas de la courbe de charge : 1 à 60 min");
    s.step_h = s.step_min / 60.0;

    const std::int64_t days = ami_integer(root, "ami-days", 7.0);
    if (days < 2 || days > 31) throw core::BridgeError("durée de l'étude AMI : 2 à 31 jours");
    s.days = static_cast<int>(days);

    s.fraud_rate = ami_real(root, "ami-fraud-rate", 0.03);
    refuse_negative(s.fraud_rate, "ami-fraud-rate");
    s.fraud_factor = ami_real(root, "ami-fraud-factor", 0.6);
    s.fraud_start = ami_integer(root, "ami-fraud-start", static_cast<double>(std::max(1, s.days / 2)));
    // A negative day would count from the end of the study, which no window means.
    refuse_negative(static_cast<double>(s.fraud_start), "ami-fraud-start");
    const double meter_err = ami_real(root, "ami-meter-error", 1.0);
    refuse_negative(meter_err, "ami-meter-error");
    s.meter_err = meter_err / 100.0;
    s.det_drop = ami_real(root, "ami-detect-drop", 0.3);
    s.zone_thr = ami_real(root, "ami-zone-threshold", 3.0) / 100.0;
    const core::Value tech = hv(root, "ami-tech");
    s.tech = tech.isNone() ? std::string("g3plc") : lower_trimmed(name_text(tech));
    if (s.tech != "g3plc" && s.tech != "cellular")
        throw core::BridgeError("technologie de télérelève inconnue : g3plc ou cellular");
    s.old_frac = ami_real(root, "ami-fraud-old", 0.4);
    s.chg = ami_real(root, "ami-honest-change", 0.05);
    return s;
}

std::vector<double> upsample(std::span<const double> lp, double dt_h, double step_h, int days) {
    const std::size_t T = lp.size();
    const double period = static_cast<double>(T) * dt_h;
    std::vector<double> xp(T + 1);
    std::vector<double> fp(T + 1);
    for (std::size_t k = 0; k < T; ++k) {
        xp[k] = static_cast<double>(k) * dt_h;
        fp[k] = lp[k];
    }
    xp[T] = period;
    fp[T] = lp[0];
    const std::size_t n = ami_step_count(step_h, days);
    std::vector<double> out(n);
    for (std::size_t k = 0; k < n; ++k) {
        const double x = std::fmod(static_cast<double>(k) * step_h, period);
        if (x >= xp[T]) {
            out[k] = fp[T];
            continue;
        }
        // The segment j with xp[j] ≤ x < xp[j + 1].
        const auto j = static_cast<std::size_t>(std::upper_bound(xp.begin(), xp.end(), x) - xp.begin()) - 1;
        const double slope = (fp[j + 1] - fp[j]) / (xp[j + 1] - xp[j]);
        out[k] = slope * (x - xp[j]) + fp[j];
    }
    return out;
}

CustomerCount customers(const network::Network& net, network::DipoleIndex index) {
    const network::Dipole& d = net.dipole(index);
    const core::Value* c = d.extra().find("customers");
    if (c == nullptr || c->isNone()) {
        if (std::isnan(d.Pload())) {
            throw core::BridgeError(
                fmt::format("dipole {} : Pload non défini (NaN), nombre de clients impossible à estimer", d.text()));
        }
        return {bounded_count(std::abs(d.Pload()) * 1000.0 / 2.0), true};
    }
    const double m = as_real(*c, "customers");
    if (std::isnan(m)) throw core::BridgeError("<customers> : valeur non définie (NaN)");
    return {bounded_count(m), false};
}

AmiZones metered_zones(const Topology& topo) {
    AmiZones out;
    const network::Network& net = topo.net();
    for (const network::DipoleIndex index : topo.bus_dipoles()) {
        const network::Dipole& d = net.dipole(index);
        if (d.type() != "PQbus") continue;
        if (special(d)) continue;
        if (d.Pload() == 0.0) continue;
        const CustomerCount c = customers(net, index);
        out.est = out.est || c.estimated;
        const auto node = topo.node_of(d);
        out.zones.push_back({index, topo.names()[static_cast<std::size_t>(node.value_or(0))], c.nc});
    }
    if (out.zones.empty()) throw core::BridgeError("aucune charge (bus PQ) : rien à télérelever");
    return out;
}

std::unordered_map<std::string, std::vector<std::size_t>> load_map(const der::Feeder& fd, std::size_t shunt_loads) {
    std::unordered_map<std::string, std::vector<std::size_t>> out;
    for (std::size_t k = shunt_loads; k < fd.loads.size(); ++k) out[fd.loads[k].bus].push_back(k);
    return out;
}

}  // namespace tarvolt::bridge
