#pragma once
// The two-terminal element of a network: identity, terminals, source, bus, passive and result values.
//
// An element's kind is its `type` text: the request reader, the load-flow regulators (a bus switching
// between "PVbus" and "PQbus") and the short-circuit calculation rewrite it at run time, and every kind test
// answers by the text held at that moment. setType derives an ElementKind from the text so that the hot
// tests compare an enum; the text stays the truth.
//
// Setters that take a core::Value follow the number-only rule: a number (a boolean counts) is stored, any
// other value is ignored without a word. Real fields ignore a complex number too: no writer gives one, and
// dropping its imaginary part would be a silent wrong value. E and J are real.
//
// Orientation: an element's current I flows from its portIn to its portOut; its voltage U is the potential
// of portIn minus that of portOut; a voltage source's e.m.f. drives current from portIn to portOut, so that
// U = Z·I − Ephasor.
//
// Open and short are told by values: an open element reports Z_OPEN (tested with is_inf) and admittance 0;
// an impedance of exactly 0 gives an admittance with real part INF. Nothing derived is cached: Z, Y, the
// phasors and omega are computed from the stored fields and the network frequency at every read.
#include <array>
#include <cmath>
#include <complex>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/ordered_map.hpp"
#include "core/value.hpp"
#include "network/port.hpp"

namespace tarvolt::network {

inline constexpr double INF = std::numeric_limits<double>::infinity();
inline const std::complex<double> Z_OPEN{INF, 0.0};
// Resistance of a closed switch, ohms.
inline constexpr double SWITCH_R = 1e-4;

// True when the real part is infinite, or else the imaginary part; a NaN part is not infinite. Inline: the
// passes over every branch test each impedance they form.
[[nodiscard]] inline bool is_inf(std::complex<double> z) { return std::isinf(z.real()) || std::isinf(z.imag()); }
[[nodiscard]] inline bool is_inf(double x) { return std::isinf(x); }

// The kinds that the system tells apart by type text. Other: no type, or a text of no kind below.
enum class ElementKind : std::uint8_t {
    Other,
    DCvoltageSource,
    ACvoltageSource,
    DCcurrentSource,
    ACcurrentSource,
    Resistor,
    Admittance,
    Inductor,
    Capacitor,
    Impedance,
    PVbus,
    PQbus,
    SlackBus,
    Amperemeter,
    Voltmeter,
    Switch,
};
[[nodiscard]] ElementKind kindOfType(std::string_view type);
// The type text of a kind other than Other: the one text that kindOfType maps to it.
[[nodiscard]] std::string_view typeOfKind(ElementKind kind);
// The same texts as an element's type reads them, one for all elements of a kind, by kind from the kind
// after Other. Made before main, and no element exists before then.
extern const std::array<std::optional<std::string>, static_cast<std::size_t>(ElementKind::Switch)> KIND_TYPE_TEXTS;

// The short-circuit values of an element, which the short-circuit answer writes after its current and voltage.
struct ShortCircuitPhasors {
    std::array<std::complex<double>, 3> I{};     // A, phases a, b, c
    std::array<std::complex<double>, 3> U{};     // V, phases a, b, c
    std::array<std::complex<double>, 3> Iseq{};  // A, sequences 0, 1, 2
};

class Dipole {
public:
    // Elements are made by Network::addDipole and the element-class factories, which append them to the
    // network. `network` must outlive the element: a Network never moves, so the back-pointer stays valid.
    Dipole(Network& network, DipoleIndex index, std::optional<std::string> typ, core::Value owner, core::Value name);
    // The same for a kind known to the caller (not Other), whose type text is typeOfKind(kind): the element
    // classes make every element of a request so, and the text then needs no reading.
    Dipole(Network& network, DipoleIndex index, ElementKind kind, core::Value&& owner, core::Value&& name);

    [[nodiscard]] const Network& network() const { return *network_; }
    [[nodiscard]] Network& network() { return *network_; }
    [[nodiscard]] DipoleIndex index() const { return index_; }
    void setIndex(DipoleIndex index) { index_ = index; }  // the network renumbers after a removal
    [[nodiscard]] PortIndex portInIndex() const { return network::portInIndex(index_); }
    [[nodiscard]] PortIndex portOutIndex() const { return network::portOutIndex(index_); }

