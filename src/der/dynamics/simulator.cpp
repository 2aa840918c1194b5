// Construction, state derivative and the RK4 run of the RMS simulator.
//
// Step of length h from (x, t), each f solving the network first:
//   k1 = f(x, t), k2 = f(x + h/2·k1, t + h/2), k3 = f(x + h/2·k2, t + h/2), k4 = f(x + h·k3, t + h)
//   x ← x + h/6·(k1 + 2·k2 + 2·k3 + k4), a divergence when not finite, then each device's end_step, which sees
//   the states of the start, of the three later stages and of the end, may hold a state at a bound the step crossed
// Events act only between steps, at the time points t_k = k·dt (a product: no accumulated rounding).

#include "der/dynamics/simulator.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

#include <fmt/format.h>

#include "core/errors.hpp"
#include "core/number_text.hpp"

namespace tarvolt::der::dynamics {

const std::vector<double>* DeviceSeries::find(std::string_view key) const {
    for (const auto& [k, v] : values) {
        if (k == key) return &v;
    }
    return nullptr;
}

const DeviceSeries* RunResult::device(std::string_view name) const {
    for (auto it = devices.rbegin(); it != devices.rend(); ++it) {
        if (it->name == name) return &*it;
    }
    return nullptr;
}

const TapHistory* RunResult::tap(std::string_view name) const {
    for (auto it = taps.rbegin(); it != taps.rend(); ++it) {
        if (it->name == name) return &*it;
    }
    return nullptr;
}

RMSSimulator::RMSSimulator(RNetwork network, std::vector<std::unique_ptr<Device>> devices)
    : net(std::move(network)), devices_(std::move(devices)) {
    const double wb = 2.0 * std::numbers::pi * net.f();
    std::size_t c = 0;
    for (const auto& d : devices_) {
        if (!d) throw core::ValueError("dispositif absent dans la liste du simulateur");
        net.check_bus(d->bus(), fmt::format("dispositif {}", d->name()));
        d->wb = wb;
        d->sr = d->s_mva() / net.s_base_mva();
        const std::size_t size = d->states().size();
        d->idx = StateSlice{c, size};
        c += size;
    }
    nx_ = c;
    const std::size_t nd = devices_.size();
    src_.resize(nd);
    icur_.assign(nd, 0.0);
    limited_.resize(nd);
    released_.assign(nd, 0);
}

std::optional<std::size_t> RMSSimulator::position(const Device& device) const {
    for (std::size_t k = 0; k < devices_.size(); ++k) {
        if (devices_[k].get() == &device) return k;
    }
    return std::nullopt;
}

void RMSSimulator::f(const Eigen::VectorXd& x, double t, Eigen::VectorXd& dx) {
    // A state, or a network solution, that is no longer finite has diverged, which the run reports at the end of
    // the step; the devices are not asked to read it (a battery would refuse it as a request of its own).
    const auto diverged = [this, &dx] {
        dx.setConstant(static_cast<Eigen::Index>(nx_), std::numeric_limits<double>::quiet_NaN());
    };
    if (!x.allFinite()) return diverged();
    const NetworkSolution& s = solve_network(x, t);
    if (!s.V.allFinite() || !std::all_of(s.Idev.begin(), s.Idev.end(), [](std::complex<double> i) {
            return std::isfinite(i.real()) && std::isfinite(i.imag());
        })) {
        return diverged();
    }
    dx.setZero(static_cast<Eigen::Index>(nx_));
    for (std::size_t k = 0; k < devices_.size(); ++k) {
        const Device& d = *devices_[k];
        d.deriv(std::span<const double>(x.data() + d.idx.first, d.idx.size), s.V[d.bus()], s.Idev[k], t,
                std::span<double>(dx.data() + d.idx.first, d.idx.size));
    }
}

Eigen::VectorXd RMSSimulator::f(const Eigen::VectorXd& x, double t) {
    Eigen::VectorXd dx;
    f(x, t, dx);
    return dx;
}

namespace {

void check_run(double t_end, double dt, int record_every) {
    if (!std::isfinite(dt) || dt <= 0.0) {
        throw core::ValueError(
            fmt::format("pas de temps invalide (dt = {} s) : il doit être fini et positif", core::numberText(dt)));
    }
    if (!std::isfinite(t_end) || t_end < 0.0) {
        throw core::ValueError(fmt::format("durée de simulation invalide (t_end = {} s)", core::numberText(t_end)));
    }
    if (record_every < 1) {
        throw core::ValueError(fmt::format("période d'enregistrement invalide ({} pas) : au moins 1", record_every));
    }
    if (t_end / dt > MAX_STEPS) {
        throw core::ValueError(fmt::format("simulation trop longue : {} pas demandés, au plus {}",
                                           core::numberText(std::nearbyint(t_end / dt)), core::numberText(MAX_STEPS)));
    }
}

}  // namespace

RunResult RMSSimulator::run(double t_end, double dt, std::vector<Event> events, int record_every) {
    check_run(t_end, dt, record_every);
    const long steps = static_cast<long>(std::nearbyint(t_end / dt));
    Eigen::VectorXd x = x0 ? *x0 : initialize();
    watchers.clear();
    log_extra.clear();
    taps.clear();
    for (const Event& e : events) {
        // A NaN time has no place in the order and would break the sort.
        if (std::isnan(e.t))
            throw core::ValueError(fmt::format("événement « {} » : instant invalide (nan s)", e.label));
    }
    std::stable_sort(events.begin(), events.end(), [](const Event& a, const Event& b) { return a.t < b.t; });

    const int n = net.n();
    const long records = steps / record_every + 1;
    {
        // Each record holds the bus voltages and every device output.
        std::size_t outputs = 0;
        for (const auto& d : devices_) {
            const std::span<const double> xd(x.data() + d->idx.first, d->idx.size);
            outputs += d->outputs(xd, V0.size() == n ? V0[d->bus()] : 1.0, 0.0, 0.0, false).size();
        }
        const double values =
            static_cast<double>(records) * (static_cast<double>(n) + static_cast<double>(outputs) + 1.0);
        if (values > MAX_RECORDED_VALUES) {
            throw core::ValueError(fmt::format("enregistrement trop volumineux : {} valeurs, au plus {}",
                                               core::numberText(values), core::numberText(MAX_RECORDED_VALUES)));
        }
    }

    RunResult result;
    result.t.reserve(static_cast<std::size_t>(records));
    result.V.resize(records, n);
    result.devices.reserve(devices_.size());
    for (const auto& d : devices_) result.devices.push_back(DeviceSeries{d->name(), {}});

    const auto record = [&](double t) {
        const NetworkSolution& s = solve_network(x, t);
        const auto row = static_cast<Eigen::Index>(result.t.size());
        result.t.push_back(t);
        result.V.row(row) = s.V.cwiseAbs().transpose();
        for (std::size_t k = 0; k < devices_.size(); ++k) {
            const Device& d = *devices_[k];
            const Outputs out = d.outputs(std::span<const double>(x.data() + d.idx.first, d.idx.size), s.V[d.bus()],
                                          s.Idev[k], t, s.limited[k] != 0);
            auto& series = result.devices[k].values;
            for (const auto& entry : out) {
                const auto& key = entry.first;
                const double value = entry.second;
                auto it = std::find_if(series.begin(), series.end(), [&](const auto& e) { return e.first == key; });
                if (it == series.end()) {
                    series.emplace_back(std::string(key), std::vector<double>{});
                    series.back().second.reserve(static_cast<std::size_t>(records));
                    it = series.end() - 1;
                }
                it->second.push_back(value);
            }
        }
    };

    const Eigen::Index nx = static_cast<Eigen::Index>(nx_);
    k1_.resize(nx);
    xs_.resize(nx);
    std::size_t next = 0;
    double t = 0.0;
    for (long k = 0;; ++k) {
        while (next < events.size() && events[next].t <= t + 1e-12) {
            if (events[next].action) events[next].action(*this);
            result.events.emplace_back(t, events[next].label);
            ++next;
        }
        if (k % record_every == 0) record(t);
        if (k == steps) break;
        const double h = dt;
        f(x, t, k1_);
        stage_[0] = x + (h / 2.0) * k1_;
        f(stage_[0], t + h / 2.0, k2_);
        stage_[1] = x + (h / 2.0) * k2_;
        f(stage_[1], t + h / 2.0, k3_);
        stage_[2] = x + h * k3_;
        f(stage_[2], t + h, k4_);
        xs_ = x + (h / 6.0) * (k1_ + 2.0 * k2_ + 2.0 * k3_ + k4_);
        // Before the devices' end of step, which would read the diverged state as a value of their own.
        if (!xs_.allFinite()) {
            throw core::SimulationError(
                fmt::format("divergence numérique à t = {:.4f} s", static_cast<double>(k + 1) * dt));
        }
        for (const auto& d : devices_) {
            const auto slice = [&d](const Eigen::VectorXd& v) {
                return std::span<const double>(v.data() + d->idx.first, d->idx.size);
            };
            d->end_step(slice(x), {slice(stage_[0]), slice(stage_[1]), slice(stage_[2])},
                        std::span<double>(xs_.data() + d->idx.first, d->idx.size));
        }
        x.swap(xs_);
        t = static_cast<double>(k + 1) * dt;
        if (!watchers.empty()) {
            std::vector<std::unique_ptr<Watcher>> keep;
            keep.reserve(watchers.size());
            // A watcher may add watchers while it runs: walk by index over the list as it grows.
            for (std::size_t w = 0; w < watchers.size(); ++w) {
                if (!(*watchers[w])(*this, t, x, dt)) keep.push_back(std::move(watchers[w]));
            }
            watchers = std::move(keep);
        }
        if (!log_extra.empty()) {
            for (auto& entry : log_extra) result.events.push_back(std::move(entry));
            log_extra.clear();
        }
    }
    result.V.conservativeResize(static_cast<Eigen::Index>(result.t.size()), n);
    result.x = x;
    result.taps = taps;
    return result;
}

}  // namespace tarvolt::der::dynamics
