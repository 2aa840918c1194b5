#include "bridge/dynamics/events.hpp"

#include <cmath>
#include <complex>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

#include "bridge/dynamics/island_events.hpp"
#include "bridge/dynamics/rms_model.hpp"
#include "bridge/dynamics/settings_check.hpp"
#include "bridge/values.hpp"
#include "core/errors.hpp"
#include "core/number_text.hpp"
#include "core/request_tree.hpp"
#include "core/value.hpp"
#include "der/dynamics/events.hpp"
#include "der/dynamics/tap_changer_ctl.hpp"
#include "network/branch.hpp"
#include "network/dipole.hpp"
#include "network/network.hpp"
#include "regulation/tap_changer.hpp"

namespace tarvolt::bridge {
namespace {

namespace dyn = der::dynamics;

// Attributes first, then trimmed child texts overriding them; "-" in a name reads as "_".
class Fields {
public:
    Fields(const core::XmlTree& tree, core::XmlIndex event) {
        for (std::size_t k = 0; k < tree.attributeCount(event); ++k) {
            const core::XmlAttribute a = tree.attribute(event, k);
            put(a.name, a.value);
        }
        for (const core::XmlIndex child : tree.children(event)) {
            put(tree.tag(child), trim(tree.text(child).value_or("")));
        }
        const std::string* t = find("type");
        type_ = t == nullptr ? std::string() : *t;
    }

    [[nodiscard]] const std::string& type() const { return type_; }
    [[nodiscard]] const std::string* find(std::string_view name) const {
        for (const auto& [key, value] : fields_) {
            if (key == name) return &value;
        }
        return nullptr;
    }
    [[nodiscard]] const std::string& required(std::string_view name) const {
        const std::string* v = find(name);
        if (v == nullptr) throw core::BridgeError(fmt::format("évènement {} : attribut '{}' manquant", type_, name));
        return *v;
    }
    // A decimal number; a text that is not one is a malformed request, a non-finite one would never fire.
    [[nodiscard]] double number(std::string_view name, std::string_view text,
                                dyn::Range range = dyn::ANY) const {
        return event_number(type_, name, text, range);
    }
    [[nodiscard]] double number(std::string_view name, dyn::Range range = dyn::ANY) const {
        return number(name, required(name), range);
    }
    [[nodiscard]] double number_or(std::string_view name, double fallback) const {
        const std::string* v = find(name);
        return v == nullptr ? fallback : number(name, *v);
    }

    [[nodiscard]] EventAttributes attributes() const { return {fields_.begin(), fields_.end()}; }

private:
    static std::string_view trim(std::string_view s) {
        const auto blank = [](char c) {
            return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
        };
        while (!s.empty() && blank(s.front())) s.remove_prefix(1);
        while (!s.empty() && blank(s.back())) s.remove_suffix(1);
        return s;
    }
    void put(std::string_view raw, std::string_view value) {
        std::string name(raw);
        for (char& c : name) {
            if (c == '-') c = '_';
        }
        for (auto& [key, old] : fields_) {
            if (key == name) {
                old = std::string(value);
                return;
            }
        }
        fields_.emplace_back(std::move(name), std::string(value));
    }

