#include "protection/transformer_differential.hpp"

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "protection_fixtures.hpp"

namespace tarvolt::protection {
namespace {

using core::Value;
using testing::Setting;

// Returns the element's position: a later element may move the element list, so no reference is kept.
std::size_t addElement(network::Network& net, std::int64_t id, const std::string& name,
                       std::initializer_list<Setting> settings, std::int64_t in, std::int64_t out) {
    network::Dipole& d = testing::describe(
        net.dipole(network::addImpedance(net, Value(Value::List{Value(0.1), Value(1.0)}))), id, name, settings);
    d.portIn().setId(Value(in));
    d.portOut().setId(Value(out));
    return net.size() - 1;
}

void connect(network::Port& port, std::initializer_list<std::int64_t> ids) {
    std::vector<Value> list;
    for (const std::int64_t id : ids) list.emplace_back(id);
    port.setIdConnectedPorts(std::move(list));
}

// A transformer T1 of two elements listed out of Id order, a bus on the "in" end of its zone and the relay:
//
//   bus (port 91) ── 51 [LV, Id 5] 52 ── 71 [HV, Id 7, tapRatio] 72 ── 81 [feeder, Id 8] 82
//
// Sorted by Id the chain is LV then HV: the zone's "in" end is port 51, its "out" end port 72.
struct Transformer {
    explicit Transformer(std::initializer_list<Setting> relaySettings, double tapRatio = 1.05)
        : net(std::make_unique<network::Network>()) {
        const std::size_t hv =
            addElement(*net, 7, "HV", {{"trafoName", Value("T1")}, {"tapRatio", Value(tapRatio)}}, 71, 72);
        addElement(*net, 5, "LV", {{"trafoName", Value("T1")}}, 51, 52);
        const std::size_t feeder = addElement(*net, 8, "F", {}, 81, 82);
        const std::size_t bus = addElement(*net, 9, "bus", {}, 91, 92);
        relay = &testing::addSwitch(*net, 1, "R87", relaySettings);  // the last element: it stays in place
        connect(net->networkComponents()[hv].portIn(), {52});
        connect(net->networkComponents()[feeder].portIn(), {72});
        connect(net->networkComponents()[bus].portIn(), {51});
    }
    [[nodiscard]] std::optional<DiffMeasure> measure(std::array<Complex, 3> iseq, std::optional<std::int64_t> fault) {
        shortcircuit::ElementRecords records;
        records.set(7, {.I = {}, .U = {}, .Iseq = iseq, .ref = 0});
        const NodeMap map(*net);
        TransformerIndex index(*net);
        return trafo_diff(Device(*relay), *net, records, fault, map, index);
    }
    std::unique_ptr<network::Network> net;
    network::Dipole* relay = nullptr;
};

const Setting T1{"diffTrafo", Value("T1")};
constexpr std::array<Complex, 3> THROUGH{Complex{}, Complex(1000.0), Complex{}};

TEST(TransformerDifferential, ThroughFaultMismatchAndSaturation) {
    struct Case {
        std::string label;
        std::initializer_list<Setting> settings;
        std::array<Complex, 3> iseq;
        double idiff, ibias;
    };
    // Through current 1000 A: the 5 % ratio mismatch leaves 50 A differential, bias (1000 + 950)/2; a
    // transformer saturating at 800 A (20 · 40 A) delivers 800 A on its side: |800 − 950| and (800 + 950)/2.
    for (const Case& c :
         {Case{"mismatch", {T1}, THROUGH, 50.0, 975.0},
          Case{"saturated", {T1, {"ctPrim", Value(40.0)}}, THROUGH, 150.0, 875.0},
          Case{"matched", {T1, {"diffTapSet", Value(1.05)}}, THROUGH, 0.0, 1000.0},
          Case{"zero setting", {T1, {"diffTapSet", Value(0.0)}}, THROUGH, 50.0, 975.0},
          // (0, 600, 400): phase a carries 1000 A, b and c 529.15 A; the largest is the through current.
          Case{"unbalanced", {T1}, {Complex{}, Complex(600.0), Complex(400.0)}, 50.0, 975.0},
          // Zero sequence does not cross the winding.
          Case{"zero sequence", {T1}, {Complex(300.0), Complex{}, Complex{}}, 0.0, 0.0}}) {
        SCOPED_TRACE(c.label);
        Transformer t(c.settings);
        const auto m = t.measure(c.iseq, std::nullopt);
        ASSERT_TRUE(m);
        // The phase currents pass through the 120° operator: the through current is 1000 A to 2e-13.
        EXPECT_NEAR(m->Idiff, c.idiff, 1e-10);
        EXPECT_NEAR(m->Ibias, c.ibias, 1e-10);
        EXPECT_FALSE(m->internal);
    }
}

TEST(TransformerDifferential, ZoneEnds) {
    struct Case {
        std::string label;
        std::string where;
        std::int64_t fault;
        bool internal;
    };
    // The bus port 91 lies on the node of LV's portIn (51): the "in" end. Port 82 lies beyond the feeder.
    for (const Case& c : {Case{"in, capitals", "IN", 91, true}, Case{"in end itself", "in", 51, true},
                          Case{"other terminal", "out", 91, false}, Case{"out end", "out", 81, true},
                          Case{"beyond the zone", "out", 82, false}, Case{"none", "none", 91, false},
                          Case{"unknown word", "inside", 91, false}, Case{"unknown port", "in", 999, false}}) {
        SCOPED_TRACE(c.label);
        Transformer t({T1, {"diffInternal", Value(c.where)}});
        const auto m = t.measure(THROUGH, c.fault);
        ASSERT_TRUE(m);
        EXPECT_EQ(m->internal, c.internal);
        if (c.internal) {
            EXPECT_NEAR(m->Idiff, 1000.0, 1e-10);  // all of the current is differential
            EXPECT_NEAR(m->Ibias, 500.0, 1e-10);
        }
    }
    // Without a fault port every fault is a through fault.
    Transformer t({T1, {"diffInternal", Value("in")}});
    EXPECT_FALSE(t.measure(THROUGH, std::nullopt)->internal);
    const auto zero = t.measure({Complex(300.0), Complex{}, Complex{}}, 91);
    ASSERT_TRUE(zero);
    EXPECT_TRUE(zero->internal);
    EXPECT_EQ(zero->Idiff, 0.0);
}

TEST(TransformerDifferential, FindingTheTransformer) {
    // Naming nothing, or a ratio element without a fault record: no measure.
    Transformer missing({{"diffTrafo", Value("T9")}});
    EXPECT_FALSE(missing.measure(THROUGH, std::nullopt));
    Transformer byName({{"diffTrafo", Value("F")}});  // the feeder element alone, which has no record here
    EXPECT_FALSE(byName.measure(THROUGH, std::nullopt));
    // Found by name: the element HV, tagged T1 but named HV, is its own chain.
    Transformer named({{"diffTrafo", Value("HV")}});
    ASSERT_TRUE(named.measure(THROUGH, std::nullopt));

    // No diffTrafo and no trafoName anywhere: every element is in the chain, sorted by Id, and the ratio
    // element is the one of smallest Id that holds tapRatio (Id 4 here, though listed last).
    auto net = std::make_unique<network::Network>();
    addElement(*net, 6, "a", {{"tapRatio", Value(2.0)}}, 61, 62);
    addElement(*net, 3, "b", {}, 31, 32);
    addElement(*net, 4, "c", {{"tapRatio", Value(1.1)}}, 41, 42);
    const network::Dipole& relay = testing::addSwitch(*net, 10, "R", {{"protType", Value("tdiff")}});
    shortcircuit::ElementRecords records;
    records.set(4, {.I = {}, .U = {}, .Iseq = THROUGH, .ref = 0});
    const NodeMap map(*net);
    TransformerIndex index(*net);
    const auto m = trafo_diff(Device(relay), *net, records, std::nullopt, map, index);
    ASSERT_TRUE(m);
    EXPECT_NEAR(m->Idiff, 100.0, 1e-9);  // |1000 − 1000·(1 − 0.1)|, the ratio of element Id 4
    const auto chain = index.chain("");
    ASSERT_TRUE(chain);
    EXPECT_EQ(net->networkComponents()[chain->first].Id(), 3);
    EXPECT_EQ(net->networkComponents()[chain->last].Id(), 10);
}

TEST(TransformerDifferential, NodeMap) {
    network::Network net;
    addElement(net, 1, "a", {}, 11, 12);
    addElement(net, 2, "b", {}, 21, 22);
    addElement(net, 3, "c", {}, 31, 32);
    const auto elements = net.networkComponents();
    connect(elements[0].portOut(), {21});
    connect(elements[1].portIn(), {12});
    connect(elements[1].portOut(), {500});  // an Id that no element's port carries
    const NodeMap map(net);
    EXPECT_TRUE(map.sameNode(12, 21));
    EXPECT_TRUE(map.sameNode(22, 500));
    EXPECT_FALSE(map.sameNode(11, 12));
    EXPECT_FALSE(map.sameNode(31, 32));
    ASSERT_TRUE(map.representative(31));
    EXPECT_FALSE(map.representative(999));
    EXPECT_FALSE(map.sameNode(999, 11));
}

}  // namespace
}  // namespace tarvolt::protection
