#include <cmath>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/number_text.hpp"
#include "network/dipole.hpp"
#include "network/network.hpp"
#include "protocol/solve.hpp"

namespace tarvolt::protocol {
namespace {

// A 20 kV source G (Rd 0, Xd 4 Ω) feeding a load bus through the protected switch S1; the fault is at the
// bus (port 4). Extra elements and header tags are filled in per case.
//
//   A ──[S1: 1e-4 Ω, protected]── B
//   │                             │
//  [G: j4 Ω]                   [load]
//   │                             │
//   N ────────────────────────────┘
constexpr std::string_view FEEDER = R"(<solve>shortCircuit</solve>
<grid-voltage>20000</grid-voltage>
<neutral-port-Id>1</neutral-port-Id>
<fault-port-Id>4</fault-port-Id>
{}
<dipoles>
<dipole><type>SlackBus</type><Id>1</Id><name>G</name><V>20</V><Rd>0</Rd><Xd>4</Xd>
<port><Id>1</Id></port><port><Id>2</Id></port></dipole>
<dipole><type>Switch</type><Id>2</Id>{}
<port><Id>3</Id><IdConnectedPorts>[2]</IdConnectedPorts></port><port><Id>4</Id></port></dipole>
<dipole><type>PQbus</type><Id>3</Id><name>load</name><Pload>1</Pload><Qload>0.5</Qload>
<port><Id>5</Id><IdConnectedPorts>[4]</IdConnectedPorts></port>
<port><Id>6</Id><IdConnectedPorts>[1]</IdConnectedPorts></port></dipole>
{}
</dipoles>)";

constexpr std::string_view S1 =
    "<name>S1</name><protType>oc</protType><ocIs>1000</ocIs><ocCurve>VI</ocCurve><ocTms>0.5</ocTms>"
    "<ctPrim>2000</ctPrim>";

std::string request(std::string_view header, std::string_view switchTags, std::string_view elements = {}) {
    return fmt::format(fmt::runtime(FEEDER), header, switchTags, elements);
}

std::string messageOf(const std::string& answer) {
    const std::size_t start = answer.find("<message>") + 9;
    return answer.substr(start, answer.find("</message>") - start);
}

std::string block(const std::string& answer, std::string_view open, std::string_view close) {
    const std::size_t start = answer.find(open);
    if (start == std::string::npos) return {};
    return answer.substr(start, answer.find(close, start) + close.size() - start);
}

double numberIn(const std::string& text, std::string_view tag) {
    const std::string open = fmt::format("<{}>", tag);
    const std::size_t start = text.find(open);
    if (start == std::string::npos) return std::nan("");
    const std::size_t from = start + open.size();
    return core::parseReal(text.substr(from, text.find('<', from) - from)).value_or(std::nan(""));
}

const network::Dipole& element(const SolveResult& result, std::int64_t id) {
    for (const network::Dipole& d : result.network->networkComponents()) {
        if (d.Id() == id) return d;
    }
    throw std::out_of_range("no such element");
}

TEST(ProtectionRun, OvercurrentRelayClearsTheFault) {
    const SolveResult result = solve(request("<cc-type>3ph</cc-type>", S1));
    const std::string& answer = result.answer;
    ASSERT_TRUE(answer.starts_with("<status>ok</status>\n<message></message>\n")) << answer;
    // Ik = 1.1·20 kV/√3 / |1e-4 + j4 Ω| = 3175.43 A; on the VI curve at M = Ik/1000 with TMS 0.5:
    // 0.5·13.5/(M − 1) + 0.05 s.
    const std::string section = block(answer, "<protection>\n", "</protection>\n");
    ASSERT_FALSE(section.empty()) << answer;
    const double ik = numberIn(section, "prot-ik");
    EXPECT_NEAR(ik, 1.1 * 20000.0 / std::sqrt(3.0) / std::abs(std::complex<double>(1e-4, 4.0)), 1e-9);
    EXPECT_NEAR(ik, 3175.426479550621, 1e-9);
    EXPECT_TRUE(section.starts_with("<protection>\n<prot-margin>0.3</prot-margin>\n<prot-first>S1</prot-first>\n"));
    EXPECT_NEAR(numberIn(section, "prot-t-first"), 3.1528398631032344, 1e-9);
    const std::string device = block(section, "<prot-device>", "</prot-device>");
    EXPECT_NEAR(numberIn(device, "i"), 3175.426479550621, 1e-9);
    EXPECT_NEAR(numberIn(device, "t"), 0.5 * 13.5 / (numberIn(device, "i") / 1000.0 - 1.0) + 0.05, 1e-12);
    EXPECT_NEAR(numberIn(device, "isec"), 1.5877132397753104, 1e-12);
    EXPECT_NE(device.find("<kind>oc</kind>"), std::string::npos);
    EXPECT_NE(device.find("<info>51</info>"), std::string::npos);
    EXPECT_NE(device.find("<alf>20.0</alf><sat>0</sat><curve>1020,337.55;"), std::string::npos) << device;
    EXPECT_NE(device.find(";61200,0.162126</curve>"), std::string::npos) << device;
    // The switch's result tags: seven significant digits in the answer, the exact values on the network.
    const std::string own = block(answer, "<Switch2>", "</Switch2>");
    EXPECT_NE(own.find("<prot-t>3.15284</prot-t>\n<prot-i>3175.426</prot-i>\n<prot-first>1</prot-first>\n</Switch2>"),
              std::string::npos)
        << own;
    const core::OrderedMap& tags = *element(result, 2).out_tags();
    EXPECT_NEAR(tags.get("prot-t").asReal(), 3.1528398631032344, 1e-9);
    EXPECT_EQ(tags.get("prot-first"), core::Value(1.0));
    // The section comes after the short-circuit block and before the element blocks.
    EXPECT_LT(answer.find("</shortCircuit>"), answer.find("<protection>"));
    EXPECT_LT(answer.find("</protection>"), answer.find("<SlackBus1>"));
}

TEST(ProtectionRun, SectionsAndWarningsInOrder) {
    // An earthing device and an arrester on the bus; a fuse that does not melt and the relay S1. The
    // arrester's tiny rated voltage fails its TOV check: its warning follows the protection warning.
    const std::string extra =
        "<dipole><type>Switch</type><Id>4</Id><name>F</name><swKind>fuse</swKind><fuseIn>5000</fuseIn>"
        "<port><Id>7</Id></port><port><Id>8</Id></port></dipole>"
        "<dipole><type>PQbus</type><Id>5</Id><name>MT</name><derType>earthing</derType><earthMode>solid</earthMode>"
        "<port><Id>9</Id><IdConnectedPorts>[4]</IdConnectedPorts></port><port><Id>10</Id>"
        "<IdConnectedPorts>[1]</IdConnectedPorts></port></dipole>"
        "<dipole><type>PQbus</type><Id>6</Id><name>PF&amp;1</name><derType>Arrester</derType><arrUr>0.1</arrUr>"
        "<port><Id>11</Id><IdConnectedPorts>[4]</IdConnectedPorts></port><port><Id>12</Id>"
        "<IdConnectedPorts>[1]</IdConnectedPorts></port></dipole>";
    const SolveResult result = solve(request("<cc-type>2ph_isolated</cc-type><sel-margin>5</sel-margin>", S1, extra));
    const std::string& answer = result.answer;
    ASSERT_TRUE(answer.starts_with("<status>ok</status>")) << answer;
    const std::size_t protection = answer.find("<protection>\n");
    const std::size_t earthing = answer.find("<earthing>\n");
    const std::size_t insulation = answer.find("<insulation>\n");
    ASSERT_NE(protection, std::string::npos);
    ASSERT_NE(earthing, std::string::npos);
    ASSERT_NE(insulation, std::string::npos);
    EXPECT_LT(protection, earthing);
    EXPECT_LT(earthing, insulation);
    const std::string message = messageOf(answer);
    EXPECT_EQ(message.find("parafoudre PF&amp;1 : surtension temporaire"), message.find("parafoudre")) << message;
    // The fuse carries no current (no fault record for it): it does not operate and gets prot-t -1.
    const std::string fuse = block(answer, "<Switch4>", "</Switch4>");
    EXPECT_NE(fuse.find("<prot-t>-1</prot-t>\n<prot-i>0</prot-i>\n<prot-first>0</prot-first>"), std::string::npos)
        << fuse;
    // The arrester's name keeps the answer well-formed: the ampersand is escaped.
    EXPECT_NE(block(answer, "<insulation>\n", "</insulation>\n").find("<name>PF&amp;1</name>"), std::string::npos);
    const std::string arrester = block(answer, "<PQbus6>", "</PQbus6>");
    EXPECT_NE(arrester.find("<arr-ok>0</arr-ok>"), std::string::npos) << arrester;
}

TEST(ProtectionRun, NamesAndKindsAreEscaped) {
    // A switch named A&B<"> with a kind holding markup: no protection, never operates, yet listed.
    const SolveResult result =
        solve(request("<cc-type>3ph</cc-type>", "<name>A&amp;B&lt;\"&gt;</name><protType>&lt;X&gt;&amp;</protType>"));
    const std::string device = block(result.answer, "<prot-device>", "</prot-device>");
    EXPECT_TRUE(device.starts_with("<prot-device><name>A&amp;B&lt;\"&gt;</name><kind>&lt;x&gt;&amp;</kind>")) << device;
    EXPECT_NE(result.answer.find("aucun organe ne déclenche"), std::string::npos);
    // The tags land on the switch of that name.
    EXPECT_NE(block(result.answer, "<Switch2>", "</Switch2>").find("<prot-t>-1</prot-t>"), std::string::npos);
}

TEST(ProtectionRun, MalformedSettingsAreRequestErrorsNeverServerFaults) {
    // Every kind with settings that are texts, lists or numbers of every sort. A word or a list in a number
    // setting is refused as an invalid request naming the switch and a setting: its default would be taken
    // without a word. NaN, infinities, zero and negative values are numbers: each is either computed, where the
    // value has a meaning (a pickup of 0 or less, −inf among them, switches its stage off), or refused the same
    // way, never a server fault; every kind reads some setting that no NaN or +inf passes (ctPrim, fuseIn), and
    // that only −inf passes as off where the kind reads nothing else (xyz: no current transformer). (A bracketed
    // list of words is refused by the request reader itself, before any study.)
    const std::string_view kinds[] = {"oc", "lsi", "fuse", "distance", "tdiff", "dir0", "diff", "xyz"};
    const std::string_view values[] = {"abc", "[1, 2]", "nan", "inf", "-inf", "0", "-5", "0,5", "5P20"};
    const std::string_view keys[] = {"ocIs",       "ocTms",     "ocI2",         "efIs",     "lsiIn",   "lsiIr",
                                     "lsiIi",      "fuseIn",    "ctPrim",       "ctSec",    "ctClass", "ctLoad",
                                     "ctRct",      "dZ1",       "dZ0",          "dZ1pct",   "dT1",     "vtPrim",
                                     "diffTapSet", "diffK1",    "diffIb",       "dirAngle", "dirV0",   "dirT",
                                     "diffLine",   "diffTrafo", "diffInternal", "brkTime"};
    // The settings that are words or pairs keep any text.
    const std::string_view words[] = {"ocCurve", "ctClass", "dZ1", "dZ0", "diffLine", "diffTrafo", "diffInternal"};
    for (const std::string_view kind : kinds) {
        for (const std::string_view value : values) {
            std::string tags = fmt::format("<name>S1</name><protType>{}</protType>", kind);
            std::string wordTags = tags;
            for (const std::string_view key : keys) tags += fmt::format("<{0}>{1}</{0}>", key, value);
            for (const std::string_view key : words) wordTags += fmt::format("<{0}>{1}</{0}>", key, value);
            SCOPED_TRACE(tags);
            const SolveResult result = solve(request("<cc-type>1ph</cc-type>", tags));
            const bool number = core::parseReal(value).has_value();
            const bool nonFinite = number && !std::isfinite(*core::parseReal(value));
            if (result.answer.starts_with("<status>error</status>")) {
                EXPECT_TRUE(messageOf(result.answer).starts_with("requête invalide : protection S1 : réglage "))
                    << messageOf(result.answer);
                EXPECT_EQ(messageOf(result.answer).find("nombre attendu, reçu ") == std::string::npos, number)
                    << messageOf(result.answer);
            } else {
                EXPECT_TRUE(number && (!nonFinite || (value == "-inf" && kind == "xyz")))
                    << result.answer.substr(0, 300);
                ASSERT_TRUE(result.answer.starts_with("<status>ok</status>")) << result.answer.substr(0, 300);
                const std::string section = block(result.answer, "<protection>\n", "</protection>\n");
                EXPECT_NE(section.find(fmt::format("<kind>{}</kind>", kind)), std::string::npos) << section;
                EXPECT_NE(block(result.answer, "<Switch2>", "</Switch2>").find("<prot-t>"), std::string::npos);
            }
            SCOPED_TRACE(wordTags);
            const SolveResult kept = solve(request("<cc-type>1ph</cc-type>", wordTags));
            EXPECT_TRUE(kept.answer.starts_with("<status>ok</status>")) << kept.answer.substr(0, 300);
        }
    }
}

TEST(ProtectionRun, SwitchWithoutNameGetsNoTags) {
    const SolveResult result =
        solve(request("<cc-type>3ph</cc-type>", "<protType>oc</protType><ocIs>1000</ocIs><ocCurve>VI</ocCurve>"));
    EXPECT_NE(result.answer.find("<prot-first>S2</prot-first>"), std::string::npos);
    EXPECT_EQ(block(result.answer, "<Switch2>", "</Switch2>").find("<prot-"), std::string::npos);
}

TEST(ProtectionRun, NonFiniteTimeIsRefusedNotReadAsATrip) {
    // A NaN breaker time on a distance relay that sees the fault in zone 1 would give a NaN trip time, which
    // must not be written as 0.0 (an instantaneous trip) in the switch's tag: the request is refused instead.
    const SolveResult result =
        solve(request("<cc-type>3ph</cc-type>",
                      "<name>D</name><protType>distance</protType><dZ1>[1, 3]</dZ1><brkTime>nan</brkTime>"));
    EXPECT_TRUE(result.answer.starts_with("<status>error</status>"));
    EXPECT_EQ(messageOf(result.answer), "requête invalide : protection D : réglage brkTime : valeur non finie (nan)");
    EXPECT_EQ(block(result.answer, "<protection>", "</protection>"), "");
}

// A breaker time of +inf is a breaker that never opens: the relay that sees the fault in zone 1 does not
// clear it, and the answer says that nothing trips, as for a relay that does not pick up.
TEST(ProtectionRun, InfiniteTimeIsARelayThatNeverTrips) {
    const SolveResult result =
        solve(request("<cc-type>3ph</cc-type>",
                      "<name>D</name><protType>distance</protType><dZ1>[1, 3]</dZ1><brkTime>inf</brkTime>"));
    ASSERT_TRUE(result.answer.starts_with("<status>ok</status>")) << messageOf(result.answer);
    EXPECT_EQ(messageOf(result.answer), "protections : aucun organe ne déclenche pour ce défaut (défaut non éliminé)");
    const std::string section = block(result.answer, "<protection>", "</protection>");
    EXPECT_NE(section.find("<info>zone 1</info>"), std::string::npos) << section;
    EXPECT_NE(section.find("<t>-1.0</t>"), std::string::npos) << section;
}

TEST(ProtectionRun, DistanceRelayInsideASeriesChain) {
    // The relay's portIn (port 13) joins only the line L1 and the switch: no node, a port inside the chain
    // G – L1 – D – L2 – fault. It must see the voltage there, I·(Z_D + Z_L2), and measure L2 plus the switch:
    // 0.4001 + j1.2 Ω, 40 % of its line. Read as 0 V it would measure the whole loop and not trip.
    constexpr std::string_view chain = R"(<solve>shortCircuit</solve>
<grid-voltage>20000</grid-voltage>
<neutral-port-Id>1</neutral-port-Id>
<fault-port-Id>16</fault-port-Id>
<cc-type>3ph</cc-type>
<dipoles>
<dipole><type>SlackBus</type><Id>1</Id><name>G</name><V>20</V><Rd>0</Rd><Xd>4</Xd>
<port><Id>1</Id></port><port><Id>2</Id></port></dipole>
<dipole><type>Impedance</type><Id>2</Id><name>L1</name><R_X>[1.0, 3.0]</R_X>
<port><Id>11</Id><IdConnectedPorts>[2]</IdConnectedPorts></port><port><Id>12</Id></port></dipole>
<dipole><type>Switch</type><Id>3</Id><name>D</name><protType>distance</protType><dZ1>[1, 3]</dZ1>
<port><Id>13</Id><IdConnectedPorts>[12]</IdConnectedPorts></port><port><Id>14</Id></port></dipole>
<dipole><type>Impedance</type><Id>4</Id><name>L2</name><R_X>[0.4, 1.2]</R_X>
<port><Id>15</Id><IdConnectedPorts>[14]</IdConnectedPorts></port><port><Id>16</Id></port></dipole>
<dipole><type>PQbus</type><Id>5</Id><name>load</name><Pload>1</Pload><Qload>0.5</Qload>
<port><Id>17</Id><IdConnectedPorts>[16]</IdConnectedPorts></port>
<port><Id>18</Id><IdConnectedPorts>[1]</IdConnectedPorts></port></dipole>
</dipoles>)";
    const SolveResult result = solve(std::string(chain));
    const std::string device = block(result.answer, "<prot-device>", "</prot-device>");
    ASSERT_FALSE(device.empty()) << result.answer;
    EXPECT_NE(device.find("<t>0.05</t><info>zone 1</info><z>[0.4001"), std::string::npos) << device;
    const std::size_t z = device.find("<z>[");
    const std::string pair = device.substr(z + 4, device.find("]</z>") - z - 4);
    const double r = core::parseReal(pair.substr(0, pair.find(','))).value_or(0.0);
    const double x = core::parseReal(pair.substr(pair.find(',') + 1)).value_or(0.0);
    EXPECT_NEAR(r, 0.4001, 1e-9);  // the unit solutions' rounding on an ohm scale
    EXPECT_NEAR(x, 1.2, 1e-9);
}

