#pragma once
// Small networks built directly from elements, for the network and load-flow tests.
//
// Circuits are wired by naming points: Wiring::place puts an element's portIn on one named point and its
// portOut on another; every port gets a distinct identifier (portIn 2·d + 1, portOut 2·d + 2), so that a
// test can name the neutral by a port.
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "network/network.hpp"

namespace tarvolt::testing {

using network::DipoleIndex;
using network::Network;
using network::PortIndex;

class Wiring {
public:
    explicit Wiring(Network& net) : net_(net) {}
    // Joins portIn to point `in` and portOut to point `out`; an empty name leaves that port free.
    DipoleIndex place(DipoleIndex d, std::string_view in, std::string_view out);
    // Makes the point's first port the network's neutral port.
    void neutralAt(std::string_view point);
    [[nodiscard]] PortIndex point(std::string_view name) const { return anchor_.at(std::string(name)); }

private:
    void attach(PortIndex p, std::string_view name);
    Network& net_;
    std::map<std::string, PortIndex, std::less<>> anchor_;
};

// The three-bus example: slack on A, an impedance from A to B, a load on B, neutral N.
//
//   A ──[line: 0.1 + j0.5 Ω]── B
//   │                          │
//  [slack 10 kV]              [load PQ]
//   │                          │
//   N ─────────────────────────┘
struct ThreeBus {
    std::unique_ptr<Network> net;
    DipoleIndex slack, line, load;
};
[[nodiscard]] ThreeBus threeBus(double pLoadMw = 1.0, double qLoadMvar = 0.5);

// A DC divider behind an ideal transformer:
//
//   A ──[R1 = 1 Ω, tapRatio 2 at A's side]── B
//   │                                        │
//  [E = 100 V]                             [R2 = 4 Ω]
//   │                                        │
//   N ───────────────────────────────────────┘
// Referred to B, the source is 50 V behind 1 Ω: V_B = 40 V, 10 A in R1 and R2, 5 A from the source.
struct TapDivider {
    std::unique_ptr<Network> net;
    DipoleIndex source, r1, r2;
};
[[nodiscard]] TapDivider tapDivider();

// Two 3 Ω reactances in parallel between A and N, sections of lines L1 and L2 coupled by Zm = j1 Ω (the
// mutual0 tag on L1 gives the sense word), fed 1 A:
//
//   A ──┬──[L1: j3 Ω, A→N]──────────┬── N
//       ├──[L2: j3 Ω, A→N or N→A]───┤
//       └──[J = 1 A into A]─────────┘
// When the coupling acts with the currents' common direction, V_A = j3·0.5 + j1·0.5 = j2 V; against it,
// j3·0.5 − j1·0.5 = j1 V.
struct CoupledPair {
    std::unique_ptr<Network> net;
    DipoleIndex l1, l2, source;
};
[[nodiscard]] CoupledPair coupledReactances(std::string_view sense, bool reverseSecond);

}  // namespace tarvolt::testing
