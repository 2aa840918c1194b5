/*
 * Holds the behaviour that device kinds inherit: default answers to the simulator's optional
 * calls, the phase-locked loop arithmetic, and the handling of attribute events. An event enters
 * at set_attribute, where check_change looks the field up with field_info, tests the value with
 * takes and asks control_fault about dependent settings; only then does set_field write. Lookup
 * and assignment both read the table returned by fields(), so a kind describes a field once for
 * both. A name that no field claims is stored in added_, which is also where the base imax finds
 * its limit.
 */
#include "der/dynamics/device.hpp"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <complex>
#include <type_traits>

#include <fmt/format.h>

#include "core/errors.hpp"
#include "core/number_text.hpp"

namespace tarvolt::der::dynamics {

namespace {

// Changing these mid-run would move the state slices or the per-unit scaling under the integrator.
constexpr std::string_view LAYOUT_FIELDS[] = {"bus", "s_mva", "name", "sr", "idx", "wb"};

// Being noreturn, it can stand as the whole body of source and current, which must otherwise
// return a value.
[[noreturn]] void not_implemented() { throw core::ServerError("opération non implémentée"); }

// A field's kind is the type its table entry points at.
template <class T>
constexpr FieldKind kind_of() {
    // The branches mirror the alternatives of Field::target, as do those in assign_field; a new
    // alternative needs a branch in both.
    if constexpr (std::is_same_v<T, std::monostate>) return FieldKind::Detachable;
    if constexpr (std::is_same_v<T, double>) return FieldKind::Real;
    if constexpr (std::is_same_v<T, std::optional<double>>) return FieldKind::OptionalReal;
    if constexpr (std::is_same_v<T, std::complex<double>>) return FieldKind::Complex;
    if constexpr (std::is_same_v<T, bool>) return FieldKind::Flag;
    if constexpr (std::is_same_v<T, std::optional<bool>>) return FieldKind::OptionalFlag;
    if constexpr (std::is_same_v<T, std::string>) return FieldKind::Text;
    if constexpr (std::is_same_v<T, PfType>) return FieldKind::PfType;
}

// The match is exact, case included: "PV" is found, "pv" gives nothing.
std::optional<PfType> pf_type_of(const core::Value& value) {
    if (!value.isText()) return std::nullopt;
    for (const PfType type : {PfType::Slack, PfType::PV, PfType::PQ}) {
        if (value.asText() == pf_type_text(type)) return type;
    }
    return std::nullopt;
}

}  // namespace

// Judges the type of the value only, not its magnitude.
bool takes(FieldKind kind, const core::Value& value) {
    switch (kind) {
        case FieldKind::Real:
        case FieldKind::Flag:
            return value.isRealNumber();
        case FieldKind::OptionalReal:
        case FieldKind::OptionalFlag:
            return value.isNone() || value.isRealNumber();
        case FieldKind::Complex:
            return value.isNumber();
        case FieldKind::Text:
            return value.isText();
        case FieldKind::PfType:
            // Uses the same parser as assign_field, so a text accepted here is sure to convert
            // there.
            return pf_type_of(value).has_value();
        case FieldKind::Detachable:
            return value.isNone();
    }
    return false;
}

std::string_view pf_type_text(PfType type) {
    switch (type) {
        case PfType::Slack: return "slack";
        case PfType::PV: return "PV";
        case PfType::PQ: return "PQ";
    }
    return "PQ";
}

std::complex<double> ej(double a) { return {std::cos(a), std::sin(a)}; }

// Near lock at 1 pu, pll_rates gives s² + wb·kp·s + wb·ki, which these gains turn into s² +
// 2·zeta·wn·s + wn². For wn = 50, zeta = 0.7 and wb = 314.16, kp is about 0.223 and ki about 7.96.
PllGains pll_gains(double wn, double zeta, double wb) { return {2.0 * zeta * wn / wb, wn * wn / wb}; }

PllRates pll_rates(double theta, double xp, std::complex<double> v, PllGains gains, double wb) {
    // Turning v back by theta leaves the angle error: with v = 1 pu at 0.1 rad and theta = 0, vq =
    // sin(0.1) ≈ 0.0998. A voltage ahead of the loop gives a positive error, which speeds the loop
    // up.
    const double vq = (v * ej(-theta)).imag();
    const double dw = gains.kp * vq + xp;
    return {.vq = vq, .dw = dw, .dtheta = wb * dw, .dxp = gains.ki * vq};
}

Device::Device(int bus, double s_mva, std::string name) : bus_(bus), s_mva_(s_mva), name_(std::move(name)) {
    // The finiteness test is needed for NaN, which the comparison with zero would let through. The
    // message reads name_ because the parameter has already been moved from.
    if (!std::isfinite(s_mva) || s_mva <= 0.0) {
        throw core::ValueError(
            fmt::format("dispositif {} : puissance nominale invalide ({} MVA)", name_, core::numberText(s_mva)));
    }
}

Source Device::source(std::span<const double>, double) const { not_implemented(); }

std::complex<double> Device::current(std::span<const double>, double) const { not_implemented(); }

Outputs Device::outputs(std::span<const double>, std::complex<double> v, std::complex<double> i, double,
                        bool) const {
    // v and i arrive in network pu, so dividing by sr gives device pu: with sr = 0.2, a current of
    // 0.1 in phase with 1 pu voltage gives P = 0.5 and I = 0.5.
    const std::complex<double> s = v * std::conj(i) / sr;
    Outputs out;
    out.reserve(8);  // the largest record of any kind, so that the kinds append without growing
    out.emplace_back("P", s.real());
    out.emplace_back("Q", s.imag());
    out.emplace_back("I", std::abs(i) / sr);
    return out;
}

std::optional<bool> Device::adjust_pf(std::complex<double>, std::complex<double>) { return std::nullopt; }

bool Device::off_characteristic(std::complex<double>, std::complex<double>) const { return false; }

void Device::end_step(std::span<const double>, const StageStates&, std::span<double>) const {}

std::optional<double> Device::imax() const {
    // The lookup is made at each call, so an imax added by an event counts from the next call on.
    const core::Value* added = added_.find("imax");
    if (added == nullptr) return std::nullopt;
    return added->real();
}

void Device::set_attribute(std::string_view field, const core::Value& value) {
    // Checking before any write leaves the device unchanged when the event is refused.
    check_change(field, value);
    if (!set_field(field, value)) added_.set(field, value);
}

void Device::check_change(std::string_view field, const core::Value& value) const {
    const std::optional<FieldInfo> info = field_info(field);
    // An unknown name passes with whatever value it carries, since set_attribute merely stores it.
    if (!info) return;
    // This test comes before the one on the value because field_info gives layout fields no real
    // kind, just the default.
    if (info->use == FieldUse::Fixed) {
        throw core::ValueError(
            fmt::format("dispositif {} : l'attribut {} ne peut pas changer pendant une simulation", name_, field));
    }
    if (!takes(info->kind, value)) {
        throw core::ValueError(fmt::format("dispositif {} : valeur invalide pour l'attribut {} ({})", name_, field,
                                           core::valueRepr(value)));
    }
    // Must follow the kind test: dependent_settings expects a value that the field can take.
    if (const std::optional<std::string> fault = control_fault(field, value)) {
        throw core::ValueError(fmt::format("dispositif {} : {}", name_, *fault));
    }
}

std::optional<std::string> Device::control_fault(std::string_view field, const core::Value& value) const {
    // Reports the first fault in the kind's own order. The wording depends on whether the changed
    // field is itself out of range or the change brings another setting into use.
    for (const DependentSetting& s : dependent_settings(field, value)) {
        const std::optional<std::string> fault = range_fault(s.value, s.range);
        if (!fault) continue;
        if (s.name == field) return fmt::format("attribut {} : {}", field, *fault);
        return fmt::format("attribut {}, lu dès que {} = {} : {}", s.name, field, core::valueRepr(value), *fault);
    }
    return std::nullopt;
}

std::vector<Device::DependentSetting> Device::dependent_settings(std::string_view, const core::Value&) const {
    return {};
}

std::optional<FieldInfo> Device::field_info(std::string_view field) const {
    // Searched ahead of fields(), so a table entry of the same name cannot make a layout field
    // changeable.
    if (std::find(std::begin(LAYOUT_FIELDS), std::end(LAYOUT_FIELDS), field) != std::end(LAYOUT_FIELDS)) {
        return FieldInfo{.use = FieldUse::Fixed};
    }
    // The table is only searched for its names; nothing is written through its pointers.
    for (const Field& f : const_cast<Device*>(this)->fields()) {
        if (f.name != field) continue;
        const FieldKind kind =
            std::visit([](auto target) { return kind_of<std::remove_pointer_t<decltype(target)>>(); }, f.target);
        return FieldInfo{.use = f.use, .kind = kind, .range = f.range};
    }
    // None leaves the source without a limit, as it was built.
    if (field == "imax" && kind() == DeviceKind::V) {
        // A kind that lists its own imax has already returned from the loop. For a current-kind
        // device the name stays unknown, so its value is not checked.
        return FieldInfo{.use = FieldUse::Live, .kind = FieldKind::OptionalReal, .range = LIMIT};
    }
    return std::nullopt;
}

std::vector<Device::Field> Device::fields() { return {{"pf_type", &pf_type, FieldUse::Inert}}; }

bool Device::set_field(std::string_view field, const core::Value& value) {
    // The table is built anew for each call with pointers into this object, and the temporary
    // lives until assign_field returns.
    return assign_field(fields(), field, value);
}

bool Device::assign_field(std::span<const Field> fields, std::string_view field, const core::Value& value) const {
    const auto found = std::find_if(fields.begin(), fields.end(), [&](const Field& f) { return f.name == field; });
    // False sends the value on to added_ in set_attribute.
    if (found == fields.end()) return false;
    // The value is one of the field's kind (check_change), so the conversions below hold.
    const auto assign = [&](auto target) {
        using T = std::remove_pointer_t<decltype(target)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
            assert(false && "a field without target is set by its kind's set_field");
        } else if constexpr (std::is_same_v<T, double>) {
            *target = value.real().value();
        } else if constexpr (std::is_same_v<T, std::optional<double>>) {
            *target = value.real();
        } else if constexpr (std::is_same_v<T, std::complex<double>>) {
            *target = value.complex().value();
        } else if constexpr (std::is_same_v<T, bool>) {
            *target = value.real().value() != 0.0;
        } else if constexpr (std::is_same_v<T, std::optional<bool>>) {
            *target = value.isNone() ? std::nullopt : std::optional<bool>(value.real().value() != 0.0);
        } else if constexpr (std::is_same_v<T, std::string>) {
            *target = value.asText();
        } else {
            // Stops the build if Field::target gains an alternative that has no branch above.
            static_assert(std::is_same_v<T, PfType>);
            *target = pf_type_of(value).value();
        }
    };
    std::visit(assign, found->target);
    return true;
}

void Device::require_voltage(std::complex<double> v) const {
    // Only an exact zero is refused; a very small voltage passes.
    if (v == 0.0) {
        throw core::SimulationError(
            fmt::format("tension nulle au noeud {} : initialisation de {} impossible", bus_, name_));
    }
}

}  // namespace tarvolt::der::dynamics
