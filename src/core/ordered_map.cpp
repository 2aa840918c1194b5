#include "core/ordered_map.hpp"

namespace tarvolt::core {

namespace {

// Nearly every dictionary of a network is an element's extra settings, empty or of a few entries, and the
// load flow asks each of them for its ratio settings many times: up to this size a scan of the entries
// answers without hashing the key, which costs more than the comparisons.
constexpr std::size_t scanLimit = 8;

}  // namespace

const Value* OrderedMap::findEntry(std::string_view key) const {
    if (entries_.size() <= scanLimit) {
        for (const Entry& entry : entries_) {
            if (entry.first == key) return &entry.second;
        }
        return nullptr;
    }
    const auto it = index_.find(key);
    return it == index_.end() ? nullptr : &entries_[it->second].second;
}

Value OrderedMap::get(std::string_view key, Value fallback) const {
    const Value* value = find(key);
    return value ? *value : std::move(fallback);
}

void OrderedMap::set(std::string_view key, Value value) {
    if (Value* existing = find(key)) {
        *existing = std::move(value);
        return;
    }
    index_.emplace(std::string(key), entries_.size());
    entries_.emplace_back(std::string(key), std::move(value));
}

bool OrderedMap::erase(std::string_view key) {
    const auto it = index_.find(key);
    if (it == index_.end()) return false;
    const std::size_t position = it->second;
    index_.erase(it);
    entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(position));
    for (auto& [name, slot] : index_) {
        if (slot > position) --slot;
    }
    return true;
}

void OrderedMap::clear() {
    entries_.clear();
    index_.clear();
}

}  // namespace tarvolt::core
