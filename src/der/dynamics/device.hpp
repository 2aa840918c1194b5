#pragma once
// The protocol through which the RMS simulator drives every dynamic device, and the helpers the models share.
//
// Per-unit bases. A device's parameters and states are in per unit of its own rating s_mva ("device pu");
// the network works in per unit of its base power ("network pu"). sr = s_mva / s_base_mva, set by the
// simulator, converts: power and current in network pu = device pu × sr, impedance in network pu = device pu
// / sr. Voltages are per unit of the bus voltage on both bases. Phasors are taken on an axis rotating at
// wb = 2π·f, so an angle state moves as dδ/dt = wb·(ω − 1). The current I of a device is the one it injects
// into its bus (generator convention: S = V·conj(I) is the power delivered to the network).
//
// Calling pattern. source/current and deriv run at every stage of every integration step (four network
// solutions a step); they take the device's own slice of the state vector and allocate nothing. deriv
// writes its derivatives into a caller-owned span of the same length. outputs runs at recorded steps only.

#include <array>
#include <complex>
#include <cstddef>
#include <numbers>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/ordered_map.hpp"
#include "core/value.hpp"
#include "der/dynamics/setting_range.hpp"
#include "der/limits.hpp"

namespace tarvolt::der::dynamics {

// How the network solution sees a device: a voltage behind an impedance (asked for source) or a current
// injection (asked for current).
enum class DeviceKind { V, I };

// Bus role of a device in the initial load flow.
enum class PfType { Slack, PV, PQ };

// "slack", "PV" or "PQ".
[[nodiscard]] std::string_view pf_type_text(PfType type);

// Position of a device's states in the simulator's state vector.
struct StateSlice {
    std::size_t first = 0;
    std::size_t size = 0;
};

// Internal voltage and series impedance of a voltage-kind device, network pu.
struct Source {
    std::complex<double> e;
    std::complex<double> z;
};

// Recorded values of one instant, in a fixed key order: the simulator appends each to a series per key.
using Outputs = std::vector<std::pair<std::string_view, double>>;

// A device's states at the three later stages of an integration step of length h from x, where its derivatives
// were evaluated: x + h/2·k1, x + h/2·k2 and x + h·k3.
using StageStates = std::array<std::span<const double>, 3>;

// The unit phasor e^(j·a).
[[nodiscard]] std::complex<double> ej(double a);

inline constexpr double DEFAULT_WB = 2.0 * std::numbers::pi * 50.0;  // rad/s, the 50 Hz network

// The phase-locked loop of the current-source kinds: a second-order loop of natural frequency wn (rad/s) and
// damping zeta at 1 pu voltage, whose output is a frequency deviation in pu, hence the gains divided by wb.
struct PllGains {
    double kp;
    double ki;
};
[[nodiscard]] PllGains pll_gains(double wn, double zeta, double wb);

// The loop at its angle theta and integrator xp on the bus voltage v: the error vq = Im(V·e^(−jθ)), the
// frequency deviation dw = kp·vq + xp, and the rates dθ/dt = wb·dw, dxp/dt = ki·vq.
struct PllRates {
    double vq;
    double dw;
    double dtheta;
    double dxp;
};
[[nodiscard]] PllRates pll_rates(double theta, double xp, std::complex<double> v, PllGains gains, double wb);

// What a change of a field by an attribute event does to a run.
enum class FieldUse {
    Live,   // read at every evaluation: the change acts from the next one
    Inert,  // read only by the initial load flow or by init, or by nothing once the run has started
    Fixed,  // shapes the state layout or the per-unit scaling: refused
};

// What value a field takes from an attribute event.
enum class FieldKind {
    Real,          // a number with no imaginary part (a boolean counts)
    OptionalReal,  // the same, or None, which clears it
    Complex,       // any number
    Flag,          // a number, true when not zero
    OptionalFlag,  // the same, or None, which clears it
    Text,
    PfType,        // "slack", "PV" or "PQ"
    Detachable,    // a model object (a battery, a profile): only None, which removes it
};

// True when a field of this kind can take the value.
[[nodiscard]] bool takes(FieldKind kind, const core::Value& value);

struct FieldInfo {
    FieldUse use = FieldUse::Live;
    FieldKind kind = FieldKind::Real;
    Range range{};  // of a number given to it
};

class Device {
public:
    virtual ~Device() = default;
    Device(const Device&) = delete;
    Device& operator=(const Device&) = delete;

    // Bus, rating and name shape the state layout and the per-unit scaling of a run: fixed at construction.
    [[nodiscard]] int bus() const { return bus_; }
    [[nodiscard]] double s_mva() const { return s_mva_; }  // MVA
    [[nodiscard]] const std::string& name() const { return name_; }

    [[nodiscard]] virtual DeviceKind kind() const { return DeviceKind::V; }
    // Names of the states, in slice order; the simulator reserves as many entries.
    [[nodiscard]] virtual std::span<const std::string_view> states() const { return {}; }

