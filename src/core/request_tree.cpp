#include "core/request_tree.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "core/errors.hpp"
#include "core/number_text.hpp"

namespace tarvolt::core {
namespace {

std::string quoted(std::string_view text) { return valueRepr(Value(text)); }

// The length of the separator run that starts at text[i]: a comma, or white space in the same broad sense in
// which values are trimmed (the no-break spaces of a French keyboard included); 0 when none starts there.
std::size_t separatorAt(std::string_view text, std::size_t i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == ',' || c == ' ') return 1;
    if (c > 0x20 && c < 0x80) return 0;
    // A window of one character at most (three bytes), so that white space at the far end of a long list is
    // not walked through again at every byte.
    const std::string_view window = text.substr(i, 3);
    const std::string_view trimmed = trimText(window);
    return trimmed.empty() ? window.size() : static_cast<std::size_t>(trimmed.data() - window.data());
}

}  // namespace

std::pair<std::size_t, std::size_t> XmlTree::attributeRun(XmlIndex element) const {
    const auto node = static_cast<std::int32_t>(element);
    const auto less = [](const Attribute& a, std::int32_t n) { return a.node < n; };
    const auto first = std::lower_bound(attributes_.begin(), attributes_.end(), node, less);
    auto last = first;
    while (last != attributes_.end() && last->node == node) ++last;
    return {static_cast<std::size_t>(first - attributes_.begin()), static_cast<std::size_t>(last - first)};
}

std::size_t XmlTree::attributeCount(XmlIndex element) const {
    if (attributes_.empty()) return 0;
    return attributeRun(element).second;
}

XmlAttribute XmlTree::attribute(XmlIndex element, std::size_t k) const {
    const Attribute& a = attributes_[attributeRun(element).first + k];
    return {pool_.view(a.nameBegin, a.nameSize), pool_.view(a.valueBegin, a.valueSize)};
}

std::optional<std::string_view> XmlTree::attribute(XmlIndex element, std::string_view name) const {
    if (attributes_.empty()) return std::nullopt;
    const auto [first, count] = attributeRun(element);
    for (std::size_t k = first; k < first + count; ++k) {
        const Attribute& a = attributes_[k];
        if (pool_.view(a.nameBegin, a.nameSize) == name) return pool_.view(a.valueBegin, a.valueSize);
    }
    return std::nullopt;
}

void XmlTree::Builder::reserve(XmlTree& tree, std::size_t poolBytes, std::size_t nodes) {
    tree.pool_.reserve(poolBytes);
    tree.nodes_.reserve(nodes);
}

void XmlTree::Builder::fitToContent(XmlTree& tree) {
    tree.nodes_.shrinkToFit();
    tree.pool_.shrinkToFit();
}

void XmlTree::Builder::tooLarge() { throw ServerError("arbre de requête trop volumineux"); }

void XmlTree::Builder::outOfOrder() { throw ServerError("arbre de requête construit hors de l'ordre du document"); }

void XmlTree::Builder::moveToPoolEnd(XmlTree& tree, Node& node) {
    const std::size_t tagSize = node.tagSize & sizeBits;
    const std::size_t textSize = node.textSizeAndOne == 0 ? 0 : node.textSizeAndOne - 1;
    const std::uint32_t begin = node.tagBegin;
    node.tagBegin = offset(tree.pool_.size());
    (void)offset(tree.pool_.size() + tagSize + textSize);
    tree.pool_.appendOwn(begin, tagSize + textSize);
}

template <class T>
XmlTree::Buffer<T>& XmlTree::Buffer<T>::operator=(const Buffer& other) {
    if (this == &other) return *this;
    std::unique_ptr<T[], LargeFree> copy(static_cast<T*>(allocateLarge(other.size_ * sizeof(T))));
    if (other.size_ > 0) std::memcpy(copy.get(), other.data_.get(), other.size_ * sizeof(T));
    data_ = std::move(copy);
    size_ = other.size_;
    capacity_ = other.size_;
    return *this;
}

