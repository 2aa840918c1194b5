/*
 * Builds small feeders from JSON text and checks what feeder_from_dict fills in, prefers or
 * refuses. A shared helper supplies the source and two buses, so most cases give only the lines,
 * loads or DERs they are about. Accepted records are checked on the resulting Feeder; refused ones
 * on the exception type and, where it guides the user to the faulty record, on the exact message.
 */
#include "der/api/feeder_json.hpp"

#include <gtest/gtest.h>

#include "core/errors.hpp"
#include "der/json_text.hpp"

namespace tarvolt::der::api {
namespace {

// The text in rest is spliced in just after the buses array, so it must be empty or start with a
// comma and hold whole members of the top-level object. Bus 2 declares only phases a and b.
Feeder feeder(std::string_view rest) {
    return feeder_from_dict(read_json(std::string(R"({"source": "1", "buses": [{"name": "1", "kv": 0.4},
        {"name": "2", "kv": 0.4, "phases": "ab"}])") + std::string(rest) + "}"));
}

TEST(FeederJson, LineFormsAndDefaultNames) {
    // The first line carries both a matrix and r and x of 9: the matrix wins. Its 3 km do not
    // scale it either, since z(1, 1) stays 1+2j. Its entries show the three ways to write a
    // complex number: a plain number, a pair and a text.
    const Feeder fd = feeder(R"(, "lines": [
        {"from": "1", "to": "2", "z": [[1, 0, 0], [0, [1, 2], 0], [0, 0, "0.5+1j"]], "length_km": 3, "r": 9, "x": 9},
        {"from": "1", "to": "2", "length_km": 2, "r1": 0.1, "x1": 0.2},
        {"from": "1", "to": "2", "r": 0.3, "x": 0.4, "ampacity": 100}])");
    ASSERT_EQ(fd.lines.size(), 3U);
    EXPECT_EQ(fd.lines[0].z(1, 1), std::complex<double>(1.0, 2.0));
    EXPECT_EQ(fd.lines[0].z(2, 2), std::complex<double>(0.5, 1.0));
    // Only the matrix form leaves the name empty; the other two forms fall back to the two bus
    // names joined by a dash.
    EXPECT_EQ(fd.lines[0].name, "");
    EXPECT_EQ(fd.lines[1].name, "1-2");
    EXPECT_EQ(fd.lines[2].name, "1-2");
    EXPECT_EQ(fd.lines[2].ampacity, 100.0);
    // Sequence data with r0 = 3 r1, x0 = 3 x1 and no capacitance: self impedance (z0 + 2 z1) / 3 per km on the
    // phases present (a, b), zeroed on the absent phase c.
    const std::complex<double> z1{0.1, 0.2};
    // With z0 = 3 z1 the self term is 5/3 z1 per km, so 2 km give 0.333+0.667j; the mutual term is
    // 2/3 z1 per km, giving 0.133+0.267j. The tolerance absorbs rounding in the two orders of
    // evaluation.
    EXPECT_NEAR(std::abs(fd.lines[1].z(0, 0) - 2.0 * (3.0 * z1 + 2.0 * z1) / 3.0), 0.0, 1e-12);
    EXPECT_NEAR(std::abs(fd.lines[1].z(0, 1) - 2.0 * (3.0 * z1 - z1) / 3.0), 0.0, 1e-12);
    EXPECT_EQ(fd.lines[1].phases, "abc");
    // A balanced line is uncoupled: r + jx on the diagonal only.
    EXPECT_EQ(fd.lines[2].z(1, 1), std::complex<double>(0.3, 0.4));
    EXPECT_EQ(fd.lines[2].z(0, 1), std::complex<double>(0.0, 0.0));
}

TEST(FeederJson, LoadsAndDers) {
    const Feeder fd = feeder(R"(, "loads": [{"bus": "2", "p_kw": 30, "q_kvar": 9, "s": {"a": 99}},
        {"bus": "2", "s": {"a": [10, 3], "b": 10}, "conn": "d", "zip": [0.2, 0.3, 0.5]}],
        "ders": [{"bus": "2", "kind": "bess", "s_kva": 10, "p_kw": 1}, {"bus": "2", "s_kva": 5, "p_kw": 2,
        "name": "mine"}, {"bus": "2", "s_kva": 5, "p_kw": 2}, {"bus": "2", "s_kva": 5, "p_kw": 2,
        "control": {"mode": "volt_var", "vv_curve": [[0.9, 0.4], [1.1, -0.4]]}}])");
    ASSERT_EQ(fd.loads.size(), 2U);
    EXPECT_EQ(fd.loads[0].name, "L2");
    ASSERT_EQ(fd.loads[0].s.size(), 3U);
    // Totals take precedence over the per-phase map, so the 99 is ignored: 30 kW and 9 kvar are
    // split in three, 10+3j on each phase, even though bus 2 declares two.
    for (const auto& [phase, s] : fd.loads[0].s) EXPECT_EQ(s, std::complex<double>(10.0, 3.0)) << phase;
    EXPECT_EQ(fd.loads[1].s[1].second, std::complex<double>(10.0, 0.0));
    EXPECT_EQ(fd.loads[1].conn, "d");
    EXPECT_EQ(fd.loads[1].zip_[1], 0.3);
    EXPECT_EQ(fd.loads[1].name, "");
    ASSERT_EQ(fd.ders.size(), 4U);
    // The default name numbers a DER by its place in the whole list, not within its kind: the
    // third entry is PV3 although a battery and a named unit precede it.
    EXPECT_EQ(fd.ders[0].name, "BESS1");
    EXPECT_EQ(fd.ders[2].name, "PV3");
    EXPECT_EQ(fd.ders[3].name, "PV4");
    EXPECT_EQ(fd.ders[0].control.mode, "pf");
    EXPECT_EQ(fd.ders[0].control.pf, 1.0);
    EXPECT_EQ(fd.ders[3].control.vv_curve, (Curve{{0.9, 0.4}, {1.1, -0.4}}));
    // Without a rating in the record, p_rated comes from s_kva (10), not from the p_kw of 1.
    EXPECT_EQ(fd.ders[0].p_rated, 10.0);
}

