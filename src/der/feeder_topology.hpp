#pragma once
// The radial structure of a feeder that the sweep walks: a node index per bus (the order in which the buses
// were added), one branch list (all lines, then all transformers), the breadth-first order from the source and,
// for every node, its parent and feeding branch. Construction refuses any feeder that is not one tree fed from
// its source bus, with a LoadFlowError.

#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "der/feeder.hpp"

namespace tarvolt::der {

enum class BranchKind { Line, Transformer };

// A branch of the feeder: its kind and its position in the feeder's lines or transformers.
struct BranchRef {
    BranchKind kind = BranchKind::Line;
    std::size_t index = 0;
};

// Invariant: a tree over every bus, rooted at the source; fixed after construction.
class Topology {
public:
    static constexpr int none = -1;  // parent and parent_branch of the source

    explicit Topology(const Feeder& fd);

    [[nodiscard]] const std::vector<std::string>& names() const { return names_; }
    // Node index of a bus name, or none.
    [[nodiscard]] int idx(std::string_view name) const;
    [[nodiscard]] const std::vector<int>& order() const { return order_; }
    [[nodiscard]] const std::vector<int>& parent_branch() const { return parentBranch_; }
    [[nodiscard]] const std::vector<int>& parent() const { return parent_; }
    [[nodiscard]] const std::vector<BranchRef>& branches() const { return branches_; }
    // Node indices of the frm and to buses of every branch, in branch order.
    [[nodiscard]] const std::vector<std::array<int, 2>>& ends() const { return ends_; }
    [[nodiscard]] int source() const { return order_.front(); }

private:
    std::vector<std::string> names_;
    // Open-addressing index of names_: node index per slot, none when empty; a power of two at least twice the
    // node count. One allocation for the whole index, where a node-based map would make one per bus.
    std::vector<int> slots_;
    std::vector<int> order_;
    std::vector<int> parentBranch_;  // node -> branch index feeding it
    std::vector<int> parent_;        // node -> upstream node
    std::vector<BranchRef> branches_;
    std::vector<std::array<int, 2>> ends_;
};

}  // namespace tarvolt::der
