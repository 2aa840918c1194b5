#include "der/api/dispatch_json.hpp"

#include <gtest/gtest.h>

#include "der/api/study_entry.hpp"
#include "der/json_text.hpp"
#include "support/study_outcome.hpp"

namespace tarvolt::der::api {
namespace {

nlohmann::ordered_json study(std::string_view text) { return run(read_json(text)); }

std::vector<std::string> keys(const nlohmann::ordered_json& map) {
    std::vector<std::string> out;
    for (const auto& [key, value] : map.items()) out.push_back(key);
    return out;
}

TEST(DispatchStudy, GridOnlyCostIsTheImportBill) {
    // Two steps of 100 and 50 kW bought at 100 and 120 F/kWh: 100 x 100 + 50 x 120 = 16000 F.
    for (const std::string_view grid : {R"({"price_import": [100, 120], "price_export": 0})"}) {
        const auto r = study(std::string(R"({"study": "dispatch", "demand": {"load": [100, 50]}, "grid": )") +
                             std::string(grid) + "}");
        ASSERT_EQ(r["status"], "ok") << r.dump();
        EXPECT_EQ(keys(r), (std::vector<std::string>{"status", "study", "cost", "breakdown", "kpi", "series"}));
        // The MILP stops at a relative gap of 1e-4.
        EXPECT_NEAR(r["cost"].get<double>(), 16000.0, 16000.0 * 1e-4);
    }
}

TEST(DispatchStudy, OneGensetCostByHand) {
    // 100 kW from a 200 kW set started at the first step: fuel (0.08145 x 200 + 0.246 x 100) L x 800 F/L,
    // plus 500 F of running hour and 1000 F of start.
    const auto r = study(R"({"study": "dispatch", "demand": {"load": [100]},
        "gensets": [{"name": "DG", "p_rated": 200}]})");
    ASSERT_EQ(r["status"], "ok") << r.dump();
    const double expected = (0.08145 * 200 + 0.246 * 100) * 800 + 500 + 1000;
    EXPECT_NEAR(r["cost"].get<double>(), expected, expected * 1e-4);
}

// Exchange limits of none (+inf), of 1e4 kW (beyond reach) and of 1e300 kW give one plan. Paid 105.66 F/kWh to
// import at step 0, the battery (288 kWh, 24 kW, 37.44 kWh at the start) charges 24 kW and the link buys
// 85.36 + 24 = 109.36 kW; at step 1 the 158 kW set and the battery sell 158 + 24 − 32.56 = 149.44 kW at 337.46;
// at step 2 the link buys the load and the 2.5928 kW that bring the battery back to its start (22.8 kWh in,
// 24/0.95 out, 0.95 efficient), 125.0008 kW at 220.8. Cost: −105.66·109.36 + (0.08145 + 0.246)·158·800 + 500
// + 1000 − 337.46·149.44 + 30·24 + 220.8·125.0008 = 9224.856 F.
TEST(DispatchStudy, ExchangeLimitsBeyondReachGiveOnePlan) {
    const std::vector<double> imported{109.36, 0.0, 122.408 + (37.44 - (37.44 + 22.8 - 24.0 / 0.95)) / 0.95};
    const std::vector<double> exported{0.0, 149.44, 0.0};
    for (const char* limit : {"Infinity", "1e4", "1e300"}) {
        SCOPED_TRACE(limit);
        const auto r = study(std::string(R"({"study": "dispatch", "demand": {"load": [85.36, 32.56, 122.408]},
            "grid": {"price_import": [-105.66, -19.15, 220.8], "price_export": [128.71, 337.46, 54.36],
            "p_import_max": )") + limit + R"(, "p_export_max": )" + limit + R"(},
            "storages": [{"name": "B1", "e_kwh": 288, "p_ch_max": 24, "p_dis_max": 24, "soc0": 0.13}],
            "gensets": [{"name": "G0", "p_rated": 158}], "reserve_load_frac": 0})");
        ASSERT_EQ(r["status"], "ok") << r.dump();
        // CBC's vertex: its 1e-7 kW primal tolerance times prices of a few hundred F/kWh.
        EXPECT_NEAR(r["cost"].get<double>(), 9224.856150692536, 1e-4);
        for (std::size_t t = 0; t < 3; ++t) {
            SCOPED_TRACE(t);
            EXPECT_NEAR(r["series"]["grid_import"][t].get<double>(), imported[t], 1e-6);
            EXPECT_NEAR(r["series"]["grid_export"][t].get<double>(), exported[t], 1e-6);
        }
    }
}

TEST(DispatchStudy, RecordErrors) {
    struct Case {
        std::string_view json;
        std::string_view message;
    };
    for (const Case& k : {
             Case{R"({"study": "dispatch"})", "KeyError: 'demand'"},
             Case{R"({"study": "dispatch", "demand": {"load": [1]}, "gensets": [{"p_rated": 10}]})",
                  "TypeError: Genset : paramètre obligatoire manquant 'name'"},
             Case{R"({"study": "dispatch", "demand": {"load": [1]}, "storages": [{"name": "B", "e_kwh": 1,
                  "p_ch_max": 1, "p_dis_max": 1, "size": 3}]})",
                  "TypeError: Storage : paramètre inconnu 'size'"},
             Case{R"({"study": "dispatch", "demand": {"load": [1]}, "grid": {"price_import": 1}})",
                  "TypeError: GridLink : paramètre obligatoire manquant 'price_export'"},
             Case{R"({"study": "dispatch", "demand": [1]})",
                  "AttributeError: Demand : un objet JSON est attendu, une liste est donnée"},
         }) {
        SCOPED_TRACE(k.json);
        EXPECT_EQ(study(k.json)["message"], k.message);
    }
}

