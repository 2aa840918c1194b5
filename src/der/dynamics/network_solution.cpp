// Network solution of the RMS simulator: the base matrix, the cache of reduced factorisations and the
// solution in up to four passes (see simulator.hpp for the equations).
//
// Base matrix Yb = ybus + diag(yload) + 1/z at each impedance fault; a bolted fault (|z| < 1e-9) is an
// imposed 0 V instead. The working matrix Yw = Yb + 1/Z at the bus of each Norton source. With the imposed
// buses k (ascending) and the others u (ascending), Yw[u,u] is factorised once per configuration key and
// Yw[u,k] kept sparse.
//
// Pass p: Iw = I (current sources) + E/Z (Norton sources) + the fixed injections of limited sources; solve;
// a source whose current (E − V)/Z exceeds imax·sr joins the limited ones with that magnitude at the angle of
// its unclipped current, and the pass is repeated (at most four). A limited source is tested again in every
// later pass, on the current its EMF drives at that pass's voltages: another source's limit can raise its bus
// voltage until that current is back within its own limit, and the source then returns to the matrix. Each
// release grants one more pass, so a solution that releases nothing makes the same passes; a source is released
// at most once per solution, and one limited again after its release stays limited, so that the passes end
// (at most four plus one per source with a limit) and a source whose limit would toggle ends at its limit.
// Ideal sources deliver what the network draws at their bus less what the other devices there inject.

#include "der/dynamics/simulator.hpp"

#include <algorithm>
#include <cmath>
#include <complex>
#include <limits>
#include <optional>

#include <Eigen/LU>
#include <Eigen/SparseLU>
#include <fmt/format.h>

#include "core/errors.hpp"
#include "core/number_text.hpp"

