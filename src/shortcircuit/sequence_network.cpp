/*
 * Turns a network, in place, into the passive one of a single sequence (0 zero, 1 positive, 2
 * negative): each element gets a role, and the role decides whether it is opened, given another
 * impedance or stripped of its source. Ordinary elements are prepared first and neutral-earthing
 * devices last, since a device's impedance may depend on the capacitance of its zone, found by a
 * union-find over the ports. The tests for shunts read node numbers as built, so they must run
 * before a solve renumbers the ports. An optional record of the edits puts element values, phase
 * shifts and node numbers back, so that one network can serve several sequences.
 */
#include "shortcircuit/sequence_network.hpp"

#include <bit>
#include <cmath>
#include <complex>
#include <cstdint>
#include <optional>
#include <string_view>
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

// A frequency that is absent, not real or 0 reads as 50.
double frequencyOr50(const Network& net) {
    const double f = net.f().real().value_or(0.0);
    return f == 0.0 ? 50.0 : f;
}

// A machine model that refuses its settings leaves the machine open, with its own message as warning.
template <typename Impedance>
void machineImpedance(Dipole& d, const network::WarningSink& warn, Impedance impedance) {
    try {
        // The model runs to its end before the first write, so a refusal leaves no half-written
        // impedance behind. Only a ValueError is taken as a refusal; other exceptions pass
        // through.
        const auto [R, X] = impedance();
        set_impedance(d, R, X);
    } catch (const core::ValueError& e) {
        warn(e.what());
        open_element(d);
    }
}

// A stored impedance pair of a generator, times its correction factor KG where the element gives either part
// (a missing part reads 0). The stored settings stay as read: every sequence prepared on one network applies
// KG to them once.
std::pair<double, double> correctedPair(const Dipole& d, std::string_view r, std::string_view x, double kg) {
    if (kg == 1.0 || !has(d, {r, x})) return {num(d, r), num(d, x)};
    return {num(d, r) * kg, num(d, x) * kg};
}

void generatorRule(Dipole& d, const Network& net, int seq, const network::WarningSink& warn,
                   const SequenceSettings& settings) {
    // The factor is worked out again for each sequence, but its messages are written in the
    // positive one alone, so that preparing three sequences does not repeat them.
    const double kg = generator_kg(d, net, settings, seq == 1 ? &warn : nullptr);
    const auto [Rd, Xd] = correctedPair(d, "Rd", "Xd", kg);
    if (seq == 1) {
        if (Rd == 0.0 && Xd == 0.0) warn(fmt::format("générateur {} : Rd = Xd = 0 (source idéale)", d.text()));
        set_impedance(d, Rd, Xd);
    } else if (seq == 2) {
        const auto [Ri, Xi] = correctedPair(d, "Ri", "Xi", kg);
        // A generator without a negative-sequence impedance of its own takes the positive-sequence
        // pair, already corrected by KG.
        if (Ri != 0.0 || Xi != 0.0) {
            set_impedance(d, Ri, Xi);
        } else {
            set_impedance(d, Rd, Xd);
        }
    } else {
        const core::Value* isolated = std::as_const(d).extra().find("isolatedNeutral");
        const bool isolatedTrue = isolated != nullptr && isolated->isBool() && isolated->asBool();
        // No zero-sequence current passes through a generator whose neutral is isolated, nor
        // through one that gives neither R0 nor X0: missing data reads as open, not as 0 ohm.
        if (isolatedTrue || !has(d, {"R0", "X0"})) {
            open_element(d);
        } else {
            const auto [R0, X0] = correctedPair(d, "R0", "X0", kg);
            set_impedance(d, R0, X0);
        }
    }
}

// A series element's zero-sequence connection that moves one of its ports onto the neutral.
bool retiesToNeutral(std::string_view mode) { return mode == "groundIn" || mode == "groundOut"; }

