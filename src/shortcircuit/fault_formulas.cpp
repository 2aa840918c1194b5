#include "shortcircuit/fault_formulas.hpp"

#include <cmath>
#include <vector>

#include <fmt/format.h>
#include <unicode/uchar.h>
#include <unicode/ustring.h>

#include "core/errors.hpp"
#include "core/number_text.hpp"
#include "core/shared_library.hpp"
#include "core/text_case.hpp"
#include "network/dipole.hpp"

namespace tarvolt::shortcircuit {
namespace {

using Complex = std::complex<double>;

// The keywords of a location far from generators; "woɗɗi" holds the hooked d of the client's Fula texts.
constexpr std::array<std::string_view, 4> FAR_KEYWORDS{"far", "loign", "wo\xC9\x97\xC9\x97i", "woddi"};

}  // namespace

bool is_false_like(const core::Value& v) {
    switch (v.kind()) {
    case core::Value::Kind::None:
        return true;
    case core::Value::Kind::Boolean:
        return !v.asBool();
    case core::Value::Kind::Integer:
        return v.asInteger() == 0;
    case core::Value::Kind::Real:
        return v.asReal() == 0.0;
    case core::Value::Kind::Complex:
        return *v.complex() == Complex{};
    case core::Value::Kind::Text:
        return v.asText().empty();
    case core::Value::Kind::List:
        return v.asList().empty();
    }
    return false;
}

namespace {

Complex divide(Complex numerator, Complex denominator, std::string_view what) {
    if (denominator == Complex{}) {
        throw core::ServerError(fmt::format("court-circuit : division par zéro ({} nul)", what));
    }
    return numerator / denominator;
}

}  // namespace

bool is_generator_type(std::string_view type) { return type == GENERATORS[0] || type == GENERATORS[1]; }

std::string_view seq_name(int seq) {
    switch (seq) {
    case 1:
        return "direct";
    case 2:
        return "inverse";
    default:
        return "homopolaire";
    }
}

std::string_view fault_code(FaultType type) {
    switch (type) {
    case FaultType::ThreePhase:
        return FAULT_TYPES[0];
    case FaultType::TwoPhaseIsolated:
        return FAULT_TYPES[1];
    case FaultType::TwoPhaseToGround:
        return FAULT_TYPES[2];
    case FaultType::OnePhase:
        return FAULT_TYPES[3];
    }
    return FAULT_TYPES[0];
}

std::optional<FaultType> fault_type_of(std::string_view code) {
    for (const FaultType type : ALL_FAULT_TYPES) {
        if (fault_code(type) == code) return type;
    }
    return std::nullopt;
}

std::string fault_codes_text() {
    std::string text;
    for (const std::string_view code : FAULT_TYPES) {
        if (!text.empty()) text += ", ";
        text += code;
    }
    return text;
}

std::string unknown_fault_type_message(std::string_view received) {
    return fmt::format("type de défaut inconnu \"{}\" (attendu : {})", received, fault_codes_text());
}

// ICU's entry points carry its major version in their names (u_strToLower is u_strToLower_72 for ICU 72): the
// header's own renaming gives the names to look up, and its version the library file.
#define TARVOLT_ICU_NAME(name) TARVOLT_ICU_EXPANDED_NAME(name)
#define TARVOLT_ICU_EXPANDED_NAME(name) #name

namespace {

// The ICU functions of the lower-casing, typed from ICU's own declarations. The library is opened at the first
// text that is not ASCII rather than linked: loading it (and its data library) cost every process start,
// though nearly every text is ASCII.
struct IcuCaseMapping {
    decltype(&u_strFromUTF8WithSub) fromUtf8;
    decltype(&u_strToLower) toLower;
    decltype(&u_strToUTF8WithSub) toUtf8;
};

const IcuCaseMapping& icuCaseMapping() {
    static const IcuCaseMapping functions = [] {
        const core::SharedLibrary opened({"libicuuc.so." TARVOLT_ICU_NAME(U_ICU_VERSION_MAJOR_NUM)}, "bibliothèque ICU");
        IcuCaseMapping table{};
        opened.resolve(TARVOLT_ICU_NAME(u_strFromUTF8WithSub), table.fromUtf8);
        opened.resolve(TARVOLT_ICU_NAME(u_strToLower), table.toLower);
        opened.resolve(TARVOLT_ICU_NAME(u_strToUTF8WithSub), table.toUtf8);
        return table;
    }();
    return functions;
}

}  // namespace

std::string unicode_lower(std::string_view text) {
    bool ascii = true;
    for (const char c : text) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
    if (ascii) return core::lowerAscii(text);
    // UTF-8 → UTF-16 (invalid bytes become U+FFFD), full lower-case mapping in the root locale, back to UTF-8.
    const IcuCaseMapping& icu = icuCaseMapping();
    UErrorCode status = U_ZERO_ERROR;
    int32_t length16 = 0;
    std::vector<UChar> source(text.size() + 1);
    icu.fromUtf8(source.data(), static_cast<int32_t>(source.size()), &length16, text.data(),
                         static_cast<int32_t>(text.size()), 0xFFFD, nullptr, &status);
    if (U_FAILURE(status)) return std::string(text);
    // Lower-casing can lengthen a text (İ becomes two code units), at most threefold.
    std::vector<UChar> lowered(static_cast<std::size_t>(length16) * 3 + 1);
    status = U_ZERO_ERROR;
    const int32_t loweredLength =
        icu.toLower(lowered.data(), static_cast<int32_t>(lowered.size()), source.data(), length16, "", &status);
    if (U_FAILURE(status)) return std::string(text);
    std::string out(static_cast<std::size_t>(loweredLength) * 3 + 1, '\0');
    int32_t length8 = 0;
    status = U_ZERO_ERROR;
    icu.toUtf8(out.data(), static_cast<int32_t>(out.size()), &length8, lowered.data(), loweredLength, 0xFFFD,
                       nullptr, &status);
    if (U_FAILURE(status)) return std::string(text);
    out.resize(static_cast<std::size_t>(length8));
    return out;
}

double voltage_factor(double Un, std::string_view icc_type, double tolerance) {
    const bool low = Un <= 1000.0;
    if (unicode_lower(icc_type) == "min") return low ? 0.95 : 1.0;
    if (low) return tolerance >= 0.08 ? 1.10 : 1.05;
    return 1.10;
}

bool far_from_generators(const core::Value& location) {
    const std::string text = is_false_like(location) ? std::string() : unicode_lower(core::valueText(location));
    for (const std::string_view keyword : FAR_KEYWORDS) {
        if (text.find(keyword) != std::string::npos) return true;
    }
    return false;
}

double kappa(Complex Z) {
    if (network::is_inf(Z)) return 2.0;
    const double R = Z.real();
    const double X = Z.imag();
    if (X <= 0.0) return R > 0.0 ? 1.02 : 2.0;
    const double e = std::exp(-3.0 * R / X);
    if (std::isinf(e)) {
        throw core::ServerError(fmt::format(
            "court-circuit : facteur de crête incalculable (R/X = {} : résistance négative)", core::numberText(R / X)));
    }
    const double k = 1.02 + 0.98 * e;
    // The cap also gives 2.0 when k is NaN, as a failed comparison keeps the cap.
    return k < 2.0 ? k : 2.0;
}

SequenceCurrents sequence_fault_currents(FaultType type, Complex E, Complex Z1, Complex Z2, std::optional<Complex> Z0) {
    const bool noZero = !Z0 || network::is_inf(*Z0);
    switch (type) {
    case FaultType::ThreePhase:
        return {Complex{}, divide(E, Z1, "Z1"), Complex{}};
    case FaultType::TwoPhaseToGround:
        if (!noZero) {
            // An open negative sequence leaves Z0 alone in the parallel, where Z2·Z0/(Z2 + Z0) would be ∞/∞: the
            // faulted phases return through the earth only.
            if (network::is_inf(Z2)) {
                const Complex I1 = divide(E, Z1 + *Z0, "Z1 + Z0");
                return {-I1, I1, Complex{}};
            }
            const Complex sum = Z2 + *Z0;
            if (std::abs(sum) == 0.0) return {Complex{}, divide(E, Z1, "Z1"), Complex{}};
            const Complex Zp = Z2 * *Z0 / sum;
            const Complex I1 = divide(E, Z1 + Zp, "Z1 + Z2·Z0/(Z2 + Z0)");
            return {-I1 * Z2 / sum, I1, -I1 * *Z0 / sum};
        }
        [[fallthrough]];
    case FaultType::TwoPhaseIsolated: {
        const Complex I1 = divide(E, Z1 + Z2, "Z1 + Z2");
        return {Complex{}, I1, -I1};
    }
    case FaultType::OnePhase: {
        if (noZero) return {};
        const Complex I = divide(E, Z1 + Z2 + *Z0, "Z1 + Z2 + Z0");
        return {I, I, I};
    }
    }
    return {};
}

SequenceCurrents sequence_fault_currents(std::string_view type, Complex E, Complex Z1, Complex Z2,
                                         std::optional<Complex> Z0) {
    const std::optional<FaultType> known = fault_type_of(type);
    if (!known) throw core::ShortCircuitError(unknown_fault_type_message(type));
    return sequence_fault_currents(*known, E, Z1, Z2, Z0);
}

std::array<Complex, 3> phases(Complex X0, Complex X1, Complex X2) {
    const Complex a = A_OP;
    const Complex a2 = a * a;
    return {X0 + X1 + X2, X0 + a2 * X1 + a * X2, X0 + a * X1 + a2 * X2};
}

}  // namespace tarvolt::shortcircuit