template <class T>
void XmlTree::Buffer<T>::grow(std::size_t more) {
    const std::size_t wanted = std::max(size_ + more, 2 * capacity_);
    if (wanted > std::numeric_limits<std::size_t>::max() / sizeof(T)) throw std::bad_array_new_length();
    std::unique_ptr<T[], LargeFree> bigger(static_cast<T*>(allocateLarge(wanted * sizeof(T))));
    if (size_ > 0) std::memcpy(bigger.get(), data_.get(), size_ * sizeof(T));
    data_ = std::move(bigger);
    capacity_ = wanted;
}

template <class T>
void XmlTree::Buffer<T>::shrinkToFit() {
    if (size_ == 0 || capacity_ == size_) return;
    // realloc, not a new block and a copy: a mapped block is cut short where it lies. Freeing a mapped block
    // would instead make the allocator serve the next large ones (the element records) from its heap, where
    // they outlast their release. Should the shrink fail, the block stays as it was.
    if (void* shorter = std::realloc(data_.get(), size_ * sizeof(T))) {
        (void)data_.release();
        data_.reset(static_cast<T*>(shorter));
        capacity_ = size_;
    }
}

template class XmlTree::Buffer<char>;
template class XmlTree::Buffer<XmlTree::Node>;

std::int32_t XmlTree::Builder::Tail::addNodeApart(XmlTree& tree, std::string_view tag, std::string_view text,
                                                  bool withText, const char* textEnd) {
    return withText ? Builder::addNode(tree, tag, text, textEnd) : Builder::addNode(tree, tag, textEnd);
}

void XmlTree::Builder::Tail::appendTextApart(XmlTree& tree, std::int32_t index, std::string_view piece,
                                             const char* textEnd) {
    Builder::appendText(tree, index, piece, textEnd);
}

void XmlTree::Builder::addAttribute(XmlTree& tree, std::int32_t index, std::string_view name,
                                    std::string_view value) {
    Attribute a;
    a.node = index;
    a.nameBegin = offset(tree.pool_.size());
    a.nameSize = offset(name.size());
    tree.pool_.append(name);
    a.valueBegin = offset(tree.pool_.size());
    a.valueSize = offset(value.size());
    tree.pool_.append(value);
    // Attributes come node after node; one added to an earlier node still goes after that node's others.
    auto& list = tree.attributes_;
    if (list.empty() || list.back().node <= index) {
        list.push_back(a);
    } else {
        const auto after = std::upper_bound(list.begin(), list.end(), index,
                                            [](std::int32_t n, const Attribute& b) { return n < b.node; });
        list.insert(after, a);
    }
}

