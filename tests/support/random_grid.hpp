#pragma once
// A seeded random meshed grid, large enough for the sparse nodal solve and as ill-conditioned as ordinary
// networks are: 1e-4 Ω closed switches beside 100 Ω loads, and chains of elements that carry ratios.
// Header-only, as the other network fixtures.
//
//   N ──[E: 400 V]── B0
//   Bk (k ≥ 1) ── to an earlier bus, one in three through one element of zero impedance (an ammeter, or an
//                 ideal transformer: 0.9 to 1.1, sometimes shifted by 30° or 60°), the others through a chain of
//                 2 or 3 impedances of a few tenths of an ohm, each behind such a ratio 40 % of the time
//   every bus ──[100 Ω, or 100 + j30 Ω]── N
//   half as many closed switches (1e-4 Ω) as buses, coupling a bus to the next one or to any other
//   a tenth as many meshes as buses (a chain of 2 impedances), a twentieth as many current sources into a bus
//
// The interior points of a chain join two ports only, so each chain is one branch of the nodal system; the
// buses that join more than two ports and N are its nodes. The numbers come from the raw output of
// mt19937_64, whose sequence the standard fixes, so every library builds the same grid from one seed.
#include <cstdint>
#include <memory>
#include <random>
#include <string>

#include <fmt/format.h>

#include "network/element_classes.hpp"
#include "network/network.hpp"
#include "support/networks.hpp"

namespace tarvolt::testing {

// `buses` buses B0 … B(buses − 1) and the neutral N; about 3.8 elements per bus.
[[nodiscard]] std::unique_ptr<Network> randomGrid(int buses, std::uint64_t seed);

// ---- implementation ----------------------------------------------------------------------------------

inline std::unique_ptr<Network> randomGrid(int buses, std::uint64_t seed) {
    auto owned = std::make_unique<Network>();
    Network& net = *owned;
    Wiring w(net);
    std::mt19937_64 engine(seed);
    const auto uniform = [&] { return static_cast<double>(engine() >> 11) * 0x1p-53; };  // [0, 1)
    const auto below = [&](int n) { return static_cast<int>(uniform() * n); };
    const auto bus = [](int k) { return fmt::format("B{}", k); };
    int element = 0;
    int interior = 0;
    const auto name = [&](char kind) { return Value(fmt::format("{}{}", kind, ++element)); };
    const auto impedance = [](double r, double x) { return Value(Value::List{Value(r), Value(x)}); };
    const auto maybeRatio = [&](DipoleIndex d) {
        if (uniform() >= 0.4) return;
        net.dipole(d).extra().set("tapRatio", Value(0.9 + 0.2 * uniform()));
        net.dipole(d).extra().set("phaseShift", Value(uniform() < 0.3 ? 30.0 * below(3) : 0.0));
    };
    const auto chain = [&](int from, int to, int length) {
        std::string at = bus(from);
        for (int k = 0; k < length; ++k) {
            const std::string next = k + 1 == length ? bus(to) : fmt::format("J{}", ++interior);
            const Value z = impedance(0.02 + 0.3 * uniform(), 0.05 + 0.6 * uniform());
            maybeRatio(w.place(network::addImpedance(net, z, {}, name('R')), at, next));
            at = next;
        }
    };

    w.place(network::addACvoltageSource(net, Value(400.0), Value(50.0), Value(0.0), {}, name('E')), "N", bus(0));
    for (int k = 1; k < buses; ++k) {
        const int from = below(k);
        const int length = 1 + below(3);
        if (length == 1) {
            maybeRatio(w.place(network::addImpedance(net, impedance(0.0, 0.0), {}, name('T')), bus(from), bus(k)));
        } else {
            chain(from, k, length);
        }
    }
    for (int k = 0; k < buses; ++k) {
        const Value load = uniform() < 0.5 ? impedance(100.0, 0.0) : impedance(100.0, 30.0);
        w.place(network::addImpedance(net, load, {}, name('L')), bus(k), "N");
    }
    for (int k = 0; k < buses / 2; ++k) {
        const int a = below(buses);
        const int b = uniform() < 0.5 ? (a + 1) % buses : below(buses);
        if (a != b) w.place(network::addSwitch(net, true, {}, name('S')), bus(a), bus(b));
    }
    for (int k = 0; k < buses / 10; ++k) {
        const int a = below(buses);
        const int b = below(buses);
        if (a != b) chain(a, b, 2);
    }
    for (int k = 0; k < buses / 20; ++k) {
        const Value j(1.0 + 4.0 * uniform());
        w.place(network::addACcurrentSource(net, j, Value(50.0), Value(90.0 * uniform()), {}, name('J')), "N",
                bus(below(buses)));
    }
    w.neutralAt("N");
    return owned;
}

}  // namespace tarvolt::testing
