#include "network/admittance.hpp"

#include <bit>
#include <cmath>
#include <complex>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "core/errors.hpp"
#include "network/element_classes.hpp"
#include "network/mutual.hpp"
#include "network/network.hpp"
#include "support/networks.hpp"

namespace tarvolt::network {
namespace {

using namespace std::complex_literals;
using core::Value;
using testing::Wiring;

Eigen::MatrixXcd dense(const ComplexSparse& m) { return Eigen::MatrixXcd(m); }

// The general road: Eigen's own assembly from the same stamps, duplicates summed.
ComplexSparse eigenFromTriplets(Eigen::Index n, const std::vector<ComplexTriplet>& t) {
    ComplexSparse m(n, n);
    m.setFromTriplets(t.begin(), t.end());
    m.makeCompressed();
    return m;
}

// Same compressed arrays, every value bit for bit (a −0 is not a +0, NaNs are compared by their bits).
void expectSameBits(const ComplexSparse& got, const ComplexSparse& want) {
    ASSERT_TRUE(got.isCompressed());
    ASSERT_EQ(got.rows(), want.rows());
    ASSERT_EQ(got.cols(), want.cols());
    ASSERT_EQ(got.nonZeros(), want.nonZeros());
    for (Eigen::Index j = 0; j <= got.outerSize(); ++j) {
        ASSERT_EQ(got.outerIndexPtr()[j], want.outerIndexPtr()[j]) << "column start " << j;
    }
    for (Eigen::Index k = 0; k < got.nonZeros(); ++k) {
        SCOPED_TRACE(k);
        EXPECT_EQ(got.innerIndexPtr()[k], want.innerIndexPtr()[k]);
        const std::complex<double> a = got.valuePtr()[k];
        const std::complex<double> b = want.valuePtr()[k];
        EXPECT_EQ(std::bit_cast<std::uint64_t>(a.real()), std::bit_cast<std::uint64_t>(b.real())) << a << " " << b;
        EXPECT_EQ(std::bit_cast<std::uint64_t>(a.imag()), std::bit_cast<std::uint64_t>(b.imag())) << a << " " << b;
    }
}

// A resistor of R ohms between the neutral N (node 0) and A (node 1), held by a slack bus on A.
std::unique_ptr<Network> resistorToNeutral(double R) {
    auto net = std::make_unique<Network>();
    Wiring w(*net);
    w.place(addSlackBus(*net, Value(10.0)), "A", "N");
    w.place(addResistor(*net, Value(R)), "A", "N");
    w.neutralAt("N");
    return net;
}

TEST(Admittance, FourOhmResistorInSiAndPerUnit) {
    const auto net = resistorToNeutral(4.0);
    const ComplexSparse reduced = net->getAdmittanceMatrix();
    Eigen::MatrixXcd y(2, 2);
    y << 0.25, -0.25, -0.25, 0.25;
    EXPECT_EQ(dense(net->admittanceMatrixSI()), y);
    EXPECT_EQ(*net->admittanceMatrix(), y);
    EXPECT_EQ(dense(net->admittanceMatrixPU()), y);  // Zbase = 1 Ω at 10 kV, 100 MVA
    EXPECT_EQ(dense(reduced), y.bottomRightCorner(1, 1));
    ASSERT_TRUE(net->impedanceMatrix().has_value());
    EXPECT_NEAR(std::abs((*net->impedanceMatrix())(0, 0) - 4.0), 0.0, 1e-12);

    net->setUbase(20.0);  // Zbase = 4 Ω
    (void)net->getAdmittanceMatrix();
    Eigen::MatrixXcd ypu(2, 2);
    ypu << 1.0, -1.0, -1.0, 1.0;
    EXPECT_EQ(dense(net->admittanceMatrixPU()), ypu);
    EXPECT_NEAR(std::abs((*net->impedanceMatrixPU())(0, 0) - 1.0), 0.0, 1e-12);
}

TEST(Admittance, RatioStampIsAsymmetricWithAPhaseShift) {
    struct Case {
        const char* name;
        double shiftDeg;
    };
    for (const Case c : {Case{"tap only", 0.0}, Case{"tap and 30 degrees", 30.0}}) {
        SCOPED_TRACE(c.name);
        Network net;
        Wiring w(net);
        w.place(addSlackBus(net, Value(10.0)), "A", "N");
        const DipoleIndex t = w.place(addResistor(net, Value(1.0)), "A", "B");
        w.place(addPQbus(net, Value(0.0), Value(0.0)), "B", "N");
        net.dipole(t).extra().set("tapRatio", Value(2.0));
        net.dipole(t).extra().set("phaseShift", Value(c.shiftDeg));
        w.neutralAt("N");
        (void)net.getAdmittanceMatrix();
        const Eigen::MatrixXcd y = *net.admittanceMatrix();
        const std::complex<double> T = std::polar(2.0, c.shiftDeg * M_PI / 180.0);
        // 1e-15: one rounding of the ratio's cosine and sine.
        EXPECT_NEAR(std::abs(y(1, 1) - 0.25), 0.0, 1e-15);
        EXPECT_NEAR(std::abs(y(1, 2) - (-1.0 / std::conj(T))), 0.0, 1e-15);
        EXPECT_NEAR(std::abs(y(2, 1) - (-1.0 / T)), 0.0, 1e-15);
        EXPECT_EQ(y(2, 2), 1.0);
        EXPECT_EQ(y(0, 0), 0.0);  // bus elements are open
    }
}

TEST(Admittance, BranchesThatStampNothing) {
    struct Case {
        const char* name;
        DipoleIndex (*make)(Network&);
    };
    const Case cases[] = {
        {"ammeter", [](Network& n) { return addAmperemeter(n); }},
        {"open switch", [](Network& n) { return addSwitch(n, false); }},
        {"current source", [](Network& n) { return addDCcurrentSource(n, Value(1.0)); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Network net;
        Wiring w(net);
        w.place(addSlackBus(net, Value(10.0)), "A", "N");
        w.place(c.make(net), "A", "B");
        w.place(addPQbus(net, Value(0.0), Value(0.0)), "B", "N");
        w.neutralAt("N");
        const ComplexSparse reduced = net.getAdmittanceMatrix();
        EXPECT_EQ(net.numNodes(), 3);
        EXPECT_TRUE(dense(net.admittanceMatrixSI()).isZero(0.0));
        // Nodes 1 and 2 keep separate rows, and the all-zero reduced matrix has no inverse.
        EXPECT_EQ(reduced.rows(), 2);
        EXPECT_FALSE(net.impedanceMatrix().has_value());
    }
}

// Nodes A and B tied to N only, by 1 Ω and by R ohms: the reduced matrix is diag(1, 1/R), of condition R.
TEST(Admittance, ImpedanceMatrixOnlyBelowTheConditionLimit) {
    for (const auto& [R, inverted] : {std::pair{0.99e12, true}, std::pair{1e12, false}, std::pair{2e12, false}}) {
        SCOPED_TRACE(R);
        Network net;
        Wiring w(net);
        w.place(addPQbus(net, Value(0.0), Value(0.0)), "A", "N");
        w.place(addPQbus(net, Value(0.0), Value(0.0)), "B", "N");
        w.place(addResistor(net, Value(1.0)), "A", "N");
        w.place(addResistor(net, Value(R)), "B", "N");
        w.neutralAt("N");
        (void)net.getAdmittanceMatrix();
        EXPECT_EQ(net.impedanceMatrix().has_value(), inverted);
        EXPECT_EQ(net.impedanceMatrixPU().has_value(), inverted);
    }
}

TEST(Admittance, EmptyAndSingleNodeNetworks) {
    Network empty;
    EXPECT_FALSE(empty.admittanceMatrix().has_value());
    EXPECT_EQ(empty.getAdmittanceMatrix().rows(), 0);
    EXPECT_EQ(empty.admittanceMatrix()->rows(), 0);
    EXPECT_FALSE(empty.impedanceMatrix().has_value());

    Network one;
    Wiring w(one);
    w.place(addResistor(one, Value(1.0)), "X", "X");
    EXPECT_EQ(one.getAdmittanceMatrix().rows(), 0);
    EXPECT_EQ(*one.admittanceMatrix(), Eigen::MatrixXcd::Zero(1, 1));
    EXPECT_FALSE(one.impedanceMatrix().has_value());
}

TEST(Admittance, BusShuntsLandOnTheBusNodeOnly) {
    testing::ThreeBus c = testing::threeBus();
    Network& net = *c.net;
    net.setUbase(20.0);
    net.setBusShunt(c.load, 0.01i);
    net.setBusShunt(c.line, 5.0);  // not a bus element: no node
    (void)net.getAdmittanceMatrix();
    testing::ThreeBus p = testing::threeBus();
    p.net->setUbase(20.0);
    (void)p.net->getAdmittanceMatrix();
    const Eigen::MatrixXcd diff = *net.admittanceMatrix() - *p.net->admittanceMatrix();
    Eigen::MatrixXcd expected = Eigen::MatrixXcd::Zero(3, 3);
    expected(2, 2) = 0.01i;
    // The shunt adds to a diagonal of order 1 S: one rounding.
    EXPECT_LT((diff - expected).norm(), 1e-15);
    const std::complex<double> puGain =
        Eigen::MatrixXcd(net.admittanceMatrixPU())(2, 2) - Eigen::MatrixXcd(p.net->admittanceMatrixPU())(2, 2);
    EXPECT_LT(std::abs(puGain - 0.04i), 1e-14);  // j0.01 S × Zbase 4 Ω
    net.eraseBusShunt(c.load);
    net.eraseBusShunt(c.load);
    (void)net.getAdmittanceMatrix();
    EXPECT_EQ(*net.admittanceMatrix(), *p.net->admittanceMatrix());
}

// Swapping the ports of a line swaps its stamp; the matrix of a meshed network has zero row sums when no
// element has a ratio or a shunt (KCL with all nodes at one potential).
TEST(Admittance, SymmetryAndZeroRowSums) {
    Network net;
    Wiring w(net);
    w.place(addSlackBus(net, Value(10.0)), "A", "N");
    w.place(addImpedance(net, Value(Value::List{Value(1.0), Value(2.0)})), "A", "B");
    w.place(addImpedance(net, Value(Value::List{Value(0.5), Value(1.5)})), "B", "C");
    w.place(addImpedance(net, Value(Value::List{Value(0.2), Value(0.7)})), "C", "A");
    w.place(addInductor(net, Value(0.01)), "B", "C");
    w.place(addPQbus(net, Value(1.0), Value(0.0)), "B", "N");
    w.place(addPQbus(net, Value(1.0), Value(0.0)), "C", "N");
    w.neutralAt("N");
    (void)net.getAdmittanceMatrix();
    const Eigen::MatrixXcd y = *net.admittanceMatrix();
    EXPECT_TRUE(y.isApprox(y.transpose(), 0.0));
    // Rounding only: entries are of order 1 S.
    EXPECT_LT(y.rowwise().sum().norm(), 1e-14);
}

// The sparse assembly sums each entry's stamps in the order of the dense definition: the two agree bit for
// bit, parallel branches, ratios and shunts included.
TEST(Admittance, SparseAssemblyEqualsTheDenseDefinitionExactly) {
    Network net;
    Wiring w(net);
    w.place(addSlackBus(net, Value(10.0)), "A", "N");
    w.place(addImpedance(net, Value(Value::List{Value(0.3), Value(1.1)})), "A", "B");
    w.place(addImpedance(net, Value(Value::List{Value(0.7), Value(0.9)})), "A", "B");
    const DipoleIndex t = w.place(addImpedance(net, Value(Value::List{Value(0.01), Value(0.2)})), "B", "C");
    net.dipole(t).extra().set("tapRatio", Value(1.05));
    net.dipole(t).extra().set("phaseShift", Value(-7.5));
    w.place(addCapacitor(net, Value(3e-6)), "C", "N");
    w.place(addImpedance(net, Value(Value::List{Value(-0.05), Value(0.4)})), "C", "A");  // series compensation
    const DipoleIndex load = w.place(addPQbus(net, Value(1.0), Value(0.0)), "C", "N");
    w.neutralAt("N");
    net.setBusShunt(load, 0.003i);
    (void)net.getAdmittanceMatrix();
    Eigen::MatrixXcd y = Eigen::MatrixXcd::Zero(net.numNodes(), net.numNodes());
    for (const Branch& b : net.branches()) {
        if (b.isOpen() || b.hasCurrentSource() || b.isIdeal() || b.isSelfLoop()) continue;
        const int a = *b.nodeIn();
        const int c = *b.nodeOut();
        const TwoPortStamp s = b.stamp();
        y(a, a) += s.yff;
        y(c, c) += s.ytt;
        y(a, c) += s.yft;
        y(c, a) += s.ytf;
    }
    y(3, 3) += 0.003i;
    EXPECT_EQ(*net.admittanceMatrix(), y);
    EXPECT_EQ(Eigen::MatrixXcd(net.admittanceMatrixPU()), y * net.Zbase());
}

// A chain closed on its own node through a ratio T takes I in and gives conj(T)·I back: a shunt of
// y·|1 − 1/T|², 0.25 S for 1 S behind a ratio of 2. Without a ratio (or with ratios that cancel) it adds
// nothing.
TEST(Admittance, ReducedMatrixKeepsEveryStoredEntryBelowNodeZero) {
    // Stored zeros, entries in row and column 0, an empty column: the reduction drops node 0 and keeps
    // the rest entry for entry, in the order of the block copy.
    ComplexSparse y(4, 4);
    const std::vector<Eigen::Triplet<std::complex<double>>> entries{
        {0, 0, 1.0 + 2.0i}, {1, 0, -1.0}, {0, 1, 3.0}, {1, 1, 0.0}, {3, 1, -0.5i}, {2, 3, 0.25}, {0, 3, 7.0},
        {3, 3, 1e-300}};
    y.setFromTriplets(entries.begin(), entries.end());
    y.makeCompressed();
    ComplexSparse expected = y.bottomRightCorner(3, 3);
    expected.makeCompressed();
    const ComplexSparse reduced = reducedMatrix(y);
    ASSERT_EQ(reduced.rows(), 3);
    ASSERT_EQ(reduced.cols(), 3);
    ASSERT_EQ(reduced.nonZeros(), 4);
    ASSERT_EQ(reduced.nonZeros(), expected.nonZeros());
    for (Eigen::Index k = 0; k <= 3; ++k) EXPECT_EQ(reduced.outerIndexPtr()[k], expected.outerIndexPtr()[k]);
    for (Eigen::Index k = 0; k < reduced.nonZeros(); ++k) {
        EXPECT_EQ(reduced.innerIndexPtr()[k], expected.innerIndexPtr()[k]);
        EXPECT_EQ(reduced.valuePtr()[k], expected.valuePtr()[k]);
    }
}

TEST(Admittance, SelfLoopThroughARatioIsAShunt) {
    for (const bool withRatio : {true, false}) {
        SCOPED_TRACE(withRatio ? "ratio 2" : "no ratio");
        Network net;
        Wiring w(net);
        w.place(addImpedance(net, Value(Value::List{Value(4.0), Value(0.0)})), "N", "A");
        const DipoleIndex loop = w.place(addImpedance(net, Value(Value::List{Value(1.0), Value(0.0)})), "A", "A");
        if (withRatio) net.dipole(loop).extra().set("tapRatio", Value(2.0));
        w.neutralAt("N");
        (void)net.getAdmittanceMatrix();
        const Eigen::MatrixXcd y = *net.admittanceMatrix();
        ASSERT_EQ(y.rows(), 2);
        EXPECT_EQ(y(1, 1), std::complex<double>(withRatio ? 0.5 : 0.25));
        EXPECT_EQ(y(0, 1), std::complex<double>(-0.25));
    }
}

TEST(Admittance, ZeroPowerBaseFailsOnRead) {
    const auto net = resistorToNeutral(4.0);
    net->setSbase(0.0);
    try {
        (void)net->getAdmittanceMatrix();
        FAIL() << "no error";
    } catch (const core::ServerError& e) {
        EXPECT_STREQ(e.what(), "division par zéro : la puissance de base Sbase est nulle");
    }
}

// A build is reused while nothing was written to the network since; each kind of write below must make the
// next build see it: after a first build, the changed network gives the matrices that the same network,
// changed before any build, gives.
TEST(Admittance, RebuildSeesEveryChangeSinceTheLastBuild) {
    struct Change {
        std::string name;
        void (*apply)(testing::ThreeBus&);
    };
    const Change changes[] = {
        {"line impedance", [](testing::ThreeBus& c) {
             c.net->dipole(c.line).setR_X(Value(Value::List{Value(0.3), Value(0.9)}));
         }},
        {"tap ratio in the extra settings", [](testing::ThreeBus& c) {
             c.net->dipole(c.line).extra().set("tapRatio", Value(1.1));
         }},
        {"voltage base", [](testing::ThreeBus& c) { c.net->setUbase(20.0); }},
        {"power base", [](testing::ThreeBus& c) { c.net->setSbase(10.0); }},
        {"bus shunt", [](testing::ThreeBus& c) { c.net->setBusShunt(c.load, 0.01 - 0.02i); }},
        {"added element", [](testing::ThreeBus& c) {
             const DipoleIndex r = addResistor(*c.net, Value(50.0));
             c.net->connect(portInIndex(r), portOutIndex(c.line));
             c.net->connect(portOutIndex(r), portOutIndex(c.slack));
         }},
        {"removed element", [](testing::ThreeBus& c) { c.net->removeFromNetwork(c.load); }},
        {"port taken out of its junction", [](testing::ThreeBus& c) { c.net->detach(portInIndex(c.load)); }},
        {"neutral port", [](testing::ThreeBus& c) { c.net->setNetworkNeutralPortId(99); }},
    };
    for (const Change& change : changes) {
        SCOPED_TRACE(change.name);
        testing::ThreeBus before = testing::threeBus();
        change.apply(before);
        const Eigen::MatrixXcd expected = dense(before.net->getAdmittanceMatrix());

        testing::ThreeBus after = testing::threeBus();
        (void)after.net->getAdmittanceMatrix();
        change.apply(after);
        EXPECT_EQ(dense(after.net->getAdmittanceMatrix()), expected);
        EXPECT_EQ(dense(after.net->admittanceMatrixPU()), dense(before.net->admittanceMatrixPU()));
        EXPECT_EQ(after.net->numNodes(), before.net->numNodes());
        EXPECT_EQ(after.net->branches().size(), before.net->branches().size());
        EXPECT_EQ(after.net->warnings(), before.net->warnings());
    }
}

// A rebuild of an unchanged network gives the same matrices, and the warnings of a build come again with
// each one, as a build from scratch would add them.
TEST(Admittance, UnchangedRebuildRepeatsTheBuildWarnings) {
    testing::ThreeBus c = testing::threeBus();
    c.net->setNetworkNeutralPortId(99);
    const Eigen::MatrixXcd first = dense(c.net->getAdmittanceMatrix());
    const Eigen::MatrixXcd firstPU = dense(c.net->admittanceMatrixPU());
    EXPECT_EQ(dense(c.net->getAdmittanceMatrix()), first);
    EXPECT_EQ(dense(c.net->admittanceMatrixPU()), firstPU);
    const std::string warning = "port neutre 99 introuvable";
    EXPECT_EQ(c.net->warnings(), (std::vector<std::string>{warning, warning}));
}

}  // namespace
}  // namespace tarvolt::network

namespace tarvolt::network {
namespace {

// The direct assembly is held against setFromTriplets on lists where the order of the sums, the sign of a
// zero or a non-finite stamp would show any difference.
TEST(AdmittanceAssembly, CompressedFromTripletsEqualsSetFromTripletsBitForBit) {
    using C = std::complex<double>;
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        const char* name;
        Eigen::Index n;
        std::vector<ComplexTriplet> entries;
    };
    std::vector<Case> cases = {
        {"no entries", 3, {}},
        {"empty matrix", 0, {}},
        {"one node", 1, {{0, 0, C(2.0, -1.0)}}},
        {"negative zero alone and repeated", 3, {{1, 1, C(-0.0, -0.0)}, {2, 2, C(-0.0, 0.0)}, {2, 2, C(-0.0, -0.0)}}},
        {"negative zero then positive", 2, {{1, 0, C(-0.0, -0.0)}, {1, 0, C(0.0, 0.0)}, {0, 1, C(0.0, -0.0)}}},
        {"explicit zeros and an empty column", 4, {{3, 0, C(0.0)}, {0, 3, C(0.0)}, {1, 1, C(1.0)}, {1, 1, C(-1.0)}}},
        {"order of the sums", 3,
         {{1, 1, C(1e16)}, {1, 1, C(1.0)}, {1, 1, C(-1e16)}, {1, 1, C(1.0)}, {2, 1, C(0.1)}, {2, 1, C(0.2)},
          {2, 1, C(0.3)}, {1, 2, C(0.3)}, {1, 2, C(0.2)}, {1, 2, C(0.1)}}},
        {"infinities and NaN", 3,
         {{0, 0, C(inf, 1.0)}, {0, 0, C(-inf, 1.0)}, {1, 2, C(nan, 0.0)}, {1, 2, C(1.0, 2.0)}, {2, 2, C(inf, -inf)},
          {2, 1, C(1.0, -nan)}}},
        {"rows and columns in any order", 5,
         {{4, 0, C(1.0)}, {0, 4, C(2.0)}, {2, 3, C(3.0)}, {3, 2, C(4.0)}, {0, 0, C(5.0)}, {4, 4, C(6.0)},
          {2, 3, C(7.0)}, {1, 3, C(8.0)}, {3, 3, C(9.0)}, {0, 3, C(10.0)}}},
    };
    // Random lists, dense in repeats, of values whose sums round differently in another order.
    std::mt19937 rng(7);
    for (const int n : {2, 7, 40}) {
        std::uniform_int_distribution<int> node(0, n - 1);
        std::uniform_real_distribution<double> part(-1.0, 1.0);
        std::uniform_int_distribution<int> scale(-30, 30);
        Case c{"random", n, {}};
        for (int k = 0; k < 25 * n; ++k) {
            const double s = std::ldexp(1.0, scale(rng));
            c.entries.emplace_back(node(rng), node(rng), C(part(rng) * s, part(rng) * s));
        }
        cases.push_back(std::move(c));
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        expectSameBits(compressedFromTriplets(c.n, c.entries), eigenFromTriplets(c.n, c.entries));
    }
}

// Networks whose stamps repeat entries: parallel branches, a ratio, a self-loop through a ratio, a bus
// shunt, a coupling group, stamps of resistors whose negated zero parts are −0, and an admittance that
// overflows to infinity.
TEST(AdmittanceAssembly, NetworkMatrixEqualsSetFromTripletsOfItsStampsBitForBit) {
    struct Case {
        const char* name;
        std::unique_ptr<Network> (*make)();
        bool coupled = false;
    };
    const Case cases[] = {
        {"three buses",
         [] {
             auto net = std::move(testing::threeBus().net);
             return net;
         }},
        {"parallel lines, ratio, shunt, self-loop",
         [] {
             auto net = std::make_unique<Network>();
             Wiring w(*net);
             w.place(addSlackBus(*net, Value(10.0)), "A", "N");
             w.place(addResistor(*net, Value(4.0)), "A", "B");
             w.place(addResistor(*net, Value(4.0)), "B", "A");
             w.place(addImpedance(*net, Value(Value::List{Value(0.3), Value(1.1)})), "A", "B");
             const DipoleIndex t = w.place(addImpedance(*net, Value(Value::List{Value(0.01), Value(0.2)})), "B", "C");
             net->dipole(t).extra().set("tapRatio", Value(1.05));
             net->dipole(t).extra().set("phaseShift", Value(-7.5));
             const DipoleIndex loop = w.place(addResistor(*net, Value(2.0)), "C", "C");
             net->dipole(loop).extra().set("tapRatio", Value(2.0));
             w.place(addCapacitor(*net, Value(3e-6)), "C", "N");
             w.place(addResistor(*net, Value(1e-320)), "C", "B");
             w.place(addResistor(*net, Value(1.0)), "N", "A");
             const DipoleIndex load = w.place(addPQbus(*net, Value(1.0), Value(0.0)), "C", "N");
             w.neutralAt("N");
             net->setBusShunt(load, std::complex<double>(-0.0, 0.003));
             return net;
         }},
        {"coupled pair",
         [] {
             auto net = std::move(testing::coupledReactances("forward", true).net);
             enable(*net, *net);
             return net;
         },
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::unique_ptr<Network> net = c.make();
        (void)net->getAdmittanceMatrix();
        EXPECT_EQ(!net->mutualGroups().empty(), c.coupled);
        const std::vector<ComplexTriplet> stamps = admittanceTriplets(*net);
        ASSERT_FALSE(stamps.empty());
        const ComplexSparse reference = eigenFromTriplets(net->numNodes(), stamps);
        expectSameBits(net->admittanceMatrixSI(), reference);
        expectSameBits(assembleAdmittance(*net), reference);
        // The per-unit matrix: the same structure, each value scaled by Zbase.
        ComplexSparse scaled = reference;
        for (Eigen::Index k = 0; k < scaled.nonZeros(); ++k) scaled.valuePtr()[k] = scaled.valuePtr()[k] * net->Zbase();
        expectSameBits(net->admittanceMatrixPU(), scaled);
    }
}

}  // namespace
}  // namespace tarvolt::network
