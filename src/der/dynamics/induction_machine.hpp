#pragma once
// Cage induction machine, third-order model: the transient EMF E' behind Rs + jX' and the slip, against the
// load torque T0·(1 − s)^k (a motor, T0 > 0) or the constant torque T0 (a generator, T0 ≤ 0).
//
// Inside, motor convention in machine pu: Im = −I/sr is the absorbed current, the rotor speed is 1 − s.
// States: Re E', Im E', s.
//   dE'/dt = −[E' − j(X − X')·Im]/T0' − j·wb·s·E',   T0' = t0p_wb/wb
//   ds/dt  = (Tl − Te)/(2H),  Te = Re(E'·conj(Im)),  held at 0 at standstill (s ≥ 1) when it would turn back
// The steady state of this model is the equivalent circuit's, so init recovers the load-flow slip from E'
// and fits T0 so that the load torque balances Te there.
//
// A machine whose start time is positive is de-energised until a start event sets connected: it then presents
// the open-circuit impedance Z_OFF and keeps its state at rest.

#include <complex>
#include <optional>
#include <string>

#include "circuits/induction_circuit.hpp"
#include "der/dynamics/device.hpp"

namespace tarvolt::der::dynamics {

struct InductionMachineSettings {
    double t0 = 0.8;  // machine pu torque; ≤ 0: a generator at constant torque
    double k = 2.0;   // load-torque exponent, used only when t0 > 0
    double H = 0.5;   // s
    std::optional<double> t_start = std::nullopt;  // s; none or ≤ 0: connected from the start
    std::string name = "M";
};

class InductionMachine final : public Device {
public:
    static constexpr double Z_OFF = 1e6;  // network pu, real: the admittance of a de-energised machine

    InductionMachine(int bus, double s_mva, circuits::Circuit circuit, InductionMachineSettings settings = {});

    [[nodiscard]] std::span<const std::string_view> states() const override;
    [[nodiscard]] std::optional<bool> adjust_pf(std::complex<double> v, std::complex<double> s) override;
    [[nodiscard]] std::vector<double> init(std::complex<double> v, std::complex<double> s) override;
    [[nodiscard]] Source source(std::span<const double> x, double t) const override;
    void deriv(std::span<const double> x, std::complex<double> v, std::complex<double> i, double t,
               std::span<double> dx) const override;
    [[nodiscard]] Outputs outputs(std::span<const double> x, std::complex<double> v, std::complex<double> i,
                                  double t, bool limited) const override;

    circuits::Circuit c;
    double t0;
    double k;
    double H;
    double xp;      // X' = Xs + Xm·Xr/(Xm + Xr)
    double x;       // X = Xs + Xm
    double t0p_wb;  // T0'·wb = (Xr + Xm)/Rr
    std::complex<double> z;  // Rs + jX', machine pu
    std::optional<double> t_start;
    bool connected;
    std::optional<bool> ok;  // the last slip search found a stable point; none before the first

protected:
    [[nodiscard]] std::vector<Field> fields() override;

private:
    // Operating point at the voltage magnitude vm: p_set, q_set (delivered, machine pu) and ok.
    void steady(double vm);
};

}  // namespace tarvolt::der::dynamics
