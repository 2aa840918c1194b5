/*
 * Judges the numbers of study records before a model uses them. Keys are looked up with find,
 * values are converted as the readers convert them, and the first number outside its range throws.
 * check_keys goes through check_key to check_number, while check_band compares two keys and
 * check_complex judges the two parts of one value. Nothing is stored or corrected here.
 */
#include "der/api/json_ranges.hpp"

#include <complex>

#include <fmt/format.h>

#include "core/domain.hpp"
#include "core/errors.hpp"

namespace tarvolt::der::api {

std::string item(std::string_view list, std::size_t k) { return fmt::format("{}[{}]", list, k); }

void check_number(const Json& value, dynamics::Range range, std::string_view path) {
    // The readers take a boolean as 0 or 1 where they want a number: it is judged as what they will use.
    if (value.is_number() || value.is_boolean()) (void)dynamics::require_in(real(value, path), range, path);
}

std::optional<double> read_as(const Json& map, std::string_view key, std::optional<double> fallback) {
    const Json* v = find(map, key);
    if (v == nullptr) return fallback;
    if (v->is_number() || v->is_boolean()) return real(*v, key);
    return std::nullopt;
}

void check_band(const Json& map, const KeyBand& band, std::string_view path) {
    if (!map.is_object()) return;
    const std::optional<double> low = read_as(map, band.low, band.low_default);
    const std::optional<double> high = read_as(map, band.high, band.high_default);
    // read_as gives nothing only for a value that is neither a number nor a boolean, so an absent
    // key still takes part with its default.
    if (!low || !high) return;
    if (find(map, band.low) == nullptr) {
        // Tested first because the test below blames the lower key, which this record does not
        // contain.
        if (const std::optional<std::string> fault = core::bandFaultOfHigh(*low, *high, field_name(path, band.low))) {
            throw core::ValueError(fmt::format("{} : {}", field_name(path, band.high), *fault));
        }
    }
    if (const std::optional<std::string> fault = core::bandFault(*low, *high, field_name(path, band.high))) {
        throw core::ValueError(fmt::format("{} : {}", field_name(path, band.low), *fault));
    }
}

void check_key(const Json& map, std::string_view key, dynamics::Range range, std::string_view path) {
    if (!map.is_object()) return;
    if (const Json* v = find(map, key)) check_number(*v, range, field_name(path, key));
}

void check_keys(const Json& map, std::span<const KeyRange> ranges, std::string_view path) {
    for (const KeyRange& r : ranges) check_key(map, r.key, r.range, path);
}

void check_complex(const Json& map, std::string_view key, dynamics::Range re, std::string_view path) {
    const Json* v = find(map, key);
    if (v == nullptr) return;
    // Unlike check_key, this lets a value of the wrong kind fail at once: c throws on null or a
    // map.
    const std::complex<double> z = c(*v);
    (void)dynamics::require_in(z.real(), re, field_name(path, key) + " (partie réelle)");
    (void)dynamics::require_in(z.imag(), dynamics::ANY, field_name(path, key) + " (partie imaginaire)");
}

}  // namespace tarvolt::der::api
