// The fault by superposition of unit solutions.
//
// Each sequence network s is solved once for 1 A flowing into it at the fault point: its fault-port potential
// is Zs, and an element's unit current and voltage are (i_s, u_s). The fault draws the sequence currents Is
// out of the network, so during the fault the element carries −Is·i_s and −Is·u_s in sequence s; the positive
// sequence adds the pre-fault state and the inverters' own solution. Before the fault the network stands without
// load (prefault.hpp): E at the fault's bus and E/t beyond each ratio t, as the unit solution's potentials scale
// (Z1/t beyond t), so that a bus fed only through the bolted one stands at its 0 V; a loop whose ratios do not
// multiply to 1 carries its circulating current then, which an element's answer takes with its voltage. Without
// any ratio every node but the neutral stands at E and nothing flows (an element gains E·[portIn off the neutral] −
// E·[portOut off the neutral]).
//
// Inverters: converter k imposes Jk at its bus, and Zfj is the fault-point voltage per ampere it injects there:
// by reciprocity its bus's unit potential, where the positive-sequence system is symmetric. A phase shift t makes
// it not (a stamp carries conj t one way and t the other: Zfj is Z1/conj t where the bus potential is Z1/t); the
// transposed system, the network with its phase shifts turned round, gives Zfj then. Jk = Isk·e^(−j·arg Zfj) puts
// each contribution Zfj·Jk = |Zfj|·Isk in phase with E, and the fault sees the source Ep = E + Σ Zfj·Jk behind
// Z1, Z2, Z0. The peak current takes the decaying DC component of the voltage sources' share only:
// ip = κ·√2·Ik_V + √2·(Ik − Ik_V).
//
// Island of inverters (no voltage source reaches the fault): each current lags its own bus's pre-fault voltage
// by 90°, so that across phase shifts they still add at the fault; the inverters' solve with the fault shorted
// gives I_short; the three-phase fault draws it, the two-phase faults its magnitude, and every element's
// sequence quantities are its share (ib, ub)/I_short of the fault's sequence currents.
#include "shortcircuit/short_circuit.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/checked.hpp"
#include "core/errors.hpp"
#include "network/dipole.hpp"
#include "network/sparse_factor.hpp"
#include "network/network.hpp"
#include "shortcircuit/converters.hpp"
#include "shortcircuit/element_tests.hpp"
#include "shortcircuit/fault_formulas.hpp"
#include "shortcircuit/settings_check.hpp"

namespace tarvolt::shortcircuit {
namespace {

using Complex = std::complex<double>;
using core::Value;

const double SQRT2 = std::sqrt(2.0);
const double SQRT3 = std::sqrt(3.0);

double headerReal(const Value& v, std::string_view tag) {
    if (const auto x = v.real()) return *x;
    throw core::ValueError(fmt::format("valeur numérique attendue pour <{}> : {}", tag, core::valueRepr(v)));
}

std::int64_t headerInteger(const Value& v, std::string_view tag) {
    if (v.isBool()) return v.asBool() ? 1 : 0;
    if (v.isInteger()) return v.asInteger();
    if (v.isReal()) return core::truncateToInteger(v.asReal());
    throw core::ValueError(fmt::format("valeur entière attendue pour <{}> : {}", tag, core::valueRepr(v)));
}

double largestMagnitude(const std::array<Complex, 3>& phasesOf) {
    return std::max({std::abs(phasesOf[0]), std::abs(phasesOf[1]), std::abs(phasesOf[2])});
}

struct Converter {
    std::size_t element;
    std::string name;
    double Isk;
};

struct FaultCurrents {
    SequenceCurrents seq;
    std::array<Complex, 3> abc;
};

// The sequence and phase currents of the network at the fault point, for one fault type.
class FaultPoint {
public:
    FaultPoint(Complex Z1, Complex Z2, Complex Z0, Complex Ep, bool island, Complex Ishort)
        : Z1_(Z1), Z2_(Z2), Z0_(Z0), Ep_(Ep), island_(island), Ishort_(Ishort) {}

