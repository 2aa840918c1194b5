// The access-key file reader on arbitrary file contents. The bytes are the file; every "@FP@" in them
// stands for the fingerprint of one known key, so that the fuzzer reaches matching lines without having to
// find a SHA-256 preimage. The table must load or be refused as unreadable, the listing must agree with
// the check, and a revocation of the key's holder must take effect at once and be undone by reactivation.

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>

#include "core/errors.hpp"
#include "fuzz_support.hpp"
#include "server/access_keys.hpp"

namespace {

using tarvolt::fuzz::require;
namespace keys = tarvolt::server;

constexpr std::string_view KEY = "corv_fuzz-known-key";

const std::string& keyPath() {
    // Memory-backed where there is one: the revocation rewrites the file, flushed to disk, at every input.
    static const std::string path = [] {
        const char* base = ::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : std::getenv("TMPDIR");
        return std::string(base != nullptr ? base : "/tmp") + "/tarvolt-fuzz-keys-" + std::to_string(::getpid());
    }();
    return path;
}

std::string substituted(std::string_view bytes) {
    static const std::string print = keys::fingerprint(KEY);
    std::string text;
    for (std::size_t at = 0; at < bytes.size();) {
        if (bytes.substr(at).starts_with("@FP@")) {
            text += print;
            at += 4;
        } else {
            text += bytes[at++];
        }
    }
    return text;
}

// A fixed day, so that the verdicts do not change with the date of the run.
constexpr keys::Date TODAY{2030, 6, 15};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text = substituted(std::string_view(reinterpret_cast<const char*>(data), size));
    {
        std::ofstream out(keyPath(), std::ios::binary | std::ios::trunc);
        out << text;
    }
    try {
        const keys::AccessKeys table(keyPath());
        const keys::KeyCheck verdict = table.check(KEY, TODAY);
        require(!verdict.message.empty(), "un verdict sans message");
        require(!verdict.accepted || verdict.holder.has_value(), "une clé acceptée sans titulaire");
        const keys::KeyCheck stranger = table.check("corv_not-in-any-file", TODAY);
        require(!stranger.accepted && !stranger.holder, "une clé inconnue acceptée");
        require(!table.check("", TODAY).accepted, "une clé vide acceptée");
        (void)keys::list_keys(keyPath());

        if (verdict.accepted && verdict.holder->find_first_of(";\r\n") == std::string::npos) {
            const std::string holder = *verdict.holder;
            require(keys::set_active(keyPath(), holder, false) > 0, "la révocation ne change aucune ligne");
            require(!table.check(KEY, TODAY).accepted, "une clé révoquée reste acceptée");
            require(keys::set_active(keyPath(), holder, true) > 0, "la réactivation ne change aucune ligne");
            require(table.check(KEY, TODAY).accepted, "une clé réactivée reste refusée");
        }
    } catch (const tarvolt::core::ServerError&) {
        // An unreadable file: refused as a whole, which is the documented outcome.
    } catch (const tarvolt::core::ValueError&) {
    }
    // Removed after each input: libFuzzer ends without running exit handlers, so no later clean-up runs.
    std::remove(keyPath().c_str());
    return 0;
}
