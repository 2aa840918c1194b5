#pragma once
// The terminal of a two-terminal element, and the connection sets that join terminals.
//
// Indexing. A network keeps its elements by value in creation order; element d owns the two ports
// PortIndex(2·d) (its portIn) and PortIndex(2·d + 1) (its portOut). Links between ports are these indices,
// never pointers, so they survive the growth of the element list.
//
// Connection sets. Ports that touch form a set in which every member is connected to every other one.
// A set is kept as one shared member list (an intrusive linked list over the port indices), not as one list
// per port: the neutral of a large network joins tens of thousands of ports, and all-pairs lists would cost
// quadratic memory and time. The ports connected to a port p are the other members of p's set, in the
// set's order. Joining two sets appends the smaller set after the larger one (the joining port's set first
// when they are of one size): the members of the larger set keep their order and list the newcomers last,
// in the order they joined. A set of two, whose members list each other whatever the order, first puts its
// joining port ahead, so that ports that join a common port one by one list it before the others.
//
// Join history. Each port's own list of connected ports grows as its set joins others: a.connect(b) makes
// every member of a's set list b and then b's list, and every member of b's set list a and then a's list,
// each after what it listed before. Those lists differ from port to port, and the depth-first fill of a
// junction follows them; they are not stored (quadratic again) but read from the tree of joins: a leaf per
// port, a node per join with the two sets joined and their joining ports. A port that leaves its set keeps
// its old leaf as a dead one and starts a new tree.
#include <cassert>
#include <complex>
#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <iterator>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "core/large_block.hpp"
#include "core/value.hpp"

namespace tarvolt::network {

class Network;

enum class DipoleIndex : std::int32_t {};
enum class PortIndex : std::int32_t {};

[[nodiscard]] constexpr std::size_t toSize(DipoleIndex d) { return static_cast<std::size_t>(d); }
[[nodiscard]] constexpr std::size_t toSize(PortIndex p) { return static_cast<std::size_t>(p); }
[[nodiscard]] constexpr PortIndex portInIndex(DipoleIndex d) { return PortIndex{2 * static_cast<std::int32_t>(d)}; }
[[nodiscard]] constexpr PortIndex portOutIndex(DipoleIndex d) {
    return PortIndex{2 * static_cast<std::int32_t>(d) + 1};
}
// The element whose portIn or portOut the slot p is. A slot is never negative, so the halving is one shift,
// without the signed division's rounding toward zero: the tracing asks this of every port it passes.
[[nodiscard]] constexpr DipoleIndex slotOwner(PortIndex p) {
    return DipoleIndex{static_cast<std::int32_t>(static_cast<std::uint32_t>(p) >> 1)};
}
[[nodiscard]] constexpr bool isPortInSlot(PortIndex p) { return static_cast<std::int32_t>(p) % 2 == 0; }

// The element type texts that make an element a bus, in this order.
inline constexpr std::string_view BUS_TYPES[] = {"SlackBus", "PVbus", "PQbus"};
[[nodiscard]] bool isBusType(std::string_view type);

// Converts an entry of a port's IdConnectedPorts (or any request value) to the identifier it names:
// booleans, integers, and reals or complex numbers with an integral real value and no imaginary part.
// Nothing for any other value, which names no port.
[[nodiscard]] std::optional<std::int64_t> identifierOf(const core::Value& value);

// Converts a value given to an identifier setter: a number is truncated toward zero (true is 1); nothing
// for a value that is not a number (the setter then ignores it). A complex number is a core::ServerError,
// NaN and reals beyond the 64-bit range a core::ValueError, an infinity a core::OverflowError.
[[nodiscard]] std::optional<std::int64_t> identifierFromSetter(const core::Value& value);

// The items of a sequence value as a setter that copies a sequence stores them: a list gives its items, a
// text the one-character texts of its characters. Anything else is a core::ServerError naming `what`.
[[nodiscard]] std::vector<core::Value> sequenceItems(const core::Value& value, std::string_view what);
// The same for a value that is dropped afterwards: a list gives up its items without a copy.
[[nodiscard]] std::vector<core::Value> sequenceItems(core::Value&& value, std::string_view what);

// The identifiers an element or a port lists. A request's lists hold one or two integers nearly always:
// up to two integers are kept inline, without an allocation. Any other list (longer, or with an item that
// is not an integer, as a setter may be given texts, reals or booleans) keeps its items as they were given.
// Either way the items read back as the values that were stored.
class IdentifierList {
public:
    class Iterator {
    public:
        using iterator_category = std::input_iterator_tag;
        using value_type = core::Value;
        using difference_type = std::ptrdiff_t;
        using pointer = void;
        using reference = core::Value;
        Iterator() = default;
        Iterator(const IdentifierList* list, std::size_t at) : list_(list), at_(at) {}
        core::Value operator*() const { return (*list_)[at_]; }
        Iterator& operator++() {
            ++at_;
            return *this;
        }
        Iterator operator++(int) {
            Iterator old = *this;
            ++at_;
            return old;
        }
        friend bool operator==(const Iterator& a, const Iterator& b) { return a.at_ == b.at_; }