    std::vector<std::pair<std::string, std::string>> fields_;
    std::string type_;
};

// A complex number written with j: a real, an imaginary part, or their sum or difference, optionally in
// parentheses; blanks are already removed. Nothing else is accepted.
std::optional<std::complex<double>> parse_complex(std::string_view s) {
    if (s.size() >= 2 && s.front() == '(' && s.back() == ')') s = s.substr(1, s.size() - 2);
    if (s.empty()) return std::nullopt;
    if (s.back() != 'j' && s.back() != 'J') {
        const auto re = core::parseReal(s);
        if (!re) return std::nullopt;
        return std::complex<double>(*re, 0.0);
    }
    s.remove_suffix(1);
    // The split between the parts is the last sign that is neither leading nor an exponent's.
    std::size_t split = std::string_view::npos;
    for (std::size_t k = s.size(); k-- > 1;) {
        if ((s[k] == '+' || s[k] == '-') && s[k - 1] != 'e' && s[k - 1] != 'E') {
            split = k;
            break;
        }
    }
    const std::string_view re_text = split == std::string_view::npos ? std::string_view() : s.substr(0, split);
    std::string_view im_text = split == std::string_view::npos ? s : s.substr(split);
    double re = 0.0;
    if (!re_text.empty()) {
        const auto r = core::parseReal(re_text);
        if (!r) return std::nullopt;
        re = *r;
    }
    double im = 0.0;
    if (im_text.empty() || im_text == "+") {
        im = 1.0;
    } else if (im_text == "-") {
        im = -1.0;
    } else {
        if (im_text.front() == '+') im_text.remove_prefix(1);
        const auto i = core::parseReal(im_text);
        if (!i) return std::nullopt;
        im = *i;
    }
    return std::complex<double>(re, im);
}

void append(std::vector<dyn::Event>& out, std::vector<dyn::Event> made) {
    for (dyn::Event& e : made) out.push_back(std::move(e));
}

}  // namespace

EventLines event_line_names(const core::XmlTree& root) {
    EventLines names;
    for (const core::XmlIndex child : root.children(core::XmlTree::root())) {
        if (root.tag(child) != "event") continue;
        const Fields fields(root, child);
        const std::string& type = fields.type();
        const bool coupling = type == "reconnect" || type == "line_close";
        if (type != "line_trip" && !coupling) continue;
        // The coupling-point rule reads an absent line as the empty name.
        const std::string* line = fields.find("line");
        if (coupling) {
            names.coupling.push_back(line == nullptr ? std::string() : *line);
        } else if (line != nullptr) {
            names.tripped.push_back(*line);
        }
    }
    return names;
}

std::vector<dyn::Event> dynamic_events(const core::XmlTree& root, const RmsModel& model) {
    const Topology& topo = model.topo;
    std::unordered_map<std::string, std::size_t> device_by_name;
    for (std::size_t k = 0; k < model.sim->devices().size(); ++k) device_by_name[model.sim->device(k).name()] = k;

    // Built at the first event that names a line, so that many of them cost linear time.
    std::optional<SeriesNames> series_names;
    const auto names = [&]() -> const SeriesNames& {
        if (!series_names) series_names.emplace(topo);
        return *series_names;
    };
    // The lines of group g: those of the circuits `line` designates, or every one; the one line of a folded group.
    const auto lines_of = [&](std::size_t g, std::optional<std::pair<std::string_view, SeriesNames::Rule>> line) {
        const std::vector<int>& apart = model.branch_lines[g];
        if (apart.empty()) return std::vector<int>{model.line_of[g]};
        if (!line) return apart;
        std::vector<int> out;
        for (const std::size_t c : names().circuits(g, line->first, line->second)) out.push_back(apart[c]);
        return out;
    };
    // The <event> children, read once for the two walks below; an event's place is its index here.
    std::vector<Fields> events;
    for (const core::XmlIndex child : root.children(core::XmlTree::root())) {
        if (root.tag(child) == "event") events.emplace_back(root, child);
    }
    // Where the first island of each group acts in the run's order (its time, then its place among the events): a
    // reconnection after it joins again what it separated. An island whose line or time does not read, or whose
    // time is not finite, is refused in its turn below.
    using Place = std::pair<double, std::size_t>;
    std::vector<std::optional<Place>> first_island(topo.series().size());
    const auto time_of = [](const Fields& f) {
        const std::string* t = f.find("t");
        return t == nullptr ? std::optional<double>() : core::parseReal(*t);
    };
    for (std::size_t at = 0; at < events.size(); ++at) {
        const Fields& f = events[at];
        if (f.type() != "island") continue;
        // The coupling-point rule reads an absent line as the empty name.
        const std::string* line = f.find("line");
        const std::string_view name = line == nullptr ? std::string_view() : std::string_view(*line);
        const std::optional<std::size_t> g = names().group(name, SeriesNames::Rule::CouplingPoint);
        const std::optional<double> t = time_of(f);
        if (!g || !t || !std::isfinite(*t)) continue;
        std::optional<Place>& first = first_island.at(*g);
        if (!first || Place{*t, at} < *first) first = Place{*t, at};
    }
    const auto after_island = [&](std::size_t g, std::optional<double> t, std::size_t at) {
        const std::optional<Place>& first = first_island.at(g);
        return t && first && *first < Place{*t, at};
    };
    const auto node_of = [&](const Fields& f) {
        const std::string* bus = f.find("bus");
        const int node = topo.find_node(bus == nullptr ? core::Value() : core::Value(*bus));
        return std::pair{model.ix.at(static_cast<std::size_t>(node)), topo.names()[static_cast<std::size_t>(node)]};
    };

    std::vector<dyn::Event> out;
    for (std::size_t at = 0; at < events.size(); ++at) {
        const Fields& f = events[at];
        const std::string& type = f.type();
        if (type == "fault") {
            const std::string* written = f.find("z");
            const std::string z_text = written == nullptr ? std::string("0") : *written;
            std::string packed;
            for (const char c : z_text) {
                if (c != ' ' && c != '\t' && c != '\n' && c != '\r') packed.push_back(c);
            }
            const std::optional<std::complex<double>> z = parse_complex(packed);
            if (!z) {
                throw core::ValueError(
                    fmt::format("évènement fault : nombre complexe attendu pour 'z', '{}' reçu", z_text));
            }
            // A fault draws power through its resistance; its reactance may be of either sign.
            (void)checked(z->real(), dyn::NON_NEGATIVE, event_field(type, "z") + " (partie réelle)");
            (void)checked(z->imag(), dyn::ANY, event_field(type, "z") + " (partie imaginaire)");
            const auto [bus, name] = node_of(f);
            const double t_on = f.number("t_on");
            const double t_off = f.number("t_off");
            std::vector<dyn::Event> made = dyn::fault(bus, t_on, t_off, *z);
            made.at(0).label = fmt::format("défaut triphasé sur {} (Zf = {} pu)", name, z_text);
            made.at(1).label = fmt::format("élimination du défaut sur {}", name);
            append(out, std::move(made));
        } else if (type == "load_step") {
            const auto [bus, name] = node_of(f);
            const double dp = f.number_or("dp", 0.0);
            const double dq = f.number_or("dq", 0.0);
            const double t = f.number("t");
            std::vector<dyn::Event> made = dyn::load_step(bus, dp / model.sb, dq / model.sb, t);
            const std::string* dp_text = f.find("dp");
            const std::string* dq_text = f.find("dq");
            made.at(0).label =
                fmt::format("échelon de charge sur {} : {} MW, {} Mvar", name, dp_text ? *dp_text : std::string("0"),
                            dq_text ? *dq_text : std::string("0"));
            append(out, std::move(made));
        } else if (type == "line_trip") {
            const std::string* given = f.find("line");
            const std::string line = given == nullptr ? std::string() : *given;
            const std::optional<std::size_t> g = names().group(line, SeriesNames::Rule::Line);
            if (!g) throw core::BridgeError(fmt::format("élément série \"{}\" introuvable", line));
            const double t = f.number("t");
            for (const int k : lines_of(*g, std::pair{std::string_view(line), SeriesNames::Rule::Line})) {
                append(out, dyn::line_trip(k, t));
            }
        } else if (type == "set" || type == "p_avail") {
            const std::string* device = f.find("device");
            const auto it = device == nullptr ? device_by_name.end() : device_by_name.find(*device);
            if (it == device_by_name.end()) {
                throw core::BridgeError(
                    fmt::format("dispositif \"{}\" introuvable", device == nullptr ? std::string("None") : *device));
            }
            const std::string attr = type == "p_avail" ? std::string("p_avail") : f.required("attr");
            const dyn::Device& dev = model.sim->device(it->second);
            const std::optional<dyn::FieldInfo> info = dev.field_info(attr);
            // A name the device has no field of would be logged as done while nothing reads it.
            if (!info) {
                throw core::BridgeError(fmt::format("dispositif \"{}\" : attribut \"{}\" inconnu", *device, attr));
            }
            if (info->use == dyn::FieldUse::Fixed) {
                throw core::BridgeError(fmt::format(
                    "dispositif \"{}\" : l'attribut \"{}\" ne peut pas changer pendant une simulation", *device, attr));
            }
            // Read as a number of the event, then held to the field's own range under the field's name.
            const dyn::Range infinities{core::Domain::Finite, info->range.kept};
            const double value = checked(f.number("value", infinities), info->range,
                                         fmt::format("dispositif \"{}\" : attribut \"{}\"", *device, attr));
            // The request's value is a number: a field that takes a text, or only None, is out of its reach.
            if (!dyn::takes(info->kind, core::Value(value))) {
                throw core::BridgeError(fmt::format(
                    "dispositif \"{}\" : l'attribut \"{}\" ne prend pas de valeur numérique", *device, attr));
            }
            if (const std::optional<std::string> fault = dev.control_fault(attr, core::Value(value))) {
                throw core::BridgeError(fmt::format("dispositif \"{}\" : {}", *device, *fault));
            }
            const double t = f.number("t");
            std::vector<dyn::Event> made = dyn::set_attr(dev, attr, core::Value(value), t);
            if (type == "p_avail") {
                made.at(0).label = fmt::format("puissance disponible de {} : {} pu", *device, f.required("value"));
            }
            append(out, std::move(made));
        } else if (type == "island" || type == "reconnect" || type == "line_close") {
            const std::string* given = f.find("line");
            const std::string line = given == nullptr ? std::string() : *given;
            std::vector<int> lines;
            if (const std::optional<std::size_t> g = names().group(line, SeriesNames::Rule::CouplingPoint)) {
                // An island needs every parallel circuit of its coupling point open, and a reconnection after it
                // closes the whole coupling point it opened, whichever circuit it names; the others act on what
                // they name.
                const bool whole = type == "island" || (type == "reconnect" && after_island(*g, time_of(f), at));
                lines = whole ? lines_of(*g, std::nullopt)
                              : lines_of(*g, std::pair{std::string_view(line), SeriesNames::Rule::CouplingPoint});
            }
            try {
                append(out, coupling_events(type, f.attributes(), lines));
            } catch (const core::KeyError& e) {
                throw core::BridgeError(fmt::format("évènement {} : attribut {} manquant", type, e.what()));
            }
        } else {
            throw core::BridgeError(fmt::format(
                "évènement \"{}\" inconnu (fault, load_step, line_trip, set, p_avail, island, reconnect, line_close)",
                type));
        }
    }
    return out;
}

std::vector<dyn::Event> tap_events(const network::Network& net, const core::XmlTree& root, const RmsModel& model) {
    // A negative delay would move the tap at every sample.
    const double delay = header_in(root, "tap-delay", 30.0, core::Domain::NonNegative);
    const double delay_next = header_in(root, "tap-delay-next", 10.0, core::Domain::NonNegative);
    const Topology& topo = model.topo;
    std::vector<dyn::Event> out;
    for (std::size_t g = 0; g < topo.series().size() && g < model.line_of.size(); ++g) {
        const network::Branch* br = topo.series_tap(g);
        if (br == nullptr) continue;
        const std::optional<network::DipoleIndex> element = Topology::changer(*br);
        if (!element) continue;
        const regulation::tapchanger::TapChanger tc(net, *element);
        if (!tc.automatic || !tc.node) continue;
        const network::Dipole& d = net.dipole(*element);
        // The regulator counts positions in int; a setting beyond that range is not a tap position.
        for (const std::int64_t p : {tc.pos, tc.pmin, tc.pmax}) {
            if (p < std::numeric_limits<int>::min() || p > std::numeric_limits<int>::max()) {
                throw core::BridgeError(fmt::format("{} : position de prise {} hors limites", name_text(d.name()), p));
            }
        }
        const bool unnamed = d.name().isNone() || (d.name().isText() && d.name().asText().empty());
        append(out, dyn::tap_control(model.line_of[g], model.ix.at(static_cast<std::size_t>(*tc.node)),
                                     {.vset = tc.vset,
                                      .band = tc.band,
                                      .delay = delay,
                                      .delay_next = delay_next,
                                      .pct = tc.pct,
                                      .pos = static_cast<int>(tc.pos),
                                      .pmin = static_cast<int>(tc.pmin),
                                      .pmax = static_cast<int>(tc.pmax),
                                      .name = unnamed ? std::string("OLTC") : name_text(d.name()),
                                      .primary = tc.primary}));
    }
    return out;
}

}  // namespace tarvolt::bridge
