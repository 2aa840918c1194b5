#include "shortcircuit/sc_result.hpp"

#include <algorithm>
#include <stdexcept>

#include <fmt/format.h>

namespace tarvolt::shortcircuit {
namespace {

bool idBefore(const PortPotentials::value_type& entry, std::int64_t id) { return entry.first < id; }

}  // namespace

PortPotentials::PortPotentials(std::vector<value_type> entries) : entries_(std::move(entries)) {
    // A stable sort keeps the pairs of one Id in their given order, so that the last one is kept. A request
    // that numbers its ports element by element gives them in order already, which then need no sort.
    const auto byId = [](const value_type& a, const value_type& b) { return a.first < b.first; };
    if (!std::is_sorted(entries_.begin(), entries_.end(), byId)) {
        std::stable_sort(entries_.begin(), entries_.end(), byId);
    }
    auto kept = entries_.begin();
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
        if (kept != entries_.begin() && std::prev(kept)->first == it->first) {
            std::prev(kept)->second = it->second;
        } else {
            *kept++ = *it;
        }
    }
    entries_.erase(kept, entries_.end());
}

PortPotentials::const_iterator PortPotentials::find(std::int64_t id) const {
    const auto it = std::lower_bound(entries_.begin(), entries_.end(), id, idBefore);
    return it != entries_.end() && it->first == id ? it : entries_.end();
}

const std::complex<double>& PortPotentials::at(std::int64_t id) const {
    const auto it = find(id);
    if (it == entries_.end()) throw std::out_of_range(fmt::format("port {} sans potentiel", id));
    return it->second;
}

std::complex<double>& PortPotentials::operator[](std::int64_t id) {
    const auto it = std::lower_bound(entries_.begin(), entries_.end(), id, idBefore);
    if (it != entries_.end() && it->first == id) return it->second;
    return entries_.insert(it, {id, std::complex<double>{}})->second;
}

void ElementRecords::set(std::int64_t id, const ElementRecord& record) {
    const auto [it, inserted] = index_.try_emplace(id, ids_.size());
    if (inserted) {
        ids_.push_back(id);
        records_.push_back(record);
    } else {
        records_[it->second] = record;
    }
}

const ElementRecord* ElementRecords::find(std::int64_t id) const {
    const auto it = index_.find(id);
    return it == index_.end() ? nullptr : &records_[it->second];
}

void ElementRecords::reserve(std::size_t count) {
    ids_.reserve(count);
    records_.reserve(count);
    index_.reserve(count);
}

}  // namespace tarvolt::shortcircuit
