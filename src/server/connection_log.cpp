/*
 * Thins out repeated log lines: for each kind, a line that comes after a quiet period is written
 * at once by the thread that brings it, and those that follow within LOG_PERIOD are folded into
 * one. Of the folded lines only the latest text and a count are kept, under lock_. A background
 * thread writes that summary once the period is over, and the destructor writes what is still
 * held. The writing itself is done outside lock_, so a slow output does not hold up threads that
 * only have a line to count.
 */
#include "server/connection_log.hpp"

#include <cstdio>

#include <fmt/format.h>

namespace tarvolt::server {

namespace {

constexpr auto LOG_PERIOD = std::chrono::seconds(1);

bool on_error_output(LogKind kind) {
    switch (kind) {
        case LogKind::ConnectionTest:
        case LogKind::Reset:
        case LogKind::Cut:
        case LogKind::ReceiveFailure:
        case LogKind::TooLarge:
        case LogKind::KeyRefused:
        case LogKind::CalcRefused:
        case LogKind::Refused:
        case LogKind::Evicted:
            return false;
        case LogKind::Unsent:
        case LogKind::KeyFile:
        case LogKind::Unexpected:
        case LogKind::AcceptFailure:
        case LogKind::TlsWrap:
            return true;
    }
    return false;
}

void write_line(std::FILE* stream, std::string_view line) {
    // Text and newline go out in a single fwrite, so lines from several threads do not mix.
    std::string whole;
    whole.reserve(line.size() + 1);
    whole += line;
    whole += '\n';
    std::fwrite(whole.data(), 1, whole.size(), stream);
    std::fflush(stream);
}

}  // namespace

void write_now(LogKind kind, std::string_view line) { write_line(on_error_output(kind) ? stderr : stdout, line); }
void log_line(std::string_view line) { write_line(stdout, line); }
void error_line(std::string_view line) { write_line(stderr, line); }

// The thread runs at once, so the members flusher_loop() uses must be declared before flusher_.
ConnectionLog::ConnectionLog() : flusher_([this] { flusher_loop(); }) {}

ConnectionLog::~ConnectionLog() {
    {
        // Set under the lock, so that the thread cannot miss it between testing stop_ and starting
        // to wait.
        const std::lock_guard guard(lock_);
        stop_ = true;
    }
    wake_.notify_all();
    flusher_.join();
    flush();
}

void ConnectionLog::note(LogKind kind, std::string line) {
    const Clock::time_point now = Clock::now();
    {
        const std::lock_guard guard(lock_);
        Held& held = kinds_[static_cast<std::size_t>(kind)];
        // A held count keeps later lines held even when the period is over but the thread has not
        // yet run. The first line of a kind is never held, so count > 0 implies that last_written
        // is set.
        if (held.count > 0 || (held.last_written && now - *held.last_written < LOG_PERIOD)) {
            held.line = std::move(line);
            if (++held.count == 1) {
                wake_.notify_one();  // a new moment for the log's thread to wait for
            }
            return;
        }
        held.last_written = now;
    }
    write_now(kind, line);
}

std::vector<ConnectionLog::Due> ConnectionLog::take_due(Clock::time_point now, bool everything) {
    std::vector<Due> due;
    for (std::size_t k = 0; k < LOG_KINDS; ++k) {
        Held& held = kinds_[k];
        if (held.count == 0 || (!everything && now - *held.last_written < LOG_PERIOD)) {
            continue;
        }
        // With lines at 0, 0.2 and 0.7 s, the first is written directly and the third goes out at
        // about 1 s, marked "2 fois en 1.0 s".
        const double seconds = std::chrono::duration<double>(now - *held.last_written).count();
        due.push_back({static_cast<LogKind>(k), fmt::format("{} ({} fois en {:.1f} s)", held.line, held.count,
                                                            seconds)});
        held.last_written = now;
        held.count = 0;
        held.line.clear();
    }
    return due;
}

void ConnectionLog::flusher_loop() {
    try {
        std::unique_lock lock(lock_);
        while (!stop_) {
            std::optional<Clock::time_point> earliest;
            for (const Held& held : kinds_) {
                if (held.count > 0 && (!earliest || *held.last_written + LOG_PERIOD < *earliest)) {
                    earliest = *held.last_written + LOG_PERIOD;
                }
            }
            if (!earliest) {
                wake_.wait(lock);
                continue;
            }
            if (Clock::now() < *earliest) {
                wake_.wait_until(lock, *earliest);
                // Back to the top after any wake-up: stop_ or the earliest moment may have
                // changed.
                continue;
            }
            const std::vector<Due> due = take_due(Clock::now(), false);
            lock.unlock();
            for (const Due& line : due) {
                write_now(line.kind, line.line);
            }
            lock.lock();
        }
    } catch (...) {
        // Only the formatting of a line can fail, for want of memory; the counts are lost, not the server.
    }
}

void ConnectionLog::flush() {
    std::vector<Due> due;
    {
        const std::lock_guard guard(lock_);
        due = take_due(Clock::now(), true);
    }
    for (const Due& line : due) {
        write_now(line.kind, line.line);
    }
}

}  // namespace tarvolt::server
