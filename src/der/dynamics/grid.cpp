/*
 * Models the grid as a voltage source behind zth whose magnitude and frequency can follow time
 * profiles. Initialisation fixes the magnitude e0 and angle th0 from the starting operating point,
 * and must come before the source is evaluated. The single state is the angle drift added to th0.
 */
#include "der/dynamics/grid.hpp"

#include <array>

#include "core/errors.hpp"

namespace tarvolt::der::dynamics {

namespace {
constexpr std::array<std::string_view, 1> STATES = {"theta"};
}

Grid::Grid(int bus, GridSettings settings)
    : Device(bus, settings.s_mva, std::move(settings.name)),
      zth(settings.zth),
      v_profile(std::move(settings.v_profile)),
      f_profile(std::move(settings.f_profile)) {
    v_set = settings.v_set;
    pf_type = PfType::Slack;
}

std::span<const std::string_view> Grid::states() const { return STATES; }

std::vector<double> Grid::init(std::complex<double> v, std::complex<double> s) {
    // Must come first, as the current is obtained by dividing by v.
    require_voltage(v);
    const std::complex<double> i = std::conj(s / v);
    // Adding the drop across zth makes the source deliver exactly s at voltage v, so the run
    // starts in equilibrium with zero drift.
    const std::complex<double> e = v + zth * i;
    e0 = std::abs(e);
    th0 = std::arg(e);
    return {0.0};
}

Source Grid::source(std::span<const double> x, double t) const {
    // The profile is a factor on e0, not an absolute voltage: 0.5 halves the initial internal
    // voltage.
    const double k = v_profile ? v_profile(t) : 1.0;
    return {e0 * k * ej(th0 + x[0]), zth};
}

void Grid::deriv(std::span<const double>, std::complex<double>, std::complex<double>, double t,
                 std::span<double> dx) const {
    // At a frequency of 0.99 pu and wb = 314.16 rad/s, the angle falls back by 3.14 rad/s.
    dx[0] = wb * (frequency(t) - 1.0);
}

Outputs Grid::outputs(std::span<const double> x, std::complex<double> v, std::complex<double> i, double t,
                     bool limited) const {
    Outputs out = Device::outputs(x, v, i, t, limited);
    out.emplace_back("f", frequency(t));
    return out;
}

std::vector<Device::Field> Grid::fields() {
    std::vector<Field> f = {
        {"zth", &zth},
        {"v_set", &v_set, FieldUse::Inert, POSITIVE},
        {"e0", &e0, FieldUse::Live, NON_NEGATIVE},
        {"th0", &th0},
        {"v_profile", std::monostate{}},
        {"f_profile", std::monostate{}},
    };
    for (Field& base : Device::fields()) f.push_back(base);
    return f;
}

bool Grid::set_field(std::string_view field, const core::Value& value) {
    if (field == "v_profile" || field == "f_profile") {
        // A profile is a function of time: an attribute event can only remove it.
        (field == "v_profile" ? v_profile : f_profile) = nullptr;
        return true;
    }
    return Device::set_field(field, value);
}

}  // namespace tarvolt::der::dynamics
