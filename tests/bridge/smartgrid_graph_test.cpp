/*
 * Runs truthy over one table of absent, boolean, numeric and text values, where every row with a
 * value present has a fallback opposite to the expected answer, so a result that merely echoes the
 * fallback fails.
 */
#include "bridge/smartgrid_graph.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tarvolt::bridge {
namespace {

using core::Value;

TEST(Truthy, YesWordsOnlyAndTheDefaultOnlyWhenAbsent) {
    struct Case {
        std::string name;
        Value v;
        bool fallback;
        bool yes;
    };
    // Text is matched as a word, not parsed as a number: "1.0" counts as yes but "1.00" does not.
    // Case and surrounding blanks are ignored, as "TRUE" and "  oui " show.
    for (const Case& c : {Case{"absent, default yes", Value(), true, true}, Case{"absent", Value(), false, false},
                          Case{"false", Value(false), true, false}, Case{"true", Value(true), false, true},
                          Case{"TRUE", Value("TRUE"), false, true}, Case{"oui with blanks", Value("  oui "), false, true},
                          Case{"Yes", Value("Yes"), false, true}, Case{"integer 1", Value(std::int64_t{1}), false, true},
                          Case{"real 1.0", Value(1.0), false, true}, Case{"text 1.0", Value("1.0"), false, true},
                          Case{"integer 0", Value(std::int64_t{0}), true, false},
                          Case{"integer 2", Value(std::int64_t{2}), true, false},
                          Case{"empty text", Value(""), true, false}, Case{"non", Value("non"), true, false},
                          Case{"1.00", Value("1.00"), true, false}}) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(truthy(c.v, c.fallback), c.yes);
    }
}

}  // namespace
}  // namespace tarvolt::bridge
