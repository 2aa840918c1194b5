/*
 * Exercises the element records that a Network holds: defaults, typing, values kept outside the
 * record, terminals, sources, impedance arithmetic and the functions that build typed elements.
 * Each test builds its own Network and keeps elements by DipoleIndex, since records move when the
 * list grows or an element is removed. Scalar set functions take a Value and skip text or none,
 * while write functions store a number directly. Nothing derived is written back on a read:
 * impedance and admittance are worked out from the stored parts and the network's frequency, so a
 * frequency change shows at the next read. Connections are different: they exist only after
 * updateConnectedPorts has matched the port identifiers.
 */
#include "network/dipole.hpp"

#include <cmath>
#include <complex>
#include <numbers>
#include <optional>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "core/errors.hpp"
#include "network/element_classes.hpp"
#include "network/network.hpp"

namespace tarvolt::network {
namespace {

using core::Value;
using Complex = std::complex<double>;

TEST(DipoleRecord, NewPlainElementAndItsPlaceInTheNetwork) {
    Network net;
    const DipoleIndex first = net.addDipole();
    const DipoleIndex second = net.addDipole("Resistor", Value("poste 1"), Value("R7"));
    // The reference is taken after both additions, because adding an element can move the records
    // already in the list.
    const Dipole& d = net.dipole(first);
    EXPECT_EQ(d.Id(), 0);
    EXPECT_TRUE(d.IdPorts().empty());
    EXPECT_EQ(d.text(), "");
    EXPECT_FALSE(d.type().has_value());
    EXPECT_TRUE(d.owner().isNone());
    for (const double v : {d.E(), d.J(), d.f(), d.phase(), d.Pgen(), d.Qgen(), d.Pload(), d.Qload(), d.V(), d.R(),
                           d.L(), d.C(), d.Xs()}) {
        EXPECT_EQ(v, 0.0);
    }
    // C() reads 0.0 above although no capacitance is stored; only storedC() tells an absent value
    // from a stored zero, and the impedance depends on that difference.
    EXPECT_FALSE(d.storedC().has_value());
    EXPECT_EQ(d.I(), Complex(0.0, 0.0));
    EXPECT_EQ(d.U(), Complex(0.0, 0.0));
    EXPECT_TRUE(d.extra().empty());
    EXPECT_FALSE(d.out_tags().has_value());
    // Both terminals carry the index of their element, yet each has a port index of its own, which
    // is what the connection queries work with.
    EXPECT_EQ(d.portIn().owner(), first);
    EXPECT_EQ(d.portOut().owner(), first);
    EXPECT_NE(d.portInIndex(), d.portOutIndex());
    ASSERT_EQ(net.size(), 2U);
    EXPECT_EQ(net.networkComponents()[1].text(), "R7");
    EXPECT_EQ(net.dipole(second).owner(), Value("poste 1"));
    EXPECT_EQ(net.dipole(second).kind(), ElementKind::Resistor);
}

TEST(DipoleRecord, TypeOwnerAndCapacitanceReadBackWhatWasStored) {
    // A known kind's text is shared, any other text is the element's own; an owner of None and an absent
    // capacitance take no room. Whatever came before, each reads back as it was set, in copies too.
    struct Case {
        std::optional<std::string> type;
        ElementKind kind;
        Value owner;
        std::optional<double> C;
    };
    const Case cases[] = {
        {"Capacitor", ElementKind::Capacitor, Value("poste 1"), 1e-6},
        {"Condensateur", ElementKind::Other, Value(), std::nullopt},
        {"", ElementKind::Other, Value(std::int64_t{3}), 0.0},
        {std::nullopt, ElementKind::Other, Value(2.5), std::nullopt},
        {"PVbus", ElementKind::PVbus, Value(), std::nan("")},
        {"pvbus", ElementKind::Other, Value(Value::List{Value(1)}), -2.0},
        {"PQbus", ElementKind::PQbus, Value(false), std::nullopt},
    };
    // One element goes through all the rows, so every row must also clear what the row before
    // left. Going from the first to the second, the capacitance 1e-6 and the owner "poste 1" have
    // to disappear.
    Network net;
    Dipole& d = net.dipole(net.addDipole());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type.value_or("no type"));
        d.setType(c.type);
        d.setOwner(c.owner);
        // writeC takes an optional, so nullopt removes a stored capacitance; setC given none would
        // leave the old one in place.
        d.writeC(c.C);
        const Dipole copy = d;
        for (const Dipole* e : {static_cast<const Dipole*>(&d), &copy}) {
            EXPECT_EQ(e->type(), c.type);
            EXPECT_EQ(e->kind(), c.kind);
            // The kind is compared as well as the value, so an owner that came back as another
            // kind would fail even if the two compared equal.
            EXPECT_EQ(e->owner().kind(), c.owner.kind());
            EXPECT_EQ(e->owner(), c.owner);
            // NaN never equals itself, so the PVbus row needs this comparison to pass.
            const auto same = [](double a, double b) { return a == b || (std::isnan(a) && std::isnan(b)); };
            ASSERT_EQ(e->storedC().has_value(), c.C.has_value());
            // A stored 0.0 must come back as present. The row with the empty type text checks
            // this, since C() alone gives 0.0 both there and in the rows without a capacitance.
            if (c.C) {
                EXPECT_TRUE(same(*e->storedC(), *c.C));
            }
            EXPECT_TRUE(same(e->C(), c.C.value_or(0.0)));
        }
    }
}