TEST(DispatchStudy, EmptyOrNullGridIsIslanded) {
    for (const std::string_view grid : {"{}", "null"}) {
        SCOPED_TRACE(grid);
        const auto r = study(std::string(R"({"study": "dispatch", "demand": {"load": [40]}, "ev_fleets": [1],
            "gensets": [{"name": "DG", "p_rated": 50}], "grid": )") + std::string(grid) + "}");
        EXPECT_EQ(r["status"], "ok") << r.dump();
    }
}

// A setting outside the domain where it means something is refused by its record path before any model; one that
// a record gives a meaning is answered. An empty message marks a case that must be answered.
TEST(DispatchAndOpfStudies, SettingsOutsideTheirDomainAreRefusedByTheirPath) {
    const std::string dispatch = R"({"study": "dispatch", "demand": {"load": [100, 50]}, )";
    const std::string feeder = R"("feeder": {"source": "1", "buses": [{"name": "1", "kv": 12.66},
        {"name": "2", "kv": 12.66}], "lines": [{"from": "1", "to": "2", "r": 0.5, "x": 0.3}],
        "loads": [{"bus": "2", "p_kw": 100, "q_kvar": 30}]})";
    const std::string opf = R"({"study": "opf", "load_profile": [1, 0.5], "price_import": [100], )" + feeder;
    const std::string grid = R"("grid": {"price_import": 100, "price_export": 0})";
    const std::string battery = R"("storages": [{"name": "B", "e_kwh": 100, "p_ch_max": 50, "p_dis_max": 50, )";
    const std::string unit = R"("gensets": [{"name": "G", "p_rated": 200, )";
    const std::string opfBattery = R"(, "storages": [{"bus": "2", "e_kwh": 100, "p_max": 50, )";
    struct Case {
        std::string json;
        std::string message;
    };
    for (const Case& k : {
             Case{dispatch + grid + R"(, "dt_h": 0})",
                  "ValueError: dispatch.dt_h : valeur 0.0 refusée : elle doit être strictement positive"},
             Case{R"({"study": "dispatch", "demand": {"load": [100, 50], "curtail_max_frac": 1.5}, )" + grid + "}",
                  "ValueError: dispatch.demand.curtail_max_frac : valeur 1.5 refusée : elle doit être comprise entre "
                  "0 et 1"},
             Case{R"({"study": "dispatch", "demand": {"load": [100, -50]}, )" + grid + "}",
                  "ValueError: dispatch.demand.load[1] : valeur -50.0 refusée : elle doit être positive ou nulle"},
             Case{dispatch + unit + R"("p_min_pu": NaN}]})",
                  "ValueError: dispatch.gensets[0].p_min_pu : valeur non finie (nan)"},
             Case{dispatch + unit + R"("start_cost": -1000}]})",
                  "ValueError: dispatch.gensets[0].start_cost : valeur -1000.0 refusée : elle doit être positive ou "
                  "nulle"},
             Case{dispatch + battery + R"("eta_ch": 1.2}], )" + grid + "}",
                  "ValueError: dispatch.storages[0].eta_ch : valeur 1.2 refusée : elle doit être strictement positive "
                  "et au plus égale à 1"},
             Case{R"({"study": "dispatch", "demand": {"load": [100, 50]}, "storages": [{"name": "B", "e_kwh": -1,
                  "p_ch_max": 50, "p_dis_max": 50}], )" + grid + "}",
                  "ValueError: dispatch.storages[0].e_kwh : valeur -1.0 refusée : elle doit être positive ou nulle"},
             Case{dispatch + battery + R"("soc_min": 0.9, "soc_max": 0.5}], )" + grid + "}",
                  "ValueError: dispatch.storages[0].soc_min : valeur 0.9 refusée : elle doit être au plus égale à "
                  "dispatch.storages[0].soc_max (0.5)"},
             Case{dispatch + R"("renewables": [{"name": "PV", "p_avail": [10, -5]}], )" + grid + "}",
                  "ValueError: dispatch.renewables[0].p_avail[1] : valeur -5.0 refusée : elle doit être positive ou "
                  "nulle"},
             Case{dispatch + R"("grid": {"price_import": 100, "price_export": 0, "p_import_max": -1}})",
                  "ValueError: dispatch.grid.p_import_max : valeur -1.0 refusée : elle doit être positive ou nulle"},
             Case{dispatch + R"("grid": {"price_import": 100, "price_export": 0, "p_export_max": -1}})",
                  "ValueError: dispatch.grid.p_export_max : valeur -1.0 refusée : elle doit être positive ou nulle"},
             // A reserve may exceed the load it is measured against, not fall below nothing.
             Case{dispatch + grid + R"(, "reserve_load_frac": 1.5, "reserve_ren_frac": 2})", ""},
             Case{dispatch + grid + R"(, "reserve_load_frac": -0.1})",
                  "ValueError: dispatch.reserve_load_frac : valeur -0.1 refusée : elle doit être positive ou nulle"},
             Case{dispatch + grid + R"(, "carbon_price": -1})",
                  "ValueError: dispatch.carbon_price : valeur -1.0 refusée : elle doit être positive ou nulle"},
             // Exchange limits of +inf are none.
             Case{dispatch + R"("grid": {"price_import": 100, "price_export": 40, "p_import_max": Infinity,
                  "p_export_max": Infinity}})",
                  ""},
             Case{dispatch + R"("grid": {"price_import": 100, "price_export": 0, "p_import_max": -Infinity}})",
                  "ValueError: dispatch.grid.p_import_max : valeur non finie (-inf)"},
             // A price below zero is bought and sold within the link's bounds; an empty battery holds nothing.
             Case{dispatch + R"("grid": {"price_import": -50, "price_export": 0}})", ""},
             Case{R"({"study": "dispatch", "demand": {"load": [100, 50]}, "storages": [{"name": "B", "e_kwh": 0,
                  "p_ch_max": 50, "p_dis_max": 50}], )" + grid + "}",
                  ""},
             Case{opf + R"(, "gensets": [{"bus": "2", "p_rated": 50, "start_cost": -1e6}]})",
                  "ValueError: opf.gensets[0].start_cost : valeur -1000000.0 refusée : elle doit être positive ou "
                  "nulle"},
             Case{opf + opfBattery + R"("deg_cost": -500}]})",
                  "ValueError: opf.storages[0].deg_cost : valeur -500.0 refusée : elle doit être positive ou nulle"},
             Case{opf + opfBattery + R"("eta": 1.1}]})",
                  "ValueError: opf.storages[0].eta : valeur 1.1 refusée : elle doit être strictement positive et au "
                  "plus égale à 1"},
             Case{opf + R"(, "v_min": 1.1})",
                  "ValueError: opf.v_min : valeur 1.1 refusée : elle doit être au plus égale à opf.v_max (1.05)"},
             // A voltage floor of 0, a ceiling or an export limit of +inf is none.
             Case{opf + R"(, "v_min": 0, "v_max": Infinity, "p_export_max": Infinity})", ""},
             Case{opf + R"(, "v_min": -0.1})",
                  "ValueError: opf.v_min : valeur -0.1 refusée : elle doit être positive ou nulle"},
             Case{opf + R"(, "v_max": 0})",
                  "ValueError: opf.v_max : valeur 0.0 refusée : elle doit être strictement positive"},
             Case{opf + R"(, "p_export_max": -10})",
                  "ValueError: opf.p_export_max : valeur -10.0 refusée : elle doit être positive ou nulle"},
             Case{opf + R"(, "renewables": [{"bus": "2", "p_avail": [10, 10], "s_kva": -5}]})",
                  "ValueError: opf.renewables[0].s_kva : valeur -5.0 refusée : elle doit être positive ou nulle"},
             Case{opf + R"(, "s_line_max": {"1-2": -100}})",
                  "ValueError: opf.s_line_max.1-2 : valeur -100.0 refusée : elle doit être positive ou nulle"},
             // An inverter rated 0 delivers nothing; a branch limit of +inf holds nothing.
             Case{opf + R"(, "renewables": [{"bus": "2", "p_avail": [10, 10], "s_kva": 0}]})", ""},
             Case{opf + R"(, "s_line_max": {"1-2": Infinity}})", ""},
             // An import paid for is bought as the loads and their losses take it.
             Case{R"({"study": "opf", "load_profile": [1, 0.5], "price_import": [-101, 100], )" + feeder + "}", ""},
         }) {
        SCOPED_TRACE(k.json);
        testing::expectStudyOutcome(study(k.json), k.message);
    }
}

