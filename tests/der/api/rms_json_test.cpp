#include "der/api/rms_json.hpp"

#include <cmath>

#include <gtest/gtest.h>

#include "der/api/study_entry.hpp"
#include "der/json_text.hpp"
#include "support/study_outcome.hpp"

namespace tarvolt::der::api {
namespace {

nlohmann::ordered_json study(std::string_view text) { return run(read_json(text)); }

// A stiff grid at bus 0, a line of j0.1 pu to bus 1 and a constant-impedance load of 0.5 pu there.
constexpr std::string_view STIFF = R"("n_buses": 2, "lines": [{"from": 0, "to": 1, "r": 0.0, "x": 0.1}],
    "loads": [{"bus": 1, "p": 0.5}], "t_end": 0.1)";

TEST(RmsStudy, UndisturbedGridHoldsTheDividerVoltage) {
    const auto r = study(std::string(R"({"study": "rms", "devices": [{"type": "grid", "bus": 0}], )") +
                         std::string(STIFF) + "}");
    ASSERT_EQ(r["status"], "ok") << r.dump();
    std::vector<std::string> keys;
    for (const auto& [key, value] : r.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"status", "study", "t", "V", "events", "grid", "grid_metrics"}));
    ASSERT_EQ(r["V"].size(), 2U);
    // 0.1 s in steps of 1 ms, one record in ten: 11 records.
    EXPECT_EQ(r["t"].size(), 11U);
    EXPECT_EQ(r["V"][1].size(), r["t"].size());
    // The initial power flow draws 0.5 pu at the solved voltage (the load admittance is then fixed there):
    // V = 1 - j0.1 conj(0.5 / V) gives Re V = (1 + sqrt(1 - 4 x 0.05^2)) / 2, Im V = -0.05, and the
    // undisturbed run holds that state to rounding.
    const double re = (1.0 + std::sqrt(1.0 - 4.0 * 0.05 * 0.05)) / 2.0;
    const double v1 = std::hypot(re, 0.05);
    for (const auto& v : r["V"][1]) EXPECT_NEAR(v.get<double>(), v1, 1e-9);
    EXPECT_TRUE(r["events"].empty());
    EXPECT_NEAR(r["grid_metrics"]["f_final_hz"].get<double>(), 50.0, 1e-12);
}

TEST(RmsStudy, FaultIsLoggedAndDepressesTheVoltage) {
    const auto r = study(std::string(R"({"study": "rms", "devices": [{"type": "grid", "bus": 0, "zth": [0, 0.05]}],
        "events": [{"type": "island", "t": 0.01}, {"type": "fault", "bus": 1, "t_on": 0.03, "t_off": 0.06,
        "z": [0.0, 0.05]}], )") + std::string(STIFF) + "}");
    ASSERT_EQ(r["status"], "ok") << r.dump();
    ASSERT_EQ(r["events"].size(), 2U);
    EXPECT_NEAR(r["events"][0][0].get<double>(), 0.03, 1e-9);
    double lowest = 1.0;
    for (const auto& v : r["V"][1]) lowest = std::min(lowest, v.get<double>());
    EXPECT_LT(lowest, 0.7);
}

TEST(RmsStudy, Refusals) {
    struct Case {
        std::string_view devices;
        std::string_view rest;
        std::string_view message;
    };
    for (const Case& k : {
             Case{R"([{"type": "grid", "bus": 0, "name": "t"}])", "", "ValueError: nom de dispositif réservé dans le résultat : 't'"},
             Case{R"([{"type": "grid", "bus": 0}, {"type": "grid", "bus": 1, "name": "grid_metrics"}])", "",
                  "ValueError: nom de dispositif réservé dans le résultat : 'grid_metrics'"},
             Case{R"([{"type": "island", "bus": 0}])", "", "KeyError: 'island'"},
             Case{R"([{"bus": 0}])", "", "KeyError: 'type'"},
             Case{R"([{"type": "grid", "bus": 0, "battery": {}}])", "", "TypeError: Grid : paramètre inconnu 'battery'"},
             Case{R"([{"type": "sync_gen", "bus": 0, "s_mva": 1, "zth": 0}])", "",
                  "TypeError: SyncGen : paramètre inconnu 'zth'"},
             Case{R"([{"type": "grid_following", "bus": 0}])", "",
                  "TypeError: GridFollowing : paramètre obligatoire manquant 's_mva'"},
             Case{R"([{"type": "grid_forming", "bus": 0, "s_mva": 1, "battery": {"size": 1}}])", "",
                  "TypeError: Battery : paramètre inconnu 'size'"},
             Case{R"([{"type": "grid_following", "bus": 1, "s_mva": 1}])", "",
                  "ValueError: aucun noeud de référence : déclarer un Grid ou un dispositif slack=True"},
             Case{R"([{"type": "grid", "bus": 0}])", R"(, "events": [{"type": "set", "device": "PV", "attr": "p_avail", "value": 0, "t": 1}])",
                  "KeyError: 'PV'"},
             // A set event whose value its field cannot take is refused before the run, even one that would act
             // only after the end.
             Case{R"([{"type": "grid", "bus": 0}, {"type": "grid_forming", "bus": 1, "s_mva": 1, "name": "GFM"}])",
                  R"(, "events": [{"type": "set", "device": "GFM", "attr": "mode", "value": 1, "t": 99}])",
                  "ValueError: dispositif GFM : valeur invalide pour l'attribut mode (1)"},
             Case{R"([{"type": "grid", "bus": 0}, {"type": "grid_forming", "bus": 1, "s_mva": 1, "name": "GFM"}])",
                  R"(, "events": [{"type": "set", "device": "GFM", "attr": "battery", "value": 1, "t": 99}])",
                  "ValueError: dispositif GFM : valeur invalide pour l'attribut battery (1)"},
             Case{R"([{"type": "grid", "bus": 0}])",
                  R"(, "events": [{"type": "set", "device": "grid", "attr": "v_profile", "value": 1.01, "t": 99}])",
                  "ValueError: dispositif grid : valeur invalide pour l'attribut v_profile (1.01)"},
             Case{R"([{"type": "grid", "bus": 0}])",
                  R"(, "events": [{"type": "set", "device": "grid", "attr": "pf_type", "value": "pq", "t": 99}])",
                  "ValueError: dispositif grid : valeur invalide pour l'attribut pf_type ('pq')"},
             // Two lines whose admittances cancel leave bus 1 tied to nothing: its load of 0.5 pu stays unbalanced.
             Case{R"([{"type": "grid", "bus": 0}])",
                  R"(, "lines": [{"from": 0, "to": 1, "r": 0, "x": 0.1}, {"from": 0, "to": 1, "r": 0, "x": -0.1}])",
                  "RuntimeError: répartition initiale non convergée : le solveur s'arrête sur un point qui "
                  "n'équilibre pas le réseau ; plus grand écart : puissance active de 0.5 pu au noeud 1"},
             Case{R"([{"type": "grid", "bus": 0}])", R"(, "record_every": 0)",
                  "ValueError: rms.record_every : un entier de 1 à 2147483647 est attendu (0)"},
             Case{R"([{"type": "grid", "bus": 0}])", R"(, "record_every": 1e300)",
                  "ValueError: rms.record_every : un entier de 1 à 2147483647 est attendu (1e+300)"},
         }) {
        SCOPED_TRACE(k.devices);
        const auto r = study(std::string(R"({"study": "rms", )") + std::string(STIFF) + R"(, "devices": )" +
                             std::string(k.devices) + std::string(k.rest) + "}");
        EXPECT_EQ(r.value("message", std::string()), k.message);  // a success has no message
    }
    for (const std::string_view n : {"0", "2.5", "1e300", "100001", "\"2\""}) {
        SCOPED_TRACE(n);
        const auto r = study(std::string(R"({"study": "rms", "devices": [], "n_buses": )") + std::string(n) + "}");
        EXPECT_EQ(r["message"].get<std::string>().substr(0, 12), n == "\"2\"" ? "TypeError: r" : "ValueError: ");
    }
}

