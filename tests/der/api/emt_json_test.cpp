#include "der/api/emt_json.hpp"

#include <cmath>

#include <gtest/gtest.h>

#include "der/api/study_entry.hpp"
#include "der/json_text.hpp"
#include "support/study_outcome.hpp"

namespace tarvolt::der::api {
namespace {

nlohmann::ordered_json study(std::string_view text) { return run(read_json(text)); }

double at_time(const nlohmann::ordered_json& r, std::string_view key, double t) {
    const auto& ts = r["t"];
    for (std::size_t i = 0; i < ts.size(); ++i) {
        if (ts[i].get<double>() >= t - 1e-12) return r[std::string(key)][i].get<double>();
    }
    return std::nan("");
}

TEST(EmtStudy, DefaultRunAtHalfRatingEveryTenthSample) {
    const auto r = study(R"({"study": "emt", "t_end": 0.3})");
    ASSERT_EQ(r["status"], "ok") << r["message"];
    std::vector<std::string> keys;
    for (const auto& [key, value] : r.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"status", "study", "t", "ia", "ib", "ic", "va", "vb", "vc", "p", "q",
                                              "f_pll", "vdc", "id", "iq", "vd", "vq", "id_ref", "iq_ref", "v_rms"}));
    // One sample per 0.1 ms control period, one kept in ten.
    EXPECT_NEAR(r["t"][1].get<double>() - r["t"][0].get<double>(), 1e-3, 1e-12);
    EXPECT_EQ(r["p"].size(), r["t"].size());
    // Half of 100 kVA; the current loop settles well within the run (1 % of the set-point).
    EXPECT_NEAR(at_time(r, "p", 0.25), 50000.0, 500.0);
}

TEST(EmtStudy, UnsortedScheduleTakesTheLastQualifyingEntry) {
    const auto r = study(R"({"study": "emt", "t_end": 0.3, "q_ref": [[0.2, 5000], [0.1, 8000]], "decimate": 1})");
    ASSERT_EQ(r["status"], "ok") << r["message"];
    // From 0.1 s on the entry (0.1, 8000) is met first in the backward scan; 150 ms leave the loop settled.
    EXPECT_NEAR(at_time(r, "q", 0.25), 8000.0, 200.0);
    EXPECT_NEAR(r["t"][1].get<double>() - r["t"][0].get<double>(), 1e-4, 1e-12);
}

TEST(EmtStudy, Decimation) {
    struct Case {
        std::string_view value;
        double spacing;  // s between kept samples; 0 for a single sample
    };
    for (const Case& k : {Case{"2.9", 2e-4}, Case{"\"3\"", 3e-4}, Case{"0", 1e-4}, Case{"-4", 1e-4}, Case{"1e300", 0.0}}) {
        SCOPED_TRACE(k.value);
        const auto r = study(std::string(R"({"study": "emt", "t_end": 0.01, "decimate": )") + std::string(k.value) + "}");
        ASSERT_EQ(r["status"], "ok") << r["message"];
        if (k.spacing == 0.0) {
            EXPECT_EQ(r["t"].size(), 1U);
            // The model reaches t = 0 by summing its settling steps, so sample 0 is 0 to rounding.
            EXPECT_NEAR(r["t"][0].get<double>(), 0.0, 1e-9);
        } else {
            EXPECT_NEAR(r["t"][1].get<double>() - r["t"][0].get<double>(), k.spacing, 1e-12);
        }
    }
}

TEST(EmtStudy, Refusals) {
    struct Case {
        std::string_view json;
        std::string_view kind;
    };
    for (const Case& k : {Case{R"("decimate": "x")", "ValueError: "}, Case{R"("decimate": null)", "TypeError: "},
                          Case{R"("decimate": [2])", "TypeError: "}, Case{R"("inverter": {"size": 1})", "TypeError: "},
                          Case{R"("p_ref": [[0, 1, 2]])", "ValueError: "}, Case{R"("grid_v": [[0, 5]])", "TypeError: "},
                          Case{R"("grid_v": [[0, [1, 1]]])", "ValueError: "}, Case{R"("inverter": [])", "AttributeError: "}}) {
        SCOPED_TRACE(k.json);
        const auto r = study(std::string(R"({"study": "emt", "t_end": 0.01, )") + std::string(k.json) + "}");
        EXPECT_EQ(r["status"], "error");
        EXPECT_EQ(r["message"].get<std::string>().rfind(k.kind, 0), 0U) << r["message"];
    }
    const auto r = study(R"({"study": "emt", "t_end": 0.01, "inverter": {"size": 1}})");
    EXPECT_EQ(r["message"], "TypeError: EMTInverter : paramètre inconnu 'size'");
}

