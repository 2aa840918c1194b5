#pragma once
// The dispatch as one mixed-integer program over T steps of dt hours, built device kind by device kind in a fixed
// order: renewable sources, gensets, storages, the grid link, EV fleets, the demand's shedding, curtailment and
// shifting, then the programme, the demand-response event, reserve offers, the power balance and the spinning
// reserve. Each device adds its blocks, rows and costs, its supply terms to the balance list and its headroom terms
// to the reserve list; the blocks it enters in `v` are the ones reported, in that order.
//
// Per step t the balance reads
//     Σ ren_t + Σ p_t + Σ (pd_t − pc_t) + gi_t − ge_t + Σ (evd_t − evc_t) + shed_t + curtail_t + dn_t − up_t = D_t
// with D the load plus the fixed profiles of uncontrolled EV fleets, and the spinning reserve
//     Σ (p_rated·u_t − p_t) + Σ rb_t + rg_t ≥ reserve_load_frac·D_t + reserve_ren_frac·Σ p_avail_t.

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "der/economics/dispatch_records.hpp"
#include "der/economics/milp.hpp"

namespace tarvolt::der::economics {

// A year of quarter hours. CBC's presolve and root LP do not watch the time limit, and a million steps with one
// genset keep them busy for minutes: longer horizons are refused rather than left to the calculation's deadline.
inline constexpr std::size_t MAX_DISPATCH_STEPS = 366 * 96;

struct GensetBlocks {
    Block p, u, s;
};

struct StorageBlocks {
    Block pc, pd, soc;
};

// How an EV fleet entered the model: a fixed profile (uncontrolled) or charging blocks of its own.
struct EvInfo {
    bool fixed = false;
    std::vector<double> profile;  // kW per step, for a fixed fleet
};

struct DispatchBuild {
    int T = 0;
    double dt = 1.0;
    std::vector<double> D;  // demand served per step: load plus uncontrolled EV charging
    std::vector<double> ren_total;
    std::vector<double> ev_load;
    Model m{"dispatch"};
    std::vector<Term> bal;
    std::vector<Term> reserve;
    std::vector<std::pair<std::string, Block>> v;  // reported blocks, in creation order
    std::vector<GensetBlocks> gensets;
    std::vector<StorageBlocks> storages;
    OrderedEntries<EvInfo> ev_info;
    // Grid link blocks, present only with a grid (direction and peak only when exports and a demand charge exist).
    std::optional<Block> gi, ge, y, peak, rg;
    std::vector<double> pi, pe;  // import and export prices per step
    std::optional<Block> curtail;
    std::vector<double> req;  // the demand-response request per step, when it is modelled
};

// Refuses what cannot be a dispatch with a ValueError (no step or more than MAX_DISPATCH_STEPS, a demand-response
// request without its baseline, a setting outside its domain named by its record path under "dispatch", a
// controlled and an uncontrolled fleet of one name), then builds the whole model.
[[nodiscard]] DispatchBuild build_dispatch_model(const DispatchProblem& pb);

}  // namespace tarvolt::der::economics
