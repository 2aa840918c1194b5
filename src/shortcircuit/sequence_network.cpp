#include "shortcircuit/sequence_network.hpp"

#include <cmath>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "core/errors.hpp"
#include "network/dipole.hpp"
#include "network/network.hpp"
#include "shortcircuit/earthing.hpp"
#include "shortcircuit/element_tests.hpp"
#include "shortcircuit/fault_formulas.hpp"
#include "shortcircuit/machine_models.hpp"

namespace tarvolt::shortcircuit {
namespace {

using network::Dipole;
using network::Network;

double frequencyOr50(const Network& net) {
    const double f = net.f().real().value_or(0.0);
    return f == 0.0 ? 50.0 : f;
}

// A machine model that refuses its settings leaves the machine open, with its own message as warning.
template <typename Impedance>
void machineImpedance(Dipole& d, const network::WarningSink& warn, Impedance impedance) {
    try {
        const auto [R, X] = impedance();
        set_impedance(d, R, X);
    } catch (const core::ValueError& e) {
        warn(e.what());
        open_element(d);
    }
}

void generatorRule(Dipole& d, const Network& net, int seq, const network::WarningSink& warn,
                   const SequenceSettings& settings) {
    const double kg = generator_kg(d, net, settings, seq == 1 ? &warn : nullptr);
    if (kg != 1.0) {
        constexpr std::string_view pairs[3][2] = {{"Rd", "Xd"}, {"Ri", "Xi"}, {"R0", "X0"}};
        for (const auto& pair : pairs) {
            if (!has(d, {pair[0], pair[1]})) continue;
            const double r = num(d, pair[0]) * kg;
            const double x = num(d, pair[1]) * kg;
            d.extra().set(pair[0], core::Value(r));
            d.extra().set(pair[1], core::Value(x));
        }
    }
    if (seq == 1) {
        const double R = num(d, "Rd");
        const double X = num(d, "Xd");
        if (R == 0.0 && X == 0.0) warn(fmt::format("générateur {} : Rd = Xd = 0 (source idéale)", d.text()));
        set_impedance(d, R, X);
    } else if (seq == 2) {
        const double Ri = num(d, "Ri");
        const double Xi = num(d, "Xi");
        if (Ri != 0.0 || Xi != 0.0) {
            set_impedance(d, Ri, Xi);
        } else {
            set_impedance(d, num(d, "Rd"), num(d, "Xd"));
        }
    } else {
        const core::Value* isolated = std::as_const(d).extra().find("isolatedNeutral");
        const bool isolatedTrue = isolated != nullptr && isolated->isBool() && isolated->asBool();
        if (isolatedTrue || !has(d, {"R0", "X0"})) {
            open_element(d);
        } else {
            set_impedance(d, num(d, "R0"), num(d, "X0"));
        }
    }
}

void seriesRule(Network& net, Dipole& d, int seq, network::PortIndex neutral, bool shunt,
                std::vector<std::string>* missing0) {
    if (seq == 2 && std::as_const(d).extra().contains("phaseShift")) turn_phase_shift(d);
    if (seq == 0 && std::as_const(d).extra().contains("phaseShift")) d.extra().set("phaseShift", core::Value(0.0));
    if (seq == 1) return;
    if (seq == 2) {
        if (has(d, {"Ri", "Xi"})) set_impedance(d, num(d, "Ri"), num(d, "Xi"));
        return;
    }
    const core::Value* zeroSequence = std::as_const(d).extra().find("zeroSequence");
    const std::string mode = zeroSequence == nullptr ? std::string("same") : core::valueText(*zeroSequence);
    if (mode == "open") {
        open_element(d);
        return;
    }
    if (d.storedC() && std::as_const(d).extra().contains("C0")) {
        d.writeC(num(d, "C0"));
    } else if (has(d, {"R0", "X0"})) {
        set_impedance(d, num(d, "R0"), num(d, "X0"));
    } else if (!shunt && zeroSequence == nullptr && !network::is_inf(d.Z()) && d.type().value_or("") != "Switch") {
        if (missing0 != nullptr) missing0->push_back(d.text());
    }
    if (mode == "groundIn" || mode == "groundOut") {
        const network::PortIndex far = mode == "groundIn" ? d.portOutIndex() : d.portInIndex();
        net.detach(far);
        net.connect(far, neutral);
    }
}

}  // namespace

void set_impedance(Dipole& d, double R, double X) {
    d.writeR(R);
    d.writeXs(X);
    d.writeL(0.0);
    d.writeC(std::nullopt);
}

void open_element(Dipole& d) {
    d.writeR(network::INF);
    d.writeXs(0.0);
    d.writeL(0.0);
    d.writeC(std::nullopt);
}

NegativeSequence negative_sequence_of(const Network& net) {
    bool shifts = false;
    for (const Dipole& d : net.networkComponents()) {
        if (has(d, {"Ri", "Xi"}) || is_machine(d) || is_dfig(d)) return NegativeSequence::Own;
        shifts = shifts || d.extra().contains("phaseShift");
    }
    return shifts ? NegativeSequence::PhaseShiftsTurned : NegativeSequence::SameAsPositive;
}

void turn_phase_shift(Dipole& d) { d.extra().set("phaseShift", core::Value(-num(d, "phaseShift"))); }

bool is_shunt(const Dipole& d) { return (d.portIn().numNode() == 0) != (d.portOut().numNode() == 0); }

double generator_kg(const Dipole& d, const Network& net, const SequenceSettings& settings,
                    const network::WarningSink* warn) {
    if (!truthy(d, "scKG")) return 1.0;
    const double SrG = num(d, "Sn");
    const double cosPhi = num(d, "cosPhiN", 0.8);
    const double Un = net.Ubase();
    const double ur = num(d, "Ur");
    const double UrG = ur != 0.0 ? ur : Un;
    const double cmax = settings.scCmax != 0.0 ? settings.scCmax : 1.1;
    if (SrG <= 0 || UrG <= 0 || !(cosPhi > 0 && cosPhi <= 1)) {
        if (warn != nullptr) {
            (*warn)(fmt::format("générateur {} : facteur KG non appliqué (Sn ou cos φ nominal manquant)", d.text()));
        }
        return 1.0;
    }
    const double xd = num(d, "Xd") * SrG / (UrG * UrG);
    const double sinPhi = std::sqrt(1 - cosPhi * cosPhi);
    const double kg = (Un / UrG) * cmax / (1 + xd * sinPhi);
    if (warn != nullptr) {
        (*warn)(fmt::format("générateur {} : x''d = {:.3f} pu, facteur de correction KG = {:.4f} (CEI 60909)", d.text(),
                            xd, kg));
    }
    return kg;
}

void prepare_sequence(Network& net, int seq, network::PortIndex neutral, const network::WarningSink& warn,
                      std::vector<std::string>* missing0, const SequenceSettings& settings,
                      std::vector<network::DipoleIndex>* shifted) {
    const std::size_t count = net.size();
    // Taken before any edit, so that no element's treatment depends on the edits made before it.
    std::vector<char> shunt(count);
    for (std::size_t k = 0; k < count; ++k) shunt[k] = is_shunt(net.networkComponents()[k]) ? 1 : 0;
    const double c0Total = seq == 0 ? total_c0(net) : 0.0;

    for (std::size_t k = 0; k < count; ++k) {
        Dipole& d = net.networkComponents()[k];
        const std::string type = d.type().value_or("");
        const bool generator = is_generator_type(type);
        if (is_earthing(d)) {
            if (seq != 0) {
                open_element(d);
                continue;
            }
            const NeutralImpedance zn = neutral_impedance(d, net, c0Total, frequencyOr50(net));
            if (zn.Zn) {
                set_impedance(d, 3 * zn.Zn->real(), 3 * zn.Zn->imag());
            } else {
                open_element(d);
            }
            if (zn.info.error && !zn.info.error->empty()) warn(fmt::format("{} : {}", d.text(), *zn.info.error));
        } else if (generator && var_kind(d) == "svc") {
            open_element(d);
        } else if (generator && is_current_source(d)) {
            open_element(d);
        } else if (generator && is_dfig(d)) {
            if (seq == 0) {
                open_element(d);
            } else {
                machineImpedance(d, warn, [&] { return dfig_sc_impedance(d, net.Ubase()); });
            }
        } else if (generator) {
            generatorRule(d, net, seq, warn, settings);
        } else if (is_machine(d)) {
            if (seq == 0 || settings.scMin) {
                open_element(d);
            } else {
                machineImpedance(d, warn, [&] { return machine_sc_impedance(d, net.Ubase()); });
            }
        } else if (type == "PQbus") {
            open_element(d);
        } else if (d.isVoltageSource()) {
            d.writeE(0.0);
        } else if (d.isCurrentSource()) {
            d.writeJ(0.0);
        } else if (shunt[k] && !truthy(d, "scKeep") && !(seq == 0 && d.storedC())) {
            open_element(d);
        } else {
            if (shifted != nullptr && std::as_const(d).extra().contains("phaseShift")) shifted->push_back(d.index());
            seriesRule(net, d, seq, neutral, shunt[k] != 0, missing0);
        }
    }
}

}  // namespace tarvolt::shortcircuit
