/*
 * Builds network elements of the various kinds from request values. A factory first appends the
 * element through addOfClass, then looks it up by the index it got and passes its values to the
 * element's setters, and finally returns that index. The element is thus already in the network
 * while its values are being set, and an error raised by a bad value leaves it there, partly
 * filled. Elements differ only in their kind and in which fields were written, so a field that a
 * factory does not touch keeps its initial value.
 */
#include "network/element_classes.hpp"

#include <fmt/format.h>

#include "core/errors.hpp"
#include "network/dipole.hpp"
#include "network/network.hpp"

namespace tarvolt::network {

namespace {

// One part of an Admittance's G + jB: none, false, zero and empty values count 0.0; a number counts by
// value; a text or list with content cannot form an admittance.
std::complex<double> admittancePart(const core::Value& part, std::string_view name) {
    // The number test comes first, so a complex part is accepted whole, with its imaginary part,
    // unlike in the setters for real fields.
    if (const auto z = part.complex()) return *z;
    if (part.isNone()) return {0.0, 0.0};
    if (part.isText() && part.asText().empty()) return {0.0, 0.0};
    if (part.isList() && part.asList().empty()) return {0.0, 0.0};
    // Reached by any value that gives no number and is not none, an empty text or an empty list.
    throw core::ServerError(fmt::format("admittance : {} doit être un nombre, reçu : {}", name, core::valueRepr(part)));
}

// A bus's real setters keep the field for a value left as none, and the request reader leaves them all
// so: the call is spared for it, with the same outcome.
void setGiven(Dipole& e, void (Dipole::*set)(const core::Value&), const core::Value& value) {
    if (!value.isNone()) (e.*set)(value);
}

// The factories' own owner and name, handed on without a copy of their own: every element of a request
// is made here.
DipoleIndex addOfClass(Network& network, ElementKind kind, core::Value&& owner, core::Value&& name) {
    // Both values are moved from here, so a factory must not read owner or name after this call.
    return network.addDipole(kind, std::move(owner), std::move(name));
}

}  // namespace

DipoleIndex addDCvoltageSource(Network& network, const core::Value& emf, core::Value owner, core::Value name) {
    const DipoleIndex d = addOfClass(network, ElementKind::DCvoltageSource, std::move(owner), std::move(name));
    network.dipole(d).setE(emf);
    return d;
}

DipoleIndex addACvoltageSource(Network& network, const core::Value& emf, const core::Value& f,
                               const core::Value& phase, core::Value owner, core::Value name) {
    const DipoleIndex d = addOfClass(network, ElementKind::ACvoltageSource, std::move(owner), std::move(name));
    // The elements lie in a vector, so this reference holds only until another element is added;
    // the index is what callers get.
    Dipole& e = network.dipole(d);
    e.setE(emf);
    e.setF(f);
    // Radians: an e.m.f. of 10 with phase π/2 gives an Ephasor of about 0 + 10j.
    e.setPhase(phase);
    return d;
}

DipoleIndex addDCcurrentSource(Network& network, const core::Value& J, core::Value owner, core::Value name) {
    const DipoleIndex d = addOfClass(network, ElementKind::DCcurrentSource, std::move(owner), std::move(name));
    // The sign of J does not matter for the port marks: -5 marks portIn -1 and portOut +1 just as
    // 5 does.
    network.dipole(d).setJ(J);
    return d;
}

DipoleIndex addACcurrentSource(Network& network, const core::Value& J, const core::Value& f,
                               const core::Value& phase, core::Value owner, core::Value name) {
    const DipoleIndex d = addOfClass(network, ElementKind::ACcurrentSource, std::move(owner), std::move(name));
    Dipole& e = network.dipole(d);
    e.setJ(J);
    e.setF(f);
    e.setPhase(phase);
    return d;
}

DipoleIndex addResistor(Network& network, const core::Value& R, core::Value owner, core::Value name) {
    const DipoleIndex d = addOfClass(network, ElementKind::Resistor, std::move(owner), std::move(name));
    // With R left as none the resistance stays 0.0, which makes the element a short, not an open
    // branch.
    network.dipole(d).setR(R);
    return d;
}

DipoleIndex addAdmittance(Network& network, const core::Value& G, const core::Value& B, core::Value owner,
                          core::Value name) {
    const DipoleIndex d = addOfClass(network, ElementKind::Admittance, std::move(owner), std::move(name));
    // None for both is not the same as zero: here the element keeps its initial impedance of 0, a
    // short, while G = 0 goes on to setAdmittance with y = 0 and becomes open.
    if (G.isNone() && B.isNone()) return d;
    // G = 0.5 and B = -0.5 give y = 0.5 - 0.5j, stored as the series 1/y = 1 + 1j: R = 1, Xs = 1.
    // When both parts are bad, the language does not fix which one the error names.
    const std::complex<double> y = admittancePart(G, "G") + std::complex<double>(0.0, 1.0) * admittancePart(B, "B");
    network.dipole(d).setAdmittance(y);
    return d;
}

DipoleIndex addInductor(Network& network, const core::Value& L, core::Value owner, core::Value name) {
    const DipoleIndex d = addOfClass(network, ElementKind::Inductor, std::move(owner), std::move(name));
    network.dipole(d).setL(L);
    return d;
}

DipoleIndex addCapacitor(Network& network, const core::Value& C, core::Value owner, core::Value name) {
    const DipoleIndex d = addOfClass(network, ElementKind::Capacitor, std::move(owner), std::move(name));
    // With C left as none the element has no capacitance at all: C() reads 0.0, but storedC() is
    // empty.
    network.dipole(d).setC(C);
    return d;
}

DipoleIndex addImpedance(Network& network, const core::Value& R_X, core::Value owner, core::Value name) {
    const DipoleIndex d = addOfClass(network, ElementKind::Impedance, std::move(owner), std::move(name));
    // The test is needed because setR_X throws on a value that is not a sequence, and none is one.
    // A list of one number also throws, after its R has been stored.
    if (!R_X.isNone()) network.dipole(d).setR_X(R_X);
    return d;
}

DipoleIndex addPVbus(Network& network, const core::Value& Pgen, const core::Value& Qgen, const core::Value& V,
                     const core::Value& phase, const core::Value& Pload, const core::Value& Qload, core::Value owner,
                     core::Value name) {
    const DipoleIndex d = addOfClass(network, ElementKind::PVbus, std::move(owner), std::move(name));
    Dipole& e = network.dipole(d);
    setGiven(e, &Dipole::setPgen, Pgen);
    setGiven(e, &Dipole::setQgen, Qgen);
    setGiven(e, &Dipole::setV, V);
    setGiven(e, &Dipole::setPhase, phase);
    setGiven(e, &Dipole::setPload, Pload);
    setGiven(e, &Dipole::setQload, Qload);
    // Without this R would stay 0.0 and the bus would short its two terminals.
    e.writeR(INF);  // what setR stores for that real
    return d;
}

DipoleIndex addPQbus(Network& network, const core::Value& Pload, const core::Value& Qload, core::Value owner,
                     core::Value name) {
    // Only the starting kind: a load-flow regulator may later switch the bus to PVbus, and Pgen,
    // Qgen and V are there in the same record, at 0.0 until written.
    const DipoleIndex d = addOfClass(network, ElementKind::PQbus, std::move(owner), std::move(name));
    Dipole& e = network.dipole(d);
    setGiven(e, &Dipole::setPload, Pload);
    setGiven(e, &Dipole::setQload, Qload);
    e.writeR(INF);  // what setR stores for that real
    return d;
}

DipoleIndex addSlackBus(Network& network, const core::Value& V, const core::Value& phase, const core::Value& Pload,
                        const core::Value& Qload, core::Value owner, core::Value name) {
    const DipoleIndex d = addOfClass(network, ElementKind::SlackBus, std::move(owner), std::move(name));
    Dipole& e = network.dipole(d);
    setGiven(e, &Dipole::setV, V);
    setGiven(e, &Dipole::setPhase, phase);
    setGiven(e, &Dipole::setPload, Pload);
    setGiven(e, &Dipole::setQload, Qload);
    e.writeR(INF);  // what setR stores for that real
    return d;
}

DipoleIndex addAmperemeter(Network& network, core::Value owner, core::Value name) {
    // A resistor of its own type text: the value as addResistor sets it, the text given at once.
    const DipoleIndex d = addOfClass(network, ElementKind::Amperemeter, std::move(owner), std::move(name));
    network.dipole(d).setR(0.0);
    return d;
}

DipoleIndex addVoltmeter(Network& network, core::Value owner, core::Value name) {
    const DipoleIndex d = addOfClass(network, ElementKind::Voltmeter, std::move(owner), std::move(name));
    // Infinite R makes the impedance open and the admittance 0, so the meter draws no current.
    network.dipole(d).setR(INF);
    return d;
}

DipoleIndex addSwitch(Network& network, bool closed, core::Value owner, core::Value name) {
    const DipoleIndex d = addOfClass(network, ElementKind::Switch, std::move(owner), std::move(name));
    // A closed switch keeps a small finite resistance: 1e-4 ohm is an admittance of 10000 S, where
    // the ammeter's exact 0 gives INF.
    network.dipole(d).setR(closed ? SWITCH_R : INF);
    return d;
}

}  // namespace tarvolt::network
