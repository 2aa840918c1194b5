#include "bridge/smartgrid/dr_events.hpp"

#include <cmath>
#include <optional>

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

double number(std::string_view key, std::string_view text) {
    const std::optional<double> x = core::parseReal(text);
    if (!x) {
        throw core::ValueError(
            fmt::format("évènement d'effacement : attribut {} non numérique ('{}')", key, std::string(text)));
    }
    if (!std::isfinite(*x)) {
        throw core::BridgeError(fmt::format("évènement d'effacement : valeur non finie pour l'attribut {} ({})", key,
                                            core::numberText(*x)));
    }
    return *x;
}

double required(const core::XmlTree& tree, core::XmlIndex element, std::string_view key) {
    const std::optional<std::string_view> text = attribute(tree, element, key);
    if (!text) throw core::BridgeError(fmt::format("évènement d'effacement : attribut '{}' manquant", key));
    return number(key, *text);
}

double optional(const core::XmlTree& tree, core::XmlIndex element, std::string_view key, double fallback) {
    const std::optional<std::string_view> text = attribute(tree, element, key);
    return text ? number(key, *text) : fallback;
}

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
        const double start = required(root, element, "start");
        const double end = required(root, element, "end");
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
        const std::optional<std::string_view> id = attribute(root, element, "id");
        DrEvent event{.id = id ? std::string(*id) : fmt::format("DR{}", position),
                      .signal = std::move(signal),
                      .start = start,
                      .end = end,
                      .mask = std::move(mask)};
        event.value = optional(root, element, "value", event.value);
        event.incentive = optional(root, element, "incentive", event.incentive);
        event.penalty = optional(root, element, "penalty", event.penalty);
        event.notice = optional(root, element, "notice", event.notice);
        events.push_back(std::move(event));
    }
    return events;
}

}  // namespace tarvolt::bridge
