#pragma once
// The settings of a dispatch, OPF or sizing problem checked for their meaning before any model is built: every
// number lies in the domain where the physics or the economics means something, the lower of a pair of bounds
// does not pass the upper one. The OPF also checks that no two devices would report their results under one series
// name.
//
// A checker returns the first fault it meets, in the order of the problem's fields, and names nothing itself:
// each road names the setting in its own form (a JSON study its record path, the bridge its request tag or
// element setting) and raises its own error kind. The solvers run the same checkers and name a fault by its
// record path under the study's name, the form of the JSON studies, whose keys are the records' fields.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/domain.hpp"
#include "der/economics/dispatch_records.hpp"
#include "der/economics/opf_records.hpp"
#include "der/economics/sizing.hpp"

namespace tarvolt::der::economics {

// Where a setting sits in its problem.
struct SettingRef {
    std::string record;               // "" for the problem itself, else "demand", "grid", "costs", "gensets", …
    std::optional<std::size_t> item;  // the position in a record list (gensets, storages, …)
    std::string key;                  // the field, or the key of a map (fixed sizes, line limits)
    std::vector<std::size_t> entry;   // the position of the value in a series: a step, or a day and an hour
};

// The value must not exceed another setting of the same record (a lower bound and its upper one).
struct AtMost {
    std::string key;
    double bound = 0.0;
};

// A finite rate (discount, escalation) above −100 % a year: at −100 % and below, discounting has no meaning.
struct RateAboveMinusOne {};

// An upper limit: a value of its domain, or +inf for none.
struct UpperLimit {
    core::Domain domain = core::Domain::NonNegative;
    static constexpr core::Infinity kept = core::Infinity::Plus;
};

// A number of units imposed on an integer decision: a whole number of them, none included.
struct WholeCount {};

// What a value is held to.
using ValueRule = std::variant<core::Domain, AtMost, RateAboveMinusOne, UpperLimit, WholeCount>;

// A key of a map setting (the imposed sizes) that names none of the decisions listed: the model would read nothing
// under it. Its fault names the map, and its phrase quotes the key.
struct UnknownDecision {
    std::string key;
    std::vector<std::string_view> names;
};

// What a fault broke: a value's rule, or a key that names no decision.
using SettingRule = std::variant<core::Domain, AtMost, RateAboveMinusOne, UpperLimit, WholeCount, UnknownDecision>;

struct SettingFault {
    SettingRef setting;
    double value = 0.0;  // the value refused; 0 for a key
    SettingRule rule;
};

// What is wrong with `value` under the fault's rule, the phrase that follows "<setting> : ". A road that shows the
// value in other units (MW where the record holds kW) passes it as it shows it; `bound_name` names the other
// setting of an AtMost rule.
[[nodiscard]] std::string fault_phrase(const SettingFault& fault, double value, std::string_view bound_name);

// A setting's record path under a study name: "dispatch.gensets[2].p_rated", "sizing.pv_pu[1][5]".
[[nodiscard]] std::string setting_path(std::string_view study, const SettingRef& s);

[[nodiscard]] std::optional<SettingFault> dispatch_fault(const DispatchProblem& pb);
[[nodiscard]] std::optional<SettingFault> opf_fault(const OPFProblem& pb);
[[nodiscard]] std::optional<SettingFault> sizing_fault(const SizingProblem& pb);

// A ValueError "<record path> : <phrase>" for a fault, the path under `study`; nothing without one.
void refuse_setting(std::string_view study, const std::optional<SettingFault>& fault);

// A device of a problem: its record list and position.
struct DeviceRef {
    std::string record;  // "renewables", "gensets", "storages", "ev_fleets"
    std::size_t item = 0;
};

// Two devices whose results would go under one series name, so that one would hide the other; `second` absent is
// the source's own exchange ("import", "export", "q_source"). Devices of the same family named alike are left to
// the model, which refuses the second block of a name.
struct NameClash {
    DeviceRef first;
    std::optional<DeviceRef> second;
    std::string series;  // "p_X"
    std::string name;    // the device name both share
};

[[nodiscard]] std::optional<NameClash> opf_name_clash(const OPFProblem& pb);
// A fleet whose charging is uncontrolled reports its fixed profile under "evc_" + name: a controlled fleet of
// the same name would have its schedule overwritten.
[[nodiscard]] std::optional<NameClash> dispatch_name_clash(const DispatchProblem& pb);

// "<first> et <second> donneraient tous deux la série p_X : nom X en double" (or "… : nom source réservé" when the
// second is the source's exchange), the two devices named by the road.
[[nodiscard]] std::string clash_text(const NameClash& clash, std::string_view first, std::string_view second);

// A ValueError for a clash, the devices named by their record paths under `study`; nothing without one.
void refuse_clash(std::string_view study, const std::optional<NameClash>& clash);

}  // namespace tarvolt::der::economics
