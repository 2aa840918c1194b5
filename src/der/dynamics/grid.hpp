#pragma once
// The upstream network seen from a bus: a Thévenin source e0·k(t)·e^(j(th0 + θ)) behind zth. It is a reference
// of the initial load flow ("slack"); with zth zero it fixes its bus voltage. The optional profiles impose a
// voltage multiplier and a frequency (both pu) as functions of the time in seconds.

#include <complex>
#include <functional>
#include <string>

#include "der/dynamics/device.hpp"

namespace tarvolt::der::dynamics {

struct GridSettings {
    std::complex<double> zth = 0.0;  // network pu: unlike other device impedances, not scaled by sr
    double v_set = 1.0;              // pu, held in the initial load flow
    double s_mva = 100.0;            // MVA: scales the recorded P, Q, I and the share of a shared slack bus
    std::string name = "Grid";
    std::function<double(double)> v_profile = nullptr;  // empty: 1.0 at all times
    std::function<double(double)> f_profile = nullptr;  // empty: 1.0 at all times
};

class Grid final : public Device {
public:
    explicit Grid(int bus, GridSettings settings = {});

    [[nodiscard]] std::span<const std::string_view> states() const override;
    [[nodiscard]] std::vector<double> init(std::complex<double> v, std::complex<double> s) override;
    [[nodiscard]] Source source(std::span<const double> x, double t) const override;
    void deriv(std::span<const double> x, std::complex<double> v, std::complex<double> i, double t,
               std::span<double> dx) const override;
    [[nodiscard]] Outputs outputs(std::span<const double> x, std::complex<double> v, std::complex<double> i,
                                  double t, bool limited) const override;

    std::complex<double> zth;
    std::function<double(double)> v_profile;
    std::function<double(double)> f_profile;
    double e0 = 0.0;   // pu, set by init
    double th0 = 0.0;  // rad, set by init

protected:
    [[nodiscard]] std::vector<Field> fields() override;
    [[nodiscard]] bool set_field(std::string_view field, const core::Value& value) override;

private:
    [[nodiscard]] double frequency(double t) const { return f_profile ? f_profile(t) : 1.0; }
};

}  // namespace tarvolt::der::dynamics
