/*
 * Builds a table of OpenSSL function pointers, looked up by name in a library opened at run time,
 * and keeps one such table for the whole process. Callers go through openSsl(), whose first call
 * does the opening and the lookups; later calls only return the same table.
 */
#include "server/openssl_library.hpp"

#include "core/shared_library.hpp"

namespace tarvolt::server {

// Each name is a plain string, so the compiler cannot tell when it is paired with the wrong
// member. The table outlives the local `opened`, so its pointers need the library to stay loaded
// after that object is gone.
OpenSslLibrary openOpenSslLibrary(std::initializer_list<const char*> files) {
    const core::SharedLibrary opened(files, "bibliothèque OpenSSL");
    OpenSslLibrary library{};
    opened.resolve("TLS_server_method", library.serverMethod);
    opened.resolve("SSL_CTX_new", library.contextNew);
    opened.resolve("SSL_CTX_free", library.contextFree);
    // Several OpenSSL settings, such as SSL_CTX_set_mode, are macros over this function and have
    // no symbol of their own to resolve.
    opened.resolve("SSL_CTX_ctrl", library.contextCtrl);
    opened.resolve("SSL_CTX_set_options", library.contextSetOptions);
    opened.resolve("SSL_CTX_set_default_passwd_cb", library.contextSetPassphraseCallback);
    opened.resolve("SSL_CTX_use_certificate_chain_file", library.useCertificateChainFile);
    opened.resolve("SSL_CTX_use_PrivateKey_file", library.usePrivateKeyFile);
    opened.resolve("SSL_CTX_check_private_key", library.checkPrivateKey);
    opened.resolve("SSL_new", library.sessionNew);
    opened.resolve("SSL_free", library.sessionFree);
    opened.resolve("SSL_set_fd", library.setFd);
    opened.resolve("SSL_set_accept_state", library.setAcceptState);
    opened.resolve("SSL_read", library.read);
    opened.resolve("SSL_write", library.write);
    opened.resolve("SSL_get_error", library.getError);
    opened.resolve("SSL_is_init_finished", library.isInitFinished);
    opened.resolve("SSL_shutdown", library.shutdown);
    opened.resolve("ERR_get_error", library.nextError);
    opened.resolve("ERR_error_string_n", library.errorText);
    opened.resolve("ERR_clear_error", library.clearErrors);
    opened.resolve("EVP_Digest", library.digest);
    opened.resolve("EVP_sha256", library.sha256);
    opened.resolve("CRYPTO_memcmp", library.constantTimeCompare);
    opened.resolve("RAND_bytes", library.randomBytes);
    return library;
}

const OpenSslLibrary& openSsl() {
    // The versioned name only: the functions are typed from OpenSSL 3's headers, and another major version
    // would not keep their binary interface.
    static const OpenSslLibrary library = openOpenSslLibrary({"libssl.so.3"});
    return library;
}

}  // namespace tarvolt::server
