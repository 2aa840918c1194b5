#include "server/access_keys.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "core/errors.hpp"
#include "server/fd.hpp"
#include "server/framing.hpp"
#include "server/openssl_library.hpp"

namespace tarvolt::server {

namespace {

// The white space of the request reader and of the key file: ASCII white space, the information
// separators and the Unicode spaces, as a text's own strip would remove them. Returns the length of the
// UTF-8 sequence at `at` when it is white space, else 0.
std::size_t space_length(std::string_view text, std::size_t at) {
    const auto c = static_cast<unsigned char>(text[at]);
    if ((c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20)) {
        return 1;
    }
    if (c < 0x80) {
        return 0;
    }
    auto byte = [&](std::size_t k) {
        return at + k < text.size() ? static_cast<unsigned char>(text[at + k]) : 0u;
    };
    if (c == 0xC2 && (byte(1) == 0x85 || byte(1) == 0xA0)) {
        return 2;
    }
    if (c == 0xE1 && byte(1) == 0x9A && byte(2) == 0x80) {
        return 3;  // U+1680
    }
    if (c == 0xE2 && byte(1) == 0x80 && (byte(2) <= 0x8A || byte(2) == 0xA8 || byte(2) == 0xA9 || byte(2) == 0xAF)) {
        return byte(2) >= 0x80 ? 3 : 0;  // U+2000-200A, U+2028, U+2029, U+202F
    }
    if (c == 0xE2 && byte(1) == 0x81 && byte(2) == 0x9F) {
        return 3;  // U+205F
    }
    if (c == 0xE3 && byte(1) == 0x80 && byte(2) == 0x80) {
        return 3;  // U+3000
    }
    return 0;
}

std::size_t sequence_length(std::string_view text, std::size_t at) {
    const auto c = static_cast<unsigned char>(text[at]);
    const std::size_t n = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    return std::min(n, text.size() - at);
}

std::string_view strip(std::string_view text) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        const std::size_t n = space_length(text, begin);
        if (n == 0) {
            break;
        }
        begin += n;
    }
    // Scan forward so that the end found is a sequence boundary.
    std::size_t end = begin;
    std::size_t at = begin;
    while (at < text.size()) {
        const std::size_t n = space_length(text, at);
        if (n == 0) {
            at += sequence_length(text, at);
            end = at;
        } else {
            at += n;
        }
    }
    return text.substr(begin, end - begin);
}

std::vector<std::string_view> split(std::string_view text, char separator) {
    std::vector<std::string_view> parts;
    std::size_t from = 0;
    for (;;) {
        const std::size_t at = text.find(separator, from);
        if (at == std::string_view::npos) {
            parts.push_back(text.substr(from));
            return parts;
        }
        parts.push_back(text.substr(from, at - from));
        from = at + 1;
    }
}

// Lines at LF, CR LF and CR, without their ends.
std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t from = 0;
    while (from < text.size()) {
        const std::size_t at = text.find_first_of("\r\n", from);
        if (at == std::string_view::npos) {
            lines.push_back(text.substr(from));
            break;
        }
        lines.push_back(text.substr(from, at - from));
        from = at + 1;
        if (text[at] == '\r' && from < text.size() && text[from] == '\n') {
            ++from;
        }
    }
    return lines;
}

bool is_fingerprint(std::string_view field) {
    return field.size() == 64 && field.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

AccessKeys::Stamp stamp_of(const struct stat& status) {
    return {.seconds = static_cast<long long>(status.st_mtim.tv_sec),
            .nanoseconds = static_cast<long long>(status.st_mtim.tv_nsec),
            .device = static_cast<unsigned long long>(status.st_dev),
            .inode = static_cast<unsigned long long>(status.st_ino),
            .size = static_cast<long long>(status.st_size)};
}

std::optional<AccessKeys::Stamp> stamp_of_path(const std::string& path) {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) {
        return std::nullopt;
    }
    return stamp_of(status);
}

