/*
 * Runs the metering study in one pass, from the request's settings to the answer text. The load
 * shape is stretched to one value per metering step, a customer fleet is simulated on it, a load
 * flow runs at each step on the fleet's zone loads, and the zone balances, the fraud detection and
 * the communications sizing work on those results. The position of a zone in zs.zones is its index
 * in the balances, the communications results and the tags, so that list must keep its order. One
 * seeded generator is handed in turn to the day factors, the fleet and the communications, which
 * makes the order of those calls part of the result for a given seed.
 */
#include "bridge/ami/study.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <span>
#include <utility>

#include <fmt/format.h>

#include "bridge/ami/balance.hpp"
#include "bridge/ami/comms.hpp"
#include "bridge/ami/detection.hpp"
#include "bridge/ami/fleet.hpp"
#include "bridge/ami/settings.hpp"
#include "bridge/feeder_conversion.hpp"
#include "bridge/topology.hpp"
#include "bridge/values.hpp"
#include "core/errors.hpp"
#include "core/number_text.hpp"
#include "core/ordered_map.hpp"
#include "network/dipole.hpp"
#include "network/network.hpp"

namespace tarvolt::bridge {
namespace {

// Falls back to the bus name when the element's name is none or an empty text, so that a zone row
// and the customer names built from it still point to a place.
std::string zone_name(const network::Dipole& d, const std::string& bus) {
    const core::Value& n = d.name();
    const bool unnamed = n.isNone() || (n.isText() && n.asText().empty());
    return unnamed ? bus : name_text(n);
}

// std::min(m, x) keeps m when x is NaN, so a plain minimum would hide an undefined step. The first
// NaN is returned instead: {0.98, NaN, 0.95} gives NaN, not 0.95. An empty series also gives NaN
// rather than the starting infinity.
double min_with_nan(const std::vector<double>& v) {
    double m = std::numeric_limits<double>::infinity();
    for (const double x : v) {
        if (std::isnan(x)) return x;
        m = std::min(m, x);
    }
    return v.empty() ? std::numeric_limits<double>::quiet_NaN() : m;
}

// The name goes in without esc, so it must hold no character that XML reserves; the calls below
// pass fixed labels.
std::string series_line(std::string_view name, const std::vector<double>& v) {
    return fmt::format("<series name=\"{}\">{}</series>\n", name, list(v));
}

std::string_view truth(bool b) { return b ? "true" : "false"; }

}  // namespace

std::string solve_ami(network::Network& net, const core::XmlTree& root) {
    const Topology topo(net);
    FeederConversion conv = to_feeder(topo, true);
    der::Feeder& fd = conv.feeder;

    const AmiSettings s = read_ami_settings(root);
    der::NumpyRandom rng(std::span<const std::uint32_t>(s.seed));
    // The length of this series fixes n, the number of metering steps that the day factors, the
    // constant DER series and the output series are sized to.
    const std::vector<double> base = upsample(s.lp, s.dt_h, s.step_h, s.days);
    const std::size_t n = base.size();
    const int per_day = ami_steps_per_day(s.step_h);
    const std::vector<double> day_factor = day_factors(rng, s.days, per_day, n);

    const AmiZones zs = metered_zones(topo);
    const auto lmap = load_map(fd, topo.shunt().size());

    std::vector<FleetZone> fleet_zones;
    // Summed in 64 bits so that adding up many zones cannot overflow before the size check sees
    // the total.
    std::int64_t customers_total = 0;
    for (const AmiZone& z : zs.zones) {
        // A zone's own fraud rate wins over the study-wide one, which serves only where the zone
        // gives none.
        fleet_zones.push_back({net.dipole(z.d).Pload(), z.nc, z.fraud_rate.value_or(s.fraud_rate)});
        customers_total += z.nc;
    }
    // Must come before simulate_fleet, so that a fleet too large for this number of steps is
    // refused before it is built.
    check_fleet_size(customers_total, n);
    const AmiFleet fleet = simulate_fleet(rng, fleet_zones, base, day_factor,
                                          {.fraud_factor = s.fraud_factor,
                                           .fraud_start = s.fraud_start,
                                           .meter_err = s.meter_err,
                                           .old_frac = s.old_frac,
                                           .chg = s.chg,
                                           .step_h = s.step_h,
                                           .per_day = per_day});

    DerSteps prof_der;
    for (const auto& [name, index] : conv.ders) {
        const network::Dipole& d = net.dipole(index);
        const core::Value pr = d.extra().get("profile");
        std::vector<double> series;
        if (!pr.isNone()) {
            const std::vector<double> shape = finite_reals(profile(pr), fmt::format("profil de {}", name));
            // A profile of one value or none is no shape: the generator then runs at constant
            // Pgen, like one without a profile. Otherwise the shape multiplies Pgen, and 1000
            // turns MW into kW: a Pgen of 0.2 with a shape value of 0.5 gives 100 kW at that step.
            if (shape.size() > 1) {
                series = upsample(shape, s.dt_h, s.step_h, s.days);
                for (double& x : series) x = x * d.Pgen() * 1000.0;
            }
        }
        if (series.empty()) series.assign(n, d.Pgen() * 1000.0);
        prof_der.emplace_back(name, std::move(series));
    }
    std::vector<StepZone> step_zones;
    for (const AmiZone& z : zs.zones) {
        const network::Dipole& d = net.dipole(z.d);
        // The reactive load is handed over as a ratio to the active load, since the active power
        // comes from the simulated customers. Pload 0.4 and Qload 0.1 give 0.25. A zero Pload
        // gives 0 and avoids the division.
        step_zones.push_back({z.bus, d.Pload() != 0.0 ? d.Qload() / d.Pload() : 0.0});
    }
    const StepSeries steps = run_metering_steps(fd, step_zones, lmap, fleet.bus_real, prof_der);
    const std::size_t zones = zs.zones.size();
    const AmiBalance bal = balance(steps, fleet, zones, s.step_h, s.zone_thr);
    // The load flows converged, so only the meters' gain can make the metered energy infinite.
    if (!std::isfinite(bal.e_meter)) {
        throw core::BridgeError(fmt::format("énergie comptée non finie : <ami-meter-error> de {} % hors limites",
                                            core::numberText(100.0 * s.meter_err)));
    }

    // Needs the zone flags of the balance, so it cannot move above it.
    const Detection det = detect(fleet, zones, bal.zone_flag, s.det_drop, s.peer_low);
    const Comms com = size_comms(s.comms, s.tech, per_day, fleet.bus_of, zones, rng);

    // Counts per zone.
    std::vector<int> zone_fraud(zones, 0);
    std::vector<int> zone_suspects(zones, 0);
    // bus_of gives the zone index of each customer. The suspects counted here are those of the
    // peer flag, while the suspect rows written further down are picked by ratio, so the two need
    // not agree in number.
    for (std::size_t i = 0; i < fleet.bus_of.size(); ++i) {
        const auto z = static_cast<std::size_t>(fleet.bus_of[i]);
        zone_fraud[z] += fleet.is_fraud[i] ? 1 : 0;
        zone_suspects[z] += det.flag_peer[i] ? 1 : 0;
    }
    const auto nC = static_cast<double>(fleet.bus_of.size());
    const int frauds = std::accumulate(zone_fraud.begin(), zone_fraud.end(), 0);
    const int flagged_zones = static_cast<int>(std::count(bal.zone_flag.begin(), bal.zone_flag.end(), true));

    core::OrderedMap kpi;
    // The label is both the key in the map and the name printed in the answer, so two indicators
    // must not share one.
    const auto put = [&kpi](std::string_view label, double value) { kpi.set(label, value); };
    put("clients (compteurs)", nC);
    put("postes (concentrateurs)", static_cast<double>(zones));
    put("clients fraudeurs (simulés)", frauds);
    put("énergie fournie au réseau (kWh)", bal.e_supplied);
    put("dont production locale (kWh)", bal.e_gen);
    put("énergie consommée réelle (kWh)", bal.e_real);
    put("énergie comptée (kWh)", bal.e_meter);
    put("pertes techniques (kWh)", bal.e_loss);
    // Percentages are taken on the energy supplied: 50 kWh lost out of 2000 gives 2.5. With
    // nothing supplied the share is reported as 0 instead of dividing by zero.
    put("pertes techniques (%)", bal.e_supplied != 0.0 ? 100.0 * bal.e_loss / bal.e_supplied : 0.0);
    put("pertes non techniques (kWh)", bal.ntl);
    put("pertes non techniques (%)", bal.e_supplied != 0.0 ? 100.0 * bal.ntl / bal.e_supplied : 0.0);
    put("postes au bilan anormal", flagged_zones);
    // Pointers into det, which outlives the loop. Each strategy yields four indicators, with its
    // label as their common prefix.
    const std::pair<std::string_view, const Score*> strategies[] = {
        {"détection par la baisse", &det.s1},
        {"baisse + bilan du poste", &det.s2},
        {"bilan du poste + inspection ciblée", &det.s3}};
    for (const auto& [label, sc] : strategies) {
        put(fmt::format("{} : vrais positifs", label), sc->tp);
        put(fmt::format("{} : faux positifs", label), sc->fp);
        put(fmt::format("{} : précision (%)", label), sc->precision);
        put(fmt::format("{} : rappel (%)", label), sc->recall);
    }
    put("fraudeurs déjà actifs au début (sans baisse)", det.old_frauds);
    put("clients honnêtes à consommation en baisse", det.honest_drops);
    put("Vmin sur la période (pu)", min_with_nan(steps.v_min));
    put("télérelève : complétude journalière (%)", com.completeness);
    put("télérelève : nombre moyen de sauts", com.mean_hops);
    put("télérelève : latence moyenne d'une trame (s)", com.mean_lat);
    // Bytes to kB here, and bytes to MB for the whole fleet on the next line: 20000 bytes a day
    // and 500 customers give 20 kB per meter and 10 MB in total.
    put("volume DLMS par compteur et par jour (ko)", com.bytes_day / 1000.0);
    put("volume journalier total (Mo)", com.bytes_day * nC / 1000000.0);
    put("durée de collecte du plus grand poste (min)",
        *std::max_element(com.t_collect.begin(), com.t_collect.end()) / 60.0);

    std::vector<std::string> names;
    for (const AmiZone& z : zs.zones) names.push_back(zone_name(net.dipole(z.d), z.bus));

    std::string out = "<ami>\n";
    out += fmt::format("<time-step>{}</time-step>\n", fmt_number(s.step_h));
    out += fmt::format("<interval-min>{}</interval-min>\n", fmt_number(s.step_min));
    out += fmt::format("<days>{}</days>\n", s.days);
    out += fmt::format("<technology>{}</technology>\n",
                       s.tech == "g3plc" ? "G3-PLC (CENELEC A)" : "cellulaire (NB-IoT / LTE-M)");
    for (const ObisObject& o : OBIS)
        out += fmt::format("<obis code=\"{}\" bytes=\"{}\">{}</obis>\n", o.code, o.bytes, esc(o.label));
    for (std::size_t ib = 0; ib < zones; ++ib) {
        out += fmt::format(
            "<zone name=\"{}\" customers=\"{}\" fraud=\"{}\" gap=\"{}\" flagged=\"{}\" suspects=\"{}\" "
            "collect-s=\"{}\" completeness=\"{}\"/>\n",
            esc(names[ib]), zs.zones[ib].nc, zone_fraud[ib], fmt_number(100.0 * bal.zone_gap[ib]),
            truth(bal.zone_flag[ib]), zone_suspects[ib], fmt_number(com.t_collect[ib]), fmt_number(com.zone_ok_pct[ib]));
    }
    // Lowest ratios first, undefined ones last; ties keep customer order.
    std::vector<std::size_t> order(fleet.bus_of.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::stable_sort(order.begin(), order.end(), [&det](std::size_t a, std::size_t b) {
        const double ra = det.rel[a];
        const double rb = det.rel[b];
        // With a bare less-than, NaN would look equal to every number, which breaks the strict
        // weak ordering that the sort requires. Testing a before b makes two NaNs compare as
        // equal, and puts a single NaN after any number.
        if (std::isnan(ra)) return false;
        if (std::isnan(rb)) return true;
        return ra < rb;
    });
    for (std::size_t k = 0; k < std::min<std::size_t>(15, order.size()); ++k) {
        const std::size_t i = order[k];
        const CustomerEntry& e = fleet.cust[i];
        // The list stops at the first honest customer whose ratio has not fallen far enough, even
        // if fewer than 15 rows are written. With det_drop at 0.3 the limit is 0.7: an honest
        // customer at 0.75 ends the list, while a simulated fraud at 0.75 is still listed and the
        // loop goes on. A NaN ratio fails the comparison, so it never ends the list.
        if (det.rel[i] >= 1.0 - s.det_drop && !e.fraud) break;
        // e.c counts from zero and is shown from one, padded to three digits: zone P1 with e.c at
        // 4 gives P1-005. The name is escaped only when written, since names holds raw text.
        const std::string name = fmt::format("{}-{:03d}", names[static_cast<std::size_t>(e.ib)], e.c + 1);
        out += fmt::format("<suspect name=\"{}\" ratio=\"{}\" zone-flag=\"{}\" fraud=\"{}\"/>\n", esc(name),
                           fmt_number(det.rel[i]), truth(bal.zone_flag[static_cast<std::size_t>(e.ib)]),
                           truth(e.fraud));
    }
    for (const auto& [label, value] : kpi)
        out += fmt::format("<kpi name=\"{}\">{}</kpi>\n", esc(label), fmt_number(value.asReal()));
    std::vector<double> fed(n), metered(n), loss(n), ntl(n);
    for (std::size_t t = 0; t < n; ++t) {
        // The step series are in kW and are shown in MW. The non-technical loss is what enters the
        // feeder, less the technical losses and the metered sum: 900 from the source, 100
        // generated, 30 lost and 950 metered leave 20 kW, shown as 0.02.
        fed[t] = (steps.p_src[t] + steps.gen_kw[t]) / 1000.0;
        metered[t] = bal.meter_sum[t] / 1000.0;
        loss[t] = steps.p_loss[t] / 1000.0;
        ntl[t] = (steps.p_src[t] + steps.gen_kw[t] - steps.p_loss[t] - bal.meter_sum[t]) / 1000.0;
    }
    out += series_line("puissance fournie (MW)", fed);
    out += series_line("somme des compteurs (MW)", metered);
    out += series_line("pertes techniques (MW)", loss);
    out += series_line("pertes non techniques (MW)", ntl);
    out += series_line("V-min réseau", steps.v_min);
    out += "</ami>\n";

    // The network is changed only from here on, after the text is complete. Each map is built in
    // full and then assigned, which replaces the element's earlier result tags as a whole instead
    // of merging with them.
    for (std::size_t ib = 0; ib < zones; ++ib) {
        core::OrderedMap tags;
        const auto row = fleet.bus_real.row(static_cast<Eigen::Index>(ib));
        core::Value::List pt;
        // The zone's simulated consumption at each step, from kW back to the MW of the network
        // side.
        for (const double x : row) pt.emplace_back(x / 1000.0);
        tags.set("Pt", core::Value(std::move(pt)));
        tags.set("ami-gap", 100.0 * bal.zone_gap[ib]);
        tags.set("ami-customers", static_cast<double>(zs.zones[ib].nc));
        tags.set("ami-suspects", static_cast<double>(zone_suspects[ib]));
        tags.set("ami-completeness", com.zone_ok_pct[ib]);
        net.dipole(zs.zones[ib].d).out_tags() = std::move(tags);
    }
    if (zs.est) net.addWarning("nombre de clients non renseigné pour certaines charges : 1 client pour 2 kW");
    return out;
}

}  // namespace tarvolt::bridge
