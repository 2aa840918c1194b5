#include "shortcircuit/sc_result.hpp"

namespace tarvolt::shortcircuit {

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
