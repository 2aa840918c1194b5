#pragma once
// The stateless building blocks of the protection study: the settings readers, the inverse-time and
// definite-time overcurrent laws, the gG fuse characteristic, the breaker trip unit and the accuracy-limit
// factor of a protection current transformer.
//
// Currents are in A, multiples of a setting are ratios, times in s. A device that does not operate has the
// time INF: every function here returns it rather than failing when nothing picks up.
//
// Operation order is part of the result: each law is evaluated as written below (tms·k / (m^α − 1), the
// fuse segment as t0·(m/m0)^a), with std::pow and std::log, so that the same inputs give the same last digits
// on every run and in every caller.
#include <complex>
#include <limits>
#include <numbers>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/ordered_map.hpp"
#include "core/value.hpp"

namespace tarvolt::protection {

using Complex = std::complex<double>;

inline constexpr double INF = std::numeric_limits<double>::infinity();

// The 120° rotation operator exp(j·2π/3).
inline const Complex A{std::cos(2.0 * std::numbers::pi / 3.0), std::sin(2.0 * std::numbers::pi / 3.0)};

// IEC inverse-time curves: t = TMS · k / (M^α − 1).
struct IecCurve {
    std::string_view name;
    double k, alpha;
};
inline constexpr IecCurve IEC[] = {{"SI", 0.14, 0.02}, {"VI", 13.5, 1.0}, {"EI", 80.0, 2.0}, {"LTI", 120.0, 1.0}};

// IEEE inverse-time curves: t = TD · (A / (M^p − 1) + B).
struct IeeeCurve {
    std::string_view name;
    double A, B, p;
};
inline constexpr IeeeCurve IEEE[] = {
    {"MI", 0.0515, 0.114, 0.02}, {"IVI", 19.61, 0.491, 2.0}, {"IEI", 28.2, 0.1217, 2.0}};

// Generic gG fuse-link: multiple of the rated current → melting time (s), times strictly decreasing.
struct FusePoint {
    double m, t;
};
inline constexpr FusePoint FUSE_GG[] = {{1.6, 3600.0}, {2.0, 300.0}, {3.0, 30.0}, {4.0, 7.0},    {5.0, 2.5},
                                        {6.0, 1.0},    {8.0, 0.3},   {10.0, 0.1}, {15.0, 0.025}, {20.0, 0.01}};

// A setting as core::settingNumber reads it, or the fallback when it reads as none; a stage is switched off by
// its caller testing > 0. Nothing is judged here: the road's settings check refuses a word, a list or a complex
// value, and a number outside its domain, before any device is timed.
[[nodiscard]] double f(const core::Value& value, double fallback = 0.0);
[[nodiscard]] double f(const core::OrderedMap& ex, std::string_view key, double fallback = 0.0);

// The first two numbers of a text once every "[" and "]" is removed and it is split at ","; nothing when
// there are fewer than two pieces or either is no number. Later pieces are ignored.
[[nodiscard]] std::optional<std::pair<double, double>> leading_pair(std::string_view text);

// An impedance r + jx written [r, x], "r, x" or as a list of two numbers; nothing otherwise.
[[nodiscard]] std::optional<Complex> impedance(const core::Value& value);
// impedance, or the fallback.
[[nodiscard]] Complex z(const core::Value& value, Complex fallback = {});

// A curve name resolved once: "DT", a curve of one of the tables, or "SI" for any other name.
struct CurveLaw {
    enum class Family { DefiniteTime, Iec, Ieee };
    Family family = Family::Iec;
    double a = 0.14;  // k (IEC) or A (IEEE)
    double b = 0.0;   // B (IEEE)
    double p = 0.02;  // α (IEC) or p (IEEE)
};
// The law of a curve named by the text form of `curve`, in any letter case.
[[nodiscard]] CurveLaw curve_law(const core::Value& curve);
// Trip time of an inverse or definite stage at the multiple m = I / Is, or INF.
[[nodiscard]] double curve_time(const CurveLaw& law, double m, double tms);
[[nodiscard]] double curve_time(const core::Value& curve, double m, double tms);

// Melting time of a gG fuse at the multiple m = I / In, or INF at and below 1.6.
[[nodiscard]] double fuse_time(double m);

// The breaker trip unit's pickups as currents and its delays.
struct LsiSettings {
    double In = 100.0;   // A
    double Ir = 100.0;   // long-time pickup, A
    double tr = 10.0;    // s at 6·Ir
    double Isd = 600.0;  // short-time pickup, A; ≤ 0 switches the stage off
    double tsd = 0.1;    // s
    double Ii = 1200.0;  // instantaneous pickup, A; ≤ 0 switches the stage off
};
[[nodiscard]] LsiSettings lsi_settings(const core::OrderedMap& ex);
// The fastest stage that picks up at the current i (A), or INF.
[[nodiscard]] double lsi_time(const LsiSettings& s, double i);
[[nodiscard]] double lsi_time(const core::OrderedMap& ex, double i);

// Accuracy-limit factor of a protection current transformer from its class text (5P20 → 20); 20.0 when the
// class cannot be read.
[[nodiscard]] double alf_of(const core::Value& cls);

// Upper case of the ASCII letters of a text (core::lowerAscii is its lower case).
[[nodiscard]] std::string upper_text(std::string_view text);

}  // namespace tarvolt::protection
