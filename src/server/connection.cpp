#include "server/connection.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <poll.h>
#include <sys/socket.h>

#include <fmt/format.h>

#include "core/checked.hpp"
#include "core/deadline.hpp"
#include "core/errors.hpp"
#include "protocol/solve.hpp"
#include "server/access_keys.hpp"
#include "server/framing.hpp"
#include "server/tls.hpp"
#include "server/worker_pool.hpp"

namespace tarvolt::server {

Clock::time_point PaceRule::deadline(Clock::time_point start, std::size_t bytes) const {
    // A NaN in the rule gives a NaN moment, which time_after takes as the start: a rule that means nothing
    // cuts the transfer rather than lets it go unbounded.
    const double needed =
        floor_bytes_per_second == 0.0 ? 1.0e300 : static_cast<double>(bytes) / floor_bytes_per_second;
    return time_after(start, core::nanMax(grace_seconds, needed));
}

namespace {

// A transfer cut for its pace: how far it got, in how long, and what the floor is. `verb` says which way the
// bytes went.
TooSlow too_slow(const PaceRule& pace, Clock::time_point start, std::size_t moved, std::string_view verb) {
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    return TooSlow(fmt::format("débit trop faible : {} octets {} en {:.1f} s (au moins {:g} octets/s au-delà de "
                               "{:g} s)",
                               moved, verb, elapsed, pace.floor_bytes_per_second, pace.grace_seconds));
}

// One step of a receipt under the pace rule: it waits at most the silence bound and never past the moment the
// bytes received so far fall below the floor, nor past `until` when there is one.
template <typename Step>
std::size_t paced(const PaceRule& pace, Clock::time_point start, std::size_t moved,
                  std::optional<Clock::time_point> until, Step step) {
    const Clock::time_point deadline = pace.deadline(start, moved);
    const Clock::time_point now = Clock::now();
    // Checked before the socket is: bytes that are always there when asked for must not carry a transfer
    // past its deadline.
    if (now >= deadline) {
        throw too_slow(pace, start, moved, "reçus");
    }
    try {
        return step(std::min({time_after(now, pace.silence_seconds), deadline, until.value_or(deadline)}));
    } catch (const IoError& failure) {
        if (failure.timed_out() && Clock::now() >= deadline) {
            throw too_slow(pace, start, moved, "reçus");
        }
        throw;
    }
}

// The unsent bytes a connection's socket may hold: a few round trips of a fast link, and a few seconds of a
// reader at the floor, so that a slow reader makes the socket writable again every few seconds.
constexpr int UNSENT_BYTES = 128 * 1024;

// How often a send that waits looks at what its peer has taken, where the socket does not say it by becoming
// writable.
constexpr auto PROGRESS_CHECK = std::chrono::seconds(1);

}  // namespace

Connection::Connection(Fd socket, std::string who, std::unique_ptr<TlsSession> tls, PaceRule pace,
                       std::optional<ConnectionTable::Place> place)
    : socket_(std::move(socket)),
      who_(std::move(who)),
      tls_(std::move(tls)),
      pace_(pace),
      start_(Clock::now()),
      place_(std::move(place)) {
    set_nonblocking(socket_.get());
    limit_unsent(socket_.get(), UNSENT_BYTES);
}
Connection::Connection(Connection&&) noexcept = default;
Connection::~Connection() {
    // The session refers to the socket: it goes first.
    tls_.reset();
}

std::uint32_t Connection::address() const { return place_ ? place_->address() : 0; }

void Connection::take_place(ConnectionTable::Place place, PaceRule pace) {
    place_.emplace(std::move(place));
    pace_ = pace;
    start_ = Clock::now();
}

void Connection::start_work() {
    if (place_ && !place_->start_work()) {
        throw evicted();
    }
}

std::size_t Connection::read_some(char* buffer, std::size_t size, Clock::time_point until) {
    if (tls_) {
        return tls_->read(buffer, size, until);
    }
    for (;;) {
        const ssize_t got = ::recv(socket_.get(), buffer, size, MSG_DONTWAIT);
        if (got >= 0) {
            return static_cast<std::size_t>(got);
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            if (!wait_readable(socket_.get(), until)) {
                throw IoError(0, "timed out");
            }
            continue;
        }
        throw IoError(errno, errno_text(errno));
    }
}

Evicted Connection::evicted() const {
    const double elapsed = std::chrono::duration<double>(Clock::now() - start_).count();
    return Evicted(fmt::format("{} octets reçus en {:.1f} s", received_, elapsed), place_->eviction_reason(),
                   place_->newcomer());
}

std::size_t Connection::receive(char* buffer, std::size_t size) {
    const auto was_evicted = [this] { return place_ && place_->evicted(); };
    std::size_t n = 0;
    for (;;) {
        if (was_evicted()) {
            throw evicted();
        }
        // A connection let in beyond the process's cap wakes at the end of its probation, to settle whether it
        // keeps a place.
        const std::optional<Clock::time_point> probation = place_ ? place_->probation_until() : std::nullopt;
        try {
            n = paced(pace_, start_, received_, probation,
                      [&](Clock::time_point until) { return read_some(buffer, size, until); });
            break;
        } catch (const IoError& failure) {
            // An eviction ends the receiving side under the read: what that read saw is not the client's doing.
            if (was_evicted()) {
                throw evicted();
            }
            const bool cut = dynamic_cast<const TooSlow*>(&failure) != nullptr;
            if (probation && failure.timed_out() && !cut && Clock::now() >= *probation) {
                if (!place_->settle()) {
                    throw evicted();
                }
                continue;
            }
            throw;
        }
    }
    if (n == 0 && was_evicted()) {
        throw evicted();
    }
    received_ += n;
    if (place_) {
        place_->add_received(n);
    }
    return n;
}

std::size_t Connection::write_some(std::string_view data, Clock::time_point until) {
    return tls_ ? tls_->write_some(data, until) : send_some(socket_.get(), data, until);
}

void Connection::send_all(std::string_view data) {
    // The answer's pace is what the peer takes, the bytes it acknowledges, not what the socket takes: a kernel
    // buffer of megabytes takes an answer's first megabytes at once and then stays full, unwritable, for as long
    // as a slow reader needs to empty a third of it, tens of seconds for a reader a little above the floor.
    // Where the kernel does not tell, what the socket takes stands in.
    const int fd = socket_.get();
    const Clock::time_point start = Clock::now();
    const std::optional<std::uint64_t> acked_at_start = bytes_acked(fd);
    std::uint64_t acked = acked_at_start.value_or(0);
    Clock::time_point progress = start;  // the last time the peer took something
    std::size_t done = 0;
    while (done < data.size()) {
        const std::size_t taken = acked_at_start ? static_cast<std::size_t>(acked - *acked_at_start) : done;
        const Clock::time_point floor = pace_.deadline(start, taken);
        const Clock::time_point silence = time_after(progress, pace_.silence_seconds);
        const Clock::time_point now = Clock::now();
        if (now >= floor) {
            throw too_slow(pace_, start, taken, "envoyés");
        }
        if (now >= silence) {
            throw IoError(0, "timed out");
        }
        try {
            done += write_some(data.substr(done), std::min({floor, silence, now + PROGRESS_CHECK}));
            if (!acked_at_start) {
                progress = Clock::now();
            }
        } catch (const IoError& failure) {
            if (!failure.timed_out()) {
                throw;
            }
        }
        if (acked_at_start) {
            const std::optional<std::uint64_t> now_acked = bytes_acked(fd);
            if (now_acked && *now_acked > acked) {
                acked = *now_acked;
                progress = Clock::now();
            }
        }
    }
}

bool Connection::try_send(std::string_view data) noexcept {
    try {
        const Clock::time_point now = Clock::now();
        for (std::size_t done = 0; done < data.size();) {
            done += write_some(data.substr(done), now);
        }
        return true;
    } catch (const IoError&) {
        return false;
    }
}

void Connection::finish(Clock::duration drain) noexcept {
    if (!socket_.valid()) {
        return;
    }
    if (tls_) {
        tls_->close_notify();
    }
    if (place_) {
        // Before the end of our side goes out: once the client has seen it, it may close and connect again.
        place_->start_drain();
    }
    ::shutdown(socket_.get(), SHUT_WR);
    // A client reads the answer until the close, then closes its side: the drain normally ends at once.
    // It lasts longer only for a client still sending, typically the rest of a request refused as too
    // large, which then still gets to read its refusal.
    const Clock::time_point deadline = Clock::now() + drain;
    std::size_t drained = 0;
    char sink[65536];
    while (drained < MAX_REQUEST_BYTES) {
        try {
            if (!wait_readable(socket_.get(), deadline)) {
                break;
            }
        } catch (const IoError&) {
            break;
        }
        const ssize_t n = ::recv(socket_.get(), sink, sizeof sink, MSG_DONTWAIT);
        if (n == 0) {
            place_.reset();  // the client has closed its side: its place is free at once
        }
        if (n <= 0 && !(n < 0 && errno == EINTR)) {
            break;
        }
        if (n > 0) {
            drained += static_cast<std::size_t>(n);
        }
    }
    tls_.reset();
    place_.reset();
    socket_.reset();
}

void ServerContext::note(LogKind kind, std::string line) const {
    if (log) {
        log->note(kind, std::move(line));
    } else {
        write_now(kind, line);
    }
}

namespace {

// The kind of a failed receipt, for the log: the peer gone, our own cut (a cut at the floor is a time-out too),
// or anything else.
LogKind receipt_failure(const IoError& failure) {
    if (failure.timed_out()) {
        return LogKind::Cut;
    }
    const int error = failure.error();
    return error == ECONNRESET || error == EPIPE || error == ECONNABORTED ? LogKind::Reset
                                                                          : LogKind::ReceiveFailure;
}

}  // namespace

void handle(Connection& connection, const ServerContext& context) {
    const std::string& who = connection.who();
    // What this connection holds, for the budget of its address: its request from the first byte, then its answer.
    std::optional<CalculationGate::Holding> holding;
    if (context.gate) {
        holding.emplace(context.gate->holding(connection.address()));
    }
    const auto hold = [&holding](std::size_t bytes) {
        if (holding) {
            holding->hold(bytes);
        }
    };
    std::string data;
    std::vector<char> chunk(RECEIVE_SIZE);
    bool refusing = false;  // a failure is then the refusal's own sending, not the request's
    try {
        std::size_t searched = 0;
        while (!complete(data, searched)) {
            searched = data.size();
            const std::size_t n = connection.receive(chunk.data(), chunk.size());
            if (n == 0) {
                break;
            }
            data.append(chunk.data(), n);
            hold(data.size());
            if (data.size() > MAX_REQUEST_BYTES) {
                context.note(LogKind::TooLarge, fmt::format("requête refusée (trop volumineuse) de {}", who));
                refusing = true;
                connection.send_all(short_answer("error", "requête trop volumineuse"));
                return;
            }
        }
        // Bytes that ended the request in the very moment of an eviction come too late: its place is another's. A
        // blank request is a connection test that ends here: it takes no place from another.
        if (!is_blank(data)) {
            connection.start_work();
        }
    } catch (const Evicted& eviction) {
        static_cast<void>(connection.try_send(saturated_answer(eviction.reason())));
        if (eviction.newcomer()) {
            context.note(LogKind::Refused, fmt::format("connexion refusée de {} : {}", who, eviction.reason()));
        } else {
            context.note(LogKind::Evicted, fmt::format("connexion de {} fermée pour faire place à une autre : {}", who,
                                                       eviction.what()));
        }
        return;
    } catch (const TooSlow& failure) {
        context.note(LogKind::Cut, fmt::format("réception interrompue ({}) : {}", who, failure.what()));
        if (!refusing) {
            // A client still sending is told why it was cut, where its socket takes the answer at once.
            static_cast<void>(connection.try_send(short_answer("error", fmt::format("requête interrompue : {}",
                                                                                    failure.what()))));
        }
        return;
    } catch (const IoError& failure) {
        context.note(receipt_failure(failure), fmt::format("réception interrompue ({}) : {}", who, failure.what()));
        return;
    }
    if (is_blank(data)) {
        context.note(LogKind::ConnectionTest, fmt::format("test de connexion de {}", who));
        return;
    }

    auto [key, text] = extract_key(decode_utf8_replacing(data));
    std::optional<std::string> holder;
    std::string key_message;
    if (context.access_keys) {
        KeyCheck verdict = context.access_keys->check(key);
        if (!verdict.accepted) {
            context.note(LogKind::KeyRefused, fmt::format("accès refusé à {} : {}", who, verdict.message));
            connection.send_all(short_answer("error", verdict.message));
            return;
        }
        holder = std::move(verdict.holder);
        key_message = std::move(verdict.message);
    }
    const bool named = holder && !holder->empty();

    if (std::string_view(data).find(PING) != std::string_view::npos) {
        const std::string message =
            fmt::format("serveur Corvane {} joignable{}", VERSION,
                        context.access_keys ? fmt::format(" ; {}", key_message) : std::string(" (accès libre)"));
        context.note(LogKind::ConnectionTest,
                     fmt::format("test de connexion de {}{}", who, named ? fmt::format(" ({})", *holder) : ""));
        connection.send_all(short_answer("ok", message));
        return;
    }

    log_line(fmt::format("requête de {}{} ({} octets)", who, named ? fmt::format(" — {}", *holder) : "",
                         data.size()));
    data.clear();
    data.shrink_to_fit();
    hold(text.size());
    std::string answer;
    const auto refused = [&](std::string_view why) {
        context.note(LogKind::CalcRefused, fmt::format("calcul refusé ou interrompu ({}) : {}", who, why));
        answer = short_answer("error", why);
    };
    if (context.pool) {
        try {
            answer = holding ? context.pool->run(text, *holding) : context.pool->run(text);
        } catch (const core::CalcError& refusal) {
            refused(refusal.what());
        }
    } else {
        // The turn ends with this block: what the calculation leaves is the answer, counted by the holding.
        const std::optional<CalculationGate::Turn> turn =
            holding ? context.gate->wait_turn(*holding, context.max_wait, context.max_calc) : std::nullopt;
        if (holding && !turn) {
            refused(busy_message(context.gate->running()));
        } else {
            // Nothing stops a calculation here, but its solvers still end in time to answer with their best.
            const core::CalculationDeadline deadline(context.max_calc);
            answer = protocol::solve(text).answer;
        }
    }
    text.clear();
    text.shrink_to_fit();
    hold(answer.size());
    connection.send_all(answer);
}

void serve_connection(Connection connection, const std::shared_ptr<const ServerContext>& context) noexcept {
    const std::string& who = connection.who();
    try {
        try {
            handle(connection, *context);
        } catch (const KeyFileError& failure) {
            // The key check itself failed: the administrator learns the file and the cause, the client only
            // that its connection was closed.
            context->note(LogKind::KeyFile,
                          fmt::format("connexion de {} : vérification de la clé impossible : {}", who, failure.what()));
        } catch (const IoError& failure) {
            context->note(LogKind::Unsent, fmt::format("connexion de {} : réponse non envoyée : {}", who,
                                                       failure.what()));
        } catch (const std::exception& failure) {
            // Nothing was sent yet (every send failure is an IoError): the client still gets an answer.
            context->note(LogKind::Unexpected, fmt::format("erreur pendant le traitement de la connexion de {} : {}",
                                                           who, failure.what()));
            try {
                connection.send_all(short_answer("error", fmt::format("erreur serveur : {}", failure.what())));
            } catch (const IoError&) {
                context->note(LogKind::Unsent, fmt::format("connexion de {} : réponse non envoyée", who));
            }
        }
    } catch (...) {
        std::fprintf(stderr, "connexion de %s : échec inattendu\n", who.c_str());
    }
    connection.finish();
}

}  // namespace tarvolt::server
