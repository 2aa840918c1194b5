#pragma once
// The request text as an element tree, and the typed values of its tags.
//
// A request is a sequence of XML elements with no single document element (header tags, then the
// <dipoles> section), so it is read as the content of a synthetic root element. Only tag names and the
// character data that comes before an element's first child are kept: no part of the protocol reads
// attributes or the data that follows a child element.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/value.hpp"

namespace tarvolt::protocol {

enum class XmlIndex : std::int32_t {};

// Invariant: node 0 is the synthetic root; every other node is listed among its parent's children in
// document order. Names and texts live in one pool so that a 20 MB request costs no allocation per node.
class XmlTree {
public:
    class ChildRange;

    [[nodiscard]] static XmlIndex root() { return XmlIndex{0}; }
    [[nodiscard]] std::string_view tag(XmlIndex element) const {
        const Node& node = nodes_[static_cast<std::size_t>(element)];
        return std::string_view(pool_).substr(node.tagBegin, node.tagSize);
    }
    // The character data before the first child element; none when the element has none at all.
    [[nodiscard]] std::optional<std::string_view> text(XmlIndex element) const {
        const Node& node = nodes_[static_cast<std::size_t>(element)];
        if (!node.hasText) return std::nullopt;
        return std::string_view(pool_).substr(node.textBegin, node.textSize);
    }
    // The first direct child with that tag.
    [[nodiscard]] std::optional<XmlIndex> child(XmlIndex parent, std::string_view tag) const;
    [[nodiscard]] ChildRange children(XmlIndex parent) const;
    [[nodiscard]] std::size_t size() const { return nodes_.size(); }

private:
    static constexpr std::int32_t noNode = -1;
    struct Node {
        std::uint32_t tagBegin = 0;
        std::uint32_t tagSize = 0;
        std::uint32_t textBegin = 0;
        std::uint32_t textSize = 0;
        bool hasText = false;
        std::int32_t firstChild = noNode;
        std::int32_t nextSibling = noNode;
    };
    std::vector<Node> nodes_;
    std::string pool_;

    friend XmlTree parse(std::string_view text);
};

class XmlTree::ChildRange {
public:
    class Iterator {
    public:
        using value_type = XmlIndex;
        using difference_type = std::ptrdiff_t;
        Iterator() = default;
        Iterator(const XmlTree* tree, std::int32_t node) : tree_(tree), node_(node) {}
        XmlIndex operator*() const { return XmlIndex{node_}; }
        Iterator& operator++() {
            node_ = tree_->nodes_[static_cast<std::size_t>(node_)].nextSibling;
            return *this;
        }
        Iterator operator++(int) {
            Iterator before = *this;
            ++*this;
            return before;
        }
        friend bool operator==(const Iterator& a, const Iterator& b) { return a.node_ == b.node_; }

    private:
        const XmlTree* tree_ = nullptr;  // a view, never an owner: the range lives inside the tree's lifetime
        std::int32_t node_ = noNode;
    };
    ChildRange(const XmlTree& tree, std::int32_t first) : tree_(&tree), first_(first) {}
    [[nodiscard]] Iterator begin() const { return {tree_, first_}; }
    [[nodiscard]] Iterator end() const { return {tree_, noNode}; }

private:
    const XmlTree* tree_;
    std::int32_t first_;
};

// Parses the request text. Refuses, as a ValueError, what a conforming XML parser refuses: mismatched
// tags, an undefined entity or stray "&", a second XML declaration, a document type declaration, a
// character that XML forbids; and an XML declaration at the start that never ends.
[[nodiscard]] XmlTree parse(std::string_view text);

// The converted value of the first direct child of the root with that tag, or fallback when it is
// missing, has no text or only white space.
[[nodiscard]] core::Value headerValue(const XmlTree& tree, std::string_view tag, core::Value fallback = {});

// The typed value of a tag's text: names and types stay texts; Id, ownerId, sign and numNode are integers
// truncated toward zero; "[...]" is a list (of integers for IdPorts and IdConnectedPorts, of reals
// otherwise); true/false in any case are booleans; a real number is a real; anything else stays text.
// Throws ValueError for a value that cannot be read, OverflowError for an infinite integer.
[[nodiscard]] core::Value convert(std::string_view tag, std::optional<std::string_view> text);

// The neutral port's identifier from the `neutral-port-Id` header, none when it is missing or blank.
[[nodiscard]] std::optional<std::int64_t> extractNetworkNeutralPortId(const XmlTree& tree);
[[nodiscard]] std::optional<std::int64_t> extractNetworkNeutralPortId(std::string_view text);

}  // namespace tarvolt::protocol