TEST(RmsStudy, NumbersOutsideTheirDomainAreRefusedByPath) {
    // Each case puts its fragment after the stiff case's keys (a later key wins) and the devices: a grid at
    // bus 0, a machine, an inverter with a battery and a grid-following unit at bus 1. An empty message: the
    // value has a meaning and the study runs.
    struct Case {
        std::string_view sg;
        std::string_view gfm;
        std::string_view gfl;
        std::string_view rest;
        std::string_view message;
    };
    constexpr std::string_view NONE;
    for (const Case& k : {
             Case{NONE, NONE, NONE, R"("s_base_mva": 0)",
                  "ValueError: rms.s_base_mva : valeur 0.0 refusée : elle doit être strictement positive"},
             Case{NONE, NONE, NONE, R"("f": -50)",
                  "ValueError: rms.f : valeur -50.0 refusée : elle doit être strictement positive"},
             Case{NONE, NONE, NONE, R"("dt": 0)",
                  "ValueError: rms.dt : valeur 0.0 refusée : elle doit être strictement positive"},
             Case{NONE, NONE, NONE, R"("t_end": -1)",
                  "ValueError: rms.t_end : valeur -1.0 refusée : elle doit être positive ou nulle"},
             Case{NONE, NONE, NONE, R"("lines": [{"from": 0, "to": 1, "r": NaN, "x": 0.1}])",
                  "ValueError: rms.lines[0].r : valeur non finie (nan)"},
             Case{NONE, NONE, NONE, R"("loads": [{"bus": 1, "p": Infinity}])",
                  "ValueError: rms.loads[0].p : valeur non finie (inf)"},
             Case{R"("H": -3)", NONE, NONE, "",
                  "ValueError: rms.devices[1].H : valeur -3.0 refusée : elle doit être strictement positive"},
             // The reader takes a boolean as 0 or 1 where it wants a number, and so is it judged.
             Case{R"("H": false)", NONE, NONE, "",
                  "ValueError: rms.devices[1].H : valeur 0.0 refusée : elle doit être strictement positive"},
             Case{NONE, NONE, R"("tau_i": false)", "",
                  "ValueError: rms.devices[3].tau_i : valeur 0.0 refusée : elle doit être strictement positive"},
             Case{NONE, NONE, NONE, R"("dt": false)",
                  "ValueError: rms.dt : valeur 0.0 refusée : elle doit être strictement positive"},
             Case{R"("Tg": 0)", NONE, NONE, "",
                  "ValueError: rms.devices[1].Tg : valeur 0.0 refusée : elle doit être strictement positive"},
             Case{R"("D": -1)", NONE, NONE, "",
                  "ValueError: rms.devices[1].D : valeur -1.0 refusée : elle doit être positive ou nulle"},
             Case{NONE, R"("v_set": -1)", NONE, "",
                  "ValueError: rms.devices[2].v_set : valeur -1.0 refusée : elle doit être strictement positive"},
             Case{NONE, R"("imax": -1.2)", NONE, "",
                  "ValueError: rms.devices[2].imax : valeur -1.2 refusée : elle doit être positive ou nulle"},
             Case{NONE, R"("battery": {"soc": 2.0})", NONE, "",
                  "ValueError: rms.devices[2].battery.soc : valeur 2.0 refusée : elle doit être comprise entre 0 "
                  "et 1"},
             Case{NONE, R"("battery": {"capacity_kwh": -2})", NONE, "",
                  "ValueError: rms.devices[2].battery.capacity_kwh : valeur -2.0 refusée : elle doit être "
                  "strictement positive"},
             Case{NONE, R"("battery": {"eta_conv": 1.5})", NONE, "",
                  "ValueError: rms.devices[2].battery.eta_conv : valeur 1.5 refusée : elle doit être strictement "
                  "positive et au plus égale à 1"},
             Case{NONE, R"("battery": {"ocv": [[0.0, 3.0], [1.5, 3.4]]})", NONE, "",
                  "ValueError: rms.devices[2].battery.ocv[1][0] : valeur 1.5 refusée : elle doit être comprise "
                  "entre 0 et 1"},
             // The time constants of a control that acts: the exciter, the stabiliser and its lead-lag, the virtual
             // machine's inertia.
             Case{R"("Ka": 10, "Ta": 0)", NONE, NONE, "",
                  "ValueError: rms.devices[1].Ta : valeur 0.0 refusée : elle doit être strictement positive"},
             Case{R"("Kpss": 1, "Tw": 0)", NONE, NONE, "",
                  "ValueError: rms.devices[1].Tw : valeur 0.0 refusée : elle doit être strictement positive"},
             Case{R"("Kpss": 1, "vs_max": -0.1)", NONE, NONE, "",
                  "ValueError: rms.devices[1].vs_max : valeur -0.1 refusée : elle doit être positive ou nulle"},
             Case{R"("Kpss": 1, "T1": -0.2)", NONE, NONE, "",
                  "ValueError: rms.devices[1].T1 : valeur -0.2 refusée : elle doit être positive ou nulle"},
             Case{NONE, R"("mode": "vsm", "H": 0)", NONE, "",
                  "ValueError: rms.devices[2].H : valeur 0.0 refusée : elle doit être strictement positive"},
             // A droop of the wrong sign feeds its deviation back; the virtual machine divides by its mp.
             Case{R"("R": -0.05)", NONE, NONE, "",
                  "ValueError: rms.devices[1].R : valeur -0.05 refusée : elle doit être positive ou nulle"},
             Case{NONE, R"("mp": -0.02)", NONE, "",
                  "ValueError: rms.devices[2].mp : valeur -0.02 refusée : elle doit être positive ou nulle"},
             Case{NONE, R"("mode": "vsm", "mp": 0)", NONE, "",
                  "ValueError: rms.devices[2].mp : valeur 0.0 refusée : elle doit être strictement positive"},
             Case{NONE, R"("mode": "vsm", "mp": false)", NONE, "",
                  "ValueError: rms.devices[2].mp : valeur 0.0 refusée : elle doit être strictement positive"},
             Case{NONE, NONE, R"("R": -0.05)", "",
                  "ValueError: rms.devices[3].R : valeur -0.05 refusée : elle doit être positive ou nulle"},
             Case{NONE, R"("mode": "vsm")", NONE,
                  R"("events": [{"type": "set", "device": "GFM", "attr": "mp", "value": 0, "t": 0.05}])",
                  "ValueError: rms.events[0].value : valeur 0.0 refusée : elle doit être strictement positive"},
             Case{NONE, NONE, NONE,
                  R"("events": [{"type": "set", "device": "SG", "attr": "R", "value": -0.05, "t": 0.05}])",
                  "ValueError: rms.events[0].value : valeur -0.05 refusée : elle doit être positive ou nulle"},
             Case{NONE, NONE, NONE,
                  R"("events": [{"type": "set", "device": "SG", "attr": "vref", "value": -1, "t": 0.05}])",
                  "ValueError: rms.events[0].value : valeur -1.0 refusée : elle doit être strictement positive"},
             Case{NONE, NONE, R"("imax": -1.1)", "",
                  "ValueError: rms.devices[3].imax : valeur -1.1 refusée : elle doit être positive ou nulle"},
             Case{NONE, NONE, R"("tau_i": -0.01)", "",
                  "ValueError: rms.devices[3].tau_i : valeur -0.01 refusée : elle doit être strictement positive"},
             Case{NONE, NONE, R"("db": -0.001)", "",
                  "ValueError: rms.devices[3].db : valeur -0.001 refusée : elle doit être positive ou nulle"},
             Case{NONE, NONE, NONE,
                  R"("events": [{"type": "fault", "bus": 1, "t_on": 0.01, "t_off": 0.02, "z": [-0.01, 0.05]}])",
                  "ValueError: rms.events[0].z (partie réelle) : valeur -0.01 refusée : elle doit être positive ou "
                  "nulle"},
             Case{NONE, NONE, NONE, R"("events": [{"type": "load_step", "bus": 1, "dp": 0.1, "t": NaN}])",
                  "ValueError: rms.events[0].t : valeur non finie (nan)"},
             Case{NONE, NONE, NONE,
                  R"("events": [{"type": "island"},
                      {"type": "set", "device": "SG", "attr": "H", "value": -3, "t": 0.01}])",
                  "ValueError: rms.events[1].value : valeur -3.0 refusée : elle doit être strictement positive"},
             Case{NONE, NONE, NONE,
                  R"("events": [{"type": "set", "device": "GFL", "attr": "p_avial", "value": 0.1, "t": 0.01}])",
                  "ValueError: dispositif GFL : attribut p_avial inconnu"},
             // A control gain of the wrong sign turns its control around; a machine's or coupling reactance
             // below 0 has no reading.
             Case{R"("Ka": -10)", NONE, NONE, "",
                  "ValueError: rms.devices[1].Ka : valeur -10.0 refusée : elle doit être positive ou nulle"},
             Case{R"("xd_p": -0.25)", NONE, NONE, "",
                  "ValueError: rms.devices[1].xd_p : valeur -0.25 refusée : elle doit être positive ou nulle"},
             Case{R"("xd": -1.8)", NONE, NONE, "",
                  "ValueError: rms.devices[1].xd : valeur -1.8 refusée : elle doit être positive ou nulle"},
             Case{NONE, R"("ki_lim": -20)", NONE, "",
                  "ValueError: rms.devices[2].ki_lim : valeur -20.0 refusée : elle doit être positive ou nulle"},
             Case{NONE, R"("mq": -0.05)", NONE, "",
                  "ValueError: rms.devices[2].mq : valeur -0.05 refusée : elle doit être positive ou nulle"},
             Case{NONE, R"("xc": -0.15)", NONE, "",
                  "ValueError: rms.devices[2].xc : valeur -0.15 refusée : elle doit être positive ou nulle"},
             Case{NONE, NONE, R"("kv": -1)", "",
                  "ValueError: rms.devices[3].kv : valeur -1.0 refusée : elle doit être positive ou nulle"},
             Case{NONE, NONE, R"("k_lvrt": -2)", "",
                  "ValueError: rms.devices[3].k_lvrt : valeur -2.0 refusée : elle doit être positive ou nulle"},
             Case{NONE, NONE, NONE,
                  R"("events": [{"type": "set", "device": "GFM", "attr": "ki_lim", "value": -1, "t": 0.05}])",
                  "ValueError: rms.events[0].value : valeur -1.0 refusée : elle doit être positive ou nulle"},
             Case{NONE, NONE, NONE,
                  R"("events": [{"type": "set", "device": "SG", "attr": "Ka", "value": -1, "t": 0.05}])",
                  "ValueError: rms.events[0].value : valeur -1.0 refusée : elle doit être positive ou nulle"},
             Case{NONE, NONE, NONE,
                  R"("events": [{"type": "set", "device": "GFL", "attr": "kp", "value": -0.4, "t": 0.05}])",
                  "ValueError: rms.events[0].value : valeur -0.4 refusée : elle doit être positive ou nulle"},
             // Kept: a stabiliser's gain of either sign, gains of 0 (the control off), an ideal machine source.
             Case{R"("Kpss": -1, "Ka": 10)", R"("ki_lim": 0, "mq": 0)", R"("kv": 0, "k_lvrt": 0)", "", ""},
             Case{R"("xd_p": 0, "ra": 0, "Ka": 0)", NONE, NONE, "", ""},
             // A band whose lower end lies above its upper one holds no value: both ends are named, an end left
             // out at its default.
             Case{NONE, R"("pmin": 0.5, "pmax": 0.2)", NONE, "",
                  "ValueError: rms.devices[2].pmin : valeur 0.5 refusée : elle doit être au plus égale à "
                  "rms.devices[2].pmax (0.2)"},
             Case{NONE, NONE, R"("pmin": 1.5)", "",
                  "ValueError: rms.devices[3].pmin : valeur 1.5 refusée : elle doit être au plus égale à "
                  "rms.devices[3].pmax (1.0)"},
             Case{R"("efd_min": 4)", NONE, NONE, "",
                  "ValueError: rms.devices[1].efd_min : valeur 4.0 refusée : elle doit être au plus égale à "
                  "rms.devices[1].efd_max (3.0)"},
             Case{NONE, R"("battery": {"soc_min": 0.9, "soc_max": 0.5})", NONE, "",
                  "ValueError: rms.devices[2].battery.soc_min : valeur 0.9 refusée : elle doit être au plus égale "
                  "à rms.devices[2].battery.soc_max (0.5)"},
             // The end written is the one refused, the other standing at its default.
             Case{NONE, R"("battery": {"soc_max": 0})", NONE, "",
                  "ValueError: rms.devices[2].battery.soc_max : valeur 0.0 refusée : elle doit être au moins "
                  "égale à rms.devices[2].battery.soc_min (0.1)"},
             Case{NONE, R"("battery": {"v_cell_min": 3.7})", NONE, "",
                  "ValueError: rms.devices[2].battery.v_cell_min : valeur 3.7 refusée : elle doit être au plus "
                  "égale à rms.devices[2].battery.v_cell_max (3.65)"},
             // A band of one value: a fixed power, a fixed field voltage, a battery held at one state of charge.
             Case{R"("efd_min": 2, "efd_max": 2)", R"("pmin": 0.2, "pmax": 0.2, "battery": {"soc_min": 0.5,
                  "soc_max": 0.5})", NONE, "", ""},
             // A set event that switches a control on has the settings it left unread read, divided by.
             Case{R"("Ta": 0)", NONE, NONE,
                  R"("events": [{"type": "set", "device": "SG", "attr": "Ka", "value": 10, "t": 0.05}])",
                  "ValueError: dispositif SG : attribut Ta, lu dès que Ka = 10 : valeur 0.0 refusée : elle doit être "
                  "strictement positive"},
             Case{NONE, R"("H": 0)", NONE,
                  R"("events": [{"type": "set", "device": "GFM", "attr": "mode", "value": "vsm", "t": 0.05}])",
                  "ValueError: dispositif GFM : attribut H, lu dès que mode = 'vsm' : valeur 0.0 refusée : elle doit "
                  "être strictement positive"},
             Case{NONE, NONE, NONE,
                  R"("events": [{"type": "set", "device": "GFM", "attr": "mode", "value": "vsm", "t": 0.01},
                      {"type": "set", "device": "GFM", "attr": "mp", "value": 0, "t": 0.02}])",
                  "ValueError: dispositif GFM : attribut mp : valeur 0.0 refusée : elle doit être strictement "
                  "positive"},
             // Kept: no current limit, a load that generates, a negative series resistance in a line, a
             // capacitive fault, the classical machine without lead-lag, an inverter that may absorb twice its
             // rating.
             Case{NONE, NONE, R"("imax": Infinity)", "", ""},
             Case{NONE, R"("imax": Infinity, "pmin": -2)", NONE, "", ""},
             // An upper limit of +inf and a lower one of −inf are no limit; the other infinity means nothing.
             Case{R"("pmax": Infinity, "Ka": 10, "efd_max": Infinity)",
                  R"("pmax": Infinity, "pmin": -Infinity)", R"("pmax": Infinity, "pmin": -Infinity)", "", ""},
             Case{NONE, R"("pmax": -Infinity)", NONE, "",
                  "ValueError: rms.devices[2].pmax : valeur non finie (-inf)"},
             Case{NONE, NONE, R"("pmin": Infinity)", "", "ValueError: rms.devices[3].pmin : valeur non finie (inf)"},
             Case{R"("efd_min": -Infinity)", NONE, NONE, "",
                  "ValueError: rms.devices[1].efd_min : valeur non finie (-inf)"},
             Case{R"("efd_max": NaN)", NONE, NONE, "", "ValueError: rms.devices[1].efd_max : valeur non finie (nan)"},
             Case{R"("pmax": -Infinity)", NONE, NONE, "",
                  "ValueError: rms.devices[1].pmax : valeur non finie (-inf)"},
             Case{NONE, NONE, NONE,
                  R"("events": [{"type": "set", "device": "GFM", "attr": "pmin0", "value": Infinity, "t": 0.05}])",
                  "ValueError: rms.events[0].value : valeur non finie (inf)"},
             // What a control that is off never reads: the exciter's and the stabiliser's settings, a lead time
             // without lag, the governor's time constant, the inertia of a droop-mode unit.
             Case{R"("Ta": 0, "Tw": 0, "T1": -0.2, "vs_max": -0.1)", R"("H": 0)", NONE, "", ""},
             Case{R"("Kpss": 1, "T2": 0, "T1": -0.2, "R": null, "Tg": 0)", NONE, NONE, "", ""},
             // No governor, no droop response; a droop mode of mp 0 holds the frequency.
             Case{R"("R": 0)", R"("mp": 0)", R"("R": null)", "", ""},
             Case{R"("R": null)", NONE, NONE,
                  R"("events": [{"type": "set", "device": "GFM", "attr": "mp", "value": 0, "t": 0.05}])", ""},
             // A cell count of 0 or less asks for the one derived from the pack's nominal voltage; a lowest cell
             // voltage of 0 is no lower limit; a stabiliser's output limit of +inf none.
             Case{NONE, R"("battery": {"n_series": -1, "v_cell_min": 0})", NONE, "", ""},
             // A C-rate or a top cell voltage of +inf is no limit; the other infinity, or a top cell voltage of 0,
             // means nothing.
             Case{NONE, R"("battery": {"i_max_c": Infinity, "v_cell_max": Infinity})", NONE, "", ""},
             Case{NONE, R"("battery": {"i_max_c": -Infinity})", NONE, "",
                  "ValueError: rms.devices[2].battery.i_max_c : valeur non finie (-inf)"},
             Case{NONE, R"("battery": {"v_cell_max": -Infinity})", NONE, "",
                  "ValueError: rms.devices[2].battery.v_cell_max : valeur non finie (-inf)"},
             Case{NONE, R"("battery": {"v_cell_max": 0})", NONE, "",
                  "ValueError: rms.devices[2].battery.v_cell_max : valeur 0.0 refusée : elle doit être strictement "
                  "positive"},
             Case{R"("Kpss": 1, "vs_max": Infinity)", NONE, NONE, "", ""},
             Case{R"("Kpss": 1, "vs_max": -Infinity)", NONE, NONE, "",
                  "ValueError: rms.devices[1].vs_max : valeur non finie (-inf)"},
             Case{NONE, NONE, NONE, R"("loads": [{"bus": 1, "p": 0.5}, {"bus": 0, "p": -0.1}])", ""},
             Case{NONE, NONE, NONE, R"("lines": [{"from": 0, "to": 1, "r": -0.001, "x": 0.1}])", ""},
             Case{R"("Td0p": 0, "T2": 0)", NONE, NONE,
                  R"("events": [{"type": "fault", "bus": 1, "t_on": 0.01, "t_off": 0.02, "z": [0.0, -0.05]}])", ""},
         }) {
        SCOPED_TRACE(k.message.empty() ? std::string(k.sg) + std::string(k.gfm) + std::string(k.gfl) +
                                             std::string(k.rest)
                                       : std::string(k.message));
        const auto with = [](std::string_view settings) {
            return settings.empty() ? std::string() : ", " + std::string(settings);
        };
        std::string text = std::string(R"({"study": "rms", )") + std::string(STIFF) +
                           R"(, "devices": [{"type": "grid", "bus": 0}, {"type": "sync_gen", "bus": 1, "s_mva": 0.1,
                           "p_set": 0.5, "name": "SG")" +
                           with(k.sg) + R"(}, {"type": "grid_forming", "bus": 1, "s_mva": 0.1, "p_set": 0.2,
                           "name": "GFM", "battery": {})" +
                           with(k.gfm) + R"(}, {"type": "grid_following", "bus": 1, "s_mva": 0.1, "name": "GFL")" +
                           with(k.gfl) + "}]" + with(k.rest) + "}";
        // A fragment that sets the battery replaces the empty one: the later key wins.
        testing::expectStudyOutcome(study(text), k.message);
    }
}

