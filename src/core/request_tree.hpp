#pragma once
// The request as an element tree, and the reading of a tag's text into a value when the tag gives no type.
//
// A request is a sequence of XML elements with no single document element (header tags, then the
// <dipoles> section), so it is read as the content of a synthetic root element. Each element keeps its tag
// name, its attributes (name and value as the parser gives them, in document order) and the character data
// that comes before its first child element; the data that follows a child element is not kept.
//
// The tree is filled by the request parser through XmlTree::Builder; everything else only reads it.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/large_block.hpp"
#include "core/number_text.hpp"
#include "core/short_copy.hpp"
#include "core/value.hpp"

namespace tarvolt::core {

enum class XmlIndex : std::int32_t {};

struct XmlAttribute {
    std::string_view name;
    std::string_view value;
};

// Invariant: node 0 is the synthetic root; every other node is listed among its parent's children in
// document order, and the nodes themselves are stored in document order; a node's attributes are one
// contiguous run of the attribute list, whose runs are in node order. Names, texts and
// attribute values live in one pool so that a 20 MB request costs no allocation per node.
class XmlTree {
public:
    class ChildRange;
    class Builder;
    static constexpr std::int32_t noNode = -1;

    [[nodiscard]] static XmlIndex root() { return XmlIndex{0}; }
    [[nodiscard]] std::string_view tag(XmlIndex element) const {
        const Node& node = nodes_[static_cast<std::size_t>(element)];
        return pool_.view(node.tagBegin, node.tagSize & sizeBits);
    }
    // The character data before the first child element; none when the element has none at all.
    [[nodiscard]] std::optional<std::string_view> text(XmlIndex element) const {
        const Node& node = nodes_[static_cast<std::size_t>(element)];
        if (node.textSizeAndOne == 0) return std::nullopt;
        return pool_.view(node.tagBegin + (node.tagSize & sizeBits), node.textSizeAndOne - 1);
    }
    // The first direct child with that tag.
    [[nodiscard]] std::optional<XmlIndex> child(XmlIndex parent, std::string_view tag) const;
    [[nodiscard]] ChildRange children(XmlIndex parent) const;
    [[nodiscard]] std::size_t size() const { return nodes_.size(); }

    [[nodiscard]] std::size_t attributeCount(XmlIndex element) const;
    // The k-th attribute of the element in document order, k below attributeCount.
    [[nodiscard]] XmlAttribute attribute(XmlIndex element, std::size_t k) const;
    // The value of the first attribute of that name; none when the element has none.
    [[nodiscard]] std::optional<std::string_view> attribute(XmlIndex element, std::string_view name) const;

private:
    // Sixteen bytes: a request has one node per tag, and a one-shot process pays for every page it touches.
    // Nodes are stored in document order, so a node's first child, when it has one, is the next node; its
    // text follows its tag in the pool; its attributes, which requests seldom have, are kept apart.
    static constexpr std::uint32_t sizeBits = 0x7FFFFFFFU;
    static constexpr std::uint32_t hasChildren = 0x80000000U;
    struct Node {
        std::uint32_t tagBegin = 0;
        std::uint32_t tagSize = 0;        // with hasChildren in its top bit
        std::uint32_t textSizeAndOne = 0;  // 0 when the node has no text
        std::int32_t nextSibling = noNode;
    };
    struct Attribute {
        std::int32_t node = 0;
        std::uint32_t nameBegin = 0;
        std::uint32_t nameSize = 0;
        std::uint32_t valueBegin = 0;
        std::uint32_t valueSize = 0;
    };
    // The run of the element's attributes, in node order as they were added.
    [[nodiscard]] std::pair<std::size_t, std::size_t> attributeRun(XmlIndex element) const;
    // Records in one large block, filled up to a size kept apart from the capacity: reserving leaves the rest
    // uninitialised, and a Builder::Tail writes in place up to the capacity and counts afterwards, which a
    // vector would not let it do. T is copied as bytes.
    template <class T>
    class Buffer {
        static_assert(std::is_trivially_copyable_v<T>);

    public:
        Buffer() = default;
        Buffer(const Buffer& other) { *this = other; }
        Buffer& operator=(const Buffer& other);
        Buffer(Buffer&& other) noexcept { *this = std::move(other); }
        Buffer& operator=(Buffer&& other) noexcept {
            data_ = std::move(other.data_);
            size_ = std::exchange(other.size_, 0);
            capacity_ = std::exchange(other.capacity_, 0);
            return *this;
        }
        ~Buffer() = default;

