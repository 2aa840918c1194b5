#include "bridge/smartgrid/dr_events.hpp"

#include <optional>
#include <string>

#include <fmt/format.h>

#include "bridge/values.hpp"
#include "core/errors.hpp"
#include "core/number_text.hpp"

namespace tarvolt::bridge {
namespace {

// The attribute whose name, with "-" read as "_", is `key`; the last one wins as in a dictionary.
std::optional<std::string_view> attribute(const core::XmlTree& tree, core::XmlIndex element, std::string_view key) {
    std::optional<std::string_view> found;
    for (std::size_t k = 0; k < tree.attributeCount(element); ++k) {
        const core::XmlAttribute a = tree.attribute(element, k);
        if (a.name.size() != key.size()) continue;
        bool same = true;
        for (std::size_t i = 0; i < key.size() && same; ++i) same = (a.name[i] == '-' ? '_' : a.name[i]) == key[i];
        if (same) found = a.value;
    }
    return found;
}

// The numbers of one <dr-event>, each refused by the event and the attribute outside its domain. The window may
// reach before or beyond the horizon and the value is a level, a reduction or a price adder of either sign; the
// incentive and the penalty are money per kWh and the notice a delay, none of them negative.
class EventNumbers {
public:
    EventNumbers(const core::XmlTree& tree, core::XmlIndex element, std::string_view id)
        : tree_(tree), element_(element), id_(id) {}

    double required(std::string_view key, core::Domain domain) const {
        const std::optional<std::string_view> text = attribute(tree_, element_, key);
        if (!text) throw core::BridgeError(fmt::format("évènement d'effacement : attribut '{}' manquant", key));
        return number(key, *text, domain);
    }
    double optional(std::string_view key, double fallback, core::Domain domain) const {
        const std::optional<std::string_view> text = attribute(tree_, element_, key);
        return text ? number(key, *text, domain) : fallback;
    }

private:
    double number(std::string_view key, std::string_view text, core::Domain domain) const {
        const std::optional<double> x = core::parseReal(text);
        if (!x) {
            throw core::ValueError(
                fmt::format("évènement d'effacement : attribut {} non numérique ('{}')", key, std::string(text)));
        }
        return in_domain(*x, domain, fmt::format("attribut {} de l'évènement d'effacement {}", key, id_));
    }

    const core::XmlTree& tree_;
    core::XmlIndex element_;
    std::string_view id_;
};

}  // namespace

std::vector<DrEvent> dr_events(const core::XmlTree& root, std::size_t T, double dt) {
    std::vector<DrEvent> events;
    const core::XmlIndex top = core::XmlTree::root();
    int position = 0;
    for (const core::XmlIndex element : root.children(top)) {
        if (root.tag(element) != "dr-event") continue;
        ++position;
        std::string signal(attribute(root, element, "signal").value_or("LOAD_DISPATCH"));
        for (char& c : signal) {
            if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        }
        bool known = false;
        for (const std::string_view s : DR_SIGNALS) known = known || s == signal;
        if (!known) {
            throw core::BridgeError(
                fmt::format("signal OpenADR \"{}\" inconnu ({})", signal, fmt::join(DR_SIGNALS, ", ")));
        }
        const std::optional<std::string_view> given = attribute(root, element, "id");
        const std::string id = given ? std::string(*given) : fmt::format("DR{}", position);
        const EventNumbers numbers(root, element, id);
        const double start = numbers.required("start", core::Domain::Finite);
        const double end = numbers.required("end", core::Domain::Finite);
        if (end <= start) throw core::BridgeError("évènement d'effacement : fin avant le début");

        // The tolerance keeps a step whose start time is the event's start up to rounding in k × dt.
        std::vector<bool> mask(T, false);
        bool covers = false;
        for (std::size_t k = 0; k < T; ++k) {
            const double tt = static_cast<double>(k) * dt;
            mask[k] = tt >= start - 1e-09 && tt < end - 1e-09;
            covers = covers || mask[k];
        }
        if (!covers) {
            throw core::BridgeError(fmt::format("évènement d'effacement hors de l'horizon ({} h)",
                                                fmt_number(static_cast<double>(T) * dt)));
        }
        DrEvent event{.id = id, .signal = std::move(signal), .start = start, .end = end, .mask = std::move(mask)};
        event.value = numbers.optional("value", event.value, core::Domain::Finite);
        event.incentive = numbers.optional("incentive", event.incentive, core::Domain::NonNegative);
        event.penalty = numbers.optional("penalty", event.penalty, core::Domain::NonNegative);
        event.notice = numbers.optional("notice", event.notice, core::Domain::NonNegative);
        events.push_back(std::move(event));
    }
    return events;
}

}  // namespace tarvolt::bridge