TEST(ProtectionRun, SelectivityMargins) {
    // S2 upstream of S1 carries the same fault current and operates at 4.1 s, 0.947 s behind S1.
    //
    //   G ──[S2: DT 4.1 s]──[S1: VI]── B (fault) ──[load]── N
    constexpr std::string_view upstream = R"(<solve>shortCircuit</solve>
<grid-voltage>20000</grid-voltage>
<neutral-port-Id>1</neutral-port-Id>
<fault-port-Id>4</fault-port-Id>
<cc-type>3ph</cc-type>
{}
<dipoles>
<dipole><type>SlackBus</type><Id>1</Id><name>G</name><V>20</V><Rd>0</Rd><Xd>4</Xd>
<port><Id>1</Id></port><port><Id>2</Id></port></dipole>
<dipole><type>Switch</type><Id>4</Id><name>S2</name><protType>oc</protType><ocIs>100</ocIs><ocCurve>DT</ocCurve>
<ocTms>4.1</ocTms><brkTime>0</brkTime>
<port><Id>21</Id><IdConnectedPorts>[2]</IdConnectedPorts></port><port><Id>22</Id></port></dipole>
<dipole><type>Switch</type><Id>2</Id><name>S1</name><protType>oc</protType><ocIs>1000</ocIs><ocCurve>VI</ocCurve>
<ocTms>0.5</ocTms><port><Id>3</Id><IdConnectedPorts>[22]</IdConnectedPorts></port><port><Id>4</Id></port></dipole>
<dipole><type>PQbus</type><Id>3</Id><name>load</name><Pload>1</Pload><Qload>0.5</Qload>
<port><Id>5</Id><IdConnectedPorts>[4]</IdConnectedPorts></port>
<port><Id>6</Id><IdConnectedPorts>[1]</IdConnectedPorts></port></dipole>
</dipoles>)";
    struct Case {
        std::string margin;
        std::string shown;
    };
    // A margin of 0 means the default 0.3 s.
    for (const Case& c :
         {Case{"", "0.3"}, Case{"<sel-margin>0</sel-margin>", "0.3"}, Case{"<sel-margin>2</sel-margin>", "2.0"}}) {
        SCOPED_TRACE(c.margin);
        const SolveResult result = solve(fmt::format(fmt::runtime(upstream), c.margin));
        ASSERT_TRUE(result.answer.starts_with("<status>ok</status>")) << result.answer;
        EXPECT_NE(result.answer.find(fmt::format("<prot-margin>{}</prot-margin>", c.shown)), std::string::npos);
        EXPECT_NE(result.answer.find("<prot-first>S1</prot-first>"), std::string::npos);
        const std::string message = messageOf(result.answer);
        if (c.shown == "2.0") {
            EXPECT_EQ(message, "sélectivité : S2 déclenche à 4.100 s, moins de 2.00 s après S1 (3.153 s)");
        } else {
            EXPECT_EQ(message, "");
        }
    }
    ::testing::internal::CaptureStdout();  // the dispatcher logs the refusal
    const SolveResult text = solve(request("<cc-type>3ph</cc-type><sel-margin>vite</sel-margin>", S1));
    (void)::testing::internal::GetCapturedStdout();
    EXPECT_EQ(messageOf(text.answer), "requête invalide : valeur numérique attendue pour &lt;sel-margin&gt; : 'vite'");
}

}  // namespace
}  // namespace tarvolt::protocol
