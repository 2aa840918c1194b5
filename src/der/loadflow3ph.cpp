// Backward/forward sweep on the phase voltages of a radial feeder.
//
// Unknowns: the complex phase-to-neutral voltages V[k][ph] (V) of every node k, phases a, b, c. Nodes are
// numbered in the feeder's bus order; `order` is the breadth-first order from the source, so every node comes
// after its parent.
//
// One iteration, from the voltages V of the previous one:
//   Iinj[k] = Y_shunt[k] V[k] + sum over the loads at k of their ZIP currents
//             - sum over the DERs at k of conj(s_ph / V[k][ph]) on each of their phases,
//   where Y_shunt[k] holds half of the shunt admittance of every line ending at k, and each DER's set-point is
//   relaxed towards the value of its control law at its present mean voltage:
//             pq_new = pq_old + relax (pq_target(V) - pq_old).
//   Backward pass, leaves first: Ib[j] = Iinj[j] + sum of Ib over the children of j, each child's current
//   divided by the ratio when it is fed through a transformer (the primary current of a YNyn unit).
//   Forward pass, source first: V[src] = vs - Z_source Itot; a line gives V[j] = V[p] - Z Ib[j] with its full
//   3 x 3 phase impedance, so the mutual coupling enters every drop; a transformer V[j] = V[p] / ratio - zt Ib[j].
// Convergence: max |V - Vold| / v_nom < tol and the largest set-point change per unit of rating < 10 tol.
// A NaN in either measure never converges. A run that fails to converge with a Q(V) DER present is repeated
// from the start with relax / 3 while relax stays above 0.05.

#include "der/loadflow3ph.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "core/checked.hpp"
#include "core/errors.hpp"
#include "core/value.hpp"
#include "der/feeder_topology.hpp"
#include "der/inverter_control.hpp"

