#pragma once
// The answer text of every calculation: status, message, study sections, one block per element, "end".
//
// Every line ends with one line feed; there is no XML declaration, no root element and no indentation.
// Every real goes through num (NaN and infinities become 0.0) and then the shortest round-trip form.

#include <complex>
#include <string>
#include <string_view>

namespace tarvolt::network {
class Dipole;
class Network;
}
namespace tarvolt::shortcircuit {
struct ScResult;
}

namespace tarvolt::protocol {

// The problem types whose answers carry the bus values of the bus elements.
inline constexpr std::string_view LF_RESULT_TYPES[] = {
    "loadFlow", "distributionLoadFlow", "timeSeries", "hostingCapacity", "opf", "flisr", "ivvc", "vpp"};

[[nodiscard]] bool isLoadFlowResultType(std::string_view problemType);

// x, with NaN and both infinities replaced by 0.0 (negative zero stays).
[[nodiscard]] double num(double x);

// One line "<name>modulus</name><phasename>argument</phasename>": a phasor whose modulus is below 1e-9 of
// max(1, scale) is written as zero, so that round-off of a large fault current does not show as a phase.
// The phase name of "sc-X" is "sc-phaseX", of any other name "phase" + name.
[[nodiscard]] std::string phasorTags(std::string_view name, std::complex<double> z, double scale = 1.0);
// The same line appended to out, for writers of many lines.
void appendPhasorTags(std::string& out, std::string_view name, std::complex<double> z, double scale = 1.0);

// Escapes "&", "<" and ">" only: the answer's readers expect quotes and line feeds unchanged.
[[nodiscard]] std::string xmlEscape(std::string_view s);

// The type part of an element's block tag (the Id follows it): its type text when that is an XML name,
// else "None", so that the answer still parses.
[[nodiscard]] std::string_view blockType(const network::Dipole& dipole);

// The whole answer. It is an error answer when `error` or the network's errorMessage is not empty: then
// every element shows zero current and voltage, and no section, phasor line or result tag is written.
// In an ok answer an element's short-circuit record (Dipole::sc) adds nine phasor lines; it holds "I" and
// "U" (phases a, b, c) and "Iseq" (sequences 0, 1, 2), each a list of three complex phasors in A and V.
// Its result tags (Dipole::out_tags) follow, each a number or a series of numbers, written with seven
// significant digits. A record or tag that does not have that form is a core::ServerError.
// A short-circuit result `sc` adds the <shortCircuit> block right after the message line of an ok answer,
// ahead of the sections.
[[nodiscard]] std::string build_response(const network::Network& net, std::string_view error = {},
                                         std::string_view sections = {}, const shortcircuit::ScResult* sc = nullptr);

}  // namespace tarvolt::protocol