struct FileText {
    std::string text;
    AccessKeys::Stamp stamp;
    mode_t mode = 0600;
    uid_t owner = 0;
    gid_t group = 0;
};

// The owner that a replacement of the file must keep.
struct Ownership {
    uid_t owner = 0;
    gid_t group = 0;
};

// Reads the whole file; nothing when it does not exist, KeyFileError when it exists but cannot be read
// or is not UTF-8.
std::optional<FileText> read_key_file(const std::string& path) {
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) {
        if (errno == ENOENT) {
            return std::nullopt;
        }
        throw KeyFileError(fmt::format("fichier des clés illisible ({}) : {}", path, errno_text(errno)));
    }
    struct stat status {};
    if (::fstat(fd.get(), &status) != 0) {
        throw KeyFileError(fmt::format("fichier des clés illisible ({}) : {}", path, errno_text(errno)));
    }
    FileText file{.text = {},
                  .stamp = stamp_of(status),
                  .mode = status.st_mode & 07777,
                  .owner = status.st_uid,
                  .group = status.st_gid};
    std::array<char, 65536> buffer{};
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
        if (n > 0) {
            file.text.append(buffer.data(), static_cast<std::size_t>(n));
        } else if (n == 0) {
            break;
        } else if (errno != EINTR) {
            throw KeyFileError(fmt::format("fichier des clés illisible ({}) : {}", path, errno_text(errno)));
        }
    }
    if (decode_utf8_replacing(file.text) != file.text) {
        throw KeyFileError(fmt::format("fichier des clés illisible ({}) : texte UTF-8 invalide", path));
    }
    return file;
}

std::vector<KeyEntry> parse_entries(std::string_view text) {
    std::vector<KeyEntry> entries;
    for (const std::string_view raw : split_lines(text)) {
        const std::string_view line = strip(raw);
        if (line.empty() || line.front() == '#') {
            continue;
        }
        std::vector<std::string_view> fields = split(line, ';');
        for (std::string_view& field : fields) {
            field = strip(field);
        }
        if (fields.size() < 2 || !is_fingerprint(fields[0])) {
            continue;
        }
        KeyEntry entry{.fingerprint = std::string(fields[0]), .holder = std::string(fields[1]), .expiry = std::nullopt};
        if (fields.size() > 2 && !fields[2].empty()) {
            // An unreadable date counts as the earliest day, so the key is expired rather than unlimited.
            entry.expiry = parse_date(fields[2]).value_or(Date{});
        }
        entry.active = fields.size() < 4 || fields[3] != "0";
        entries.push_back(std::move(entry));
    }
    return entries;
}

// Replaces the file whole: a temporary file beside it, created owner-only, written, flushed to disk and
// renamed over it, so that a server reading the file at any moment sees either the old or the new table.
// The replacement keeps the owner of the file it replaces: an administrator who edits the keys of a
// server running under its own account must not leave it a file it can no longer read.
void replace_file(const std::string& given, std::string_view text, mode_t mode,
                  const std::optional<Ownership>& ownership) {
    // Through a symbolic link the real file is replaced, not the link.
    char* resolved = ::realpath(given.c_str(), nullptr);
    const std::string path = resolved != nullptr ? std::string(resolved) : given;
    std::free(resolved);
    const std::string temporary = fmt::format("{}.tmp-{}", path, ::getpid());
    Fd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!fd.valid() && errno == EEXIST) {
        // A temporary left by a command that died; it holds no key, only fingerprints.
        ::unlink(temporary.c_str());
        fd = Fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    }
    if (!fd.valid()) {
        throw core::ServerError(fmt::format("fichier des clés non modifiable ({}) : {}", path, errno_text(errno)));
    }
    auto fail = [&](int error) {
        ::unlink(temporary.c_str());
        throw core::ServerError(fmt::format("fichier des clés non modifiable ({}) : {}", path, errno_text(error)));
    };
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd.get(), text.data() + done, text.size() - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
        } else if (n < 0 && errno != EINTR) {
            fail(errno);
        }
    }
    if (ownership && ::fchown(fd.get(), ownership->owner, ownership->group) != 0 && errno != EPERM) {
        // EPERM: an unprivileged user cannot give a file away; the replacement is then theirs, as any
        // file they write would be.
        fail(errno);
    }
    if (mode != 0600 && ::fchmod(fd.get(), mode) != 0) {
        fail(errno);
    }
    if (::fsync(fd.get()) != 0) {
        fail(errno);
    }
    fd.reset();
    if (::rename(temporary.c_str(), path.c_str()) != 0) {
        fail(errno);
    }
    const std::size_t slash = path.rfind('/');
    const std::string directory = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    const Fd dir(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.valid()) {
        ::fsync(dir.get());  // makes the rename itself durable; a failure here loses nothing already written
    }
}