namespace tarvolt::der {

namespace {

using Complex = std::complex<double>;

// One entry of a load's power map with its phase indices resolved: b < 0 for a star entry.
struct LoadTerm {
    int a = 0;
    int b = -1;
    Complex s{};
};

struct PreparedLoad {
    int node = 0;
    bool star = true;
    std::array<double, 3> zip{};
    std::size_t first = 0;  // terms [first, last) of the shared term list
    std::size_t last = 0;
};

struct PreparedDer {
    int node = 0;
    std::array<bool, 3> mask{};
    int phaseCount = 0;
    ControlMode mode = ControlMode::PowerFactor;
    std::size_t entry = 0;  // position of the DER's name in the result's S_der
};

// How a node is fed from its parent: a line (its 3 x 3 impedance kept beside, in the same order), or a
// transformer's ratio and impedance.
struct Feed {
    int node = 0;
    int parent = 0;
    bool transformer = false;
    double ratio = 1.0;
    Complex zt{};
};

std::vector<LoadTerm> resolveTerms(const Load& l, bool star) {
    std::vector<LoadTerm> terms{};
    terms.reserve(l.s.size());
    for (const auto& [key, s] : l.s) {
        if (star) {
            terms.push_back({phase_index(key), -1, s});
        } else {
            const auto [a, b] = delta_pair(key);
            terms.push_back({a, b, s});
        }
    }
    return terms;
}

// |v| from the sum of squares: hypot costs a fifth of a sweep, and is needed only where the squares leave the
// normal range of a double (or for NaN and infinities, which it then handles).
double magnitude(Complex v) {
    const double squares = v.real() * v.real() + v.imag() * v.imag();
    if (squares > 1e-290 && squares < 1e290) return std::sqrt(squares);
    return std::abs(v);
}

// a / b by the conjugate, with the library's scaled division kept where the products could leave the range.
Complex divide(Complex a, Complex b) {
    const double squares = b.real() * b.real() + b.imag() * b.imag();
    const double top = std::max(std::abs(a.real()), std::abs(a.imag()));
    if (squares > 1e-290 && squares < 1e290 && top < 1e150) {
        return {(a.real() * b.real() + a.imag() * b.imag()) / squares,
                (a.imag() * b.real() - a.real() * b.imag()) / squares};
    }
    return a / b;
}

bool isStar(const Load& l) { return l.conn.size() == 1 && (l.conn[0] == 'Y' || l.conn[0] == 'y'); }

// Adds the load's currents at the bus voltages vb to out.
void addLoadCurrent(Complex* out, std::span<const LoadTerm> terms, bool star, const std::array<double, 3>& zip,
                    const Complex* vb, double vnom, double scale) {
    const auto [z, i, p] = zip;
    for (const LoadTerm& t : terms) {
        const Complex v = star ? vb[t.a] : vb[t.a] - vb[t.b];
        if (v == Complex(0.0, 0.0)) continue;
        const double r = star ? magnitude(v) / vnom : magnitude(v) / (vnom * std::sqrt(3.0));
        const Complex S = t.s * scale * 1000.0 * (z * r * r + i * r + p);
        const Complex current = std::conj(divide(S, v));
        out[t.a] += current;
        if (!star) out[t.b] -= current;
    }
}

// Product of a 3 x 3 block with the phase row x, written to out.
void multiply(const Eigen::Matrix3cd& m, const Complex* x, Complex* out) {
    for (int r = 0; r < 3; ++r) out[r] = m(r, 0) * x[0] + m(r, 1) * x[1] + m(r, 2) * x[2];
}

bool allFinite(const PhaseArray& v) {
    for (Eigen::Index k = 0; k < v.size(); ++k) {
        if (!std::isfinite(v.data()[k].real()) || !std::isfinite(v.data()[k].imag())) return false;
    }
    return true;
}

class Sweep {
public:
    Sweep(const Feeder& fd, const SolveOptions& options, const PhaseArray* v0)
        : fd_(fd), options_(options), topo_(fd) {
        const auto n = static_cast<Eigen::Index>(topo_.names().size());
        n_ = n;
        masks_.resize(static_cast<std::size_t>(n));
        vnom_.resize(static_cast<std::size_t>(n));
        for (Eigen::Index k = 0; k < n; ++k) {
            const Bus& bus = fd.buses[static_cast<std::size_t>(k)];
            masks_[static_cast<std::size_t>(k)] = mask_of(bus.phases);
            vnom_[static_cast<std::size_t>(k)] = bus.v_nom();
        }
        source_ = topo_.source();
        // Phase b lags phase a by 120 degrees, phase c leads it.
        const std::array<Complex, 3> rot{1.0, A * A, A};
        const double angle = fd.angle_source_deg * std::numbers::pi / 180.0;
        const Complex base = fd.v_source_pu * vnom_[static_cast<std::size_t>(source_)] *
                             std::exp(Complex(0.0, angle));
        for (int ph = 0; ph < 3; ++ph) vs_[static_cast<std::size_t>(ph)] = base * rot[static_cast<std::size_t>(ph)];

        buildFeeds();
        checkStart(v0);
        v0_ = v0;
        prepareLoadsAndDers();
        buildShunts();

        iinj_.setZero(n, 3);
        // Every row but the source's is written by each backward pass; the source's stays 0.
        ib_.setZero(n, 3);
    }

