// The order in which the gate gives out calculations, and the bytes it lets addresses hold, with clients that are
// threads of the test: no process, no socket.

#include "server/calculation_gate.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace tarvolt::server {
namespace {

using namespace std::chrono_literals;

// Waits (for the threads of the test) until `done` holds, ten seconds at most.
template <typename Condition>
bool eventually(Condition done) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// Clients of one gate, each a thread: it holds its request's bytes, waits for its turn, and once it is told so
// leaves an answer of some size in the place of its request and ends its calculation (its holding stays, as the
// connection that sends the answer holds it), then, told again, ends.
class Clients {
public:
    Clients(int slots, HeldBudget budget, double max_wait = 30.0)
        : gate_(std::make_shared<CalculationGate>(slots, budget)), max_wait_(max_wait) {}
    ~Clients() {
        for (auto& [name, client] : clients_) {
            tell(name, Step::Done);
        }
        for (auto& [name, client] : clients_) {
            client->thread.join();
        }
    }

    // A client whose request arrives now; it waits until the gate has counted it waiting or has let it in.
    void arrive(const std::string& name, std::uint32_t address, std::size_t request_bytes = 1) {
        const int waiting = gate_->waiting();
        const std::size_t let_in = outcomes();
        auto client = std::make_unique<Client>();
        Client& c = *client;
        clients_[name] = std::move(client);
        c.thread = std::thread([this, &c, name, address, request_bytes] {
            CalculationGate::Holding holding = gate_->holding(address);
            holding.hold(request_bytes);
            std::optional<CalculationGate::Turn> turn = gate_->wait_turn(holding, max_wait_, 30.0);
            record(name, turn.has_value());
            wait_for(c, Step::Answer);
            holding.hold(c.answer_bytes);
            turn.reset();
            c.answered = true;
            wait_for(c, Step::Done);
        });
        EXPECT_TRUE(eventually([&] { return gate_->waiting() > waiting || outcomes() > let_in; })) << name;
    }
    // The client's calculation ends, leaving an answer of `bytes` held until the client ends; once it has.
    void answer(const std::string& name, std::size_t bytes = 1) {
        Client& c = *clients_.at(name);
        c.answer_bytes = bytes;
        tell(name, Step::Answer);
        EXPECT_TRUE(eventually([&] { return c.answered.load(); })) << name;
    }
    // The client's answer is written: it gives back what it held.
    void end(const std::string& name) {
        tell(name, Step::Done);
        clients_.at(name)->thread.join();
        clients_.at(name)->thread = std::thread([] {});
    }
    // Waits until `count` clients have had their turn or been refused.
    bool settled(std::size_t count) { return eventually([&] { return outcomes() >= count; }); }

    // The clients let in so far, in the order they were, and those refused as busy.
    std::vector<std::string> let_in() const {
        const std::lock_guard guard(lock_);
        return let_in_;
    }
    std::vector<std::string> refused() const {
        const std::lock_guard guard(lock_);
        return refused_;
    }
    CalculationGate& gate() { return *gate_; }

private:
    enum class Step { Wait, Answer, Done };
    struct Client {
        std::thread thread;
        Step step = Step::Wait;
        std::size_t answer_bytes = 1;
        std::atomic<bool> answered = false;
    };

    void tell(const std::string& name, Step step) {
        {
            const std::lock_guard guard(lock_);
            Client& c = *clients_.at(name);
            if (c.step < step) c.step = step;
        }
        told_.notify_all();
    }
    void wait_for(Client& c, Step step) {
        std::unique_lock lock(lock_);
        told_.wait(lock, [&] { return c.step >= step; });
    }
    void record(const std::string& name, bool in) {
        const std::lock_guard guard(lock_);
        (in ? let_in_ : refused_).push_back(name);
    }
    std::size_t outcomes() const {
        const std::lock_guard guard(lock_);
        return let_in_.size() + refused_.size();
    }

