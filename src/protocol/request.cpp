#include "protocol/request.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <utility>

#include <fmt/format.h>
#include <pugixml.hpp>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "core/checked.hpp"
#include "core/errors.hpp"
#include "core/number_text.hpp"
#include "core/text_case.hpp"

namespace tarvolt::protocol {
namespace {

constexpr std::string_view rootTag = "root";

// Where a byte offset of the request text stands, as an engineer would look it up in an editor.
std::string position(std::string_view text, std::size_t offset) {
    offset = std::min(offset, text.size());
    std::size_t line = 1;
    std::size_t lineStart = 0;
    for (std::size_t i = 0; i < offset; ++i) {
        if (text[i] == '\n') {
            ++line;
            lineStart = i + 1;
        }
    }
    return fmt::format("ligne {}, colonne {}", line, offset - lineStart + 1);
}

[[noreturn]] void refuse(std::string_view text, std::size_t offset, std::string_view what) {
    throw core::ValueError(fmt::format("XML mal formé : {} ({})", what, position(text, offset)));
}

bool isNameStart(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':' ||
           static_cast<unsigned char>(c) >= 0x80;
}

bool isNameChar(char c) { return isNameStart(c) || (c >= '0' && c <= '9') || c == '-' || c == '.'; }

bool isXmlChar(std::uint32_t code) {
    return code == 0x9 || code == 0xA || code == 0xD || (code >= 0x20 && code <= 0xD7FF) ||
           (code >= 0xE000 && code <= 0xFFFD) || (code >= 0x10000 && code <= 0x10FFFF);
}

// Checks the reference that starts with the "&" at text[at]; returns the position after its ";".
std::size_t checkReference(std::string_view text, std::size_t at) {
    std::size_t i = at + 1;
    if (i < text.size() && text[i] == '#') {
        ++i;
        const bool hex = i < text.size() && text[i] == 'x';
        if (hex) ++i;
        const std::size_t digitsStart = i;
        std::uint32_t code = 0;
        while (i < text.size() && text[i] != ';') {
            const char c = text[i];
            std::uint32_t digit = 0;
            if (c >= '0' && c <= '9') {
                digit = static_cast<std::uint32_t>(c - '0');
            } else if (hex && c >= 'a' && c <= 'f') {
                digit = static_cast<std::uint32_t>(c - 'a' + 10);
            } else if (hex && c >= 'A' && c <= 'F') {
                digit = static_cast<std::uint32_t>(c - 'A' + 10);
            } else {
                refuse(text, at, "référence de caractère invalide");
            }
            // Saturate instead of wrapping, so that a long run of digits cannot come back as a valid code.
            code = code > 0x10FFFF ? code : code * (hex ? 16 : 10) + digit;
            ++i;
        }
        if (i == text.size() || i == digitsStart || !isXmlChar(code)) {
            refuse(text, at, "référence de caractère invalide");
        }
        return i + 1;
    }
    const std::size_t nameStart = i;
    if (i == text.size() || !isNameStart(text[i])) refuse(text, at, "« & » isolé");
    while (i < text.size() && isNameChar(text[i])) ++i;
    if (i == text.size() || text[i] != ';') refuse(text, at, "« & » isolé");
    const std::string_view name = text.substr(nameStart, i - nameStart);
    if (name != "lt" && name != "gt" && name != "amp" && name != "quot" && name != "apos") {
        refuse(text, at, fmt::format("entité non définie « &{}; »", name));
    }
    return i + 1;
}

void refuseControl(std::string_view text, std::size_t at) {
    const char c = text[at];
    if (static_cast<unsigned char>(c) < 0x20 && c != '\t' && c != '\n' && c != '\r') {
        refuse(text, at, fmt::format("caractère de contrôle interdit (code {})", static_cast<int>(c)));
    }
}

// U+FFFE and U+FFFF are no XML characters; in UTF-8 they are the only characters written EF BF BE and EF BF BF.
void refuseNonCharacter(std::string_view text, std::size_t at) {
    if (text.substr(at, 2) != "\xef\xbf" || at + 2 >= text.size()) return;
    const auto last = static_cast<unsigned char>(text[at + 2]);
    if (last == 0xbe) refuse(text, at, "caractère interdit (U+FFFE)");
    if (last == 0xbf) refuse(text, at, "caractère interdit (U+FFFF)");
}

// The name of the attribute whose value opens with the quote at text[quote]: the name before "=", blanks
// allowed on both sides. None for a tag without that shape, which the parser then refuses by itself.
std::optional<std::string_view> attributeName(std::string_view text, std::size_t open, std::size_t quote) {
    const auto isBlank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    std::size_t i = quote;
    while (i > open && isBlank(text[i - 1])) --i;
    if (i == open || text[i - 1] != '=') return std::nullopt;
    --i;
    while (i > open && isBlank(text[i - 1])) --i;
    const std::size_t end = i;
    while (i > open + 1 && isNameChar(text[i - 1])) --i;
    if (i == end) return std::nullopt;
    return text.substr(i, end - i);
}

// Checks a start or end tag from its "<"; returns the position of its ">" (or of what stops it, which the
// parser then reports). Attribute values are quoted text in which "<" is forbidden and every reference must
// be defined, as in element text; no reader uses attributes, but a malformed one still makes bad XML.
std::size_t checkTag(std::string_view text, std::size_t open) {
    // Tags make up half of a request: the bytes of a name skip through this table, and only the end of the
    // tag, a quote or a forbidden control character stops the scan.
    static constexpr std::array<bool, 256> tagStops = [] {
        std::array<bool, 256> stops{};
        for (int c = 0; c < 0x20; ++c) stops[static_cast<std::size_t>(c)] = c != '\t' && c != '\n' && c != '\r';
        stops['>'] = true;
        stops['<'] = true;
        stops['"'] = true;
        stops['\''] = true;
        stops[0xef] = true;
        return stops;
    }();
    // A conforming parser refuses an attribute named twice in one tag; pugixml keeps both.
    std::vector<std::string_view> names;
    std::size_t j = open + 1;
    for (;;) {
        while (j < text.size() && !tagStops[static_cast<unsigned char>(text[j])]) ++j;
        if (j == text.size() || text[j] == '>' || text[j] == '<') return j;
        const char quote = text[j];
        if (quote != '"' && quote != '\'') {
            refuseControl(text, j);
            refuseNonCharacter(text, j);
            ++j;
            continue;
        }
        if (const auto name = attributeName(text, open, j)) {
            for (const std::string_view seen : names) {
                if (seen == *name) {
                    refuse(text, static_cast<std::size_t>(name->data() - text.data()),
                           fmt::format("attribut « {} » répété", *name));
                }
            }
            names.push_back(*name);
        }
        const std::size_t close = text.find(quote, j + 1);
        if (close == std::string_view::npos) return text.size();
        std::size_t k = j + 1;
        while (k < close) {
            if (text[k] == '<') refuse(text, k, "« < » dans une valeur d'attribut");
            if (text[k] == '&') {
                // A reference ends at its ";", which no quote can follow inside the name: it stays in the value.
                k = checkReference(text, k);
                continue;
            }
            if (static_cast<unsigned char>(text[k]) < 0x20) refuseControl(text, k);
            if (text[k] == '\xef') refuseNonCharacter(text, k);
            ++k;
        }
        j = close + 1;
    }
}

// Bytes that the conformance scan must look at; every other byte is skipped in a tight loop.
constexpr std::array<bool, 256> scanStops = [] {
    std::array<bool, 256> stops{};
    for (int c = 0; c < 0x20; ++c) stops[static_cast<std::size_t>(c)] = c != '\t' && c != '\n' && c != '\r';
    stops['&'] = true;
    stops['<'] = true;
    stops[']'] = true;
    stops[0xef] = true;
    return stops;
}();

// The checks that a conforming parser makes and pugixml leaves out: pugixml keeps an unknown entity as
// text, reads a second XML declaration as a processing instruction, accepts control characters and, in
// fragment mode, a document type declaration. Comments, CDATA sections and processing instructions are
// skipped, since "&" is literal there. Returns the number of "<", an upper bound on the element count.
std::size_t checkConformance(std::string_view text) {
    std::size_t openings = 0;
    std::size_t i = 0;
    while (i < text.size()) {
        if (!scanStops[static_cast<unsigned char>(text[i])]) {
            ++i;
            continue;
        }
        const char c = text[i];
        if (c == '&') {
            i = checkReference(text, i);
            continue;
        }
        if (c == ']') {
            if (text.substr(i, 3) == "]]>") refuse(text, i, "« ]]> » hors d'une section CDATA");
            ++i;
            continue;
        }
        if (c == '\xef') {
            refuseNonCharacter(text, i);
            ++i;
            continue;
        }
        if (c != '<') refuse(text, i, fmt::format("caractère de contrôle interdit (code {})", static_cast<int>(c)));
        ++openings;
        const std::string_view rest = text.substr(i);
        if (rest.starts_with("<!--")) {
            const std::size_t end = text.find("-->", i + 4);
            if (end == std::string_view::npos) return openings;  // the parser reports the open comment
            // "--" may not occur inside a comment; a comment may not end with "--->". The empty comment
            // "<!---->" is sound: its last "-" before "-->" belongs to the opening "<!--".
            const std::size_t dashes = text.find("--", i + 4);
            if (dashes < end || (end > i + 4 && text[end - 1] == '-')) refuse(text, i, "commentaire mal formé");
            i = end + 3;
        } else if (rest.starts_with("<![CDATA[")) {
            const std::size_t end = text.find("]]>", i + 9);
            if (end == std::string_view::npos) return openings;
            i = end + 3;
        } else if (rest.starts_with("<!DOCTYPE")) {
            refuse(text, i, "déclaration de type de document interdite");
        } else if (rest.starts_with("<?")) {
            std::size_t j = i + 2;
            while (j < text.size() && isNameChar(text[j])) ++j;
            const std::string target = core::lowerAscii(text.substr(i + 2, j - i - 2));
            if (target == "xml") refuse(text, i, "déclaration XML ailleurs qu'au début du texte");
            const std::size_t end = text.find("?>", j);
            if (end == std::string_view::npos) return openings;
            i = end + 2;
        } else {
            i = checkTag(text, i);
        }
    }
    return openings;
}

std::string_view statusText(pugi::xml_parse_status status) {
    switch (status) {
    case pugi::status_ok:
        return "aucune erreur";
    case pugi::status_file_not_found:
    case pugi::status_io_error:
        return "lecture impossible";
    case pugi::status_out_of_memory:
        return "mémoire insuffisante";
    case pugi::status_internal_error:
        return "erreur interne de l'analyseur";
    case pugi::status_unrecognized_tag:
        return "balise illisible";
    case pugi::status_bad_pi:
        return "instruction de traitement mal formée";
    case pugi::status_bad_comment:
        return "commentaire mal formé";
    case pugi::status_bad_cdata:
        return "section CDATA mal formée";
    case pugi::status_bad_doctype:
        return "déclaration de type de document interdite";
    case pugi::status_bad_pcdata:
        return "texte mal formé";
    case pugi::status_bad_start_element:
        return "balise ouvrante mal formée";
    case pugi::status_bad_attribute:
        return "attribut mal formé";
    case pugi::status_bad_end_element:
        return "balise fermante mal formée";
    case pugi::status_end_element_mismatch:
        return "balises ouvrante et fermante différentes";
    case pugi::status_append_invalid_root:
    case pugi::status_no_document_element:
        return "aucun élément";
    }
    return "erreur de syntaxe";
}

std::string quoted(std::string_view text) { return core::valueRepr(core::Value(text)); }

// Bytes that end a run of plain character data in the direct reading below: the start of markup, and every
// byte whose meaning needs the full reading (a reference, a carriage return that line-end handling changes, a
// control character, the lead byte of U+FFFE/U+FFFF, the ">" of a "]]>"). The ">" rather than the "]": lists
// of identifiers fill requests with "]", and a ">" in character data is rare.
constexpr std::array<bool, 256> plainTextStops = [] {
    std::array<bool, 256> stops{};
    for (int c = 0; c < 0x20; ++c) stops[static_cast<std::size_t>(c)] = c != '\t' && c != '\n';
    stops['&'] = true;
    stops['<'] = true;
    stops['>'] = true;
    stops[0xef] = true;
    return stops;
}();

constexpr bool isAsciiNameStart(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':';
}

constexpr std::array<bool, 256> asciiNameChars = [] {
    std::array<bool, 256> chars{};
    for (int c = 0; c < 0x80; ++c) {
        const char x = static_cast<char>(c);
        chars[static_cast<std::size_t>(c)] = isAsciiNameStart(x) || (x >= '0' && x <= '9') || x == '-' || x == '.';
    }
    return chars;
}();

bool isAsciiNameChar(char c) { return asciiNameChars[static_cast<unsigned char>(c)]; }

// The scans below take sixteen bytes a step where the target has SSE2 (every x86-64 does; the build sets no
// wider instruction set), the remaining bytes one by one through the tables, which give the same answer.
#if defined(__SSE2__)
constexpr std::ptrdiff_t block = 16;

__m128i loadBlock(const char* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }

// The bytes of x that are at most `high` as unsigned numbers.
__m128i atMost(__m128i x, char high) { return _mm_cmpeq_epi8(_mm_min_epu8(x, _mm_set1_epi8(high)), x); }

unsigned maskOf(__m128i marks) { return static_cast<unsigned>(_mm_movemask_epi8(marks)); }
#endif

#if defined(__SSE2__)
// The bytes of x that are "<" or ">", which differ in one bit only, "&" or the lead byte of U+FFFE/U+FFFF.
__m128i markupBytes(__m128i x) {
    const __m128i angles = _mm_cmpeq_epi8(_mm_or_si128(x, _mm_set1_epi8(2)), _mm_set1_epi8('>'));
    const __m128i others =
        _mm_or_si128(_mm_cmpeq_epi8(x, _mm_set1_epi8('&')), _mm_cmpeq_epi8(x, _mm_set1_epi8('\xef')));
    return _mm_or_si128(angles, others);
}

// The bits of the bytes of x that end a run of plain character data (see plainTextStops).
unsigned textStopBits(__m128i x) {
    const __m128i allowed =
        _mm_or_si128(_mm_cmpeq_epi8(x, _mm_set1_epi8('\t')), _mm_cmpeq_epi8(x, _mm_set1_epi8('\n')));
    return maskOf(_mm_or_si128(markupBytes(x), _mm_andnot_si128(allowed, atMost(x, 0x1f))));
}

// textStopBits with tabs and line feeds among the stops: a cheaper test for the text of an element, which a
// blank seldom stops; such a text then takes the general road.
unsigned textOrBlankStopBits(__m128i x) { return maskOf(_mm_or_si128(markupBytes(x), atMost(x, 0x1f))); }

// The bits of the bytes of x that are no ASCII name characters.
unsigned otherThanNameBits(__m128i x) {
    // Letters of either case are the bytes that fold into a..z; "-", ".", digits and ":" make one range of
    // bytes but for "/"; "_" stands alone.
    const __m128i folded = _mm_sub_epi8(_mm_or_si128(x, _mm_set1_epi8(0x20)), _mm_set1_epi8('a'));
    const __m128i letters = atMost(folded, 'z' - 'a');
    const __m128i range =
        _mm_andnot_si128(_mm_cmpeq_epi8(x, _mm_set1_epi8('/')), atMost(_mm_sub_epi8(x, _mm_set1_epi8('-')), ':' - '-'));
    const __m128i name = _mm_or_si128(_mm_or_si128(letters, range), _mm_cmpeq_epi8(x, _mm_set1_epi8('_')));
    return ~maskOf(name) & 0xFFFFU;
}
#endif

// The first byte from p on that ends a run of plain character data (see plainTextStops), or end.
// Inline, as the scans below: the reader's loop then keeps their constants at hand.
[[gnu::always_inline]] inline const char* plainTextStop(const char* p, const char* end) {
#if defined(__SSE2__)
    for (; end - p >= block; p += block) {
        if (const unsigned stops = textStopBits(loadBlock(p)); stops != 0) return p + std::countr_zero(stops);
    }
#endif
    while (p != end && !plainTextStops[static_cast<unsigned char>(*p)]) ++p;
    return p;
}

// The end of the run of ASCII name characters that starts at p.
[[gnu::always_inline]] inline const char* asciiNameEnd(const char* p, const char* end) {
#if defined(__SSE2__)
    for (; end - p >= block; p += block) {
        if (const unsigned others = otherThanNameBits(loadBlock(p)); others != 0) return p + std::countr_zero(others);
    }
#endif
    while (p != end && isAsciiNameChar(*p)) ++p;
    return p;
}

// The comparison of the rare end tags that the blocks below do not settle, kept out of line: inlined, it
// costs the reader's loop registers on every tag.
[[gnu::noinline]] bool sameNameBytes(const char* a, const char* b, std::size_t n) { return std::memcmp(a, b, n) == 0; }

// Whether the end tag whose name starts at `at` closes the element whose start tag's name, of n bytes, is
// at `name`. That start tag goes on with ">" as the end tag must, so n + 1 bytes of both compare at once.
[[gnu::always_inline]] inline bool closes(const char* at, const char* end, const char* name, std::size_t n) {
#if defined(__SSE2__)
    // The start tag comes first, so a block that the text holds from `at` on it holds from `name` on.
    if (n < block && end - at >= block) {
        const unsigned wanted = (2U << n) - 1;
        return (maskOf(_mm_cmpeq_epi8(loadBlock(at), loadBlock(name))) & wanted) == wanted;
    }
#endif
    if (static_cast<std::size_t>(end - at) <= n) return false;
#if defined(__SSE2__)
    if (n >= block && n < 2 * block) {
        // Two blocks that overlap, the second ending with the ">".
        const std::size_t last = n + 1 - block;
        return maskOf(_mm_and_si128(_mm_cmpeq_epi8(loadBlock(at), loadBlock(name)),
                                    _mm_cmpeq_epi8(loadBlock(at + last), loadBlock(name + last)))) == 0xFFFFU;
    }
#endif
    return sameNameBytes(at, name, n + 1);
}

// The end of the start tag's name that starts at `name` and, when the tag ends there with ">", the end of
// the run of character data after it or a blank in it (else the name's end again). A start tag and the
// short text that follows it mostly lie in one block, read once for both.
struct StartTag {
    const char* nameEnd;
    const char* textStop;
};

[[gnu::always_inline]] inline StartTag scanStartTag(const char* name, const char* end) {
#if defined(__SSE2__)
    const char* at = name;
    for (; end - at >= block; at += block) {
        const __m128i x = loadBlock(at);
        if (const unsigned others = otherThanNameBits(x); others != 0) {
            const int k = std::countr_zero(others);
            if (at[k] != '>') return {at + k, at + k};
            // The ">" is itself a stop; the text's stop is the next one.
            const unsigned later = textOrBlankStopBits(x) & (0xFFFEU << k);
            return {at + k, later != 0 ? at + std::countr_zero(later) : plainTextStop(at + block, end)};
        }
    }
#else
    const char* const at = name;
#endif
    const char* const nameEnd = asciiNameEnd(at, end);
    if (nameEnd == end || *nameEnd != '>') return {nameEnd, nameEnd};
    return {nameEnd, plainTextStop(nameEnd + 1, end)};
}

// The end of the character data that starts at p, at the next markup or the end of the text; none when the
// data needs the full reading. Out of the reader's loop, as the next: most tags follow each other directly.
[[gnu::noinline]] const char* plainDataEnd(const char* p, const char* end) {
    const char* q = p;
    for (;;) {
        q = plainTextStop(q, end);
        if (q == end || *q == '<') return q;
        // The "]]" of a "]]>" lies in this run of data: markup ends with no "]".
        if (*q != '>' || (q - p >= 2 && q[-1] == ']' && q[-2] == ']')) return nullptr;
        ++q;
    }
}

// The end of the comment whose "<" is at p; none when the markup there is no sound comment.
[[gnu::noinline]] const char* plainCommentEnd(std::string_view text, const char* p) {
    const auto start = static_cast<std::size_t>(p - text.data());
    if (text.substr(start + 1, 3) != "!--") return nullptr;
    const std::size_t close = text.find("-->", start + 4);
    if (close == std::string_view::npos) return nullptr;
    const std::size_t dashes = text.find("--", start + 4);
    if (dashes < close || (close > start + 4 && text[close - 1] == '-')) return nullptr;
    // A NUL is no XML character; the parser refuses the comment that holds one.
    if (std::memchr(text.data() + start + 4, '\0', close - start - 4) != nullptr) return nullptr;
    return text.data() + close + 3;
}

// Whether plain character data (no control character but tabs and line feeds) is only blanks.
bool onlyBlanks(const char* p, const char* end) {
    while (p != end && static_cast<unsigned char>(*p) <= ' ') ++p;
    return p == end;
}

// The tree of a request read directly in one pass, for the plain form nearly every request has: start tags
// without attributes or blanks ("<a>" and "<a/>"), end tags "</a>", comments, and character data without
// references, carriage returns or characters that need a check. Character data that is only blanks is no
// text, as for the parser; the pieces of data before an element's first child element, around comments,
// make its text. Anything else, including every fault, returns false and the request takes the full reading
// (conformance scan and parser), which gives the same tree for what is read here and the error for a fault.
bool readPlainTree(std::string_view text, XmlTree& tree, std::string_view rootName) {
    using Builder = XmlTree::Builder;
    constexpr std::int32_t none = XmlTree::noNode;
    // An element takes four bytes at least ("<a/>"), so the nodes always fit; the room a request leaves
    // unused is never written, and costs no memory, where counting its tags first would cost a pass.
    Builder::reserve(tree, text.size(), text.size() / 4 + 1);
    Builder::Tail tail(tree);
    struct Open {
        std::int32_t node;
        std::int32_t lastChild;
        const char* name;  // in the start tag, followed by its ">"
        std::size_t nameSize;
    };
    std::vector<Open> open;
    open.reserve(64);
    open.push_back({tail.addNode(rootName, rootName.data() + rootName.size()), none, nullptr, 0});
    // The innermost open element and its last child so far in locals too: nearly every tag adds a child.
    std::int32_t parent = open.back().node;
    std::int32_t lastChild = none;
    const auto addChild = [&tail, &parent, &lastChild](std::int32_t created) {
        tail.link(parent, lastChild, created);
        lastChild = created;
    };
    const char* p = text.data();
    const char* const end = p + text.size();
    while (p != end) {
        // Character data up to the next markup; none at all between most tags.
        if (*p != '<') {
            const char* const q = plainDataEnd(p, end);
            if (q == nullptr) return false;
            if (lastChild == none && !onlyBlanks(p, q)) {
                tail.appendText(parent, std::string_view(p, static_cast<std::size_t>(q - p)), end);
            }
            if (q == end) break;
            p = q;
        }
        // At a "<": an end tag, a comment or a start tag.
        if (end - p < 2) return false;
        const char* const name = p + 1;
        if (*name == '/') {
            if (open.size() == 1) return false;
            const Open& element = open.back();
            if (!closes(name + 1, end, element.name, element.nameSize)) return false;
            p = name + element.nameSize + 2;
            open.pop_back();
            parent = open.back().node;
            lastChild = open.back().lastChild;
            continue;
        }
        if (!isAsciiNameStart(*name)) {
            if (*name != '!') return false;
            p = plainCommentEnd(text, p);
            if (p == nullptr) return false;
            continue;
        }
        const auto [nameEnd, textStop] = scanStartTag(name, end);
        if (nameEnd == end) return false;
        const auto nameSize = static_cast<std::size_t>(nameEnd - name);
        const std::string_view tag(name, nameSize);
        if (*nameEnd != '>') {
            if (*nameEnd != '/' || end - nameEnd < 2 || nameEnd[1] != '>') return false;
            addChild(tail.addNode(tag, end));
            p = nameEnd + 2;
            continue;
        }
        // Most elements of a request hold only a text: "<a>text</a>" is read here at once, the rest below.
        const char* const textStart = nameEnd + 1;
        if (end - textStop >= 2 && textStop[0] == '<' && textStop[1] == '/' && closes(textStop + 2, end, name, nameSize)) {
            const std::string_view data(textStart, static_cast<std::size_t>(textStop - textStart));
            // Nearly every text starts with a visible byte, which settles it at once.
            const bool blank =
                data.empty() || (static_cast<unsigned char>(data[0]) <= ' ' && onlyBlanks(textStart, textStop));
            addChild(blank ? tail.addNode(tag, end) : tail.addNode(tag, data, end));
            p = textStop + nameSize + 3;
            continue;
        }
        const std::int32_t created = tail.addNode(tag, end);
        addChild(created);
        open.back().lastChild = lastChild;
        open.push_back({created, none, name, nameSize});
        parent = created;
        lastChild = none;
        p = textStart;
    }
    return open.size() == 1;
}

// The text that is read as the root's content: blanks around it and an XML declaration at its start left out.
std::string_view requestBody(std::string_view text) {
    text = core::trimText(text);
    if (text.starts_with("<?xml")) {
        const std::size_t end = text.find("?>");
        if (end == std::string_view::npos) throw core::ValueError("déclaration XML sans fin « ?> »");
        text.remove_prefix(end + 2);
    }
    // The pool stores 32-bit offsets; the server's framing limit is far below this.
    if (text.size() > std::numeric_limits<std::uint32_t>::max() / 2) {
        throw core::ValueError("requête trop volumineuse");
    }
    return text;
}

XmlTree readFullBody(std::string_view text) {
    const std::size_t openings = checkConformance(text);

    // Fragment mode reads several top-level elements and the data between them as the children of the
    // document node, which stands for the synthetic root; it saves wrapping a copy of the text. Embedding
    // an element's leading data as its value saves one node per tag of a request, nearly all of which
    // hold only text.
    pugi::xml_document document;
    const pugi::xml_parse_result result = document.load_buffer(
        text.data(), text.size(), pugi::parse_default | pugi::parse_fragment | pugi::parse_embed_pcdata,
        pugi::encoding_utf8);
    if (!result) {
        refuse(text, static_cast<std::size_t>(std::max<std::ptrdiff_t>(result.offset, 0)), statusText(result.status));
    }

    using Builder = XmlTree::Builder;
    XmlTree tree;
    Builder::reserve(tree, text.size(), openings / 2 + 1);

    // Nodes in document order, with an explicit stack: a deeply nested request must not overflow the call
    // stack. An element's text is the character data before its first child element (a comment between two
    // pieces of data does not split it), taken when the element is added, before its attributes, so that it
    // follows the tag in the tree's pool.
    const auto addElement = [&tree](pugi::xml_node element, std::string_view name) {
        const std::int32_t index = Builder::addNode(tree, name);
        if (const std::string_view embedded = element.value(); !embedded.empty()) {
            Builder::appendText(tree, index, embedded);
        }
        for (pugi::xml_node c = element.first_child(); c && c.type() != pugi::node_element; c = c.next_sibling()) {
            if (c.type() == pugi::node_pcdata || c.type() == pugi::node_cdata) Builder::appendText(tree, index, c.value());
        }
        for (const pugi::xml_attribute a : element.attributes()) Builder::addAttribute(tree, index, a.name(), a.value());
        return index;
    };
    struct Open {
        pugi::xml_node next;  // the next child to visit
        std::int32_t index;
        std::int32_t lastChild;
    };
    std::vector<Open> open;
    open.push_back({document.first_child(), addElement(document, rootTag), XmlTree::noNode});
    while (!open.empty()) {
        const pugi::xml_node c = open.back().next;
        if (!c) {
            open.pop_back();
            continue;
        }
        open.back().next = c.next_sibling();
        if (c.type() != pugi::node_element) continue;
        const std::int32_t created = addElement(c, c.name());
        Builder::link(tree, open.back().index, open.back().lastChild, created);
        open.back().lastChild = created;
        open.push_back({c.first_child(), created, XmlTree::noNode});
    }
    return tree;
}

}  // namespace

XmlTree parse(std::string_view text) {
    text = requestBody(text);
    {
        XmlTree tree;
        if (readPlainTree(text, tree, rootTag)) {
            XmlTree::Builder::fitToContent(tree);
            return tree;
        }
    }
    return readFullBody(text);
}

std::optional<XmlTree> readPlainForm(std::string_view text) {
    text = requestBody(text);
    XmlTree tree;
    if (!readPlainTree(text, tree, rootTag)) return std::nullopt;
    return tree;
}

XmlTree readFullForm(std::string_view text) { return readFullBody(requestBody(text)); }

core::Value headerValue(const XmlTree& tree, std::string_view tag, core::Value fallback) {
    const auto element = tree.child(XmlTree::root(), tag);
    if (!element) return fallback;
    const auto text = tree.text(*element);
    if (!text || core::trimText(*text).empty()) return fallback;
    return convert(tag, text);
}

namespace {

enum class TagReading { Text, Integer, IntegerList, Untyped };

// An optional sign and decimal digits alone, when their value fits in 64 bits.
std::optional<std::int64_t> wholeDecimal(std::string_view text) {
    const std::string_view digits = text.starts_with('+') || text.starts_with('-') ? text.substr(1) : text;
    if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return std::nullopt;
    }
    std::int64_t value = 0;
    const std::string_view signedDigits = text.starts_with('+') ? digits : text;
    const auto [end, error] = std::from_chars(signedDigits.data(), signedDigits.data() + signedDigits.size(), value);
    if (error != std::errc() || end != signedDigits.data() + signedDigits.size()) return std::nullopt;
    return value;
}

// The tags read in a particular way, told apart by their length first: every tag of a request comes here.
TagReading readingOf(std::string_view tag) {
    switch (tag.size()) {
    case 2:
        return tag == "Id" ? TagReading::Integer : TagReading::Untyped;
    case 4:
        if (tag == "name" || tag == "type") return TagReading::Text;
        return tag == "sign" ? TagReading::Integer : TagReading::Untyped;
    case 7:
        if (tag == "ownerId" || tag == "numNode") return TagReading::Integer;
        return tag == "IdPorts" ? TagReading::IntegerList : TagReading::Untyped;
    case 16:
        return tag == "IdConnectedPorts" ? TagReading::IntegerList : TagReading::Untyped;
    default:
        return TagReading::Untyped;
    }
}

}  // namespace

