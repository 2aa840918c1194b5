/*
 * Converts the server network into a three-phase feeder, solves it, writes one load flow back onto
 * the network and returns the figures as an XML section. Each study builds a Topology first and
 * derives the feeder from it, because results return to the network by bus and DER name and both
 * sides must share one naming. write_lf_results is the common write-back: the time series gives it
 * the flow at peak load, the hosting-capacity study the flow of the feeder as converted. The
 * feeder works in kW and kWh, the network and the response in MW and MWh, hence the factors of
 * 1000.
 */
#include "bridge/static_studies.hpp"

#include <algorithm>
#include <cmath>
#include <complex>
#include <numbers>
#include <unordered_map>

#include <Eigen/Core>
#include <fmt/format.h>

#include "bridge/der_mapping.hpp"
#include "bridge/feeder_conversion.hpp"
#include "bridge/topology.hpp"
#include "bridge/values.hpp"
#include "core/errors.hpp"
#include "der/hosting_capacity.hpp"
#include "der/load_flow_result.hpp"
#include "der/loadflow3ph.hpp"
#include "der/time_series.hpp"
#include "network/bus_tables.hpp"
#include "network/dipole.hpp"
#include "network/network.hpp"

namespace tarvolt::bridge {
namespace {

// The text goes in unescaped, so names taken from the request must pass through esc first, as the
// bus names below do.
void line(std::string& out, std::string_view tag, std::string_view text) {
    out += '<';
    out += tag;
    out += '>';
    out += text;
    out += "</";
    out += tag;
    out += ">\n";
}

void number_line(std::string& out, std::string_view tag, double x) { line(out, tag, fmt_number(x)); }

// A numeric study setting held to the domain where it means something; a list cannot be one number, which is a
// fault of the study, not of the request. A limit keeps +inf: the limit then is none.
double setting(const core::XmlTree& root, std::string_view tag, double fallback, core::Domain domain,
               core::Infinity kept = core::Infinity::None) {
    const core::Value v = hv(root, tag, fallback);
    if (v.isList()) throw core::ServerError(fmt::format("<{}> : une liste ne peut pas être un nombre", tag));
    const std::string what = fmt::format("<{}>", tag);
    return in_domain(as_real(v, what), domain, what, kept);
}

std::vector<double> scaled(const std::vector<double>& series, double factor) {
    std::vector<double> out(series.size());
    for (std::size_t i = 0; i < series.size(); ++i) out[i] = series[i] * factor;
    return out;
}

}  // namespace

void write_lf_results(network::Network& net, const Topology& topo, const der::LoadFlowResult& r,
                      const std::vector<std::pair<std::string, network::DipoleIndex>>& ders) {
    const auto n = static_cast<Eigen::Index>(topo.n());
    // A node whose name has no row in the result keeps these zeros, in voltage and in angle.
    Eigen::VectorXd V = Eigen::VectorXd::Zero(n);
    Eigen::VectorXd theta = Eigen::VectorXd::Zero(n);
    // The keys are views into r.bus_names, which must stay unchanged while the map is in use.
    std::unordered_map<std::string_view, Eigen::Index> row;
    row.reserve(r.bus_names.size());
    for (std::size_t i = 0; i < r.bus_names.size(); ++i) row.emplace(r.bus_names[i], static_cast<Eigen::Index>(i));
    // Phase-to-neutral base in volts, since r.V holds phase voltages: 20 kV gives 11547 V, and a
    // phase at 11000 V then reads 0.953 pu.
    const double vBase = topo.kv() * 1000.0 / std::numbers::sqrt3;
    // Node 0 is the reference node, with an empty name, so the walk starts at 1 and its entry
    // stays zero.
    for (Eigen::Index k = 1; k < n; ++k) {
        const auto it = row.find(topo.names()[static_cast<std::size_t>(k)]);
        if (it == row.end()) continue;
        const std::complex<double> va = r.V(it->second, 0);
        V(k) = std::abs(va) / vBase;
        theta(k) = std::arg(va);
    }
    // Nothing between the topology and this point writes the network, so the matrices assembled here are
    // those the topology's numbering would have given.
    if (topo.matrices_pending()) net.assembleAdmittanceMatrices();
    // Bus powers are recomputed from the network's own admittance matrix and the phase a voltages,
    // not copied from the feeder result, so they agree with the V and theta stored beside them.
    const auto [P, Q] = network::computeBusPowers(net.admittanceMatrixPU(), V, theta);
    network::setLoadFlowResults(net, P, Q, V, theta);
    for (const auto& [name, d] : ders) net.dipole(d).setPgen(core::Value(r.der_power(name).real() / 1000.0));
    for (const auto& [name, d] : ders) net.dipole(d).setQgen(core::Value(r.der_power(name).imag() / 1000.0));
}

std::string solve_distribution_lf(network::Network& net, const core::XmlTree& root) {
    const Topology topo(net);
    const FeederConversion conv = to_feeder(topo);
    // A negative multiplier turns the loads into generation, as a negative load is: finite is all it needs.
    const double scale = setting(root, "load-scale", 1.0, core::Domain::Finite);
    const der::LoadFlowResult r = der::solve(conv.feeder, {.load_scale = scale});
    // Tested before the write-back, so a sweep that fails puts neither voltages nor DER outputs on
    // the network.
    if (!r.converged) throw core::BridgeError(fmt::format("balayage non convergé ({} itérations)", r.iterations));
    write_lf_results(net, topo, r, conv.ders);
    const der::VoltageExtreme lo = r.v_min();
    const der::VoltageExtreme hi = r.v_max();
    const std::complex<double> losses = r.losses();
    std::string out = "<distribution>\n";
    number_line(out, "losses-P", losses.real() / 1000.0);
    number_line(out, "losses-Q", losses.imag() / 1000.0);
    number_line(out, "P-source", r.S_source.real() / 1000.0);
    number_line(out, "Q-source", r.S_source.imag() / 1000.0);
    number_line(out, "V-min", lo.value);
    line(out, "V-min-bus", esc(lo.bus));
    number_line(out, "V-max", hi.value);
    line(out, "V-max-bus", esc(hi.bus));
    line(out, "iterations", fmt::format("{}", r.iterations));
    for (std::size_t k = 0; k < r.branch_names.size(); ++k) {
        const double loading = r.loading_pct(static_cast<Eigen::Index>(k));
        // A loading that is not finite gets no element at all, which keeps inf and nan out of the
        // response.
        if (!std::isfinite(loading)) continue;
        out += fmt::format("<loading name=\"{}\">{}</loading>\n", esc(r.branch_names[k]), fmt_number(loading));
    }
    out += "</distribution>\n";
    return out;
}

std::string solve_time_series(network::Network& net, const core::XmlTree& root) {
    const Topology topo(net);
    // Not const, unlike in the other studies: the electric-vehicle elements are added to this
    // feeder, to its name register and to its DER list further down.
    FeederConversion conv = to_feeder(topo, true);
    const core::Value lpValue = hv(root, "load-profile");
    if (lpValue.isNone()) throw core::BridgeError("<load-profile> (coefficients des charges, un par pas) manquant");
    // This profile has no imposed length and so fixes the step count T; the DER profiles below are
    // read against that T.
    const std::vector<double> lp = finite_reals(profile(lpValue, std::nullopt, "load-profile"), "<load-profile>");
    const std::size_t T = lp.size();
    // A step that is not a positive finite length gives negative or empty energies and hours that read as
    // a result.
    const double dt = setting(root, "time-step", 1.0, core::Domain::Positive);
    // The product is taken in double so that it cannot wrap, and before the series are computed:
    // 8760 steps on 1000 nodes pass, 35040 steps on 300 nodes give 10512000 values and are
    // refused.
    const double values = static_cast<double>(T) * static_cast<double>(std::max(topo.n(), 1));
    if (values > MAX_SERIES_VALUES) {
        throw core::BridgeError(fmt::format("série de {} pas sur {} noeuds : plus de 10000000 valeurs, refusée", T,
                                            topo.n() - 1));
    }
    // An empty profile must stop here, because the peak further down dereferences max_element,
    // which has no element to point at in an empty range.
    if (T == 0) throw core::ValueError("<load-profile> vide : aucun pas à calculer");

    der::DerProfiles profiles;
    for (const auto& [name, index] : conv.ders) {
        const network::Dipole& d = net.dipole(index);
        const core::Value* given = d.extra().find("profile");
        const std::string what = fmt::format("profil de {}", name);
        std::vector<double> factor =
            given == nullptr ? std::vector<double>(T, 1.0) : finite_reals(profile(*given, T, what), what);
        // Without a profile the factor is 1 at each step, a constant output. With Pgen 0.2 and
        // factors 0.5 and 1 the series is 100 then 200 kW.
        profiles.emplace_back(name, scaled(factor, d.Pgen() * 1000.0));
    }
    for (const network::DipoleIndex index : topo.bus_dipoles()) {
        const network::Dipole& d = net.dipole(index);
        if (special(d) != "ev") continue;
        auto [der, prof] = ev_der(topo, d, T, dt);
        // Profiles and results are matched by name, so a name already taken gets a suffix: a
        // second "car" becomes "car#2".
        der.name = unique_name(std::move(der.name), conv.taken);
        // The name is copied into both lists before the DER itself is moved into the feeder, after
        // which der.name can no longer be relied on.
        conv.ders.emplace_back(der.name, index);
        profiles.emplace_back(der.name, std::move(prof));
        (void)conv.feeder.add_der(std::move(der));
    }
    const der::TimeSeriesResult ts = der::time_series(conv.feeder, lp, profiles, {.dt_h = dt});
    // The network can hold only one state, so it gets a separate flow at the largest load
    // coefficient: 0.4, 1.2, 0.8 gives 1.2. The DER profiles are not passed to that solve, so its
    // DER outputs need not match those of the peak step.
    const double peak = *std::max_element(lp.begin(), lp.end());
    const der::LoadFlowResult r = der::solve(conv.feeder, {.load_scale = peak});
    write_lf_results(net, topo, r, conv.ders);

    std::string out = "<timeSeries>\n";
    number_line(out, "time-step", dt);
    line(out, "steps", fmt::format("{}", T));
    // Each row pairs a tag with a pointer into ts and a factor: voltages and loadings go out as
    // they are, powers pass from kW to MW.
    const std::pair<std::string_view, std::pair<const std::vector<double>*, double>> rows[] = {
        {"V-min", {&ts.v_min, 1.0}},          {"V-max", {&ts.v_max, 1.0}},
        {"P-losses", {&ts.p_loss, 0.001}},    {"Q-losses", {&ts.q_loss, 0.001}},
        {"P-source", {&ts.p_source, 0.001}},  {"Q-source", {&ts.q_source, 0.001}},
        {"loading-max", {&ts.loading_max, 1.0}}};
    for (const auto& [tag, source] : rows) line(out, tag, list(scaled(*source.first, source.second)));
    number_line(out, "energy-losses", ts.energy_loss_kwh / 1000.0);
    number_line(out, "energy-source", ts.energy_source_kwh / 1000.0);
    number_line(out, "hours-overvoltage", ts.hours_overvoltage);
    number_line(out, "hours-undervoltage", ts.hours_undervoltage);
    out += "</timeSeries>\n";

    // Maps a bus name to its column in v_bus_pu. The keys view strings owned by ts, and the map
    // stays empty when the result carries no bus names.
    std::unordered_map<std::string_view, std::size_t> column;
    if (ts.bus_names) {
        for (std::size_t i = 0; i < ts.bus_names->size(); ++i) column.emplace((*ts.bus_names)[i], i);
    }
    std::unordered_map<std::string_view, const der::DerSeries*> seriesOf;
    for (const der::DerSeries& s : ts.ders) seriesOf.emplace(s.name, &s);
    // Built from conv.ders after the electric vehicles were appended, so their series reach their
    // elements too.
    std::unordered_map<std::int32_t, std::vector<std::string_view>> dersOf;
    for (const auto& [name, index] : conv.ders) dersOf[static_cast<std::int32_t>(index)].push_back(name);
    for (const network::DipoleIndex index : topo.bus_dipoles()) {
        network::Dipole& d = net.dipole(index);
        core::OrderedMap tags;
        // Stays at zero for an element without a node, or whose node has no column in the result.
        std::vector<double> vt(T, 0.0);
        const auto node = topo.node_of(d);
        if (node && ts.v_bus_pu) {
            if (const auto it = column.find(topo.names()[static_cast<std::size_t>(*node)]); it != column.end()) {
                // Rows are steps and columns are buses; 0.97 pu on a 20 kV network gives 19.4 kV.
                for (std::size_t t = 0; t < T; ++t) vt[t] = (*ts.v_bus_pu)[t][it->second] * topo.kv();
            }
        }
        tags.set("Vt", as_series(vt));
        if (const auto it = dersOf.find(static_cast<std::int32_t>(index)); it != dersOf.end()) {
            for (const std::string_view name : it->second) {
                const auto s = seriesOf.find(name);
                if (s == seriesOf.end()) continue;
                tags.set("Pt", as_series(scaled(s->second->p, 0.001)));
                tags.set("Qt", as_series(scaled(s->second->q, 0.001)));
                tags.set("energy", core::Value(s->second->energy_kwh / 1000.0));
                tags.set("energy-curtailed", core::Value(s->second->energy_curt_kwh / 1000.0));
            }
        }
        // Replaces the whole tag map, so tags set earlier on the element do not survive.
        d.out_tags() = std::move(tags);
    }
    return out;
}

std::string solve_hosting_capacity(network::Network& net, const core::XmlTree& root) {
    const Topology topo(net);
    const FeederConversion conv = to_feeder(topo);
    const core::Value busRef = hv(root, "hc-bus");
    // hc-bus wins when both are given. Otherwise the reference is looked up among port identifiers
    // only, and with neither setting find_node throws.
    const int node = !busRef.isNone() ? topo.find_node(busRef) : topo.find_node(hv(root, "hc-port-Id"), true);
    const std::string& bus = topo.names()[static_cast<std::size_t>(node)];
    der::InverterControl control;
    control.mode = name_text(hv(root, "hc-control", "pf"));
    // An undefined limit or load level fails every trial, so the search would answer 0 kW as a result. The
    // power factor is clipped by the control law and the load level keeps its sign; a limit at +inf is none.
    control.pf = setting(root, "hc-pf", 1.0, core::Domain::Finite);
    const double vmax = setting(root, "hc-vmax", 1.05, core::Domain::Positive, core::Infinity::Plus);
    const double loadScale = setting(root, "hc-load-scale", 0.3, core::Domain::Finite);
    const double loadingMax = setting(root, "hc-loading-max", 100.0, core::Domain::NonNegative, core::Infinity::Plus);
    // The search tolerance in kW equals the voltage in kV, with a floor of 0.1: 20 kV gives 20 kW,
    // 0.4 kV gives 0.4 kW.
    const double tol = std::max(0.1, 0.001 * topo.kv() * 1000.0);
    // The search's own first upper size, bounded: loads whose total overflows would give an infinite size
    // and a bisection that never ends.
    double total = 0.0;
    // Phases are summed as complex powers within a load, then loads are added by magnitude, so a
    // load and a negative load do not cancel out in the total.
    for (const der::Load& l : conv.feeder.loads) {
        std::complex<double> s{};
        for (const auto& [phase, power] : l.s) s += power;
        total += std::abs(s);
    }
    // A total of 150 gives a first upper size of 3000 kW; the floor of 1 keeps it at 20 kW on a
    // feeder without loads.
    double pHi = 20.0 * std::max(1.0, total);
    // Written as a negated comparison so that a NaN total is replaced by the bound as well as a
    // size that is too large.
    if (!(pHi <= MAX_HOSTING_TRIAL_KW)) pHi = MAX_HOSTING_TRIAL_KW;
    const double hc = der::hosting_capacity(conv.feeder, bus,
                                            {.v_max = vmax,
                                             .loading_max = loadingMax,
                                             .load_scale = loadScale,
                                             .p_hi = pHi,
                                             .control = control,
                                             .tol_kw = tol});
    // The flow left on the network is that of the converted feeder with default solve options: it
    // has neither the hosted generator nor hc-load-scale.
    const der::LoadFlowResult r = der::solve(conv.feeder);
    write_lf_results(net, topo, r, conv.ders);
    std::string out = "<hostingCapacity>\n";
    line(out, "hc-bus", esc(bus));
    number_line(out, "hc-P", hc / 1000.0);
    number_line(out, "hc-vmax", vmax);
    number_line(out, "hc-load-scale", loadScale);
    out += "</hostingCapacity>\n";
    return out;
}

}  // namespace tarvolt::bridge
