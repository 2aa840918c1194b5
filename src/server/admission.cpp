#include "server/admission.hpp"

#include <algorithm>
#include <cerrno>
#include <limits>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <fmt/format.h>

#include "server/framing.hpp"

namespace tarvolt::server {

int reserved_descriptors(int workers) {
    return 32 + REFUSALS_HELD + LEAVING_HELD + PROBATION_HELD + 3 * std::max(workers, 0);
}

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

// The words of a refusal, or of an eviction, at the process's cap of `total` connections.
std::string all_taken(int total) {
    return fmt::format("déjà {} connexion{} ouverte{}", total, plural(total), plural(total));
}

// A connection whose answer is written and that still holds its place, of `address` unless that is none.
bool draining_place(const ConnectionTable::Slot& slot, std::optional<std::uint32_t> address) {
    return slot.standing == ConnectionTable::Standing::Counted && slot.phase == ConnectionTable::Phase::Draining &&
           (!address || slot.address == *address);
}

constexpr auto PROBATION = std::chrono::duration<double>(EVICTION_LAG_SECONDS);

}  // namespace

std::optional<Clock::time_point> ConnectionTable::Place::probation_until() const noexcept {
    if (!slot_->on_probation.load(std::memory_order_acquire)) {
        return std::nullopt;
    }
    return slot_->accepted + std::chrono::duration_cast<Clock::duration>(PROBATION);
}

ConnectionTable::ConnectionTable(ConnectionCaps caps, double floor_bytes_per_second)
    : caps_(caps), eviction_rate_(floor_bytes_per_second > 0.0 ? floor_bytes_per_second : EVICTION_RATE) {}

double ConnectionTable::lag(const Slot& slot, Clock::time_point now) const {
    // The time the request is behind the floor: its age less the time its bytes would take at the floor. A silent
    // connection lags by its whole age, a steady one above the floor not at all.
    const double age = std::chrono::duration<double>(now - slot.accepted).count();
    return age - static_cast<double>(slot.received.load()) / eviction_rate_;
}

void ConnectionTable::count(Slot& slot, Standing standing) {
    slot.standing = standing;
    slot.on_probation.store(standing == Standing::Probation, std::memory_order_release);
    (standing == Standing::Counted ? total_ : probation_) += 1;
}

void ConnectionTable::uncount(Slot& slot) {
    if (slot.standing == Standing::Leaving) {
        return;
    }
    (slot.standing == Standing::Counted ? total_ : probation_) -= 1;
    const auto found = by_address_.find(slot.address);
    if (found != by_address_.end() && --found->second == 0) {
        by_address_.erase(found);
    }
    slot.standing = Standing::Leaving;
    slot.on_probation.store(false, std::memory_order_release);
    ++leaving_;
}

void ConnectionTable::evict(Slot& slot) {
    slot.newcomer = slot.standing == Standing::Probation;
    uncount(slot);
    slot.eviction_reason = all_taken(caps_.total);
    slot.evicted.store(true, std::memory_order_release);
    // Its thread waits on the socket: the end of the receiving side wakes it, and its next read finds the
    // eviction. The sending side stays open for the word that tells the client why. The descriptor is still
    // open: its thread closes it only once the slot is out of the table, under this lock.
    ::shutdown(slot.fd, SHUT_RD);
}

bool ConnectionTable::draining(std::optional<std::uint32_t> address) const {
    return std::any_of(slots_.begin(), slots_.end(), [&](const Slot* slot) { return draining_place(*slot, address); });
}

bool ConnectionTable::reclaim_closed(std::optional<std::uint32_t> address) {
    // One poll for all of them, without waiting: a status, not a transfer. It runs under the lock so that no
    // descriptor is closed, and its number reused, while it is looked at.
    std::vector<Slot*> candidates;
    std::vector<pollfd> watched;
    for (Slot* slot : slots_) {
        if (draining_place(*slot, address)) {
            candidates.push_back(slot);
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
            uncount(*candidates[i]);
            reclaimed = true;
        }
    }
    return reclaimed;
}

Clock::time_point ConnectionTable::next_laggard(Clock::time_point now) const {
    Clock::time_point soonest = Clock::time_point::max();
    for (const Slot* other : slots_) {
        if (other->standing == Standing::Counted && other->phase == Phase::Receiving) {
            const double wait = EVICTION_LAG_SECONDS - lag(*other, now);
            soonest = std::min(soonest, time_after(now, wait));
        }
    }
    return soonest;
}

