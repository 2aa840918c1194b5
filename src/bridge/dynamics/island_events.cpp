#include "bridge/dynamics/island_events.hpp"

#include <optional>

#include <fmt/format.h>

#include "bridge/dynamics/settings_check.hpp"
#include "bridge/topology.hpp"
#include "bridge/values.hpp"
#include "core/errors.hpp"
#include "core/number_text.hpp"
#include "der/dynamics/events.hpp"
#include "der/dynamics/synchronizer.hpp"

namespace tarvolt::bridge {

bool names_coupling_line(std::string_view series, std::string_view name) {
    if (series == name) return true;
    std::size_t begin = 0;
    while (true) {
        const std::size_t plus = series.find('+', begin);
        const std::string_view part = series.substr(begin, plus == std::string_view::npos ? plus : plus - begin);
        if (part == name) return true;
        if (part.size() >= name.size() + 3 && part.substr(0, name.size()) == name &&
            part.substr(name.size(), 3) == " - ") {
            return true;
        }
        if (plus == std::string_view::npos) return false;
        begin = plus + 1;
    }
}

double event_number(std::string_view typ, std::string_view key, std::string_view text, der::dynamics::Range range) {
    const std::optional<double> x = core::parseReal(text);
    if (!x) {
        throw core::ValueError(fmt::format("évènement {} : nombre attendu pour '{}', '{}' reçu", typ, key, text));
    }
    return checked(*x, range, event_field(typ, key));
}

der::dynamics::ReconnectSettings reconnect_settings(std::string_view typ, const EventAttributes& a,
                                                    const std::string& name) {
    der::dynamics::ReconnectSettings settings;
    const auto activeIt = a.find("active");
    settings.active = activeIt == a.end() || truthy(core::Value(activeIt->second), true);
    const auto df = a.find("df"), dv = a.find("dv"), dphi = a.find("dphi");
    if (df != a.end() && dv != a.end() && dphi != a.end()) {
        // Limits on magnitudes: a negative one could never be met.
        constexpr der::dynamics::Range LIMIT = der::dynamics::NON_NEGATIVE;
        settings.limits = der::dynamics::SyncLimits{event_number(typ, "df", df->second, LIMIT),
                                                    event_number(typ, "dv", dv->second, LIMIT),
                                                    event_number(typ, "dphi", dphi->second, LIMIT)};
    }
    const auto timeoutIt = a.find("timeout");
    if (timeoutIt != a.end()) {
        settings.timeout = event_number(typ, "timeout", timeoutIt->second, der::dynamics::NON_NEGATIVE);
    }
    settings.name = name;
    return settings;
}

std::vector<der::dynamics::Event> island_events(std::string_view typ, const EventAttributes& a,
                                                const std::vector<std::pair<std::string, int>>& named_lines) {
    const auto lineIt = a.find("line");
    const std::string name = lineIt == a.end() ? std::string() : lineIt->second;
    std::optional<int> k;
    for (const auto& [series, line] : named_lines) {
        if (names_coupling_line(series, name)) {
            k = line;
            break;
        }
    }
    if (!k) throw core::BridgeError(fmt::format("élément série \"{}\" introuvable (point de couplage)", name));

    const auto tIt = a.find("t");
    if (tIt == a.end()) throw core::KeyError("'t'");
    const double t = event_number(typ, "t", tIt->second);

    if (typ == "island") {
        std::vector<der::dynamics::Event> events = der::dynamics::line_trip(*k, t);
        events.front().label = fmt::format("îlotage : ouverture du point de couplage {}", name);
        return events;
    }
    if (typ == "line_close") {
        std::vector<der::dynamics::Event> events = der::dynamics::line_close(*k, t);
        events.front().label = fmt::format("fermeture de {} (sans synchro-check)", name);
        return events;
    }
    return der::dynamics::reconnect(*k, t, reconnect_settings(typ, a, name));
}

std::vector<der::dynamics::Event> island_events(std::string_view typ, const EventAttributes& a, const Topology& topo,
                                                const LineOf& line_of) {
    std::vector<std::pair<std::string, int>> named;
    named.reserve(line_of.size());
    for (const auto& [group, line] : line_of) named.emplace_back(topo.series_name(group), line);
    return island_events(typ, a, named);
}

}  // namespace tarvolt::bridge