    [[nodiscard]] FaultCurrents summary(FaultType type, std::optional<Complex> source = std::nullopt) const {
        const SequenceCurrents s =
            island_ ? islandCurrents(type) : sequence_fault_currents(type, source.value_or(Ep_), Z1_, Z2_, Z0_);
        return {s, phases(s.I0, s.I1, s.I2)};
    }

private:
    // In an island every fault draws the three-phase current's magnitude, except a phase-to-earth fault
    // without zero-sequence path, which draws none.
    [[nodiscard]] SequenceCurrents islandCurrents(FaultType type) const {
        const double Ik = std::abs(Ishort_);
        const Complex u = Ishort_ / Ik;
        switch (type) {
        case FaultType::ThreePhase:
            return {Complex{}, Ishort_, Complex{}};
        case FaultType::OnePhase:
            if (network::is_inf(Z0_)) return {};
            return {Ishort_ / 3.0, Ishort_ / 3.0, Ishort_ / 3.0};
        case FaultType::TwoPhaseIsolated:
        case FaultType::TwoPhaseToGround: {
            const Complex I1 = (Ik / SQRT3) * u;
            return {Complex{}, I1, -I1};
        }
        }
        return {};
    }

    Complex Z1_, Z2_, Z0_, Ep_;
    bool island_;
    Complex Ishort_;
};

std::string missingZeroWarning(const std::vector<std::string>& names) {
    std::string listed;
    for (std::size_t k = 0; k < names.size() && k < 6; ++k) {
        if (k > 0) listed += ", ";
        listed += names[k];
    }
    if (names.size() > 6) listed += " …";
    return fmt::format("{} élément(s) série sans données homopolaires (R0, X0) : Z0 = Z1 pris par défaut ({})",
                       names.size(), listed);
}

}  // namespace

bool nominal_voltage_is_base(const ScHeader& header) { return is_false_like(header.grid_voltage); }

ShortCircuitResult solve_short_circuit(const NetworkFactory& build, const ScHeader& header,
                                       const network::WarningSink& warn, const std::function<void()>& built_last) {
    check_header_settings(header);
    // Header, the first failing check deciding.
    if (header.fault_port_id.isNone() || headerInteger(header.fault_port_id, "fault-port-Id") <= 0) {
        throw core::ShortCircuitError("point de court-circuit non défini (<fault-port-Id>)");
    }
    if (header.neutral_port_id.isNone()) throw core::ShortCircuitError("port neutre non défini (<neutral-port-Id>)");
    const std::int64_t fault_id = headerInteger(header.fault_port_id, "fault-port-Id");
    const std::int64_t neutral_id = headerInteger(header.neutral_port_id, "neutral-port-Id");
    const std::string typeText = is_false_like(header.cc_type) ? std::string("3ph") : core::valueText(header.cc_type);
    const std::optional<FaultType> known = fault_type_of(typeText);
    if (!known) throw core::ShortCircuitError(unknown_fault_type_message(typeText));
    const FaultType fault_type = *known;
    double Un = 0.0;
    if (!is_false_like(header.cc_voltage)) {
        Un = headerReal(header.cc_voltage, "cc-voltage");
    } else if (!is_false_like(header.grid_voltage)) {
        Un = headerReal(header.grid_voltage, "grid-voltage");
    }
    // An infinite voltage would pass "greater than 0" and carry infinities into every result.
    if (!(Un > 0.0) || !std::isfinite(Un)) {
        throw core::ShortCircuitError("tension nominale du réseau non définie (<grid-voltage>, en V)");
    }
    const double f = is_false_like(header.grid_frequency) ? 50.0 : headerReal(header.grid_frequency, "grid-frequency");
    const std::string icc_type =
        is_false_like(header.icc_type) ? std::string("max") : unicode_lower(core::valueText(header.icc_type));
    const double tolerance =
        is_false_like(header.cc_tolerance) ? 0.06 : headerReal(header.cc_tolerance, "cc-tolerance");
    const double c = voltage_factor(Un, icc_type, tolerance);
    const double E = c * Un / SQRT3;
    const double U_grid = is_false_like(header.grid_voltage) ? Un : headerReal(header.grid_voltage, "grid-voltage");
    const SequenceSettings settings{.scMin = icc_type == "min", .scCmax = voltage_factor(Un, "max", tolerance)};
    // The machines, the generator correction and the earthing devices are referred to the network's base.
    std::optional<NetworkFactory> atNominal;
    if (nominal_voltage_is_base(header)) {
        atNominal = [&build, Un] {
            std::unique_ptr<network::Network> net = build();
            net->setUbase(Un / 1000.0);
            return net;
        };
    }
    const NetworkFactory& based = atNominal ? *atNominal : build;

    ShortCircuitResult result;
    ScResult& sc = result.scResult;

    // The inverter scan reads the network as built, before the sequences edit it. Its warnings follow those of
    // the three solves.
    std::vector<Converter> convs;
    std::vector<std::string> scanWarnings;
    const AsBuilt scan = [&convs, &scanWarnings, U_grid](const network::Network& plain) {
        for (std::size_t k = 0; k < plain.size(); ++k) {
            const network::Dipole& d = plain.networkComponents()[k];
            if (!is_current_source(d)) continue;
            const double Isk = converter_current(d, U_grid);
            if (!(Isk > 0.0)) {
                scanWarnings.push_back(
                    fmt::format("onduleur {} : courant de court-circuit nul (Sn, Imax ou Isk manquants)", d.text()));
                continue;
            }
            if (!bus_port(d)) {
                scanWarnings.push_back(fmt::format("onduleur {} : aucune borne reliée au neutre, ignoré", d.text()));
                continue;
            }
            convs.push_back({k, d.text(), Isk});
        }
    };

    std::vector<std::string> missing0;
    std::array<SequenceSolution, 3> solved;
    SharedNegative negative{.ports = &sc.port_v[2], .kind = NegativeSequence::Own, .solution = std::nullopt};
    // The sequence systems of one network often share their pattern: a later one of the same pattern reuses
    // the ordering.
    network::ComplexSparseFactor factor;
    // Held until its last sequence is solved, no longer: the inverters' network and the element results come
    // after it.
    std::optional<StudyNetwork> sequences;
    sequences.emplace(based, neutral_id, fault_id, f, scan);
    // Without inverters the sequence network is the study's only one: what the factory builds from may go.
    if (convs.empty() && built_last) built_last();
    PositiveExtras positive{.E = E, .converters = {}, .prefault = std::nullopt, .transposed = std::nullopt};
    for (const Converter& conv : convs) positive.converters.push_back(conv.element);
    solved[1] = sequences->solve(1, settings, warn, &missing0, &sc.port_v[1], &negative, &factor, &positive);
    const std::optional<Prefault>& prefault = positive.prefault;
    if (negative.kind == NegativeSequence::SameAsPositive) {
        // Without negative-sequence data the negative-sequence network is the positive one: its solve is skipped.
        solved[2] = solved[1];
        sc.port_v[2] = sc.port_v[1];
    } else if (negative.solution) {
        // With phase shifts alone the positive-sequence solve has given it, on the same preparation.
        solved[2] = std::move(*negative.solution);
    } else {
        solved[2] = sequences->solve(2, settings, warn, &missing0, &sc.port_v[2], nullptr, &factor);
    }
    const Complex Z1 = solved[1].Z;
    const std::size_t count = solved[1].ids.size();
    const bool island = network::is_inf(Z1) && !convs.empty();

    // The fault's voltage per ampere an inverter injects at its bus: by reciprocity the bus's potential for 1 A
    // injected at the fault, where the positive-sequence system is symmetric; where a phase shift makes it not,
    // that potential in the transposed system, which the positive-sequence solve gave where it is so.
    const SequenceSolution* transfers = positive.negative_transposed ? &solved[2]
                                        : positive.transposed        ? &*positive.transposed
                                                                     : &solved[1];
    // The inverters' phasors need the positive sequence alone: they tell whether the study builds the inverters'
    // own network, after whose build the factory's source may go, or builds nothing more. Their warnings wait
    // for those of the zero sequence.
    std::vector<std::pair<std::size_t, Complex>> J;
    Complex Vf_conv{};
    std::vector<std::string> unseen;
    for (std::size_t k = 0; k < convs.size(); ++k) {
        const Converter& conv = convs[k];
        if (island) {
            // Each lags its own bus's voltage before the fault by 90°.
            Complex Jk = conv.Isk * std::exp(Complex(0.0, -std::numbers::pi / 2));
            if (prefault) {
                const Complex bus = prefault->converterBuses[k];
                if (std::abs(bus) > 0.0) Jk *= bus / std::abs(bus);
            }
            J.emplace_back(conv.element, Jk);
            sc.converters.push_back({conv.name, conv.Isk, std::nullopt});
            continue;
        }
        if (conv.element >= count) continue;
        const bool inN = solved[1].at_neutral[conv.element].first;
        const Complex u = transfers->unit[conv.element].second;
        const Complex Zfj = inN ? -u : u;
        if (std::abs(Zfj) <= 1e-09 * std::abs(Z1)) {
            unseen.push_back(
                fmt::format("onduleur {} : non relié au point de défaut (aucune contribution)", conv.name));
            continue;
        }
        const Complex Jk = conv.Isk * std::exp(Complex(0.0, -std::arg(Zfj)));
        J.emplace_back(conv.element, Jk);
        Vf_conv += Zfj * Jk;
        sc.converters.push_back({conv.name, conv.Isk, std::abs(Zfj)});
    }
    positive.transposed.reset();
    if (!convs.empty() && J.empty() && built_last) built_last();
    const NetworkFactory last = [&based, &built_last] {
        std::unique_ptr<network::Network> net = based();
        if (built_last) built_last();
        return net;
    };

    // The zero sequence last: its re-ties stay on the network.
    solved[0] = sequences->solve(0, settings, warn, &missing0, &sc.port_v[0], nullptr, &factor);
    sc.earth_c0 = std::move(sequences->earth_c0());
    sequences.reset();
    factor = network::ComplexSparseFactor();
    const Complex Z2 = solved[2].Z;
    const Complex Z0 = solved[0].Z;
    if (solved[2].ids.size() != count || solved[0].ids.size() != count) {
        throw core::ServerError("court-circuit : les réseaux de séquence n'ont pas les mêmes éléments");
    }
    for (std::string& w : scanWarnings) warn(std::move(w));
    for (std::string& w : unseen) warn(std::move(w));

    if (network::is_inf(Z1) && !island) {
        throw core::ShortCircuitError(
            "le point de court-circuit n'est relié à aucune source dans le réseau direct (générateur sans impédance "
            "Rd, Xd ou réseau ouvert)");
    }
    if (!island && std::abs(Z1) < 1e-12) {
        throw core::ShortCircuitError(
            "impédance directe nulle au point de défaut : courant infini (source idéale ou générateur sans "
            "impédance directement au point de défaut)");
    }
    if (fault_type == FaultType::OnePhase || fault_type == FaultType::TwoPhaseToGround) {
        if (!missing0.empty()) warn(missingZeroWarning(missing0));
        if (network::is_inf(Z0)) {
            warn(
                "pas de chemin homopolaire au point de défaut (neutre isolé, ou couplage de transformateur sans "
                "neutre à la terre) : courant de défaut à la terre nul");
        }
    }

    std::vector<std::pair<Complex, Complex>> conv_state;
    Complex I_short{};
    if (!J.empty()) {
        ConverterSolution solvedConverters = solve_converters(last, settings, neutral_id, fault_id, f, J, island);
        conv_state = std::move(solvedConverters.res);
        I_short = solvedConverters.Ifault;
    }
    if (island) {
        warn(
            "réseau alimenté uniquement par des onduleurs : I\"k = somme des courants limités ; défauts "
            "dissymétriques estimés (répartition du défaut triphasé)");
        if (std::abs(I_short) < 1e-12)
            throw core::ShortCircuitError("aucun onduleur ne débite dans le point de défaut");
    }
    const Complex Ep = E + Vf_conv;
    const FaultPoint point(Z1, Z2, Z0, Ep, island, I_short);

    for (const FaultType type : ALL_FAULT_TYPES) {
        sc.all.emplace_back(std::string(fault_code(type)), largestMagnitude(point.summary(type).abc));
    }
    const FaultCurrents requested = point.summary(fault_type);
    const double Ik = largestMagnitude(requested.abc);
    double Ik_V = 0.0;
    double k = 0.0;
    if (island) {
        k = kappa(Complex(0.0, 1.0));
    } else {
        Ik_V = largestMagnitude(point.summary(fault_type, Complex(E, 0.0)).abc);
        k = kappa(Z1);
    }
    const double ip = k * SQRT2 * Ik_V + SQRT2 * std::max(0.0, Ik - Ik_V);
    const bool far = far_from_generators(header.cc_location);
    const int ref_phase =
        fault_type == FaultType::TwoPhaseIsolated || fault_type == FaultType::TwoPhaseToGround ? 1 : 0;

    sc.type = typeText;
    sc.c = c;
    sc.Un = Un;
    sc.E = E;
    sc.Z1 = Z1;
    sc.Z2 = Z2;
    sc.Z0 = Z0;
    sc.I0 = requested.seq.I0;
    sc.I1 = requested.seq.I1;
    sc.I2 = requested.seq.I2;
    sc.Ia = requested.abc[0];
    sc.Ib = requested.abc[1];
    sc.Ic = requested.abc[2];
    sc.IE = 3.0 * requested.seq.I0;
    sc.Ik = Ik;
    sc.kappa = k;
    sc.ip = ip;
    sc.far = far;
    if (far) {
        sc.Ib_break = Ik;
        sc.Ik_steady = Ik;
    }
    sc.Sk = SQRT3 * Un * Ik;
    sc.phase.assign(1, ref_phase == 1 ? 'b' : 'a');
    sc.Icc_type = icc_type;
    sc.fault_port = fault_id;
    sc.Ik_PF = std::max(0.0, Ik - Ik_V);
    sc.E_eq = Ep;
    sc.island = island;
    if (positive.prefault) sc.prefault = std::move(positive.prefault->byPort);

    const std::array<Complex, 3> seqI{requested.seq.I0, requested.seq.I1, requested.seq.I2};  // by sequence number
    result.per_dipole.reserve(count);
    for (std::size_t e = 0; e < count; ++e) {
        std::array<Complex, 3> Is{};
        std::array<Complex, 3> Us{};
        const std::pair<Complex, Complex> state = e < conv_state.size() ? conv_state[e] : std::pair<Complex, Complex>{};
        if (island) {
            for (std::size_t seq = 0; seq < 3; ++seq) {
                Is[seq] = state.first * seqI[seq] / I_short;
                Us[seq] = state.second * seqI[seq] / I_short;
            }
        } else {
            for (std::size_t seq = 0; seq < 3; ++seq) {
                Is[seq] = -seqI[seq] * solved[seq].unit[e].first;
                Us[seq] = -seqI[seq] * solved[seq].unit[e].second;
            }
            Is[1] += state.first;
            Us[1] += state.second;
            if (prefault) {
                Us[1] += prefault->voltage[e];
                if (!prefault->current.empty()) Is[1] += prefault->current[e];
            } else {
                // Without any ratio every node but the neutral stands at E before the fault.
                const auto [inN, outN] = solved[1].at_neutral[e];
                Us[1] += (inN ? 0.0 : E) - (outN ? 0.0 : E);
            }
        }
        result.per_dipole.append(
            solved[1].ids[e],
            ElementRecord{
                .I = phases(Is[0], Is[1], Is[2]), .U = phases(Us[0], Us[1], Us[2]), .Iseq = Is, .ref = ref_phase});
    }
    return result;
}

}  // namespace tarvolt::shortcircuit
