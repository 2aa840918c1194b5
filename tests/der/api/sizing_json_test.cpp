#include "der/api/sizing_json.hpp"

#include <gtest/gtest.h>

#include "der/api/study_entry.hpp"
#include "der/json_text.hpp"
#include "support/study_outcome.hpp"

namespace tarvolt::der::api {
namespace {

nlohmann::ordered_json study(std::string_view text) { return run(read_json(text)); }

TEST(SizingStudy, DieselOnlyDayCoversItsLoad) {
    const auto r = study(R"({"study": "sizing", "load": [[40, 60, 80, 60]], "weights": [365], "stress_day": null,
        "fixed": {"bat_e": 0, "bat_p": 0}})");
    ASSERT_EQ(r["status"], "ok") << r["message"];
    std::vector<std::string> keys;
    for (const auto& [key, value] : r.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"status", "study", "sizes", "annual_cost", "npc", "lcoe", "breakdown",
                                              "kpi", "series", "summary"}));
    // Without profiles and with the battery fixed at zero only gensets serve: two 50 kW units carry the 80 kW
    // peak and its 10 % reserve.
    EXPECT_GE(r["sizes"]["dg_n"].get<double>() * 50.0, 80.0);
    EXPECT_EQ(r["sizes"]["pv_kwc"].get<double>(), 0.0);
    EXPECT_EQ(r["summary"].get<std::string>().rfind("PV 0.0 kWc, éolien 0 × 10 kW, batteries 0 kWh / 0 kW, groupes 2 × 50 kW, réseau non ; ", 0),
              0U)
        << r["summary"];
    EXPECT_GT(r["annual_cost"].get<double>(), 0.0);
}

// The day weights are one list of D reals, the stress day's last; every hourly series stays D × H. Without
// profiles the stress day copies day 0 and takes its 10 days from it: 183 − 10, 182, 10.
TEST(SizingStudy, DayWeightsAreAListAndHourlySeriesAreDaysByHours) {
    const auto r = study(R"({"study": "sizing", "load": [[40, 60, 80, 60], [30, 50, 70, 50]], "weights": [183, 182],
        "fixed": {"bat_e": 0, "bat_p": 0}})");
    ASSERT_EQ(r["status"], "ok") << r["message"];
    EXPECT_EQ(r["series"]["weights"], nlohmann::ordered_json::parse("[173.0, 182.0, 10.0]"));
    for (const char* key : {"p_pv", "p_wt", "pc", "pd", "soc", "p_dg", "shed", "load"}) {
        SCOPED_TRACE(key);
        const auto& days = r["series"][key];
        ASSERT_EQ(days.size(), 3U);
        for (const auto& day : days) EXPECT_EQ(day.size(), 4U);
    }
    EXPECT_EQ(r["series"]["load"][2], r["series"]["load"][0]);
}

TEST(SizingStudy, UnknownKeysAndMissingOnesAreRefused) {
    struct Case {
        std::string_view json;
        std::string_view message;
    };
    for (const Case& k : {
             Case{R"({"study": "sizing", "load": [1], "weights": [1], "dt_h": 1})",
                  "TypeError: SizingProblem : paramètre inconnu 'dt_h'"},
             Case{R"({"study": "sizing", "load": [1], "weights": [1], "costs": {"dt_h": 1}})",
                  "TypeError: Costs : paramètre inconnu 'dt_h'"},
             Case{R"({"study": "sizing", "weights": [1]})", "KeyError: 'load'"},
             Case{R"({"study": "sizing", "load": [1]})", "KeyError: 'weights'"},
             Case{R"({"study": "sizing", "load": [1], "weights": [1], "stress_day": [1, 2]})",
                  "ValueError: SizingProblem.stress_day : 3 valeurs attendues (2 données)"},
         }) {
        SCOPED_TRACE(k.json);
        EXPECT_EQ(study(k.json)["message"], k.message);
    }
}