core::Value convert(std::string_view tag, std::optional<std::string_view> rawText, std::string_view where) {
    const std::string_view text = core::trimValue(rawText.value_or(std::string_view{}));
    const TagReading reading = readingOf(tag);
    if (reading == TagReading::Text) return core::Value(text);
    if (reading == TagReading::Integer) {
        if (const auto exact = core::plainInteger(text)) return core::Value(*exact);
        // Digits alone are taken exactly while they fit: through a double, two identifiers of more than 15
        // digits could read as one, and 9223372036854775807 would leave the integer range.
        if (const auto digits = wholeDecimal(text)) return core::Value(*digits);
        const auto value = core::parseReal(text);
        if (!value || std::isnan(*value)) {
            throw core::ValueError(fmt::format("nombre entier attendu dans <{}>{} : {}", tag, where, quoted(text)));
        }
        if (std::isinf(*value)) {
            throw core::OverflowError(fmt::format("entier infini dans <{}>{} : {}", tag, where, quoted(text)));
        }
        if (!core::truncatesToInteger(*value)) {
            throw core::ValueError(fmt::format("entier hors limites dans <{}>{} : {}", tag, where, quoted(text)));
        }
        return core::Value(core::truncateToInteger(*value));
    }
    if (text.starts_with('[')) return core::readList(tag, text, reading == TagReading::IntegerList);
    return core::untaggedValue(tag, text);
}

