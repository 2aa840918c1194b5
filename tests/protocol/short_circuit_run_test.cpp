#include "protocol/short_circuit_run.hpp"

#include <cmath>
#include <numbers>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "network/dipole.hpp"
#include "network/network.hpp"
#include "protocol/solve.hpp"
#include "support/answer_text.hpp"

namespace tarvolt::protocol {
namespace {

// The check network at 20 kV: infeed Q (N → A), line AB (A → B), load (B → N); neutral port 1, fault at
// port 4 (bus B). Header tags and extra elements are filled in per case.
//
//   A ──[AB: 1.2 + j2.4 Ω]── B
//   │                        │
//  [Q: Rd 0.1, Xd 1]       [load]
//   │                        │
//   N ───────────────────────┘
constexpr std::string_view CHECK = R"(<solve>shortCircuit</solve>
<grid-voltage>20000</grid-voltage>
<neutral-port-Id>1</neutral-port-Id>
{}
<dipoles>
<dipole><type>SlackBus</type><Id>1</Id><name>Q</name><V>20</V><Rd>0.1</Rd><Xd>1.0</Xd><R0>0.3</R0><X0>3.0</X0>
<port><Id>1</Id></port><port><Id>2</Id></port></dipole>
<dipole><type>Impedance</type><Id>2</Id><name>AB</name><R_X>[1.2, 2.4]</R_X><R0>3.0</R0><X0>8.0</X0>
<port><Id>3</Id><IdConnectedPorts>[2]</IdConnectedPorts></port><port><Id>4</Id></port></dipole>
<dipole><type>PQbus</type><Id>3</Id><name>load</name><Pload>1</Pload><Qload>0.5</Qload>
<port><Id>5</Id><IdConnectedPorts>[4]</IdConnectedPorts></port>
<port><Id>6</Id><IdConnectedPorts>[1]</IdConnectedPorts></port></dipole>
{}
</dipoles>)";

std::string request(std::string_view header, std::string_view elements = {}) {
    return fmt::format(fmt::runtime(CHECK), header, elements);
}

std::string messageOf(const std::string& answer) {
    const std::size_t start = answer.find("<message>") + 9;
    return answer.substr(start, answer.find("</message>") - start);
}

std::string block(const std::string& answer, std::string_view open, std::string_view close) {
    const std::size_t start = answer.find(open);
    if (start == std::string::npos) return {};
    return answer.substr(start, answer.find(close, start) + close.size() - start);
}

TEST(ShortCircuitRun, AnswerBlockAfterTheMessageAndElementPhasors) {
    const SolveResult result = solve(request("<fault-port-Id>4</fault-port-Id><cc-type>1ph</cc-type>"));
    const std::string& answer = result.answer;
    ASSERT_TRUE(answer.starts_with("<status>ok</status>\n<message></message>\n<shortCircuit>\n")) << answer;
    // Hand figures of the check network: Ik = 3E/|2Z1 + Z0| and the other fault types at the same point.
    for (const std::string_view line :
         {"<sc-type>1ph</sc-type>\n<sc-phase>a</sc-phase>\n<sc-fault-port-Id>4</sc-fault-port-Id>\n<sc-c>1.1</sc-c>\n"
          "<sc-Un>20000.0</sc-Un>\n<sc-E>12701.705922171768</sc-E>\n<sc-Ik>2032.0200896687243</sc-Ik>\n",
          "<sc-Z1>[1.3, 3.4]</sc-Z1>\n<sc-Z2>[1.3, 3.4]</sc-Z2>\n", "<sc-Ik-3ph>3489.4269771598347</sc-Ik-3ph>\n",
          "<sc-Ik-1ph>2032.0200896687243</sc-Ik-1ph>\n</shortCircuit>\n<SlackBus1>\n"}) {
        EXPECT_NE(answer.find(line), std::string::npos) << line;
    }
    EXPECT_EQ(answer.find("<sc-IkPF>"), std::string::npos);
    EXPECT_EQ(answer.find("<sc-Ibreak>"), std::string::npos);
    // The line's block: its phase a current as the element current, the sound phases at 3984.23 V.
    const std::string line = block(answer, "<Impedance2>", "</Impedance2>");
    EXPECT_NE(line.find("<I>2032.0200896687243</I>"), std::string::npos) << line;
    EXPECT_NE(line.find("<Ub>3984.2335846109772</Ub>"), std::string::npos) << line;
    ASSERT_TRUE(result.network);
    EXPECT_TRUE(result.network->networkComponents()[1].sc().has_value());
}

TEST(ShortCircuitRun, TwoPhaseFaultReportsPhaseB) {
    const SolveResult result =
        solve(request("<fault-port-Id>4</fault-port-Id><cc-type>2ph_isolated</cc-type><cc-location>far</cc-location>"));
    EXPECT_NE(result.answer.find("<sc-phase>b</sc-phase>"), std::string::npos);
    EXPECT_NE(result.answer.find("<sc-Ibreak>3021.9324068711585</sc-Ibreak>\n<sc-Ik-steady>3021.9324068711585"),
              std::string::npos);
    // The element current is the reference phase b.
    const std::string line = block(result.answer, "<Impedance2>", "</Impedance2>");
    EXPECT_NE(line.find("<I>3021.93240687115"), std::string::npos) << line;  // to rounding of the unit solution
}

TEST(ShortCircuitRun, RefusalsAndMalformedHeaders) {
    struct Case {
        std::string header;
        std::string message;
    };
    for (const Case& c : {
             Case{"", "court-circuit : point de court-circuit non défini (&lt;fault-port-Id&gt;)"},
             Case{"<fault-port-Id>4</fault-port-Id><cc-type>3PH</cc-type>",
                  "court-circuit : type de défaut inconnu \"3PH\" (attendu : 3ph, 2ph_isolated, 2ph_to_ground, 1ph)"},
             Case{"<fault-port-Id>quatre</fault-port-Id>",
                  "requête invalide : valeur entière attendue pour &lt;fault-port-Id&gt; : 'quatre'"},
             Case{"<fault-port-Id>4</fault-port-Id><cc-voltage>[20000]</cc-voltage>",
                  "requête invalide : valeur numérique attendue pour &lt;cc-voltage&gt; : [20000.0]"},
             Case{"<fault-port-Id>4</fault-port-Id><sel-margin>abc</sel-margin>",
                  "requête invalide : valeur numérique attendue pour &lt;sel-margin&gt; : 'abc'"},
             Case{"<fault-port-Id>4</fault-port-Id><cc-voltage>-20000</cc-voltage>",
                  "court-circuit : tension nominale du réseau non définie (&lt;grid-voltage&gt;, en V)"},
             // Finite inputs whose short-circuit power overflows: refused, not written as 0.0.
             Case{"<fault-port-Id>4</fault-port-Id><cc-voltage>1e308</cc-voltage>",
                  "court-circuit : résultat non fini (Sk = inf) : dépassement de capacité du calcul avec ces "
                  "données finies"},
         }) {
        SCOPED_TRACE(c.header);
        ::testing::internal::CaptureStdout();
        const SolveResult result = solve(request(c.header));
        (void)::testing::internal::GetCapturedStdout();
        EXPECT_TRUE(result.answer.starts_with("<status>error</status>")) << result.answer;
        EXPECT_EQ(messageOf(result.answer), c.message);
        EXPECT_EQ(result.answer.find("<shortCircuit>"), std::string::npos);
    }
}

// Every number the short circuit reads is judged before work starts; the refusal names the tag or the element
// and its setting. Values that the study gives a meaning are kept: an infinite sequence impedance is no path in
// that sequence (a generator's too), a negative series resistance is computed, an earthing resistor, reactor or
// coil of +inf is open and an earth-fault current limit of +inf none, a tolerance or a margin takes any length,
// and zero, a negative Isk, Imax, Sn, earthIlim or earthL (−inf too), or KG data that do not apply ask for what
// the study does without them. A converter's setting is judged where its current's rule reads it.
TEST(ShortCircuitRun, SettingsOutsideTheirDomain) {
    const std::string inverter =
        "<dipole><type>PVbus</type><Id>7</Id><name>PV</name><Pgen>1</Pgen><V>20</V><scModel>inverter</scModel>{}"
        "<port><Id>13</Id><IdConnectedPorts>[4]</IdConnectedPorts></port>"
        "<port><Id>14</Id><IdConnectedPorts>[1]</IdConnectedPorts></port></dipole>";
    const std::string earthing =
        "<dipole><type>PQbus</type><Id>9</Id><name>MT</name><derType>earthing</derType>{}"
        "<port><Id>17</Id><IdConnectedPorts>[4]</IdConnectedPorts></port>"
        "<port><Id>18</Id><IdConnectedPorts>[1]</IdConnectedPorts></port></dipole>";
    const std::string capacitor =
        "<dipole><type>Capacitor</type><Id>10</Id><name>CB</name><C>1e-6</C>{}"
        "<port><Id>19</Id><IdConnectedPorts>[4]</IdConnectedPorts></port>"
        "<port><Id>20</Id><IdConnectedPorts>[1]</IdConnectedPorts></port></dipole>";
    // A second source at B.
    const std::string generator =
        "<dipole><type>PVbus</type><Id>11</Id><name>G</name><Pgen>1</Pgen><V>20</V>{}"
        "<port><Id>21</Id><IdConnectedPorts>[4]</IdConnectedPorts></port>"
        "<port><Id>22</Id><IdConnectedPorts>[1]</IdConnectedPorts></port></dipole>";
    // Two protected switches between Q and the line, S1 then S2, whose definite stages trip at 0.5 s and 0.1 s
    // (the inverse stages never pick up); the line's port 3 moves onto S2.
    const std::string switches =
        "<dipole><type>Switch</type><Id>12</Id><name>S1</name><protType>oc</protType><ocIs>100000</ocIs>"
        "<ocI2>1000</ocI2><ocT2>0.5</ocT2><brkTime>0</brkTime>"
        "<port><Id>31</Id><IdConnectedPorts>[2]</IdConnectedPorts></port><port><Id>32</Id></port></dipole>"
        "<dipole><type>Switch</type><Id>13</Id><name>S2</name><protType>oc</protType><ocIs>100000</ocIs>"
        "<ocI2>1000</ocI2><ocT2>0.1</ocT2><brkTime>0</brkTime>"
        "<port><Id>33</Id><IdConnectedPorts>[32]</IdConnectedPorts></port><port><Id>34</Id></port></dipole>";
    const std::string throughSwitches = "<Id>3</Id><IdConnectedPorts>[2]<|<Id>3</Id><IdConnectedPorts>[34]<";
    const auto with = [](const std::string& element, std::string_view settings) {
        return fmt::format(fmt::runtime(element), settings);
    };
    struct Case {
        std::string header;    // after the fault port
        std::string edit;      // "from|to" on the check network, or empty
        std::string elements;  // added elements
        std::string message;   // the refusal, or the warnings of an answer computed
        bool refused = true;
        std::string shows = {};  // a text the answer computed holds, or empty
    };
    const std::string noZeroPath =
        "pas de chemin homopolaire au point de défaut (neutre isolé, ou couplage de transformateur sans neutre à la "
        "terre) : courant de défaut à la terre nul";
    for (const Case& c : {
             // The header.
             Case{"<grid-frequency>-50</grid-frequency>", "", "",
                  "&lt;grid-frequency&gt; : valeur -50.0 refusée : elle doit être positive ou nulle"},
             Case{"<grid-frequency>nan</grid-frequency>", "", "", "&lt;grid-frequency&gt; : valeur non finie (nan)"},
             Case{"<grid-frequency>0</grid-frequency>", "", "", "", false},
             Case{"<cc-voltage>inf</cc-voltage>", "", "", "&lt;cc-voltage&gt; : valeur non finie (inf)"},
             Case{"<cc-voltage>20000</cc-voltage>", "<grid-voltage>20000<|<grid-voltage>-20000<", "",
                  "&lt;grid-voltage&gt; : valeur -20000.0 refusée : elle doit être positive ou nulle"},
             Case{"", "<grid-voltage>20000<|<grid-voltage>nan<", "", "&lt;grid-voltage&gt; : valeur non finie (nan)"},
             // At 400 V the default tolerance of 6 % gives c = 1.05; any band from 8 % up, one wider than Un or
             // without bound, the widest class's 1.10.
             Case{"<cc-voltage>400</cc-voltage>", "", "", "", false, "<sc-c>1.05</sc-c>"},
             Case{"<cc-voltage>400</cc-voltage><cc-tolerance>1.5</cc-tolerance>", "", "", "", false,
                  "<sc-c>1.1</sc-c>"},
             Case{"<cc-voltage>400</cc-voltage><cc-tolerance>inf</cc-tolerance>", "", "", "", false,
                  "<sc-c>1.1</sc-c>"},
             Case{"<cc-tolerance>-0.06</cc-tolerance>", "", "",
                  "&lt;cc-tolerance&gt; : valeur -0.06 refusée : elle doit être positive ou nulle"},
             Case{"<cc-tolerance>-inf</cc-tolerance>", "", "", "&lt;cc-tolerance&gt; : valeur non finie (-inf)"},
             Case{"<sel-margin>nan</sel-margin>", "", "", "&lt;sel-margin&gt; : valeur non finie (nan)"},
             Case{"<sel-margin>-0.5</sel-margin>", "", "",
                  "&lt;sel-margin&gt; : valeur -0.5 refusée : elle doit être positive ou nulle"},
             // S1 trips 0.4 s after S2: selective at the default 0.3 s; a margin of +inf asks that no device
             // but the first trip.
             Case{"", throughSwitches, switches, "", false, "<prot-margin>0.3</prot-margin>"},
             Case{"<sel-margin>inf</sel-margin>", throughSwitches, switches,
                  "sélectivité : S1 déclenche à 0.500 s, moins de inf s après S2 (0.100 s)", false,
                  "<prot-margin>inf</prot-margin>"},
             // The generator.
             // The infeed without a negative-sequence path: a two-phase fault draws nothing; one to earth returns
             // through the earth alone, as through the line open in that sequence (below).
             Case{"<cc-type>2ph_isolated</cc-type>", "<name>Q</name>|<name>Q</name><Xi>inf</Xi>", "", "", false,
                  "<sc-Ik>0.0</sc-Ik>"},
             Case{"<cc-type>2ph_to_ground</cc-type>", "<name>Q</name>|<name>Q</name><Xi>inf</Xi>", "", "", false,
                  "<sc-Ik>1455.32695457844"},
             // G open in the positive sequence, whichever part is infinite: the check network's
             // Ik = E / |Z1| = 12701.71 / |1.3 + j3.4| = 3489.43 A. Its Xd stays the KG factor's x''d.
             Case{"", "", with(generator, "<Rd>0</Rd><Xd>inf</Xd>"), "", false,
                  "<sc-Ik>3489.4269771598347</sc-Ik>"},
             Case{"", "", with(generator, "<Rd>-inf</Rd><Xd>5</Xd>"), "", false,
                  "<sc-Ik>3489.4269771598347</sc-Ik>"},
             Case{"", "", with(generator, "<Rd>0</Rd><Xd>inf</Xd><scKG>true</scKG><Sn>50</Sn>"),
                  "réglage Xd du dipole G (PVbus11) : valeur inf refusée : le facteur KG n'a pas de valeur pour une "
                  "réactance x''d infinie"},
             Case{"", "<Rd>0.1</Rd>|<Rd>nan</Rd>", "",
                  "réglage Rd du dipole Q (SlackBus1) : valeur non finie (nan)"},
             Case{"<cc-type>1ph</cc-type>", "<X0>3.0</X0>|<X0>inf</X0>", "", noZeroPath, false},
             Case{"", "<name>Q</name>|<name>Q</name><scKG>true</scKG><Sn>inf</Sn>", "",
                  "réglage Sn du dipole Q (SlackBus1) : valeur non finie (inf)"},
             Case{"", "<name>Q</name>|<name>Q</name><scKG>true</scKG><Sn>50</Sn><Ur>nan</Ur>", "",
                  "réglage Ur du dipole Q (SlackBus1) : valeur non finie (nan)"},
             Case{"", "<name>Q</name>|<name>Q</name><scKG>true</scKG><Sn>50</Sn><cosPhiN>1.2</cosPhiN>", "",
                  "générateur Q : facteur KG non appliqué (Sn ou cos φ nominal manquant)", false},
             Case{"", "<name>Q</name>|<name>Q</name><Sn>nan</Sn>", "", "", false},  // read only with scKG
             // x''d = -50 · 50 / 20² = -6.25 pu with sin φ 0.6: 1 + x''d sin φ = -2.75, a KG of -0.4.
             Case{"", "<Xd>1.0</Xd>|<Xd>-50</Xd><scKG>true</scKG><Sn>50</Sn><Ur>20</Ur>", "",
                  "réglage Xd du dipole Q (SlackBus1) : valeur -50.0 refusée : le facteur KG serait négatif ou "
                  "infini (1 + x''d · sin φ ≤ 0)"},
             // x''d = -0.625 pu: 1 + x''d sin φ = 0.625, a KG of 1.1 / 0.625.
             Case{"", "<Xd>1.0</Xd>|<Xd>-5</Xd><scKG>true</scKG><Sn>50</Sn><Ur>20</Ur>", "",
                  "générateur Q : x''d = -0.625 pu, facteur de correction KG = 1.7600 (CEI 60909)", false},
             // The line.
             Case{"<cc-type>1ph</cc-type>", "<R0>3.0</R0>|<R0>nan</R0>", "",
                  "réglage R0 du dipole AB (Impedance2) : valeur non finie (nan)"},
             Case{"<cc-type>1ph</cc-type>", "<X0>8.0</X0>|<X0>inf</X0>", "", noZeroPath, false},
             // The line open in the negative sequence: a two-phase fault to earth returns through the earth
             // alone, Ik = √3 · E / |Z1 + Z0| = √3 · 12701.71 / |4.6 + j14.4| = 1455.33 A.
             Case{"<cc-type>2ph_to_ground</cc-type>", "<name>AB</name>|<name>AB</name><Xi>inf</Xi>", "", "", false,
                  "<sc-Ik>1455.32695457844"},
             Case{"", "[1.2, 2.4]|[nan, 2.4]", "", "réglage R_X du dipole AB (Impedance2) : valeur non finie (nan)"},
             Case{"", "[1.2, 2.4]|[-1.2, 2.4]", "", "", false},
             Case{"", "<name>AB</name>|<name>AB</name><phaseShift>nan</phaseShift>", "",
                  "réglage phaseShift du dipole AB (Impedance2) : valeur non finie (nan)"},
             Case{"", "<name>AB</name>|<name>AB</name><tapRatio>inf</tapRatio>", "",
                  "réglage tapRatio du dipole AB (Impedance2) : valeur non finie (inf)"},
             Case{"<cc-type>1ph</cc-type>", "<name>load</name>|<name>load</name><R0>nan</R0>", "", "", false},
             // An inverter, an earthing device, a capacitance to earth.
             Case{"", "", with(inverter, "<Isk>nan</Isk>"),
                  "réglage Isk du dipole PV (PVbus7) : valeur non finie (nan)"},
             Case{"", "", with(inverter, "<Imax>inf</Imax>"),
                  "réglage Imax du dipole PV (PVbus7) : valeur inf refusée : le courant de court-circuit limité de "
                  "l'onduleur serait infini"},
             Case{"", "", with(inverter, "<Isk>inf</Isk>"),
                  "réglage Isk du dipole PV (PVbus7) : valeur inf refusée : le courant de court-circuit limité de "
                  "l'onduleur serait infini"},
             Case{"", "", with(inverter, "<derType>statcom</derType><statQmax>2</statQmax><statQmin>-inf</statQmin>"),
                  "réglage statQmin du dipole PV (PVbus7) : valeur -inf refusée : le courant de court-circuit limité "
                  "de l'onduleur serait infini"},
             // Isk, Imax or Sn not above 0, −inf as any other, leaves the current to the next rule: with no rating,
             // 1.1 · |Pgen|, and the default limit of 1.1, 1.1 · 1.1 MW / (√3 · 20 kV) = 34.93 A; Imax −inf is that
             // default, 1.1 · 2 MVA / (√3 · 20 kV) = 63.51 A; Sn −inf no rating, 1.5 · 1.1 MW / (√3 · 20 kV) = 47.63 A.
             Case{"", "", with(inverter, "<Isk>-inf</Isk>"), "", false, "<sc-IkPF>34.9296912859"},
             Case{"", "", with(inverter, "<Imax>-inf</Imax><Sn>2</Sn>"), "", false, "<sc-IkPF>63.508529610"},
             Case{"", "", with(inverter, "<Imax>1.5</Imax><Sn>-inf</Sn>"), "", false, "<sc-IkPF>47.631397208"},
             // A setting that the rule giving the current does not read is not judged but for being a number:
             // Isk gives 500 A, a STATCOM's Sn its rating, 1.1 · 5 MVA / (√3 · 20 kV) = 158.77 A.
             Case{"", "", with(inverter, "<Isk>500</Isk><Imax>inf</Imax><Sn>inf</Sn>"), "", false,
                  "<sc-converter-list>PV 500 A</sc-converter-list>"},
             Case{"", "", with(inverter, "<derType>statcom</derType><Sn>5</Sn><statQmax>inf</statQmax>"), "", false,
                  "<sc-IkPF>158.77132402714"},
             Case{"", "", with(inverter, "<Isk>500</Isk><Imax>nan</Imax>"),
                  "réglage Imax du dipole PV (PVbus7) : valeur non finie (nan)"},
             // A doubly-fed converter takes its rating from dfSn, or from Sn where dfSn is 0: with dfSn 2 MVA and
             // its default limit of 1.1, 1.1 · 2 MVA / (√3 · 20 kV) = 63.51 A.
             Case{"", "", with(inverter, "<derType>dfig</derType><dfScMode>converter</dfScMode><Sn>inf</Sn>"),
                  "réglage Sn du dipole PV (PVbus7) : valeur inf refusée : le courant de court-circuit limité de "
                  "l'onduleur serait infini"},
             Case{"", "",
                  with(inverter, "<derType>dfig</derType><dfScMode>converter</dfScMode><dfSn>2</dfSn><Sn>inf</Sn>"),
                  "", false, "<sc-IkPF>63.508529610"},
             Case{"", "", with(inverter, "<Isk>-5</Isk>"), "", false},
             Case{"<cc-type>1ph</cc-type>", "", with(earthing, "<earthMode>reactance</earthMode><earthX>nan</earthX>"),
                  "réglage earthX du dipole MT (PQbus9) : valeur non finie (nan)"},
             Case{"<cc-type>1ph</cc-type>", "", with(earthing, "<earthMode>resistance</earthMode><earthR>-5</earthR>"),
                  "réglage earthR du dipole MT (PQbus9) : valeur -5.0 refusée : elle doit être positive ou nulle"},
             Case{"<cc-type>1ph</cc-type>", "",
                  with(earthing, "<earthMode>resistance</earthMode><earthIlim>-1</earthIlim>"), "", false},
             // No limit on the earth-fault current: R = Un / (√3 · ∞) = 0 Ω, through which the whole fault
             // current returns. A resistor or a reactor of +inf leaves the neutral open: no current, and the check
             // network's fault, v0 = |I0| · |Z0| = (2032.02 / 3) · |3.3 + j11| = 7778.80 V.
             Case{"<cc-type>1ph</cc-type>", "",
                  with(earthing, "<earthMode>resistance</earthMode><earthIlim>inf</earthIlim>"), "", false,
                  "<in>5234.140465739752</in><v0>0.0</v0><zn>[0.0, 0.0]</zn>"},
             // A limit of −inf is none, as any not above 0: the resistor is earthR's default of 20 Ω.
             Case{"<cc-type>1ph</cc-type>", "",
                  with(earthing, "<earthMode>resistance</earthMode><earthIlim>-inf</earthIlim>"), "", false,
                  "<zn>[20.0, 0.0]</zn>"},
             Case{"<cc-type>1ph</cc-type>", "", with(earthing, "<earthMode>resistance</earthMode><earthR>inf</earthR>"),
                  "", false, "<in>0.0</in><v0>7778.801275081975</v0><zn>[inf, 0.0]</zn>"},
             Case{"<cc-type>1ph</cc-type>", "", with(earthing, "<earthMode>reactance</earthMode><earthX>inf</earthX>"),
                  "", false, "<in>0.0</in><v0>7778.801275081975</v0><zn>[0.0, inf]</zn>"},
             // An open coil leaves the parallel resistor alone: Rp = (20 kV/√3) / (3 % · 10.8828 A) = 35367.77 Ω,
             // the coil's current is 0 (−100 % of ic) and In = v0 / Rp = 7788.99 / 35367.77 = 0.22023 A.
             Case{"<cc-type>1ph</cc-type>", "",
                  with(earthing, "<earthMode>petersen</earthMode><earthL>inf</earthL>") + with(capacitor, ""), "",
                  false,
                  "<in>0.22022849981750306</in><v0>7788.989856815151</v0><l>inf</l><detune>-1.0</detune>"
                  "<zn>[35367.765131532295, 0.0]</zn>"},
             Case{"<cc-type>1ph</cc-type>", "",
                  with(earthing, "<earthMode>petersen</earthMode><earthDetune>inf</earthDetune>"),
                  "réglage earthDetune du dipole MT (PQbus9) : valeur non finie (inf)"},
             Case{"<cc-type>1ph</cc-type>", "", with(earthing, "<earthMode>petersen</earthMode><earthRp>inf</earthRp>"),
                  "réglage earthRp du dipole MT (PQbus9) : valeur non finie (inf)"},
             Case{"<cc-type>1ph</cc-type>", "", with(earthing, "<earthMode>petersen</earthMode><earthL>-1</earthL>"),
                  "MT : bobine de Petersen à accord automatique sans capacité homopolaire dans le réseau", false},
             Case{"<cc-type>1ph</cc-type>", "", with(earthing, "<earthMode>petersen</earthMode><earthL>-inf</earthL>"),
                  "MT : bobine de Petersen à accord automatique sans capacité homopolaire dans le réseau", false},
             Case{"<cc-type>1ph</cc-type>", "", with(capacitor, "<C0>nan</C0>"),
                  "réglage C0 du dipole CB (Capacitor10) : valeur non finie (nan)"},
             Case{"<cc-type>1ph</cc-type>", "", with(capacitor, "<C0>-1e-6</C0>"),
                  "réglage C0 du dipole CB (Capacitor10) : valeur -1e-06 refusée : elle doit être positive ou "
                  "nulle"},
             // A word or a list where a number is read was taken as an absent setting without a word; an empty
             // setting is one left unwritten, and words keep any text.
             Case{"", "<Rd>0.1</Rd>|<Rd>0,1</Rd>", "",
                  "réglage Rd du dipole Q (SlackBus1) : nombre attendu, reçu '0,1'"},
             Case{"", "<name>Q</name>|<name>Q</name><scKG>true</scKG><Sn>[50]</Sn>", "",
                  "réglage Sn du dipole Q (SlackBus1) : nombre attendu, reçu [50.0]"},
             Case{"<cc-type>1ph</cc-type>", "<X0>8.0</X0>|<X0>huit</X0>", "",
                  "réglage X0 du dipole AB (Impedance2) : nombre attendu, reçu 'huit'"},
             Case{"", "", with(inverter, "<Imax>1,2</Imax>"),
                  "réglage Imax du dipole PV (PVbus7) : nombre attendu, reçu '1,2'"},
             Case{"<cc-type>1ph</cc-type>", "",
                  with(earthing, "<earthMode>petersen</earthMode><earthDetune>5 %</earthDetune>"),
                  "réglage earthDetune du dipole MT (PQbus9) : nombre attendu, reçu '5 %'"},
             Case{"<cc-type>1ph</cc-type>", "", with(capacitor, "<C0>[1e-6, 2e-6]</C0>"),
                  "réglage C0 du dipole CB (Capacitor10) : nombre attendu, reçu [1e-06, 2e-06]"},
             Case{"", "<name>Q</name>|<name>Q</name><scModel>synchrone</scModel><zeroSequence>même</zeroSequence>",
                  "", "", false},
             Case{"<cc-type>1ph</cc-type>", "", with(earthing, "<earthMode>resistance</earthMode><earthR></earthR>"),
                  "", false},
             Case{"<cc-type>1ph</cc-type>", "", with(earthing, "<earthMode>Solide</earthMode><earthR>abc</earthR>"),
                  "", false},  // any other mode acts as solid and reads no resistance
         }) {
        SCOPED_TRACE(c.header + c.edit + c.elements);
        std::string text = request("<fault-port-Id>4</fault-port-Id>" + c.header, c.elements);
        if (!c.edit.empty()) {
            const std::string from = c.edit.substr(0, c.edit.find('|'));
            const std::size_t at = text.find(from);
            ASSERT_NE(at, std::string::npos);
            text.replace(at, from.size(), c.edit.substr(c.edit.find('|') + 1));
        }
        ::testing::internal::CaptureStdout();
        const std::string answer = solve(text).answer;
        (void)::testing::internal::GetCapturedStdout();
        EXPECT_EQ(messageOf(answer), c.refused ? "requête invalide : " + c.message : c.message);
        EXPECT_EQ(answer.starts_with("<status>ok</status>"), !c.refused) << answer;
        if (!c.shows.empty()) {
            EXPECT_NE(answer.find(c.shows), std::string::npos) << answer;
        }
    }
    // The fault port is a whole number of the 64-bit range, cut toward zero.
    for (const auto& [port, refusal] : {std::pair{"nan", "valeur non finie (nan)"},
                                        std::pair{"-inf", "valeur non finie (-inf)"},
                                        std::pair{"1e30", "entier hors limites : 1e+30"}}) {
        SCOPED_TRACE(port);
        ::testing::internal::CaptureStdout();
        const std::string answer = solve(request(fmt::format("<fault-port-Id>{}</fault-port-Id>", port))).answer;
        (void)::testing::internal::GetCapturedStdout();
        EXPECT_EQ(messageOf(answer), fmt::format("requête invalide : &lt;fault-port-Id&gt; : {}", refusal));
    }
    EXPECT_NE(solve(request("<fault-port-Id>4.7</fault-port-Id>")).answer.find("<sc-fault-port-Id>4<"),
              std::string::npos);
}

TEST(ShortCircuitRun, DoublyFedGeneratorSettingsRefusedAsItsRecordRefusesThem) {
    // A DFIG in crowbar mode at the fault's bus. The preparation turns a failure of the machine's record into a
    // warning and leaves the machine out; a value with no meaning was answered so, as a sound study.
    const std::string dfig =
        "<dipole><type>PVbus</type><Id>11</Id><name>DF</name><Pgen>1</Pgen><V>20</V><derType>dfig</derType>{}"
        "<port><Id>21</Id><IdConnectedPorts>[4]</IdConnectedPorts></port>"
        "<port><Id>22</Id><IdConnectedPorts>[1]</IdConnectedPorts></port></dipole>";
    struct Case {
        std::string settings;
        std::string message;  // the refusal, or the first warning of an answer computed
        bool refused = true;
    };
    for (const Case& c : {
             Case{"<dfSn>2</dfSn><dfRs>-0.006</dfRs>",
                  "DFIG DF : réglage dfRs : valeur -0.006 refusée : elle doit être positive ou nulle"},
             Case{"<dfSn>2</dfSn><dfWn>0</dfWn>",
                  "DFIG DF : réglage dfWn : valeur 0.0 refusée : elle doit être strictement positive"},
             Case{"<dfSn>2</dfSn><dfImax>nan</dfImax>", "DFIG DF : réglage dfImax non fini (nan)"},
             Case{"<dfSn>2</dfSn><dfIsc>abc</dfIsc>", "DFIG DF : réglage dfIsc : nombre attendu, reçu 'abc'"},
             Case{"<dfSn>deux</dfSn>", "DFIG DF : réglage dfSn : nombre attendu, reçu 'deux'"},
             Case{"<dfSn>0</dfSn><Sn>[2]</Sn>", "DFIG DF : réglage Sn : nombre attendu, reçu [2.0]"},
             // The record's own refusals of a rating and of a magnetising reactance stay the warnings of a
             // machine left out; a word in Sn is not read where dfSn gives the rating.
             Case{"<dfSn>2</dfSn><dfXm>0</dfXm>", "DFIG DF : réactance magnétisante dfXm nulle", false},
             Case{"<dfSn>nan</dfSn><dfRs>0.01</dfRs>", "DFIG DF : puissance nominale dfSn manquante", false},
             Case{"<dfSn>2</dfSn><Sn>deux</Sn>", "", false},
         }) {
        SCOPED_TRACE(c.settings);
        const std::string answer =
            solve(request("<fault-port-Id>4</fault-port-Id>", fmt::format(fmt::runtime(dfig), c.settings))).answer;
        const std::string message = messageOf(answer);
        if (c.refused) {
            EXPECT_EQ(message, "requête invalide : " + c.message);
        } else {
            EXPECT_TRUE(answer.starts_with("<status>ok</status>")) << answer;
            EXPECT_EQ(message.substr(0, message.find(" ; ")), c.message);
        }
    }
}

TEST(ShortCircuitRun, AMissingNeutralPortIsWarnedOnce) {
    // The neutral 99 is a port that the infeed's lists but no element holds: the study finds it, the numbering
    // of the request's network warns. The study's solves number their network again, one to four times
    // (negative-sequence data of the line give the negative sequence a solve of its own).
    for (const std::string_view line : {"", "<Ri>1.2</Ri><Xi>2.4</Xi>"}) {
        SCOPED_TRACE(line);
        std::string text = request("<fault-port-Id>4</fault-port-Id><cc-type>1ph</cc-type>");
        text.replace(text.find("<neutral-port-Id>1<"), 19, "<neutral-port-Id>99<");
        text.replace(text.find("<port><Id>1</Id></port>"), 23,
                     "<port><Id>1</Id><IdConnectedPorts>[99]</IdConnectedPorts></port>");
        text.replace(text.find("<X0>8.0</X0>"), 12, fmt::format("<X0>8.0</X0>{}", line));
        const std::string answer = solve(text).answer;
        EXPECT_EQ(messageOf(answer), "port neutre 99 introuvable");
        EXPECT_NE(answer.find("<sc-Ik>2032.020089668"), std::string::npos) << answer;  // as with the neutral 1
    }
}

TEST(ShortCircuitRun, InverterContributionAndWarnings) {
    const std::string inverter =
        "<dipole><type>PVbus</type><Id>7</Id><name>PV&amp;1</name><Pgen>1</Pgen><V>20</V><scModel>inverter</scModel>"
        "<Isk>100</Isk><port><Id>13</Id><IdConnectedPorts>[4]</IdConnectedPorts></port>"
        "<port><Id>14</Id><IdConnectedPorts>[1]</IdConnectedPorts></port></dipole>"
        "<dipole><type>PVbus</type><Id>8</Id><name>PV0</name><scModel>inverter</scModel>"
        "<port><Id>15</Id><IdConnectedPorts>[4]</IdConnectedPorts></port>"
        "<port><Id>16</Id><IdConnectedPorts>[1]</IdConnectedPorts></port></dipole>";
    const SolveResult result = solve(request("<fault-port-Id>4</fault-port-Id>", inverter));
    EXPECT_EQ(messageOf(result.answer), "onduleur PV0 : courant de court-circuit nul (Sn, Imax ou Isk manquants)");
    EXPECT_NE(result.answer.find("<sc-Ik>3589.42697715983"), std::string::npos) << result.answer;
    EXPECT_NE(
        result.answer.find("<sc-converters>1</sc-converters>\n<sc-converter-list>PV&amp;1 100 A</sc-converter-list>"),
        std::string::npos);
}

TEST(ShortCircuitRun, EarthingSectionEscapesNameAndMode) {
    // A solidly earthed device in any unknown mode word: 1 mΩ, the mode written as given (lower case).
    const std::string device =
        "<dipole><type>PQbus</type><Id>9</Id><name>a&lt;b&gt;&amp;c</name><derType>earthing</derType>"
        "<earthMode>&lt;X&gt;&amp;</earthMode><port><Id>17</Id><IdConnectedPorts>[4]</IdConnectedPorts></port>"
        "<port><Id>18</Id><IdConnectedPorts>[1]</IdConnectedPorts></port></dipole>";
    const SolveResult result = solve(request("<fault-port-Id>4</fault-port-Id><cc-type>1ph</cc-type>", device));
    const std::string section = block(result.answer, "<earthing>\n", "</earthing>\n");
    ASSERT_FALSE(section.empty()) << result.answer;
    EXPECT_TRUE(
        section.starts_with("<earthing>\n<earth-device><name>ab&gt;&amp;c</name><mode>&lt;x&gt;&amp;</mode>"
                            "<ic>0.0</ic><in>"))
        << section;
    EXPECT_NE(section.find("<zn>[0.001, 0.0]</zn></earth-device>\n</earthing>\n"), std::string::npos) << section;
    // The section follows the block; the device's tags close its own element block.
    EXPECT_LT(result.answer.find("</shortCircuit>"), result.answer.find("<earthing>"));
    const std::string own = block(result.answer, "<PQbus9>", "</PQbus9>");
    EXPECT_NE(own.find("<earth-ic>0</earth-ic>\n</PQbus9>"), std::string::npos) << own;
    EXPECT_NE(own.find("<earth-in>"), std::string::npos);
}

// A transformer T whose zero-sequence connection earths one side, at 20 kV: infeed Q (N → A), T between A and B,
// and at B a load or an earthed generator G. In the zero sequence the earthed side's port is tied to the neutral
// and bus B is no longer reached through T. The fault is at bus B whichever of its ports the request names, T's
// own or the other element's: with the load alone bus B keeps no zero-sequence path and a phase-to-earth fault
// draws nothing; with G it has G's.
//
//   A ──[T: 0.2 + j4 Ω, Z0 0.2 + j4 Ω]── B
//   │                                    │
//  [Q: Rd 0.5, Xd 5, R0 0.3, X0 2]     [load, or G: Rd 0.4, Xd 8, R0 0.5, X0 3]
//   │                                    │
//   N ───────────────────────────────────┘
TEST(ShortCircuitRun, FaultAtATransformerPortTiedToTheNeutralInTheZeroSequence) {
    constexpr std::string_view network = R"(<solve>shortCircuit</solve>
<grid-voltage>20000</grid-voltage>
<neutral-port-Id>1</neutral-port-Id>
<fault-port-Id>{}</fault-port-Id><cc-type>1ph</cc-type>
<dipoles>
<dipole><type>SlackBus</type><Id>1</Id><name>Q</name><V>20</V><Rd>0.5</Rd><Xd>5</Xd><R0>0.3</R0><X0>2</X0>
<port><Id>1</Id></port><port><Id>2</Id></port></dipole>
<dipole><type>Impedance</type><Id>2</Id><name>T</name><R_X>[0.2, 4]</R_X><R0>0.2</R0><X0>4</X0>
<zeroSequence>{}</zeroSequence>{}</dipole>
{}
</dipoles>)";
    constexpr std::string_view load = R"(<dipole><type>PQbus</type><Id>3</Id><name>load</name><Pload>1</Pload>
<Qload>0.5</Qload><port><Id>6</Id><IdConnectedPorts>[5]</IdConnectedPorts></port>
<port><Id>7</Id><IdConnectedPorts>[1]</IdConnectedPorts></port></dipole>)";
    constexpr std::string_view generator = R"(<dipole><type>PVbus</type><Id>3</Id><name>G</name><V>20</V><Pgen>1</Pgen>