        [[nodiscard]] std::size_t size() const { return size_; }
        void reserve(std::size_t capacity) {
            if (capacity > capacity_) grow(capacity - size_);
        }
        [[nodiscard]] T* data() { return data_.get(); }
        [[nodiscard]] std::size_t capacity() const { return capacity_; }
        void setSize(std::size_t size) { size_ = size; }
        // Shortens the block to the records it holds, in place where the allocator can.
        void shrinkToFit();

    protected:
        void grow(std::size_t more);

        std::unique_ptr<T[], LargeFree> data_;
        std::size_t size_ = 0;
        std::size_t capacity_ = 0;
    };
    // The bytes of names, texts and attribute values, one after the other: a piece goes in by copyShort,
    // without a library call.
    class Pool : public Buffer<char> {
    public:
        [[nodiscard]] std::string_view view(std::uint32_t begin, std::uint32_t count) const {
            return {data_.get() + begin, count};
        }
        void append(std::string_view piece) {
            if (piece.size() > capacity_ - size_) grow(piece.size());
            copyShort(data_.get() + size_, piece.data(), piece.size());
            size_ += piece.size();
        }
        // As append, for a piece of a text that can be read on for 16 bytes from the piece's start: a piece
        // of up to 16 bytes, as nearly all of a request are, is moved as one block when the pool has room.
        void append(std::string_view piece, const char* textEnd) {
            constexpr std::size_t block = 16;
            if (piece.size() <= block && capacity_ - size_ >= block &&
                textEnd - piece.data() >= static_cast<std::ptrdiff_t>(block)) {
                std::memcpy(data_.get() + size_, piece.data(), block);
                size_ += piece.size();
            } else {
                append(piece);
            }
        }
        // As append for a tag and then its text, both pieces of a text that can be read on for 16 bytes from
        // the text's start: a short tag and text, as nearly all of a request are, take one room check.
        void append(std::string_view tag, std::string_view text, const char* textEnd) {
            constexpr std::size_t block = 16;
            if (tag.size() <= block && text.size() <= block && capacity_ - size_ >= 2 * block &&
                textEnd - text.data() >= static_cast<std::ptrdiff_t>(block)) {
                // The tag lies before its text, so its block can be read too.
                std::memcpy(data_.get() + size_, tag.data(), block);
                std::memcpy(data_.get() + size_ + tag.size(), text.data(), block);
                size_ += tag.size() + text.size();
            } else {
                append(tag, textEnd);
                append(text, textEnd);
            }
        }
        // Appends a copy of bytes already in the pool.
        void appendOwn(std::uint32_t begin, std::size_t count) {
            if (count > capacity_ - size_) grow(count);
            if (count > 0) std::memcpy(data_.get() + size_, data_.get() + begin, count);
            size_ += count;
        }
    };
    class NodeList : public Buffer<Node> {
    public:
        [[nodiscard]] Node& operator[](std::size_t k) { return data_.get()[k]; }
        [[nodiscard]] const Node& operator[](std::size_t k) const { return data_.get()[k]; }
        [[nodiscard]] Node& back() { return data_.get()[size_ - 1]; }
        void push_back(const Node& node) {
            if (size_ == capacity_) grow(1);
            data_.get()[size_++] = node;
        }
    };

