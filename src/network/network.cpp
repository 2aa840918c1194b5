#include "network/network.hpp"

#include <cmath>
#include <span>

#include <fmt/format.h>

#include "core/errors.hpp"
#include "network/bus_tables.hpp"
#include "network/nodal_solution.hpp"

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

DipoleIndex Network::addDipole(std::optional<std::string>&& typ, core::Value&& owner, core::Value&& name) {
    return appendDipole(std::move(typ), std::move(owner), std::move(name));
}

DipoleIndex Network::addDipole(ElementKind kind, core::Value&& owner, core::Value&& name) {
    return appendDipole(kind, std::move(owner), std::move(name));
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
    // Bus shunts are keyed by element: the removed one's entry goes, later ones follow their element.
    std::erase_if(busShunts_, [d](const auto& entry) { return entry.first == d; });
    for (auto& entry : busShunts_) {
        if (entry.first > d) entry.first = DipoleIndex{static_cast<std::int32_t>(entry.first) - 1};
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

namespace {

// Inline: every port of a request comes here, most listing one identifier.
[[gnu::always_inline]] inline void joinListed(ConnectionSets& connections, PortIndex p, const Port& port,
                                              const PortLookup& lookup) {
    const IdentifierList& identifiers = port.IdConnectedPorts();
    for (std::size_t k = 0; k < identifiers.size(); ++k) {
        const auto id = identifiers.identifier(k);
        if (!id) continue;
        const auto found = lookup.getPortFromId(*id);
        if (!found || *found == p) continue;
        connections.connect(p, *found);
    }
}

}  // namespace

void Network::updateConnectedPorts(PortIndex p, const PortLookup& lookup) {
    joinListed(connections_, p, port(p), lookup);
}

void Network::updateConnectedPorts() {
    const PortLookup lookup(*this);
    // Every port of the request comes here: each is read straight from its element.
    for (const Dipole& d : dipoles_) {
        joinListed(connections_, d.portInIndex(), d.portIn(), lookup);
        joinListed(connections_, d.portOutIndex(), d.portOut(), lookup);
    }
}

ComplexSparse Network::getAdmittanceMatrix() {
    buildAdmittanceMatrices();
    return reducedMatrix(admittanceSI_);
}

void Network::buildAdmittanceMatrices() {
    network::numberNetwork(*this);
    assembleAdmittanceMatrices();
}

void Network::assembleAdmittanceMatrices() {
    buildMutualGroups(*this);
    // Copied on purpose (Eigen's sparse assignment copies even a temporary): the copy is made once the
    // stamps are freed and takes their room low in the heap. Kept where it was assembled, above them, it
    // splits the room freed after the load flow from the top of the heap, and the answer text's one large
    // block then takes fresh pages in many runs.
    admittanceSI_ = assembleAdmittance(*this);
    zbaseOfBuild_ = Zbase();
    // The same entries, each scaled as the product expression scales it (complex times real), without the
    // expression's generic rebuild of the structure: the structure is copied and every value written once,
    // already scaled.
    const Eigen::Index nonZeros = admittanceSI_.nonZeros();
    admittancePU_.resize(admittanceSI_.rows(), admittanceSI_.cols());
    admittancePU_.resizeNonZeros(nonZeros);
    const int* outer = admittanceSI_.outerIndexPtr();
    for (Eigen::Index j = 0; j <= admittanceSI_.outerSize(); ++j) admittancePU_.outerIndexPtr()[j] = outer[j];
    const auto count = static_cast<std::size_t>(nonZeros);
    const std::span<const int> rows(admittanceSI_.innerIndexPtr(), count);
    const std::span<const std::complex<double>> si(admittanceSI_.valuePtr(), count);
    int* puRows = admittancePU_.innerIndexPtr();
    std::complex<double>* pu = admittancePU_.valuePtr();
    for (std::size_t k = 0; k < count; ++k) {
        puRows[k] = rows[k];
        pu[k] = si[k] * zbaseOfBuild_;
    }
}

void Network::resetAdmittanceMatrix() {
    admittanceSI_ = ComplexSparse(numNodes_, numNodes_);
    numbered_ = true;
}

std::optional<Eigen::MatrixXcd> Network::admittanceMatrix() const {
    if (!numbered_) return std::nullopt;
    return Eigen::MatrixXcd(admittanceSI_);
}

std::optional<Eigen::MatrixXcd> Network::impedanceMatrix() const {
    if (!numbered_) return std::nullopt;
    return impedanceFromAdmittance(admittanceSI_);
}

std::optional<Eigen::MatrixXcd> Network::impedanceMatrixPU() const {
    std::optional<Eigen::MatrixXcd> z = impedanceMatrix();
    if (z) *z /= zbaseOfBuild_;
    return z;
}

void Network::setBusShunt(DipoleIndex element, std::complex<double> y) {
    for (auto& entry : busShunts_) {
        if (entry.first == element) {
            entry.second = y;
            return;
        }
    }
    busShunts_.emplace_back(element, y);
}

void Network::eraseBusShunt(DipoleIndex element) {
    std::erase_if(busShunts_, [element](const auto& entry) { return entry.first == element; });
}

std::vector<std::complex<double>> Network::potentials(SolvePath path) { return network::potentials(*this, path); }
std::optional<int> Network::findMesh() { return network::findMesh(*this); }
std::vector<int> Network::referenceNodes() const { return network::referenceNodes(*this); }

Eigen::VectorXd Network::getPgenBuses() const { return busVector(*this, BusAttribute::Pgen); }
Eigen::VectorXd Network::getQgenBuses() const { return busVector(*this, BusAttribute::Qgen); }
Eigen::VectorXd Network::getPloadBuses() const { return busVector(*this, BusAttribute::Pload); }
Eigen::VectorXd Network::getQloadBuses() const { return busVector(*this, BusAttribute::Qload); }
Eigen::VectorXd Network::getVBuses() const { return startVoltages(*this); }
Eigen::VectorXd Network::getPhaseVBuses() const { return busVector(*this, BusAttribute::phase, true); }
std::optional<DipoleIndex> Network::getBus(int numNode) const { return network::getBus(*this, numNode); }
std::optional<int> Network::getSlackBusIndex() const { return network::getSlackBusIndex(*this); }
std::vector<int> Network::getIndex_PV_PQ_buses() const { return network::getIndex_PV_PQ_buses(*this); }
std::vector<int> Network::getIndex_PQ_buses() const { return network::getIndex_PQ_buses(*this); }
std::vector<int> Network::getIndex_PV_buses() const { return network::getIndex_PV_buses(*this); }
std::string Network::checkLoadFlowNetwork() const { return network::checkLoadFlowNetwork(*this); }
void Network::initNetwork(std::optional<double> SBase, std::optional<double> UBase) {
    network::initNetwork(*this, SBase, UBase);
}
std::pair<Eigen::VectorXd, Eigen::VectorXd> Network::computeBusPowers(const ComplexSparse& Y, const Eigen::VectorXd& V,
                                                                      const Eigen::VectorXd& angV) {
    return network::computeBusPowers(Y, V, angV);
}
void Network::setPslackBus(const Eigen::VectorXd& P) { network::setPslackBus(*this, P); }
void Network::setQgenBuses(const Eigen::VectorXd& Q) { network::setQgenBuses(*this, Q); }
void Network::setVBuses(const Eigen::VectorXd& V) { network::setVBuses(*this, V); }
void Network::setPhaseVBuses(const Eigen::VectorXd& phase) { network::setPhaseVBuses(*this, phase); }
void Network::setLoadFlowResults(const Eigen::VectorXd& P, const Eigen::VectorXd& Q, const Eigen::VectorXd& V,
                                 const Eigen::VectorXd& angV) {
    network::setLoadFlowResults(*this, P, Q, V, angV);
}

}  // namespace tarvolt::network
