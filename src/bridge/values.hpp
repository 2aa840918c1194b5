#pragma once
// How every DER study on the server network reads its settings from the request and writes numbers and
// texts into its answer sections and result tags.
//
// The number writer is fmt_number rather than fmt: a function of that name would hide the fmt library's
// namespace inside this one.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/domain.hpp"
#include "core/request_tree.hpp"
#include "core/value.hpp"

namespace tarvolt::bridge {

// "%.7g": at most seven significant digits, trailing zeros dropped; "0.0" for NaN and both infinities.
[[nodiscard]] std::string fmt_number(double x);
void append_number(std::string& out, double x);

// A bracketed list of fmt_number texts separated by ", ".
[[nodiscard]] std::string list(const std::vector<double>& a);
// A number or a (nested) list of numbers flattened in row-major order; a number counts as a series of one.
// ServerError naming `what` for a value that is not numeric (a writer's mistake).
[[nodiscard]] std::string list(const core::Value& a, std::string_view what = "valeur");

// The numbers as a list value, the form of a series in the result tags.
[[nodiscard]] core::Value as_series(const std::vector<double>& xs);

// "&", "<", ">" and the double quote replaced by their entities, in that order.
[[nodiscard]] std::string esc(std::string_view s);

// A study setting from a top-level element of the request: the default when missing or blank, a list of
// reals for "[...]", a boolean for true/false, a real for a number, otherwise the text.
[[nodiscard]] core::Value hv(const core::XmlTree& root, std::string_view tag, core::Value fallback = {});

// A number or a list of numbers as reals (a boolean counts as 1 or 0); with T, one value is repeated T times
// and any other length than 1 or T is a BridgeError "<name> : L valeurs au lieu de T". ValueError for a value
// that is not numeric.
[[nodiscard]] std::vector<double> profile(const core::Value& value, std::optional<std::size_t> T = std::nullopt,
                                          std::string_view name = "profil");

// A setting as a real: numbers and booleans as they are, a text read as a number. ValueError naming `what`.
// NaN and infinities pass: the readers below refuse them.
[[nodiscard]] double as_real(const core::Value& value, std::string_view what);
// x itself; a BridgeError "<what> : valeur non finie (nan)" (or inf, -inf) otherwise. A setting that reaches a
// calculation as NaN or an infinity comes back as a verdict or a solver's failure that does not name it.
// finite_real, header_real, request_real and setting_real are in_domain, header_in, request_in and setting_in
// (below) held to Domain::Finite.
[[nodiscard]] double finite_real(double x, std::string_view what);
// The values unchanged; finite_real's BridgeError naming `what` for the first that is not finite.
[[nodiscard]] std::vector<double> finite_reals(std::vector<double> xs, std::string_view what);
// A numeric study setting from a top-level element of the request (hv, then as_real): the fallback when missing
// or blank, a ValueError naming "<tag>" for a value that is not a number, a BridgeError for one that is not
// finite.
[[nodiscard]] double header_real(const core::XmlTree& root, std::string_view tag, double fallback);
// As header_real, the value error naming the bare tag (the form of the smart-grid studies).
[[nodiscard]] double request_real(const core::XmlTree& root, std::string_view tag, double fallback);
// The same for an element setting, naming it "réglage <key> du dipole <element>"; the text is only written when
// the value is refused.
[[nodiscard]] double setting_real(const core::Value& value, std::string_view key, std::string_view element);
// As setting_real with NaN and infinities let through, for a setting whose caller gives them a meaning (an
// infinite limit is no limit) or refuses them in its own words.
[[nodiscard]] double setting_real_any(const core::Value& value, std::string_view key, std::string_view element);

// The text of a value as it reads in a name: a text unchanged, None for none, numbers in their shortest form.
[[nodiscard]] std::string name_text(const core::Value& value);


// Set and non-zero, as a flag whose mere presence counts: neither none, 0, an empty text, an empty list nor false.
[[nodiscard]] bool is_set(const core::Value& v);

// None gives `fallback`, a boolean itself; any other value is yes exactly when its text form, stripped and
// lower-cased, is one of "true", "1", "1.0", "oui", "yes" (so 2, "" or "non" are no whatever the default).
[[nodiscard]] bool truthy(const core::Value& v, bool fallback = false);

// The items separated by ", ", as messages and answer texts list names.
[[nodiscard]] std::string joined(const std::vector<std::string>& items);

// x itself when it lies in the domain where it means something or is an infinity `kept` keeps; otherwise a
// BridgeError "<what> : " and the domain's phrase ("<time-step> : valeur 0.0 refusée : elle doit être strictement
// positive"). A limit keeps +inf, the form in which it says there is none.
[[nodiscard]] double in_domain(double x, core::Domain domain, std::string_view what,
                               core::Infinity kept = core::Infinity::None);
// A numeric study setting read as header_real (or request_real) reads it, then held to its domain as in_domain,
// named "<tag>"; the infinities `kept` keeps pass, which header_real and request_real alone refuse.
[[nodiscard]] double header_in(const core::XmlTree& root, std::string_view tag, double fallback, core::Domain domain,
                               core::Infinity kept = core::Infinity::None);
[[nodiscard]] double request_in(const core::XmlTree& root, std::string_view tag, double fallback,
                                core::Domain domain, core::Infinity kept = core::Infinity::None);
// An element setting read as setting_real_any does, then held to its domain as in_domain, named
// "réglage <key> du dipole <element>".
[[nodiscard]] double setting_in(const core::Value& value, std::string_view key, std::string_view element,
                                core::Domain domain, core::Infinity kept = core::Infinity::None);
// One end of a band: its value, how a refusal of it names it ("<v-min>", "réglage Efdmin du dipole G1"), and how
// a refusal of the other end names it ("<v-min>", "Efdmin").
struct BandEnd {
    double value;
    std::string_view what;
    std::string_view name;
};
// A BridgeError "<low what> : valeur … refusée : elle doit être au plus égale à <high name> (…)" when a band's
// lower limit lies above its upper one: every value would lie outside it. Where the lower end was left unwritten
// (its default), it is told from the upper one, the end the client wrote: "<high what> : valeur … refusée : elle
// doit être au moins égale à <low name> (…)".
void refuse_crossed_band(const BandEnd& low, const BandEnd& high, bool low_written);
// The same for a band of two request tags, both named "<tag>"; the lower one is unwritten where the request
// leaves it out.
void refuse_inverted_band(const core::XmlTree& root, double low, std::string_view low_tag, double high,
                          std::string_view high_tag);

}  // namespace tarvolt::bridge