    private:
        const IdentifierList* list_ = nullptr;
        std::size_t at_ = 0;
    };

    IdentifierList() = default;
    explicit IdentifierList(std::vector<core::Value> items) { assign(std::move(items)); }
    IdentifierList(const IdentifierList& other);
    // Inline, as the moves and the release below: every port that the request reader installs comes here.
    IdentifierList(IdentifierList&& other) noexcept {
        takeFrom(other);
        other.count_ = 0;
    }
    IdentifierList& operator=(const IdentifierList& other);
    IdentifierList& operator=(IdentifierList&& other) noexcept {
        if (this != &other) {
            release();
            takeFrom(other);
            other.count_ = 0;
        }
        return *this;
    }
    ~IdentifierList() { release(); }

    void assign(std::vector<core::Value> items);
    // Integer identifiers, as a list of integer values would give them. Inline for the one or two that
    // nearly every list of a request holds.
    void assignIntegers(std::span<const std::int64_t> identifiers) {
        if (identifiers.size() > INLINE) {
            assignLongIntegers(identifiers);
            return;
        }
        release();
        for (std::size_t k = 0; k < identifiers.size(); ++k) inline_[k] = identifiers[k];
        count_ = static_cast<std::uint32_t>(identifiers.size());
    }

    // Empty, as a new list is.
    void clear() {
        release();
        inline_[0] = 0;
        inline_[1] = 0;
    }

    [[nodiscard]] std::size_t size() const { return general() ? items_->size() : count_; }
    [[nodiscard]] bool empty() const { return size() == 0; }
    [[nodiscard]] core::Value operator[](std::size_t k) const {
        return general() ? (*items_)[k] : core::Value(inline_[k]);
    }
    // The identifier that item k names (see identifierOf).
    [[nodiscard]] std::optional<std::int64_t> identifier(std::size_t k) const {
        if (!general()) return inline_[k];
        return identifierOf((*items_)[k]);
    }
    [[nodiscard]] Iterator begin() const { return {this, 0}; }
    [[nodiscard]] Iterator end() const { return {this, size()}; }

private:
    static constexpr std::uint32_t GENERAL = 0xFFFFFFFFu;
    static constexpr std::size_t INLINE = 2;
    [[nodiscard]] bool general() const { return count_ == GENERAL; }
    void assignLongIntegers(std::span<const std::int64_t> identifiers);
    void release() {
        if (general()) delete items_;
        count_ = 0;
    }
    // The items' bytes, pointer included; other keeps its own.
    void takeFrom(const IdentifierList& other) {
        if (other.general()) {
            items_ = other.items_;
        } else {
            inline_[0] = other.inline_[0];
            inline_[1] = other.inline_[1];
        }
        count_ = other.count_;
    }

    union {
        std::int64_t inline_[INLINE]{};
        std::vector<core::Value>* items_;  // owned, while count_ is GENERAL
    };
    std::uint32_t count_ = 0;
};

// An optional value kept on the heap: while absent it costs one pointer instead of the value's size. Most
// elements never receive result tags or an owner, and most ports no sign but an integer: a smaller element
// record is less memory for a large network to touch. The interface is the part of std::optional its callers
// use; copies are deep.
template <typename T>
class BoxedOptional {
public:
    BoxedOptional() = default;
    BoxedOptional(std::nullopt_t) {}  // NOLINT(google-explicit-constructor): as std::optional
    BoxedOptional(const BoxedOptional& other) : value_(other.value_ ? std::make_unique<T>(*other.value_) : nullptr) {}
    BoxedOptional(BoxedOptional&&) noexcept = default;
    BoxedOptional& operator=(const BoxedOptional& other) {
        if (this != &other) value_ = other.value_ ? std::make_unique<T>(*other.value_) : nullptr;
        return *this;
    }
    BoxedOptional& operator=(BoxedOptional&&) noexcept = default;
    BoxedOptional& operator=(std::nullopt_t) {
        reset();
        return *this;
    }
    BoxedOptional& operator=(T value) {
        if (value_) {
            *value_ = std::move(value);
        } else {
            value_ = std::make_unique<T>(std::move(value));
        }
        return *this;
    }
    ~BoxedOptional() = default;