    NodeList nodes_;
    Pool pool_;
    std::vector<Attribute> attributes_;
};

// The parser's hands on a tree under construction. Nodes are added in document order (each node before its
// children, a node's children before its next sibling); link() puts a node after its previous sibling, or
// first under its parent, which must then be the node just before it; appendText() extends the node's text
// with the next piece; addAttribute() must be called for one node's attributes one after the other.
class XmlTree::Builder {
public:
    class Tail;
    static void reserve(XmlTree& tree, std::size_t poolBytes, std::size_t nodes);
    // Gives back the room reserved beyond what the tree holds, for a reader that reserved for the most nodes
    // and bytes its text could hold: the tree lives on beside the network built from it, and the touched part
    // of a large reserve is resident in whole huge pages (on the 2,869-bus case, 4 MB for 2.7 MB of nodes).
    static void fitToContent(XmlTree& tree);
    // Inline: the reader calls these once or twice per tag of a request.
    static std::int32_t addNode(XmlTree& tree, std::string_view tag) {
        const std::int32_t index = newNode(tree, tag.size());
        tree.pool_.append(tag);
        return index;
    }
    // As addNode and appendText, for pieces of a text that ends at textEnd, which may be read beyond them.
    [[gnu::always_inline]] static std::int32_t addNode(XmlTree& tree, std::string_view tag, const char* textEnd) {
        const std::int32_t index = newNode(tree, tag.size());
        tree.pool_.append(tag, textEnd);
        return index;
    }
    // A node and its whole text at once, for a reader that has both in hand, the tag before the text in it.
    [[gnu::always_inline]] static std::int32_t addNode(XmlTree& tree, std::string_view tag, std::string_view text,
                                                       const char* textEnd) {
        const std::int32_t index = newNode(tree, tag.size());
        tree.pool_.append(tag, text, textEnd);
        tree.nodes_.back().textSizeAndOne = offset(text.size() + 1);
        return index;
    }
    [[gnu::always_inline]] static void link(XmlTree& tree, std::int32_t parent, std::int32_t previousSibling,
                                            std::int32_t node) {
        if (previousSibling == noNode) {
            if (node != parent + 1) outOfOrder();
            tree.nodes_[static_cast<std::size_t>(parent)].tagSize |= hasChildren;
        } else {
            tree.nodes_[static_cast<std::size_t>(previousSibling)].nextSibling = node;
        }
    }
    static void appendText(XmlTree& tree, std::int32_t index, std::string_view piece) {
        Node& node = textEnd(tree, index);
        const std::size_t textSize = node.textSizeAndOne == 0 ? 0 : node.textSizeAndOne - 1;
        tree.pool_.append(piece);
        node.textSizeAndOne = offset(textSize + piece.size() + 1);
    }
    static void appendText(XmlTree& tree, std::int32_t index, std::string_view piece, const char* textEnd) {
        Node& node = Builder::textEnd(tree, index);
        const std::size_t textSize = node.textSizeAndOne == 0 ? 0 : node.textSizeAndOne - 1;
        tree.pool_.append(piece, textEnd);
        node.textSizeAndOne = offset(textSize + piece.size() + 1);
    }
    static void addAttribute(XmlTree& tree, std::int32_t node, std::string_view name, std::string_view value);
    // The tag of a node under construction.
    [[nodiscard]] static std::string_view tag(const XmlTree& tree, std::int32_t node) {
        return tree.tag(XmlIndex{node});
    }

private:
    // The parser refuses texts whose pool could pass 32-bit offsets; a larger tree is our own mistake.
    static std::uint32_t offset(std::size_t size) {
        if (size > std::numeric_limits<std::uint32_t>::max()) tooLarge();
        return static_cast<std::uint32_t>(size);
    }
    static std::uint32_t nameSize(std::size_t size) {
        if (size > sizeBits) tooLarge();
        return static_cast<std::uint32_t>(size);
    }
    [[gnu::always_inline]] static std::int32_t newNode(XmlTree& tree, std::size_t tagSize) {
        Node node;
        node.tagBegin = offset(tree.pool_.size());
        node.tagSize = nameSize(tagSize);
        tree.nodes_.push_back(node);
        return static_cast<std::int32_t>(tree.nodes_.size() - 1);
    }
    // The node, with its tag and text at the end of the pool, where its text goes on: a node whose tag and
    // text are no longer there (something else was added since) has them moved there.
    static Node& textEnd(XmlTree& tree, std::int32_t index) {
        Node& node = tree.nodes_[static_cast<std::size_t>(index)];
        const std::size_t textSize = node.textSizeAndOne == 0 ? 0 : node.textSizeAndOne - 1;
        if (std::size_t{node.tagBegin} + (node.tagSize & sizeBits) + textSize != tree.pool_.size()) {
            moveToPoolEnd(tree, node);
        }
        return node;
    }
    static void moveToPoolEnd(XmlTree& tree, Node& node);
    [[noreturn]] static void tooLarge();
    [[noreturn]] static void outOfOrder();
};

// The end of a tree under construction, held in the locals of a one-pass reader that adds nearly every node
// through it: the tree's own sizes would be reread after every piece stored into the pool, whose byte stores
// may alias them. Only a short tag and text that can be read on past their ends, in room the tail has counted
// in the reserve, are written here directly; anything else goes through the Builder calls. The tree counts
// what was written when the tail ends; until then nothing else may add to the tree.
class XmlTree::Builder::Tail {
public:
    explicit Tail(XmlTree& tree) : tree_(tree) { resume(); }
    Tail(const Tail&) = delete;
    Tail& operator=(const Tail&) = delete;
    ~Tail() { pause(); }