namespace {

// Powers of ten that a double holds exactly.
constexpr std::array<double, 23> EXACT_POWERS_OF_TEN{1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                                     1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                                     1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

bool asciiDigit(char c) { return static_cast<unsigned>(static_cast<unsigned char>(c)) - unsigned{'0'} <= 9; }

// The value of the eight digits at p, the first the most significant, when all eight are digits. Long
// fractions (phase angles, per-unit values written in full) are read so, eight digits in a few word
// operations instead of a few operations per digit.
std::optional<std::uint64_t> eightDigits(const char* p) {
    std::uint64_t word;
    std::memcpy(&word, p, 8);
    const std::uint64_t values = word ^ 0x3030303030303030U;  // less '0' in every byte, the first lowest
    // A byte past 9 (or with its top bit set) leaves its top bit here; masking the top bits first keeps the
    // addition inside each byte.
    constexpr std::uint64_t lows = 0x7F7F7F7F7F7F7F7FU;
    if (((((values & lows) + 0x7676767676767676U) | values) & ~lows) != 0) return std::nullopt;
    // Pairs, then fours, then all eight, each step exact within its lanes.
    const std::uint64_t pairs = values * 10 + (values >> 8);
    constexpr std::uint64_t lanes = 0x000000FF000000FFU;
    constexpr std::uint64_t hundredsAndMillions = 100 + (std::uint64_t{1000000} << 32);
    constexpr std::uint64_t onesAndTenThousands = 1 + (std::uint64_t{10000} << 32);
    return (((pairs & lanes) * hundredsAndMillions) + (((pairs >> 16) & lanes) * onesAndTenThousands)) >> 32;
}

}  // namespace

namespace {

struct PlainScan {
    std::optional<double> value;
    const char* stop;  // the first byte that does not continue the number
};

// The plain real (see plainReal) that starts at `begin`, read up to the first byte that cannot continue it.
// No value when no such real starts there, when its exponent has no digits, when it takes more than 24
// bytes (with no exponent, then no overflow or underflow either), or when it is out of the double range.
// Inline into both of its readers: every real of a request comes here, and the value and stop would
// otherwise go back through memory.
[[gnu::always_inline]] inline PlainScan scanPlainReal(const char* const begin, const char* const end) {
    const char* p = begin;
    const bool negative = p != end && *p == '-';
    if (negative) ++p;
    const char* const digits = p;
    // Exact while at most 19 digits are read; only used then.
    std::uint64_t mantissa = 0;
    while (p != end && asciiDigit(*p)) mantissa = mantissa * 10 + static_cast<unsigned char>(*p++ - '0');
    if (p == digits) return {std::nullopt, p};
    std::size_t count = static_cast<std::size_t>(p - digits);
    std::size_t fraction = 0;
    if (p != end && *p == '.') {
        const char* const first = ++p;
        // The same sum, modulo 2^64, as digit by digit.
        while (end - p >= 8) {
            const auto eight = eightDigits(p);
            if (!eight) break;
            mantissa = mantissa * 100000000U + *eight;
            p += 8;
        }
        while (p != end && asciiDigit(*p)) mantissa = mantissa * 10 + static_cast<unsigned char>(*p++ - '0');
        fraction = static_cast<std::size_t>(p - first);
        count += fraction;
    }
    // The value is the digits times 10^scale.
    long scale = -static_cast<long>(fraction);
    if (p != end && (*p == 'e' || *p == 'E')) {
        ++p;
        const bool negativeExponent = p != end && *p == '-';
        if (p != end && (*p == '-' || *p == '+')) ++p;
        const char* const exponent = p;
        long written = 0;
        // Held below any exponent that could matter, so that the sum cannot overflow.
        while (p != end && asciiDigit(*p)) {
            if (written < 100000) written = written * 10 + (*p - '0');
            ++p;
        }
        if (p == exponent) return {std::nullopt, p};
        scale += negativeExponent ? -written : written;
    }
    if (p - begin > 24) return {std::nullopt, p};
    // Up to 19 digits the mantissa is exact. Over an exact power of ten, an integer of at most 53 bits takes
    // one correctly rounded division (or product) to the correctly rounded value of the decimal, the value the
    // general reader gives; a wider one is read by the library.
    constexpr std::uint64_t exactLimit = std::uint64_t{1} << 53;
    constexpr auto powers = static_cast<long>(EXACT_POWERS_OF_TEN.size());
    if (count <= 19 && mantissa <= exactLimit && scale <= 0 && scale > -powers) {
        const double value = static_cast<double>(mantissa) / EXACT_POWERS_OF_TEN[static_cast<std::size_t>(-scale)];
        return {negative ? -value : value, p};
    }
    if (count <= 19 && mantissa <= exactLimit && scale > 0 && scale < powers) {
        const double value = static_cast<double>(mantissa) * EXACT_POWERS_OF_TEN[static_cast<std::size_t>(scale)];
        return {negative ? -value : value, p};
    }
    double value = 0.0;
    const auto result = std::from_chars(begin, p, value);
    if (result.ec != std::errc() || result.ptr != p) return {std::nullopt, p};
    return {value, p};
}

}  // namespace

std::optional<double> plainReal(std::string_view text) {
    if (text.size() > 24) return std::nullopt;
    const char* const end = text.data() + text.size();
    const PlainScan scan = scanPlainReal(text.data(), end);
    if (scan.stop != end) return std::nullopt;
    return scan.value;
}

namespace {

bool listSeparator(char c) { return c == ',' || c == ' '; }

// A plain identifier starting at p (an optional minus sign, 1 to 15 digits, then a separator or the end):
// its value, with p moved past it; nothing, p unchanged, for any other form.
std::optional<std::int64_t> scanPlainInteger(const char*& p, const char* end) {
    const std::optional<LeadingInteger> leading = leadingPlainInteger({p, static_cast<std::size_t>(end - p)});
    if (!leading) return std::nullopt;
    const char* const stop = p + leading->length;
    if (stop != end && !listSeparator(*stop)) return std::nullopt;
    p = stop;
    return leading->value;
}

void appendListItem(Value::List& items, std::string_view tag, std::string_view piece, bool integers) {
    if (integers) {
        // Port identifiers are nearly always plain digits, read here directly; any other form takes the
        // general reader, which gives the same value for plain digits.
        if (const auto plain = plainInteger(piece)) {
            items.emplace_back(*plain);
        } else {
            const auto value = parseInteger(piece);
            if (!value) throw ValueError(fmt::format("entier attendu dans <{}> : {}", tag, quoted(piece)));
            items.emplace_back(static_cast<std::int64_t>(*value));
        }
    } else if (const auto plain = plainReal(piece)) {
        items.emplace_back(*plain);
    } else {
        const auto value = parseReal(piece);
        if (!value) throw ValueError(fmt::format("nombre attendu dans <{}> : {}", tag, quoted(piece)));
        items.emplace_back(*value);
    }
}

}  // namespace

namespace {

// Inline: every list of a request comes here.
[[gnu::always_inline]] inline std::string_view withoutBrackets(std::string_view text) {
    // Nearly every list is written "[...]" or "[]": one bracket at each end, settled by a look at both ends.
    const std::size_t n = text.size();
    const auto bracket = [](char c) { return c == '[' || c == ']'; };
    if (n >= 2 && text[0] == '[' && text[n - 1] == ']' && (n == 2 || (!bracket(text[1]) && !bracket(text[n - 2])))) {
        return text.substr(1, n - 2);
    }
    while (!text.empty() && (text.front() == '[' || text.front() == ']')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == '[' || text.back() == ']')) text.remove_suffix(1);
    return text;
}

// The one-pass reading of a list text whose brackets are already dropped: `scan(p, end)` reads the item at
// p, a separator or the end after it, moving p past it; nothing for any other form, or for more items than
// `found` holds.
template <typename T, typename Scan>
[[gnu::always_inline]] inline std::optional<std::size_t> plainItems(std::string_view text, std::span<T, PLAIN_LIST_ITEMS> found,
                                                                   Scan scan) {
    std::size_t count = 0;
    const char* p = text.data();
    const char* const end = p + text.size();
    for (;;) {
        while (p != end && listSeparator(*p)) ++p;
        if (p == end) return count;
        const std::optional<T> item = count < found.size() ? scan(p, end) : std::nullopt;
        if (!item) return std::nullopt;
        found[count++] = *item;
    }
}

// See plainIdentifierList.
std::optional<std::size_t> plainIdentifiers(std::string_view text, std::span<std::int64_t, PLAIN_LIST_ITEMS> found) {
    return plainItems(text, found, [](const char*& p, const char* end) { return scanPlainInteger(p, end); });
}

}  // namespace