bool ConnectionTable::claim(Slot& slot, Clock::time_point now) {
    if (total_ >= caps_.total && !reclaim_closed(std::nullopt)) {
        if (leaving_ >= LEAVING_HELD) {
            return false;
        }
        Slot* victim = nullptr;
        double worst = EVICTION_LAG_SECONDS;
        for (Slot* other : slots_) {
            if (other->standing != Standing::Counted || other->phase != Phase::Receiving) {
                continue;
            }
            const double behind = lag(*other, now);
            if (behind >= worst) {
                worst = behind;
                victim = other;
            }
        }
        if (victim == nullptr) {
            return false;
        }
        evict(*victim);
    }
    --probation_;
    count(slot, Standing::Counted);
    return true;
}

std::variant<ConnectionTable::Place, ConnectionTable::Refusal> ConnectionTable::admit_locked(
    std::unique_ptr<Slot>& slot) {
    const std::uint32_t address = slot->address;
    const auto full = [&] {
        const auto found = by_address_.find(address);
        return found != by_address_.end() && found->second >= caps_.per_address;
    };
    if (full() && (!reclaim_closed(address) || full())) {
        // The texts are made by the caller, once the lock is let go.
        return Refusal{.cap = Refusal::Cap::Address, .soon = draining(address), .reason = {}};
    }
    // While connections wait on probation, a place that comes free is theirs: a newcomer waits its turn with
    // them, or a crowd that reconnects at once would take every place as it comes free.
    if (total_ + probation_ < caps_.total || (probation_ == 0 && reclaim_closed(std::nullopt))) {
        count(*slot, Standing::Counted);
    } else {
        if (probation_ >= PROBATION_HELD) {
            // A newcomer with bytes to show takes the probation place of the one that has shown least so far.
            Slot* weakest = nullptr;
            double worst = -1.0e300;
            for (Slot* other : slots_) {
                if (other->standing != Standing::Probation || other->proved) {
                    continue;
                }
                const double behind = lag(*other, slot->accepted);
                if (behind > worst) {
                    worst = behind;
                    weakest = other;
                }
            }
            if (!slot->sent_early || weakest == nullptr || leaving_ >= LEAVING_HELD) {
                return Refusal{.cap = Refusal::Cap::Total, .soon = draining(std::nullopt), .reason = {}};
            }
            evict(*weakest);
        }
        count(*slot, Standing::Probation);
    }
    ++by_address_[address];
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
    int waiting = 0;
    slot->sent_early = ::ioctl(fd, FIONREAD, &waiting) == 0 && waiting > 0;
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
                         : all_taken(caps_.total);
    return refusal;
}

std::variant<ConnectionTable::Place, ConnectionTable::Refusal> ConnectionTable::admit(std::uint32_t address, int fd) {
    return admit_by(address, fd, Clock::time_point::min());
}

bool ConnectionTable::full() {
    const std::lock_guard guard(lock_);
    return total_ + probation_ >= caps_.total;
}

bool ConnectionTable::settle(Slot& slot) {
    std::unique_lock lock(lock_);
    if (slot.evicted.load(std::memory_order_relaxed)) {
        return false;
    }
    if (slot.standing != Standing::Probation) {
        return true;
    }
    const Clock::time_point now = Clock::now();
    // A place that has come free is taken, by a connection whose second has passed: if it sends nothing more, it
    // is the first to give way. Otherwise showing that it works, at the end of its probation, is keeping the floor
    // from the start, since a request that short would have arrived whole by now.
    if ((total_ < caps_.total || lag(slot, now) <= 0.0) && claim(slot, now)) {
        return true;
    }
    evict(slot);
    return false;
}

bool ConnectionTable::move_to(Slot& slot, Phase phase) {
    std::unique_lock lock(lock_);
    if (slot.evicted.load(std::memory_order_relaxed)) {
        return false;
    }
    if (slot.standing == Standing::Probation && phase == Phase::Working) {
        // A place, or one that comes within a second: a connection whose answer is written gives its place back,
        // or a silent one falls a second behind the floor. Those that came since the table was full all wait on
        // probation, so the silent ones that hold places only get older.
        const Clock::time_point last = Clock::now() + std::chrono::duration_cast<Clock::duration>(PROBATION) +
                                       PLACE_WAIT;
        slot.proved = true;
        while (!claim(slot, Clock::now())) {
            const Clock::time_point now = Clock::now();
            if (now >= last) {
                evict(slot);
                return false;
            }
            // A laggard already there that could not be taken waits for a connection to end.
            const Clock::time_point next = next_laggard(now);
            left_.wait_until(lock, next > now ? std::min(last, next) : last);
            if (slot.evicted.load(std::memory_order_relaxed)) {
                return false;  // while it waited, a newcomer took its probation place
            }
        }
    }
    slot.phase = phase;
    return true;
}

void ConnectionTable::leave(Slot& slot) noexcept {
    const std::lock_guard guard(lock_);
    uncount(slot);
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
