// The settings of the regulating devices against their domains, through the steps that read them first: the
// normalisations of the changers, banks and STATCOM / SVC units, and the collection of the generators.
#include "regulation/settings_check.hpp"

#include <complex>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "regulation/two_bus.hpp"

#include "core/errors.hpp"
#include "core/value.hpp"
#include "network/network.hpp"
#include "regulation/capability.hpp"
#include "regulation/switched_bank.hpp"
#include "regulation/tap_changer.hpp"

namespace tarvolt::regulation {
namespace {

using core::Value;
using network::DipoleIndex;
using network::Network;

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
constexpr double INF = std::numeric_limits<double>::infinity();

enum class On { Line, Bank, Statcom, SlackStatcom, Generator };

// What the regulated load flow says of a request whose one device carries the settings, "" when they pass.
std::string verdict(On on, const std::vector<std::pair<const char*, Value>>& settings) {
    auto tb = testing::twoBus(0.1, 0.0, 0.0);
    Network& net = *tb.net;
    DipoleIndex d = tb.line;
    switch (on) {
    case On::Line:
        break;
    case On::Bank:
        d = tb.wiring.place(network::addPQbus(net, {}, {}, {}, Value("CB")), "B", "N");
        net.dipole(d).extra().set("derType", Value("capbank"));
        break;
    case On::Statcom:
        d = tb.wiring.place(network::addPVbus(net, Value(0.0), {}, Value(10.0), {}, {}, {}, {}, Value("ST")), "B", "N");
        net.dipole(d).extra().set("derType", Value("statcom"));
        break;
    case On::SlackStatcom:
        d = tb.slack;
        net.dipole(d).extra().set("derType", Value("statcom"));
        break;
    case On::Generator:
        d = tb.wiring.place(network::addPVbus(net, Value(0.0), {}, Value(10.0), {}, {}, {}, {}, Value("G3")), "B", "N");
        break;
    }
    for (const auto& [key, value] : settings) net.dipole(d).extra().set(key, value);
    try {
        compensation::normalize(net);
        tapchanger::normalize(net);
        (void)capability::collect(net);
    } catch (const core::ValueError& e) {
        return e.what();
    }
    return "";
}

TEST(RegulationSettings, EachSettingInItsDomain) {
    struct Case {
        const char* label;
        On on;
        std::vector<std::pair<const char*, Value>> settings;
        std::string verdict;  // "" when kept
    };
    const std::string positive = "elle doit être strictement positive";
    const Case cases[] = {
        // Tap changer: an infinite step gave the ratio NaN (tag 0.0), an infinite band a changer that never
        // moves; a set point is a voltage. Magnitudes, empty settings and positions beyond the stops stay.
        {"tapStepPct inf", On::Line, {{"tapStepPct", Value(INF)}}, "L : réglage tapStepPct : valeur non finie (inf)"},
        {"tapStepPct -inf", On::Line, {{"tapStepPct", Value("-inf")}},
         "L : réglage tapStepPct : valeur non finie (-inf)"},
        // An infinite band is one the voltage never leaves: no limit.
        {"tapBand inf kept", On::Line, {{"tapMode", Value("auto")}, {"tapBand", Value(INF)}}, ""},
        {"tapVset 0", On::Line, {{"tapMode", Value("auto")}, {"tapVset", Value(0.0)}},
         "L : réglage tapVset : valeur 0.0 refusée : " + positive},
        {"tapVset negative", On::Line, {{"tapVset", Value(-1.0)}, {"tapPos", Value(0.0)}},
         "L : réglage tapVset : valeur -1.0 refusée : " + positive},
        {"changer kept", On::Line,
         {{"tapStepPct", Value(-2.0)}, {"tapBand", Value(-0.02)}, {"tapVset", Value("")}, {"tapPos", Value(1e19)},
          {"tapMin", Value(true)}, {"tapMax", Value(" 4.5 ")}},
         ""},
        // A NaN was read as the default: a failure reported as success.
        {"tapVset NaN", On::Line, {{"tapVset", Value(NaN)}, {"tapPos", Value(0.0)}},
         "L : réglage tapVset : valeur non finie (nan)"},
        {"tapPos NaN", On::Line, {{"tapPos", Value(NaN)}}, "L : réglage tapPos : valeur non finie (nan)"},
        // A word or a list was read as the default without a word.
        {"tapStepPct decimal comma", On::Line, {{"tapStepPct", Value("1,25")}},
         "L : réglage tapStepPct : nombre attendu, reçu '1,25'"},
        {"tapPos word", On::Line, {{"tapPos", Value("deux")}}, "L : réglage tapPos : nombre attendu, reçu 'deux'"},
        {"tapBand list", On::Line, {{"tapMode", Value("auto")}, {"tapBand", Value(Value::List{Value(1.0)})}},
         "L : réglage tapBand : nombre attendu, reçu [1.0]"},
        {"tapVset complex", On::Line, {{"tapPos", Value(0.0)}, {"tapVset", Value(std::complex<double>(1.0, 0.1))}},
         "L : réglage tapVset : nombre attendu, reçu (1+0.1j)"},
        // End stops are counts: an infinite or 64-bit-overflowing one is the client's, not a server fault.
        {"tapMin inf", On::Line, {{"tapMin", Value(-INF)}}, "L : réglage tapMin : valeur non finie (-inf)"},
        {"tapMax beyond 64 bits", On::Line, {{"tapMax", Value(1e19)}},
         "L : réglage tapMax : entier hors limites : 1e+19"},
        {"tapMax word", On::Line, {{"tapMax", Value("seize")}}, "L : réglage tapMax : nombre attendu, reçu 'seize'"},
        {"tapPos inf", On::Line, {{"tapPos", Value(INF)}}, "L : réglage tapPos : valeur non finie (inf)"},
        {"changer words kept", On::Line, {{"tapMode", Value("Tension")}, {"tapNode", Value("côté 2")}}, ""},
        // Switched bank: an infinite step ended as "pas de convergence en 50 itérations".
        {"capQstep inf", On::Bank, {{"capQstep", Value(INF)}}, "CB : réglage capQstep : valeur non finie (inf)"},
        {"capBand -inf kept", On::Bank, {{"capBand", Value(-INF)}}, ""},  // by magnitude, no limit
        {"capBand NaN", On::Bank, {{"capBand", Value(NaN)}}, "CB : réglage capBand : valeur non finie (nan)"},
        {"capVset 0", On::Bank, {{"capVset", Value(0.0)}}, "CB : réglage capVset : valeur 0.0 refusée : " + positive},
        {"bank kept", On::Bank,
         {{"capQstep", Value(-0.5)}, {"capBand", Value(-0.04)}, {"capVset", Value("")}, {"capSteps", Value(-3.0)},
          {"capStep0", Value(1e30)}, {"capKind", Value("bobine")}, {"capMode", Value("[auto]")}},
         ""},
        {"capVset NaN", On::Bank, {{"capVset", Value(NaN)}}, "CB : réglage capVset : valeur non finie (nan)"},
        {"capQstep decimal comma", On::Bank, {{"capQstep", Value("0,5")}},
         "CB : réglage capQstep : nombre attendu, reçu '0,5'"},
        {"capSteps infinite", On::Bank, {{"capSteps", Value(INF)}}, "CB : réglage capSteps : valeur non finie (inf)"},
        {"capSteps beyond 64 bits", On::Bank, {{"capSteps", Value(1e30)}},
         "CB : réglage capSteps : entier hors limites : 1e+30"},
        {"capSteps NaN", On::Bank, {{"capSteps", Value(NaN)}}, "CB : réglage capSteps : valeur non finie (nan)"},
        {"capStep0 -inf", On::Bank, {{"capStep0", Value(-INF)}}, "CB : réglage capStep0 : valeur non finie (-inf)"},
        {"capStep0 list", On::Bank, {{"capStep0", Value(Value::List{Value(1.0), Value(2.0)})}},
         "CB : réglage capStep0 : nombre attendu, reçu [1.0, 2.0]"},
        // STATCOM / SVC: an infinite slope ended as "pas de convergence en 50 itérations".
        {"statSlope inf", On::Statcom, {{"statSlope", Value(INF)}}, "ST : réglage statSlope : valeur non finie (inf)"},
        // A rating without limit (by magnitude) is no reactive limit on that side.
        {"statQmax inf kept", On::Statcom, {{"statQmax", Value(INF)}}, ""},
        {"statQmin -inf kept", On::Statcom, {{"statQmin", Value(-INF)}}, ""},
        {"statVref negative", On::Statcom, {{"statVref", Value(-1.0)}},
         "ST : réglage statVref : valeur -1.0 refusée : " + positive},
        {"unit kept", On::Statcom, {{"statQmax", Value(-5.0)}, {"statSlope", Value(0.0)}, {"statQmin", Value("")}},
         ""},
        {"statQmin NaN", On::Statcom, {{"statQmin", Value(NaN)}}, "ST : réglage statQmin : valeur non finie (nan)"},
        {"statVref word", On::Statcom, {{"statVref", Value("un")}},
         "ST : réglage statVref : nombre attendu, reçu 'un'"},
        // On the slack a unit is no device: only the set point that the normalisation writes is read.
        {"slack unit set point", On::SlackStatcom, {{"statVref", Value(0.0)}},
         "S : réglage statVref : valeur 0.0 refusée : " + positive},
        {"slack unit slope unread", On::SlackStatcom, {{"statSlope", Value(INF)}, {"statQmax", Value("x")}}, ""},
        // Generator limits: the capability reader keeps NaN, so NaN is refused too.
        {"Sn NaN", On::Generator, {{"qlimMode", Value("fixed")}, {"Sn", Value(NaN)}},
         "G3 : réglage Sn : valeur non finie (nan)"},
        {"Sn negative", On::Generator, {{"qlimMode", Value("fixed")}, {"Sn", Value(-100.0)}},
         "G3 : réglage Sn : valeur -100.0 refusée : elle doit être positive ou nulle"},
        {"curve Sn negative", On::Generator, {{"qlimMode", Value("curve")}, {"Sn", Value(-100.0)}},
         "générateur G3 : courbe de capacité sans puissance nominale Sn"},
        {"Xdsync negative", On::Generator, {{"qlimMode", Value("fixed")}, {"Xdsync", Value(-1.8)}},
         "G3 : réglage Xdsync : valeur -1.8 refusée : elle doit être positive ou nulle"},
        {"Pmax NaN", On::Generator, {{"qlimMode", Value("fixed")}, {"Pmax", Value(NaN)}},
         "G3 : réglage Pmax : valeur non finie (nan)"},
        // +inf is no limit on a rating, a rated power or an excitation ceiling; a rated power of 0 or less,
        // −inf too, is none.
        {"limits without end kept", On::Generator,
         {{"qlimMode", Value("curve")}, {"Sn", Value(INF)}, {"Pmax", Value(INF)}, {"Efdmax", Value(INF)}}, ""},
        {"fixed rating without end kept", On::Generator,
         {{"qlimMode", Value("fixed")}, {"Sn", Value(INF)}, {"Pmax", Value(-INF)}}, ""},
        {"Sn -inf", On::Generator, {{"qlimMode", Value("fixed")}, {"Sn", Value(-INF)}},
         "G3 : réglage Sn : valeur non finie (-inf)"},
        {"curve Sn -inf", On::Generator, {{"qlimMode", Value("curve")}, {"Sn", Value(-INF)}},
         "G3 : réglage Sn : valeur non finie (-inf)"},
        {"Efdmax -inf", On::Generator, {{"qlimMode", Value("curve")}, {"Sn", Value(100.0)}, {"Efdmax", Value(-INF)}},
         "G3 : réglage Efdmax : valeur non finie (-inf)"},
        {"Efdmax 0", On::Generator, {{"qlimMode", Value("curve")}, {"Sn", Value(100.0)}, {"Efdmax", Value(0.0)}},
         "G3 : réglage Efdmax : valeur 0.0 refusée : " + positive},
        {"uel negative", On::Generator, {{"qlimMode", Value("curve")}, {"Sn", Value(100.0)}, {"uel", Value(-0.4)}},
         "G3 : réglage uel : valeur -0.4 refusée : elle doit être positive ou nulle"},
        {"uel inf kept", On::Generator, {{"qlimMode", Value("curve")}, {"Sn", Value(100.0)}, {"uel", Value(INF)}}, ""},
        {"uel -inf", On::Generator, {{"qlimMode", Value("curve")}, {"Sn", Value(100.0)}, {"uel", Value(-INF)}},
         "G3 : réglage uel : valeur non finie (-inf)"},
        {"Xdsync inf", On::Generator, {{"qlimMode", Value("fixed")}, {"Xdsync", Value(INF)}},
         "G3 : réglage Xdsync : valeur non finie (inf)"},
        {"Qmax -inf", On::Generator, {{"qlimMode", Value("fixed")}, {"Qmax", Value(-INF)}},
         "G3 : réglage Qmax : valeur non finie (-inf)"},
        {"Qmin NaN", On::Generator, {{"qlimMode", Value("fixed")}, {"Qmin", Value(NaN)}},
         "G3 : réglage Qmin : valeur non finie (nan)"},
        {"Qmax decimal comma", On::Generator, {{"qlimMode", Value("fixed")}, {"Qmax", Value("1,5")}},
         "G3 : réglage Qmax : nombre attendu, reçu '1,5'"},
        {"Sn list of a curve", On::Generator, {{"qlimMode", Value("curve")}, {"Sn", Value(Value::List{})}},
         "G3 : réglage Sn : nombre attendu, reçu []"},
        {"Efdmax word", On::Generator, {{"qlimMode", Value("Curve")}, {"Sn", Value(100.0)}, {"Efdmax", Value("max")}},
         "G3 : réglage Efdmax : nombre attendu, reçu 'max'"},
        {"fixed limits kept", On::Generator,
         {{"qlimMode", Value("fixed")}, {"Qmax", Value(INF)}, {"Qmin", Value(-INF)}, {"Pmax", Value(-1.0)},
          {"Xdsync", Value(0.0)}, {"Efdmax", Value(-1.0)}},
         ""},
        // Fixed limits that cross leave no reactive power to hold; ends that meet hold one, and an end left
        // out is no limit on its side. The curve computes its own range, which may cross.
        {"Qmin above Qmax", On::Generator, {{"qlimMode", Value("fixed")}, {"Qmin", Value(5.0)}, {"Qmax", Value(2.0)}},
         "G3 : réglage Qmin : valeur 5.0 refusée : elle doit être au plus égale à Qmax (2.0)"},
        {"Qmin far above Qmax", On::Generator,
         {{"qlimMode", Value("fixed")}, {"Qmin", Value(1e300)}, {"Qmax", Value(-1e300)}},
         "G3 : réglage Qmin : valeur 1e+300 refusée : elle doit être au plus égale à Qmax (-1e+300)"},
        {"Qmin above a Qmax of 0", On::Generator,
         {{"qlimMode", Value("fixed")}, {"Qmin", Value(0.5)}, {"Qmax", Value(0.0)}},
         "G3 : réglage Qmin : valeur 0.5 refusée : elle doit être au plus égale à Qmax (0.0)"},
        {"ends that meet kept", On::Generator,
         {{"qlimMode", Value("fixed")}, {"Qmin", Value(2.0)}, {"Qmax", Value(2.0)}}, ""},
        {"zero ends of either sign kept", On::Generator,
         {{"qlimMode", Value("fixed")}, {"Qmin", Value(0.0)}, {"Qmax", Value(-0.0)}}, ""},
        {"a positive Qmin alone kept", On::Generator, {{"qlimMode", Value("fixed")}, {"Qmin", Value(5.0)}}, ""},
        {"a negative Qmax alone kept", On::Generator,
         {{"qlimMode", Value("fixed")}, {"Qmax", Value(-3.0)}, {"Qmin", Value("")}}, ""},
        {"Qmin of +inf, before the band", On::Generator,
         {{"qlimMode", Value("fixed")}, {"Qmin", Value(INF)}, {"Qmax", Value(2.0)}},
         "G3 : réglage Qmin : valeur non finie (inf)"},
        {"curve with crossed fixed limits", On::Generator,
         {{"qlimMode", Value("curve")}, {"Sn", Value(100.0)}, {"Qmin", Value(5.0)}, {"Qmax", Value(2.0)}}, ""},
        {"curve reads no fixed limit", On::Generator,
         {{"qlimMode", Value("curve")}, {"Sn", Value(100.0)}, {"Qmax", Value(NaN)}}, ""},
        {"no limits, nothing read", On::Generator, {{"Sn", Value(NaN)}, {"Qmax", Value("beaucoup")}}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(verdict(c.on, c.settings), c.verdict);
    }
}

}  // namespace
}  // namespace tarvolt::regulation
