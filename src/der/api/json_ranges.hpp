#pragma once
// The test of a dynamic study's numbers against the domains where they mean something (setting_range.hpp),
// on the records of a JSON study map: each key's range from a table, each refusal a core::ValueError naming
// the record path ("rms.devices[2].imax : valeur -1.1 refusée : elle doit être positive ou nulle").

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "der/api/json_values.hpp"
#include "der/dynamics/setting_range.hpp"

namespace tarvolt::der::api {

struct KeyRange {
    std::string_view key;
    dynamics::Range range;
};

// "list[k]", the path of item k of a list.
[[nodiscard]] std::string item(std::string_view list, std::size_t k);

// Every listed key of the map that holds a number or a boolean (read as 0 or 1); values of another kind, and
// maps that are not objects, are left to the readers.
void check_keys(const Json& map, std::span<const KeyRange> ranges, std::string_view path);

// The one key of the map, when it holds a number or a boolean.
void check_key(const Json& map, std::string_view key, dynamics::Range range, std::string_view path);

// A complex quantity under key (read as c reads it) whose parts must be finite, its real part within re.
void check_complex(const Json& map, std::string_view key, dynamics::Range re, std::string_view path);

// A number at `path` when the value is one, or a boolean, as the 0 or 1 the readers take it for.
void check_number(const Json& value, dynamics::Range range, std::string_view path);

// What the reader takes from a key that holds a number or a boolean, the fallback when the key is absent;
// nothing for a value of another kind (null included), which the reader judges.
[[nodiscard]] std::optional<double> read_as(const Json& map, std::string_view key, std::optional<double> fallback);

// The two ends of a band that a model reads, each with the value it has when the record leaves it out.
struct KeyBand {
    std::string_view low;
    double low_default;
    std::string_view high;
    double high_default;
};

// A band whose lower end lies above its upper one holds no value: refused naming both ends, "rms.devices[2].pmin
// : valeur 0.5 refusée : elle doit être au plus égale à rms.devices[2].pmax (0.2)". Where the lower end is left
// at its default, the upper end written is the one refused ("… pmax : valeur -1.5 refusée : elle doit être au
// moins égale à … pmin (-1.0)"). An end that is no number is left to the readers.
void check_band(const Json& map, const KeyBand& band, std::string_view path);

}  // namespace tarvolt::der::api
