/*
 * Assembles a branch from elements that already exist in a network, setting by hand its ports and
 * its end nodes, numbered 0 and 1. The other helpers supply elements for such chains and give them
 * a transformer ratio.
 */
#include "support/elements.hpp"

#include "network/element_classes.hpp"

namespace tarvolt::testing {

using network::Branch;
using network::DipoleIndex;
using network::Network;

Branch chainBranch(Network& net, std::initializer_list<Link> links, bool closed) {
    Branch branch;
    branch.setOwner(&net);
    // Only a sense above zero counts as forward, so 0 walks the element in reverse.
    for (const Link& link : links) branch.insert(link.dipole, link.sense > 0 ? "forward" : "reverse");
    // An empty chain has no first or last link to read, so it must return before they are
    // dereferenced.
    if (links.size() == 0) {
        branch.setNodeIn(0);
        if (closed) {
            branch.setPortOut(network::PortIndex{0});
            branch.setNodeOut(1);
        }
        return branch;
    }
    const Link first = *links.begin();
    const Link last = *(links.end() - 1);
    const network::Dipole& head = net.dipole(first.dipole);
    const network::Dipole& tail = net.dipole(last.dipole);
    // The sense picks the terminal: for links {e0, +1}, {e1, -1}, portIn is e0's portIn and
    // portOut is e1's portIn.
    branch.setPortIn(first.sense > 0 ? head.portInIndex() : head.portOutIndex());
    branch.setNodeIn(0);
    if (closed) {
        branch.setPortOut(last.sense > 0 ? tail.portOutIndex() : tail.portInIndex());
        branch.setNodeOut(1);
    }
    return branch;
}

DipoleIndex addZ(Network& net, std::complex<double> z) {
    return network::addImpedance(net, core::Value(core::Value::List{core::Value(z.real()), core::Value(z.imag())}));
}

void setRatio(network::Dipole& dipole, double tapRatio, double phaseShiftDegrees) {
    dipole.extra().set("tapRatio", tapRatio);
    dipole.extra().set("phaseShift", phaseShiftDegrees);
}

}  // namespace tarvolt::testing
