/*
 * Judges the surge arresters of a network for one computed short circuit. `evaluate` rebuilds the
 * phase voltages at each arrester, derives the earth-fault factor and the temporary overvoltage
 * from them, and tests these and the protective margins from `margins` against the arrester's
 * ratings. The verdict goes into a record, into warnings and into the element's output tags;
 * `section` later writes the records as markup text.
 */
#include "protection/insulation.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <utility>

#include <fmt/format.h>

#include "core/number_text.hpp"
#include "core/text_case.hpp"
#include "core/xml_escape.hpp"
#include "network/dipole.hpp"
#include "network/network.hpp"
#include "protection/distance.hpp"
#include "protection/settings_check.hpp"
#include "protection/trip_curves.hpp"

namespace tarvolt::protection::insulation {
namespace {

// The faulted phases a, b, c of a fault type; none for an unknown code.
std::array<bool, 3> faulted_phases(std::string_view type) {
    // Two-phase faults lie on b and c, which leaves phase a as the healthy one. A three-phase
    // fault leaves none, and an unknown code leaves all three.
    if (type == "3ph") return {true, true, true};
    if (type == "1ph") return {true, false, false};
    if (type == "2ph_isolated" || type == "2ph_to_ground") return {false, true, true};
    return {false, false, false};
}

}  // namespace

std::string arrester_name(const network::Dipole& d) {
    const core::Value& name = d.name();
    if (name.isNone() || (name.isText() && name.asText().empty())) return fmt::format("PF{}", d.Id());
    return core::valueText(name);
}

bool is_arrester(const network::Dipole& d) {
    // The element type must match exactly, while derType is compared without regard to letter
    // case.
    if (!d.type() || *d.type() != "PQbus") return false;
    const core::Value* der = d.extra().find("derType");
    return der != nullptr && core::lowerAscii(core::valueText(*der)) == "arrester";
}

// A margin stays empty when one of its values is missing or not positive, and the tests in
// `evaluate` then pass over it.
Margins margins(const core::OrderedMap& ex) {
    const double Upl = f(ex, "arrUpl");
    const double S = f(ex, "arrSteep", 1000.0);
    const double L = f(ex, "arrDist");
    Margins m;
    // The wave reflected at the equipment raises the arrester's level by twice the front's rise over the
    // travel time L / V_WAVE.
    m.Ueq = Upl + 2 * S * L / V_WAVE;
    const double LIWV = f(ex, "arrLIWV");
    // A withstand level of 125 kV against Ueq = 100 kV gives 1.25, just above the limit of 1.2
    // applied in `evaluate`.
    if (m.Ueq > 0 && LIWV > 0) m.m_li = LIWV / m.Ueq;
    const double Ups = f(ex, "arrUps");
    const double SIWV = f(ex, "arrSIWV");
    // The switching margin uses the arrester's level directly, without the distance term that
    // raises Ueq.
    if (Ups > 0 && SIWV > 0) m.m_si = SIWV / Ups;
    return m;
}

// Works on a mutable network only to write the output tags of its arresters; the settings are just
// read.
std::optional<InsulationResult> evaluate(network::Network& net, const shortcircuit::ScResult& sc, double un_kv) {
    std::vector<std::size_t> arresters;
    const auto elements = net.networkComponents();
    for (std::size_t k = 0; k < elements.size(); ++k) {
        if (is_arrester(elements[k])) arresters.push_back(k);
    }
    if (arresters.empty()) return std::nullopt;
    // Every arrester is checked before the first tag is written.
    for (const std::size_t index : arresters) check_arrester_settings(elements[index]);

    const double sqrt3 = std::sqrt(3.0);
    const std::array<Complex, 3> I{sc.I0, sc.I1, sc.I2};
    const std::array<bool, 3> faulted = faulted_phases(sc.type);
    const bool earthFault = sc.type == "1ph" || sc.type == "2ph_to_ground";
    const double z0 = std::abs(sc.Z0);
    // An infinite, NaN or extremely large zero-sequence impedance counts as having no path for
    // earth-fault current.
    const bool noZeroPath = !std::isfinite(z0) || z0 > 1e12;

    InsulationResult result;
    result.arresters.reserve(arresters.size());
    std::vector<std::string>& W = result.warnings;
    for (const std::size_t index : arresters) {
        network::Dipole& d = elements[index];
        const core::OrderedMap& ex = std::as_const(d).extra();
        ArresterRecord rec;
        rec.name = arrester_name(d);
        // The arrester is measured at portIn, unless that port has no node or lies on node 0; then
        // portOut is taken.
        const network::Port& port = d.portIn().numNode() && *d.portIn().numNode() != 0 ? d.portIn() : d.portOut();

        // The positive-sequence voltage before the fault: E at every node where no ratio lies in the network.
        const Complex before = shortcircuit::prefault_potential(sc, port.Id());
        Phasors V;
        for (std::size_t s = 0; s < 3; ++s) {
            const auto& map = sc.port_v[s];
            const auto it = map.find(port.Id());
            // A port that the sequence network does not hold contributes no drop, so its
            // positive-sequence voltage stays at the prefault value.
            const Complex unit = it == map.end() ? Complex{} : it->second;
            V[s] = (s == 1 ? before : Complex{}) - I[s] * unit;
        }
        const Phasors Vabc = phase(V);
        // Empty until a healthy phase is seen, which tells a fault on all phases apart from a
        // healthy phase at 0 V.
        std::optional<double> healthy;
        for (std::size_t p = 0; p < 3; ++p) {
            if (faulted[p]) continue;
            const double magnitude = std::abs(Vabc[p]);
            healthy = healthy ? std::max(*healthy, magnitude) : magnitude;
        }
        // Against the phase voltage at the arrester before the fault.
        const double phaseVoltage = std::abs(before);
        // The highest healthy phase voltage relative to the prefault one: 14 kV against 10 kV
        // gives k = 1.4. NaN marks a factor that cannot be formed, and the overvoltage test then
        // does not run.
        double k = healthy && phaseVoltage > 0 ? *healthy / phaseVoltage : std::nan("");
        // Replaces the computed factor, because without a zero-sequence path the healthy phases
        // rise to the phase-to-phase voltage.
        if (noZeroPath && earthFault) {
            k = sqrt3;
            if (W.empty() || W.back().find("neutre isolé") == std::string::npos) {
                W.emplace_back(
                    "parafoudres : aucun chemin homopolaire (neutre isolé, capacités non modélisées) : "
                    "facteur de défaut à la terre pris égal à √3");
            }
        }
        const double Um = f(ex, "arrUm", 1.2 * un_kv);
        // For un_kv = 20 the default Um is 24 kV. A factor of √3 then gives 24 kV, and a factor of
        // 1 gives 13.86 kV.
        const double tov = std::isfinite(k) ? k * Um / sqrt3 : std::nan("");
        const double Uc = f(ex, "arrUc");
        const double Ur = f(ex, "arrUr");
        const double T = f(ex, "arrTovT", 1.0);
        const Margins m = margins(ex);
        rec.k = k;
        rec.tov = tov;
        rec.Uc = Uc;
        rec.Ur = Ur;
        rec.ueq = m.Ueq;
        rec.m_li = m.m_li;
        rec.m_si = m.m_si;

        // This test and the following ones can only clear rec.ok, so one failure decides the
        // verdict while each failure still gets its own warning. A rating of 0 or less skips its
        // test.
        if (Uc > 0 && Uc < Um / sqrt3 - 1e-9) {
            rec.ok = false;
            W.push_back(
                fmt::format("parafoudre {} : Uc = {:.2f} kV < Um/√3 = {:.2f} kV (tension de service continue "
                            "insuffisante)",
                            rec.name, Uc, Um / sqrt3));
        }
        // arrTovT scales the rated voltage to what the arrester withstands temporarily. With Ur =
        // 24 kV and T = 1, an overvoltage of 24 kV passes thanks to the tolerance; the message
        // names tov / T as the smallest sufficient Ur.
        if (std::isfinite(tov) && Ur > 0 && Ur * T < tov - 1e-9) {
            rec.ok = false;
            W.push_back(
                fmt::format("parafoudre {} : surtension temporaire {:.2f} kV (k = {:.2f}) > T·Ur = {:.2f} kV : "
                            "surcharge thermique ; choisir Ur ≥ {:.2f} kV",
                            rec.name, tov, k, T * Ur, tov / T));
        }
        if (m.m_li && *m.m_li < 1.2) {
            rec.ok = false;
            W.push_back(
                fmt::format("parafoudre {} : marge aux chocs de foudre {:.2f} < 1,2 (LIWV {:.0f} kV, Ueq {:.0f} "
                            "kV) : rapprocher le parafoudre ou baisser Upl",
                            rec.name, *m.m_li, f(ex, "arrLIWV"), m.Ueq));
        }
        if (m.m_si && *m.m_si < 1.15) {
            rec.ok = false;
            W.push_back(fmt::format("parafoudre {} : marge aux chocs de manœuvre {:.2f} < 1,15", rec.name, *m.m_si));
        }

        core::OrderedMap& tags = d.out_tags();
        // Tags carry −1 where a value is not finite or absent, which no real factor, voltage or
        // margin can equal.
        tags.set("arr-k", std::isfinite(k) ? k : -1.0);
        tags.set("arr-tov", std::isfinite(tov) ? tov : -1.0);
        tags.set("arr-ueq", m.Ueq);
        tags.set("arr-mli", m.m_li.value_or(-1.0));
        tags.set("arr-ok", rec.ok ? 1.0 : 0.0);
        // The record is moved away here, so anything that reads it has to come earlier.
        result.arresters.push_back(std::move(rec));
    }
    return result;
}

// Writes one line per arrester in the order of the records. Of the margins only the lightning one
// appears.
std::string section(const InsulationResult& res) {
    std::string out = "<insulation>\n";
    for (const ArresterRecord& r : res.arresters) {
        // "<" is dropped and "&", ">" escaped, so that no name can open markup or leave a bare ampersand.
        std::string kept;
        kept.reserve(r.name.size());
        for (const char c : r.name) {
            if (c != '<') kept += c;
        }
        out += "<arrester><name>";
        out += core::xmlEscape(kept);
        out += "</name><k>";
        core::appendNumberText(out, r.k);
        out += "</k><tov>";
        core::appendNumberText(out, r.tov);
        out += "</tov><ueq>";
        core::appendNumberText(out, r.ueq);
        out += "</ueq><mli>";
        // An absent lightning margin is written as −1, as in the arr-mli tag.
        core::appendNumberText(out, r.m_li.value_or(-1.0));
        out += "</mli><ok>";
        out += r.ok ? '1' : '0';
        out += "</ok></arrester>\n";
    }
    out += "</insulation>\n";
    return out;
}

}  // namespace tarvolt::protection::insulation