TEST(EmtStudy, NumbersOutsideTheirDomainAreRefusedByPath) {
    // An empty message: the value has a meaning and the study runs.
    struct Case {
        std::string_view json;
        std::string_view message;
    };
    for (const Case& k : {
             Case{R"("inverter": {"ts": 0})", "ValueError: emt.inverter.ts : valeur 0.0 refusée : elle doit être "
                                              "strictement positive"},
             Case{R"("inverter": {"ts": false})", "ValueError: emt.inverter.ts : valeur 0.0 refusée : elle doit être "
                                                  "strictement positive"},
             Case{R"("inverter": {"s_kva": -100})", "ValueError: emt.inverter.s_kva : valeur -100.0 refusée : elle "
                                                    "doit être strictement positive"},
             Case{R"("inverter": {"c_dc": -0.005, "dc_link": true})",
                  "ValueError: emt.inverter.c_dc : valeur -0.005 refusée : elle doit être strictement positive"},
             Case{R"("inverter": {"imax_pu": -1.2})",
                  "ValueError: emt.inverter.imax_pu : valeur -1.2 refusée : elle doit être positive ou nulle"},
             Case{R"("inverter": {"pll_zeta": -0.7})",
                  "ValueError: emt.inverter.pll_zeta : valeur -0.7 refusée : elle doit être positive ou nulle"},
             Case{R"("inverter": {"t_init": NaN})", "ValueError: emt.inverter.t_init : valeur non finie (nan)"},
             Case{R"("t_end": -0.1)",
                  "ValueError: emt.t_end : valeur -0.1 refusée : elle doit être positive ou nulle"},
             Case{R"("grid_f": [[0, 50], [0.005, -50]])",
                  "ValueError: emt.grid_f[1][1] : valeur -50.0 refusée : elle doit être strictement positive"},
             Case{R"("p_ref": [[NaN, 50000]])", "ValueError: emt.p_ref[0][0] : valeur non finie (nan)"},
             Case{R"("p_pv": [[0, -1000]], "inverter": {"dc_link": true})",
                  "ValueError: emt.p_pv[0][1] : valeur -1000.0 refusée : elle doit être positive ou nulle"},
             Case{R"("grid_v": [[0, [1, -0.5, 1]]])",
                  "ValueError: emt.grid_v[0][1][1] : valeur -0.5 refusée : elle doit être positive ou nulle"},
             Case{R"("inverter": {"k_lvrt": -2})",
                  "ValueError: emt.inverter.k_lvrt : valeur -2.0 refusée : elle doit être positive ou nulle"},
             Case{R"("inverter": {"scr": -Infinity})", "ValueError: emt.inverter.scr : valeur non finie (-inf)"},
             Case{R"("inverter": {"v_dc_fixed": 0})",
                  "ValueError: emt.inverter.v_dc_fixed : valeur 0.0 refusée : elle doit être strictement positive"},
             // Kept: no current limit, no settling run, no ride-through boost, a lost phase, an export reversed
             // into an import; the DC bus's settings where it is not simulated, the fixed DC voltage where it is.
             Case{R"("inverter": {"imax_pu": Infinity, "t_init": 0, "k_lvrt": 0})", ""},
             Case{R"("inverter": {"c_dc": 0, "dc_bw_hz": -15, "v_dc_ref": 0}, "p_pv": [[0, -1000]])", ""},
             Case{R"("inverter": {"dc_link": true, "v_dc_fixed": 0}, "p_pv": [[0, 1000]])", ""},
             Case{R"("grid_v": [[0, [1, 1, 1]], [0.005, [0, 1, 1]]], "p_ref": [[0, -20000]])", ""},
         }) {
        SCOPED_TRACE(k.json);
        const std::string text = std::string(R"({"study": "emt", "t_end": 0.01, )") + std::string(k.json) + "}";
        testing::expectStudyOutcome(study(text), k.message);
    }
}

TEST(EmtStudy, AnInfiniteShortCircuitRatioIsAGridWithoutImpedance) {
    // zg = zb/scr = 0: no grid resistance or inductance between the grid's source and the point of connection,
    // whose voltage is then the grid's own, 1 pu by the default schedule, whatever the inverter injects.
    const auto r = study(R"({"study": "emt", "t_end": 0.05, "inverter": {"scr": Infinity}})");
    ASSERT_EQ(r["status"], "ok") << r.dump().substr(0, 300);
    for (const auto& v : r["v_rms"]) EXPECT_NEAR(v.get<double>(), 1.0, 1e-12);  // rounding of the dq transform
}

TEST(EmtStudy, EmptyPowerScheduleGivesNoPower) {
    const auto r = study(R"({"study": "emt", "t_end": 0.2, "p_ref": []})");
    ASSERT_EQ(r["status"], "ok") << r["message"];
    // Zero set-point: only the loop's residue, far below 1 % of the rating.
    EXPECT_NEAR(at_time(r, "p", 0.15), 0.0, 100.0);
}

}  // namespace
}  // namespace tarvolt::der::api
