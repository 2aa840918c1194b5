#include "der/api/static_json.hpp"

#include <cmath>
#include <complex>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "der/api/json_values.hpp"
#include "der/api/study_entry.hpp"
#include "der/json_text.hpp"

namespace tarvolt::der::api {
namespace {

// Every kind of record once: a 20/0.4 kV transformer, a cable by sequence data, a balanced line and a matrix
// line in a chain, a balanced ZIP load and a per-phase load, a volt-var PV at the end; and the settings of the
// three studies, each reading its own.
constexpr std::string_view STUDY = R"({"feeder": {"source": "MV", "v_source_pu": 1.0, "f": 50.0,
    "buses": [{"name": "MV", "kv": 20}, {"name": "LV", "kv": 0.4}, {"name": "A", "kv": 0.4},
              {"name": "B", "kv": 0.4}, {"name": "C", "kv": 0.4}],
    "transformers": [{"from": "MV", "to": "LV", "kv1": 20, "kv2": 0.4, "s_kva": 250, "x_pct": 4}],
    "lines": [{"from": "LV", "to": "A", "length_km": 0.1, "r1": 0.32, "x1": 0.08, "c1_nf": 300, "ampacity": 200},
              {"from": "A", "to": "B", "r": 0.02, "x": 0.01},
              {"from": "B", "to": "C", "z": [[0.02, 0, 0], [0, 0.02, 0], [0, 0, 0.02]]}],
    "loads": [{"bus": "A", "p_kw": 30, "q_kvar": 10, "zip": [0.2, 0.3, 0.5]},
              {"bus": "B", "s": {"a": [10, 3], "b": 5}}],
    "ders": [{"bus": "C", "s_kva": 20, "p_kw": 10,
              "control": {"mode": "volt_var", "pf": 0.95, "vv_curve": [[0.9, 0.4], [1.1, -0.4]]}}]},
    "load_profile": [0.5, 1.0], "der_profiles": {"PV1": [5, 10]}, "dt_h": 1.0,
    "bus": "C", "v_max": 1.05, "loading_max": 100, "load_scale": 0.3})";

Json study(std::string_view name, std::string_view pointer, const Json& value) {
    Json s = read_json(STUDY);
    s["study"] = name;
    if (!pointer.empty()) s[Json::json_pointer(std::string(pointer))] = value;
    return s;
}

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
constexpr double Inf = std::numeric_limits<double>::infinity();

