#pragma once
// The protection carried by one switch: a fuse, an overcurrent relay, a breaker trip unit, a distance relay,
// a transformer or line differential relay or a directional earth-fault relay, with the breaker it opens
// and, for relays, the current transformer that feeds it.
//
// Currents are primary magnitudes in A, times in s; INF is the time of a device that does not operate.
// A device lives for one evaluation of a network that does not change meanwhile, so its overcurrent
// settings are read once, when it is built; every other function reads its own keys from `ex`.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/ordered_map.hpp"
#include "protection/trip_curves.hpp"

namespace tarvolt::network {
class Dipole;
}

namespace tarvolt::protection {

// The protection functions that the evaluation tells apart; Other holds "none" and any unknown kind text.
enum class DeviceKind { Oc, Lsi, Fuse, Distance, Tdiff, Dir0, Diff, Other };

// An element is a protected switch when its type is "Switch" and it is a fuse (swKind) or its protType is
// neither "none" nor empty, in any letter case.
[[nodiscard]] bool is_protected_switch(const network::Dipole& d);

// The operating time of a stage with the label of what operated ("51", "50", "51N", "50N", "LSI", "gG"
// or empty).
struct Timing {
    double t = INF;
    std::string_view why;
};

struct CurvePoint {
    double I = 0.0;  // A
    double t = 0.0;  // s, breaker included
};

// One overcurrent stage pair: the inverse stage and the definite stage that may replace it.
struct StageSettings {
    double Is = 0.0;  // inverse stage pickup, A; ≤ 0 switches both stages off
    CurveLaw curve;
    double tms = 0.1;
    double I2 = 0.0;  // definite stage pickup, A; ≤ 0 switches it off
    double T2 = 0.0;  // s
};

struct Device {
    explicit Device(const network::Dipole& switchElement);

    const network::Dipole* d;    // the switch; not owned
    const core::OrderedMap* ex;  // the switch's extra settings; not owned
    std::string name;            // the switch's name, or S<Id>
    std::string kind;            // lower case
    DeviceKind type = DeviceKind::Other;
    double brk = 0.0;   // s, added to a finite relay time; 0 for a fuse
    bool ct = false;    // a current transformer is modelled
    double ipn = 0.0;   // A, rated primary current (when ct)
    double isn = 1.0;   // A, rated secondary current (when ct)
    double alf = 0.0;   // accuracy-limit factor under the connected burden (when ct)
    double isat = 0.0;  // A, primary current at saturation (when ct)

    // The current that the relay sees: limited to the saturation current when a transformer is modelled.
    [[nodiscard]] double seen(double i) const;
    // Phase (51, 50) and earth (51N, 50N) overcurrent stages at the phase current i and residual current i0.
    [[nodiscard]] Timing oc_time(double i, double i0) const;
    // The operating time of the kinds "oc", "lsi" and "fuse", breaker included; (INF, "") for other kinds.
    [[nodiscard]] Timing time_for(double i, double i0) const;
    // The phase characteristic for plotting: n currents evenly spaced on a logarithmic axis from just above
    // the pickup to 60 times that, each with its finite time; empty for a kind without characteristic.
    [[nodiscard]] std::vector<CurvePoint> curve(int n = 60) const;

private:
    StageSettings phase_;
    StageSettings earth_;
    LsiSettings lsi_;
    double fuseIn_ = 100.0;  // A
};

// The device's name: the element's name text, or "S" and its Id when it has none.
[[nodiscard]] std::string device_name(const network::Dipole& d);

}  // namespace tarvolt::protection
