/*
 * Sends small JSON studies through run, which takes a parsed map, and run_json, which goes from
 * text to text, and checks what the caller gets back. A failure inside a study has to return as a
 * result with status "error" and a message made of the kind name and the text, while text that
 * holds no JSON object throws. Numeric answers are held against a hand iteration, energy sums or a
 * second study: the hosting capacity is checked by running load flows at and just above it. Most
 * feeders come from TWO_BUS, and tests that need a generating unit cut its closing brace and
 * append one. The last tests sweep ill-fitting values through many keys and repeat mixed-integer
 * studies to compare their texts.
 */
#include "der/api/study_entry.hpp"

#include <cmath>
#include <complex>
#include <numbers>
#include <string>

#include <gtest/gtest.h>

#include "core/errors.hpp"
#include "der/api/json_values.hpp"
#include "der/json_text.hpp"

namespace tarvolt::der::api {
namespace {

// The texts below include the bare words NaN and Infinity, which strict JSON does not have, so
// they go through read_json and not the library's own parser.
Json parse(std::string_view text) { return read_json(text); }

// Two buses at 0.4 kV joined by a balanced line of 0.2 + j0.08 ohm per phase, 45 kW + 15 kvar at the end.
constexpr std::string_view TWO_BUS = R"({"source": "S", "buses": [{"name": "S", "kv": 0.4}, {"name": "R", "kv": 0.4}],
    "lines": [{"from": "S", "to": "R", "r": 0.2, "x": 0.08}], "loads": [{"bus": "R", "p_kw": 45, "q_kvar": 15}]})";

// Whole answer texts are compared, so key order, the space after colons and commas, and the
// wording are all fixed here. The study value is echoed with its JSON type: 5 stays a number, and
// a missing name becomes null in the field but None in the message. Strings are quoted in the
// message, numbers are not.
TEST(StudyEntry, FailuresBecomeTheErrorResult) {
    struct Case {
        std::string_view name;
        std::string_view study;
        std::string_view text;
    };
    // Holds a single bus that lacks its kv. Case keeps just a view of this string, so it must be a
    // named variable that outlives the loop.
    const std::string twoBusNoKv = R"({"study": "loadflow3ph", "feeder": {"source": "S", "buses": [{"name": "S"}]}})";
    for (const Case& k : {
             Case{"unknown name", R"({"study": "xyz"})", R"({"status": "error", "study": "xyz", "message": "ValueError: étude inconnue : 'xyz'"})"},
             Case{"no name", "{}", R"({"status": "error", "study": null, "message": "ValueError: étude inconnue : None"})"},
             Case{"letter case", R"({"study": "QSTS"})", R"({"status": "error", "study": "QSTS", "message": "ValueError: étude inconnue : 'QSTS'"})"},
             Case{"number name", R"({"study": 5})", R"({"status": "error", "study": 5, "message": "ValueError: étude inconnue : 5"})"},
             Case{"real name", R"({"study": 2.5})", R"({"status": "error", "study": 2.5, "message": "ValueError: étude inconnue : 2.5"})"},
             Case{"no feeder", R"({"study": "loadflow3ph"})", R"({"status": "error", "study": "loadflow3ph", "message": "KeyError: 'feeder'"})"},
             Case{"bus without kv", twoBusNoKv, R"({"status": "error", "study": "loadflow3ph", "message": "KeyError: 'kv'"})"},
             Case{"feeder as list", R"({"study": "qsts", "feeder": []})",
                  R"({"status": "error", "study": "qsts", "message": "AttributeError: feeder : un objet JSON est attendu, une liste est donnée"})"},
         }) {
        SCOPED_TRACE(k.name);
        EXPECT_EQ(run_json(k.study), k.text);
    }
}

