#pragma once
// An insertion-ordered dictionary from text to Value: the element's extra settings and result tags.
// The answer prints entries in the order they were first written; writing a key again keeps its place.

#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/value.hpp"

namespace tarvolt::core {

class OrderedMap {
public:
    using Entry = std::pair<std::string, Value>;

    [[nodiscard]] bool contains(std::string_view key) const { return find(key) != nullptr; }
    // The stored value, or nullptr when the key is absent. Inline for the empty dictionary, which most
    // elements' extra settings are and which the load flow asks for its ratio settings many times.
    [[nodiscard]] const Value* find(std::string_view key) const { return entries_.empty() ? nullptr : findEntry(key); }
    [[nodiscard]] Value* find(std::string_view key) {
        return entries_.empty() ? nullptr : const_cast<Value*>(findEntry(key));
    }
    // The stored value, or fallback when the key is absent.
    [[nodiscard]] Value get(std::string_view key, Value fallback = {}) const;

    // Inserts at the end, or replaces the value in place when the key exists.
    void set(std::string_view key, Value value);
    // Removes the key; later entries keep their relative order. Returns whether it was present.
    bool erase(std::string_view key);
    void clear();

    [[nodiscard]] std::size_t size() const { return entries_.size(); }
    [[nodiscard]] bool empty() const { return entries_.empty(); }
    [[nodiscard]] auto begin() const { return entries_.begin(); }
    [[nodiscard]] auto end() const { return entries_.end(); }

    friend bool operator==(const OrderedMap& a, const OrderedMap& b) { return a.entries_ == b.entries_; }

private:
    [[nodiscard]] const Value* findEntry(std::string_view key) const;

    struct Hash {
        using is_transparent = void;
        std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
    };
    std::vector<Entry> entries_;
    std::unordered_map<std::string, std::size_t, Hash, std::equal_to<>> index_;  // key -> position in entries_
};

}  // namespace tarvolt::core