void seriesRule(Network& net, Dipole& d, int seq, network::PortIndex neutral, bool shunt,
                std::vector<std::string>* missing0) {
    // The shift is treated before any return below: turned in the negative sequence, 0 in the zero
    // sequence, untouched in the positive one. A shift of 30 thus becomes −30, then 0 when the
    // zero sequence is prepared.
    if (seq == 2 && std::as_const(d).extra().contains("phaseShift")) turn_phase_shift(d);
    if (seq == 0 && std::as_const(d).extra().contains("phaseShift")) d.extra().set("phaseShift", core::Value(0.0));
    if (seq == 1) return;
    if (seq == 2) {
        // Without Ri or Xi the element keeps its positive-sequence impedance here.
        if (has(d, {"Ri", "Xi"})) set_impedance(d, num(d, "Ri"), num(d, "Xi"));
        return;
    }
    const core::Value* zeroSequence = std::as_const(d).extra().find("zeroSequence");
    const std::string mode = zeroSequence == nullptr ? std::string("same") : core::valueText(*zeroSequence);
    if (mode == "open") {
        open_element(d);
        return;
    }
    // An element with a stored capacitance and a C0 changes its capacitance alone and keeps its
    // other values; R0 and X0 are then not read.
    if (d.storedC() && std::as_const(d).extra().contains("C0")) {
        d.writeC(num(d, "C0"));
    } else if (has(d, {"R0", "X0"})) {
        set_impedance(d, num(d, "R0"), num(d, "X0"));
    } else if (!shunt && zeroSequence == nullptr && !network::is_inf(d.Z()) && d.type().value_or("") != "Switch") {
        // Listed only where nothing says how the element behaves in the zero sequence: an explicit
        // mode, even "same", keeps it off the list, as does being a shunt, an open element or a
        // switch.
        if (missing0 != nullptr) missing0->push_back(d.text());
    }
    if (retiesToNeutral(mode)) {
        // The port named by the mode stays on its bus and the opposite one moves. For "groundIn"
        // on a branch from bus 1 to bus 2, portIn stays on bus 1 and portOut goes to the neutral,
        // so that bus 2 loses this branch. The port is detached first, so that it alone moves and
        // not the bus it was on.
        const network::PortIndex far = mode == "groundIn" ? d.portOutIndex() : d.portInIndex();
        net.detach(far);
        net.connect(far, neutral);
    }
}

}  // namespace

// Union-find over the ports, two per element. Ports connected to `apart` are kept out of every
// join: with the neutral apart, two buses that each have an element to the neutral are not joined
// by it, as they would be otherwise.
PortPaths::PortPaths(const Network& net, std::optional<network::PortIndex> apart) : parent_(2 * net.size()) {
    for (std::size_t k = 0; k < parent_.size(); ++k) parent_[k] = static_cast<std::int32_t>(k);
    std::vector<char> alone;
    if (apart) {
        alone.assign(parent_.size(), 0);
        for (const network::PortIndex p : net.connections().members(*apart)) alone[network::toSize(p)] = 1;
    }
    const auto isAlone = [&alone](network::PortIndex p) { return !alone.empty() && alone[network::toSize(p)] != 0; };
    for (const Dipole& d : net.networkComponents()) {
        // Each port joins the first member of its connection set, which joins the whole set.
        for (const network::PortIndex p : {d.portInIndex(), d.portOutIndex()}) {
            if (isAlone(p)) continue;
            const auto members = net.connections().members(p);
            if (members.size() > 1) join(p, *members.begin());
        }
        if (isAlone(d.portInIndex()) || isAlone(d.portOutIndex())) continue;
        // An open element or a current source gives no path between its ends, though each end
        // still joins its own bus. The result is a picture of this moment: later edits to
        // impedances or connections do not reach it.
        if (!d.isCurrentSource() && !network::is_inf(d.Z())) join(d.portInIndex(), d.portOutIndex());
    }
}

