/*
 * Times the protected switches of a network against one computed short circuit and ranks those
 * that operate. `evaluate` builds the devices, has their settings checked, then calls device_entry
 * for each; that fills in the switch currents and hands over to the function of the device's kind,
 * which writes time, label and measured values into the same entry. A FaultView carries the fault
 * data together with lookup tables that are built by the first device needing them and reused by
 * later ones. Entries with a finite time are then compared with the fastest one, and the plotting
 * curves are gathered last.
 */
#include "protection/evaluation.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>

#include <fmt/format.h>

#include "network/dipole.hpp"
#include "network/network.hpp"
#include "protection/distance.hpp"
#include "protection/settings_check.hpp"
#include "protection/transformer_differential.hpp"

namespace tarvolt::protection {
namespace {

// The sections of every line, built once per evaluation: elements carrying lineId, with the start of their
// span along the line (fraction of its length).
class LineIndex {
public:
    // Sections are recorded as positions in networkComponents(), so the index holds only while the
    // element table keeps its order.
    explicit LineIndex(const network::Network& net) {
        const auto elements = net.networkComponents();
        for (std::size_t k = 0; k < elements.size(); ++k) {
            const core::OrderedMap& ex = elements[k].extra();
            const core::Value* id = ex.find("lineId");
            if (id == nullptr) continue;
            const core::Value* span = ex.find("lineSpan");
            std::optional<std::pair<double, double>> ab;
            if (span == nullptr) {
                ab = std::pair{0.0, 1.0};
            } else {
                ab = span->isText() ? leading_pair(span->asText()) : leading_pair(core::valueText(*span));
            }
            // A start that is no number cannot be ordered along the line: it reads as a whole-line span.
            const double a = ab && !std::isnan(ab->first) ? ab->first : 0.0;
            // Only the start of the span is kept, since `ends` orders sections by start alone. A
            // span that cannot be read starts at 0, like a missing one.
            const Section section{.a = a, .element = k};
            // A text line name is looked up in place: one copy per line, not per section.
            if (id->isText()) {
                const auto it = lines_.find(std::string_view(id->asText()));
                if (it != lines_.end()) {
                    it->second.push_back(section);
                } else {
                    lines_.emplace(id->asText(), std::vector<Section>{section});
                }
            } else {
                // An id that is not text is filed under its valueText, the conversion that
                // line_relay also applies to diffLine before it looks the line up.
                lines_[core::valueText(*id)].push_back(section);
            }
        }
    }

    // The element positions of the line's first and last sections in order of start, equal starts in table
    // order; nothing for a line without sections.
    [[nodiscard]] std::optional<std::pair<std::size_t, std::size_t>> ends(const std::string& name) const {
        const auto it = lines_.find(name);
        if (it == lines_.end()) return std::nullopt;
        // The list holds at least one section, because a key enters the map together with its
        // first section; index 0 therefore exists.
        const std::vector<Section>& list = it->second;
        std::size_t first = 0;
        std::size_t last = 0;
        for (std::size_t k = 1; k < list.size(); ++k) {
            // The strict test here and the inclusive one for `last` settle equal starts in table
            // order. Starts 0, 0.5, 0.5 give positions 0 and 2, and two sections both starting at
            // 0 give 0 and 1 rather than the same one twice. A single section is returned as both
            // ends.
            if (list[k].a < list[first].a) first = k;
            if (list[k].a >= list[last].a) last = k;
        }
        return std::pair{list[first].element, list[last].element};
    }

private:
    struct Section {
        double a = 0.0;
        std::size_t element = 0;
    };
    // The is_transparent tag, together with std::equal_to<>, lets `find` take a string_view
    // without building a std::string. Views and strings must hash alike for this, hence the one
    // overload for both.
    struct TextHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
    };
    std::unordered_map<std::string, std::vector<Section>, TextHash, std::equal_to<>> lines_;
};

// `missing` is returned only when the key is absent; a key that is present gives its own text,
// even if that is empty.
std::string setting_text(const core::OrderedMap& ex, std::string_view key, std::string_view missing) {
    const core::Value* v = ex.find(key);
    return v == nullptr ? std::string(missing) : core::valueText(*v);
}

double largest_magnitude(const Phasors& x) {
    return std::max(std::max(std::abs(x[0]), std::abs(x[1])), std::abs(x[2]));
}

// Everything one device's function needs of the fault and the network, built once per evaluation.
struct FaultView {
    // The view owns little more than seqI. Its references point at the arguments and locals of
    // `evaluate`, so it must not be kept beyond that call.
    const network::Network& net;
    const shortcircuit::ScResult& sc;
    const shortcircuit::ElementRecords& per_dipole;
    std::array<Complex, 3> seqI;
    // Built on the first device that needs them, once per evaluation.
    std::optional<NodeMap>& nodes;
    // Being a reference to an optional, it can be filled by a function that receives the view as
    // const.
    std::optional<LineIndex>& lines;
    std::optional<TransformerIndex>& transformers;

