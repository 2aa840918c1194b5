/*
 * Builds a der::Feeder from the topology in a fixed order: element numbers are checked, a hidden
 * loop is refused, then buses, series groups, shunts, the source and the bus elements are added.
 * Everything added after the buses refers to them by the names in topo.names(), which is what ties
 * the passes together. The two option flags decide which elements count as loads, and the check
 * and the conversion both apply them in the same way. Each DER is recorded beside its dipole index
 * under the name it has in the feeder, so results can be traced back to the network element.
 */
#include "bridge/feeder_conversion.hpp"

#include <algorithm>
#include <cmath>
#include <complex>
#include <numbers>
#include <vector>

#include <fmt/format.h>

#include "bridge/der_mapping.hpp"
#include "bridge/topology.hpp"
#include "bridge/values.hpp"
#include "core/errors.hpp"
#include "network/branch.hpp"
#include "network/dipole.hpp"
#include "network/network.hpp"

namespace tarvolt::bridge {

namespace {

// Groups that fit a tree by their count (at most one fewer than the nodes) and still close a loop leave some
// node unsupplied, and the sweep would name that node alone: the loop is refused here, named by the first
// group that closes it. With more groups than a tree holds, the sweep's own message says there is a loop.
void refuse_hidden_loop(const Topology& topo) {
    // Index 0 is left out of the count, just as to_feeder adds buses from index 1 on. With n() = 5
    // there are 4 buses and a tree holds 3 groups, so a fourth group returns on the next line and
    // is left to the sweep.
    const std::size_t buses = topo.n() > 1 ? static_cast<std::size_t>(topo.n() - 1) : 0U;
    if (topo.series().size() + 1 > buses) return;
    std::vector<int> root(static_cast<std::size_t>(std::max(topo.n(), 1)));
    // Union-find over node indices: each node starts as its own root, and two nodes are connected
    // by the groups seen so far exactly when find gives both the same root.
    for (std::size_t k = 0; k < root.size(); ++k) root[k] = static_cast<int>(k);
    const auto find = [&root](int k) {
        while (root[static_cast<std::size_t>(k)] != k) {
            // Path halving: the node is pointed at its grandparent on the way up, which shortens
            // later searches without changing any root.
            root[static_cast<std::size_t>(k)] = root[static_cast<std::size_t>(root[static_cast<std::size_t>(k)])];
            k = root[static_cast<std::size_t>(k)];
        }
        return k;
    };
    for (std::size_t g = 0; g < topo.series().size(); ++g) {
        const int a = find(topo.series()[g].a);
        const int b = find(topo.series()[g].b);
        // Equal roots mean that earlier groups already join both ends, so this one closes a loop.
        // For groups 1-2, 2-3 and 1-3, the first two set root[1] = 2 and root[2] = 3; the third
        // then finds 3 at both ends and is the one named.
        if (a == b) {
            throw core::BridgeError(fmt::format(
                "réseau non radial : la branche {} ferme une boucle (ouvrir les boucles)", topo.series_name(g)));
        }
        root[static_cast<std::size_t>(a)] = b;
    }
}

}  // namespace

void check_feeder_elements(const Topology& topo, bool ev_as_der, bool caps_as_load) {
    using core::Domain;
    const network::Network& net = topo.net();
    const network::Dipole& sd = net.dipole(topo.slack_dipole());
    // A slack voltage of 0 is none given; below zero the source would be turned by half a turn.
    (void)element_real(sd, "V", sd.V(), Domain::NonNegative);
    (void)element_real(sd, "phase", sd.phase(), Domain::Finite);
    for (const network::DipoleIndex index : topo.bus_dipoles()) {
        const network::Dipole& d = net.dipole(index);
        const auto kind = special(d);
        // The same two exclusions as in to_feeder's element loop. They must change together, or a
        // number would be converted unchecked, or one that is never used would refuse the study.
        if ((kind == "ev" && ev_as_der) || (kind == "capbank" && !caps_as_load)) continue;
        // A negative load is generation: finite is all it needs.
        (void)element_real(d, "Pload", d.Pload(), Domain::Finite);
        (void)element_real(d, "Qload", d.Qload(), Domain::Finite);
    }
}

FeederConversion to_feeder(const Topology& topo, bool ev_as_der, bool caps_as_load) {
    // Both refusals come before the feeder is begun and before this function adds a warning to the
    // network.
    check_feeder_elements(topo, ev_as_der, caps_as_load);
    refuse_hidden_loop(topo);
    const network::Network& net = topo.net();
    const auto& names = topo.names();
    FeederConversion out;
    // Reserved before any DER is named, so an element that is itself called "HC" gets a suffix and
    // the trial PV keeps its name to itself.
    out.taken.emplace(TRIAL_PV_NAME, -1);
    der::Feeder& fd = out.feeder;
    fd.source = names[static_cast<std::size_t>(topo.slack())];
    const double f = net.f().real().value_or(0.0);
    // A frequency that is missing, zero or not finite becomes 50 Hz.
    fd.f = f != 0.0 && std::isfinite(f) ? f : 50.0;
    fd.lines.reserve(topo.series().size());
    fd.loads.reserve(topo.shunt().size() + topo.bus_dipoles().size());
    fd.buses.reserve(topo.n() > 1 ? static_cast<std::size_t>(topo.n() - 1) : 0U);
    for (int k = 1; k < topo.n(); ++k) (void)fd.add_bus(names[static_cast<std::size_t>(k)], topo.kv());

    // Base on which the transformer impedances are expressed in percent; it is not a rating of the
    // equipment.
    constexpr double s_kva = 1000.0;
    for (std::size_t g = 0; g < topo.series().size(); ++g) {
        const SeriesGroup& group = topo.series()[g];
        // A null tap means an ordinary group, which becomes a line in the else branch.
        if (const network::Branch* br = topo.series_tap(g)) {
            const FeederTransformer t = topo.feeder_transformer(g, *br);
            // Base impedance in ohms on the kv2 side, the side t.z has to be referred to. At kv2 =
            // 0.4 and 1000 kVA it is 0.16 ohm, so a resistance of 0.0016 ohm gives r_pct = 1.
            const double zb = t.kv2 * t.kv2 * 1000.0 / s_kva;
            der::Transformer& tr = fd.add_transformer({.frm = names[static_cast<std::size_t>(t.up)],
                                                       .to = names[static_cast<std::size_t>(t.dn)],
                                                       .kv1 = t.kv1,
                                                       .kv2 = t.kv2,
                                                       .s_kva = s_kva,
                                                       .r_pct = 100.0 * t.z.real() / zb,
                                                       .x_pct = 100.0 * t.z.imag() / zb,
                                                       .name = topo.series_name(g)});
            // Loaded against the group's current limit like a line, not against the impedance base.
            tr.i_limit = topo.ampacity(g);
        } else {
            const std::complex<double> z = topo.series_impedance(g);
            (void)fd.add_line(der::Line::balanced(names[static_cast<std::size_t>(group.a)],
                                                  names[static_cast<std::size_t>(group.b)], z.real(), z.imag(),
                                                  topo.series_name(g), topo.ampacity(g)));
        }
    }
    const double vll = topo.kv() * 1000.0;
    for (const auto& [k, y] : topo.shunt()) {
        // Three-phase power in kW and kvar at nominal voltage, S = conj(y)·V². The conjugate makes
        // a capacitive shunt a negative reactive load: at 20 kV, y = j·1e-4 S gives -40 kvar.
        const std::complex<double> s = std::conj(y) * vll * vll / 1000.0;
        const std::string& bus = names[static_cast<std::size_t>(k)];
        (void)fd.add_load(der::Load::balanced(bus, s.real(), s.imag(), fmt::format("shunt {}", bus), {1.0, 0.0, 0.0}));
    }
    const network::Dipole& sd = net.dipole(topo.slack_dipole());
    // Per unit of the nominal voltage, so 20.4 kV on a 20 kV network gives 1.02; without a set
    // voltage the source sits at 1.
    fd.v_source_pu = sd.V() != 0.0 ? sd.V() / topo.kv() : 1.0;
    // The element's phase is in radians and the feeder takes degrees.
    fd.angle_source_deg = sd.phase() != 0.0 ? sd.phase() * 180.0 / std::numbers::pi : 0.0;

    for (const network::DipoleIndex index : topo.bus_dipoles()) {
        const network::Dipole& d = net.dipole(index);
        const auto node = topo.node_of(d);
        const std::string& bus = names[static_cast<std::size_t>(node.value_or(0))];
        const auto kind = special(d);
        if (kind == "ev" && ev_as_der) continue;
        if (kind == "capbank" && !caps_as_load) continue;
        // An element without power adds no load but still goes through the slack and PV tests
        // below. The factor 1000 takes the element's MW and Mvar to kW and kvar.
        if (d.Pload() != 0.0 || d.Qload() != 0.0) {
            // A capacitor bank's reactive power follows the square of the voltage, hence constant
            // impedance; the other loads keep their power whatever the voltage.
            const std::array<double, 3> zip = kind == "capbank" ? std::array<double, 3>{1.0, 0.0, 0.0}
                                                                : std::array<double, 3>{0.0, 0.0, 1.0};
            // An unnamed element leaves the load its default name, "L" and the bus.
            const std::string loadName = d.name().isNone() ? std::string{} : name_text(d.name());
            (void)fd.add_load(der::Load::balanced(bus, d.Pload() * 1000.0, d.Qload() * 1000.0, loadName, zip));
        }
        // The feeder has one source: any other slack element becomes an ordinary bus, its voltage not held.
        if (d.type() == "SlackBus" && index != topo.slack_dipole()) {
            // Without a usable name the warning identifies the element by its bus.
            const std::string who = d.name().isNone() || (d.name().isText() && d.name().asText().empty())
                                        ? "du noeud " + bus
                                        : name_text(d.name());
            std::string text = fmt::format("SlackBus {} : seconde source traitée comme un noeud ordinaire dans ce "
                                           "calcul radial, alimenté par {} seul",
                                           who, fd.source);
            if (d.V() != 0.0) text += fmt::format(" ; consigne de {} kV ignorée", fmt_number(d.V()));
            topo.net().addWarning(std::move(text));
        }
        // Not exclusive with the load above: a PV bus element that also carries Pload or Qload
        // yields both a load and a DER.
        if (d.type() == "PVbus") {
            der::DER der = der_of(d);
            der.bus = bus;
            der.name = unique_name(std::move(der.name), out.taken);
            // Recorded after the name is made unique and before der is moved into the feeder, so
            // both sides hold the same name.
            out.ders.emplace_back(der.name, index);
            (void)fd.add_der(std::move(der));
        }
    }
    return out;
}

}  // namespace tarvolt::bridge
