/*
 * Turns one coupling-point request into simulator events. The island_events overloads reduce the
 * topology to series names, pick the first one that names_coupling_line accepts and hand its line
 * to coupling_events, which dynamic_events calls directly with lines it has resolved itself.
 * Openings and unchecked closings act on the lines as soon as the event's action runs. A
 * reconnection of several circuits instead chooses at that moment which circuit to watch and
 * leaves a CircuitsReconnect in the simulator's watchers, which finishes the work over later
 * calls.
 */
#include "bridge/dynamics/island_events.hpp"

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "bridge/dynamics/settings_check.hpp"
#include "bridge/topology.hpp"
#include "bridge/values.hpp"
#include "core/errors.hpp"
#include "core/number_text.hpp"
#include "der/dynamics/events.hpp"
#include "der/dynamics/synchronizer.hpp"

namespace tarvolt::bridge {
namespace {

namespace dyn = der::dynamics;

// The reconnection of parallel circuits: the synchroniser watches one of them and, once it has closed it, the
// others close with it; a synchroniser that gives up leaves them all open.
class CircuitsReconnect final : public dyn::Watcher {
public:
    CircuitsReconnect(dyn::RMSSimulator& sim, int watched, std::vector<int> others, double t0,
                      dyn::ReconnectSettings settings)
        : sync_(sim, watched, t0, std::move(settings)), watched_(watched), others_(std::move(others)) {}

