#pragma once
// On-load tap changers and their regulation loop, the outermost layer of the regulated load flow.
//
// Any element becomes a changer by carrying a tap setting (tapPos, tapMin, tapMax, tapMode, tapStepPct).
// Its position gives the ratio t = 1 + pos · pct / 100, written into extra["tapRatio"], which the branch
// ratio chain reads as an ideal transformer t : 1 from the element's portIn side to its portOut side: a
// higher position lowers the voltage on the output (secondary) side.
//
// The loop moves, after each complete inner load flow, the one automatic changer farthest outside its dead
// band by one step, until every changer is inside its band or at an end stop, the inner load flow fails,
// a tap state comes back (pumping) or the budget of moves is spent.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "loadflow/load_flow.hpp"
#include "network/port.hpp"
#include "regulation/regulator.hpp"

namespace tarvolt::network {
class Dipole;
class Network;
}  // namespace tarvolt::network

namespace tarvolt::regulation::tapchanger {

// Where each element sits in the network's branches: the branch number and the position in its chain,
// indexed by element, none for an element outside every branch. Built once per collection, so that
// finding the branches of n changers costs one walk over the branches.
struct BranchPlace {
    int branch = 0;
    int position = 0;
};
using BranchPlaces = std::vector<std::optional<BranchPlace>>;
[[nodiscard]] BranchPlaces branch_places(const network::Network& net);

// Whether the element carries a tap setting that makes it a changer.
[[nodiscard]] bool is_changer(const network::Dipole& d);

// One changer for one call of the loop. A plain record: the loop changes pos and v.
class TapChanger {
public:
    // Reads the settings of element d; core::OverflowError for a position no integer holds.
    TapChanger(const network::Network& net, network::DipoleIndex d, const BranchPlaces& places);
    // The same with the network's branches walked here, for callers that build one changer.
    TapChanger(const network::Network& net, network::DipoleIndex d);

    network::DipoleIndex d;
    std::int64_t pmin = -8;
    std::int64_t pmax = 8;
    double pct = 1.25;  // % of ratio per position, never negative
    std::int64_t pos = 0;
    bool automatic = false;   // the `auto` setting: regulation wanted and possible
    double vset = 1.0;        // pu
    double band = 0.01875;    // pu, full width
    bool primary = false;     // the input side is regulated
    double v;                 // pu, NaN until measured
    std::optional<int> node;  // regulated node
    bool in_branch = false;   // a branch holds the element

    [[nodiscard]] std::string name(const network::Network& net) const;
    [[nodiscard]] double ratio() const;
    void apply(network::Network& net) const;  // writes ratio() into extra["tapRatio"]
    [[nodiscard]] double lo() const { return vset - band / 2.0; }
    [[nodiscard]] double hi() const { return vset + band / 2.0; }
    [[nodiscard]] Move move() const;
};

[[nodiscard]] std::vector<TapChanger> collect(const network::Network& net);

// Checks every changer's settings (core::ValueError) and writes its initial ratio before any calculation,
// with a warning for automatic regulation asked of a problem type that does not regulate taps.
void normalize(network::Network& net);

// Line-to-line voltage of the node in pu after a load flow; NaN when it cannot be read.
[[nodiscard]] double node_voltage(const network::Network& net, int node);

// The tap layer around `inner`; returns the number of tap moves made.
int solve_load_flow(network::Network& net, loadflow::LoadFlowSolver solver, double precision,
                    const loadflow::InnerLoadFlow& inner);

// Tags and warnings of the changers after the loop.
void finish(network::Network& net, const std::vector<TapChanger>& tcs, bool pumping);

}  // namespace tarvolt::regulation::tapchanger