<Rd>0.4</Rd><Xd>8</Xd><R0>0.5</R0><X0>3</X0><port><Id>6</Id><IdConnectedPorts>[5]</IdConnectedPorts></port>
<port><Id>7</Id><IdConnectedPorts>[1]</IdConnectedPorts></port></dipole>)";
    // T's port on A is 3, its port on B is 5; groundIn earths portIn's side and cuts portOut, groundOut the
    // reverse, so T is drawn from A to B for groundIn and from B to A for groundOut.
    constexpr std::string_view aToB = "<port><Id>3</Id><IdConnectedPorts>[2]</IdConnectedPorts></port>"
                                      "<port><Id>5</Id></port>";
    constexpr std::string_view bToA = "<port><Id>5</Id></port>"
                                      "<port><Id>3</Id><IdConnectedPorts>[2]</IdConnectedPorts></port>";
    const std::string noZeroPath =
        "pas de chemin homopolaire au point de défaut (neutre isolé, ou couplage de transformateur sans neutre à la "
        "terre) : courant de défaut à la terre nul";
    struct Case {
        std::string_view atB;
        std::vector<std::string> lines;
        std::string message;
    };
    for (const Case& c : {
             // Z1 = Z2 = 0.7 + j9 Ω; Z0 infinite: 1.1·20 kV / (2·|Z1|) for both two-phase faults.
             Case{load,
                  {"<sc-Z0>inf</sc-Z0>\n", "<sc-Ik>0.0</sc-Ik>\n",
                   "<sc-Ik-2ph_to_ground>1218.5420658430241</sc-Ik-2ph_to_ground>\n",
                   "<sc-Ik-2ph_isolated>1218.5420658430241</sc-Ik-2ph_isolated>\n"},
                  noZeroPath},
             // Z1 = (0.7 + j9) ∥ (0.4 + j8) Ω, Z0 = G's 0.5 + j3 Ω: Ik = 3E/|2Z1 + Z0| = 3308.1015 A.
             Case{generator, {"<sc-Z0>[0.5", "<sc-Ik>3308.101"}, ""},
         }) {
        for (const auto& [mode, ports] : {std::pair{"groundIn", aToB}, std::pair{"groundOut", bToA}}) {
            SCOPED_TRACE(fmt::format("{} {}", c.atB.substr(0, 40), mode));
            std::string answers[2];
            for (const int fault : {6, 5}) {
                SCOPED_TRACE(fault);
                const std::string answer = solve(fmt::format(fmt::runtime(network), fault, mode, ports, c.atB)).answer;
                EXPECT_EQ(messageOf(answer), c.message);
                for (const std::string& line : c.lines) {
                    EXPECT_NE(answer.find(line), std::string::npos) << line << answer;
                }
                answers[fault == 6 ? 0 : 1] = block(answer, "<sc-c>", "</shortCircuit>");
            }
            EXPECT_EQ(answers[0], answers[1]);
        }
    }
}

