#pragma once
// core/: request values, the ordered dictionary, error kinds, number text and the checked numeric conversions
// that every other folder builds on. Uses no project folder; third party fmt only.
//
// A request value: the dynamically typed datum that request tags, element settings and extra entries carry.
// Booleans count as numbers (true is 1), as the number-only setters of the element model expect.

#include <complex>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tarvolt::core {

class Value {
public:
    using List = std::vector<Value>;
    enum class Kind { None, Boolean, Integer, Real, Complex, Text, List };

    Value() = default;
    Value(std::nullptr_t) {}
    Value(bool b) : data_(b) {}
    Value(int i) : data_(std::int64_t{i}) {}
    Value(std::int64_t i) : data_(i) {}
    Value(double x) : data_(x) {}
    Value(std::complex<double> z) : data_(z) {}
    Value(std::string s) : data_(std::move(s)) {}
    Value(std::string_view s) : data_(std::string(s)) {}
    Value(const char* s) : data_(std::string(s)) {}
    Value(List list) : data_(std::move(list)) {}

    [[nodiscard]] Kind kind() const { return static_cast<Kind>(data_.index()); }
    [[nodiscard]] bool isNone() const { return kind() == Kind::None; }
    [[nodiscard]] bool isBool() const { return kind() == Kind::Boolean; }
    [[nodiscard]] bool isInteger() const { return kind() == Kind::Integer; }
    [[nodiscard]] bool isReal() const { return kind() == Kind::Real; }
    [[nodiscard]] bool isComplex() const { return kind() == Kind::Complex; }
    [[nodiscard]] bool isText() const { return kind() == Kind::Text; }
    [[nodiscard]] bool isList() const { return kind() == Kind::List; }

    // Inline, as real() and complex(): every number-only setter asks them.
    // Boolean, integer, real or complex: what a number-only setter accepts.
    [[nodiscard]] bool isNumber() const {
        switch (kind()) {
        case Kind::Boolean:
        case Kind::Integer:
        case Kind::Real:
        case Kind::Complex:
            return true;
        case Kind::None:
        case Kind::Text:
        case Kind::List:
            return false;
        }
        return false;
    }
    // Boolean, integer or real: a number with no imaginary part.
    [[nodiscard]] bool isRealNumber() const { return isNumber() && !isComplex(); }

    // The real value of a boolean, integer or real; nothing for any other kind.
    [[nodiscard]] std::optional<double> real() const {
        switch (kind()) {
        case Kind::Boolean:
            return *std::get_if<bool>(&data_) ? 1.0 : 0.0;
        case Kind::Integer:
            return static_cast<double>(*std::get_if<std::int64_t>(&data_));
        case Kind::Real:
            return *std::get_if<double>(&data_);
        case Kind::None:
        case Kind::Complex:
        case Kind::Text:
        case Kind::List:
            return std::nullopt;
        }
        return std::nullopt;
    }
    // The complex value of any number; nothing for any other kind.
    [[nodiscard]] std::optional<std::complex<double>> complex() const {
        if (isComplex()) return *std::get_if<std::complex<double>>(&data_);
        if (const auto x = real()) return std::complex<double>(*x, 0.0);
        return std::nullopt;
    }

    // Accessors for a known kind; they throw ServerError when the kind differs (a bug, not bad input).
    [[nodiscard]] bool asBool() const;
    [[nodiscard]] std::int64_t asInteger() const;
    [[nodiscard]] double asReal() const;  // boolean, integer or real
    [[nodiscard]] const std::string& asText() const;
    [[nodiscard]] const List& asList() const;
    // Moves the list out of a value that is about to be dropped, so that a setter which keeps the list
    // takes the request's own items instead of copying them; ServerError when the kind differs.
    [[nodiscard]] List takeList() &&;

    friend bool operator==(const Value&, const Value&) = default;

private:
    std::variant<std::monostate, bool, std::int64_t, double, std::complex<double>, std::string, List> data_;
};

// The text a value shows in a message: None, True/False, decimal integers, reals in their shortest form,
// texts as they are, lists bracketed with their items quoted as a listing would show them.
[[nodiscard]] std::string valueText(const Value& value);

// The quoted form of a value inside a listing: texts in single quotes, everything else as valueText.
[[nodiscard]] std::string valueRepr(const Value& value);

// The quoted form of a text inside a listing, as valueRepr shows a text value.
[[nodiscard]] std::string textRepr(std::string_view text);

}  // namespace tarvolt::core