// The root of a slot is the one that is its own parent. With parents 3→2→1→0, root(3) sets 3→1,
// steps to 1, finds 0 and stops: the next search from 3 is one step shorter.
std::int32_t PortPaths::root(std::int32_t k) {
    // Path halving: every visited slot skips to its grandparent.
    while (parent_[static_cast<std::size_t>(k)] != k) {
        parent_[static_cast<std::size_t>(k)] = parent_[static_cast<std::size_t>(parent_[static_cast<std::size_t>(k)])];
        k = parent_[static_cast<std::size_t>(k)];
    }
    return k;
}

void PortPaths::join(network::PortIndex a, network::PortIndex b) {
    // The root of a goes under the root of b. Where both are already the same, the write changes
    // nothing.
    const std::int32_t r = root(static_cast<std::int32_t>(b));
    parent_[static_cast<std::size_t>(root(static_cast<std::int32_t>(a)))] = r;
}

// Not const, since looking up a root shortens the paths it visits.
bool PortPaths::joined(network::PortIndex a, network::PortIndex b) {
    return root(static_cast<std::int32_t>(a)) == root(static_cast<std::int32_t>(b));
}

// Overwrites all four passive values, so that no stored inductance or capacitance adds to the pair
// given. E and J are left as they are.
void set_impedance(Dipole& d, double R, double X) {
    d.writeR(R);
    d.writeXs(X);
    d.writeL(0.0);
    d.writeC(std::nullopt);
}

// The element stays in the network with its ports connected, so positions and port indices hold;
// its infinite resistance is what PortPaths reads as no path.
void open_element(Dipole& d) {
    d.writeR(network::INF);
    d.writeXs(0.0);
    d.writeL(0.0);
    d.writeC(std::nullopt);
}

// One element with negative-sequence data, one machine or one DFIG settles the answer at once. A
// phase shift is only noted, because a later element may still demand a negative sequence of its
// own.
NegativeSequence negative_sequence_of(const Network& net) {
    bool shifts = false;
    for (const Dipole& d : net.networkComponents()) {
        if (has(d, {"Ri", "Xi"}) || is_machine(d) || is_dfig(d)) return NegativeSequence::Own;
        shifts = shifts || d.extra().contains("phaseShift");
    }
    return shifts ? NegativeSequence::PhaseShiftsTurned : NegativeSequence::SameAsPositive;
}

// Turning twice gives the first shift back, so it must be applied an odd number of times for the
// negative sequence.
void turn_phase_shift(Dipole& d) { d.extra().set("phaseShift", core::Value(-num(d, "phaseShift"))); }

// True where exactly one port lies on node 0. An element with both ports there is no shunt, and a
// port without a number counts as off the neutral.
bool is_shunt(const Dipole& d) { return (d.portIn().numNode() == 0) != (d.portOut().numNode() == 0); }

double generator_kg(const Dipole& d, const Network& net, const SequenceSettings& settings,
                    const network::WarningSink* warn) {
    // The correction is asked for element by element; without it the factor is 1 and no message is
    // written.
    if (!truthy(d, "scKG")) return 1.0;
    const double SrG = num(d, "Sn");
    const double cosPhi = num(d, "cosPhiN", 0.8);
    const double Un = net.Ubase();
    const double ur = num(d, "Ur");
    const double UrG = ur != 0.0 ? ur : Un;
    const double cmax = settings.scCmax != 0.0 ? settings.scCmax : 1.1;
    // Keeps the division by UrG² and the square root below within their domain. The cos φ test is
    // written as a negation so that a NaN is refused too.
    if (SrG <= 0 || UrG <= 0 || !(cosPhi > 0 && cosPhi <= 1)) {
        if (warn != nullptr) {
            (*warn)(fmt::format("générateur {} : facteur KG non appliqué (Sn ou cos φ nominal manquant)", d.text()));
        }
        return 1.0;
    }
    // With Sn = 10e6, Ur = Un = 10e3, Xd = 2, cos φ = 0.8 and cmax = 1.1: xd = 2·10e6/(10e3)² =
    // 0.2, sin φ = 0.6 and KG = 1·1.1/(1 + 0.2·0.6) ≈ 0.982.
    const double xd = num(d, "Xd") * SrG / (UrG * UrG);
    const double sinPhi = std::sqrt(1 - cosPhi * cosPhi);
    const double kg = (Un / UrG) * cmax / (1 + xd * sinPhi);
    if (warn != nullptr) {
        (*warn)(fmt::format("générateur {} : x''d = {:.3f} pu, facteur de correction KG = {:.4f} (CEI 60909)", d.text(),
                            xd, kg));
    }
    return kg;
}

