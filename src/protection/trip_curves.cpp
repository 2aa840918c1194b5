#include "protection/trip_curves.hpp"

#include <algorithm>
#include <cmath>

#include "core/domain.hpp"
#include "core/number_text.hpp"
#include "shortcircuit/fault_formulas.hpp"

namespace tarvolt::protection {
std::string upper_text(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return out;
}

double f(const core::Value& value, double fallback) { return core::settingNumber(value).value_or(fallback); }

double f(const core::OrderedMap& ex, std::string_view key, double fallback) {
    const core::Value* v = ex.find(key);
    return v == nullptr ? fallback : f(*v, fallback);
}

namespace {

// One piece of a pair text as a number once its brackets are removed. Brackets at the ends are skipped in
// place; only a piece with a bracket inside is copied.
std::optional<double> piece_number(std::string_view piece) {
    const auto edge = [](char c) { return c == '[' || c == ']' || c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    while (!piece.empty() && edge(piece.front())) piece.remove_prefix(1);
    while (!piece.empty() && edge(piece.back())) piece.remove_suffix(1);
    if (piece.find_first_of("[]") == std::string_view::npos) return core::parseReal(piece);
    std::string kept;
    for (const char c : piece) {
        if (c != '[' && c != ']') kept += c;
    }
    return core::parseReal(kept);
}

}  // namespace

std::optional<std::pair<double, double>> leading_pair(std::string_view text) {
    // Removing the brackets never touches a comma, so the text is split first and each piece cleaned.
    const std::size_t comma = text.find(',');
    if (comma == std::string_view::npos) return std::nullopt;
    std::string_view second = text.substr(comma + 1);
    second = second.substr(0, second.find(','));
    const auto r = piece_number(text.substr(0, comma));
    const auto x = piece_number(second);
    if (!r || !x) return std::nullopt;
    return std::pair{*r, *x};
}

std::optional<Complex> impedance(const core::Value& value) {
    // A list prints bracketed with its items as a listing shows them, so [0.1, 0.4] and "0.1,0.4" read alike.
    const auto pair = value.isText() ? leading_pair(value.asText()) : leading_pair(core::valueText(value));
    if (!pair) return std::nullopt;
    return Complex(pair->first, pair->second);
}

Complex z(const core::Value& value, Complex fallback) { return impedance(value).value_or(fallback); }

CurveLaw curve_law(const core::Value& curve) {
    const std::string name = upper_text(core::valueText(curve));
    if (name == "DT") return {.family = CurveLaw::Family::DefiniteTime, .a = 0.0, .b = 0.0, .p = 0.0};
    for (const IeeeCurve& c : IEEE) {
        if (c.name == name) return {.family = CurveLaw::Family::Ieee, .a = c.A, .b = c.B, .p = c.p};
    }
    for (const IecCurve& c : IEC) {
        if (c.name == name) return {.family = CurveLaw::Family::Iec, .a = c.k, .b = 0.0, .p = c.alpha};
    }
    return {};  // any other name, the empty one included, is the standard inverse curve
}

double curve_time(const CurveLaw& law, double m, double tms) {
    switch (law.family) {
    case CurveLaw::Family::DefiniteTime:
        return m > 1.0 ? tms : INF;
    case CurveLaw::Family::Ieee:
        if (m <= 1.000000001) return INF;
        return tms * (law.a / (std::pow(m, law.p) - 1.0) + law.b);
    case CurveLaw::Family::Iec:
        // The pickup band of 1e-9 keeps the denominator away from zero just above the setting.
        if (m <= 1.000000001) return INF;
        return tms * law.a / (std::pow(m, law.p) - 1.0);
    }
    return INF;
}

double curve_time(const core::Value& curve, double m, double tms) { return curve_time(curve_law(curve), m, tms); }

double fuse_time(double m) {
    if (m <= FUSE_GG[0].m) return INF;
    for (std::size_t k = 1; k < std::size(FUSE_GG); ++k) {
        const FusePoint p0 = FUSE_GG[k - 1];
        const FusePoint p1 = FUSE_GG[k];
        if (m <= p1.m) {
            // A straight line between the two points on log-log axes.
            const double a = std::log(p1.t / p0.t) / std::log(p1.m / p0.m);
            return p0.t * std::pow(m / p0.m, a);
        }
    }
    // Beyond the last point the fuse keeps a constant I²t.
    const FusePoint last = FUSE_GG[std::size(FUSE_GG) - 1];
    return last.t * std::pow(last.m / m, 2.0);
}

LsiSettings lsi_settings(const core::OrderedMap& ex) {
    LsiSettings s;
    s.In = f(ex, "lsiIn", 100.0);
    s.Ir = f(ex, "lsiIr", 1.0) * s.In;
    s.tr = f(ex, "lsiTr", 10.0);
    s.Isd = f(ex, "lsiIsd", 6.0) * s.Ir;
    s.tsd = f(ex, "lsiTsd", 0.1);
    s.Ii = f(ex, "lsiIi", 12.0) * s.In;
    return s;
}

double lsi_time(const LsiSettings& s, double i) {
    double t = INF;
    if (s.Ii > 0 && i >= s.Ii) t = 0.02;
    if (s.Isd > 0 && i >= s.Isd) t = std::min(t, s.tsd);
    // A negative pickup (negative lsiIr or lsiIn) would let a switch without current pass the pickup test
    // and divide by zero: no current, no long-time trip.
    if (i > 1.05 * s.Ir && i != 0.0) t = std::min(t, s.tr * std::pow(6 * s.Ir / i, 2.0));
    return t;
}

double lsi_time(const core::OrderedMap& ex, double i) { return lsi_time(lsi_settings(ex), i); }

double alf_of(const core::Value& cls) {
    const std::string text = shortcircuit::is_false_like(cls) ? std::string() : upper_text(core::valueText(cls));
    const std::size_t p = text.find('P');
    if (p == std::string::npos) return 20.0;
    // The first blank-separated word after the first "P", without its "R" marks (5PR20, 5P20R).
    std::string_view rest = std::string_view(text).substr(p + 1);
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    std::size_t start = 0;
    while (start < rest.size() && blank(rest[start])) ++start;
    std::size_t end = start;
    while (end < rest.size() && !blank(rest[end])) ++end;
    if (start == end) return 20.0;
    std::string word;
    for (const char c : rest.substr(start, end - start)) {
        if (c != 'R') word += c;
    }
    return core::parseReal(word).value_or(20.0);
}

}  // namespace tarvolt::protection
