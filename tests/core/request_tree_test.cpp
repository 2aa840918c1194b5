#include "core/request_tree.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <memory>
#include <random>
#include <string>

#include "core/errors.hpp"
#include "core/number_text.hpp"

namespace tarvolt::core {
namespace {

using Builder = XmlTree::Builder;

// root ─ a (text "x", attributes p="1" q="two") ─ b ; a ─ c (attribute r="") ; the pieces of a's text arrive apart.
XmlTree sample() {
    XmlTree tree;
    const auto root = Builder::addNode(tree, "root");
    const auto a = Builder::addNode(tree, "a");
    Builder::addAttribute(tree, a, "p", "1");
    Builder::addAttribute(tree, a, "q", "two");
    Builder::link(tree, root, XmlTree::noNode, a);
    const auto c = Builder::addNode(tree, "c");
    Builder::addAttribute(tree, c, "r", "");
    Builder::link(tree, a, XmlTree::noNode, c);
    Builder::appendText(tree, a, " x");
    Builder::appendText(tree, a, "y ");
    const auto b = Builder::addNode(tree, "b");
    Builder::link(tree, root, a, b);
    return tree;
}

TEST(XmlTree, ChildrenTextsAndAttributesInDocumentOrder) {
    const XmlTree tree = sample();
    std::vector<std::string_view> tags;
    for (const XmlIndex c : tree.children(XmlTree::root())) tags.push_back(tree.tag(c));
    EXPECT_EQ(tags, (std::vector<std::string_view>{"a", "b"}));
    const XmlIndex a = *tree.child(XmlTree::root(), "a");
    EXPECT_EQ(tree.text(a), " xy ");
    EXPECT_FALSE(tree.text(*tree.child(XmlTree::root(), "b")).has_value());
    ASSERT_EQ(tree.attributeCount(a), 2U);
    EXPECT_EQ(tree.attribute(a, 0).name, "p");
    EXPECT_EQ(tree.attribute(a, 1).value, "two");
    EXPECT_EQ(tree.attribute(a, "q"), "two");
    const XmlIndex c = *tree.child(a, "c");
    EXPECT_EQ(tree.attribute(c, "r"), "");
    EXPECT_EQ(tree.attributeCount(*tree.child(XmlTree::root(), "b")), 0U);
    EXPECT_FALSE(tree.child(XmlTree::root(), "c").has_value());  // only direct children
}

// Names and texts of every length across the sizes the pool copies differently (under 4, 4 to 7, 8 to 32,
// longer), with a reserve too small for them so that the pool grows in the middle, and a copy of the tree
// that must read the same once the original is gone.
TEST(XmlTree, PiecesOfEveryLengthSurviveGrowthAndCopy) {
    std::string letters;
    for (int k = 0; k < 40; ++k) letters += static_cast<char>('a' + k % 26);
    std::unique_ptr<XmlTree> original = std::make_unique<XmlTree>();
    Builder::reserve(*original, 50, 4);
    const auto root = Builder::addNode(*original, "root");
    std::int32_t previous = XmlTree::noNode;
    for (std::size_t n = 0; n <= letters.size(); ++n) {
        const auto node = Builder::addNode(*original, std::string_view(letters).substr(n % 7, n));
        Builder::appendText(*original, node, std::string_view(letters).substr(0, n));
        Builder::appendText(*original, node, std::string_view(letters).substr(3, n / 2));
        Builder::link(*original, root, previous, node);
        previous = node;
    }
    const auto check = [&letters](const XmlTree& tree) {
        std::size_t n = 0;
        for (const XmlIndex c : tree.children(XmlTree::root())) {
            SCOPED_TRACE(n);
            EXPECT_EQ(tree.tag(c), std::string_view(letters).substr(n % 7, n));
            EXPECT_EQ(tree.text(c), std::string(letters.substr(0, n)) + letters.substr(3, n / 2));
            ++n;
        }
        EXPECT_EQ(n, letters.size() + 1);
    };
    check(*original);
    const XmlTree copy = *original;
    original.reset();
    check(copy);
}

// A reader reserves for the most a text could hold, well past a large block, and gives the rest back once
// done: the tree reads the same after the fit, and grows again from there when a node is added later.
TEST(XmlTree, FitToContentKeepsTheTreeAndItsGrowth) {
    XmlTree tree;
    Builder::reserve(tree, std::size_t{4} << 20, std::size_t{1} << 18);
    const auto root = Builder::addNode(tree, "root");
    std::int32_t previous = XmlTree::noNode;
    const auto add = [&tree, root, &previous](std::size_t k) {
        const std::string tag = "e" + std::to_string(k);
        const auto node = Builder::addNode(tree, tag);
        Builder::appendText(tree, node, std::to_string(k * k));
        Builder::link(tree, root, previous, node);
        previous = node;
    };
    const auto check = [&tree](std::size_t count) {
        std::size_t k = 0;
        for (const XmlIndex c : tree.children(XmlTree::root())) {
            if (tree.tag(c) != "e" + std::to_string(k) || tree.text(c) != std::to_string(k * k)) {
                ADD_FAILURE() << "node " << k;
                return;
            }
            ++k;
        }
        EXPECT_EQ(k, count);
    };
    for (std::size_t k = 0; k < 1000; ++k) add(k);
    Builder::fitToContent(tree);
    check(1000);
    for (std::size_t k = 1000; k < 1100; ++k) add(k);
    check(1100);
}

// Nodes go in document order: a first child must be the node right after its parent. Attributes and text
// may still arrive late: an attribute of an earlier node after those of a later one, and the text of a node
// after other nodes were added, which moves its tag and text to the end of the pool.
TEST(XmlTree, LateAttributesAndTextsKeepTheirNodes) {
    XmlTree tree;
    const auto root = Builder::addNode(tree, "root");
    const auto a = Builder::addNode(tree, "a");
    Builder::link(tree, root, XmlTree::noNode, a);
    Builder::appendText(tree, a, "1");
    const auto b = Builder::addNode(tree, "b");
    Builder::link(tree, a, XmlTree::noNode, b);
    Builder::addAttribute(tree, b, "x", "bx");
    Builder::addAttribute(tree, a, "y", "ay");
    Builder::addAttribute(tree, b, "z", "bz");
    Builder::addAttribute(tree, a, "w", "aw");
    Builder::appendText(tree, a, "23");
    Builder::appendText(tree, root, "r");
    Builder::appendText(tree, b, "");
    EXPECT_EQ(tree.text(XmlTree::root()), "r");
    EXPECT_EQ(tree.tag(XmlTree::root()), "root");
    const XmlIndex ia = *tree.child(XmlTree::root(), "a");
    EXPECT_EQ(tree.tag(ia), "a");
    EXPECT_EQ(tree.text(ia), "123");
    ASSERT_EQ(tree.attributeCount(ia), 2U);
    EXPECT_EQ(tree.attribute(ia, 0).value, "ay");
    EXPECT_EQ(tree.attribute(ia, 1).value, "aw");
    const XmlIndex ib = *tree.child(ia, "b");
    EXPECT_EQ(tree.text(ib), "");
    ASSERT_EQ(tree.attributeCount(ib), 2U);
    EXPECT_EQ(tree.attribute(ib, "x"), "bx");
    EXPECT_EQ(tree.attribute(ib, 1).name, "z");
    EXPECT_EQ(tree.attribute(XmlTree::root(), "x"), std::nullopt);

    const auto c = Builder::addNode(tree, "c");
    const auto d = Builder::addNode(tree, "d");
    Builder::link(tree, b, XmlTree::noNode, c);
    try {
        Builder::link(tree, b, XmlTree::noNode, d);
        ADD_FAILURE() << "a first child that is not the next node was taken";
    } catch (const ServerError& e) {
        EXPECT_STREQ(e.what(), "arbre de requête construit hors de l'ordre du document");
    }
}

// The same nodes added through a Tail and through the Builder calls: tags and texts of every length around
// the block the tail copies and past it, read from a text that ends right after them or goes on, with
// reserves so small that nodes and pool grow midway or that the room the tail counts on runs out partway, a
// text appended to a node that is no longer last, and a first child out of order refused alike. Both trees,
// and a copy of the tail's once its source is gone, must read the same.
TEST(XmlTree, TailAddsAsTheBuilderCallsDo) {
    std::string letters;
    for (int k = 0; k < 120; ++k) letters += static_cast<char>('a' + k % 26);
    const auto treeText = [](const XmlTree& tree) {
        std::string out;
        for (std::size_t k = 0; k < tree.size(); ++k) {
            const XmlIndex node{static_cast<std::int32_t>(k)};
            const auto text = tree.text(node);
            out += "<" + std::string(tree.tag(node)) + ">" + (text ? "[" + std::string(*text) + "]" : "-") + ":";
            for (const XmlIndex c : tree.children(node)) out += std::to_string(static_cast<std::int32_t>(c)) + ",";
            out += "\n";
        }
        return out;
    };
    for (const std::size_t reserve : {std::size_t{0}, std::size_t{40}, std::size_t{1000}, std::size_t{10000}}) {
        SCOPED_TRACE(reserve);
        XmlTree viaBuilder;
        std::unique_ptr<XmlTree> viaTail = std::make_unique<XmlTree>();
        Builder::reserve(viaBuilder, reserve, reserve / 20);
        Builder::reserve(*viaTail, reserve, reserve / 20);
        const char* const end = letters.data() + letters.size();
        // The two fixed names are read from a text of their own: a piece and the end given with it always
        // belong to one text, which may be read up to that end.
        const std::string names = "rootlate";
        const char* const namesEnd = names.data() + names.size();
        const std::string_view rootName(names.data(), 4);
        const std::string_view lateName(names.data() + 4, 4);
        {
            Builder::Tail tail(*viaTail);
            const auto root = Builder::addNode(viaBuilder, rootName, namesEnd);
            EXPECT_EQ(tail.addNode(rootName, namesEnd), root);
            std::int32_t previous = XmlTree::noNode;
            for (std::size_t n = 0; n <= 70; ++n) {
                SCOPED_TRACE(n);
                // From n = 35 on the pieces end within two blocks of the text's end.
                const std::size_t at = n < 35 ? n % 7 : letters.size() - n;
                const std::string_view tag = std::string_view(letters).substr(at, n / 2 + 1);
                const std::string_view text = std::string_view(letters).substr(at + n / 2 + 1, n - n / 2);
                const auto a = n % 3 == 0 ? Builder::addNode(viaBuilder, tag, end)
                                          : Builder::addNode(viaBuilder, tag, text, end);
                EXPECT_EQ(n % 3 == 0 ? tail.addNode(tag, end) : tail.addNode(tag, text, end), a);
                Builder::link(viaBuilder, root, previous, a);
                tail.link(root, previous, a);
                previous = a;
                if (n % 5 == 0) {
                    const auto child = Builder::addNode(viaBuilder, text, end);
                    EXPECT_EQ(tail.addNode(text, end), child);
                    Builder::link(viaBuilder, a, XmlTree::noNode, child);
                    tail.link(a, XmlTree::noNode, child);
                    // The parent's text after its child: moved to the end of the pool on both sides.
                    Builder::appendText(viaBuilder, a, tag, end);
                    tail.appendText(a, tag, end);
                }
            }
            const auto late = Builder::addNode(viaBuilder, lateName, namesEnd);
            EXPECT_EQ(tail.addNode(lateName, namesEnd), late);
            EXPECT_THROW(tail.link(root, XmlTree::noNode, late), ServerError);
        }
        EXPECT_EQ(treeText(*viaTail), treeText(viaBuilder));
        const XmlTree copy = *viaTail;
        const std::string expected = treeText(viaBuilder);
        viaTail.reset();
        EXPECT_EQ(treeText(copy), expected);
    }
}

TEST(UntaggedValue, ListsBooleansRealsAndTexts) {
    struct Case {
        std::string_view text;
        Value expected;
    };
    for (const Case& c : {Case{"[1,2 3]", Value(Value::List{Value(1.0), Value(2.0), Value(3.0)})},
                          Case{" [] ", Value(Value::List{})}, Case{"True", Value(true)}, Case{"fAlSe", Value(false)},
                          Case{"12", Value(12.0)}, Case{"-2.5e3", Value(-2500.0)}, Case{"1,5", Value("1,5")},
                          Case{"trues", Value("trues")}, Case{"\u00a07\u00a0", Value(7.0)}, Case{"FALSE", Value(false)},
                          Case{"Fals", Value("Fals")}, Case{"t123", Value("t123")}, Case{"2e-3", Value(0.002)}}) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(untaggedValue("t", c.text), c.expected);
    }
    EXPECT_TRUE(std::isnan(untaggedValue("t", "NaN").asReal()));
    EXPECT_EQ(untaggedValue("t", "-Infinity").asReal(), -std::numeric_limits<double>::infinity());
    try {
        (void)untaggedValue("profil", "[1, deux]");
        ADD_FAILURE() << "no error";
    } catch (const ValueError& e) {
        EXPECT_STREQ(e.what(), "nombre attendu dans <profil> : 'deux'");
    }
}

TEST(PlainReal, ReadsWhatTheGeneralReaderGives) {
    // Either no answer (the general reader then decides) or the general reader's value to the bit, on both
    // sides of the exact-division limits (2^53, 19 digits, 10^22), of the exponent forms and of the range.
    struct Case {
        std::string_view text;
        bool read;  // whether the plain reader answers itself
    };
    const auto bits = [](double x) { return std::bit_cast<std::uint64_t>(x); };
    for (const Case& c : {
             Case{"0", true}, Case{"-0", true}, Case{"-0.0", true}, Case{"1.", true}, Case{"380.0", true},
             Case{"0.1", true}, Case{"-0.25", true}, Case{"0.00219", true}, Case{"9007199254740992", true},
             Case{"9007199254740993", true}, Case{"900719925474099.3", true}, Case{"1234567890123456789", true},
             Case{"12345678901234567890", true}, Case{"0.30000000000000004", true},
             Case{"-0.7393532361371843", true}, Case{"0.0000000000000000000001", true},
             Case{"0.00000000000000000000001", false}, Case{"1.7976931348623157", true},
             Case{"3.2479224376731305e-05", true}, Case{"1e5", true}, Case{"1E-5", true}, Case{"-2.5e+3", true},
             Case{"4.9e-324", true}, Case{"2.2250738585072011e-308", true}, Case{"1e-310", true},
             Case{"1.7976931348623157e308", true}, Case{"1e400", false}, Case{"-1e400", false},
             Case{"1e-400", false}, Case{"1e", false}, Case{"1e+", false}, Case{"1e5.0", false}, Case{"1.5e-5x", false},
             Case{"", false}, Case{"-", false}, Case{".5", false}, Case{"+1", false}, Case{" 1", false},
             Case{"1 ", false}, Case{"1,5", false}, Case{"0x10", false}, Case{"nan", false}, Case{"inf", false},
             Case{"1_000", false}, Case{"\u0661", false}, Case{"123456789012345678901.2", true},
             Case{"1234567890123456789012.3", true}, Case{"12345678901234567890123.4", false},
         }) {
        SCOPED_TRACE(c.text);
        const auto plain = plainReal(c.text);
        EXPECT_EQ(plain.has_value(), c.read);
        if (!plain) continue;
        const auto general = parseReal(c.text);
        ASSERT_TRUE(general.has_value());
        EXPECT_EQ(bits(*plain), bits(*general));
    }
}

TEST(PlainReal, EveryDigitCountAndPointPositionReadsAsTheGeneralReader) {
    // Every count of digits and every place of the point, across the limits of the exact division (2^53, 19
    // digits), with digit values that change from one place to the next, must give the general reader's value
    // to the bit; a byte outside '0'..'9' at any place must make the plain reader give up.
    const auto bits = [](double x) { return std::bit_cast<std::uint64_t>(x); };
    const std::string pattern = "9876543210123456789012345";
    for (std::size_t count = 1; count <= 23; ++count) {
        const std::string digits = pattern.substr(pattern.size() - count);
        for (std::size_t point = 0; point <= count; ++point) {
            std::string text = digits;
            if (point > 0) text.insert(point, ".");
            for (const std::string& signed_ : {text, "-" + text}) {
                SCOPED_TRACE(signed_);
                const auto plain = plainReal(signed_);
                ASSERT_EQ(plain.has_value(), signed_.size() <= 24 && !signed_.starts_with('.'));
                if (plain) {
                    EXPECT_EQ(bits(*plain), bits(*parseReal(signed_)));
                }
            }
        }
        for (std::size_t at = 0; at < count; ++at) {
            // Bytes next to the digits, and bytes whose low bits are a digit's (a word test must see them all).
            // In the integer digits, and in the fraction digits after a point at the front.
            for (const char outside : {'/', ':', '\x80', '\xb0', '\xb9', 'p', 'y', '\x10', ' ', '\0'}) {
                std::string text = digits;
                text[at] = outside;
                std::string fraction = "0." + digits;
                fraction[at + 2] = outside;
                for (const std::string& t : {text, fraction}) {
                    SCOPED_TRACE(t);
                    EXPECT_FALSE(plainReal(t).has_value());
                }
            }
        }
    }
}

// The decimal text of n with a point placed `fraction` digits from its right end (none for 0).
std::string withPoint(std::uint64_t n, std::size_t fraction) {
    std::string text = std::to_string(n);
    if (fraction == 0) return text;
    if (text.size() <= fraction) text.insert(0, fraction - text.size() + 1, '0');
    text.insert(text.size() - fraction, ".");
    return text;
}

TEST(PlainReal, WideMantissasAndExponentsReadAsTheGeneralReader) {
    // Mantissas past 2^53 (up to 19 digits), with points and exponents that scale them by 10^-22 to 10^22,
    // must give the general reader's value to the bit: random texts from a fixed seed, and the texts where
    // rounding is hardest, the exact midpoints between two doubles (ties go to the even one) and their
    // neighbours one unit of the last digit away, around powers of two too.
    const auto bits = [](double x) { return std::bit_cast<std::uint64_t>(x); };
    const auto same = [&](const std::string& text) {
        SCOPED_TRACE(text);
        const auto plain = plainReal(text);
        ASSERT_TRUE(plain.has_value());
        EXPECT_EQ(bits(*plain), bits(*parseReal(text)));
    };
    std::mt19937_64 random(20240611);
    for (int n = 0; n < 20000; ++n) {
        const std::size_t digits = 16 + random() % 4;
        std::uint64_t mantissa = 1 + random() % 9;
        for (std::size_t d = 1; d < digits; ++d) mantissa = mantissa * 10 + random() % 10;
        std::string text = withPoint(mantissa, random() % (digits + 1));
        if (random() % 2 == 0) text += "e" + std::to_string(static_cast<int>(random() % 31) - 15);
        if (random() % 2 == 0) text.insert(0, "-");
        if (text.size() <= 24) same(text);
    }
    constexpr std::uint64_t hidden = std::uint64_t{1} << 52;
    for (std::uint64_t fraction = 1; fraction <= 3; ++fraction) {
        // (2M + 1) / 2^j, the midpoint above M·2^(1-j), written exactly as (2M + 1)·5^j / 10^j.
        std::uint64_t five = 1;
        for (std::uint64_t j = 0; j < fraction; ++j) five *= 5;
        std::vector<std::uint64_t> significands{hidden, hidden + 1, 2 * hidden - 1, 2 * hidden - 2};
        for (int n = 0; n < 200; ++n) significands.push_back(hidden + random() % hidden);
        for (const std::uint64_t significand : significands) {
            const std::uint64_t midpoint = (2 * significand + 1) * five;
            for (const std::uint64_t near : {midpoint - 1, midpoint, midpoint + 1}) {
                same(withPoint(near, fraction));
                same(std::to_string(near) + "e-" + std::to_string(fraction));
            }
            const auto tie = plainReal(withPoint(midpoint, fraction));
            ASSERT_TRUE(tie.has_value());
            EXPECT_EQ(bits(*tie) % 2, 0u) << withPoint(midpoint, fraction);
        }
        // Just below a power of two the doubles are twice as close: the midpoint there.
        same(withPoint((4 * hidden - 1) * five, fraction));
        same(withPoint((4 * hidden - 1) * five - 1, fraction));
    }
    for (const std::string text : {"4503599627370496.5", "4503599627370497.5", "9007199254740993.0",
                                   "18014398509481983", "1801439850948198.3e1", "3.2479224376731305e-05",
                                   "9999999999999999999", "9999999999999999999e-22", "1.000000000000000111",
                                   "0.0000009007199254740993", "12345678901234567e5", "-0.66229115516851800"}) {
        same(text);
    }
}

TEST(ReadList, IntegersWhenAsked) {
    EXPECT_EQ(readList("IdPorts", "[3, -4]", true), Value(Value::List{Value(std::int64_t{3}), Value(std::int64_t{-4})}));
    EXPECT_THROW((void)readList("IdPorts", "[3.5]", true), ValueError);
}

// Identifier lists in every spacing, the plain forms beside forms that need the general reading (a tab, a
// 16-digit identifier, a sign), and the faults with their message.
TEST(ReadList, IntegerListsInEveryForm) {
    using List = Value::List;
    const auto ints = [](std::initializer_list<std::int64_t> values) {
        List list;
        for (const std::int64_t v : values) list.emplace_back(v);
        return Value(list);
    };
    const struct {
        std::string_view text;
        Value expected;
    } cases[] = {
        {"[]", ints({})},
        {"[ ]", ints({})},
        {"[7]", ints({7})},
        {"[20480, 20481]", ints({20480, 20481})},
        {"[1,2 3]", ints({1, 2, 3})},
        {"[ 4 ,5 ]", ints({4, 5})},
        {"[-0, -12]", ints({0, -12})},
        {"[123456789012345]", ints({123456789012345})},
        {"[1234567890123456]", ints({1234567890123456})},
        {"[1\t2]", ints({1, 2})},
        {"[1\n,\n2]", ints({1, 2})},
        {"[+5, 1_000]", ints({5, 1000})},
        {"[,7,,8,]", ints({7, 8})},
        {"[9 \u00a010]", ints({9, 10})},
        {"[1, 2, 3, 4, 5, 6, 7, 8]", ints({1, 2, 3, 4, 5, 6, 7, 8})},
        {"[1, 2, 3, 4, 5, 6, 7, 8, -9]", ints({1, 2, 3, 4, 5, 6, 7, 8, -9})},
        // Brackets beyond the one at each end are dropped too, at either end, and a lone one is no item.
        {"[[7]]", ints({7})},
        {"[7]]", ints({7})},
        {"[[7]", ints({7})},
        {"]7[", ints({7})},
        {"7]", ints({7})},
        {"[]]", ints({})},
        {"[[]", ints({})},
        {"[", ints({})},
        {"]", ints({})},
        {"[][]", ints({})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(readList("IdConnectedPorts", c.text, true), c.expected);
    }
    // Brackets inside a list are no separators.
    for (const std::string_view bad : {"5-3", "-", "12a", "--5", "7\u00e9", "7][8"}) {
        try {
            (void)readList("IdPorts", "[" + std::string(bad) + "]", true);
            ADD_FAILURE() << bad;
        } catch (const ValueError& e) {
            EXPECT_EQ(std::string(e.what()), "entier attendu dans <IdPorts> : '" + std::string(bad) + "'");
        }
    }
}

// Each separator of a long list replaced in turn by a tab or a no-break space, so that the byte which needs the
// general split falls at every offset of the text: the items stay the same.
TEST(ReadList, OneUnusualSeparatorAtEveryOffset) {
    const std::string plain = "[1,22,333,4444,55555,6,77,888,9999,1,2,3]";
    const Value expected = readList("IdPorts", plain, true);
    ASSERT_EQ(expected.asList().size(), 12u);
    for (std::size_t at = 0; at < plain.size(); ++at) {
        if (plain[at] != ',') continue;
        for (const std::string_view other : {"\t", "\u00a0", "\n ,"}) {
            const std::string text = plain.substr(0, at) + std::string(other) + plain.substr(at + 1);
            SCOPED_TRACE(text);
            EXPECT_EQ(readList("IdPorts", text, true), expected);
        }
    }
}

TEST(TreeValue, DefaultForMissingOrBlank) {
    const XmlTree tree = sample();
    EXPECT_EQ(treeValue(tree, "b", Value(3.0)), Value(3.0));
    EXPECT_EQ(treeValue(tree, "zz", Value("d")), Value("d"));
    EXPECT_EQ(treeValue(tree, "a"), Value("xy"));
}

}  // namespace
}  // namespace tarvolt::core