    // The unit potential of a port in sequence s (ohm); 0 for a port the sequence network does not hold.
    [[nodiscard]] Complex unit_potential(int s, std::int64_t portId) const {
        const auto& map = sc.port_v[static_cast<std::size_t>(s)];
        const auto it = map.find(portId);
        return it == map.end() ? Complex{} : it->second;
    }
};

// Rebuilds the voltages at portIn from the sequence network, converts them to phase values and
// lets distance_time compare the loop impedance with the zones.
void distance_relay(const Device& dev, const shortcircuit::ElementRecord& res, const FaultView& view, DeviceEntry& r) {
    const std::int64_t pid = dev.d->portIn().Id();
    Phasors U;
    for (int k = 0; k < 3; ++k) {
        // Only the positive sequence has a source voltage. Sequences 0 and 2 start from zero and
        // hold just the drop caused by the fault current.
        const Complex Ek = k == 1 ? shortcircuit::prefault_potential(view.sc, pid) : Complex{};
        U[static_cast<std::size_t>(k)] = Ek - view.seqI[static_cast<std::size_t>(k)] * view.unit_potential(k, pid);
    }
    const DistanceTrip trip = distance_time(dev, view.sc.type, phase(U), res.I);
    // Taken over unchanged, as distance_time has already added the breaker time; the other relay
    // functions here add dev.brk themselves.
    r.t = trip.t;
    r.info = trip.info;
    // Without dZ1 or without loop current there is no finite impedance to report. Time and label
    // are already stored at this point.
    if (!trip.z || !std::isfinite(std::abs(*trip.z))) return;
    r.Z = *trip.z;
    const double vtPrim = f(*dev.ex, "vtPrim");
    if (dev.ct && vtPrim > 0) {
        double vtSec = f(*dev.ex, "vtSec", 100.0);
        // A zero would make the voltage ratio infinite and turn every secondary impedance into 0.
        if (vtSec == 0) vtSec = 100.0;
        // Secondary ohms: the current transformer's ratio over the voltage transformer's (vtPrim in kV).
        const double kz = (dev.ipn / dev.isn) / (vtPrim * 1000.0 / vtSec);
        // With a 400/1 A current transformer and a 20 kV/100 V voltage transformer, kz = 400 / 200
        // = 2, so 3 ohm primary reads as 6 ohm secondary.
        r.Zsec = *trip.z * kz;
    }
}

// Percentage differential function with a two-slope threshold. When the transformer is not found
// it leaves a warning and the entry keeps its infinite time.
void transformer_relay(const Device& dev, const FaultView& view, DeviceEntry& r, std::vector<std::string>& warn) {
    const core::OrderedMap& ex = *dev.ex;
    if (!view.transformers) view.transformers.emplace(view.net);
    if (!view.nodes) view.nodes.emplace(view.net);
    const auto measure =
        trafo_diff(dev, view.net, view.per_dipole, view.sc.fault_port, *view.nodes, *view.transformers);
    if (!measure) {
        warn.push_back(fmt::format("protection différentielle {} : transformateur {} introuvable", dev.name,
                                   setting_text(ex, "diffTrafo", "None")));
        return;
    }
    const double k1 = f(ex, "diffK1", 25.0) / 100.0;
    const double k2 = f(ex, "diffK2", 50.0) / 100.0;
    // Below this bias only the first slope counts. The very high default keeps the second slope
    // out of play unless diffIb is set.
    const double ib = f(ex, "diffIb", 1000000000.0);
    const double ibias = measure->Ibias;
    // With diffId = 100 A, slopes of 25 % and 50 % and diffIb = 1000 A, a bias of 3000 A gives 250
    // + 1000 = 1250 A. A bias of 200 A gives only 50 A, so the floor of 100 A applies.
    const double thr = std::max(f(ex, "diffId", 100.0), k1 * std::min(ibias, ib) + k2 * std::max(0.0, ibias - ib));
    r.Idiff = measure->Idiff;
    r.bias = DiffBias{.Ibias = ibias, .Ithr = thr, .internal = measure->internal};
    // The unrestrained stage ignores the bias; the zone verdict takes no part in the decision.
    const double iu = f(ex, "diffIu", 0.0);
    if (measure->Idiff > thr || (iu > 0 && measure->Idiff > iu)) {
        r.t = f(ex, "diffT", 0.03) + dev.brk;
        r.info = "87T";
    }
}

// Operates on the zero-sequence power at portIn, projected on the characteristic angle, and
// requires enough zero-sequence voltage and current as well.
void directional_earth_relay(const Device& dev, const shortcircuit::ElementRecord& res, const FaultView& view,
                             DeviceEntry& r) {
    const core::OrderedMap& ex = *dev.ex;
    const std::int64_t pid = dev.d->portIn().Id();
    // No source acts in the zero sequence, so the voltage is the drop alone.
    const Complex U0 = -view.seqI[0] * view.unit_potential(0, pid);
    const Complex i0c = res.Iseq[0];
    const Complex s0 = -3.0 * U0 * std::conj(i0c);  // VA, zero-sequence power seen by the relay
    const double phi = f(ex, "dirAngle", 0.0) * (std::numbers::pi / 180.0);
    // The rotation by −phi gives P0·cos(phi) + Q0·sin(phi): dirAngle = 0 measures the active
    // power, 90 the reactive power.
    const double pdir = (s0 * Complex(std::cos(-phi), std::sin(-phi))).real();
    // The phase voltage at the relay before the fault.
    const double E = std::abs(shortcircuit::prefault_potential(view.sc, pid));
    // The guard avoids a division by zero at a port without prefault voltage; the reading is then
    // 0 %.
    const double vpct = E > 0 ? std::abs(U0) / E * 100.0 : 0.0;
    // Stored before the decision, so the reading is also present for a relay that does not
    // operate.
    r.zeroSequence =
        ZeroSequenceReading{.V0 = vpct, .P0 = s0.real() / 1000.0, .Q0 = s0.imag() / 1000.0, .I0c = 3 * std::abs(i0c)};
    // All three conditions must hold. The voltage and current limits are met by an equal value,
    // whereas the power must exceed dirPs, which is in kW while pdir is in VA.
    if (vpct >= f(ex, "dirV0", 10.0) && pdir / 1000.0 > f(ex, "dirPs", 1.0) &&
        3 * std::abs(i0c) >= f(ex, "dirIs", 0.0)) {
        r.t = f(ex, "dirT", 0.5) + dev.brk;
        r.info = std::abs(phi) > 1e-06 ? "67N" : "32N";
    }
}

// Compares the currents of the line's first and last sections phase by phase, with a threshold
// that rises with the through current.
void line_relay(const Device& dev, const FaultView& view, DeviceEntry& r, std::vector<std::string>& warn) {
    const core::OrderedMap& ex = *dev.ex;
    const std::string name = setting_text(ex, "diffLine", "");
    if (!view.lines) view.lines.emplace(view.net);
    const auto ends = view.lines->ends(name);
    if (!ends) {
        warn.push_back(fmt::format("protection différentielle {} : ligne {} introuvable", dev.name, name));
        return;
    }
    const auto elements = view.net.networkComponents();
    const shortcircuit::ElementRecord* rin = view.per_dipole.find(elements[ends->first]);
    const shortcircuit::ElementRecord* rout = view.per_dipole.find(elements[ends->second]);
    // An end without a record cannot be compared; the device then stays at infinite time and gives
    // no warning.
    if (rin == nullptr || rout == nullptr) return;
    // The two largest may come from different phases.
    double idiff = 0.0;
    double ibias = 0.0;
    for (std::size_t k = 0; k < 3; ++k) {
        // The difference is taken between phasors, not magnitudes. With 1000 A at both ends, equal
        // phasors give 0 and opposite ones 2000 A, while the bias is 1000 A in both cases.
        const double d = std::abs(rin->I[k] - rout->I[k]);
        const double b = (std::abs(rin->I[k]) + std::abs(rout->I[k])) / 2;
        idiff = k == 0 ? d : std::max(idiff, d);
        ibias = k == 0 ? b : std::max(ibias, b);
    }
    r.Idiff = idiff;
    // With the defaults, a bias of 500 A would give 150 A and the floor of 200 A applies; a bias
    // of 1000 A gives 300 A.
    const double thr = std::max(f(ex, "diffIs", 200.0), f(ex, "diffK", 30.0) / 100.0 * ibias);
    if (idiff > thr) {
        r.t = f(ex, "diffT", 0.03) + dev.brk;
        r.info = "87L";
    }
}

// Builds one device's entry. The time starts at INF and is replaced only by the function of the
// device's kind, so whatever leaves early counts as not operating.
DeviceEntry device_entry(const Device& dev, const FaultView& view, std::vector<std::string>& warn) {
    DeviceEntry r;
    r.name = dev.name;
    r.kind = dev.kind;
    const shortcircuit::ElementRecord* res = view.per_dipole.find(*dev.d);
    if (res == nullptr) return r;
    const double imax = largest_magnitude(res->I);
    // The magnitude of the phasor sum, not the sum of magnitudes: balanced phase currents cancel
    // to 0.
    const double i0 = std::abs(res->I[0] + res->I[1] + res->I[2]);
    r.I = imax;
    r.I0 = i0;
    if (dev.ct) {
        r.ct = CtReading{.Isec = dev.seen(imax) * dev.isn / dev.ipn, .alf = dev.alf};
        // The test reads the primary current, not the limited one; the tolerance keeps a current equal to
        // the saturation current from counting as above it after round-off.
        if (imax > dev.isat * 1.000000001) {
            r.sat = true;
            warn.push_back(
                fmt::format("TC de {} saturé : {:.0f} A > ALF' × Ipn = {:.1f} × {:.0f} A = {:.0f} A (erreur "
                            "hors classe ; courant vu limité, déclenchement retardé)",
                            dev.name, imax, dev.alf, dev.ipn, dev.isat));
        }
    }
    switch (dev.type) {
    case DeviceKind::Oc:
    case DeviceKind::Lsi:
    case DeviceKind::Fuse: {
        // These kinds work on the current limited by transformer saturation, and time_for already
        // includes the breaker. The distance, earth-fault and line functions use the recorded
        // phasors without that limit.
        const Timing timing = dev.time_for(dev.seen(imax), dev.seen(i0));
        r.t = timing.t;
        r.info = timing.why;
        break;
    }
    case DeviceKind::Distance:
        distance_relay(dev, *res, view, r);
        break;
    case DeviceKind::Tdiff:
        transformer_relay(dev, view, r, warn);
        break;
    case DeviceKind::Dir0:
        directional_earth_relay(dev, *res, view, r);
        break;
    case DeviceKind::Diff:
        line_relay(dev, view, r, warn);
        break;
    // Such a switch is still listed with its currents but cannot operate.
    case DeviceKind::Other:
        break;
    }
    return r;
}

}  // namespace

