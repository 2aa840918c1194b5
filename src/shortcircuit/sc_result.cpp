#include "shortcircuit/sc_result.hpp"

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <stdexcept>

#include <fmt/format.h>

#include "network/dipole.hpp"

namespace tarvolt::shortcircuit {
namespace {

bool idBefore(const PortPotentials::value_type& entry, std::int64_t id) { return entry.first < id; }

}  // namespace

namespace {

// Sorts pairs by Id (their first), keeping the given order among pairs of one Id. The pairs come in element order,
// which is a few ascending runs of Ids where a request numbers its elements kind by kind (one run where it numbers
// them in order): the runs are merged two by two until one is left, which costs a pass per halving of their count
// instead of a full sort.
template <class Pair>
void mergeRuns(std::vector<Pair>& pairs) {
    const auto byId = [](const Pair& a, const Pair& b) { return a.first < b.first; };
    std::vector<std::size_t> runStarts{0};
    for (std::size_t k = 1; k < pairs.size(); ++k) {
        if (byId(pairs[k], pairs[k - 1])) runStarts.push_back(k);
    }
    while (runStarts.size() > 1) {
        std::vector<std::size_t> merged;
        for (std::size_t r = 0; r < runStarts.size(); r += 2) {
            merged.push_back(runStarts[r]);
            if (r + 1 == runStarts.size()) break;
            const std::size_t end = r + 2 < runStarts.size() ? runStarts[r + 2] : pairs.size();
            const auto at = [&pairs](std::size_t k) { return pairs.begin() + static_cast<std::ptrdiff_t>(k); };
            std::inplace_merge(at(runStarts[r]), at(runStarts[r + 1]), at(end), byId);
        }
        runStarts = std::move(merged);
    }
    // Of the pairs of one Id, now side by side in their given order, the last one counts.
    auto kept = pairs.begin();
    for (auto it = pairs.begin(); it != pairs.end(); ++it) {
        if (kept != pairs.begin() && std::prev(kept)->first == it->first) {
            std::prev(kept)->second = it->second;
        } else {
            *kept++ = *it;
        }
    }
    pairs.erase(kept, pairs.end());
}

}  // namespace

PortPotentials::PortPotentials(std::vector<value_type> entries) : entries_(std::move(entries)) {
    mergeRuns(entries_);
}

PortOrder::PortOrder(std::span<const std::int64_t> ids) {
    kept_.reserve(ids.size());
    for (std::size_t k = 0; k < ids.size(); ++k) kept_.emplace_back(ids[k], k);
    mergeRuns(kept_);
}

PortPotentials PortOrder::arrange(std::span<const std::complex<double>> potentials) const {
    std::vector<PortPotentials::value_type> entries;
    entries.reserve(kept_.size());
    for (const auto& [id, position] : kept_) entries.emplace_back(id, potentials[position]);
    return {PortPotentials::Sorted{}, std::move(entries)};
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

std::complex<double> prefault_potential(const ScResult& sc, std::int64_t portId) {
    if (sc.prefault.empty()) return {sc.E, 0.0};
    const auto it = sc.prefault.find(portId);
    return it == sc.prefault.end() ? std::complex<double>(sc.E, 0.0) : it->second;
}

std::complex<double>& PortPotentials::operator[](std::int64_t id) {
    const auto it = std::lower_bound(entries_.begin(), entries_.end(), id, idBefore);
    if (it != entries_.end() && it->first == id) return it->second;
    return entries_.insert(it, {id, std::complex<double>{}})->second;
}

void ElementRecords::append(std::int64_t id, const ElementRecord& record) {
    (void)index_.try_emplace(id, ids_.size());
    ids_.push_back(id);
    records_.push_back(record);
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

const ElementRecord* ElementRecords::find(const network::Dipole& d) const {
    const std::size_t position = network::toSize(d.index());
    if (position < ids_.size() && ids_[position] == d.Id()) return &records_[position];
    return find(d.Id());
}

void ElementRecords::reserve(std::size_t count) {
    ids_.reserve(count);
    records_.reserve(count);
    index_.reserve(count);
}

}  // namespace tarvolt::shortcircuit
