#include "network/network.hpp"

#include <cmath>

#include <fmt/format.h>

#include "core/errors.hpp"

namespace tarvolt::network {

Network::Network(core::Value f) : f_(std::move(f)) {}

double Network::Zbase() const {
    if (Sbase_ == 0.0) throw core::ServerError("division par zéro : la puissance de base Sbase est nulle");
    return Ubase_ * Ubase_ / Sbase_;
}

double Network::Ibase() const {
    if (Ubase_ == 0.0) throw core::ServerError("division par zéro : la tension de base Ubase est nulle");
    return Sbase_ / (std::sqrt(3.0) * Ubase_) * 1000.0;
}

DipoleIndex Network::addDipole(std::optional<std::string> typ, core::Value owner, core::Value name) {
    const DipoleIndex index{static_cast<std::int32_t>(dipoles_.size())};
    dipoles_.emplace_back(*this, index, std::move(typ), std::move(owner), std::move(name));
    connections_.addPorts(2);
    return index;
}

void Network::removeFromNetwork(DipoleIndex d) {
    if (static_cast<std::int32_t>(d) < 0 || toSize(d) >= dipoles_.size()) {
        throw core::ValueError(fmt::format("le dipôle {} n'est pas dans le réseau", static_cast<std::int32_t>(d)));
    }
    connections_.removeElementSlots(d);
    dipoles_.erase(dipoles_.begin() + static_cast<std::ptrdiff_t>(toSize(d)));
    // Owners are indices: those past the removed element move down with it, and a port that named the
    // removed element as its owner is left without one.
    const auto renumber = [d](Port& p) {
        const auto owner = p.owner();
        if (!owner || *owner < d) return;
        p.setOwner(*owner == d ? std::nullopt
                               : std::optional<DipoleIndex>(DipoleIndex{static_cast<std::int32_t>(*owner) - 1}));
    };
    for (std::size_t k = 0; k < dipoles_.size(); ++k) {
        Dipole& element = dipoles_[k];
        element.setIndex(DipoleIndex{static_cast<std::int32_t>(k)});
        renumber(element.portIn());
        renumber(element.portOut());
    }
}

const Port& Network::port(PortIndex p) const {
    const Dipole& d = dipoles_[toSize(slotOwner(p))];
    return isPortInSlot(p) ? d.portIn() : d.portOut();
}

Port& Network::port(PortIndex p) {
    Dipole& d = dipoles_[toSize(slotOwner(p))];
    return isPortInSlot(p) ? d.portIn() : d.portOut();
}

void Network::updateConnectedPorts(PortIndex p, const PortLookup& lookup) {
    for (const core::Value& entry : port(p).IdConnectedPorts()) {
        const auto found = lookup.getPortFromId(entry);
        if (!found || *found == p) continue;
        connections_.connect(p, *found);
    }
}

void Network::updateConnectedPorts() {
    const PortLookup lookup(*this);
    for (const Dipole& d : dipoles_) {
        updateConnectedPorts(d.portInIndex(), lookup);
        updateConnectedPorts(d.portOutIndex(), lookup);
    }
}

}  // namespace tarvolt::network