// The handler sees a plain std::exception reference, so kind_name must work from the dynamic type.
// Types without a name of their own fall back to a broader one: BridgeError reads as ValueError,
// SimulationError as RuntimeError. std::out_of_range is a RuntimeError too, not an IndexError,
// which is kept for core::IndexError.
TEST(StudyEntry, KindNamesMostDerivedFirst) {
    struct Case {
        std::string_view kind;
        std::exception_ptr failure;
    };
    for (const Case& k : {
             Case{"KeyError", std::make_exception_ptr(core::KeyError("'a'"))},
             Case{"IndexError", std::make_exception_ptr(core::IndexError("i"))},
             Case{"TypeError", std::make_exception_ptr(core::TypeError("t"))},
             Case{"AttributeError", std::make_exception_ptr(core::AttributeError("a"))},
             Case{"LoadFlowError", std::make_exception_ptr(core::LoadFlowError("l"))},
             Case{"InfeasibleError", std::make_exception_ptr(core::InfeasibleError("i"))},
             Case{"ValueError", std::make_exception_ptr(core::BridgeError("b"))},
             Case{"RuntimeError", std::make_exception_ptr(core::SimulationError("s"))},
             Case{"RuntimeError", std::make_exception_ptr(std::out_of_range("o"))},
             Case{"MemoryError", std::make_exception_ptr(std::bad_alloc())},
         }) {
        SCOPED_TRACE(k.kind);
        try {
            // exception_ptr lets one table hold unrelated types; rethrowing and catching by
            // reference keeps the full object, where a catch by value would slice it to the base.
            std::rethrow_exception(k.failure);
        } catch (const std::exception& e) {
            EXPECT_EQ(kind_name(e), k.kind);
        }
    }
}

// Here there is no study map whose name could be echoed, so the caller gets an exception instead
// of an error result: ValueError for text cut short, TypeError for valid JSON that is not an
// object.
TEST(StudyEntry, TextThatIsNoObjectFailsWithoutResult) {
    EXPECT_THROW((void)run_json("{\"study\": "), core::ValueError);
    EXPECT_THROW((void)run_json("[1, 2]"), core::TypeError);
}

TEST(StudyEntry, NonAsciiNamesWrittenAsTheyAre) {
    EXPECT_EQ(run_json(R"({"study": "étude"})"),
              R"({"status": "error", "study": "étude", "message": "ValueError: étude inconnue : 'étude'"})");
}

// Hand solution of the two-bus feeder: per phase V = Vs - Z conj(S / V) with S = 15 + j5 kVA, iterated to a
// fixed point; the source then gives the load plus 3 |I|^2 Z.
TEST(StudyEntry, LoadFlowOfTwoBusesMatchesTheHandSolution) {
    const Json result = run(parse(std::string(R"({"study": "loadflow3ph", "feeder": )") + std::string(TWO_BUS) + "}"));
    ASSERT_EQ(result["status"], "ok") << result.dump();
    // The list is compared in order, so Json must keep insertion order; a map sorted by key would
    // fail.
    const std::vector<std::string> keys{"status", "study", "converged", "iterations", "buses", "branches",
                                        "S_source_kva", "losses_kva", "S_load_kva", "S_der_kva", "v_min", "v_max"};
    std::vector<std::string> got;
    for (const auto& [key, value] : result.items()) got.push_back(key);
    EXPECT_EQ(got, keys);

    const std::complex<double> z{0.2, 0.08};
    const std::complex<double> s{15e3, 5e3};
    const double vs = 400.0 / std::sqrt(3.0);
    std::complex<double> v{vs, 0.0};
    // Starts from the source voltage. Near the solution each pass shrinks the error by about
    // |Z|·|S|/|V|² = 0.215 · 15811 / 215.1² ≈ 0.07, so 200 passes reach rounding level long before
    // the end.
    for (int i = 0; i < 200; ++i) v = vs - z * std::conj(s / v);
    const std::complex<double> current = std::conj(s / v);

    // The sweep stops at 1e-8 pu of the phase voltage.
    const Json& bus = result["buses"]["R"];
    EXPECT_NEAR(bus["v_pu"][0].get<double>(), std::abs(v) / vs, 1e-7);
    EXPECT_NEAR(bus["v_pu"][0].get<double>(), 0.9315581677, 1e-7);
    // Phase b lags phase a by 120° and the feeder is balanced, so its angle is −0.2306 − 120 =
    // −120.2306°.
    EXPECT_NEAR(bus["angle_deg"][1].get<double>(), std::arg(v) * 180.0 / std::numbers::pi - 120.0, 1e-5);
    EXPECT_NEAR(bus["angle_deg"][0].get<double>(), -0.2306455581, 1e-6);
    const Json& line = result["branches"]["S-R"];
    EXPECT_NEAR(line["I_A"][2].get<double>(), std::abs(current), 1e-5);
    EXPECT_NEAR(line["I_A"][0].get<double>(), 73.49548537, 1e-5);
    // std::norm is the squared magnitude, so this is 3·|I|²·Z: 3 · 73.495² · 0.2 ≈ 3241 W, or
    // 3.241 kW after the division.
    const std::complex<double> loss = 3.0 * std::norm(current) * z / 1000.0;
    EXPECT_NEAR(result["losses_kva"][0].get<double>(), loss.real(), 1e-6);
    EXPECT_NEAR(result["losses_kva"][1].get<double>(), loss.imag(), 1e-6);
    EXPECT_NEAR(result["losses_kva"][0].get<double>(), 3.240951822, 1e-6);
    // Conservation: the source gives the load plus the losses.
    for (int k = 0; k < 2; ++k) {
        EXPECT_NEAR(result["S_source_kva"][k].get<double>(),
                    result["S_load_kva"][k].get<double>() + result["losses_kva"][k].get<double>(), 1e-6);
    }
    // The line declares no ampacity, and its loading is then reported as 0, not null.
    EXPECT_EQ(line["loading_pct"].get<double>(), 0.0);
    EXPECT_TRUE(bus["vuf_pct"].is_number());
    EXPECT_EQ(result["v_min"][1], "R");
    EXPECT_EQ(result["v_min"].size(), 3U);
}