TEST(RmsStudy, GridFormingIntegratorKeepsWhatItWoundWhileThePowerGrazedItsLimit) {
    // A 250 kVA grid-forming unit behind j0.1 pu from a stiff grid, its default battery giving it a window of
    // ±50 kW = ±0.2 pu, a slow power-limit integrator (ki_lim 2) and a bolted fault at its bus from 0.1 to 0.2 s.
    // The rebound above the window winds the integrator below zero, and p_set is set so that the filtered power's
    // next crest, at 0.523 s, rises above 0.2 pu only between the two ends of one 1 ms step: the integrator winds
    // on there, it does not cross zero (which it does at about 0.78 s).
    // Reference: the same equations by RK4 at 1 µs with nothing held, which differ from RK4 at 10 µs by less than
    // 1e-9 up to 0.7 s and by 2e-6 at 0.8 s, where the step of 10 µs chatters around the zero it has reached;
    // the unit's P in device pu.
    const auto r = study(R"({"study": "rms", "n_buses": 2, "lines": [{"from": 0, "to": 1, "r": 0.0, "x": 0.1}],
        "devices": [{"type": "grid", "bus": 0}, {"type": "grid_forming", "bus": 1, "s_mva": 0.25,
        "p_set": 0.1862467, "ki_lim": 2, "name": "GFM1", "battery": {}}],
        "events": [{"type": "fault", "bus": 1, "t_on": 0.1, "t_off": 0.2}], "t_end": 1.0, "record_every": 50})");
    ASSERT_EQ(r["status"], "ok") << r.dump().substr(0, 300);
    struct Case { std::size_t record; double p; };
    for (const Case& c : {Case{11, 0.1824278160}, Case{12, 0.1687970216}, Case{14, 0.1893183938},
                          Case{20, 0.1866526103}}) {
        SCOPED_TRACE(r["t"][c.record].get<double>());
        // RK4 at 1 ms against 1 µs: 1e-7 at these instants, the step's own error, and the hold at zero acting at
        // the end of the step that crossed it rather than within it.
        EXPECT_NEAR(r["GFM1"]["P"][c.record].get<double>(), c.p, 1e-6);
    }
}

