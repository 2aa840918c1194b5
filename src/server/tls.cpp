#include "server/tls.hpp"

#include <cerrno>
#include <climits>

#include <fmt/format.h>
#include "core/errors.hpp"
#include "server/fd.hpp"
#include "server/openssl_library.hpp"

namespace tarvolt::server {

namespace {

struct ContextDeleter {
    void operator()(SSL_CTX* context) const noexcept { openSsl().contextFree(context); }
};
struct SessionDeleter {
    void operator()(SSL* session) const noexcept { openSsl().sessionFree(session); }
};

// The library's queued reasons, oldest first, then cleared so they do not leak into the next call.
std::string library_errors() {
    std::string text;
    while (const unsigned long code = openSsl().nextError()) {
        char buffer[256];
        openSsl().errorText(code, buffer, sizeof buffer);
        if (!text.empty()) {
            text += " ; ";
        }
        text += buffer;
    }
    return text.empty() ? "erreur TLS" : text;
}

// No pass phrase exists for an encrypted key: answering "none" makes the load fail instead of prompting.
int no_pass_phrase(char*, int, int, void*) { return 0; }

}  // namespace

struct TlsContext::Impl {
    std::unique_ptr<SSL_CTX, ContextDeleter> context;
};

struct TlsSession::Impl {
    std::unique_ptr<SSL, SessionDeleter> session;
    int socket = -1;
};

TlsContext::TlsContext(const std::string& cert, const std::string& key) : impl_(std::make_unique<Impl>()) {
    const OpenSslLibrary& ssl = openSsl();
    ssl.clearErrors();
    impl_->context.reset(ssl.contextNew(ssl.serverMethod()));
    SSL_CTX* context = impl_->context.get();
    if (context == nullptr) {
        throw core::ServerError(fmt::format("contexte TLS impossible : {}", library_errors()));
    }
    if (ssl.contextCtrl(context, SSL_CTRL_SET_MIN_PROTO_VERSION, TLS1_2_VERSION, nullptr) != 1) {
        throw core::ServerError(fmt::format("contexte TLS impossible : {}", library_errors()));
    }
    // A peer that ends its sending side without a close notification has still said all it meant to say:
    // as on plain TCP, what arrived is the whole request and the answer still goes back, instead of the
    // session failing on the missing notification.
    ssl.contextSetOptions(context, SSL_OP_IGNORE_UNEXPECTED_EOF);
    ssl.contextSetPassphraseCallback(context, no_pass_phrase);
    if (ssl.useCertificateChainFile(context, cert.c_str()) != 1) {
        throw core::ServerError(fmt::format("certificat TLS illisible ({}) : {}", cert, library_errors()));
    }
    if (ssl.usePrivateKeyFile(context, key.c_str(), SSL_FILETYPE_PEM) != 1) {
        throw core::ServerError(fmt::format(
            "clé privée TLS illisible ({}) : {} (une clé chiffrée n'est pas prise en charge)", key,
            library_errors()));
    }
    if (ssl.checkPrivateKey(context) != 1) {
        throw core::ServerError(
            fmt::format("la clé privée TLS ({}) ne correspond pas au certificat ({}) : {}", key, cert, library_errors()));
    }
}

TlsContext::~TlsContext() = default;

std::unique_ptr<TlsSession> TlsContext::wrap(int socket) const {
    auto impl = std::make_unique<TlsSession::Impl>();
    impl->session.reset(openSsl().sessionNew(impl_->context.get()));
    if (!impl->session || openSsl().setFd(impl->session.get(), socket) != 1) {
        throw IoError(EIO, library_errors());
    }
    openSsl().setAcceptState(impl->session.get());
    impl->socket = socket;
    return std::make_unique<TlsSession>(std::move(impl));
}

TlsSession::TlsSession(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
TlsSession::~TlsSession() = default;

namespace {

// The largest payload of one TLS record.
constexpr std::size_t RECORD_BYTES = 16384;

// After a failed SSL_read/SSL_write: waits, at most until the deadline, for the socket to allow what the
// session asked for, and returns so that the caller repeats the call; otherwise throws the IoError the
// connection handler logs. The socket is non-blocking, so a client that sends or reads a byte now and
// then cannot hold one call for ever: each wait is bounded, not only each socket call.
void wait_or_raise(SSL* session, int socket, int result, const int saved_errno, Clock::time_point deadline) {
    const int reason = openSsl().getError(session, result);
    if (reason == SSL_ERROR_WANT_READ || reason == SSL_ERROR_WANT_WRITE) {
        // A peer whose bytes come just often enough would otherwise keep every wait short and the call
        // going past its deadline.
        const bool ready =
            Clock::now() < deadline &&
            (reason == SSL_ERROR_WANT_READ ? wait_readable(socket, deadline) : wait_writable(socket, deadline));
        if (!ready) {
            openSsl().clearErrors();
            throw IoError(0, "timed out");
        }
        return;
    }
    switch (reason) {
        case SSL_ERROR_SYSCALL: {
            std::string text = library_errors();
            if (saved_errno != 0) {
                text = errno_text(saved_errno);
            } else if (text == "erreur TLS") {
                text = "connexion fermée pendant la négociation TLS";
            }
            throw IoError(saved_errno != 0 ? saved_errno : EPIPE, text);
        }
        default:
            throw IoError(EPROTO, library_errors());
    }
}

}  // namespace

std::size_t TlsSession::read(char* buffer, std::size_t size, Clock::time_point deadline) {
    SSL* session = impl_->session.get();
    const int wanted = size > INT_MAX ? INT_MAX : static_cast<int>(size);
    for (;;) {
        openSsl().clearErrors();
        errno = 0;
        const int n = openSsl().read(session, buffer, wanted);
        if (n > 0) {
            return static_cast<std::size_t>(n);
        }
        const int saved = errno;
        if (openSsl().getError(session, n) == SSL_ERROR_ZERO_RETURN) {
            return 0;
        }
        wait_or_raise(session, impl_->socket, n, saved, deadline);
    }
}

std::size_t TlsSession::write_some(std::string_view data, Clock::time_point until) {
    if (data.empty()) {
        return 0;
    }
    SSL* session = impl_->session.get();
    // One record at a time, so that the caller's limits are checked between records.
    const int chunk = data.size() > RECORD_BYTES ? static_cast<int>(RECORD_BYTES) : static_cast<int>(data.size());
    for (;;) {
        openSsl().clearErrors();
        errno = 0;
        const int n = openSsl().write(session, data.data(), chunk);
        if (n > 0) {
            return static_cast<std::size_t>(n);
        }
        const int saved = errno;
        wait_or_raise(session, impl_->socket, n, saved, until);
    }
}

void TlsSession::close_notify() noexcept {
    SSL* session = impl_->session.get();
    if (openSsl().isInitFinished(session)) {
        openSsl().shutdown(session);
    }
    openSsl().clearErrors();
}

}  // namespace tarvolt::server
