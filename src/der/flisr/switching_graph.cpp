/*
 * Builds the lookup tables of a switching graph and answers connectivity queries on them for
 * whichever closed set the caller passes. The constructor puts a supply breaker in place when none
 * touches the supply node, numbers the distinct switch names, then calls zones(), which derives
 * node indices, zones, adjacency and name ranks. The searches walk that adjacency and cross a
 * switch edge only when its id is in the closed set. Their results go into NodeMarks, whose member
 * list serves both as result and as queue.
 */
#include "der/flisr/switching_graph.hpp"

#include <algorithm>
#include <numeric>

#include "core/errors.hpp"
#include "core/value.hpp"

namespace tarvolt::der::flisr {

namespace {

// Shared by node names, switch names and out-of-range zone numbers, the latter passed as text, so
// that all failed lookups raise the same KeyError.
[[noreturn]] void missing(std::string_view name) { throw core::KeyError(core::valueRepr(core::Value(name))); }

constexpr std::string_view BREAKER_NAME = "disjoncteur du poste";

}  // namespace

bool is_protective(std::string_view kind) { return kind == "breaker" || kind == "recloser"; }

std::vector<int> ClosedSet::ids() const {
    std::vector<int> out;
    for (std::size_t w = 0; w < words_.size(); ++w) {
        // Works on a copy of the word, taking the lowest set bit and then clearing it, so the cost
        // follows the number of members. If word 1 holds binary 101, the ids are 64 and 66.
        std::uint64_t bits = words_[w];
        while (bits != 0) {
            const int bit = __builtin_ctzll(bits);
            out.push_back(static_cast<int>(w * 64) + bit);
            bits &= bits - 1;
        }
    }
    return out;
}

// Equal sets hash alike because they hold the same words. Equality also compares the number of
// words, so sets are comparable only when sized for the same grid.
std::size_t ClosedSet::hash() const {
    std::size_t h = 0x9e3779b97f4a7c15ull;
    // A multiplication carries information only towards higher bits; the shifted term brings the
    // high bits back down.
    for (const std::uint64_t w : words_) h = (h ^ w) * 0x100000001b3ull + (h >> 29);
    return h;
}

// Must run before has() or add(), since it sizes the arrays. Raising the epoch drops all members
// without touching the stamps; via_ is not reset, so via() is meaningful only for current members.
void NodeMarks::clear(std::size_t n_nodes) {
    if (stamp_.size() < n_nodes) {
        stamp_.resize(n_nodes, 0);
        via_.resize(n_nodes, -1);
    }
    if (++epoch_ == 0) {  // the stamps wrapped: old stamps could read as members again
        std::fill(stamp_.begin(), stamp_.end(), 0);
        epoch_ = 1;
    }
    members_.clear();
}

// The order matters: the breaker is inserted first because it shifts edge indices, the switch ids
// are assigned next, and zones() comes last because it looks those ids up.
DistGrid::DistGrid(std::string source_, double kv_, std::vector<std::string> nodes_, std::vector<GEdge> edges_,
                   std::vector<GLoad> loads_, std::vector<DER> ders_, ShuntList shunts_, double v_source_pu_,
                   double f_)
    : source(std::move(source_)), kv(kv_), nodes(std::move(nodes_)), edges(std::move(edges_)),
      loads(std::move(loads_)), ders(std::move(ders_)), shunts(std::move(shunts_)), v_source_pu(v_source_pu_),
      f(f_) {
    const bool has_breaker = std::any_of(edges.begin(), edges.end(), [](const GEdge& e) {
        return e.switch_ && is_protective(e.switch_->kind) && (e.a == SRC || e.b == SRC);
    });
    // SRC moves to index 0 and any copy already listed is dropped. The feeder's source node must
    // be in the node list, otherwise zones() throws when it resolves the breaker's far end.
    if (!has_breaker) {
        std::vector<std::string> with_src;
        with_src.reserve(nodes.size() + 1);
        with_src.emplace_back(SRC);
        for (std::string& n : nodes)
            if (n != SRC) with_src.push_back(std::move(n));
        nodes = std::move(with_src);
        // The breaker is normally closed, so normal_closed() includes it. Its infinite ampacity
        // sets no current limit, and its zero rate adds no permanent faults.
        GEdge breaker{.a = std::string(SRC), .b = source, .z = Z_SWITCH, .ampacity = INF,
                      .switch_ = Switch{.name = std::string(BREAKER_NAME), .kind = "breaker", .closed = true,
                                        .remote = true, .fpi = true},
                      .name = std::string(BREAKER_NAME), .rate = 0.0};
        edges.insert(edges.begin(), std::move(breaker));
    }
    // Dense ids in byte order of the distinct names; the index keeps the place of the first occurrence and the
    // edge of the last.
    for (const GEdge& e : edges)
        if (e.switch_) id_names_.push_back(e.switch_->name);
    std::sort(id_names_.begin(), id_names_.end());
    id_names_.erase(std::unique(id_names_.begin(), id_names_.end()), id_names_.end());
    for (std::size_t i = 0; i < id_names_.size(); ++i) id_of_.emplace(id_names_[i], static_cast<int>(i));
    id_edge_.assign(id_names_.size(), -1);
    std::vector<int> place(id_names_.size(), -1);
    for (std::size_t k = 0; k < edges.size(); ++k) {
        if (!edges[k].switch_) continue;
        const int id = id_of_.find(edges[k].switch_->name)->second;
        // With one name on edges 2 and 5, the entry is created at edge 2 and keeps that place in
        // switches_, while its edge becomes 5, as does id_edge_.
        if (place[id] < 0) {
            place[id] = static_cast<int>(switches_.size());
            switches_.push_back({edges[k].switch_->name, static_cast<int>(k), id});
        }
        switches_[place[id]].edge = static_cast<int>(k);
        id_edge_[id] = static_cast<int>(k);
    }
    zones();
}

void DistGrid::zones() {
    const int n = static_cast<int>(nodes.size());
    node_index_.clear();
    node_index_.reserve(nodes.size());
    // emplace leaves an existing key alone, so a repeated node name resolves to its first index.
    for (int i = 0; i < n; ++i) node_index_.emplace(nodes[i], i);
    src_ = -1;
    if (const auto s = find_node(SRC)) src_ = *s;

    const std::size_t m = edges.size();
    ea_.resize(m);
    eb_.resize(m);
    switch_id_.resize(m);
    for (std::size_t k = 0; k < m; ++k) {
        ea_[k] = node_index(edges[k].a);
        eb_[k] = node_index(edges[k].b);
        switch_id_[k] = -1;
        if (edges[k].switch_) {
            // The switch index is built only in the constructor, so a switch name introduced later
            // makes this throw. Changing the closed state of an existing switch needs no new
            // index.
            const auto id = switch_id(edges[k].switch_->name);
            if (!id) missing(edges[k].switch_->name);
            switch_id_[k] = *id;
        }
    }

    // Union-find over the nodes. The root search shortens the chain as it climbs by pointing each
    // visited node at its grandparent.
    std::vector<int> parent(n);
    std::iota(parent.begin(), parent.end(), 0);
    const auto root = [&parent](int k) {
        while (parent[k] != k) {
            parent[k] = parent[parent[k]];
            k = parent[k];
        }
        return k;
    };
    for (std::size_t k = 0; k < m; ++k) {
        // Every switch edge separates zones, even a closed one, so zones do not depend on the
        // switching configuration.
        if (switch_id_[k] >= 0) continue;
        const int rb = root(eb_[k]);
        parent[root(ea_[k])] = rb;
    }
    std::vector<int> number(n, -1);
    zone_.assign(n, 0);
    n_zones_ = 0;
    // Zones are numbered by their first node in list order. When the constructor inserted the
    // breaker, SRC is node 0 and its zone is therefore 0.
    for (int i = 0; i < n; ++i) {
        const int r = root(i);
        if (number[r] < 0) number[r] = n_zones_++;
        zone_[i] = number[r];
    }
    zone_nodes_.assign(n_zones_, {});
    for (int i = 0; i < n; ++i) zone_nodes_[zone_[i]].push_back(i);
    zone_customers_.assign(n_zones_, 0.0);
    zone_p_.assign(n_zones_, 0.0);
    for (const GLoad& l : loads) {
        const int z = zone_[node_index(l.node)];
        zone_customers_[z] += l.customers;
        zone_p_[z] += l.p_kw;
    }

    // Counts are stored one slot ahead so that the running sum turns them into start offsets.
    // Degrees 1, 2, 1 give 0, 1, 3, 4, the last being the total number of entries.
    adj_start_.assign(n + 1, 0);
    for (std::size_t k = 0; k < m; ++k) {
        ++adj_start_[ea_[k] + 1];
        ++adj_start_[eb_[k] + 1];
    }
    for (int i = 0; i < n; ++i) adj_start_[i + 1] += adj_start_[i];
    adj_.assign(2 * m, 0);
    // Write cursors, one per node, copied so the offsets survive. Filling in edge order keeps each
    // node's list ascending, which fixes the order in which searches discover nodes.
    std::vector<int> fill(adj_start_.begin(), adj_start_.end() - 1);
    for (std::size_t k = 0; k < m; ++k) {
        adj_[fill[ea_[k]]++] = static_cast<int>(k);
        adj_[fill[eb_[k]]++] = static_cast<int>(k);
    }

    std::vector<int> by_name(n);
    std::iota(by_name.begin(), by_name.end(), 0);
    std::sort(by_name.begin(), by_name.end(), [this](int x, int y) { return nodes[x] < nodes[y]; });
    rank_.assign(n, 0);
    // Inverts the sorted order: nodes C, A, B sort as indices 1, 2, 0 and get ranks 2, 0, 1.
    for (int r = 0; r < n; ++r) rank_[by_name[r]] = r;
}

int DistGrid::node_index(std::string_view name) const {
    const auto it = node_index_.find(name);
    if (it == node_index_.end()) missing(name);
    return it->second;
}

std::optional<int> DistGrid::find_node(std::string_view name) const {
    const auto it = node_index_.find(name);
    if (it == node_index_.end()) return std::nullopt;
    return it->second;
}

std::optional<int> DistGrid::switch_id(std::string_view name) const {
    const auto it = id_of_.find(name);
    if (it == id_of_.end()) return std::nullopt;
    return it->second;
}

const std::vector<int>& DistGrid::zone_nodes(int z) const {
    if (z < 0 || z >= n_zones_) missing(std::to_string(z));
    return zone_nodes_[z];
}

std::string DistGrid::zone_label(int z) const {
    const std::vector<int>& members = zone_nodes(z);
    std::string text;
    int shown = 0;
    for (const int i : members) {
        const std::string& name = nodes[i];
        // Names starting with a tilde and the supply node stay out of the label and do not count
        // towards the four shown.
        if (name.starts_with('~') || name == SRC) continue;
        // Reached only when a fifth visible name exists, so a zone of exactly four gets no
        // ellipsis.
        if (shown == 4) {
            text += "\u2026";
            break;
        }
        if (shown > 0) text += ", ";
        text += name;
        ++shown;
    }
    // With no visible node, up to three named line sections identify the zone. Testing one end is
    // enough, because both ends of a plain section share a zone. Without any, the label is "{}".
    if (text.empty()) {
        int named = 0;
        for (std::size_t k = 0; k < edges.size() && named < 3; ++k) {
            if (switch_id_[k] >= 0 || zone_[ea_[k]] != z || edges[k].name.empty()) continue;
            if (named > 0) text += ", ";
            text += edges[k].name;
            ++named;
        }
    }
    return "{" + text + "}";
}

ClosedSet DistGrid::closed_set(std::span<const std::string> names) const {
    ClosedSet out(n_switch_ids());
    for (const std::string& name : names)
        if (const auto id = switch_id(name)) out.set(*id);
    return out;
}

ClosedSet DistGrid::closed_set(std::initializer_list<std::string_view> names) const {
    ClosedSet out(n_switch_ids());
    for (const std::string_view name : names)
        if (const auto id = switch_id(name)) out.set(*id);
    return out;
}

std::vector<std::string> DistGrid::closed_names(const ClosedSet& closed) const {
    std::vector<std::string> out;
    for (const int id : closed.ids()) out.push_back(id_names_[id]);
    return out;
}

// Breadth-first search that discards the previous contents of out. Marking a node when it is
// discovered keeps it from being queued twice, so loops in the closed configuration still
// terminate.
void DistGrid::flood(int start, const ClosedSet& closed, NodeMarks& out) const {
    out.clear(nodes.size());
    out.add(start);
    // The member list doubles as the work list: each member is expanded once, in the order it was added.
    for (std::size_t next = 0; next < out.members().size(); ++next) {
        const int i = out.members()[next];
        for (const int k : adj(i)) {
            if (!passable(k, closed)) continue;
            const int j = other_end(k, i);
            if (!out.has(j)) out.add(j, k);
        }
    }
}

void DistGrid::energized(const ClosedSet& closed, NodeMarks& out) const { flood(src_, closed, out); }

void DistGrid::reach(int start, const ClosedSet& closed, NodeMarks& out) const { flood(start, closed, out); }

NodeMarks DistGrid::energized(const ClosedSet& closed) const {
    NodeMarks out;
    energized(closed, out);
    return out;
}

NodeMarks DistGrid::reach(std::string_view start, const ClosedSet& closed) const {
    NodeMarks out;
    reach(node_index(start), closed, out);
    return out;
}

ClosedSet DistGrid::normal_closed() const {
    ClosedSet out(n_switch_ids());
    for (const SwitchEntry& s : switches_)
        if (edges[s.edge].switch_->closed) out.set(s.id);
    return out;
}

std::vector<int> DistGrid::path_to(std::string_view node, const ClosedSet& closed) const {
    NodeMarks work;
    return path_to(node, closed, work);
}

std::vector<int> DistGrid::path_to(std::string_view node, const ClosedSet& closed, NodeMarks& work) const {
    const auto target = find_node(node);
    // Returns before work is cleared, so work then still holds its earlier contents.
    if (!target || *target == src_) return {};
    work.clear(nodes.size());
    work.add(src_);
    // The member list is the queue: a node keeps the edge through which it was discovered first.
    for (std::size_t head = 0; head < work.members().size(); ++head) {
        const int i = work.members()[head];
        // Stopping here leaves work holding only part of the energised nodes; use energized() for
        // the full set.
        if (i == *target) break;
        for (const int k : adj(i)) {
            if (!passable(k, closed)) continue;
            const int j = other_end(k, i);
            if (!work.has(j)) work.add(j, k);
        }
    }
    if (!work.has(*target)) return {};
    std::vector<int> path;
    // Walks back from the target along the discovery edges until SRC, whose via is -1, then
    // reverses. Edges collected as 7, 4, 0 are returned as 0, 4, 7. Breadth-first order makes this
    // a path with the fewest edges.
    for (int i = *target; work.via(i) >= 0; i = other_end(work.via(i), i)) path.push_back(work.via(i));
    std::reverse(path.begin(), path.end());
    return path;
}

}  // namespace tarvolt::der::flisr