TEST(RmsStudy, LimitedFlagReadsOneWhileTheNetworkSolutionHoldsTheCurrentAtItsLimit) {
    struct Case { std::string_view label; std::string_view unit; std::string_view events; double imax; };
    for (const Case& c : {
             // Its set-point asks for about 1 pu of current: the unit stays at its limit of 0.9 pu throughout.
             Case{"held at the limit", R"("p_set": 1.0, "imax": 0.9)", "", 0.9},
             // A bolted fault at its bus: limited while the fault holds the bus down and just after.
             Case{"a fault at its bus", R"("p_set": 0.5)",
                  R"(, "events": [{"type": "fault", "bus": 1, "t_on": 0.1, "t_off": 0.2}])", 1.2},
         }) {
        SCOPED_TRACE(c.label);
        const auto r = study(std::string(R"({"study": "rms", "n_buses": 2,
            "lines": [{"from": 0, "to": 1, "r": 0.0, "x": 0.1}], "devices": [{"type": "grid", "bus": 0},
            {"type": "grid_forming", "bus": 1, "s_mva": 1, "name": "GFM", )") + std::string(c.unit) + "}]" +
                             std::string(c.events) + R"(, "t_end": 0.4, "record_every": 20})");
        ASSERT_EQ(r["status"], "ok") << r.dump().substr(0, 300);
        const auto& current = r["GFM"]["I"];
        const auto& limited = r["GFM"]["limited"];
        ASSERT_EQ(limited.size(), current.size());
        std::size_t held = 0;
        for (std::size_t k = 0; k < current.size(); ++k) {
            SCOPED_TRACE(r["t"][k].get<double>());
            // A limited unit injects imax·sr at the angle of the current its EMF would drive: |I|/sr = imax, to
            // rounding; an unlimited one stays below.
            const bool at_limit = std::abs(current[k].get<double>() - c.imax) < 1e-12;
            EXPECT_EQ(limited[k].get<double>(), at_limit ? 1.0 : 0.0);
            held += at_limit ? 1 : 0;
        }
        if (c.events.empty()) {
            EXPECT_EQ(held, current.size());
        } else {
            EXPECT_GT(held, 0U);
            EXPECT_LT(held, current.size());
        }
    }
}