std::optional<ProtectionResult> evaluate(const network::Network& net, const shortcircuit::ScResult& sc,
                                         const shortcircuit::ElementRecords& per_dipole, double margin) {
    std::vector<Device> devices;
    for (const network::Dipole& d : net.networkComponents()) {
        if (is_protected_switch(d)) devices.emplace_back(d);
    }
    if (devices.empty()) return std::nullopt;
    for (const Device& dev : devices) check_device_settings(dev);

    // Declared ahead of the view, which refers to them, and left empty until a device asks for
    // them.
    std::optional<LineIndex> lines;
    std::optional<NodeMap> nodeMap;
    std::optional<TransformerIndex> transformers;
    const FaultView view{.net = net,
                         .sc = sc,
                         .per_dipole = per_dipole,
                         .seqI = {sc.I0, sc.I1, sc.I2},
                         .nodes = nodeMap,
                         .lines = lines,
                         .transformers = transformers};

    ProtectionResult result;
    result.margin = margin;
    result.devices.reserve(devices.size());
    for (const Device& dev : devices) result.devices.push_back(device_entry(dev, view, result.warnings));

    // Ties keep device order, so the earlier device of two equal times clears first.
    std::vector<std::size_t> tripping;
    // Positions are sorted instead of entries, so that result.devices stays in network order.
    // Devices with infinite time are left out.
    for (std::size_t k = 0; k < result.devices.size(); ++k) {
        if (std::isfinite(result.devices[k].t)) tripping.push_back(k);
    }
    std::stable_sort(tripping.begin(), tripping.end(),
                     [&](std::size_t a, std::size_t b) { return result.devices[a].t < result.devices[b].t; });
    if (tripping.empty()) {
        result.warnings.emplace_back("protections : aucun organe ne déclenche pour ce défaut (défaut non éliminé)");
    } else {
        const DeviceEntry& first = result.devices[tripping.front()];
        result.first = first.name;
        result.t_first = first.t;
        // Each device is compared with the first one only; the 1e-9 keeps an exact margin from warning.
        for (std::size_t k = 1; k < tripping.size(); ++k) {
            const DeviceEntry& r = result.devices[tripping[k]];
            // With a margin of 0.3 s and the first device at 0.10 s, one at 0.35 s is reported and
            // one at 0.40 s is not, whatever the round-off of the subtraction.
            if (r.t - first.t < margin - 1e-09) {
                result.warnings.push_back(
                    fmt::format("sélectivité : {} déclenche à {:.3f} s, moins de {:.2f} s après {} "
                                "({:.3f} s)",
                                r.name, r.t, margin, first.name, first.t));
            }
        }
    }

    std::unordered_map<std::string, std::size_t> curveOf;
    curveOf.reserve(devices.size());
    result.curves.reserve(devices.size());
    for (const Device& dev : devices) {
        // The current size is the position that a new curve is about to take. For a name already
        // present, try_emplace ignores it and returns the stored position.
        auto [it, added] = curveOf.try_emplace(dev.name, result.curves.size());
        if (added) {
            result.curves.push_back({.name = dev.name, .points = dev.curve()});
        } else {
            result.curves[it->second].points = dev.curve();
        }
    }
    return result;
}

}  // namespace tarvolt::protection
