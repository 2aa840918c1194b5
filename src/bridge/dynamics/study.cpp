/*
 * Runs one dynamic study on a network: the request becomes a per-unit model and one time-sorted
 * event list, the simulator integrates them, and the outcome goes two ways. The returned text
 * carries the sample times, event log, frequency metrics and lowest voltage, while the bus
 * elements receive their time series as output tags, their final voltage and, where recorded,
 * their final current. The model comes first because the events are built from it, and the step
 * settings are judged before any integration. Tap results are written last.
 */
#include "bridge/dynamics/study.hpp"

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <limits>
#include <numbers>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "bridge/dynamics/events.hpp"
#include "bridge/dynamics/rms_model.hpp"
#include "bridge/values.hpp"
#include "core/checked.hpp"
#include "core/errors.hpp"
#include "core/number_text.hpp"
#include "core/ordered_map.hpp"
#include "core/request_tree.hpp"
#include "core/value.hpp"
#include "der/dynamics/events.hpp"
#include "der/dynamics/frequency_metrics.hpp"
#include "der/dynamics/grid_following.hpp"
#include "der/dynamics/grid_forming.hpp"
#include "der/dynamics/induction_machine.hpp"
#include "network/branch.hpp"
#include "network/dipole.hpp"
#include "network/network.hpp"

