#include "protocol/answer.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <iterator>
#include <optional>
#include <span>
#include <utility>
#include <vector>
#include <cmath>
#include <cstring>

#include <fmt/format.h>

#include "bridge/result_tags.hpp"
#include "core/checked.hpp"
#include "core/errors.hpp"
#include "core/number_text.hpp"
#include "core/xml_escape.hpp"
#include "network/dipole.hpp"
#include "network/network.hpp"
#include "protocol/short_circuit_section.hpp"

namespace tarvolt::protocol {
namespace {

double argument(std::complex<double> z) { return std::atan2(z.imag(), z.real()); }

// The code point that starts text, with its length in bytes; nothing for bytes that are no UTF-8 (a stray
// continuation byte, a cut sequence, an overlong form, a surrogate, a value past U+10FFFF).
std::optional<std::pair<char32_t, std::size_t>> leadingCodePoint(std::string_view text) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char first = byte(0);
    if (first < 0x80) return std::pair<char32_t, std::size_t>{first, 1};
    // The smallest code point of each sequence length: a smaller one written that long is overlong.
    constexpr std::array<char32_t, 5> SMALLEST{0, 0, 0x80, 0x800, 0x10000};
    std::size_t length = 0;
    if ((first & 0xE0U) == 0xC0U) {
        length = 2;
    } else if ((first & 0xF0U) == 0xE0U) {
        length = 3;
    } else if ((first & 0xF8U) == 0xF0U) {
        length = 4;
    } else {
        return std::nullopt;
    }
    if (text.size() < length) return std::nullopt;
    char32_t code = first & (0x7FU >> length);
    for (std::size_t k = 1; k < length; ++k) {
        if ((byte(k) & 0xC0U) != 0x80U) return std::nullopt;
        code = (code << 6) | (byte(k) & 0x3FU);
    }
    if (code < SMALLEST[length] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return std::nullopt;
    return std::pair<char32_t, std::size_t>{code, length};
}

// The characters that may start an XML name, without the colon: a client that reads the answer with
// namespaces would take "a:b12" for an undeclared prefix.
bool nameStartChar(char32_t c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || (c >= 0xC0 && c <= 0xD6) ||
           (c >= 0xD8 && c <= 0xF6) || (c >= 0xF8 && c <= 0x2FF) || (c >= 0x370 && c <= 0x37D) ||
           (c >= 0x37F && c <= 0x1FFF) || (c >= 0x200C && c <= 0x200D) || (c >= 0x2070 && c <= 0x218F) ||
           (c >= 0x2C00 && c <= 0x2FEF) || (c >= 0x3001 && c <= 0xD7FF) || (c >= 0xF900 && c <= 0xFDCF) ||
           (c >= 0xFDF0 && c <= 0xFFFD) || (c >= 0x10000 && c <= 0xEFFFF);
}

bool nameChar(char32_t c) {
    return nameStartChar(c) || c == '-' || c == '.' || (c >= '0' && c <= '9') || c == 0xB7 ||
           (c >= 0x300 && c <= 0x36F) || (c >= 0x203F && c <= 0x2040);
}

// An element's type text comes from the request as it was written; a block tag made of it must still be an
// XML name, or the whole answer fails to parse. The identifier's digits and sign are name characters, so
// the tag is one when the type is. Any other type text names its block as an element without type does;
// the warning on the unknown type already quotes the text.
bool isBlockName(std::string_view type) {
    for (std::size_t at = 0; at < type.size();) {
        const auto point = leadingCodePoint(type.substr(at));
        if (!point || !(at == 0 ? nameStartChar(point->first) : nameChar(point->first))) return false;
        at += point->second;
    }
    return !type.empty();
}

// An element block's fixed part (its tag and number lines) is composed on the stack and appended in one
// piece: an answer writes thousands of blocks, and each separate append costs a capacity check and a copy
// call. A type text longer than the stack allows takes the string's own appends. A short circuit's nine phasor
// lines go into the same block.
constexpr std::size_t LONGEST_LINE_TAG = 8;
constexpr std::size_t LINE_ROOM = 2 * LONGEST_LINE_TAG + 6 + core::NUMBER_TEXT_MAX;  // "<t>", "</t>\n"
constexpr std::size_t PHASOR_LINE_ROOM = 2 * LINE_ROOM;
constexpr std::size_t LONGEST_BLOCK_TAG = 64;
constexpr std::size_t BLOCK_TAG_ROOM = 4 + LONGEST_BLOCK_TAG + 20;  // "</", ">\n" and the identifier
constexpr std::size_t BLOCK_ROOM = 2 * BLOCK_TAG_ROOM + 10 * LINE_ROOM + 9 * PHASOR_LINE_ROOM;

// "<tag>text</tag>" written at p, which has room for the tags and `write`'s text (at most NUMBER_TEXT_MAX);
// returns its end. `write(p)` writes the text at p and returns its end.
template <std::size_t N, typename Write>
char* writeTagged(char* p, const char (&tag)[N], Write write) {
    static_assert(N - 1 <= LONGEST_LINE_TAG);
    constexpr std::size_t length = N - 1;
    *p++ = '<';
    std::memcpy(p, tag, length);
    p += length;
    *p++ = '>';
    p = write(p);
    *p++ = '<';
    *p++ = '/';
    std::memcpy(p, tag, length);
    p += length;
    *p++ = '>';
    return p;
}

// "<tag>number</tag>" at p; returns its end. `written` (may be null) receives where the number's text is.
template <std::size_t N>
char* writeTaggedNumber(char* p, const char (&tag)[N], double value, std::string_view* written = nullptr) {
    return writeTagged(p, tag, [value, written](char* at) {
        char* const end = core::writeNumberText(at, num(value));
        if (written != nullptr) *written = {at, static_cast<std::size_t>(end - at)};
        return end;
    });
}

// "<tag>text</tag>" at p, for a number whose text the block already shows; returns its end.
template <std::size_t N>
char* writeTaggedCopy(char* p, const char (&tag)[N], std::string_view text) {
    return writeTagged(p, tag, [text](char* at) {
        std::memcpy(at, text.data(), text.size());
        return at + text.size();
    });
}

// "<tag>number</tag>\n" written at p, which has LINE_ROOM characters of room; returns its end.
template <std::size_t N>
char* writeNumberLine(char* p, const char (&tag)[N], double value, std::string_view* written = nullptr) {
    p = writeTaggedNumber(p, tag, value, written);
    *p++ = '\n';
    return p;
}

// An element's current or voltage as its block's first lines show it: a short circuit's element shows the
// phasor of its reference phase there, which its phasor lines show again.
struct ElementPhasor {
    std::complex<double> z;
    double modulus = 0.0;
    double argument = 0.0;
    std::string_view modulusText{};  // in the block
    std::string_view argumentText{};
};
// What a phasor line shows: a phasor whose modulus is below 1e-9 of max(1, scale) is zero, so that round-off
// of a large fault current does not show as a phase.
struct ShownPhasor {
    double modulus;
    double argument;
};

ShownPhasor shownPhasor(std::complex<double> z, double modulus, double scale, const ElementPhasor* same = nullptr) {
    const double threshold = 1e-9 * (std::isnan(scale) ? 1.0 : std::max(1.0, scale));
    if (modulus < threshold) return {0.0, 0.0};
    return {modulus, same != nullptr ? same->argument : argument(z)};
}

// The phasor line of an element block at p, which has PHASOR_LINE_ROOM characters of room; returns its end.
// `same` (may be null) is the element's own line of the same phasor, whose texts are this line's unless the
// phasor shows as zero.
template <std::size_t N, std::size_t M>
char* writePhasorLine(char* p, const char (&name)[N], const char (&phaseName)[M], ShownPhasor shown,
                      const ElementPhasor* same = nullptr) {
    if (same != nullptr && shown.modulus != 0.0) {
        p = writeTaggedCopy(p, name, same->modulusText);
        p = writeTaggedCopy(p, phaseName, same->argumentText);
    } else {
        p = writeTaggedNumber(p, name, shown.modulus);
        p = writeTaggedNumber(p, phaseName, shown.argument);
    }
    *p++ = '\n';
    return p;
}

// A bus's load-flow values at p (LINE_ROOM characters each); returns their end.
char* writeBusLines(char* p, const network::Dipole& bus) {
    p = writeNumberLine(p, "V", bus.V());
    p = writeNumberLine(p, "phase", bus.phase());
    p = writeNumberLine(p, "Pgen", bus.Pgen());
    p = writeNumberLine(p, "Qgen", bus.Qgen());
    p = writeNumberLine(p, "Pload", bus.Pload());
    return writeNumberLine(p, "Qload", bus.Qload());
}

// The same phasor to the bit: == would take −0 for +0, whose arguments differ.
bool samePhasor(std::complex<double> a, std::complex<double> b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// The element's lines of its phasor at p (LINE_ROOM characters each), keeping where their texts are for the
// phasor lines that follow; returns their end.
template <std::size_t N, std::size_t M>
char* writeElementPhasor(char* p, const char (&name)[N], const char (&phaseName)[M], ElementPhasor& phasor) {
    p = writeNumberLine(p, name, phasor.modulus, &phasor.modulusText);
    return writeNumberLine(p, phaseName, phasor.argument, &phasor.argumentText);
}

// The block tag "<TypeId>\n" (closing: "</TypeId>\n") at p when it fits the stack's room, else appended to
// out after what p's buffer holds up to p; returns where the buffer continues. The identifier's digits are
// written in place for each of the two tags: a copy of digits just stored one by one would wait for those
// stores to finish, which costs more than writing them again.
inline char* writeBlockTag(std::string& out, char* buffer, char* p, std::string_view type, std::int64_t id,
                           bool closing) {
    constexpr std::size_t LONGEST_ID = 20;  // "-9223372036854775808"
    const std::string_view start = closing ? "</" : "<";
    if (type.size() > LONGEST_BLOCK_TAG) {
        out.append(buffer, static_cast<std::size_t>(p - buffer));
        out += start;
        out += type;
        std::array<char, LONGEST_ID> digits;
        const char* const end = std::to_chars(digits.data(), digits.data() + digits.size(), id).ptr;
        out.append(digits.data(), static_cast<std::size_t>(end - digits.data()));
        out += ">\n";
        return buffer;
    }
    *p++ = '<';
    if (closing) *p++ = '/';
    std::memcpy(p, type.data(), type.size());
    p += type.size();
    p = std::to_chars(p, p + LONGEST_ID, id).ptr;
    *p++ = '>';
    *p++ = '\n';
    return p;
}

// The nine phasor lines of an element's short-circuit record at p, which has 9 * PHASOR_LINE_ROOM characters of
// room; returns their end. Each modulus is computed once, for its scale and for its line, and the phase
// whose current and voltage are the element's own lines (I, U) takes their maths and their texts.
char* writeShortCircuitPhasors(char* p, const network::ShortCircuitPhasors& record, const ElementPhasor& I,
                               const ElementPhasor& U) {
    std::array<double, 3> currentModulus;
    std::array<double, 3> voltageModulus;
    std::array<double, 3> sequenceModulus;
    std::array<const ElementPhasor*, 3> currentSame{};
    std::array<const ElementPhasor*, 3> voltageSame{};
    double currentScale = 0.0;
    double voltageScale = 0.0;
    for (std::size_t k = 0; k < 3; ++k) {
        if (samePhasor(record.I[k], I.z)) currentSame[k] = &I;
        if (samePhasor(record.U[k], U.z)) voltageSame[k] = &U;
        currentModulus[k] = currentSame[k] != nullptr ? I.modulus : std::abs(record.I[k]);
        voltageModulus[k] = voltageSame[k] != nullptr ? U.modulus : std::abs(record.U[k]);
        sequenceModulus[k] = std::abs(record.Iseq[k]);
    }
    for (const double modulus : currentModulus) currentScale = core::nanMax(currentScale, modulus);
    for (const double modulus : sequenceModulus) currentScale = core::nanMax(currentScale, modulus);
    for (const double modulus : voltageModulus) voltageScale = core::nanMax(voltageScale, modulus);
    static constexpr char currentNames[3][3] = {"Ia", "Ib", "Ic"};
    static constexpr char currentPhaseNames[3][8] = {"phaseIa", "phaseIb", "phaseIc"};
    static constexpr char voltageNames[3][3] = {"Ua", "Ub", "Uc"};
    static constexpr char voltagePhaseNames[3][8] = {"phaseUa", "phaseUb", "phaseUc"};
    static constexpr char sequenceNames[3][3] = {"I0", "I1", "I2"};
    static constexpr char sequencePhaseNames[3][8] = {"phaseI0", "phaseI1", "phaseI2"};
    for (std::size_t phase = 0; phase < 3; ++phase) {
        p = writePhasorLine(p, currentNames[phase], currentPhaseNames[phase],
                            shownPhasor(record.I[phase], currentModulus[phase], currentScale, currentSame[phase]),
                            currentSame[phase]);
        p = writePhasorLine(p, voltageNames[phase], voltagePhaseNames[phase],
                            shownPhasor(record.U[phase], voltageModulus[phase], voltageScale, voltageSame[phase]),
                            voltageSame[phase]);
    }
    for (std::size_t k = 0; k < 3; ++k) {
        p = writePhasorLine(p, sequenceNames[k], sequencePhaseNames[k],
                            shownPhasor(record.Iseq[k], sequenceModulus[k], currentScale));
    }
    return p;
}

}  // namespace

std::string_view blockType(const network::Dipole& dipole) {
    return dipole.type() && isBlockName(*dipole.type()) ? std::string_view(*dipole.type()) : "None";
}

bool isLoadFlowResultType(std::string_view problemType) {
    return std::find(std::begin(LF_RESULT_TYPES), std::end(LF_RESULT_TYPES), problemType) != std::end(LF_RESULT_TYPES);
}

double num(double x) { return std::isfinite(x) ? x : 0.0; }

std::string phasorTags(std::string_view name, std::complex<double> z, double scale) {
    std::string line;
    appendPhasorTags(line, name, z, scale);
    return line;
}

void appendPhasorTags(std::string& out, std::string_view name, std::complex<double> z, double scale) {
    const ShownPhasor shown = shownPhasor(z, std::abs(z), scale);
    const bool sc = name.starts_with("sc-");
    const std::string_view phaseStem = sc ? name.substr(3) : name;
    const std::string_view phasePrefix = sc ? "sc-phase" : "phase";
    out += '<';
    out += name;
    out += '>';
    core::appendNumberText(out, num(shown.modulus));
    out += "</";
    out += name;
    out += "><";
    out += phasePrefix;
    out += phaseStem;
    out += '>';
    core::appendNumberText(out, num(shown.argument));
    out += "</";
    out += phasePrefix;
    out += phaseStem;
    out += ">\n";
}

std::string xmlEscape(std::string_view s) { return core::xmlEscape(s); }

std::string build_response(const network::Network& net, std::string_view error, std::string_view sections,
                           const shortcircuit::ScResult* sc) {
    const bool ok = error.empty() && net.errorMessage().empty();
    std::string message(error.empty() ? std::string_view(net.errorMessage()) : error);
    for (const std::string& warning : net.warnings()) {
        if (!message.empty()) message += " ; ";
        message += warning;
    }
    const bool busValues = isLoadFlowResultType(net.problemType());

    std::string out;
    // About 130 bytes per element block without bus values, 250 with them; a short circuit's nine phasor lines
    // add up to about 600.
    const std::size_t perElement = (busValues ? 260 : 140) + (ok && sc != nullptr ? 600 : 0);
    out.reserve(64 + message.size() + (ok ? sections.size() : 0) + net.size() * perElement);
    out += "<status>";
    out += ok ? "ok" : "error";
    out += "</status>\n<message>";
    out += xmlEscape(message);
    out += "</message>\n";
    if (ok && sc != nullptr) out += shortCircuitSection(*sc);
    if (ok) out += sections;

    const std::span<const network::Dipole> elements = net.networkComponents();
    // Neighbouring elements mostly share their type text: its check as a tag name is kept for the next block.
    std::string_view checkedType;
    bool checkedTypeIsName = false;
    for (const network::Dipole& dipole : elements) {
        const std::complex<double> I = ok ? dipole.I() : std::complex<double>{};
        const std::complex<double> U = ok ? dipole.U() : std::complex<double>{};
        // The block's type is checked once for its two tags.
        std::string_view blockType = "None";
        if (dipole.type()) {
            const std::string_view type = *dipole.type();
            if (type != checkedType) {
                checkedType = type;
                checkedTypeIsName = isBlockName(type);
            }
            if (checkedTypeIsName) blockType = type;
        }
        const std::int64_t id = dipole.Id();
        std::array<char, BLOCK_ROOM> block;
        char* p = writeBlockTag(out, block.data(), block.data(), blockType, id, false);
        const bool busLines = busValues && dipole.isBus();
        if (ok && dipole.sc()) {
            ElementPhasor shownI{.z = I, .modulus = std::abs(I), .argument = argument(I)};
            ElementPhasor shownU{.z = U, .modulus = std::abs(U), .argument = argument(U)};
            p = writeElementPhasor(p, "I", "phaseI", shownI);
            p = writeElementPhasor(p, "U", "phaseU", shownU);
            if (busLines) p = writeBusLines(p, dipole);
            p = writeShortCircuitPhasors(p, *dipole.sc(), shownI, shownU);
        } else {
            p = writeNumberLine(p, "I", std::abs(I));
            p = writeNumberLine(p, "phaseI", argument(I));
            p = writeNumberLine(p, "U", std::abs(U));
            p = writeNumberLine(p, "phaseU", argument(U));
            if (busLines) p = writeBusLines(p, dipole);
        }
        if (ok && dipole.out_tags()) {
            out.append(block.data(), static_cast<std::size_t>(p - block.data()));
            p = block.data();
            bridge::append_dipole_tags(out, dipole);
        }
        p = writeBlockTag(out, block.data(), p, blockType, id, true);
        out.append(block.data(), static_cast<std::size_t>(p - block.data()));
    }
    out += "end\n";
    return out;
}

}  // namespace tarvolt::protocol
