#pragma once
// Checks shared by the DER tests.
#include <string>

#include <gtest/gtest.h>

namespace tarvolt::der::testing {

// f must throw exactly an Error (or a subclass) whose text is `text`.
template <typename Error, typename F>
void expectError(F f, const std::string& text) {
    try {
        f();
        ADD_FAILURE() << "no error, expected " << text;
    } catch (const Error& e) {
        EXPECT_EQ(std::string(e.what()), text);
    }
}

}  // namespace tarvolt::der::testing
