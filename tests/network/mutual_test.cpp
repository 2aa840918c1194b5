/*
 * Tests mutual coupling between branches along the path its data takes, from tags on dipoles to
 * the nodal admittance matrix. Tag values are first read into spans and coupling records; resolve
 * then turns the records into pairs of branch numbers with an impedance each. A resolver set on
 * the network hands such pairs to getAdmittanceMatrix, which merges them into groups and stamps
 * each group as one block. Branch numbers exist only after a build, so both fixtures end with one,
 * and a resolver or a changed dipole takes effect at the next build.
 */
#include "network/mutual.hpp"

#include <complex>
#include <string>
#include <vector>

#include <Eigen/LU>
#include <gtest/gtest.h>

#include "network/element_classes.hpp"
#include "network/network.hpp"
#include "support/networks.hpp"

namespace tarvolt::network {
namespace {

using namespace std::complex_literals;
using core::Value;
using testing::Wiring;

// A span is an ordered pair of fractions of the line, and what cannot be read as two numbers falls
// back to the whole line, (0, 1). Order is restored, so (0.6, 0.2) gives (0.2, 0.6), but the range
// is not enforced: (-0.5, 1.5) comes back as it is. A lone 0.3 has no second bound and counts as
// unreadable, while a third item is ignored.
TEST(MutualSpecs, SpanReadsTheTextFormOfTheTag) {
    struct Case {
        const char* name;
        Value tag;
        std::pair<double, double> span;
    };
    const Case cases[] = {
        {"list reversed", Value(Value::List{Value(0.6), Value(0.2)}), {0.2, 0.6}},
        {"single number", Value(0.3), {0.0, 1.0}},
        {"text without brackets", Value("0.2, 0.6"), {0.2, 0.6}},
        {"no comma", Value("0.2 0.6"), {0.0, 1.0}},
        {"three items", Value(Value::List{Value(0.2), Value(0.5), Value(0.9)}), {0.2, 0.5}},
        {"unclamped", Value(Value::List{Value(-0.5), Value(1.5)}), {-0.5, 1.5}},
        {"empty list", Value(Value::List{}), {0.0, 1.0}},
        {"unreadable", Value("[a, b]"), {0.0, 1.0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(span(c.tag), c.span);
    }
    // A dipole that carries no span tag at all gets the same default as an unreadable one.
    Network net;
    const DipoleIndex d = addResistor(net, Value(1.0));
    EXPECT_EQ(span(net.dipole(d)), (std::pair<double, double>{0.0, 1.0}));
}

// Records are separated by | and their fields by semicolons: name, real part, imaginary part,
// sense. A missing imaginary part counts as zero, so "L3;0.1" gives 0.1, but a record whose
// impedance is zero, whose number is unreadable or whose name is empty is dropped without harming
// its neighbours. Numbers take a decimal point only, hence nothing from "0,1". The sense ignores
// case and surrounding blanks, and an unknown word becomes auto.
TEST(MutualSpecs, ParseSpecsKeepsReadableItems) {
    struct Expected {
        std::string name;
        std::complex<double> zm;
        std::string sense;
    };
    struct Case {
        const char* text;
        std::vector<Expected> specs;
    };
    const Case cases[] = {
        {"L2;0.05;0.3", {{"L2", 0.05 + 0.3i, "auto"}}},
        {"L2;0;0.3;Opposite|L3;0.1", {{"L2", 0.3i, "opposite"}, {"L3", 0.1, "auto"}}},
        {"L2", {}},
        {"L2;0;0", {}},
        {"L2;0,1;0,3", {}},
        {"L2;x;0.3|L3;0.1;0.2", {{"L3", 0.1 + 0.2i, "auto"}}},
        {"L2;0.1;0.2;both", {{"L2", 0.1 + 0.2i, "auto"}}},
        {"  Lx ; 0.1 ; 0.2 ; SAME ", {{"Lx", 0.1 + 0.2i, "same"}}},
        {";0.1;0.2|", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const std::vector<CouplingSpec> specs = parseSpecs(Value(c.text));
        // Must stop the test on a mismatch, since the loop below indexes the expected records by
        // the parsed count.
        ASSERT_EQ(specs.size(), c.specs.size());
        for (std::size_t k = 0; k < specs.size(); ++k) {
            EXPECT_EQ(specs[k].name, c.specs[k].name);
            EXPECT_EQ(specs[k].Zm, c.specs[k].zm);
            EXPECT_EQ(specs[k].sense, c.specs[k].sense);
        }
    }
    // A tag holding a plain number has no name field and yields no record.
    EXPECT_TRUE(parseSpecs(Value(12.0)).empty());
}

// Without a tag, enable leaves the network with no resolver, so an uncoupled network builds as if
// the feature did not exist.
TEST(MutualSpecs, EnableOnlyWhereATagExists) {
    testing::ThreeBus plain = testing::threeBus();
    enable(*plain.net, *plain.net);
    EXPECT_FALSE(plain.net->mutualResolver());
    // The presence of the tag counts, not its content: an empty text is enough to install the
    // resolver, which then finds no record to resolve.
    plain.net->dipole(plain.load).extra().set("mutual0", Value(""));
    EXPECT_TRUE(hasMutuals(*plain.net));
    enable(*plain.net, *plain.net);
    EXPECT_TRUE(plain.net->mutualResolver());
    (void)plain.net->getAdmittanceMatrix();  // no lineId anywhere: no pair, no warning
    EXPECT_TRUE(plain.net->mutualGroups().empty());
    EXPECT_TRUE(plain.net->warnings().empty());
}

// Four impedances from a common node A (node 1) to nodes B, C, D, E, each a branch of its own.
struct Star {
    Network net;
    // Indexed as the ends B, C, D, E; the tests name coupled branches by these positions and
    // translate them with branchOf.
    DipoleIndex z[4];
};

// Each impedance has the same value and each far end its own load to N. The closing build traces
// the branches, which branchOf needs, and runs before any resolver is set, so it adds no group and
// no coupling warning.
void buildStar(Star& s, std::complex<double> zref) {
    Wiring w(s.net);
    w.place(addSlackBus(s.net, Value(10.0)), "A", "N");
    const char* ends[] = {"B", "C", "D", "E"};
    for (int k = 0; k < 4; ++k) {
        s.z[k] = w.place(addImpedance(s.net, Value(Value::List{Value(zref.real()), Value(zref.imag())})), "A", ends[k]);
        w.place(addPQbus(s.net, Value(1.0), Value(0.0)), ends[k], "N");
    }
    w.neutralAt("N");
    (void)s.net.getAdmittanceMatrix();
}

// Looks only at the first dipole of each branch, so a dipole further along a branch is not found.
// The result -1 is no valid index, and callers use the number without checking it.
int branchOf(const Network& net, DipoleIndex d) {
    for (const Branch& b : net.branches()) {
        if (b.dipoles()[0] == d) return b.branchNumber();
    }
    return -1;
}

// Pairs sharing a branch, directly or through others, end in one group, and the order of members
// matters because it fixes the rows of the group's matrix. In "joined later", (2, 3) and (0, 1)
// start apart; (3, 0) then joins them as 2, 3, 0, 1. A branch paired with itself forms a group of
// one.
TEST(MutualGroups, UnionOfPairsInMemberOrder) {
    struct Pair {
        int a, b;
    };
    struct Case {
        const char* name;
        std::vector<Pair> pairs;
        std::vector<std::vector<int>> groups;  // positions in Star::z
    };
    const Case cases[] = {
        {"chain", {{0, 1}, {2, 3}, {1, 2}}, {{0, 1, 2, 3}}},
        {"two groups", {{0, 1}, {2, 3}}, {{0, 1}, {2, 3}}},
        {"joined later", {{2, 3}, {0, 1}, {3, 0}}, {{2, 3, 0, 1}}},
        {"self pair", {{0, 0}}, {{0}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Star s;
        buildStar(s, 1.0 + 3.0i);
        std::vector<CoupledPair> pairs;
        for (const Pair& p : c.pairs) {
            pairs.push_back({branchOf(s.net, s.z[p.a]), branchOf(s.net, s.z[p.b]), 0.5i});
        }
        // The pairs are captured by copy because the network keeps the resolver and calls it at
        // each later build. Their numbers come from the build before, so the next one must trace
        // the same branches in the same order.
        s.net.setMutualResolver([pairs](const Network&) { return pairs; });
        (void)s.net.getAdmittanceMatrix();
        ASSERT_EQ(s.net.mutualGroups().size(), c.groups.size());
        for (std::size_t g = 0; g < c.groups.size(); ++g) {
            const MutualGroup& group = s.net.mutualGroups()[g];
            ASSERT_EQ(group.branches.size(), c.groups[g].size());
            for (std::size_t k = 0; k < group.branches.size(); ++k) {
                EXPECT_EQ(group.branches[k], branchOf(s.net, s.z[c.groups[g][k]]));
                // The reverse table is indexed by branch number and must agree with the groups: it
                // gives the group and the row of the branch in it.
                const MutualPlace place = *s.net.mutualOf()[group.branches[k]];
                EXPECT_EQ(place.group, static_cast<int>(g));
                EXPECT_EQ(place.position, static_cast<int>(k));
            }
        }
    }
}

// Repeated pairs add up whatever their order, so the off-diagonal term is j0.25 + j0.5 = j0.75. A
// self pair counts twice on the diagonal, once for each of the two symmetric places: j3 + 2·j0.1 =
// j3.2.
TEST(MutualGroups, GroupImpedanceAndItsStamp) {
    Star s;
    buildStar(s, 3.0i);
    const int a = branchOf(s.net, s.z[0]);
    const int b = branchOf(s.net, s.z[1]);
    // (A, B, Z1), (B, A, Z2) and (A, A, Z3): Z = [[j3 + 2·Z3, Z1 + Z2], [Z1 + Z2, j3]].
    const std::vector<CoupledPair> pairs = {{a, b, 0.25i}, {b, a, 0.5i}, {a, a, 0.1i}};
    s.net.setMutualResolver([pairs](const Network&) { return pairs; });
    // The same network without a resolver supplies the matrix from which the expected one is
    // derived.
    Star plain;
    buildStar(plain, 3.0i);
    (void)s.net.getAdmittanceMatrix();
    Eigen::Matrix2cd z;
    z << 3.2i, 0.75i, 0.75i, 3.0i;
    const Eigen::Matrix2cd yb = z.inverse();
    ASSERT_EQ(s.net.mutualGroups().size(), 1U);
    EXPECT_LT((s.net.mutualGroups()[0].Yb - yb).norm(), 1e-15);
    // Both branches run from A (node 1); z[0] ends at node 2, z[1] at node 4 (ends are numbered as met).
    const int cA = *s.net.branches()[a].nodeOut();
    const int cB = *s.net.branches()[b].nodeOut();
    const Eigen::MatrixXcd y = *s.net.admittanceMatrix();
    const Eigen::MatrixXcd y0 = *plain.net.admittanceMatrix();
    Eigen::MatrixXcd expected = y0;
    const int ends[2][2] = {{1, cA}, {1, cB}};
    for (int i = 0; i < 2; ++i) {
        // Both branches have the impedance j3, so one value serves for removing either of their
        // uncoupled stamps.
        const std::complex<double> single = 1.0 / 3.0i;
        // Remove the single stamp, add the block.
        expected(ends[i][0], ends[i][0]) -= single;
        expected(ends[i][1], ends[i][1]) -= single;
        expected(ends[i][0], ends[i][1]) += single;
        expected(ends[i][1], ends[i][0]) += single;
        // Term (i, j) is the current in branch i caused by the voltage across branch j. It leaves
        // the first end of i and enters the second, and the voltage is first end minus second,
        // which gives the signs +, −, −, +. For i ≠ j it also links the far ends of the two
        // branches, which have no direct connection.
        for (int j = 0; j < 2; ++j) {
            expected(ends[i][0], ends[j][0]) += yb(i, j);
            expected(ends[i][0], ends[j][1]) -= yb(i, j);
            expected(ends[i][1], ends[j][0]) -= yb(i, j);
            expected(ends[i][1], ends[j][1]) += yb(i, j);
        }
    }
    EXPECT_LT((y - expected).norm(), 1e-14);
}

// One group that cannot be inverted must not cost the others their coupling. The first has
// determinant j1·j1 − j1·j1 = 0, the second −1 + 0.25 = −0.75.
TEST(MutualGroups, SingularGroupIsDroppedWithAWarning) {
    Star s;
    buildStar(s, 1.0i);
    const int b[4] = {branchOf(s.net, s.z[0]), branchOf(s.net, s.z[1]), branchOf(s.net, s.z[2]),
                      branchOf(s.net, s.z[3])};
    // [A, B]: j1 and j1 coupled by j1, determinant 0. [C, D]: regular.
    const std::vector<CoupledPair> pairs = {{b[0], b[1], 1.0i}, {b[2], b[3], 0.5i}};
    s.net.setMutualResolver([pairs](const Network&) { return pairs; });
    (void)s.net.getAdmittanceMatrix();
    (void)s.net.getAdmittanceMatrix();
    // The surviving group moves up to index 0, and the branches of the dropped one have no place
    // in the reverse table, so they count as uncoupled.
    ASSERT_EQ(s.net.mutualGroups().size(), 1U);
    EXPECT_EQ(s.net.mutualGroups()[0].branches, (std::vector<int>{b[2], b[3]}));
    EXPECT_FALSE(s.net.mutualOf()[b[0]].has_value());
    // One warning per build since the resolver was set: warnings accumulate over the two builds.
    EXPECT_EQ(s.net.warnings(),
              std::vector<std::string>(2, "couplage mutuel : matrice des impédances singulière, couplage ignoré"));
}

// Lines drawn as element sections between nodes A (1) and B (2) of a small network:
//   L1: one section A→B;   L2: two sections A→M→B at spans (0, 0.5) and (0.5, 1), M a node.
struct Lines {
    Network net;
    DipoleIndex l1, l2a, l2b;
};

// Only L1 carries the coupling tag, and it has no span, so it covers its whole line. The two
// halves of L2 give their spans once as a list and once as text, so both forms are exercised.
// Reversing L1 swaps its ends and changes nothing else.
void buildLines(Lines& s, const std::string& mutual, bool reverseL1 = false) {
    Wiring w(s.net);
    w.place(addSlackBus(s.net, Value(10.0)), "A", "N");
    w.place(addPQbus(s.net, Value(1.0), Value(0.0)), "B", "N");
    w.place(addPQbus(s.net, Value(1.0), Value(0.0)), "M", "N");
    const Value z(Value::List{Value(0.1), Value(0.4)});
    s.l1 = reverseL1 ? w.place(addImpedance(s.net, z), "B", "A") : w.place(addImpedance(s.net, z), "A", "B");
    s.l2a = w.place(addImpedance(s.net, z), "A", "M");
    s.l2b = w.place(addImpedance(s.net, z), "M", "B");
    s.net.dipole(s.l1).extra().set("lineId", Value("L1"));
    s.net.dipole(s.l2a).extra().set("lineId", Value("L2"));
    s.net.dipole(s.l2b).extra().set("lineId", Value("L2"));
    s.net.dipole(s.l2a).extra().set("lineSpan", Value(Value::List{Value(0.0), Value(0.5)}));
    s.net.dipole(s.l2b).extra().set("lineSpan", Value("[0.5, 1]"));
    s.net.dipole(s.l1).extra().set("mutual0", Value(mutual));
    w.neutralAt("N");
    (void)s.net.getAdmittanceMatrix();
}

// Each pair takes the share of the coupling impedance that its spans overlap: L1 covers 0 to 1 and
// each half of L2 covers 0.5, so j1 gives j0.5 in size. The sign is the product of the declared
// sense and the tracing directions; with "opposite", the second section is turned twice and comes
// out positive.
TEST(MutualResolve, SectionsOverlapAndSenses) {
    struct Case {
        const char* mutual;
        bool reverseL1;
        std::vector<std::complex<double>> zm;  // per entry, own section × other sections in order
    };
    // Traced branches: L1 and L2's first section run 1 → 2 and 1 → 3 in their line's direction; the second
    // section is traced from B (node 2) to M (node 3), against its line, so its entries change sign.
    const Case cases[] = {
        {"L2;0;1;same", false, {0.5i, -0.5i}},
        {"L2;0;1;auto", false, {0.5i, -0.5i}},
        // L1 drawn B→A has sense −1 in its branch: auto finds the lines opposite, mirrors L2's spans, and the
        // coupling in branch directions comes out as before.
        {"L2;0;1;auto", true, {0.5i, -0.5i}},
        {"L2;0;1;opposite", false, {-0.5i, 0.5i}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.mutual << (c.reverseL1 ? " reversed" : ""));
        Lines s;
        buildLines(s, c.mutual, c.reverseL1);
        std::vector<std::string> warnings;
        // Called directly, without enable, so the pairs can be seen before the network groups
        // them.
        const std::vector<CoupledPair> pairs = resolve(s.net, [&](std::string w) { warnings.push_back(w); });
        EXPECT_TRUE(warnings.empty());
        ASSERT_EQ(pairs.size(), c.zm.size());
        for (std::size_t k = 0; k < pairs.size(); ++k) {
            EXPECT_EQ(s.net.branches()[pairs[k].a].dipoles()[0], s.l1);
            EXPECT_LT(std::abs(pairs[k].Zm - c.zm[k]), 1e-15);
        }
    }
}

TEST(MutualResolve, WarningsAndSilentSkips) {
    struct Case {
        const char* name;
        const char* mutual;
        void (*change)(Lines&);
        std::size_t pairs;
        std::vector<std::string> warnings;
    };
    const Case cases[] = {
        {"line not found", "L9;0;1", nullptr, 0,
         {"couplage homopolaire L1 – L9 : ligne L9 introuvable, couplage ignoré"}},
        {"own line", "L1;0;1", nullptr, 0, {}},
        {"pair named twice: the first record decides", "L2;0;1|L2;0;5", nullptr, 2, {}},
        {"a section behind a transformer", "L2;0;1",
         [](Lines& s) { s.net.dipole(s.l2a).extra().set("tapRatio", Value(1.1)); }, 1,
         {"couplage homopolaire L1 – L2 : branche non couplable (transformateur, source ou impédance nulle), "
          "couplage ignoré"}},
        {"an open section is dropped silently", "L2;0;1", [](Lines& s) { s.net.dipole(s.l2b).writeR(INF); }, 1, {}},
        {"spans that only touch", "L2;0;1",
         [](Lines& s) { s.net.dipole(s.l1).extra().set("lineSpan", Value(Value::List{Value(0.0), Value(0.5)})); }, 1,
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Lines s;
        buildLines(s, c.mutual);
        // A change to a dipole reaches the branches only through a new build, and resolve reads
        // the branches.
        if (c.change != nullptr) {
            c.change(s);
            (void)s.net.getAdmittanceMatrix();
        }
        std::vector<std::string> warnings;
        const std::vector<CoupledPair> pairs = resolve(s.net, [&](std::string w) { warnings.push_back(w); });
        EXPECT_EQ(pairs.size(), c.pairs);
        EXPECT_EQ(warnings, c.warnings);
    }
}

// Through enable, the resolution's warnings reach the given network at every build.
TEST(MutualResolve, WarningsGoToTheRequestNetworkAtEveryBuild) {
    // The network being built and the one receiving warnings are distinct here. The resolver
    // reports to the second during each build of the first, so the second must outlive those
    // builds. The build inside buildLines precedes enable and reports nothing, which leaves
    // exactly two.
    Lines s;
    buildLines(s, "L9;0;1");
    Network request;
    enable(s.net, request);
    (void)s.net.getAdmittanceMatrix();
    (void)s.net.getAdmittanceMatrix();
    EXPECT_EQ(request.warnings().size(), 2U);
    EXPECT_TRUE(s.net.warnings().empty());
}

}  // namespace
}  // namespace tarvolt::network
