#pragma once
// Doubly-fed induction generators: a PVbus, PQbus or SlackBus whose derType is "dfig". The stator is tied to
// the bus, the rotor fed through back-to-back converters; the element's Pgen and Qgen are what the machine as
// a whole delivers.
//
// Per unit of the machine's rating sn (MVA) on the network's base voltage; rotor quantities referred to the
// stator; slip s = 1 - wr, negative above synchronous speed. Powers count as delivered, currents in the
// circuit as flowing into the machine:
//
//   stator:  v   = (rs + j xs) i_s + j xm (i_s + i_r)
//   rotor:   v_r = (rr + j s xr) i_r + j s xm (i_s + i_r)
//
// The bus power is p = ps + pr: the rotor's slip power pr reaches the bus through the lossless grid-side
// converter, so the stator share ps is found by a fixed point ps = p + pm(ps), pm = Re(v_r conj(i_r)) being
// the power the rotor draws from its converter (pr = -pm).
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/ordered_map.hpp"
#include "machines/settings.hpp"
#include "network/port.hpp"

namespace tarvolt::network {
class Dipole;
class Network;
}  // namespace tarvolt::network

namespace tarvolt::machines::dfig {

inline constexpr std::array<SettingDefault, 16> DEFAULTS{{
    {"dfRs", 0.006},
    {"dfXs", 0.12},
    {"dfXm", 3.5},
    {"dfRr", 0.006},
    {"dfXr", 0.15},
    {"dfSmin", -0.3},   // lowest slip: highest speed 1 - smin
    {"dfSmax", 0.3},    // highest slip: lowest speed 1 - smax
    {"dfWn", 1.2},      // rotor speed of the speed law at rated power, pu
    {"dfIrmax", 1.1},   // pu
    {"dfIsmax", 1.0},   // pu
    {"dfVrmax", 0.4},   // pu, rotor-side converter
    {"dfSgsc", 0.3},    // grid-side converter rating, pu of sn
    {"dfQgsc", 0.0},    // Mvar delivered by the grid-side converter
    {"dfIsc", 5.0},     // pu, short-circuit current with the crowbar fired
    {"dfImax", 1.1},    // pu, current limit of the converter short-circuit mode
    {"dfRX", 0.1},      // R/X of the crowbar impedance
}};

// A PVbus, PQbus or SlackBus whose derType, lower-cased, is "dfig".
[[nodiscard]] bool is_dfig(const network::Dipole& d);

// The setting `key` as a real. Absent, the empty text or not convertible: `dflt` when given, else its DEFAULTS
// entry, else 0.0.
[[nodiscard]] double f(const core::OrderedMap& ex, std::string_view key, std::optional<double> dflt = std::nullopt);

struct OperatingPoint {
    double s = 0.0;      // slip used
    double ps = 0.0;     // stator active power delivered, pu
    double qs = 0.0;     // stator reactive power delivered, pu
    double pr = 0.0;     // rotor power delivered into the rotor-side converter, pu (signed)
    double is = 0.0;     // |i_s|, pu
    double ir = 0.0;     // |i_r|, pu
    double vr = 0.0;     // |v_r|, pu
    double loss = 0.0;   // copper losses, pu
    double pmech = 0.0;  // shaft power p + loss, pu
    double qg = 0.0;     // grid-side converter reactive power, pu; set by operate only
};

struct QRange {
    double qmin = 0.0;  // pu of sn, the machine as a whole at its terminals
    double qmax = 0.0;
};

// The machine's settings after defaults, named after their tags without the leading "df", lower-cased.
struct DfigParameters {
    double rs = 0.0, xs = 0.0, xm = 0.0, rr = 0.0, xr = 0.0;  // pu
    double smin = 0.0, smax = 0.0;                            // slip range
    double wn = 0.0;                                          // pu
    double irmax = 0.0, ismax = 0.0, vrmax = 0.0;             // pu
    double sgsc = 0.0;                                        // pu of sn
    double isc = 0.0;                                         // pu
    double imax = 0.0;                                        // pu of rated current
    double rx = 0.0;
    double qgsc = 0.0;        // pu of sn (the setting is in Mvar)
    bool slip_given = false;  // dfSlip present and not the empty text
    double slip0 = 0.0;       // the imposed slip
    std::string mode;         // dfScMode, lower-cased ("crowbar" by default)
};

class Dfig {  // invariant: sn finite and > 0, xm finite and > 0, every other number setting finite
public:
    // core::ValueError when a number setting is written as no number, when no positive rating can be found,
    // when dfXm is not a positive number, when another setting is not finite, or when a resistance, a leakage
    // reactance, a limit, a rating or the crowbar's R/X is below 0, or the speed at rated power not above.
    explicit Dfig(const network::Dipole& d);

    [[nodiscard]] network::DipoleIndex d() const { return d_; }
    [[nodiscard]] const std::string& name() const { return name_; }
    [[nodiscard]] double sn() const { return sn_; }  // MVA
    [[nodiscard]] double imax() const { return p_.imax; }
    [[nodiscard]] const std::string& mode() const { return p_.mode; }
    [[nodiscard]] const DfigParameters& parameters() const { return p_; }

    [[nodiscard]] double slip(double p) const;
    // core::ValueError at v = 0, where no stator current carries a power.
    [[nodiscard]] OperatingPoint point(double v, double p, double qs, double s) const;
    [[nodiscard]] bool feasible(const OperatingPoint& pt) const;
    // Nothing when no stator reactive power of the scan gives a feasible point.
    [[nodiscard]] std::optional<QRange> q_range(double v, double p) const;
    // The point of the element's present Pgen and Qgen.
    [[nodiscard]] OperatingPoint operate(const network::Network& net, double v) const;
    // The thirteen "df-" result tags and the point they were made from.
    [[nodiscard]] std::pair<core::OrderedMap, OperatingPoint> tags(const network::Network& net, double v) const;
    // (R, X) in ohms referred to u_kv of the crowbar impedance 1/isc pu.
    [[nodiscard]] std::pair<double, double> sc_impedance(double u_kv) const;

private:
    network::DipoleIndex d_;
    std::string name_;
    double sn_;
    DfigParameters p_;
};

// The settings that the record reads, judged as its constructor judges them and in its wording, whatever the
// rating: a number setting written as no number, a setting outside its domain (core::ValueError). A missing
// rating and a magnetising reactance that is not positive are left to the record's own refusals, which a short
// circuit turns into the warning of a machine left out.
void check_settings(const network::Dipole& d);

[[nodiscard]] std::vector<Dfig> collect(const network::Network& net);

// Gives every voltage-regulating DFIG without a reactive-limit mode (or with "none") the mode "dfig".
void normalize(network::Network& net);

// (Qmin, Qmax) in Mvar at the bus voltage v (pu) and |Pgen|; (0.0, 0.0) without a feasible point.
[[nodiscard]] std::pair<double, double> q_limits(const network::Dipole& d, double v);

// Each DFIG's operating-point tags, and after a converged load flow its limit warnings.
void annotate(network::Network& net);

}  // namespace tarvolt::machines::dfig