std::string base64url(const unsigned char* data, std::size_t size) {
    constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    std::size_t i = 0;
    for (; i + 3 <= size; i += 3) {
        const unsigned v = (unsigned{data[i]} << 16) | (unsigned{data[i + 1]} << 8) | data[i + 2];
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += alphabet[(v >> 6) & 63];
        out += alphabet[v & 63];
    }
    if (size - i == 1) {
        const unsigned v = unsigned{data[i]} << 16;
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
    } else if (size - i == 2) {
        const unsigned v = (unsigned{data[i]} << 16) | (unsigned{data[i + 1]} << 8);
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += alphabet[(v >> 6) & 63];
    }
    return out;
}

// A holder is one field of one line: a line break would start a line of the holder's choosing, so it is
// refused, as is any other control character. A ";" is mended instead (clean_holder).
void check_holder(std::string_view holder) {
    bool bad = false;
    for (std::size_t i = 0; i < holder.size(); ++i) {
        const auto c = static_cast<unsigned char>(holder[i]);
        if (c < 0x20 || c == 0x7F) {
            bad = true;
        }
        const std::string_view rest = holder.substr(i);
        if (rest.starts_with("\xC2\x85") || rest.starts_with("\xE2\x80\xA8") || rest.starts_with("\xE2\x80\xA9")) {
            bad = true;
        }
    }
    if (bad) {
        throw core::ValueError(
            fmt::format("titulaire refusé « {} » : un nom de titulaire ne peut contenir ni saut de ligne ni "
                        "caractère de contrôle",
                        decode_utf8_replacing(holder)));
    }
}

// The holder as its key line holds it: each ";", which would shift the fields, becomes ",", and the blanks
// around it go.
std::string clean_holder(std::string_view holder) {
    std::string cleaned(holder);
    std::replace(cleaned.begin(), cleaned.end(), ';', ',');
    return std::string(strip(cleaned));
}

}  // namespace

std::optional<Date> parse_date(std::string_view text) {
    if (text.size() != 10 || text[4] != '-' || text[7] != '-') {
        return std::nullopt;
    }
    auto digits = [&](std::size_t from, std::size_t count) -> std::optional<int> {
        int value = 0;
        for (std::size_t i = from; i < from + count; ++i) {
            if (text[i] < '0' || text[i] > '9') {
                return std::nullopt;
            }
            value = value * 10 + (text[i] - '0');
        }
        return value;
    };
    const auto year = digits(0, 4);
    const auto month = digits(5, 2);
    const auto day = digits(8, 2);
    if (!year || !month || !day || *year < 1 || *month < 1 || *month > 12 || *day < 1) {
        return std::nullopt;
    }
    const bool leap = (*year % 4 == 0 && *year % 100 != 0) || *year % 400 == 0;
    constexpr std::array<int, 12> lengths{31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const int length = lengths[static_cast<std::size_t>(*month - 1)] + (*month == 2 && leap ? 1 : 0);
    if (*day > length) {
        return std::nullopt;
    }
    return Date{*year, *month, *day};
}

std::string date_text(Date date) { return fmt::format("{:04}-{:02}-{:02}", date.year, date.month, date.day); }

Date local_today() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    return Date{local.tm_year + 1900, local.tm_mon + 1, local.tm_mday};
}

