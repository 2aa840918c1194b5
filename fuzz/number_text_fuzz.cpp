// The number text round trip: every double written by numberText reads back through parseReal as the same
// double, bit for bit (any NaN reads back as a NaN). Any text parseReal accepts is a double that
// round-trips in turn, and parseInteger agrees with parseReal on the integers both read. The digit search
// of our own is held to fmt's shortest form, which has the same layout but for the ".0" of whole numbers.

#include <fuzzer/FuzzedDataProvider.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "core/number_text.hpp"
#include "fuzz_support.hpp"

namespace {

using tarvolt::fuzz::require;

void roundTrip(double value) {
    const std::string text = tarvolt::core::numberText(value);
    const std::optional<double> back = tarvolt::core::parseReal(text);
    require(back.has_value(), "un nombre écrit qui ne se relit pas");
    if (std::isnan(value)) {
        require(std::isnan(*back), "NaN relu comme un nombre");
        return;
    }
    std::uint64_t a = 0;
    std::uint64_t b = 0;
    std::memcpy(&a, &value, sizeof a);
    std::memcpy(&b, &*back, sizeof b);
    require(a == b, "un nombre relu différent de celui écrit");
    if (std::isfinite(value) && value != 0.0) {
        std::string plain = fmt::format("{}", value);
        if (plain.find_first_of(".e") == std::string::npos) plain += ".0";
        require(text == plain, "chiffres différents de la forme la plus courte de fmt");
    }
    std::string appended = "x";
    tarvolt::core::appendNumberText(appended, value);
    require(appended.substr(1) == text, "deux écritures différentes du même nombre");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == sizeof(double)) {
        double value = 0.0;
        std::memcpy(&value, data, sizeof value);
        roundTrip(value);
        return 0;
    }
    FuzzedDataProvider input(data, size);
    roundTrip(input.ConsumeFloatingPoint<double>());
    const std::string text = input.ConsumeRemainingBytesAsString();
    const std::optional<double> real = tarvolt::core::parseReal(text);
    if (real) roundTrip(*real);
    const std::optional<long long> integer = tarvolt::core::parseInteger(text);
    if (integer && real) {
        // Both read the same decimal digits; the real is the nearest double to that integer.
        require(*real == static_cast<double>(*integer), "entier et réel lus différemment");
    }
    (void)tarvolt::core::complexText({real.value_or(0.0), static_cast<double>(integer.value_or(0))});
    return 0;
}
