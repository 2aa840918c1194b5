#pragma once
// The TCP framing of the whole system: one request per connection, received in chunks until an end
// marker arrives or the peer closes its sending side, and the short answers the server front writes.

#include <cstddef>
#include <string>
#include <string_view>

namespace tarvolt::server {

inline constexpr std::string_view END_OF_REQUEST = "</dipoles>";
inline constexpr std::string_view PING = "<ping/>";
inline constexpr std::size_t MAX_REQUEST_BYTES = 20 * 1024 * 1024;
inline constexpr std::string_view VERSION = "2.0.0";
inline constexpr std::size_t RECEIVE_SIZE = 65536;

// True when the bytes hold an end marker or the ping marker anywhere. `searched` is how many leading
// bytes an earlier call already searched: only the bytes after them, plus a marker length less one
// before them (a marker split over two receives), are looked at again.
[[nodiscard]] bool complete(std::string_view data, std::size_t searched = 0);

// Escapes the three characters that would break an answer line: &, < and >.
[[nodiscard]] std::string xml_escape(std::string_view text);

// The three lines "<status>%s</status>", "<message>%s</message>" and "end"; only the message is escaped.
[[nodiscard]] std::string short_answer(std::string_view status, std::string_view message);

// Decodes bytes as UTF-8 and replaces every invalid sequence by U+FFFD, one replacement per maximal
// invalid subpart, so a request is never refused for its encoding.
[[nodiscard]] std::string decode_utf8_replacing(std::string_view bytes);

// True when the bytes are valid UTF-8 as a whole: what decode_utf8_replacing gives back unchanged.
[[nodiscard]] bool is_valid_utf8(std::string_view bytes);

// True when the bytes, stripped of ASCII white space, are empty: a bare connection test.
[[nodiscard]] bool is_blank(std::string_view bytes);

}  // namespace tarvolt::server
