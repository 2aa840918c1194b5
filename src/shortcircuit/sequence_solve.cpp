#include "shortcircuit/sequence_solve.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "core/errors.hpp"
#include "network/branch.hpp"
#include "network/dipole.hpp"
#include "network/element_classes.hpp"
#include "network/network.hpp"
#include "network/nodal_solution.hpp"
#include "network/sparse_factor.hpp"
#include "shortcircuit/element_tests.hpp"
#include "shortcircuit/fault_formulas.hpp"
#include "shortcircuit/settings_check.hpp"

namespace tarvolt::shortcircuit {
namespace {

using Complex = std::complex<double>;
using network::Network;
using network::PortIndex;

}  // namespace

std::vector<Complex> port_potentials(const Network& net) {
    const std::size_t slots = 2 * net.size();
    std::vector<Complex> V(slots);
    for (std::size_t p = 0; p < slots; ++p) V[p] = net.port(PortIndex{static_cast<std::int32_t>(p)}).V();
    if (const auto& nodeV = net.nodePotentials()) chain_ports(net, *nodeV, V);
    return V;
}

void chain_ports(const Network& net, std::span<const Complex> nodeV, std::span<Complex> V) {
    // Walking a chain from its start node: an element walked forward divides the potential by its ratio t
    // and then drops its voltage U; walked backward it adds U and then multiplies by t.
    for (const network::Branch& b : net.branches()) {
        // One element between two nodes has no port inside a chain.
        if (b.dipoles().size() == 1 && b.nodeOut()) continue;
        if (!b.nodeIn() || static_cast<std::size_t>(*b.nodeIn()) >= nodeV.size()) continue;
        const bool ratios = b.hasRatio();
        Complex at = nodeV[static_cast<std::size_t>(*b.nodeIn())];
        const auto dipoles = b.dipoles();
        const auto senses = b.senses();
        for (std::size_t k = 0; k < dipoles.size(); ++k) {
            const network::Dipole& d = net.dipole(dipoles[k]);
            const bool forward = senses[k] > 0;
            const PortIndex entry = forward ? d.portInIndex() : d.portOutIndex();
            const PortIndex exit = forward ? d.portOutIndex() : d.portInIndex();
            if (!net.port(entry).numNode()) V[network::toSize(entry)] = at;
            const Complex t = ratios ? network::dipole_ratio(d) : Complex(1.0, 0.0);
            at = forward ? at / t - d.U() : t * (at + d.U());
            if (!net.port(exit).numNode()) V[network::toSize(exit)] = at;
        }
    }
}

namespace {

// The Ids of both ports of every element, portIn's first, element after element: how every reading lists them.
PortOrder elementPortOrder(const Network& net) {
    std::vector<std::int64_t> ids;
    ids.reserve(2 * net.size());
    for (const network::Dipole& d : net.networkComponents()) {
        ids.push_back(d.portIn().Id());
        ids.push_back(d.portOut().Id());
    }
    return PortOrder(ids);
}

// Whether an element's settings give it a ratio other than 1.
bool carriesRatio(const Network& net) {
    for (const network::Dipole& d : net.networkComponents()) {
        if (network::dipole_ratio(d) != Complex(1.0, 0.0)) return true;
    }
    return false;
}

// Solves the prepared network with its injection and reads the unit solution off it.
// `builtWarnings`: how many of the network's warnings its build gave.
SequenceSolution solveAndRead(Network& net, int seq, PortIndex fault, bool reachable, std::size_t count,
                              std::size_t builtWarnings, const network::WarningSink& warn, PortPotentials* ports,
                              network::ComplexSparseFactor* factor, const PortOrder& order) {
    // The network is dropped once its results are read: its admittance matrices are not needed, but what its
    // solve warned about (a coupling group dropped as singular) must reach the study. What the solve's
    // numbering repeats of the build's own warnings (a neutral port that no port holds), the request's network
    // has given already, once.
    const std::size_t warnedBefore = net.warnings().size();
    (void)network::potentials(net, network::SolvePath::Automatic, network::StoredMatrices::NotNeeded, factor);
    const auto& warnings = net.warnings();
    const auto built = warnings.begin() + static_cast<std::ptrdiff_t>(builtWarnings);
    for (std::size_t k = warnedBefore; k < warnings.size(); ++k) {
        if (std::find(warnings.begin(), built, warnings[k]) == built) warn(warnings[k]);
    }
    if (!net.errorMessage().empty()) {
        throw core::ShortCircuitError(fmt::format("réseau {} : {}", seq_name(seq), net.errorMessage()));
    }

    // A fault port that a zero-sequence re-tie left on the neutral has no other port of its bus to stand for
    // it (the study takes the fault at one of those): its bus keeps no element, and its potential of 0 would
    // read as a dead short.
    const bool offNeutral = net.port(fault).numNode() != 0;

    SequenceSolution out;
    out.Z = reachable && offNeutral ? net.port(fault).V() : Complex(network::INF, 0.0);
    out.unit.resize(count);
    out.at_neutral.resize(count);
    out.ids.resize(count);
    const bool finite = !network::is_inf(out.Z);
    const bool reading = ports != nullptr && finite;
    std::vector<Complex> potentials;
    std::vector<Complex> byElement;  // portIn's, portOut's, element after element
    if (reading) {
        potentials = port_potentials(net);
        byElement.reserve(2 * count);
    }
    for (std::size_t k = 0; k < count; ++k) {
        const network::Dipole& d = net.networkComponents()[k];
        if (reading) {
            byElement.push_back(potentials[network::toSize(d.portInIndex())]);
            byElement.push_back(potentials[network::toSize(d.portOutIndex())]);
        }
        out.unit[k] = finite ? std::pair{d.I(), d.U()} : std::pair{Complex{}, Complex{}};
        out.at_neutral[k] = {d.portIn().numNode() == 0, d.portOut().numNode() == 0};
        out.ids[k] = d.Id();
    }
    if (reading) *ports = order.arrange(byElement);
    return out;
}

}  // namespace

StudyNetwork::StudyNetwork(const NetworkFactory& build, std::int64_t neutral_id, std::int64_t fault_id, double f,
                           const AsBuilt& as_built)
    : net_(build()),
      edits_(*net_),
      roles_(sequence_roles(*net_)),
      builtWarnings_(net_->warnings().size()),
      portOrder_(elementPortOrder(*net_)),
      neutralId_(neutral_id) {
    Network& net = *net_;
    check_element_settings(net, roles_);
    if (as_built) as_built(net);
    net.setF(core::Value(f));
    const std::optional<PortIndex> neutral = port_by_id(net, neutral_id);
    const std::optional<PortIndex> fault = port_by_id(net, fault_id);
    if (!neutral) throw core::ShortCircuitError(fmt::format("port neutre {} introuvable", neutral_id));
    if (!fault) throw core::ShortCircuitError(fmt::format("point de court-circuit (port {}) introuvable", fault_id));
    if (net.port(*fault).numNode() == 0 || *fault == *neutral || net.connections().areConnected(*fault, *neutral)) {
        throw core::ShortCircuitError("le point de court-circuit est sur le neutre");
    }
    neutral_ = *neutral;
    fault_ = *fault;
    negativeKind_ = negative_sequence_of(net);
    ratios_ = carriesRatio(net);

    net.reserve(SEQUENCE_SOLVE_ELEMENTS);
    injection_ = network::addACcurrentSource(net, core::Value(1.0), core::Value(f), core::Value(0.0), {},
                                             core::Value("injection"));
    net.port(network::portInIndex(injection_)).setId(core::Value(-1));
    net.port(network::portOutIndex(injection_)).setId(core::Value(-2));
    defaut_ = network::addResistor(net, core::Value(network::INF), {}, core::Value("defaut"));
    net.port(network::portInIndex(defaut_)).setId(core::Value(-3));
    net.port(network::portOutIndex(defaut_)).setId(core::Value(-4));
    if (zero_sequence_reties(net)) {
        connectionsAsBuilt_ = net.connections();
        for (const PortIndex p : net.connections().members(fault_)) faultBus_.push_back(p);
    }
}

StudyNetwork::~StudyNetwork() = default;

void StudyNetwork::attach(PortIndex fault) {
    Network& net = *net_;
    net.connect(network::portInIndex(injection_), neutral_);
    net.connect(network::portOutIndex(injection_), fault);
    net.connect(network::portInIndex(defaut_), fault);
    attached_ = true;
}

PortIndex StudyNetwork::faultAfterReties() const {
    const network::ConnectionSets& sets = net_->connections();
    if (!sets.areConnected(fault_, neutral_)) return fault_;
    for (const PortIndex p : faultBus_) {
        if (p != fault_ && !sets.areConnected(p, neutral_)) return p;
    }
    return fault_;
}

SequenceSolution StudyNetwork::solve(int seq, const SequenceSettings& settings, const network::WarningSink& warn,
                                     std::vector<std::string>* missing0, PortPotentials* ports,
                                     SharedNegative* negative, network::ComplexSparseFactor* factor,
                                     PositiveExtras* extras) {
    if (zeroSolved_) throw core::ServerError("court-circuit : réseau de séquence demandé après le réseau homopolaire");
    Network& net = *net_;
    if (edited_) edits_.restore(net);
    if (seq == 0 && connectionsAsBuilt_) {
        // The re-ties, then the study's elements, on the connections as built, as on a fresh network.
        net.setConnections(std::move(*connectionsAsBuilt_));
        connectionsAsBuilt_.reset();
        attached_ = false;
    }
    edited_ = true;
    zeroSolved_ = seq == 0;
    const std::size_t count = edits_.elements();

    if (negative != nullptr && seq == 1) negative->kind = negativeKind_;
    // Only a positive-sequence network whose negative one differs by its phase shifts alone is shared.
    const bool shareNegative = negative != nullptr && seq == 1 && negativeKind_ == NegativeSequence::PhaseShiftsTurned;
    if (extras != nullptr && seq != 1) extras = nullptr;
    std::vector<network::DipoleIndex> shifted;
    prepare_sequence(net, seq, neutral_, warn, missing0, settings, shareNegative ? &shifted : nullptr, &edits_, roles_,
                     seq == 0 ? &earthC0_ : nullptr);
    if (seq == 0) network::enable(net, warn);
    // The fault is at the bus the request names, whichever of its ports: where a re-tie has moved the named
    // port onto the neutral, the bus is reached through another of its ports as built.
    const PortIndex fault = seq == 0 ? faultAfterReties() : fault_;
    if (!attached_) attach(fault);

    // Without a path from the fault point to the neutral the 1 A would feed a floating island, which the
    // solution refuses as singular; it is switched off so that any other failure is still reported.
    PortPaths paths(net);
    const bool reachable = paths.joined(fault, neutral_);
    if (!reachable) {
        edits_.keep(net.dipole(injection_));
        net.dipole(injection_).writeJ(0.0);
    }
    net.setNetworkNeutralPortId(neutralId_);
    // Without the study's factorisation, one of this call's own serves only where a negative-sequence solve
    // follows: kept through the reading of the results otherwise, its ordering would only add to the memory
    // they take.
    std::optional<network::ComplexSparseFactor> own;
    if (factor == nullptr && negative != nullptr && !shifted.empty()) factor = &own.emplace();
    SequenceSolution out =
        solveAndRead(net, seq, fault, reachable, count, builtWarnings_, warn, ports, factor, portOrder_);
    if (extras != nullptr && ratios_) {
        extras->prefault =
            prefault_state(net, fault, count, extras->E, extras->converters, paths, factor, portOrder_);
    }
    // Every element's phase shift turned round gives the transposed system (t becomes conj t in each stamp).
    const bool transposed =
        extras != nullptr && !extras->converters.empty() && extras->prefault && extras->prefault->asymmetric;
    std::vector<network::DipoleIndex> unturned;
    if (transposed) {
        for (std::size_t k = 0; k < count; ++k) {
            const network::DipoleIndex d{static_cast<std::int32_t>(k)};
            if (!net.dipole(d).extra().contains("phaseShift")) continue;
            if (std::find(shifted.begin(), shifted.end(), d) == shifted.end()) unturned.push_back(d);
        }
    }
    if (negative != nullptr && !shifted.empty()) {
        // The negative-sequence network is this one with the series elements' phase shifts turned round: the
        // build, the preparation and the numbering serve both, and so does the linear system's ordering. The
        // preparation kept the shifts as they were.
        for (const network::DipoleIndex k : shifted) turn_phase_shift(net.dipole(k));
        negative->solution =
            solveAndRead(net, 2, fault, reachable, count, builtWarnings_, warn, negative->ports, factor, portOrder_);
        if (transposed && unturned.empty()) extras->negative_transposed = true;
    }
    if (transposed && !extras->negative_transposed) {
        // What this solve warned of, the same network solved again repeats.
        for (const network::DipoleIndex k : unturned) turn_phase_shift(net.dipole(k));
        const network::WarningSink repeated = [](std::string) {};
        extras->transposed =
            solveAndRead(net, 1, fault, reachable, count, builtWarnings_, repeated, nullptr, factor, portOrder_);
    }
    return out;
}

SequenceSolution solve_sequence(const NetworkFactory& build, const SequenceSettings& settings, int seq,
                                std::int64_t neutral_id, std::int64_t fault_id, double f,
                                const network::WarningSink& warn, std::vector<std::string>* missing0,
                                PortPotentials* ports, const AsBuilt& as_built, SharedNegative* negative,
                                network::ComplexSparseFactor* factor, PositiveExtras* extras) {
    StudyNetwork network(build, neutral_id, fault_id, f, as_built);
    return network.solve(seq, settings, warn, missing0, ports, negative, factor, extras);
}

}  // namespace tarvolt::shortcircuit