// A setting outside the domain where it means something is refused by its record path before any model; one that
// a record gives a meaning is answered. An empty message marks a case that must be answered.
TEST(SizingStudy, SettingsOutsideTheirDomainAreRefusedByTheirPath) {
    const std::string day = R"({"study": "sizing", "load": [[40, 60]], "weights": [365], )";
    struct Case {
        std::string json;
        std::string message;
    };
    for (const Case& k : {
             Case{day + R"("dg_unit_kw": -50})",
                  "ValueError: sizing.dg_unit_kw : valeur -50.0 refusée : elle doit être strictement positive"},
             Case{day + R"("pv_pu": [[0.5, -0.1]]})",
                  "ValueError: sizing.pv_pu[0][1] : valeur -0.1 refusée : elle doit être positive ou nulle"},
             Case{day + R"("wt_pu": [[1.2, 0.5]]})",
                  "ValueError: sizing.wt_pu[0][0] : valeur 1.2 refusée : elle doit être comprise entre 0 et 1"},
             Case{day + R"("min_renewable": NaN})", "ValueError: sizing.min_renewable : valeur non finie (nan)"},
             Case{day + R"("eta_ch": 1.5})",
                  "ValueError: sizing.eta_ch : valeur 1.5 refusée : elle doit être strictement positive et au plus "
                  "égale à 1"},
             Case{day + R"("soc_min": 0.8, "soc_max": 0.5})",
                  "ValueError: sizing.soc_min : valeur 0.8 refusée : elle doit être au plus égale à sizing.soc_max "
                  "(0.5)"},
             Case{day + R"("costs": {"pv_life": 0}})",
                  "ValueError: sizing.costs.pv_life : valeur 0.0 refusée : elle doit être strictement positive"},
             Case{day + R"("costs": {"discount": -1}})",
                  "ValueError: sizing.costs.discount : valeur -1.0 refusée : elle doit être strictement supérieure à "
                  "-1"},
             Case{day + R"("costs": {"escalation": Infinity}})",
                  "ValueError: sizing.costs.escalation : valeur non finie (inf)"},
             Case{day + R"("costs": {"voll": -2000}})",
                  "ValueError: sizing.costs.voll : valeur -2000.0 refusée : elle doit être positive ou nulle"},
             Case{day + R"("fixed": {"bat_e": -10}})",
                  "ValueError: sizing.fixed.bat_e : valeur -10.0 refusée : elle doit être positive ou nulle"},
             Case{day + R"("stress_day": [0.25, 0.4, -1]})",
                  "ValueError: sizing.stress_day[2] : valeur -1.0 refusée : elle doit être positive ou nulle"},
             // The period keeps the refusal of its capital recovery factor.
             Case{day + R"("costs": {"years": 0}})", "ValueError: durée nulle"},
             // A size goes under its decision's name, a count is whole.
             Case{day + R"("fixed": {"pv_kwc": 100}})",
                  "ValueError: sizing.fixed : aucune décision nommée 'pv_kwc' (décisions : pv, wt_n, bat_e, bat_p, "
                  "dg_n)"},
             Case{day + R"("fixed": {"dg_n": 1.5}})",
                  "ValueError: sizing.fixed.dg_n : valeur 1.5 refusée : elle doit être un nombre entier positif ou "
                  "nul"},
             // Largest PV and battery energy of +inf are none; the battery power's keeps charge and discharge
             // apart and must stay finite.
             Case{day + R"("pv_max": Infinity, "bat_e_max": Infinity})", ""},
             Case{day + R"("bat_p_max": Infinity})", "ValueError: sizing.bat_p_max : valeur non finie (inf)"},
             Case{day + R"("pv_max": -1})",
                  "ValueError: sizing.pv_max : valeur -1.0 refusée : elle doit être positive ou nulle"},
             // A reserve may exceed the load it is measured against, not fall below nothing.
             Case{day + R"("reserve_frac": 1.5})", ""},
             Case{day + R"("reserve_frac": -0.5})",
                  "ValueError: sizing.reserve_frac : valeur -0.5 refusée : elle doit être positive ou nulle"},
             // Replacement prices may fall from year to year.
             Case{day + R"("stress_day": null, "fixed": {"bat_e": 0, "bat_p": 0}, "costs": {"escalation": -0.05}})",
                  ""},
         }) {
        SCOPED_TRACE(k.json);
        testing::expectStudyOutcome(study(k.json), k.message);
    }
}

}  // namespace
}  // namespace tarvolt::der::api