// An identifier setter converts, skips or throws according to its input, and a call that skips or
// throws leaves the former identifier in place.
TEST(DipoleRecord, IdentifierAndListSetters) {
    Network net;
    Dipole& d = net.dipole(net.addDipole());
    // Real numbers are cut towards zero, so 7.9 gives 7, and a boolean counts as 0 or 1. Text is
    // skipped even when it spells a number: "12" leaves the 1 from the line before.
    d.setId(7.9);
    EXPECT_EQ(d.Id(), 7);
    d.setId(true);
    EXPECT_EQ(d.Id(), 1);
    d.setId("12");
    EXPECT_EQ(d.Id(), 1);
    // The three failures have different types: a finite number too large for an identifier, an
    // infinity, and a complex number. Callers that catch one of them depend on this distinction.
    EXPECT_THROW(d.setId(1e300), core::ValueError);
    EXPECT_THROW(d.setId(-INF), core::OverflowError);
    EXPECT_THROW(d.setId(Complex(2.0, 1.0)), core::ServerError);
    EXPECT_EQ(d.Id(), 1);

    Value::List ports{Value(1), Value(2)};
    // The element gets its own list, so the third entry added to the local one afterwards must not
    // reach it, and the size stays 2.
    d.setIdPorts(Value(ports));
    ports.emplace_back(3);
    EXPECT_EQ(d.IdPorts().size(), 2U);
    // A value that is no list throws before anything is replaced, so the two entries are still
    // there.
    EXPECT_THROW(d.setIdPorts(Value(4.0)), core::ServerError);
    EXPECT_EQ(d.IdPorts().size(), 2U);

    // A none name is turned into the text "None", unlike a name left out of addDipole, which reads
    // as an empty text.
    d.setName(Value());
    EXPECT_EQ(d.text(), "None");
}

TEST(DipoleRecord, ResultSettersTakeNumbersOnly) {
    Network net;
    Dipole& d = net.dipole(net.addDipole());
    // A real number is widened to a complex one with a zero imaginary part. The text and the none
    // that follow are skipped without an error, so 5 + 0j must survive both.
    d.setI(Value(5));
    EXPECT_EQ(d.I(), Complex(5.0, 0.0));
    d.setI(Value("3"));
    d.setI(Value());
    EXPECT_EQ(d.I(), Complex(5.0, 0.0));
    d.setU(Value(Complex(1.0, -1.0)));
    EXPECT_EQ(d.U(), Complex(1.0, -1.0));
    // On a mutable element out_tags() gives a map to write into, made on demand. The const
    // reference below selects the reading overload, which returns an optional and creates nothing.
    d.out_tags().set("prise", 3);
    const Dipole& written = d;
    ASSERT_TRUE(written.out_tags().has_value());
    EXPECT_EQ(written.out_tags()->get("prise"), Value(3));
}

TEST(DipoleRecord, TagsFollowTheirElementsThroughGrowthRemovalAndCopies) {
    // The settings, result and short-circuit tags live outside the element record: the element list's
    // regrowth and a removal move the records, and each element must keep its own, absent ones staying absent
    // (an element without settings reads an empty dictionary).
    const auto map = [](std::string_view key, int value) {
        core::OrderedMap m;
        m.set(key, Value(value));
        return m;
    };
    Network net;
    // The steps 3, 4 and 5 give a mix of elements: 12 has the first two kinds of tags, 20 the last
    // two, 7 none. A tag that moved to a neighbour would therefore show up as one too many or one
    // too few.
    for (int k = 0; k < 40; ++k) {
        const DipoleIndex d = net.addDipole();
        if (k % 3 == 0) net.dipole(d).out_tags().set("k", Value(k));
        if (k % 4 == 0) net.dipole(d).setSc({.I = {{{static_cast<double>(k), 0.0}, {}, {}}}});
        if (k % 5 == 0) net.dipole(d).extra().set("tapRatio", Value(k));
    }
    // Removal closes the gap, so the element made for k is afterwards found at index k - 1. An
    // index taken before a removal no longer names the same element.
    net.removeFromNetwork(DipoleIndex{0});
    for (int k = 1; k < 40; ++k) {
        SCOPED_TRACE(k);
        // std::as_const selects the reading overloads; through a mutable element the check itself
        // could create the tags whose absence it tests.
        const Dipole& d = std::as_const(net).dipole(DipoleIndex{k - 1});
        ASSERT_EQ(d.out_tags().has_value(), k % 3 == 0);
        if (d.out_tags()) {
            EXPECT_EQ(d.out_tags()->get("k"), Value(k));
        }
        ASSERT_EQ(static_cast<bool>(d.sc()), k % 4 == 0);
        if (d.sc()) {
            EXPECT_EQ(d.sc()->I[0], std::complex<double>(k, 0.0));
        }
        // Without settings the dictionary has size 0 and a lookup gives none, so a reader needs no
        // test for presence, unlike with the two optionals above.
        EXPECT_EQ(d.extra().size(), k % 5 == 0 ? 1U : 0U);
        EXPECT_EQ(d.extra().get("tapRatio"), k % 5 == 0 ? Value(k) : Value());
    }

    // The box behaves like std::optional: value() throws when it is empty, a copy duplicates the
    // content and std::nullopt empties it. Both copy construction and copy assignment are checked,
    // because sharing one map would let a write in one element change another.
    BoxedOptional<core::OrderedMap> box;
    EXPECT_THROW((void)box.value(), std::bad_optional_access);
    box.emplace().set("a", Value(1));
    BoxedOptional<core::OrderedMap> copy = box;
    copy->set("a", Value(2));
    EXPECT_EQ(box->get("a"), Value(1));  // a copy owns its own map
    copy = box;
    EXPECT_EQ(copy.value().get("a"), Value(1));
    // Assigning a plain map replaces the whole content rather than merging into it, so the key "a"
    // must be gone.
    copy = map("b", 3);
    EXPECT_FALSE(copy->contains("a"));
    const BoxedOptional<core::OrderedMap> moved = std::move(copy);
    EXPECT_EQ(moved->get("b"), Value(3));
    box = std::nullopt;
    EXPECT_FALSE(box.has_value());
    // The box is filled again from a copy and then reset, and the source must still hold its map,
    // which shows that the reset frees only the box's own content.
    box = moved;
    box.reset();
    EXPECT_FALSE(box);
    EXPECT_TRUE(moved.has_value());
}

