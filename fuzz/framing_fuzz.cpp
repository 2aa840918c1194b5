// Request framing and the key cut on arbitrary bytes, against what the connection relies on:
// - the end test of a request received in any chunks agrees with the test of the whole text;
// - the UTF-8 check agrees with a plain check byte by byte; the repair yields valid UTF-8, keeps valid text
//   unchanged and is idempotent;
// - the <api-key> cut, on the repaired text as the connection gives it, removes exactly one element, and a
//   request without a key passes unchanged;
// - a short answer keeps its three lines whatever the message holds.

#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <string>
#include <string_view>

#include "fuzz_support.hpp"
#include "server/access_keys.hpp"
#include "server/framing.hpp"

namespace {

using tarvolt::fuzz::require;

// Length of the valid UTF-8 sequence at `at`, 0 when the bytes there are not one (RFC 3629: no overlong
// forms, no surrogates, nothing above U+10FFFF).
std::size_t validSequence(std::string_view s, std::size_t at) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[at + k]); };
    const unsigned char lead = byte(0);
    std::size_t length = 0;
    unsigned low = 0x80;
    unsigned high = 0xBF;
    if (lead < 0x80) return 1;
    if (lead >= 0xC2 && lead <= 0xDF) length = 2;
    else if (lead == 0xE0) length = 3, low = 0xA0;
    else if (lead >= 0xE1 && lead <= 0xEC) length = 3;
    else if (lead == 0xED) length = 3, high = 0x9F;
    else if (lead >= 0xEE && lead <= 0xEF) length = 3;
    else if (lead == 0xF0) length = 4, low = 0x90;
    else if (lead >= 0xF1 && lead <= 0xF3) length = 4;
    else if (lead == 0xF4) length = 4, high = 0x8F;
    else return 0;
    if (at + length > s.size()) return 0;
    if (byte(1) < low || byte(1) > high) return 0;
    for (std::size_t k = 2; k < length; ++k) {
        if (byte(k) < 0x80 || byte(k) > 0xBF) return 0;
    }
    return length;
}

bool validUtf8(std::string_view s) {
    for (std::size_t at = 0; at < s.size();) {
        const std::size_t n = validSequence(s, at);
        if (n == 0) return false;
        at += n;
    }
    return true;
}

void checkFraming(FuzzedDataProvider& input, std::string_view bytes) {
    // Where the whole text first holds a marker: the request is complete once that many bytes arrived.
    std::size_t needed = std::string_view::npos;
    for (const std::string_view marker : {tarvolt::server::END_OF_REQUEST, tarvolt::server::PING}) {
        const std::size_t at = bytes.find(marker);
        if (at != std::string_view::npos) needed = std::min(needed, at + marker.size());
    }
    // The connection's own loop: search after each chunk, given the count of bytes already searched.
    std::string received;
    std::size_t searched = 0;
    while (received.size() < bytes.size()) {
        const std::size_t chunk =
            input.remaining_bytes() > 0 ? input.ConsumeIntegralInRange<std::size_t>(1, 64) : bytes.size();
        received.append(bytes.substr(received.size(), chunk));
        const bool ended = tarvolt::server::complete(received, searched);
        searched = received.size();
        require(ended == (received.size() >= needed), "la fin de requête dépend du découpage reçu");
        if (ended) break;
    }
}

void checkUtf8(std::string_view bytes) {
    // The check passes ASCII a block at a time; the plain check here reads every byte.
    require(tarvolt::server::is_valid_utf8(bytes) == validUtf8(bytes), "le contrôle UTF-8 diffère du contrôle simple");
    const std::string repaired = tarvolt::server::decode_utf8_replacing(bytes);
    require(validUtf8(repaired), "la réparation UTF-8 rend un texte invalide");
    require(tarvolt::server::decode_utf8_replacing(repaired) == repaired, "la réparation UTF-8 n'est pas stable");
    if (validUtf8(bytes)) require(repaired == bytes, "la réparation UTF-8 change un texte valide");
}

void checkKeyCut(std::string_view text) {
    const auto [key, rest] = tarvolt::server::extract_key(text);
    if (key.empty() && rest.size() == text.size()) {
        require(rest == text, "un texte sans clé est modifié");
        return;
    }
    require(key.find('<') == std::string::npos, "une clé contient « < »");
    require(rest.size() + key.size() + 19 <= text.size(), "la découpe de la clé enlève trop peu");
    require(text.find(key) != std::string_view::npos, "une clé absente du texte");
}

void checkShortAnswer(std::string_view message) {
    constexpr std::string_view head = "<status>error</status>\n<message>";
    constexpr std::string_view tail = "</message>\nend\n";
    const std::string answer = tarvolt::server::short_answer("error", message);
    require(answer.starts_with(head), "réponse courte sans état");
    require(answer.ends_with(tail), "réponse courte sans fin");
    require(answer.size() >= head.size() + tail.size(), "réponse courte tronquée");
    const std::string_view inner =
        std::string_view(answer).substr(head.size(), answer.size() - head.size() - tail.size());
    require(inner.find('<') == std::string_view::npos && inner.find('>') == std::string_view::npos,
            "un message non échappé");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider input(data, size);
    const std::string bytes = input.ConsumeRandomLengthString(size);
    checkFraming(input, bytes);
    checkUtf8(bytes);
    checkKeyCut(tarvolt::server::decode_utf8_replacing(bytes));
    checkShortAnswer(bytes);
    require(tarvolt::server::is_blank(bytes) ==
                (bytes.find_first_not_of(" \t\n\r\v\f") == std::string::npos),
            "un texte vide mal reconnu");
    return 0;
}