TEST(RmsStudy, AUnitThatAnotherUnitsLimitBringsBackWithinItsOwnIsNotHeldAtIt) {
    // A exports from bus 1, B imports at bus 2 beyond it; both ask for more than their limits at first. B's limit
    // cuts its import, which raises A's voltage until A's EMF drives less than A's own limit of 1.05 pu. While it
    // does, A's limit plays no part: the run answers as the one where A's limit is 5 pu, far out of reach.
    const auto two_units = [](std::string_view imax_a) {
        return study(std::string(R"({"study": "rms", "n_buses": 3, "lines": [{"from": 0, "to": 1, "r": 0.0,
            "x": 0.3}, {"from": 1, "to": 2, "r": 0.01, "x": 0.05}], "devices": [{"type": "grid", "bus": 0},
            {"type": "grid_forming", "bus": 1, "s_mva": 1, "name": "A", "p_set": 1.2, "imax": )") +
                     std::string(imax_a) + R"(}, {"type": "grid_forming", "bus": 2, "s_mva": 1, "name": "B",
            "p_set": -1.3, "imax": 0.9}], "t_end": 0.3, "record_every": 50})");
    };
    const auto r = two_units("1.05");
    const auto far = two_units("5");
    ASSERT_EQ(r["status"], "ok") << r.dump().substr(0, 300);
    ASSERT_EQ(far["status"], "ok") << far.dump().substr(0, 300);
    // At t = 0: 0.9288 pu, not the 1.05 pu of a unit held at its limit.
    EXPECT_NEAR(r["A"]["I"][0].get<double>(), 0.928801, 1e-6);
    std::size_t free = 0;
    for (std::size_t k = 0; k < r["t"].size(); ++k) {
        SCOPED_TRACE(r["t"][k].get<double>());
        if (far["A"]["I"][k].get<double>() >= 1.05) break;
        ++free;
        for (const char* unit : {"A", "B"}) {
            for (const char* key : {"P", "Q", "I", "limited"}) {
                SCOPED_TRACE(std::string(unit) + "." + key);
                EXPECT_EQ(r[unit][key][k], far[unit][key][k]);
            }
        }
    }
    EXPECT_GT(free, 0U);
    // Throughout, each unit reads limited exactly where it injects its limit (to rounding).
    for (const auto& [unit, imax] : {std::pair{"A", 1.05}, std::pair{"B", 0.9}}) {
        for (std::size_t k = 0; k < r["t"].size(); ++k) {
            SCOPED_TRACE(std::string(unit) + " at " + r["t"][k].dump());
            const bool at_limit = std::abs(r[unit]["I"][k].get<double>() - imax) < 1e-12;
            EXPECT_EQ(r[unit]["limited"][k].get<double>(), at_limit ? 1.0 : 0.0);
        }
    }
}