TEST(DipoleRecord, ReplacingATerminalDropsItsConnectionsAndOldValues) {
    // Both roads that replace a terminal, a new Port or a fresh one filled in place, leave the slot with
    // the new port's values only and out of the set it was in; the element's other terminal keeps its set.
    for (const bool inPlace : {false, true}) {
        SCOPED_TRACE(inPlace);
        Network net;
        const DipoleIndex a = net.addDipole();
        const DipoleIndex b = net.addDipole();
        Dipole& da = net.dipole(a);
        // The identifiers pair 1 with 3 and 2 with 4, so the two elements end up joined in two
        // separate sets, and replacing one terminal can be told apart from disturbing the other.
        da.portIn().setId(1);
        da.portOut().setId(2);
        da.portIn().setIdConnectedPorts(Value(Value::List{Value(3)}));
        da.portOut().setIdConnectedPorts(Value(Value::List{Value(4)}));
        net.dipole(b).portIn().setId(3);
        net.dipole(b).portOut().setId(4);
        da.setE(Value(2.0));  // marks the signs
        net.updateConnectedPorts();
        // Without this the later check that the ports are apart would also pass if they had never
        // been joined.
        ASSERT_TRUE(net.connections().areConnected(da.portInIndex(), net.dipole(b).portInIndex()));
        if (inPlace) {
            Port& fresh = da.resetPortIn();
            EXPECT_FALSE(fresh.owner().has_value());  // whoever replaces the port sets its owner
            fresh.writeId(7);
        } else {
            Port port;
            port.setId(7);
            da.setPortIn(std::move(port));
        }
        EXPECT_EQ(da.portIn().Id(), 7);
        // The earlier setE wrote -1 on this terminal and 1 on the other. The new port must start
        // from 0, while portOut, which was not replaced, still reads 1.
        EXPECT_EQ(da.portIn().sign(), Value(0));
        EXPECT_TRUE(da.portIn().IdConnectedPorts().empty());
        EXPECT_FALSE(net.connections().areConnected(da.portInIndex(), net.dipole(b).portInIndex()));
        EXPECT_TRUE(net.connections().areConnected(da.portOutIndex(), net.dipole(b).portOutIndex()));
        EXPECT_EQ(da.portOut().sign(), Value(1));
    }
}

// Runs the same inputs through twelve setters by way of member pointers. A new scalar quantity
// that follows the rule needs only a row in the table.
TEST(SourceQuantities, NumberOnlyRuleOnEverySetter) {
    using Setter = void (Dipole::*)(const Value&);
    using Getter = double (Dipole::*)() const;
    struct Field {
        const char* name;
        Setter set;
        Getter get;
    };
    const Field fields[] = {
        {"E", &Dipole::setE, &Dipole::E},          {"J", &Dipole::setJ, &Dipole::J},
        {"f", &Dipole::setF, &Dipole::f},          {"phase", &Dipole::setPhase, &Dipole::phase},
        {"Pgen", &Dipole::setPgen, &Dipole::Pgen}, {"Qgen", &Dipole::setQgen, &Dipole::Qgen},
        {"Pload", &Dipole::setPload, &Dipole::Pload}, {"Qload", &Dipole::setQload, &Dipole::Qload},
        {"V", &Dipole::setV, &Dipole::V},          {"R", &Dipole::setR, &Dipole::R},
        {"L", &Dipole::setL, &Dipole::L},          {"C", &Dipole::setC, &Dipole::C},
    };
    for (const Field& field : fields) {
        SCOPED_TRACE(field.name);
        Network net;
        Dipole& d = net.dipole(net.addDipole());
        (d.*field.set)(Value(2.5));
        // 2.5 is stored first so that a skipped value can be seen: a setter that wrongly took the
        // text would leave 3.0, and one that cleared on none would leave 0.0.
        for (const Value& ignored : {Value("3.0"), Value(), Value(Value::List{Value(1.0)})}) (d.*field.set)(ignored);
        EXPECT_EQ((d.*field.get)(), 2.5);
        (d.*field.set)(Value(true));
        // A boolean counts as a number here, so true overwrites 2.5 with 1.0, and an integer is
        // converted to double.
        EXPECT_EQ((d.*field.get)(), 1.0);
        (d.*field.set)(Value(-4));
        EXPECT_EQ((d.*field.get)(), -4.0);
    }
}

