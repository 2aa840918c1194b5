#include "server/framing.hpp"

#include <string>

#include <gtest/gtest.h>

namespace tarvolt::server {
namespace {

TEST(Framing, MarkerFoundAcrossReceives) {
    // The text grows receive by receive; `searched` is what the previous test already covered.
    struct Case {
        std::string before;  // bytes of the earlier receives
        std::string added;   // bytes of the last receive
        bool complete;
    };
    for (const Case& c : {Case{"", "<dipoles></dipoles>", true}, Case{"<dipoles></dip", "oles>", true},
                          Case{"<dipoles></dipoles", ">", true}, Case{"<", "/dipoles>", true},
                          Case{"<pi", "ng/>", true}, Case{"abc", "<ping/> tail", true},
                          Case{"<dipoles></dipole", "s", false}, Case{"</dipoles", "", false},
                          Case{"<ping /", ">", false}}) {
        SCOPED_TRACE(c.before + "|" + c.added);
        EXPECT_EQ(complete(c.before + c.added, c.before.size()), c.complete);
        EXPECT_EQ(complete(c.before + c.added), c.complete);
    }
}

TEST(Framing, ShortAnswerEscapesMessageOnly) {
    EXPECT_EQ(short_answer("ok", "serveur Corvane 2.0.0 joignable (accès libre)"),
              "<status>ok</status>\n<message>serveur Corvane 2.0.0 joignable (accès libre)</message>\nend\n");
    EXPECT_EQ(short_answer("<s>", "a < b & c > d \"q\""),
              "<status><s></status>\n<message>a &lt; b &amp; c &gt; d \"q\"</message>\nend\n");
}

TEST(Framing, InvalidUtf8BecomesOneReplacementPerMaximalSubpart) {
    const std::string r = "\xEF\xBF\xBD";
    struct Case {
        std::string bytes;
        std::string text;
    };
    // Expected texts are those of a standard decoder in replacing mode.
    for (const Case& c : {Case{"a\xFF" "b", "a" + r + "b"}, Case{"\xE2\x82", r}, Case{"\xE2\x82" "a", r + "a"},
                          Case{"\xED\xA0\x80", r + r + r}, Case{"\xF0\x80\x80\x80", r + r + r + r},
                          Case{"\xC0\xAF", r + r}, Case{"\xF4\x90\x80\x80", r + r + r + r},
                          Case{"\xF0\x9F\x98x", r + "x"}, Case{"\xC3\xA9t\xC3\xA9 \xF0\x9F\x98\x80", "ét\xC3\xA9 \xF0\x9F\x98\x80"}}) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(decode_utf8_replacing(c.bytes), c.text);
        EXPECT_EQ(is_valid_utf8(c.bytes), c.bytes == c.text);
    }
}

TEST(Framing, Utf8CheckedAtEveryPositionOfAnAsciiText) {
    // ASCII runs are checked 64 and 8 bytes at a time: a fault or a sound sequence at each offset of a long
    // ASCII text (two 64-byte steps and a tail), the ends of the text included, must be seen as at any other
    // place.
    const std::string r = "\xEF\xBF\xBD";
    const std::string ascii(140, 'a');
    struct Insert {
        std::string bytes;
        std::string decoded;
    };
    for (const Insert& insert : {Insert{"\xFF", r}, Insert{"\x80", r}, Insert{"\xE2\x82", r},
                                 Insert{"\xC3\xA9", "\xC3\xA9"}, Insert{"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"}}) {
        for (std::size_t at = 0; at <= ascii.size(); ++at) {
            SCOPED_TRACE(::testing::Message() << "offset " << at << ", decoded " << insert.decoded);
            const std::string bytes = ascii.substr(0, at) + insert.bytes + ascii.substr(at);
            EXPECT_EQ(decode_utf8_replacing(bytes), ascii.substr(0, at) + insert.decoded + ascii.substr(at));
            EXPECT_EQ(is_valid_utf8(bytes), insert.bytes == insert.decoded);
        }
    }
    EXPECT_TRUE(is_valid_utf8(""));
    EXPECT_TRUE(is_valid_utf8(ascii));
}

TEST(Framing, BlankMeansAsciiWhiteSpaceOnly) {
    EXPECT_TRUE(is_blank(""));
    EXPECT_TRUE(is_blank(" \t\r\n\v\f"));
    EXPECT_FALSE(is_blank(" x "));
    EXPECT_FALSE(is_blank("\xC2\xA0"));  // a no-break space is content, not a connection test
}

}  // namespace
}  // namespace tarvolt::server