// Absent phases are marked by null in v_pu alone. Their angle is 0.0, which is also a valid angle,
// so a reader must test the voltage. The unbalance factor is null here, though it is a number for
// the three-phase bus above.
TEST(StudyEntry, SinglePhaseBusShowsNullsAndZeroAngles) {
    const std::string feeder = R"({"source": "S", "buses": [{"name": "S", "kv": 0.4}, {"name": "R", "kv": 0.4,
        "phases": "a"}], "lines": [{"from": "S", "to": "R", "z": [[[0.2, 0.08], 0, 0], [0, 0, 0], [0, 0, 0]],
        "phases": "a"}], "loads": [{"bus": "R", "s": {"a": [5, 1]}}]})";
    const Json result = run(parse(R"({"study": "loadflow3ph", "feeder": )" + feeder + "}"));
    ASSERT_EQ(result["status"], "ok") << result.dump();
    const Json& bus = result["buses"]["R"];
    EXPECT_TRUE(bus["v_pu"][0].is_number());
    EXPECT_TRUE(bus["v_pu"][1].is_null());
    EXPECT_TRUE(bus["v_pu"][2].is_null());
    EXPECT_EQ(bus["angle_deg"][1].get<double>(), 0.0);
    EXPECT_TRUE(bus["vuf_pct"].is_null());
    // An unnamed matrix line keeps its empty name; the load flow names it by its buses.
    EXPECT_TRUE(result["branches"].contains("S-R"));
}

TEST(StudyEntry, QstsWithDerProfilesAndTotals) {
    // Dropping the last character removes the feeder's closing brace so that a key can be
    // appended; this holds only while TWO_BUS ends exactly with that brace.
    const std::string feeder = std::string(TWO_BUS).substr(0, std::string(TWO_BUS).size() - 1) +
                               R"(, "ders": [{"bus": "R", "s_kva": 30, "p_kw": 0}]})";
    // The unit has no name and is addressed as PV1. Its profile replaces the p_kw of 0. The
    // profile "nobody" matches no unit and is ignored, even though it has one value for two steps.
    const Json result = run(parse(R"({"study": "qsts", "dt_h": 0.25, "load_profile": [1, 0.5], "feeder": )" +
                                  feeder + R"(, "der_profiles": {"PV1": [10, 20], "nobody": [1]}})"));
    ASSERT_EQ(result["status"], "ok") << result.dump();
    EXPECT_EQ(result["p_PV1"][1].get<double>(), 20.0);
    EXPECT_EQ(result["bus_names"], Json::array({"S", "R"}));
    double loss = 0.0;
    for (const Json& p : result["p_loss"]) loss += p.get<double>() * 0.25;
    EXPECT_DOUBLE_EQ(result["energy_loss_kwh"].get<double>(), loss);
    // (10 + 20) kW · 0.25 h = 7.5 kWh, the whole profile: both powers lie below the unit's 30 kVA.
    EXPECT_DOUBLE_EQ(result["energy_PV1_kwh"].get<double>(), (10.0 + 20.0) * 0.25);
    EXPECT_TRUE(result.contains("energy_curt_PV1_kwh"));
}