    // Returns false as long as the synchroniser is undecided, and true once it has finished,
    // whether it closed the watched line or gave up.
    bool operator()(dyn::RMSSimulator& sim, double t, const Eigen::VectorXd& x, double dt) override {
        if (!sync_(sim, t, x, dt)) return false;
        // The synchroniser's result does not tell a closing from a give-up; the watched line's
        // state does, so it is read before the others are touched.
        if (sim.net.lines[static_cast<std::size_t>(watched_)].in_service) {
            for (const int k : others_) sim.net.lines[static_cast<std::size_t>(k)].in_service = true;
            sim.dirty = true;
        }
        return true;
    }

private:
    dyn::Synchronizer sync_;
    int watched_;
    std::vector<int> others_;
};

// The factory's event on the first line, acting on every line.
dyn::Event on_every_line(std::vector<dyn::Event> (*factory)(int, double), std::span<const int> lines, double t) {
    // Needs at least one line, which coupling_events checks before calling. The event keeps the
    // time and label made for the first line; with several lines only its action is replaced, so
    // the run still sees a single event.
    dyn::Event event = factory(lines.front(), t).front();
    if (lines.size() > 1) {
        std::vector<std::function<void(dyn::RMSSimulator&)>> actions;
        for (const int k : lines) actions.push_back(factory(k, t).front().action);
        event.action = [actions = std::move(actions)](dyn::RMSSimulator& sim) {
            for (const auto& action : actions) action(sim);
        };
    }
    return event;
}

}  // namespace

// For the series "L1+L2 - poste 2", the name "L2" fails on the part "L1", then matches "L2 - poste
// 2" because " - " follows it directly. That separator keeps "L2" from matching "L20 - poste 2".
bool names_coupling_line(std::string_view series, std::string_view name) {
    if (series == name) return true;
    std::size_t begin = 0;
    while (true) {
        const std::size_t plus = series.find('+', begin);
        // When no "+" is left, the count is npos and substr takes the rest of the text.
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
    // With one of the three absent, the others are not even parsed and the limits stay as
    // ReconnectSettings sets them.
    if (df != a.end() && dv != a.end() && dphi != a.end()) {
        // Limits on magnitudes: a negative one could never be met, +inf checks nothing.
        constexpr der::dynamics::Range LIMIT = der::dynamics::LIMIT;
        settings.limits = der::dynamics::SyncLimits{event_number(typ, "df", df->second, LIMIT),
                                                    event_number(typ, "dv", dv->second, LIMIT),
                                                    event_number(typ, "dphi", dphi->second, LIMIT)};
    }
    const auto timeoutIt = a.find("timeout");
    if (timeoutIt != a.end()) {
        // A time-out of +inf never gives up.
        settings.timeout = event_number(typ, "timeout", timeoutIt->second, der::dynamics::LIMIT);
    }
    settings.name = name;
    return settings;
}

std::vector<der::dynamics::Event> coupling_events(std::string_view typ, const EventAttributes& a,
                                                  std::span<const int> lines) {
    const auto lineIt = a.find("line");
    const std::string name = lineIt == a.end() ? std::string() : lineIt->second;
    // Comes before the time is read, so an unknown line is reported first when both are wrong; the
    // calls to lines.front() below also rely on it.
    if (lines.empty()) {
        throw core::BridgeError(fmt::format("élément série \"{}\" introuvable (point de couplage)", name));
    }

    const auto tIt = a.find("t");
    // The quotes are part of the key's text, because dynamic_events inserts it in its message
    // without adding its own.
    if (tIt == a.end()) throw core::KeyError("'t'");
    const double t = event_number(typ, "t", tIt->second);

    if (typ == "island") {
        dyn::Event event = on_every_line(dyn::line_trip, lines, t);
        event.label = fmt::format("îlotage : ouverture du point de couplage {}", name);
        return {std::move(event)};
    }
    if (typ == "line_close") {
        dyn::Event event = on_every_line(dyn::line_close, lines, t);
        event.label = fmt::format("fermeture de {} (sans synchro-check)", name);
        return {std::move(event)};
    }
    const dyn::ReconnectSettings settings = reconnect_settings(typ, a, name);
    // A single line uses this event unchanged; for several, its time and label stay and only the
    // action is replaced.
    std::vector<dyn::Event> events = dyn::reconnect(lines.front(), t, settings);
    if (lines.size() > 1) {
        // The line numbers are copied because the action runs after this call has returned, when
        // the caller's span may no longer be valid.
        events.front().action = [circuits = std::vector<int>(lines.begin(), lines.end()), t,
                                 settings](dyn::RMSSimulator& sim) {
            // Every circuit is checked before one is used as an index or a watcher is added.
            for (const int k : circuits) sim.net.check_line(k);
            // An open one, if any: across a closed one the island would be joined to the grid already.
            const auto open = std::find_if(circuits.begin(), circuits.end(), [&](int k) {
                return !sim.net.lines[static_cast<std::size_t>(k)].in_service;
            });
            // With circuits 4, 5 and 6 and only 4 in service, 5 is watched and the others are 4
            // and 6; setting 4 in service again changes nothing. If all are in service, the first
            // is watched.
            const int watched = open == circuits.end() ? circuits.front() : *open;
            std::vector<int> others;
            for (const int k : circuits) {
                if (k != watched) others.push_back(k);
            }
            sim.watchers.push_back(std::make_unique<CircuitsReconnect>(sim, watched, std::move(others), t, settings));
        };
    }
    return events;
}

std::vector<der::dynamics::Event> island_events(std::string_view typ, const EventAttributes& a,
                                                const std::vector<std::pair<std::string, int>>& named_lines) {
    const auto lineIt = a.find("line");
    const std::string name = lineIt == a.end() ? std::string() : lineIt->second;
    std::vector<int> lines;
    for (const auto& [series, line] : named_lines) {
        if (names_coupling_line(series, name)) {
            lines.push_back(line);
            // The first match in the given order wins, so the order of named_lines matters when
            // several series carry the name. Without a match, lines stays empty and
            // coupling_events refuses the event.
            break;
        }
    }
    return coupling_events(typ, a, lines);
}

std::vector<der::dynamics::Event> island_events(std::string_view typ, const EventAttributes& a, const Topology& topo,
                                                const LineOf& line_of) {
    std::vector<std::pair<std::string, int>> named;
    named.reserve(line_of.size());
    for (const auto& [group, line] : line_of) named.emplace_back(topo.series_name(group), line);
    return island_events(typ, a, named);
}

}  // namespace tarvolt::bridge
