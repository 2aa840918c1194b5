/*
 * Turns a device's earthing settings into a neutral impedance and, after a fault, reports the
 * neutral current and zero-sequence voltage of each device. neutral_impedance takes the
 * capacitance from its caller; evaluate chooses it per device, then combines the impedance with
 * the fault results and writes tags into the elements. The ScResult must belong to the same
 * network, because zones are matched by element position and voltages by port Id.
 */
#include "shortcircuit/earthing.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

#include <fmt/format.h>

#include "core/number_text.hpp"
#include "network/dipole.hpp"
#include "network/network.hpp"
#include "shortcircuit/fault_formulas.hpp"

namespace tarvolt::shortcircuit {
namespace {

using Complex = std::complex<double>;

// A device without a name is reported by its Id, as MT7 for Id 7.
std::string deviceName(const network::Dipole& d) {
    const core::Value& name = d.name();
    if (name.isNone() || (name.isText() && name.asText().empty())) return fmt::format("MT{}", d.Id());
    return core::valueText(name);
}

}  // namespace

// Zero and negative numbers are returned as they stand; callers that read 0 as "not given" test
// the sign themselves.
double earth_setting(const network::Dipole& d, std::string_view key, double fallback) {
    const core::Value* v = d.extra().find(key);
    if (v == nullptr || v->isNone()) return fallback;
    if (v->isText()) {
        if (v->asText().empty()) return fallback;
        return core::parseReal(v->asText()).value_or(fallback);
    }
    return v->real().value_or(fallback);
}

std::string earth_mode(const network::Dipole& d) {
    const core::Value* v = d.extra().find("earthMode");
    return unicode_lower(v == nullptr ? std::string("solid") : core::valueText(*v));
}

bool is_earthing(const network::Dipole& d) {
    if (d.type().value_or("") != "PQbus") return false;
    const core::Value* v = d.extra().find("derType");
    return v != nullptr && unicode_lower(core::valueText(*v)) == "earthing";
}

// An in port with no node number is treated like one on node 0, so the out port is chosen without
// checking its node.
network::PortIndex measuring_port(const network::Dipole& d) {
    const std::optional<int> node = d.portIn().numNode();
    return node && *node != 0 ? d.portInIndex() : d.portOutIndex();
}

std::vector<CapacitanceToEarth> capacitances_to_earth(const network::Network& net) {
    std::vector<CapacitanceToEarth> out;
    for (const network::Dipole& d : net.networkComponents()) {
        if (d.kind() != network::ElementKind::Capacitor || d.type().value_or("") != "Capacitor") continue;
        const bool a = d.portIn().numNode() == 0;
        const bool b = d.portOut().numNode() == 0;
        // Equal flags mean both ends on earth or neither, so nothing counts towards earth. A port
        // without a node number compares unequal to 0 and counts as off earth.
        if (a == b) continue;
        const network::PortIndex bus = a ? d.portOutIndex() : d.portInIndex();
        const core::Value* c0 = d.extra().find("C0");
        if (c0 == nullptr || c0->isNone()) {
            out.push_back({bus, d.storedC().value_or(0.0)});
            continue;
        }
        const std::optional<double> x = c0->isText() ? core::parseReal(c0->asText()) : c0->real();
        if (x) out.push_back({bus, *x});
    }
    return out;
}

double total_c0(const network::Network& net) {
    double sum = 0.0;
    for (const CapacitanceToEarth& c : capacitances_to_earth(net)) sum += c.C0;
    return sum;
}

// Mode, c0 and ic are filled in for every mode. An unset Zn means either an isolated neutral or an
// impossible coil; only info.error tells the two apart.
NeutralImpedance neutral_impedance(const network::Dipole& d, const network::Network& net, double c0, double f) {
    NeutralImpedance out;
    EarthInfo& info = out.info;
    info.mode = earth_mode(d);
    const double Un = net.Ubase() * 1000.0;
    const double w = 2 * std::numbers::pi * f;
    info.c0 = c0;
    // Three phases of w·c0 at phase voltage: 1 µF at 20 kV and 50 Hz gives about 10.9 A.
    info.ic = 3 * w * c0 * Un / std::sqrt(3.0);
    const std::string& mode = info.mode;
    if (mode == "isolated") return out;
    if (mode == "resistance") {
        const double Ilim = earth_setting(d, "earthIlim", 0.0);
        // A positive current limit takes precedence over earthR: 300 A at 20 kV gives 20000 / (√3
        // · 300), about 38.5 ohm.
        const double R = Ilim > 0 && Un > 0 ? Un / (std::sqrt(3.0) * Ilim) : earth_setting(d, "earthR", 20.0);
        out.Zn = Complex(R, 0.0);
        return out;
    }
    if (mode == "reactance") {
        out.Zn = Complex(0.0, earth_setting(d, "earthX", 10.0));
        return out;
    }
    if (mode == "petersen") {
        double L = earth_setting(d, "earthL", 0.0);
        const double v = earth_setting(d, "earthDetune", 5.0) / 100.0;
        if (L <= 0) {
            if (c0 <= 0) {
                // c0 is the device's own zone's: where the network holds capacitance, it lies beyond that zone.
                info.error = total_c0(net) > 0
                                 ? "bobine de Petersen à accord automatique sans capacité homopolaire dans sa zone "
                                   "homopolaire"
                                 : "bobine de Petersen à accord automatique sans capacité homopolaire dans le réseau";
                return out;
            }
            // A detuning of -100 % or less asks for an infinite or negative coil: no coil can be tuned so.
            if (!(1 + v > 0)) {
                info.error = "bobine de Petersen : désaccord earthDetune ≤ -100 % impossible";
                return out;
            }
            // Positive detuning makes the coil smaller and its current larger than ic. With 1 µF,
            // 50 Hz and 5 %, L is about 3.22 H; at 20 kV it draws about 11.4 A against an ic of
            // 10.9 A.
            L = 1.0 / (3 * w * w * c0 * (1 + v));
        }
        const Complex ZL(0.0, w * L);
        info.L = L;
        const double IL = Un != 0 ? (Un / std::sqrt(3.0)) / std::abs(ZL) : 0.0;
        info.IL = IL;
        // Worked out from the coil actually used, so a given earthL reports its real detuning, not
        // the earthDetune setting.
        info.detune = info.ic > 0 ? (IL - info.ic) / info.ic : std::numeric_limits<double>::quiet_NaN();
        // earthRp is the resistor's current in percent of ic. At 3 % of 10.9 A and 20 kV, Rp is
        // about 35.4 kΩ. Without a positive share or ic the division below has no finite result,
        // and the coil stands alone.
        const double p = earth_setting(d, "earthRp", 3.0) / 100.0;
        if (p > 0 && info.ic > 0) {
            const double Rp = (Un / std::sqrt(3.0)) / (p * info.ic);
            info.Rp = Rp;
            // A coil of infinite inductance is open, which leaves the resistor alone; the product over the sum
            // would be ∞/∞ there.
            out.Zn = std::isinf(L) ? Complex(Rp, 0.0) : ZL * Rp / (ZL + Rp);
        } else {
            out.Zn = ZL;
        }
        return out;
    }
    // Solid earthing and unknown words get 1 mΩ, since leaving Zn unset would mean no earthing.
    out.Zn = Complex(0.001, 0.0);
    return out;
}

std::optional<EarthingResult> evaluate(network::Network& net, const ScResult& sc, const ElementRecords& per_dipole,
                                       double f) {
    bool any = false;
    for (const network::Dipole& d : net.networkComponents()) any = any || is_earthing(d);
    if (!any) return std::nullopt;
    EarthingResult result;
    const double total = total_c0(net);
    const auto elements = net.networkComponents();
    // Walks by index because earth_c0 is keyed by element position.
    for (std::size_t k = 0; k < elements.size(); ++k) {
        network::Dipole& d = elements[k];
        if (!is_earthing(d)) continue;
        const auto zone =
            std::find_if(sc.earth_c0.begin(), sc.earth_c0.end(), [k](const auto& e) { return e.first == k; });
        const double c0 = zone == sc.earth_c0.end() ? total : zone->second;
        NeutralImpedance zn = neutral_impedance(d, net, c0, f);
        const network::Port& port = net.port(measuring_port(d));
        const auto found = sc.port_v[0].find(port.Id());
        // The stored value is scaled by the fault's I0, so it acts as a voltage per ampere of
        // zero-sequence current. A port without an entry counts as 0 V.
        const Complex V0 = found == sc.port_v[0].end() ? Complex{} : -sc.I0 * found->second;
        double In = 0.0;
        if (const ElementRecord* record = per_dipole.find(d)) {
            // Added as phasors before taking the magnitude, so balanced currents cancel while
            // three equal ones of 10 A in phase give 30 A. Without a record In stays 0.
            In = std::abs(record->I[0] + record->I[1] + record->I[2]);
        }
        EarthDeviceRecord device{.info = zn.info, .name = deviceName(d), .v0 = std::abs(V0), .In = In, .zn = zn.Zn};
        core::OrderedMap& tags = d.out_tags();
        // Units differ from the device record: the tag for v0 is in kV where the record has V, and
        // the detuning tag is in percent where the record has a fraction.
        tags.set("earth-in", core::Value(In));
        tags.set("earth-v0", core::Value(std::abs(V0) / 1000.0));
        tags.set("earth-ic", core::Value(zn.info.ic));
        // L and detune are set together in neutral_impedance, so testing L is enough to read both;
        // detune may still be NaN.
        if (zn.info.L) {
            tags.set("earth-l", core::Value(*zn.info.L));
            tags.set("earth-detune", core::Value(100 * *zn.info.detune));
        }
        result.devices.push_back(std::move(device));
    }
    return result;
}

}  // namespace tarvolt::shortcircuit
