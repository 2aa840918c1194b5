/*
 * Runs a voltage and reactive power study over a load profile and returns its results as an XML
 * section. The network becomes a feeder, to which the request's limits, the generator profiles,
 * the capacitor banks and at most one tap changer are added before run_ivvc compares its
 * strategies. Two tables filled on the way, derOf and bankOf, link bus elements to their results.
 * The tap found by the study is relative, and is turned back into the changer's own position
 * before it is reported. Elements are written last, from one retained strategy, so a refusal
 * during the preparation leaves them as they were.
 */
#include "bridge/smartgrid/ivvc_study.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "bridge/der_mapping.hpp"
#include "bridge/feeder_conversion.hpp"
#include "bridge/topology.hpp"
#include "bridge/values.hpp"
#include "core/errors.hpp"
#include "core/number_text.hpp"
#include "core/text_case.hpp"
#include "der/ivvc/evaluator.hpp"
#include "der/ivvc/strategies.hpp"
#include "network/branch.hpp"
#include "network/dipole.hpp"
#include "network/network.hpp"
#include "regulation/tap_changer.hpp"

namespace tarvolt::bridge {
namespace {

// A real that must become an int: checked in double first, so that no huge value is cast.
int whole(double x, std::string_view what) {
    // The comparison is negated so that a NaN, for which every comparison is false, is refused as
    // well.
    if (!(std::fabs(x) <= 2147483647.0)) {
        throw core::BridgeError(fmt::format("{} : valeur entière hors limites ({})", what, core::numberText(x)));
    }
    // The cast drops any fraction, so callers round or truncate first, as suits the setting.
    return static_cast<int>(x);
}

std::string lower_trimmed(const core::Value& v) {
    return core::lowerAscii(core::trimText(name_text(v)));
}

// The pattern holds one placeholder for the Id: "C{}" with Id 12 gives "C12". It is known only at
// run time, hence fmt::runtime.
std::string element_label(const network::Dipole& d, std::string_view pattern) {
    const std::string name = d.name().isNone() ? std::string() : name_text(d.name());
    return name.empty() ? fmt::format(fmt::runtime(pattern), d.Id()) : name;
}

// Ties a bus element to its index in banks, which is also its column in the recorded step counts.
struct BankOf {
    network::DipoleIndex element;
    std::size_t bank;
};

}  // namespace

std::string solve_ivvc(network::Network& net, const core::XmlTree& root) {
    const Topology topo(net);
    // Capacitor banks are kept out of the loads because they are handed over below as controllable
    // steps; in both places they would count twice.
    FeederConversion conv = to_feeder(topo, /*ev_as_der=*/true, /*caps_as_load=*/false);
    der::Feeder& fd = conv.feeder;

    // The request's settings first, every one refused by its tag outside its domain: a load multiplier below zero
    // turns the loads into generation, as a negative load is, so finite is all it needs; the step and the tap step
    // are positive (a negative tap step would turn the tap round); the voltage limits are levels, the lower one 0
    // for none and the upper one +inf for none; the load coefficients are fitted ones, of any sign or size.
    using core::Domain;
    // Without a profile the study has a single step at the nominal load.
    const std::vector<double> loadProfile = finite_reals(
        profile(hv(root, "load-profile", core::Value(1.0)), std::nullopt, "load-profile"), "<load-profile>");
    if (loadProfile.empty()) {
        throw core::BridgeError("<load-profile> : profil vide, au moins une valeur (un pas) est attendue");
    }
    // The load profile sets the number of steps; the generator and vehicle profiles are requested
    // for this same length.
    const std::size_t T = loadProfile.size();
    const double dt = request_in(root, "time-step", 1.0, Domain::Positive);
    der::ivvc::IVVCParams p;
    p.objective = name_text(hv(root, "ivvc-objective", core::Value("losses")));
    p.v_min = request_in(root, "v-min", p.v_min, Domain::NonNegative);
    p.v_max = request_in(root, "v-max", p.v_max, Domain::Positive, core::Infinity::Plus);
    // Each limit has passed its own check by now; this one compares the two.
    refuse_inverted_band(root, p.v_min, "v-min", p.v_max, "v-max");
    // Truncation goes toward zero: -8.5 becomes -8. Both tap limits serve only when no tap changer
    // is found below, since a changer brings its own range.
    p.tap_min = whole(std::trunc(request_real(root, "ivvc-tap-min", -8.0)), "<ivvc-tap-min>");
    p.tap_max = whole(std::trunc(request_real(root, "ivvc-tap-max", 8.0)), "<ivvc-tap-max>");
    // The request gives a percentage and the study takes a fraction: 0.625 becomes 0.00625.
    p.tap_step = request_in(root, "ivvc-tap-step", 0.625, Domain::Positive) / 100.0;
    // Only a list of exactly three coefficients is taken; with anything else p.zip_ stays unset.
    if (const core::Value zip = hv(root, "ivvc-zip"); zip.isList() && zip.asList().size() == 3) {
        p.zip_ = profile(zip, std::nullopt, "ivvc-zip");
        // Called for its refusal alone; the returned value is the one already stored.
        for (const double x : *p.zip_) (void)in_domain(x, Domain::Finite, "<ivvc-zip>");
    }

    der::ivvc::DerProfiles derProfiles;
    // Bus element -> the DER it produced, by the name the DER carries in the feeder.
    std::unordered_map<std::int32_t, std::string> derOf;
    for (const auto& [name, di] : conv.ders) {
        const network::Dipole& d = net.dipole(di);
        const std::string what = fmt::format("profil de {}", name);
        const core::Value given = d.extra().get("profile");
        // A generator without a profile is fully available at every step.
        std::vector<double> pu = given.isNone() ? std::vector<double>(T, 1.0) : profile(given, T, what);
        // An availability, never negative.
        for (double& x : pu) x = in_domain(x, Domain::NonNegative, what) * d.Pgen() * 1000.0;
        derProfiles[name] = std::move(pu);
        derOf.emplace(static_cast<std::int32_t>(di), name);
    }

    std::vector<der::ivvc::CapBank> banks;
    std::vector<BankOf> bankOf;
    for (const network::DipoleIndex di : topo.bus_dipoles()) {
        const network::Dipole& d = net.dipole(di);
        const std::optional<std::string> kind = special(d);
        if (kind == "ev") {
            auto [der, evProfile] = ev_der(topo, d, T, dt);
            // The name is read here and on the next line because the generator is moved into the
            // feeder right after.
            derOf.emplace(static_cast<std::int32_t>(di), der.name);
            derProfiles[der.name] = std::move(evProfile);
            fd.add_der(std::move(der));
        } else if (kind == "capbank") {
            const std::string name = element_label(d, "C{}");
            // A step count is never negative and the relay centre is a voltage level; the step size and the band
            // are taken by their magnitude and the initial step is clamped into the bank's range, so any finite
            // value of those has its meaning.
            const auto setting = [&](std::string_view key, double fallback, Domain domain) {
                return setting_in(d.extra().get(key, core::Value(fallback)), key, name, domain);
            };
            // Halves round to the even count, so 2.5 steps become 2.
            const int n = whole(std::nearbyint(setting("capSteps", 4.0, Domain::NonNegative)),
                                fmt::format("capSteps du dipole {}", name));
            // A size of 0.1 becomes 100 kvar. The sign is dropped here and set again from the kind
            // of bank below.
            const double qStep = std::fabs(setting("capQstep", 0.1, Domain::Finite)) * 1000.0;
            const std::string capKind = lower_trimmed(d.extra().get("capKind", core::Value("cap")));
            const bool reactor =
                capKind == "reactor" || capKind == "inductance" || capKind == "inductor" || capKind == "l";
            const int step0 = whole(std::nearbyint(setting("capStep0", 0.0, Domain::Finite)),
                                    fmt::format("capStep0 du dipole {}", name));
            // A reactor has a negative step size, so its step count still runs from 0 to n while
            // its reactive power has the opposite sign. The initial step is clamped: with n = 4, 6
            // becomes 4 and -1 becomes 0.
            der::ivvc::CapBank bank{.name = name,
                                    .bus = topo.names()[static_cast<std::size_t>(topo.node_of(d).value_or(0))],
                                    .q_step_kvar = reactor ? -qStep : qStep,
                                    .n_steps = n,
                                    .step0 = std::min(std::max(step0, 0), n)};
            // Only this mode sets the voltage thresholds; a bank in another mode keeps the
            // defaults of its type. A centre of 1.0 with a band of 0.02 gives 0.99 to 1.01.
            if (lower_trimmed(d.extra().get("capMode", core::Value(""))) == "voltage") {
                const double centre = setting("capVset", 1.0, Domain::Positive);
                const double width = std::fabs(setting("capBand", 0.02, Domain::Finite));
                bank.v_lo = centre - width / 2.0;
                bank.v_hi = centre + width / 2.0;
            }
            // banks.size() is the index this bank is about to take, so the link must be stored
            // before the push.
            bankOf.push_back({di, banks.size()});
            banks.push_back(std::move(bank));
        }
    }
    if (banks.empty() && fd.ders.empty()) {
        net.addWarning("aucun gradin de condensateurs ni onduleur : seul le régleur en charge est optimisé");
    }

    std::optional<network::DipoleIndex> changer;
    // The search stops at the first changer accepted, so at most one is regulated, the first in
    // the order of the series groups.
    for (std::size_t group = 0; group < topo.series().size() && !changer; ++group) {
        const network::Branch* br = topo.series_tap(group);
        if (br == nullptr) continue;
        const std::optional<network::DipoleIndex> c = Topology::changer(*br);
        if (!c) continue;
        // A missing mode reads as "fixed" and is accepted; only a mode given as blank leaves the
        // changer out.
        if (lower_trimmed(net.dipole(*c).extra().get("tapMode", core::Value("fixed"))).empty()) continue;
        const regulation::tapchanger::TapChanger tc(net, *c);
        const std::string seriesName = topo.series_name(group);
        // Every position of the range must keep a positive ratio: 1 + position × pct / 100 > 0.
        if (!(1.0 + static_cast<double>(tc.pmin) * tc.pct / 100.0 > 0.0)) {
            // With a step of 10 %, a lowest position of -10 gives 1 - 1 = 0 and is refused, while
            // -9 gives 0.1 and passes.
            throw core::BridgeError(fmt::format(
                "IVVC : la prise du transformateur {} donne un rapport nul ou négatif au cran {} (pas {} %)",
                seriesName, tc.pmin, core::numberText(tc.pct)));
        }
        p.oltc = seriesName;
        p.oltc_pos0 = whole(static_cast<double>(tc.pos), "tapPos");
        p.oltc_pct = tc.pct;
        // The study's tap raises the downstream voltage: against the position for a changer whose ratio sits
        // on the source side, with it for one drawn the other way round.
        p.oltc_downstream = topo.ratio_downstream(group, *br, *c);
        // The study's tap counts from the present position, so the range is shifted by it. At
        // position 2 in a range of -8 to 8, the downstream case gives -10 to 6. In the other case
        // the sense is reversed and the ends swap, giving -6 to 10, which keeps the minimum below
        // the maximum.
        if (p.oltc_downstream) {
            p.tap_min = whole(static_cast<double>(tc.pmin - tc.pos), "tapMin - tapPos");
            p.tap_max = whole(static_cast<double>(tc.pmax - tc.pos), "tapMax - tapPos");
        } else {
            p.tap_min = whole(static_cast<double>(tc.pos - tc.pmax), "tapPos - tapMax");
            p.tap_max = whole(static_cast<double>(tc.pos - tc.pmin), "tapPos - tapMin");
        }
        const network::Dipole& cd = net.dipole(*c);
        const std::string label =
            cd.name().isNone() || name_text(cd.name()).empty() ? seriesName : name_text(cd.name());
        net.addWarning(fmt::format("IVVC : la prise du transformateur {} est réglée (crans {} à {}, pas {:.3g} %)",
                                   label, tc.pmin, tc.pmax, tc.pct));
        // Setting this ends the loop; the index is used again after the run to write the position
        // on the element.
        changer = c;
    }

    // The feeder must already hold the vehicle generators, and the order of banks and of fd.ders
    // must not change afterwards, because results are read back by column.
    const der::ivvc::IvvcResult result = der::ivvc::run_ivvc(fd, loadProfile, derProfiles, banks, p, dt);

    // A code that is not in the table stands as its own label.
    const auto label = [](std::string_view code) {
        for (const auto& [c, l] : der::ivvc::NAMES) {
            if (c == code) return std::string(l);
        }
        return std::string(code);
    };
    const auto scaled = [](const std::vector<double>& xs, double k) {
        std::vector<double> out(xs.size());
        for (std::size_t i = 0; i < xs.size(); ++i) out[i] = xs[i] * k;
        return out;
    };
    std::string out =
        fmt::format("<ivvc>\n<time-step>{}</time-step>\n<objective>{}</objective>\n", fmt_number(dt), esc(p.objective));
    for (const auto& [code, rec] : result.strategies) {
        out += fmt::format("<strategy code=\"{}\">{}</strategy>\n", code, esc(label(code)));
        for (const auto& [name, value] : rec.kpi) {
            out += fmt::format("<kpi name=\"{} {}\">{}</kpi>\n", code, esc(name), fmt_number(value.asReal()));
        }
        out += fmt::format("<series name=\"{} Vmin\">{}</series>\n", code, list(rec.v_min));
        out += fmt::format("<series name=\"{} Vmax\">{}</series>\n", code, list(rec.v_max));
        // The study works in kW; the factor 0.001 gives the MW announced in the series name.
        out += fmt::format("<series name=\"{} pertes (MW)\">{}</series>\n", code, list(scaled(rec.p_loss, 0.001)));
        out += fmt::format("<series name=\"{} P poste (MW)\">{}</series>\n", code, list(scaled(rec.p_source, 0.001)));
    }
    // Must come before the choice below, since back() on an empty list is undefined.
    if (result.strategies.empty()) throw core::ServerError("IVVC : aucune stratégie calculée");
    // The details and the values left on the elements come from S3 when it was computed, otherwise
    // from the last strategy.
    const auto retainedIt =
        std::find_if(result.strategies.begin(), result.strategies.end(), [](const auto& s) { return s.first == "S3"; });
    const auto& [code, rec] = retainedIt != result.strategies.end() ? *retainedIt : result.strategies.back();
    std::vector<double> taps = rec.tap;
    // Inverse of the shift applied to the range: from position 2, a study tap of 3 becomes 5
    // downstream and -1 in the other sense. Without a changer the taps are reported as the study
    // gave them.
    if (changer) {
        const double sense = p.oltc_downstream ? 1.0 : -1.0;
        for (double& t : taps) t = static_cast<double>(p.oltc_pos0) + sense * t;
    }
    out += fmt::format("<series name=\"{} prise du régleur\">{}</series>\n", code, list(taps));
    // Picks one column out of rows recorded per step; a row too short for it counts as 0.
    const auto column = [](const std::vector<std::vector<double>>& rows, std::size_t j) {
        std::vector<double> c;
        c.reserve(rows.size());
        for (const std::vector<double>& row : rows) c.push_back(j < row.size() ? row[j] : 0.0);
        return c;
    };
    for (std::size_t b = 0; b < banks.size(); ++b) {
        out += fmt::format("<series name=\"{} gradins {}\">{}</series>\n", code, esc(banks[b].name),
                           list(column(rec.cap, b)));
    }
    // S0 is the reference for the reductions; without it none are written.
    const auto s0 =
        std::find_if(result.strategies.begin(), result.strategies.end(), [](const auto& s) { return s.first == "S0"; });
    if (s0 != result.strategies.end()) {
        // Falling from 200 to 150 gives 25 %, and a rise comes out negative. A reference of 0
        // gives 0 instead of a division by zero.
        const auto reduction = [&](const der::ivvc::StrategyRecord& r, std::string_view key) {
            const double e0 = s0->second.kpi.get(key).asReal();
            const double e1 = r.kpi.get(key).asReal();
            return e0 == 0.0 ? 0.0 : 100.0 * (e0 - e1) / e0;
        };
        for (const auto& [c, r] : result.strategies) {
            if (c == "S0") continue;
            out += fmt::format("<kpi name=\"{} réduction des pertes (%)\">{}</kpi>\n", c,
                               fmt_number(reduction(r, "pertes (kWh)")));
            out += fmt::format("<kpi name=\"{} réduction de l'énergie appelée (%)\">{}</kpi>\n", c,
                               fmt_number(reduction(r, "énergie appelée au poste (kWh)")));
        }
    }
    out += fmt::format("<kpi name=\"load flows calculés\">{}</kpi>\n</ivvc>\n", result.n_eval);

    // The section is complete: the elements are written from here on.
    if (changer && !taps.empty()) {
        network::Dipole& cd = net.dipole(*changer);
        // Works on a copy of the present tags, so the changer's other tags survive, unlike those
        // of the bus elements below.
        core::OrderedMap tags = cd.out_tags();
        // The position at the last step is the one left on the changer. Position 5 with steps of
        // 1.25 % gives a ratio of 1.0625.
        tags.set("tap-pos", core::Value(taps.back()));
        tags.set("tap-ratio", core::Value(1.0 + taps.back() * p.oltc_pct / 100.0));
        cd.out_tags() = std::move(tags);
    }
    std::unordered_map<std::string, std::size_t> busColumn;
    for (std::size_t j = 0; j < rec.bus_names.size(); ++j) busColumn.emplace(rec.bus_names[j], j);
    std::unordered_map<std::string, std::size_t> derColumn;
    // Built from fd.ders after the vehicles were added, so each index matches its column in the
    // recorded powers.
    for (std::size_t j = 0; j < fd.ders.size(); ++j) derColumn.emplace(fd.ders[j].name, j);
    for (const network::DipoleIndex di : topo.bus_dipoles()) {
        network::Dipole& d = net.dipole(di);
        const std::string& node = topo.names()[static_cast<std::size_t>(topo.node_of(d).value_or(0))];
        const auto bc = busColumn.find(node);
        // A node absent from the results gets zeros, one per step; otherwise per unit times the
        // nominal voltage gives kV.
        std::vector<double> vt = bc == busColumn.end() ? std::vector<double>(rec.v_bus.size(), 0.0)
                                                       : scaled(column(rec.v_bus, bc->second), topo.kv());
        core::OrderedMap tags;
        // The highest voltage over all steps, which becomes the element's single voltage value; it
        // is 0 when there are no steps.
        const double vMax = vt.empty() ? 0.0 : *std::max_element(vt.begin(), vt.end());
        tags.set("Vt", as_series(vt));
        if (const auto it = derOf.find(static_cast<std::int32_t>(di)); it != derOf.end()) {
            // at() relies on each name in derOf having a generator in the feeder; an unknown one
            // would throw.
            const std::size_t j = derColumn.at(it->second);
            tags.set("Pt", as_series(scaled(column(rec.p_der, j), 0.001)));
            tags.set("Qt", as_series(scaled(column(rec.q_der, j), 0.001)));
        }
        for (const BankOf& b : bankOf) {
            // Steps times step size, in Mvar: 3 steps of 100 kvar give 0.3, and a reactor gives a
            // negative value.
            if (b.element == di)
                tags.set("Qt", as_series(scaled(column(rec.cap, b.bank), banks[b.bank].q_step_kvar / 1000.0)));
        }
        // Replaces the whole set, so no tag from an earlier study remains on the bus element.
        d.out_tags() = std::move(tags);
        d.setV(core::Value(vMax));
    }
    return out;
}

}  // namespace tarvolt::bridge
