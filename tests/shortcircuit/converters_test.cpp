#include "shortcircuit/converters.hpp"

#include <complex>

#include <gtest/gtest.h>

#include "network/dipole.hpp"
#include "network/element_classes.hpp"
#include "network/network.hpp"
#include "support/networks.hpp"

namespace tarvolt::shortcircuit {
namespace {

using Complex = std::complex<double>;
using core::Value;
using network::Network;

// The check network with its inverter PV (B → N) and a second one PV2 wired the other way (N → B).
std::unique_ptr<Network> twoInverters() {
    testing::ScCheck c = testing::scCheckNetwork(100.0);
    Network& net = *c.net;
    const auto pv2 = network::addPVbus(net, Value(1.0), {}, Value(20.0), {}, {}, {}, {}, Value("PV2"));
    net.dipole(pv2).extra().set("scModel", Value("inverter"));
    net.port(net.dipole(pv2).portInIndex()).setId(Value(50));
    net.port(net.dipole(pv2).portOutIndex()).setId(Value(51));
    net.connect(net.dipole(pv2).portInIndex(), net.dipole(c.source).portInIndex());
    net.connect(net.dipole(pv2).portOutIndex(), net.dipole(c.line).portOutIndex());
    testing::numberElements(net);
    net.findNodes();
    return std::move(c.net);
}

TEST(SolveConverters, ImposedCurrentsOpenOrShortedFaultPoint) {
    const Complex J1 = std::polar(100.0, -1.2);
    const Complex J3 = std::polar(60.0, -0.4);
    // Position 3 is PV, 4 PV2; 0, the infeed, is no converter and gets no source.
    const std::vector<std::pair<std::size_t, Complex>> J{{3, J1}, {0, Complex(50.0, 0.0)}, {4, J3}};
    const Complex Z1{1.3, 3.4};

    const ConverterSolution open = solve_converters(twoInverters, SequenceSettings{}, 1, 4, 50.0, J, false);
    // Voltage sources off, both currents return through the infeed: V_B = Z1·(J1 + J3).
    EXPECT_LT(std::abs(open.Vf - Z1 * (J1 + J3)), 1e-9 * std::abs(open.Vf));  // rounding
    EXPECT_EQ(open.Ifault, Complex{});
    // PV has its portIn on the bus and reports minus its source's current; PV2 the current itself.
    EXPECT_LT(std::abs(open.res[3].first + J1), 1e-12 * 100.0);
    EXPECT_LT(std::abs(open.res[4].first - J3), 1e-12 * 100.0);

    const ConverterSolution shorted = solve_converters(twoInverters, SequenceSettings{}, 1, 4, 50.0, J, true);
    // Nearly all of it goes into the 1e-6 Ω fault, whose voltage is Ohm's law on it.
    EXPECT_LT(std::abs(shorted.Ifault - (J1 + J3) * Z1 / (Z1 + 1e-6)), 1e-9);
    EXPECT_LT(std::abs(shorted.Vf - 1e-6 * shorted.Ifault), 1e-12);
}

}  // namespace
}  // namespace tarvolt::shortcircuit