// The first test that holds wins, so the order counts: a static compensator or an inverter must be
// caught before the general generator case, and sources before shunts. A shunt with scKeep set
// ends as a series element and keeps its impedance.
SequenceRole sequence_role(const Dipole& d, bool shunt) {
    const std::string_view type = d.type() ? std::string_view(*d.type()) : std::string_view();
    const bool generator = is_generator_type(type);
    if (is_earthing(d)) return SequenceRole::Earthing;
    if (generator && var_kind(d) == "svc") return SequenceRole::VarCompensator;
    if (generator && is_current_source(d)) return SequenceRole::Inverter;
    if (generator && is_dfig(d)) return SequenceRole::Dfig;
    if (generator) return SequenceRole::Generator;
    if (is_machine(d)) return SequenceRole::Machine;
    if (type == "PQbus") return SequenceRole::Load;
    if (d.isVoltageSource()) return SequenceRole::VoltageSource;
    if (d.isCurrentSource()) return SequenceRole::CurrentSource;
    if (shunt && !truthy(d, "scKeep")) return SequenceRole::Shunt;
    return SequenceRole::Series;
}

// One role per element, by position, as prepare_sequence takes them. They rest on node numbers, so
// they are to be read while the ports still carry those of the network as built.
std::vector<SequenceRole> sequence_roles(const Network& net) {
    std::vector<SequenceRole> roles;
    roles.reserve(net.size());
    for (const Dipole& d : net.networkComponents()) roles.push_back(sequence_role(d, is_shunt(d)));
    return roles;
}

namespace {

// One element's treatment; `shunt` is whether it was a shunt before any edit.
void prepareElement(Network& net, Dipole& d, SequenceRole role, int seq, network::PortIndex neutral, bool shunt,
                    double c0Total, const network::WarningSink& warn, std::vector<std::string>* missing0,
                    const SequenceSettings& settings, std::vector<network::DipoleIndex>* shifted) {
    // Most roles are settled within their case; only a series element and a capacitive shunt in
    // the zero sequence leave the switch and go on to seriesRule.
    switch (role) {
    case SequenceRole::Earthing: {
        if (seq != 0) {
            open_element(d);
            return;
        }
        const NeutralImpedance zn = neutral_impedance(d, net, c0Total, frequencyOr50(net));
        if (zn.Zn) {
            // The neutral carries three times the zero-sequence current, so a single-phase
            // sequence network needs three times the impedance for the same voltage: 2 + 10j ohm
            // becomes 6 + 30j.
            set_impedance(d, 3 * zn.Zn->real(), 3 * zn.Zn->imag());
        } else {
            open_element(d);
        }
        if (zn.info.error && !zn.info.error->empty()) warn(fmt::format("{} : {}", d.text(), *zn.info.error));
        return;
    }
    case SequenceRole::VarCompensator:
    case SequenceRole::Inverter:
    case SequenceRole::Load:
        open_element(d);
        return;
    case SequenceRole::Dfig:
        if (seq == 0) {
            open_element(d);
        } else {
            machineImpedance(d, warn, [&] { return dfig_sc_impedance(d, net.Ubase()); });
        }
        return;
    case SequenceRole::Generator:
        generatorRule(d, net, seq, warn, settings);
        return;
    case SequenceRole::Machine:
        // With scMin set, machines give nothing to the fault in any sequence.
        if (seq == 0 || settings.scMin) {
            open_element(d);
        } else {
            machineImpedance(d, warn, [&] { return machine_sc_impedance(d, net.Ubase()); });
        }
        return;
    case SequenceRole::VoltageSource:
        // Only the e.m.f. goes: the source's own impedance stays as its path to the fault.
        d.writeE(0.0);
        return;
    case SequenceRole::CurrentSource:
        d.writeJ(0.0);
        return;
    case SequenceRole::Shunt:
        // A capacitance to earth stays in the zero sequence.
        if (!(seq == 0 && d.storedC())) {
            open_element(d);
            return;
        }
        break;
    case SequenceRole::Series:
        break;
    }
    // Noted before seriesRule turns or zeroes the shift, and in whichever sequence is being
    // prepared.
    if (shifted != nullptr && std::as_const(d).extra().contains("phaseShift")) shifted->push_back(d.index());
    seriesRule(net, d, seq, neutral, shunt, missing0);
}

// An absent capacitance is stored as 0.0 with hasC false, so that it stays distinct from a stored
// capacitance of 0.
SequenceEdits::Values valuesOf(const Dipole& d) {
    const std::optional<double> C = d.storedC();
    return {.element = d.index(),
            .hasC = C.has_value(),
            .R = d.R(),
            .L = d.L(),
            .Xs = d.Xs(),
            .E = d.E(),
            .J = d.J(),
            .C = C.value_or(0.0)};
}

// Bit for bit: a write of 0.0 over -0.0 is a change.
bool sameBits(double a, double b) { return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b); }