TEST(SourceQuantities, NonZeroSourceMarksThePortSigns) {
    Network net;
    Dipole& d = net.dipole(net.addDipole());
    d.setE(0.0);
    EXPECT_EQ(d.portIn().sign(), Value(0));  // a zero e.m.f. writes no sign
    d.setE(5.0);
    EXPECT_EQ(d.portIn().sign(), Value(-1));
    EXPECT_EQ(d.portOut().sign(), Value(1));
    // A text sign serves as a marker, since no setter would write it: if the zero below touched
    // the signs at all, the "x" would be lost.
    d.portIn().setSign(Value("x"));
    d.setE(0);
    EXPECT_EQ(d.portIn().sign(), Value("x"));  // zero neither resets nor inverts
    d.setJ(std::nan(""));                      // NaN differs from zero
    EXPECT_EQ(d.portIn().sign(), Value(-1));
    // E is 0 at this point, so the element is active through the NaN alone; the test is for a
    // difference from zero, not for a usable number.
    EXPECT_TRUE(d.isActive());
}

TEST(SourceQuantities, PhasorsAndAngularFrequency) {
    Network net;
    Dipole& d = net.dipole(net.addDipole());
    EXPECT_EQ(d.Ephasor(), Complex(0.0, 0.0));
    EXPECT_EQ(d.Jphasor(), Complex(0.0, 0.0));
    EXPECT_FALSE(d.isActive());
    d.setE(10.0);
    d.setPhase(std::numbers::pi / 2);
    // Rotated, not snapped: cos(π/2) in double is 6.123e-17.
    EXPECT_EQ(d.Ephasor(), Complex(10.0 * std::cos(std::numbers::pi / 2), 10.0));
    EXPECT_GT(d.Ephasor().real(), 0.0);
    // The cosine and sine of an infinite angle are NaN, and multiplying by a zero amplitude still
    // gives NaN, so J = 0 does not hide a bad phase.
    d.setPhase(INF);
    EXPECT_TRUE(std::isnan(d.Ephasor().real()) && std::isnan(d.Ephasor().imag()));
    EXPECT_TRUE(std::isnan(d.Jphasor().imag()));  // J = 0 included

    d.setF(60.0);  // the element's own frequency plays no part
    // The network starts at 50 Hz, hence 2π·50 = 100π, and 60 Hz gives 120π. Setting 60 on the
    // element first proves that its own value is not read.
    EXPECT_DOUBLE_EQ(d.omega(), 100.0 * std::numbers::pi);
    net.setF(60.0);
    EXPECT_DOUBLE_EQ(d.omega(), 120.0 * std::numbers::pi);
    net.setF(0.0);
    EXPECT_EQ(d.omega(), 0.0);
    // The network accepts a text frequency when it is set; the error comes only when a number is
    // needed, first from omega() and then from Z(), which uses it. The message is compared in
    // full, so rewording it breaks this test.
    net.setF(Value("50 Hz"));
    try {
        (void)d.omega();
        FAIL() << "a text frequency gave an angular frequency";
    } catch (const core::ServerError& e) {
        EXPECT_STREQ(e.what(), "la fréquence du réseau n'est pas un nombre réel : '50 Hz'");
    }
    EXPECT_THROW((void)d.Z(), core::ServerError);
}

TEST(SourceQuantities, KindTestsReadTheTypeTextOfTheMoment) {
    struct Case {
        std::optional<std::string> type;
        bool voltage, current, bus;
    };
    const Case cases[] = {
        {"DCvoltageSource", true, false, false}, {"ACvoltageSource", true, false, false},
        {"DCcurrentSource", false, true, false}, {"ACcurrentSource", false, true, false},
        {"SlackBus", false, false, true},        {"PVbus", false, false, true},
        {"PQbus", false, false, true},           {"pqbus", false, false, false},
        {"Amperemeter", false, false, false},    {std::nullopt, false, false, false},
    };
    Network net;
    Dipole& d = net.dipole(net.addDipole());
    // The same element is retyped for each row, so an answer remembered from an earlier type would
    // fail. The match is exact: "PQbus" is a bus and "pqbus" is not.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type.value_or("none"));
        d.setType(c.type);
        EXPECT_EQ(d.isVoltageSource(), c.voltage);
        EXPECT_EQ(d.isCurrentSource(), c.current);
        EXPECT_EQ(d.isBus(), c.bus);
    }
    // Activity comes from the stored source values, not from the type: a resistor with E = 1 is
    // active without being a voltage source. There is no tolerance either, so 1e-12 counts.
    d.setType("Resistor");
    d.setE(1.0);
    EXPECT_TRUE(d.isActive());
    EXPECT_FALSE(d.isVoltageSource());
    d.setE(0.0);
    d.setJ(1e-12);
    EXPECT_TRUE(d.isActive());
}