std::optional<std::int64_t> extractNetworkNeutralPortId(const XmlTree& tree) {
    // Read as the port identifiers are, so that any port's identifier names it exactly.
    if (const auto element = tree.child(XmlTree::root(), "neutral-port-Id")) {
        if (const auto digits = wholeDecimal(core::trimValue(tree.text(*element).value_or(std::string_view{})))) {
            return *digits;
        }
    }
    const core::Value value = headerValue(tree, "neutral-port-Id");
    switch (value.kind()) {
    case core::Value::Kind::None:
        return std::nullopt;
    case core::Value::Kind::Boolean:
    case core::Value::Kind::Integer:
        return value.asInteger();
    case core::Value::Kind::Real: {
        const double x = value.asReal();
        if (std::isnan(x)) throw core::ValueError("identifiant de port neutre non numérique : nan");
        if (std::isinf(x))
            throw core::OverflowError(fmt::format("identifiant de port neutre infini : {}", core::numberText(x)));
        if (!core::truncatesToInteger(x)) {
            throw core::ValueError(fmt::format("identifiant de port neutre hors limites : {}", core::numberText(x)));
        }
        return core::truncateToInteger(x);
    }
    case core::Value::Kind::Text:
        throw core::ValueError(fmt::format("identifiant de port neutre non numérique : {}", core::valueRepr(value)));
    case core::Value::Kind::Complex:
    case core::Value::Kind::List:
        throw core::ServerError(fmt::format("identifiant de port neutre illisible : {}", core::valueText(value)));
    }
    return std::nullopt;
}

std::optional<std::int64_t> extractNetworkNeutralPortId(std::string_view text) {
    return extractNetworkNeutralPortId(parse(text));
}

}  // namespace tarvolt::protocol
