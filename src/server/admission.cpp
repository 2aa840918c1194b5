#include "server/admission.hpp"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

namespace tarvolt::server {

int reserved_descriptors(int workers) { return 32 + REFUSALS_HELD + 3 * std::max(workers, 0); }

int connections_within(std::uint64_t descriptors, int workers) {
    const auto reserve = static_cast<std::uint64_t>(reserved_descriptors(workers));
    const std::uint64_t room = descriptors > reserve ? descriptors - reserve : 1;
    return static_cast<int>(std::min<std::uint64_t>(room, std::numeric_limits<int>::max()));
}

ConnectionCounts::Refusal ConnectionCounts::count_in(std::uint32_t address, const ConnectionCaps& caps) {
    const std::lock_guard guard(lock_);
    const auto found = by_address_.find(address);
    const int from_address = found == by_address_.end() ? 0 : found->second;
    if (from_address >= caps.per_address) {
        return Refusal::Address;
    }
    if (total_ >= caps.total) {
        return Refusal::Total;
    }
    ++by_address_[address];
    ++total_;
    return Refusal::None;
}

std::variant<ConnectionCounts::Place, std::string> ConnectionCounts::admit(std::uint32_t address,
                                                                           const ConnectionCaps& caps) {
    const Refusal refusal = count_in(address, caps);
    // The text is made once the lock is let go.
    const auto plural = [](int n) { return n > 1 ? "s" : ""; };
    switch (refusal) {
    case Refusal::Address:
        return fmt::format("déjà {} connexion{} de cette adresse", caps.per_address, plural(caps.per_address));
    case Refusal::Total:
        return fmt::format("déjà {} connexion{} ouverte{}", caps.total, plural(caps.total), plural(caps.total));
    case Refusal::None:
        break;
    }
    return Place(shared_from_this(), address);
}

std::optional<ConnectionCounts::Place> ConnectionCounts::take(std::uint32_t address, const ConnectionCaps& caps) {
    if (count_in(address, caps) != Refusal::None) {
        return std::nullopt;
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
