#pragma once
// What every JSON study shares: reading values out of study maps with the failure kinds a study reports
// (KeyError for a missing entry, TypeError for a value of the wrong kind or a setting a record does not take,
// AttributeError for a list where a map is needed, IndexError for an empty complex pair), the complex form
// [re, im], and the JSON-ready form of results: reals non-finite become null, except inside a complex pair.

#include <complex>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace tarvolt::der::api {

using Json = nlohmann::ordered_json;

// A complex quantity: [re, im] ([x] is x + 0j, items past the second ignored, [] an IndexError), a number, or
// a text in complex syntax ("0.1+0.4j", "(2j)", " 3 "; ValueError otherwise); null or a map is a TypeError.
[[nodiscard]] std::complex<double> c(const Json& value);

// The quoted form of a value in a message: 'xyz', None, True, 5, 2.5; lists and maps as JSON text.
[[nodiscard]] std::string quoted(const Json& value);

// The map itself; AttributeError for a list, TypeError for any other value. `what` names it in the message.
const Json& as_map(const Json& value, std::string_view what);
// A list; TypeError otherwise.
const Json& as_list(const Json& value, std::string_view what);

// The entry of a map; KeyError with the quoted key when absent.
const Json& at(const Json& map, std::string_view key);
// The entry or nothing when absent.
[[nodiscard]] const Json* find(const Json& map, std::string_view key);

// Conversions of one value named `what` ("bus.kv"): TypeError for the wrong kind.
[[nodiscard]] double real(const Json& value, std::string_view what);
[[nodiscard]] std::int64_t integer(const Json& value, std::string_view what);  // whole reals accepted
[[nodiscard]] bool boolean(const Json& value, std::string_view what);
[[nodiscard]] std::string text(const Json& value, std::string_view what);
[[nodiscard]] std::vector<double> reals(const Json& value, std::string_view what);

// Optional entries with a default, and required ones.
[[nodiscard]] double real_or(const Json& map, std::string_view key, double fallback, std::string_view record);
[[nodiscard]] std::string text_or(const Json& map, std::string_view key, std::string_view fallback,
                                  std::string_view record);
[[nodiscard]] double real_at(const Json& map, std::string_view key, std::string_view record);
[[nodiscard]] std::string text_at(const Json& map, std::string_view key, std::string_view record);

// A record built from a map by one field table: each field has its name, whether it is required, and how it is
// stored. Unknown and missing fields are TypeErrors naming the record and the field.
[[noreturn]] void throw_unknown_field(std::string_view record, std::string_view field);
[[noreturn]] void throw_missing_field(std::string_view record, std::string_view field);
[[nodiscard]] std::string field_name(std::string_view record, std::string_view field);
[[noreturn]] void throw_out_of_range(std::string_view what, std::int64_t value);

template <class R>
struct Field {
    std::string_view name;
    bool required = false;
    std::function<void(R&, const Json&, std::string_view what)> set;
};

template <class R>
R read_record(std::string_view record, const Json& map, std::span<const Field<R>> fields, R init = {}) {
    const Json& m = as_map(map, record);
    for (const auto& [key, value] : m.items()) {
        bool known = false;
        for (const Field<R>& f : fields) known = known || f.name == key;
        if (!known) throw_unknown_field(record, key);
    }
    for (const Field<R>& f : fields) {
        const auto it = m.find(std::string(f.name));
        if (it == m.end()) {
            if (f.required) throw_missing_field(record, f.name);
            continue;
        }
        f.set(init, *it, field_name(record, f.name));
    }
    return init;
}

// The records of the list under `key` of a study, in list order; none when the key is absent.
template <class R>
std::vector<R> read_records(const Json& study, std::string_view key, std::string_view record,
                            std::span<const Field<R>> fields, R init = {}) {
    std::vector<R> out;
    const Json* list = find(study, key);
    if (list == nullptr) return out;
    for (const Json& item : as_list(*list, key)) out.push_back(read_record<R>(record, item, fields, init));
    return out;
}

// Setters for the field tables.
template <class R, class M>
auto real_field(M R::*member) {
    return [member](R& r, const Json& v, std::string_view what) { r.*member = real(v, what); };
}
template <class R, class M>
auto optional_real_field(M R::*member) {
    return [member](R& r, const Json& v, std::string_view what) {
        if (v.is_null()) {
            r.*member = std::nullopt;
        } else {
            r.*member = real(v, what);
        }
    };
}
// Whole numbers outside the member's range are refused rather than wrapped.
template <class R, class M>
auto int_field(M R::*member) {
    return [member](R& r, const Json& v, std::string_view what) {
        const std::int64_t n = integer(v, what);
        if (n < std::numeric_limits<M>::min() || n > std::numeric_limits<M>::max()) throw_out_of_range(what, n);
        r.*member = static_cast<M>(n);
    };
}
template <class R>
auto bool_field(bool R::*member) {
    return [member](R& r, const Json& v, std::string_view what) { r.*member = boolean(v, what); };
}
template <class R>
auto text_field(std::string R::*member) {
    return [member](R& r, const Json& v, std::string_view what) { r.*member = text(v, what); };
}
template <class R>
auto reals_field(std::vector<double> R::*member) {
    return [member](R& r, const Json& v, std::string_view what) { r.*member = reals(v, what); };
}

// JSON-ready results.
[[nodiscard]] Json real_json(double x);                   // null when not finite
[[nodiscard]] Json complex_json(std::complex<double> z);  // [re, im], parts as they are
[[nodiscard]] Json reals_json(std::span<const double> xs);

}  // namespace tarvolt::der::api