// Comparing bits also makes a NaN equal to itself, so an untouched one does not count as an edit.
bool sameValues(const SequenceEdits::Values& a, const SequenceEdits::Values& b) {
    return a.hasC == b.hasC && sameBits(a.R, b.R) && sameBits(a.L, b.L) && sameBits(a.Xs, b.Xs) &&
           sameBits(a.E, b.E) && sameBits(a.J, b.J) && sameBits(a.C, b.C);
}

}  // namespace

// Takes the node number of every port at construction, −1 standing for none, so it must be built
// before a solve renumbers them.
SequenceEdits::SequenceEdits(const Network& net) : nodes_(2 * net.size()) {
    for (std::size_t p = 0; p < nodes_.size(); ++p) {
        nodes_[p] = net.port(network::PortIndex{static_cast<std::int32_t>(p)}).numNode().value_or(-1);
    }
}

// Reads the values as they stand at the call, so it must come before the write it guards; the
// other overload takes values read earlier.
void SequenceEdits::keep(const Dipole& d) { kept_.push_back(valuesOf(d)); }

void SequenceEdits::keep(const Values& before) { kept_.push_back(before); }

void SequenceEdits::keepPhaseShift(const Dipole& d) {
    if (const core::Value* shift = d.extra().find("phaseShift")) phaseShifts_.emplace_back(d.index(), *shift);
}

void SequenceEdits::restore(Network& net) {
    // Backwards, so that an element kept more than once ends with its oldest values: R kept at 1,
    // then at 2, is written 2, then 1. Connections are not recorded, so a port that seriesRule
    // moved to the neutral stays there; zero_sequence_reties tells beforehand whether a mode asks
    // for such a move.
    for (auto it = kept_.rbegin(); it != kept_.rend(); ++it) {
        Dipole& d = net.dipole(it->element);
        d.writeR(it->R);
        d.writeL(it->L);
        d.writeXs(it->Xs);
        d.writeE(it->E);
        d.writeJ(it->J);
        d.writeC(it->hasC ? std::optional<double>(it->C) : std::nullopt);
    }
    for (auto it = phaseShifts_.rbegin(); it != phaseShifts_.rend(); ++it) {
        net.dipole(it->first).extra().set("phaseShift", it->second);
    }
    // The node numbers are kept, so the same record can serve the next sequence.
    kept_.clear();
    phaseShifts_.clear();
    // The preparation reads which ports lie on node 0 as built; a solve renumbers every port, and writes the
    // potential of every port on a node.
    for (std::size_t p = 0; p < nodes_.size(); ++p) {
        network::Port& port = net.port(network::PortIndex{static_cast<std::int32_t>(p)});
        port.setNumNode(nodes_[p] < 0 ? std::nullopt : std::optional<int>(nodes_[p]));
        port.setV(core::Value(std::complex<double>{}));
    }
}