TEST(RmsStudy, ADivergenceBesideBatteriesIsNamedAsTheDivergence) {
    // A machine and two inverters on one bus, with or without batteries; a reactance or a loop frequency of 1e300
    // is a value, and the run diverges in its first step. The batteries change nothing in what the answer says.
    for (const std::string_view setting : {R"("xd": 1e300)", R"("wn_pll": 1e300)"}) {
        for (const std::string_view battery : {"", R"(, "battery": {})"}) {
            SCOPED_TRACE(std::string(setting) + std::string(battery));
            const bool on_machine = setting.starts_with(R"("xd")");
            const auto r = study(std::string(R"({"study": "rms", "n_buses": 2, "lines": [{"from": 0, "to": 1,
                "r": 0.0, "x": 0.1}], "loads": [{"bus": 1, "p": 0.5}], "t_end": 0.3, "record_every": 20,
                "devices": [{"type": "grid", "bus": 0, "zth": [0, 0.05]}, {"type": "sync_gen", "bus": 1,
                "s_mva": 0.1, "p_set": 0.5, "name": "SG", "Ka": 50, "Td0p": 5, "Kpss": 1, "R": 0.05)") +
                                 (on_machine ? ", " + std::string(setting) : "") +
                                 R"(}, {"type": "grid_forming", "bus": 1, "s_mva": 0.1, "p_set": 0.2, "name": "GFM")" +
                                 std::string(battery) + R"(}, {"type": "grid_following", "bus": 1, "s_mva": 0.1,
                "name": "GFL", "R": 0.05)" + (on_machine ? "" : ", " + std::string(setting)) +
                                 std::string(battery) + "}]}");
            EXPECT_EQ(r.value("message", std::string()), "RuntimeError: divergence numérique à t = 0.0010 s");
        }
    }
}