namespace tarvolt::der::dynamics {

namespace {

constexpr double BOLTED = 1e-9;  // pu: a fault impedance below this holds its bus at 0 V
// A source impedance below this (network pu) makes an ideal source: the solution imposes its EMF on its bus, and
// no limit applies to it.
constexpr double IDEAL_SOURCE = 1e-12;

// True when a current i (network pu) driven by a source with the limit imax (device pu; nothing: none) is beyond
// that limit. A current at the limit is not beyond it.
bool beyond_limit(std::complex<double> i, std::optional<double> imax, double sr) {
    return imax && std::abs(i) > *imax * sr;
}

// The first part of the network, through the lines in service, that nothing ties to the reference: no load,
// shunt, impedance fault, line charging or source behind an impedance on any of its buses, and no bus whose
// voltage is imposed. Its voltages are undetermined. Empty when every part is tied.
std::vector<int> floating_part(const RNetwork& net, const Eigen::VectorXcd& yload, const BusValues& faults,
                               std::span<const std::pair<int, std::complex<double>>> sources,
                               std::span<const int> imposed) {
    const int n = net.n();
    std::vector<int> root(static_cast<std::size_t>(n));
    for (int b = 0; b < n; ++b) root[static_cast<std::size_t>(b)] = b;
    const auto find = [&root](int b) {
        while (root[static_cast<std::size_t>(b)] != b) {
            root[static_cast<std::size_t>(b)] = root[static_cast<std::size_t>(root[static_cast<std::size_t>(b)])];
            b = root[static_cast<std::size_t>(b)];
        }
        return b;
    };
    std::vector<char> tied(static_cast<std::size_t>(n), 0);
    const auto tie = [&tied](int b) { tied[static_cast<std::size_t>(b)] = 1; };
    for (const RLine& line : net.lines) {
        if (!line.in_service) continue;
        root[static_cast<std::size_t>(find(line.i))] = find(line.j);
        if (line.b != 0.0) {
            tie(line.i);
            tie(line.j);
        }
    }
    for (int b = 0; b < n && b < yload.size(); ++b) {
        if (yload[b] != 0.0) tie(b);
    }
    for (const auto& [b, y] : net.shunts) {
        if (y != 0.0) tie(b);
    }
    for (const auto& [b, z] : faults) tie(b);
    for (const auto& [b, z] : sources) tie(b);
    for (const int b : imposed) tie(b);
    std::vector<char> part_tied(static_cast<std::size_t>(n), 0);
    for (int b = 0; b < n; ++b) {
        if (tied[static_cast<std::size_t>(b)]) part_tied[static_cast<std::size_t>(find(b))] = 1;
    }
    std::vector<int> part;
    for (int b = 0; b < n; ++b) {
        const int r = find(b);
        if (part_tied[static_cast<std::size_t>(r)]) continue;
        if (part.empty() || find(part.front()) == r) part.push_back(b);
    }
    return part;
}

[[noreturn]] void floating(const RNetwork& net, std::span<const int> part) {
    std::string buses;
    for (const int b : part) buses += (buses.empty() ? "" : ", ") + net.bus_label(b);
    throw core::SimulationError(fmt::format("réseau singulier : une partie du réseau n'a ni source ni charge ({} {})",
                                            part.size() > 1 ? "noeuds" : "noeud", buses));
}

// By bus, the largest admittance of the elements that meet there (lines, load, shunt, impedance fault, source
// impedance): the scale of that bus's equation before its terms are summed.
std::vector<double> element_scale(const RNetwork& net, const Eigen::VectorXcd& yload, const BusValues& faults,
                                  std::span<const std::pair<int, std::complex<double>>> sources) {
    std::vector<double> scale(static_cast<std::size_t>(net.n()), 0.0);
    const auto widen = [&scale](int b, double y) {
        double& s = scale[static_cast<std::size_t>(b)];
        s = std::max(s, y);
    };
    for (const RLine& line : net.lines) {
        if (!line.in_service) continue;
        const double y = 1.0 / std::abs(std::complex<double>(line.r, line.x));
        widen(line.i, std::max(y / std::norm(line.tap), std::abs(line.b) / 2.0));
        widen(line.j, std::max(y, std::abs(line.b) / 2.0));
    }
    for (int b = 0; b < net.n() && b < yload.size(); ++b) widen(b, std::abs(yload[b]));
    for (const auto& [b, y] : net.shunts) widen(b, std::abs(y));
    for (const auto& [b, z] : faults) widen(b, 1.0 / std::abs(z));
    for (const auto& [b, z] : sources) widen(b, 1.0 / std::abs(z));
    return scale;
}

// Eigen's dense LU reports nothing. Once no part is floating, a pivot at rounding level against the
// admittances that meet at its bus means equations that cancel (parallel admittances summing to zero, say).
// The scale is the bus's own, not the matrix's: a near-bolted fault of 1e9 pu beside a bus loaded with 1e-6 pu
// is a solvable system, whose pivots span fifteen decades. scale is element_scale by bus, un the bus of each
// unknown.
void check_pivots(const RNetwork& net, const Eigen::MatrixXcd& lu, std::span<const double> scale,
                  std::span<const int> un) {
    for (Eigen::Index k = 0; k < lu.rows(); ++k) {
        const std::complex<double> pivot = lu(k, k);
        const int bus = un[static_cast<std::size_t>(k)];
        const double admittance = scale[static_cast<std::size_t>(bus)];
        if (!std::isfinite(pivot.real()) || !std::isfinite(pivot.imag()) ||
            !(std::abs(pivot) > 1e-14 * admittance)) {
            throw core::SimulationError(
                fmt::format("réseau singulier : pivot de {} pu au noeud {} pour des admittances de {} pu",
                            core::numberText(std::abs(pivot)), net.bus_label(bus), core::numberText(admittance)));
        }
    }
}

}  // namespace

const Eigen::SparseMatrix<std::complex<double>>& RMSSimulator::base() {
    if (!dirty) return Yb_;
    const int n = net.n();
    if (yload.size() != n) throw core::SimulationError("simulateur non initialisé : charges inconnues");
    std::vector<Eigen::Triplet<std::complex<double>>> triplets;
    net.stamp(triplets);
    for (int b = 0; b < n; ++b) {
        if (yload[b] != 0.0) triplets.emplace_back(b, b, yload[b]);
    }
    BusValues fixed;
    for (const auto& [bus, z] : faults) {
        net.check_bus(bus, "défaut");
        if (std::abs(z) < BOLTED) {
            fixed.emplace_back(bus, 0.0);
        } else {
            triplets.emplace_back(bus, bus, 1.0 / z);
        }
    }
    Eigen::SparseMatrix<std::complex<double>> y(n, n);
    y.setFromTriplets(triplets.begin(), triplets.end());
    Yb_ = std::move(y);
    Yb_rows_ = Yb_;
    fixed_fault_ = std::move(fixed);
    dirty = false;
    ++ver_;
    lu_.clear();
    last_factor_ = 0;
    return Yb_;
}

const RMSSimulator::Factor& RMSSimulator::factor(const Key& key) {
    if (last_factor_ < lu_.size() && lu_[last_factor_]->key == key) return *lu_[last_factor_];
    for (std::size_t k = 0; k < lu_.size(); ++k) {
        if (lu_[k]->key == key) {
            last_factor_ = k;
            return *lu_[k];
        }
    }
    auto entry = std::make_unique<Factor>();
    entry->key = key;
    const int n = net.n();
    constexpr int FREE = std::numeric_limits<int>::max();
    std::vector<int> pos(static_cast<std::size_t>(n), FREE);  // ≥ 0: index in un; < 0: −1 − index in kn
    for (const int b : key.imposed) {
        pos[static_cast<std::size_t>(b)] = -1 - static_cast<int>(entry->kn.size());
        entry->kn.push_back(b);
    }
    for (int b = 0; b < n; ++b) {
        if (pos[static_cast<std::size_t>(b)] == FREE) {
            pos[static_cast<std::size_t>(b)] = static_cast<int>(entry->un.size());
            entry->un.push_back(b);
        }
    }
    const auto nu = static_cast<Eigen::Index>(entry->un.size());
    const auto nk = static_cast<Eigen::Index>(entry->kn.size());
    std::vector<Eigen::Triplet<std::complex<double>>> uu;
    std::vector<Eigen::Triplet<std::complex<double>>> uk;
    uu.reserve(static_cast<std::size_t>(Yb_.nonZeros()) + key.sources.size());
    for (Eigen::Index c = 0; c < Yb_.outerSize(); ++c) {
        for (Eigen::SparseMatrix<std::complex<double>>::InnerIterator it(Yb_, c); it; ++it) {
            const int pr = pos[static_cast<std::size_t>(it.row())];
            const int pc = pos[static_cast<std::size_t>(it.col())];
            if (pr < 0) continue;
            if (pc >= 0) {
                uu.emplace_back(pr, pc, it.value());
            } else {
                uk.emplace_back(pr, -1 - pc, it.value());
            }
        }
    }
    for (const auto& [bus, z] : key.sources) {
        const int p = pos[static_cast<std::size_t>(bus)];
        if (p >= 0) uu.emplace_back(p, p, 1.0 / z);
    }
    if (nu > 0) {
        if (const std::vector<int> part = floating_part(net, yload, faults, key.sources, key.imposed); !part.empty()) {
            floating(net, part);
        }
        entry->dense = entry->un.size() <= DENSE_LIMIT;
        if (entry->dense) {
            Eigen::MatrixXcd m = Eigen::MatrixXcd::Zero(nu, nu);
            for (const auto& tr : uu) m(tr.row(), tr.col()) += tr.value();
            entry->dlu.compute(m);
            const std::vector<double> scale = element_scale(net, yload, faults, key.sources);
            check_pivots(net, entry->dlu.matrixLU(), scale, entry->un);
        } else {
            Eigen::SparseMatrix<std::complex<double>> m(nu, nu);
            m.setFromTriplets(uu.begin(), uu.end());
            entry->slu.analyzePattern(m);
            entry->slu.factorize(m);
            // No part is floating (checked above): the sparse LU found admittances that cancel.
            if (entry->slu.info() != Eigen::Success) {
                throw core::SimulationError("réseau singulier : la factorisation creuse trouve un pivot nul");
            }
        }
        if (nk > 0) {
            entry->Yuk.resize(nu, nk);
            entry->Yuk.setFromTriplets(uk.begin(), uk.end());
        }
    }
    if (lu_.size() > 64) lu_.clear();
    lu_.push_back(std::move(entry));
    last_factor_ = lu_.size() - 1;
    return *lu_.back();
}

const NetworkSolution& RMSSimulator::solve_network(const Eigen::VectorXd& x, double t) {
    if (x.size() != static_cast<Eigen::Index>(nx_)) {
        throw core::ServerError(fmt::format("vecteur d'état de {} valeurs pour {} états", x.size(), nx_));
    }
    (void)base();
    const int n = net.n();
    const std::size_t nd = devices_.size();
    I_.setZero(n);
    sol_.V.resize(n);
    sol_.Idev.assign(nd, 0.0);
    sol_.limited.assign(nd, 0);
    for (std::size_t k = 0; k < nd; ++k) {
        const Device& d = *devices_[k];
        const std::span<const double> xd(x.data() + d.idx.first, d.idx.size);
        limited_[k].reset();
        released_[k] = 0;
        switch (d.kind()) {
        case DeviceKind::V:
            src_[k] = d.source(xd, t);
            break;
        case DeviceKind::I:
            icur_[k] = d.current(xd, t);
            I_[d.bus()] += icur_[k];
            break;
        }
    }
    const Factor* fac = nullptr;
    int passes = 4;
    for (int pass = 0; pass < passes; ++pass) {
        Iw_ = I_;
        fx_.assign(fixed_fault_.begin(), fixed_fault_.end());
        key_.ver = ver_;
        key_.sources.clear();
        for (std::size_t k = 0; k < nd; ++k) {
            const Device& d = *devices_[k];
            if (d.kind() != DeviceKind::V) continue;
            const Source& s = src_[k];
            if (limited_[k]) {
                Iw_[d.bus()] += *limited_[k];
            } else if (std::abs(s.z) < IDEAL_SOURCE) {
                for (const auto& [b, v] : fx_) {
                    if (b == d.bus())
                        throw core::SimulationError(fmt::format("source idéale {} court-circuitée", d.name()));
                }
                fx_.emplace_back(d.bus(), s.e);
            } else {
                Iw_[d.bus()] += s.e / s.z;
                key_.sources.emplace_back(d.bus(), s.z);
            }
        }
        std::sort(fx_.begin(), fx_.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        key_.imposed.clear();
        for (const auto& [b, v] : fx_) key_.imposed.push_back(b);
        fac = &factor(key_);
        sol_.V.setZero();
        vk_.resize(static_cast<Eigen::Index>(fx_.size()));
        for (std::size_t k = 0; k < fx_.size(); ++k) {
            sol_.V[fx_[k].first] = fx_[k].second;
            vk_[static_cast<Eigen::Index>(k)] = fx_[k].second;
        }
        if (!fac->un.empty()) {
            const auto nu = static_cast<Eigen::Index>(fac->un.size());
            b_.resize(nu);
            for (Eigen::Index u = 0; u < nu; ++u) b_[u] = Iw_[fac->un[static_cast<std::size_t>(u)]];
            if (!fac->kn.empty()) b_.noalias() -= fac->Yuk * vk_;
            if (fac->dense) {
                vu_.resize(nu);
                vu_.noalias() = fac->dlu.solve(b_);
            } else {
                vu_ = fac->slu.solve(b_);
            }
            for (Eigen::Index u = 0; u < nu; ++u) sol_.V[fac->un[static_cast<std::size_t>(u)]] = vu_[u];
        }
        bool changed = false;
        for (std::size_t k = 0; k < nd; ++k) {
            const Device& d = *devices_[k];
            if (d.kind() != DeviceKind::V) continue;
            const Source& s = src_[k];
            if (std::abs(s.z) < IDEAL_SOURCE) continue;  // never limited
            const std::complex<double> i = (s.e - sol_.V[d.bus()]) / s.z;
            const std::optional<double> imax = d.imax();
            sol_.limited[k] = limited_[k] ? 1 : 0;
            if (limited_[k]) {
                sol_.Idev[k] = *limited_[k];
                if (!released_[k] && !beyond_limit(i, imax, d.sr)) {
                    limited_[k].reset();
                    released_[k] = 1;
                    ++passes;
                    changed = true;
                }
            } else {
                sol_.Idev[k] = i;
                if (beyond_limit(i, imax, d.sr)) {
                    limited_[k] = i / std::abs(i) * (*imax * d.sr);
                    changed = true;
                }
            }
        }
        if (!changed) break;
    }
    bool any_ideal = false;
    for (std::size_t k = 0; k < nd; ++k) {
        if (devices_[k]->kind() == DeviceKind::V && !limited_[k] && std::abs(src_[k].z) < IDEAL_SOURCE) {
            any_ideal = true;
        }
    }
    if (any_ideal) {
        have_.assign(nd, 0);
        for (std::size_t k = 0; k < nd; ++k) {
            if (devices_[k]->kind() == DeviceKind::V && (limited_[k] || std::abs(src_[k].z) >= IDEAL_SOURCE)) {
                have_[k] = 1;
            }
        }
        for (std::size_t k = 0; k < nd; ++k) {
            const Device& d = *devices_[k];
            if (have_[k] || d.kind() != DeviceKind::V) continue;
            // What the network draws at the bus: row d.bus of Yb times V.
            std::complex<double> i = 0.0;
            for (Eigen::SparseMatrix<std::complex<double>, Eigen::RowMajor>::InnerIterator it(Yb_rows_, d.bus()); it;
                 ++it)
                i += it.value() * sol_.V[it.col()];
            for (std::size_t o = 0; o < nd; ++o) {
                if (have_[o] && devices_[o]->bus() == d.bus()) i -= sol_.Idev[o];
            }
            for (std::size_t o = 0; o < nd; ++o) {
                if (devices_[o]->kind() == DeviceKind::I && devices_[o]->bus() == d.bus()) i -= icur_[o];
            }
            sol_.Idev[k] = i;
            have_[k] = 1;
        }
    }
    for (std::size_t k = 0; k < nd; ++k) {
        if (devices_[k]->kind() == DeviceKind::I) sol_.Idev[k] = icur_[k];
    }
    return sol_;
}

}  // namespace tarvolt::der::dynamics
