#pragma once
// Who computes next, and when. Two scarce things are shared by client address under contention: the workers, and
// the bytes that connections hold (each holds its request from its first byte until its calculation ends, then its
// answer until it is written).
//
// Workers: when requests wait, the next free one goes to the waiting request of the address with the fewest
// calculations running, first come first served within an address and between equals. A lone client still uses
// every worker; another address waits for one running calculation to end, not for the queue of a crowd, and is not
// refused as busy while the crowd holds more than its share of the workers: it waits on until a calculation ends,
// and every calculation ends within the calculation limit.
//
// Bytes: a calculation starts only while its address holds no more than its share (its budget, or an equal part
// of the budget in all where many addresses hold bytes, one part kept for an address more) and the server no more
// than the budget in all; otherwise it waits, under the same limit as a wait for a worker, while the bytes drain.
// An address that holds nothing else still computes, whatever the size of its answer, as does a server that holds
// nothing else: an answer's size is known only once it is computed. What is held beyond the budget is thus the
// answers of the calculations already under way, one each.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "server/fd.hpp"

namespace tarvolt::server {

struct HeldBudget {
    std::uint64_t per_address = UINT64_MAX;  // bytes
    std::uint64_t total = UINT64_MAX;        // bytes
};

// What one address may hold unless told otherwise: many times the largest request, and the answers of large
// studies (a dynamic study of tens of megabytes) several at once.
inline constexpr std::uint64_t DEFAULT_HELD_PER_ADDRESS = std::uint64_t{512} << 20;
// What all addresses may hold unless told otherwise: sixteen addresses at their budget, far more than a small
// crowd, and more than the requests that the default cap of connections lets in at once (5 GiB).
inline constexpr std::uint64_t DEFAULT_HELD = std::uint64_t{8} << 30;

// The budget in all for a machine with `memory` bytes (0: not known): the default, or half the memory where that
// is less, so that the workers and the system keep the other half.
[[nodiscard]] std::uint64_t held_within(std::uint64_t memory);

// The refusal of a calculation whose turn did not come in time, `running` calculations being under way.
[[nodiscard]] std::string busy_message(int running);

class CalculationGate : public std::enable_shared_from_this<CalculationGate> {
public:
    // `slots`: calculations at once (the workers); 0 or less for no bound.
    CalculationGate(int slots, HeldBudget budget);

    // The bytes one connection holds. Moved, never copied; gives everything back when it ends.
    class Holding {
    public:
        Holding(std::shared_ptr<CalculationGate> gate, std::uint32_t address) noexcept
            : gate_(std::move(gate)), address_(address) {}
        Holding(Holding&&) noexcept = default;
        Holding& operator=(Holding&&) = delete;
        Holding(const Holding&) = delete;
        ~Holding();

        // What the connection holds now: its request so far, then its answer.
        void hold(std::size_t bytes);
        [[nodiscard]] std::uint32_t address() const { return address_; }

    private:
        friend class CalculationGate;
        std::shared_ptr<CalculationGate> gate_;
        std::uint32_t address_;
        std::size_t bytes_ = 0;  // under the gate's lock
        bool busy_ = false;      // computing or answering; under the gate's lock
    };

    // A calculation under way; its end frees the slot for the next one.
    class Turn {
    public:
        Turn(std::shared_ptr<CalculationGate> gate, std::uint32_t address) noexcept
            : gate_(std::move(gate)), address_(address) {}
        Turn(Turn&&) noexcept = default;
        Turn& operator=(Turn&&) = delete;
        Turn(const Turn&) = delete;
        ~Turn();

    private:
        std::shared_ptr<CalculationGate> gate_;
        std::uint32_t address_;
    };

    [[nodiscard]] Holding holding(std::uint32_t address);

    // Waits for the holding's turn: a free slot given in the order above, and room in its share of the bytes. None
    // once `max_wait` seconds have passed, unless it waits only for a worker while another address holds more than
    // its share of them: then until a slot is free, `max_wait + max_calc` seconds at most.
    [[nodiscard]] std::optional<Turn> wait_turn(Holding& holding, double max_wait, double max_calc);

    // A slot lost for good (a worker whose replacement could not start).
    void lose_slot();

    // For observation: the calculations under way, and the requests waiting for their turn.
    [[nodiscard]] int running() const;
    [[nodiscard]] int waiting() const;

private:
    struct Address {
        std::uint64_t held = 0;  // bytes its connections hold
        int busy = 0;            // its connections computing or answering
        int running = 0;         // its calculations holding a slot
        int waiting = 0;         // its requests waiting for their turn
    };
    struct Waiter {
        Holding* holding;
        bool granted = false;
    };

    // All under lock_.
    [[nodiscard]] Address& at(std::uint32_t address) { return addresses_[address]; }
    void forget_if_idle(std::uint32_t address);
    // The bytes one address may hold before its next calculation waits, where `holders` addresses hold some.
    [[nodiscard]] std::uint64_t share(std::size_t holders) const;
    [[nodiscard]] std::size_t holders() const;
    [[nodiscard]] bool within_budget(std::uint32_t address, std::uint64_t share) const;
    [[nodiscard]] bool held_back_by_a_crowd(std::uint32_t address) const;
    void dispatch();
    void change_held(Holding& holding, std::size_t bytes);
    void end_turn(std::uint32_t address);
    void release(Holding& holding) noexcept;

    const HeldBudget budget_;

    mutable std::mutex lock_;  // guards everything below and the holdings' fields marked so
    std::condition_variable granted_;
    const bool bounded_;
    int slots_;
    int running_ = 0;
    std::uint64_t held_ = 0;
    int busy_ = 0;
    std::vector<Waiter*> waiters_;  // in order of arrival
    std::unordered_map<std::uint32_t, Address> addresses_;  // only addresses with something held, running or waiting
};

}  // namespace tarvolt::server
