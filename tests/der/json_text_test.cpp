#include "der/json_text.hpp"

#include <gtest/gtest.h>

#include <limits>

#include <nlohmann/json.hpp>

namespace tarvolt::der {
namespace {

using json = nlohmann::ordered_json;

TEST(JsonText, OneLineWithTheResultOrderAndSeparators) {
    json result;
    result["status"] = "ok";
    result["study"] = "pf";
    result["n"] = 3;
    result["P"] = json::array({100.0, 1e-5, 1e16, -0.0, 0.1});
    result["nested"] = {{"b", true}, {"a", nullptr}};
    EXPECT_EQ(json_text(result), "{\"status\": \"ok\", \"study\": \"pf\", \"n\": 3, \"P\": [100.0, 1e-05, 1e+16, -0.0, "
                                 "0.1], \"nested\": {\"b\": true, \"a\": null}}");
    EXPECT_EQ(json_text(json::array()), "[]");
    EXPECT_EQ(json_text(json::object()), "{}");
}

TEST(JsonText, TextsKeepTheirCharactersAndEscapeOnlyWhatJsonNeeds) {
    EXPECT_EQ(json_text(json("poste é <1> \"a\\b\"\n\r\t\b\f\x01")),
              "\"poste é <1> \\\"a\\\\b\\\"\\n\\r\\t\\b\\f\\u0001\"");
}

TEST(JsonText, NonFiniteRealsAsTokens) {
    constexpr double inf = std::numeric_limits<double>::infinity();
    EXPECT_EQ(json_text(json::array({std::numeric_limits<double>::quiet_NaN(), inf, -inf})),
              "[NaN, Infinity, -Infinity]");
}

TEST(JsonText, RepeatedKeyKeepsItsFirstPlaceAndLastValue) {
    // The reader's rule for a key given twice, which the writer then shows.
    const json parsed = json::parse(R"({"a": 1, "b": 2, "a": 3})");
    EXPECT_EQ(json_text(parsed), "{\"a\": 3, \"b\": 2}");
}

}  // namespace
}  // namespace tarvolt::der