    [[nodiscard]] bool has_value() const { return value_ != nullptr; }
    explicit operator bool() const { return has_value(); }
    [[nodiscard]] T& operator*() { return *value_; }
    [[nodiscard]] const T& operator*() const { return *value_; }
    T* operator->() { return value_.get(); }
    const T* operator->() const { return value_.get(); }
    [[nodiscard]] T& value() {
        if (!value_) throw std::bad_optional_access();
        return *value_;
    }
    [[nodiscard]] const T& value() const {
        if (!value_) throw std::bad_optional_access();
        return *value_;
    }
    template <typename... Args>
    T& emplace(Args&&... args) {
        value_ = std::make_unique<T>(std::forward<Args>(args)...);
        return *value_;
    }
    void reset() { value_.reset(); }

private:
    std::unique_ptr<T> value_;
};

// One terminal. A port is a plain value: the request reader builds fresh ports and installs them into an
// element (Dipole::setPortIn / setPortOut); its connections live in the network, keyed by the slot.
class Port {
public:
    Port() = default;
    // Back to the values of Port(), in place: the request reader clears both ports of every element, where
    // building a whole new port and moving it in costs more than these stores.
    void clear() {
        Id_ = 0;
        ownerId_ = 0;
        IdConnectedPorts_.clear();
        V_ = {0.0, 0.0};
        numNode_ = NONE;
        owner_ = NONE;
        signInteger_ = 0;
        signOther_.reset();
    }

    [[nodiscard]] std::int64_t Id() const { return Id_; }
    void setId(const core::Value& value);  // number-only, truncated toward zero (see identifierFromSetter)

    [[nodiscard]] std::int64_t ownerId() const { return ownerId_; }
    void setOwnerId(const core::Value& value);  // as setId
    // The same for an identifier already read as an integer, which the setters would store unchanged.
    void writeId(std::int64_t id) { Id_ = id; }
    void writeOwnerId(std::int64_t id) { ownerId_ = id; }

    // Identifiers of the ports this port touches, as the request lists them, unconverted.
    [[nodiscard]] const IdentifierList& IdConnectedPorts() const { return IdConnectedPorts_; }
    void setIdConnectedPorts(const core::Value& sequence);  // copies; not a sequence: core::ServerError
    void setIdConnectedPorts(core::Value&& sequence);       // takes a list's items over, else as above
    void setIdConnectedPorts(std::vector<core::Value> identifiers) { IdConnectedPorts_.assign(std::move(identifiers)); }
    // Integer identifiers read from a request, as the list of their integer values.
    void setIdConnectedPortIds(std::span<const std::int64_t> identifiers) { IdConnectedPorts_.assignIntegers(identifiers); }

    // Complex potential of the port's node (V), written by the nodal solution.
    [[nodiscard]] std::complex<double> V() const { return V_; }
    void setV(const core::Value& value);  // number-only

    [[nodiscard]] std::optional<int> numNode() const {
        return numNode_ == NONE ? std::nullopt : std::optional<int>(numNode_);
    }
    void setNumNode(std::optional<int> node) { numNode_ = stored(node); }

    // Orientation mark; no calculation reads it. The request gives an integer; any other value a setter is
    // given reads back as it was, from a box of its own.
    [[nodiscard]] core::Value sign() const { return signOther_ ? *signOther_ : core::Value(signInteger_); }
    void setSign(core::Value value) {
        if (value.isInteger()) {
            writeSign(value.asInteger());
        } else {
            signOther_ = std::move(value);
        }
    }
    // The same for an integer already read, which setSign would store unchanged.
    void writeSign(std::int64_t sign) {
        signInteger_ = sign;
        signOther_.reset();
    }

