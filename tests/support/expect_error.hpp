#pragma once
// Runs f and checks that it throws exactly the error kind E with the French text given.

#include <gtest/gtest.h>

#include <string>

namespace tarvolt::testing {

template <class E, class F>
void expectError(F&& f, const std::string& text) {
    try {
        f();
        ADD_FAILURE() << "no error, expected: " << text;
    } catch (const E& e) {
        EXPECT_EQ(std::string(e.what()), text);
    }
}

}  // namespace tarvolt::testing
