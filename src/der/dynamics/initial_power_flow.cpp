// Initial load flow of an RMS run and the initialisation of the devices from it.
//
// Unknowns z: the angles of every bus but the reference sb (ascending), then the magnitudes of the PQ buses
// (ascending). The reference bus keeps angle 0 and its set-point magnitude, a PV bus its set-point magnitude.
// Mismatch: with S = V ⊙ conj(Y·V), (Re S_b − P_b) over the non-reference buses, then (Im S_b − Q_b) over the
// PQ buses, where P + jQ is the scheduled injection (PV and PQ devices' set-points less the loads).
//
// Solvers: Powell's hybrid method from a flat start, accepted at status 1 with |mismatch| ≤ 1e-8; else
// Levenberg-Marquardt, then the hybrid method again from its result. Above NEWTON_ABOVE unknowns the dense
// finite-difference Jacobians cost seconds: a sparse polar Newton method runs first, with the analytic
// Jacobian ∂S_i/∂θ_j = j·δij·V_i·conj(I_i) − j·V_i·conj(Y_ij·V_j), ∂S_i/∂m_j = δij·V̂_i·conj(I_i) +
// V_i·conj(Y_ij·V̂_j) (V̂ = V/|V|), and the chain above only when it fails.

#include <algorithm>
#include <cmath>
#include <string>
#include <string_view>

#include <Eigen/SparseLU>
#include <fmt/format.h>

#include "core/errors.hpp"
#include "der/dynamics/root_finders.hpp"
#include "der/dynamics/simulator.hpp"

namespace tarvolt::der::dynamics {

namespace {

constexpr double ACCEPT = 1e-8;  // pu: largest mismatch of an accepted load flow
constexpr int MAX_ADJUSTMENT_PASSES = 60;
// Beyond this many unknowns the dense finite-difference solvers would need gigabytes and minutes: a failed
// Newton method is then the answer.
constexpr std::size_t DENSE_SOLVER_LIMIT = 3000;

// Why the hybrid method stopped, in the study's words: its own status texts are English, and its "converged"
// only says that its steps became negligible, not that the balance holds.
std::string_view stop_reason(int status) {
    switch (status) {
        case 1: return "le solveur s'arrête sur un point qui n'équilibre pas le réseau";
        case 2: return "nombre maximal d'évaluations atteint";
        case 3: return "tolérance trop fine pour progresser encore";
        case 4:
        case 5: return "les itérations ne progressent plus";
        case 0: return "paramètres du solveur invalides";
        default: return "le solveur a échoué";
    }
}

struct FlowProblem {
    const Eigen::SparseMatrix<std::complex<double>>* Y = nullptr;
    std::vector<int> others;
    std::vector<int> pq;
    Eigen::VectorXd vm0;
    Eigen::VectorXd p_inj;
    Eigen::VectorXd q_inj;

    [[nodiscard]] Eigen::VectorXcd unpack(const Eigen::VectorXd& z) const {
        const auto n = vm0.size();
        Eigen::VectorXd th = Eigen::VectorXd::Zero(n);
        Eigen::VectorXd m = vm0;
        for (std::size_t k = 0; k < others.size(); ++k) th[others[k]] = z[static_cast<Eigen::Index>(k)];
        for (std::size_t k = 0; k < pq.size(); ++k) m[pq[k]] = z[static_cast<Eigen::Index>(others.size() + k)];
        Eigen::VectorXcd v(n);
        for (Eigen::Index b = 0; b < n; ++b) v[b] = std::polar(1.0, th[b]) * m[b];
        return v;
    }

    void mismatch(const Eigen::VectorXd& z, Eigen::VectorXd& out) const {
        const Eigen::VectorXcd v = unpack(z);
        const Eigen::VectorXcd i = (*Y) * v;
        out.resize(z.size());
        for (std::size_t k = 0; k < others.size(); ++k) {
            const int b = others[k];
            out[static_cast<Eigen::Index>(k)] = (v[b] * std::conj(i[b])).real() - p_inj[b];
        }
        for (std::size_t k = 0; k < pq.size(); ++k) {
            const int b = pq[k];
            out[static_cast<Eigen::Index>(others.size() + k)] = (v[b] * std::conj(i[b])).imag() - q_inj[b];
        }
    }