TEST(RmsStudy, InfiniteLimitsAnswerAsLimitsNeverReached) {
    // A machine with its governor and exciter, a grid-forming unit without battery and a grid-following one, all
    // at bus 1, through a fault: limits of ±inf give the very answer of limits of ±1000 pu, which nothing reaches
    // (efd_min stays at −1000 pu: of the lower limits, only a power limit takes −inf).
    const auto with_limits = [](std::string_view hi, std::string_view lo) {
        return study(std::string(R"({"study": "rms", )") + std::string(STIFF) + R"(, "t_end": 0.5,
            "devices": [{"type": "grid", "bus": 0, "zth": [0, 0.05]},
            {"type": "sync_gen", "bus": 1, "s_mva": 0.1, "p_set": 0.5, "Ka": 50, "Td0p": 5, "name": "SG", "pmax": )" +
                     std::string(hi) + R"(, "efd_max": )" + std::string(hi) +
                     R"(, "efd_min": -1000}, {"type": "grid_forming", "bus": 1, "s_mva": 0.1, "p_set": 0.2,
            "name": "GFM", "pmax": )" +
                     std::string(hi) + R"(, "pmin": )" + std::string(lo) +
                     R"(}, {"type": "grid_following", "bus": 1, "s_mva": 0.1, "name": "GFL", "pmax": )" +
                     std::string(hi) + R"(, "pmin": )" + std::string(lo) + R"(}],
            "events": [{"type": "fault", "bus": 1, "t_on": 0.1, "t_off": 0.2, "z": [0, 0.02]}]})");
    };
    const auto unbounded = with_limits("Infinity", "-Infinity");
    ASSERT_EQ(unbounded["status"], "ok") << unbounded.dump().substr(0, 300);
    EXPECT_EQ(unbounded, with_limits("1000", "-1000"));
}