TEST(StaticJson, EveryNumberOutsideItsDomainIsRefusedByName) {
    for (const char* name : {"loadflow3ph", "qsts", "hosting_capacity"}) {
        SCOPED_TRACE(name);
        const Json r = run(study(name, "", nullptr));
        EXPECT_EQ(r["status"], "ok") << r.dump();
    }
    struct Case {
        std::string_view study;
        std::string_view pointer;
        Json value;
        std::string_view message;
    };
    const std::string_view positive = "elle doit être strictement positive";
    const Case cases[] = {
        {"loadflow3ph", "/feeder/buses/2/kv", -0.4, "feeder.buses[2].kv : valeur -0.4 refusée : "},
        {"loadflow3ph", "/feeder/buses/1/kv", Inf, "feeder.buses[1].kv : valeur non finie (inf)"},
        {"loadflow3ph", "/feeder/buses/1/kv", 0.0, "feeder.buses[1].kv : valeur 0.0 refusée : "},
        {"loadflow3ph", "/feeder/v_source_pu", -1.0, "feeder.v_source_pu : valeur -1.0 refusée : "},
        {"loadflow3ph", "/feeder/f", NaN, "feeder.f : valeur non finie (nan)"},
        {"loadflow3ph", "/feeder/lines/0/length_km", -0.3,
         "feeder.lines[0].length_km : valeur -0.3 refusée : elle doit être positive ou nulle"},
        {"loadflow3ph", "/feeder/lines/0/r1", NaN, "feeder.lines[0].r1 : valeur non finie (nan)"},
        {"loadflow3ph", "/feeder/lines/0/x0", Inf, "feeder.lines[0].x0 : valeur non finie (inf)"},
        {"loadflow3ph", "/feeder/lines/0/c1_nf", -300.0,
         "feeder.lines[0].c1_nf : valeur -300.0 refusée : elle doit être positive ou nulle"},
        {"loadflow3ph", "/feeder/lines/0/ampacity", -200.0, "feeder.lines[0].ampacity : valeur -200.0 refusée : "},
        {"loadflow3ph", "/feeder/lines/0/ampacity", 0.0, "feeder.lines[0].ampacity : valeur 0.0 refusée : "},
        {"loadflow3ph", "/feeder/lines/1/r", NaN, "feeder.lines[1].r : valeur non finie (nan)"},
        {"loadflow3ph", "/feeder/lines/2/z/1/1", Json::array({0.02, NaN}),
         "feeder.lines[2].z[1][1] : valeur non finie (nan)"},
        {"loadflow3ph", "/feeder/transformers/0/s_kva", -250.0,
         "feeder.transformers[0].s_kva : valeur -250.0 refusée : "},
        {"loadflow3ph", "/feeder/transformers/0/kv2", NaN, "feeder.transformers[0].kv2 : valeur non finie (nan)"},
        {"loadflow3ph", "/feeder/transformers/0/kv1", 0.0, "feeder.transformers[0].kv1 : valeur 0.0 refusée : "},
        {"loadflow3ph", "/feeder/transformers/0/x_pct", NaN, "feeder.transformers[0].x_pct : valeur non finie (nan)"},
        {"loadflow3ph", "/feeder/loads/0/p_kw", NaN, "feeder.loads[0].p_kw : valeur non finie (nan)"},
        {"loadflow3ph", "/feeder/loads/0/q_kvar", -Inf, "feeder.loads[0].q_kvar : valeur non finie (-inf)"},
        {"loadflow3ph", "/feeder/loads/0/zip/1", NaN, "feeder.loads[0].zip[1] : valeur non finie (nan)"},
        {"loadflow3ph", "/feeder/loads/1/zip", Json::array({0.5, Inf, 0.7}),
         "feeder.loads[1].zip[1] : valeur non finie (inf)"},
        {"loadflow3ph", "/feeder/loads/1/s/b", Inf, "feeder.loads[1].s.b : valeur non finie (inf)"},
        {"loadflow3ph", "/feeder/ders/0/s_kva", -20.0,
         "feeder.ders[0].s_kva : valeur -20.0 refusée : elle doit être positive ou nulle"},
        {"loadflow3ph", "/feeder/ders/0/p_kw", NaN, "feeder.ders[0].p_kw : valeur non finie (nan)"},
        {"loadflow3ph", "/feeder/ders/0/control/pf", NaN, "feeder.ders[0].control.pf : valeur non finie (nan)"},
        {"loadflow3ph", "/feeder/ders/0/control/q_kvar", Inf, "feeder.ders[0].control.q_kvar : valeur non finie (inf)"},
        {"loadflow3ph", "/feeder/ders/0/control/vv_curve/1/1", NaN,
         "feeder.ders[0].control.vv_curve[1][1] : valeur non finie (nan)"},
        {"loadflow3ph", "/feeder/ders/0/control/vw_curve", Json::array({Json::array({-1.0, 1.0})}),
         "feeder.ders[0].control.vw_curve[0][0] : valeur -1.0 refusée : elle doit être positive ou nulle"},
        {"loadflow3ph", "/feeder/ders/0/control/p_min_pu", NaN,
         "feeder.ders[0].control.p_min_pu : valeur non finie (nan)"},
        {"loadflow3ph", "/load_scale", NaN, "loadflow3ph.load_scale : valeur non finie (nan)"},
        {"qsts", "/dt_h", NaN, "qsts.dt_h : valeur non finie (nan)"},
        {"qsts", "/dt_h", 0.0, "qsts.dt_h : valeur 0.0 refusée : "},
        {"qsts", "/load_profile/1", NaN, "qsts.load_profile[1] : valeur non finie (nan)"},
        {"qsts", "/der_profiles/PV1/0", Inf, "qsts.der_profiles.PV1[0] : valeur non finie (inf)"},
        {"hosting_capacity", "/v_max", NaN, "hosting_capacity.v_max : valeur non finie (nan)"},
        {"hosting_capacity", "/v_max", -1.05, "hosting_capacity.v_max : valeur -1.05 refusée : "},
        {"hosting_capacity", "/load_scale", NaN, "hosting_capacity.load_scale : valeur non finie (nan)"},
        {"hosting_capacity", "/loading_max", -1.0,
         "hosting_capacity.loading_max : valeur -1.0 refusée : elle doit être positive ou nulle"},
        {"hosting_capacity", "/loading_max", -Inf, "hosting_capacity.loading_max : valeur non finie (-inf)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.study) + " " + std::string(c.pointer));
        const Json r = run(study(c.study, c.pointer, c.value));
        if (r["status"] != "error") {
            ADD_FAILURE() << "accepted: " << r.dump().substr(0, 200);
            continue;
        }
        // A message cut after "refusée : " ends with the phrase of a strictly positive domain.
        std::string expected = "ValueError: " + std::string(c.message);
        if (expected.ends_with("refusée : ")) expected += positive;
        EXPECT_EQ(r["message"], expected);
    }

    // Kept, as the model gives them a meaning: a negative series resistance or reactance, a negative load
    // (generation) or load multiplier, a power factor the control law clips, an infinite limit (none), a unit
    // of 0 kVA (it delivers nothing), a line of no length.
    const Case kept[] = {
        {"loadflow3ph", "/feeder/lines/1/r", -0.01, ""},
        {"loadflow3ph", "/feeder/lines/2/z/0/0", Json::array({0.02, -0.01}), ""},
        {"loadflow3ph", "/feeder/transformers/0/x_pct", -1.0, ""},
        {"loadflow3ph", "/feeder/loads/0/p_kw", -30.0, ""},
        {"loadflow3ph", "/load_scale", -0.5, ""},
        {"loadflow3ph", "/feeder/ders/0/control/pf", 1.5, ""},
        {"loadflow3ph", "/feeder/ders/0/control/p_min_pu", -0.2, ""},
        {"loadflow3ph", "/feeder/lines/0/ampacity", Inf, ""},
        {"loadflow3ph", "/feeder/ders/0/s_kva", 0.0, ""},
        {"loadflow3ph", "/feeder/lines/0/length_km", 0.0, ""},
        {"hosting_capacity", "/loading_max", Inf, ""},
    };
    for (const Case& c : kept) {
        SCOPED_TRACE(std::string(c.study) + " " + std::string(c.pointer) + " kept");
        const Json r = run(study(c.study, c.pointer, c.value));
        EXPECT_EQ(r["status"], "ok") << r.dump();
    }
}

// Fitted ZIP coefficients may lie outside [0, 1]: 1.5, -0.8 and 0.3 sum to 1. A 30 kW + j9 kvar load at the end of
// a 0.4 kV line of 0.1 + j0.05 Ω per phase draws S(V) = S0·(1.5·v² − 0.8·v + 0.3) with v = |V_B| / 230.94 V, and
// V_B is the fixed point of V_B = Vs − Z·conj(S(V_B) / V_B) per phase: v = 0.978972, where the factor is 0.954402
// and the load draws 28.632 kW and 8.590 kvar.
TEST(StaticJson, FittedZipCoefficientsOutsideZeroOneAreTaken) {
    const Json r = run(read_json(R"({"study": "loadflow3ph", "feeder": {"source": "A",
        "buses": [{"name": "A", "kv": 0.4}, {"name": "B", "kv": 0.4}],
        "lines": [{"from": "A", "to": "B", "r": 0.1, "x": 0.05}],
        "loads": [{"bus": "B", "p_kw": 30, "q_kvar": 9, "zip": [1.5, -0.8, 0.3]}]}})"));
    ASSERT_EQ(r["status"], "ok") << r.dump();

    // The fixed point by hand, one phase, powers in VA.
    const double vn = 400.0 / std::sqrt(3.0);
    const std::complex<double> z{0.1, 0.05};
    const std::complex<double> s0{10e3, 3e3};
    const auto factor = [&](std::complex<double> v) {
        const double pu = std::abs(v) / vn;
        return 1.5 * pu * pu - 0.8 * pu + 0.3;
    };
    std::complex<double> v{vn, 0.0};
    for (int i = 0; i < 200; ++i) v = vn - z * std::conj(s0 * factor(v) / v);
    EXPECT_NEAR(std::abs(v) / vn, 0.978972, 5e-7);  // the figure above, to its six digits
    const std::complex<double> load = 3.0 * s0 * factor(v) / 1000.0;  // kVA
    EXPECT_NEAR(load.real(), 28.632, 5e-4);
    EXPECT_NEAR(load.imag(), 8.590, 5e-4);

    // The sweep stops at 1e-8 pu of the phase voltage; the load follows to the same relative order.
    for (int p = 0; p < 3; ++p) EXPECT_NEAR(r["buses"]["B"]["v_pu"][p].get<double>(), std::abs(v) / vn, 1e-7);
    EXPECT_NEAR(r["S_load_kva"][0].get<double>(), load.real(), 1e-5);
    EXPECT_NEAR(r["S_load_kva"][1].get<double>(), load.imag(), 1e-5);
}

TEST(StaticJson, HostingCapacityAtAnUndeclaredBusIsNamed) {
    const Json r = run(study("hosting_capacity", "/bus", "Q"));
    EXPECT_EQ(r["message"], "KeyError: hosting_capacity.bus : noeud Q inconnu");
}

}  // namespace
}  // namespace tarvolt::der::api
