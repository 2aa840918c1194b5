/*
 * Checks which feeders the Topology constructor refuses, with the exact message, and which bus
 * order and parent links it gives those it accepts. The refusal table also pins the order of the
 * checks: the source bus, then the branch ends, then a surplus of branches, then the buses not
 * reached from the source. Some cases break several of these rules at once, so moving a check
 * changes the message they get.
 */
#include "der/feeder_topology.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/errors.hpp"

namespace tarvolt::der {
namespace {

// The order of names fixes the bus indices. Naming the source does not declare it: it has to be in
// names as well.
Feeder busesOnly(const std::string& source, const std::vector<std::string>& names) {
    Feeder fd{.source = source};
    for (const std::string& n : names) fd.add_bus(n, 0.4);
    return fd;
}

Line line(const std::string& frm, const std::string& to) { return Line::balanced(frm, to, 0.1, 0.05); }

// frm is the 20 kV side and to the 0.4 kV side, so swapping the two names gives a transformer fed
// from its secondary.
Transformer transformer(const std::string& frm, const std::string& to, const std::string& name = "") {
    return Transformer{.frm = frm, .to = to, .kv1 = 20.0, .kv2 = 0.4, .s_kva = 250.0, .name = name};
}

TEST(Topology, RefusesEveryFeederThatIsNotOneTreeFromItsSource) {
    struct Case {
        std::string what;
        Feeder fd;
        std::string message;
    };
    std::vector<Case> cases;
    {
        Feeder fd{.source = "S"};
        // A is undeclared too, yet the message is about S, because the source is looked up before
        // the branch ends.
        fd.add_line(line("S", "A"));
        cases.push_back({"no buses", fd, "noeud source S inconnu"});
    }
    {
        Feeder fd = busesOnly("S", {"S", "A"});
        fd.add_line(line("S", "A"));
        // Two buses allow 2 - 1 = 1 branch. Both are reached, so only the count refuses this
        // second line.
        fd.add_line(line("A", "S"));
        cases.push_back({"more branches than a tree holds", fd,
                         "réseau non radial : 2 branches pour 2 noeuds (il en faut n - 1 ; ouvrir les boucles)"});
    }
    {
        // Too few branches close no loop: the buses they leave out are not supplied.
        Feeder fd = busesOnly("S", {"S", "A", "B", "C"});
        fd.add_line(line("S", "A"));
        fd.add_line(line("A", "B"));
        cases.push_back({"a bus joined to nothing", fd, "noeuds non alimentés : ['C']"});
    }
    {
        Feeder fd = busesOnly("S", {"S", "A", "B", "C"});
        fd.add_line(line("S", "A"));
        // Two branches for four buses is one short of n - 1 = 3, and B and C are both listed
        // although a line joins them.
        fd.add_line(line("B", "C"));
        cases.push_back({"two buses joined only to each other", fd, "noeuds non alimentés : ['B', 'C']"});
    }
    {
        // An undeclared bus falsifies the count, whichever way: the ends are checked before it.
        Feeder fd = busesOnly("S", {"S", "A", "B", "C"});
        fd.add_line(line("S", "A"));
        fd.add_line(line("B", "X"));
        cases.push_back({"too few branches, one to an undeclared bus", fd, "branche B-X : noeud X inconnu"});
        Feeder more = busesOnly("S", {"S", "A"});
        more.add_line(line("S", "X"));
        // Two branches for two buses would also fail the count, whose message would hide the
        // misspelt end X.
        more.add_line(line("S", "A"));
        cases.push_back({"too many branches, one to an undeclared bus", more, "branche S-X : noeud X inconnu"});
    }
    {
        Feeder fd = busesOnly("S", {"S", "A"});
        // One branch for two buses is the right count, so only the check of the ends can refuse
        // this feeder.
        fd.add_line(line("S", "X"));
        cases.push_back({"unknown bus", fd, "branche S-X : noeud X inconnu"});
    }
    {
        Feeder fd = busesOnly("S", {"S", "A"});
        // The walk from S enters at the to end, which is the secondary. Without a name, the
        // message falls back on bus A.
        fd.add_transformer(transformer("A", "S"));
        cases.push_back({"unnamed transformer from its secondary", fd,
                         "transformateur A alimenté par son secondaire"});
    }
    {
        Feeder fd = busesOnly("S", {"S", "A"});
        fd.add_transformer(transformer("A", "S", "TR1"));
        cases.push_back({"named transformer from its secondary", fd,
                         "transformateur TR1 alimenté par son secondaire"});
    }
    {
        Feeder fd = busesOnly("S", {"S", "A", "B", "N4", "N5"});
        fd.add_line(line("S", "A"));
        // The doubled line makes up for the missing one: 4 branches for 5 buses equals n - 1, so
        // the count passes and only the walk finds the buses left out.
        fd.add_line(line("S", "A"));
        fd.add_line(line("B", "N4"));
        fd.add_line(line("N4", "N5"));
        cases.push_back({"parallel lines", fd, "noeuds non alimentés : ['B', 'N4', 'N5']"});
    }
    {
        Feeder fd = busesOnly("S", {"S", "A", "B"});
        fd.add_line(line("S", "A"));
        // The self loop brings the count to 2 for 3 buses, which passes, but it leads nowhere from
        // S.
        fd.add_line(line("B", "B"));
        cases.push_back({"self loop", fd, "noeuds non alimentés : ['B']"});
    }
    {
        // A name holding an apostrophe is listed between double quotes, where the others get
        // single ones.
        Feeder fd = busesOnly("S", {"S", "A", "l'anse"});
        fd.add_line(line("S", "A"));
        fd.add_line(line("A", "S"));
        cases.push_back({"apostrophe", fd, "noeuds non alimentés : [\"l'anse\"]"});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        try {
            const Topology t(c.fd);
            // Reached only when the constructor did not throw. The failure is not fatal, so the
            // remaining cases still run.
            ADD_FAILURE() << "accepted";
        } catch (const core::LoadFlowError& e) {
            EXPECT_EQ(std::string(e.what()), c.message);
        }
    }
}

TEST(Topology, SingleBusSource) {
    // One bus and no branch satisfies n - 1 = 0: the smallest feeder accepted.
    const Feeder fd = busesOnly("S", {"S"});
    const Topology t(fd);
    EXPECT_EQ(t.order(), std::vector<int>{0});
    EXPECT_TRUE(t.branches().empty());
    EXPECT_EQ(t.parent()[0], Topology::none);
}

TEST(Topology, BreadthFirstWithLowerBranchIndexFirst) {
    //   S(2) --T0-- B(0)        lines first in branch order, so the line S-C (branch 0)
    //     \                     is walked before the transformer S-B (branch 2),
    //      L0-- C(1) --L1-- D(3)  and C comes before B in the order; the line C-D is drawn backwards.
    Feeder fd = busesOnly("S", {"B", "C", "S", "D"});
    // Declaring B again must add no entry: it keeps index 0 and names() still holds four buses,
    // which three branches join.
    fd.add_bus("B", 0.4);
    fd.add_line(line("S", "C"));
    fd.add_line(line("D", "C"));
    fd.add_transformer(transformer("S", "B"));
    const Topology t(fd);
    EXPECT_EQ(t.names(), (std::vector<std::string>{"B", "C", "S", "D"}));
    EXPECT_EQ(t.idx("S"), 2);
    EXPECT_EQ(t.idx("Z"), Topology::none);
    EXPECT_EQ(t.order(), (std::vector<int>{2, 1, 0, 3}));
    EXPECT_EQ(t.parent()[3], 1);
    // Branch 1 was given as D-C, but the walk reaches D from C, so the parent follows the supply
    // and not the direction of drawing.
    EXPECT_EQ(t.parent_branch()[3], 1);
    EXPECT_EQ(t.parent_branch()[0], 2);
    EXPECT_EQ(t.branches()[2].kind, BranchKind::Transformer);
    // Branch numbers run through the lines first and then the transformers, while index counts
    // within the kind: branch 2 is transformer 0.
    EXPECT_EQ(t.branches()[2].index, 0U);
}

}  // namespace
}  // namespace tarvolt::der
