// STATCOM and SVC units: recognition, ratings, the readings that move them between regulation and their
// limits, and the inner loop against the root of the characteristic on a two-bus network.
#include <cmath>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "regulation/two_bus.hpp"

#include "core/value.hpp"
#include "loadflow/load_flow.hpp"
#include "network/network.hpp"
#include "regulation/var_compensator.hpp"

namespace tarvolt::regulation::compensation {
namespace {

using core::Value;
using network::DipoleIndex;
using network::Network;
using testing::TwoBus;
using testing::twoBus;

DipoleIndex addUnit(TwoBus& tb, std::string_view derType, std::vector<std::pair<const char*, double>> settings,
                    std::string_view type = "PVbus") {
    Network& net = *tb.net;
    const DipoleIndex d = type == "PQbus" ? network::addPQbus(net, {}, {}, {}, Value(""))
                          : type == "SlackBus"
                              ? network::addSlackBus(net, Value(10.0), {}, {}, {}, {}, Value("SB"))
                              : network::addPVbus(net, Value(0.0), {}, Value(10.0), {}, {}, {}, {}, Value(""));
    net.dipole(d).setId(Value(4));
    net.dipole(d).extra().set("derType", Value(std::string(derType)));
    for (const auto& [key, value] : settings) net.dipole(d).extra().set(key, Value(value));
    (void)tb.wiring.place(d, "B", "N");
    return d;
}

// The point where the two-bus network meets the characteristic V = vref − slope·q/qmax, by bisection on
// q: the bus sees the load's Q less q.
std::pair<double, double> characteristicPoint(double x, double p, double qLoad, double qmax, double slope,
                                              double vref = 1.0) {
    const auto gap = [&](double q) {
        return testing::twoBusVoltage(x, p, qLoad - q / 100.0) - (vref - slope * q / qmax);
    };
    double lo = 0.0, hi = qmax;
    for (int i = 0; i < 200; ++i) {
        const double mid = (lo + hi) / 2.0;
        (gap(lo) < 0.0) == (gap(mid) < 0.0) ? lo = mid : hi = mid;
    }
    const double q = (lo + hi) / 2.0;
    return {vref - slope * q / qmax, q};
}

int solverRuns = 0;
loadflow::LoadFlowResult countedNewton(Network& net, double precision) {
    ++solverRuns;
    return loadflow::newtonRaphson(net, precision);
}

TEST(VarKind, PvOrSlackElementsWithTheirDerType) {
    struct Case {
        const char* type;
        const char* derType;
        bool device;
    };
    for (const Case c : {Case{"PVbus", " SVC ", true}, Case{"PVbus", "statcom", true}, Case{"PQbus", "svc", false},
                         Case{"PVbus", "capbank", false}}) {
        SCOPED_TRACE(std::string(c.type) + c.derType);
        auto tb = twoBus(0.1, 0.0, 0.0);
        const DipoleIndex d = addUnit(tb, c.derType, {}, c.type);
        EXPECT_EQ(var_kind(tb.net->dipole(d)).has_value(), c.device);
        EXPECT_EQ(collect_var(*tb.net).size(), c.device ? 1U : 0U);
    }
    auto tb = twoBus(0.1, 0.0, 0.0);
    (void)addUnit(tb, "svc", {}, "SlackBus");
    EXPECT_TRUE(collect_var(*tb.net).empty());
    EXPECT_EQ(tb.net->warnings(),
              std::vector<std::string>{"SB : un STATCOM ou un SVC ne peut pas être le bus balancier (ignoré)"});
}

TEST(VarCompensatorRecord, RatingsByMagnitudeWithTheirDefaults) {
    struct Case {
        std::vector<std::pair<const char*, double>> settings;
        double qmax, qind, vref, slope;
    };
    const Case cases[] = {
        {{}, 1.0, 1.0, 1.0, 0.03},
        {{{"statQmax", 8.0}}, 8.0, 8.0, 1.0, 0.03},
        {{{"statQmax", -5.0}, {"statQmin", -3.0}}, 5.0, 3.0, 1.0, 0.03},
        {{{"statVref", -1.02}, {"statSlope", -0.05}}, 1.0, 1.0, -1.02, 0.05},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.qmax);
        auto tb = twoBus(0.1, 0.0, 0.0);
        const VarCompensator vc(*tb.net, addUnit(tb, "statcom", c.settings));
        EXPECT_EQ(vc.qmax, c.qmax);
        EXPECT_EQ(vc.qind, c.qind);
        EXPECT_EQ(vc.vref, c.vref);
        EXPECT_EQ(vc.slope, c.slope);
        EXPECT_EQ(vc.vset, c.vref);
        EXPECT_EQ(vc.mode, 0);
        EXPECT_EQ(vc.name(*tb.net), "SVC4");
    }
}

TEST(VarCompensatorRead, CapacitiveLimitLeftWhenTheVoltageRisesAboveTheCharacteristic) {
    auto tb = twoBus(0.1, 0.0, 0.0);
    VarCompensator vc(*tb.net, addUnit(tb, "statcom", {{"statQmax", 10.0}}));
    vc.mode = +1;
    tb.net->dipole(vc.d).setV(Value(9.8));
    EXPECT_TRUE(vc.read(*tb.net));
    EXPECT_DOUBLE_EQ(vc.q, 9.8);
    EXPECT_EQ(vc.mode, 0);
    EXPECT_NEAR(vc.vset, 0.9706, 1e-15);  // 1.0 − 0.03 · 9.8 / 10, in binary
}

TEST(VarCompensatorRead, EqualErrorsGiveTheFixedPointStep) {
    auto tb = twoBus(0.1, 0.0, 0.0);
    VarCompensator vc(*tb.net, addUnit(tb, "statcom", {{"statQmax", 10.0}}));
    tb.net->dipole(vc.d).setV(Value(10.0));
    tb.net->dipole(vc.d).setQgen(Value(2.0));
    vc.hist = {{1.0, 0.006}};
    vc.vset = 1.0;  // error 1.0 − (1.0 − 0.006) = 0.006, equal to the previous one
    EXPECT_TRUE(vc.read(*tb.net));
    EXPECT_DOUBLE_EQ(vc.vset, 0.994);
}

TEST(VarCompensatorConfigure, LimitsAsShuntOrLoad) {
    auto tb = twoBus(0.1, 0.0, 0.0);
    VarCompensator svc(*tb.net, addUnit(tb, "svc", {{"statQmax", 10.0}}));
    svc.mode = +1;
    svc.configure(*tb.net);
    ASSERT_EQ(tb.net->busShunts().size(), 1U);
    EXPECT_DOUBLE_EQ(tb.net->busShunts()[0].second.imag(), 0.1);  // 10 Mvar on 10 kV
    EXPECT_EQ(tb.net->dipole(svc.d).type(), "PQbus");

    auto tb2 = twoBus(0.1, 0.0, 0.0);
    VarCompensator statcom(*tb2.net, addUnit(tb2, "statcom", {{"statQmax", 10.0}, {"statQmin", 5.0}}));
    statcom.mode = -1;
    statcom.v = 1.06;
    statcom.configure(*tb2.net);
    EXPECT_DOUBLE_EQ(tb2.net->dipole(statcom.d).Qload(), 5.3);
    EXPECT_TRUE(tb2.net->busShunts().empty());
}

TEST(VarCompensatorFinish, SvcAtItsLimitReportsTheSusceptancePowerAtTheLastVoltage) {
    auto tb = twoBus(0.1, 0.0, 0.0);
    std::vector<VarCompensator> vcs{VarCompensator(*tb.net, addUnit(tb, "svc", {{"statQmax", 10.0}}))};
    vcs[0].mode = +1;
    vcs[0].v = 0.95;
    vcs[0].configure(*tb.net);
    tb.net->setConverged(true);
    tb.net->dipole(vcs[0].d).setV(Value(9.5));
    finish_var(*tb.net, vcs);
    const network::Dipole& d = tb.net->dipole(vcs[0].d);
    EXPECT_DOUBLE_EQ(d.Qgen(), 9.025);  // 10 · 0.95²
    EXPECT_DOUBLE_EQ(testing::tagOf(d, "q-comp"), 9.025);
    EXPECT_EQ(testing::tagOf(d, "var-limit"), 1.0);
    EXPECT_EQ(d.type(), "PVbus");
    EXPECT_TRUE(tb.net->busShunts().empty());
    // Delivered current from S = √3·U·conj(I), U = 9.5 kV at angle 0: 9.025e6 / (√3 · 9500) A lagging 90°.
    EXPECT_NEAR(d.I().imag(), -9.025e6 / (std::sqrt(3.0) * 9500.0), 1e-9);
    EXPECT_NEAR(d.I().real(), 0.0, 1e-9);
    EXPECT_EQ(tb.net->warnings(),
              std::vector<std::string>{"SVC4 : SVC en butée capacitive (9.025 Mvar, V = 0.950 pu)"});
}

TEST(VarInnerLoop, EmptyListIsOneSolverRun) {
    auto tb = twoBus(0.1, 10.0, 0.0);
    (void)tb.net->getAdmittanceMatrix();
    std::vector<VarCompensator> vcs;
    solverRuns = 0;
    solve_inner(*tb.net, &countedNewton, 1e-8, vcs);
    EXPECT_EQ(solverRuns, 1);
    finish_var(*tb.net, vcs);
    EXPECT_TRUE(tb.net->warnings().empty());
}

// Both cases settle on the root of the characteristic. The stiff one (slope · dQ/dV / qmax ≈ 1.5) first
// overshoots to the capacitive limit; its return uses the secant through the reading that sent it there.
TEST(VarInnerLoop, SettlesOnTheCharacteristicRoot) {
    struct Case {
        const char* label;
        double x, p, q, qmax, slope;
        int runs;
        double v, qComp;
    };
    const Case cases[] = {
        {"50 Mvar on j0.05", 0.05, 0.8, 0.4, 50.0, 0.02, 5, 0.9907138, 23.21562},
        {"10 Mvar on a stiff bus", 0.2, 0.5, 0.2, 10.0, 0.03, 5, 0.972451, 9.18286},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        auto tb = twoBus(c.x, c.p * 100.0, c.q * 100.0);
        const DipoleIndex d = addUnit(tb, "statcom", {{"statQmax", c.qmax}, {"statSlope", c.slope}});
        (void)tb.net->getAdmittanceMatrix();
        std::vector<VarCompensator> vcs = collect_var(*tb.net);
        solverRuns = 0;
        solve_inner(*tb.net, &countedNewton, 1e-10, vcs);
        finish_var(*tb.net, vcs);
        const auto [vRoot, qRoot] = characteristicPoint(c.x, c.p, c.q, c.qmax, c.slope);
        const double v = tb.net->dipole(d).V() / 10.0;
        const double q = tb.net->dipole(d).Qgen();
        EXPECT_EQ(solverRuns, c.runs);
        EXPECT_NEAR(v, vRoot, 1e-7);  // the loop stops at a characteristic error below 1e-7 pu
        EXPECT_NEAR(q, qRoot, 1e-4);  // 1e-7 pu of voltage is 1e-7·qmax/slope Mvar on the characteristic
        EXPECT_NEAR(v, c.v, 1e-6);
        EXPECT_NEAR(q, c.qComp, 1e-5);
        EXPECT_EQ(testing::tagOf(tb.net->dipole(d), "var-limit"), 0.0);
        EXPECT_TRUE(tb.net->warnings().empty());
    }
}

// On j0.01 pu (slope · dQ/dV / qmax ≈ 60) the set point 1.002 pu asks some 20 Mvar of a 5 Mvar unit, and
// the characteristic's voltage at that limit would ask thousands of Mvar the other way. From each limit the
// unit restarts at the secant estimate through the readings on either side of the root.
TEST(VarInnerLoop, StiffBusBetweenBothLimitsSettles) {
    auto tb = twoBus(0.01, 0.0, 0.0);
    const DipoleIndex d = addUnit(tb, "statcom", {{"statQmax", 5.0}, {"statVref", 1.002}});
    (void)tb.net->getAdmittanceMatrix();
    std::vector<VarCompensator> vcs = collect_var(*tb.net);
    solverRuns = 0;
    solve_inner(*tb.net, &countedNewton, 1e-10, vcs);
    finish_var(*tb.net, vcs);
    const auto [vRoot, qRoot] = characteristicPoint(0.01, 0.0, 0.0, 5.0, 0.03, 1.002);
    EXPECT_NEAR(tb.net->dipole(d).V() / 10.0, vRoot, 1e-7);  // characteristic error below 1e-7 pu
    EXPECT_NEAR(tb.net->dipole(d).Qgen(), qRoot, 1e-4);
    EXPECT_LT(solverRuns, 10);
    EXPECT_TRUE(tb.net->warnings().empty());
}

// A solver that never lets the unit rest: far over its rating while it regulates, high above its
// characteristic while it is held.
loadflow::LoadFlowResult restlessSolver(Network& net, double) {
    for (network::Dipole& d : net.networkComponents()) {
        if (d.type() == "PVbus") {
            d.setV(Value(10.0));
            d.setQgen(Value(1000.0));
        } else if (d.type() == "PQbus") {
            d.setV(Value(11.0));
        }
    }
    net.setConverged(true);
    ++solverRuns;
    return {};
}

loadflow::LoadFlowResult failingSolver(Network& net, double) {
    net.setConverged(false);
    ++solverRuns;
    return {};
}

TEST(VarInnerLoop, FortyPassesThenTheStabilisationWarning) {
    auto tb = twoBus(0.1, 0.0, 0.0);
    (void)addUnit(tb, "statcom", {});
    std::vector<VarCompensator> vcs = collect_var(*tb.net);
    solverRuns = 0;
    solve_inner(*tb.net, &restlessSolver, 1e-6, vcs);
    EXPECT_EQ(solverRuns, 40);
    EXPECT_EQ(tb.net->warnings(), std::vector<std::string>{"STATCOM / SVC : régulation non stabilisée en 40 calculs "
                                                           "(résultat du dernier calcul)"});
}

TEST(VarInnerLoop, FailedLoadFlowWritesTagsAndRestoresTheElement) {
    auto tb = twoBus(0.1, 0.0, 0.0);
    const DipoleIndex d = addUnit(tb, "svc", {});
    std::vector<VarCompensator> vcs = collect_var(*tb.net);
    vcs[0].mode = +1;
    solverRuns = 0;
    solve_inner(*tb.net, &failingSolver, 1e-6, vcs);
    finish_var(*tb.net, vcs);
    EXPECT_EQ(solverRuns, 1);
    EXPECT_EQ(tb.net->dipole(d).type(), "PVbus");
    EXPECT_EQ(testing::tagOf(tb.net->dipole(d), "var-limit"), 1.0);
    EXPECT_TRUE(tb.net->warnings().empty());
    EXPECT_TRUE(tb.net->busShunts().empty());
}

}  // namespace
}  // namespace tarvolt::regulation::compensation
