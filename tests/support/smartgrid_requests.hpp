#pragma once
// Request trees for the smart-grid studies (header settings, then <dr-event> elements written with attributes
// only) and a reader of the indicator lines of an answer section. Header-only, like the other fixtures.
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "core/request_tree.hpp"
#include "support/der_networks.hpp"

namespace tarvolt::testing {

using Attributes = std::vector<std::pair<std::string, std::string>>;

inline core::XmlTree eventRequest(const Settings& settings, const std::vector<Attributes>& events = {}) {
    using Builder = core::XmlTree::Builder;
    core::XmlTree tree = settingsTree(settings);
    // settingsTree numbers the root 0 and its children 1, 2, ... in order
    const std::int32_t root = 0;
    std::int32_t previous = settings.empty() ? core::XmlTree::noNode : static_cast<std::int32_t>(settings.size());
    for (const Attributes& a : events) {
        const std::int32_t node = Builder::addNode(tree, "dr-event");
        Builder::link(tree, root, previous, node);
        for (const auto& [name, value] : a) Builder::addAttribute(tree, node, name, value);
        previous = node;
    }
    return tree;
}

// Every <kpi name="…">value</kpi> line of a section, by name.
inline std::map<std::string, double> kpiLines(const std::string& section) {
    std::map<std::string, double> out;
    const std::string open = "<kpi name=\"";
    for (std::size_t at = section.find(open); at != std::string::npos; at = section.find(open, at + 1)) {
        const std::size_t nameEnd = section.find("\">", at);
        const std::size_t valueEnd = section.find("</kpi>", nameEnd);
        out[section.substr(at + open.size(), nameEnd - at - open.size())] =
            std::stod(section.substr(nameEnd + 2, valueEnd - nameEnd - 2));
    }
    return out;
}

}  // namespace tarvolt::testing
