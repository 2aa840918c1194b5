#pragma once
// Who may open a connection. The caps on the connections open at once count per client address first, so
// that one peer cannot take the server from the others, and then for the whole process, below what its
// descriptors allow.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>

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

// The descriptors the process needs beside those of its connections: the standard streams, the listener, the
// stop signal, the key file while it is read, what the TLS library opens, the refusals held, and per worker
// its socket, the socket of its replacement and the pair of a spawn under way.
[[nodiscard]] int reserved_descriptors(int workers);

// The connections that `descriptors` (the process's limit) leave room for beside the reserve; at least one.
[[nodiscard]] int connections_within(std::uint64_t descriptors, int workers);

struct ConnectionCaps {
    int total = 1;  // open at once in the whole process
    int per_address = DEFAULT_MAX_CONNECTIONS_PER_ADDRESS;
};

// The connections open at once, in all and per client address. Invariant: total_ is the sum of by_address_,
// which holds no zero count. Shared with the connection threads, which may outlive the server: each keeps
// its place through a Place, which gives it back when the thread ends. Made through make_shared only.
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

    // A place for a connection from the IPv4 `address` (network order), or why there is none: the words that
    // follow "serveur saturé : " in the refusal.
    [[nodiscard]] std::variant<Place, std::string> admit(std::uint32_t address, const ConnectionCaps& caps);
    // A place, or none, where why does not matter.
    [[nodiscard]] std::optional<Place> take(std::uint32_t address, const ConnectionCaps& caps);

private:
    enum class Refusal { None, Address, Total };
    [[nodiscard]] Refusal count_in(std::uint32_t address, const ConnectionCaps& caps);
    void release(std::uint32_t address) noexcept;

    std::mutex lock_;  // guards total_ and by_address_
    int total_ = 0;
    std::unordered_map<std::uint32_t, int> by_address_;
};

}  // namespace tarvolt::server
