#pragma once
// Zero-sequence mutual coupling between line sections that run side by side.
//
// A line is one or several series elements (its sections), each carrying in `extra` the line's identifier
// `lineId` and the part of the line it covers, `lineSpan` (fractions of the line's length from its start).
// A section's `mutual0` lists the lines it is coupled with: items "name;Rm;Xm;sense" separated by "|",
// Rm + jXm in ohms over the whole length, sense "same", "opposite" or "auto". Resolution turns the tags
// into coupled branch pairs (a, b, Zm), Zm oriented with each branch's own nodeIn → nodeOut direction and
// scaled by the overlap of the two sections' spans; the group builder joins pairs into coupling groups
// whose block admittance Yb = Z⁻¹ replaces the single stamps of their branches.
//
// Only the zero-sequence network of a short circuit switches coupling on (enable); in every other network
// the tags have no effect.
#include <array>
#include <complex>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <Eigen/Core>

#include "core/value.hpp"

namespace tarvolt::network {

class Network;
class Dipole;

inline constexpr std::array<std::string_view, 3> SECTION_TAGS{"lineId", "lineSpan", "mutual0"};

// Two traced branches (by branch number) and their mutual impedance in ohms.
struct CoupledPair {
    int a = 0;
    int b = 0;
    std::complex<double> Zm;
};

// A coupling group: its branches (branch numbers, in member order) and their block admittance (S), which
// maps the branch voltages V(nodeIn) − V(nodeOut) to the branch currents nodeIn → nodeOut.
struct MutualGroup {
    std::vector<int> branches;
    Eigen::MatrixXcd Yb;
};

// Where a branch sits in the coupling groups.
struct MutualPlace {
    int group = 0;
    int position = 0;
};

// The pairs of the network's latest branch tracing; installed by enable.
using MutualResolver = std::function<std::vector<CoupledPair>(const Network&)>;
// Receives the French warnings of a resolution.
using WarningSink = std::function<void(std::string)>;

struct CouplingSpec {
    std::string name;         // lineId of the other line, as written
    std::complex<double> Zm;  // Rm + jXm, ohms, over the whole line
    std::string sense;        // "same", "opposite" or "auto"
};

// The span (start ≤ end) of an element from its lineSpan tag; (0, 1) when absent or unreadable.
[[nodiscard]] std::pair<double, double> span(const Dipole& d);
[[nodiscard]] std::pair<double, double> span(const core::Value& lineSpan);

// The coupling specifications of a mutual0 value, in item order; unreadable items are left out.
[[nodiscard]] std::vector<CouplingSpec> parseSpecs(const core::Value& text);

// True when some element carries a mutual0 tag, whatever its value.
[[nodiscard]] bool hasMutuals(const Network& net);

// Installs the coupling resolver on `net` when hasMutuals holds; the resolution's warnings go to the
// warnings of `warningsTo` (the request's network, which must outlive `net`'s matrix builds).
void enable(Network& net, Network& warningsTo);
// As above, the warnings going to `warn` (copied into the resolver; what it refers to must outlive `net`'s
// matrix builds).
void enable(Network& net, WarningSink warn);

// The coupled branch pairs of the traced network, in the order of the coupling records, then own-line
// sections, then other-line sections.
[[nodiscard]] std::vector<CoupledPair> resolve(const Network& net, const WarningSink& warn);

// Builds the network's coupling groups from its resolver (nothing when it has none); a group whose
// impedance matrix is singular is dropped with a warning and its branches stay uncoupled.
void buildMutualGroups(Network& net);

}  // namespace tarvolt::network
