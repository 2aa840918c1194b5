#pragma once
// The two-bus case of the RMS dynamic study checks, on the DER bridge's two-bus feeder. Header-only.
#include "core/value.hpp"
#include "network/dipole.hpp"
#include "support/der_networks.hpp"

namespace tarvolt::testing {

// 20 kV, checked on a 100 MVA base (zb = 4 Ω): slack "S" behind Xd 0.4 Ω (zth = j0.1 pu), line "Z"
// 0.8 + j2.0 Ω (0.2 + j0.5 pu), constant-power load 3 MW + j1 Mvar at the node named after it, "Load".
//
//   S-node ──[Z]── Load-node
//     │               │
//   [slack]         [load]
//     │               │
//     N ──────────────┘
inline TwoBusFeeder rmsTwoBus() {
    TwoBusFeeder c = twoBusFeeder(20.0, 3.0, 1.0, {0.8, 2.0});
    c.net->dipole(c.slack).extra().set("Xd", core::Value(0.4));
    return c;
}

}  // namespace tarvolt::testing
