/*
 * Solves the converters' share of a fault on a network of its own, in one pass. Bus ports and the
 * element count are read from the network as built. Then the network is prepared, one current
 * source per usable entry and a fault resistor are added, and everything is solved together.
 * Results are read back by the element positions of the network as built, so the count and the bus
 * ports must be taken before any edit.
 */
#include "shortcircuit/converters.hpp"

#include <cmath>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "core/errors.hpp"
#include "network/dipole.hpp"
#include "network/element_classes.hpp"
#include "network/network.hpp"
#include "network/nodal_solution.hpp"
#include "shortcircuit/element_tests.hpp"

namespace tarvolt::shortcircuit {
namespace {

using Complex = std::complex<double>;
using network::DipoleIndex;
using network::Network;
using network::PortIndex;

void setPortIds(Network& net, DipoleIndex d, std::int64_t in, std::int64_t out) {
    net.port(network::portInIndex(d)).setId(core::Value(in));
    net.port(network::portOutIndex(d)).setId(core::Value(out));
}

}  // namespace

ConverterSolution solve_converters(const NetworkFactory& build, const SequenceSettings& settings,
                                   std::int64_t neutral_id, std::int64_t fault_id, double f,
                                   const std::vector<std::pair<std::size_t, Complex>>& J, bool shorted) {
    const std::unique_ptr<Network> owned = build();
    Network& net = *owned;
    net.setF(core::Value(f));
    const std::optional<PortIndex> neutral = port_by_id(net, neutral_id);
    const std::optional<PortIndex> fault = port_by_id(net, fault_id);
    // The sequence solves of the same request found both ports; a factory that disagrees is our fault.
    if (!neutral || !fault)
        throw core::ShortCircuitError("onduleurs (réseau direct) : port neutre ou point de défaut introuvable");
    const std::size_t count = net.size();

    // Bus ports are read on the node numbers as built, before the preparation edits anything.
    std::vector<std::optional<PortIndex>> busPorts(J.size());
    for (std::size_t k = 0; k < J.size(); ++k) {
        // A position past the end leaves the port empty, and the loop that adds the sources then
        // drops the entry.
        if (J[k].first >= count) continue;
        const network::Dipole& d = net.networkComponents()[J[k].first];
        if (is_current_source(d)) busPorts[k] = bus_port(d);
    }

    const network::WarningSink discard = [](std::string) {};
    prepare_sequence(net, 1, *neutral, discard, nullptr, settings);

    // A bus with no path to the neutral lies on a floating island, which an imposed current makes singular.
    PortPaths paths(net);
    // Mirrors the fault resistor added further down: in the shorted case a bus that reaches the
    // neutral only through the fault point counts as connected.
    if (shorted) paths.join(*fault, *neutral);

    // Ties an added source to the converter it stands for. outIsBus records which converter port
    // faces the bus and decides the sign of the reported current.
    struct Source {
        std::size_t element;
        DipoleIndex source;
        bool outIsBus;
    };
    std::vector<Source> sources;
    net.reserve(J.size() + 1);
    for (std::size_t k = 0; k < J.size(); ++k) {
        const Complex Jk = J[k].second;
        if (!busPorts[k] || std::abs(Jk) == 0.0) continue;
        if (!paths.joined(*busPorts[k], *neutral)) continue;
        const std::size_t element = J[k].first;
        const std::string name = "Isk_" + net.networkComponents()[element].text();
        const DipoleIndex source = network::addACcurrentSource(net, core::Value(std::abs(Jk)), core::Value(f),
                                                               core::Value(std::arg(Jk)), {}, core::Value(name));
        // Numbered by place in J, so skipped entries leave gaps: with entries 0 and 2 kept, the
        // ports are -10/-11 and -14/-15.
        const auto index = static_cast<std::int64_t>(k);
        setPortIds(net, source, -10 - 2 * index, -11 - 2 * index);
        net.connect(network::portInIndex(source), *neutral);
        net.connect(network::portOutIndex(source), *busPorts[k]);
        const network::Dipole& converter = net.networkComponents()[element];
        sources.push_back({element, source, converter.portOutIndex() == *busPorts[k]});
    }
    const DipoleIndex defaut =
        network::addResistor(net, core::Value(shorted ? 1e-06 : network::INF), {}, core::Value("defaut"));
    setPortIds(net, defaut, -3, -4);
    net.connect(network::portInIndex(defaut), *fault);
    // Left open, the out port is joined to nothing.
    if (shorted) net.connect(network::portOutIndex(defaut), *neutral);

    net.setNetworkNeutralPortId(neutral_id);
    (void)network::potentials(net);
    // The return value is dropped above; a failed solve shows only in this message.
    if (!net.errorMessage().empty()) {
        throw core::ShortCircuitError(fmt::format("onduleurs (réseau direct) : {}", net.errorMessage()));
    }

    ConverterSolution out;
    out.res.resize(count);
    for (std::size_t k = 0; k < count; ++k) {
        const network::Dipole& d = net.networkComponents()[k];
        out.res[k] = {d.I(), d.U()};
    }
    for (const Source& s : sources) {
        const Complex I = net.dipole(s.source).I();
        // The source runs from neutral to bus. A converter whose in port is on the bus points the
        // other way, so 100 A into the bus is stored as -100 A.
        out.res[s.element].first = s.outIsBus ? I : -I;
    }
    const std::optional<int> node = net.port(*fault).numNode();
    out.Vf = !node || *node == 0 ? Complex{} : net.port(*fault).V();
    out.Ifault = shorted ? net.dipole(defaut).I() : Complex{};
    return out;
}

}  // namespace tarvolt::shortcircuit