// Two lines L1, L2 from A to B (j2 Ω, Z0 j1 Ω each) behind Q at 20 kV, fault at B; L1 carries the coupling
// with L2, and both the same span. Uncoupled Z0 = 0.3 + j5.5 + j0.5, so Ik = 3E/|0.5 + j10| = 3805.76 A; coupled by
// Zm = j2 the lines give (j1 + j2)/2 and Ik = 3E/|0.5 + j11| = 3460.53 A; Zm = j1 makes the group singular.
TEST(ShortCircuitRun, MutualCouplingWarningsAndNonFiniteSettings) {
    constexpr std::string_view network = R"(<solve>shortCircuit</solve>
<grid-voltage>20000</grid-voltage>
<neutral-port-Id>1</neutral-port-Id>
<fault-port-Id>7</fault-port-Id><cc-type>1ph</cc-type>
<dipoles>
<dipole><type>SlackBus</type><Id>1</Id><name>Q</name><V>20</V><Rd>0.1</Rd><Xd>1.0</Xd><R0>0.3</R0><X0>5.5</X0>
<port><Id>1</Id></port><port><Id>2</Id></port></dipole>
<dipole><type>Impedance</type><Id>2</Id><name>L1</name><R_X>[0, 2]</R_X><X0>1</X0><lineId>L1</lineId>
<mutual0>{0}</mutual0>{1}<port><Id>3</Id><IdConnectedPorts>[2]</IdConnectedPorts></port><port><Id>4</Id></port></dipole>
<dipole><type>Impedance</type><Id>3</Id><name>L2</name><R_X>[0, 2]</R_X><X0>1</X0><lineId>L2</lineId>{1}
<port><Id>5</Id><IdConnectedPorts>[2]</IdConnectedPorts></port>
<port><Id>6</Id><IdConnectedPorts>[4]</IdConnectedPorts></port></dipole>
<dipole><type>PQbus</type><Id>4</Id><name>load</name><Pload>1</Pload><Qload>0.5</Qload>
<port><Id>7</Id><IdConnectedPorts>[4]</IdConnectedPorts></port>
<port><Id>8</Id><IdConnectedPorts>[1]</IdConnectedPorts></port></dipole>
</dipoles>)";
    struct Case {
        std::string mutual0;
        std::string span;
        std::string message;
        std::string Ik;  // empty for a refusal
    };
    const std::string singular = "couplage mutuel : matrice des impédances singulière, couplage ignoré";
    for (const Case& c : {
             Case{"L2;0;2;same", "", "", "3460.5285336143033"},
             Case{"L2;0;1;same", "", singular, "3805.7575492522874"},
             Case{"L2;nan;1;same", "", "requête invalide : couplage homopolaire L1 : réglage mutual0 non fini "
                                       "(L2;nan;1;same)", ""},
             Case{"L2;0;2;same|L3;0;-inf", "", "requête invalide : couplage homopolaire L1 : réglage mutual0 non "
                                               "fini (L2;0;2;same|L3;0;-inf)", ""},
             Case{"L2;0;2;same", "<lineSpan>[nan, 1]</lineSpan>",
                  "requête invalide : couplage homopolaire L1 : réglage lineSpan non fini ([nan, 1.0])", ""},
             Case{"L2;0;2;same", "<lineSpan>0.5, inf</lineSpan>",
                  "requête invalide : couplage homopolaire L1 : réglage lineSpan non fini (0.5, inf)", ""},
             // Finite settings whose product over the (unclamped) span overlap overflows.
             Case{"L2;0;1e308;same", "<lineSpan>[0, 10]</lineSpan>",
                  "requête invalide : couplage homopolaire L1 – L2 : impédance mutuelle non finie (Rm = 0.0, "
                  "Xm = inf) : réglages mutual0 et lineSpan hors limites", ""},
             // Finite, but the lines' block admittance underflows to nothing: bus B floats, and says so.
             Case{"L2;0;1e308;same", "",
                  "court-circuit : réseau homopolaire : système singulier : conditionnement 9.1e+306 au-delà de 1e14 : "
                  "les équations déterminent le moins bien le potentiel du noeud du port 4 de L1 (Impedance2)", ""},
         }) {
        SCOPED_TRACE(c.mutual0 + c.span);
        ::testing::internal::CaptureStdout();
        const std::string answer = solve(fmt::format(fmt::runtime(network), c.mutual0, c.span)).answer;
        (void)::testing::internal::GetCapturedStdout();
        EXPECT_EQ(messageOf(answer), c.message);
        if (c.Ik.empty()) {
            EXPECT_TRUE(answer.starts_with("<status>error</status>")) << answer;
        } else {
            EXPECT_NE(answer.find("<sc-Ik>" + c.Ik + "</sc-Ik>"), std::string::npos) << answer;
        }
    }
}


