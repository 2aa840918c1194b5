#include "network/bus_tables.hpp"

#include <algorithm>
#include <cmath>
#include <complex>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "core/errors.hpp"
#include "network/element_classes.hpp"
#include "network/network.hpp"
#include "support/expect_error.hpp"
#include "support/networks.hpp"

namespace tarvolt::network {
namespace {

using namespace std::complex_literals;
using core::Value;
using testing::Wiring;

Eigen::VectorXd vec(std::initializer_list<double> values) {
    Eigen::VectorXd v(static_cast<Eigen::Index>(values.size()));
    Eigen::Index k = 0;
    for (const double x : values) v[k++] = x;
    return v;
}

// The solver entry reads all nine from one table: each must equal what its own getter derives afresh.
void expectSnapshotEqualsGetters(const Network& net) {
    const BusVectors buses = busVectors(net);
    EXPECT_EQ(buses.V, net.getVBuses());
    EXPECT_EQ(buses.phase, net.getPhaseVBuses());
    EXPECT_EQ(buses.Pgen, net.getPgenBuses());
    EXPECT_EQ(buses.Qgen, net.getQgenBuses());
    EXPECT_EQ(buses.Pload, net.getPloadBuses());
    EXPECT_EQ(buses.Qload, net.getQloadBuses());
    EXPECT_EQ(buses.pvpq, net.getIndex_PV_PQ_buses());
    EXPECT_EQ(buses.pq, net.getIndex_PQ_buses());
    EXPECT_EQ(buses.pv, net.getIndex_PV_buses());
}

TEST(BusTables, PriorityOfEachTypeText) {
    const std::pair<std::string_view, int> cases[] = {{"SlackBus", 3}, {"PVbus", 2},     {"PQbus", 1},
                                                      {"pqbus", 0},    {"PQbus ", 0},    {"", 0},
                                                      {"Resistor", 0}, {"Amperemeter", 0}};
    for (const auto& [type, priority] : cases) EXPECT_EQ(busPriority(type), priority) << type;
}

TEST(BusTables, ThreeBusExample) {
    testing::ThreeBus c = testing::threeBus(2.0, 1.0);
    Network& net = *c.net;
    (void)net.getAdmittanceMatrix();
    const BusTable table = busTable(net);
    EXPECT_EQ(table.nodes, (std::vector<int>{1, 2}));
    EXPECT_EQ(table.types, (std::vector<std::string>{"SlackBus", "PQbus"}));
    EXPECT_EQ(std::vector<DipoleIndex>(table.elements(0).begin(), table.elements(0).end()), std::vector<DipoleIndex>{c.slack});
    EXPECT_EQ(net.getSlackBusIndex(), 1);
    EXPECT_EQ(net.getIndex_PV_PQ_buses(), std::vector<int>{2});
    EXPECT_EQ(net.getIndex_PQ_buses(), std::vector<int>{2});
    EXPECT_TRUE(net.getIndex_PV_buses().empty());
    EXPECT_EQ(net.getPloadBuses(), vec({0.0, 0.0, 2.0}));
    EXPECT_EQ(net.getQloadBuses(), vec({0.0, 0.0, 1.0}));
    EXPECT_EQ(net.getVBuses(), vec({0.0, 10.0, 0.0}));
    EXPECT_EQ(net.getBus(1), c.slack);
    EXPECT_FALSE(net.getBus(0).has_value());
    EXPECT_FALSE(net.getBus(7).has_value());
    EXPECT_EQ(net.checkLoadFlowNetwork(), "");
}

// Node A holds a slack and a load, node B two PV buses, node C a load.
TEST(BusTables, SeveralElementsOnOneNode) {
    Network net;
    Wiring w(net);
    const DipoleIndex slack = w.place(addSlackBus(net, Value(10.5), Value(0.1), Value(1.0), Value(0.5)), "A", "N");
    w.place(addPQbus(net, Value(3.0), Value(2.0)), "A", "N");
    w.place(addImpedance(net, Value(Value::List{Value(0.1), Value(0.4)})), "A", "B");
    const DipoleIndex pv1 =
        w.place(addPVbus(net, Value(5.0), Value(0.0), Value(10.2), Value(0.2), Value(0.0), Value(0.0)), "B", "N");
    w.place(addPVbus(net, Value(7.0), Value(0.0), Value(9.9), Value(0.3), Value(0.0), Value(0.0)), "B", "N");
    w.place(addImpedance(net, Value(Value::List{Value(0.1), Value(0.4)})), "B", "C");
    w.place(addPQbus(net, Value(1.0), Value(0.0)), "N", "C");  // filed under its portOut's node
    w.neutralAt("N");
    (void)net.getAdmittanceMatrix();
    EXPECT_EQ(net.getBus(1), slack);
    EXPECT_EQ(net.getBus(2), pv1);
    EXPECT_EQ(net.getPloadBuses(), vec({0.0, 4.0, 0.0, 1.0}));
    EXPECT_EQ(net.getPgenBuses(), vec({0.0, 0.0, 12.0, 0.0}));
    EXPECT_EQ(net.getVBuses(), vec({0.0, 10.5, 10.2, 0.0}));
    EXPECT_EQ(net.getPhaseVBuses(), vec({0.0, 0.1, 0.2, 0.0}));
    EXPECT_EQ(net.getIndex_PV_PQ_buses(), (std::vector<int>{2, 3}));
    EXPECT_EQ(net.getIndex_PV_buses(), std::vector<int>{2});
    EXPECT_EQ(net.getIndex_PQ_buses(), std::vector<int>{3});
    expectSnapshotEqualsGetters(net);
}

// Only the main element's V is the level the load flow holds at its node: a second generator there gives way to
// it, whatever its own V; a PQbus starts at the base voltage.
TEST(BusTables, VoltageSetPointsOfTheMainElements) {
    struct Case {
        const char* name;
        double slackV, firstPvV, secondPvV, loadV;
        std::string refusal;
    };
    const std::string positive = " : elle doit être strictement positive";
    for (const Case& c : {
             Case{"sound", 10.0, 10.2, 9.9, 0.0, ""},
             Case{"a second generator of no voltage", 10.0, 10.2, 0.0, -1.0, ""},
             Case{"the node's generator of no voltage", 10.0, 0.0, 9.9, 0.0,
                  "réglage V du dipole G1 (PVbus0) : valeur 0.0 refusée" + positive},
             Case{"a negative slack voltage", -10.0, -10.2, 9.9, 0.0,
                  "réglage V du dipole S (SlackBus0) : valeur -10.0 refusée" + positive},
         }) {
        SCOPED_TRACE(c.name);
        Network net;
        Wiring w(net);
        w.place(addSlackBus(net, Value(c.slackV), {}, {}, {}, {}, Value("S")), "A", "N");
        w.place(addImpedance(net, Value(Value::List{Value(0.1), Value(0.4)})), "A", "B");
        w.place(addPVbus(net, Value(5.0), {}, Value(c.firstPvV), {}, {}, {}, {}, Value("G1")), "B", "N");
        w.place(addPVbus(net, Value(7.0), {}, Value(c.secondPvV), {}, {}, {}, {}, Value("G2")), "B", "N");
        const DipoleIndex load = w.place(addPQbus(net, Value(1.0), {}, {}, Value("L")), "B", "N");
        net.dipole(load).setV(Value(c.loadV));
        w.neutralAt("N");
        (void)net.getAdmittanceMatrix();
        if (c.refusal.empty()) {
            EXPECT_NO_THROW(checkVoltageSetPoints(net));
            continue;
        }
        testing::expectError<core::ValueError>([&net] { checkVoltageSetPoints(net); }, c.refusal);
    }
}

// Bus elements of different nodes interleaved in element order: each node keeps its own elements in element
// order, nodes come in the order of their first element, and the main element is the first of the highest
// priority, wherever it stands.
TEST(BusTables, InterleavedElementsAreFiledUnderTheirNodes) {
    Network net;
    Wiring w(net);
    const DipoleIndex loadB = w.place(addPQbus(net, Value(1.0), Value(0.0)), "B", "N");
    const DipoleIndex loadA1 = w.place(addPQbus(net, Value(2.0), Value(0.0)), "A", "N");
    w.place(addImpedance(net, Value(Value::List{Value(0.1), Value(0.4)})), "A", "B");
    const DipoleIndex slack = w.place(addSlackBus(net, Value(10.0)), "A", "N");
    const DipoleIndex pv1 =
        w.place(addPVbus(net, Value(5.0), Value(0.0), Value(10.2), Value(0.2), Value(0.0), Value(0.0)), "B", "N");
    w.place(addImpedance(net, Value(Value::List{Value(0.1), Value(0.4)})), "B", "C");
    const DipoleIndex loadC = w.place(addPQbus(net, Value(3.0), Value(0.0)), "C", "N");
    const DipoleIndex loadA2 = w.place(addPQbus(net, Value(4.0), Value(0.0)), "A", "N");
    const DipoleIndex pv2 =
        w.place(addPVbus(net, Value(6.0), Value(0.0), Value(9.9), Value(0.3), Value(0.0), Value(0.0)), "B", "N");
    w.neutralAt("N");
    (void)net.getAdmittanceMatrix();
    const auto nodeOf = [&](std::string_view point) { return *net.port(w.point(point)).numNode(); };
    const BusTable table = busTable(net);
    ASSERT_EQ(table.nodes, (std::vector<int>{nodeOf("B"), nodeOf("A"), nodeOf("C")}));
    const auto filed = [&table](std::size_t entry) {
        return std::vector<DipoleIndex>(table.elements(entry).begin(), table.elements(entry).end());
    };
    EXPECT_EQ(filed(0), (std::vector<DipoleIndex>{loadB, pv1, pv2}));
    EXPECT_EQ(filed(1), (std::vector<DipoleIndex>{loadA1, slack, loadA2}));
    EXPECT_EQ(filed(2), (std::vector<DipoleIndex>{loadC}));
    EXPECT_EQ(table.main, (std::vector<DipoleIndex>{pv1, slack, loadC}));
    EXPECT_EQ(table.types, (std::vector<std::string>{"PVbus", "SlackBus", "PQbus"}));
    EXPECT_EQ(table.elementList, (std::vector<DipoleIndex>{loadB, pv1, pv2, loadA1, slack, loadA2, loadC}));
    for (int k = 0; k < net.numNodes(); ++k) {
        const int entry = table.entryOf[static_cast<std::size_t>(k)];
        if (entry >= 0) {
            EXPECT_EQ(table.nodes[static_cast<std::size_t>(entry)], k);
        }
    }
    // Node sums over the filed elements.
    EXPECT_EQ(net.getPloadBuses()[nodeOf("A")], 6.0);
    EXPECT_EQ(net.getPloadBuses()[nodeOf("B")], 1.0);
    EXPECT_EQ(net.getPgenBuses()[nodeOf("B")], 11.0);
    expectSnapshotEqualsGetters(net);
    // The table reads the types as they stand: a generator retyped as a slack takes its node over, and a type
    // text that only looks like a bus type files nothing.
    net.dipole(pv2).setType("SlackBus");
    net.dipole(loadA2).setType("pqbus");
    const BusTable retyped = busTable(net);
    EXPECT_EQ(retyped.main, (std::vector<DipoleIndex>{pv2, slack, loadC}));
    EXPECT_EQ(retyped.elementList, (std::vector<DipoleIndex>{loadB, pv1, pv2, loadA1, slack, loadC}));
}

// A T-junction of lines carries no bus element; leaving it out of the lists would hold it at 0 V, a short
// to neutral in the middle of the network.
TEST(BusTables, NodeWithoutBusElementIsAPassiveLoadNode) {
    Network net;
    Wiring w(net);
    w.place(addSlackBus(net, Value(10.0)), "A", "N");
    w.place(addImpedance(net, Value(Value::List{Value(0.1), Value(0.4)})), "A", "T");
    w.place(addImpedance(net, Value(Value::List{Value(0.1), Value(0.4)})), "T", "B");
    w.place(addImpedance(net, Value(Value::List{Value(0.1), Value(0.4)})), "T", "C");
    w.place(addPQbus(net, Value(1.0), Value(0.0)), "B", "N");
    w.place(addPVbus(net, Value(1.0), Value(0.0), Value(10.0)), "C", "N");
    w.neutralAt("N");
    net.initNetwork({}, 20.0);
    ASSERT_EQ(net.numNodes(), 5);  // N, A, T, B, C
    EXPECT_EQ(net.port(w.point("T")).numNode(), 2);
    EXPECT_EQ(net.getIndex_PV_PQ_buses(), (std::vector<int>{2, 3, 4}));
    EXPECT_EQ(net.getIndex_PQ_buses(), (std::vector<int>{2, 3}));
    const Eigen::VectorXd v = net.getVBuses();
    EXPECT_EQ(v[2], 20.0);  // 1 pu flat start
    EXPECT_EQ(net.getPloadBuses()[2], 0.0);
    expectSnapshotEqualsGetters(net);

    // Behind an open switch the junction is not fed: it stays out, as the load behind it does not.
    Network cut;
    Wiring cw(cut);
    cw.place(addSlackBus(cut, Value(10.0)), "A", "N");
    cw.place(addSwitch(cut, false), "A", "T");
    cw.place(addImpedance(cut, Value(Value::List{Value(0.1), Value(0.4)})), "T", "B");
    cw.place(addImpedance(cut, Value(Value::List{Value(0.1), Value(0.4)})), "T", "C");
    cw.place(addPQbus(cut, Value(1.0), Value(0.0)), "B", "N");
    cw.place(addPQbus(cut, Value(1.0), Value(0.0)), "C", "N");
    cw.neutralAt("N");
    cut.initNetwork();
    EXPECT_EQ(cut.getIndex_PQ_buses(), (std::vector<int>{3, 4}));  // N, A, T (2), B, C
    EXPECT_EQ(cut.getVBuses()[2], 0.0);
    expectSnapshotEqualsGetters(cut);
}

// Whether a node lacks a bus element or not, a frequency that is not a real number fails the reading of
// the start voltages and node lists the same way: their tracing of the fed part forms impedances, and a
// network with a bus element on every node must not skip that error.
TEST(BusTables, UnreadableFrequencyFailsWithOrWithoutBareNodes) {
    for (const bool bare : {false, true}) {
        SCOPED_TRACE(bare ? "a junction without bus element" : "a bus element on every node");
        Network net;
        Wiring w(net);
        w.place(addSlackBus(net, Value(10.0)), "A", "N");
        w.place(addImpedance(net, Value(Value::List{Value(0.1), Value(0.4)})), "A", bare ? "T" : "B");
        if (bare) {
            w.place(addImpedance(net, Value(Value::List{Value(0.1), Value(0.4)})), "T", "B");
            w.place(addImpedance(net, Value(Value::List{Value(0.1), Value(0.4)})), "T", "C");
            w.place(addPQbus(net, Value(1.0), Value(0.0)), "C", "N");
        }
        w.place(addPQbus(net, Value(1.0), Value(0.0)), "B", "N");
        w.neutralAt("N");
        net.initNetwork();
        EXPECT_EQ(net.getIndex_PQ_buses().size(), bare ? 3U : 1U);
        net.setF(Value("50 Hz"));
        for (const auto& read : std::initializer_list<std::function<void()>>{
                 [&net] { (void)net.getVBuses(); }, [&net] { (void)net.getIndex_PQ_buses(); },
                 [&net] { (void)busVectors(net); }}) {
            try {
                read();
                ADD_FAILURE() << "no error";
            } catch (const core::ServerError& e) {
                EXPECT_STREQ(e.what(), "la fréquence du réseau n'est pas un nombre réel : '50 Hz'");
            }
        }
    }
}

TEST(BusTables, AdmissionCheck) {
    struct Case {
        const char* name;
        void (*build)(Network&);
        std::string verdict;
    };
    const Case cases[] = {
        {"no slack",
         [](Network& n) {
             Wiring w(n);
             w.place(addPQbus(n, Value(1.0), Value(0.0)), "A", "N");
             w.place(addResistor(n, Value(1.0)), "A", "N");
         },
         "le load flow nécessite exactement un SlackBus (0 trouvé(s))"},
        {"slacks on two nodes, and an ideal branch",
         [](Network& n) {
             Wiring w(n);
             w.place(addSlackBus(n, Value(10.0)), "A", "N");
             w.place(addSlackBus(n, Value(10.0)), "B", "N");
             w.place(addResistor(n, Value(0.0)), "A", "B");
         },
         "le load flow nécessite exactement un SlackBus (2 trouvé(s))"},
        {"two slacks on one node",
         [](Network& n) {
             Wiring w(n);
             w.place(addSlackBus(n, Value(10.0)), "A", "N");
             w.place(addSlackBus(n, Value(10.0)), "A", "N");
             w.place(addResistor(n, Value(1.0)), "A", "B");
             w.place(addPQbus(n, Value(1.0), Value(0.0)), "B", "N");
         },
         ""},
        {"zero-ohm resistor between nodes without bus",
         [](Network& n) {
             Wiring w(n);
             w.place(addSlackBus(n, Value(10.0)), "A", "N");
             w.place(addResistor(n, Value(1.0)), "A", "B");
             w.place(addResistor(n, Value(1.0)), "A", "C");
             w.place(addResistor(n, Value(1.0)), "B", "N");
             w.place(addResistor(n, Value(1.0)), "C", "N");
             w.place(addResistor(n, Value(0.0)), "B", "C");
         },
         "branche d'impédance nulle entre bus : non supportée en load flow"},
        {"zero impedance with a current source is no ideal branch",
         [](Network& n) {
             Wiring w(n);
             w.place(addSlackBus(n, Value(10.0)), "A", "N");
             w.place(addDCcurrentSource(n, Value(1.0)), "A", "M");
             w.place(addResistor(n, Value(0.0)), "M", "B");
             w.place(addPQbus(n, Value(1.0), Value(0.0)), "B", "N");
         },
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Network net;
        c.build(net);
        net.setNetworkNeutralPortId(2);  // portOut of the first element, on N
        (void)net.getAdmittanceMatrix();
        EXPECT_EQ(net.checkLoadFlowNetwork(), c.verdict);
    }
    Network fresh;
    EXPECT_EQ(fresh.checkLoadFlowNetwork(), "le load flow nécessite exactement un SlackBus (0 trouvé(s))");
}

DipoleIndex line(Network& net) { return addImpedance(net, Value(Value::List{Value(0.1), Value(0.4)})); }

// The admission check counts slack nodes without a table, and the solver lists come from one pass: both
// are held against the bus table itself (the main element's type of every filed node) on networks of
// mixed kinds, retyped elements, look-alike type texts, elements with no bus node, islands and parallel
// lines.
TEST(BusTables, SlackCountAndNodeListsAgreeWithTheTable) {
    struct Case {
        const char* name;
        void (*build)(Network&);
    };
    const Case cases[] = {
        {"one slack with PV and PQ nodes, several elements per node",
         [](Network& n) {
             Wiring w(n);
             w.place(addPQbus(n, Value(1.0), Value(0.0)), "D", "N");
             w.place(addSlackBus(n, Value(10.0)), "A", "N");
             w.place(addPQbus(n, Value(2.0), Value(0.5)), "A", "N");
             w.place(addPVbus(n, Value(5.0), Value(0.0), Value(10.2)), "B", "N");
             w.place(addPVbus(n, Value(3.0), Value(0.0), Value(10.1)), "B", "N");
             w.place(addPQbus(n, Value(1.0), Value(0.0)), "C", "N");
             w.place(addPVbus(n, Value(2.0), Value(0.0), Value(10.0)), "C", "N");
             w.place(line(n), "A", "B");
             w.place(line(n), "B", "C");
             w.place(line(n), "C", "D");
         }},
        {"two slacks on one node and one on another",
         [](Network& n) {
             Wiring w(n);
             w.place(addSlackBus(n, Value(10.0)), "A", "N");
             w.place(addPQbus(n, Value(1.0), Value(0.0)), "B", "N");
             w.place(addSlackBus(n, Value(10.0)), "A", "N");
             w.place(addSlackBus(n, Value(10.0)), "B", "N");
             w.place(line(n), "A", "B");
         }},
        {"retyped elements and a look-alike type text",
         [](Network& n) {
             Wiring w(n);
             const DipoleIndex slack = w.place(addSlackBus(n, Value(10.0)), "A", "N");
             const DipoleIndex load = w.place(addPQbus(n, Value(1.0), Value(0.0)), "B", "N");
             const DipoleIndex other = w.place(addPQbus(n, Value(1.0), Value(0.0)), "C", "N");
             const DipoleIndex gen = w.place(addPVbus(n, Value(1.0), Value(0.0), Value(10.0)), "D", "N");
             w.place(line(n), "A", "B");
             w.place(line(n), "B", "C");
             w.place(line(n), "C", "D");
             n.dipole(slack).setType("PQbus");
             n.dipole(load).setType("SlackBus");
             n.dipole(other).setType("slackbus");
             n.dipole(gen).setType("PQbus");
         }},
        {"a slack with no bus node, none elsewhere",
         [](Network& n) {
             Wiring w(n);
             w.place(addPQbus(n, Value(1.0), Value(0.0)), "A", "N");
             w.place(addSlackBus(n, Value(10.0)), "N", "N");
             w.place(addResistor(n, Value(1.0)), "A", "N");
         }},
        {"a slack on an island, parallel lines",
         [](Network& n) {
             Wiring w(n);
             w.place(addSlackBus(n, Value(10.0)), "A", "N");
             w.place(line(n), "A", "B");
             w.place(line(n), "A", "B");
             w.place(addPVbus(n, Value(1.0), Value(0.0), Value(10.0)), "B", "N");
             w.place(addSlackBus(n, Value(10.0)), "X", "N");
             w.place(line(n), "X", "Y");
             w.place(addPQbus(n, Value(1.0), Value(0.0)), "Y", "N");
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Network net;
        c.build(net);
        net.setNetworkNeutralPortId(2);  // the first element's portOut, on N
        (void)net.getAdmittanceMatrix();
        const BusTable table = busTable(net);
        const BusVectors buses = busVectors(net);
        int slacks = 0;
        std::vector<int> pvpq;
        std::vector<int> pq;
        std::vector<int> pv;
        for (int k = 1; k < net.numNodes(); ++k) {
            const int entry = table.entryOf[static_cast<std::size_t>(k)];
            // A node without bus element is a load node when the tracing lists it at all.
            const bool listed = std::find(buses.pvpq.begin(), buses.pvpq.end(), k) != buses.pvpq.end();
            const std::string type = entry >= 0 ? table.types[static_cast<std::size_t>(entry)] : listed ? "PQbus" : "";
            slacks += type == "SlackBus" ? 1 : 0;
            if (type == "PVbus" || type == "PQbus") pvpq.push_back(k);
            if (type == "PQbus") pq.push_back(k);
            if (type == "PVbus") pv.push_back(k);
        }
        EXPECT_EQ(net.checkLoadFlowNetwork(),
                  slacks == 1 ? "" : "le load flow nécessite exactement un SlackBus (" + std::to_string(slacks) +
                                         " trouvé(s))");
        EXPECT_EQ(buses.pvpq, pvpq);
        EXPECT_EQ(buses.pq, pq);
        EXPECT_EQ(buses.pv, pv);
        expectSnapshotEqualsGetters(net);
    }
}

TEST(BusTables, FlatStartSetsBasesThenLoadVoltages) {
    Network net;
    Wiring w(net);
    w.place(addSlackBus(net, Value(10.5)), "A", "N");
    w.place(addImpedance(net, Value(Value::List{Value(1.0), Value(4.0)})), "A", "B");
    const DipoleIndex pq = w.place(addPQbus(net, Value(1.0), Value(0.0)), "B", "N");
    w.place(addImpedance(net, Value(Value::List{Value(1.0), Value(4.0)})), "A", "C");
    const DipoleIndex pv = w.place(addPVbus(net, Value(1.0), Value(0.0), Value(10.3)), "C", "N");
    w.neutralAt("N");
    net.dipole(pq).setPhase(Value(-0.1));
    net.initNetwork();
    EXPECT_EQ(net.Sbase(), 100.0);
    EXPECT_EQ(net.dipole(pq).V(), 10.0);
    net.initNetwork(200.0, 20.0);
    EXPECT_EQ(net.Sbase(), 200.0);
    EXPECT_EQ(net.Ubase(), 20.0);
    EXPECT_EQ(net.dipole(pq).V(), 20.0);
    EXPECT_EQ(net.dipole(pq).phase(), -0.1);
    EXPECT_EQ(net.dipole(pv).V(), 10.3);
    // A zero base is refused before anything is built or changed.
    for (const auto& [sbase, ubase, text] :
         {std::tuple{0.0, 20.0, "division par zéro : la puissance de base Sbase est nulle"},
          std::tuple{200.0, 0.0, "division par zéro : la tension de base Ubase est nulle"}}) {
        SCOPED_TRACE(text);
        Network copy;
        Wiring cw(copy);
        const DipoleIndex load = cw.place(addPQbus(copy, Value(1.0), Value(0.0)), "B", "N");
        cw.place(addSlackBus(copy, Value(10.0)), "B", "N");
        try {
            copy.initNetwork(sbase, ubase);
            ADD_FAILURE() << "no error";
        } catch (const core::ServerError& e) {
            EXPECT_STREQ(e.what(), text);
        }
        EXPECT_EQ(copy.dipole(load).V(), 0.0);
    }
    // The per-unit matrix stands on the new bases: 1 + j4 Ω at Zbase 2 Ω.
    const std::complex<double> y12 = Eigen::MatrixXcd(net.admittanceMatrixPU())(1, 2);
    EXPECT_LT(std::abs(y12 - (-2.0 / (1.0 + 4.0i))), 1e-15);
}

// A flat start that keeps what its caller has just built gives the network a full flat start gives: the
// same matrices bit for bit, node numbers and warnings, the numbering's warning included.
TEST(BusTables, FlatStartKeepsWhatTheCallerBuilt) {
    // Slack at A, a line to B with a load, and a neutral identifier that names no port.
    const auto feeder = [](std::unique_ptr<Network>& net) {
        net = std::make_unique<Network>();
        Wiring w(*net);
        w.place(addSlackBus(*net, Value(10.5)), "A", "N");
        w.place(addImpedance(*net, Value(Value::List{Value(1.0), Value(4.0)})), "A", "B");
        w.place(addPQbus(*net, Value(1.0), Value(0.5)), "B", "N");
        net->setNetworkNeutralPortId(987);
    };
    struct Case {
        const char* name;
        FlatStartBuild build;
        std::optional<double> sbase;  // MVA, given to the flat start
    };
    for (const Case& c : {Case{"matrices", FlatStartBuild::matrices, {}}, Case{"none", FlatStartBuild::none, {}},
                          Case{"none with a new base", FlatStartBuild::none, 250.0}}) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<Network> kept;
        std::unique_ptr<Network> full;
        feeder(kept);
        feeder(full);
        if (c.build == FlatStartBuild::matrices) {
            kept->numberNetwork();
        } else {
            kept->buildAdmittanceMatrices();
        }
        full->buildAdmittanceMatrices();
        initNetwork(*kept, c.sbase, {}, c.build);
        initNetwork(*full, c.sbase, {});
        ASSERT_EQ(kept->numNodes(), full->numNodes());
        EXPECT_EQ(Eigen::MatrixXcd(kept->admittanceMatrixSI()), Eigen::MatrixXcd(full->admittanceMatrixSI()));
        EXPECT_EQ(Eigen::MatrixXcd(kept->admittanceMatrixPU()), Eigen::MatrixXcd(full->admittanceMatrixPU()));
        EXPECT_EQ(kept->warnings(), full->warnings());
        EXPECT_EQ(kept->warnings().size(), 2U);  // "port neutre 987 introuvable", once per numbering
        for (std::size_t k = 0; k < kept->size(); ++k) {
            const DipoleIndex d{static_cast<std::int32_t>(k)};
            EXPECT_EQ(kept->dipole(d).portIn().numNode(), full->dipole(d).portIn().numNode());
            EXPECT_EQ(kept->dipole(d).portOut().numNode(), full->dipole(d).portOut().numNode());
            EXPECT_EQ(kept->dipole(d).V(), full->dipole(d).V());
        }
    }
}

TEST(BusTables, BusPowersAreTheLineLosses) {
    testing::ThreeBus c = testing::threeBus();
    Network& net = *c.net;
    net.setUbase(1.0);  // Zbase 0.01 Ω: the line is 10 + j50 pu
    (void)net.getAdmittanceMatrix();
    const Eigen::VectorXd V = vec({0.3, 1.02, 0.97});
    const Eigen::VectorXd ang = vec({1.0, 0.0, -0.05});
    const auto [P, Q] = Network::computeBusPowers(net.admittanceMatrixPU(), V, ang);
    EXPECT_EQ(P[0], 0.0);
    EXPECT_EQ(Q[0], 0.0);
    const std::complex<double> v1 = std::polar(1.02, 0.0);
    const std::complex<double> v2 = std::polar(0.97, -0.05);
    const std::complex<double> z = (0.1 + 0.5i) / 0.01;
    const std::complex<double> i = (v1 - v2) / z;
    const std::complex<double> losses = i * std::conj(i) * z;
    // Differences of powers of order 1e-3 pu: rounding near 1e-16.
    EXPECT_LT(std::abs(std::complex<double>(P.sum(), Q.sum()) - losses), 1e-15);
    EXPECT_LT(std::abs(std::complex<double>(P[1], Q[1]) - v1 * std::conj(i)), 1e-15);
    const auto [P1, Q1] = Network::computeBusPowers(ComplexSparse(1, 1), vec({1.0}), vec({0.0}));
    EXPECT_EQ(P1, vec({0.0}));
    EXPECT_EQ(Q1, vec({0.0}));
}

// The main element takes the node's scheduled total less its other elements' generation, each sum formed
// on its own: 0.1 + (0.2 + 0.7) is 0.9999999999999999, where adding term by term gives 1.0.
TEST(BusTables, SlackBalanceAddsTheNodeSumsAsWholes) {
    Network net;
    Wiring w(net);
    const DipoleIndex slack = w.place(addSlackBus(net, Value(10.0), Value(0.0), Value(0.2), Value(0.2)), "A", "N");
    w.place(addPQbus(net, Value(0.7), Value(0.7)), "A", "N");
    w.place(addImpedance(net, Value(Value::List{Value(0.0), Value(1.0)})), "A", "B");
    w.place(addPQbus(net, Value(1.0), Value(0.0)), "B", "N");
    w.neutralAt("N");
    net.initNetwork();
    net.setLoadFlowResults(vec({0.0, 0.001, 0.0}), vec({0.0, 0.001, 0.0}), vec({0.0, 1.0, 1.0}),
                           vec({0.0, 0.0, 0.0}));
    EXPECT_EQ(net.dipole(slack).Pgen(), 0.1 + (0.2 + 0.7));
    EXPECT_EQ(net.dipole(slack).Qgen(), 0.1 + (0.2 + 0.7));
}

TEST(BusTables, WriteBackIntoElements) {
    Network net;
    Wiring w(net);
    const DipoleIndex slack = w.place(addSlackBus(net, Value(10.0), Value(0.0), Value(2.0), Value(0.0)), "A", "N");
    const DipoleIndex extra = w.place(addPQbus(net, Value(3.0), Value(0.0)), "A", "N");
    net.dipole(extra).setPgen(Value(1.0));
    const DipoleIndex line = w.place(addImpedance(net, Value(Value::List{Value(0.0), Value(1.0)})), "A", "B");
    const DipoleIndex load = w.place(addPQbus(net, Value(1.0), Value(0.0)), "B", "N");
    const DipoleIndex gen = w.place(addPQbus(net, Value(1.0), Value(0.0)), "C", "N");
    net.dipole(gen).setPgen(Value(3.0));
    net.dipole(gen).setQgen(Value(1.0));
    w.place(addImpedance(net, Value(Value::List{Value(0.0), Value(1.0)})), "A", "C");
    const DipoleIndex dead = w.place(addPQbus(net, Value(1.0), Value(0.0)), "D", "N");
    w.place(addImpedance(net, Value(Value::List{Value(0.0), Value(1.0)})), "A", "D");
    w.neutralAt("N");
    net.initNetwork();
    // Nodes: N 0, A 1, B 2, C 3, D 4.
    const Eigen::VectorXd P = vec({0.0, 0.5, -0.01, 0.02, 0.0});
    const Eigen::VectorXd Q = vec({0.0, 0.1, 0.0, 0.01, 0.0});
    const Eigen::VectorXd V = vec({0.0, 1.0, 1.02, 1.0, 0.0});
    const Eigen::VectorXd ang = vec({0.0, 0.0, 0.0, 0.0, 0.0});
    for (int pass = 0; pass < 2; ++pass) {
        SCOPED_TRACE(pass);  // a second write-back with the same vectors changes nothing
        net.setLoadFlowResults(P, Q, V, ang);
        EXPECT_DOUBLE_EQ(net.dipole(slack).Pgen(), 50.0 + 2.0 + 3.0 - 1.0);
        EXPECT_DOUBLE_EQ(net.dipole(slack).Qgen(), 10.0);
        EXPECT_EQ(net.dipole(extra).Pgen(), 1.0);
        EXPECT_EQ(net.dipole(load).V(), 10.2);
        // 1 MW at 10.2 kV: I = 1e6 / (√3 · 10200) A, in phase.
        EXPECT_NEAR(std::abs(net.dipole(load).I() - 1e6 / (std::sqrt(3.0) * 10200.0)), 0.0, 1e-9);
        EXPECT_NEAR(std::abs(net.dipole(load).U() - 10200.0), 0.0, 1e-9);
        // The PQbus that also generates reports its net current: 2 MW and 1 Mvar out of the network.
        EXPECT_NEAR(std::abs(net.dipole(gen).I() - std::conj((-2e6 - 1e6i) / (std::sqrt(3.0) * 10000.0))), 0.0,
                    1e-9);
        EXPECT_EQ(net.dipole(dead).I(), 0.0);
        EXPECT_EQ(net.dipole(dead).U(), 0.0);
        ASSERT_TRUE(net.nodePotentials().has_value());
        EXPECT_NEAR(std::abs((*net.nodePotentials())[2]), 5888.972745734183, 1e-9);
        EXPECT_EQ((*net.nodePotentials())[0], 0.0);
        // The line drops 0.2 kV line to line (per phase 200/√3 V) across j1 Ω.
        EXPECT_NEAR(std::abs(net.dipole(line).U()), 200.0, 1e-9);
        EXPECT_NEAR(std::abs(net.dipole(line).I()), 200.0 / std::sqrt(3.0), 1e-9);
    }
}

}  // namespace
}  // namespace tarvolt::network
