#pragma once
// The vocabulary of the short-circuit calculation and its closed-form formulas after IEC 60909.
//
// Symmetrical components: sequences 1 (positive, "direct"), 2 (negative, "inverse") and 0 (zero,
// "homopolaire"); phase a is the reference and a = exp(j·2π/3). The phase-to-earth fault is on phase a, the
// two-phase faults are between phases b and c. Sequence currents flow from the network into the fault;
// sequence triples are ordered zero, positive, negative.
#include <array>
#include <complex>
#include <numbers>
#include <optional>
#include <string>
#include <string_view>

#include "core/value.hpp"

namespace tarvolt::shortcircuit {

// The fault-type codes, in table order (the order of every per-type result).
inline constexpr std::array<std::string_view, 4> FAULT_TYPES{"3ph", "2ph_isolated", "2ph_to_ground", "1ph"};
enum class FaultType { ThreePhase, TwoPhaseIsolated, TwoPhaseToGround, OnePhase };
inline constexpr std::array<FaultType, 4> ALL_FAULT_TYPES{FaultType::ThreePhase, FaultType::TwoPhaseIsolated,
                                                          FaultType::TwoPhaseToGround, FaultType::OnePhase};

// The element types that are generators or network infeeds.
inline constexpr std::array<std::string_view, 2> GENERATORS{"PVbus", "SlackBus"};
[[nodiscard]] bool is_generator_type(std::string_view type);

// The French name of sequence 1, 2 or 0.
[[nodiscard]] std::string_view seq_name(int seq);

// a = exp(j·2π/3), computed as the complex exponential (not the rounded literal -0.5 + j0.866…).
inline const std::complex<double> A_OP = std::exp(std::complex<double>(0.0, 2.0 * std::numbers::pi / 3.0));

[[nodiscard]] std::string_view fault_code(FaultType type);
// The fault type of a code, compared as exact text (case included); nothing for any other text.
[[nodiscard]] std::optional<FaultType> fault_type_of(std::string_view code);
// The codes joined by ", ", as the messages list them.
[[nodiscard]] std::string fault_codes_text();

// Unicode lower case (full case mapping, root locale) of a UTF-8 text: 'Ɗ' gives 'ɗ', 'İ' gives "i̇".
[[nodiscard]] std::string unicode_lower(std::string_view text);

// The IEC 60909 voltage factor c. `icc_type` is the text form of the requested current, lower-cased here;
// "min" selects the minimum factor. Un in V, line to line; Un ≤ 1000 V is low voltage.
[[nodiscard]] double voltage_factor(double Un, std::string_view icc_type = "max", double tolerance = 0.06);

// True when the client's location text says the fault is far from generators.
[[nodiscard]] bool far_from_generators(const core::Value& location);

// The peak factor κ of the impedance seen from the fault. An exponential that overflows (R/X below about
// −236.6, a negative resistance) is a core::ServerError rather than an infinity passed on.
[[nodiscard]] double kappa(std::complex<double> Z);

struct SequenceCurrents {
    std::complex<double> I0, I1, I2;
};

// The sequence currents of a fault fed by E behind Z1, Z2, Z0. No value, or an infinite Z0, means there is
// no zero-sequence path. A zero denominator (possible only with negative impedances) is a core::ServerError.
[[nodiscard]] SequenceCurrents sequence_fault_currents(FaultType type, std::complex<double> E, std::complex<double> Z1,
                                                       std::complex<double> Z2, std::optional<std::complex<double>> Z0);
// As above from a code; a code outside FAULT_TYPES is a core::ShortCircuitError.
[[nodiscard]] SequenceCurrents sequence_fault_currents(std::string_view type, std::complex<double> E,
                                                       std::complex<double> Z1, std::complex<double> Z2,
                                                       std::optional<std::complex<double>> Z0);

// Phase quantities (a, b, c) of sequence quantities (zero, positive, negative).
[[nodiscard]] std::array<std::complex<double>, 3> phases(std::complex<double> X0, std::complex<double> X1,
                                                         std::complex<double> X2);

// Missing, false, zero, or an empty text or list: a header value that leaves its setting at the default.
[[nodiscard]] bool is_false_like(const core::Value& v);

// The message of an unknown fault-type code.
[[nodiscard]] std::string unknown_fault_type_message(std::string_view received);

}  // namespace tarvolt::shortcircuit