// cc-voltage without grid-voltage: the nominal voltage is the network's base too, so that the generator correction,
// the earthing resistor and the motor are referred to it, as with grid-voltage of the same value. At 20 kV:
//   infeed Q at A (0.5 + j5 Ω) and line AB (1.2 + j2.4 Ω): 1.7 + j7.4 Ω seen from B;
//   G at B, Rd 0.1, Xd 1, Sn 50 MVA, Ur 20 kV, cos φ 0.8: x''d = 1 · 50 / 20² = 0.125 pu,
//     KG = (20/20) · 1.1 / (1 + 0.125 · 0.6) = 1.0232558, Z_G = KG · (0.1 + j1);
//   motor M at B, 2 MVA, R/X 0.1: |Z| = 0.162807 · 20² / 2 = 32.5614 Ω, X = |Z|/√1.01 = 32.3998 Ω, R = 3.23998 Ω;
//   Z1 = Z2 = the three in parallel = 0.100566 + j0.876149 Ω;
//   resistance earthing of 300 A: R = 20000 / (√3 · 300) = 38.490018 Ω, Z0 = 3R = 115.470054 Ω (Q has no R0, X0);
//   Ik = 3E / |2Z1 + Z0| = 3 · 12701.705922 / |115.671186 + j1.752298| = 329.388393 A.
// On a 10 kV base the same request gave KG 0.5116, 19.245 Ω and Ik 658.81 A.
TEST(ShortCircuitRun, NominalVoltageIsTheBaseWithoutGridVoltage) {
    constexpr std::string_view network = R"(<solve>shortCircuit</solve>
{}
<neutral-port-Id>1</neutral-port-Id>
<fault-port-Id>4</fault-port-Id><cc-type>1ph</cc-type>
<dipoles>
<dipole><type>SlackBus</type><Id>1</Id><name>Q</name><V>20</V><Rd>0.5</Rd><Xd>5</Xd>
<port><Id>1</Id></port><port><Id>2</Id></port></dipole>
<dipole><type>Impedance</type><Id>2</Id><name>AB</name><R_X>[1.2, 2.4]</R_X><R0>3.0</R0><X0>8.0</X0>
<port><Id>3</Id><IdConnectedPorts>[2]</IdConnectedPorts></port><port><Id>4</Id></port></dipole>
<dipole><type>PQbus</type><Id>3</Id><name>MT</name><derType>earthing</derType><earthMode>resistance</earthMode>
<earthIlim>300</earthIlim><port><Id>5</Id><IdConnectedPorts>[4]</IdConnectedPorts></port>
<port><Id>6</Id><IdConnectedPorts>[1]</IdConnectedPorts></port></dipole>
<dipole><type>PQbus</type><Id>4</Id><name>M</name><derType>motor</derType><imSn>2</imSn><imRX>0.1</imRX>
<port><Id>7</Id><IdConnectedPorts>[4]</IdConnectedPorts></port>
<port><Id>8</Id><IdConnectedPorts>[1]</IdConnectedPorts></port></dipole>
<dipole><type>PVbus</type><Id>5</Id><name>G</name><Pgen>1</Pgen><V>20</V><Rd>0.1</Rd><Xd>1.0</Xd><scKG>true</scKG>
<Sn>50</Sn><Ur>20</Ur><port><Id>9</Id><IdConnectedPorts>[4]</IdConnectedPorts></port>
<port><Id>10</Id><IdConnectedPorts>[1]</IdConnectedPorts></port></dipole>
</dipoles>)";
    const std::string alone = solve(fmt::format(fmt::runtime(network), "<cc-voltage>20000.0</cc-voltage>")).answer;
    const std::string grid = solve(fmt::format(fmt::runtime(network), "<grid-voltage>20000</grid-voltage>")).answer;
    EXPECT_EQ(alone, grid);
    EXPECT_EQ(messageOf(alone), "générateur G : x''d = 0.125 pu, facteur de correction KG = 1.0233 (CEI 60909)");
    for (const std::string_view line :
         {"<sc-Un>20000.0</sc-Un>\n", "<sc-Ik>329.38839282", "<zn>[38.49001794597505, 0.0]</zn>"}) {
        EXPECT_NE(alone.find(line), std::string::npos) << line << alone;
    }
}