std::string fingerprint(std::string_view key) {
    const std::string_view trimmed = strip(key);
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    const OpenSslLibrary& ssl = openSsl();
    if (ssl.digest(trimmed.data(), trimmed.size(), digest.data(), &length, ssl.sha256(), nullptr) != 1) {
        throw core::ServerError("empreinte SHA-256 impossible");
    }
    std::string out;
    out.reserve(64);
    for (unsigned int i = 0; i < length; ++i) {
        out += fmt::format("{:02x}", digest[i]);
    }
    return out;
}

AccessKeys::AccessKeys(std::string path)
    : path_(std::move(path)), entries_(std::make_shared<const std::vector<KeyEntry>>()) {
    static_cast<void>(current());
}

std::shared_ptr<const std::vector<KeyEntry>> AccessKeys::current() const {
    const std::optional<Stamp> seen = stamp_of_path(path_);
    {
        const std::lock_guard guard(lock_);
        if (seen == stamp_) {
            return entries_;
        }
    }
    // A file whose status cannot be had (missing, or the system refuses to say) is an empty table: every
    // key is refused, and no configured file ever means free access.
    // The file is read outside the lock, so that a slow disk never holds up the other connections; the
    // stamp installed is the one of the descriptor that was read, so the table is never newer than it.
    std::optional<FileText> file = seen ? read_key_file(path_) : std::nullopt;
    auto entries = std::make_shared<const std::vector<KeyEntry>>(file ? parse_entries(file->text)
                                                                       : std::vector<KeyEntry>{});
    const std::optional<Stamp> read_stamp = file ? std::optional<Stamp>(file->stamp) : std::nullopt;
    const std::lock_guard guard(lock_);
    stamp_ = read_stamp;
    entries_ = std::move(entries);
    return entries_;
}

KeyCheck AccessKeys::check(std::string_view key) const { return check(key, local_today()); }

KeyCheck AccessKeys::check(std::string_view key, Date today) const {
    if (key.empty()) {
        return {.accepted = false,
                .holder = std::nullopt,
                .message = "clé d'accès absente : renseignez-la dans Simulation › Paramètres du calcul et du serveur"};
    }
    const std::string wanted = fingerprint(key);
    const std::shared_ptr<const std::vector<KeyEntry>> entries = current();
    // Every entry is compared, in constant time each, so the time taken says nothing about which entry
    // matched or how many digits agreed; the last match in file order decides.
    const KeyEntry* found = nullptr;
    for (const KeyEntry& entry : *entries) {
        if (openSsl().constantTimeCompare(entry.fingerprint.data(), wanted.data(), wanted.size()) == 0) {
            found = &entry;
        }
    }
    if (found == nullptr) {
        return {.accepted = false, .holder = std::nullopt, .message = "clé d'accès invalide"};
    }
    if (!found->active) {
        return {.accepted = false,
                .holder = found->holder,
                .message = fmt::format("clé d'accès révoquée ({})", found->holder)};
    }
    if (found->expiry && today > *found->expiry) {
        return {.accepted = false,
                .holder = found->holder,
                .message = fmt::format("clé d'accès expirée le {} ({})", date_text(*found->expiry), found->holder)};
    }
    const std::string until = found->expiry ? fmt::format(", expire le {}", date_text(*found->expiry)) : "";
    return {.accepted = true, .holder = found->holder, .message = fmt::format("clé valide : {}{}", found->holder, until)};
}

