/*
 * Keeps an unchanged base feeder and a working copy. Each run first restores transformers or
 * source voltage, loads and DERs from the base, then applies the requested settings and solves, so
 * that no setting leaks from one run into the next. The cost turns the resulting load flow into
 * the number the optimiser compares.
 */
#include "der/ivvc/evaluator.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "core/errors.hpp"
#include "der/loadflow3ph.hpp"

namespace tarvolt::der::ivvc {

namespace {

constexpr std::array<double, 3> CVR_ZIP{0.4, 0.3, 0.3};
constexpr double PENALTY_KW_PER_KW_PU = 50.0;

}  // namespace

// A 100 kVA inverter at 80 kW has 60 kvar left; above its rating it has 0 instead of the root of a
// negative number.
double qmax(const DER& d, double p_kw) { return std::sqrt(std::max(d.s_kva * d.s_kva - p_kw * p_kw, 0.0)); }

Eval::Eval(const Feeder& fd, const std::vector<CapBank>& caps, const IVVCParams& p)
    : base_(fd), caps_(caps), p_(p), v_src0_(fd.v_source_pu) {
    if (p_.objective == "cvr") {
        std::array<double, 3> z = CVR_ZIP;
        if (p_.zip_ && !p_.zip_->empty()) {
            if (p_.zip_->size() != 3)
                throw core::ValueError(
                    fmt::format("fractions ZIP : 3 valeurs attendues, {} données", p_.zip_->size()));
            std::copy(p_.zip_->begin(), p_.zip_->end(), z.begin());
        }
        for (Load& l : base_.loads)
            if (!l.name.starts_with("shunt ")) l.zip_ = z;
    }
    work_ = base_;
}

LoadFlowResult Eval::run(double scale, const DerPowers& p_der, int tap, std::span<const int> steps,
                         const std::vector<double>* q, std::optional<std::string_view> mode) {
    if (q != nullptr && q->size() < base_.ders.size())
        throw core::ValueError(fmt::format("consignes réactives : {} valeurs pour {} onduleurs", q->size(),
                                           base_.ders.size()));
    if (!p_.oltc.empty()) {
        const double f0 = 1.0 + p_.oltc_pos0 * p_.oltc_pct / 100.0;
        // The factors below multiply the described values, so without this reset they would pile
        // up from run to run.
        work_.transformers = base_.transformers;
        if (p_.oltc_downstream) {
            // The ratio t sits at the downstream end, the impedance in front of it: referred to the secondary
            // the impedance follows t², where kv1 follows 1 / t.
            const double f = f0 / (1.0 + (p_.oltc_pos0 + tap) * p_.oltc_pct / 100.0);
            // From position 0 at 1.25 % per position, tap 4 gives f = 1 / 1.05: kv1 falls by about
            // 4.8 % and the impedance percentages grow by 1.1025.
            for (Transformer& t : work_.transformers) {
                if (t.name != p_.oltc) continue;
                t.kv1 *= f;
                t.r_pct /= f * f;
                t.x_pct /= f * f;
            }
        } else {
            // The same tap 4 gives 0.95 here: the position falls as the tap rises, which lowers
            // kv1 and raises the downstream voltage.
            const double f = (1.0 + (p_.oltc_pos0 - tap) * p_.oltc_pct / 100.0) / f0;
            for (Transformer& t : work_.transformers)
                if (t.name == p_.oltc) t.kv1 *= f;
        }
        work_.v_source_pu = v_src0_;
    } else {
        work_.v_source_pu = v_src0_ + tap * p_.tap_step;
    }

    // Dropping the previous loads also removes the banks appended by the last run.
    work_.loads = base_.loads;
    const std::size_t n_banks = std::min(caps_.size(), steps.size());
    for (std::size_t i = 0; i < n_banks; ++i) {
        const int k = steps[i];
        if (k <= 0) continue;
        // A capacitor is a load of negative reactive power. Its pure impedance share makes its
        // output follow the square of the voltage: 0.95 pu leaves about 90 % of nominal.
        work_.loads.push_back(Load::balanced(caps_[i].bus, 0.0, -k * caps_[i].q_step_kvar, "cap " + caps_[i].name,
                                             {1.0, 0.0, 0.0}));
    }

    work_.ders = base_.ders;
    for (std::size_t i = 0; i < work_.ders.size(); ++i) {
        DER& d = work_.ders[i];
        if (const auto it = p_der.find(d.name); it != p_der.end()) d.p_kw = it->second;
        // Imposed reactive powers replace the whole control, whereas an imposed mode changes only
        // the mode and leaves the DER its own curves and priority.
        if (q != nullptr)
            d.control = InverterControl{.mode = "q", .q_kvar = (*q)[i]};
        else if (mode)
            d.control.mode = std::string(*mode);
    }

    const SolveOptions options{.load_scale = scale};
    LoadFlowResult r = v0_ ? solve(work_, options, *v0_) : solve(work_, options);
    ++n_eval_;
    if (!r.converged) throw core::LoadFlowError("load flow non convergé");
    return r;
}

double Eval::cost(const LoadFlowResult& r) const {
    const auto [v_lo, v_hi] = voltage_range(r);
    // A low of 0.94 and a high of 1.06 against 0.95 to 1.05 make 0.02 pu; at 200 kW of load this
    // adds 50 x 200 x 0.02 = 200 kW.
    const double violation = std::max(0.0, p_.v_min - v_lo) + std::max(0.0, v_hi - p_.v_max);
    const double base_value = p_.objective == "cvr" ? r.S_source.real() : r.losses().real();
    // The 1 kW floor keeps violations costly when the feeder carries almost no load.
    const double load = std::max(1.0, std::abs(r.S_load.real()));
    return base_value + PENALTY_KW_PER_KW_PU * load * violation;
}

}  // namespace tarvolt::der::ivvc