TEST(FeederJson, Refusals) {
    struct Case {
        std::string_view json;
        std::string_view message;
    };
    // The last case has r but neither a matrix nor r1, so it is read as a balanced line and x is
    // then required. Its buses are undeclared, yet the missing key is what gets reported.
    for (const Case& k : {Case{R"({"source": "1"})", "'buses'"}, Case{R"({"buses": []})", "'source'"},
                          Case{R"({"source": "1", "buses": [{"name": "1"}]})", "'kv'"},
                          Case{R"({"source": "1", "buses": [], "lines": [{"from": "1", "to": "2", "r": 1}]})", "'x'"}}) {
        SCOPED_TRACE(k.json);
        try {
            (void)feeder_from_dict(read_json(k.json));
            // Reached only when nothing was thrown. An exception of another type is not caught
            // here and fails the test through the framework.
            ADD_FAILURE() << "accepted";
        } catch (const core::KeyError& e) {
            EXPECT_EQ(std::string_view(e.what()), k.message);
        }
    }
    EXPECT_THROW((void)feeder(R"(, "ders": [{"bus": "2", "s_kva": 1, "p_kw": 1, "control": {"gain": 1}}])"),
                 core::TypeError);
    // An empty list is no complex number: there is no first element to take as the real part.
    EXPECT_THROW((void)feeder(R"(, "loads": [{"bus": "2", "s": {"a": []}}])"), core::IndexError);
    EXPECT_THROW((void)feeder(R"(, "loads": [[1]])"), core::AttributeError);
    EXPECT_THROW((void)feeder(R"(, "ders": [{"bus": "2", "s_kva": 1, "p_kw": 1, "control": []}])"),
                 core::AttributeError);
    const Feeder bare = feeder("");
    EXPECT_TRUE(bare.lines.empty() && bare.loads.empty() && bare.ders.empty());
    EXPECT_EQ(bare.buses.size(), 2U);
}

// The load flow would name only the bus ('Q'); the record that uses it is the one to mend.
TEST(FeederJson, LoadsAndDersOnAnUndeclaredBusAreNamed) {
    struct Case {
        std::string_view rest;
        std::string_view message;
    };
    // The index counts from zero within its own list, so a valid first record must not shift it.
    // Both load forms are covered, totals and per-phase map.
    for (const Case& k : {Case{R"(, "loads": [{"bus": "2", "p_kw": 1}, {"bus": "Q", "s": {"a": 1}}])",
                               "feeder.loads[1].bus : noeud Q inconnu"},
                          Case{R"(, "loads": [{"bus": "Q", "p_kw": 1}])", "feeder.loads[0].bus : noeud Q inconnu"},
                          Case{R"(, "ders": [{"bus": "1", "s_kva": 1, "p_kw": 1},
                                                 {"bus": "Q", "s_kva": 1, "p_kw": 1}])",
                               "feeder.ders[1].bus : noeud Q inconnu"}}) {
        SCOPED_TRACE(k.rest);
        try {
            (void)feeder(k.rest);
            ADD_FAILURE() << "accepted";
        } catch (const core::KeyError& e) {
            EXPECT_EQ(std::string_view(e.what()), k.message);
        }
    }
}

}  // namespace
}  // namespace tarvolt::der::api
