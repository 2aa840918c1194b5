#include "protection/distance.hpp"

#include <cmath>

#include <fmt/format.h>

namespace tarvolt::protection {
namespace {

// Complex quotient by the scaled method (divide by the larger part of the divisor), in this operation order,
// so that a loop impedance on a zone's circle comes out on it.
Complex quotient(Complex a, Complex b) {
    const double br = std::abs(b.real());
    const double bi = std::abs(b.imag());
    if (br >= bi) {
        const double ratio = b.imag() / b.real();
        const double denom = b.real() + b.imag() * ratio;
        return {(a.real() + a.imag() * ratio) / denom, (a.imag() - a.real() * ratio) / denom};
    }
    if (bi >= br) {
        const double ratio = b.real() / b.imag();
        const double denom = b.real() * ratio + b.imag();
        return {(a.real() * ratio + a.imag()) / denom, (a.imag() * ratio - a.real()) / denom};
    }
    const double nan = std::nan("");
    return {nan, nan};  // a NaN part in the divisor
}

bool finite(Complex z) { return std::isfinite(z.real()) && std::isfinite(z.imag()); }

}  // namespace

Phasors phase(const Phasors& seq) {
    const Complex a2 = A * A;
    return {seq[0] + seq[1] + seq[2], seq[0] + a2 * seq[1] + A * seq[2], seq[0] + A * seq[1] + a2 * seq[2]};
}

DistanceTrip distance_time(const Device& dev, std::string_view fault_type, const Phasors& Vabc, const Phasors& Iabc) {
    const core::OrderedMap& ex = *dev.ex;
    const core::Value* dz1 = ex.find("dZ1");
    const Complex z1 = dz1 == nullptr ? Complex{} : z(*dz1);
    const core::Value* dz0 = ex.find("dZ0");
    const Complex z0 = dz0 == nullptr ? 3.0 * z1 : z(*dz0, 3.0 * z1);
    if (std::abs(z1) < 1e-12) return {.t = INF, .info = "dZ1 manquant", .z = std::nullopt};

    const auto [ia, ib, ic] = Iabc;
    const auto [va, vb, vc] = Vabc;
    Complex num;
    Complex den;
    if (fault_type == "1ph") {
        const Complex k0 = quotient(z0 - z1, 3.0 * z1);
        den = ia + k0 * (ia + ib + ic);
        num = va;
    } else if (fault_type == "3ph") {
        den = ia - ib;
        num = va - vb;
    } else {
        den = ib - ic;
        num = vb - vc;
    }
    // No current in the loop: no measurable impedance.
    const Complex zm = std::abs(den) > 1e-9 ? quotient(num, den) : Complex(INF, 0.0);
    if (!finite(zm)) return {.t = INF, .info = "", .z = zm};

    for (std::size_t k = 0; k < std::size(DISTANCE_ZONES); ++k) {
        const DistanceZone& zone = DISTANCE_ZONES[k];
        const double pct = f(ex, zone.pct, zone.pctDefault);
        if (pct <= 0) continue;
        const Complex zr{z1.real() * pct / 100.0, z1.imag() * pct / 100.0};
        const Complex centre{zr.real() / 2, zr.imag() / 2};
        // On the circle counts as inside: the disc is closed.
        if (std::abs(zm - centre) <= std::abs(zr) / 2) {
            return {.t = f(ex, zone.t, zone.tDefault) + dev.brk, .info = fmt::format("zone {}", k + 1), .z = zm};
        }
    }
    return {.t = INF, .info = "", .z = zm};
}

}  // namespace tarvolt::protection
