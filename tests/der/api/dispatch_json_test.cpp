#include "der/api/dispatch_json.hpp"

#include <gtest/gtest.h>

#include "der/api/study_entry.hpp"
#include "der/json_text.hpp"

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
