#include "core/xml_escape.hpp"

#include <string_view>

#include <gtest/gtest.h>

namespace tarvolt::core {
namespace {

TEST(XmlEscape, OnlyTheThreeMarkupCharacters) {
    struct Case {
        std::string_view in, out;
    };
    for (const Case& c : {Case{"", ""}, Case{"S1", "S1"}, Case{"a&b", "a&amp;b"}, Case{"<x>", "&lt;x&gt;"},
                          // An entity already in the text is escaped again: the text is data, not markup.
                          Case{"&lt;", "&amp;lt;"},
                          // Quotes, apostrophes, line feeds and UTF-8 pass unchanged.
                          Case{"\"d'été\"\n", "\"d'été\"\n"}}) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(xmlEscape(c.in), c.out);
    }
}

}  // namespace
}  // namespace tarvolt::core