// PV of 500 kW for a 100 kW load with nothing exported: whether curtailing costs less or more than the loss
// penalty, the surplus is curtailed and the source buys what the load and the AC losses take beyond the PV.
TEST(OpfStudy, SurplusIsCurtailedWhateverItsCost) {
    const std::string feeder = R"({"source": "1", "buses": [{"name": "1", "kv": 12.66}, {"name": "2", "kv": 12.66}],
        "lines": [{"from": "1", "to": "2", "r": 0.5, "x": 0.3}], "loads": [{"bus": "2", "p_kw": 100, "q_kvar": 30}]})";
    for (const char* cost : {"1", "50"}) {
        SCOPED_TRACE(cost);
        const auto r = study(R"({"study": "opf", "load_profile": [1, 1], "price_import": [100], "feeder": )" + feeder +
                             R"(, "renewables": [{"bus": "2", "p_avail": [500, 500], "s_kva": 600, "curtail_cost": )" +
                             cost + "}]}");
        ASSERT_EQ(r["status"], "ok") << r.dump();
        const auto& series = r["series"];
        for (std::size_t t = 0; t < 2; ++t) {
            const double loss = r["loss_ac_kw"][t].get<double>();
            // Within the refinement's 1 % of the losses, and CBC's 1e-7 MW.
            EXPECT_NEAR(series["import"][t].get<double>(),
                        series["load_kw"][t].get<double>() - series["p_REN1"][t].get<double>() + loss,
                        0.02 * loss + 1e-4)
                << "pas " << t;
        }
    }
}

