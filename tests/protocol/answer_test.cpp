#include "protocol/answer.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <complex>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/errors.hpp"
#include "core/number_text.hpp"
#include "network/dipole.hpp"
#include "network/element_classes.hpp"
#include "network/network.hpp"

namespace tarvolt::protocol {
namespace {

using core::Value;
using network::DipoleIndex;
using network::Network;

constexpr double inf = std::numeric_limits<double>::infinity();
const double nan = std::nan("");

TEST(AnswerNumbers, NonFiniteBecomesZeroAndZeroKeepsItsSign) {
    struct Case {
        double x;
        std::string_view text;
    };
    for (const Case& c : {Case{nan, "0.0"}, Case{inf, "0.0"}, Case{-inf, "0.0"}, Case{-0.0, "-0.0"},
                          Case{1e-5, "1e-05"}, Case{123.0, "123.0"}, Case{1e16, "1e+16"}, Case{0.0001, "0.0001"}}) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(core::numberText(num(c.x)), c.text);
    }
}

TEST(AnswerPhasor, ThresholdScalesWithTheLargestPhasor) {
    struct Case {
        std::string_view name;
        std::complex<double> z;
        double scale;
        std::string_view line;
    };
    for (const Case& c : {
             Case{"Ia", {1e-10, 1e-10}, 0.5, "<Ia>0.0</Ia><phaseIa>0.0</phaseIa>\n"},
             Case{"Ia", {0.0, 2e-9}, 1.0, "<Ia>2e-09</Ia><phaseIa>1.5707963267948966</phaseIa>\n"},
             Case{"Ia", {0.0, 2e-9}, 1000.0, "<Ia>0.0</Ia><phaseIa>0.0</phaseIa>\n"},
             Case{"Ib",
                  {0.0, 1e-9 * 1000.0},
                  1000.0,
                  "<Ib>1.0000000000000002e-06</Ib><phaseIb>1.5707963267948966</phaseIb>\n"},
             Case{"Ia", {0.0, 2e-9}, nan, "<Ia>2e-09</Ia><phaseIa>1.5707963267948966</phaseIa>\n"},
             Case{"sc-Ia", {-3.0, 0.0}, 1.0, "<sc-Ia>3.0</sc-Ia><sc-phaseIa>3.141592653589793</sc-phaseIa>\n"},
             Case{"U", {inf, 1.0}, 1.0, "<U>0.0</U><phaseU>0.0</phaseU>\n"},
             Case{"U", {nan, 1.0}, 1.0, "<U>0.0</U><phaseU>0.0</phaseU>\n"},
             Case{"U", {1.0, -0.0}, 1.0, "<U>1.0</U><phaseU>-0.0</phaseU>\n"},
         }) {
        SCOPED_TRACE(std::string(c.line));
        EXPECT_EQ(phasorTags(c.name, c.z, c.scale), c.line);
    }
}

TEST(AnswerEscape, OnlyAmpersandAndAngleBrackets) {
    EXPECT_EQ(xmlEscape("R < 1 & X > 2 \"q\" 'a'\n&amp;"), "R &lt; 1 &amp; X &gt; 2 \"q\" 'a'\n&amp;amp;");
}

// A PQ bus (Id 3) and a resistor (Id 12) with the values a calculation would leave.
void fill(Network& net) {
    const DipoleIndex bus = network::addPQbus(net, Value(5.0), Value(1.0));
    net.dipole(bus).setId(Value(3));
    net.dipole(bus).setV(Value(9.5));
    net.dipole(bus).setI(std::complex<double>(0.0, -2.0));
    const DipoleIndex r = network::addResistor(net, Value(10.0));
    net.dipole(r).setId(Value(12));
    net.dipole(r).setI(std::complex<double>(123.0, 0.0));
    net.dipole(r).setU(std::complex<double>(-1230.0, 0.0));
}

TEST(BuildResponse, OkLinearSystemHasNoBusValues) {
    Network net;
    fill(net);
    EXPECT_EQ(
        build_response(net),
        "<status>ok</status>\n<message></message>\n"
        "<PQbus3>\n<I>2.0</I>\n<phaseI>-1.5707963267948966</phaseI>\n<U>0.0</U>\n<phaseU>0.0</phaseU>\n</PQbus3>\n"
        "<Resistor12>\n<I>123.0</I>\n<phaseI>0.0</phaseI>\n<U>1230.0</U>\n<phaseU>3.141592653589793</phaseU>\n"
        "</Resistor12>\nend\n");
}

TEST(BuildResponse, OkLoadFlowAddsBusValuesSectionsAndTags) {
    Network net;
    net.setProblemType("loadFlow");
    fill(net);
    net.addWarning("A");
    net.addWarning("B <b>");
    net.dipole(DipoleIndex{1}).out_tags().set("tap-pos", Value(3));
    net.dipole(DipoleIndex{1})
        .out_tags()
        .set("q-comp", Value(Value::List{Value(1.23456789), Value(Value::List{Value(nan), Value(2e7)})}));
    net.dipole(DipoleIndex{1}).out_tags().set("tap-ratio", Value(0.0001234567891));
    EXPECT_EQ(
        build_response(net, "", "<section>x</section>\n"),
        "<status>ok</status>\n<message>A ; B &lt;b&gt;</message>\n<section>x</section>\n"
        "<PQbus3>\n<I>2.0</I>\n<phaseI>-1.5707963267948966</phaseI>\n<U>0.0</U>\n<phaseU>0.0</phaseU>\n"
        "<V>9.5</V>\n<phase>0.0</phase>\n<Pgen>0.0</Pgen>\n<Qgen>0.0</Qgen>\n<Pload>5.0</Pload>\n<Qload>1.0</Qload>\n"
        "</PQbus3>\n"
        "<Resistor12>\n<I>123.0</I>\n<phaseI>0.0</phaseI>\n<U>1230.0</U>\n<phaseU>3.141592653589793</phaseU>\n"
        "<tap-pos>3</tap-pos>\n<q-comp>[1.234568, 0.0, 2e+07]</q-comp>\n<tap-ratio>0.0001234568</tap-ratio>\n"
        "</Resistor12>\nend\n");
}

TEST(BuildResponse, ErrorAnswerZeroesResultsAndKeepsBusValues) {
    Network net;
    net.setProblemType("loadFlow");
    fill(net);
    net.setErrorMessage("X");
    net.addWarning("A");
    net.dipole(DipoleIndex{1}).out_tags().set("tap-pos", Value(3));
    const std::string blocks =
        "<PQbus3>\n<I>0.0</I>\n<phaseI>0.0</phaseI>\n<U>0.0</U>\n<phaseU>0.0</phaseU>\n"
        "<V>9.5</V>\n<phase>0.0</phase>\n<Pgen>0.0</Pgen>\n<Qgen>0.0</Qgen>\n<Pload>5.0</Pload>\n<Qload>1.0</Qload>\n"
        "</PQbus3>\n<Resistor12>\n<I>0.0</I>\n<phaseI>0.0</phaseI>\n<U>0.0</U>\n<phaseU>0.0</phaseU>\n</"
        "Resistor12>\nend\n";
    EXPECT_EQ(build_response(net, "", "<section/>\n"), "<status>error</status>\n<message>X ; A</message>\n" + blocks);
    // The error argument wins over the network's own message.
    EXPECT_EQ(build_response(net, "E & F"), "<status>error</status>\n<message>E &amp; F ; A</message>\n" + blocks);
}

TEST(BuildResponse, NetworkWithoutElements) {
    Network net;
    EXPECT_EQ(build_response(net, "", "<s/>\n"), "<status>ok</status>\n<message></message>\n<s/>\nend\n");
    EXPECT_EQ(build_response(net, "requête invalide : x"),
              "<status>error</status>\n<message>requête invalide : x</message>\nend\n");
}

TEST(BuildResponse, ShortCircuitRecordAddsNinePhasorLines) {
    Network net;
    const DipoleIndex r = network::addResistor(net, Value(1.0));
    net.dipole(r).setId(Value(1));
    // Phase c's current is round-off next to a 1000 A fault current: below 1e-9 of the scale.
    net.dipole(r).setSc({.I = {{{1000.0, 0.0}, {0.0, 500.0}, {1e-7, 0.0}}},
                         .U = {{{0.0, 0.0}, {-10.0, 0.0}, {0.0, -10.0}}},
                         .Iseq = {{{0.0, 0.0}, {2.0, 0.0}, {0.0, 0.0}}}});
    EXPECT_EQ(
        build_response(net),
        "<status>ok</status>\n<message></message>\n<Resistor1>\n<I>0.0</I>\n<phaseI>0.0</phaseI>\n<U>0.0</U>\n"
        "<phaseU>0.0</phaseU>\n"
        "<Ia>1000.0</Ia><phaseIa>0.0</phaseIa>\n<Ua>0.0</Ua><phaseUa>0.0</phaseUa>\n"
        "<Ib>500.0</Ib><phaseIb>1.5707963267948966</phaseIb>\n<Ub>10.0</Ub><phaseUb>3.141592653589793</phaseUb>\n"
        "<Ic>0.0</Ic><phaseIc>0.0</phaseIc>\n<Uc>10.0</Uc><phaseUc>-1.5707963267948966</phaseUc>\n"
        "<I0>0.0</I0><phaseI0>0.0</phaseI0>\n<I1>2.0</I1><phaseI1>0.0</phaseI1>\n<I2>0.0</I2><phaseI2>0.0</phaseI2>\n"
        "</Resistor1>\nend\n");
}

// The phasor lines share the element's block with its tags, bus values and result tags: the longest numbers,
// the longest identifier, and type texts that fit the block and that do not, give the same lines as the
// one-line writer, in order.
TEST(BuildResponse, ShortCircuitLinesInTheLongestBlocks) {
    const double big = -1.2345678901234567e+300;  // 24 characters, the longest number text
    const double tiny = -1.2345678901234567e-300;
    const std::array<std::complex<double>, 3> I{{{big, tiny}, {tiny, big}, {big, big}}};
    const std::array<std::complex<double>, 3> U{{{-big, tiny}, {tiny, -big}, {-big, -big}}};
    const std::array<std::complex<double>, 3> Iseq{{{big, 0.0}, {0.0, big}, {big, -big}}};
    const double currentScale = std::abs(I[2]);
    const double voltageScale = std::abs(U[2]);
    std::string phasors;
    for (std::size_t k = 0; k < 3; ++k) {
        phasors += phasorTags(fmt::format("I{}", "abc"[k]), I[k], currentScale);
        phasors += phasorTags(fmt::format("U{}", "abc"[k]), U[k], voltageScale);
    }
    for (std::size_t k = 0; k < 3; ++k) phasors += phasorTags(fmt::format("I{}", k), Iseq[k], currentScale);
    const auto line = [](std::string_view tag, double x) {
        return fmt::format("<{0}>{1}</{0}>\n", tag, core::numberText(x));
    };
    // A bus type keeps its bus values; a longer type text makes the element a plain one.
    for (const std::size_t length : {std::size_t{0}, std::size_t{64}, std::size_t{65}}) {
        SCOPED_TRACE(length);
        Network net;
        net.setProblemType("loadFlow");
        const DipoleIndex bus = network::addPQbus(net, Value(big), Value(tiny));
        const std::string type = length == 0 ? "PQbus" : "P" + std::string(length - 1, 'q');
        net.dipole(bus).setType(type);
        net.dipole(bus).setId(Value(std::numeric_limits<std::int64_t>::min()));
        net.dipole(bus).setV(Value(tiny));
        net.dipole(bus).setI(I[0]);
        net.dipole(bus).setU(U[0]);
        net.dipole(bus).setSc({.I = I, .U = U, .Iseq = Iseq});
        const std::string tag = type + "-9223372036854775808";
        std::string lines = line("I", std::abs(I[0])) + line("phaseI", std::arg(I[0])) + line("U", std::abs(U[0])) +
                            line("phaseU", std::arg(U[0]));
        if (length == 0) {
            lines += line("V", tiny) + line("phase", 0.0) + line("Pgen", 0.0) + line("Qgen", 0.0) +
                     line("Pload", big) + line("Qload", tiny);
        }
        const std::string head = "<status>ok</status>\n<message></message>\n<" + tag + ">\n" + lines + phasors;
        EXPECT_EQ(build_response(net), head + "</" + tag + ">\nend\n");
        net.dipole(bus).out_tags().set("tap-pos", Value(3));
        EXPECT_EQ(build_response(net), head + "<tap-pos>3</tap-pos>\n</" + tag + ">\nend\n");
    }
}

// An element's own current and voltage lines show its reference phase's phasors, which its phasor lines show
// again: both agree with the one-line writer where the phasor line shows the phasor as zero (round-off next
// to the fault current) and where a phase differs from the element's phasor in the sign of a zero part alone
// (equal as numbers, its argument the other side of the axis).
TEST(BuildResponse, ReferencePhaseLinesAgreeWithTheOneLineWriter) {
    using C = std::complex<double>;
    struct Case {
        const char* name;
        C I;
        C U;
        std::array<C, 3> phaseI;
        std::array<C, 3> phaseU;
    };
    const std::vector<Case> cases = {
        {"phase b", {3.0, 4.0}, {-200.0, 10.0}, {{{1.0, 0.0}, {3.0, 4.0}, {0.0, -2.0}}},
         {{{5.0, 5.0}, {-200.0, 10.0}, {0.0, 0.0}}}},
        {"round-off", {1e-7, 0.0}, {0.0, 1e-8}, {{{1000.0, 0.0}, {0.0, 500.0}, {1e-7, 0.0}}},
         {{{0.0, 1e-8}, {-10.0, 0.0}, {0.0, -10.0}}}},
        {"signed zeros", {-5.0, 0.0}, {-7.0, 0.0}, {{{-5.0, -0.0}, {-5.0, 0.0}, {1.0, 1.0}}},
         {{{-7.0, -0.0}, {2.0, 0.0}, {-7.0, 0.0}}}},
    };
    const auto line = [](std::string_view tag, double x) {
        return fmt::format("<{0}>{1}</{0}>\n", tag, core::numberText(x));
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::array<C, 3> Iseq{{{0.5, 0.0}, {2.0, -1.0}, {0.0, 0.25}}};
        Network net;
        const DipoleIndex r = network::addResistor(net, Value(1.0));
        net.dipole(r).setId(Value(1));
        net.dipole(r).setI(c.I);
        net.dipole(r).setU(c.U);
        net.dipole(r).setSc({.I = c.phaseI, .U = c.phaseU, .Iseq = Iseq});
        double currentScale = 0.0;
        double voltageScale = 0.0;
        for (std::size_t k = 0; k < 3; ++k) {
            currentScale = std::max({currentScale, std::abs(c.phaseI[k]), std::abs(Iseq[k])});
            voltageScale = std::max(voltageScale, std::abs(c.phaseU[k]));
        }
        std::string expected = "<status>ok</status>\n<message></message>\n<Resistor1>\n" + line("I", std::abs(c.I)) +
                               line("phaseI", std::arg(c.I)) + line("U", std::abs(c.U)) +
                               line("phaseU", std::arg(c.U));
        for (std::size_t k = 0; k < 3; ++k) {
            expected += phasorTags(fmt::format("I{}", "abc"[k]), c.phaseI[k], currentScale);
            expected += phasorTags(fmt::format("U{}", "abc"[k]), c.phaseU[k], voltageScale);
        }
        for (std::size_t k = 0; k < 3; ++k) expected += phasorTags(fmt::format("I{}", k), Iseq[k], currentScale);
        EXPECT_EQ(build_response(net), expected + "</Resistor1>\nend\n");
    }
}

// A type text of any length names its block (an element type is the request's own text): block tags
// of 64 and 65 characters and far longer, around lines and result tags, in order.
TEST(BuildResponse, LongTypeTextsNameTheirBlocks) {
    for (const std::size_t length : {std::size_t{63}, std::size_t{64}, std::size_t{65}, std::size_t{300}}) {
        SCOPED_TRACE(length);
        Network net;
        fill(net);
        const std::string type = "R" + std::string(length - 1, 'x');
        net.dipole(DipoleIndex{1}).setType(type);
        const std::string lines =
            "<I>123.0</I>\n<phaseI>0.0</phaseI>\n<U>1230.0</U>\n<phaseU>3.141592653589793</phaseU>\n";
        const std::string head =
            "<status>ok</status>\n<message></message>\n"
            "<PQbus3>\n<I>2.0</I>\n<phaseI>-1.5707963267948966</phaseI>\n<U>0.0</U>\n<phaseU>0.0</phaseU>\n</PQbus3>\n";
        EXPECT_EQ(build_response(net), head + "<" + type + "12>\n" + lines + "</" + type + "12>\nend\n");
        net.dipole(DipoleIndex{1}).out_tags().set("tap-pos", Value(3));
        EXPECT_EQ(build_response(net),
                  head + "<" + type + "12>\n" + lines + "<tap-pos>3</tap-pos>\n</" + type + "12>\nend\n");
    }
}

// Block tags are copied in pieces whose moves depend on the lengths: type texts of every length up to the
// stack's limit, with identifiers of every digit count and a sign, name their blocks exactly.
TEST(BuildResponse, BlockTagsOfEveryLength) {
    const std::string letters = "Rabcdefghijklmnopqrstuvwxyz0123456789-._ABCDEFGHIJKLMNOPQRSTUVWXYZ";
    const std::string lines =
        "<I>123.0</I>\n<phaseI>0.0</phaseI>\n<U>1230.0</U>\n<phaseU>3.141592653589793</phaseU>\n";
    const std::string head =
        "<status>ok</status>\n<message></message>\n"
        "<PQbus3>\n<I>2.0</I>\n<phaseI>-1.5707963267948966</phaseI>\n<U>0.0</U>\n<phaseU>0.0</phaseU>\n</PQbus3>\n";
    std::int64_t id = 7;
    for (std::size_t length = 1; length <= 64; ++length) {
        // 1 to 18 digits, every other identifier negative.
        id = length % 18 == 1 ? 7 : id * 10 + static_cast<std::int64_t>(length % 10);
        const std::int64_t signedId = length % 2 == 0 ? -id : id;
        const std::string type = letters.substr(0, length);
        SCOPED_TRACE(type + " " + std::to_string(signedId));
        Network net;
        fill(net);
        net.dipole(DipoleIndex{1}).setType(type);
        net.dipole(DipoleIndex{1}).setId(Value(signedId));
        const std::string tag = type + std::to_string(signedId);
        EXPECT_EQ(build_response(net), head + "<" + tag + ">\n" + lines + "</" + tag + ">\nend\n");
    }
}

// A type that is an XML name (letters of any script, then also digits, '-', '.', U+00B7 and combining marks)
// names its block; any other text, bytes that are no UTF-8 included, names it as an element without type.
// The colon is kept out, as a reader with namespaces would take it for a prefix. The cases stand at the
// edges of the name ranges, one element each, so that a type shared with the block before is checked too.
TEST(BuildResponse, BlockIsNamedByItsTypeOnlyWhenThatIsAnXmlName) {
    struct Case {
        std::string_view type;
        bool name;
    };
    const Case cases[] = {
        {"R\u00e9sistance", true},  {"R\u00e9sistance", true},  {"\u00c9tage", true},
        {"\u03a9m\u00e8tre", true}, {"\u65e5\u672c", true},     {"_x", true},
        {"a\u00b7b", true},         {"a\u0301", true},          {"a\u203f", true},
        {"\u00c0\u00d6\u00d8\u00f6\u00f8\u02ff", true},         {"\u037f\u1fff\u200c\u200d", true},
        {"\u2070\u218f\u2c00\u2fef\u3001\ud7ff", true},         {"\uf900\ufdcf\ufdf0\ufffd", true},
        {"\U00010000\U000effff", true},                          {"Wire_2.a-b", true},
        {"", false},                {"2147483648", false},      {"a<b>", false},
        {"a b", false},             {"a:b", false},             {"-a", false},
        {".a", false},              {"\u00b7a", false},         {"\u0301a", false},
        {"\u203fa", false},         {"a\u00d7", false},         {"a\u00f7", false},
        {"a\u037e", false},         {"a\u2000", false},         {"a\u3000", false},
        {"a\ufdd0", false},         {"a\ufffe", false},         {"a\U000f0000", false},
        {"a\xc3", false},           {"a\xc3(", false},          {"a\x80", false},
        {"a\xc1\xa1", false},       {"a\xe0\x80\xa1", false},   {"a\xed\xa0\x80", false},
        {"a\xf4\x90\x80\x80", false}, {"a\xf8\x88\x80\x80\x80", false},
    };
    Network net;
    std::string expected = "<status>ok</status>\n<message></message>\n";
    std::int64_t id = 0;
    for (const Case& c : cases) {
        const DipoleIndex r = network::addResistor(net, Value(1.0));
        net.dipole(r).setType(std::string(c.type));
        net.dipole(r).setId(Value(++id));
        const std::string tag = fmt::format("{}{}", c.name ? c.type : "None", id);
        expected +=
            fmt::format("<{0}>\n<I>0.0</I>\n<phaseI>0.0</phaseI>\n<U>0.0</U>\n<phaseU>0.0</phaseU>\n</{0}>\n", tag);
    }
    expected += "end\n";
    EXPECT_EQ(build_response(net), expected);
}

TEST(BuildResponse, UnreadableResultTagFailsToTheCaller) {
    Network net;
    network::addResistor(net, Value(1.0));
    net.dipole(DipoleIndex{0}).out_tags().set("mode", Value("auto"));
    EXPECT_THROW((void)build_response(net), core::ServerError);
}

}  // namespace
}  // namespace tarvolt::protocol
