#include "network/branch.hpp"

#include <bit>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/errors.hpp"
#include "network/element_classes.hpp"
#include "network/network.hpp"
#include "support/elements.hpp"
#include "support/expect_error.hpp"

namespace tarvolt::network {
namespace {

using core::Value;
using testing::addZ;
using testing::chainBranch;
using testing::Link;
using testing::setRatio;
using Complex = std::complex<double>;

// Relative closeness for results that went through a few complex operations (rounding ~1e-15).
void expectNear(Complex actual, Complex expected, double tolerance = 1e-12) {
    EXPECT_LE(std::abs(actual - expected), tolerance * (1.0 + std::abs(expected)))
        << "actual " << actual << ", expected " << expected;
}

// Complex power that element d absorbs, U·conj(I) in its own orientation.
Complex absorbed(const Dipole& d) { return d.U() * std::conj(d.I()); }

// After the write-back, what enters at nodeIn less what leaves at nodeOut is what the elements absorb.
void expectPowerBalance(const Network& net, const Branch& branch, Complex vin, Complex vout) {
    Complex inside{0.0, 0.0};
    for (const DipoleIndex d : branch.dipoles()) inside += absorbed(net.dipole(d));
    const Complex delivered = vin * std::conj(branch.I()) - vout * std::conj(std::conj(branch.ratio()) * branch.I());
    // Powers of order 1e5 VA formed through the ratios of up to six elements.
    expectNear(delivered, inside, 1e-10);
}

// The one-pass test of the nodal matrix must leave out exactly the branches the separate tests leave out,
// and give bit for bit the stamp they give.
void expectPassAgreesWithTheTests(const Branch& branch) {
    const std::optional<Branch::SeriesPass> pass = branch.stampable();
    ASSERT_EQ(pass.has_value(), !(branch.isOpen() || branch.hasCurrentSource() || branch.isIdeal()));
    if (!pass) return;
    EXPECT_EQ(pass->sum, branch.Zeq());
    const TwoPortStamp separate = branch.stamp();
    const TwoPortStamp fused = branch.stamp(*pass);
    EXPECT_EQ(fused.yff, separate.yff);
    EXPECT_EQ(fused.yft, separate.yft);
    EXPECT_EQ(fused.ytf, separate.ytf);
    EXPECT_EQ(fused.ytt, separate.ytt);
}

TEST(BranchChain, EmptyBranchAndSenseWords) {
    const Branch empty;
    EXPECT_TRUE(empty.dipoles().empty());
    EXPECT_EQ(empty.owner(), nullptr);
    EXPECT_FALSE(empty.portIn() || empty.portOut() || empty.nodeIn() || empty.nodeOut());
    EXPECT_EQ(empty.branchNumber(), 0);
    EXPECT_EQ(empty.I(), Complex(0.0, 0.0));
    EXPECT_EQ(empty.Eeq(), Complex(0.0, 0.0));
    EXPECT_EQ(empty.Jeq(), Complex(0.0, 0.0));
    EXPECT_FALSE(empty.hasCurrentSource() || empty.currentSourcesConflict() || empty.isSelfLoop());

    Network net;
    const DipoleIndex a = addResistor(net, 1.0);
    const DipoleIndex b = addResistor(net, 2.0);
    const Branch built(net, {a, b});
    EXPECT_EQ(std::vector<int>(built.senses().begin(), built.senses().end()), (std::vector<int>{1, 1}));

    Branch branch;
    branch.setOwner(&net);
    for (const std::string_view word : {"forward", "reverse", "Reverse", "", "other"}) branch.insert(a, word);
    EXPECT_EQ(std::vector<int>(branch.senses().begin(), branch.senses().end()), (std::vector<int>{1, -1, 1, 1, 1}));
    branch.insert(b, "reverse");
    branch.remove(a);  // the first position only, with its sense
    EXPECT_EQ(branch.dipoles().size(), 5U);
    EXPECT_EQ(branch.senses()[0], -1);
    EXPECT_THROW(Branch(net, {a}).remove(b), core::ValueError);
}

// Chains grow and shrink through every length from empty to four: order and senses stay paired at each
// step, and a copy keeps its own elements after the original changes.
TEST(BranchChain, InsertAndRemoveKeepOrderAndSensesAtEveryLength) {
    Network net;
    const DipoleIndex a = addResistor(net, 1.0);
    const DipoleIndex b = addResistor(net, 2.0);
    const DipoleIndex c = addResistor(net, 3.0);
    const DipoleIndex d = addResistor(net, 4.0);
    const auto expectChain = [](const Branch& branch, std::vector<DipoleIndex> dipoles, std::vector<int> senses) {
        EXPECT_EQ(std::vector<DipoleIndex>(branch.dipoles().begin(), branch.dipoles().end()), dipoles);
        EXPECT_EQ(std::vector<int>(branch.senses().begin(), branch.senses().end()), senses);
    };
    Branch branch;
    branch.setOwner(&net);
    branch.insert(a, "reverse");
    branch.insert(b);
    const Branch two = branch;
    branch.insert(c, "reverse");
    expectChain(branch, {a, b, c}, {-1, 1, -1});
    expectChain(two, {a, b}, {-1, 1});
    branch.insert(d);
    branch.remove(b);
    expectChain(branch, {a, c, d}, {-1, -1, 1});
    branch.remove(d);
    branch.remove(a);
    branch.remove(c);
    expectChain(branch, {}, {});
    EXPECT_DOUBLE_EQ(branch.Req(), 0.0);
    branch.insert(c);
    branch.insert(b, "reverse");
    branch.insert(a);
    expectChain(branch, {c, b, a}, {1, -1, 1});
    EXPECT_DOUBLE_EQ(branch.Req(), 6.0);

    Branch shortChain(net, {a, b});
    shortChain.remove(a);
    expectChain(shortChain, {b}, {1});
    EXPECT_THROW(shortChain.remove(a), core::ValueError);
    expectChain(shortChain, {b}, {1});
}

TEST(BranchChain, SelfLoopIsTestedForNoneNotZero) {
    struct Case {
        std::optional<int> in, out;
        bool loop;
    };
    for (const Case& c : {Case{3, 3, true}, Case{0, 0, true}, Case{2, std::nullopt, false},
                          Case{std::nullopt, std::nullopt, false}, Case{1, 2, false}}) {
        Branch branch;
        branch.setNodeIn(c.in);
        branch.setNodeOut(c.out);
        EXPECT_EQ(branch.isSelfLoop(), c.loop);
    }
}

TEST(BranchSources, EquivalentEmfCountsTheSenses) {
    Network net;
    const DipoleIndex e10 = addDCvoltageSource(net, 10.0);
    const DipoleIndex e4 = addDCvoltageSource(net, 4.0);
    const DipoleIndex r = addResistor(net, 1.0);
    net.dipole(r).setE(100.0);  // a resistor with an e.m.f. is not a voltage source
    EXPECT_EQ(chainBranch(net, {{e10, 1}, {e4, -1}, {r, 1}}).Eeq(), Complex(6.0, 0.0));
    EXPECT_EQ(chainBranch(net, {{e10, -1}, {e4, 1}}).Eeq(), Complex(-6.0, 0.0));
    EXPECT_EQ(chainBranch(net, {{e10, 1}, {e10, -1}}).Eeq(), Complex(0.0, 0.0));
}

TEST(BranchSources, CurrentSourceConflictBound) {
    struct Case {
        const char* label;
        double first;
        int firstSense;
        double second;
        int secondSense;
        bool conflict;
    };
    const Case cases[] = {
        {"same current, same sense", 5.0, 1, 5.0, 1, false},
        {"same current, opposite senses", 5.0, 1, 5.0, -1, true},
        {"zero currents, opposite senses", 0.0, 1, 0.0, -1, false},
        {"1e-6 apart at 1000 A (bound 1.001e-6)", 1000.0, 1, 1000.0 + 1e-6, 1, false},
        {"2e-6 apart at 1000 A", 1000.0, 1, 1000.0 + 2e-6, 1, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Network net;
        const DipoleIndex j1 = addDCcurrentSource(net, c.first);
        const DipoleIndex j2 = addDCcurrentSource(net, c.second);
        const Branch branch = chainBranch(net, {{j1, c.firstSense}, {j2, c.secondSense}});
        EXPECT_EQ(branch.currentSourcesConflict(), c.conflict);
        EXPECT_EQ(branch.Jeq(), Complex(c.firstSense * c.first, 0.0));
    }
    Network net;
    const DipoleIndex j = addDCcurrentSource(net, 2.0);
    const Branch reversed = chainBranch(net, {{j, -1}});
    EXPECT_EQ(reversed.Jeq(), Complex(-2.0, 0.0));
    EXPECT_FALSE(reversed.currentSourcesConflict());
    ASSERT_EQ(reversed.currentSources().size(), 1U);
    EXPECT_EQ(reversed.currentSources()[0], std::make_pair(j, -1));
}

TEST(BranchEquivalents, SeriesValuesAndStateTests) {
    struct Case {
        const char* label;
        std::vector<Complex> impedances;  // elements of fixed impedance
        bool withCurrentSource;
        bool closed;
        bool open, ideal;
        Complex Zeq;
    };
    const Case cases[] = {
        {"no element, closed", {}, false, true, false, true, {0.0, 0.0}},
        {"reactances that cancel", {{0.0, 5.0}, {0.0, -5.0}}, false, true, false, true, {0.0, 0.0}},
        {"1e-12 ohm is not ideal", {{1e-12, 0.0}}, false, true, false, false, {1e-12, 0.0}},
        {"no far end", {{1.0, 1.0}}, false, false, true, false, Z_OPEN},
        {"current source never opens", {{0.0, 10.0}}, true, true, false, false, {INF, 10.0}},
        {"open element with a current source", {{INF, 0.0}}, true, true, true, false, Z_OPEN},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Network net;
        std::vector<Link> links;
        for (const Complex z : c.impedances) {
            const DipoleIndex d = net.addDipole("Impedance");
            net.dipole(d).writeR(z.real());
            net.dipole(d).writeXs(z.imag());
            links.push_back({d});
        }
        if (c.withCurrentSource) links.push_back({addDCcurrentSource(net, 1.0)});
        Branch branch;
        if (links.empty()) {
            branch = chainBranch(net, {}, c.closed);
        } else if (links.size() == 1) {
            branch = chainBranch(net, {links[0]}, c.closed);
        } else {
            branch = chainBranch(net, {links[0], links[1]}, c.closed);
        }
        EXPECT_EQ(branch.isOpen(), c.open);
        EXPECT_EQ(branch.isIdeal(), c.ideal);
        EXPECT_EQ(branch.Zeq(), c.Zeq);
        EXPECT_EQ(branch.Xeq(), c.Zeq.imag());
        expectPassAgreesWithTheTests(branch);
    }
}

TEST(BranchEquivalents, ResistanceInductanceCapacitance) {
    Network net;
    const DipoleIndex c1 = addCapacitor(net, 2e-6);
    const DipoleIndex c2 = addCapacitor(net, 2e-6);
    const DipoleIndex plain = addResistor(net, 3.0);
    const DipoleIndex zero = addCapacitor(net, 0.0);
    const DipoleIndex source = addDCcurrentSource(net, 1.0);
    net.dipole(source).setR(50.0);
    net.dipole(source).setL(0.5);
    const DipoleIndex l = addInductor(net, 0.25);
    const Branch branch = chainBranch(net, {{c1}, {c2}, {plain}, {zero}, {source}, {l}});
    EXPECT_DOUBLE_EQ(branch.Ceq(), 1e-6);  // the resistor and the zero capacitance are left out
    EXPECT_TRUE(branch.isOpen());          // ... but the zero capacitance opens the chain
    EXPECT_EQ(branch.Req(), 3.0);          // the current source's resistance does not count
    EXPECT_EQ(branch.Leq(), 0.75);         // its inductance does
    EXPECT_EQ(branch.Zeq(), Z_OPEN);

    const DipoleIndex inf1 = addCapacitor(net, INF);
    const DipoleIndex inf2 = addCapacitor(net, INF);
    EXPECT_THROW((void)chainBranch(net, {{inf1}, {inf2}}).Ceq(), core::ServerError);

    const DipoleIndex nanR = addResistor(net, std::nan(""));
    const Branch nanBranch = chainBranch(net, {{nanR}});
    EXPECT_TRUE(std::isnan(nanBranch.Req()));
    EXPECT_FALSE(nanBranch.isOpen());
    EXPECT_FALSE(nanBranch.isIdeal());

    const DipoleIndex bus = addPQbus(net, 1.0, 1.0);
    EXPECT_EQ(chainBranch(net, {{bus}}).Req(), INF);
    EXPECT_TRUE(chainBranch(net, {{bus}}).isOpen());

    const DipoleIndex e = addDCvoltageSource(net, 5.0);
    EXPECT_TRUE(chainBranch(net, {{e}}).isIdeal());
    EXPECT_FALSE(chainBranch(net, {{e}, {source}}).isIdeal());
}

TEST(TransformerRatio, SettingsReadAsTheRatioOrAsOne) {
    struct Case {
        const char* label;
        Value tap;
        Value shift;
        Complex ratio;
    };
    const Value none;
    const Case cases[] = {
        {"tapRatio 2", 2, none, {2.0, 0.0}},
        {"phaseShift 30", none, 30, {0.8660254037844387, 0.49999999999999994}},
        {"tapRatio as text", "1.05", none, {1.05, 0.0}},
        {"tapRatio 0", 0, 30, {1.0, 0.0}},
        {"tapRatio -1", -1, 30, {1.0, 0.0}},
        {"tapRatio NaN", std::nan(""), none, {1.0, 0.0}},
        {"tapRatio infinite", INF, none, {1.0, 0.0}},
        {"phaseShift NaN", 2, std::nan(""), {1.0, 0.0}},
        {"list", Value::List{Value(2)}, none, {1.0, 0.0}},
        {"unreadable text", "deux", none, {1.0, 0.0}},
        {"complex", Complex(2.0, 0.0), none, {1.0, 0.0}},
        {"true is 1", true, none, {1.0, 0.0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Network net;
        Dipole& d = net.dipole(addResistor(net, 1.0));
        if (!c.tap.isNone()) d.extra().set("tapRatio", c.tap);
        if (!c.shift.isNone()) d.extra().set("phaseShift", c.shift);
        EXPECT_EQ(dipole_ratio(d), c.ratio);
    }
    Network net;
    Dipole& d = net.dipole(addResistor(net, 1.0));
    EXPECT_EQ(dipole_ratio(d), Complex(1.0, 0.0));
    d.extra().set("other", 3);
    EXPECT_EQ(dipole_ratio(d), Complex(1.0, 0.0));
    d.extra().set("phaseShift", 360);  // no tolerance: a full turn still counts as a ratio
    EXPECT_NE(dipole_ratio(d), Complex(1.0, 0.0));
    d.extra().set("phaseShift", -INF);
    EXPECT_THROW((void)dipole_ratio(d), core::ValueError);
}

TEST(TransformerRatio, ChainOfRatiosAndReferredImpedance) {
    Network net;
    const DipoleIndex t = addZ(net, {1.0, 2.0});
    setRatio(net.dipole(t), 2.0);
    const DipoleIndex z2 = addZ(net, {4.0, 8.0});

    // Ratio element first: Z2 behind it is already on the output side.
    const ChainRatios before = chainBranch(net, {{t}, {z2}}).chain();
    EXPECT_EQ(before.T, Complex(2.0, 0.0));
    EXPECT_EQ(before.Tcum, (std::vector<Complex>{2.0, 2.0}));
    EXPECT_EQ(before.P, (std::vector<Complex>{1.0, 1.0}));
    // Z2 in front of the ratio element counts as Z2/4 at the output side.
    const Branch after = chainBranch(net, {{z2}, {t}});
    EXPECT_EQ(after.chain().Tcum, (std::vector<Complex>{1.0, 2.0}));
    EXPECT_EQ(after.chain().P, (std::vector<Complex>{2.0, 1.0}));
    EXPECT_EQ(after.Zref(), Complex(1.0 + 1.0, 2.0 + 2.0));

    // Reversed: T = 1/t, and seen from the input the element is its plain impedance.
    const Branch reversed = chainBranch(net, {{t, -1}});
    EXPECT_EQ(reversed.ratio(), Complex(0.5, 0.0));
    EXPECT_EQ(reversed.chain().Tcum, (std::vector<Complex>{1.0}));
    EXPECT_EQ(reversed.Zref(), Complex(4.0, 8.0));
    expectNear(reversed.stamp().yff, 1.0 / Complex(1.0, 2.0));

    // Ratios that cancel still count as ratios.
    const DipoleIndex half = addZ(net, {0.0, 1.0});
    setRatio(net.dipole(half), 0.5);
    const Branch cancel = chainBranch(net, {{t}, {half}});
    EXPECT_TRUE(cancel.hasRatio());
    expectNear(cancel.ratio(), 1.0);

    // Open: no admittance whatever the ratios.
    const DipoleIndex gap = addVoltmeter(net);
    const TwoPortStamp open = chainBranch(net, {{t}, {gap}}).stamp();
    EXPECT_EQ(chainBranch(net, {{t}, {gap}}).Zref(), Z_OPEN);
    for (const Complex entry : {open.yff, open.yft, open.ytf, open.ytt}) EXPECT_EQ(entry, Complex(0.0, 0.0));

    const DipoleIndex shorted = addZ(net, {0.0, 0.0});
    setRatio(net.dipole(shorted), 2.0);
    EXPECT_EQ(chainBranch(net, {{shorted}}).Yeq(), Complex(INF, 0.0));

    // The one-pass stamp over ratios forward and reversed, ratios that cancel, a ratio of exactly one,
    // settings that carry no ratio, and the open and shorted chains above.
    const DipoleIndex unity = addZ(net, {3.0, 1.0});
    setRatio(net.dipole(unity), 1.0);
    const DipoleIndex other = addZ(net, {2.0, 5.0});
    net.dipole(other).extra().set("owner", "x");
    const DipoleIndex shifted = addZ(net, {0.5, 3.0});
    setRatio(net.dipole(shifted), 1.05, -30.0);
    for (const Branch& b : {chainBranch(net, {{t}, {z2}}), chainBranch(net, {{z2}, {t}}), chainBranch(net, {{t, -1}}),
                            chainBranch(net, {{t}, {half}}), chainBranch(net, {{t}, {gap}}),
                            chainBranch(net, {{shorted}}), chainBranch(net, {{unity}, {z2}}),
                            chainBranch(net, {{other}}), chainBranch(net, {{z2, -1}, {shifted, -1}}),
                            chainBranch(net, {{shifted}, {other}})}) {
        SCOPED_TRACE(b.dipoles().size());
        expectPassAgreesWithTheTests(b);
    }

    net.dipole(t).extra().set("phaseShift", INF);
    EXPECT_THROW((void)chainBranch(net, {{t}}).stamp(), core::ValueError);
    const Branch infinite = chainBranch(net, {{t}});
    EXPECT_THROW((void)infinite.stamp(*infinite.stampable()), core::ValueError);
}

TEST(TransformerStamp, MatchesTheTwoPortOfAnIdealTransformerAndItsMirror) {
    // T:1 then Z. From the port equations V' = Va/T, Iz = (V' − Vc)/Z and Ia = Iz/conj(T), the stamp is
    // (y/|T|², −y/conj T, −y/T, y) with y = 1/Z; it is not symmetric when T is not real.
    Network net;
    const Complex z{0.3, 1.7};
    const DipoleIndex t = addZ(net, z);
    setRatio(net.dipole(t), 1.05, 30.0);
    const Complex T = dipole_ratio(net.dipole(t));
    const Complex y = 1.0 / z;
    const TwoPortStamp forward = chainBranch(net, {{t}}).stamp();
    // T / Tcum rounds away from 1 in the last bit, so the referred impedance is Z only up to rounding.
    expectNear(forward.yff, y / (std::abs(T) * std::abs(T)));
    expectNear(forward.yft, -y / std::conj(T));
    expectNear(forward.ytf, -y / T);
    expectNear(forward.ytt, y);

    const Complex va{10000.0, 500.0};
    const Complex vc{9300.0, -800.0};
    const Complex iz = (va / T - vc) / z;
    expectNear(forward.yff * va + forward.yft * vc, iz / std::conj(T));
    expectNear(forward.ytf * va + forward.ytt * vc, -iz);

    // The same element walked from its other end is the same two-port with its ports swapped.
    const TwoPortStamp mirror = chainBranch(net, {{t, -1}}).stamp();
    expectNear(mirror.yff, forward.ytt);
    expectNear(mirror.yft, forward.ytf);
    expectNear(mirror.ytf, forward.yft);
    expectNear(mirror.ytt, forward.yff);
}

TEST(BranchCurrent, ResistorAndVoltageSourceByHand) {
    Network net;
    const DipoleIndex r = addResistor(net, 4.0);
    Branch forward = chainBranch(net, {{r}});
    EXPECT_EQ(forward.computeCurrent({10.0, 0.0}, {2.0, 0.0}), Complex(2.0, 0.0));
    forward.updateDipoles({10.0, 0.0}, Complex(2.0, 0.0));
    EXPECT_EQ(net.dipole(r).I(), Complex(2.0, 0.0));
    EXPECT_EQ(net.dipole(r).U(), Complex(8.0, 0.0));

    Branch reversed = chainBranch(net, {{r, -1}});
    reversed.computeCurrent({10.0, 0.0}, {2.0, 0.0});
    reversed.updateDipoles({10.0, 0.0}, Complex(2.0, 0.0));
    EXPECT_EQ(net.dipole(r).I(), Complex(-2.0, 0.0));
    EXPECT_EQ(net.dipole(r).U(), Complex(-8.0, 0.0));

    const DipoleIndex e = addDCvoltageSource(net, 12.0);
    net.dipole(e).setR(4.0);
    Branch source = chainBranch(net, {{e}});
    EXPECT_EQ(source.computeCurrent({5.0, 0.0}, {5.0, 0.0}), Complex(3.0, 0.0));
    source.updateDipoles({5.0, 0.0}, Complex(5.0, 0.0));
    EXPECT_EQ(net.dipole(e).U(), Complex(0.0, 0.0));

    // A current given from outside is shared as it stands.
    source.setCurrent({1.0, 1.0});
    source.updateDipoles({5.0, 0.0}, Complex(5.0, 0.0));
    EXPECT_EQ(net.dipole(e).I(), Complex(1.0, 1.0));
    EXPECT_EQ(net.dipole(e).U(), Complex(-8.0, 4.0));
}

TEST(BranchCurrent, SettingsThatCarryNoRatioLeaveTheCurrentBitForBit) {
    // Elements with extra settings take the general path, the others a shorter one: both must give the
    // same bits, for sources in either sense, an open element and a chain with no element.
    Network net;
    const DipoleIndex z = addZ(net, {0.3, 1.7});
    const DipoleIndex e = addDCvoltageSource(net, 11.0);
    net.dipole(e).setR(0.7);
    const DipoleIndex gap = addVoltmeter(net);
    const Complex vin{10.3, -0.9};
    const Complex vout{9.7, 0.4};
    const auto currents = [&]() {
        std::vector<Complex> found;
        for (Branch b : {chainBranch(net, {{z}, {e}}), chainBranch(net, {{e, -1}, {z, -1}}),
                         chainBranch(net, {{z}, {gap}}), chainBranch(net, {}), chainBranch(net, {{z}}, false)}) {
            found.push_back(b.computeCurrent(vin, vout));
        }
        return found;
    };
    const std::vector<Complex> plain = currents();
    EXPECT_EQ(plain[2], Complex(0.0, 0.0));
    expectNear(plain[0], (vin - vout + 11.0) / Complex(1.0, 1.7));
    for (const DipoleIndex d : {z, e, gap}) net.dipole(d).extra().set("owner", "x");
    EXPECT_EQ(currents(), plain);
}

bool sameBits(Complex a, Complex b) {
    return std::bit_cast<std::uint64_t>(a.real()) == std::bit_cast<std::uint64_t>(b.real()) &&
           std::bit_cast<std::uint64_t>(a.imag()) == std::bit_cast<std::uint64_t>(b.imag());
}

// The write-back's one pass must leave every current and voltage, bit for bit, as computeCurrent followed
// by updateDipoles leaves them: on the chains it takes (plain, with sources, open elements, residue) and on
// those it hands to the general pair.
TEST(BranchCurrent, OnePassWriteBackAgreesWithTheGeneralPair) {
    Network net;
    const DipoleIndex z = addZ(net, {0.3, 1.7});
    const DipoleIndex z2 = addZ(net, {1.1, -0.2});
    const DipoleIndex e = addDCvoltageSource(net, 11.0);
    net.dipole(e).setR(0.7);
    const DipoleIndex gap = addVoltmeter(net);
    const DipoleIndex gap2 = addVoltmeter(net);
    const DipoleIndex j = addDCcurrentSource(net, 2.0);
    const DipoleIndex far = addResistor(net, 1e16);  // its current falls under the 1e-12 A residue
    const DipoleIndex undefined = addResistor(net, std::nan(""));
    const DipoleIndex t = addZ(net, {0.05, 0.4});
    setRatio(net.dipole(t), 1.05, 3.0);
    const DipoleIndex t2 = addZ(net, {0.02, 0.1});
    setRatio(net.dipole(t2), 0.97, -12.0);
    const DipoleIndex unity = addZ(net, {0.4, 0.9});  // extra settings, but a ratio of one
    net.dipole(unity).extra().set("owner", "x");
    struct Case {
        const char* name;
        Branch branch;
        bool withVout = true;
    };
    const Case cases[] = {
        {"impedance", chainBranch(net, {{z}})},
        {"reversed impedance", chainBranch(net, {{z, -1}})},
        {"impedance and source", chainBranch(net, {{z}, {e}})},
        {"both reversed", chainBranch(net, {{e, -1}, {z, -1}})},
        {"open element alone", chainBranch(net, {{gap}})},
        {"open element behind an impedance", chainBranch(net, {{z}, {gap, -1}})},
        {"two open elements", chainBranch(net, {{gap}, {z}, {gap2}})},
        {"source and open element", chainBranch(net, {{e}, {z2}, {gap}})},
        {"residue", chainBranch(net, {{far}})},
        {"undefined impedance", chainBranch(net, {{undefined}, {z}})},
        {"no element", chainBranch(net, {})},
        {"transformer", chainBranch(net, {{t}, {z}})},
        {"reversed transformer behind an impedance", chainBranch(net, {{z}, {t, -1}})},
        {"transformer and source", chainBranch(net, {{e, -1}, {t}})},
        {"two transformers", chainBranch(net, {{t}, {z2}, {t2, -1}})},
        {"transformer and open element", chainBranch(net, {{t}, {gap}})},
        {"open element before a transformer", chainBranch(net, {{gap}, {t}})},
        {"transformer and current source", chainBranch(net, {{t}, {j}})},
        {"settings without ratio", chainBranch(net, {{unity}, {z}})},
        {"current source", chainBranch(net, {{j}, {z}})},
        {"free end", chainBranch(net, {{z}}, false), false},
        {"no far voltage", chainBranch(net, {{z}}), false},
        {"long chain", chainBranch(net, {{z}, {z2}, {e}, {z, -1}, {z2}})},
    };
    const Complex vin{10.3, -0.9};
    const Complex vout{9.7, 0.4};
    const auto state = [&net]() {
        std::vector<Complex> values;
        for (const Dipole& d : net.networkComponents()) {
            values.push_back(d.I());
            values.push_back(d.U());
        }
        return values;
    };
    const auto reset = [&net]() {
        for (Dipole& d : net.networkComponents()) {
            d.setI(Complex(-5.0, 5.0));
            d.setU(Complex(7.0, -7.0));
        }
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::optional<Complex> far = c.withVout ? std::optional<Complex>(vout) : std::nullopt;
        Branch general = c.branch;
        reset();
        (void)general.computeCurrent(vin, far.value_or(vin));
        general.updateDipoles(vin, far);
        const std::vector<Complex> expected = state();
        Branch onePass = c.branch;
        reset();
        onePass.writeCurrents(vin, far);
        EXPECT_TRUE(sameBits(onePass.I(), general.I())) << onePass.I() << " " << general.I();
        const std::vector<Complex> found = state();
        for (std::size_t k = 0; k < found.size(); ++k) {
            EXPECT_TRUE(sameBits(found[k], expected[k])) << "value " << k << ": " << found[k] << " " << expected[k];
        }
    }
}

// Currents and voltages below 1e-12 in modulus read as exact zeros: the bound is on the modulus, whatever
// the size of each part. Through 1 Ω from 0 V, the current and the voltage are the far potential exactly.
TEST(BranchCurrent, ResidueIsJudgedOnTheModulus) {
    struct Case {
        double re, im;
        bool kept;
    };
    for (const Case c : {Case{8e-13, 8e-13, true}, Case{7.5e-13, 7.5e-13, true}, Case{1e-12, 0.0, true},
                         Case{0.0, -1e-12, true}, Case{6e-13, 6e-13, false}, Case{9e-13, 1e-13, false},
                         Case{-7e-13, 7e-13, false}, Case{9.9e-13, 0.0, false}}) {
        SCOPED_TRACE(::testing::Message() << c.re << " " << c.im);
        Network net;
        const DipoleIndex r = addResistor(net, 1.0);
        Branch b = chainBranch(net, {{r}});
        b.writeCurrents(Complex(c.re, c.im), Complex(0.0, 0.0));
        const Complex expected = c.kept ? Complex(c.re, c.im) : Complex(0.0, 0.0);
        EXPECT_TRUE(sameBits(net.dipole(r).I(), expected)) << net.dipole(r).I();
        EXPECT_TRUE(sameBits(net.dipole(r).U(), expected)) << net.dipole(r).U();
    }
}

TEST(BranchCurrent, CurrentSourceTakesTheVoltageThatTheBalanceLeaves) {
    Network net;
    const DipoleIndex j = addDCcurrentSource(net, 2.0);
    const DipoleIndex r = addResistor(net, 5.0);
    const DipoleIndex e = addDCvoltageSource(net, 3.0);
    Branch branch = chainBranch(net, {{r}, {j, -1}, {e}});
    const Complex vin{100.0, 0.0};
    const Complex vout{40.0, 0.0};
    EXPECT_EQ(branch.computeCurrent(vin, vout), Complex(-2.0, 0.0));
    branch.updateDipoles(vin, vout);
    EXPECT_EQ(net.dipole(r).I(), Complex(-2.0, 0.0));
    EXPECT_EQ(net.dipole(j).I(), Complex(2.0, 0.0));
    EXPECT_EQ(net.dipole(r).U(), Complex(-10.0, 0.0));
    EXPECT_EQ(net.dipole(e).U(), Complex(-3.0, 0.0));
    // Voltage balance: Σ s·U = Vin − Vout.
    EXPECT_EQ(net.dipole(r).U() - net.dipole(j).U() + net.dipole(e).U(), vin - vout);

    Branch open = chainBranch(net, {{r}, {j}}, false);
    EXPECT_EQ(open.computeCurrent(vin, vout), Complex(0.0, 0.0));
    open.updateDipoles(vin, std::nullopt);
    EXPECT_EQ(net.dipole(j).I(), Complex(0.0, 0.0));
    EXPECT_EQ(net.dipole(j).U(), Complex(0.0, 0.0));

    const DipoleIndex j2 = addDCcurrentSource(net, 2.0);
    Branch two = chainBranch(net, {{j}, {j2}, {r}});
    two.computeCurrent(vin, vout);
    two.updateDipoles(vin, vout);
    EXPECT_EQ(net.dipole(j).U(), Complex(0.0, 0.0));
    EXPECT_EQ(net.dipole(j2).U(), Complex(0.0, 0.0));
    EXPECT_EQ(net.dipole(r).U(), Complex(10.0, 0.0));
}

TEST(BranchCurrent, OpenElementBlocksTheBranchEvenWithACurrentSource) {
    struct Case {
        const char* label;
        bool openSwitch;  // an open switch, else a voltmeter
    };
    for (const Case& c : {Case{"open switch", true}, Case{"voltmeter", false}}) {
        SCOPED_TRACE(c.label);
        Network net;
        const DipoleIndex j = addDCcurrentSource(net, 2.0);
        const DipoleIndex gap = c.openSwitch ? addSwitch(net, false) : addVoltmeter(net);
        const DipoleIndex r = addResistor(net, 5.0);
        Branch branch = chainBranch(net, {{j}, {gap}, {r}});
        EXPECT_TRUE(branch.hasCurrentSource());
        EXPECT_EQ(branch.computeCurrent({100.0, 0.0}, {40.0, 0.0}), Complex(0.0, 0.0));
        branch.updateDipoles({100.0, 0.0}, Complex(40.0, 0.0));
        for (const DipoleIndex d : {j, gap, r}) {
            EXPECT_EQ(net.dipole(d).I(), Complex(0.0, 0.0));
            EXPECT_EQ(net.dipole(d).U(), Complex(0.0, 0.0));
        }
    }
}

TEST(BranchCurrent, OpenBranchPutsTheWholeVoltageOnItsOpenElement) {
    Network net;
    const DipoleIndex e = addDCvoltageSource(net, 6.0);
    const DipoleIndex r = addResistor(net, 5.0);
    const DipoleIndex gap = addVoltmeter(net);
    Branch branch = chainBranch(net, {{e}, {r}, {gap, -1}});
    EXPECT_EQ(branch.computeCurrent({100.0, 0.0}, {40.0, 0.0}), Complex(0.0, 0.0));
    branch.updateDipoles({100.0, 0.0}, Complex(40.0, 0.0));
    EXPECT_EQ(net.dipole(e).U(), Complex(-6.0, 0.0));
    EXPECT_EQ(net.dipole(r).U(), Complex(0.0, 0.0));
    EXPECT_EQ(net.dipole(gap).U(), Complex(-(60.0 + 6.0), 0.0));  // s·(Vin − Vout + Eeq), s = −1

    const DipoleIndex gap2 = addVoltmeter(net);
    Branch twoGaps = chainBranch(net, {{gap}, {gap2}});
    twoGaps.updateDipoles({100.0, 0.0}, Complex(40.0, 0.0));
    EXPECT_EQ(net.dipole(gap).U(), Complex(0.0, 0.0));
    EXPECT_EQ(net.dipole(gap2).U(), Complex(0.0, 0.0));
}

TEST(BranchCurrent, RatioScalesTheCurrentBehindIt) {
    Network net;
    const DipoleIndex t = addZ(net, {1.0, 0.0});
    setRatio(net.dipole(t), 2.0);
    const DipoleIndex z = addZ(net, {3.0, 0.0});
    Branch branch = chainBranch(net, {{t}, {z}});
    branch.setCurrent({1.5, 0.0});
    branch.updateDipoles({1000.0, 0.0}, Complex(480.0, 0.0));
    EXPECT_EQ(net.dipole(t).I(), Complex(3.0, 0.0));
    EXPECT_EQ(net.dipole(z).I(), Complex(3.0, 0.0));
    EXPECT_EQ(net.dipole(z).U(), Complex(9.0, 0.0));
}

TEST(BranchCurrent, SourceInFrontOfATransformerActsThroughTheRatio) {
    // E (with R1) ahead of a 2:1 ratio element whose own impedance is Z2:
    //   Vout = (Vin − R1·Ib + E)/2 − Z2·(2·Ib)  ⇒  Ib = (Vin/2 − Vout + E/2) / (R1/2 + 2·Z2).
    Network net;
    const DipoleIndex e = addDCvoltageSource(net, 100.0);
    net.dipole(e).setR(1.0);
    const DipoleIndex t = addZ(net, {2.0, 1.0});
    setRatio(net.dipole(t), 2.0);
    Branch branch = chainBranch(net, {{e}, {t}});
    const Complex vin{1000.0, 0.0};
    const Complex vout{450.0, 20.0};
    const Complex expected = (vin / 2.0 - vout + 50.0) / (0.5 + 2.0 * Complex(2.0, 1.0));
    expectNear(branch.Eeq(), 50.0);
    expectNear(branch.computeCurrent(vin, vout), expected);
    branch.updateDipoles(vin, vout);
    expectPowerBalance(net, branch, vin, vout);
}

// Ratio chains of one to six elements, the longer ones past the few ratios a chain keeps inline: the branch
// current must be the referred one of the chain's own ratios, the stamp that of the separate tests, and after
// the write-back the power entering at the ends must be what the elements absorb.
TEST(BranchCurrent, RatioChainsOfEveryLengthBalanceTheirPower) {
    Network net;
    const DipoleIndex e = addDCvoltageSource(net, 100.0);
    net.dipole(e).setR(1.0);
    const DipoleIndex t = addZ(net, {2.0, 1.0});
    setRatio(net.dipole(t), 2.0);
    const DipoleIndex shifted = addZ(net, {0.5, 3.0});
    setRatio(net.dipole(shifted), 1.05, -30.0);
    const DipoleIndex half = addZ(net, {0.0, 1.0});
    setRatio(net.dipole(half), 0.5);
    const DipoleIndex z = addZ(net, {4.0, 8.0});
    const DipoleIndex unity = addZ(net, {3.0, 1.0});
    setRatio(net.dipole(unity), 1.0);
    std::vector<Branch> chains{
        chainBranch(net, {{t}}),
        chainBranch(net, {{e}, {t, -1}}),
        chainBranch(net, {{z}, {shifted, -1}, {t}}),
        chainBranch(net, {{t}, {e, -1}, {shifted}, {z}}),
        chainBranch(net, {{e}, {t}, {z}, {shifted, -1}, {half}}),
        chainBranch(net, {{half, -1}, {t}, {unity}, {e}, {z, -1}, {shifted}}),
    };
    const Complex vin{1000.0, 50.0};
    const Complex vout{430.0, -20.0};
    for (Branch& b : chains) {
        SCOPED_TRACE(::testing::Message() << b.dipoles().size() << " elements");
        ASSERT_TRUE(b.hasRatio());
        expectPassAgreesWithTheTests(b);
        // I = (Vin/T − Vout + Σ s·E_k/P_k) / (Σ Z_k/|P_k|²) / conj(T), from the chain's ratios.
        const ChainRatios c = b.chain();
        Complex emf{0.0, 0.0};
        Complex impedance{0.0, 0.0};
        for (std::size_t k = 0; k < b.dipoles().size(); ++k) {
            const Dipole& d = net.dipole(b.dipoles()[k]);
            if (d.isVoltageSource()) emf += static_cast<double>(b.senses()[k]) * d.Ephasor() / c.P[k];
            impedance += d.Z() / std::norm(c.P[k]);
        }
        // A dozen complex operations on values of order 1e3: relative rounding well below 1e-12.
        expectNear(b.computeCurrent(vin, vout), (vin / c.T - vout + emf) / impedance / std::conj(c.T));
        b.updateDipoles(vin, vout);
        expectPowerBalance(net, b, vin, vout);
    }

    // An unusable phase shift far down a long chain, behind a ratio: reported for that element by the
    // current, the write-back and the stamp alike.
    net.dipole(half).extra().set("phaseShift", INF);
    const std::string message = "déphasage infini sur le dipôle " + net.dipole(half).text() + " : inf";
    Branch& longChain = chains[4];
    const auto expectInfinitePhase = [&message](const auto& call) {
        try {
            call();
            ADD_FAILURE() << "no error";
        } catch (const core::ValueError& error) {
            EXPECT_EQ(std::string(error.what()), message);
        }
    };
    expectInfinitePhase([&] { (void)longChain.computeCurrent(vin, vout); });
    expectInfinitePhase([&] { longChain.updateDipoles(vin, vout); });
    expectInfinitePhase([&] { (void)longChain.stamp(*longChain.stampable()); });
}

TEST(BranchCurrent, CurrentSourceAcrossTransformersKeepsItsOwnCurrentAndBalance) {
    // In front of the ratio the source's current is the branch current; behind a 2:1 ratio the branch
    // current at the input is J/2.
    Network net;
    const DipoleIndex j = addDCcurrentSource(net, 4.0);
    const DipoleIndex t = addZ(net, {2.0, 1.0});
    setRatio(net.dipole(t), 2.0, 10.0);
    const DipoleIndex e = addDCvoltageSource(net, 30.0);
    net.dipole(e).setR(0.5);
    const DipoleIndex back = addZ(net, {0.2, 0.4});
    setRatio(net.dipole(back), 1.1, -20.0);
    const Complex vin{1000.0, 100.0};
    const Complex vout{300.0, -50.0};

    for (const bool sourceFirst : {true, false}) {
        SCOPED_TRACE(sourceFirst ? "source in front" : "source behind");
        Branch branch = sourceFirst ? chainBranch(net, {{j}, {t}, {e, -1}, {back, -1}})
                                    : chainBranch(net, {{t}, {e, -1}, {j}, {back, -1}});
        branch.computeCurrent(vin, vout);
        branch.updateDipoles(vin, vout);
        expectNear(net.dipole(j).I(), 4.0);
        Complex total = 0.0;
        for (const DipoleIndex d : {j, t, e, back}) total += absorbed(net.dipole(d));
        const Complex delivered =
            vin * std::conj(branch.I()) - vout * std::conj(std::conj(branch.ratio()) * branch.I());
        expectNear(delivered, total, 1e-10);
    }
}

TEST(BranchCurrent, ResiduesBelowOnePicoReadAsZero) {
    Network net;
    const DipoleIndex r = addResistor(net, 1.0);
    Branch branch = chainBranch(net, {{r}});
    branch.setCurrent({5e-13, 0.0});
    branch.updateDipoles({1.0, 0.0}, Complex(1.0, 0.0));
    EXPECT_EQ(net.dipole(r).I(), Complex(0.0, 0.0));
    EXPECT_EQ(net.dipole(r).U(), Complex(0.0, 0.0));

    // The modulus decides, not the parts: parts each below 1e-12 whose modulus is not stay as they are,
    // and a part just at 1e-12 is kept.
    struct Case {
        Complex current;
        bool zeroed;
    };
    for (const Case c : {Case{{8e-13, 8e-13}, false}, Case{{6e-13, -7e-13}, true}, Case{{0.0, -1e-12}, false},
                         Case{{-9.9e-13, 1e-14}, true}, Case{{1e-12, 0.0}, false}}) {
        SCOPED_TRACE(std::abs(c.current));
        branch.setCurrent(c.current);
        branch.updateDipoles({1.0, 0.0}, Complex(1.0, 0.0));
        EXPECT_EQ(net.dipole(r).I(), c.zeroed ? Complex(0.0, 0.0) : c.current);
    }
}


// A branch traced outside any network has no elements to read: each test that reads them names the fault,
// while a chain with nothing in it needs no network.
TEST(Branch, ElementsWithoutANetworkAreAFault) {
    Branch empty;
    empty.setPortOut(PortIndex{1});
    EXPECT_TRUE(empty.isIdeal());
    EXPECT_FALSE(empty.stampable().has_value());

    Branch orphan;
    orphan.insert(DipoleIndex{0});
    orphan.setPortOut(PortIndex{1});
    const std::string text = "branche sans réseau : ses dipôles sont introuvables";
    testing::expectError<core::ServerError>([&] { (void)orphan.isIdeal(); }, text);
    testing::expectError<core::ServerError>([&] { (void)orphan.stampable(); }, text);
    testing::expectError<core::ServerError>([&] { (void)orphan.hasCurrentSource(); }, text);
}

}  // namespace
}  // namespace tarvolt::network
