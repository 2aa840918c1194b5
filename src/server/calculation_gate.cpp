/*
 * Grants calculations their turn and keeps the counts of slots and held bytes that decide it, all
 * under one mutex. A connection reports its bytes through its Holding, then blocks in wait_turn
 * until dispatch marks its waiter granted; the Turn it gets back gives up the slot when destroyed.
 * The thread that frees something runs dispatch, which does the counting for the sleeping waiters,
 * so a woken thread only has to read its flag. The busy mark given with a turn stays on the
 * Holding until that ends, beyond the Turn.
 */
#include "server/calculation_gate.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace tarvolt::server {

// With 6 GiB of memory the budget is 3 GiB; from 16 GiB up it stays at the 8 GiB default.
std::uint64_t held_within(std::uint64_t memory) {
    return memory == 0 ? DEFAULT_HELD : std::min(DEFAULT_HELD, memory / 2);
}

std::string busy_message(int running) {
    return fmt::format("serveur occupé ({} calculs en cours) : réessayez dans un instant", running);
}

// bounded_ is fixed here from the initial count, so a gate that later loses its last slot grants
// nothing rather than becoming unbounded.
CalculationGate::CalculationGate(int slots, HeldBudget budget)
    : budget_(budget), bounded_(slots > 0), slots_(std::max(slots, 0)) {}

CalculationGate::Holding::~Holding() {
    // A moved-from Holding has a null gate_, so its bytes are given back once only.
    if (gate_) {
        gate_->release(*this);
    }
}

void CalculationGate::Holding::hold(std::size_t bytes) {
    if (gate_) {
        const std::lock_guard guard(gate_->lock_);
        gate_->change_held(*this, bytes);
    }
}

CalculationGate::Turn::~Turn() {
    if (gate_) {
        gate_->end_turn(address_);
    }
}

CalculationGate::Holding CalculationGate::holding(std::uint32_t address) {
    // shared_from_this needs a gate already owned by a shared_ptr; otherwise it throws
    // std::bad_weak_ptr.
    return Holding(shared_from_this(), address);
}

int CalculationGate::running() const {
    const std::lock_guard guard(lock_);
    return running_;
}

int CalculationGate::waiting() const {
    const std::lock_guard guard(lock_);
    return static_cast<int>(waiters_.size());
}

void CalculationGate::lose_slot() {
    const std::lock_guard guard(lock_);
    if (bounded_ && slots_ > 0) {
        --slots_;
    }
}

void CalculationGate::forget_if_idle(std::uint32_t address) {
    const auto found = addresses_.find(address);
    if (found != addresses_.end() && found->second.held == 0 && found->second.busy == 0 &&
        found->second.running == 0 && found->second.waiting == 0) {
        addresses_.erase(found);
    }
}

std::size_t CalculationGate::holders() const {
    return static_cast<std::size_t>(
        std::count_if(addresses_.begin(), addresses_.end(), [](const auto& entry) { return entry.second.held > 0; }));
}

// With 512 MiB per address and 8 GiB in all, the address cap decides up to 15 holders (8 GiB / 16
// = 512 MiB); with 31 holders the share falls to 256 MiB.
std::uint64_t CalculationGate::share(std::size_t holders) const {
    // One part more than the addresses that hold bytes: an address that comes next still finds room.
    return std::min(budget_.per_address, budget_.total / (holders + 1));
}

bool CalculationGate::within_budget(std::uint32_t address, std::uint64_t share) const {
    const auto found = addresses_.find(address);
    const Address none;
    const Address& own = found == addresses_.end() ? none : found->second;
    // With nothing busy the byte test is skipped, at each level separately: otherwise an address
    // holding one oversized request would wait for a drain that never comes.
    return (own.busy == 0 || own.held <= share) && (busy_ == 0 || held_ <= budget_.total);
}

bool CalculationGate::held_back_by_a_crowd(std::uint32_t address) const {
    if (!bounded_ || running_ < slots_) {
        return false;  // a slot is free: what holds the request back is its bytes
    }
    const auto active = static_cast<long long>(std::count_if(addresses_.begin(), addresses_.end(), [](const auto& e) {
        return e.second.running > 0 || e.second.waiting > 0;
    }));
    // Multiplying avoids rounding the share: with 4 slots and 3 active addresses, one running
    // calculation is below it (3 < 4) and two are above (6 > 4).
    const auto above_share = [&](const Address& a) { return a.running * active > slots_; };
    const auto found = addresses_.find(address);
    const int own = found == addresses_.end() ? 0 : found->second.running;
    return own * active < slots_ &&
           std::any_of(addresses_.begin(), addresses_.end(), [&](const auto& e) { return above_share(e.second); });
}

