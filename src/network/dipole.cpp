/*
 * Holds the state of one network element and derives its kind, impedance, admittance, source
 * phasors and bus node from it. The setters take loosely typed values and store those of a fitting
 * form, leaving the field alone otherwise. Z is computed from R, X, L and C at the network's
 * present frequency on each call; Y inverts it, and G and B read Y. In the other direction, setG
 * and setB go through setAdmittance, which turns an admittance back into R and X. An element
 * reaches its network through a pointer, for the frequency, the neutral port and the detaching of
 * ports.
 */
#include "network/dipole.hpp"

#include <cassert>
#include <cmath>
#include <numbers>

#include <fmt/format.h>

#include "core/errors.hpp"
#include "network/network.hpp"

namespace tarvolt::network {

namespace {

// The number-only rule for a real field: booleans, integers and reals are stored; anything else (a complex
// number included, which no writer gives to a real field) leaves the field as it was.
bool takeReal(const core::Value& value, double& field) {
    if (!value.isRealNumber()) return false;
    field = *value.real();
    return true;
}

// In the order of ElementKind, from the kind after Other: typeOfKind reads its text by position.
constexpr std::pair<std::string_view, ElementKind> KIND_OF_TYPE[] = {
    {"DCvoltageSource", ElementKind::DCvoltageSource},
    {"ACvoltageSource", ElementKind::ACvoltageSource},
    {"DCcurrentSource", ElementKind::DCcurrentSource},
    {"ACcurrentSource", ElementKind::ACcurrentSource},
    {"Resistor", ElementKind::Resistor},
    {"Admittance", ElementKind::Admittance},
    {"Inductor", ElementKind::Inductor},
    {"Capacitor", ElementKind::Capacitor},
    {"Impedance", ElementKind::Impedance},
    {"PVbus", ElementKind::PVbus},
    {"PQbus", ElementKind::PQbus},
    {"SlackBus", ElementKind::SlackBus},
    {"Amperemeter", ElementKind::Amperemeter},
    {"Voltmeter", ElementKind::Voltmeter},
    {"Switch", ElementKind::Switch},
};
// Position k must hold the kind numbered k + 1, since typeOfKind subtracts 1 to find its row.
// DCvoltageSource, at position 0, therefore has to be 1, and a reordered enum or table stops the
// build.
constexpr bool kindsInOrder() {
    for (std::size_t k = 0; k < std::size(KIND_OF_TYPE); ++k) {
        if (static_cast<std::size_t>(KIND_OF_TYPE[k].second) != k + 1) return false;
    }
    return true;
}
static_assert(kindsInOrder(), "KIND_OF_TYPE follows the order of ElementKind");
static_assert(std::size(KIND_OF_TYPE) == static_cast<std::size_t>(ElementKind::Switch), "Switch is the last kind");

std::array<std::optional<std::string>, std::size(KIND_OF_TYPE)> typeTexts() {
    std::array<std::optional<std::string>, std::size(KIND_OF_TYPE)> texts;
    for (std::size_t k = 0; k < texts.size(); ++k) texts[k] = std::string(KIND_OF_TYPE[k].first);
    return texts;
}

// value·e^(j·phase), multiplied as the complex product of (value, 0) and (cos, sin), so that the signs of
// zero parts come out as that product gives them. A phase that is not finite has no direction: NaN.
std::complex<double> rotate(double value, double phase) {
    if (!std::isfinite(phase)) {
        const double nan = std::numeric_limits<double>::quiet_NaN();
        return {nan, nan};
    }
    const double c = std::cos(phase);
    const double s = std::sin(phase);
    return {value * c - 0.0 * s, value * s + 0.0 * c};
}

}  // namespace

const std::array<std::optional<std::string>, static_cast<std::size_t>(ElementKind::Switch)> KIND_TYPE_TEXTS =
    typeTexts();

// The match is exact, case included: "PVbus" gives PVbus while "pvbus" gives Other.
ElementKind kindOfType(std::string_view type) {
    for (const auto& [text, kind] : KIND_OF_TYPE) {
        if (type == text) return kind;
    }
    return ElementKind::Other;
}

// Other has no row: its position would be 0 - 1, outside the table, so callers must exclude it
// first. The assert checks this only in builds that keep asserts.
std::string_view typeOfKind(ElementKind kind) {
    assert(kind != ElementKind::Other);
    return KIND_OF_TYPE[static_cast<std::size_t>(kind) - 1].first;
}

Dipole::Dipole(Network& network, DipoleIndex index, std::optional<std::string> typ, core::Value owner,
               core::Value name)
    : network_(&network), index_(index), name_(std::move(name)) {
    setType(std::move(typ));
    if (!owner.isNone()) owner_ = std::move(owner);
    portIn_.setOwner(index);
    portOut_.setOwner(index);
}

// Takes a kind that is already known, so no text is looked up. Other is excluded because it needs
// its own text in otherType_, which this constructor does not fill.
Dipole::Dipole(Network& network, DipoleIndex index, ElementKind kind, core::Value&& owner, core::Value&& name)
    : network_(&network), index_(index), kind_(kind), name_(std::move(name)) {
    assert(kind != ElementKind::Other);
    if (!owner.isNone()) owner_ = std::move(owner);
    portIn_.setOwner(index);
    portOut_.setOwner(index);
}

// ---- identity ----

void Dipole::setId(const core::Value& value) {
    if (const auto id = identifierFromSetter(value)) Id_ = *id;
}

void Dipole::setIdPorts(const core::Value& sequence) { IdPorts_.assign(sequenceItems(sequence, "IdPorts")); }
void Dipole::setIdPorts(core::Value&& sequence) { IdPorts_.assign(sequenceItems(std::move(sequence), "IdPorts")); }

// The text is kept only when no kind stands for it. No type and an unknown type both give Other,
// and otherType_ tells them apart. The kind is read before the text is moved away.
void Dipole::setType(std::optional<std::string> type) {
    kind_ = type ? kindOfType(*type) : ElementKind::Other;
    if (kind_ == ElementKind::Other && type) {
        otherType_ = std::move(type);
    } else {
        otherType_.reset();
    }
}

std::string Dipole::text() const { return core::valueText(name_); }

std::string Dipole::label() const { return fmt::format("{} ({}{})", text(), type().value_or("None"), Id()); }

// The detach comes first, while portIn_ still holds the old port; after the assignment the old
// connection could no longer be read from it. The other port setters and resets keep the same
// order.
void Dipole::setPortIn(Port port) {
    network_->detach(portInIndex());
    portIn_ = std::move(port);
}

void Dipole::setPortOut(Port port) {
    network_->detach(portOutIndex());
    portOut_ = std::move(port);
}

Port& Dipole::resetPortIn() {
    network_->detach(portInIndex());
    portIn_.clear();
    return portIn_;
}

Port& Dipole::resetPortOut() {
    network_->detach(portOutIndex());
    portOut_.clear();
    return portOut_;
}

// ---- source and bus quantities ----

void Dipole::markSourceSigns() {
    portIn_.writeSign(-1);
    portOut_.writeSign(1);
}

void Dipole::setE(const core::Value& value) {
    // NaN differs from zero, so a NaN e.m.f. marks the signs too; a zero leaves them as they were.
    if (takeReal(value, E_) && E_ != 0.0) markSourceSigns();
}

// As in setE, a refused value changes neither the field nor the port signs.
void Dipole::setJ(const core::Value& value) {
    if (takeReal(value, J_) && J_ != 0.0) markSourceSigns();
}

void Dipole::setF(const core::Value& value) { takeReal(value, f_); }
void Dipole::setPhase(const core::Value& value) { takeReal(value, phase_); }
void Dipole::setPgen(const core::Value& value) { takeReal(value, Pgen_); }
void Dipole::setQgen(const core::Value& value) { takeReal(value, Qgen_); }
void Dipole::setPload(const core::Value& value) { takeReal(value, Pload_); }
void Dipole::setQload(const core::Value& value) { takeReal(value, Qload_); }
void Dipole::setV(const core::Value& value) { takeReal(value, V_); }

std::complex<double> Dipole::Ephasor() const { return rotate(E_, phase_); }

std::complex<double> Dipole::Jphasor() const { return rotate(J_, phase_); }

// Reads the network's frequency, not the element's own f_. At 50 Hz it gives about 314.16 rad/s.
double Dipole::omega() const {
    const auto f = network_->f().real();
    if (!f) {
        throw core::ServerError(
            fmt::format("la fréquence du réseau n'est pas un nombre réel : {}", core::valueRepr(network_->f())));
    }
    constexpr double twoPi = 2.0 * std::numbers::pi;
    return twoPi * *f;
}

bool Dipole::isActive() const { return E_ != 0.0 || J_ != 0.0; }

// ---- passive values ----

void Dipole::setR(const core::Value& value) { takeReal(value, R_); }
void Dipole::setL(const core::Value& value) { takeReal(value, L_); }

void Dipole::setC(const core::Value& value) {
    double c = 0.0;
    // Goes through a local so that a refused value never reaches writeC and the present
    // capacitance stays.
    if (takeReal(value, c)) writeC(c);
}

void Dipole::setX(const core::Value& value) { takeReal(value, Xs_); }

void Dipole::setR_X(const core::Value& pair) {
    if (!pair.isList() && !pair.isText()) {
        throw core::ServerError(
            fmt::format("R_X attend une paire (résistance, réactance), reçu : {}", core::valueRepr(pair)));
    }
    // A list is read in place; only a text needs its characters made into items.
    std::vector<core::Value> characters;
    if (pair.isText()) characters = sequenceItems(pair, "R_X");
    const std::vector<core::Value>& items = pair.isList() ? pair.asList() : characters;
    for (std::size_t k = 0; k < 2; ++k) {
        if (k >= items.size()) {
            throw core::ServerError(fmt::format("R_X attend deux valeurs, reçu : {}", core::valueRepr(pair)));
        }
        // Item 0 goes to R_ and item 1 to Xs_; one that is not a real number leaves its field as
        // it was, and further items are not read.
        takeReal(items[k], k == 0 ? R_ : Xs_);
    }
}

double Dipole::G() const {
    const std::complex<double> y = Y();
    return is_inf(y) ? INF : y.real();
}

double Dipole::B() const {
    const std::complex<double> y = Y();
    return is_inf(y) ? INF : y.imag();
}

void Dipole::setG(const core::Value& value) {
    const auto g = value.complex();
    if (!g) return;
    double b = B();
    // A short reports B as INF, which would spoil the new admittance. With Z = 0, setting G to 0.5
    // thus gives y = 0.5, hence R = 2 and X = 0.
    if (std::isinf(b)) b = 0.0;
    setAdmittance(*g + std::complex<double>(0.0, b));
}

void Dipole::setB(const core::Value& value) {
    const auto b = value.complex();
    if (!b) return;
    double g = G();
    if (std::isinf(g)) g = 0.0;
    // A complex b is multiplied by j as a whole, so its imaginary part lowers the conductance: 2 +
    // 1j adds -1 + 2j.
    setAdmittance(std::complex<double>(g, 0.0) + std::complex<double>(0.0, 1.0) * *b);
}

// The whole reactance at the present frequency lands in Xs_, so L_ and the capacitor are cleared,
// or Z would count them again. For y = 0.5 - 0.5j, z is 1 + 1j: R = 1, X = 1. A zero admittance
// becomes an infinite R, which Z reads as open.
void Dipole::setAdmittance(std::complex<double> y) {
    if (y == std::complex<double>(0.0, 0.0)) {
        R_ = INF;
        Xs_ = 0.0;
    } else {
        const std::complex<double> z = 1.0 / y;
        R_ = z.real();
        Xs_ = z.imag();
    }
    L_ = 0.0;
    // Passes no value rather than 0, since Z treats a capacitance of zero as open.
    writeC(std::nullopt);
}

std::complex<double> Dipole::Z() const {
    if (isCurrentSource()) return Z_OPEN;
    if (std::isinf(R_)) return Z_OPEN;
    const double w = omega();
    // At 0 Hz an inductance of any size is a short: its term is 0 there, where 0·∞ would be no number. At any
    // other frequency an infinite inductance is open (below).
    const double inductive = w == 0.0 && std::isinf(L_) ? 0.0 : w * L_;
    double x = Xs_ + inductive;
    if (hasC_) {
        // A capacitor blocks direct current, and a capacitance of zero is open at every frequency.
        if (w == 0.0 || C_ == 0.0) return Z_OPEN;
        // With Xs = 0, L = 0.01 and C = 0.001 at 50 Hz, x is 3.142 - 3.183, about -0.041. Xs_
        // itself does not scale with frequency.
        x -= 1.0 / (w * C_);
    }
    if (std::isinf(x)) return Z_OPEN;
    return {R_, x};
}

// The two extremes are answered before the division, which has no usable result for a zero
// impedance: open gives exactly 0, a short gives INF with a zero imaginary part.
std::complex<double> Dipole::Y() const {
    const std::complex<double> z = Z();
    if (is_inf(z)) return {0.0, 0.0};
    if (z == std::complex<double>(0.0, 0.0)) return {INF, 0.0};
    return 1.0 / z;
}

// ---- results and attachments ----

void Dipole::setI(const core::Value& value) {
    if (const auto z = value.complex()) I_ = *z;
}

void Dipole::setU(const core::Value& value) {
    if (const auto z = value.complex()) U_ = *z;
}

// The map is created at the first call, even if the caller only reads it.
core::OrderedMap& Dipole::extra() {
    if (!extra_) extra_.emplace();
    return *extra_;
}

core::OrderedMap& Dipole::out_tags() {
    if (!out_tags_) out_tags_.emplace();
    return *out_tags_;
}

// The first port, portIn before portOut, that is numbered, is not the neutral and is not on node 0
// decides. With portIn on node 0 and portOut on node 3 the answer is 3; with no such port there is
// none, and the bus table passes over the element.
std::optional<int> Dipole::getBusIndex() const {
    if (!isBus()) return std::nullopt;
    const auto neutral = network_->networkNeutralPortId();
    for (const Port* p : {&portIn_, &portOut_}) {
        const bool isNeutral = neutral && p->Id() == *neutral;
        if (!isNeutral && p->numNode() && *p->numNode() != 0) return p->numNode();
    }
    return std::nullopt;
}

bool Dipole::isConnectedToPort(const Port& port) const {
    const auto node = port.numNode();
    // Without this exit, an unnumbered port would equal another unnumbered one, as two empty
    // optionals compare equal.
    if (!node) return false;
    return node == portIn_.numNode() || node == portOut_.numNode();
}

}  // namespace tarvolt::network