// A Petersen coil tuned automatically takes the capacitance of its own zero-sequence zone. At 20 kV, 50 Hz: a
// solidly earthed infeed Q at A (0.5 + j5 Ω, R0 0.3 + j2) with 10 µF of cable, a YNd transformer T from A to B
// (0.2 + j4 Ω, earthed on A's side: B's zero sequence does not reach A), 2 µF at B and the coil at B; fault at B.
// B's zone holds 2 µF: ic = 3ω · 2 µF · 20 kV / √3 = 21.7656 A, L = 1 / (3ω² · 2 µF · 1.05) = 1.60827 H, Rp at 3 %
// of ic; there Y0 = jωC + 1/(3Zn) = ωC · (0.03 − j0.05), Z1 = Z2 = 0.7 + j9 Ω and
// Ik = 3E / |2Z1 + Z0| = 1.39523 A. Tuned over the whole 12 µF the coil over-compensated B's zone 530 %: 119.77 A.
// With T's zero sequence passing (one zone) the coil is tuned over the 12 µF, as before. Without capacitance at B
// the coil has none to be tuned to in its zone, though the network holds A's 10 µF.
TEST(ShortCircuitRun, PetersenCoilTunedToItsOwnZeroSequenceZone) {
    constexpr std::string_view network = R"(<solve>shortCircuit</solve>
<grid-voltage>20000</grid-voltage>
<neutral-port-Id>1</neutral-port-Id>
<fault-port-Id>5</fault-port-Id><cc-type>1ph</cc-type>
<dipoles>
<dipole><type>SlackBus</type><Id>1</Id><name>Q</name><V>20</V><Rd>0.5</Rd><Xd>5</Xd><R0>0.3</R0><X0>2</X0>
<port><Id>1</Id></port><port><Id>2</Id></port></dipole>
<dipole><type>Capacitor</type><Id>2</Id><name>CA</name><C>1e-5</C>
<port><Id>3</Id><IdConnectedPorts>[2]</IdConnectedPorts></port>
<port><Id>4</Id><IdConnectedPorts>[1]</IdConnectedPorts></port></dipole>
<dipole><type>Impedance</type><Id>3</Id><name>T</name><R_X>[0.2, 4]</R_X><R0>0.2</R0><X0>4</X0>{}
<port><Id>6</Id><IdConnectedPorts>[2]</IdConnectedPorts></port><port><Id>5</Id></port></dipole>
<dipole><type>Capacitor</type><Id>4</Id><name>CB</name><C>{}</C>
<port><Id>7</Id><IdConnectedPorts>[5]</IdConnectedPorts></port>
<port><Id>8</Id><IdConnectedPorts>[1]</IdConnectedPorts></port></dipole>
<dipole><type>PQbus</type><Id>5</Id><name>PC</name><derType>earthing</derType><earthMode>petersen</earthMode>
<port><Id>9</Id><IdConnectedPorts>[5]</IdConnectedPorts></port>
<port><Id>10</Id><IdConnectedPorts>[1]</IdConnectedPorts></port></dipole>
</dipoles>)";
    struct Case {
        std::string_view zeroSequence;
        std::string_view atB;  // F
        std::vector<std::string> lines;
    };
    for (const Case& c :
         {Case{"<zeroSequence>groundIn</zeroSequence>",
               "2e-6",
               {"<sc-Ik>1.3952294", "<ic>21.765592370810616</ic>",
                "<l>1.6082727562275838</l><detune>0.04999999999999975</detune>", "<earth-ic>21.76559</earth-ic>"}},
          Case{"", "2e-6", {"<ic>130.59355422486368</ic>", "<l>0.26804545937126395</l>"}},
          Case{"<zeroSequence>groundIn</zeroSequence>",
               "0",
               {"PC : bobine de Petersen à accord automatique sans capacité homopolaire dans sa zone homopolaire"}}}) {
        SCOPED_TRACE(fmt::format("{} {}", c.zeroSequence, c.atB));
        const std::string answer = solve(fmt::format(fmt::runtime(network), c.zeroSequence, c.atB)).answer;
        EXPECT_TRUE(answer.starts_with("<status>ok</status>")) << answer;
        for (const std::string& line : c.lines) EXPECT_NE(answer.find(line), std::string::npos) << line << answer;
    }
}

