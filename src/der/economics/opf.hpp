#pragma once
// Multi-period economic optimal power flow of a radial feeder: repeated solves of the linearised DistFlow model
// with loss cuts refined at each solution's flows and voltages, then an optional three-phase AC check of the
// set-points found.

#include <vector>

#include "der/economics/opf_model.hpp"
#include "der/economics/opf_records.hpp"

namespace tarvolt::der::economics {

struct OpfOptions {
    double time_limit = 300.0;  // s per solve
    double gap = 1e-4;
    bool validate = true;  // run the AC check
    // Most solves of the call, below 1 counting as 1: each solve with more cuts, and each solve posed again, up to
    // three times, with dearer losses on the steps where losses paid, counts as one.
    int iterations = 4;
    double tol_loss = 0.01;
};

// pb is not modified. ValueError for refused data (before any model is built), LoadFlowError for a feeder that
// is not one tree fed from its source, InfeasibleError when a solve finds no solution or when linearised losses
// beyond the refinement's tolerance above what their flows carry stay in the last solve, however dear the losses
// of their step were made or once the budget of solves is spent.
[[nodiscard]] OPFResult solve_opf(const OPFProblem& pb, const OpfOptions& options = {});

struct AcCheck {
    std::vector<double> loss_kw;
    std::vector<double> v_min_pu;
    std::vector<double> v_max_pu;
};

// One three-phase load flow per step of a copy of the feeder whose only DERs are the OPF devices, each held at
// the P and Q the optimisation chose (series by device name in kW, kvar); each step starts from the last.
[[nodiscard]] AcCheck validate_ac(const OPFProblem& pb, const OrderedEntries<std::vector<double>>& S, int T);

}  // namespace tarvolt::der::economics
