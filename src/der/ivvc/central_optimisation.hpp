#pragma once
// Central volt/VAR optimisation of one step: coordinated descent from the previous step's optimum over the
// tap position (trial moves), the bank steps (trial positions) and, when the inverters take part, each
// inverter's reactive power (golden-section search). The objective is the evaluator's cost plus a penalty per
// switching operation against the previous step's retained settings, relative to the warm-start cost.

#include <vector>

#include "der/ivvc/evaluator.hpp"
#include "der/load_flow_result.hpp"

namespace tarvolt::der::ivvc {

struct ControlState {
    int tap = 0;
    std::vector<int> steps{};   // per bank, caps order
    std::vector<double> q{};    // kvar per DER, base order
};

struct StepOutcome {
    ControlState state;
    LoadFlowResult result;  // the load flow of the returned state
};

// Every trial is one load flow through `ev`; nothing is cached. `held` is the starting point; prev_tap and
// prev_steps the settings retained at the previous step. A trial whose load flow fails ends the step with its
// LoadFlowError; a bank position tried by the descent names the bank and the position ("gradin C1 essayé au cran
// 28 sur 1000 : load flow non convergé").
[[nodiscard]] StepOutcome optimise_step(Eval& ev, const std::vector<CapBank>& caps, const IVVCParams& p,
                                        double scale, const DerPowers& p_der, bool use_q, ControlState held,
                                        int prev_tap, const std::vector<int>& prev_steps);

}  // namespace tarvolt::der::ivvc
