#include "der/dynamics/induction_machine.hpp"

#include <algorithm>
#include <array>
#include <cassert>
#include <cmath>

namespace tarvolt::der::dynamics {

namespace {
constexpr std::array<std::string_view, 3> STATES = {"er", "ei", "s"};
}

InductionMachine::InductionMachine(int bus, double s_mva, circuits::Circuit circuit,
                                   InductionMachineSettings settings)
    : Device(bus, s_mva, std::move(settings.name)),
      c(circuit),
      t0(settings.t0),
      k(settings.t0 > 0.0 ? settings.k : 0.0),  // a zero or negative T0 always means constant torque
      H(settings.H),
      xp(c.transient().x_transient),
      x(c.transient().x_open),
      t0p_wb(c.transient().t0_times_omega),
      z(c.rs(), xp),
      t_start(settings.t_start),
      connected(!settings.t_start || *settings.t_start <= 0.0) {
    p_set = 0.0;
    q_set = 0.0;
    pf_type = PfType::PQ;
    if (connected) steady(1.0);
}

std::span<const std::string_view> InductionMachine::states() const { return STATES; }

void InductionMachine::steady(double vm) {
    const circuits::SlipSolution slip = c.solve_slip(vm, t0, k);
    ok = slip.ok;
    const std::complex<double> s = c.steady(vm, slip.s).s;
    p_set = -s.real();
    q_set = -s.imag();
}

std::optional<bool> InductionMachine::adjust_pf(std::complex<double> v, std::complex<double>) {
    if (!connected) return false;
    const double p = p_set;
    const double q = q_set;
    steady(std::abs(v));
    return std::abs(p_set - p) + std::abs(q_set - q) > 1e-10;
}

std::vector<double> InductionMachine::init(std::complex<double> v, std::complex<double> s) {
    using namespace std::complex_literals;
    if (!connected) return {0.0, 0.0, 1.0};
    require_voltage(v);
    const std::complex<double> im = -std::conj(s / v) / sr;
    const std::complex<double> ep = v - z * im;
    if (std::abs(ep) < 1e-9) return {0.0, 0.0, 1.0};
    // The slip at which the flux derivative vanishes; wb cancels.
    const double slip = (-(ep - 1i * (x - xp) * im) * wb / t0p_wb / (1i * wb * ep)).real();
    const double te = (ep * std::conj(im)).real();
    if (t0 > 0.0 && 1.0 - slip > 1e-9) {
        t0 = te / std::pow(1.0 - slip, k);
    } else if (t0 <= 0.0) {
        t0 = te;
    }
    return {ep.real(), ep.imag(), slip};
}

Source InductionMachine::source(std::span<const double> xs, double) const {
    if (!connected) return {0.0, Z_OFF};
    return {{xs[0], xs[1]}, z / sr};
}

void InductionMachine::deriv(std::span<const double> xs, std::complex<double>, std::complex<double> i, double,
                             std::span<double> dx) const {
    using namespace std::complex_literals;
    assert(xs.size() == STATES.size() && dx.size() == STATES.size());
    if (!connected) {
        dx[0] = dx[1] = dx[2] = 0.0;
        return;
    }
    const std::complex<double> ep(xs[0], xs[1]);
    const double s = xs[2];
    const std::complex<double> im = -i / sr;
    const std::complex<double> dep = -(ep - 1i * (x - xp) * im) * wb / t0p_wb - 1i * wb * s * ep;
    const double te = (ep * std::conj(im)).real();
    // The base is clamped so that a trial slip just above 1 never meets a fractional power of a negative number.
    const double tl = t0 > 0.0 ? t0 * std::pow(std::max(0.0, 1.0 - s), k) : t0;
    double ds = (tl - te) / (2.0 * H);
    // A rotor at standstill stays locked rather than turning backwards.
    if (s >= 1.0 && ds > 0.0) ds = 0.0;
    dx[0] = dep.real();
    dx[1] = dep.imag();
    dx[2] = ds;
}

Outputs InductionMachine::outputs(std::span<const double> xs, std::complex<double> v, std::complex<double> i,
                                  double t, bool limited) const {
    Outputs out = Device::outputs(xs, v, i, t, limited);
    out.emplace_back("slip", xs[2]);
    out.emplace_back("speed", 1.0 - xs[2]);
    const std::complex<double> ep(xs[0], xs[1]);
    out.emplace_back("Te", connected ? (ep * std::conj(-i / sr)).real() : 0.0);
    return out;
}

std::vector<Device::Field> InductionMachine::fields() {
    constexpr FieldUse LIVE = FieldUse::Live;
    constexpr FieldUse INERT = FieldUse::Inert;
    std::vector<Field> f = {
        {"p_set", &p_set, INERT},
        {"q_set", &q_set, INERT},
        {"t0", &t0},
        {"k", &k},
        {"H", &H, LIVE, POSITIVE},
        {"xp", &xp},
        {"x", &x},
        {"t0p_wb", &t0p_wb, LIVE, POSITIVE},
        {"z", &z},
        // The start is scheduled from t_start before the run: a later value starts nothing.
        {"t_start", &t_start, INERT},
        {"connected", &connected},
        // The circuit is a model object, not a value, and the machine cannot run without it.
        {"c", std::monostate{}, FieldUse::Fixed},
        // Written by the load-flow adjustment and read by nothing in a run.
        {"ok", &ok, INERT},
    };
    for (Field& base : Device::fields()) f.push_back(base);
    return f;
}

}  // namespace tarvolt::der::dynamics
