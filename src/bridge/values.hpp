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
[[nodiscard]] double as_real(const core::Value& value, std::string_view what);
// A numeric study setting from a top-level element of the request (hv, then as_real): the fallback when missing
// or blank, a ValueError naming "<tag>" otherwise.
[[nodiscard]] double header_real(const core::XmlTree& root, std::string_view tag, double fallback);
// The same, naming the element setting "réglage <key> du dipole <element>" in the error; the text is only
// written when the value is refused.
[[nodiscard]] double setting_real(const core::Value& value, std::string_view key, std::string_view element);

// The text of a value as it reads in a name: a text unchanged, None for none, numbers in their shortest form.
[[nodiscard]] std::string name_text(const core::Value& value);

}  // namespace tarvolt::bridge
