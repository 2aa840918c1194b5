/*
 * Checks opening a shared library from a list of candidate file names, looking up its functions by
 * name, and the ServerError text when either step fails.
 */
#include "core/shared_library.hpp"

#include <gtest/gtest.h>

#include <cstring>

#include "core/errors.hpp"
#include "support/expect_error.hpp"

namespace tarvolt::core {
namespace {

using tarvolt::testing::expectError;
using tarvolt::testing::expectErrorAround;

TEST(SharedLibrary, NoFileOpensNamesTheFirst) {
    // Both files fail to open, yet the message quotes the loader's reason for the first one only.
    expectError<ServerError>(
        [] { const SharedLibrary opened({"/nonexistent/libfirst.so", "/nonexistent/libsecond.so"}, "outil"); },
        "outil indisponible : /nonexistent/libfirst.so: cannot open shared object file: No such file or directory");
    // An empty list gives no loader reason to quote, so the message ends with a fixed text.
    expectError<ServerError>([] { const SharedLibrary opened({}, "outil"); }, "outil indisponible : erreur inconnue");
}

TEST(SharedLibrary, FallsBackToTheNextFileAndResolvesTypedFunctions) {
    const SharedLibrary opened({"/nonexistent/libc.so.6", "libc.so.6"}, "outil");
    // Opened twice, a library is the same one.
    EXPECT_EQ(SharedLibrary({"libc.so.6"}, "outil").handle(), opened.handle());
    // The declaration of strlen gives the pointer its type, so the resolved address is called with
    // the right signature.
    decltype(&std::strlen) length = nullptr;
    opened.resolve("strlen", length);
    ASSERT_NE(length, nullptr);
    EXPECT_EQ(length("quatre"), 6U);
}

TEST(SharedLibrary, MissingNameIsRefusedWithTheLoadersReason) {
    expectErrorAround<ServerError>(
        [] { (void)SharedLibrary({"libc.so.6"}, "outil").symbol("tarvolt_no_such_function"); },
        "outil indisponible : ", "undefined symbol: tarvolt_no_such_function");
}

}  // namespace
}  // namespace tarvolt::core
