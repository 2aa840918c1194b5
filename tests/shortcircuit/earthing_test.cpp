/*
 * Checks how an earthing device's settings become a neutral impedance, and how a solved fault is
 * turned into that device's current and voltage. A small 20 kV network is built afresh from a list
 * of settings, its capacitance to earth is summed, and the sum is passed with the device to the
 * impedance calculation at 50 Hz. The last test enters further on: it fills in a fault result by
 * hand and reads back the figures and the tags written on the device. Long decimals are compared
 * as text, so a change in the order of the arithmetic can show in the last digits.
 */
#include "shortcircuit/earthing.hpp"

#include <cmath>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "core/number_text.hpp"
#include "network/dipole.hpp"
#include "network/element_classes.hpp"
#include "network/network.hpp"
#include "support/networks.hpp"

namespace tarvolt::shortcircuit {
namespace {

using core::Value;
using network::DipoleIndex;
using network::Network;

// A 20 kV network with one capacitance to earth and one earthing device, both from bus B to N:
//
//   B ──┬──[C: 10 µF, or C0 when given]──┐
//       └──[device PQbus "earthing"]─────┴── N
struct Earthed {
    std::unique_ptr<Network> net = std::make_unique<Network>();
    // Without a capacitor in the network, this index keeps its initial value and must not be used
    // to reach a dipole.
    DipoleIndex capacitor{}, device{};
};

// Settings go into the device's extra attributes as given, so a key left out shows the default of
// the code under test. The indices stay usable after the return because the Network they refer to
// is on the heap and only its pointer moves.
Earthed earthed(std::initializer_list<std::pair<const char*, Value>> settings, bool withCapacitor = true) {
    Earthed e;
    Network& net = *e.net;
    net.setUbase(20.0);
    testing::Wiring w(net);
    if (withCapacitor) e.capacitor = w.place(network::addCapacitor(net, Value(1e-5), {}, Value("C")), "B", "N");
    e.device = w.place(network::addPQbus(net, Value(0.0), Value(0.0), {}, Value("MT")), "B", "N");
    net.dipole(e.device).extra().set("derType", Value("earthing"));
    for (const auto& [key, value] : settings) net.dipole(e.device).extra().set(key, value);
    // The neutral is named before the nodes are worked out, and total_c0 needs it: a capacitor
    // counts only with one end there.
    w.neutralAt("N");
    net.findNodes();
    return e;
}

// Uses the capacitance of the whole network; a test about a separate zone calls neutral_impedance
// itself with its own figure. The Earthed is often a temporary that ends with the statement, so
// the result has to stand without the network.
NeutralImpedance impedanceOf(const Earthed& e) {
    return neutral_impedance(e.net->dipole(e.device), *e.net, total_c0(*e.net), 50.0);
}

// Both conditions are needed: the resistor carries the same derType and is still refused. The
// capitals show that the kind is compared without regard to case.
TEST(IsEarthing, PQbusWithEarthingKindOnly) {
    Network net;
    const auto pq = network::addPQbus(net);
    const auto r = network::addResistor(net, Value(1.0));
    net.dipole(pq).extra().set("derType", Value("EARTHING"));
    net.dipole(r).extra().set("derType", Value("earthing"));
    EXPECT_TRUE(is_earthing(net.dipole(pq)));
    EXPECT_FALSE(is_earthing(net.dipole(r)));
}

TEST(TotalC0, CapacitorsWithOneEndOnTheNeutral) {
    struct Case {
        Value c0;
        double total;
    };
    // No C0 falls back on the capacitor's own 10 µF, while a C0 that is present replaces it even
    // when unusable: the text "abc" counts as 0, not as 10 µF.
    for (const Case& k :
         {Case{Value(), 1e-5}, Case{Value(2e-6), 2e-6}, Case{Value("abc"), 0.0}, Case{Value(0.0), 0.0}}) {
        SCOPED_TRACE(core::valueText(k.c0));
        Earthed e = earthed({});
        // An absent C0 is tested by leaving the key unset, not by storing an empty value.
        if (!k.c0.isNone()) e.net->dipole(e.capacitor).extra().set("C0", k.c0);
        EXPECT_EQ(total_c0(*e.net), k.total);
    }
    // A capacitor between two buses adds nothing.
    Network net;
    // The two PQbus tie A and B to N, so the network has a neutral that the capacitor does not
    // touch.
    testing::Wiring w(net);
    (void)w.place(network::addCapacitor(net, Value(1e-5)), "A", "B");
    (void)w.place(network::addPQbus(net), "A", "N");
    (void)w.place(network::addPQbus(net), "B", "N");
    w.neutralAt("N");
    net.findNodes();
    EXPECT_EQ(total_c0(net), 0.0);
}

TEST(NeutralImpedance, ModesAndTheirPublishedFigures) {
    // Resistance limiting a phase-voltage fault to 300 A at 20 kV: 20000/(√3·300).
    const NeutralImpedance r = impedanceOf(earthed({{"earthMode", Value("resistance")}, {"earthIlim", Value(300)}}));
    EXPECT_EQ(core::numberText(r.Zn->real()), "38.49001794597505");
    // With neither earthIlim nor earthR the resistance defaults to 20 Ω, and below the reactance
    // to 10 Ω.
    EXPECT_EQ(*impedanceOf(earthed({{"earthMode", Value("resistance")}})).Zn, std::complex<double>(20.0, 0.0));
    EXPECT_EQ(*impedanceOf(earthed({{"earthMode", Value("reactance")}})).Zn, std::complex<double>(0.0, 10.0));
    // A direct connection is 1 mΩ rather than zero, and the mode is read without regard to case.
    EXPECT_EQ(*impedanceOf(earthed({{"earthMode", Value("Direct")}})).Zn, std::complex<double>(0.001, 0.0));
    // An isolated neutral has no impedance at all, which callers must tell apart from an infinite
    // one.
    EXPECT_FALSE(impedanceOf(earthed({{"earthMode", Value("isolated")}})).Zn);

    // Petersen coil tuned 5 % over 10 µF: ic = 3ωC·U/√3 at 50 Hz.
    const NeutralImpedance p = impedanceOf(earthed({{"earthMode", Value("petersen")}}));
    EXPECT_EQ(core::numberText(p.info.ic), "108.82796185405309");
    // L = 1/(3ω²C·1.05) = 0.3217 H, so the coil carries 1.05 × 108.83 = 114.27 A.
    EXPECT_EQ(core::numberText(*p.info.L), "0.32165455124551673");
    EXPECT_EQ(core::numberText(*p.info.IL), "114.26935994675573");
    EXPECT_EQ(core::numberText(*p.info.detune), "0.049999999999999885");
    // The default resistor draws 3 % of ic at phase voltage: 11547 V / 3.265 A = 3536.8 Ω.
    EXPECT_EQ(core::numberText(*p.info.Rp), "3536.776513153229");
    // The resistor in parallel with the coil's X = ωL = 101.05 Ω: the real part is R·X²/(R²+X²) =
    // 2.885, the imaginary part R²·X/(R²+X²) = 100.968.
    EXPECT_NEAR(p.Zn->real(), 2.88481, 5e-6);  // figures to five decimals
    EXPECT_NEAR(p.Zn->imag(), 100.96833, 5e-6);

    // An earthRp of 0 means no resistor, not a short circuit across the coil: the bare 101.05 Ω
    // remains.
    const NeutralImpedance noRp = impedanceOf(earthed({{"earthMode", Value("petersen")}, {"earthRp", Value(0)}}));
    EXPECT_EQ(core::numberText(noRp.Zn->imag()), "101.0507575186637");
    EXPECT_EQ(noRp.Zn->real(), 0.0);
    EXPECT_FALSE(noRp.info.Rp);

    // A given earthL replaces the tuning: 11547 V / 314.16 Ω = 36.76 A, and 36.76/108.83 − 1 =
    // −0.662.
    const NeutralImpedance coil = impedanceOf(earthed({{"earthMode", Value("petersen")}, {"earthL", Value(1.0)}}));
    EXPECT_EQ(core::numberText(*coil.info.IL), "36.75525969478613");
    EXPECT_EQ(core::numberText(*coil.info.detune), "-0.6622627211922075");

    // With no capacitance ic is 0 and the detuning has no meaning, hence NaN, but a coil of given
    // size still has its impedance ωL.
    const NeutralImpedance bare =
        impedanceOf(earthed({{"earthMode", Value("petersen")}, {"earthL", Value(1.0)}}, /*withCapacitor=*/false));
    EXPECT_TRUE(std::isnan(*bare.info.detune));
    EXPECT_EQ(bare.Zn->imag(), 2 * std::acos(-1.0) * 50.0);
}

// Element values of +inf are the limits their formulas reach: no current limit is a resistor of
// 20000/(√3·∞) = 0 Ω, a resistor or reactor of +inf an open neutral, a coil of +inf an open coil that leaves the
// parallel resistor alone (the default 3 % of ic, the same 3536.78 Ω as beside the tuned coil), carrying no
// current: IL = 0, a detuning of −100 %.
TEST(NeutralImpedance, InfiniteElementValuesAreTheirLimits) {
    const Value inf(network::INF);
    EXPECT_EQ(*impedanceOf(earthed({{"earthMode", Value("resistance")}, {"earthIlim", inf}})).Zn,
              std::complex<double>(0.0, 0.0));
    EXPECT_TRUE(network::is_inf(*impedanceOf(earthed({{"earthMode", Value("resistance")}, {"earthR", inf}})).Zn));
    EXPECT_TRUE(network::is_inf(*impedanceOf(earthed({{"earthMode", Value("reactance")}, {"earthX", inf}})).Zn));

    const NeutralImpedance open = impedanceOf(earthed({{"earthMode", Value("petersen")}, {"earthL", inf}}));
    EXPECT_EQ(*open.info.L, network::INF);
    EXPECT_EQ(*open.info.IL, 0.0);
    EXPECT_EQ(*open.info.detune, -1.0);
    EXPECT_EQ(core::numberText(*open.info.Rp), "3536.776513153229");
    EXPECT_EQ(*open.Zn, std::complex<double>(*open.info.Rp, 0.0));
    // With the resistor removed too, both branches are open. Zn then holds an infinite value,
    // unlike the empty one of the isolated mode.
    const NeutralImpedance bare =
        impedanceOf(earthed({{"earthMode", Value("petersen")}, {"earthL", inf}, {"earthRp", Value(0)}}));
    EXPECT_TRUE(network::is_inf(*bare.Zn));
}

TEST(NeutralImpedance, AutomaticTuningThatCannotBeDone) {
    const NeutralImpedance none = impedanceOf(earthed({{"earthMode", Value("petersen")}}, /*withCapacitor=*/false));
    EXPECT_FALSE(none.Zn);
    EXPECT_EQ(none.info.error, "bobine de Petersen à accord automatique sans capacité homopolaire dans le réseau");
    EXPECT_FALSE(none.info.L);
    // The network's 10 µF lie beyond the device's zone, which holds none.
    const Earthed apart = earthed({{"earthMode", Value("petersen")}});
    // The capacitance passed in is 0 although the network has some, and that difference selects
    // the message about the zone.
    const NeutralImpedance zone = neutral_impedance(apart.net->dipole(apart.device), *apart.net, 0.0, 50.0);
    EXPECT_FALSE(zone.Zn);
    EXPECT_EQ(zone.info.error,
              "bobine de Petersen à accord automatique sans capacité homopolaire dans sa zone homopolaire");
    // A detuning of −100 % would divide by zero, below it give a negative coil.
    for (const double detune : {-100.0, -150.0}) {
        SCOPED_TRACE(detune);
        const NeutralImpedance n =
            impedanceOf(earthed({{"earthMode", Value("petersen")}, {"earthDetune", Value(detune)}}));
        EXPECT_FALSE(n.Zn);
        EXPECT_EQ(n.info.error, "bobine de Petersen : désaccord earthDetune ≤ -100 % impossible");
    }
}

TEST(Evaluate, NeutralCurrentZeroSequenceVoltageAndTags) {
    Earthed e = earthed({{"earthMode", Value("petersen")}});
    network::Dipole& device = e.net->dipole(e.device);
    // An old value under a tag that evaluate writes must be overwritten, while a foreign tag must
    // survive.
    device.out_tags().set("earth-in", Value(-1.0));
    device.out_tags().set("other", Value(5.0));
    ScResult sc;
    sc.I0 = {100.0, 0.0};
    // Voltages are looked up by port identifier and the currents below by dipole identifier, so
    // both keys must come from this device.
    sc.port_v[0][device.portIn().Id()] = {2.0, 0.0};
    ElementRecords records;
    records.set(device.Id(),
                ElementRecord{.I = {{{10.0, 0.0}, {10.0, 0.0}, {10.0, 0.0}}}, .U = {}, .Iseq = {}, .ref = 0});
    const std::optional<EarthingResult> result = evaluate(*e.net, sc, records, 50.0);
    ASSERT_TRUE(result);
    ASSERT_EQ(result->devices.size(), 1u);
    // The neutral carries the sum of the three phase currents, 10 + 10 + 10 A.
    EXPECT_EQ(result->devices[0].In, 30.0);
    EXPECT_EQ(result->devices[0].v0, 200.0);  // |−I0 · 2 Ω|
    const core::OrderedMap& tags = *std::as_const(device).out_tags();
    EXPECT_EQ(tags.get("earth-in"), Value(30.0));
    EXPECT_EQ(tags.get("other"), Value(5.0));
    // The tag is in kV where the result is in volts: 200 V gives 0.2.
    EXPECT_EQ(tags.get("earth-v0"), Value(0.2));
    EXPECT_NEAR(tags.get("earth-detune").asReal(), 5.0, 1e-12);  // 100 × 0.049999999999999885

    // No earthing device gives an empty result, even with the same fault figures at hand.
    Network plain;
    EXPECT_FALSE(evaluate(plain, sc, records, 50.0));
}

}  // namespace
}  // namespace tarvolt::shortcircuit
