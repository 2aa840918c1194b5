#pragma once
// Who may open a connection. The caps on the connections open at once count per client address first, so
// that one peer cannot take the server from the others, and then for the whole process, below what its
// descriptors allow.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "server/fd.hpp"

namespace tarvolt::server {

// Far above what a design office behind one address opens at once (a request or a ping per engineer), far
// below what would take the server from everyone else.
inline constexpr int DEFAULT_MAX_CONNECTIONS_PER_ADDRESS = 32;

// Open at once in the whole process unless told otherwise. Each connection holds its request, up to 20 MiB,
// while it is received and computed: 256 of them hold 5 GiB at most (a request takes three times its size
// for the moment it is decoded), which a host that also runs the workers can spare, where the descriptors
// alone would let a crowd of addresses take all its memory. One address still takes an eighth of them at most.
inline constexpr int DEFAULT_MAX_CONNECTIONS = 256;

// Refused connections that may be held at once for their answer: the TLS handshake it needs, and the drain
// that lets the client read it before the close. Beyond, a refusal is written without waiting and closed.
// They are few per address, as the connections are: a crowd from one address that is refused must not take
// from the others the threads that tell them why they are refused.
inline constexpr int REFUSALS_HELD = 64;
inline constexpr int REFUSALS_HELD_PER_ADDRESS = 4;

// Connections whose places went to others (closed to make room, or done but for their close) that may still be
// ending at once, and connections let in beyond the process's cap while they show whether they work (see
// ConnectionTable); beyond, a connection at the process's cap is refused as before.
inline constexpr int LEAVING_HELD = 64;
inline constexpr int PROBATION_HELD = 64;

// The descriptors the process needs beside those of its connections: the standard streams, the listener, the
// stop signal, the key file while it is read, what the TLS library opens, the refusals held, the connections
// leaving and on probation, and per worker its socket, the socket of its replacement and the pair of a spawn
// under way.
[[nodiscard]] int reserved_descriptors(int workers);

// The connections that `descriptors` (the process's limit) leave room for beside the reserve; at least one.
[[nodiscard]] int connections_within(std::uint64_t descriptors, int workers);

struct ConnectionCaps {
    int total = 1;  // open at once in the whole process
    int per_address = DEFAULT_MAX_CONNECTIONS_PER_ADDRESS;
};

// The short answer to a connection refused at a cap or closed to make room: "serveur saturé : <reason> ;
// réessayez dans un instant".
[[nodiscard]] std::string saturated_answer(std::string_view reason);

// How far behind the rate floor a request must be, in seconds of the floor, before its connection may be closed
// to make room for another; and how long a connection let in beyond the process's cap has to show that it works.
// A client that sends its request promptly has sent it within milliseconds.
inline constexpr double EVICTION_LAG_SECONDS = 1.0;

// How long a connection waits for a place that a connection whose answer is written is about to give back: its
// client may have read the answer, closed and connected again before the server has seen that close.
inline constexpr auto PLACE_WAIT = std::chrono::milliseconds(250);

// The pace an eviction measures a request against when the server keeps no floor: the default floor.
inline constexpr double EVICTION_RATE = 32.0 * 1024.0;  // bytes a second

// The connections open at once, in all and per client address, and what each is doing. Shared with the
// connection threads, which may outlive the server: each keeps its place through a Place, which gives it back
// when the connection ends. Made through make_shared only.
//
// At the process's cap a new connection does not simply bounce, nor does it push another out on arrival, when
// nothing yet tells a client that works from one that will stay silent: it is let in on probation, beyond the
// cap, for a second. Once its request has arrived, or at the end of that second if it keeps the rate floor, it
// takes a place that has come free meanwhile, or else the place of the connection that has sent least for its age
// (a silent one, or one that trickles its request below the floor, a second of the floor behind at least), which is
// closed and told why where its socket takes it. A newcomer that shows nothing in its second, or finds no such
// place, is refused as before. When the probation places are all taken, a newcomer whose first bytes are already
// there takes the one of the probation connection that has sent least; one with nothing to show is refused at once.
// A crowd of silent connections, whatever its addresses and however fast it reconnects, thus never takes a place
// from a client that sends its request promptly. A connection whose request has arrived, whether it waits, is
// computed or is answered, is never taken. At either cap, a connection whose answer is written and whose client
// has closed its side gives its place back at once: its client may already be connecting again, before its thread
// has seen that close.
//
// Invariant: total_, probation_ and leaving_ count the slots of each standing, and by_address_ the counted and
// probation slots of each address, with no zero; every slot of slots_ belongs to a live connection whose socket
// stays open until the slot is taken out.
class ConnectionTable : public std::enable_shared_from_this<ConnectionTable> {
public:
    enum class Phase { Receiving, Working, Draining };
    enum class Standing { Counted, Probation, Leaving };

    struct Slot {
        std::uint32_t address = 0;
        int fd = -1;
        Clock::time_point accepted;
        std::atomic<std::uint64_t> received{0};  // request bytes so far, written by the connection's thread
        std::atomic<bool> on_probation{false};   // set under the table's lock, read by the connection's thread
        std::atomic<bool> evicted{false};        // likewise
        // Written before `evicted` is set: the words that follow "serveur saturé : ", and whether the connection
        // was a newcomer on probation (refused) or had a place (closed for another).
        std::string eviction_reason;
        bool newcomer = false;
        bool sent_early = false;  // bytes were waiting on its socket when it was accepted
        // Under the table's lock:
        Phase phase = Phase::Receiving;
        Standing standing = Standing::Counted;
        bool proved = false;  // on probation, its request has arrived: it waits for a place
        std::size_t index = 0;  // in slots_
    };

