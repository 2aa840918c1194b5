#include "protocol/network_builder.hpp"

#include <bit>
#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <typeinfo>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/domain.hpp"
#include "core/errors.hpp"
#include "core/value.hpp"
#include "network/dipole.hpp"
#include "network/network.hpp"
#include "protocol/demo_request.hpp"
#include "protocol/solve.hpp"

namespace tarvolt::protocol {
namespace {

using core::Value;
using network::Dipole;
using network::DipoleIndex;
using network::Network;

// One <dipole> with two unconnected ports numbered from firstPort, and the given inner tags.
std::string dipoleXml(std::string_view inner, int firstPort) {
    return fmt::format("<dipole>{}<port><Id>{}</Id></port><port><Id>{}</Id></port></dipole>", inner, firstPort,
                       firstPort + 1);
}

std::unique_ptr<Network> build(std::string_view dipoles) {
    auto net = std::make_unique<Network>();
    create_network(*net, fmt::format("<dipoles>{}</dipoles>", dipoles));
    return net;
}

const Dipole& only(const Network& net) {
    EXPECT_EQ(net.size(), 1u);
    return net.networkComponents().front();
}

TEST(CreateNetwork, KindTextsMakeTheirElements) {
    struct Case {
        std::string_view inner;
        std::optional<std::string> type;
        double R;
        bool warned;
    };
    const double inf = network::INF;
    for (const Case& c : {
             Case{"<type>Resistor</type><R>5</R>", "Resistor", 5.0, false},
             Case{"<type>Amperemeter</type>", "Amperemeter", 0.0, false},
             Case{"<type>Amperemeter</type><R>2</R>", "Amperemeter", 2.0, false},
             Case{"<type>Voltmeter</type>", "Voltmeter", inf, false},
             Case{"<type>SlackBus</type>", "SlackBus", inf, false},
             Case{"<type>Dipole</type>", "Dipole", 0.0, false},
             // An unknown kind stays open, whatever its tags set.
             Case{"<type> resistor </type><R>5</R>", "resistor", inf, true},
             Case{"<R>5</R>", "", inf, true},
             Case{"<type/>", "", inf, true},
         }) {
        SCOPED_TRACE(c.inner);
        const auto net = build(dipoleXml(c.inner, 1));
        const Dipole& d = only(*net);
        EXPECT_EQ(d.type(), c.type);
        EXPECT_EQ(d.R(), c.R);
        if (c.warned) {
            ASSERT_EQ(net->warnings().size(), 1u);
            EXPECT_EQ(net->warnings()[0],
                      fmt::format("type de dipole inconnu \"{}\" : considéré comme un circuit ouvert", *c.type));
        } else {
            EXPECT_TRUE(net->warnings().empty());
        }
    }
}

TEST(CreateObject, EveryKindTextAndOnlyItMakesItsElement) {
    // The kind texts, then for each the texts a quick dispatch on length and leading bytes could confuse with
    // it: its first two bytes swapped, its last byte changed, its first byte with the top bit set (a byte no
    // kind has) and its letter case changed. Only the exact texts make their element; the others are open
    // resistors with a warning that names them.
    const std::vector<std::string> kinds{"ACcurrentSource", "ACvoltageSource", "DCvoltageSource", "DCcurrentSource",
                                         "Resistor",        "Inductor",        "Capacitor",       "Dipole",
                                         "Impedance",       "Admittance",      "Amperemeter",     "Voltmeter",
                                         "Switch",          "PVbus",           "PQbus",           "SlackBus"};
    for (const std::string& kind : kinds) {
        SCOPED_TRACE(kind);
        Network net;
        const DipoleIndex made = createObject(kind, net);
        EXPECT_TRUE(net.warnings().empty());
        if (kind != "Dipole") {
            EXPECT_EQ(net.dipole(made).type(), kind);
        }
        EXPECT_EQ(net.dipole(made).kind(), kind == "Dipole" ? network::ElementKind::Other : network::kindOfType(kind));

        std::vector<std::string> misses;
        std::string swapped = kind;
        std::swap(swapped[0], swapped[1]);
        misses.push_back(swapped);
        std::string last = kind;
        last.back() = static_cast<char>(last.back() + 1);
        misses.push_back(last);
        std::string high = kind;
        high[0] = static_cast<char>(static_cast<unsigned char>(high[0]) | 0x80U);
        misses.push_back(high);
        std::string lower = kind;
        for (char& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
        misses.push_back(lower);
        misses.push_back(kind + "s");
        misses.push_back(kind.substr(1));
        for (const std::string& miss : misses) {
            SCOPED_TRACE(miss);
            Network other;
            const DipoleIndex open = createObject(miss, other);
            EXPECT_EQ(other.dipole(open).R(), network::INF);
            ASSERT_EQ(other.warnings().size(), 1u);
            EXPECT_EQ(other.warnings()[0],
                      fmt::format("type de dipole inconnu \"{}\" : considéré comme un circuit ouvert", miss));
        }
    }
}

TEST(CreateNetwork, PropertiesGoToSettersAndOtherTagsToExtra) {
    const auto net =
        build(dipoleXml("<type>Impedance</type><Id>4.9</Id><name>Z1</name><R_X>[1.2, 3.5]</R_X>"
                        "<R></R><L>true</L><tapRatio>1.05</tapRatio><lineId>L1</lineId>"
                        "<state>OPEN</state><Z>3</Z><isBus>true</isBus><tapRatio>1.1</tapRatio>",
                        7));
    const Dipole& d = only(*net);
    EXPECT_EQ(d.Id(), 4);
    EXPECT_EQ(d.name(), Value("Z1"));
    EXPECT_EQ(d.R(), 1.2);  // an empty setting is left unwritten: the earlier value stays
    EXPECT_EQ(d.Xs(), 3.5);
    EXPECT_EQ(d.L(), 1.0);  // a boolean counts as a number
    std::vector<std::pair<std::string, Value>> extra(d.extra().begin(), d.extra().end());
    EXPECT_EQ(extra, (std::vector<std::pair<std::string, Value>>{{"tapRatio", Value(1.1)},
                                                                 {"lineId", Value("L1")},
                                                                 {"state", Value("OPEN")},
                                                                 {"Z", Value(3.0)},
                                                                 {"isBus", Value(true)}}));
}

TEST(CreateNetwork, TagsThatOnlyResembleAPropertyAreExtraSettings) {
    // Each near miss shares its length and first byte with a property tag (or a port tag), the most that a
    // quick dispatch could confuse; only the exact names reach the setters.
    const std::vector<std::string_view> nearMisses{"Ie", "Pgan", "phasa", "nome", "R_Y", "IdPortz", "portOuu",
                                                   "typo", "ownex", "Q", "Vx", "Cx"};
    std::string inner = "<type>Resistor</type>";
    for (const std::string_view tag : nearMisses) inner += fmt::format("<{0}>5</{0}>", tag);
    const auto net = build(
        fmt::format("<dipole>{}<port><Ie>5</Ie><sigh>3</sigh><ownerIx>4</ownerIx><IdConnectedPortz>[9]"
                    "</IdConnectedPortz></port><port><Id>2</Id></port></dipole>",
                    inner));
    const Dipole& d = only(*net);
    std::vector<std::pair<std::string, Value>> expected;
    for (const std::string_view tag : nearMisses) {
        SCOPED_TRACE(tag);
        EXPECT_FALSE(settable(tag));
        expected.emplace_back(std::string(tag), Value(5.0));
    }
    const std::vector<std::pair<std::string, Value>> extra(d.extra().begin(), d.extra().end());
    EXPECT_EQ(extra, expected);
    EXPECT_EQ(d.Id(), 0);
    EXPECT_EQ(d.R(), 0.0);
    EXPECT_EQ(d.portIn().Id(), 0);
    EXPECT_EQ(d.portIn().sign(), Value(std::int64_t{0}));
    EXPECT_TRUE(d.portIn().IdConnectedPorts().empty());
    for (const std::string_view tag : {"Id", "owner", "IdPorts", "name", "type", "portIn", "portOut", "f", "E", "J",
                                       "phase", "Pgen", "Qgen", "Pload", "Qload", "V", "R", "L", "C", "X", "R_X", "G",
                                       "B", "I", "U"}) {
        SCOPED_TRACE(tag);
        EXPECT_TRUE(settable(tag));
    }
    EXPECT_FALSE(settable(""));
    EXPECT_FALSE(settable("\u00e9"));
}

TEST(CreateNetwork, PortsTakeTheirOwnersFinalIdAndConnectBothWays) {
    // Port 2 names 3 and an unknown 99; port 3 names nobody. Two ports carry Id 5: the first one is found.
    const auto net = build(
        "<dipole><type>Resistor</type><Id>1</Id>"
        "<port><Id>1</Id><ownerId>77</ownerId><IdConnectedPorts>[5]</IdConnectedPorts></port>"
        "<port><Id>2</Id><IdConnectedPorts>[3, 99, 2]</IdConnectedPorts></port><Id>10</Id></dipole>"
        "<dipole><type>Resistor</type><Id>2</Id><port><Id>3</Id></port><port><Id>5</Id></port></dipole>"
        "<dipole><type>Resistor</type><Id>3</Id><port><Id>5</Id></port><port><Id>6</Id></port></dipole>");
    const Dipole& first = net->dipole(DipoleIndex{0});
    EXPECT_EQ(first.portIn().ownerId(), 10);
    EXPECT_EQ(first.portOut().ownerId(), 10);
    EXPECT_EQ(first.portIn().owner(), DipoleIndex{0});
    using network::portInIndex;
    using network::portOutIndex;
    EXPECT_TRUE(net->connections().areConnected(portOutIndex(DipoleIndex{0}), portInIndex(DipoleIndex{1})));
    EXPECT_TRUE(net->connections().areConnected(portInIndex(DipoleIndex{0}), portOutIndex(DipoleIndex{1})));
    EXPECT_FALSE(net->connections().areConnected(portInIndex(DipoleIndex{0}), portInIndex(DipoleIndex{2})));
}

TEST(CreateNetwork, PortIntegerTagsReadAlikeInEveryForm) {
    // Plain digits and the forms that need the general reading (blanks, a fraction, an exponent, a sign)
    // give the same integers; the owner identifier is the element's whatever the port says.
    struct Case {
        std::string_view id;
        std::string_view sign;
        std::int64_t expectedId;
        std::int64_t expectedSign;
    };
    for (const Case& c : {Case{"7", "-1", 7, -1}, Case{" 7\n", " 1 ", 7, 1}, Case{"7.9", "1e0", 7, 1},
                          Case{"+8", "-0", 8, 0}, Case{"\u00a09", "2.5", 9, 2},
                          Case{"123456789012345", "-123456789012345", 123456789012345, -123456789012345},
                          Case{"1234567890123456", "-1234567890123456", 1234567890123456, -1234567890123456}}) {
        SCOPED_TRACE(c.id);
        const auto net = build(fmt::format(
            "<dipole><type>Resistor</type><Id>4</Id><port><Id>{}</Id><ownerId>{}</ownerId><sign>{}</sign></port>"
            "<port><Id>20</Id></port></dipole>",
            c.id, c.id, c.sign));
        const network::Port& port = only(*net).portIn();
        EXPECT_EQ(port.Id(), c.expectedId);
        EXPECT_EQ(port.ownerId(), 4);
        EXPECT_EQ(port.sign(), Value(c.expectedSign));
    }
    for (const std::string_view tag : {"Id", "ownerId", "sign"}) {
        SCOPED_TRACE(tag);
        Network net;
        try {
            create_network(net, fmt::format("<dipoles><dipole><type>Resistor</type><port><{0}>5x</{0}></port>"
                                            "<port/></dipole></dipoles>",
                                            tag));
            ADD_FAILURE() << "accepted";
        } catch (const core::ValueError& e) {
            EXPECT_EQ(e.what(), fmt::format("nombre entier attendu dans <{}> du premier port du dipole None (Resistor0) : '5x'", tag));
        }
    }
}

TEST(CreateNetwork, PortsReplaceTheTerminalsTheSourceTagsMarked) {
    // A non-zero E marks the element's own terminals -1/+1 as it is read; the <port> children, read
    // afterwards, replace those terminals whole: a port without <sign> reads 0, one with it its own value.
    struct Case {
        std::string_view signIn;
        std::string_view signOut;
        std::int64_t expectedIn;
        std::int64_t expectedOut;
    };
    for (const Case& c : {Case{"", "", 0, 0}, Case{"<sign>1</sign>", "", 1, 0}, Case{"", "<sign>-1</sign>", 0, -1}}) {
        SCOPED_TRACE(std::string(c.signIn) + "|" + std::string(c.signOut));
        const auto net = build(fmt::format(
            "<dipole><type>DCvoltageSource</type><Id>3</Id><E>5</E><port><Id>8</Id>{}<IdConnectedPorts>[9]"
            "</IdConnectedPorts></port><port><Id>9</Id>{}</port></dipole>",
            c.signIn, c.signOut));
        const Dipole& d = only(*net);
        EXPECT_EQ(d.portIn().sign(), Value(c.expectedIn));
        EXPECT_EQ(d.portOut().sign(), Value(c.expectedOut));
        EXPECT_EQ(d.portIn().Id(), 8);
        EXPECT_EQ(d.portOut().ownerId(), 3);
        EXPECT_EQ(d.portOut().owner(), d.index());
        EXPECT_TRUE(d.portOut().IdConnectedPorts().empty());
        EXPECT_EQ(d.E(), 5.0);
    }
}

TEST(CreateNetwork, IdentifierListsReadAlikeInEveryForm) {
    // Plain lists of up to eight identifiers are read straight into the element; every other text takes the
    // general reading. Both must store what the general reading of the tag gives, item for item and kind for
    // kind, on both sides of the eight-item and two-item limits.
    const std::vector<std::string_view> texts{
        "[]",         "[5]",           "[5, 6]",          "[5,6,7]",     "[1, 2, 3, 4, 5, 6, 7, 8]",
        "[1,2,3,4,5,6,7,8,9]",         " [ -5 ,6 ] ",     "[+5, 1_000]", "[5\t6]",
        "[\u00a05]", "[[5]]",         "[999999999999999, 1000000000000000]", "",
        // The one- and two-identifier forms read in place, and texts just outside them.
        "[-5]", "[-0]", "[05]", "[ 5]", "[5 ]", "[,5]", "[5,]", "[+5]", "[5]]", "[[5]", "[]]",
        "[999999999999999]", "[1000000000000000]", "[-999999999999999]", "[5,6]", "[-5, -6]", "[5,  6]",
        "[5 ,6]", "[5, 6,]", "[5, 6 ]", "[5,,6]", "[5, 1000000000000000]", "[1000000000000000, 5]",
        "[999999999999999, -999999999999999]", "[5, +6]",
    };
    for (const std::string_view raw : texts) {
        const std::string text(raw);
        SCOPED_TRACE(text);
        Network net;
        create_network(net, fmt::format("<dipoles><dipole><type>Resistor</type><IdPorts>{0}</IdPorts>"
                                        "<port><IdConnectedPorts>{0}</IdConnectedPorts></port><port/></dipole>"
                                        "</dipoles>",
                                        text));
        for (const std::string_view tag : {"IdPorts", "IdConnectedPorts"}) {
            SCOPED_TRACE(tag);
            const network::IdentifierList& stored =
                tag == std::string_view("IdPorts") ? only(net).IdPorts() : only(net).portIn().IdConnectedPorts();
            const std::vector<Value> expected = network::sequenceItems(convert(tag, text), tag);
            ASSERT_EQ(stored.size(), expected.size());
            for (std::size_t k = 0; k < expected.size(); ++k) EXPECT_EQ(stored[k], expected[k]);
        }
    }
    // A fault in a list fails the request through either road, a port's one-identifier form included.
    struct Fault {
        std::string_view tag, text, message;
    };
    for (const Fault& fault : {Fault{"IdPorts", "[5, x]", "entier attendu dans <IdPorts> : 'x'"},
                               Fault{"IdPorts", "[1,2,3,4,5,6,7,8,x]", "entier attendu dans <IdPorts> : 'x'"},
                               Fault{"IdConnectedPorts", "[-]", "entier attendu dans <IdConnectedPorts> : '-'"},
                               Fault{"IdConnectedPorts", "[5x]", "entier attendu dans <IdConnectedPorts> : '5x'"},
                               Fault{"IdConnectedPorts", "[5.0]", "entier attendu dans <IdConnectedPorts> : '5.0'"},
                               Fault{"IdPorts", "[5, 6x]", "entier attendu dans <IdPorts> : '6x'"},
                               Fault{"IdPorts", "[5, -]", "entier attendu dans <IdPorts> : '-'"},
                               Fault{"IdPorts", "[12345678901234567890123, 5]",
                                     "entier attendu dans <IdPorts> : '12345678901234567890123'"},
                               // Without brackets no text names a port: each character would be an item.
                               Fault{"IdPorts", "7é", "réglage IdPorts du dipole None (Resistor0) : liste d'identifiants attendue, reçu '7é'"},
                               Fault{"IdPorts", "5", "réglage IdPorts du dipole None (Resistor0) : liste d'identifiants attendue, reçu '5'"},
                               Fault{"IdConnectedPorts", "3, 5",
                                     "réglage IdConnectedPorts du premier port du dipole None (Resistor0) : liste d'identifiants "
                                     "attendue, reçu '3, 5'"}}) {
        SCOPED_TRACE(fault.text);
        Network net;
        const std::string list = fmt::format("<{0}>{1}</{0}>", fault.tag, fault.text);
        const bool ofPort = fault.tag == std::string_view("IdConnectedPorts");
        try {
            create_network(net, fmt::format("<dipoles><dipole><type>Resistor</type>{}<port>{}</port><port/></dipole>"
                                            "</dipoles>",
                                            ofPort ? "" : list, ofPort ? list : ""));
            ADD_FAILURE() << "accepted";
        } catch (const core::ValueError& e) {
            EXPECT_EQ(std::string_view(e.what()), fault.message);
        }
    }
}

// Texts on both sides of the plain forms the builder reads itself (signs, blanks, decimal comma, special
// values, hexadecimal, overflow, underflow, the 24-byte limit, a non-ASCII digit, rounding past 2^53).
const std::vector<std::string_view> VALUE_TEXTS{
    "1",       "-0",    "1e5",  " 1.5 ",  "1,5",     "nan",     "inf",    "-inf", "0x10",   "1e400",
    "1e-400",  "",      "\u0661", "1.",   ".5",      "-",       "+1.5",   "00012", "true",  "False",
    "1.5\u00a0", "\t-2.25\n", "9007199254740993", "-0.7393532361371843", "0.1000000000000000055511151231257827",
    "123456789012345678901.2", "1234567890123456789012.3", "999999999999999", "1000000000000000", "5x",
};

TEST(CreateNetwork, ElementValuesReadAsTheGeneralReadingGivesThem) {
    // The builder reads plain texts itself; the element must hold, bit for bit, what the setter makes of the
    // general reading of the same text (convert), applied to an element built without the tag. A reading
    // that is no number, the empty text aside, is refused.
    struct RealTag {
        std::string_view tag;
        void (Dipole::*set)(const Value&);
        double (Dipole::*get)() const;
    };
    const RealTag tags[] = {
        {"R", &Dipole::setR, &Dipole::R},          {"L", &Dipole::setL, &Dipole::L},
        {"C", &Dipole::setC, &Dipole::C},          {"X", &Dipole::setX, &Dipole::Xs},
        {"E", &Dipole::setE, &Dipole::E},          {"phase", &Dipole::setPhase, &Dipole::phase},
        {"Pgen", &Dipole::setPgen, &Dipole::Pgen}, {"Qload", &Dipole::setQload, &Dipole::Qload},
        {"V", &Dipole::setV, &Dipole::V},          {"f", &Dipole::setF, &Dipole::f},
        {"G", &Dipole::setG, &Dipole::G},          {"B", &Dipole::setB, &Dipole::B},
    };
    const auto bits = [](double x) { return std::bit_cast<std::uint64_t>(x); };
    for (const std::string_view text : VALUE_TEXTS) {
        SCOPED_TRACE(std::string(text));
        for (const RealTag& t : tags) {
            SCOPED_TRACE(t.tag);
            const std::string inner = fmt::format("<type>Resistor</type><{0}>{1}</{0}>", t.tag, text);
            const Value converted = convert(t.tag, text);
            if (!converted.isNumber() && converted != Value("")) {
                try {
                    build(dipoleXml(inner, 1));
                    ADD_FAILURE() << "accepted";
                } catch (const core::ValueError& e) {
                    EXPECT_EQ(e.what(),
                              fmt::format("réglage {} du dipole None (Resistor0) : nombre attendu, reçu {}", t.tag,
                                          core::valueRepr(converted)));
                }
                continue;
            }
            // A NaN means nothing; an infinity only where it opens or shorts the element (R, L, C, X, G, B); a
            // source frequency is a frequency or 0, the network's own.
            if (converted.isNumber()) {
                const double x = *converted.real();
                const std::string_view tag = t.tag;
                const bool openable = tag == "R" || tag == "L" || tag == "C" || tag == "X" || tag == "G" || tag == "B";
                const core::Domain domain = tag == "f" ? core::Domain::NonNegative : core::Domain::Finite;
                if (std::isnan(x) || (!openable && !core::inDomain(x, domain))) {
                    try {
                        build(dipoleXml(inner, 1));
                        ADD_FAILURE() << "accepted";
                    } catch (const core::ValueError& e) {
                        EXPECT_EQ(e.what(), fmt::format("réglage {} du dipole None (Resistor0) : {}", tag,
                                                        *core::domainFault(x, domain)));
                    }
                    continue;
                }
            }
            const auto built = build(dipoleXml(inner, 1));
            auto expected = build(dipoleXml("<type>Resistor</type>", 1));
            Dipole& reference = expected->dipole(DipoleIndex{0});
            (reference.*t.set)(convert(t.tag, text));
            EXPECT_EQ(bits((only(*built).*t.get)()), bits((reference.*t.get)()));
            // E marks the ports' signs when it is not zero; the ports read afterwards replace them whole.
            EXPECT_EQ(only(*built).portIn().sign(), Value(std::int64_t{0}));
        }
        // The owner keeps the converted value whatever its kind (a NaN real compared by its bits).
        const auto owned = build(dipoleXml(fmt::format("<type>Resistor</type><owner>{}</owner>", text), 1));
        const Value converted = convert("owner", text);
        ASSERT_EQ(only(*owned).owner().kind(), converted.kind());
        if (converted.isReal()) {
            EXPECT_EQ(bits(only(*owned).owner().asReal()), bits(converted.asReal()));
        } else {
            EXPECT_EQ(only(*owned).owner(), converted);
        }
    }
}

TEST(CreateNetwork, NumberSettingsRefuseWhatIsNoNumber) {
    // A text or a list where a number is expected would leave the setting at its default without a word: a
    // resistance written with a decimal comma would be a short. An empty setting is one left unwritten.
    struct Case {
        std::string_view tag;
        std::string_view text;
        std::string_view message;  // empty when accepted
    };
    for (const Case& c : {
             Case{"R", "1,5", "réglage R du dipole None (Resistor0) : nombre attendu, reçu '1,5'"},
             Case{"R", "abc", "réglage R du dipole None (Resistor0) : nombre attendu, reçu 'abc'"},
             Case{"L", " [1, 2] ", "réglage L du dipole None (Resistor0) : nombre attendu, reçu '[1, 2]'"},
             Case{"C", "[]", "réglage C du dipole None (Resistor0) : nombre attendu, reçu '[]'"},
             Case{"E", "0x10", "réglage E du dipole None (Resistor0) : nombre attendu, reçu '0x10'"},
             Case{"J", "1 000", "réglage J du dipole None (Resistor0) : nombre attendu, reçu '1 000'"},
             Case{"Pload", "l'usine", "réglage Pload du dipole None (Resistor0) : nombre attendu, reçu \"l'usine\""},
             Case{"Qgen", "\u00e9", "réglage Qgen du dipole None (Resistor0) : nombre attendu, reçu '\u00e9'"},
             Case{"I", "x", "réglage I du dipole None (Resistor0) : nombre attendu, reçu 'x'"},
             Case{"f", "cinquante", "réglage f du dipole None (Resistor0) : nombre attendu, reçu 'cinquante'"},
             Case{"R", "", ""},
             Case{"R", "  ", ""},
             Case{"R", "true", ""},
             Case{"R", "1_000", ""},
             Case{"R", "nan", "réglage R du dipole None (Resistor0) : valeur non finie (nan)"},
             Case{"E", "inf", "réglage E du dipole None (Resistor0) : valeur non finie (inf)"},
             Case{"X", "-inf", ""},
         }) {
        SCOPED_TRACE(fmt::format("{} {}", c.tag, c.text));
        const std::string inner = fmt::format("<type>Resistor</type><{0}>{1}</{0}>", c.tag, c.text);
        try {
            build(dipoleXml(inner, 1));
            EXPECT_EQ(c.message, "") << "accepted";
        } catch (const core::ValueError& e) {
            EXPECT_EQ(e.what(), c.message);
        }
    }
    // Settings that take any value keep a text.
    const auto net = build(dipoleXml("<type>Resistor</type><owner>abc</owner><portIn>1,5</portIn><tap>1,5</tap>", 1));
    EXPECT_EQ(only(*net).owner(), Value("abc"));
    EXPECT_EQ(only(*net).extra().get("tap", Value()), Value("1,5"));
}

// What a build of one element leaves in R and Xs, by their bits, or the failure it ends in (type and text).
template <typename Build>
std::string seriesOutcome(Build build) {
    try {
        const Dipole& d = build();
        return fmt::format("{:016x} {:016x}", std::bit_cast<std::uint64_t>(d.R()), std::bit_cast<std::uint64_t>(d.Xs()));
    } catch (const std::exception& e) {
        return fmt::format("{}: {}", typeid(e).name(), e.what());
    }
}

TEST(CreateNetwork, SeriesPairsReadAsTheGeneralReadingGivesThem) {
    // R_X lists of plain reals are read by the builder itself; every text must leave what the setter makes
    // of convert's value: two items or more set R and Xs from the first two, fewer fail, and items or texts
    // of any other form (blanks, special values, nested brackets, a lone number, a text) go the general way.
    for (const std::string_view text : {
             "[1.5, -2.25]", "[1,2]", "[1 2]", "[ 1 ,, 2 ]", "[1, 2, 3]", "[1, 2, x]", "[1, 2, 3, 4, 5, 6, 7, 8]",
             "[1, 2, 3, 4, 5, 6, 7, 8, 9]", "[1]", "[]", "[ ]", "[x, 2]", "[1, nan]", "[inf, -inf]", "[1e400, 2]",
             "[0x10, 2]", "[1,5; 2]", "[1\t2]", "[1\u00a02]", "[\u0661, 2]", "[[1, 2]]", "[1, [2]]", "[1, 2]]",
             "[-0, -0.0]", "[9007199254740993, 0.1000000000000000055511151231257827]",
             "[123456789012345678901.2, 1234567890123456789012.3]", " [0.00219, 0.02085] ", "1,2", "12", "ab",
             "", "true", "[true, 1]", "[1e-3, 2E+1]", "[3.2479224376731305e-05,-1e0]", "[1e, 2]", "[1e+ 2]",
             "[1.5e-5x, 2]", "[1e5e, 2]", "[1.-2, 3]", "[1.,2.]", "[-, 2]", "[1e400, 1e-400]",
             "[1234567890123456789012.3, 12345678901234567890123.4]",
         }) {
        SCOPED_TRACE(std::string(text));
        std::unique_ptr<Network> reference;
        const std::string expected = seriesOutcome([&]() -> const Dipole& {
            reference = build(dipoleXml("<type>Impedance</type><R>4</R><X>5</X>", 1));
            const Value pair = convert("R_X", text);
            // Only a list of two items or more is a pair, and a NaN in it is no resistance or reactance; the
            // reader refuses everything else.
            if (!pair.isList() || pair.asList().size() < 2) {
                throw core::ValueError(fmt::format("réglage R_X du dipole None (Impedance0) : paire [résistance, réactance] "
                                                   "attendue, reçu {}",
                                                   core::textRepr(core::trimText(text))));
            }
            for (const Value& item : pair.asList()) {
                if (std::isnan(item.asReal())) {
                    throw core::ValueError("réglage R_X du dipole None (Impedance0) : valeur non finie (nan)");
                }
            }
            reference->dipole(DipoleIndex{0}).setR_X(pair);
            return only(*reference);
        });
        std::unique_ptr<Network> built;
        EXPECT_EQ(seriesOutcome([&]() -> const Dipole& {
                      built = build(dipoleXml(fmt::format("<type>Impedance</type><R>4</R><X>5</X><R_X>{}</R_X>", text), 1));
                      return only(*built);
                  }),
                  expected);
    }
    // The outcomes themselves, so that both roads cannot drift together.
    const auto pair = build(dipoleXml("<type>Impedance</type><R_X>[0.00219, 0.02085, 7]</R_X>", 1));
    EXPECT_EQ(only(*pair).R(), 0.00219);
    EXPECT_EQ(only(*pair).Xs(), 0.02085);
    try {
        build(dipoleXml("<type>Impedance</type><R_X>[1]</R_X>", 1));
        ADD_FAILURE() << "accepted";
    } catch (const core::ValueError& e) {
        EXPECT_STREQ(e.what(), "réglage R_X du dipole None (Impedance0) : paire [résistance, réactance] attendue, reçu '[1]'");
    }
    // The forms a client may mistake for a pair: the impedance would be read from their characters.
    for (const std::string_view text : {"1.2, 3.5", "(1.2, 3.5)", "1,2", "12", ""}) {
        SCOPED_TRACE(std::string(text));
        try {
            build(dipoleXml(fmt::format("<type>Impedance</type><R_X>{}</R_X>", text), 1));
            ADD_FAILURE() << "accepted";
        } catch (const core::ValueError& e) {
            EXPECT_EQ(e.what(), fmt::format("réglage R_X du dipole None (Impedance0) : paire [résistance, réactance] attendue, "
                                            "reçu '{}'",
                                            text));
        }
    }
    try {
        build(dipoleXml("<type>Impedance</type><R_X>[1, x]</R_X>", 1));
        ADD_FAILURE() << "accepted";
    } catch (const core::ValueError& e) {
        EXPECT_STREQ(e.what(), "nombre attendu dans <R_X> : 'x'");
    }
}

TEST(CreateNetwork, ElementIdentifiersReadOrFailAsTheGeneralReadingDoes) {
    // The element's Id, read itself for plain digits, must give convert's integer or its exact refusal.
    for (const std::string_view text : VALUE_TEXTS) {
        SCOPED_TRACE(std::string(text));
        std::string expectedFailure;
        std::int64_t expectedId = 0;
        try {
            auto reference = build(dipoleXml("<type>Resistor</type>", 1));
            reference->dipole(DipoleIndex{0}).setId(convert("Id", text, " du dipole n° 1"));
            expectedId = only(*reference).Id();
        } catch (const std::exception& e) {
            expectedFailure = fmt::format("{}: {}", typeid(e).name(), e.what());
        }
        try {
            const auto built = build(dipoleXml(fmt::format("<type>Resistor</type><Id>{}</Id>", text), 1));
            EXPECT_EQ(expectedFailure, "");
            EXPECT_EQ(only(*built).Id(), expectedId);
        } catch (const std::exception& e) {
            EXPECT_EQ(fmt::format("{}: {}", typeid(e).name(), e.what()), expectedFailure);
        }
    }
    // The refusals themselves, so that both roads cannot drift together.
    for (const auto& [text, message] : {std::pair<std::string_view, std::string_view>{"1,5", "nombre entier attendu dans <Id> du dipole n° 1 : '1,5'"},
                                        {"nan", "nombre entier attendu dans <Id> du dipole n° 1 : 'nan'"},
                                        {"", "nombre entier attendu dans <Id> du dipole n° 1 : ''"}}) {
        SCOPED_TRACE(std::string(text));
        try {
            build(dipoleXml(fmt::format("<type>Resistor</type><Id>{}</Id>", text), 1));
            ADD_FAILURE() << "accepted";
        } catch (const core::ValueError& e) {
            EXPECT_EQ(e.what(), message);
        }
    }
    try {
        build(dipoleXml("<type>Resistor</type><Id>inf</Id>", 1));
        ADD_FAILURE() << "accepted";
    } catch (const core::OverflowError& e) {
        EXPECT_STREQ(e.what(), "entier infini dans <Id> du dipole n° 1 : 'inf'");
    }
}

TEST(CreateNetwork, MalformedSectionsAreValueErrors) {
    struct Case {
        std::string_view text;
        std::string_view message;
    };
    for (const Case& c : {
             Case{"<solve>linearSystem</solve>", "section <dipoles> absente"},
             Case{"<dipoles><dipole><type>Resistor</type><name>R1</name><port><Id>1</Id></port></dipole></dipoles>",
                  "le dipole R1 doit avoir 2 ports (1 trouvés)"},
             Case{"<dipoles><dipole><type>Resistor</type><port/><port/><port/></dipole></dipoles>",
                  "le dipole None doit avoir 2 ports (3 trouvés)"},
             Case{"<dipoles><dipole><type>Dipole</type></dipole></dipoles>",
                  "le dipole  doit avoir 2 ports (0 trouvés)"},
             Case{"<dipoles><dipole><type>Resistor</type><port><Id>x</Id></port><port/></dipole></dipoles>",
                  "nombre entier attendu dans <Id> du premier port du dipole None (Resistor0) : 'x'"},
             Case{
                 "<dipoles><dipole><type>Resistor</type><port><rating>[1, x]</rating></port><port/></dipole></dipoles>",
                 "nombre attendu dans <rating> : 'x'"},
             // What a setter would take character by character, or could not take at all.
             Case{"<dipoles><dipole><type>Impedance</type><R_X>5</R_X><port/><port/></dipole></dipoles>",
                  "réglage R_X du dipole None (Impedance0) : paire [résistance, réactance] attendue, reçu '5'"},
             Case{"<dipoles><dipole><type>Impedance</type><R_X>[1]</R_X><port/><port/></dipole></dipoles>",
                  "réglage R_X du dipole None (Impedance0) : paire [résistance, réactance] attendue, reçu '[1]'"},
             Case{"<dipoles><dipole><type>Resistor</type><IdPorts>5</IdPorts><port/><port/></dipole></dipoles>",
                  "réglage IdPorts du dipole None (Resistor0) : liste d'identifiants attendue, reçu '5'"},
         }) {
        SCOPED_TRACE(c.text);
        Network net;
        try {
            create_network(net, c.text);
            ADD_FAILURE() << "accepted";
        } catch (const core::ValueError& e) {
            EXPECT_EQ(e.what(), c.message);
        }
    }
}

TEST(CreateNetwork, SwitchStateDecidesItsResistance) {
    struct Case {
        std::string_view state;  // the whole <state> element, or nothing
        bool open;
    };
    for (const Case& c :
         {Case{"<state>open</state>", true}, Case{"<state>OUVERT</state>", true}, Case{"<state>false</state>", true},
          Case{"<state>0</state>", true}, Case{"<state>0.0</state>", true}, Case{"<state>0e0</state>", true},
          Case{"<state>closed</state>", false}, Case{"<state>1</state>", false}, Case{"<state>true</state>", false},
          Case{"<state>off</state>", false}, Case{"<state>-0</state>", false}, Case{"<state></state>", false},
          Case{"", false}}) {
        SCOPED_TRACE(c.state);
        const auto net = build(dipoleXml(fmt::format("<type>Switch</type><R>7</R>{}", c.state), 1));
        EXPECT_EQ(only(*net).R(), c.open ? network::INF : network::SWITCH_R);
        EXPECT_EQ(only(*net).type(), std::optional<std::string>("Switch"));
    }
}

TEST(CreateNetwork, NeutralPortNamesNodeZero) {
    Network net;
    net.setNetworkNeutralPortId(1);
    create_network(net, DEMO_XML);
    ASSERT_EQ(net.size(), 6u);
    EXPECT_EQ(net.numNodes(), 4);
    for (const Dipole& d : net.networkComponents().first(3)) {
        SCOPED_TRACE(d.text());
        EXPECT_EQ(d.portIn().numNode(), 0);
        EXPECT_EQ(d.getBusIndex(), d.portOut().numNode());
    }
    // Ports 2, 7 and 11 meet at G1's bus.
    EXPECT_EQ(net.dipole(DipoleIndex{3}).portIn().numNode(), net.dipole(DipoleIndex{0}).portOut().numNode());
    EXPECT_EQ(net.dipole(DipoleIndex{5}).portIn().numNode(), net.dipole(DipoleIndex{0}).portOut().numNode());

    const std::vector<BusRow> rows = extractNetworkBusData(net);
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].type, "SlackBus");
    EXPECT_EQ(rows[1].type, "PVbus");
    EXPECT_EQ(rows[2].type, "PQbus");
    EXPECT_EQ(rows[1].Pgen, 300.0);
    EXPECT_EQ(rows[2].Qload, 200.0);
    EXPECT_TRUE(extractNetworkBusData(*build(dipoleXml("<type>Resistor</type>", 1))).empty());
}

TEST(SetNetworkFrequency, SourcesAndProblemTypeDecide) {
    const std::string ac50 = dipoleXml("<type>ACvoltageSource</type><Id>1</Id><E>1</E><f>50</f>", 1);
    const std::string ac60 = dipoleXml("<type>ACcurrentSource</type><Id>2</Id><J>1</J><f>60</f>", 3);
    const std::string acAt0 = dipoleXml("<type>ACvoltageSource</type><Id>3</Id><E>1</E>", 5);
    const std::string acIdle = dipoleXml("<type>ACvoltageSource</type><Id>4</Id><f>50</f>", 7);
    const std::string dc = dipoleXml("<type>DCvoltageSource</type><Id>5</Id><E>12</E>", 9);
    const std::string dcIdle = dipoleXml("<type>DCcurrentSource</type><Id>6</Id>", 11);
    const std::string mixed = "sources continues et alternatives dans le même réseau : non supporté (superposition)";
    struct Case {
        std::string name;
        std::string dipoles;
        std::string problem;
        Value gridFrequency;
        std::string refusal;
        Value f;
    };
    for (const Case& c : {
             Case{"two frequencies",
                  ac50 + ac60,
                  "linearSystem",
                  {},
                  "sources alternatives de fréquences différentes : [50.0, 60.0] Hz",
                  50.0},
             Case{"AC and DC", ac50 + dc, "linearSystem", {}, mixed, 50.0},
             Case{"idle AC and DC", acIdle + dc, "linearSystem", {}, mixed, 50.0},
             Case{"AC and idle DC", ac60 + dcIdle, "linearSystem", {}, "", 60.0},
             Case{"AC without frequency", acAt0, "linearSystem", Value(60.0), "", 60.0},
             Case{"AC without frequency, no header", acAt0, "linearSystem", {}, "", 50.0},
             Case{"DC only", dc, "linearSystem", Value(60.0), "", 0.0},
             Case{"no source", dipoleXml("<type>Resistor</type>", 1), "linearSystem", Value(60.0), "", 60.0},
             Case{"other problem", ac50 + ac60 + dc, "loadFlow", Value(60.0), "", 60.0},
         }) {
        SCOPED_TRACE(c.name);
        const auto net = build(c.dipoles);
        EXPECT_EQ(setNetworkFrequency(*net, c.problem, c.gridFrequency), c.refusal);
        if (c.refusal.empty()) {
            EXPECT_EQ(net->f(), c.f);
        }
    }
    // A frequency that is none is refused on every problem type, before any source is looked at.
    for (const std::string_view problem : {"linearSystem", "loadFlow"}) {
        SCOPED_TRACE(problem);
        const auto net = build(ac50);
        EXPECT_THROW((void)setNetworkFrequency(*net, problem, Value("soixante")), core::ValueError);
        EXPECT_THROW((void)setNetworkFrequency(*net, problem, Value(-60.0)), core::ValueError);
    }
}

}  // namespace
}  // namespace tarvolt::protocol