TEST(PassiveValues, ReactanceAtFiftyHertzByHand) {
    // X_L = 2π·50·0.1 = 31.4159 Ω, X_C = −1/(2π·50·1e-4) = −31.8310 Ω; the hand values have 4 decimals.
    Network net;
    const DipoleIndex inductor = addInductor(net, 0.1);
    const DipoleIndex capacitor = addCapacitor(net, 1e-4);
    const DipoleIndex both = addInductor(net, 0.1);
    // An inductance and a capacitance on one element add up in series: 31.4159 - 31.8310 =
    // -0.4151.
    net.dipole(both).setC(1e-4);
    EXPECT_NEAR(net.dipole(inductor).X(), 31.4159, 5e-5);
    EXPECT_NEAR(net.dipole(capacitor).X(), -31.8310, 5e-5);
    EXPECT_NEAR(net.dipole(both).X(), -0.4151, 5e-5);
    EXPECT_EQ(net.dipole(both).Z().real(), 0.0);

    Dipole& d = net.dipole(both);
    // X() becomes 5 - 0.4151 = 4.5849, so writing X and reading it back does not give the same
    // number here. R_X() returns the stored pair and leaves out L and C.
    d.setX(5.0);  // stores the series part; L and C still count
    EXPECT_NEAR(d.X(), 5.0 - 0.4151, 5e-5);
    EXPECT_EQ(d.R_X(), std::make_pair(0.0, 5.0));
}