// Paid 30 F/kWh to import at the second hour, a 5-bus feeder with a floor of 0 burnt 236 MWh in its lines, with
// one bus at 0 pu and a loss recomputed from its flows of 0/0, and answered "ok". A floor of 0 is none: the answer
// is the one a floor of 0.95 pu gives, which no bus of it reaches, and every loss in it has a value.
TEST(OpfStudy, AVoltageFloorOfNoneGivesTheStateOfAFloorNothingReaches) {
    const auto answer = [](const char* floor) {
        return study(std::string(R"({"study": "opf", "feeder": {"source": "1", "buses": [{"name": "1", "kv": 12.66},
            {"name": "2", "kv": 12.66}, {"name": "3", "kv": 12.66}, {"name": "4", "kv": 12.66},
            {"name": "5", "kv": 12.66}], "lines": [{"from": "1", "to": "2", "r": 0.5, "x": 0.3},
            {"from": "2", "to": "3", "r": 0.4, "x": 0.3}, {"from": "3", "to": "4", "r": 0.6, "x": 0.4},
            {"from": "2", "to": "5", "r": 0.3, "x": 0.2}], "loads": [{"bus": "3", "p_kw": 300, "q_kvar": 100},
            {"bus": "4", "p_kw": 200, "q_kvar": 60}, {"bus": "5", "p_kw": -150, "q_kvar": 0}]},
            "load_profile": [1, 0.4, -0.5, 1.2], "price_import": [100, -30, 50, 120],
            "price_export": [40, 60, 80, 10], "renewables": [{"bus": "4", "p_avail": [100, 900, 600, 0],
            "s_kva": 1000, "name": "PV", "curtail_cost": 5}, {"bus": "5", "p_avail": [50, 400, 300, 20],
            "s_kva": 500, "name": "WT", "reactive": true}], "gensets": [{"bus": "3", "p_rated": 400, "name": "DG",
            "fuel_price": 10}], "storages": [{"bus": "4", "e_kwh": 500, "p_max": 200, "name": "B1"},
            {"bus": "5", "e_kwh": 300, "p_max": 150, "name": "B2"}], "v_max": 1.05, "p_export_max": 0,
            "v_min": )") + floor + "}");
    };
    const auto held = answer("0.95");
    ASSERT_EQ(held["status"], "ok") << held.dump();
    EXPECT_GT(held["kpi"]["Vmin AC (pu)"].get<double>(), 0.95);
    const auto r = answer("0");
    ASSERT_EQ(r["status"], "ok") << r.dump();
    // The same vertices of the same LPs once the losses cost, which no floor binds.
    EXPECT_NEAR(r["cost"].get<double>(), held["cost"].get<double>(), 1e-6);
    for (std::size_t t = 0; t < 4; ++t) {
        SCOPED_TRACE(t);
        EXPECT_NEAR(r["series"]["import"][t].get<double>(), held["series"]["import"][t].get<double>(), 1e-4);
        EXPECT_TRUE(std::isfinite(r["series"]["loss_quadratic"][t].get<double>()));
    }
    EXPECT_TRUE(std::isfinite(r["kpi"]["écart max pertes DistFlow/AC (%)"].get<double>()));
}