    std::shared_ptr<CalculationGate> gate_;
    double max_wait_;
    mutable std::mutex lock_;
    std::condition_variable told_;
    std::map<std::string, std::unique_ptr<Client>> clients_;
    std::vector<std::string> let_in_;
    std::vector<std::string> refused_;
};

constexpr std::uint32_t A = 1;
constexpr std::uint32_t B = 2;
constexpr std::uint32_t C = 3;

// When requests wait, the next slot goes to the waiting request of the address with the fewest calculations
// running, the first to arrive among equals, whether of one address or of several.
TEST(CalculationGate, NextSlotGoesToTheAddressWithTheFewestCalculations) {
    struct Case {
        std::string name;
        int slots;
        std::vector<std::pair<std::string, std::uint32_t>> running;  // let in at once, in this order
        std::vector<std::pair<std::string, std::uint32_t>> waiting;  // then these, which wait, in this order
        std::vector<std::string> turns;  // those whose turns end one after the other, each ending in turn
        std::vector<std::string> order;  // the order in which the waiting ones are let in
    };
    for (const Case& c : {
             // A holds both slots: B, then C, come before A's own queue as soon as A holds more than they do.
             Case{"a crowd of one address and two others",
                  2,
                  {{"a1", A}, {"a2", A}},
                  {{"a3", A}, {"a4", A}, {"b1", B}, {"c1", C}, {"b2", B}},
                  {"a1", "a2", "b1", "a3", "c1"},
                  {"b1", "a3", "c1", "a4", "b2"}},
             Case{"first come first served between equals",
                  1,
                  {{"x", A}},
                  {{"b1", B}, {"c1", C}, {"b2", B}},
                  {"x", "b1", "c1"},
                  {"b1", "c1", "b2"}},
             Case{"first come first served within one address", 1, {{"a1", A}}, {{"a2", A}, {"a3", A}}, {"a1", "a2"},
                  {"a2", "a3"}},
         }) {
        SCOPED_TRACE(c.name);
        Clients clients(c.slots, HeldBudget{});
        for (const auto& [name, address] : c.running) {
            clients.arrive(name, address);
        }
        ASSERT_TRUE(clients.settled(c.running.size()));
        for (const auto& [name, address] : c.waiting) {
            clients.arrive(name, address);
        }
        EXPECT_EQ(clients.gate().waiting(), static_cast<int>(c.waiting.size()));
        std::size_t settled = c.running.size();
        for (const std::string& name : c.turns) {
            clients.answer(name);
            ASSERT_TRUE(clients.settled(++settled)) << name;
        }
        std::vector<std::string> order = clients.let_in();
        order.erase(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(c.running.size()));
        EXPECT_EQ(order, c.order);
    }
}

// A lone client has every slot, and with no bound on the slots every request is let in at once.
TEST(CalculationGate, LoneClientUsesEverySlot) {
    for (const int slots : {3, 0}) {
        SCOPED_TRACE(slots);
        Clients clients(slots, HeldBudget{});
        for (const std::string name : {"a1", "a2", "a3"}) {
            clients.arrive(name, A);
        }
        ASSERT_TRUE(clients.settled(3));
        EXPECT_EQ(clients.gate().running(), 3);
        EXPECT_EQ(clients.gate().waiting(), 0);
    }
}

// A request that waits only for a slot, while another address holds more than its share of the slots, is not
// refused past its waiting limit: it has the next slot. One of the crowd's address is refused as before.
TEST(CalculationGate, NoRefusalWhileAnotherAddressHoldsMoreThanItsShare) {
    Clients clients(1, HeldBudget{}, 0.2);
    clients.arrive("a1", A);
    ASSERT_TRUE(clients.settled(1));
    clients.arrive("b1", B);
    clients.arrive("a2", A);
    ASSERT_TRUE(clients.settled(2));  // a2, past its 0.2 s: A holds the one slot already
    EXPECT_EQ(clients.refused(), std::vector<std::string>{"a2"});
    // b1 arrived first: its limit has passed too, and it still waits.
    EXPECT_EQ(clients.gate().waiting(), 1);
    clients.answer("a1");
    ASSERT_TRUE(clients.settled(3));
    EXPECT_EQ(clients.let_in(), (std::vector<std::string>{"a1", "b1"}));
}

// Bytes: an address over its share starts nothing more until its bytes drain, and others are not held back by it;
// an address that holds nothing else has its calculation, whatever the size of its request or answer; a server
// over its budget in all starts nothing until its bytes drain, unless it holds nothing else.
TEST(CalculationGate, HeldBytesHoldBackTheAddressOverItsShare) {
    // A share of 100 bytes an address, 1,000 in all: with two addresses holding bytes, each may hold
    // min(100, 1000 / 3) = 100.
    const HeldBudget budget{.per_address = 100, .total = 1000};
    {
        SCOPED_TRACE("an answer larger than the share, then the same address waits");
        Clients clients(4, budget);
        clients.arrive("a1", A, 500);  // larger than the share, and A holds nothing else
        ASSERT_TRUE(clients.settled(1));
        clients.answer("a1", 150);  // its answer is held while it is written
        clients.arrive("a2", A, 10);
        clients.arrive("b1", B, 10);
        ASSERT_TRUE(clients.settled(2));
        EXPECT_EQ(clients.let_in(), (std::vector<std::string>{"a1", "b1"}));
        EXPECT_EQ(clients.gate().waiting(), 1);
        clients.end("a1");  // the answer is written: A holds only a2's request
        ASSERT_TRUE(clients.settled(3));
        EXPECT_EQ(clients.let_in(), (std::vector<std::string>{"a1", "b1", "a2"}));
    }
    {
        SCOPED_TRACE("the budget in all");
        Clients clients(4, HeldBudget{.per_address = 10'000, .total = 100});
        clients.arrive("a1", A, 10);
        ASSERT_TRUE(clients.settled(1));
        clients.answer("a1", 150);
        clients.arrive("b1", B, 10);
        EXPECT_EQ(clients.gate().waiting(), 1);
        clients.end("a1");
        ASSERT_TRUE(clients.settled(2));
        EXPECT_EQ(clients.let_in(), (std::vector<std::string>{"a1", "b1"}));
    }
}

}  // namespace
}  // namespace tarvolt::server