TEST(PassiveValues, ImpedanceRules) {
    struct Case {
        const char* label;
        double f;
        double R, Xs, L;
        // The optional keeps two opposite cases apart: no capacitance adds nothing to the
        // impedance, while a capacitance of 0.0 opens the element.
        std::optional<double> C;
        const char* type;
        Complex Z;
    };
    // The inductive part is left out at 0 Hz, even for an infinite L, where 0 times infinity would
    // give NaN; a stored capacitance opens the element there instead. For C = 1e-320 at 50 Hz,
    // 1/(ωC) is about 3e317, beyond the largest double, and must give the open value rather than a
    // stray infinity.
    const Case cases[] = {
        {"fresh element is a short", 50.0, 0.0, 0.0, 0.0, std::nullopt, "Resistor", {0.0, 0.0}},
        {"infinite R opens whatever else", 50.0, INF, 3.0, 0.1, 1e-3, "Resistor", Z_OPEN},
        {"current source", 50.0, 5.0, 0.0, 0.0, std::nullopt, "DCcurrentSource", Z_OPEN},
        {"inductor at 0 Hz is a short", 0.0, 0.0, 0.0, 0.1, std::nullopt, "Inductor", {0.0, 0.0}},
        {"capacitor at 0 Hz blocks", 0.0, 1.0, 0.0, 0.0, 1e-3, "Capacitor", Z_OPEN},
        {"series reactance counts at 0 Hz", 0.0, 1.0, 2.0, 0.0, std::nullopt, "Impedance", {1.0, 2.0}},
        {"zero capacitance is open", 50.0, 1.0, 0.0, 0.0, 0.0, "Capacitor", Z_OPEN},
        {"1/(wC) overflows", 50.0, 1.0, 0.0, 0.0, 1e-320, "Capacitor", Z_OPEN},
        {"infinite series reactance", 50.0, 1.0, INF, 0.0, std::nullopt, "Impedance", Z_OPEN},
        {"infinite inductance", 50.0, 1.0, 0.0, INF, std::nullopt, "Inductor", Z_OPEN},
        {"infinite inductance at 0 Hz is a short", 0.0, 0.0, 0.0, INF, std::nullopt, "Inductor", {0.0, 0.0}},
        {"negative infinite inductance at 0 Hz", 0.0, 2.0, 3.0, -INF, std::nullopt, "Impedance", {2.0, 3.0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Network net(c.f);
        Dipole& d = net.dipole(net.addDipole(c.type));
        d.writeR(c.R);
        d.writeXs(c.Xs);
        d.writeL(c.L);
        d.writeC(c.C);
        EXPECT_EQ(d.Z(), c.Z);
        const bool open = is_inf(c.Z);
        const bool shorted = c.Z == Complex(0.0, 0.0);
        // Zero and infinite impedance are handled apart from the division. A short gives Y = INF +
        // 0j, but G and B both read INF, so B() is not simply the imaginary part of Y() in that
        // case.
        EXPECT_EQ(d.Y(), open ? Complex(0.0, 0.0) : shorted ? Complex(INF, 0.0) : 1.0 / c.Z);
        EXPECT_EQ(d.G(), open ? 0.0 : shorted ? INF : (1.0 / c.Z).real());
        EXPECT_EQ(d.B(), open ? 0.0 : shorted ? INF : (1.0 / c.Z).imag());
        // An open element reports a reactance of 0, so X() alone cannot show that it is open.
        if (open) {
            EXPECT_EQ(d.X(), 0.0);
        }
    }
    // One infinite part is enough, whatever its sign, and NaN does not count as infinite.
    EXPECT_TRUE(is_inf(Complex(0.0, -INF)));
    EXPECT_FALSE(is_inf(Complex(std::nan(""), 0.0)));
    EXPECT_TRUE(is_inf(INF));
}

TEST(PassiveValues, ConductanceAndSusceptanceSettersKeepTheOtherPart) {
    Network net;
    const DipoleIndex fresh = net.addDipole();
    const DipoleIndex open = net.addDipole();
    const DipoleIndex inductor = addInductor(net, 0.1);

    Dipole& d = net.dipole(fresh);
    d.setG(0.01);  // fresh element: G and B read INF, so B counts 0
    EXPECT_DOUBLE_EQ(d.R(), 100.0);
    EXPECT_EQ(d.Xs(), 0.0);
    // The setter inverts the whole admittance: (0.01 - 0.02j) / 0.0005 = 20 - 40j. R therefore
    // drops from 100 to 20 although only B was set.
    d.setB(0.02);  // admittance 0.01 + 0.02j, impedance 20 − 40j
    EXPECT_DOUBLE_EQ(d.R(), 20.0);
    EXPECT_DOUBLE_EQ(d.Xs(), -40.0);
    EXPECT_DOUBLE_EQ(d.G(), 0.01);
    EXPECT_DOUBLE_EQ(d.B(), 0.02);
    d.setG("0.5");
    EXPECT_DOUBLE_EQ(d.R(), 20.0);

    // With B counted as 0 the admittance is 0, so the element opens with an infinite R, and
    // setting B to 0 afterwards must keep it open.
    net.dipole(open).setG(0.0);
    EXPECT_EQ(net.dipole(open).R(), INF);
    net.dipole(open).setB(0.0);
    EXPECT_EQ(net.dipole(open).R(), INF);

    // An inductor of 0.1 H at 50 Hz: y = 0.01 − j/31.4159, z = 1/y ≈ 8.983 + 28.594j, frequency folded in.
    Dipole& l = net.dipole(inductor);
    l.setG(0.01);
    EXPECT_NEAR(l.R(), 8.983, 5e-4);
    EXPECT_NEAR(l.Xs(), 28.594, 5e-4);
    // The inductance has been absorbed into Xs. Leaving 0.1 H in place would count it twice, and X
    // would still move with the network's frequency, which the 60 Hz check below rules out.
    EXPECT_EQ(l.L(), 0.0);
    const double x = l.X();
    net.setF(60.0);
    EXPECT_EQ(l.X(), x);
}

TEST(PassiveValues, InfiniteAdmittanceIsAShort) {
    // 1/y with an infinite part and a finite other part is 0: the element becomes a short, never a NaN
    // impedance that would leave the circuit unsolvable, nor an open element that would drop it.
    Network net;
    const DipoleIndex conductance = net.addDipole();
    net.dipole(conductance).setG(INF);
    const DipoleIndex susceptance = net.addDipole();
    net.dipole(susceptance).setB(INF);
    const DipoleIndex built = addAdmittance(net, 0.01, INF);
    for (const DipoleIndex d : {conductance, susceptance, built}) {
        SCOPED_TRACE(static_cast<int>(d));
        const Dipole& e = net.dipole(d);
        EXPECT_EQ(e.Z(), Complex(0.0, 0.0));
        EXPECT_EQ(e.Y(), Complex(INF, 0.0));
        // A stored capacitance of 0.0 would make these elements open, so the short requires that
        // none is stored at all.
        EXPECT_FALSE(e.storedC().has_value());
    }
}

TEST(PassiveValues, ResistanceReactancePairSetter) {
    struct Case {
        const char* label;
        Value pair;
        double R, Xs;
        bool fails;
    };
    // The two entries are applied in order, each by the number-only rule, so a text first entry
    // leaves R at 9 and still sets Xs to 2. A list of one entry has already changed R when it
    // throws: a failed call is not undone.
    const Case cases[] = {
        {"pair", Value::List{Value(1.2), Value(3.5)}, 1.2, 3.5, false},
        {"text then number", Value::List{Value("a"), Value(2)}, 9.0, 2.0, false},
        {"third entry ignored", Value::List{Value(1), Value(2), Value(3)}, 1.0, 2.0, false},
        {"one entry stores it, then fails", Value::List{Value(7)}, 7.0, 9.0, true},
        {"empty", Value::List{}, 9.0, 9.0, true},
        {"not a sequence", Value(5.0), 9.0, 9.0, true},
        {"none", Value(), 9.0, 9.0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Network net;
        Dipole& d = net.dipole(net.addDipole());
        d.writeR(9.0);
        d.writeXs(9.0);
        // L is given a value to show that the pair setter leaves it alone, whether it succeeds or
        // throws.
        d.setL(0.2);
        if (c.fails) {
            EXPECT_THROW(d.setR_X(c.pair), core::ServerError);
        } else {
            d.setR_X(c.pair);
        }
        EXPECT_EQ(d.R_X(), std::make_pair(c.R, c.Xs));
        EXPECT_EQ(d.L(), 0.2);
    }
}

TEST(DipoleTopology, BusIndexSkipsTheNeutralAndNodeZero) {
    struct Case {
        const char* label;
        const char* type;
        std::optional<int> nodeIn, nodeOut;
        bool inIsNeutral, outIsNeutral, neutralSet;
        std::optional<int> bus;
    };
    // A terminal counts when it is not the neutral and its node is numbered and not 0; portIn is
    // looked at first. With nodes 2 and 5 and no neutral the answer is 2, and with portIn as the
    // neutral and portOut on 3 it is 3.
    const Case cases[] = {
        {"not a bus", "Resistor", 2, 3, false, false, true, std::nullopt},
        {"neutral at portIn", "PQbus", 0, 3, true, false, true, 3},
        {"neutral at portOut, portIn on 0", "PVbus", 0, 0, false, true, true, std::nullopt},
        {"unnumbered", "SlackBus", std::nullopt, std::nullopt, false, false, true, std::nullopt},
        {"no neutral: portIn wins", "PQbus", 2, 5, false, false, false, 2},
        {"ammeter", "Amperemeter", 2, 5, false, false, false, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Network net;
        Dipole& d = net.dipole(net.addDipole(c.type));
        d.portIn().setId(10);
        d.portOut().setId(11);
        d.portIn().setNumNode(c.nodeIn);
        d.portOut().setNumNode(c.nodeOut);
        // The identifier 99 belongs to neither port, so a neutral is set in the network without
        // touching this element.
        if (c.neutralSet) net.setNetworkNeutralPortId(c.inIsNeutral ? 10 : c.outIsNeutral ? 11 : 99);
        EXPECT_EQ(d.getBusIndex(), c.bus);
    }
    Network net;
    Dipole& bus = net.dipole(addPVbus(net));
    bus.portOut().setNumNode(4);
    // The new type must keep the element a bus, and the answer comes from portOut because portIn
    // has no node.
    bus.setType("PQbus");  // a regulator switched it
    EXPECT_EQ(bus.getBusIndex(), 4);
    Port probe;
    EXPECT_FALSE(bus.isConnectedToPort(probe));  // unnumbered, even though portIn is unnumbered too
    probe.setNumNode(4);
    EXPECT_TRUE(bus.isConnectedToPort(probe));
}

TEST(ElementClasses, EachClassSetsItsOwnValues) {
    Network net;
    // All elements are added before any reference is taken, so the references below stay good
    // while they are checked.
    const DipoleIndex acIndex = addACvoltageSource(net, 10.0, 50.0, 0.5);
    const DipoleIndex dcIndex = addDCvoltageSource(net, 0.0);
    const DipoleIndex jIndex = addDCcurrentSource(net, 2.0, {}, "J1");
    const DipoleIndex rIndex = addResistor(net, Value("12"));
    const DipoleIndex pqIndex = addPQbus(net, 400.0, 200.0);
    const DipoleIndex slackIndex = addSlackBus(net, 1.025, 0.0);
    const DipoleIndex pvIndex = addPVbus(net);
    const DipoleIndex cIndex = addCapacitor(net);
    const DipoleIndex zIndex = addImpedance(net, Value::List{Value(1.2), Value(3.5)});
    const DipoleIndex plainZIndex = addImpedance(net);
    EXPECT_EQ(net.size(), 10U);

    const Dipole& ac = net.dipole(acIndex);
    EXPECT_EQ(*ac.type(), "ACvoltageSource");
    EXPECT_EQ(ac.E(), 10.0);
    EXPECT_EQ(ac.f(), 50.0);
    EXPECT_EQ(ac.phase(), 0.5);
    EXPECT_EQ(ac.portIn().sign(), Value(-1));
    EXPECT_EQ(ac.portOut().sign(), Value(1));
    EXPECT_EQ(ac.text(), "None");  // the classes pass a none name on

    const Dipole& dc = net.dipole(dcIndex);
    // A source built with 0.0 follows the setter's rule and leaves its signs at 0, where the 10.0
    // source above got -1 and 1.
    EXPECT_EQ(dc.portIn().sign(), Value(0));
    EXPECT_EQ(dc.f(), 0.0);

    const Dipole& j = net.dipole(jIndex);
    EXPECT_EQ(j.J(), 2.0);
    EXPECT_EQ(j.E(), 0.0);
    EXPECT_EQ(j.portOut().sign(), Value(1));
    EXPECT_EQ(j.text(), "J1");

    EXPECT_EQ(*net.dipole(rIndex).type(), "Resistor");
    // The text "12" is skipped like in any scalar setter, which leaves the resistance at its
    // initial 0.
    EXPECT_EQ(net.dipole(rIndex).R(), 0.0);

    const Dipole& pq = net.dipole(pqIndex);
    EXPECT_EQ(pq.Pload(), 400.0);
    EXPECT_EQ(pq.Qload(), 200.0);
    // The bus classes store an infinite resistance, which makes them open whatever else they hold,
    // as the impedance read on the next line confirms.
    EXPECT_EQ(pq.R(), INF);
    EXPECT_EQ(pq.Z(), Z_OPEN);

    const Dipole& slack = net.dipole(slackIndex);
    EXPECT_EQ(slack.V(), 1.025);
    EXPECT_EQ(slack.Pgen(), 0.0);
    EXPECT_EQ(slack.R(), INF);

    EXPECT_EQ(net.dipole(pvIndex).Pgen(), 0.0);
    EXPECT_EQ(net.dipole(pvIndex).R(), INF);
    EXPECT_EQ(net.dipole(pvIndex).kind(), ElementKind::PVbus);

    // Built without a value, the capacitor stores none instead of 0.0, which would make it open.
    EXPECT_FALSE(net.dipole(cIndex).storedC().has_value());
    EXPECT_EQ(net.dipole(zIndex).R_X(), std::make_pair(1.2, 3.5));
    EXPECT_EQ(net.dipole(plainZIndex).R_X(), std::make_pair(0.0, 0.0));
}

TEST(ElementClasses, KnownKindEqualsTheKindReadFromItsText) {
    // Each class names its kind without reading its text: that kind must be the one the text gives, and
    // every kind but Other must have exactly one text, with no near miss of it (letter case, a byte more or
    // less) reading as a kind.
    using Factory = DipoleIndex (*)(Network&);
    // The lambdas supply the default arguments, which a plain pointer to the add functions would
    // lose, so all of them fit one signature.
    const std::pair<ElementKind, Factory> classes[] = {
        {ElementKind::DCvoltageSource, [](Network& n) { return addDCvoltageSource(n); }},
        {ElementKind::ACvoltageSource, [](Network& n) { return addACvoltageSource(n); }},
        {ElementKind::DCcurrentSource, [](Network& n) { return addDCcurrentSource(n); }},
        {ElementKind::ACcurrentSource, [](Network& n) { return addACcurrentSource(n); }},
        {ElementKind::Resistor, [](Network& n) { return addResistor(n); }},
        {ElementKind::Admittance, [](Network& n) { return addAdmittance(n); }},
        {ElementKind::Inductor, [](Network& n) { return addInductor(n); }},
        {ElementKind::Capacitor, [](Network& n) { return addCapacitor(n); }},
        {ElementKind::Impedance, [](Network& n) { return addImpedance(n); }},
        {ElementKind::PVbus, [](Network& n) { return addPVbus(n); }},
        {ElementKind::PQbus, [](Network& n) { return addPQbus(n); }},
        {ElementKind::SlackBus, [](Network& n) { return addSlackBus(n); }},
        {ElementKind::Amperemeter, [](Network& n) { return addAmperemeter(n); }},
        {ElementKind::Voltmeter, [](Network& n) { return addVoltmeter(n); }},
        {ElementKind::Switch, [](Network& n) { return addSwitch(n); }},
    };
    Network net;
    for (const auto& [kind, make] : classes) {
        const Dipole& made = net.dipole(make(net));
        ASSERT_TRUE(made.type().has_value());
        // The text is copied because the next addDipole may move the record that made refers to;
        // made is not used after that call.
        const std::string text = *made.type();
        SCOPED_TRACE(text);
        EXPECT_EQ(made.kind(), kind);
        EXPECT_EQ(kindOfType(text), kind);
        EXPECT_EQ(typeOfKind(kind), text);
        // The general road, the text set on a plain element, gives the same kind.
        Dipole& plain = net.dipole(net.addDipole());
        plain.setType(text);
        EXPECT_EQ(plain.kind(), kind);

        std::string lower = text;
        for (char& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
        // For "Switch" the near misses are "switch", "Switch ", "witch" and "Switc".
        for (const std::string& miss : {lower, text + " ", text.substr(1), text.substr(0, text.size() - 1)}) {
            SCOPED_TRACE(miss);
            EXPECT_EQ(kindOfType(miss), ElementKind::Other);
        }
    }
}

TEST(ElementClasses, AdmittanceFromItsParts) {
    Network net;
    // No arguments leave the element at 0 + 0j, a short, while an explicit conductance of 0.0
    // opens it, so a default of 0.0 would change the meaning.
    const DipoleIndex plain = addAdmittance(net);
    const DipoleIndex open = addAdmittance(net, 0.0);
    const DipoleIndex b = addAdmittance(net, {}, 0.02);
    EXPECT_EQ(net.dipole(plain).R_X(), std::make_pair(0.0, 0.0));
    EXPECT_EQ(net.dipole(open).R(), INF);
    EXPECT_DOUBLE_EQ(net.dipole(b).Xs(), -50.0);  // 1 / 0.02j
    EXPECT_EQ(net.dipole(b).R(), 0.0);
    const std::size_t before = net.size();
    // A text conductance throws here, whereas setG skips it. The element has been added by then,
    // so a caller that catches the error finds one more element in the network.
    EXPECT_THROW(addAdmittance(net, Value("0.1")), core::ServerError);
    EXPECT_EQ(net.size(), before + 1);  // the element joined before its value failed
}

// Measuring devices and switches are told apart by type only: an ammeter is a resistance of 0, a
// voltmeter is open, and a switch has SWITCH_R when closed and an infinite resistance when opened.
TEST(ElementClasses, RequestAliasesAreTypedResistors) {
    Network net;
    const DipoleIndex ammeter = addAmperemeter(net);
    const DipoleIndex voltmeter = addVoltmeter(net);
    const DipoleIndex closed = addSwitch(net, true);
    const DipoleIndex opened = addSwitch(net, false);
    EXPECT_EQ(*net.dipole(ammeter).type(), "Amperemeter");
    EXPECT_EQ(net.dipole(ammeter).R(), 0.0);
    EXPECT_EQ(*net.dipole(voltmeter).type(), "Voltmeter");
    EXPECT_EQ(net.dipole(voltmeter).Z(), Z_OPEN);
    EXPECT_EQ(*net.dipole(closed).type(), "Switch");
    EXPECT_EQ(net.dipole(closed).R(), SWITCH_R);
    EXPECT_EQ(net.dipole(closed).kind(), ElementKind::Switch);
    EXPECT_EQ(net.dipole(opened).R(), INF);
}

}  // namespace
}  // namespace tarvolt::network
