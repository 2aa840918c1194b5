#include "protection/settings_check.hpp"

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "core/errors.hpp"
#include "protection/device.hpp"
#include "protection/evaluation.hpp"
#include "protection/insulation.hpp"
#include "protection_fixtures.hpp"
#include "support/expect_error.hpp"

namespace tarvolt::protection {
namespace {

using core::Value;
using testing::Setting;

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

// What the check says of one switch named S, "" when its settings pass.
std::string deviceVerdict(const std::vector<Setting>& settings) {
    network::Network net;
    network::Dipole& d = testing::addSwitch(net, 2, "S", {});
    for (const auto& [key, value] : settings) d.extra().set(key, value);
    try {
        check_device_settings(Device(d));
    } catch (const core::ValueError& e) {
        return e.what();
    }
    return "";
}

std::string refused(std::string_view key, std::string_view phrase) {
    return fmt::format("protection S : réglage {} : {}", key, phrase);
}

constexpr std::string_view NOT_FINITE_NAN = "valeur non finie (nan)";
constexpr std::string_view NOT_FINITE_INF = "valeur non finie (inf)";

TEST(ProtectionSettings, EachDeviceSettingInItsDomain) {
    struct Case {
        std::string label;
        std::vector<Setting> settings;
        std::string verdict;  // "" when kept
    };
    const Value oc("oc");
    const Value line(Value::List{Value(1.0), Value(3.0)});
    const std::vector<Case> cases{
        // Overcurrent: a negative time multiplier or definite time gives negative times; a pickup of 0 or
        // less switches the stage off, and the off stage's times are not read.
        {"ocTms negative", {{"protType", oc}, {"ocIs", Value(100.0)}, {"ocTms", Value(-0.2)}},
         refused("ocTms", "valeur -0.2 refusée : elle doit être positive ou nulle")},
        {"ocT2 negative", {{"protType", oc}, {"ocIs", Value(100.0)}, {"ocI2", Value(150.0)}, {"ocT2", Value(-1.05)}},
         refused("ocT2", "valeur -1.05 refusée : elle doit être positive ou nulle")},
        {"ocIs NaN", {{"protType", oc}, {"ocIs", Value(NaN)}}, refused("ocIs", NOT_FINITE_NAN)},
        // +inf is no limit on a pickup (never reached) or a time (never run out): the stage never operates.
        {"efI2 infinite kept", {{"protType", oc}, {"efIs", Value(10.0)}, {"efI2", Value("inf")}}, ""},
        {"pickups and times infinite kept",
         {{"protType", oc}, {"ocIs", Value("inf")}, {"ocTms", Value("inf")}, {"ocI2", Value(150.0)},
          {"ocT2", Value("inf")}, {"efIs", Value(10.0)}, {"efTms", Value("inf")}, {"brkTime", Value("inf")}},
         ""},
        {"ocIs -inf is off", {{"protType", oc}, {"ocIs", Value("-inf")}}, ""},
        {"ocT2 -inf", {{"protType", oc}, {"ocIs", Value(100.0)}, {"ocI2", Value(150.0)}, {"ocT2", Value("-inf")}},
         refused("ocT2", "valeur non finie (-inf)")},
        {"brkTime NaN", {{"protType", oc}, {"brkTime", Value(NaN)}}, refused("brkTime", NOT_FINITE_NAN)},
        {"efTms negative", {{"protType", oc}, {"efIs", Value(10.0)}, {"efTms", Value(-1.0)}},
         refused("efTms", "valeur -1.0 refusée : elle doit être positive ou nulle")},
        {"stages off", {{"protType", oc}, {"ocIs", Value(-1.0)}, {"ocTms", Value(-5.0)}, {"efIs", Value(0.0)},
                        {"efT2", Value(-5.0)}},
         ""},
        {"DT of 0 s", {{"protType", oc}, {"ocIs", Value(1.0)}, {"ocCurve", Value("DT")}, {"ocTms", Value(0.0)}}, ""},
        {"definite stage off", {{"protType", oc}, {"ocIs", Value(1.0)}, {"ocI2", Value(0.0)}, {"ocT2", Value(-1.0)}},
         ""},
        // A word or a list in a number setting was read as its default without a word; an empty one is left
        // unwritten, and the settings that are words keep any text.
        {"ocIs word", {{"protType", oc}, {"ocIs", Value("abc")}}, refused("ocIs", "nombre attendu, reçu 'abc'")},
        {"ocTms decimal comma", {{"protType", oc}, {"ocIs", Value(100.0)}, {"ocTms", Value("0,5")}},
         refused("ocTms", "nombre attendu, reçu '0,5'")},
        {"lsiIn list", {{"protType", Value("lsi")}, {"lsiIn", Value(Value::List{Value(100.0)})}},
         refused("lsiIn", "nombre attendu, reçu [100.0]")},
        {"ctBurden complex", {{"protType", oc}, {"ctPrim", Value(400.0)}, {"ctBurden", Value(Complex(10.0, 1.0))}},
         refused("ctBurden", "nombre attendu, reçu (10+1j)")},
        {"dT2 word", {{"protType", Value("distance")}, {"dZ1", line}, {"dT2", Value("0.3 s")}},
         refused("dT2", "nombre attendu, reçu '0.3 s'")},
        {"diffK1 word", {{"protType", Value("tdiff")}, {"diffK1", Value("25%")}},
         refused("diffK1", "nombre attendu, reçu '25%'")},
        {"brkTime word", {{"swKind", Value("breaker")}, {"protType", Value("dir0")}, {"brkTime", Value("rapide")}},
         refused("brkTime", "nombre attendu, reçu 'rapide'")},
        {"empty numbers and words kept",
         {{"protType", oc}, {"ocIs", Value(100.0)}, {"ocTms", Value("")}, {"ocCurve", Value("très inverse")},
          {"ctPrim", Value(400.0)}, {"ctClass", Value("classe 5P20")}, {"diffTrafo", Value("T 1")}},
         ""},
        {"brkTime negative", {{"protType", oc}, {"brkTime", Value(-0.05)}},
         refused("brkTime", "valeur -0.05 refusée : elle doit être positive ou nulle")},
        // Trip unit: a rated current and a long-time setting have no "off"; 0 or less of the short-time and
        // instantaneous pickups switches them off.
        {"lsiIn zero", {{"protType", Value("lsi")}, {"lsiIn", Value(0.0)}},
         refused("lsiIn", "valeur 0.0 refusée : elle doit être strictement positive")},
        {"lsiIr negative", {{"protType", Value("lsi")}, {"lsiIr", Value(-1.0)}},
         refused("lsiIr", "valeur -1.0 refusée : elle doit être strictement positive")},
        {"lsiTr negative", {{"protType", Value("lsi")}, {"lsiTr", Value(-10.0)}},
         refused("lsiTr", "valeur -10.0 refusée : elle doit être positive ou nulle")},
        {"lsiTsd NaN", {{"protType", Value("lsi")}, {"lsiTsd", Value(NaN)}}, refused("lsiTsd", NOT_FINITE_NAN)},
        {"lsiIi infinite kept", {{"protType", Value("lsi")}, {"lsiIi", Value("inf")}}, ""},
        {"trip unit stages and times infinite kept",
         {{"protType", Value("lsi")}, {"lsiTr", Value("inf")}, {"lsiIsd", Value("inf")}, {"lsiTsd", Value("inf")}},
         ""},
        {"lsiIn infinite", {{"protType", Value("lsi")}, {"lsiIn", Value("inf")}}, refused("lsiIn", NOT_FINITE_INF)},
        {"lsiIr infinite", {{"protType", Value("lsi")}, {"lsiIr", Value("inf")}}, refused("lsiIr", NOT_FINITE_INF)},
        {"short time off", {{"protType", Value("lsi")}, {"lsiIsd", Value(0.0)}, {"lsiTsd", Value(-1.0)},
                            {"lsiIi", Value(-1.0)}},
         ""},
        // Fuse: a rating, and no breaker nor current transformer.
        {"fuseIn zero", {{"swKind", Value("fuse")}, {"fuseIn", Value(0.0)}},
         refused("fuseIn", "valeur 0.0 refusée : elle doit être strictement positive")},
        {"fuseIn infinite", {{"swKind", Value("fuse")}, {"fuseIn", Value("inf")}}, refused("fuseIn", NOT_FINITE_INF)},
        {"fuse ignores relay settings", {{"swKind", Value("fuse")}, {"brkTime", Value(-1.0)}, {"ctPrim", Value(NaN)}},
         ""},
        // Current transformer: ctPrim of 0 or less models none; then its data is not read.
        {"ctClass 5P-20", {{"protType", oc}, {"ctPrim", Value(400.0)}, {"ctClass", Value("5P-20")}},
         refused("ctClass", "valeur -20.0 refusée : elle doit être strictement positive")},
        {"ctClass 5P0", {{"protType", oc}, {"ctPrim", Value(400.0)}, {"ctClass", Value("5P0")}},
         refused("ctClass", "valeur 0.0 refusée : elle doit être strictement positive")},
        {"ctPrim infinite", {{"protType", oc}, {"ctPrim", Value("inf")}}, refused("ctPrim", NOT_FINITE_INF)},
        {"ctSec negative", {{"protType", oc}, {"ctPrim", Value(400.0)}, {"ctSec", Value(-1.0)}},
         refused("ctSec", "valeur -1.0 refusée : elle doit être positive ou nulle")},
        {"ctBurden negative", {{"protType", oc}, {"ctPrim", Value(400.0)}, {"ctBurden", Value(-10.0)}},
         refused("ctBurden", "valeur -10.0 refusée : elle doit être positive ou nulle")},
        {"ctLoad NaN", {{"protType", oc}, {"ctPrim", Value(400.0)}, {"ctLoad", Value(NaN)}},
         refused("ctLoad", NOT_FINITE_NAN)},
        {"ctRct negative", {{"protType", oc}, {"ctPrim", Value(400.0)}, {"ctRct", Value(-2.0)}},
         refused("ctRct", "valeur -2.0 refusée : elle doit être positive ou nulle")},
        {"transformer data kept", {{"protType", oc}, {"ctPrim", Value(400.0)}, {"ctSec", Value(0.0)},
                                   {"ctLoad", Value(-1.0)}, {"ctBurden", Value(0.0)}, {"ctClass", Value("0.5")}},
         ""},
        {"no transformer",
         {{"protType", oc}, {"ctPrim", Value(-5.0)}, {"ctSec", Value(-1.0)}, {"ctClass", Value("5P-20")}},
         ""},
        // Distance: the line impedance must be finite; a reach of 0 or less switches its zone off.
        {"dZ1 [inf, 1.5]", {{"protType", Value("distance")}, {"dZ1", Value("[inf, 1.5]")}},
         refused("dZ1", NOT_FINITE_INF)},
        {"dZ0 NaN", {{"protType", Value("distance")}, {"dZ1", line}, {"dZ0", Value("[nan, 3]")}},
         refused("dZ0", NOT_FINITE_NAN)},
        {"dT2 negative", {{"protType", Value("distance")}, {"dZ1", line}, {"dT2", Value(-0.3)}},
         refused("dT2", "valeur -0.3 refusée : elle doit être positive ou nulle")},
        {"dT1 NaN", {{"protType", Value("distance")}, {"dZ1", line}, {"dT1", Value("nan")}},
         refused("dT1", NOT_FINITE_NAN)},
        {"dZ3pct infinite", {{"protType", Value("distance")}, {"dZ1", line}, {"dZ3pct", Value("inf")}},
         refused("dZ3pct", NOT_FINITE_INF)},
        {"zone times infinite kept",
         {{"protType", Value("distance")}, {"dZ1", line}, {"dT1", Value("inf")}, {"dT3", Value("inf")}}, ""},
        {"zone off, negative line", {{"protType", Value("distance")}, {"dZ1", Value("[-1, -3]")},
                                     {"dZ1pct", Value(0.0)}, {"dT1", Value(-1.0)}},
         ""},
        {"no line impedance", {{"protType", Value("distance")}, {"dZ1", Value("[0, 0]")}, {"dT1", Value(-1.0)}}, ""},
        {"vtSec negative", {{"protType", Value("distance")}, {"dZ1", line}, {"ctPrim", Value(400.0)},
                            {"vtPrim", Value(20.0)}, {"vtSec", Value(-100.0)}},
         refused("vtSec", "valeur -100.0 refusée : elle doit être positive ou nulle")},
        // Transformer differential, directional earth fault and line differential.
        {"diffTapSet negative", {{"protType", Value("tdiff")}, {"diffTapSet", Value(-1.05)}},
         refused("diffTapSet", "valeur -1.05 refusée : elle doit être positive ou nulle")},
        {"diffK1 negative", {{"protType", Value("tdiff")}, {"diffK1", Value(-25.0)}},
         refused("diffK1", "valeur -25.0 refusée : elle doit être positive ou nulle")},
        {"diffIb, diffId, diffIu, diffT infinite kept",
         {{"protType", Value("tdiff")}, {"diffIb", Value("inf")}, {"diffId", Value("inf")}, {"diffIu", Value("inf")},
          {"diffT", Value("inf")}},
         ""},
        {"diffK2 infinite", {{"protType", Value("tdiff")}, {"diffK2", Value("inf")}},
         refused("diffK2", NOT_FINITE_INF)},
        {"diffTapSet infinite", {{"protType", Value("tdiff")}, {"diffTapSet", Value("inf")}},
         refused("diffTapSet", NOT_FINITE_INF)},
        {"tdiff kept", {{"protType", Value("tdiff")}, {"diffTapSet", Value(0.0)}, {"diffIu", Value(-1.0)}}, ""},
        {"dirPs negative", {{"protType", Value("dir0")}, {"dirPs", Value(-1.0)}},
         refused("dirPs", "valeur -1.0 refusée : elle doit être positive ou nulle")},
        {"dirT NaN", {{"protType", Value("dir0")}, {"dirT", Value(NaN)}}, refused("dirT", NOT_FINITE_NAN)},
        {"dirAngle kept", {{"protType", Value("dir0")}, {"dirAngle", Value(-90.0)}}, ""},
        {"diffIs negative", {{"protType", Value("diff")}, {"diffIs", Value(-200.0)}},
         refused("diffIs", "valeur -200.0 refusée : elle doit être positive ou nulle")},
        {"diffT infinite kept", {{"protType", Value("diff")}, {"diffT", Value("inf")}, {"diffIs", Value("inf")}}, ""},
        {"diffK infinite", {{"protType", Value("diff")}, {"diffK", Value("inf")}}, refused("diffK", NOT_FINITE_INF)},
        {"directional thresholds and time infinite kept",
         {{"protType", Value("dir0")}, {"dirV0", Value("inf")}, {"dirPs", Value("inf")}, {"dirIs", Value("inf")},
          {"dirT", Value("inf")}},
         ""},
        {"dirAngle infinite", {{"protType", Value("dir0")}, {"dirAngle", Value("inf")}},
         refused("dirAngle", NOT_FINITE_INF)},
        // A kind without protection function never operates: only its transformer is read.
        {"unknown kind", {{"protType", Value("xyz")}, {"brkTime", Value(-1.0)}, {"ocTms", Value(-1.0)}}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(deviceVerdict(c.settings), c.verdict);
    }
}

TEST(ProtectionSettings, RefusedBeforeAnyDeviceIsTimed) {
    // A definite stage of −1.05 s would clear the fault "first, at −1.0 s", the time that means "nothing
    // trips" in the answer: the evaluation refuses it, naming the switch and the setting.
    network::Network net;
    testing::addSwitch(net, 1, "A", {{"protType", Value("oc")}, {"ocIs", Value(1.0)}});
    testing::addSwitch(net, 2, "B",
                       {{"protType", Value("oc")}, {"ocIs", Value(100.0)}, {"ocI2", Value(150.0)},
                        {"ocT2", Value(-1.05)}});
    shortcircuit::ScResult sc;
    sc.type = "3ph";
    shortcircuit::ElementRecords perDipole;
    for (const std::int64_t id : {1, 2}) {
        perDipole.set(id, {.I = {Complex(1000.0), Complex{}, Complex{}}, .U = {}, .Iseq = {}, .ref = 0});
    }
    tarvolt::testing::expectError<core::ValueError>(
        [&] { (void)evaluate(net, sc, perDipole); },
        "protection B : réglage ocT2 : valeur -1.05 refusée : elle doit être positive ou nulle");
}

// The trip time of switch A, the one device, when 1000 A flow through it in a three-phase fault; +inf when it
// does not trip, with the evaluation's warning checked.
double tripTimeAt1000A(const std::vector<Setting>& settings) {
    network::Network net;
    network::Dipole& d = testing::addSwitch(net, 1, "A", {});
    for (const auto& [key, value] : settings) d.extra().set(key, value);
    shortcircuit::ScResult sc;
    sc.type = "3ph";
    shortcircuit::ElementRecords perDipole;
    perDipole.set(1, {.I = {Complex(1000.0), Complex{}, Complex{}}, .U = {}, .Iseq = {}, .ref = 0});
    const std::optional<ProtectionResult> result = evaluate(net, sc, perDipole);
    if (!result.has_value()) {
        ADD_FAILURE() << "no result";
        return NaN;
    }
    const double t = result->devices.at(0).t;
    if (!std::isfinite(t)) {
        EXPECT_EQ(result->warnings,
                  std::vector<std::string>{"protections : aucun organe ne déclenche pour ce défaut (défaut non "
                                           "éliminé)"});
        return std::numeric_limits<double>::infinity();
    }
    return t;
}

// A time or a pickup of +inf is a stage that never operates, as a stage that does not pick up: at 1000 A a
// switch so set does not trip, and one whose definite stage never runs out keeps its inverse time: SI at
// m = 10 and TMS 0.1 is 0.1 · 0.14 / (10^0.02 − 1) = 0.014 / 0.04712855 = 0.297060 s, with the breaker's
// 0.05 s.
TEST(ProtectionSettings, InfiniteTimesAndPickupsNeverOperate) {
    struct Case {
        std::string label;
        std::vector<Setting> settings;
        double t;  // NaN: does not trip
    };
    const Value oc("oc");
    const std::vector<Case> cases{
        {"inverse multiplier", {{"protType", oc}, {"ocIs", Value(100.0)}, {"ocTms", Value("inf")}}, NaN},
        {"inverse pickup", {{"protType", oc}, {"ocIs", Value("inf")}}, NaN},
        {"breaker", {{"protType", oc}, {"ocIs", Value(100.0)}, {"brkTime", Value("inf")}}, NaN},
        {"definite time",
         {{"protType", oc}, {"ocIs", Value(100.0)}, {"ocI2", Value(150.0)}, {"ocT2", Value("inf")}}, 0.347060},
        {"definite pickup",
         {{"protType", oc}, {"ocIs", Value(100.0)}, {"ocI2", Value("inf")}, {"ocT2", Value(0.0)}}, 0.347060},
        {"trip unit", {{"protType", Value("lsi")}, {"lsiTr", Value("inf")}, {"lsiIsd", Value("inf")},
                       {"lsiIi", Value("inf")}},
         NaN},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const double t = tripTimeAt1000A(c.settings);
        if (std::isnan(c.t)) {
            EXPECT_FALSE(std::isfinite(t));
        } else {
            EXPECT_NEAR(t, c.t, 1e-6);  // the hand value's six decimals
        }
    }
}

// Where 0 or less switches a stage off or leaves a setting unset, −inf does the same: it passes, the settings
// that only the stage reads are not judged (each dependent below would be refused), and the device acts as
// with −1. At 1000 A: the SI stage alone trips at 0.347060 s (above); a trip unit without its short-time and
// instantaneous stages trips on its long-time one, tr·(6·Ir/I)² = 10 · (600/1000)² = 3.6 s, plus 0.05 s.
TEST(ProtectionSettings, MinusInfinityIsOffWhereZeroOrLessIs) {
    struct Case {
        std::vector<std::string> off;  // the settings given 0 or less
        std::vector<Setting> others;   // the device, and what only the stages switched off read
        double t;                      // s at 1000 A; INF: does not trip; NaN: not timed here
    };
    const Value oc("oc");
    const Value line(Value::List{Value(1.0), Value(3.0)});
    const std::vector<Case> cases{
        {{"ocIs"}, {{"protType", oc}, {"ocTms", Value(-5.0)}, {"ocI2", Value(NaN)}}, INF},
        {{"efIs"}, {{"protType", oc}, {"ocIs", Value(100.0)}, {"efTms", Value(-5.0)}}, 0.347060},
        {{"ocI2"}, {{"protType", oc}, {"ocIs", Value(100.0)}, {"ocT2", Value(-1.0)}}, 0.347060},
        {{"efI2"}, {{"protType", oc}, {"efIs", Value(100.0)}, {"efT2", Value(-1.0)}}, NaN},
        {{"lsiIsd", "lsiIi"}, {{"protType", Value("lsi")}, {"lsiTsd", Value(-1.0)}}, 3.65},
        {{"dZ2pct"}, {{"protType", Value("distance")}, {"dZ1", line}, {"dT2", Value(-1.0)}}, NaN},
        {{"ctPrim"}, {{"protType", oc}, {"ctSec", Value(-1.0)}, {"ctClass", Value("5P-20")}}, NaN},
        {{"vtPrim"},
         {{"protType", Value("distance")}, {"dZ1", line}, {"ctPrim", Value(400.0)}, {"vtSec", Value(-100.0)}},
         NaN},
        {{"ctLoad"}, {{"protType", oc}, {"ctPrim", Value(400.0)}}, NaN},
        {{"diffIu"}, {{"protType", Value("tdiff")}}, NaN},
    };
    for (const Case& c : cases) {
        for (const double off : {-1.0, -INF}) {
            SCOPED_TRACE(fmt::format("{} {}", fmt::join(c.off, ", "), off));
            std::vector<Setting> settings = c.others;
            for (const std::string& key : c.off) settings.emplace_back(key, Value(off));
            const std::string verdict = deviceVerdict(settings);
            EXPECT_EQ(verdict, "");
            if (!verdict.empty()) continue;  // the evaluation would refuse it too
            if (std::isinf(c.t)) {
                EXPECT_EQ(tripTimeAt1000A(settings), c.t);
            } else if (!std::isnan(c.t)) {
                EXPECT_NEAR(tripTimeAt1000A(settings), c.t, 1e-6);  // the hand values' six decimals
            }
        }
    }
}

TEST(ProtectionSettings, EachArresterSettingInItsDomain) {
    struct Case {
        std::string label;
        std::vector<Setting> settings;
        std::string verdict;
    };
    const auto arrester = [](std::string_view key, std::string_view phrase) {
        return fmt::format("parafoudre PF7 : réglage {} : {}", key, phrase);
    };
    const std::vector<Case> cases{
        // −30 m would give Ueq = −140 kV, skip the lightning check and answer <ok>1</ok>.
        {"arrDist negative", {{"arrUpl", Value(60.0)}, {"arrDist", Value(-30.0)}, {"arrLIWV", Value(125.0)}},
         arrester("arrDist", "valeur -30.0 refusée : elle doit être positive ou nulle")},
        {"arrUm NaN", {{"arrUm", Value(NaN)}, {"arrUr", Value(10.0)}}, arrester("arrUm", NOT_FINITE_NAN)},
        {"arrUm zero", {{"arrUm", Value(0.0)}},
         arrester("arrUm", "valeur 0.0 refusée : elle doit être strictement positive")},
        {"arrUpl negative", {{"arrUpl", Value(-60.0)}},
         arrester("arrUpl", "valeur -60.0 refusée : elle doit être positive ou nulle")},
        {"arrSteep infinite", {{"arrSteep", Value("inf")}}, arrester("arrSteep", NOT_FINITE_INF)},
        {"arrLIWV negative", {{"arrLIWV", Value(-125.0)}},
         arrester("arrLIWV", "valeur -125.0 refusée : elle doit être positive ou nulle")},
        {"arrUps NaN", {{"arrUps", Value(NaN)}}, arrester("arrUps", NOT_FINITE_NAN)},
        {"arrSIWV negative", {{"arrSIWV", Value(-1.0)}},
         arrester("arrSIWV", "valeur -1.0 refusée : elle doit être positive ou nulle")},
        {"arrUc infinite", {{"arrUc", Value("inf")}}, arrester("arrUc", NOT_FINITE_INF)},
        {"arrUr negative", {{"arrUr", Value(-18.0)}},
         arrester("arrUr", "valeur -18.0 refusée : elle doit être positive ou nulle")},
        {"arrTovT zero", {{"arrUr", Value(10.0)}, {"arrTovT", Value(0.0)}},
         arrester("arrTovT", "valeur 0.0 refusée : elle doit être strictement positive")},
        // Zero levels and withstands are "not given": the checks that need them are skipped.
        {"zeros kept", {{"arrUpl", Value(0.0)}, {"arrDist", Value(0.0)}, {"arrLIWV", Value(0.0)}, {"arrUc", Value(0.0)},
                        {"arrUr", Value(0.0)}, {"arrSteep", Value(0.0)}},
         ""},
        {"arrUm word", {{"arrUm", Value("abc")}}, arrester("arrUm", "nombre attendu, reçu 'abc'")},
        {"arrDist list", {{"arrDist", Value(Value::List{})}}, arrester("arrDist", "nombre attendu, reçu []")},
        {"empty numbers kept", {{"arrUm", Value("")}, {"arrDist", Value("")}}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        network::Network net;
        network::Dipole& d = net.dipole(network::addPQbus(net));
        d.setId(Value(7));
        d.extra().set("derType", Value("arrester"));
        for (const auto& [key, value] : c.settings) d.extra().set(key, value);
        shortcircuit::ScResult sc;
        sc.type = "1ph";
        if (c.verdict.empty()) {
            EXPECT_TRUE(insulation::evaluate(net, sc, 20.0));
        } else {
            tarvolt::testing::expectError<core::ValueError>([&] { (void)insulation::evaluate(net, sc, 20.0); },
                                                            c.verdict);
            EXPECT_FALSE(std::as_const(d).out_tags().has_value());  // refused before any arrester is checked
        }
    }
}

}  // namespace
}  // namespace tarvolt::protection