// The pre-fault voltage beyond a 30° shifter T from A to B is E·e^(−j30°): a two-phase fault at A leaves B's sound
// phase a at |V1 + V2| = |(E/2)·e^(−j30°) + (E/2)·e^(j30°)| = E·cos 30°, and an arrester there reads the earth-fault
// factor cos 30° = 0.8660254 (a flat E before the fault read |E + j·E/2| / E = 1.118).
TEST(ShortCircuitRun, ArresterBehindAPhaseShifterReadsItsOwnPreFaultVoltage) {
    constexpr std::string_view network = R"(<solve>shortCircuit</solve>
<grid-voltage>20000</grid-voltage>
<neutral-port-Id>1</neutral-port-Id>
<fault-port-Id>2</fault-port-Id><cc-type>2ph_isolated</cc-type>
<dipoles>
<dipole><type>SlackBus</type><Id>1</Id><name>Q</name><V>20</V><Rd>0.5</Rd><Xd>5</Xd>
<port><Id>1</Id></port><port><Id>2</Id></port></dipole>
<dipole><type>Impedance</type><Id>2</Id><name>T</name><R_X>[0.3, 3]</R_X><phaseShift>30</phaseShift>
<port><Id>3</Id><IdConnectedPorts>[2]</IdConnectedPorts></port><port><Id>4</Id></port></dipole>
<dipole><type>PQbus</type><Id>3</Id><name>PF</name><derType>arrester</derType>
<port><Id>5</Id><IdConnectedPorts>[4]</IdConnectedPorts></port>
<port><Id>6</Id><IdConnectedPorts>[1]</IdConnectedPorts></port></dipole>
</dipoles>)";
    const std::string answer = solve(std::string(network)).answer;
    const std::string arrester = block(answer, "<arrester>", "</arrester>");
    ASSERT_FALSE(arrester.empty()) << answer;
    EXPECT_NEAR(std::stod(testing::element(arrester, "k")), std::cos(std::numbers::pi / 6), 1e-12)
        << arrester;  // the unit solutions' rounding
}

