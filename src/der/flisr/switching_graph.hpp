#pragma once
// der/flisr/: fault location, isolation and service restoration on this switching graph, and the reliability
// study. Uses core, circuits and der with its sub-folders; third party Eigen.
//
// The switching graph of one radial medium-voltage feeder: named nodes, line sections and switching devices,
// loads with their customers, DERs and shunts. A switching configuration is never stored here: every query
// takes a ClosedSet, the set of switches closed in the configuration at hand.
//
// Nodes are interned once (name -> index); edges are flat arrays of end indices; the adjacency is one CSR
// array of ascending edge indices per node. Every distinct switch name gets a dense id in byte order of the
// name, so a closed set is a bitset over those ids and visiting it in id order is visiting names in ascending
// byte order.

#include <complex>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "der/feeder.hpp"

namespace tarvolt::der::flisr {

// The virtual node behind the substation breaker: the feeder's supply.
inline constexpr std::string_view SRC = "__poste__";
// Series impedance of a switch edge, ohm (purely resistive).
inline constexpr double Z_SWITCH = 0.0001;
// Switch kinds that trip on a fault.
[[nodiscard]] bool is_protective(std::string_view kind);

struct Switch {
    std::string name{};
    std::string kind = "switch";  // "breaker" and "recloser" are protective
    bool closed = true;           // normal state
    bool remote = false;          // operable by the automation
    bool fpi = false;             // fitted with a fault passage indicator
};

struct GEdge {
    std::string a{};
    std::string b{};
    std::complex<double> z{};          // ohm, whole section
    double ampacity = INF;             // A; infinite is no limit
    std::optional<Switch> switch_{};  // absent for a plain line section
    std::string name{};
    double rate = 0.0;  // permanent faults per year
};

struct GLoad {
    std::string node{};
    double p_kw = 0.0;  // three-phase total
    double q_kvar = 0.0;
    double customers = 1.0;
    std::string name{};
};

// Complex power (kW + j kvar at nominal voltage) of a constant-impedance shunt, by node, in insertion order.
using ShuntList = std::vector<std::pair<std::string, std::complex<double>>>;

class DistGrid;

// Names of closed switches as a bitset over the grid's switch ids.
class ClosedSet {
public:
    ClosedSet() = default;
    explicit ClosedSet(std::size_t n_ids) : words_((n_ids + 63) / 64, 0) {}
    [[nodiscard]] bool test(int id) const { return (words_[id >> 6] >> (id & 63)) & 1u; }
    void set(int id) { words_[id >> 6] |= std::uint64_t{1} << (id & 63); }
    void reset(int id) { words_[id >> 6] &= ~(std::uint64_t{1} << (id & 63)); }
    // Ids of the members, ascending (names in ascending byte order).
    [[nodiscard]] std::vector<int> ids() const;
    friend bool operator==(const ClosedSet&, const ClosedSet&) = default;
    [[nodiscard]] std::size_t hash() const;

private:
    std::vector<std::uint64_t> words_;
};

// A set of node indices with O(1) reset: an entry is a member when its stamp equals the current epoch. The
// members are also listed in the order they were added. Reused between queries, it allocates only to grow.
class NodeMarks {
public:
    void clear(std::size_t n_nodes);
    [[nodiscard]] bool has(int node) const { return stamp_[node] == epoch_; }
    // via: the edge through which the node was reached, -1 for a start.
    void add(int node, int via = -1) {
        stamp_[node] = epoch_;
        via_[node] = via;
        members_.push_back(node);
    }
    [[nodiscard]] int via(int node) const { return via_[node]; }
    [[nodiscard]] const std::vector<int>& members() const { return members_; }

private:
    std::vector<std::uint32_t> stamp_;
    std::vector<int> via_;
    std::uint32_t epoch_ = 0;
    std::vector<int> members_;
};

// One switch of the index: its name, the edge that carries it and its dense id.
struct SwitchEntry {
    std::string name{};
    int edge = 0;
    int id = 0;
};

// Invariant: the derived tables (index, zones, adjacency) describe `nodes`, `edges` and `loads` as they stood
// at construction or at the last call of zones(); a caller that changes those fields calls zones() again.
class DistGrid {
public:
    DistGrid(std::string source, double kv, std::vector<std::string> nodes, std::vector<GEdge> edges,
             std::vector<GLoad> loads = {}, std::vector<DER> ders = {}, ShuntList shunts = {},
             double v_source_pu = 1.0, double f = 50.0);

    std::string source;
    double kv;  // kV between phases
    std::vector<std::string> nodes;
    std::vector<GEdge> edges;
    std::vector<GLoad> loads;
    std::vector<DER> ders;
    ShuntList shunts;
    double v_source_pu;
    double f;  // Hz

    // Recomputes the node index, the zones with their totals and the adjacency (not the switch index).
    // KeyError with the quoted name for an edge end or load node that is not a node.
    void zones();

