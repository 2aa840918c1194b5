#include "network/port.hpp"

#include <algorithm>
#include <complex>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>
#include <sstream>
#include <utility>

#include <gtest/gtest.h>

#include "core/errors.hpp"
#include "network/dipole.hpp"
#include "network/element_classes.hpp"
#include "network/network.hpp"

namespace tarvolt::network {
namespace {

using core::Value;

std::vector<PortIndex> listOf(std::initializer_list<PortIndex> ports) { return ports; }

TEST(PortIdentifier, SetterTruncatesTowardZeroAndIgnoresNonNumbers) {
    struct Case {
        const char* label;
        Value value;
        std::int64_t stored;
    };
    const Case cases[] = {
        {"7.9", Value(7.9), 7},          {"-2.5", Value(-2.5), -2},   {"true", Value(true), 1},
        {"integer", Value(42), 42},      {"text", Value("12"), 99},   {"none", Value(), 99},
        {"list", Value(Value::List{Value(3)}), 99},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Port port;
        port.setId(99);
        port.setOwnerId(99);
        port.setId(c.value);
        port.setOwnerId(c.value);
        EXPECT_EQ(port.Id(), c.stored);
        EXPECT_EQ(port.ownerId(), c.stored);
    }
}

TEST(PortIdentifier, NumbersWithoutIntegerValueFailAndKeepTheStoredId) {
    Port port;
    port.setId(5);
    // A real beyond the 64-bit range must not reach an overflowing conversion: it is a malformed value.
    try {
        port.setId(1e300);
        FAIL() << "1e300 accepted";
    } catch (const core::ValueError& e) {
        EXPECT_STREQ(e.what(), "entier hors limites : 1e+300");
    }
    EXPECT_THROW(port.setId(std::nan("")), core::ValueError);
    EXPECT_THROW(port.setId(INF), core::OverflowError);
    EXPECT_THROW(port.setId(std::complex<double>(1.0, 0.0)), core::ServerError);
    EXPECT_EQ(port.Id(), 5);
}

TEST(PortValues, NumberOnlySettersAndCopiedIdentifierList) {
    Port port;
    EXPECT_EQ(port.V(), std::complex<double>(0.0, 0.0));
    EXPECT_FALSE(port.numNode().has_value());
    EXPECT_EQ(port.sign(), Value(0));
    EXPECT_FALSE(port.owner().has_value());

    port.setV(std::complex<double>(1.0, -2.0));
    port.setV("230");
    EXPECT_EQ(port.V(), std::complex<double>(1.0, -2.0));

    Value::List ids{Value(3), Value(4)};
    port.setIdConnectedPorts(Value(ids));
    ids.emplace_back(5);
    EXPECT_EQ(port.IdConnectedPorts().size(), 2U);

    // A text is the sequence of its characters: it names no port, but it is stored.
    port.setIdConnectedPorts(Value("7é"));
    ASSERT_EQ(port.IdConnectedPorts().size(), 2U);
    EXPECT_EQ(port.IdConnectedPorts()[1], Value("é"));
    try {
        port.setIdConnectedPorts(Value(3));
        FAIL() << "a number accepted as a sequence";
    } catch (const core::ServerError& e) {
        EXPECT_STREQ(e.what(), "IdConnectedPorts attend une liste, reçu : 3");
    }
    EXPECT_EQ(port.IdConnectedPorts().size(), 2U);
}

TEST(PortValues, SignNodeAndOwnerReadBackWhatWasStoredThroughCopiesAndMoves) {
    // The sign keeps an integer in the record and any other value beside it; node and owner keep their
    // absence in the record. Each value, whatever came before it, reads back with its kind.
    const Value signs[] = {Value(std::numeric_limits<std::int64_t>::min()), Value("x"), Value(std::int64_t{-1}),
                           Value(true), Value(2.5), Value(std::complex<double>(0.0, 1.0)),
                           Value(Value::List{Value(1), Value("a")}), Value(), Value(std::int64_t{0}),
                           Value(std::numeric_limits<std::int64_t>::max())};
    const std::optional<int> nodes[] = {0, std::nullopt, std::numeric_limits<int>::max(), 7, std::nullopt};
    const std::optional<DipoleIndex> owners[] = {DipoleIndex{0}, std::nullopt,
                                                 DipoleIndex{std::numeric_limits<std::int32_t>::max()}};
    Port port;
    for (std::size_t k = 0; k < std::size(signs); ++k) {
        SCOPED_TRACE(core::valueRepr(signs[k]));
        port.setSign(signs[k]);
        port.setNumNode(nodes[k % std::size(nodes)]);
        port.setOwner(owners[k % std::size(owners)]);
        Port copy = port;
        const Port moved = std::move(copy);
        for (const Port* p : {static_cast<const Port*>(&port), &moved}) {
            EXPECT_EQ(p->sign().kind(), signs[k].kind());
            EXPECT_EQ(p->sign(), signs[k]);
            EXPECT_EQ(p->numNode(), nodes[k % std::size(nodes)]);
            EXPECT_EQ(p->owner(), owners[k % std::size(owners)]);
        }
    }
    // A copy owns its sign: changing one leaves the other.
    port.setSign(Value("a"));
    Port copy = port;
    copy.setSign(Value("b"));
    EXPECT_EQ(port.sign(), Value("a"));
    EXPECT_EQ(copy.sign(), Value("b"));
}

TEST(PortValues, ClearingInPlaceEqualsANewPort) {
    // The request reader clears a port in place instead of assigning Port(): from any state the port must
    // read back as a new one, and take new values as a new one does.
    using Fill = void (*)(Port&);
    const std::pair<const char*, Fill> states[] = {
        {"new", [](Port&) {}},
        {"integers", [](Port& p) {
             p.writeId(5);
             p.writeOwnerId(9);
             p.setIdConnectedPortIds(std::vector<std::int64_t>{3, 4});
         }},
        {"long list", [](Port& p) { p.setIdConnectedPortIds(std::vector<std::int64_t>{1, 2, 3, 4}); }},
        {"values as given", [](Port& p) {
             p.setIdConnectedPorts(Value(Value::List{Value("a"), Value(2.5)}));
             p.setSign(Value("x"));
         }},
        {"solved", [](Port& p) {
             p.setV(Value(std::complex<double>(1.0, -2.0)));
             p.setNumNode(3);
             p.setSign(Value(-1));
             p.setOwner(DipoleIndex{4});
         }},
    };
    for (const auto& [name, fill] : states) {
        SCOPED_TRACE(name);
        Port cleared;
        fill(cleared);
        cleared.clear();
        const Port fresh;
        EXPECT_EQ(cleared.Id(), fresh.Id());
        EXPECT_EQ(cleared.ownerId(), fresh.ownerId());
        EXPECT_TRUE(cleared.IdConnectedPorts().empty());
        EXPECT_EQ(cleared.V(), fresh.V());
        EXPECT_EQ(cleared.numNode(), fresh.numNode());
        EXPECT_EQ(cleared.sign(), fresh.sign());
        EXPECT_EQ(cleared.sign().kind(), Value::Kind::Integer);
        EXPECT_EQ(cleared.owner(), fresh.owner());
        cleared.setIdConnectedPortIds(std::vector<std::int64_t>{7});
        ASSERT_EQ(cleared.IdConnectedPorts().size(), 1U);
        EXPECT_EQ(cleared.IdConnectedPorts()[0], Value(7));
    }
}

TEST(IdentifierList, KeepsEveryListAsGivenAcrossCopiesMovesAndReassignment) {
    // Up to two integers are held inline, anything else as the values given: every list must read back
    // item for item (kind included), name the identifiers identifierOf gives, and survive a copy, a move
    // and a reassignment to a list of the other form.
    const std::vector<Value::List> lists{
        {},
        {Value(3)},
        {Value(3), Value(-4)},
        {Value(3), Value(4), Value(5)},
        {Value(true)},
        {Value(3.0), Value(3)},
        {Value("7"), Value(8)},
        {Value(std::numeric_limits<std::int64_t>::min()), Value(std::numeric_limits<std::int64_t>::max())},
    };
    const auto expectItems = [](const IdentifierList& list, const Value::List& items) {
        ASSERT_EQ(list.size(), items.size());
        EXPECT_EQ(list.empty(), items.empty());
        std::size_t k = 0;
        for (const Value& item : list) {
            EXPECT_EQ(item, items[k]);
            EXPECT_EQ(list[k], items[k]);
            EXPECT_EQ(list.identifier(k), identifierOf(items[k]));
            ++k;
        }
        EXPECT_EQ(k, items.size());
    };
    for (const Value::List& items : lists) {
        SCOPED_TRACE(core::valueText(Value(items)));
        IdentifierList list(items);
        expectItems(list, items);
        const IdentifierList copy(list);
        IdentifierList moved(std::move(list));
        expectItems(copy, items);
        expectItems(moved, items);
        for (const Value::List& other : lists) {
            SCOPED_TRACE(core::valueText(Value(other)));
            IdentifierList target(other);
            target = copy;
            expectItems(target, items);
            target = IdentifierList(other);
            expectItems(target, other);
            target.assign(items);
            expectItems(target, items);
            IdentifierList source(other);
            target = std::move(source);
            expectItems(target, other);
        }
        std::vector<std::int64_t> integers;
        for (const Value& item : items) {
            if (item.kind() == Value::Kind::Integer) integers.push_back(item.asInteger());
        }
        if (integers.size() == items.size()) {
            IdentifierList typed;
            typed.assign({Value("x"), Value("y"), Value("z")});
            typed.assignIntegers(integers);
            expectItems(typed, items);
        }
    }
}

// Four resistors whose portIn slots are A, B, C, D (slots 0, 2, 4, 6).
class FourPorts : public ::testing::Test {
protected:
    void SetUp() override {
        for (int k = 0; k < 4; ++k) addResistor(net, 1.0, {}, std::string(1, static_cast<char>('A' + k)));
    }
    Network net;
    const PortIndex A = PortIndex{0}, B = PortIndex{2}, C = PortIndex{4}, D = PortIndex{6};
};

TEST_F(FourPorts, ConnectJoinsWholeSetsOnce) {
    net.connect(A, B);
    net.connect(C, D);
    net.connect(A, C);
    // Sets of one size: the joining port's set comes first, so A lists B, C, D as the group A, B, C, D that
    // the join forms.
    EXPECT_EQ(net.connectedPorts(A), listOf({B, C, D}));
    EXPECT_EQ(net.connectedPorts(B), listOf({A, C, D}));
    EXPECT_EQ(net.connectedPorts(C), listOf({A, B, D}));
    EXPECT_EQ(net.connectedPorts(D), listOf({A, B, C}));
    net.connect(A, C);
    net.connect(D, B);
    net.connect(A, A);
    EXPECT_EQ(net.connectedPorts(A), listOf({B, C, D}));
    EXPECT_EQ(net.connections().connectedCount(D), 3U);
}

TEST_F(FourPorts, PortJoiningAPairListsItsAnchorFirst) {
    net.connect(A, B);
    net.connect(C, B);  // C reaches the pair through B: it lists B, then B's partner
    EXPECT_EQ(net.connectedPorts(C), listOf({B, A}));
    EXPECT_EQ(net.connectedPorts(A), listOf({B, C}));
    EXPECT_EQ(net.connectedPorts(B), listOf({A, C}));
}

TEST_F(FourPorts, DetachLeavesThePortAloneAndTheOthersJoined) {
    net.connect(A, B);
    net.connect(A, C);
    net.connect(A, D);
    net.detach(B);
    EXPECT_TRUE(net.connectedPorts(B).empty());
    EXPECT_EQ(net.connectedPorts(A), listOf({C, D}));
    EXPECT_EQ(net.connectedPorts(D), listOf({A, C}));
    EXPECT_FALSE(net.connections().areConnected(A, B));
    // A detached port joins again like a new one.
    net.connect(B, D);
    EXPECT_EQ(net.connectedPorts(B), listOf({A, C, D}));
    // Taking out the first and the last member keeps the order of those between.
    net.detach(A);
    net.detach(B);
    EXPECT_EQ(net.connectedPorts(C), listOf({D}));
    EXPECT_EQ(net.connectedPorts(D), listOf({C}));
    net.detach(A);  // alone already: nothing to do
    EXPECT_TRUE(net.connectedPorts(A).empty());
}

TEST_F(FourPorts, ResolutionByIdentifierFirstMatchWinsAndSkipsUnknownAndSelf) {
    // Identifiers: A 10, B 20, C 30, and D also 10, so that 10 names A (the earlier element).
    net.port(A).setId(10);
    net.port(B).setId(20);
    net.port(C).setId(30);
    net.port(D).setId(10);
    net.port(A).setIdConnectedPorts(
        Value(Value::List{Value(20), Value(999), Value(10), Value("30"), Value(1e300), Value(std::nan(""))}));
    net.port(C).setIdConnectedPorts(Value(Value::List{Value(10.0), Value(10)}));
    net.updateConnectedPorts();
    // A lists only B (999 names nothing, 10 is itself, the text "30" is not an identifier, 1e300 and NaN name
    // nothing and are never converted); C joins A's set
    // once through 10.0; D (also Id 10) is never found by its identifier.
    EXPECT_EQ(net.connectedPorts(A), listOf({B, C}));
    EXPECT_EQ(net.connectedPorts(C), listOf({A, B}));
    EXPECT_TRUE(net.connectedPorts(D).empty());

    const PortLookup lookup(net);
    EXPECT_EQ(lookup.getPortFromId(10), A);
    EXPECT_EQ(lookup.getPortFromId(Value(true)), std::nullopt);
    EXPECT_EQ(lookup.getPortFromId(Value(30.5)), std::nullopt);
    EXPECT_EQ(lookup.getPortFromId(Value(std::complex<double>(30.0, 0.0))), C);
}

// Identifier patterns that crowd a hashed table (steps of a large power of two, negative and extreme values,
// repeats): every identifier still names the first port that carries it, as a scan in port order finds it,
// and identifiers next to them name nothing.
TEST(PortLookup, CrowdedIdentifiersNameTheFirstPortAsAScanWould) {
    struct Pattern {
        std::string name;
        std::int64_t (*id)(std::int64_t k);
    };
    const Pattern patterns[] = {
        {"consecutive", [](std::int64_t k) { return k; }},
        {"steps of 2^32", [](std::int64_t k) { return k << 32; }},
        {"steps of 2^40, negative", [](std::int64_t k) { return -(k << 40); }},
        {"repeats of seven values", [](std::int64_t k) { return (k % 7) * 1000003; }},
        {"extremes", [](std::int64_t k) {
             constexpr std::int64_t top = std::numeric_limits<std::int64_t>::max();
             constexpr std::int64_t bottom = std::numeric_limits<std::int64_t>::min();
             return k % 2 == 0 ? top - k : bottom + k;
         }},
    };
    for (const Pattern& pattern : patterns) {
        SCOPED_TRACE(pattern.name);
        Network net;
        for (int e = 0; e < 300; ++e) (void)addResistor(net, 1.0);
        std::vector<std::int64_t> ids;
        for (std::size_t slot = 0; slot < 2 * net.size(); ++slot) {
            const PortIndex p{static_cast<std::int32_t>(slot)};
            ids.push_back(pattern.id(static_cast<std::int64_t>(slot)));
            net.port(p).setId(Value(ids.back()));
        }
        const PortLookup lookup(net);
        for (std::size_t slot = 0; slot < ids.size(); ++slot) {
            const auto first = static_cast<std::size_t>(std::find(ids.begin(), ids.end(), ids[slot]) - ids.begin());
            ASSERT_EQ(lookup.getPortFromId(ids[slot]), PortIndex{static_cast<std::int32_t>(first)}) << slot;
            const std::int64_t id = ids[slot];
            const std::int64_t next = id == std::numeric_limits<std::int64_t>::max() ? id - 1 : id + 1;
            if (std::find(ids.begin(), ids.end(), next) == ids.end()) {
                EXPECT_EQ(lookup.getPortFromId(next), std::nullopt) << slot;
            }
        }
    }
}

TEST(PortLookup, EarlierElementsPortOutBeatsLaterPortIn) {
    Network net;
    const DipoleIndex first = addResistor(net, 1.0);
    const DipoleIndex second = addResistor(net, 1.0);
    net.dipole(first).portIn().setId(1);
    net.dipole(first).portOut().setId(7);
    net.dipole(second).portIn().setId(7);
    EXPECT_EQ(PortLookup(net).getPortFromId(7), net.dipole(first).portOutIndex());
    EXPECT_EQ(PortLookup(net).getPortFromId(8), std::nullopt);
    Network empty;
    EXPECT_EQ(PortLookup(empty).getPortFromId(0), std::nullopt);
}

TEST(ConnectionSets, SlotsFreedByJoinsServeLaterDetachesAndNewPorts) {
    // Joins, detaches and added ports interleaved, held against a plain partition of the ports: every
    // join empties a set's slot, and later detaches and new ports take those slots again.
    ConnectionSets sets;
    std::vector<int> group;  // port -> representative, the model
    const auto add = [&](std::size_t count) {
        sets.addPorts(count);
        for (std::size_t k = 0; k < count; ++k) group.push_back(static_cast<int>(group.size()));
    };
    const auto join = [&](int a, int b) {
        sets.connect(PortIndex{a}, PortIndex{b});
        const int from = group[static_cast<std::size_t>(b)];
        const int to = group[static_cast<std::size_t>(a)];
        for (int& g : group) g = g == from ? to : g;
    };
    const auto detach = [&](int p) {
        sets.detach(PortIndex{p});
        const int old = group[static_cast<std::size_t>(p)];
        if (old == p) {
            // The port was its group's representative: the others take the first of them.
            int next = -1;
            for (std::size_t q = 0; q < group.size(); ++q) {
                if (group[q] == old && static_cast<int>(q) != p && next < 0) next = static_cast<int>(q);
            }
            for (int& g : group) g = g == old ? next : g;
        }
        group[static_cast<std::size_t>(p)] = p;
    };
    const auto check = [&](int step) {
        SCOPED_TRACE(step);
        ASSERT_EQ(sets.portCount(), group.size());
        for (std::size_t a = 0; a < group.size(); ++a) {
            std::size_t mates = 0;
            for (std::size_t b = 0; b < group.size(); ++b) {
                const bool together = a != b && group[a] == group[b];
                mates += together ? 1 : 0;
                ASSERT_EQ(sets.areConnected(PortIndex{static_cast<int>(a)}, PortIndex{static_cast<int>(b)}), together)
                    << a << " " << b;
            }
            ASSERT_EQ(sets.connectedCount(PortIndex{static_cast<int>(a)}), mates) << a;
            ASSERT_EQ(sets.members(PortIndex{static_cast<int>(a)}).size(), mates + 1) << a;
        }
    };
    add(8);
    int step = 0;
    for (const auto& [a, b] : {std::pair{0, 1}, {2, 3}, {0, 2}, {4, 5}, {6, 4}}) {
        join(a, b);
        check(++step);
    }
    for (const int p : {0, 5, 3}) {
        detach(p);
        check(++step);
    }
    add(4);
    check(++step);
    for (const auto& [a, b] : {std::pair{8, 0}, {9, 10}, {11, 9}, {1, 11}, {5, 3}, {7, 1}}) {
        join(a, b);
        check(++step);
    }
    for (const int p : {1, 9, 7}) {
        detach(p);
        check(++step);
    }
    add(2);
    join(12, 13);
    join(13, 2);
    check(++step);
}

TEST(ConnectionSets, NeutralOfALargeNetworkCostsOnePassPerPort) {
    // 26,000 ports that each list the neutral: all-pairs lists would hold 6.8e8 entries.
    Network net;
    constexpr int count = 13000;
    const DipoleIndex neutralOwner = addResistor(net, 1.0);
    net.dipole(neutralOwner).portIn().setId(0);
    for (int k = 0; k < count; ++k) {
        const DipoleIndex d = addPQbus(net, 1.0, 0.5);
        for (Port* p : {&net.dipole(d).portIn(), &net.dipole(d).portOut()}) p->setIdConnectedPorts(Value::List{Value(0)});
        net.dipole(d).portIn().setId(2 * k + 1);
        net.dipole(d).portOut().setId(2 * k + 2);
    }
    net.updateConnectedPorts();
    EXPECT_EQ(net.connections().connectedCount(PortIndex{0}), 2U * count);
    EXPECT_EQ(net.connections().connectedCount(PortIndex{2 * count + 1}), 2U * count);
    EXPECT_TRUE(net.connections().areConnected(PortIndex{3}, PortIndex{2 * count}));
    // The neutral lists the ports in the order they joined; each of them lists the neutral first, then the
    // others in the order they joined.
    const std::vector<PortIndex> listed = net.connectedPorts(PortIndex{0});
    EXPECT_EQ(listed.front(), PortIndex{2});
    EXPECT_EQ(listed.back(), PortIndex{2 * count + 1});
    EXPECT_TRUE(std::is_sorted(listed.begin(), listed.end()));
    const std::vector<PortIndex> later = net.connectedPorts(PortIndex{7});
    EXPECT_EQ(std::vector<PortIndex>(later.begin(), later.begin() + 4),
              listOf({PortIndex{0}, PortIndex{2}, PortIndex{3}, PortIndex{4}}));
}

TEST(PortTopology, IsNodeByConnectionsOrByBusOwner) {
    Network net;
    const DipoleIndex r = addResistor(net, 1.0);
    const DipoleIndex pv = addPVbus(net);
    const DipoleIndex other = addResistor(net, 1.0);
    const PortIndex rIn = net.dipole(r).portInIndex();
    const PortIndex pvIn = net.dipole(pv).portInIndex();
    const PortIndex pvOut = net.dipole(pv).portOutIndex();
    net.dipole(pv).portOut().setId(77);
    net.connect(rIn, pvIn);
    EXPECT_FALSE(isNode(net, rIn));  // a resistor port with one neighbour
    EXPECT_TRUE(isNode(net, pvIn));  // a bus port, no neutral set
    net.setNetworkNeutralPortId(77);
    EXPECT_FALSE(isNode(net, pvOut));  // the bus port that is the neutral
    EXPECT_TRUE(isNode(net, pvIn));
    net.connect(rIn, net.dipole(other).portInIndex());
    EXPECT_TRUE(isNode(net, rIn));  // two neighbours, whatever the owner
    net.port(pvOut).setOwner(std::nullopt);
    EXPECT_FALSE(neutralPortId(net, pvOut).has_value());
    EXPECT_TRUE(isNode(net, pvOut) == false);
}

TEST(PortTopology, IsConnectedToPortBySetOrByNode) {
    Network net;
    const DipoleIndex a = addResistor(net, 1.0);
    const DipoleIndex b = addResistor(net, 1.0);
    const PortIndex aIn = net.dipole(a).portInIndex();
    const PortIndex aOut = net.dipole(a).portOutIndex();
    const PortIndex bIn = net.dipole(b).portInIndex();
    EXPECT_TRUE(isConnectedToPort(net, aIn, aIn));
    EXPECT_FALSE(isConnectedToPort(net, aIn, bIn));  // both unnumbered
    net.port(aIn).setNumNode(3);
    net.port(bIn).setNumNode(3);
    EXPECT_TRUE(isConnectedToPort(net, aIn, bIn));  // same node, neither lists the other
    EXPECT_FALSE(isConnectedToPort(net, aOut, bIn));
    net.connect(aOut, bIn);
    EXPECT_TRUE(isConnectedToPort(net, aOut, bIn));
}

TEST(PortTopology, PrintConnectedDipolesListsOwnersByPosition) {
    Network net;
    const DipoleIndex a = addResistor(net, 1.0, {}, "R1");
    const DipoleIndex b = addResistor(net, 1.0, {}, "R2");
    const DipoleIndex c = addResistor(net, 1.0);
    std::ostringstream none;
    printConnectedDipoles(net, net.dipole(a).portInIndex(), none);
    EXPECT_EQ(none.str(), "");
    net.connect(net.dipole(c).portInIndex(), net.dipole(a).portInIndex());
    net.connect(net.dipole(c).portInIndex(), net.dipole(b).portOutIndex());
    std::ostringstream out;
    printConnectedDipoles(net, net.dipole(c).portInIndex(), out);
    EXPECT_EQ(out.str(), "0 R1\n1 R2\n");
    net.dipole(b).portOut().setOwner(std::nullopt);
    std::ostringstream partial;
    EXPECT_THROW(printConnectedDipoles(net, net.dipole(c).portInIndex(), partial), core::ServerError);
    EXPECT_EQ(partial.str(), "0 R1\n");
}

TEST(NetworkElements, RemovalKeepsOrderIndicesAndConnections) {
    Network net;
    const DipoleIndex a = addResistor(net, 1.0, {}, "a");
    const DipoleIndex b = addResistor(net, 2.0, {}, "b");
    const DipoleIndex c = addResistor(net, 3.0, {}, "c");
    net.connect(net.dipole(a).portOutIndex(), net.dipole(c).portInIndex());
    net.connect(net.dipole(b).portOutIndex(), net.dipole(c).portInIndex());
    net.removeFromNetwork(b);
    ASSERT_EQ(net.size(), 2U);
    const Dipole& moved = net.networkComponents()[1];
    EXPECT_EQ(moved.text(), "c");
    EXPECT_EQ(moved.index(), DipoleIndex{1});
    EXPECT_EQ(moved.portIn().owner(), DipoleIndex{1});
    EXPECT_EQ(net.connectedPorts(moved.portInIndex()), listOf({net.dipole(a).portOutIndex()}));
    EXPECT_THROW(net.removeFromNetwork(DipoleIndex{2}), core::ValueError);
    EXPECT_EQ(net.size(), 2U);
}

}  // namespace
}  // namespace tarvolt::network
