/*
 * Checks the exact text that the short-circuit and earthing sections of an answer are written as.
 * The short-circuit tests share one hand-filled result, which the second extends with optional
 * values, while the earthing test builds its own devices. Since whole strings are compared, tag
 * order, line breaks and number formatting are all part of what is fixed here.
 */
#include "protocol/short_circuit_section.hpp"

#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "shortcircuit/earthing.hpp"
#include "shortcircuit/sc_result.hpp"

namespace tarvolt::protocol {
namespace {

using Complex = std::complex<double>;

// Returns a fresh copy on each call, so a test can change its record without affecting another.
// Currents not set here, such as Ib and I2, are expected as 0.0 with phase 0.0.
shortcircuit::ScResult record() {
    shortcircuit::ScResult sc;
    sc.type = std::string{"3ph"};
    sc.phase = std::string{"a"};
    sc.fault_port = 12;
    sc.c = 1.1;
    sc.Un = 400.0;
    sc.E = 254.0;
    sc.Ik = 1000.0;
    sc.ip = 2000.0;
    sc.kappa = 1.5;
    sc.Sk = 692820.3;
    sc.Z1 = {0.5, 3.25};
    sc.Z2 = {0.5, 3.25};
    // An infinite impedance is expected as the single word inf, not as a [real, imaginary] pair
    // like Z1.
    sc.Z0 = {std::numeric_limits<double>::infinity(), 0.0};
    // Purely negative imaginary, so the expected text has magnitude 1000.0 and phase -π/2, in
    // radians.
    sc.I1 = {0.0, -1000.0};
    sc.Ia = sc.I1;
    // Each label becomes part of a tag name, and the lines follow this order: "1ph" gives
    // sc-Ik-1ph, written even at 0.0.
    sc.all = {{"3ph", 1000.0}, {"2ph_isolated", 866.0}, {"2ph_to_ground", 900.0}, {"1ph", 0.0}};
    return sc;
}

TEST(ShortCircuitSection, LinesInOrder) {
    const std::string text = shortCircuitSection(record());
    EXPECT_EQ(
        text,
        "<shortCircuit>\n<sc-type>3ph</sc-type>\n<sc-phase>a</sc-phase>\n<sc-fault-port-Id>12</sc-fault-port-Id>\n"
        "<sc-c>1.1</sc-c>\n<sc-Un>400.0</sc-Un>\n<sc-E>254.0</sc-E>\n<sc-Ik>1000.0</sc-Ik>\n<sc-ip>2000.0</sc-ip>\n"
        "<sc-kappa>1.5</sc-kappa>\n<sc-Sk>692820.3</sc-Sk>\n<sc-Z1>[0.5, 3.25]</sc-Z1>\n"
        "<sc-Z2>[0.5, 3.25]</sc-Z2>\n<sc-Z0>inf</sc-Z0>\n"
        "<sc-Ia>1000.0</sc-Ia><sc-phaseIa>-1.5707963267948966</sc-phaseIa>\n"
        "<sc-Ib>0.0</sc-Ib><sc-phaseIb>0.0</sc-phaseIb>\n<sc-Ic>0.0</sc-Ic><sc-phaseIc>0.0</sc-phaseIc>\n"
        "<sc-IE>0.0</sc-IE><sc-phaseIE>0.0</sc-phaseIE>\n<sc-I0>0.0</sc-I0><sc-phaseI0>0.0</sc-phaseI0>\n"
        "<sc-I1>1000.0</sc-I1><sc-phaseI1>-1.5707963267948966</sc-phaseI1>\n"
        "<sc-I2>0.0</sc-I2><sc-phaseI2>0.0</sc-phaseI2>\n"
        "<sc-Ik-3ph>1000.0</sc-Ik-3ph>\n<sc-Ik-2ph_isolated>866.0</sc-Ik-2ph_isolated>\n"
        "<sc-Ik-2ph_to_ground>900.0</sc-Ik-2ph_to_ground>\n<sc-Ik-1ph>0.0</sc-Ik-1ph>\n</shortCircuit>\n");
}

TEST(ShortCircuitSection, BreakingCurrentsAndConverters) {
    shortcircuit::ScResult sc = record();
    // Left unset in record(), these optional values have no line there, and sc-Z1 directly follows
    // sc-Sk.
    sc.Ib_break = 1000.0;
    sc.Ik_steady = 1000.0;
    sc.Ik_PF = 20.0;
    // Whole amperes rounded from the exact double, ties to even.
    sc.converters = {{"PV1", 1234.5, 2.0}, {"PV&2", 80.2, 3.0}, {"W", 1235.5, std::nullopt}, {"S", 0.4, 1.0}};
    const std::string text = shortCircuitSection(sc);
    // The sc-Sk and sc-Z1 tags at both ends pin the position and rule out any extra line between
    // them. The third value of a converter does not appear in the list, whether set or nullopt.
    EXPECT_NE(text.find("<sc-Sk>692820.3</sc-Sk>\n<sc-Ibreak>1000.0</sc-Ibreak>\n<sc-Ik-steady>1000.0</sc-Ik-steady>\n"
                        "<sc-IkPF>20.0</sc-IkPF>\n<sc-converters>4</sc-converters>\n"
                        "<sc-converter-list>PV1 1234 A, PV&amp;2 80 A, W 1236 A, S 0 A</sc-converter-list>\n<sc-Z1>"),
              std::string::npos)
        << text;
}

TEST(EarthingSection, DevicesAndAbsentParts) {
    EXPECT_EQ(earthingSection(std::nullopt), "");
    // A result without devices gives no text at all, not an empty earthing element.
    EXPECT_EQ(earthingSection(shortcircuit::EarthingResult{}), "");
    shortcircuit::EarthingResult result;
    shortcircuit::EarthDeviceRecord coil{
        .info = {}, .name = "MT7", .v0 = 1.5e-7, .In = 20.0, .zn = Complex(0.0, 314.0)};
    coil.info.mode = "petersen";
    coil.info.L = 1.0;
    // A NaN that is set is still written, as nan; the isolated device leaves detune unset and gets
    // no such tag.
    coil.info.detune = std::nan("");
    shortcircuit::EarthDeviceRecord isolated{.info = {}, .name = "I", .v0 = 0.0, .In = 0.0, .zn = std::nullopt};
    isolated.info.mode = "isolated";
    isolated.info.ic = 1e16;
    result.devices = {coil, isolated};
    EXPECT_EQ(earthingSection(result),
              "<earthing>\n"
              "<earth-device><name>MT7</name><mode>petersen</mode><ic>0.0</ic><in>20.0</in><v0>1.5e-07</v0>"
              "<l>1.0</l><detune>nan</detune><zn>[0.0, 314.0]</zn></earth-device>\n"
              "<earth-device><name>I</name><mode>isolated</mode><ic>1e+16</ic><in>0.0</in><v0>0.0</v0></earth-device>\n"
              "</earthing>\n");
}

}  // namespace
}  // namespace tarvolt::protocol