    class Place {
    public:
        Place(std::shared_ptr<ConnectionTable> table, std::unique_ptr<Slot> slot) noexcept
            : table_(std::move(table)), slot_(std::move(slot)) {}
        Place(Place&&) noexcept = default;
        Place& operator=(Place&&) = delete;
        Place(const Place&) = delete;
        ~Place() {
            if (table_) {
                table_->leave(*slot_);
            }
        }

        void add_received(std::size_t bytes) noexcept { slot_->received += bytes; }
        [[nodiscard]] std::uint32_t address() const noexcept { return slot_->address; }
        [[nodiscard]] bool evicted() const noexcept { return slot_->evicted.load(std::memory_order_acquire); }
        [[nodiscard]] const std::string& eviction_reason() const noexcept { return slot_->eviction_reason; }
        [[nodiscard]] bool newcomer() const noexcept { return slot_->newcomer; }
        // The end of the connection's probation; none once it has a place.
        [[nodiscard]] std::optional<Clock::time_point> probation_until() const noexcept;
        // At the end of the probation: a place for a connection that keeps the floor, or its refusal. False when
        // it is refused (and so marked evicted).
        [[nodiscard]] bool settle() { return table_->settle(*slot_); }
        // The request has arrived: from now on the connection is never evicted. False when it was already, or
        // when it was on probation and found no place.
        [[nodiscard]] bool start_work() { return table_->move_to(*slot_, Phase::Working); }
        // The answer is written; what is left is the client's close. Before our side's end is sent.
        void start_drain() { static_cast<void>(table_->move_to(*slot_, Phase::Draining)); }

    private:
        std::shared_ptr<ConnectionTable> table_;
        std::unique_ptr<Slot> slot_;
    };

    ConnectionTable(ConnectionCaps caps, double floor_bytes_per_second);

    struct Refusal {
        enum class Cap { Address, Total } cap = Cap::Total;
        bool soon = false;   // a connection whose answer is written may give its place back in a moment
        std::string reason;  // the words that follow "serveur saturé : "
    };

    // A place for a connection from the IPv4 `address` (network order) on the socket `fd`, or why there is none.
    [[nodiscard]] std::variant<Place, Refusal> admit(std::uint32_t address, int fd);
    // The same, waiting until `deadline` at most while a refusal would come too soon: a client that has read its
    // answer, closed and connected again may be here before the server has seen that close.
    [[nodiscard]] std::variant<Place, Refusal> admit_by(std::uint32_t address, int fd, Clock::time_point deadline);

    [[nodiscard]] const ConnectionCaps& caps() const { return caps_; }
    // True while every place of the process is taken, or connections wait on probation for one.
    [[nodiscard]] bool full();

private:
    // All under lock_.
    [[nodiscard]] std::variant<Place, Refusal> admit_locked(std::unique_ptr<Slot>& slot);
    [[nodiscard]] double lag(const Slot& slot, Clock::time_point now) const;
    [[nodiscard]] bool draining(std::optional<std::uint32_t> address) const;
    // Gives back the places of draining connections (of `address` only, unless it is none) whose client has
    // closed its side. True when one was given back.
    bool reclaim_closed(std::optional<std::uint32_t> address);
    // A place for a connection on probation: a free one, or the one of the receiving connection that has sent
    // least for its age, when one is far enough behind the floor. False when there is none.
    [[nodiscard]] bool claim(Slot& slot, Clock::time_point now);
    // When the next receiving connection falls far enough behind the floor to give its place; never when none can.
    [[nodiscard]] Clock::time_point next_laggard(Clock::time_point now) const;
    // Counts the slot in its new standing.
    void count(Slot& slot, Standing standing);
    // The slot no longer counts; its descriptor stays open until its thread takes it out.
    void uncount(Slot& slot);
    // Closes the connection to make room, or refuses it after its probation.
    void evict(Slot& slot);
    [[nodiscard]] bool settle(Slot& slot);
    [[nodiscard]] bool move_to(Slot& slot, Phase phase);
    void leave(Slot& slot) noexcept;

    const ConnectionCaps caps_;
    const double eviction_rate_;  // bytes a second

    std::mutex lock_;  // guards everything below and the slots' fields marked so
    std::condition_variable left_;  // a slot was taken out
    std::vector<Slot*> slots_;
    int total_ = 0;
    int probation_ = 0;
    int leaving_ = 0;  // slots no longer counted whose connections have not ended yet
    std::unordered_map<std::uint32_t, int> by_address_;
};

// The connections held at once for their refusal, counted per address and in all.
class ConnectionCounts : public std::enable_shared_from_this<ConnectionCounts> {
public:
    class Place {
    public:
        Place(std::shared_ptr<ConnectionCounts> counts, std::uint32_t address) noexcept
            : counts_(std::move(counts)), address_(address) {}
        Place(Place&&) noexcept = default;
        Place& operator=(Place&&) = delete;
        Place(const Place&) = delete;
        ~Place() {
            if (counts_) {
                counts_->release(address_);
            }
        }

    private:
        std::shared_ptr<ConnectionCounts> counts_;
        std::uint32_t address_;
    };

    // A place, or none when either cap is reached.
    [[nodiscard]] std::optional<Place> take(std::uint32_t address, const ConnectionCaps& caps);

private:
    void release(std::uint32_t address) noexcept;

    std::mutex lock_;  // guards total_ and by_address_
    int total_ = 0;
    std::unordered_map<std::uint32_t, int> by_address_;
};

}  // namespace tarvolt::server
