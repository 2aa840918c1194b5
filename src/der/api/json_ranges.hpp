#pragma once
// The test of a dynamic study's numbers against the domains where they mean something (setting_range.hpp),
// on the records of a JSON study map: each key's range from a table, each refusal a core::ValueError naming
// the record path ("rms.devices[2].imax : valeur -1.1 refusée : elle doit être positive ou nulle").

#include <cstddef>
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

}  // namespace tarvolt::der::api
