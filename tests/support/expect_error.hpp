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

// As expectError, for a text whose middle is not ours to fix (a system's path or reason): it must start
// with `start` and end with `end`.
template <class E, class F>
void expectErrorAround(F&& f, const std::string& start, const std::string& end) {
    try {
        f();
        ADD_FAILURE() << "no error, expected: " << start << "…" << end;
    } catch (const E& e) {
        const std::string text = e.what();
        EXPECT_EQ(text.substr(0, start.size()), start) << text;
        ASSERT_GE(text.size(), end.size()) << text;
        EXPECT_EQ(text.substr(text.size() - end.size()), end) << text;
    }
}

}  // namespace tarvolt::testing
