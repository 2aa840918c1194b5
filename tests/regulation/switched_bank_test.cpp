// Switched capacitor and reactor banks: recognition, settings, the step they ask for, their preparation
// and shunts, and the switching loop on the two-bus network.
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "regulation/two_bus.hpp"

#include "core/errors.hpp"
#include "core/value.hpp"
#include "loadflow/load_flow.hpp"
#include "network/network.hpp"
#include "regulation/switched_bank.hpp"

namespace tarvolt::regulation::compensation {
namespace {

using core::Value;
using network::DipoleIndex;
using network::Network;
using testing::tagOf;
using testing::TwoBus;
using testing::twoBus;
constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

// Adds a PQ element of zero power between B and N, makes it a bank through its derType, and passes
// the settings on as extra values. The name is left empty and the id is 12, which is why the
// expected bank name and messages read CB12.
DipoleIndex addBank(TwoBus& tb, std::vector<std::pair<const char*, Value>> settings) {
    const DipoleIndex d = network::addPQbus(*tb.net, Value(0.0), Value(0.0), {}, Value(""));
    tb.net->dipole(d).setId(Value(12));
    tb.net->dipole(d).extra().set("derType", Value("capbank"));
    for (const auto& [key, value] : settings) tb.net->dipole(d).extra().set(key, value);
    (void)tb.wiring.place(d, "B", "N");
    return d;
}

// A bank needs both the element type and the word in derType. The word is accepted with capitals
// and surrounding blanks; the same word on a PVbus or a SlackBus is refused, and so is a PQbus
// without it.
TEST(BankRecognition, PqElementWithDerTypeCapbank) {
    struct Case {
        const char* type;
        std::optional<const char*> derType;
        bool bank;
    };
    for (const Case& c : {Case{"PQbus", " CapBank ", true}, Case{"PVbus", "capbank", false},
                          Case{"SlackBus", "capbank", false}, Case{"PQbus", std::nullopt, false}}) {
        SCOPED_TRACE(c.type);
        Network net;
        network::Dipole& d = net.dipole(net.addDipole(std::string(c.type)));
        // An empty optional leaves the key absent instead of writing an empty text, so the last
        // case covers an element without a derType.
        if (c.derType) d.extra().set("derType", Value(*c.derType));
        EXPECT_EQ(is_compensator(d), c.bank);
    }
}

// Each row changes one or two settings and gives the whole expected record. Step counts round
// halves to the even neighbour (2.5 gives 2, 3.5 gives 4), a negative count becomes 0, and the
// initial step is held between 0 and n. The sign of qstep follows the kind and not the request:
// -0.5 becomes 0.5 for a capacitor and stays -0.5 for a reactor.
TEST(BankRecord, SettingsWithTheirDefaults) {
    struct Case {
        const char* label;
        std::vector<std::pair<const char*, Value>> settings;
        std::int64_t n, step;
        double qstep;
        bool reactor, automatic;
        double lo, hi;
    };
    // The initial steps 1e30 and -1e19 fit no 64-bit integer, so the limit has to act before the
    // conversion; they end at 4 and 0. In the last row the band of -0.04 counts as 0.04, half of
    // it on either side of 1: 0.98 to 1.02.
    const Case cases[] = {
        {"defaults", {}, 1, 0, 0.0, false, false, 0.99, 1.01},
        {"2.5 steps", {{"capSteps", Value(2.5)}}, 2, 0, 0.0, false, false, 0.99, 1.01},
        {"3.5 steps", {{"capSteps", Value(3.5)}}, 4, 0, 0.0, false, false, 0.99, 1.01},
        {"negative steps", {{"capSteps", Value(-3.0)}}, 0, 0, 0.0, false, false, 0.99, 1.01},
        {"initial step above",
         {{"capSteps", Value(4.0)}, {"capStep0", Value(7.0)}},
         4,
         4,
         0.0,
         false,
         false,
         0.99,
         1.01},
        {"initial step below",
         {{"capSteps", Value(4.0)}, {"capStep0", Value(-2.0)}},
         4,
         0,
         0.0,
         false,
         false,
         0.99,
         1.01},
        {"initial step far above", {{"capSteps", Value(4.0)}, {"capStep0", Value(1e30)}}, 4, 4, 0.0, false, false,
         0.99, 1.01},
        {"initial step far below", {{"capSteps", Value(4.0)}, {"capStep0", Value(-1e19)}}, 4, 0, 0.0, false, false,
         0.99, 1.01},
        {"reactor L", {{"capQstep", Value(-0.5)}, {"capKind", Value("L")}}, 1, 0, -0.5, true, false, 0.99, 1.01},
        {"capacitor word",
         {{"capQstep", Value(-0.5)}, {"capKind", Value("capacitor")}},
         1,
         0,
         0.5,
         false,
         false,
         0.99,
         1.01},
        {"band by magnitude",
         {{"capBand", Value(-0.04)}, {"capMode", Value(" Voltage ")}},
         1,
         0,
         0.0,
         false,
         true,
         0.98,
         1.02},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        auto tb = twoBus(0.1, 0.0, 0.0);
        const Compensator bank(*tb.net, addBank(tb, c.settings));
        EXPECT_EQ(bank.n, c.n);
        EXPECT_EQ(bank.step, c.step);
        // Exact comparison holds here because 0.5 is exact in binary and a change of sign loses
        // nothing; the band edges below come out of arithmetic and are compared with a tolerance.
        EXPECT_EQ(bank.qstep, c.qstep);
        EXPECT_EQ(bank.reactor, c.reactor);
        EXPECT_EQ(bank.automatic, c.automatic);
        EXPECT_DOUBLE_EQ(bank.lo(), c.lo);
        EXPECT_DOUBLE_EQ(bank.hi(), c.hi);
        // NaN stands for a voltage not yet known. A bank in this state must ask for no step, which
        // the NaN row of the move test checks.
        EXPECT_TRUE(std::isnan(bank.v));
        EXPECT_EQ(bank.name(*tb.net), "CB12");
    }
}

// A finite value beyond the range is limited, but an infinite count is refused. The error text
// names the bank, the setting and the value, so that the user can find the entry in the request.
TEST(BankRecord, InfiniteStepCountIsARequestError) {
    auto tb = twoBus(0.1, 0.0, 0.0);
    (void)addBank(tb, {{"capSteps", Value(std::numeric_limits<double>::infinity())}});
    try {
        normalize(*tb.net);
        // Reached when normalize returns without throwing; without this line a missing error would
        // let the test pass.
        ADD_FAILURE() << "no error";
    } catch (const core::ValueError& e) {
        EXPECT_STREQ(e.what(), "CB12 : réglage capSteps : valeur non finie (inf)");
    }
}

// inc is the change in the number of steps in service and gap the distance in pu from the voltage
// to the band edge it has crossed: 0.99 - 0.97 = 0.02. A low voltage makes a capacitor add a step
// and a reactor remove one. At a stop inc falls to 0 while the gap stays, which tells a bank stuck
// outside its band from one with nothing to correct.
TEST(BankMove, StepAndGapByKindAndStop) {
    struct Case {
        const char* label;
        double v;
        bool reactor, automatic;
        std::int64_t n, step;
        int inc;
        double gap;
    };
    // The fixed bank and the bank without steps sit at 0.9 pu, well below the band, and still
    // report a gap of 0: a bank that cannot regulate must not look like one that is out of its
    // band.
    const Case cases[] = {
        {"capacitor low, room", 0.97, false, true, 3, 1, +1, 0.02},
        {"capacitor low, full", 0.97, false, true, 3, 3, 0, 0.02},
        {"reactor low, in service", 0.97, true, true, 3, 1, -1, 0.02},
        {"reactor low, none in", 0.97, true, true, 3, 0, 0, 0.02},
        {"capacitor high, none in", 1.03, false, true, 3, 0, 0, 0.02},
        {"reactor high, room", 1.03, true, true, 2, 0, +1, 0.02},
        {"fixed", 0.9, false, false, 3, 1, 0, 0.0},
        {"NaN", NaN, false, true, 3, 1, 0, 0.0},
        {"no step", 0.9, false, true, 0, 0, 0, 0.0},
        {"at lo", 0.99, false, true, 3, 1, 0, 0.0},
        {"at hi", 1.01, false, true, 3, 1, 0, 0.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        auto tb = twoBus(0.1, 0.0, 0.0);
        Compensator bank(*tb.net, addBank(tb, {}));
        // The fields are written directly on the record, so the rows test the choice of move apart
        // from the reading of settings.
        bank.v = c.v;
        bank.reactor = c.reactor;
        bank.automatic = c.automatic;
        bank.n = c.n;
        bank.step = c.step;
        // lo and hi are 1 ∓ 0.01 in binary, which need not equal the literals 0.99 and 1.01.
        if (std::string_view(c.label) == "at lo") bank.v = bank.lo();
        // The edges belong to the band: a voltage equal to lo() or hi() gives no step and no gap.
        if (std::string_view(c.label) == "at hi") bank.v = bank.hi();
        EXPECT_EQ(bank.move().inc, c.inc);
        EXPECT_NEAR(bank.move().gap, c.gap, 1e-15);
    }
}

// Before the first calculation a bank is represented as a plain load at its rated power. Two steps
// of 0.5 Mvar make 1 Mvar, which a capacitor supplies (load -1.0) and a reactor draws (load +1.0),
// although both requests give a positive capQstep.
TEST(BankNormalize, InitialStepAsLoadAndUnitsAtTheirReference) {
    auto tb = twoBus(0.1, 0.0, 0.0);
    tb.net->setUbase(20.0);
    const DipoleIndex cap = addBank(tb, {{"capSteps", Value(3.0)}, {"capStep0", Value(2.0)}, {"capQstep", Value(0.5)}});
    const DipoleIndex reactor = addBank(
        tb,
        {{"capSteps", Value(3.0)}, {"capStep0", Value(2.0)}, {"capQstep", Value(0.5)}, {"capKind", Value("reactor")}});
    // An active power given on the bank must not survive: normalize sets it to 0.
    tb.net->dipole(cap).setPload(Value(3.0));
    // A STATCOM unit goes through the same normalize call. Its active power and its load are
    // cleared, and its voltage set point comes from statVref times the base voltage: 1.02 · 20 =
    // 20.4.
    const DipoleIndex unit =
        network::addPVbus(*tb.net, Value(5.0), Value(1.0), Value(10.0), {}, Value(2.0), Value(3.0));
    tb.net->dipole(unit).extra().set("derType", Value("STATCOM"));
    tb.net->dipole(unit).extra().set("statVref", Value(1.02));
    normalize(*tb.net);
    EXPECT_EQ(tb.net->dipole(cap).Pload(), 0.0);
    EXPECT_EQ(tb.net->dipole(cap).Qload(), -1.0);
    EXPECT_EQ(tb.net->dipole(reactor).Qload(), 1.0);
    const network::Dipole& u = tb.net->dipole(unit);
    EXPECT_EQ(u.Pgen(), 0.0);
    EXPECT_EQ(u.Pload(), 0.0);
    EXPECT_EQ(u.Qload(), 0.0);
    EXPECT_EQ(u.Qgen(), 1.0);  // left as the request gave it
    EXPECT_DOUBLE_EQ(u.V(), 20.4);
    // normalize writes loads and leaves the bus shunts alone; those come from apply.
    EXPECT_TRUE(tb.net->busShunts().empty());
    EXPECT_TRUE(tb.net->warnings().empty());
}

// apply replaces the shunt it set before instead of adding to it, and works from the record as it
// stands: changing qstep or step there is enough to change the sign of the shunt or to remove it.
TEST(BankApply, ShuntOfTheStepsInServiceRemovedAtStepZero) {
    auto tb = twoBus(0.1, 0.0, 0.0);
    tb.net->setUbase(20.0);
    std::vector<Compensator> comps{Compensator(
        *tb.net, addBank(tb, {{"capSteps", Value(2.0)}, {"capStep0", Value(2.0)}, {"capQstep", Value(0.6)}}))};
    compensation::apply(*tb.net, comps);
    // ASSERT stops the test here if there is no shunt, since the next line reads element 0.
    ASSERT_EQ(tb.net->busShunts().size(), 1U);
    EXPECT_DOUBLE_EQ(tb.net->busShunts()[0].second.imag(), 0.003);  // 2 · 0.6 / 20²
    comps[0].qstep = -0.6;
    compensation::apply(*tb.net, comps);
    EXPECT_DOUBLE_EQ(tb.net->busShunts()[0].second.imag(), -0.003);
    comps[0].step = 0;
    compensation::apply(*tb.net, comps);
    EXPECT_TRUE(tb.net->busShunts().empty());
}

// The solvers below are plain functions and cannot capture a local counter, so the count lives at
// namespace level. A test has to reset it before it calls the loop.
int solverRuns = 0;
loadflow::LoadFlowResult countedNewton(Network& net, double precision) {
    ++solverRuns;
    return loadflow::newtonRaphson(net, precision);
}
// The converged flag on the network marks the failure, not the returned result, which is empty.
loadflow::LoadFlowResult failingSolver(Network& net, double) {
    ++solverRuns;
    net.setConverged(false);
    return {};
}

// 50 MW + 30 Mvar behind j0.1 pu with two automatic 10 Mvar steps: each step lifts the voltage by about
// 0.01 pu, and after both the bus is still below its band.
TEST(BankLoop, CapacitorStepsUntilItsStopAgainstConservation) {
    auto tb = twoBus(0.1, 50.0, 30.0);
    const DipoleIndex bank =
        addBank(tb, {{"capSteps", Value(2.0)}, {"capQstep", Value(10.0)}, {"capMode", Value("auto")}});
    (void)tb.net->getAdmittanceMatrix();
    solverRuns = 0;
    std::vector<double> voltages;
    const int moves = solve_load_flow(*tb.net, &countedNewton, 1e-10);
    // Steps go in one at a time: the bus is below its band with none and with one in service, so
    // there are two moves. The runs are one more than the moves, because the starting state is
    // calculated first.
    EXPECT_EQ(moves, 2);
    EXPECT_EQ(solverRuns, 3);
    const network::Dipole& d = tb.net->dipole(bank);
    const double v = d.V() / 10.0;
    EXPECT_NEAR(v, 0.9881207, 1e-7);
    // The bank's power is its susceptance at the solved voltage.
    EXPECT_NEAR(tagOf(d, "q-comp"), 2.0 * 10.0 * v * v, 1e-12);
    EXPECT_NEAR(tagOf(d, "q-comp"), 19.52765, 1e-5);
    EXPECT_EQ(tagOf(d, "cap-step"), 2.0);
    // Power supplied by the bank counts as a negative load, so the element ends with the solved
    // value and not with the rated 20 Mvar.
    EXPECT_DOUBLE_EQ(d.Qload(), -tagOf(d, "q-comp"));
    // Lossless line: the slack gives the load's power, and the line's reactive loss x·|I|² on top.
    const network::Dipole& slack = tb.net->dipole(tb.slack);
    // Net reactive load at B in pu of 100 MVA: 0.30 - 0.1953 = 0.1047. With the line loss of about
    // 0.0267 the slack gives about 0.1315 pu, or 13.15 Mvar.
    const double qBus = 0.30 - tagOf(d, "q-comp") / 100.0;
    EXPECT_NEAR(slack.Pgen(), 50.0, 1e-6);  // mismatch 1e-10 pu
    EXPECT_NEAR(slack.Qgen() / 100.0, qBus + 0.1 * (0.5 * 0.5 + qBus * qBus) / (v * v), 1e-8);
    EXPECT_EQ(tb.net->warnings(), std::vector<std::string>{"CB12 : tension 0.988 pu hors de la bande [0.990 ; 1.010] "
                                                           "pu, gradins en butée (2/2)"});
}

// One 60 Mvar step carries the bus across its whole band: added, then the removal is refused.
TEST(BankLoop, StepWiderThanTheBandPumpsOnce) {
    // Same load as in the test above, so the bus starts below 0.99 pu; one step carries it to
    // about 1.03 pu. Two of the three steps are still free, so it is not a stop that ends the
    // loop.
    auto tb = twoBus(0.1, 50.0, 30.0);
    const DipoleIndex bank =
        addBank(tb, {{"capSteps", Value(3.0)}, {"capQstep", Value(60.0)}, {"capMode", Value("auto")}});
    (void)tb.net->getAdmittanceMatrix();
    solverRuns = 0;
    const int moves = solve_load_flow(*tb.net, &countedNewton, 1e-10);
    EXPECT_EQ(moves, 1);
    // The refused removal costs no calculation: one run at step 0, one at step 1, and the results
    // stay those of step 1.
    EXPECT_EQ(solverRuns, 2);
    EXPECT_EQ(tagOf(tb.net->dipole(bank), "cap-step"), 1.0);
    EXPECT_GT(tb.net->dipole(bank).V() / 10.0, 1.01);
    EXPECT_EQ(tb.net->warnings(), std::vector<std::string>{"compensateurs à gradins : pompage entre deux états (bande "
                                                           "morte plus étroite que l'effet d'un gradin) : élargissez "
                                                           "la bande morte"});
}

// Two ways to end after a single calculation without a move: no bank is automatic, or the first
// run does not converge. The step tag is written in both cases, with the initial step 2.
TEST(BankLoop, FixedBanksOrAFailedFirstRun) {
    struct Case {
        const char* label;
        const char* mode;
        loadflow::LoadFlowSolver solver;
        double qComp;
    };
    // NaN in the fixed row means that the power is not checked, as it depends on the solved
    // voltage; the failed row expects exactly 2 · 10 = 20.
    for (const Case& c : {Case{"fixed", "fixed", &countedNewton, NaN}, Case{"failed", "auto", &failingSolver, 20.0}}) {
        SCOPED_TRACE(c.label);
        auto tb = twoBus(0.1, 50.0, 30.0);
        const DipoleIndex bank = addBank(tb, {{"capSteps", Value(2.0)},
                                              {"capStep0", Value(2.0)},
                                              {"capQstep", Value(10.0)},
                                              {"capMode", Value(c.mode)}});
        tb.net->dipole(tb.load).setName(Value("LD"));
        (void)tb.net->getAdmittanceMatrix();
        solverRuns = 0;
        EXPECT_EQ(solve_load_flow(*tb.net, c.solver, 1e-10), 0);
        EXPECT_EQ(solverRuns, 1);
        const network::Dipole& d = tb.net->dipole(bank);
        EXPECT_EQ(tagOf(d, "cap-step"), 2.0);
        // Not converged: the voltage factor is 1, the bank reports its rated steps.
        if (!std::isnan(c.qComp)) {
            EXPECT_EQ(tagOf(d, "q-comp"), c.qComp);
        }
        EXPECT_TRUE(tb.net->warnings().empty());
    }
}

// A solver under which every bank's bus stays at 0.5 pu, whatever it switches.
loadflow::LoadFlowResult sagSolver(Network& net, double) {
    // 5.0 is half of the 10 kV base. The loop takes the bank's voltage from its element, so no
    // node potentials have to be written.
    for (network::Dipole& d : net.networkComponents()) d.setV(Value(5.0));
    net.setConverged(true);
    ++solverRuns;
    return {};
}

// 1e12 steps would give a budget of 4e12 operations: the cap stops the loop as a budget stop.
TEST(BankLoop, BudgetFromTheRequestIsCapped) {
    auto tb = twoBus(0.1, 50.0, 30.0);
    const DipoleIndex bank =
        addBank(tb, {{"capSteps", Value(1e12)}, {"capQstep", Value(1.0)}, {"capMode", Value("auto")}});
    solverRuns = 0;
    // From step 0 the bank adds one step after a run and still sees 0.5 pu, so the final step
    // equals the number of moves allowed. The voltage does not swing between two states here; a
    // budget stop is reported with the same text as pumping.
    EXPECT_EQ(solve_load_flow(*tb.net, &sagSolver, 1e-6), MOVE_CAP);
    EXPECT_EQ(solverRuns, MOVE_CAP + 1);
    EXPECT_EQ(tagOf(tb.net->dipole(bank), "cap-step"), static_cast<double>(MOVE_CAP));
    EXPECT_EQ(tb.net->warnings(), std::vector<std::string>{"compensateurs à gradins : pompage entre deux états (bande "
                                                           "morte plus étroite que l'effet d'un gradin) : élargissez "
                                                           "la bande morte"});
}

// The steps a call ends at are recorded; a later call starts from them only when asked to resume.
TEST(BankLoop, CarriedStepsRecordedAndResumedOnRequest) {
    auto tb = twoBus(0.1, 50.0, 30.0);
    const DipoleIndex bank =
        addBank(tb, {{"capSteps", Value(2.0)}, {"capQstep", Value(10.0)}, {"capMode", Value("auto")}});
    (void)tb.net->getAdmittanceMatrix();
    // resume is set by the caller, while positions is filled by the call, with one entry for the
    // one bank of this network.
    CarriedPositions carried;
    struct Call {
        bool resume;
        int moves, runs;
    };
    // Below its band at 0 and 1 step: from step 0 the bank climbs to its stop in three runs; resumed at
    // its stop it runs once and moves nothing.
    for (const Call c : {Call{false, 2, 3}, Call{false, 2, 3}, Call{true, 0, 1}}) {
        SCOPED_TRACE(c.resume);
        // In the second round positions already holds 2 from the first; with resume false it must
        // be ignored, so the bank climbs from 0 again and makes two moves.
        carried.resume = c.resume;
        solverRuns = 0;
        EXPECT_EQ(solve_load_flow(*tb.net, &countedNewton, 1e-10, &carried), c.moves);
        EXPECT_EQ(solverRuns, c.runs);
        EXPECT_EQ(carried.positions, std::vector<std::int64_t>{2});
        EXPECT_EQ(tagOf(tb.net->dipole(bank), "cap-step"), 2.0);
    }
}

// Without a bank the loop comes down to one call of the solver. It must not leave output tags on
// the load or alter its 30 Mvar.
TEST(BankLoop, NoBankIsOneCalculationWithoutTags) {
    auto tb = twoBus(0.1, 50.0, 30.0);
    (void)tb.net->getAdmittanceMatrix();
    solverRuns = 0;
    EXPECT_EQ(solve_load_flow(*tb.net, &countedNewton, 1e-10), 0);
    EXPECT_EQ(solverRuns, 1);
    EXPECT_FALSE(std::as_const(*tb.net).dipole(tb.load).out_tags().has_value());
    EXPECT_EQ(tb.net->dipole(tb.load).Qload(), 30.0);
}

}  // namespace
}  // namespace tarvolt::regulation::compensation