    // Node index of a name; KeyError with the quoted name when absent.
    [[nodiscard]] int node_index(std::string_view name) const;
    [[nodiscard]] std::optional<int> find_node(std::string_view name) const;
    [[nodiscard]] int src() const { return src_; }
    [[nodiscard]] int edge_a(int k) const { return ea_[k]; }
    [[nodiscard]] int edge_b(int k) const { return eb_[k]; }
    // Dense id of the switch on edge k, -1 for a plain section.
    [[nodiscard]] int edge_switch_id(int k) const { return switch_id_[k]; }
    [[nodiscard]] std::span<const int> adj(int node) const {
        return {adj_.data() + adj_start_[node], adj_.data() + adj_start_[node + 1]};
    }
    [[nodiscard]] std::size_t n_nodes() const { return nodes.size(); }
    [[nodiscard]] std::size_t n_switch_ids() const { return id_names_.size(); }
    // Name of a switch id, and the id of a name (nothing for a name no switch carries).
    [[nodiscard]] const std::string& switch_name(int id) const { return id_names_[id]; }
    [[nodiscard]] std::optional<int> switch_id(std::string_view name) const;
    // Switches in edge order (first occurrence fixes the place, the last edge wins).
    [[nodiscard]] const std::vector<SwitchEntry>& switches() const { return switches_; }
    // Edge kept for a switch id.
    [[nodiscard]] int switch_edge(int id) const { return id_edge_[id]; }
    [[nodiscard]] const Switch& switch_of(int id) const { return *edges[id_edge_[id]].switch_; }
    // The switch record carried by edge k itself (which may differ from the kept edge of a shared name).
    [[nodiscard]] const Switch& switch_of_edge(int k) const { return *edges[k].switch_; }

    [[nodiscard]] int zone(int node) const { return zone_[node]; }
    // Zone of a node name; KeyError with the quoted name when absent.
    [[nodiscard]] int zone(std::string_view name) const { return zone_[node_index(name)]; }
    [[nodiscard]] int n_zones() const { return n_zones_; }
    // Node indices of a zone in `nodes` order; KeyError for a zone outside 0 .. n_zones - 1.
    [[nodiscard]] const std::vector<int>& zone_nodes(int z) const;
    [[nodiscard]] const std::vector<double>& zone_customers() const { return zone_customers_; }
    [[nodiscard]] const std::vector<double>& zone_p() const { return zone_p_; }
    // "{N1, N2, N3, N4…}"; KeyError for a zone outside 0 .. n_zones - 1.
    [[nodiscard]] std::string zone_label(int z) const;
    // Rank of a node in ascending byte order of the names.
    [[nodiscard]] int name_rank(int node) const { return rank_[node]; }

    // Closed set of the names given; names that no switch carries are dropped.
    [[nodiscard]] ClosedSet closed_set(std::span<const std::string> names) const;
    [[nodiscard]] ClosedSet closed_set(std::initializer_list<std::string_view> names) const;
    // Names of a closed set in ascending byte order.
    [[nodiscard]] std::vector<std::string> closed_names(const ClosedSet& closed) const;

    [[nodiscard]] bool passable(int k, const ClosedSet& closed) const {
        return switch_id_[k] < 0 || closed.test(switch_id_[k]);
    }
    [[nodiscard]] int other_end(int k, int node) const { return ea_[k] == node ? eb_[k] : ea_[k]; }

    // Nodes joined to SRC (to start) through passable edges, the start included, into `out`.
    void energized(const ClosedSet& closed, NodeMarks& out) const;
    void reach(int start, const ClosedSet& closed, NodeMarks& out) const;
    [[nodiscard]] NodeMarks energized(const ClosedSet& closed) const;
    // KeyError with the quoted name for a start that is not a node.
    [[nodiscard]] NodeMarks reach(std::string_view start, const ClosedSet& closed) const;
    // Switches whose record is normally closed (the edge kept by the index decides).
    [[nodiscard]] ClosedSet normal_closed() const;
    // Edge indices from SRC to the node, source side first; empty for SRC or an unreachable or unknown node.
    [[nodiscard]] std::vector<int> path_to(std::string_view node, const ClosedSet& closed) const;
    // The same breadth-first search in a reused mark set.
    [[nodiscard]] std::vector<int> path_to(std::string_view node, const ClosedSet& closed, NodeMarks& work) const;

private:
    void flood(int start, const ClosedSet& closed, NodeMarks& out) const;

    struct Hash {
        using is_transparent = void;
        std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
    };
    std::unordered_map<std::string, int, Hash, std::equal_to<>> node_index_;
    int src_ = 0;
    std::vector<int> ea_, eb_, switch_id_;
    std::vector<int> adj_start_, adj_;
    std::vector<std::string> id_names_;
    std::unordered_map<std::string, int, Hash, std::equal_to<>> id_of_;
    std::vector<int> id_edge_;
    std::vector<SwitchEntry> switches_;
    std::vector<int> zone_;
    int n_zones_ = 0;
    std::vector<std::vector<int>> zone_nodes_;
    std::vector<double> zone_customers_, zone_p_;
    std::vector<int> rank_;
};

}  // namespace tarvolt::der::flisr