    [[nodiscard]] std::optional<DipoleIndex> owner() const {
        return owner_ == NONE ? std::nullopt : std::optional<DipoleIndex>(DipoleIndex{owner_});
    }
    void setOwner(std::optional<DipoleIndex> owner) {
        owner_ = stored(owner ? std::optional<int>(static_cast<std::int32_t>(*owner)) : std::nullopt);
    }

private:
    // The absent node or owner, which no numbering and no element list reaches.
    static constexpr std::int32_t NONE = std::numeric_limits<std::int32_t>::min();
    static std::int32_t stored(std::optional<int> number) {
        assert(number != NONE);
        return number.value_or(NONE);
    }

    // Laid out so that the record holds no padding of its own.
    std::int64_t Id_ = 0;
    std::int64_t ownerId_ = 0;
    std::complex<double> V_{0.0, 0.0};
    IdentifierList IdConnectedPorts_;
    std::int32_t numNode_ = NONE;
    std::int32_t owner_ = NONE;
    std::int64_t signInteger_ = 0;
    BoxedOptional<core::Value> signOther_;  // a sign that is not an integer
};

// The connection sets of one network's ports (see the head of this file).
// Invariant: every port slot belongs to exactly one set; a set lists each member once.
class ConnectionSets {
public:
    class Iterator {
    public:
        using iterator_category = std::forward_iterator_tag;
        using value_type = PortIndex;
        using difference_type = std::ptrdiff_t;
        using pointer = const PortIndex*;
        using reference = PortIndex;
        Iterator() = default;
        Iterator(const ConnectionSets* sets, std::int32_t at) : sets_(sets), at_(at) {}
        PortIndex operator*() const { return PortIndex{at_}; }
        Iterator& operator++() {
            at_ = sets_->links_[static_cast<std::size_t>(at_)].next;
            return *this;
        }
        Iterator operator++(int) {
            Iterator old = *this;
            ++*this;
            return old;
        }
        friend bool operator==(const Iterator& a, const Iterator& b) { return a.at_ == b.at_; }

    private:
        const ConnectionSets* sets_ = nullptr;
        std::int32_t at_ = -1;
    };
    // The members of one set in set order, the port itself included; no allocation.
    struct Members {
        Iterator first;
        Iterator last;
        std::size_t count;
        [[nodiscard]] Iterator begin() const { return first; }
        [[nodiscard]] Iterator end() const { return last; }
        [[nodiscard]] std::size_t size() const { return count; }
    };

    // Appends `count` new port slots, each alone in its own set.
    void addPorts(std::size_t count);
    // Room for `count` more port slots, so that adding them does not regrow the tables.
    void reserve(std::size_t count);
    [[nodiscard]] std::size_t portCount() const { return links_.size(); }

    // Joins the sets of a and b (order: see the head of this file). Same set (a == b included): no change.
    // Inline up to a lone port's join: the request reader joins nearly every port that way.
    void connect(PortIndex a, PortIndex b) {
        const std::int32_t sa = links_[toSize(a)].set;
        const std::int32_t sb = links_[toSize(b)].set;
        if (sa == sb) return;
        const bool listedInOrder = inOrderAfterJoin(sets_[static_cast<std::size_t>(sa)], static_cast<std::int32_t>(a),
                                                    sets_[static_cast<std::size_t>(sb)], static_cast<std::int32_t>(b));
        const auto root = static_cast<std::int32_t>(joins_.size());
        joins_.push_back(JoinNode{sets_[static_cast<std::size_t>(sa)].root, sets_[static_cast<std::size_t>(sb)].root,
                                  links_[toSize(a)].leaf, links_[toSize(b)].leaf});
        // The smaller set goes after the larger one, a's set first when they are of one size: the members of
        // the larger set then keep their order and list the newcomers last, as they joined. The larger set
        // keeps its slot, so relabelling costs O(n log n) over any sequence of joins.
        const bool aFirst = sets_[static_cast<std::size_t>(sa)].size >= sets_[static_cast<std::size_t>(sb)].size;
        const std::int32_t kept = aFirst ? sa : sb;
        const std::int32_t dropped = aFirst ? sb : sa;
        const auto joining = static_cast<std::int32_t>(aFirst ? b : a);
        // Two joined ports list each other whatever their order, so a set of two is free to put its joining
        // port first: the newcomers then list that port before its partner, as they reach the set through it.
        putFirst(kept, static_cast<std::int32_t>(aFirst ? a : b));
        if (sets_[static_cast<std::size_t>(dropped)].size != 1) {
            joinSets(kept, dropped, joining);
            sets_[static_cast<std::size_t>(kept)].root = root;
            sets_[static_cast<std::size_t>(kept)].listedInOrder = listedInOrder;
            return;
        }
        // A port alone is appended without the relabelling walk; alone, it already ends its own list.
        const auto port = static_cast<std::size_t>(joining);
        Set& set = sets_[static_cast<std::size_t>(kept)];
        links_[static_cast<std::size_t>(set.tail)].next = joining;
        links_[port].prev = set.tail;
        links_[port].set = kept;
        set.tail = joining;
        ++set.size;
        set.root = root;
        set.listedInOrder = listedInOrder;
        sets_[static_cast<std::size_t>(dropped)] = Set{freeSet_, -1, 0};
        freeSet_ = dropped;
    }
    // Takes p out of its set: the other members no longer list it, and p is left alone. Inline for a port
    // already alone, as the request reader finds every port it clears.
    void detach(PortIndex p) {
        if (sets_[static_cast<std::size_t>(links_[toSize(p)].set)].size != 1) detachShared(p);
    }

