#include "core/text_case.hpp"

#include <gtest/gtest.h>

namespace tarvolt::core {
namespace {

TEST(TextCase, AsciiLettersOnly) {
    EXPECT_EQ(lowerAscii("StatCom SVC-2"), "statcom svc-2");
    EXPECT_EQ(lowerAscii("Départ ÉOLIEN"), "départ Éolien");  // UTF-8 bytes kept as they are
    EXPECT_EQ(lowerAscii(""), "");
}

}  // namespace
}  // namespace tarvolt::core
