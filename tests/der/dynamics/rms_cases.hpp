#pragma once
// Small RMS systems shared by the simulator tests and benchmarks.

#include <cmath>
#include <complex>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <memory>
#include <random>
#include <utility>
#include <vector>

#include "der/dynamics/grid.hpp"
#include "der/dynamics/grid_forming.hpp"
#include "der/dynamics/simulator.hpp"
#include "der/dynamics/sync_gen.hpp"

namespace tarvolt::der::dynamics::cases {

// A device of any number of states that the tests steer: a current injection, its rates as a function of the
// time, an answer to the load-flow adjustment, and an extra output from a given time on.
class Probe final : public Device {
public:
    Probe(int bus, std::size_t states, std::string name = "P", double s_mva = 1.0)
        : Device(bus, s_mva, std::move(name)), names_(states, "s") {}
    [[nodiscard]] DeviceKind kind() const override { return DeviceKind::I; }
    [[nodiscard]] std::span<const std::string_view> states() const override { return names_; }
    [[nodiscard]] std::vector<double> init(std::complex<double>, std::complex<double>) override {
        return std::vector<double>(names_.size(), 0.0);
    }
    void deriv(std::span<const double>, std::complex<double>, std::complex<double>, double t,
               std::span<double> dx) const override {
        for (double& d : dx) d = rate ? rate(t) : 0.0;
    }
    [[nodiscard]] std::complex<double> current(std::span<const double>, double) const override { return inject; }
    [[nodiscard]] Outputs outputs(std::span<const double> x, std::complex<double> v, std::complex<double> i,
                                  double t, bool limited) const override {
        Outputs out = Device::outputs(x, v, i, t, limited);
        if (t >= late_from) out.emplace_back("late", t);
        return out;
    }
    [[nodiscard]] std::optional<bool> adjust_pf(std::complex<double>, std::complex<double>) override {
        ++adjust_calls;
        return adjust;
    }
    [[nodiscard]] bool off_characteristic(std::complex<double>, std::complex<double>) const override {
        return off;
    }

    std::function<double(double)> rate;
    std::complex<double> inject = 0.0;  // network pu
    std::optional<bool> adjust;
    bool off = false;  // the answer to off_characteristic
    int adjust_calls = 0;
    double late_from = 1e300;  // s

private:
    std::vector<std::string_view> names_;
};

// Single machine against an infinite bus, 100 MVA base:
//
//   Grid (zth 0, 1.0 pu) ── bus 0 ──── j0.35 ──── bus 1 ── SyncGen 100 MVA, classical: x'd 0.25, H 4, 0.6 pu at 1.05 pu
inline std::unique_ptr<RMSSimulator> smib() {
    RNetwork net(2, 100.0, 50.0);
    net.add_line(0, 1, 0.0, 0.35);
    std::vector<std::unique_ptr<Device>> devices;
    devices.push_back(std::make_unique<Grid>(0, GridSettings{.zth = 0.0, .v_set = 1.0}));
    devices.push_back(std::make_unique<SyncGen>(
        1, 100.0, SyncGenSettings{.p_set = 0.6, .v_set = 1.05, .H = 4.0, .xd_p = 0.25, .R = std::nullopt}));
    return std::make_unique<RMSSimulator>(std::move(net), std::move(devices));
}

// A droop grid-forming inverter at half load behind a line from a stiff grid, 1 MVA base:
//
//   Grid (zth 0, 1.0 pu) ── bus 0 ──── j0.1 ──── bus 1 ── GridForming "GFM" 1 MVA, droop, 0.5 pu
inline std::unique_ptr<RMSSimulator> droop_inverter() {
    RNetwork net(2, 1.0, 50.0);
    (void)net.add_line(0, 1, 0.0, 0.1);
    std::vector<std::unique_ptr<Device>> devices;
    devices.push_back(std::make_unique<Grid>(0));
    devices.push_back(std::make_unique<GridForming>(1, 1.0, GridFormingSettings{.p_set = 0.5}));
    return std::make_unique<RMSSimulator>(std::move(net), std::move(devices));
}

// A meshed network of about n buses (100 MVA base) from a fixed seed: buses on a square lattice, each joined to
// its right and lower neighbours by lines of random impedance, a load on every bus, a grid equivalent behind
// j0.05 at bus 0 and a 50 MVA machine on every tenth bus.
inline std::unique_ptr<RMSSimulator> meshed(int n, std::uint32_t seed = 7) {
    const int side = static_cast<int>(std::ceil(std::sqrt(static_cast<double>(n))));
    RNetwork net(n, 100.0, 50.0);
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    for (int b = 0; b < n; ++b) {
        const int c = b % side;
        if (c + 1 < side && b + 1 < n) net.add_line(b, b + 1, 0.002 + 0.004 * unit(rng), 0.02 + 0.03 * unit(rng), 0.01);
        if (b + side < n) net.add_line(b, b + side, 0.002 + 0.004 * unit(rng), 0.02 + 0.03 * unit(rng), 0.01);
    }
    for (int b = 1; b < n; ++b) net.add_load(b, 0.02 + 0.02 * unit(rng), 0.01 * unit(rng));
    std::vector<std::unique_ptr<Device>> devices;
    devices.push_back(std::make_unique<Grid>(0, GridSettings{.zth = {0.0, 0.05}, .v_set = 1.02}));
    for (int b = 10; b < n; b += 10) {
        devices.push_back(std::make_unique<SyncGen>(
            b, 50.0, SyncGenSettings{.p_set = 0.6, .v_set = 1.0, .H = 4.0, .D = 2.0, .R = 0.05}));
    }
    return std::make_unique<RMSSimulator>(std::move(net), std::move(devices));
}

}  // namespace tarvolt::der::dynamics::cases