    // As Builder::addNode(tree, tag, textEnd).
    [[gnu::always_inline]] std::int32_t addNode(std::string_view tag, const char* textEnd) {
        if (tag.size() <= block && fastAdds_ != 0 && textEnd - tag.data() >= static_cast<std::ptrdiff_t>(block)) {
            std::memcpy(pool_ + poolSize_, tag.data(), block);
            return put(tag.size(), 0, 0);
        }
        pause();
        const std::int32_t index = addNodeApart(tree_, tag, {}, false, textEnd);
        resume();
        return index;
    }
    // As Builder::addNode(tree, tag, text, textEnd).
    [[gnu::always_inline]] std::int32_t addNode(std::string_view tag, std::string_view text, const char* textEnd) {
        if (tag.size() <= block && text.size() <= block && fastAdds_ != 0 &&
            textEnd - text.data() >= static_cast<std::ptrdiff_t>(block)) {
            // The tag lies before its text, so its block can be read too.
            std::memcpy(pool_ + poolSize_, tag.data(), block);
            std::memcpy(pool_ + poolSize_ + tag.size(), text.data(), block);
            return put(tag.size(), text.size(), text.size() + 1);
        }
        pause();
        const std::int32_t index = addNodeApart(tree_, tag, text, true, textEnd);
        resume();
        return index;
    }
    // As Builder::link.
    [[gnu::always_inline]] void link(std::int32_t parent, std::int32_t previousSibling, std::int32_t node) {
        if (previousSibling == noNode) {
            if (node != parent + 1) outOfOrder();
            nodes_[static_cast<std::size_t>(parent)].tagSize |= hasChildren;
        } else {
            nodes_[static_cast<std::size_t>(previousSibling)].nextSibling = node;
        }
    }
    // As Builder::appendText(tree, index, piece, textEnd).
    void appendText(std::int32_t index, std::string_view piece, const char* textEnd) {
        pause();
        appendTextApart(tree_, index, piece, textEnd);
        resume();
    }

private:
    static constexpr std::size_t block = 16;

    // A node whose tag and text were just copied to the end of the pool.
    [[gnu::always_inline]] std::int32_t put(std::size_t tagSize, std::size_t textSize, std::size_t textSizeAndOne) {
        Node& node = nodes_[nodeCount_];
        // All fit: the room counted stays within 32-bit offsets, and the sizes are at most a block.
        node.tagBegin = static_cast<std::uint32_t>(poolSize_);
        node.tagSize = static_cast<std::uint32_t>(tagSize);
        node.textSizeAndOne = static_cast<std::uint32_t>(textSizeAndOne);
        node.nextSibling = noNode;
        poolSize_ += tagSize + textSize;
        --fastAdds_;
        return static_cast<std::int32_t>(nodeCount_++);
    }
    // The Builder calls, out of line and given the tree only: the tail itself then never leaves the
    // caller's registers.
    [[gnu::noinline]] static std::int32_t addNodeApart(XmlTree& tree, std::string_view tag, std::string_view text,
                                                       bool withText, const char* textEnd);
    [[gnu::noinline]] static void appendTextApart(XmlTree& tree, std::int32_t index, std::string_view piece,
                                                  const char* textEnd);
    // The tree's sizes from the tail's, and back.
    void pause() {
        tree_.nodes_.setSize(nodeCount_);
        tree_.pool_.setSize(poolSize_);
    }
    void resume() {
        nodes_ = tree_.nodes_.data();
        nodeCount_ = tree_.nodes_.size();
        pool_ = tree_.pool_.data();
        poolSize_ = tree_.pool_.size();
        // One count for both rooms: an add here writes at most two blocks from the pool's end and keeps at
        // most that much, and only the part of the pool that 32-bit offsets reach is used.
        const std::size_t poolEnd =
            std::min<std::size_t>(tree_.pool_.capacity(), std::numeric_limits<std::uint32_t>::max());
        const std::size_t poolRoom = poolEnd > poolSize_ ? poolEnd - poolSize_ : 0;
        fastAdds_ = std::min(tree_.nodes_.capacity() - nodeCount_, poolRoom / (2 * block));
    }