void prepare_sequence(Network& net, int seq, network::PortIndex neutral, const network::WarningSink& warn,
                      std::vector<std::string>* missing0, const SequenceSettings& settings,
                      std::vector<network::DipoleIndex>* shifted, SequenceEdits* edits,
                      std::span<const SequenceRole> roles, std::vector<std::pair<std::size_t, double>>* earth_c0) {
    // With a record of edits, only the elements it was built for are prepared; any appended since
    // are left alone.
    const std::size_t count = edits != nullptr ? edits->elements() : net.size();
    // Taken before any edit, so that no element's treatment depends on the edits made before it.
    std::vector<char> shunt(count);
    for (std::size_t k = 0; k < count; ++k) shunt[k] = is_shunt(net.networkComponents()[k]) ? 1 : 0;
    std::vector<CapacitanceToEarth> toEarth;
    // Read before the preparation below opens elements or rewrites their capacitances.
    if (seq == 0) toEarth = capacitances_to_earth(net);

    const auto prepare = [&](std::size_t k, SequenceRole role, double c0) {
        Dipole& d = net.networkComponents()[k];
        if (edits == nullptr) {
            prepareElement(net, d, role, seq, neutral, shunt[k] != 0, c0, warn, missing0, settings, shifted);
            return;
        }
        const SequenceEdits::Values before = valuesOf(d);
        // The preparation, or its caller before solving, may turn or zero a phase shift.
        edits->keepPhaseShift(d);
        prepareElement(net, d, role, seq, neutral, shunt[k] != 0, c0, warn, missing0, settings, shifted);
        // Only elements whose values really changed are kept, so that restoring costs no more than
        // the edits made.
        if (!sameValues(before, valuesOf(d))) edits->keep(before);
    };
    // The earthing devices of the zero sequence come last: their zones are those of the other elements' zero
    // sequence, its re-ties made. Only their own warnings are written in the zero sequence, in their order.
    std::vector<std::size_t> earthing;
    for (std::size_t k = 0; k < count; ++k) {
        const Dipole& d = net.networkComponents()[k];
        // The roles given may be fewer than the elements, or none; the rest are worked out here.
        const SequenceRole role = k < roles.size() ? roles[k] : sequence_role(d, shunt[k] != 0);
        if (seq == 0 && role == SequenceRole::Earthing) {
            earthing.push_back(k);
            continue;
        }
        prepare(k, role, 0.0);
    }
    if (earthing.empty()) return;
    // The neutral is kept apart, since elements to it would otherwise join all zones into one.
    PortPaths zones(net, neutral);
    for (const std::size_t k : earthing) {
        const network::PortIndex at = measuring_port(net.networkComponents()[k]);
        // Summed in element order, as over the whole network: a network of one zone gives the same sum. A device
        // with no port off the neutral lies in no zone, and takes the whole network's.
        const bool zoned = !net.connections().areConnected(at, neutral) && at != neutral;
        double c0 = 0.0;
        // With capacitances of 2 µF in one zone and 3 µF in another, a device in the first gets 2
        // µF, and one that lies in no zone gets 5 µF.
        for (const CapacitanceToEarth& c : toEarth) {
            if (!zoned || zones.joined(c.bus, at)) c0 += c.C0;
        }
        prepare(k, SequenceRole::Earthing, c0);
        if (earth_c0 != nullptr) earth_c0->emplace_back(k, c0);
    }
}

// Looks at the modes alone, not at the roles: an element that never reaches seriesRule, such as a
// load, also makes this true, so true means that a port may move, and false that none will.
bool zero_sequence_reties(const Network& net) {
    for (const Dipole& d : net.networkComponents()) {
        const core::Value* zeroSequence = d.extra().find("zeroSequence");
        if (zeroSequence == nullptr) continue;
        if (retiesToNeutral(core::valueText(*zeroSequence))) return true;
    }
    return false;
}

}  // namespace tarvolt::shortcircuit