    [[nodiscard]] Members members(PortIndex p) const;

    // A node of the join tree. A leaf has no first part; its second part is its port, or -1 once the port
    // left its network. A join's parts are the trees of the two sets it joined, first the set of a in
    // connect(a, b), each with the leaf of its joining port (a, b).
    struct JoinNode {
        std::int32_t first;
        std::int32_t second;
        std::int32_t firstJoiner;
        std::int32_t secondJoiner;
        [[nodiscard]] bool isLeaf() const { return first < 0; }
    };
    [[nodiscard]] std::span<const JoinNode> joinTree() const { return joins_; }
    [[nodiscard]] std::int32_t joinRoot(PortIndex p) const {
        return sets_[static_cast<std::size_t>(links_[toSize(p)].set)].root;
    }
    [[nodiscard]] std::int32_t leafOf(PortIndex p) const { return links_[toSize(p)].leaf; }
    // A leaf whose port is still in the set that the tree describes.
    [[nodiscard]] bool isLiveLeaf(std::int32_t leaf) const {
        const std::int32_t port = joins_[static_cast<std::size_t>(leaf)].second;
        return port >= 0 && links_[static_cast<std::size_t>(port)].leaf == leaf;
    }
    // Whether every member of p's set lists the others in set order (the set's order less itself): then the
    // depth-first fill from a member takes the others from the last to the first, and the tree is not read.
    [[nodiscard]] bool listedInOrder(PortIndex p) const {
        return sets_[static_cast<std::size_t>(links_[toSize(p)].set)].listedInOrder;
    }

    // Number of ports connected to p (its set's size less one).
    [[nodiscard]] std::size_t connectedCount(PortIndex p) const;
    [[nodiscard]] bool areConnected(PortIndex a, PortIndex b) const;  // distinct members of one set
    // The other members of p's set, in set order (allocates: not for hot loops).
    [[nodiscard]] std::vector<PortIndex> connectedPorts(PortIndex p) const;

    // Drops the two slots of element `removed` and renumbers later slots down by two, keeping every set's
    // order; used when an element leaves its network.
    void removeElementSlots(DipoleIndex removed);

private:
    struct Set {
        std::int32_t head = -1;
        std::int32_t tail = -1;
        std::int32_t size = 0;
        std::int32_t root = -1;     // its join tree
        bool listedInOrder = true;  // see listedInOrder()
    };
    // A set listed in order stays so when a lone port joins it through its first member (a pair, whose
    // members list each other either way, puts its joining port first): the newcomer lists that member and
    // then its list, which is the set's order, and the others list the newcomer last, where the set's order
    // puts it. Any other join gives ports lists in different orders.
    static bool inOrderAfterJoin(const Set& first, std::int32_t a, const Set& second, std::int32_t b) {
        return first.listedInOrder && second.listedInOrder && (first.size == 1 || second.size == 1) &&
               (first.size <= 2 || first.head == a) && (second.size <= 2 || second.head == b);
    }
    std::int32_t newSet(std::int32_t port);
    // A set holding `port` alone, in a free slot when there is one, with a new leaf for the port; the port's
    // other links are the caller's.
    std::int32_t takeSet(std::int32_t port) {
        const auto leaf = static_cast<std::int32_t>(joins_.size());
        joins_.push_back(JoinNode{-1, port, -1, -1});
        links_[static_cast<std::size_t>(port)].leaf = leaf;
        if (freeSet_ < 0) {
            sets_.push_back(Set{port, port, 1, leaf});
            return static_cast<std::int32_t>(sets_.size() - 1);
        }
        const std::int32_t slot = freeSet_;
        Set& set = sets_[static_cast<std::size_t>(slot)];
        freeSet_ = set.head;
        set = Set{port, port, 1, leaf};
        return slot;
    }
    void detachShared(PortIndex p);  // detach for a port with company in its set
    // The rest of connect, for a dropped set of two or more members; `joining` is its member that joins.
    void joinSets(std::int32_t kept, std::int32_t dropped, std::int32_t joining);
    // Reorders a set of two only.
    void putFirst(std::int32_t set, std::int32_t port) {
        Set& pair = sets_[static_cast<std::size_t>(set)];
        if (pair.size != 2 || pair.tail != port) return;
        const std::int32_t other = pair.head;
        links_[static_cast<std::size_t>(port)].next = other;
        links_[static_cast<std::size_t>(port)].prev = -1;
        links_[static_cast<std::size_t>(other)].next = -1;
        links_[static_cast<std::size_t>(other)].prev = port;
        pair.head = port;
        pair.tail = other;
    }

