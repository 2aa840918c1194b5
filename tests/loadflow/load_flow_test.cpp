#include "loadflow/load_flow.hpp"

#include <cmath>
#include <complex>
#include <limits>
#include <memory>
#include <optional>
#include <string_view>

#include <gtest/gtest.h>

#include "loadflow/bus_fixtures.hpp"
#include "network/element_classes.hpp"
#include "network/network.hpp"
#include "support/networks.hpp"

namespace tarvolt::loadflow {
namespace {

using fixtures::admittance;
using fixtures::denseInjections;
using fixtures::meshedBranches;

Eigen::VectorXd vec(std::initializer_list<double> values) {
    Eigen::VectorXd v(static_cast<Eigen::Index>(values.size()));
    Eigen::Index k = 0;
    for (const double x : values) {
        v[k++] = x;
    }
    return v;
}

// The polar sums taken over every column 1 … n − 1, zeros included, in ascending order: the dense
// definition that the sparse evaluation must reproduce bit for bit.
std::pair<Eigen::VectorXd, Eigen::VectorXd> denseBusPowers(const Eigen::MatrixXcd& Y, const Eigen::VectorXd& V,
                                                           const Eigen::VectorXd& angV) {
    const Eigen::Index n = Y.rows();
    Eigen::VectorXd P = Eigen::VectorXd::Zero(n);
    Eigen::VectorXd Q = Eigen::VectorXd::Zero(n);
    for (Eigen::Index bus = 1; bus < n; ++bus) {
        for (Eigen::Index other = 1; other < n; ++other) {
            const double angl = std::arg(Y(bus, other)) - angV[bus] + angV[other];
            P[bus] += V[bus] * V[other] * std::abs(Y(bus, other)) * std::cos(angl);
            Q[bus] -= V[bus] * V[other] * std::abs(Y(bus, other)) * std::sin(angl);
        }
    }
    return {P, Q};
}

// Every stored entry outside row and column 0, row by row in ascending columns, with its modulus and
// argument as the matrix gives them; with or without the complex values kept.
TEST(AdmittanceRows, EntriesOfTheMatrixWithOrWithoutValues) {
    using C = std::complex<double>;
    ComplexSparse uncompressed = admittance(6, meshedBranches());
    uncompressed.uncompress();
    uncompressed.coeffRef(5, 1) = C(0.0, 0.0);  // a stored zero, one-sided
    uncompressed.coeffRef(0, 2) = C(1.0, -1.0);
    struct Case {
        const char* name;
        ComplexSparse Y;
    };
    const Case cases[] = {
        {"meshed, couplings to the neutral", admittance(6, meshedBranches())},
        {"uncompressed, a one-sided stored zero", uncompressed},
        {"isolated nodes, no diagonal", admittance(5, {{1, 3, C(0.02, 0.1)}})},
        {"neutral only", ComplexSparse(1, 1)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Eigen::MatrixXcd dense(c.Y);
        const auto n = static_cast<int>(c.Y.rows());
        int stored = 0;
        for (int j = 1; j < n; ++j) {
            for (ComplexSparse::InnerIterator it(c.Y, j); it; ++it) stored += it.row() != 0 ? 1 : 0;
        }
        for (const auto values : {AdmittanceRows::Values::kept, AdmittanceRows::Values::dropped}) {
            const AdmittanceRows rows(c.Y, values);
            ASSERT_EQ(rows.numNodes(), n);
            EXPECT_EQ(rows.numEntries(), stored);
            if (n > 0) {
                EXPECT_EQ(rows.rowBegin(0), rows.rowEnd(0));
            }
            for (int i = 1; i < n; ++i) {
                SCOPED_TRACE(i);
                int diagonal = -1;
                for (int e = rows.rowBegin(i); e < rows.rowEnd(i); ++e) {
                    const int j = rows.column(e);
                    ASSERT_GE(j, 1);
                    if (e > rows.rowBegin(i)) {
                        EXPECT_LT(rows.column(e - 1), j);
                    }
                    EXPECT_EQ(rows.magnitude(e), std::abs(dense(i, j)));
                    EXPECT_EQ(rows.angle(e), std::arg(dense(i, j)));
                    if (values == AdmittanceRows::Values::kept) {
                        EXPECT_EQ(rows.value(e), dense(i, j));
                    }
                    if (j == i) diagonal = e;
                }
                EXPECT_EQ(rows.diagonalEntry(i), diagonal);
            }
        }
    }
}

TEST(BusPowers, SparseSumsEqualTheDenseDefinitionBitForBit) {
    ComplexSparse Y = admittance(6, meshedBranches());
    // Row and column 0 belong to the neutral and must never be read: fill them with nonsense.
    for (int k = 0; k < 6; ++k) {
        Y.coeffRef(0, k) = {1e3, -7.0};
        Y.coeffRef(k, 0) = {-2e3, 5.0};
    }
    Y.coeffRef(1, 5) = 0.0;  // a stored zero adds nothing, as an absent entry does
    Y.makeCompressed();
    const Eigen::VectorXd V = vec({3.0, 1.06, 1.045, 0.98, 1.01, 0.97});
    const Eigen::VectorXd angV = vec({1.0, 0.0, -0.05, -0.12, 0.2, -0.3});

    const auto [P, Q] = busPowers(Y, V, angV);
    const auto [denseP, denseQ] = denseBusPowers(Eigen::MatrixXcd(Y), V, angV);
    for (int k = 0; k < 6; ++k) {
        SCOPED_TRACE(k);
        EXPECT_EQ(P[k], denseP[k]);
        EXPECT_EQ(Q[k], denseQ[k]);
    }
    EXPECT_EQ(P[0], 0.0);
    EXPECT_EQ(Q[0], 0.0);
    // And the polar form is the complex injection V·conj(Y·V) without the neutral's column.
    const Eigen::VectorXcd S = denseInjections(Y, V, angV);
    for (int k = 1; k < 6; ++k) {
        SCOPED_TRACE(k);
        EXPECT_NEAR(P[k], S[k].real(), 1e-12);  // rounding of a dozen terms of order 10
        EXPECT_NEAR(Q[k], S[k].imag(), 1e-12);
    }
}

TEST(BusPowers, FlatProfileGivesConjugateRowSums) {
    // No element to the neutral: every row of Y sums to zero, so a flat profile injects nothing.
    std::vector<fixtures::TestBranch> series = meshedBranches();
    for (fixtures::TestBranch& b : series) {
        b.charging = 0.0;
        b.ratio = 1.0;
    }
    series.pop_back();
    const ComplexSparse Y = admittance(6, series);
    const auto [P, Q] = busPowers(Y, Eigen::VectorXd::Ones(6), Eigen::VectorXd::Zero(6));
    for (int k = 1; k < 6; ++k) {
        SCOPED_TRACE(k);
        EXPECT_NEAR(P[k], 0.0, 1e-12);  // cancellation of terms of order 30
        EXPECT_NEAR(Q[k], 0.0, 1e-12);
    }
    // A node whose magnitude is zero (no bus element) injects nothing and adds nothing to its neighbours.
    const auto [P0, Q0] = busPowers(Y, vec({0.0, 1.0, 1.0, 0.0, 1.0, 1.0}), Eigen::VectorXd::Zero(6));
    EXPECT_EQ(P0[3], 0.0);
    EXPECT_EQ(Q0[3], 0.0);
}

TEST(LargestMismatch, KeepsNaNAndIgnoresUntestedEntries) {
    BusSystem s = fixtures::meshedSystem();
    Eigen::VectorXd P = s.Psch;
    Eigen::VectorXd Q = s.Qsch;
    P[1] = 50.0;  // the slack's active mismatch is an outcome, never tested
    Q[2] = 50.0;  // nor is a PV node's reactive one
    EXPECT_EQ(largestMismatch(s, P, Q), 0.0);
    Q[4] -= 0.25;
    P[3] += 0.125;
    EXPECT_EQ(largestMismatch(s, P, Q), 0.25);
    P[5] = std::numeric_limits<double>::quiet_NaN();
    EXPECT_TRUE(std::isnan(largestMismatch(s, P, Q)));
    s.pvpq.clear();
    s.pq.clear();
    EXPECT_EQ(largestMismatch(s, P, Q), 0.0);
}

using core::Value;
using network::DipoleIndex;
using network::Network;

// Slack bus A at 10 kV (the base voltage, so 1 pu), a reactance to bus B, a load at B:
//
//   A ──[R + jX Ω]── B
//   │                │
//  [slack]       [PQ load]
//   │                │
//   N ───────────────┘
// With the default bases (100 MVA, 10 kV) the impedance base is 1 Ω, so R + jX ohm is R + jX pu.
struct TwoBusNetwork {
    std::unique_ptr<Network> net;
    DipoleIndex slack, line, load;
};

TwoBusNetwork twoBusNetwork(double rOhm, double xOhm, double pLoadMw) {
    TwoBusNetwork c{.net = std::make_unique<Network>(), .slack = {}, .line = {}, .load = {}};
    Network& net = *c.net;
    tarvolt::testing::Wiring w(net);
    c.slack = w.place(network::addSlackBus(net, Value(10.0), Value(0.0)), "A", "N");
    c.line = w.place(network::addImpedance(net, Value(Value::List{Value(rOhm), Value(xOhm)})), "A", "B");
    c.load = w.place(network::addPQbus(net, Value(pLoadMw), Value(0.0)), "B", "N");
    w.neutralAt("N");
    net.setProblemType("loadFlow");
    net.getAdmittanceMatrix();
    return c;
}

TEST(LoadFlowEntries, EveryMethodSolvesTheTwoBusNetworkAndWritesItBack) {
    const double v2 = std::sqrt((1.0 + std::sqrt(0.99)) / 2.0);  // pu, see the two-bus hand solution
    const double delta2 = -std::asin(0.05 / v2);
    struct Case {
        std::string_view method;
        int iterations;
    };
    for (const Case c : {Case{"newtonRaphson", 3}, Case{"fastDecoupled", -1}, Case{"gaussSeidel", -1}}) {
        SCOPED_TRACE(c.method);
        TwoBusNetwork t = twoBusNetwork(0.0, 0.1, 50.0);
        Network& net = *t.net;
        EXPECT_FALSE(net.converged().has_value());
        loadFlowSolver(c.method)(net, 1e-6);
        ASSERT_EQ(net.converged(), std::optional<bool>(true));
        EXPECT_EQ(net.errorMessage(), "");
        if (c.iterations >= 0) {
            EXPECT_EQ(net.iterations(), c.iterations);
        }
        const network::Dipole& load = net.dipole(t.load);
        const network::Dipole& slack = net.dipole(t.slack);
        // A 1e-6 pu mismatch leaves the magnitude within a few 1e-7 pu even for the linear methods.
        EXPECT_NEAR(load.V(), 10.0 * v2, 1e-5);
        EXPECT_NEAR(load.phase(), delta2, 1e-6);
        EXPECT_NEAR(slack.Pgen(), 50.0, 1e-3);  // lossless line: the load, within 1e-6 pu of 100 MVA
        EXPECT_NEAR(slack.Qgen(), 100.0 * 0.0250628145, 1e-3);
        EXPECT_NEAR(slack.V(), 10.0, 1e-12);
        EXPECT_EQ(load.Pload(), 50.0);
        ASSERT_TRUE(net.nodePotentials().has_value());
    }
    // Any other tag, a different case included, is Newton-Raphson.
    for (const std::string_view method : {"", "NewtonRaphson", "newton", "gaussseidel"}) {
        SCOPED_TRACE(method);
        EXPECT_EQ(loadFlowSolver(method), LoadFlowSolver(&newtonRaphson));
    }
}

TEST(LoadFlowEntries, StatusFieldsAndTheFirstMessage) {
    {
        // Non-convergence keeps an earlier text, and still writes back the last state.
        TwoBusNetwork t = twoBusNetwork(0.0, 0.1, 600.0);  // 6 pu over j0.1 pu: no solution
        Network& net = *t.net;
        net.setErrorMessage("défaut antérieur");
        newtonRaphson(net, 1e-6);
        EXPECT_EQ(net.converged(), std::optional<bool>(false));
        EXPECT_EQ(net.iterations(), 50);
        EXPECT_EQ(net.errorMessage(), "défaut antérieur");
        net.setErrorMessage("");
        fastDecoupled(net, 1e-6);
        EXPECT_EQ(net.iterations(), 100);
        EXPECT_EQ(net.errorMessage(), "découplé rapide : pas de convergence en 100 itérations");
    }
    {
        // A singular matrix replaces it. Purely resistive: B' is all zero.
        TwoBusNetwork t = twoBusNetwork(0.1, 0.0, 20.0);
        Network& net = *t.net;
        net.setErrorMessage("défaut antérieur");
        fastDecoupled(net, 1e-6);
        EXPECT_EQ(net.converged(), std::optional<bool>(false));
        EXPECT_EQ(net.iterations(), 1);
        EXPECT_EQ(net.errorMessage(), "matrice B' ou B'' singulière");
        EXPECT_EQ(net.dipole(t.load).V(), 10.0);  // the flat start, written back
        EXPECT_EQ(net.dipole(t.load).phase(), 0.0);
        // A converged call afterwards sets converged but leaves the text in place.
        newtonRaphson(net, 1e-6);
        EXPECT_EQ(net.converged(), std::optional<bool>(true));
        EXPECT_EQ(net.errorMessage(), "matrice B' ou B'' singulière");
    }
}

TEST(LoadFlowEntries, ASecondCallStartsFromTheWrittenAngles) {
    TwoBusNetwork t = twoBusNetwork(0.0, 0.1, 50.0);
    Network& net = *t.net;
    newtonRaphson(net, 1e-10);
    const double solvedPhase = net.dipole(t.load).phase();
    ASSERT_LT(solvedPhase, -0.05);
    // No pass allowed: the call writes back its start, which is the solved angle with the PQ bus at 1 pu.
    newtonRaphson(net, 1e-10, 0);
    EXPECT_EQ(net.dipole(t.load).phase(), solvedPhase);
    EXPECT_EQ(net.dipole(t.load).V(), 10.0);
    EXPECT_EQ(net.iterations(), 0);
    EXPECT_EQ(net.converged(), std::optional<bool>(false));
    EXPECT_EQ(net.errorMessage(), "Newton-Raphson : pas de convergence en 0 itérations");
}

}  // namespace
}  // namespace tarvolt::loadflow
