#include "server/openssl_library.hpp"

#include <gtest/gtest.h>

#include <array>

#include "core/errors.hpp"
#include "support/expect_error.hpp"

namespace tarvolt::server {
namespace {

using tarvolt::testing::expectError;
using tarvolt::testing::expectErrorAround;

TEST(OpenSslLibrary, MissingFileIsAServerError) {
    expectError<core::ServerError>(
        [] { (void)openOpenSslLibrary({"/nonexistent/libssl.so.3"}); },
        "bibliothèque OpenSSL indisponible : /nonexistent/libssl.so.3: cannot open shared object file: No such file "
        "or directory");
}

TEST(OpenSslLibrary, LibraryWithoutTheFunctionsIsRefused) {
    // The C library opens everywhere and exports none of OpenSSL's names.
    expectErrorAround<core::ServerError>([] { (void)openOpenSslLibrary({"libc.so.6"}); },
                                         "bibliothèque OpenSSL indisponible : ", "undefined symbol: TLS_server_method");
}

TEST(OpenSslLibrary, CryptoFunctionsResolveThroughTheTlsLibrary) {
    const OpenSslLibrary& ssl = openSsl();
    // SHA-256 of "abc", the first example of the standard.
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    ASSERT_EQ(ssl.digest("abc", 3, digest.data(), &length, ssl.sha256(), nullptr), 1);
    ASSERT_EQ(length, 32U);
    const std::array<unsigned char, 4> head{0xba, 0x78, 0x16, 0xbf};
    const std::array<unsigned char, 4> tail{0xf2, 0x00, 0x15, 0xad};
    EXPECT_EQ(ssl.constantTimeCompare(digest.data(), head.data(), 4), 0);
    EXPECT_EQ(ssl.constantTimeCompare(digest.data() + 28, tail.data(), 4), 0);
    EXPECT_NE(ssl.constantTimeCompare(digest.data(), tail.data(), 4), 0);
    // The table is the library the test program links for its own TLS clients.
    EXPECT_EQ(ssl.contextNew, &::SSL_CTX_new);
    EXPECT_EQ(ssl.randomBytes, &::RAND_bytes);
}

}  // namespace
}  // namespace tarvolt::server
