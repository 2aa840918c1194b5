/*
 * Ports are handled here at two levels: the values one port holds (identifiers, V, the list of
 * connected identifiers) and the grouping of all ports into connection sets. Setters turn a
 * loosely typed core::Value into an identifier or a list of items before storing it.
 * ConnectionSets keeps each set as a doubly linked list threaded through links_, with head, tail
 * and size in sets_, so joining, detaching and removing must update both together. PortLookup
 * hashes the identifiers of a network once, and the free functions at the end combine sets, owners
 * and node numbers to answer questions about a port.
 */
#include "network/port.hpp"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <ostream>

#include <fmt/format.h>

#include "core/checked.hpp"
#include "core/errors.hpp"
#include "network/dipole.hpp"
#include "network/network.hpp"

namespace tarvolt::network {

namespace {

// Identifier of a real when it is an exact integer inside the 64-bit range.
std::optional<std::int64_t> integralReal(double x) {
    // The bound is exactly representable as a double, whereas 2^63 − 1 is not. It is therefore
    // excluded above with >=, while −2^63 itself is accepted; a cast outside that range would be
    // undefined.
    constexpr double limit = 9223372036854775808.0;  // 2^63
    if (!std::isfinite(x) || std::trunc(x) != x || x >= limit || x < -limit) return std::nullopt;
    return static_cast<std::int64_t>(x);
}

// Length of the UTF-8 sequence that starts with `lead` (1 for a stray continuation byte).
std::size_t utf8Length(unsigned char lead) {
    // Bytes from 0xF8 up fail this test and the 0xF0 test below, so they count as one byte. The
    // result is at least 1, which keeps the loop in sequenceItems advancing.
    if (lead >= 0xF0 && lead < 0xF8) return 4;
    if (lead >= 0xE0) return lead < 0xF0 ? 3 : 1;
    if (lead >= 0xC0) return 2;
    return 1;
}

}  // namespace

bool isBusType(std::string_view type) {
    for (const std::string_view bus : BUS_TYPES) {
        if (type == bus) return true;
    }
    return false;
}

// Strict reading, used for lookups: 3.0 gives 3 and 3.5 gives nothing, as does a complex number
// with a non-zero imaginary part. Nothing is thrown for an unsuitable value.
std::optional<std::int64_t> identifierOf(const core::Value& value) {
    switch (value.kind()) {
        case core::Value::Kind::Boolean: return value.asBool() ? 1 : 0;
        case core::Value::Kind::Integer: return value.asInteger();
        case core::Value::Kind::Real: return integralReal(value.asReal());
        case core::Value::Kind::Complex: {
            const std::complex<double> z = *value.complex();
            if (z.imag() != 0.0) return std::nullopt;
            return integralReal(z.real());
        }
        case core::Value::Kind::None:
        case core::Value::Kind::Text:
        case core::Value::Kind::List: return std::nullopt;
    }
    return std::nullopt;
}

// Looser on reals than identifierOf, since they go through truncateToInteger rather than having to
// be whole, but stricter on complex numbers, which throw even when the imaginary part is zero. An
// empty result tells setId and setOwnerId to keep the old identifier.
std::optional<std::int64_t> identifierFromSetter(const core::Value& value) {
    switch (value.kind()) {
        case core::Value::Kind::Boolean: return value.asBool() ? 1 : 0;
        case core::Value::Kind::Integer: return value.asInteger();
        case core::Value::Kind::Real: return core::truncateToInteger(value.asReal());
        case core::Value::Kind::Complex:
            throw core::ServerError(
                fmt::format("un identifiant ne peut pas être un nombre complexe : {}", core::valueText(value)));
        case core::Value::Kind::None:
        case core::Value::Kind::Text:
        case core::Value::Kind::List: return std::nullopt;
    }
    return std::nullopt;
}

// A text is treated as a sequence of its characters: "aé" is the bytes 61 C3 A9 and yields two
// items, "a" and "é". Anything that is neither list nor text throws, with `what` naming the
// receiving field.
std::vector<core::Value> sequenceItems(const core::Value& value, std::string_view what) {
    if (value.isList()) return value.asList();
    if (value.isText()) {
        const std::string& text = value.asText();
        std::vector<core::Value> items;
        for (std::size_t at = 0; at < text.size();) {
            // The minimum keeps a multi-byte sequence cut off by the end of the text within its
            // bounds.
            const std::size_t length = std::min(utf8Length(static_cast<unsigned char>(text[at])), text.size() - at);
            items.emplace_back(std::string_view(text).substr(at, length));
            at += length;
        }
        return items;
    }
    throw core::ServerError(fmt::format("{} attend une liste, reçu : {}", what, core::valueRepr(value)));
}

// Takes the list out of an expiring value instead of copying it; other kinds share the const
// overload.
std::vector<core::Value> sequenceItems(core::Value&& value, std::string_view what) {
    if (value.isList()) return std::move(value).takeList();
    return sequenceItems(static_cast<const core::Value&>(value), what);
}

// ---- IdentifierList ----

IdentifierList::IdentifierList(const IdentifierList& other) {
    if (other.general()) {
        items_ = new std::vector<core::Value>(*other.items_);
        count_ = GENERAL;
    } else {
        takeFrom(other);
    }
}

// The copy is complete before this list is touched, so a failed allocation leaves the old contents
// in place.
IdentifierList& IdentifierList::operator=(const IdentifierList& other) {
    if (this != &other) *this = IdentifierList(other);
    return *this;
}

void IdentifierList::assign(std::vector<core::Value> items) {
    // Only items of kind Integer qualify for inline storage: a Boolean or a whole real would lose
    // its kind there, so it forces the general form. An empty list qualifies and is stored with
    // count_ 0.
    const bool integers = items.size() <= INLINE && std::all_of(items.begin(), items.end(), [](const core::Value& v) {
                              return v.kind() == core::Value::Kind::Integer;
                          });
    if (integers) {
        release();
        for (std::size_t k = 0; k < items.size(); ++k) inline_[k] = items[k].asInteger();
        count_ = static_cast<std::uint32_t>(items.size());
        return;
    }
    if (general()) {
        *items_ = std::move(items);
        return;
    }
    // count_ switches to GENERAL only once the allocation has succeeded; if it throws, the list
    // still describes its former inline contents.
    items_ = new std::vector<core::Value>(std::move(items));
    count_ = GENERAL;
}

// Going through assign keeps the choice of storage in one place, so a span short enough still ends
// up inline.
void IdentifierList::assignLongIntegers(std::span<const std::int64_t> identifiers) {
    std::vector<core::Value> items;
    items.reserve(identifiers.size());
    for (const std::int64_t id : identifiers) items.emplace_back(id);
    assign(std::move(items));
}

// ---- Port ----

void Port::setId(const core::Value& value) {
    if (const auto id = identifierFromSetter(value)) Id_ = *id;
}

void Port::setOwnerId(const core::Value& value) {
    if (const auto id = identifierFromSetter(value)) ownerId_ = *id;
}

void Port::setIdConnectedPorts(const core::Value& sequence) {
    IdConnectedPorts_.assign(sequenceItems(sequence, "IdConnectedPorts"));
}

void Port::setIdConnectedPorts(core::Value&& sequence) {
    IdConnectedPorts_.assign(sequenceItems(std::move(sequence), "IdConnectedPorts"));
}

// A value with no complex reading leaves V_ as it was.
void Port::setV(const core::Value& value) {
    if (const auto z = value.complex()) V_ = *z;
}

// ---- ConnectionSets ----

void ConnectionSets::addPorts(std::size_t count) {
    // Each new port alone in its own set, as newSet makes it; appended in one pass (an element adds two).
    for (std::size_t k = 0; k < count; ++k) {
        const auto port = static_cast<std::int32_t>(links_.size());
        links_.push_back(Link{-1, -1, -1, -1});
        links_.back().set = takeSet(port);
    }
}

void ConnectionSets::reserve(std::size_t count) {
    const std::size_t total = links_.size() + count;
    links_.reserve(total);
    sets_.reserve(total);
    // A leaf per port and, at most, a join per port.
    joins_.reserve(2 * total);
}

std::int32_t ConnectionSets::newSet(std::int32_t port) {
    links_[static_cast<std::size_t>(port)].next = -1;
    links_[static_cast<std::size_t>(port)].prev = -1;
    return takeSet(port);
}

// Appends the dropped set's list to the kept one: with kept 4, 7 and dropped 2, 9 joined at 2, the
// result is 4, 7, 2, 9. The two sets must differ, or the list would be linked into a ring. Only
// the dropped members are relabelled, so the cost follows the size of that set alone.
void ConnectionSets::joinSets(std::int32_t kept, std::int32_t dropped, std::int32_t joining) {
    putFirst(dropped, joining);
    const Set& first = sets_[static_cast<std::size_t>(kept)];
    const Set& second = sets_[static_cast<std::size_t>(dropped)];
    links_[static_cast<std::size_t>(first.tail)].next = second.head;
    links_[static_cast<std::size_t>(second.head)].prev = first.tail;
    // Computed before either entry is overwritten, because `first` and `second` refer straight
    // into sets_.
    const Set joined{first.head, second.tail, first.size + second.size, first.root};
    for (std::int32_t p = sets_[static_cast<std::size_t>(dropped)].head; p != -1;) {
        links_[static_cast<std::size_t>(p)].set = kept;
        if (p == sets_[static_cast<std::size_t>(dropped)].tail) break;
        p = links_[static_cast<std::size_t>(p)].next;
    }
    sets_[static_cast<std::size_t>(kept)] = joined;
    // An unused entry stores the index of the next unused one in its head, which chains the free
    // entries from freeSet_.
    sets_[static_cast<std::size_t>(dropped)] = Set{freeSet_, -1, 0};
    freeSet_ = dropped;
}

// Expects a set with at least one other member: taking out a lone port would leave an entry with
// size 0 and no head.
void ConnectionSets::detachShared(PortIndex p) {
    const std::size_t at = toSize(p);
    const std::int32_t s = links_[at].set;
    Set& set = sets_[static_cast<std::size_t>(s)];
    // Both neighbours are read first, since newSet resets this port's next and prev to -1.
    const std::int32_t before = links_[at].prev;
    const std::int32_t after = links_[at].next;
    if (before != -1) links_[static_cast<std::size_t>(before)].next = after;
    if (after != -1) links_[static_cast<std::size_t>(after)].prev = before;
    if (set.head == static_cast<std::int32_t>(at)) set.head = after;
    if (set.tail == static_cast<std::int32_t>(at)) set.tail = before;
    --set.size;
    // This comes last because newSet may add to sets_ and move its entries, after which `set` must
    // not be used.
    links_[at].set = newSet(static_cast<std::int32_t>(at));
}

// The range includes p itself and follows the live links, so joining or detaching during a walk
// alters what is visited.
ConnectionSets::Members ConnectionSets::members(PortIndex p) const {
    const Set& set = sets_[static_cast<std::size_t>(links_[toSize(p)].set)];
    return Members{Iterator(this, set.head), Iterator(this, -1), static_cast<std::size_t>(set.size)};
}

std::size_t ConnectionSets::connectedCount(PortIndex p) const {
    return static_cast<std::size_t>(sets_[static_cast<std::size_t>(links_[toSize(p)].set)].size - 1);
}

// A port does not count as connected to itself here; isConnectedToPort treats that case
// differently.
bool ConnectionSets::areConnected(PortIndex a, PortIndex b) const {
    return a != b && links_[toSize(a)].set == links_[toSize(b)].set;
}

// Returns a separate copy, which stays usable while the sets are being changed.
std::vector<PortIndex> ConnectionSets::connectedPorts(PortIndex p) const {
    std::vector<PortIndex> result;
    result.reserve(connectedCount(p));
    for (const PortIndex q : members(p)) {
        if (q != p) result.push_back(q);
    }
    return result;
}

// Removes an element's two port slots and shifts the later ones down by 2: when slots 2 and 3 go,
// slot 5 becomes 3. Sets are renumbered as well, so set indices held from before the call are
// stale.
void ConnectionSets::removeElementSlots(DipoleIndex removed) {
    if (toSize(portOutIndex(removed)) >= links_.size()) return;  // no such slots
    // Both helpers take old slot numbers, so each number must pass through them exactly once, with
    // `gone` asked first.
    const auto gone = [&](std::int32_t p) { return slotOwner(PortIndex{p}) == removed; };
    const auto renumbered = [&](std::int32_t p) { return slotOwner(PortIndex{p}) > removed ? p - 2 : p; };
    // Collect every set's surviving members in order, then rebuild over the renumbered slots.
    struct KeptSet {
        std::vector<std::int32_t> order;
        std::int32_t root;
        bool listedInOrder;
    };
    std::vector<KeptSet> kept;
    std::vector<bool> seen(sets_.size(), false);
    for (std::size_t p = 0; p < links_.size(); ++p) {
        const auto s = static_cast<std::size_t>(links_[p].set);
        if (seen[s]) continue;
        seen[s] = true;
        std::vector<std::int32_t> order;
        for (std::int32_t q = sets_[s].head; q != -1; q = links_[static_cast<std::size_t>(q)].next) {
            if (!gone(q)) order.push_back(renumbered(q));
        }
        // A set that held nothing but removed ports disappears here. Shifting preserves the
        // relative order of the survivors, so listedInOrder can be carried over.
        if (!order.empty()) kept.push_back({std::move(order), sets_[s].root, sets_[s].listedInOrder});
    }
    // The trees keep their shape: the removed ports' leaves die, the others follow their slots.
    for (JoinNode& node : joins_) {
        // A negative leaf belongs to a port removed earlier and has no slot to renumber.
        if (!node.isLeaf() || node.second < 0) continue;
        node.second = gone(node.second) ? -1 : renumbered(node.second);
    }
    const auto slots = static_cast<std::ptrdiff_t>(toSize(portInIndex(removed)));
    links_.erase(links_.begin() + slots, links_.begin() + slots + 2);
    // leaf survives the reset because joins_ is not compacted: its indices, and the roots saved in
    // `kept`, still point at the same nodes.
    for (Link& link : links_) link = Link{-1, -1, -1, link.leaf};
    sets_.clear();
    // The old free chain points into the cleared vector and has to be dropped with it.
    freeSet_ = -1;
    for (const auto& [order, root, listedInOrder] : kept) {
        const auto s = static_cast<std::int32_t>(sets_.size());
        sets_.push_back(
            Set{order.front(), order.back(), static_cast<std::int32_t>(order.size()), root, listedInOrder});
        for (std::size_t k = 0; k < order.size(); ++k) {
            const auto p = static_cast<std::size_t>(order[k]);
            links_[p].set = s;
            links_[p].prev = k == 0 ? -1 : order[k - 1];
            links_[p].next = k + 1 == order.size() ? -1 : order[k + 1];
        }
    }
}

// ---- PortLookup ----

PortLookup::PortLookup(const Network& network) {
    // A power of two, so that mask_ can wrap the probe. Ten elements give 20 ports: 3·16 < 80
    // doubles the capacity to 32, where 96 is enough. The slots left empty are what ends a probe
    // for an absent identifier.
    std::size_t capacity = 16;
    while (3 * capacity < 8 * network.size()) capacity *= 2;  // two ports per element, three quarters full at most
    slots_.assign(capacity, Slot{0, 0});
    mask_ = capacity - 1;
    const auto insert = [this](std::int64_t id, PortIndex port) {
        for (std::size_t i = home(id);; i = (i + 1) & mask_) {
            Slot& slot = slots_[i];
            if (slot.portAndOne == 0) {
                // The port is stored plus one so that port 0 differs from an empty slot.
                slot = Slot{id, std::int64_t{static_cast<std::int32_t>(port)} + 1};
                return;
            }
            if (slot.id == id) return;  // the first port with that identifier stays
        }
    };
    // Network order, with portIn before portOut, decides which port wins a duplicated identifier.
    // Identifiers are copied, so later changes to a port's Id are not seen by this table.
    for (const Dipole& d : network.networkComponents()) {
        insert(d.portIn().Id(), d.portInIndex());
        insert(d.portOut().Id(), d.portOutIndex());
    }
}

std::optional<PortIndex> PortLookup::getPortFromId(const core::Value& portId) const {
    const auto id = identifierOf(portId);
    if (!id) return std::nullopt;
    return getPortFromId(*id);
}

// ---- operations that need the network ----

std::optional<std::int64_t> neutralPortId(const Network& network, PortIndex port) {
    if (!network.port(port).owner()) return std::nullopt;
    return network.networkNeutralPortId();
}

// Two other connected ports, meaning a set of three or more, make a node whatever the owner. Below
// that, only a port of a bus qualifies, and not when its Id is that of the neutral port.
bool isNode(const Network& network, PortIndex port) {
    if (network.connections().connectedCount(port) >= 2) return true;
    const Port& p = network.port(port);
    if (!p.owner()) return false;
    if (!network.dipole(*p.owner()).isBus()) return false;
    const auto neutral = neutralPortId(network, port);
    return !neutral || p.Id() != *neutral;
}

// Besides sharing a set, ports with the same node number count as connected. A port without a
// number matches no other this way, so two unnumbered ports are not taken for equal.
bool isConnectedToPort(const Network& network, PortIndex self, PortIndex other) {
    if (self == other) return true;
    if (network.connections().areConnected(self, other)) return true;
    const auto mine = network.port(self).numNode();
    if (!mine) return false;
    return mine == network.port(other).numNode();
}

// Writes one line per connected port, so an element with two ports in the set appears twice. `k`
// numbers the printed lines and skips the port itself. Lines already written remain in `out` if an
// ownerless port then causes the throw.
void printConnectedDipoles(const Network& network, PortIndex port, std::ostream& out) {
    std::size_t k = 0;
    for (const PortIndex q : network.connections().members(port)) {
        if (q == port) continue;
        const auto owner = network.port(q).owner();
        if (!owner) throw core::ServerError(fmt::format("le port {} connecté n'a pas de dipôle", network.port(q).Id()));
        out << k << ' ' << network.dipole(*owner).text() << '\n';
        ++k;
    }
}

}  // namespace tarvolt::network