    // Identity.
    [[nodiscard]] std::int64_t Id() const { return Id_; }
    void setId(const core::Value& value);  // number-only, truncated toward zero (see identifierFromSetter)
    // The same for an identifier already read as an integer, which setId would store unchanged.
    void writeId(std::int64_t id) { Id_ = id; }
    [[nodiscard]] const IdentifierList& IdPorts() const { return IdPorts_; }
    void setIdPorts(const core::Value& sequence);  // copies; not a sequence: core::ServerError
    void setIdPorts(core::Value&& sequence);       // takes a list's items over, else as above
    // Integer identifiers read from a request, as the list of their integer values.
    void setIdPortIds(std::span<const std::int64_t> identifiers) { IdPorts_.assignIntegers(identifiers); }
    [[nodiscard]] const core::Value& name() const { return name_; }
    void setName(core::Value name) { name_ = std::move(name); }
    // The record keeps a type text of its own only when it names no kind. Inline: the passes over every
    // branch ask it.
    [[nodiscard]] const std::optional<std::string>& type() const {
        static const std::optional<std::string> none;
        if (kind_ != ElementKind::Other) return KIND_TYPE_TEXTS[static_cast<std::size_t>(kind_) - 1];
        return otherType_ ? *otherType_ : none;
    }
    void setType(std::optional<std::string> type);
    [[nodiscard]] ElementKind kind() const { return kind_; }
    [[nodiscard]] const core::Value& owner() const {
        static const core::Value none;
        return owner_ ? *owner_ : none;
    }
    void setOwner(core::Value owner) {
        if (owner.isNone()) {
            owner_.reset();
        } else {
            owner_ = std::move(owner);
        }
    }
    // The element's text form: its name as text ("None" for no name).
    [[nodiscard]] std::string text() const;
    // The element as messages name it: its name and its answer block, "R1 (Resistor2)": two elements may
    // share a name, never a block.
    [[nodiscard]] std::string label() const;

    // Terminals. Replacing one does not touch the new port's owner (whoever replaces it sets that); the
    // slot's old connections are dropped with the old port.
    [[nodiscard]] const Port& portIn() const { return portIn_; }
    [[nodiscard]] Port& portIn() { return portIn_; }
    void setPortIn(Port port);
    // setPortIn with a fresh port that the caller then fills in place (the request reader's road).
    [[nodiscard]] Port& resetPortIn();
    [[nodiscard]] const Port& portOut() const { return portOut_; }
    [[nodiscard]] Port& portOut() { return portOut_; }
    void setPortOut(Port port);
    [[nodiscard]] Port& resetPortOut();  // as resetPortIn

    // Source and bus quantities: E (V), J (A), f (Hz), phase (rad), Pgen, Pload (MW), Qgen, Qload (Mvar),
    // V (kV line to line). A non-zero E or J also marks portIn's sign -1 and portOut's +1.
    [[nodiscard]] double E() const { return E_; }
    void setE(const core::Value& value);
    [[nodiscard]] double J() const { return J_; }
    void setJ(const core::Value& value);
    [[nodiscard]] double f() const { return f_; }
    void setF(const core::Value& value);
    [[nodiscard]] double phase() const { return phase_; }
    void setPhase(const core::Value& value);
    [[nodiscard]] double Pgen() const { return Pgen_; }
    void setPgen(const core::Value& value);
    [[nodiscard]] double Qgen() const { return Qgen_; }
    void setQgen(const core::Value& value);
    [[nodiscard]] double Pload() const { return Pload_; }
    void setPload(const core::Value& value);
    [[nodiscard]] double Qload() const { return Qload_; }
    void setQload(const core::Value& value);
    [[nodiscard]] double V() const { return V_; }
    void setV(const core::Value& value);

    // E·e^(j·phase) and J·e^(j·phase); both parts NaN when phase is not finite.
    [[nodiscard]] std::complex<double> Ephasor() const;
    [[nodiscard]] std::complex<double> Jphasor() const;
    // 2π times the network frequency (rad/s); core::ServerError when that frequency is not a real number.
    [[nodiscard]] double omega() const;

    // Inline: the numbering and the branch passes ask them of every element.
    [[nodiscard]] bool isVoltageSource() const {
        return kind_ == ElementKind::DCvoltageSource || kind_ == ElementKind::ACvoltageSource;
    }
    [[nodiscard]] bool isCurrentSource() const {
        return kind_ == ElementKind::DCcurrentSource || kind_ == ElementKind::ACcurrentSource;
    }
    [[nodiscard]] bool isBus() const {
        return kind_ == ElementKind::SlackBus || kind_ == ElementKind::PVbus || kind_ == ElementKind::PQbus;
    }
    [[nodiscard]] bool isActive() const;  // non-zero E or J, whatever the type

