/*
 * Checks the microgrid study from its request to its written section. read_study_request turns the
 * settings into test codes and a time grid, verdict and add_summary reduce check rows to results
 * and indicators, and write_section renders them; each is pinned here by direct calls.
 * solve_microgrid_test chains these steps on a small network built for the occasion, and its text
 * is compared with values worked out by hand. The study also writes on the network it is given, so
 * some tests read the load dipole back after the call: curves are expected there after T1, and
 * nothing after a refused request.
 */
#include "bridge/microgrid/study.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "bridge/microgrid/dispatch_trial.hpp"
#include "bridge/microgrid/scenarios.hpp"
#include "bridge/values.hpp"
#include "core/errors.hpp"
#include "network/dipole.hpp"
#include "network/network.hpp"
#include "support/der_networks.hpp"
#include "support/economic_networks.hpp"
#include "support/expect_error.hpp"

namespace tarvolt::bridge {
namespace {

using core::Value;
using testing::expectError;
using testing::Settings;
using testing::settingsTree;

// Puts a valid coupling point ahead of the case's own settings. A missing <mg-pcc> is refused
// before the other faults, so without it the cases below would all stop on that message instead of
// reaching the setting they aim at.
Settings with_pcc(Settings s) {
    s.insert(s.begin(), {"mg-pcc", "DJ1"});
    return s;
}

TEST(MicrogridStudyRequest, SelectionAndSettings) {
    struct Case {
        Settings settings;
        std::vector<std::string> codes;
    };
    // Codes are split on commas and semicolons, trimmed and put in upper case, and empty pieces
    // are dropped: "t3; t1 ,T5" gives T3, T1, T5 and " ;, T6 " gives T6 alone. The order of the
    // request is kept, not sorted, and a request without <mg-tests> selects the six tests.
    for (const Case& c : {Case{{}, {"T1", "T2", "T3", "T4", "T5", "T6"}},
                          Case{{{"mg-tests", "t3; t1 ,T5"}}, {"T3", "T1", "T5"}},
                          Case{{{"mg-tests", "T2,T2"}}, {"T2", "T2"}},  // a repeated code runs again
                          Case{{{"mg-tests", " ;, T6 "}}, {"T6"}}}) {
        SCOPED_TRACE(c.codes.front());
        EXPECT_EQ(read_study_request(settingsTree(with_pcc(c.settings))).codes, c.codes);
    }
    // The defaults when only the coupling point is given: 12 s at 1 ms, which is 12000 steps, with
    // 600 points asked for in the record.
    const StudyRequest d = read_study_request(settingsTree(with_pcc({})));
    EXPECT_EQ(d.t_end, 12.0);
    EXPECT_EQ(d.dt, 0.001);
    EXPECT_EQ(d.n_pts, 600);
    const StudyRequest r =
        read_study_request(settingsTree(with_pcc({{"mg-t-end", "7"}, {"dt", "0.01"}, {"record-points", "600.7"}})));
    EXPECT_EQ(r.t_end, 7.0);  // the shortest duration accepted
    EXPECT_EQ(r.n_pts, 600);  // truncated
}

// Several cases carry more than one fault on purpose: the expected text is that of the fault
// checked first, so moving a check in read_study_request changes which message comes out. The
// order pinned is the coupling point, then the codes, then the minimum duration, then <dt>.
TEST(MicrogridStudyRequest, RefusalsInTheirOrder) {
    struct Case {
        Settings settings;
        std::string text;
    };
    // In "T7,t1,x9" only the unknown codes are named, in upper case, since t1 is valid. A list
    // such as [1, 2] is read as numbers, hence 1.0 and 2.0 in the text. The nan cases need their
    // own finiteness check, because nan compares false with a bound such as 7 and would slip past
    // it. The last two cases bound the grid: 1e7 s at 0.001 s is 1e10 steps, above the 1e7
    // allowed, and a step of 100 s on a 12 s run leaves fewer than two instants.
    for (const Case& c : {
             Case{{{"mg-tests", "T9"}, {"mg-t-end", "1"}}, "point de couplage du micro-réseau non indiqué (<mg-pcc>)"},
             Case{{{"mg-pcc", "  "}}, "point de couplage du micro-réseau non indiqué (<mg-pcc>)"},
             Case{with_pcc({{"mg-tests", "T7,t1,x9"}, {"mg-t-end", "1"}}), "essai(s) inconnu(s) : T7, X9 (T1 à T6)"},
             Case{with_pcc({{"mg-tests", "[1, 2]"}}), "essai(s) inconnu(s) : 1.0, 2.0 (T1 à T6)"},
             Case{with_pcc({{"mg-t-end", "6.9"}, {"dt", "0"}}), "durée des essais trop courte : au moins 7 s"},
             Case{with_pcc({{"mg-t-end", "nan"}}), "<mg-t-end> : valeur non finie (nan)"},
             Case{with_pcc({{"dt", "0"}}), "<dt> : valeur 0.0 refusée : elle doit être strictement positive"},
             Case{with_pcc({{"dt", "-0.001"}}), "<dt> : valeur -0.001 refusée : elle doit être strictement positive"},
             Case{with_pcc({{"dt", "inf"}}), "<dt> : valeur non finie (inf)"},
             Case{with_pcc({{"record-points", "0"}}),
                  "<record-points> : valeur 0.0 refusée : elle doit être strictement positive"},
             Case{with_pcc({{"record-points", "nan"}}), "<record-points> : valeur non finie (nan)"},
             Case{with_pcc({{"record-points", "0.5"}}),
                  "<record-points> de 0.5 : un nombre de points de 1 à 1000000000 est attendu"},
             Case{with_pcc({{"mg-t-end", "inf"}}), "<mg-t-end> : valeur non finie (inf)"},
             Case{with_pcc({{"mg-t-end", "1e7"}}), "<mg-t-end> de 10000000.0 s au pas <dt> de 0.001 s : plus de "
                                                   "10000000.0 pas, refusé"},
             Case{with_pcc({{"dt", "100"}}), "<dt> de 100.0 s : moins de deux instants enregistrés sur 12.0 s"},
         }) {
        SCOPED_TRACE(c.text);
        expectError<core::BridgeError>([&] { (void)read_study_request(settingsTree(c.settings)); }, c.text);
    }
    // Text that is not a number raises a ValueError, while a number outside its domain raises a
    // BridgeError: callers that tell the two apart rely on this split.
    expectError<core::ValueError>([] { (void)read_study_request(settingsTree(with_pcc({{"dt", "court"}}))); },
                                  "<dt> : nombre attendu, 'court' reçu");
}

TEST(MicrogridStudy, VerdictFromTheRowsATestAdded) {
    // The second argument of verdict is the number of rows present before the test began, and only
    // the rows from that index on are judged. From 1, the two T2 rows both hold and the result is
    // pass; from 0, the failed T1 row is included. From 3 the range is empty, and a test that
    // checked nothing must not count as passed.
    const Checks rows{{"T1", "a", "", "", false}, {"T2", "b", "", "", true}, {"T2", "c", "", "", true}};
    EXPECT_EQ(verdict(rows, 1).result, "pass");  // the failed row belongs to an earlier test
    EXPECT_EQ(verdict(rows, 0).result, "fail");
    EXPECT_EQ(verdict(rows, 3).result, "fail");  // no row at all
    EXPECT_EQ(verdict(rows, 1).reason, "");
}

TEST(MicrogridStudy, SummaryIndicators) {
    Kpi kpi;
    kpi.set("T1 nadir (Hz)", 49.0);
    // A test marked na leaves the denominator: of these four, three are applicable and two pass,
    // so the rate is 100 × 2 / 3, written 66.66667 at seven significant digits.
    add_summary({{"T1", {"pass", ""}}, {"T2", {"fail", ""}}, {"T4", {"pass", ""}}, {"T6", {"na", "x"}}}, kpi);
    // The indicators of the study come after those the tests have already set, in this fixed
    // order, as the section writes the indicators in the order they are held.
    const std::vector<std::string> order{"T1 nadir (Hz)", "essais réussis", "essais applicables",
                                         "taux de conformité (%)"};
    std::size_t k = 0;
    for (const auto& [label, value] : kpi) EXPECT_EQ(label, order[k++]);
    EXPECT_EQ(kpi.get("essais réussis").asReal(), 2.0);
    EXPECT_EQ(kpi.get("essais applicables").asReal(), 3.0);
    EXPECT_EQ(fmt_number(kpi.get("taux de conformité (%)").asReal()), "66.66667");
    // With no applicable test the rate is set to 0 instead of dividing 0 by 0, which would put a
    // nan in the section.
    Kpi none;
    add_summary({{"T5", {"na", "r"}}}, none);
    EXPECT_EQ(none.get("essais applicables").asReal(), 0.0);
    EXPECT_EQ(none.get("taux de conformité (%)").asReal(), 0.0);
}

TEST(MicrogridStudy, SectionLineByLine) {
    // The names hold markup characters so that the expected text shows the escaping: the angle
    // brackets and the ampersand here, and the double quotes of the T5 reason below. The
    // apostrophe is left as it is. An empty list of forming sources is written as a dash, not as
    // an empty element.
    const SectionHeader header{.pcc = "DJ<1>", .island_buses = {"B&1", "B2"}, .p_pcc_mw = 1.990234,
                               .load_mw = 2.0, .forming = {}};
    Kpi kpi;
    kpi.set("T2 nadir (Hz)", 49.5);
    Curves curves;
    curves.set("T2 Vmin îlot (pu)", Value(Value::List{Value(1.0), Value(0.5)}));
    // The arguments are the header, the verdicts, the check rows, the event log, the indicators,
    // the curves and the recorded instants. The section keeps that order except for the instants,
    // which come first. An event label is stored without its test code, and the writer adds the
    // "T2 : " prefix.
    const std::string out = write_section(
        header, {{"T2", {"fail", ""}}, {"T5", {"na", "pas d'\"îlot\""}}},
        {{"T2", "tension mini de l'îlot", "0.500 pu", "≥ 0.88 pu", false}}, {{"T2", 2.0, "ouverture <DJ1>"}}, kpi,
        curves, std::vector<double>{0.0, 0.5});
    EXPECT_EQ(out,
              "<microgridTest>\n"
              "<t>[0, 0.5]</t>\n"
              "<pcc>DJ&lt;1&gt;</pcc>\n"
              "<island-buses>B&amp;1, B2</island-buses>\n"
              "<p-pcc>1.990234</p-pcc>\n"
              "<island-load>2</island-load>\n"
              "<island-forming>—</island-forming>\n"
              "<test code=\"T2\" result=\"fail\" name=\"îlotage programmé (échange annulé avant ouverture)\"></test>\n"
              "<test code=\"T5\" result=\"na\" name=\"perte de la plus grande production en îlotage\">"
              "pas d'&quot;îlot&quot;</test>\n"
              "<check test=\"T2\" name=\"tension mini de l'îlot\" value=\"0.500 pu\" limit=\"≥ 0.88 pu\" ok=\"false\"/>\n"
              "<event-log t=\"2\">T2 : ouverture &lt;DJ1&gt;</event-log>\n"
              "<kpi name=\"T2 nadir (Hz)\">49.5</kpi>\n"
              "<series name=\"T2 Vmin îlot (pu)\">[1, 0.5]</series>\n"
              "</microgridTest>\n");
    // Without recorded instants the <t> element is left out altogether, not written as an empty
    // list. This is the case of a study in which no test ran a simulation.
    const std::string bare = write_section({.pcc = "Z", .island_buses = {"B"}, .p_pcc_mw = 0.0, .load_mw = 0.0,
                                            .forming = {"GF", "SG"}},
                                           {}, {}, {}, {}, {}, std::nullopt);
    EXPECT_EQ(bare.find("<t>"), std::string::npos);
    EXPECT_NE(bare.find("<island-forming>GF, SG</island-forming>\n"), std::string::npos);
}

// The grid at A (20 kV, 100 MVA base), the coupling point Z of 0.4 + j1.2 Ω and an island B holding a load of
// 2 MW + j0.5 Mvar and no source.
TEST(MicrogridStudy, PassiveIslandEndToEnd) {
    // On 20 kV and 100 MVA the base impedance is 20² / 100 = 4 Ω, so the 0.4 Ω of the coupling are
    // the 0.1 pu used in the losses worked out below.
    auto feeder = testing::twoBusFeeder(20.0, 2.0, 0.5, {0.4, 1.2});
    // Neither test gets as far as a simulation, so the section has no <t>, event log or series.
    // They are counted differently, though: T2 finds no controllable source and fails with a check
    // row, while T5 has nothing to lose and does not apply. Hence 0 passed out of 1 applicable.
    const std::string out = solve_microgrid_test(
        *feeder.net, settingsTree({{"mg-pcc", "Z"}, {"dyn-sbase", "100"}, {"mg-tests", "T2,T5"}}));
    // The import is the load plus R·|I|² at the island voltage 0.99647238 pu (two-bus load flow by hand):
    // 2 MW + 0.1 × |0.02 + j0.005|² / 0.99647238² × 100 MW = 2.00428 MW.
    EXPECT_EQ(out,
              "<microgridTest>\n"
              "<pcc>Z</pcc>\n"
              "<island-buses>Load</island-buses>\n"
              "<p-pcc>2.00428</p-pcc>\n"
              "<island-load>2</island-load>\n"
              "<island-forming>—</island-forming>\n"
              "<test code=\"T2\" result=\"fail\" name=\"îlotage programmé (échange annulé avant ouverture)\"></test>\n"
              "<test code=\"T5\" result=\"na\" name=\"perte de la plus grande production en îlotage\">"
              "aucune production suiveuse (PV, éolien) dans l'îlot</test>\n"
              "<check test=\"T2\" name=\"sources pilotables de l'îlot\" value=\"aucune\" limit=\"au moins une\" "
              "ok=\"false\"/>\n"
              "<kpi name=\"essais réussis\">0</kpi>\n"
              "<kpi name=\"essais applicables\">1</kpi>\n"
              "<kpi name=\"taux de conformité (%)\">0</kpi>\n"
              "</microgridTest>\n");
    EXPECT_TRUE(feeder.net->warnings().empty());  // the island imports
}

// A setting of the bench outside the domain where it means something is refused by its name and the value sent
// before any test runs; the values the tests give a meaning to are taken.
TEST(MicrogridStudy, SettingsOutsideTheirDomainAreRefusedByName) {
    struct Case {
        std::string tag, value, text;
    };
    const std::string nonNeg = "refusée : elle doit être positive ou nulle";
    const std::string positive = "refusée : elle doit être strictement positive";
    const std::string fraction = "refusée : elle doit être comprise entre 0 et 1";
    // Lower limits may be zero but must be finite. The frequency and voltage maxima must be
    // strictly positive, while the other maxima accept zero, which asks for an exact value.
    // Numbers are echoed as read, so "-1" comes back as -1.0.
    for (const Case& c : {
             Case{"mg-rocof-window", "-0.5", "valeur -0.5 " + nonNeg},
             Case{"mg-settle-band", "-1", "valeur -1.0 " + nonNeg},
             Case{"mg-f-min", "-47.5", "valeur -47.5 " + nonNeg},
             Case{"mg-f-max", "-51.5", "valeur -51.5 " + positive},
             Case{"mg-f-band", "-0.5", "valeur -0.5 " + nonNeg},
             Case{"mg-settle-max", "-5", "valeur -5.0 " + nonNeg},
             Case{"mg-rocof-max", "-2", "valeur -2.0 " + nonNeg},
             Case{"mg-v-min", "-0.88", "valeur -0.88 " + nonNeg},
             Case{"mg-v-max", "-1.1", "valeur -1.1 " + positive},
             Case{"mg-v-window", "-0.2", "valeur -0.2 " + nonNeg},
             Case{"mg-resync-max", "-10", "valeur -10.0 " + nonNeg},
             Case{"mg-ens-max", "-0.1", "valeur -0.1 " + nonNeg},
             // a lower limit, the settling band and the windows stay finite
             Case{"mg-f-min", "inf", "valeur non finie (inf)"},
             Case{"mg-v-min", "inf", "valeur non finie (inf)"},
             Case{"mg-settle-band", "inf", "valeur non finie (inf)"},
             Case{"mg-v-window", "inf", "valeur non finie (inf)"},
             Case{"reserve", "-5", "valeur -5.0 " + nonNeg},
             Case{"reserve-ren", "-0.2", "valeur -0.2 " + nonNeg},
             Case{"reserve", "inf", "valeur non finie (inf)"},
             Case{"curtail-max", "2", "valeur 2.0 " + fraction},
             Case{"shift-max", "-0.1", "valeur -0.1 " + fraction},
             Case{"p-export-max", "-1", "valeur -1.0 " + nonNeg},
             Case{"time-step", "0", "valeur 0.0 " + positive},
             Case{"load-profile", "[1, -1]",
                  "valeur -1.0 " + nonNeg +
                      " (le dispatch déleste entre zéro et la charge du pas : une charge négative ne lui laisse aucun "
                      "plan)"},
         }) {
        SCOPED_TRACE(c.tag + " " + c.value);
        auto feeder = testing::twoBusFeeder(20.0, 2.0, 0.5, {0.4, 1.2});
        // T4 comes before T6 in the selection, so a dispatch setting such as <reserve> that was
        // checked only on reaching T6 would be refused after T4 had already been simulated. The
        // expected text starts with the tag, so that the user knows which setting to change.
        expectError<core::BridgeError>(
            [&] {
                (void)solve_microgrid_test(*feeder.net, settingsTree({{"mg-pcc", "Z"}, {"mg-tests", "T4,T6"},
                                                                      {c.tag, c.value}}));
            },
            "<" + c.tag + "> : " + c.text);
        // The load still has no output tags: the refused request left no curves on the network.
        // The const view keeps this read from altering the dipole it inspects.
        EXPECT_FALSE(std::as_const(*feeder.net).dipole(feeder.load).out_tags().has_value());
    }
    // Taken: a load step that sheds load, limits of zero that ask for an exact value, a frequency band upside
    // down (the limits are not compared), a negative price, reserves above what they are measured against,
    // maxima of +inf and lower limits of 0 that are none.
    const core::XmlTree kept = settingsTree({{"mg-load-step", "-0.2"},
                                             {"mg-v-min", "0"},
                                             {"mg-rocof-window", "0"},
                                             {"mg-v-window", "0"},
                                             {"mg-settle-band", "0"},
                                             {"mg-f-min", "52"},
                                             {"price-import", "[-10]"},
                                             {"reserve", "1.5"},
                                             {"reserve-ren", "2"},
                                             {"p-export-max", "inf"},
                                             {"mg-f-max", "inf"},
                                             {"mg-f-band", "inf"},
                                             {"mg-settle-max", "inf"},
                                             {"mg-rocof-max", "inf"},
                                             {"mg-v-max", "inf"},
                                             {"mg-resync-max", "inf"},
                                             {"mg-ens-max", "inf"}});
    // The sign is kept: -0.2 is a step that removes 20 % of the island's load.
    EXPECT_EQ(load_step_fraction(kept), -0.2);
    const Limits lim = Limits::from_request(kept, 50.0);
    EXPECT_EQ(lim.f_min, 52.0);
    EXPECT_EQ(lim.v_min, 0.0);
    EXPECT_EQ(lim.rocof_window, 0.0);
    // A zero that was sent must stay zero and not be taken for a missing setting, which would
    // bring the default limit back.
    EXPECT_EQ(Limits::from_request(settingsTree({{"mg-f-min", "0"}}), 50.0).f_min, 0.0);
    // Walks the maxima through pointers to members, so that an infinite value is seen to reach
    // each field unchanged. A maximum added to Limits has to be added to this list to be covered.
    for (const double Limits::*field : {&Limits::f_max, &Limits::f_band, &Limits::settle_max, &Limits::rocof_max,
                                        &Limits::v_max, &Limits::resync_max, &Limits::ens_max}) {
        EXPECT_EQ(lim.*field, std::numeric_limits<double>::infinity());
    }
    // Covers the dispatch settings of the same tree: the negative import price, the reserves of
    // 1.5 and 2, which are not fractions capped at 1, and the infinite export limit.
    EXPECT_NO_THROW(check_dispatch_settings(kept));
}

// 1.5 MW of load for one hour on B and a 3.6 MW set G (minimum 30 %, 1080 kW), with a spinning reserve of 1.5
// times the load and no export limit. Islanded, the set must keep 1.5 × 1500 = 2250 kW in hand: it carries at
// most 3600 − 2250 = 1350 kW, so 150 of the 1500 kWh go unserved (10 %). Connected at 1000 F/kWh bought and
// 300 F/kWh sold, above the set's fuel at 800 F/L × 0.246 L/kWh = 196.8 F/kWh, it runs at full power and sells
// the 2100 kW beyond the load: start 1000 + running (800 × 0.08145 × 3600 + 500) + fuel 196.8 × 3600 − sale
// 300 × 2100 = 1000 + 235076 + 708480 − 630000 = 314556 F. Islanded: 1000 + 235076 + 196.8 × 1350 + the
// 150 kWh at 5000 F = 1251756 F.
TEST(MicrogridStudy, DispatchTestJudgedWithAReserveAboveTheLoadAndNoExportLimit) {
    testing::EconomicNetwork n(1.5, 0.0);
    n.generator("G", 0.0, {{"derType", Value("diesel")}, {"Sn", Value(3.6)}, {"Pmax", Value(3.6)}});
    // The 15 % ceiling on unserved energy sits above the 10 % expected, so the row passes. Keeping
    // the set running is the cheaper islanded plan: 1350 kW is above its 1080 kW minimum, whereas
    // stopping it would leave the whole 1500 kWh unserved, at 5000 F each 7500000 F.
    const std::string out = solve_microgrid_test(
        n.net(), settingsTree({{"mg-pcc", "Z"}, {"mg-tests", "T6"}, {"price-import", "1000"}, {"price-export", "300"},
                               {"reserve", "1.5"}, {"p-export-max", "inf"}, {"mg-ens-max", "15"}}));
    // Judged, not refused: every line of the test's verdict, rows and costs, the costs to the solver's precision
    // at seven significant digits.
    for (const std::string line :
         {"<test code=\"T6\" result=\"pass\" name=\"fonction de dispatch (24 h raccordé / îloté)\"></test>\n",
          "<check test=\"T6\" name=\"énergie non distribuée en îlotage\" value=\"10.00 %\" limit=\"≤ 15 %\" "
          "ok=\"true\"/>\n",
          "<check test=\"T6\" name=\"résolution du dispatch\" value=\"optimal, optimal\" limit=\"optimale\" "
          "ok=\"true\"/>\n",
          "<kpi name=\"T6 coût raccordé (F)\">314556</kpi>\n", "<kpi name=\"T6 coût îloté (F)\">1251756</kpi>\n",
          "<kpi name=\"T6 énergie non distribuée îloté (kWh)\">150</kpi>\n"}) {
        SCOPED_TRACE(line);
        // Each line is searched whole, up to its closing tag, so that 150 cannot match the start
        // of a longer number.
        EXPECT_NE(out.find(line), std::string::npos) << out;
    }
}

TEST(MicrogridStudy, AfterT1TheBusesCarryItsCurves) {
    auto feeder = testing::twoBusFeeder(20.0, 2.0, 0.5, {0.4, 1.2});
    // 7 s at 0.01 s are 700 steps; with 70 points asked for, one step in ten is kept, which gives
    // the 0.1 s spacing checked below. The initial state is recorded as well, hence 71 values in
    // the curve and not 70.
    const std::string out = solve_microgrid_test(
        *feeder.net, settingsTree({{"mg-pcc", "Z"}, {"dyn-sbase", "100"}, {"mg-tests", "T1"}, {"mg-t-end", "7"},
                                   {"dt", "0.01"}, {"record-points", "70"}}));
    EXPECT_NE(out.find("<t>[0, 0.1, "), std::string::npos);
    EXPECT_NE(out.find("<series name=\"T1 Vmin îlot (pu)\">"), std::string::npos);
    EXPECT_EQ(out.find("T1 fréquence (Hz)"), std::string::npos);  // no source, no frequency curve
    const network::Dipole& load = feeder.net->dipole(feeder.load);
    // The optional and the pointer must be checked with ASSERT, not EXPECT: the lines that follow
    // dereference them, and going on after a failure would be undefined behaviour.
    ASSERT_TRUE(load.out_tags().has_value());
    const Value* vt = load.out_tags()->find("Vt");
    ASSERT_NE(vt, nullptr);
    ASSERT_EQ(vt->asList().size(), 71u);
    EXPECT_NEAR(vt->asList().front().asReal(), 0.9964723772 * 20.0, 1e-7);  // kV, the initial state
    // After the run the dipole holds the last recorded voltage and no longer that of the load
    // flow. The curve is in kV and U in volts, hence the factor 1000, and the imaginary part is
    // zero because only the magnitude is carried over. The comparison is exact, so the conversion
    // has to be this same product.
    EXPECT_EQ(load.U(), std::complex<double>(vt->asList().back().asReal() * 1000.0, 0.0));
    EXPECT_FALSE(load.out_tags()->contains("Pt"));  // a load has no RMS device
}

TEST(MicrogridStudy, DispatchTestAloneAndNotApplicable) {
    testing::EconomicNetwork n(1.5, 0.3);
    // A battery without its energy cannot be dispatched, but this is not an error of the study: T6
    // is marked na, with the message naming the battery and the missing quantity as its reason,
    // and the section is still written.
    n.generator("BESS", 0.5, {{"derType", Value("bess")}, {"Sn", Value(2.0)}});  // no Emax
    const std::string out = solve_microgrid_test(n.net(), settingsTree({{"mg-pcc", "Z"}, {"mg-tests", "t6"}}));
    // T6 works on dispatch plans and simulates nothing in time, so when it is alone there is no
    // time axis and no curve.
    EXPECT_EQ(out.find("<t>"), std::string::npos);
    EXPECT_EQ(out.find("<series"), std::string::npos);
    EXPECT_NE(out.find("<test code=\"T6\" result=\"na\" name=\"fonction de dispatch (24 h raccordé / îloté)\">"
                       "BESS : énergie Emax (MWh) de la batterie manquante</test>\n"),
              std::string::npos);
    // The two indicators are matched as one string, which also pins that they follow each other,
    // and the rate stays at 0 when no test applies.
    EXPECT_NE(out.find("<kpi name=\"essais applicables\">0</kpi>\n<kpi name=\"taux de conformité (%)\">0</kpi>"),
              std::string::npos);
}

}  // namespace
}  // namespace tarvolt::bridge