    // One run at the given relaxation, from the initial voltages and set-points: a retry starts afresh, as a new
    // call would; only the set-up, which depends on the feeder alone, is shared.
    void iterate(double relax) {
        initialVoltages(v0_);
        pq_.assign(fd_.ders.size(), SetPoint{});
        for (std::size_t d = 0; d < fd_.ders.size(); ++d) {
            pq_[d] = der_setpoint(fd_.ders[d], ders_[d].mode, 1.0);
        }
        converged_ = false;
        iterations_ = 0;
        const double scale = options_.load_scale;
        Complex* V = v_.data();
        Complex* Iinj = iinj_.data();
        Complex* Ib = ib_.data();
        for (int it = 1; it <= options_.max_iter; ++it) {
            iterations_ = it;
            for (Eigen::Index k = 0; k < n_; ++k) {
                multiply(shunt_[static_cast<std::size_t>(k)], V + 3 * k, Iinj + 3 * k);
            }
            for (const PreparedLoad& l : loads_) {
                addLoadCurrent(Iinj + 3 * l.node, std::span(terms_).subspan(l.first, l.last - l.first), l.star,
                               l.zip, V + 3 * l.node, vnom_[static_cast<std::size_t>(l.node)], scale);
            }
            double dqMax = 0.0;
            for (std::size_t d = 0; d < ders_.size(); ++d) {
                const PreparedDer& pd = ders_[d];
                const DER& der = fd_.ders[d];
                const double vn = vnom_[static_cast<std::size_t>(pd.node)];
                double sum = 0.0;
                for (int ph = 0; ph < 3; ++ph) {
                    if (pd.mask[static_cast<std::size_t>(ph)]) sum += magnitude(V[3 * pd.node + ph]) / vn;
                }
                const double vpu = sum / pd.phaseCount;
                const SetPoint target = der_setpoint(der, pd.mode, vpu);
                const SetPoint old = pq_[d];
                const SetPoint next{old.p + relax * (target.p - old.p), old.q + relax * (target.q - old.q)};
                if (der.s_kva > 0.0) {
                    dqMax = core::nanMax(dqMax, std::abs(next.p - old.p) / der.s_kva);
                    dqMax = core::nanMax(dqMax, std::abs(next.q - old.q) / der.s_kva);
                }
                pq_[d] = next;
                const Complex sPhase = Complex(next.p, next.q) * 1000.0 / static_cast<double>(pd.phaseCount);
                for (int ph = 0; ph < 3; ++ph) {
                    if (pd.mask[static_cast<std::size_t>(ph)]) {
                        Iinj[3 * pd.node + ph] -= std::conj(divide(sPhase, V[3 * pd.node + ph]));
                    }
                }
            }

            // The injections are summed up in place, leaves first: each row holds the running sum of its subtree
            // when its node is reached, which is the current of the branch that feeds it.
            for (auto f = feeds_.rbegin(); f != feeds_.rend(); ++f) {
                for (int ph = 0; ph < 3; ++ph) {
                    const Complex current = Iinj[3 * f->node + ph];
                    Ib[3 * f->node + ph] = current;
                    Iinj[3 * f->parent + ph] += f->transformer ? current / f->ratio : current;
                }
            }
            for (int ph = 0; ph < 3; ++ph) itot_[static_cast<std::size_t>(ph)] = Iinj[3 * source_ + ph];

            // The voltage change is measured as each row is overwritten; a NaN anywhere is kept apart, so that
            // it never passes for convergence.
            double dv = 0.0;
            bool dvNaN = false;
            const auto update = [&](Complex* row, const Complex* next, double vn) {
                for (int ph = 0; ph < 3; ++ph) {
                    const double change = magnitude(next[ph] - row[ph]) / vn;
                    dvNaN = dvNaN || std::isnan(change);
                    dv = std::max(dv, change);
                    row[ph] = next[ph];
                }
            };
            Complex next[3];
            if (fd_.z_source) {
                Complex drop[3];
                multiply(*fd_.z_source, itot_.data(), drop);
                for (int ph = 0; ph < 3; ++ph) next[ph] = vs_[static_cast<std::size_t>(ph)] - drop[ph];
            } else {
                for (int ph = 0; ph < 3; ++ph) next[ph] = vs_[static_cast<std::size_t>(ph)];
            }
            update(V + 3 * source_, next, vnom_[static_cast<std::size_t>(source_)]);
            for (std::size_t o = 0; o < feeds_.size(); ++o) {
                const Feed& f = feeds_[o];
                const Complex* vp = V + 3 * f.parent;
                const Complex* ibj = Ib + 3 * f.node;
                if (f.transformer) {
                    for (int ph = 0; ph < 3; ++ph) next[ph] = vp[ph] / f.ratio - f.zt * ibj[ph];
                } else {
                    Complex drop[3];
                    multiply(zFeed_[o], ibj, drop);
                    for (int ph = 0; ph < 3; ++ph) next[ph] = vp[ph] - drop[ph];
                }
                const auto& mask = masks_[static_cast<std::size_t>(f.node)];
                for (int ph = 0; ph < 3; ++ph) {
                    if (!mask[static_cast<std::size_t>(ph)]) next[ph] = 0.0;
                }
                update(V + 3 * f.node, next, vnom_[static_cast<std::size_t>(f.node)]);
            }
            if (dvNaN) dv = std::numeric_limits<double>::quiet_NaN();
            if (dv < options_.tol && dqMax < options_.tol * 10.0) {
                converged_ = true;
                break;
            }
        }
    }

    [[nodiscard]] bool converged() const { return converged_; }
    [[nodiscard]] bool voltagesFinite() const { return allFinite(v_); }
    [[nodiscard]] bool hasVoltVar() const {
        for (const PreparedDer& d : ders_) {
            if (d.mode == ControlMode::VoltVar || d.mode == ControlMode::VoltVarWatt) return true;
        }
        return false;
    }

