#pragma once
// The OpenSSL functions of the server's TLS sessions and access keys, typed from OpenSSL's own declarations
// so that its headers still check every call. The library is opened at its first use rather than linked:
// libssl and libcrypto are bound in full when loaded, several thousand symbols resolved at every process
// start (the one-shot calculation and each worker included), though only a TLS server or a key check needs
// them.

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>

#include <initializer_list>

namespace tarvolt::server {

struct OpenSslLibrary {
    // TLS contexts and sessions.
    decltype(&::TLS_server_method) serverMethod;
    decltype(&::SSL_CTX_new) contextNew;
    decltype(&::SSL_CTX_free) contextFree;
    decltype(&::SSL_CTX_ctrl) contextCtrl;
    decltype(&::SSL_CTX_set_options) contextSetOptions;
    decltype(&::SSL_CTX_set_default_passwd_cb) contextSetPassphraseCallback;
    decltype(&::SSL_CTX_use_certificate_chain_file) useCertificateChainFile;
    decltype(&::SSL_CTX_use_PrivateKey_file) usePrivateKeyFile;
    decltype(&::SSL_CTX_check_private_key) checkPrivateKey;
    decltype(&::SSL_new) sessionNew;
    decltype(&::SSL_free) sessionFree;
    decltype(&::SSL_set_fd) setFd;
    decltype(&::SSL_set_accept_state) setAcceptState;
    decltype(&::SSL_read) read;
    decltype(&::SSL_write) write;
    decltype(&::SSL_get_error) getError;
    decltype(&::SSL_is_init_finished) isInitFinished;
    decltype(&::SSL_shutdown) shutdown;
    // The error queue.
    decltype(&::ERR_get_error) nextError;
    decltype(&::ERR_error_string_n) errorText;
    decltype(&::ERR_clear_error) clearErrors;
    // Digests, comparison and random bytes of the access keys.
    decltype(&::EVP_Digest) digest;
    decltype(&::EVP_sha256) sha256;
    decltype(&::CRYPTO_memcmp) constantTimeCompare;
    decltype(&::RAND_bytes) randomBytes;
};

// Opens the first of `files` that the dynamic loader finds and resolves every function, those of libcrypto
// through libssl's own dependency on it; throws core::ServerError with the loader's own text when no file
// opens or a function is missing. The library stays loaded for the life of the process.
OpenSslLibrary openOpenSslLibrary(std::initializer_list<const char*> files);

// The installed library, opened once by the first caller (thread-safe); a failed attempt is tried again by
// the next call.
const OpenSslLibrary& openSsl();

}  // namespace tarvolt::server
