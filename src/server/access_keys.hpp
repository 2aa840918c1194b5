#pragma once
// Access keys: the key file and the table read from it, the check of the key a request carries, the key
// commands of the command line, and the cutting of the <api-key> element out of a request.
// The file holds only SHA-256 fingerprints; a key exists in clear once, when it is created.

#include <compare>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/errors.hpp"

namespace tarvolt::server {

inline constexpr std::string_view KEY_PREFIX = "corv_";
inline constexpr std::string_view KEY_FILE_HEADER =
    "# Clés d'accès Corvane : empreinte_sha256;titulaire;expiration_AAAA-MM-JJ;actif (1/0)";

struct Date {
    int year = 1;
    int month = 1;
    int day = 1;
    friend auto operator<=>(const Date&, const Date&) = default;
};

// A calendar date written YYYY-MM-DD; nothing for any other text or an impossible day.
[[nodiscard]] std::optional<Date> parse_date(std::string_view text);
[[nodiscard]] std::string date_text(Date date);
// Today on the server's local calendar.
[[nodiscard]] Date local_today();

// 64 lower-case hexadecimal digits of the SHA-256 of the key stripped of surrounding white space.
[[nodiscard]] std::string fingerprint(std::string_view key);

// A key file that exists but cannot be read or decoded. The text names the file and the cause, so it goes to
// the server's error output and never to a client: a client learns nothing of the server's files.
class KeyFileError : public core::ServerError {
public:
    using core::ServerError::ServerError;
};

struct KeyEntry {
    std::string fingerprint;
    std::string holder;
    std::optional<Date> expiry;  // last valid day; none for a key that never expires
    bool active = true;
};

struct KeyCheck {
    bool accepted = false;
    std::optional<std::string> holder;  // none when no entry matched
    std::string message;
};

// The key table of a running server. Invariant: entries_ is the parse of the file as it stood when its
// status was stamp_; a reload installs a whole new list and never edits one that readers may hold.
class AccessKeys {
public:
    // Reads the file once; a file that exists but cannot be read or decoded throws KeyFileError.
    explicit AccessKeys(std::string path);

    // Re-reads the file when its status changed. Refusals are results; only an unreadable file throws
    // (KeyFileError).
    [[nodiscard]] KeyCheck check(std::string_view key) const;
    [[nodiscard]] KeyCheck check(std::string_view key, Date today) const;

    [[nodiscard]] const std::string& path() const { return path_; }

    // Status of the file that tells a changed file from an unchanged one: the modification time at full
    // precision, and the identity and size, because two writes within one clock tick share a time.
    struct Stamp {
        long long seconds = 0;
        long long nanoseconds = 0;
        unsigned long long device = 0;
        unsigned long long inode = 0;
        long long size = 0;
        friend bool operator==(const Stamp&, const Stamp&) = default;
    };

private:
    [[nodiscard]] std::shared_ptr<const std::vector<KeyEntry>> current() const;

    std::string path_;
    mutable std::mutex lock_;  // guards stamp_ and entries_
    mutable std::optional<Stamp> stamp_;
    mutable std::shared_ptr<const std::vector<KeyEntry>> entries_;
};

// Creates a key for the holder, adds its line to the file (created 0600 with its header comment when
// missing) and returns the key. The line holds the holder with each ";" made "," and trimmed. A holder
// with a line break or another control character, or an expiry that is not YYYY-MM-DD, is refused with
// ValueError before anything is made or written.
[[nodiscard]] std::string new_key(const std::string& path, std::string_view holder,
                                  const std::optional<std::string>& expires);

// Sets the active field of every line of the holder and returns how many lines it changed.
[[nodiscard]] int set_active(const std::string& path, std::string_view holder, bool active);

struct KeyRow {
    std::string holder;
    std::string expiry;       // YYYY-MM-DD, or empty
    std::string state;        // "active" or "révoquée"
    std::string fingerprint;  // the first 12 digits followed by "…"
};

[[nodiscard]] std::vector<KeyRow> list_keys(const std::string& path);

// The key of the first well-formed <api-key> element and the text with that element cut out; an empty
// key and the text unchanged when there is none.
[[nodiscard]] std::pair<std::string, std::string> extract_key(std::string_view text);

}  // namespace tarvolt::server
