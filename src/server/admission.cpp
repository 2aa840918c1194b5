#include "server/admission.hpp"

#include <algorithm>
#include <cerrno>
#include <limits>
#include <poll.h>
#include <sys/socket.h>

#include <fmt/format.h>

#include "server/framing.hpp"

namespace tarvolt::server {

int reserved_descriptors(int workers) { return 32 + REFUSALS_HELD + LEAVING_HELD + 3 * std::max(workers, 0); }

int connections_within(std::uint64_t descriptors, int workers) {
    const auto reserve = static_cast<std::uint64_t>(reserved_descriptors(workers));
    const std::uint64_t room = descriptors > reserve ? descriptors - reserve : 1;
    return static_cast<int>(std::min<std::uint64_t>(room, std::numeric_limits<int>::max()));
}

std::string saturated_answer(std::string_view reason) {
    return short_answer("error", fmt::format("serveur saturé : {} ; réessayez dans un instant", reason));
}

namespace {

std::string plural(int n) { return n > 1 ? "s" : ""; }

}  // namespace

ConnectionTable::ConnectionTable(ConnectionCaps caps, double floor_bytes_per_second)
    : caps_(caps), eviction_rate_(floor_bytes_per_second > 0.0 ? floor_bytes_per_second : EVICTION_RATE) {}

void ConnectionTable::uncount(Slot& slot) {
    slot.counted = false;
    const auto found = by_address_.find(slot.address);
    if (found != by_address_.end() && --found->second == 0) {
        by_address_.erase(found);
    }
    --total_;
    ++leaving_;
}

bool ConnectionTable::reclaim_closed(std::optional<std::uint32_t> address) {
    // One poll for all of them, without waiting: a status, not a transfer. It runs under the lock so that no
    // descriptor is closed, and its number reused, while it is looked at.
    std::vector<Slot*> draining;
    std::vector<pollfd> watched;
    for (Slot* slot : slots_) {
        if (slot->counted && slot->phase == Phase::Draining && (!address || slot->address == *address)) {
            draining.push_back(slot);
            watched.push_back({.fd = slot->fd, .events = POLLIN | POLLRDHUP, .revents = 0});
        }
    }
    if (watched.empty()) {
        return false;
    }
    int ready = 0;
    do {
        ready = ::poll(watched.data(), watched.size(), 0);
    } while (ready < 0 && errno == EINTR);
    bool reclaimed = false;
    for (std::size_t i = 0; ready > 0 && i < watched.size() && leaving_ < LEAVING_HELD; ++i) {
        if ((watched[i].revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0) {
            uncount(*draining[i]);
            reclaimed = true;
        }
    }
    return reclaimed;
}

bool ConnectionTable::evict_one(Clock::time_point now) {
    if (leaving_ >= LEAVING_HELD) {
        return false;
    }
    // The lag of a request behind the floor: its age less the time its bytes would take at the floor. A silent
    // connection lags by its whole age; a steady one above the floor not at all.
    Slot* victim = nullptr;
    double worst = EVICTION_LAG_SECONDS;
    for (Slot* slot : slots_) {
        if (!slot->counted || slot->phase != Phase::Receiving) {
            continue;
        }
        const double age = std::chrono::duration<double>(now - slot->accepted).count();
        const double lag = age - static_cast<double>(slot->received.load()) / eviction_rate_;
        if (lag >= worst) {
            worst = lag;
            victim = slot;
        }
    }
    if (victim == nullptr) {
        return false;
    }
    uncount(*victim);
    victim->eviction_reason = fmt::format("déjà {} connexion{} ouverte{}", caps_.total, plural(caps_.total),
                                          plural(caps_.total));
    victim->evicted.store(true, std::memory_order_release);
    // Its thread waits on the socket: the end of the receiving side wakes it, and its next read finds the
    // eviction. The sending side stays open for the word that tells the client why.
    ::shutdown(victim->fd, SHUT_RD);
    return true;
}

std::variant<ConnectionTable::Place, ConnectionTable::Refusal> ConnectionTable::admit_locked(
    std::unique_ptr<Slot>& slot) {
    const std::uint32_t address = slot->address;
    const auto full = [&] {
        const auto found = by_address_.find(address);
        return found != by_address_.end() && found->second >= caps_.per_address;
    };
    const auto draining = [&](bool of_address) {
        return std::any_of(slots_.begin(), slots_.end(), [&](const Slot* other) {
            return other->counted && other->phase == Phase::Draining && (!of_address || other->address == address);
        });
    };
    if (full() && (!reclaim_closed(address) || full())) {
        // The texts are made by the caller, once the lock is let go.
        return Refusal{.cap = Refusal::Cap::Address, .soon = draining(true), .reason = {}};
    }
    if (total_ >= caps_.total && !reclaim_closed(std::nullopt) && !evict_one(slot->accepted)) {
        return Refusal{.cap = Refusal::Cap::Total, .soon = draining(false), .reason = {}};
    }
    ++by_address_[address];
    ++total_;
    slot->index = slots_.size();
    slots_.push_back(slot.get());
    return Place(shared_from_this(), std::move(slot));
}

std::variant<ConnectionTable::Place, ConnectionTable::Refusal> ConnectionTable::admit_by(std::uint32_t address,
                                                                                          int fd,
                                                                                          Clock::time_point deadline) {
    auto slot = std::make_unique<Slot>();
    slot->address = address;
    slot->fd = fd;
    Refusal refusal;
    {
        std::unique_lock lock(lock_);
        for (;;) {
            slot->accepted = Clock::now();
            std::variant<Place, Refusal> verdict = admit_locked(slot);
            if (std::holds_alternative<Place>(verdict)) {
                return verdict;
            }
            refusal = std::get<Refusal>(verdict);
            if (!refusal.soon || Clock::now() >= deadline) {
                break;
            }
            left_.wait_until(lock, deadline);
        }
    }
    // The text is made once the lock is let go.
    refusal.reason = refusal.cap == Refusal::Cap::Address
                         ? fmt::format("déjà {} connexion{} de cette adresse", caps_.per_address,
                                       plural(caps_.per_address))
                         : fmt::format("déjà {} connexion{} ouverte{}", caps_.total, plural(caps_.total),
                                       plural(caps_.total));
    return refusal;
}

std::variant<ConnectionTable::Place, ConnectionTable::Refusal> ConnectionTable::admit(std::uint32_t address, int fd) {
    return admit_by(address, fd, Clock::time_point::min());
}

bool ConnectionTable::move_to(Slot& slot, Phase phase) {
    const std::lock_guard guard(lock_);
    if (slot.evicted.load(std::memory_order_relaxed)) {
        return false;
    }
    slot.phase = phase;
    return true;
}

void ConnectionTable::leave(Slot& slot) noexcept {
    const std::lock_guard guard(lock_);
    if (slot.counted) {
        uncount(slot);
    }
    --leaving_;  // counted or not, the connection has now ended
    Slot* last = slots_.back();
    last->index = slot.index;
    slots_[slot.index] = last;
    slots_.pop_back();
    left_.notify_all();
}

std::optional<ConnectionCounts::Place> ConnectionCounts::take(std::uint32_t address, const ConnectionCaps& caps) {
    {
        const std::lock_guard guard(lock_);
        const auto found = by_address_.find(address);
        if ((found != by_address_.end() && found->second >= caps.per_address) || total_ >= caps.total) {
            return std::nullopt;
        }
        ++by_address_[address];
        ++total_;
    }
    return Place(shared_from_this(), address);
}

void ConnectionCounts::release(std::uint32_t address) noexcept {
    const std::lock_guard guard(lock_);
    const auto found = by_address_.find(address);
    if (found != by_address_.end() && --found->second == 0) {
        by_address_.erase(found);
    }
    --total_;
}

}  // namespace tarvolt::server
