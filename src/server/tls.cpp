#include "server/tls.hpp"

#include <cerrno>
#include <climits>
#include <sys/socket.h>
#include <sys/time.h>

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

// Turns a failed SSL_read/SSL_write into the IoError the connection handler logs. Returns only when a
// signal interrupted the socket call, which the caller then repeats.
void raise_unless_interrupted(SSL* session, int result, const int saved_errno) {
    switch (openSsl().getError(session, result)) {
        case SSL_ERROR_WANT_READ:
        case SSL_ERROR_WANT_WRITE:
            // The socket is blocking with a timeout: a "retry" is either a signal or the timeout.
            if (saved_errno == EINTR) {
                return;
            }
            openSsl().clearErrors();
            throw IoError(0, "timed out");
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

std::size_t TlsSession::read(char* buffer, std::size_t size) {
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
        raise_unless_interrupted(session, n, saved);
    }
}

void TlsSession::write_all(std::string_view data, Clock::time_point deadline) {
    SSL* session = impl_->session.get();
    std::size_t done = 0;
    while (done < data.size()) {
        // One record at a time, each under the time still left, so that the deadline bounds the whole
        // answer and not each of the socket's sends.
        const auto remaining = std::chrono::ceil<std::chrono::microseconds>(deadline - Clock::now()).count();
        if (remaining <= 0) {
            throw IoError(0, "timed out");
        }
        const timeval limit{.tv_sec = static_cast<time_t>(remaining / 1'000'000),
                            .tv_usec = static_cast<suseconds_t>(remaining % 1'000'000)};
        ::setsockopt(impl_->socket, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
        const std::size_t left = data.size() - done;
        const int chunk = left > RECORD_BYTES ? static_cast<int>(RECORD_BYTES) : static_cast<int>(left);
        openSsl().clearErrors();
        errno = 0;
        const int n = openSsl().write(session, data.data() + done, chunk);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        const int saved = errno;
        raise_unless_interrupted(session, n, saved);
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