void CalculationGate::dispatch() {
    bool granted = false;
    while (!bounded_ || running_ < slots_) {
        const std::uint64_t room = share(holders());
        Waiter* best = nullptr;
        int fewest = 0;
        // In order of arrival: the first of the addresses with the fewest calculations running wins.
        for (Waiter* waiter : waiters_) {
            if (waiter->granted || !within_budget(waiter->holding->address_, room)) {
                continue;
            }
            const int running = at(waiter->holding->address_).running;
            if (best == nullptr || running < fewest) {
                best = waiter;
                fewest = running;
            }
        }
        if (best == nullptr) {
            break;
        }
        // The waiter's counts move from waiting to running here, before its thread wakes, so the
        // next pass already sees the slot taken and the address busier.
        best->granted = true;
        Address& own = at(best->holding->address_);
        --own.waiting;
        ++own.running;
        ++running_;
        if (!best->holding->busy_) {
            best->holding->busy_ = true;
            ++own.busy;
            ++busy_;
        }
        granted = true;
    }
    if (granted) {
        // All waiters sleep on one condition variable, so waking a single one could miss the one
        // granted.
        granted_.notify_all();
    }
}

void CalculationGate::change_held(Holding& holding, std::size_t bytes) {
    Address& own = at(holding.address_);
    own.held = own.held - holding.bytes_ + bytes;
    held_ = held_ - holding.bytes_ + bytes;
    const bool less = bytes < holding.bytes_;
    holding.bytes_ = bytes;
    // Only a decrease can make room for a waiter. The new size is stored first because dispatch
    // reads the totals.
    if (less) {
        dispatch();
    }
}

void CalculationGate::end_turn(std::uint32_t address) {
    const std::lock_guard guard(lock_);
    --running_;
    --at(address).running;
    forget_if_idle(address);
    dispatch();
    // Waiters held back by a crowd look again at the crowd's share.
    granted_.notify_all();
}

void CalculationGate::release(Holding& holding) noexcept {
    const std::lock_guard guard(lock_);
    if (holding.bytes_ == 0 && !holding.busy_) {
        return;  // nothing of it is counted, and its address may have none of its entry left
    }
    change_held(holding, 0);
    if (holding.busy_) {
        holding.busy_ = false;
        --at(holding.address_).busy;
        --busy_;
        // A second dispatch is needed because the one in change_held still saw this holding as
        // busy. If its address has another request waiting with 600 MiB against a share of 512
        // MiB, that request passes only now that busy is 0.
        dispatch();
    }
    forget_if_idle(holding.address_);
}

std::optional<CalculationGate::Turn> CalculationGate::wait_turn(Holding& holding, double max_wait, double max_calc) {
    const Clock::time_point start = Clock::now();
    const Clock::time_point deadline = time_after(start, max_wait);
    const Clock::time_point last = time_after(deadline, max_calc);
    const std::uint32_t address = holding.address_;
    Waiter me{.holding = &holding};
    std::unique_lock lock(lock_);
    ++at(address).waiting;
    waiters_.push_back(&me);
    // Run before any wait, so a free slot is granted at once even when max_wait is 0.
    dispatch();
    while (!me.granted) {
        const Clock::time_point now = Clock::now();
        // With max_wait 5 and max_calc 60, the first limit falls at 5 s and the extended one at 65
        // s. The conditions for the extension are checked again at each wake-up, and it ends as
        // soon as one fails.
        if (now < deadline) {
            granted_.wait_until(lock, deadline);
        } else if (now < last && held_back_by_a_crowd(address) && within_budget(address, share(holders()))) {
            granted_.wait_until(lock, last);
        } else {
            break;
        }
    }
    // The list points to a local of this call, so the entry must go before either return, while
    // the lock is held.
    waiters_.erase(std::find(waiters_.begin(), waiters_.end(), &me));
    if (!me.granted) {
        --at(address).waiting;
        forget_if_idle(address);
        return std::nullopt;
    }
    return Turn(shared_from_this(), address);
}

}  // namespace tarvolt::server