TEST(OpfStudy, KeysInOrderAndRefusals) {
    const std::string feeder = R"({"source": "1", "buses": [{"name": "1", "kv": 12.66}, {"name": "2", "kv": 12.66}],
        "lines": [{"from": "1", "to": "2", "r": 0.5, "x": 0.3}], "loads": [{"bus": "2", "p_kw": 100, "q_kvar": 30}]})";
    const auto r = study(R"({"study": "opf", "load_profile": [1, 0.5], "price_import": [100], "feeder": )" + feeder +
                         "}");
    ASSERT_EQ(r["status"], "ok") << r.dump();
    EXPECT_EQ(keys(r), (std::vector<std::string>{"status", "study", "cost", "kpi", "series", "loss_ac_kw", "v_min_ac",
                                                 "v_max_ac"}));
    // The source buys the load and the losses: at least 150 kWh at 100 F/kWh.
    EXPECT_GT(r["cost"].get<double>(), 15000.0);
    EXPECT_EQ(r["loss_ac_kw"].size(), 2U);

    EXPECT_EQ(study(R"({"study": "opf", "feeder": )" + feeder + "}")["message"], "KeyError: 'load_profile'");
    EXPECT_EQ(study(R"({"study": "opf", "load_profile": [1], "feeder": )" + feeder + "}")["message"],
              "KeyError: 'price_import'");
    EXPECT_EQ(study(R"({"study": "opf", "load_profile": [1], "price_import": 1, "gensets": [{"bus": "2"}], "feeder": )" +
                    feeder + "}")["message"],
              "TypeError: OPFGenset : paramètre obligatoire manquant 'p_rated'");
}

}  // namespace
}  // namespace tarvolt::der::api