    // Initial states from the load-flow voltage V of the bus and the power S (network pu) the load flow gave
    // the device; may set references that deriv reads. A zero V is a SimulationError.
    [[nodiscard]] virtual std::vector<double> init(std::complex<double> v, std::complex<double> s) = 0;
    // Time derivatives of the states (per second) into dx, as many as states().
    virtual void deriv(std::span<const double> x, std::complex<double> v, std::complex<double> i, double t,
                       std::span<double> dx) const = 0;
    // Called after every integration step with the states at its start, at its three later stages and at its
    // end: a kind whose state must not be carried across a bound by a whole step sets it there. The base leaves
    // the states alone.
    virtual void end_step(std::span<const double> start, const StageStates& stages, std::span<double> end) const;

    // Voltage-kind devices implement source, current-kind ones current; the other fails as not implemented.
    [[nodiscard]] virtual Source source(std::span<const double> x, double t) const;
    [[nodiscard]] virtual std::complex<double> current(std::span<const double> x, double t) const;

    // P, Q and I in device pu; the kinds append their own keys after these three.
    // limited: the network solution held the device's current at its limit (i is then that limit's phasor).
    [[nodiscard]] virtual Outputs outputs(std::span<const double> x, std::complex<double> v,
                                          std::complex<double> i, double t, bool limited) const;

    // Moves the device's load-flow data onto its characteristic; true asks for another load flow.
    // Nothing: the kind has no such adjustment.
    [[nodiscard]] virtual std::optional<bool> adjust_pf(std::complex<double> v, std::complex<double> s);
    // True when the load flow (v, s) leaves the device off the operating point its data must reach, so that
    // a run started there would drift from the first step; a kind without a characteristic never is.
    [[nodiscard]] virtual bool off_characteristic(std::complex<double> v, std::complex<double> s) const;

    // Current limit (device pu) that the network solution enforces on a voltage-kind device; nothing: never
    // limited. A kind without the field reads a number added under "imax" by an attribute event.
    [[nodiscard]] virtual std::optional<double> imax() const;

    // Sets a field by name during a run. A known field must receive a value of its kind (None clears an
    // optional field); an unknown name is kept as an added attribute. The fixed fields are refused.
    void set_attribute(std::string_view field, const core::Value& value);
    // ValueError when set_attribute would refuse the change: a fixed field, a value the field cannot take, or a
    // change that has a setting read outside its range (control_fault). Judged on the device as it stands: when
    // the event is made, and again when it acts, after the events before it.
    void check_change(std::string_view field, const core::Value& value) const;
    // Nothing when the change of `field` to `value`, one the field takes, leaves every setting whose range depends
    // on other fields within that range; otherwise the fault, as a phrase that follows "dispositif <name> : "
    // ("attribut Ta, lu dès que Ka = 10.0 : valeur 0.0 refusée : elle doit être strictement positive"). A
    // control switched on by the change reads settings that were left unread while it was off.
    [[nodiscard]] std::optional<std::string> control_fault(std::string_view field, const core::Value& value) const;
    // How the device takes a change of `field` during a run; nothing when it has no field of that name. An
    // "imax" on a voltage source without a limit of its own counts as a field: the network solution reads it.
    [[nodiscard]] std::optional<FieldInfo> field_info(std::string_view field) const;
    [[nodiscard]] const core::OrderedMap& added_attributes() const { return added_; }

    // Set by the simulator when it is built.
    double sr = 1.0;            // s_mva / s_base_mva
    StateSlice idx;             // the device's slice of the state vector
    double wb = DEFAULT_WB;     // rad/s
    PfType pf_type = PfType::PQ;

    // Load-flow data, read according to pf_type: v_set for "slack" and "PV", p_set for "PV" and "PQ", q_set
    // for "PQ"; p_set and q_set in device pu.
    double v_set = 1.0;
    double p_set = 0.0;
    double q_set = 0.0;

protected:
    // Refuses a rating that is not finite and positive: every per-unit conversion divides by it.
    Device(int bus, double s_mva, std::string name);

    // One settable field of a kind, as the attribute event sees it; its target's type is its kind. No target
    // (monostate): a model object (a battery, a profile) that the kind's set_field removes, or a fixed field.
    struct Field {
        std::string_view name;
        std::variant<std::monostate, double*, std::optional<double>*, std::complex<double>*, bool*,
                     std::optional<bool>*, std::string*, PfType*>
            target;
        FieldUse use = FieldUse::Live;
        Range range{};
    };
    // Every field an attribute event may name; a kind lists its own and appends the base's (pf_type).
    [[nodiscard]] virtual std::vector<Field> fields();
    // A setting whose range depends on other fields (a control's time constant on its gain), as a change leaves it.
    struct DependentSetting {
        std::string_view name;
        double value;
        Range range;
    };
    // The kind's dependent settings after the change of `field` to `value`, one the field takes; none by default.
    [[nodiscard]] virtual std::vector<DependentSetting> dependent_settings(std::string_view field,
                                                                           const core::Value& value) const;
    // Sets field from a value it takes (check_change) when the kind has it; false when it has not. The base
    // assigns through fields(); a kind with fields without a target handles them first.
    [[nodiscard]] virtual bool set_field(std::string_view field, const core::Value& value);
    [[nodiscard]] bool assign_field(std::span<const Field> fields, std::string_view field,
                                    const core::Value& value) const;

    // SimulationError when the load-flow voltage is exactly zero: every kind divides by it at init.
    void require_voltage(std::complex<double> v) const;

private:
    int bus_;
    double s_mva_;
    std::string name_;
    core::OrderedMap added_;
};

}  // namespace tarvolt::der::dynamics