    // Where the balance fails most at z, the bus named as net names it: "puissance active de 0.5 pu au noeud 1".
    [[nodiscard]] std::string worst_place(const Eigen::VectorXd& z, const RNetwork& net) const {
        Eigen::VectorXd f;
        mismatch(z, f);
        Eigen::Index at = 0;
        for (Eigen::Index k = 0; k < f.size(); ++k) {
            if (std::isnan(f[k])) {
                at = k;
                break;
            }
            if (std::abs(f[k]) > std::abs(f[at])) at = k;
        }
        const auto k = static_cast<std::size_t>(at);
        const bool active = k < others.size();
        return fmt::format("puissance {} de {:.3g} pu au noeud {}", active ? "active" : "réactive", std::abs(f[at]),
                           net.bus_label(active ? others[k] : pq[k - others.size()]));
    }

    [[nodiscard]] double worst(const Eigen::VectorXd& z) const {
        Eigen::VectorXd f;
        mismatch(z, f);
        double w = 0.0;
        for (const double e : f) {
            if (std::isnan(e)) return e;
            w = std::max(w, std::abs(e));
        }
        return w;
    }

    // Newton from z; the result when it reaches 1e-12 within its iterations, else nothing.
    [[nodiscard]] std::optional<Eigen::VectorXd> newton(Eigen::VectorXd z) const {
        const auto n = vm0.size();
        const auto m = z.size();
        std::vector<int> col_th(static_cast<std::size_t>(n), -1);
        std::vector<int> col_m(static_cast<std::size_t>(n), -1);
        for (std::size_t k = 0; k < others.size(); ++k)
            col_th[static_cast<std::size_t>(others[k])] = static_cast<int>(k);
        for (std::size_t k = 0; k < pq.size(); ++k)
            col_m[static_cast<std::size_t>(pq[k])] = static_cast<int>(others.size() + k);
        // Equation rows coincide with unknown columns: P of bus b ↔ θ_b, Q of bus b ↔ m_b.
        Eigen::VectorXd f;
        std::vector<Eigen::Triplet<double>> trip;
        Eigen::SparseLU<Eigen::SparseMatrix<double>, Eigen::COLAMDOrdering<int>> lu;
        bool analysed = false;
        for (int iter = 0; iter < 30; ++iter) {
            mismatch(z, f);
            if (!f.allFinite()) return std::nullopt;
            if (f.cwiseAbs().maxCoeff() <= 1e-12) return z;
            const Eigen::VectorXcd v = unpack(z);
            const Eigen::VectorXcd i = (*Y) * v;
            trip.clear();
            const auto put = [&](int bus, int col, std::complex<double> ds) {
                if (col < 0) return;
                if (col_th[static_cast<std::size_t>(bus)] >= 0)
                    trip.emplace_back(col_th[static_cast<std::size_t>(bus)], col, ds.real());
                if (col_m[static_cast<std::size_t>(bus)] >= 0)
                    trip.emplace_back(col_m[static_cast<std::size_t>(bus)], col, ds.imag());
            };
            using namespace std::complex_literals;
            for (Eigen::Index c = 0; c < Y->outerSize(); ++c) {
                for (Eigen::SparseMatrix<std::complex<double>>::InnerIterator it(*Y, c); it; ++it) {
                    const auto r = static_cast<int>(it.row());
                    const auto j = static_cast<int>(it.col());
                    const std::complex<double> vn = v[j] / std::abs(v[j]);
                    put(r, col_th[static_cast<std::size_t>(j)], -1i * v[r] * std::conj(it.value() * v[j]));
                    put(r, col_m[static_cast<std::size_t>(j)], v[r] * std::conj(it.value() * vn));
                }
            }
            for (Eigen::Index b = 0; b < n; ++b) {
                const auto bi = static_cast<int>(b);
                const std::complex<double> vn = v[b] / std::abs(v[b]);
                put(bi, col_th[static_cast<std::size_t>(b)], 1i * v[b] * std::conj(i[b]));
                put(bi, col_m[static_cast<std::size_t>(b)], vn * std::conj(i[b]));
            }
            Eigen::SparseMatrix<double> jac(m, m);
            jac.setFromTriplets(trip.begin(), trip.end());
            if (!analysed) {
                lu.analyzePattern(jac);
                analysed = true;
            }
            lu.factorize(jac);
            if (lu.info() != Eigen::Success) return std::nullopt;
            const Eigen::VectorXd dz = lu.solve(f);
            if (!dz.allFinite()) return std::nullopt;
            z -= dz;
        }
        mismatch(z, f);
        if (f.allFinite() && f.cwiseAbs().maxCoeff() <= ACCEPT) return z;
        return std::nullopt;
    }
};

}  // namespace

PowerFlowResult RMSSimulator::power_flow() const {
    const int n = net.n();
    const Eigen::SparseMatrix<std::complex<double>> Y = net.ybus();
    const std::size_t nd = devices_.size();

    std::optional<int> sb;
    for (const auto& d : devices_) {
        if (d->pf_type == PfType::Slack) {
            sb = d->bus();
            break;
        }
    }
    if (!sb) throw core::ValueError("aucun noeud de référence : déclarer un Grid ou un dispositif slack=True");

    std::vector<std::optional<double>> vbus(static_cast<std::size_t>(n));
    std::vector<char> is_pv(static_cast<std::size_t>(n), 0);
    FlowProblem pf;
    pf.Y = &Y;
    pf.p_inj = Eigen::VectorXd::Zero(n);
    pf.q_inj = Eigen::VectorXd::Zero(n);
    for (const auto& d : devices_) {
        const auto b = static_cast<std::size_t>(d->bus());
        switch (d->pf_type) {
        case PfType::Slack:
            vbus[b] = d->v_set;
            break;
        case PfType::PV:
            vbus[b] = d->v_set;
            if (d->bus() != *sb) is_pv[b] = 1;
            pf.p_inj[d->bus()] += d->p_set * d->sr;
            break;
        case PfType::PQ:
            pf.p_inj[d->bus()] += d->p_set * d->sr;
            pf.q_inj[d->bus()] += d->q_set * d->sr;
            break;
        }
    }
    Eigen::VectorXcd load = Eigen::VectorXcd::Zero(n);
    for (const auto& [b, s] : net.loads) {
        net.check_bus(b, "charge");
        pf.p_inj[b] -= s.real();
        pf.q_inj[b] -= s.imag();
        load[b] += s;
    }
    pf.vm0 = Eigen::VectorXd::Ones(n);
    for (int b = 0; b < n; ++b) {
        if (vbus[static_cast<std::size_t>(b)]) pf.vm0[b] = *vbus[static_cast<std::size_t>(b)];
        if (b == *sb) continue;
        pf.others.push_back(b);
        if (!is_pv[static_cast<std::size_t>(b)]) pf.pq.push_back(b);
    }

    const auto m = static_cast<Eigen::Index>(pf.others.size() + pf.pq.size());
    Eigen::VectorXd z(m);
    z.head(static_cast<Eigen::Index>(pf.others.size())).setZero();
    z.tail(static_cast<Eigen::Index>(pf.pq.size())).setOnes();
    if (m > 0) {
        const Residual mis = [&pf](const Eigen::VectorXd& zz, Eigen::VectorXd& out) { pf.mismatch(zz, out); };
        std::optional<Eigen::VectorXd> solved;
        if (static_cast<std::size_t>(m) > newton_above) solved = pf.newton(z);
        if (!solved && static_cast<std::size_t>(m) > DENSE_SOLVER_LIMIT) {
            throw core::SimulationError(fmt::format(
                "répartition initiale non convergée : la méthode de Newton ne converge pas ({} inconnues)", m));
        }
        if (!solved) {
            const FsolveResult first = fsolve(mis, z, 1e-12);
            if (first.status == 1 && pf.worst(first.x) <= ACCEPT) {
                solved = first.x;
            } else {
                Eigen::VectorXd zl = root_lm(mis, z, 1e-14, 1e-14, 20000);
                if (!(pf.worst(zl) <= ACCEPT)) {
                    const FsolveResult again = fsolve(mis, zl, 1e-12);
                    zl = again.x;
                    if (!(pf.worst(zl) <= ACCEPT)) {
                        throw core::SimulationError(
                            fmt::format("répartition initiale non convergée : {} ; plus grand écart : {}",
                                        stop_reason(again.status), pf.worst_place(zl, net)));
                    }
                }
                solved = zl;
            }
        }
        z = *solved;
    }

    PowerFlowResult result;
    result.V = pf.unpack(z);
    const Eigen::VectorXcd inj = result.V.cwiseProduct((Y * result.V).conjugate());
    const Eigen::VectorXcd need = inj + load;
    result.S_dev.assign(nd, 0.0);

    std::vector<std::vector<std::size_t>> on_bus(static_cast<std::size_t>(n));
    for (std::size_t k = 0; k < nd; ++k) on_bus[static_cast<std::size_t>(devices_[k]->bus())].push_back(k);
    for (int b = 0; b < n; ++b) {
        std::complex<double> rest = need[b];
        std::vector<std::size_t> vdev;
        for (const std::size_t k : on_bus[static_cast<std::size_t>(b)]) {
            const Device& d = *devices_[k];
            if (d.pf_type == PfType::PQ) {
                result.S_dev[k] = std::complex<double>(d.p_set, d.q_set) * d.sr;
                rest -= result.S_dev[k];
            } else {
                vdev.push_back(k);
            }
        }
        if (vdev.size() > 1) {
            std::size_t ref = vdev.back();
            for (const std::size_t k : vdev) {
                if (devices_[k]->pf_type == PfType::Slack) {
                    ref = k;
                    break;
                }
            }
            double sr_tot = 0.0;
            for (const std::size_t k : vdev) sr_tot += devices_[k]->sr;
            // Every device but the reference delivers its own set-point, a further slack device included (a
            // grid equivalent's is 0): the reference takes what remains, so the bus still balances.
            double p_rest = rest.real();
            for (const std::size_t k : vdev) {
                if (k != ref) p_rest -= devices_[k]->p_set * devices_[k]->sr;
            }
            for (const std::size_t k : vdev) {
                const Device& d = *devices_[k];
                const double p = k == ref ? p_rest : d.p_set * d.sr;
                result.S_dev[k] = std::complex<double>(p, rest.imag() * d.sr / sr_tot);
            }
        } else if (vdev.size() == 1) {
            result.S_dev[vdev.front()] = rest;
        } else if (std::abs(rest) > 1e-6) {
            throw core::SimulationError(fmt::format("bilan du noeud {} non nul", b));
        }
    }
    return result;
}

Eigen::VectorXd RMSSimulator::initialize() {
    PowerFlowResult pf = power_flow();
    power_flows_ = 1;
    bool settled = false;
    for (int pass = 0; pass < MAX_ADJUSTMENT_PASSES; ++pass) {
        bool changed = false;
        for (std::size_t k = 0; k < devices_.size(); ++k) {
            Device& d = *devices_[k];
            const std::optional<bool> moved = d.adjust_pf(pf.V[d.bus()], pf.S_dev[k]);
            if (moved && *moved) changed = true;
        }
        if (!changed) {
            settled = true;
            break;
        }
        pf = power_flow();
        ++power_flows_;
    }
    // The last flow stands only when it is a steady state: a device left off its characteristic would drift
    // from the first step and shift every later value of the run.
    for (std::size_t k = 0; k < devices_.size() && !settled; ++k) {
        const Device& d = *devices_[k];
        if (d.off_characteristic(pf.V[d.bus()], pf.S_dev[k])) {
            throw core::SimulationError(
                fmt::format("répartition initiale non convergée : {} hors de sa caractéristique après {} passes "
                            "d'ajustement",
                            d.name(), MAX_ADJUSTMENT_PASSES));
        }
    }
    const int n = net.n();
    V0 = pf.V;
    Eigen::VectorXd x = Eigen::VectorXd::Zero(static_cast<Eigen::Index>(nx_));
    for (std::size_t k = 0; k < devices_.size(); ++k) {
        Device& d = *devices_[k];
        const std::vector<double> x_dev = d.init(pf.V[d.bus()], pf.S_dev[k]);
        if (x_dev.size() != d.idx.size) {
            throw core::ServerError(
                fmt::format("dispositif {} : {} états initiaux pour {} états", d.name(), x_dev.size(), d.idx.size));
        }
        for (std::size_t s = 0; s < x_dev.size(); ++s) x[static_cast<Eigen::Index>(d.idx.first + s)] = x_dev[s];
    }
    Eigen::VectorXcd y = Eigen::VectorXcd::Zero(n);
    for (const auto& [b, s] : net.loads) {
        const double v2 = std::norm(pf.V[b]);
        if (v2 == 0.0)
            throw core::SimulationError(fmt::format("tension nulle au noeud {} : charge non convertible", b));
        y[b] = std::conj(s) / v2;
    }
    yload = std::move(y);
    x0 = x;
    dirty = true;
    return x;
}

}  // namespace tarvolt::der::dynamics
