/*
 * Turns the results of a short-circuit study into two independent pieces of answer text. Each
 * section function builds one string from start to end, so the order of its appends is the order
 * of the tags. The small helpers append to that string or return escaped text for it, and nothing
 * is kept between calls. Optional results decide which tags appear.
 */
#include "protocol/short_circuit_section.hpp"

#include <complex>
#include <iterator>
#include <string_view>

#include <fmt/format.h>

#include "core/number_text.hpp"
#include "network/dipole.hpp"
#include "protocol/answer.hpp"
#include "shortcircuit/earthing.hpp"
#include "shortcircuit/sc_result.hpp"

namespace tarvolt::protocol {
namespace {

// Adds the "sc-" prefix itself, so callers pass the bare name: "Ik" gives <sc-Ik>. The impedance
// and phasor calls below pass the whole tag name instead.
void numberLine(std::string& out, std::string_view name, double value) {
    out += "<sc-";
    out += name;
    out += '>';
    core::appendNumberText(out, num(value));
    out += "</sc-";
    out += name;
    out += ">\n";
}

void impedanceLine(std::string& out, std::string_view name, std::complex<double> z) {
    // Tested before the parts are formatted, so an infinite impedance reads as the single word inf
    // and not as a bracketed pair.
    if (network::is_inf(z)) {
        fmt::format_to(std::back_inserter(out), "<{}>inf</{}>\n", name, name);
        return;
    }
    fmt::format_to(std::back_inserter(out), "<{}>[{}, {}]</{}>\n", name, core::numberText(num(z.real())),
                   core::numberText(num(z.imag())), name);
}

std::string converterList(const shortcircuit::ScResult& sc) {
    std::string text;
    for (const shortcircuit::ConverterContribution& c : sc.converters) {
        // The separator goes before every entry but the first: A at 12.5 and B at 13.5 give "A 12
        // A, B 14 A".
        if (!text.empty()) text += ", ";
        // A fixed-point conversion without fraction digits rounds the exact double, ties to even.
        fmt::format_to(std::back_inserter(text), "{} {:.0f} A", c.name, c.Isk);
    }
    // Escaping once at the end covers every name, since the separators and figures hold no markup.
    return xmlEscape(text);
}

// The device name loses every "<"; "&" and ">" are escaped so that a name cannot open markup either.
std::string deviceName(std::string_view name) {
    std::string kept;
    for (const char ch : name) {
        if (ch != '<') kept += ch;
    }
    // The order matters: "T<1>" first becomes "T1>", then the remaining ">" is escaped.
    return xmlEscape(kept);
}

}  // namespace

std::string shortCircuitSection(const shortcircuit::ScResult& sc) {
    std::string out;
    out.reserve(1500);
    out += "<shortCircuit>\n";
    fmt::format_to(std::back_inserter(out), "<sc-type>{}</sc-type>\n<sc-phase>{}</sc-phase>\n", sc.type, sc.phase);
    fmt::format_to(std::back_inserter(out), "<sc-fault-port-Id>{}</sc-fault-port-Id>\n", sc.fault_port);
    numberLine(out, "c", sc.c);
    numberLine(out, "Un", sc.Un);
    numberLine(out, "E", sc.E);
    numberLine(out, "Ik", sc.Ik);
    numberLine(out, "ip", sc.ip);
    numberLine(out, "kappa", sc.kappa);
    numberLine(out, "Sk", sc.Sk);
    // The breaking current decides for both lines: without it a steady current is not written
    // either, and with it a missing steady current is written from 0.
    if (sc.Ib_break) {
        numberLine(out, "Ibreak", *sc.Ib_break);
        numberLine(out, "Ik-steady", sc.Ik_steady.value_or(0.0));
    }
    // Without converters all three tags are left out, so a reader cannot expect a count of zero.
    if (!sc.converters.empty()) {
        numberLine(out, "IkPF", sc.Ik_PF);
        fmt::format_to(std::back_inserter(out), "<sc-converters>{}</sc-converters>\n", sc.converters.size());
        out += "<sc-converter-list>";
        out += converterList(sc);
        out += "</sc-converter-list>\n";
    }
    impedanceLine(out, "sc-Z1", sc.Z1);
    impedanceLine(out, "sc-Z2", sc.Z2);
    impedanceLine(out, "sc-Z0", sc.Z0);
    appendPhasorTags(out, "sc-Ia", sc.Ia, sc.Ik);
    appendPhasorTags(out, "sc-Ib", sc.Ib, sc.Ik);
    appendPhasorTags(out, "sc-Ic", sc.Ic, sc.Ik);
    appendPhasorTags(out, "sc-IE", sc.IE, sc.Ik);
    appendPhasorTags(out, "sc-I0", sc.I0, sc.Ik);
    appendPhasorTags(out, "sc-I1", sc.I1, sc.Ik);
    appendPhasorTags(out, "sc-I2", sc.I2, sc.Ik);
    // The code becomes part of the tag name: a code "x" gives <sc-Ik-x>.
    for (const auto& [code, Ik] : sc.all) numberLine(out, "Ik-" + code, Ik);
    out += "</shortCircuit>\n";
    return out;
}

std::string earthingSection(const std::optional<shortcircuit::EarthingResult>& result) {
    if (!result || result->devices.empty()) return {};
    std::string out = "<earthing>\n";
    for (const shortcircuit::EarthDeviceRecord& d : result->devices) {
        fmt::format_to(std::back_inserter(out),
                       "<earth-device><name>{}</name><mode>{}</mode><ic>{}</ic><in>{}</in><v0>{}</v0>",
                       deviceName(d.name), xmlEscape(d.info.mode), core::numberText(d.info.ic), core::numberText(d.In),
                       core::numberText(d.v0));
        // The detuning is written only beside an inductance; one that is absent there reads as 0.
        if (d.info.L) {
            fmt::format_to(std::back_inserter(out), "<l>{}</l><detune>{}</detune>", core::numberText(*d.info.L),
                           core::numberText(d.info.detune.value_or(0.0)));
        }
        if (d.zn) {
            fmt::format_to(std::back_inserter(out), "<zn>[{}, {}]</zn>", core::numberText(d.zn->real()),
                           core::numberText(d.zn->imag()));
        }
        // The line feed comes only here, which keeps a device and its optional tags on one line.
        out += "</earth-device>\n";
    }
    out += "</earthing>\n";
    return out;
}

}  // namespace tarvolt::protocol
