/*
 * Pins the text form of JSON values in both directions: json_text and json_text_indented write an
 * ordered_json value, and read_json parses text into one. The writer cases compare whole strings,
 * so a changed separator, key order or number format fails them. The reader cases check number
 * types, accepted tokens and refusals thrown as core::ValueError, and a round trip ties both sides
 * together.
 */
#include "der/json_text.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/errors.hpp"

namespace tarvolt::der {
namespace {

using json = nlohmann::ordered_json;

TEST(JsonText, OneLineWithTheResultOrderAndSeparators) {
    json result;
    result["status"] = "ok";
    result["study"] = "pf";
    result["n"] = 3;
    // A real with no fraction keeps its ".0" (100.0, unlike the integer 3 above), exponents have
    // at least two digits (1e-05), and negative zero keeps its sign.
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

TEST(JsonReader, NonFiniteTokensAndRepeatedKeys) {
    const json v = read_json(R"({"a": NaN, "b": [Infinity, -Infinity], "a": 2, "c": "\u00e9\ud83d\ude00"})");
    std::vector<std::string> keys;
    for (const auto& [key, value] : v.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(v["a"], 2);
    EXPECT_TRUE(std::isinf(v["b"][0].get<double>()));
    EXPECT_LT(v["b"][1].get<double>(), 0.0);
    EXPECT_EQ(v["c"], "é\xF0\x9F\x98\x80");
    EXPECT_TRUE(std::isnan(read_json("NaN").get<double>()));
    EXPECT_TRUE(read_json("100.0").is_number_float());
    EXPECT_TRUE(read_json("100").is_number_integer());
    // 1e400 exceeds the largest double, about 1.8e308: it reads as infinity instead of being
    // refused.
    EXPECT_EQ(read_json("1e400").get<double>(), std::numeric_limits<double>::infinity());
}

TEST(JsonReader, MalformedTextIsAValueError) {
    for (const std::string_view text : {"", "{", "[1,]", "{\"a\" 1}", "01", "1.", "\"abc", "nul", "[1] 2", "-",
                                        "\"\\x\"", "\"\\ud800\"", "{1: 2}", "\"a\nb\""}) {
        SCOPED_TRACE(text);
        EXPECT_THROW((void)read_json(text), core::ValueError);
    }
    // The brackets balance, so only the depth can cause the refusal: 500 levels pass, 600 do not.
    EXPECT_THROW((void)read_json(std::string(600, '[') + std::string(600, ']')), core::ValueError);
    EXPECT_NO_THROW((void)read_json(std::string(500, '[') + std::string(500, ']')));
}

TEST(JsonReader, ReadsBackWhatTheWriterWrites) {
    const std::string text = R"({"z": [NaN, -Infinity], "x": 100.0, "n": 3, "s": "a\"b\\c\n", "l": [true, null]})";
    // Texts are compared because NaN differs from itself, so equal-looking values would not
    // compare equal.
    EXPECT_EQ(json_text(read_json(text)), text);
}

TEST(JsonText, IndentedFormOneSpacePerLevel) {
    const json v = read_json(R"({"a": [], "b": {}, "c": [1, {"d": NaN}], "é": "à"})");
    EXPECT_EQ(json_text_indented(v),
              "{\n \"a\": [],\n \"b\": {},\n \"c\": [\n  1,\n  {\n   \"d\": NaN\n  }\n ],\n \"é\": \"à\"\n}");
    EXPECT_EQ(json_text_indented(read_json("5")), "5");
}

}  // namespace
}  // namespace tarvolt::der
