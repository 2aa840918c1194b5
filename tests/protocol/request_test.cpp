#include "protocol/request.hpp"

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "core/errors.hpp"
#include "support/files.hpp"

namespace tarvolt::protocol {
namespace {

using core::Value;

std::vector<std::string> childTags(const XmlTree& tree, XmlIndex parent) {
    std::vector<std::string> tags;
    for (const XmlIndex c : tree.children(parent)) tags.emplace_back(tree.tag(c));
    return tags;
}

// The ASCII bytes an XML name holds past its first, those the plain reading takes.
bool isNameByte(int b) {
    return (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') || b == '_' || b == ':' ||
           b == '.' || b == '-';
}
// Those that may also open a name.
bool isNameStartByte(int b) { return isNameByte(b) && !(b >= '0' && b <= '9') && b != '.' && b != '-'; }

TEST(RequestParse, TopLevelElementsBecomeChildrenOfOneRoot) {
    const XmlTree tree = parse(
        " \n<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<solve>loadFlow</solve>"
        "<!-- a comment --><method>x</method>\n<dipoles><dipole><Id>3</Id></dipole></dipoles>\n");
    EXPECT_EQ(childTags(tree, XmlTree::root()), (std::vector<std::string>{"solve", "method", "dipoles"}));
    const auto dipoles = tree.child(XmlTree::root(), "dipoles");
    ASSERT_TRUE(dipoles);
    const auto dipole = tree.child(*dipoles, "dipole");
    ASSERT_TRUE(dipole);
    EXPECT_EQ(tree.text(*tree.child(*dipole, "Id")), "3");
    EXPECT_FALSE(tree.text(*dipoles).has_value());
}

TEST(RequestParse, TextIsTheDataBeforeTheFirstChild) {
    const XmlTree tree = parse("<a>x<!--c-->y&amp;&#233;<![CDATA[<z>]]><b>in</b>tail</a><c><![CDATA[q]]>x</c>");
    const XmlIndex a = *tree.child(XmlTree::root(), "a");
    EXPECT_EQ(tree.text(a), "xy&\u00e9<z>");
    EXPECT_EQ(tree.text(*tree.child(a, "b")), "in");
    EXPECT_EQ(tree.text(*tree.child(XmlTree::root(), "c")), "qx");
    // An empty comment is sound XML, at the top level as inside an element.
    const XmlTree empty = parse("<!----><d>x<!---->y</d>");
    EXPECT_EQ(empty.text(*empty.child(XmlTree::root(), "d")), "xy");
}

// The whole tree in one line: each element as <tag>, then [text] or - when it has none, its children, "/".
std::string treeText(const XmlTree& tree, XmlIndex element) {
    const auto text = tree.text(element);
    std::string out = "<" + std::string(tree.tag(element)) + ">" + (text ? "[" + std::string(*text) + "]" : "-");
    for (const XmlIndex c : tree.children(element)) out += treeText(tree, c);
    return out + "/";
}

// Requests in their plain form (tags without attributes, no references, no CDATA) and the same content
// written with what only the full XML reading handles (a processing instruction, a character reference, an
// attribute, a CDATA section): both forms must give the tree written out by hand.
TEST(RequestParse, PlainAndFullFormsGiveTheSameTree) {
    struct Case {
        std::string plain;
        std::string full;
        std::string tree;
    };
    for (const Case& c : {
             Case{"<a>x</a>", "<a>&#120;</a>", "<root>-<a>[x]//"},
             Case{"<a> x </a>", "<a> x <?p?></a>", "<root>-<a>[ x ]//"},
             // Pieces of data that are only blanks are no text; the others keep their blanks.
             Case{"<a>  <!--c--> y\t<!---->z</a>", "<a>  <?p?> y\t<![CDATA[z]]></a>", "<root>-<a>[ y\tz]//"},
             Case{"<a> \n\t</a><b></b><c/>", "<a> \n\t</a><b k='v'></b><c k='v'/>", "<root>-<a>-/<b>-/<c>-//"},
             // Data after the first child element is not part of the text, data before it is.
             Case{"<a>x<b>y</b>z<c/>w</a>", "<a>x<b>y</b>z<c/>w<?p?></a>", "<root>-<a>[x]<b>[y]/<c>-///"},
             Case{"<a><b/>z</a>", "<a><b/>&#122;</a>", "<root>-<a>-<b>-///"},
             // Character data at the top level is the root's text; names take ":", ".", "-" and digits.
             Case{"t<a:b>1</a:b>u<x.y-z2>]</x.y-z2>", "t<?p?><a:b>1</a:b>u<x.y-z2>]</x.y-z2>",
                  "<root>[t]<a:b>[1]/<x.y-z2>[]]//"},
             Case{"<d><e><f>deep</f></e></d><g>\xc3\xa9></g>", "<d><e><f>deep</f></e></d><g>&#233;&gt;</g>",
                  "<root>-<d>-<e>-<f>[deep]///<g>[\xc3\xa9>]//"},
         }) {
        SCOPED_TRACE(c.plain);
        EXPECT_EQ(treeText(parse(c.plain), XmlTree::root()), c.tree);
        EXPECT_EQ(treeText(parse(c.full), XmlTree::root()), c.tree);
    }
}

// White space of any kind between attributes, and "<"-free quoted values holding ">" or references, are
// sound XML: the tag checks let them through.
TEST(RequestParse, AttributesWithWhiteSpaceAndQuotedMarkupAreAccepted) {
    const XmlTree tree = parse("<a\tb='x>y'\r\n c=\"&amp;&#65;\" >t</a><d e=\"'\"/>");
    EXPECT_EQ(tree.text(*tree.child(XmlTree::root(), "a")), "t");
    EXPECT_TRUE(tree.child(XmlTree::root(), "d").has_value());
    // Names that only share a part are distinct; the same name in two tags is no repetition; the characters
    // next to U+FFFE and U+FFFF in UTF-8 are sound.
    const XmlTree distinct = parse("<a b='1' bb='2' x:b='3' b.='4'/><a b='5'>\xef\xbf\xbd\xef\xbe\xbf\xef\xbf\xbc</a>");
    EXPECT_EQ(childTags(distinct, XmlTree::root()), (std::vector<std::string>{"a", "a"}));
    std::optional<std::string_view> lastText;
    for (const XmlIndex c : distinct.children(XmlTree::root())) lastText = distinct.text(c);
    EXPECT_EQ(lastText, "\xef\xbf\xbd\xef\xbe\xbf\xef\xbf\xbc");
}

// The first difference between two trees, node by node in document order (tag, text, attributes, number of
// children); empty when there is none.
std::string treeDifference(const XmlTree& a, const XmlTree& b) {
    if (a.size() != b.size()) return "node count " + std::to_string(a.size()) + " against " + std::to_string(b.size());
    std::vector<std::pair<XmlIndex, XmlIndex>> pending{{XmlTree::root(), XmlTree::root()}};
    while (!pending.empty()) {
        const auto [x, y] = pending.back();
        pending.pop_back();
        const std::string where = "<" + std::string(a.tag(x)) + ">: ";
        if (a.tag(x) != b.tag(y)) return where + "tag <" + std::string(b.tag(y)) + ">";
        if (a.text(x) != b.text(y)) return where + "text";
        if (a.attributeCount(x) != b.attributeCount(y)) return where + "attribute count";
        for (std::size_t k = 0; k < a.attributeCount(x); ++k) {
            if (a.attribute(x, k).name != b.attribute(y, k).name || a.attribute(x, k).value != b.attribute(y, k).value) {
                return where + "attribute " + std::to_string(k);
            }
        }
        std::vector<XmlIndex> cx;
        std::vector<XmlIndex> cy;
        for (const XmlIndex c : a.children(x)) cx.push_back(c);
        for (const XmlIndex c : b.children(y)) cy.push_back(c);
        if (cx.size() != cy.size()) return where + "child count";
        for (std::size_t k = cx.size(); k-- > 0;) pending.emplace_back(cx[k], cy[k]);
    }
    return "";
}

// What a reading gives: its tree, or the text of its refusal.
struct Reading {
    std::optional<XmlTree> tree;
    std::string refusal;
};

template <typename Read>
Reading readingOf(Read read, std::string_view text) {
    try {
        return {read(text), ""};
    } catch (const core::ValueError& e) {
        return {std::nullopt, e.what()};
    }
}

// parse must answer every text as the full XML reading does: the same tree, or the same refusal.
void expectAsFullReading(std::string_view text) {
    const Reading parsed = readingOf([](std::string_view t) { return parse(t); }, text);
    const Reading full = readingOf([](std::string_view t) { return readFullForm(t); }, text);
    ASSERT_EQ(parsed.refusal, full.refusal);
    ASSERT_EQ(parsed.tree.has_value(), full.tree.has_value());
    if (parsed.tree) {
        EXPECT_EQ(treeDifference(*parsed.tree, *full.tree), "");
    }
}

// Sound requests on both sides of the switch between the two readings: the plain reading takes exactly
// those marked plain, and for those its tree is the full reading's, node by node. Names and texts around 16
// and 32 bytes cross the block steps of the plain reading's scans.
TEST(RequestParse, PlainReadingGivesTheFullReadingsTree) {
    const std::string name15(15, 'n');
    const std::string name16 = "IdConnectedPorts";
    const std::string name17 = name16 + "x";
    const std::string name31(31, 'm');
    const std::string name32 = name16 + name16;
    const std::string text16(16, '7');
    const std::string text33 = "0123456789 abcdef\t0123456789\nabc.";
    const auto element = [](const std::string& name, const std::string& text) {
        return "<" + name + ">" + text + "</" + name + ">";
    };
    std::string deep;
    for (int k = 0; k < 40; ++k) deep += "<d" + std::to_string(k) + ">";
    deep += "x";
    for (int k = 40; k-- > 0;) deep += "</d" + std::to_string(k) + ">";
    struct Case {
        std::string text;
        bool plain;
    };
    for (const Case& c : {
             Case{"<a>x</a>", true},
             Case{"<a/><b></b><c> \n\t</c>", true},
             Case{"t<a:b>1</a:b>u<x.y-z2>]</x.y-z2><_9>]]</_9><q>] ]></q>", true},
             // A ">" in data is sound but for the end of a "]]>", which a comment in between breaks up.
             Case{"]>t<a>x>y]>]]</a><b>[]]<!---->></b><c>>]]</c>", true},
             Case{"<a>x<!--c-->y<!---->z</a><!-- top -->", true},
             // Pieces of the root's text apart from each other and from its start, and the same inside elements.
             Case{"<!-- c -->t<!---->u<a>v<!---->w<b/>x</a>", true},
             Case{"<a>x<b>y</b>z<c/>w</a>", true},
             Case{"<g>\xc3\xa9></g><h>\xe2\x82\xac \xf0\x9f\x98\x80</h>", true},
             Case{element(name15, text16) + element(name16, text33) + element(name17, "") + element(name31, "1") +
                      element(name32, text33 + text33),
                  true},
             Case{"<dipoles>\n<dipole><Id>1</Id><IdPorts>[2, 3]</IdPorts></dipole>\n</dipoles>\n", true},
             Case{deep, true},
             // What only the full reading takes.
             Case{"<a b='1'>x</a>", false},
             Case{"<a >x</a><b/>", false},
             Case{"<a>x</a >", false},
             Case{"<a><![CDATA[<z>]]>y</a>", false},
             Case{"<a>&amp;&#233;&#x20AC;</a>", false},
             Case{"<a>x\r\ny</a>", false},
             Case{"<a><?p?>x</a>", false},
             Case{"<\xc3\xa9>1</\xc3\xa9>", false},
             Case{"<a>\xef\xbf\xbd</a>", false},
             Case{"<a>1</a><b\t/>", false},
         }) {
        SCOPED_TRACE(c.text);
        const std::optional<XmlTree> plain = readPlainForm(c.text);
        EXPECT_EQ(plain.has_value(), c.plain);
        const XmlTree full = readFullForm(c.text);
        if (plain) {
            EXPECT_EQ(treeDifference(*plain, full), "");
        }
        EXPECT_EQ(treeDifference(parse(c.text), full), "");
    }
    // A whole published case is in the plain form.
    const std::string ieee14 = testing::readFile(std::string(TARVOLT_TEST_DATA) + "/ieee14-loadflow.xml");
    const std::optional<XmlTree> plain = readPlainForm(ieee14);
    ASSERT_TRUE(plain.has_value());
    EXPECT_GT(plain->size(), 500U);
    EXPECT_EQ(treeDifference(*plain, readFullForm(ieee14)), "");
}

// A start tag and the text after it are read from one block when both fit in it: names and texts of every
// length across one and two blocks, with a ">" or blanks in the text, an end tag one byte off, and the text
// ending at once after the element or going on, all read as the full reading reads them.
TEST(RequestParse, PlainReadingAtEveryNameAndTextLength) {
    for (std::size_t n = 1; n <= 34; ++n) {
        for (std::size_t t = 0; t <= 34; ++t) {
            std::string name(n, 'n');
            if (n > 1) name.back() = static_cast<char>('0' + n % 10);
            std::string text(t, '7');
            const std::string element = "<" + name + ">" + text + "</" + name + ">";
            const std::string padding(40, ' ');
            std::string withMark = text;
            withMark.insert(t / 2, ">");
            std::string withBlanks = text;
            withBlanks.insert(t / 3, "\t \n");
            std::string wrongEnd = element;
            wrongEnd[wrongEnd.size() - 2] = 'x';
            for (const std::string& request : {element, element + padding + element, "<a>" + element + "</a>",
                                               "<" + name + ">" + withMark + "</" + name + ">" + padding,
                                               "<" + name + ">" + withBlanks + "</" + name + ">" + padding,
                                               "<" + name + "/>" + element, wrongEnd + padding}) {
                SCOPED_TRACE(request);
                const bool plain = request != wrongEnd + padding;
                EXPECT_EQ(readPlainForm(request).has_value(), plain);
                expectAsFullReading(request);
            }
        }
    }
}

// Every byte inside a name and at its start, in a name as short as most and in one past a block: the plain
// reading takes exactly the ASCII name characters, and parse reads each as the full reading does.
TEST(RequestParse, EveryByteInATagName) {
    for (int b = 0; b < 256; ++b) {
        SCOPED_TRACE(b);
        const char c = static_cast<char>(b);
        for (const std::string& name : {std::string("a") + c + "b", std::string(18, 'n') + c}) {
            const std::string request = "<" + name + ">1</" + name + "><x>2</x>";
            // A ">" ends the tag there, and what follows is text: plain still.
            EXPECT_EQ(readPlainForm(request).has_value(), isNameByte(b) || c == '>');
            expectAsFullReading(request);
        }
        const std::string leading = std::string("<") + c + "a>1</" + c + "a>";
        const bool nameStart = isNameStartByte(b);
        EXPECT_EQ(readPlainForm(leading).has_value(), nameStart);
        expectAsFullReading(leading);
    }
}

// A name read twice, then one of the same length and first byte with any byte in place of one of its own,
// then the first again, all read as the full reading reads them; the plain reading takes the changed one
// exactly when its byte is a name character. Names of one block and of two, up to the longest that two hold
// with the ">".
TEST(RequestParse, ANameSeenBeforeWithOneByteChanged) {
    for (const std::string name : {"a", "Id", "ownerId", "abcdefghijklmno", "IdConnectedPorts",
                                   "abcdefghijklmnopqrstuvwxyz_0123"}) {
        for (std::size_t at = 0; at < name.size(); ++at) {
            for (int b = 0; b < 256; ++b) {
                std::string changed = name;
                changed[at] = static_cast<char>(b);
                const std::string request = "<" + name + ">1</" + name + "><" + name + ">2</" + name + "><" + changed +
                                            ">3</" + changed + "><" + name + ">4</" + name + ">";
                SCOPED_TRACE(request);
                const bool plain = at == 0 ? isNameStartByte(b)
                                           : isNameByte(b) || (b == '>' && at + 1 == name.size());
                if (b != '>') {
                    EXPECT_EQ(readPlainForm(request).has_value(), plain);
                }
                expectAsFullReading(request);
            }
        }
    }
}

// A request in the plain form broken at every position, by cutting it there, by a byte put in there or by
// a byte put in place of the one there: whichever reading takes each text, parse answers as the full
// reading does, with the same tree or the same refusal.
TEST(RequestParse, EveryBrokenFormReadsAsTheFullReadingDoes) {
    const std::string request =
        "<h>1.5</h>\n<dipoles><dipole><type>PQbus</type><IdConnectedPorts>[20480, 20481]</IdConnectedPorts>"
        "<e/><!-- n --><name>\xc3\xa9t\xc3\xa9 2026 \xe2\x80\x94 poste [4]]x</name></dipole></dipoles>";
    ASSERT_TRUE(readPlainForm(request).has_value());
    const std::string bytes = std::string("<>/&]!-?='\" \t\n\r[Ax") + '\x01' + '\x80' + '\xef' + '\xbf' + '\0';
    for (std::size_t at = 0; at <= request.size(); ++at) {
        SCOPED_TRACE(at);
        expectAsFullReading(std::string_view(request).substr(0, at));
        for (const char b : bytes) {
            SCOPED_TRACE(static_cast<int>(static_cast<unsigned char>(b)));
            std::string inserted = request;
            inserted.insert(at, 1, b);
            expectAsFullReading(inserted);
            if (at < request.size()) {
                std::string replaced = request;
                replaced[at] = b;
                expectAsFullReading(replaced);
            }
        }
    }
}

TEST(RequestParse, RefusesWhatXmlRefuses) {
    struct Case {
        std::string_view text;
        std::string_view message;
    };
    for (const Case& c : {
             Case{"<a>x</b>", "XML mal formé : balises ouvrante et fermante différentes (ligne 1, colonne 7)"},
             Case{"<a>&foo;</a>", "XML mal formé : entité non définie « &foo; » (ligne 1, colonne 4)"},
             Case{"<a>R & X</a>", "XML mal formé : « & » isolé (ligne 1, colonne 6)"},
             Case{"<a>&#0;</a>", "XML mal formé : référence de caractère invalide (ligne 1, colonne 4)"},
             Case{"<a>&#x110000;</a>", "XML mal formé : référence de caractère invalide (ligne 1, colonne 4)"},
             Case{"<a>1</a>\n<?xml version=\"1.0\"?>",
                  "XML mal formé : déclaration XML ailleurs qu'au début du texte (ligne 2, colonne 1)"},
             Case{"<a/><!DOCTYPE a [<!ENTITY e \"x\">]><a>&e;</a>",
                  "XML mal formé : déclaration de type de document interdite (ligne 1, colonne 5)"},
             Case{"<!DOCTYPE a><a>1</a>",
                  "XML mal formé : déclaration de type de document interdite (ligne 1, colonne 1)"},
             Case{"<a>\x01</a>", "XML mal formé : caractère de contrôle interdit (code 1) (ligne 1, colonne 4)"},
             Case{"<a>x < y</a>", "XML mal formé : balise illisible (ligne 1, colonne 7)"},
             Case{"<a>x]]>y</a>", "XML mal formé : « ]]> » hors d'une section CDATA (ligne 1, colonne 5)"},
             Case{"]]><a/>", "XML mal formé : « ]]> » hors d'une section CDATA (ligne 1, colonne 1)"},
             Case{"<a><!-- x -- y --></a>", "XML mal formé : commentaire mal formé (ligne 1, colonne 4)"},
             Case{"<a><!-- x ---></a>", "XML mal formé : commentaire mal formé (ligne 1, colonne 4)"},
             Case{std::string_view("<a><!-- \0 --></a>", 17), "XML mal formé : commentaire mal formé (ligne 1, colonne 9)"},
             Case{"<a b=\"1 < 2\">x</a>", "XML mal formé : « < » dans une valeur d'attribut (ligne 1, colonne 9)"},
             Case{"<a b='&c;'>x</a>", "XML mal formé : entité non définie « &c; » (ligne 1, colonne 7)"},
             Case{"<a\x02>x</a>", "XML mal formé : caractère de contrôle interdit (code 2) (ligne 1, colonne 3)"},
             Case{"<a b='1'\x1f>x</a>",
                  "XML mal formé : caractère de contrôle interdit (code 31) (ligne 1, colonne 9)"},
             Case{"<a b='x\x03'>y</a>",
                  "XML mal formé : caractère de contrôle interdit (code 3) (ligne 1, colonne 8)"},
             Case{"<?xml version=\"1.0\"", "déclaration XML sans fin « ?> »"},
             // Each attribute name may occur once in a tag, whatever the quotes and the blanks around "=".
             Case{"<a b=\"1\" b='2'/>", "XML mal formé : attribut « b » répété (ligne 1, colonne 10)"},
             Case{"<a b='1' c='2'\n b = \"3\">x</a>", "XML mal formé : attribut « b » répété (ligne 2, colonne 2)"},
             // U+FFFE and U+FFFF are not XML characters, in text, in a name or in an attribute value.
             Case{"<a>x\xef\xbf\xbe</a>", "XML mal formé : caractère interdit (U+FFFE) (ligne 1, colonne 5)"},
             Case{"<a\xef\xbf\xbf/>", "XML mal formé : caractère interdit (U+FFFF) (ligne 1, colonne 3)"},
             Case{"<a b='\xef\xbf\xbf'/>", "XML mal formé : caractère interdit (U+FFFF) (ligne 1, colonne 7)"},
         }) {
        SCOPED_TRACE(c.text);
        try {
            (void)parse(c.text);
            ADD_FAILURE() << "accepted";
        } catch (const core::ValueError& e) {
            EXPECT_EQ(e.what(), c.message);
        }
    }
}

TEST(RequestParse, DeepNestingDoesNotExhaustTheStack) {
    constexpr int depth = 200000;
    std::string text;
    for (int i = 0; i < depth; ++i) text += "<a>";
    for (int i = 0; i < depth; ++i) text += "</a>";
    const XmlTree tree = parse(text);
    EXPECT_EQ(tree.size(), static_cast<std::size_t>(depth) + 1);
}

TEST(RequestHeader, FirstDirectChildOrDefault) {
    const XmlTree tree = parse(
        "<solve>  </solve><method>gaussSeidel</method><method>newton</method>"
        "<grid-voltage>20000</grid-voltage><dipoles><grid-frequency>60</grid-frequency></dipoles>");
    EXPECT_EQ(headerValue(tree, "solve", "linearSystem"), Value("linearSystem"));
    EXPECT_EQ(headerValue(tree, "method", ""), Value("gaussSeidel"));
    EXPECT_EQ(headerValue(tree, "grid-voltage"), Value(20000.0));
    EXPECT_EQ(headerValue(tree, "grid-frequency"), Value());  // inside <dipoles>: not a header
    EXPECT_EQ(headerValue(tree, "absent", 7), Value(7));
}

TEST(RequestConvert, EveryRule) {
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        std::string_view tag;
        std::optional<std::string_view> text;
        Value expected;
    };
    for (const Case& c : {
             Case{"name", "  12 ", Value("12")},
             Case{"type", "true", Value("true")},
             Case{"name", std::nullopt, Value("")},
             Case{"Id", "12", Value(12)},
             Case{"Id", "3.7", Value(3)},
             Case{"ownerId", "-2.5", Value(-2)},
             Case{"sign", "1e3", Value(1000)},
             Case{"numNode", "1_000", Value(1000)},
             Case{"Id", " -007 ", Value(-7)},
             Case{"Id", "+5", Value(5)},
             Case{"Id", "-0", Value(0)},
             Case{"Id", "999999999999999", Value(std::int64_t{999999999999999})},
             // Digits alone are read exactly while they fit in 64 bits: through the nearest double, the
             // identifiers 12345678901234567 and 12345678901234568 would be one.
             Case{"Id", "12345678901234567", Value(std::int64_t{12345678901234567})},
             Case{"Id", "9223372036854775807", Value(std::int64_t{9223372036854775807})},
             Case{"Id", "-9223372036854775808", Value(std::numeric_limits<std::int64_t>::min())},
             Case{"Id", "12345678901234567.0", Value(std::int64_t{12345678901234568})},
             Case{"R", "12", Value(12.0)},
             Case{"R", "1.", Value(1.0)},
             Case{"R", ".5", Value(0.5)},
             Case{"R", "007", Value(7.0)},
             Case{"R", "1_000", Value(1000.0)},
             Case{"R", "-1E-3", Value(-0.001)},
             Case{"R", "inf", Value(inf)},
             Case{"R", "-Infinity", Value(-inf)},
             Case{"R", "1e400", Value(inf)},
             Case{"R", "1,5", Value("1,5")},
             Case{"R", "0x10", Value("0x10")},
             Case{"R", "1__0", Value("1__0")},
             Case{"state", "OPEN", Value("OPEN")},
             Case{"state", "False", Value(false)},
             Case{"state", "TRUE", Value(true)},
             Case{"state", std::nullopt, Value("")},
             Case{"state", "   ", Value("")},
             Case{"IdConnectedPorts", "[3, 5]", Value(Value::List{Value(3), Value(5)})},
             Case{"IdConnectedPorts", "[3,,5 ,]", Value(Value::List{Value(3), Value(5)})},
             Case{"IdPorts", "[]", Value(Value::List{})},
             Case{"IdPorts", "[1_0, -2]", Value(Value::List{Value(10), Value(-2)})},
             Case{"R_X", "[1.2, 3.5]", Value(Value::List{Value(1.2), Value(3.5)})},
             Case{"R_X", "[[1, 2]]", Value(Value::List{Value(1.0), Value(2.0)})},
             // Items part at white space of any kind, as values are trimmed: a no-break space, a narrow one.
             Case{"R_X", "[1.2\u00a03.5]", Value(Value::List{Value(1.2), Value(3.5)})},
             Case{"IdConnectedPorts", "[3,\u202f5\u3000]", Value(Value::List{Value(3), Value(5)})},
             Case{"lineId", "L1", Value("L1")},
         }) {
        SCOPED_TRACE(std::string(c.tag) + "=" + std::string(c.text.value_or("<none>")));
        EXPECT_EQ(convert(c.tag, c.text), c.expected);
    }
    const Value nan = convert("R", "nan");
    EXPECT_TRUE(nan.isReal() && std::isnan(nan.asReal()));
}

TEST(RequestConvert, RefusalsAndTheirKinds) {
    struct Case {
        std::string_view tag;
        std::string_view text;
        std::string_view message;
    };
    for (const Case& c : {
             Case{"Id", "", "nombre entier attendu dans <Id> : ''"},
             Case{"Id", "abc", "nombre entier attendu dans <Id> : 'abc'"},
             Case{"Id", "true", "nombre entier attendu dans <Id> : 'true'"},
             Case{"Id", "nan", "nombre entier attendu dans <Id> : 'nan'"},
             Case{"Id", "1e300", "entier hors limites dans <Id> : '1e300'"},
             Case{"Id", "9223372036854775808", "entier hors limites dans <Id> : '9223372036854775808'"},
             Case{"IdPorts", "[1, 2.0]", "entier attendu dans <IdPorts> : '2.0'"},
             Case{"R_X", "[1, [2, 3]]", "nombre attendu dans <R_X> : '[2'"},
             Case{"R_X", "[1, x]", "nombre attendu dans <R_X> : 'x'"},
             Case{"R_X", "[\u00e91]", "nombre attendu dans <R_X> : '\u00e91'"},
         }) {
        SCOPED_TRACE(std::string(c.tag) + "=" + std::string(c.text));
        try {
            (void)convert(c.tag, c.text);
            ADD_FAILURE() << "accepted";
        } catch (const core::ValueError& e) {
            EXPECT_EQ(e.what(), c.message);
        }
    }
    for (const std::string_view text : {"inf", "-1e400"}) {
        SCOPED_TRACE(text);
        EXPECT_THROW((void)convert("Id", text), core::OverflowError);
    }
}

TEST(RequestNeutralPort, ValuesAndRefusals) {
    struct Case {
        std::string_view text;
        std::optional<std::int64_t> expected;
    };
    for (const Case& c :
         {Case{"<neutral-port-Id>1</neutral-port-Id>", 1}, Case{"<neutral-port-Id>1.9</neutral-port-Id>", 1},
          Case{"<neutral-port-Id>true</neutral-port-Id>", 1}, Case{"<neutral-port-Id> </neutral-port-Id>", {}},
          Case{"<dipoles/>", {}}}) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(extractNetworkNeutralPortId(c.text), c.expected);
    }
    EXPECT_THROW((void)extractNetworkNeutralPortId("<neutral-port-Id>abc</neutral-port-Id>"), core::ValueError);
    EXPECT_THROW((void)extractNetworkNeutralPortId("<neutral-port-Id>nan</neutral-port-Id>"), core::ValueError);
    EXPECT_THROW((void)extractNetworkNeutralPortId("<neutral-port-Id>inf</neutral-port-Id>"), core::OverflowError);
    try {
        (void)extractNetworkNeutralPortId("<neutral-port-Id>[1]</neutral-port-Id>");
        ADD_FAILURE() << "accepted";
    } catch (const core::ValueError&) {
        ADD_FAILURE() << "a list is not a malformed value but a failure of the reader";
    } catch (const core::ServerError&) {
    }
}

}  // namespace
}  // namespace tarvolt::protocol
