#include "server/framing.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tarvolt::server {

bool complete(std::string_view data, std::size_t searched) {
    const std::size_t overlap = std::max(END_OF_REQUEST.size(), PING.size()) - 1;
    const std::size_t from = searched > overlap ? std::min(searched - overlap, data.size()) : 0;
    const std::string_view fresh = data.substr(from);
    return fresh.find(END_OF_REQUEST) != std::string_view::npos || fresh.find(PING) != std::string_view::npos;
}

std::string xml_escape(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 16);
    for (const char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            default: out += c;
        }
    }
    return out;
}

std::string short_answer(std::string_view status, std::string_view message) {
    std::string out;
    out.reserve(status.size() + message.size() + 48);
    out += "<status>";
    out += status;
    out += "</status>\n<message>";
    out += xml_escape(message);
    out += "</message>\nend\n";
    return out;
}

namespace {

constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";

bool continuation(unsigned char c, unsigned char low = 0x80, unsigned char high = 0xBF) {
    return c >= low && c <= high;
}

// How many bytes from bytes[i] on (i < size, bytes[i] not ASCII) form a valid UTF-8 sequence, or as a
// negative number how many form the maximal invalid subpart that one replacement stands for.
std::ptrdiff_t sequenceAt(std::string_view bytes, std::size_t i) {
    const auto lead = static_cast<unsigned char>(bytes[i]);
    // Length of the sequence and the allowed range of its second byte (which excludes overlong forms,
    // surrogates and code points above U+10FFFF); every later byte is a plain continuation.
    std::size_t length = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead == 0xE0) {
        length = 3, low = 0xA0;
    } else if ((lead >= 0xE1 && lead <= 0xEC) || lead == 0xEE || lead == 0xEF) {
        length = 3;
    } else if (lead == 0xED) {
        length = 3, high = 0x9F;
    } else if (lead == 0xF0) {
        length = 4, low = 0x90;
    } else if (lead >= 0xF1 && lead <= 0xF3) {
        length = 4;
    } else if (lead == 0xF4) {
        length = 4, high = 0x8F;
    }
    if (length == 0) return -1;
    std::size_t valid = 1;
    while (valid < length && i + valid < bytes.size() &&
           continuation(static_cast<unsigned char>(bytes[i + valid]), valid == 1 ? low : 0x80,
                        valid == 1 ? high : 0xBF)) {
        ++valid;
    }
    const auto counted = static_cast<std::ptrdiff_t>(valid);
    return valid == length ? counted : -counted;
}

// The length of the longest valid UTF-8 prefix. Requests are nearly all ASCII: 64 bytes at a time (where
// the target has SSE2, as every x86-64 does), then eight, pass while none has its high bit set.
std::size_t validPrefix(std::string_view bytes) {
    const std::size_t n = bytes.size();
    std::size_t i = 0;
    while (i < n) {
#if defined(__SSE2__)
        for (; n - i >= 64; i += 64) {
            const auto* block = reinterpret_cast<const __m128i*>(bytes.data() + i);
            const __m128i any = _mm_or_si128(_mm_or_si128(_mm_loadu_si128(block), _mm_loadu_si128(block + 1)),
                                             _mm_or_si128(_mm_loadu_si128(block + 2), _mm_loadu_si128(block + 3)));
            if (_mm_movemask_epi8(any) != 0) break;
        }
#endif
        if (i + 8 <= n) {
            std::uint64_t word = 0;
            std::memcpy(&word, bytes.data() + i, 8);
            if ((word & 0x8080808080808080ULL) == 0) {
                i += 8;
                continue;
            }
        }
        if (static_cast<unsigned char>(bytes[i]) < 0x80) {
            ++i;
            continue;
        }
        const std::ptrdiff_t sequence = sequenceAt(bytes, i);
        if (sequence < 0) return i;
        i += static_cast<std::size_t>(sequence);
    }
    return n;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) { return validPrefix(bytes) == bytes.size(); }

std::string decode_utf8_replacing(std::string_view bytes) {
    // The valid prefix, usually the whole text, is copied in one piece.
    std::size_t i = validPrefix(bytes);
    std::string out;
    out.reserve(bytes.size());
    out.append(bytes.substr(0, i));
    const std::size_t n = bytes.size();
    while (i < n) {
        const auto lead = static_cast<unsigned char>(bytes[i]);
        if (lead < 0x80) {
            out += static_cast<char>(lead);
            ++i;
            continue;
        }
        const std::ptrdiff_t sequence = sequenceAt(bytes, i);
        if (sequence > 0) {
            out.append(bytes.substr(i, static_cast<std::size_t>(sequence)));
            i += static_cast<std::size_t>(sequence);
        } else {
            out += REPLACEMENT;
            i += static_cast<std::size_t>(-sequence);
        }
    }
    return out;
}

bool is_blank(std::string_view bytes) {
    return std::all_of(bytes.begin(), bytes.end(), [](char c) {
        return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
    });
}

}  // namespace tarvolt::server
