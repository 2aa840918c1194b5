#include "der/feeder_topology.hpp"

#include <deque>

#include <fmt/format.h>

#include "core/errors.hpp"
#include "core/value.hpp"

namespace tarvolt::der {

namespace {

struct Ends {
    const std::string& frm;
    const std::string& to;
};

Ends endsOf(const Feeder& fd, BranchRef b) {
    switch (b.kind) {
    case BranchKind::Line: return {fd.lines[b.index].frm, fd.lines[b.index].to};
    case BranchKind::Transformer: return {fd.transformers[b.index].frm, fd.transformers[b.index].to};
    }
    return {fd.lines[b.index].frm, fd.lines[b.index].to};
}

}  // namespace

int Topology::idx(std::string_view name) const {
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t slot = std::hash<std::string_view>{}(name) & mask;; slot = (slot + 1) & mask) {
        const int node = slots_[slot];
        if (node == none) return none;
        if (names_[static_cast<std::size_t>(node)] == name) return node;
    }
}

Topology::Topology(const Feeder& fd) {
    names_.reserve(fd.buses.size());
    std::size_t capacity = 2;
    while (capacity < 2 * fd.buses.size()) capacity *= 2;
    slots_.assign(capacity, none);
    // Bus names are unique (the feeder's map replaces a bus stored again under its name).
    for (const Bus& bus : fd.buses) {
        const auto node = static_cast<int>(names_.size());
        names_.push_back(bus.name);
        std::size_t slot = std::hash<std::string_view>{}(bus.name) & (capacity - 1);
        while (slots_[slot] != none) slot = (slot + 1) & (capacity - 1);
        slots_[slot] = node;
    }
    const int s = idx(fd.source);
    if (s == none) throw core::LoadFlowError(fmt::format("noeud source {} inconnu", fd.source));

    std::vector<BranchRef> branches;
    branches.reserve(fd.lines.size() + fd.transformers.size());
    for (std::size_t k = 0; k < fd.lines.size(); ++k) branches.push_back({BranchKind::Line, k});
    for (std::size_t k = 0; k < fd.transformers.size(); ++k) branches.push_back({BranchKind::Transformer, k});

    const std::size_t n = names_.size();
    const std::size_t m = branches.size();

    // Adjacency in CSR form: each node's branch list in increasing branch order, a self-loop listed twice.
    std::vector<int> frmNode(m);
    std::vector<int> toNode(m);
    std::vector<int> start(n + 1, 0);
    for (std::size_t k = 0; k < m; ++k) {
        const Ends e = endsOf(fd, branches[k]);
        const int f = idx(e.frm);
        const int t = f == none ? none : idx(e.to);
        if (f == none || t == none) {
            throw core::LoadFlowError(
                fmt::format("branche {}-{} : noeud {} inconnu", e.frm, e.to, f == none ? e.frm : e.to));
        }
        frmNode[k] = f;
        toNode[k] = t;
        ++start[static_cast<std::size_t>(f) + 1];
        ++start[static_cast<std::size_t>(t) + 1];
    }
    // More branches than a tree holds always close a loop. Fewer close none by their count alone: some bus is
    // then not supplied, and the walk below names it rather than a loop that may not exist. The ends come first,
    // because a branch to an undeclared bus falsifies the count.
    if (m > n - 1) {
        throw core::LoadFlowError(fmt::format(
            "réseau non radial : {} branches pour {} noeuds (il en faut n - 1 ; ouvrir les boucles)", m, n));
    }
    for (std::size_t i = 0; i < n; ++i) start[i + 1] += start[i];
    std::vector<int> adjacency(2 * m);
    std::vector<int> fill(start.begin(), start.end() - 1);
    for (std::size_t k = 0; k < m; ++k) {
        adjacency[static_cast<std::size_t>(fill[static_cast<std::size_t>(frmNode[k])]++)] = static_cast<int>(k);
        adjacency[static_cast<std::size_t>(fill[static_cast<std::size_t>(toNode[k])]++)] = static_cast<int>(k);
    }

    parent_.assign(n, none);
    parentBranch_.assign(n, none);
    std::vector<char> visited(n, 0);
    order_.reserve(n);
    order_.push_back(s);
    visited[static_cast<std::size_t>(s)] = 1;
    // The order list doubles as the first-in first-out queue of the breadth-first walk.
    for (std::size_t head = 0; head < order_.size(); ++head) {
        const int i = order_[head];
        for (int a = start[static_cast<std::size_t>(i)]; a < start[static_cast<std::size_t>(i) + 1]; ++a) {
            const auto k = static_cast<std::size_t>(adjacency[static_cast<std::size_t>(a)]);
            const int j = frmNode[k] == i ? toNode[k] : frmNode[k];
            if (visited[static_cast<std::size_t>(j)]) continue;
            if (branches[k].kind == BranchKind::Transformer && frmNode[k] != i) {
                const Transformer& t = fd.transformers[branches[k].index];
                throw core::LoadFlowError(
                    fmt::format("transformateur {} alimenté par son secondaire", t.name.empty() ? t.frm : t.name));
            }
            visited[static_cast<std::size_t>(j)] = 1;
            parent_[static_cast<std::size_t>(j)] = i;
            parentBranch_[static_cast<std::size_t>(j)] = static_cast<int>(k);
            order_.push_back(j);
        }
    }

    if (order_.size() < n) {
        std::string list = "[";
        for (std::size_t i = 0; i < n; ++i) {
            if (visited[i]) continue;
            if (list.size() > 1) list += ", ";
            list += core::valueRepr(core::Value(names_[i]));
        }
        list += "]";
        throw core::LoadFlowError("noeuds non alimentés : " + list);
    }
    branches_ = std::move(branches);
    ends_.resize(m);
    for (std::size_t k = 0; k < m; ++k) ends_[k] = {frmNode[k], toNode[k]};
}

}  // namespace tarvolt::der