// An empty load profile is a valid study with no steps: voltages are null, bus_names is left out,
// and the energy is the real 0.0, not an integer. A missing profile is a KeyError instead.
TEST(StudyEntry, QstsEdgeCases) {
    const Json empty = run(parse(R"({"study": "qsts", "load_profile": [], "feeder": )" + std::string(TWO_BUS) + "}"));
    ASSERT_EQ(empty["status"], "ok") << empty.dump();
    EXPECT_TRUE(empty["v_bus_pu"].is_null());
    EXPECT_FALSE(empty.contains("bus_names"));
    EXPECT_EQ(empty["energy_loss_kwh"].get<double>(), 0.0);
    EXPECT_TRUE(empty["energy_loss_kwh"].is_number_float());

    const std::string feeder = std::string(TWO_BUS).substr(0, std::string(TWO_BUS).size() - 1) +
                               R"(, "ders": [{"bus": "R", "s_kva": 30, "p_kw": 0}]})";
    const Json shortProfile = run(parse(R"({"study": "qsts", "load_profile": [1, 1, 1], "feeder": )" + feeder +
                                        R"(, "der_profiles": {"PV1": [10]}})"));
    EXPECT_EQ(shortProfile["status"], "error");
    // rfind with position 0 tests for a prefix, so the kind is fixed but the rest of the message
    // is free. The unit's profile has one value for three steps.
    EXPECT_EQ(shortProfile["message"].get<std::string>().rfind("IndexError: ", 0), 0U);

    const Json noProfile = run(parse(R"({"study": "qsts", "feeder": )" + std::string(TWO_BUS) + "}"));
    EXPECT_EQ(noProfile["message"], "KeyError: 'load_profile'");
}

TEST(StudyEntry, HostingCapacityIsBracketedByItsLimit) {
    const Json result = run(parse(R"({"study": "hosting_capacity", "bus": "R", "feeder": )" + std::string(TWO_BUS) + "}"));
    ASSERT_EQ(result["status"], "ok") << result.dump();
    const double p = result["p_max_kw"].get<double>();
    ASSERT_GT(p, 0.0);
    // The line has no current limit, so the voltage bounds the search: the capacity keeps the highest phase
    // voltage at light load within 1.05 pu, and 2 kW more (twice the search's 1 kW width) break it.
    const auto v_max_with = [&](double pv) {
        // The 1000 kVA rating is far above the powers tried, so it does not limit them. The load
        // scale of 0.3 leaves 13.5 kW at R.
        const std::string feeder = std::string(TWO_BUS).substr(0, std::string(TWO_BUS).size() - 1) +
                                   R"(, "ders": [{"bus": "R", "s_kva": 1000, "p_kw": )" + std::to_string(pv) + "}]}";
        const Json lf = run(parse(R"({"study": "loadflow3ph", "load_scale": 0.3, "feeder": )" + feeder + "}"));
        return lf["v_max"][0].get<double>();
    };
    EXPECT_LE(v_max_with(p), 1.05 + 1e-9);
    // 2 kW more raise the voltage by roughly 2000 · 0.2 / 400² = 0.0025 pu, well clear of the load
    // flow's tolerance.
    EXPECT_GT(v_max_with(p + 2.0), 1.05);
    const Json noBus = run(parse(R"({"study": "hosting_capacity", "feeder": )" + std::string(TWO_BUS) + "}"));
    EXPECT_EQ(noBus["message"], "KeyError: 'bus'");
}

