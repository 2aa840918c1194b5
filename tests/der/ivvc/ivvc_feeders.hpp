#pragma once
// Small feeders shared by the volt/VAR tests.

#include <vector>

#include "der/feeder.hpp"
#include "der/ivvc/evaluator.hpp"

namespace tarvolt::der::ivvc::testing {

// 20 kV: S -(2 + j4 ohm)- B with 2 MW + j1 Mvar of constant power at B, optionally a PV inverter at B.
inline Feeder one_line(bool with_pv = false) {
    Feeder fd{.source = "S"};
    fd.add_bus("S", 20.0);
    fd.add_bus("B", 20.0);
    fd.add_line(Line::balanced("S", "B", 2.0, 4.0));
    fd.add_load(Load::balanced("B", 2000.0, 1000.0));
    if (with_pv) {
        DER pv;
        pv.bus = "B";
        pv.s_kva = 500.0;
        pv.p_kw = 300.0;
        pv.name = "PV";
        fd.add_der(DER::create(pv));
    }
    return fd;
}

// One bank of 3 x 300 kvar at B, relay band 0.98 .. 1.02 pu.
inline std::vector<CapBank> one_bank() {
    return {CapBank{.name = "C1", .bus = "B", .q_step_kvar = 300.0, .n_steps = 3}};
}

}  // namespace tarvolt::der::ivvc::testing