std::optional<std::size_t> plainIdentifierList(std::string_view text,
                                               std::span<std::int64_t, PLAIN_LIST_ITEMS> found) {
    return plainIdentifiers(withoutBrackets(text), found);
}

std::optional<std::size_t> plainRealList(std::string_view text, std::span<double, PLAIN_LIST_ITEMS> found) {
    return plainItems(withoutBrackets(text), found, [](const char*& p, const char* end) -> std::optional<double> {
        // Read in place up to the separator that must follow. Only signs, digits, points and exponent
        // letters pass, so the text is all printable: readList splits it at the same places.
        const PlainScan item = scanPlainReal(p, end);
        if (!item.value || (item.stop != end && !listSeparator(*item.stop))) return std::nullopt;
        p = item.stop;
        return item.value;
    });
}

Value readList(std::string_view tag, std::string_view text, bool integers) {
    text = withoutBrackets(text);
    if (integers) {
        // Identifier lists are short and nearly always plain digits, commas and spaces: read in one pass onto
        // the stack, then allocated at their size. Anything else, or more items, takes the reading below from
        // the start; nothing was kept or refused before that.
        std::array<std::int64_t, PLAIN_LIST_ITEMS> found;
        if (const auto count = plainIdentifiers(text, found)) {
            Value::List items;
            if (*count > 0) items.reserve(*count);
            for (std::size_t k = 0; k < *count; ++k) items.emplace_back(found[k]);
            return Value(std::move(items));
        }
    }
    // One pass counts the commas and tells whether every byte is printable ASCII or a space; in such a text
    // the only separators are commas and spaces, which the split below then tests directly.
    std::size_t commas = 0;
    bool printable = true;
    for (const char byte : text) {
        const auto c = static_cast<unsigned char>(byte);
        commas += c == ',' ? 1 : 0;
        printable = printable && c >= 0x20 && c < 0x80;
    }
    Value::List items;
    // Request lists are short ("[20480, 20481]"): room for one item past each comma saves the regrowth
    // that costs more than the reading itself.
    if (!text.empty()) items.reserve(commas + 1);
    if (printable) {
        const char* p = text.data();
        const char* const end = p + text.size();
        for (;;) {
            while (p != end && listSeparator(*p)) ++p;
            if (p == end) break;
            if (integers) {
                if (const auto item = scanPlainInteger(p, end)) {
                    items.emplace_back(*item);
                    continue;
                }
            }
            const char* q = p;
            while (q != end && !listSeparator(*q)) ++q;
            appendListItem(items, tag, std::string_view(p, static_cast<std::size_t>(q - p)), integers);
            p = q;
        }
        return Value(std::move(items));
    }
    std::size_t i = 0;
    while (i < text.size()) {
        while (i < text.size()) {
            const std::size_t separator = separatorAt(text, i);
            if (separator == 0) break;
            i += separator;
        }
        std::size_t j = i;
        while (j < text.size() && separatorAt(text, j) == 0) ++j;
        if (j == i) break;
        appendListItem(items, tag, text.substr(i, j - i), integers);
        i = j;
    }
    return Value(std::move(items));
}

Value untaggedValue(std::string_view tag, std::string_view rawText) {
    const std::string_view text = trimValue(rawText);
    if (text.starts_with('[')) return readList(tag, text, false);
    // Only a text starting with t or f, in either case, can read as a boolean: numbers skip the copy.
    const char lead = text.empty() ? '\0' : static_cast<char>(text[0] | 0x20);
    if ((text.size() == 4 || text.size() == 5) && (lead == 't' || lead == 'f')) {
        std::string lower(text);
        for (char& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
        if (lower == "true") return Value(true);
        if (lower == "false") return Value(false);
    }
    if (const auto plain = plainReal(text)) return Value(*plain);
    if (const auto value = parseReal(text)) return Value(*value);
    return Value(text);
}

Value treeValue(const XmlTree& tree, std::string_view tag, Value fallback) {
    const auto element = tree.child(XmlTree::root(), tag);
    if (!element) return fallback;
    const auto text = tree.text(*element);
    if (!text || trimText(*text).empty()) return fallback;
    return untaggedValue(tag, *text);
}

}  // namespace tarvolt::core