TEST(RmsStudy, InfiniteBatteryLimitsAnswerAsLimitsNeverReached) {
    // A 250 kVA grid-forming unit behind j0.1 pu from a stiff grid, its battery rated 1000 kW, through a fault at
    // its bus: a C-rate and a top cell voltage of +inf give the very answer of 1e6 C and 1e6 V, where the pack's
    // current would reach 1.3e8 A and its charge limit is the rating either way.
    const auto with_limits = [](std::string_view limit) {
        return study(std::string(R"({"study": "rms", "n_buses": 2, "lines": [{"from": 0, "to": 1, "r": 0.0,
            "x": 0.1}], "devices": [{"type": "grid", "bus": 0}, {"type": "grid_forming", "bus": 1, "s_mva": 0.25,
            "p_set": 0.5, "name": "GFM", "battery": {"p_max_kw": 1000, "i_max_c": )") +
                     std::string(limit) + R"(, "v_cell_max": )" + std::string(limit) + R"(}}],
            "events": [{"type": "fault", "bus": 1, "t_on": 0.1, "t_off": 0.2, "z": [0, 0.02]}], "t_end": 0.5})");
    };
    const auto unbounded = with_limits("Infinity");
    ASSERT_EQ(unbounded["status"], "ok") << unbounded.dump().substr(0, 300);
    EXPECT_EQ(unbounded, with_limits("1e6"));
}

TEST(RmsStudy, AGridFormingLimitLiftedToInfinityReleasesTheIntegrator) {
    // Held below its set-point of 0.5 pu by pmax 0.3, the unit's integrator is wound; lifting the limit to +inf
    // at 1 s leaves nothing to hold it, and the droop unit returns to the power at which a stiff grid's
    // frequency, 1 + mp·(pref − pf), is nominal: pf = pref = 0.5 pu.
    const auto r = study(R"({"study": "rms", "n_buses": 2, "lines": [{"from": 0, "to": 1, "r": 0.0, "x": 0.1}],
        "devices": [{"type": "grid", "bus": 0}, {"type": "grid_forming", "bus": 1, "s_mva": 1, "p_set": 0.5,
        "pmax": 0.3, "name": "GFM"}], "events": [{"type": "set", "device": "GFM", "attr": "pmax0",
        "value": Infinity, "t": 1.0}], "t_end": 3.0, "record_every": 100})");
    ASSERT_EQ(r["status"], "ok") << r.dump().substr(0, 300);
    const auto& p = r["GFM"]["P"];
    // The swing the release starts has died out below 1e-6 pu two seconds later.
    EXPECT_NEAR(p.back().get<double>(), 0.5, 1e-6);
    EXPECT_NEAR(r["GFM"]["f"].back().get<double>(), 1.0, 1e-8);
}

TEST(RmsStudy, SetOfAFieldReadOnlyAtTheStartIsLoggedAsWithoutEffect) {
    const auto r = study(std::string(R"({"study": "rms", "devices": [{"type": "grid", "bus": 0},
        {"type": "sync_gen", "bus": 1, "s_mva": 0.1, "p_set": 0.5}], "events": [
        {"type": "set", "device": "sync_gen", "attr": "p_set", "value": 0.8, "t": 0.05},
        {"type": "set", "device": "sync_gen", "attr": "pref", "value": 0.8, "t": 0.05}], )") +
                         std::string(STIFF) + "}");
    ASSERT_EQ(r["status"], "ok") << r.dump().substr(0, 300);
    ASSERT_EQ(r["events"].size(), 2U);
    EXPECT_EQ(r["events"][0][1], "sync_gen.p_set = 0.8 (sans effet : p_set n'est lu qu'à l'initialisation)");
    EXPECT_EQ(r["events"][1][1], "sync_gen.pref = 0.8");
}

TEST(RmsStudy, TwoDevicesOfOneNameAreRefused) {
    struct Case {
        std::string_view devices;
        std::string_view message;
    };
    for (const Case& k : {
             // Two units left at their default name, the type.
             Case{R"([{"type": "grid", "bus": 0}, {"type": "grid_following", "bus": 1, "s_mva": 0.5, "p_set": 0.4},
                      {"type": "grid_following", "bus": 1, "s_mva": 0.5, "p_set": 0.4}])",
                  "ValueError: rms.devices[2] : le nom 'grid_following' est déjà celui de rms.devices[1]"},
             // A unit named like the grid would take the grid's place and leave no reference.
             Case{R"([{"type": "grid", "bus": 0, "name": "G"}, {"type": "grid_forming", "bus": 1, "s_mva": 0.5, "name": "G"}])",
                  "ValueError: rms.devices[1] : le nom 'G' est déjà celui de rms.devices[0]"},
             // A name given to one device and left by default on another of that type.
             Case{R"([{"type": "grid", "bus": 0, "name": "grid"}, {"type": "grid", "bus": 1}])",
                  "ValueError: rms.devices[1] : le nom 'grid' est déjà celui de rms.devices[0]"},
         }) {
        SCOPED_TRACE(k.devices);
        const auto r = study(std::string(R"({"study": "rms", )") + std::string(STIFF) + R"(, "devices": )" +
                             std::string(k.devices) + "}");
        EXPECT_EQ(r.value("message", std::string()), k.message);  // a success has no message
    }
    // Named apart, both units take part: 0.2 pu each (0.4 pu of 0.5 MVA), and over the lossless line the grid
    // supplies the rest of the 0.5 pu load, 0.1 pu (its P is recorded on its own 100 MVA).
    const auto r = study(std::string(R"({"study": "rms", "devices": [{"type": "grid", "bus": 0},
        {"type": "grid_following", "bus": 1, "s_mva": 0.5, "p_set": 0.4, "name": "A"},
        {"type": "grid_following", "bus": 1, "s_mva": 0.5, "p_set": 0.4, "name": "B"}], )") + std::string(STIFF) +
                         "}");
    ASSERT_EQ(r["status"], "ok") << r.dump();
    EXPECT_NEAR(r["A"]["P"][0].get<double>() * 0.5 + r["B"]["P"][0].get<double>() * 0.5, 0.4, 1e-9);
    EXPECT_NEAR(r["grid"]["P"][0].get<double>() * 100.0, 0.1, 1e-8);  // initial load-flow precision
}

}  // namespace
}  // namespace tarvolt::der::api