namespace tarvolt::bridge {
namespace {

namespace dyn = der::dynamics;

constexpr double MAX_STEPS = 1e7;     // integration steps of one study
constexpr double MAX_RECORDS = 1e6;   // recorded samples of one study

struct RunSettings {
    double t_end = 5.0;   // s
    double dt = 0.001;    // s
    int every = 1;        // record every this many steps
};

// Turns the wished number of samples into a whole stride in steps: 5 s at 0.001 s with 1000 points
// is 5000 steps, recorded every 5.
RunSettings run_settings(const core::XmlTree& root) {
    const double t_end = header_in(root, "t-end", 5.0, core::Domain::NonNegative);
    const double dt = header_in(root, "dt", 0.001, core::Domain::Positive);
    // A whole count, kept as a real: a count beyond every integer type, +inf included, still asks to record every
    // step.
    const double points =
        std::trunc(header_in(root, "record-points", 1000.0, core::Domain::Positive, core::Infinity::Plus));
    // Truncation turns a request below 1, such as 0.5, into 0, which would be a zero divisor
    // below.
    if (points == 0.0) throw core::BridgeError("<record-points> de 0 : au moins un point d'enregistrement est attendu");
    const double steps = t_end / dt;
    if (steps > MAX_STEPS) {
        throw core::BridgeError(fmt::format("<t-end> de {} s au pas de {} s : plus de {:.0f} pas, refusé",
                                            core::numberText(t_end), core::numberText(dt), MAX_STEPS));
    }
    // steps / points is at most MAX_STEPS, well inside an integer.
    const std::int64_t every = std::max<std::int64_t>(1, core::roundHalfEven(steps / points));
    // The stride is never below 1, so 5e6 steps with infinite points would record 5 million
    // samples: the step bound lets that pass and this one refuses it.
    if (steps / static_cast<double>(every) > MAX_RECORDS) {
        throw core::BridgeError(fmt::format("{:.0f} enregistrements demandés : plus de {:.0f}, refusé",
                                            std::floor(steps / static_cast<double>(every)) + 1.0, MAX_RECORDS));
    }
    // With at least one point the stride is at most MAX_STEPS, so it fits an int.
    return {.t_end = t_end, .dt = dt, .every = static_cast<int>(every)};
}

// The scale takes per-unit samples to physical units; an offset of 1 with sign −1 turns slip into
// speed, 0.03 giving 0.97.
core::Value series(const std::vector<double>& x, double scale = 1.0, double offset = 0.0, double sign = 1.0) {
    core::Value::List out;
    out.reserve(x.size());
    for (const double v : x) out.emplace_back(offset + sign * v * scale);
    return core::Value(std::move(out));
}

// An empty series counts as absent, so callers may take back() of what they get.
const std::vector<double>* recorded(const dyn::DeviceSeries& s, std::string_view key) {
    const std::vector<double>* v = s.find(key);
    return v != nullptr && !v->empty() ? v : nullptr;
}

bool has_battery(const dyn::Device& dev) {
    if (const auto* gfm = dynamic_cast<const dyn::GridForming*>(&dev)) return gfm->battery.has_value();
    if (const auto* gfl = dynamic_cast<const dyn::GridFollowing*>(&dev)) return gfl->battery.has_value();
    return false;
}

// Tap histories are found by their line: two unnamed regulators share a name, never a line.
void write_tap_results(const RmsModel& model, const std::vector<dyn::TapHistory>& taps) {
    const Topology& topo = model.topo;
    for (std::size_t g = 0; g < topo.series().size() && g < model.line_of.size(); ++g) {
        const network::Branch* br = topo.series_tap(g);
        if (br == nullptr) continue;
        const std::optional<network::DipoleIndex> element = Topology::changer(*br);
        if (!element) continue;
        const auto history = std::find_if(taps.begin(), taps.end(),
                                          [&](const dyn::TapHistory& h) { return h.line == model.line_of[g]; });
        if (history == taps.end() || history->rows.empty()) continue;
        network::Dipole& d = topo.net().dipole(*element);
        const double pos = history->rows.back()[1];
        const core::Value* step_setting = std::as_const(d).extra().find("tapStepPct");
        // The step is in percent per position and its sign is dropped: position 4 at the default
        // 1.25 gives a ratio of 1.05, position −4 gives 0.95.
        const double step =
            std::abs(step_setting == nullptr ? 1.25 : setting_real(*step_setting, "tapStepPct", d.text()));
        // Tags the element already has are kept, and the two tap values are set beside them.
        const auto& earlier = std::as_const(d).out_tags();
        core::OrderedMap tags = earlier ? *earlier : core::OrderedMap();
        tags.set("tap-pos", core::Value(pos));
        tags.set("tap-ratio", core::Value(1.0 + pos * step / 100.0));
        d.out_tags() = std::move(tags);
    }
}

}  // namespace

std::string solve_dynamics(network::Network& net, const core::XmlTree& root) {
    // The event line names are needed while the model is built, because they decide which parallel
    // circuits get lines of their own.
    RmsModel model = build_rms(net, root, event_line_names(root));
    std::vector<dyn::Event> events = dynamic_events(root, model);
    for (dyn::Event& e : tap_events(net, root, model)) events.push_back(std::move(e));
    for (const auto& dev : model.sim->devices()) {
        const auto* im = dynamic_cast<const dyn::InductionMachine*>(dev.get());
        if (im != nullptr && !im->connected && im->t_start) {
            for (dyn::Event& e : dyn::start_motor(*im, *im->t_start)) events.push_back(std::move(e));
        }
    }
    // Stable, so events at the same instant keep the order they were gathered in: dynamic events,
    // then tap events, then motor starts.
    std::stable_sort(events.begin(), events.end(), [](const dyn::Event& a, const dyn::Event& b) { return a.t < b.t; });
    const RunSettings run = run_settings(root);
    // Read before the list is moved into the run; it is the reference instant for the frequency
    // metrics and the voltage minimum, 0 without events.
    const double t_ev = events.empty() ? 0.0 : events.front().t;

    const dyn::RunResult res = model.sim->run(run.t_end, run.dt, std::move(events), run.every);
    const double fn = model.rn().f();

    std::string out = "<dynamics>\n<t>" + list(res.t) + "</t>\n";
    for (const auto& [t, text] : res.events) {
        out += fmt::format("<event-log t=\"{}\">{}</event-log>\n", fmt_number(t), esc(text));
    }
    const auto& devs = model.sim->devices();
    for (std::size_t k = 0; k < devs.size() && k < res.devices.size(); ++k) {
        const std::vector<double>* f = recorded(res.devices[k], "f");
        if (f == nullptr) continue;
        const dyn::FrequencyMetrics m = dyn::frequency_metrics(res.t, *f, fn, t_ev);
        out += fmt::format("<metrics name=\"{}\" f-nadir=\"{}\" f-zenith=\"{}\" rocof=\"{}\" f-final=\"{}\"/>\n",
                           esc(devs[k]->name()), fmt_number(m.nadir_hz), fmt_number(m.zenith_hz),
                           fmt_number(m.rocof_hz_s), fmt_number(m.f_final_hz));
    }
    const auto rows = static_cast<Eigen::Index>(res.t.size());
    // The minimum covers samples strictly after the first event: with an event at 1 s, the sample
    // at 1 s is skipped. When no sample lies later, as with an event beyond the end of the run,
    // all samples count.
    const bool any_later = std::any_of(res.t.begin(), res.t.end(), [&](double t) { return t > t_ev; });
    double v_min = std::numeric_limits<double>::infinity();
    for (Eigen::Index r = 0; r < rows && r < res.V.rows(); ++r) {
        if (any_later && !(res.t[static_cast<std::size_t>(r)] > t_ev)) continue;
        for (Eigen::Index c = 0; c < res.V.cols(); ++c) v_min = std::min(v_min, res.V(r, c));
    }
    out += "<V-min>" + fmt_number(v_min) + "</V-min>\n</dynamics>\n";

    const double kv = model.topo.kv();
    for (const network::DipoleIndex di : model.topo.bus_dipoles()) {
        network::Dipole& d = net.dipole(di);
        // A column of V is an RMS bus, not a topology node: node 3 is column 2, since the neutral
        // has none.
        const Eigen::Index b = model.ix.at(static_cast<std::size_t>(model.topo.node_of(d).value()));
        std::vector<double> vb(static_cast<std::size_t>(res.V.rows()));
        for (Eigen::Index r = 0; r < res.V.rows(); ++r) vb[static_cast<std::size_t>(r)] = res.V(r, b);
        core::OrderedMap tags;
        tags.set("Vt", series(vb, kv));
        // An element without a device, such as a plain load, gets its voltage only.
        if (const std::optional<std::size_t> k = model.device_of(di); k && *k < res.devices.size()) {
            const dyn::Device& dev = model.sim->device(*k);
            const dyn::DeviceSeries& s = res.devices[*k];
            // Base current in amperes from MVA and kV: 10 MVA at 20 kV gives about 288.7 A.
            const double ib = dev.s_mva() / (std::numbers::sqrt3 * kv) * 1000.0;
            if (const auto* p = recorded(s, "P")) tags.set("Pt", series(*p, dev.s_mva()));
            if (const auto* q = recorded(s, "Q")) tags.set("Qt", series(*q, dev.s_mva()));
            const std::vector<double>* current = recorded(s, "I");
            if (current != nullptr) tags.set("It", series(*current, ib));
            if (const auto* f = recorded(s, "f")) tags.set("ft", series(*f, fn));
            if (const auto* soc = recorded(s, "soc"); soc != nullptr && has_battery(dev)) {
                tags.set("socT", series(*soc));
            }
            if (const auto* efd = recorded(s, "efd")) {
                tags.set("efdT", series(*efd));
                if (const auto* delta = recorded(s, "delta")) {
                    tags.set("deltaT", series(*delta, 180.0 / std::numbers::pi));
                }
            }
            if (const auto* slip = recorded(s, "slip")) {
                tags.set("speedT", series(*slip, 1.0, 1.0, -1.0));
                if (const auto* te = recorded(s, "Te")) tags.set("TeT", series(*te));
                tags.set("im-slip", core::Value(slip->back()));
                tags.set("im-speed", core::Value(1.0 - slip->back()));
                const auto* im = dynamic_cast<const dyn::InductionMachine*>(&dev);
                // A final slip beyond the slip of maximum torque means the motor ended past its
                // torque peak: with the peak at 0.15, ending at 0.4 can warn and 0.1 cannot.
                if (im != nullptr && im->t0 > 0.0 && slip->back() > im->c.s_tmax()) {
                    net.addWarning(fmt::format(
                        "moteur {} : décroché en fin de simulation (glissement {:.3f} > {:.3f}, glissement du couple "
                        "maximal)",
                        dev.name(), slip->back(), im->c.s_tmax()));
                }
            }
            // Only the magnitude is stored, with a zero imaginary part.
            if (current != nullptr) d.setI(std::complex<double>(current->back() * ib, 0.0));
        }
        // U is in volts while Vt is in kV: a final 0.95 on a 20 kV base stores 19000.
        if (!vb.empty()) d.setU(std::complex<double>(vb.back() * kv * 1000.0, 0.0));
        d.out_tags() = std::move(tags);
    }
    // Must follow the loop above, which replaces whole tag maps: an element handled by both would
    // otherwise lose its tap tags.
    write_tap_results(model, res.taps);
    return out;
}

}  // namespace tarvolt::bridge