// Beyond the bolted bus A a square of lines whose side B → D is a 30° shifter holds no source: during the fault no
// current flows round it, though 685.9 A circulate there before the fault and the fault takes them away. An
// overcurrent relay at A on the line to B (400 A) sees nothing and does not trip.
TEST(ShortCircuitRun, RelayOnALoopBeyondTheBoltedBusSeesNothing) {
    constexpr std::string_view network = R"(<solve>shortCircuit</solve>
<grid-voltage>20000</grid-voltage>
<neutral-port-Id>1</neutral-port-Id>
<fault-port-Id>2</fault-port-Id><cc-type>3ph</cc-type>
<dipoles>
<dipole><type>SlackBus</type><Id>1</Id><name>Q</name><V>20</V><Rd>0.5</Rd><Xd>5</Xd>
<port><Id>1</Id></port><port><Id>2</Id></port></dipole>
<dipole><type>Switch</type><Id>6</Id><name>SW</name><protType>oc</protType><ocIs>400</ocIs><ocTms>0.1</ocTms>
<port><Id>11</Id><IdConnectedPorts>[2]</IdConnectedPorts></port><port><Id>12</Id></port></dipole>
<dipole><type>Impedance</type><Id>2</Id><name>LAB</name><R_X>[1, 2]</R_X>
<port><Id>3</Id><IdConnectedPorts>[12]</IdConnectedPorts></port><port><Id>4</Id></port></dipole>
<dipole><type>Impedance</type><Id>3</Id><name>LAC</name><R_X>[1, 2]</R_X>
<port><Id>5</Id><IdConnectedPorts>[2]</IdConnectedPorts></port><port><Id>6</Id></port></dipole>
<dipole><type>Impedance</type><Id>4</Id><name>TBD</name><R_X>[0.3, 3]</R_X><phaseShift>30</phaseShift>
<port><Id>7</Id><IdConnectedPorts>[4]</IdConnectedPorts></port><port><Id>8</Id></port></dipole>
<dipole><type>Impedance</type><Id>5</Id><name>LCD</name><R_X>[1, 2]</R_X>
<port><Id>9</Id><IdConnectedPorts>[6]</IdConnectedPorts></port>
<port><Id>10</Id><IdConnectedPorts>[8]</IdConnectedPorts></port></dipole>
</dipoles>)";
    const std::string answer = solve(std::string(network)).answer;
    EXPECT_EQ(messageOf(answer), "protections : aucun organe ne déclenche pour ce défaut (défaut non éliminé)");
    const std::string relay = block(answer, "<prot-device>", "</prot-device>");
    ASSERT_FALSE(relay.empty()) << answer;
    EXPECT_LT(std::stod(testing::element(relay, "i")), 1e-9 * 2872.9) << relay;  // rounding of Ik
    EXPECT_EQ(testing::element(relay, "t"), "-1.0");
}

}  // namespace
}  // namespace tarvolt::protocol
