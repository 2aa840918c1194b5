/*
 * Checks the XML text that section() writes for a protection result and a fault current. Each test
 * fills a ProtectionResult by hand, adds devices through the entry() helper, sets optional groups
 * directly on the device, then compares the text. The first test compares the whole string and so
 * fixes element order and line breaks; the others search for fragments.
 */
#include "protection/protection_section.hpp"

#include <cmath>
#include <string>

#include <gtest/gtest.h>

namespace tarvolt::protection {
namespace {

// Sets just five fields; the rest keep their defaults, so the optional groups stay unset and the
// expected text shows i0 as 0.0.
DeviceEntry entry(std::string name, std::string kind, double I, double t, std::string info) {
    DeviceEntry r;
    r.name = std::move(name);
    r.kind = std::move(kind);
    r.I = I;
    r.t = t;
    r.info = std::move(info);
    return r;
}

TEST(ProtectionSection, TwoDeviceExample) {
    ProtectionResult res;
    res.margin = 0.3;
    res.first = "S2";
    res.t_first = 0.35;
    DeviceEntry s2 = entry("S2", "oc", 640.25, 0.35, "51");
    // Setting ct brings out isec, alf and sat together: the fuse below has no ct and none of the
    // three appears for it.
    s2.ct = CtReading{.Isec = 3.20125, .alf = 20.0};
    res.devices.push_back(s2);
    res.devices.push_back(entry("F<1>", "fuse", 312.5, INF, ""));
    // Curves are joined to devices by their raw, unescaped name. An empty point list gives no
    // curve element, as for the fuse. Points drop a trailing .0 (240.0 becomes 240), while the
    // other numbers keep it (20.0).
    res.curves = {{.name = "S2", .points = {{240.0, 10.03}, {480.0, 2.97}, {960.0, 0.9}}},
                  {.name = "F<1>", .points = {}}};
    EXPECT_EQ(section(res, 987.5),
              "<protection>\n<prot-margin>0.3</prot-margin>\n<prot-first>S2</prot-first>\n"
              "<prot-t-first>0.35</prot-t-first>\n<prot-ik>987.5</prot-ik>\n"
              "<prot-device><name>S2</name><kind>oc</kind><i>640.25</i><i0>0.0</i0><t>0.35</t><info>51</info>"
              "<isec>3.20125</isec><alf>20.0</alf><sat>0</sat><curve>240,10.03;480,2.97;960,0.9</curve></prot-device>\n"
              "<prot-device><name>F&lt;1&gt;</name><kind>fuse</kind><i>312.5</i><i0>0.0</i0><t>-1.0</t><info></info>"
              "</prot-device>\n</protection>\n");
}

TEST(ProtectionSection, NothingTrips) {
    // first and t_first stay at their defaults, which must come out as an empty name and -1.0.
    ProtectionResult res;
    res.devices.push_back(entry("S1", "oc", 10.0, INF, ""));
    const std::string text = section(res, 100.0);
    EXPECT_NE(text.find("<prot-first></prot-first>\n<prot-t-first>-1.0</prot-t-first>\n"), std::string::npos);
    // The device has no characteristic in the map: no curve element.
    EXPECT_EQ(text.find("<curve>"), std::string::npos);
}

TEST(ProtectionSection, OptionalGroupsInOrder) {
    ProtectionResult res;
    DeviceEntry r = entry("R", "tdiff", 1.0, std::nan(""), "87T");
    r.Z = Complex(0.4, -1.2);
    // I0c has no element of its own in the run expected below, which goes from q0 straight to
    // idiff.
    r.zeroSequence = ZeroSequenceReading{.V0 = 10.0, .P0 = 30.0, .Q0 = -0.5, .I0c = 30.0};
    r.Idiff = 300.0;
    r.bias = DiffBias{.Ibias = 1000.0, .Ithr = 250.0, .internal = true};
    r.Zsec = Complex(0.8, 2.4);
    r.ct = CtReading{.Isec = 0.5, .alf = 53.333333333333336};
    r.sat = true;
    res.devices.push_back(r);
    const std::string text = section(res, 1.0);
    // A NaN time does not operate either: -1.0.
    EXPECT_NE(text.find("<t>-1.0</t><info>87T</info><z>[0.4, -1.2]</z><v0pct>10.0</v0pct><p0>30.0</p0><q0>-0.5</q0>"
                        "<idiff>300.0</idiff><ibias>1000.0</ibias><ithr>250.0</ithr><internal>1</internal>"
                        "<zsec>[0.8, 2.4]</zsec><isec>0.5</isec><alf>53.333333333333336</alf><sat>1</sat>"
                        "</prot-device>\n"),
              std::string::npos)
        << text;
}

TEST(ProtectionSection, RequestTextIsEscaped) {
    ProtectionResult res;
    res.first = "A&B";
    res.devices.push_back(entry("A&B", "<b>\"x\"", 1.0, 0.1, "z<1>"));
    // Curve numbers keep six significant digits, so the seven of 1234567 round to 1.23457e+06.
    res.curves = {{.name = "A&B", .points = {{1e-05, 1234567.0}}}};
    const std::string text = section(res, 1.0);
    EXPECT_NE(text.find("<prot-first>A&amp;B</prot-first>"), std::string::npos);
    // The kind is request text too: escaped like the name, quotes kept.
    EXPECT_NE(text.find("<name>A&amp;B</name><kind>&lt;b&gt;\"x\"</kind>"), std::string::npos) << text;
    EXPECT_NE(text.find("<info>z&lt;1&gt;</info>"), std::string::npos);
    // The two number forms switch to exponents at different sizes.
    EXPECT_NE(text.find("<curve>1e-05,1.23457e+06</curve>"), std::string::npos);
    EXPECT_NE(text.find("<t>0.1</t>"), std::string::npos);
}

TEST(ProtectionSection, ShortestFormsOfTheHeader) {
    ProtectionResult res;
    res.margin = 1e-05;
    res.first = "S";
    res.t_first = 1234567.0;
    // The same 1234567 stays in full as a time, whereas a current of 1e16 is already written with
    // an exponent.
    res.devices.push_back(entry("S", "oc", 1e16, 1234567.0, "51"));
    // The sign of a negative zero must survive into prot-ik.
    const std::string text = section(res, -0.0);
    EXPECT_NE(text.find("<prot-margin>1e-05</prot-margin>"), std::string::npos);
    EXPECT_NE(text.find("<prot-t-first>1234567.0</prot-t-first>\n<prot-ik>-0.0</prot-ik>"), std::string::npos);
    EXPECT_NE(text.find("<i>1e+16</i>"), std::string::npos);
}

}  // namespace
}  // namespace tarvolt::protection