// Whatever a study map holds, the entry answers with a result and never lets a failure escape.
TEST(StudyEntry, AnyValueGivesAResult) {
    const std::string_view odd[] = {"null", "true", "-1", "0", "1e300", "-1e300", "NaN", "Infinity", "\"x\"",
                                    "[]", "{}", "[[]]", "[null]", "[[1, 2, 3]]", "{\"a\": 1}"};
    struct Target {
        std::string_view base;  // a study map with one key left for the odd value
        std::string_view key;
    };
    // Each base stops before its closing brace, which the loop adds with the key: {"study": "emt"
    // with t_end and -1 becomes {"study": "emt", "t_end": -1}. The short t_end values keep a run
    // brief when the odd value is accepted.
    const std::vector<Target> targets = {
        {R"({"study": "loadflow3ph")", "feeder"},
        {R"({"study": "loadflow3ph", "feeder": {"source": "S", "buses": [{"name": "S", "kv": 0.4}]})", "load_scale"},
        {R"({"study": "qsts", "load_profile": [1])", "feeder"},
        {R"({"study": "rms", "devices": [{"type": "grid", "bus": 0}])", "n_buses"},
        {R"({"study": "rms", "n_buses": 1, "t_end": 0.01)", "devices"},
        {R"({"study": "rms", "n_buses": 1, "devices": [{"type": "grid", "bus": 0}])", "t_end"},
        {R"({"study": "rms", "n_buses": 1, "devices": [{"type": "grid", "bus": 0}])", "dt"},
        {R"({"study": "rms", "n_buses": 1, "t_end": 0.01, "devices": [{"type": "grid", "bus": 0}])", "events"},
        {R"({"study": "emt", "t_end": 0.002)", "decimate"},
        {R"({"study": "emt")", "t_end"},
        {R"({"study": "emt", "t_end": 0.002)", "inverter"},
        {R"({"study": "emt", "t_end": 0.002)", "grid_v"},
        {R"({"study": "emt", "t_end": 0.002)", "p_ref"},
        {R"({"study": "dispatch")", "demand"},
        {R"({"study": "sizing", "weights": [1])", "load"},
    };
    for (const Target& target : targets) {
        for (const std::string_view value : odd) {
            const std::string text = std::string(target.base) + ", \"" + std::string(target.key) + "\": " +
                                     std::string(value) + "}";
            SCOPED_TRACE(text);
            Json result;
            // After a throw, result is still null; indexing it gives a null status, the next check
            // fails as well, and the sweep goes on to the remaining values.
            EXPECT_NO_THROW(result = run(parse(text)));
            EXPECT_TRUE(result["status"] == "ok" || result["status"] == "error") << result.dump();
        }
    }
}

// The same study twice gives the same answer text: every solve that stops on its gap, with branching (genset
// commitments, battery modes, unit counts) and, for the sizing, the gensets-only first plan.
TEST(StudyEntry, SameMixedIntegerStudyTwiceGivesTheSameText) {
    for (const std::string_view text : {
             std::string_view(R"({"study": "dispatch", "demand": {"load": [100, 40, 160, 30, 120]},
                 "gensets": [{"name": "A", "p_rated": 120}, {"name": "B", "p_rated": 80}],
                 "storages": [{"name": "S", "e_kwh": 100, "p_ch_max": 50, "p_dis_max": 50}]})"),
             std::string_view(R"({"study": "sizing", "load": [[40, 60, 80, 60], [30, 50, 90, 50]],
                 "weights": [183, 182], "pv_pu": [[0, 0.6, 0.8, 0.1], [0, 0.3, 0.4, 0]]})"),
         }) {
        SCOPED_TRACE(text);
        const std::string first = run(read_json(text)).dump();
        // Two identical error results would also compare equal, so success is required first.
        // dump() writes no space after the colon, unlike run_json, and the searched text follows
        // that.
        ASSERT_NE(first.find(R"("status":"ok")"), std::string::npos) << first;
        EXPECT_EQ(run(read_json(text)).dump(), first);
    }
}

}  // namespace
}  // namespace tarvolt::der::api
