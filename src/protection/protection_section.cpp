#include "protection/protection_section.hpp"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <string_view>
#include <unordered_map>

#include <fmt/format.h>

#include "core/number_text.hpp"
#include "core/xml_escape.hpp"

namespace tarvolt::protection {
namespace {

void tagged(std::string& out, std::string_view tag, double value) {
    out += '<';
    out += tag;
    out += '>';
    core::appendNumberText(out, value);
    out += "</";
    out += tag;
    out += '>';
}

void tagged_pair(std::string& out, std::string_view tag, Complex z) {
    out += '<';
    out += tag;
    out += ">[";
    core::appendNumberText(out, z.real());
    out += ", ";
    core::appendNumberText(out, z.imag());
    out += "]</";
    out += tag;
    out += '>';
}

void tagged_text(std::string& out, std::string_view tag, std::string_view text) {
    out += '<';
    out += tag;
    out += '>';
    out += core::xmlEscape(text);
    out += "</";
    out += tag;
    out += '>';
}

// A time that is not finite (INF, or NaN from a non-number setting) means "does not operate".
double shown_time(double t) { return std::isfinite(t) ? t : -1.0; }

}  // namespace

std::string section(const ProtectionResult& res, double ik) {
    std::unordered_map<std::string_view, const std::vector<CurvePoint>*> curveOf;
    curveOf.reserve(res.curves.size());
    std::size_t points = 0;
    for (const DeviceCurve& c : res.curves) {
        curveOf.emplace(c.name, &c.points);
        points += c.points.size();
    }
    std::string out;
    // About 160 bytes per device line and 20 per curve point.
    out.reserve(160 + 160 * res.devices.size() + 20 * points);
    out += "<protection>\n";
    tagged(out, "prot-margin", res.margin);
    out += '\n';
    tagged_text(out, "prot-first", res.first);
    out += '\n';
    tagged(out, "prot-t-first", shown_time(res.t_first));
    out += '\n';
    tagged(out, "prot-ik", ik);
    out += '\n';
    for (const DeviceEntry& r : res.devices) {
        out += "<prot-device>";
        tagged_text(out, "name", r.name);
        // The kind is request text as well: a kind holding markup must not break the answer.
        tagged_text(out, "kind", r.kind);
        tagged(out, "i", r.I);
        tagged(out, "i0", r.I0);
        tagged(out, "t", shown_time(r.t));
        tagged_text(out, "info", r.info);
        if (r.Z) tagged_pair(out, "z", *r.Z);
        if (r.zeroSequence) {
            tagged(out, "v0pct", r.zeroSequence->V0);
            tagged(out, "p0", r.zeroSequence->P0);
            tagged(out, "q0", r.zeroSequence->Q0);
        }
        if (r.Idiff) tagged(out, "idiff", *r.Idiff);
        if (r.bias) {
            tagged(out, "ibias", r.bias->Ibias);
            tagged(out, "ithr", r.bias->Ithr);
            out += r.bias->internal ? "<internal>1</internal>" : "<internal>0</internal>";
        }
        if (r.Zsec) tagged_pair(out, "zsec", *r.Zsec);
        if (r.ct) {
            tagged(out, "isec", r.ct->Isec);
            tagged(out, "alf", r.ct->alf);
            out += r.sat ? "<sat>1</sat>" : "<sat>0</sat>";
        }
        const auto it = curveOf.find(r.name);
        if (it != curveOf.end() && !it->second->empty()) {
            out += "<curve>";
            bool first = true;
            // Each point is formatted into a small buffer first: writing through a string's back inserter
            // costs a check per character, and a section may hold hundreds of thousands of points.
            char buffer[64];
            for (const CurvePoint& p : *it->second) {
                if (!first) out += ';';
                first = false;
                const auto written = fmt::format_to_n(buffer, sizeof buffer, "{:.6g},{:.6g}", p.I, p.t);
                out.append(buffer, std::min(written.size, sizeof buffer));
            }
            out += "</curve>";
        }
        out += "</prot-device>\n";
    }
    out += "</protection>\n";
    return out;
}

}  // namespace tarvolt::protection