    // One record per port slot: a join reads and writes all three of a port at once, and a new port is
    // one append.
    struct Link {
        std::int32_t set;   // the port's set
        std::int32_t next;  // next member of its set, -1 at the end
        std::int32_t prev;  // previous member, -1 at the head
        std::int32_t leaf;  // the port's live leaf in the join tree
    };
    std::vector<Link> links_;
    std::vector<Set> sets_;
    std::vector<JoinNode> joins_;
    // The slots that joins emptied, chained through their head: every join frees one, and a list kept
    // apart would take a page of its own for every thousand joins.
    std::int32_t freeSet_ = -1;
};

// Identifier -> port, the first match winning (the earliest element, its portIn before its portOut): a
// snapshot of the ports' identifiers at construction, so that resolving every connection of a request costs
// one hash look-up per entry. Build it once all elements exist; build a new one after changing identifiers.
class PortLookup {
public:
    explicit PortLookup(const Network& network);
    // Inline: every entry that the ports of a request list is looked up here.
    [[nodiscard]] std::optional<PortIndex> getPortFromId(std::int64_t portId) const {
        for (std::size_t i = home(portId);; i = (i + 1) & mask_) {
            const Slot& slot = slots_[i];
            if (slot.portAndOne == 0) return std::nullopt;
            if (slot.id == portId) return PortIndex{static_cast<std::int32_t>(slot.portAndOne - 1)};
        }
    }
    // A value that names no identifier (see identifierOf) finds nothing.
    [[nodiscard]] std::optional<PortIndex> getPortFromId(const core::Value& portId) const;

private:
    // Open addressing with linear probing over a power-of-two table at most three quarters full: one allocation for
    // all ports instead of one node per identifier.
    // Both fields full width, so that the table is cleared in whole words: no padding to step around.
    struct Slot {
        std::int64_t id;
        std::int64_t portAndOne;  // the port slot plus one; 0: empty
    };
    [[nodiscard]] std::size_t home(std::int64_t portId) const {
        // Fibonacci hashing: consecutive identifiers, the usual numbering, spread over the whole table.
        const std::uint64_t mixed = static_cast<std::uint64_t>(portId) * 0x9E3779B97F4A7C15ULL;
        return static_cast<std::size_t>(mixed >> 32) & mask_;
    }
    std::vector<Slot, core::LargeAllocator<Slot>> slots_;  // a megabyte on a large network
    std::size_t mask_ = 0;
};

// Port operations that need the network (owner, neutral port, connection set).

// The network's neutralPortId when the port has an owner, else nothing.
[[nodiscard]] std::optional<std::int64_t> neutralPortId(const Network& network, PortIndex port);
// True when the port has two or more connected ports, or when its owner is a bus and its Id differs from
// the neutral port identifier (no neutral identifier differs from every Id).
[[nodiscard]] bool isNode(const Network& network, PortIndex port);
// True for the port itself, a port of its connection set, or a port on the same numbered node.
[[nodiscard]] bool isConnectedToPort(const Network& network, PortIndex self, PortIndex other);
// One line per connected port: its position, a blank, and its owner's name. A connected port without an
// owner stops the listing with a core::ServerError after the lines already written.
void printConnectedDipoles(const Network& network, PortIndex port, std::ostream& out);

}  // namespace tarvolt::network
