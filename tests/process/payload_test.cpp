/*
 * Checks the byte format that PayloadWriter produces and PayloadReader takes apart. The fields
 * carry no tags: a reader must make the same calls in the same order as the writer, and expect_end
 * or at_end then tells whether the bytes came out even. Bytes that do not fit the requested field
 * raise core::ServerError with a French message giving the offending value or offset.
 */
#include "process/payload.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <limits>
#include <string>

#include "core/errors.hpp"
#include "support/expect_error.hpp"

namespace tarvolt::process {
namespace {

using testing::expectError;

TEST(Payload, Layout) {
    PayloadWriter w;
    w.u64(0x0102030405060708ULL);
    w.text("ab");
    w.flag(true);
    // 26 bytes: 8 for the integer, 8 for the text's length, 2 for its characters without padding,
    // 8 for the flag. The explicit size keeps the NULs, where a plain literal would stop at the
    // first one.
    EXPECT_EQ(w.bytes(), std::string("\x08\x07\x06\x05\x04\x03\x02\x01"
                                     "\x02\0\0\0\0\0\0\0ab"
                                     "\x01\0\0\0\0\0\0\0",
                                     26));
}

TEST(Payload, RealsKeepEveryBit) {
    const double values[] = {0.1 + 0.2,
                             -0.0,
                             std::numeric_limits<double>::infinity(),
                             -std::numeric_limits<double>::infinity(),
                             std::numeric_limits<double>::denorm_min(),
                             std::numeric_limits<double>::max(),
                             std::bit_cast<double>(0x7FF8000000000123ULL)};  // a NaN with a payload
    PayloadWriter w;
    for (const double x : values) w.real(x);
    PayloadReader r(w.bytes());
    for (const double x : values) {
        SCOPED_TRACE(x);
        // Compared as bits because == on doubles would reject the NaN and would accept 0.0 in
        // place of -0.0.
        EXPECT_EQ(std::bit_cast<std::uint64_t>(r.real()), std::bit_cast<std::uint64_t>(x));
    }
    EXPECT_TRUE(r.at_end());
}

TEST(Payload, TextsAndFlags) {
    PayloadWriter w;
    // Four bytes in UTF-8: two for the accented letter, the NUL and the bracket. Lengths count
    // bytes, not characters.
    w.text(std::string("é\0<", 4));
    w.text("");
    w.flag(false);
    PayloadReader r(w.bytes());
    EXPECT_EQ(r.text(), std::string("é\0<", 4));
    EXPECT_EQ(r.text(), "");
    EXPECT_FALSE(r.flag());
    r.expect_end();
}

TEST(Payload, RefusedBytes) {
    struct Case {
        std::string name;
        std::string bytes;
        std::string text;
    };
    for (const Case& c : {
             Case{"short integer", std::string("\x01\0\0", 3), "trame illisible : fin inattendue à l'octet 0"},
             Case{"text longer than the bytes", std::string("\x05\0\0\0\0\0\0\0abc", 11),
                  "trame illisible : 5 éléments annoncés à l'octet 0"},
             Case{"flag of 2", std::string("\x02\0\0\0\0\0\0\0", 8), "trame illisible : valeur logique 2 à l'octet 0"},
         }) {
        SCOPED_TRACE(c.name);
        expectError<core::ServerError>(
            [&] {
                PayloadReader r(c.bytes);
                // Each case must ask for the field it corrupts. Any name not listed here is read
                // as a text, so a new case for another field needs its own branch.
                if (c.name == "flag of 2") {
                    (void)r.flag();
                } else if (c.name == "short integer") {
                    (void)r.u64();
                } else {
                    (void)r.text();
                }
            },
            c.text);
    }
    // A corrupt count is refused before anything is reserved for it.
    PayloadWriter w;
    // No element follows the count, so 2^60 of them cannot be present.
    w.u64(std::uint64_t{1} << 60);
    PayloadReader r(w.bytes());
    expectError<core::ServerError>([&] { (void)r.count(8); },
                                   "trame illisible : 1152921504606846976 éléments annoncés à l'octet 0");
    PayloadReader extra(std::string("abc"));
    expectError<core::ServerError>([&] { extra.expect_end(); }, "trame illisible : 3 octets de trop");
}

}  // namespace
}  // namespace tarvolt::process