std::string new_key(const std::string& path, std::string_view holder, const std::optional<std::string>& expires) {
    check_holder(holder);
    if (expires && !expires->empty() && !parse_date(*expires)) {
        throw core::ValueError(fmt::format("date d'expiration invalide « {} » (attendu : AAAA-MM-JJ)",
                                           decode_utf8_replacing(*expires)));
    }
    std::array<unsigned char, 32> token{};
    if (openSsl().randomBytes(token.data(), static_cast<int>(token.size())) != 1) {
        throw core::ServerError("source aléatoire indisponible : clé non créée");
    }
    std::string key(KEY_PREFIX);
    key += base64url(token.data(), token.size());

    const std::optional<FileText> existing = read_key_file(path);
    std::string text;
    if (existing) {
        text = existing->text;
        // A last line without its line feed would otherwise swallow the new key line.
        if (!text.empty() && text.back() != '\n' && text.back() != '\r') {
            text += '\n';
        }
    } else {
        text = fmt::format("{}\n", KEY_FILE_HEADER);
    }
    text += fmt::format("{};{};{};1\n", fingerprint(key), clean_holder(holder), expires.value_or(""));
    replace_file(path, text, 0600,
                 existing ? std::optional<Ownership>(Ownership{existing->owner, existing->group}) : std::nullopt);
    return key;
}

int set_active(const std::string& path, std::string_view holder, bool active) {
    const std::optional<FileText> file = read_key_file(path);
    if (!file) {
        throw KeyFileError(fmt::format("fichier des clés illisible ({}) : {}", path, errno_text(ENOENT)));
    }
    const std::string_view wanted = strip(holder);
    int count = 0;
    std::string text;
    text.reserve(file->text.size() + 16);
    for (const std::string_view line : split_lines(file->text)) {
        std::vector<std::string_view> fields = split(line, ';');
        if (!line.starts_with('#') && fields.size() >= 2 && strip(fields[1]) == wanted) {
            std::vector<std::string> changed(fields.begin(), fields.end());
            changed.resize(std::max<std::size_t>(changed.size(), 4));
            changed[3] = std::string(1, active ? '1' : '0');
            text += fmt::format("{}", fmt::join(changed, ";"));
            ++count;
        } else {
            text += line;
        }
        text += '\n';
    }
    replace_file(path, text, file->mode, Ownership{file->owner, file->group});
    return count;
}

std::vector<KeyRow> list_keys(const std::string& path) {
    const std::optional<FileText> file = read_key_file(path);
    std::vector<KeyRow> rows;
    if (!file) {
        return rows;
    }
    for (const KeyEntry& entry : parse_entries(file->text)) {
        rows.push_back({.holder = entry.holder,
                        .expiry = entry.expiry ? date_text(*entry.expiry) : "",
                        .state = entry.active ? "active" : "révoquée",
                        .fingerprint = entry.fingerprint.substr(0, 12) + "…"});
    }
    return rows;
}

std::pair<std::string, std::string> extract_key(std::string_view text) {
    constexpr std::string_view open = "<api-key>";
    constexpr std::string_view close = "</api-key>";
    std::size_t from = 0;
    for (;;) {
        const std::size_t start = text.find(open, from);
        if (start == std::string_view::npos) {
            return {std::string(), std::string(text)};
        }
        // The element's form admits one reading only: blanks, a run of characters that are neither "<"
        // nor blanks, blanks, the closing tag; no backtracking can change where the key ends.
        std::size_t at = start + open.size();
        while (at < text.size()) {
            const std::size_t n = space_length(text, at);
            if (n == 0) {
                break;
            }
            at += n;
        }
        const std::size_t key_begin = at;
        while (at < text.size() && text[at] != '<' && space_length(text, at) == 0) {
            at += sequence_length(text, at);
        }
        const std::size_t key_end = at;
        while (at < text.size()) {
            const std::size_t n = space_length(text, at);
            if (n == 0) {
                break;
            }
            at += n;
        }
        if (text.substr(at).starts_with(close)) {
            std::string rest(text.substr(0, start));
            rest += text.substr(at + close.size());
            return {std::string(text.substr(key_begin, key_end - key_begin)), std::move(rest)};
        }
        from = start + 1;
    }
}

}  // namespace tarvolt::server
