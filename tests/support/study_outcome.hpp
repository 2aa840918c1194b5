#pragma once
// The outcome of a JSON study against a table's expectation: an empty message asks for "ok", any other the
// study's refusal in those very words. Header-only, like the other fixtures.
#include <string>
#include <string_view>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace tarvolt::testing {

inline void expectStudyOutcome(const nlohmann::ordered_json& result, std::string_view message) {
    if (message.empty()) {
        EXPECT_EQ(result["status"], "ok") << result.dump().substr(0, 300);
    } else {
        EXPECT_EQ(result.value("message", std::string()), message);  // a success has no message
    }
}

}  // namespace tarvolt::testing
