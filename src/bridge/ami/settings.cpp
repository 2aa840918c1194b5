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
#include "core/text_case.hpp"
#include "der/feeder.hpp"
#include "network/dipole.hpp"
#include "network/network.hpp"

namespace tarvolt::bridge {
namespace {

using core::Domain;

std::string lower_trimmed(std::string text) {
    return core::lowerAscii(core::trimText(text));
}

// A count held within [1, INT32_MAX]. It is bounded before rounding, so that a count beyond any integer (5e302
// estimated from a huge load) is the largest fleet as a count of 1e15 already is, which the fleet's size limit
// then refuses, rather than an internal fault.
int bounded_count(double x) {
    constexpr double most = INT32_MAX;
    return static_cast<int>(std::clamp<std::int64_t>(core::roundHalfEven(std::clamp(x, -most, most)), 1, INT32_MAX));
}

// The 32-bit words of a whole non-negative seed, least significant first: a seed of any size is a seed, as
// the random stream's seed sequence takes it. Each step is exact on a whole double.
std::vector<std::uint32_t> seed_words(double whole) {
    constexpr double word = 4294967296.0;  // 2^32
    std::vector<std::uint32_t> words;
    do {
        words.push_back(static_cast<std::uint32_t>(std::fmod(whole, word)));
        whole = std::floor(whole / word);
    } while (whole > 0.0);
    return words;
}

}  // namespace

std::size_t ami_step_count(double step_h, int days) {
    return static_cast<std::size_t>(std::max<std::int64_t>(0, core::roundHalfEven(days * 24.0 / step_h)));
}

int ami_steps_per_day(double step_h) { return static_cast<int>(core::roundHalfEven(24.0 / step_h)); }

AmiSettings read_ami_settings(const core::XmlTree& root) {
    AmiSettings s;
    // Integer settings truncate toward zero once their domain is checked.
    s.seed = seed_words(std::trunc(request_in(root, "ami-seed", 1.0, Domain::NonNegative)));

    const core::Value lp = hv(root, "load-profile");
    if (!lp.isNone()) {
        s.lp = finite_reals(profile(lp, std::nullopt, "load-profile"), "<load-profile>");
        if (s.lp.empty()) throw core::ValueError("load-profile : liste vide");
    }
    // A step that is not a positive length has no period to repeat.
    s.dt_h = request_in(root, "time-step", 1.0, Domain::Positive);
    s.step_min = request_in(root, "ami-interval", 15.0, Domain::Finite);
    if (!(s.step_min >= 1.0 && s.step_min <= 60.0)) throw core::BridgeError("pas de la courbe de charge : 1 à 60 min");
    s.step_h = s.step_min / 60.0;

    // Tested before truncation, so that no length of any size overflows on its way to the range test.
    const double days = request_in(root, "ami-days", 7.0, Domain::Finite);
    if (!(days >= 2.0 && days < 32.0)) throw core::BridgeError("durée de l'étude AMI : 2 à 31 jours");
    s.days = static_cast<int>(days);

    // A share above one makes every customer of a zone a fraudster.
    s.fraud_rate = request_in(root, "ami-fraud-rate", 0.03, Domain::NonNegative);
    s.fraud_factor = request_in(root, "ami-fraud-factor", 0.6, Domain::Fraction);
    // A start past the last day means no new fraud within the study, however far past: held at 2^31 days, as
    // the fleet holds it, so that it stays a day count. A negative day would count from the end, which no
    // window means.
    const double start = request_in(root, "ami-fraud-start", static_cast<double>(std::max(1, s.days / 2)),
                                    Domain::NonNegative);
    s.fraud_start = static_cast<std::int64_t>(std::min(std::trunc(start), 2147483648.0));
    s.meter_err = request_in(root, "ami-meter-error", 1.0, Domain::NonNegative) / 100.0;
    // The detection thresholds are compared with measured figures, each of which may fall on either side of
    // them: a customer's change of consumption relative to its zone's (above 1 for one that rose more), a zone's
    // unexplained share of energy (below 0 where meters read high), a meter's level against its expected
    // consumption (above 1 as well). Any finite threshold asks something of them, and one beyond every figure
    // flags nobody (or everybody).
    s.det_drop = request_in(root, "ami-detect-drop", 0.3, Domain::Finite);
    s.zone_thr = request_in(root, "ami-zone-threshold", 3.0, Domain::Finite) / 100.0;
    const core::Value tech = hv(root, "ami-tech");
    s.tech = tech.isNone() ? std::string("g3plc") : lower_trimmed(name_text(tech));
    if (s.tech != "g3plc" && s.tech != "cellular")
        throw core::BridgeError("technologie de télérelève inconnue : g3plc ou cellular");
    s.old_frac = request_in(root, "ami-fraud-old", 0.4, Domain::Fraction);
    s.chg = request_in(root, "ami-honest-change", 0.05, Domain::Fraction);
    s.peer_low = request_in(root, "ami-peer-low", 0.5, Domain::Finite);
    s.comms = read_comms_settings(root, s.tech);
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
        // The load's power is refused in the words of the feeder's element check, which the study runs first.
        const double pload = element_real(d, "Pload", d.Pload(), Domain::Finite);
        return {bounded_count(std::abs(pload) * 1000.0 / 2.0), true};
    }
    return {bounded_count(setting_in(*c, "customers", d.text(), Domain::NonNegative)), false};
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
        AmiZone zone{.d = index,
                     .bus = topo.names()[static_cast<std::size_t>(node.value_or(0))],
                     .nc = c.nc,
                     .fraud_rate = std::nullopt};
        // A share above one is harmless: the count of fraudsters is capped at the zone's customers.
        if (const core::Value* v = d.extra().find("amiFraud"); v != nullptr && !v->isNone()) {
            zone.fraud_rate = setting_in(*v, "amiFraud", d.text(), Domain::NonNegative);
        }
        out.zones.push_back(std::move(zone));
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