    // Assembles the record of the last run; the sweep's voltages move into it.
    [[nodiscard]] LoadFlowResult result();

private:
    void buildFeeds();
    void checkStart(const PhaseArray* v0) const;
    void initialVoltages(const PhaseArray* v0);
    void prepareLoadsAndDers();
    void buildShunts();

    const Feeder& fd_;
    SolveOptions options_;
    Topology topo_;
    Eigen::Index n_ = 0;
    int source_ = 0;
    std::vector<std::array<bool, 3>> masks_;
    std::vector<double> vnom_;
    std::array<Complex, 3> vs_{};
    const PhaseArray* v0_ = nullptr;  // the caller's start voltages, if any
    std::vector<Feed> feeds_;  // in breadth-first order, the source left out
    // Series impedance of each feed (zero for a transformer), read in the forward pass in this order: a compact
    // copy streams through the cache where the line records, many times larger, would not.
    std::vector<Eigen::Matrix3cd> zFeed_;
    std::vector<LoadTerm> terms_;
    std::vector<PreparedLoad> loads_;
    std::vector<PreparedDer> ders_;
    std::vector<std::string> derNames_;  // distinct names in first-appearance order
    std::vector<Eigen::Matrix3cd> shunt_;
    PhaseArray v_, iinj_, ib_;
    std::array<Complex, 3> itot_{};
    std::vector<SetPoint> pq_;
    bool converged_ = false;
    int iterations_ = 0;
};

void Sweep::buildFeeds() {
    const auto& order = topo_.order();
    feeds_.reserve(order.size() - 1);
    zFeed_.reserve(order.size() - 1);
    for (std::size_t o = 1; o < order.size(); ++o) {
        const auto j = static_cast<std::size_t>(order[o]);
        const BranchRef b = topo_.branches()[static_cast<std::size_t>(topo_.parent_branch()[j])];
        Feed f{.node = static_cast<int>(j), .parent = topo_.parent()[j]};
        Eigen::Matrix3cd z = Eigen::Matrix3cd::Zero();
        switch (b.kind) {
        case BranchKind::Line: z = fd_.lines[b.index].z; break;
        case BranchKind::Transformer:
            f.transformer = true;
            f.ratio = fd_.transformers[b.index].ratio();
            f.zt = fd_.transformers[b.index].zt();
            break;
        }
        feeds_.push_back(f);
        zFeed_.push_back(z);
    }
}

void Sweep::checkStart(const PhaseArray* v0) const {
    if (v0 != nullptr && v0->rows() != n_) {
        throw core::ValueError(fmt::format("tensions initiales v0 : {} lignes pour {} noeuds", v0->rows(), n_));
    }
}

void Sweep::initialVoltages(const PhaseArray* v0) {
    if (v0 != nullptr) {
        v_ = *v0;
        return;
    }
    v_.setZero(n_, 3);
    for (int ph = 0; ph < 3; ++ph) v_(source_, ph) = vs_[static_cast<std::size_t>(ph)];
    for (const Feed& f : feeds_) {
        for (int ph = 0; ph < 3; ++ph) v_(f.node, ph) = v_(f.parent, ph) / (f.transformer ? f.ratio : 1.0);
    }
    for (Eigen::Index k = 0; k < n_; ++k) {
        for (int ph = 0; ph < 3; ++ph) {
            if (!masks_[static_cast<std::size_t>(k)][static_cast<std::size_t>(ph)]) v_(k, ph) = 0.0;
        }
    }
}

void Sweep::prepareLoadsAndDers() {
    std::vector<int> loadNodes;
    loadNodes.reserve(fd_.loads.size());
    for (const Load& l : fd_.loads) {
        const int node = topo_.idx(l.bus);
        if (node == Topology::none) throw core::KeyError(core::valueRepr(core::Value(l.bus)));
        loadNodes.push_back(node);
    }
    ders_.reserve(fd_.ders.size());
    std::unordered_map<std::string, std::size_t> derEntry;
    for (const DER& d : fd_.ders) {
        const int node = topo_.idx(d.bus);
        if (node == Topology::none) throw core::KeyError(core::valueRepr(core::Value(d.bus)));
        PreparedDer pd{.node = node, .mask = mask_of(d.phases), .mode = control_mode(d.control.mode)};
        const auto& busMask = masks_[static_cast<std::size_t>(node)];
        for (int ph = 0; ph < 3; ++ph) {
            if (!pd.mask[static_cast<std::size_t>(ph)]) continue;
            ++pd.phaseCount;
            // The unit would divide its power by a voltage held at zero on that phase.
            if (!busMask[static_cast<std::size_t>(ph)]) {
                throw core::LoadFlowError(fmt::format("DER {} : phase {} absente au noeud {}", d.name,
                                                      PHASES[static_cast<std::size_t>(ph)], d.bus));
            }
        }
        if (pd.phaseCount == 0) throw core::LoadFlowError(fmt::format("DER {} : aucune phase raccordée", d.name));
        const auto [named, added] = derEntry.try_emplace(d.name, derNames_.size());
        if (added) derNames_.push_back(d.name);
        pd.entry = named->second;
        ders_.push_back(pd);
    }
    loads_.reserve(fd_.loads.size());
    for (std::size_t k = 0; k < fd_.loads.size(); ++k) {
        const Load& l = fd_.loads[k];
        const bool star = isStar(l);
        const std::vector<LoadTerm> terms = resolveTerms(l, star);
        PreparedLoad pl{.node = loadNodes[k], .star = star, .zip = l.zip_, .first = terms_.size()};
        terms_.insert(terms_.end(), terms.begin(), terms.end());
        pl.last = terms_.size();
        loads_.push_back(pl);
    }
}

void Sweep::buildShunts() {
    shunt_.assign(static_cast<std::size_t>(n_), Eigen::Matrix3cd::Zero());
    for (std::size_t k = 0; k < fd_.lines.size(); ++k) {
        const Line& line = fd_.lines[k];
        if (!line.y) continue;
        const Eigen::Matrix3cd half = *line.y / 2.0;
        const auto [from, to] = topo_.ends()[k];
        shunt_[static_cast<std::size_t>(from)] += half;
        shunt_[static_cast<std::size_t>(to)] += half;
    }
}

LoadFlowResult Sweep::result() {
    const auto& branches = topo_.branches();
    const auto m = static_cast<Eigen::Index>(branches.size());
    LoadFlowResult r;
    r.bus_names = topo_.names();
    r.v_pu.resize(n_, 3);
    for (Eigen::Index k = 0; k < n_; ++k) {
        for (int ph = 0; ph < 3; ++ph) {
            r.v_pu(k, ph) = masks_[static_cast<std::size_t>(k)][static_cast<std::size_t>(ph)]
                                ? std::abs(v_(k, ph)) / vnom_[static_cast<std::size_t>(k)]
                                : std::numeric_limits<double>::quiet_NaN();
        }
    }
    r.branch_names.reserve(branches.size());
    r.I_branch.setZero(m, 3);
    r.S_from.setZero(m, 3);
    r.loss_branch.setZero(m);
    r.loading_pct.setZero(m);
    std::vector<int> childOf(branches.size(), 0);
    for (Eigen::Index j = 0; j < n_; ++j) {
        const int b = topo_.parent_branch()[static_cast<std::size_t>(j)];
        if (b != Topology::none) childOf[static_cast<std::size_t>(b)] = static_cast<int>(j);
    }
    for (Eigen::Index k = 0; k < m; ++k) {
        const BranchRef b = branches[static_cast<std::size_t>(k)];
        const int j = childOf[static_cast<std::size_t>(k)];
        const int i = topo_.parent()[static_cast<std::size_t>(j)];
        double largest = 0.0;
        for (int ph = 0; ph < 3; ++ph) {
            r.I_branch(k, ph) = ib_(j, ph);
            largest = ph == 0 ? std::abs(ib_(j, ph)) : core::nanMax(largest, std::abs(ib_(j, ph)));
        }
        Complex loss = 0.0;
        switch (b.kind) {
        case BranchKind::Line: {
            const Line& line = fd_.lines[b.index];
            r.branch_names.push_back(line.name.empty() ? line.frm + "-" + line.to : line.name);
            Complex ish[3] = {0.0, 0.0, 0.0};
            if (line.y) {
                multiply(*line.y, v_.data() + 3 * i, ish);
                for (Complex& c : ish) c /= 2.0;
            }
            for (int ph = 0; ph < 3; ++ph) {
                r.S_from(k, ph) = v_(i, ph) * std::conj(ib_(j, ph) + ish[ph]) / 1000.0;
                loss += (v_(i, ph) - v_(j, ph)) * std::conj(ib_(j, ph));
            }
            r.loading_pct(k) = 100.0 * largest / line.ampacity;
            break;
        }
        case BranchKind::Transformer: {
            const Transformer& t = fd_.transformers[b.index];
            r.branch_names.push_back(t.name.empty() ? t.frm + "-" + t.to : t.name);
            const double ratio = t.ratio();
            for (int ph = 0; ph < 3; ++ph) {
                r.S_from(k, ph) = v_(i, ph) * std::conj(ib_(j, ph) / ratio) / 1000.0;
                loss += (v_(i, ph) / ratio - v_(j, ph)) * std::conj(ib_(j, ph));
            }
            r.loading_pct(k) = 100.0 * largest / (t.i_limit ? *t.i_limit : t.i_rated());
            break;
        }
        }
        r.loss_branch(k) = loss / 1000.0;
    }

    Complex source = 0.0;
    for (int ph = 0; ph < 3; ++ph) {
        const Complex v = fd_.z_source ? vs_[static_cast<std::size_t>(ph)] : v_(source_, ph);
        source += v * std::conj(itot_[static_cast<std::size_t>(ph)]);
    }
    r.S_source = source / 1000.0;

    Complex load = 0.0;
    for (const PreparedLoad& l : loads_) {
        Complex current[3] = {0.0, 0.0, 0.0};
        addLoadCurrent(current, std::span(terms_).subspan(l.first, l.last - l.first), l.star, l.zip,
                       v_.data() + 3 * l.node, vnom_[static_cast<std::size_t>(l.node)], options_.load_scale);
        for (int ph = 0; ph < 3; ++ph) load += v_(l.node, ph) * std::conj(current[ph]);
    }
    r.S_load = load / 1000.0;

    r.S_der.reserve(derNames_.size());
    for (const std::string& name : derNames_) r.S_der.emplace_back(name, Complex(0.0, 0.0));
    for (std::size_t d = 0; d < ders_.size(); ++d) r.S_der[ders_[d].entry].second += Complex(pq_[d].p, pq_[d].q);

    Complex shunt = 0.0;
    for (Eigen::Index k = 0; k < n_; ++k) {
        Complex current[3];
        multiply(shunt_[static_cast<std::size_t>(k)], v_.data() + 3 * k, current);
        for (int ph = 0; ph < 3; ++ph) shunt += v_(k, ph) * std::conj(current[ph]);
    }
    r.S_shunt = shunt / 1000.0;

    r.vuf_pct.resize(n_);
    const Eigen::Matrix3cd& finv = FINV();
    for (Eigen::Index k = 0; k < n_; ++k) {
        const auto& mask = masks_[static_cast<std::size_t>(k)];
        if (!(mask[0] && mask[1] && mask[2])) {
            r.vuf_pct(k) = std::numeric_limits<double>::quiet_NaN();
            continue;
        }
        Complex seq[3];
        multiply(finv, v_.data() + 3 * k, seq);
        r.vuf_pct(k) = 100.0 * std::abs(seq[2]) / std::max(std::abs(seq[1]), 1e-9);
    }
    r.iterations = iterations_;
    r.converged = converged_;
    r.V = std::move(v_);
    return r;
}

LoadFlowResult solveFrom(const Feeder& fd, const SolveOptions& options, const PhaseArray* v0) {
    if (options.max_iter < 1) {
        throw core::ValueError(fmt::format("max_iter doit valoir au moins 1 ({} donné)", options.max_iter));
    }
    // Only the last run's counts are reported.
    Sweep sweep(fd, options, v0);
    for (double relax = options.relax;; relax /= 3.0) {
        sweep.iterate(relax);
        if (!sweep.converged() && relax > 0.05 && sweep.hasVoltVar()) continue;
        if (!sweep.voltagesFinite()) {
            throw core::LoadFlowError("divergence du balayage (tensions non finies) : réseau trop chargé ?");
        }
        return sweep.result();
    }
}

}  // namespace

Phasors load_current(const Load& l, const Phasors& Vb, double vnom, double scale) {
    const bool star = isStar(l);
    const std::vector<LoadTerm> terms = resolveTerms(l, star);
    Phasors current{};
    addLoadCurrent(current.data(), terms, star, l.zip_, Vb.data(), vnom, scale);
    return current;
}

LoadFlowResult solve(const Feeder& fd, const SolveOptions& options) { return solveFrom(fd, options, nullptr); }

LoadFlowResult solve(const Feeder& fd, const SolveOptions& options, const PhaseArray& v0) {
    return solveFrom(fd, options, &v0);
}

}  // namespace tarvolt::der