    XmlTree& tree_;
    Node* nodes_ = nullptr;  // views into the tree's buffers, which it owns
    std::size_t nodeCount_ = 0;
    char* pool_ = nullptr;
    std::size_t poolSize_ = 0;
    std::size_t fastAdds_ = 0;  // the adds here that surely fit in the rooms left, counted down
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

// Inline: the network builder walks every element's children.
inline XmlTree::ChildRange XmlTree::children(XmlIndex parent) const {
    const auto at = static_cast<std::int32_t>(parent);
    return ChildRange(*this, (nodes_[static_cast<std::size_t>(at)].tagSize & hasChildren) != 0 ? at + 1 : noNode);
}

// Inline too: the network builder looks up every element's type child.
inline std::optional<XmlIndex> XmlTree::child(XmlIndex parent, std::string_view wanted) const {
    for (const XmlIndex c : children(parent)) {
        if (tag(c) == wanted) return c;
    }
    return std::nullopt;
}

// The plain integer at the start of a text, at most 15 decimal digits with an optional minus sign (exact as a
// double): its value and the bytes it takes, whatever follows. Nothing when no digit starts it or more than
// 15 follow one another. The digits are counted no further than one past the limit, so the sum cannot
// overflow. For the readers of lists, where an item ends at a separator.
struct LeadingInteger {
    std::int64_t value;
    std::size_t length;
};
[[nodiscard]] inline std::optional<LeadingInteger> leadingPlainInteger(std::string_view text) {
    const bool negative = !text.empty() && text.front() == '-';
    const std::size_t first = negative ? 1 : 0;
    std::size_t at = first;
    std::int64_t value = 0;
    while (at < text.size() && at - first <= 15) {
        const auto digit = static_cast<unsigned>(static_cast<unsigned char>(text[at])) - unsigned{'0'};
        if (digit > 9) break;
        value = value * 10 + static_cast<std::int64_t>(digit);
        ++at;
    }
    if (at == first || at - first > 15) return std::nullopt;
    return LeadingInteger{negative ? -value : value, at};
}

// An integer written as at most 15 decimal digits with an optional minus sign, and nothing else. Its own
// loop: with the length known first it needs no stop test per digit, which leadingPlainInteger has, and
// every identifier and integer tag of a request is read here.
[[nodiscard, gnu::always_inline]] inline std::optional<std::int64_t> plainInteger(std::string_view text) {
    const bool negative = !text.empty() && text.front() == '-';
    const std::size_t first = negative ? 1 : 0;
    const std::size_t count = text.size() - first;
    if (count == 0 || count > 15) return std::nullopt;
    std::int64_t value = 0;
    for (std::size_t i = first; i < text.size(); ++i) {
        const auto digit = static_cast<unsigned>(static_cast<unsigned char>(text[i])) - unsigned{'0'};
        if (digit > 9) return std::nullopt;
        value = value * 10 + static_cast<std::int64_t>(digit);
    }
    return negative ? -value : value;
}

// trimText with its answer settled at once when the value starts and ends with a visible ASCII byte, as
// nearly every value does: no white space begins or ends with one. Inline: every element value comes here.
[[nodiscard]] inline std::string_view trimValue(std::string_view text) {
    if (text.empty()) return text;
    const auto first = static_cast<unsigned char>(text.front());
    const auto last = static_cast<unsigned char>(text.back());
    if (first > 0x20 && first < 0x80 && last > 0x20 && last < 0x80) return text;
    return trimText(text);
}
// A real written as plain decimal digits with an optional minus sign and fraction ("380.0", "-0.25"), and
// an optional decimal exponent ("3.25e-05"): the value the general reader gives. Nothing for any other text,
// and for a value out of the double range, which the general reader settles.
[[nodiscard]] std::optional<double> plainReal(std::string_view text);

// A bracketed list "[1, 2 3]": items split at commas and white space, brackets at both ends dropped; reals,
// or integers when `integers` is set. ValueError naming the tag for an item that is not a number.
[[nodiscard]] Value readList(std::string_view tag, std::string_view text, bool integers);

// The items of an integer list that holds at most PLAIN_LIST_ITEMS plain identifiers (an optional minus
// sign and 1 to 15 digits each) separated by commas and spaces, as readList reads them: their count, the
// items in `found`. Nothing for any other text, which readList reads (or refuses) in its general way.
inline constexpr std::size_t PLAIN_LIST_ITEMS = 8;
[[nodiscard]] std::optional<std::size_t> plainIdentifierList(std::string_view text,
                                                             std::span<std::int64_t, PLAIN_LIST_ITEMS> found);

// The reals of a list of at most PLAIN_LIST_ITEMS plain reals (as plainReal reads them) separated by commas
// and spaces, the values readList gives for it: their count, the items in `found`. Nothing for any other text.
[[nodiscard]] std::optional<std::size_t> plainRealList(std::string_view text,
                                                       std::span<double, PLAIN_LIST_ITEMS> found);

// The value of a text when the tag gives no type: trimmed; "[...]" a list of reals; true/false in any case a
// boolean; a real number a real; anything else the text. `tag` only names the tag in an error message.
[[nodiscard]] Value untaggedValue(std::string_view tag, std::string_view text);

// A study setting: the untagged value of the first direct child of the root with that tag, or fallback when
// the element is missing, has no text or only white space.
[[nodiscard]] Value treeValue(const XmlTree& tree, std::string_view tag, Value fallback = {});

}  // namespace tarvolt::core