    // Passive values: R (ohm, INF = open), L (H), C (F; reads 0.0 when there is no capacitor), X the total
    // reactance at the network frequency (its setter stores the frequency-independent series part Xs).
    [[nodiscard]] double R() const { return R_; }
    void setR(const core::Value& value);
    [[nodiscard]] double L() const { return L_; }
    void setL(const core::Value& value);
    [[nodiscard]] double C() const { return hasC_ ? C_ : 0.0; }
    void setC(const core::Value& value);
    [[nodiscard]] double X() const { return Z().imag(); }
    void setX(const core::Value& value);
    [[nodiscard]] std::pair<double, double> R_X() const { return {R_, Xs_}; }
    // Entry 0 to R and entry 1 to Xs, each when it is a number. Fewer than two entries, or a value that is
    // not a sequence, is a core::ServerError, after storing what came before it.
    void setR_X(const core::Value& pair);
    [[nodiscard]] double G() const;  // INF when Y is infinite
    void setG(const core::Value& value);
    [[nodiscard]] double B() const;
    void setB(const core::Value& value);
    // Stores a frequency-independent series R + jXs whose admittance is y (open for y = 0); clears L and C.
    void setAdmittance(std::complex<double> y);
    [[nodiscard]] std::complex<double> Z() const;
    [[nodiscard]] std::complex<double> Y() const;

    // Stored fields written past the setter rules (the short-circuit calculation replaces an element by a
    // fixed impedance, opens it, or zeroes its sources).
    [[nodiscard]] double Xs() const { return Xs_; }
    [[nodiscard]] std::optional<double> storedC() const { return hasC_ ? std::optional<double>(C_) : std::nullopt; }
    void writeR(double R) { R_ = R; }
    void writeXs(double Xs) { Xs_ = Xs; }
    void writeL(double L) { L_ = L; }
    void writeC(std::optional<double> C) {
        hasC_ = C.has_value();
        C_ = C.value_or(0.0);
    }
    void writeE(double E) { E_ = E; }
    void writeJ(double J) { J_ = J; }

    // Results: current (A) and voltage (V) phasors.
    [[nodiscard]] std::complex<double> I() const { return I_; }
    void setI(const core::Value& value);
    void setI(std::complex<double> value) { I_ = value; }
    [[nodiscard]] std::complex<double> U() const { return U_; }
    void setU(const core::Value& value);
    void setU(std::complex<double> value) { U_ = value; }

    // Settings of the request that name no settable property: regulation, machine, short-circuit and DER
    // settings, which few elements have. An element without any reads an empty dictionary. Inline: the passes
    // over every branch ask each element for its settings.
    [[nodiscard]] const core::OrderedMap& extra() const {
        static const core::OrderedMap none;
        return extra_ ? *extra_ : none;
    }
    [[nodiscard]] core::OrderedMap& extra();  // creates the dictionary on first use
    // Result tags, absent until a study writes the first one.
    [[nodiscard]] const BoxedOptional<core::OrderedMap>& out_tags() const { return out_tags_; }
    [[nodiscard]] core::OrderedMap& out_tags();  // creates the dictionary on first use
    // Short-circuit values of the element, absent until the short-circuit answer sets them.
    [[nodiscard]] const BoxedOptional<ShortCircuitPhasors>& sc() const { return sc_; }
    void setSc(const ShortCircuitPhasors& values) { sc_ = values; }

    // Bus node of a bus element: the numNode of its first terminal (portIn, then portOut) that is not the
    // neutral port and lies on a node other than 0; nothing otherwise.
    [[nodiscard]] std::optional<int> getBusIndex() const;
    // Whether `port` lies on the node of one of this element's numbered terminals.
    [[nodiscard]] bool isConnectedToPort(const Port& port) const;

private:
    void markSourceSigns();

    // What every element has, then what few have, kept beside the record until first set: a large network
    // is a vector of these records, which every pass over the elements walks. Laid out so that the fields
    // leave no padding but the two bytes after hasC_.
    Network* network_;  // not owned; the network outlives and never moves under its elements
    DipoleIndex index_;
    ElementKind kind_ = ElementKind::Other;
    bool hasC_ = false;  // whether C_ holds a capacitance
    std::int64_t Id_ = 0;
    IdentifierList IdPorts_;
    core::Value name_;
    double E_ = 0.0;
    double J_ = 0.0;
    double f_ = 0.0;
    double phase_ = 0.0;
    double Pgen_ = 0.0;
    double Qgen_ = 0.0;
    double Pload_ = 0.0;
    double Qload_ = 0.0;
    double V_ = 0.0;
    std::complex<double> I_{0.0, 0.0};
    std::complex<double> U_{0.0, 0.0};
    double R_ = 0.0;
    double L_ = 0.0;
    double C_ = 0.0;
    double Xs_ = 0.0;
    Port portIn_;
    Port portOut_;
    BoxedOptional<std::optional<std::string>> otherType_;  // a type text that names no kind
    BoxedOptional<core::Value> owner_;                     // absent: None
    BoxedOptional<core::OrderedMap> extra_;
    BoxedOptional<core::OrderedMap> out_tags_;
    BoxedOptional<ShortCircuitPhasors> sc_;
};

}  // namespace tarvolt::network
