#pragma once
// Transformer differential protection (87T), and the grouping of the network's terminals into nodes that
// tells whether a fault lies on the protected zone's end.
//
// A transformer is one or more elements tagged trafoName; the relay sees one element's fault currents (the
// one that carries tapRatio) and models both sides from them. Zero-sequence current is filtered out, as
// across a winding that blocks it. For a through fault the differential current is the mismatch between
// the actual and the set ratio plus the current transformer's saturation; for an internal fault every
// ampere is differential. Primary amperes, magnitudes.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "network/port.hpp"
#include "protection/device.hpp"
#include "shortcircuit/sc_result.hpp"

namespace tarvolt::network {
class Network;
}

namespace tarvolt::protection {

// Port Id → node: two Ids lie on one node exactly when their representatives are equal. Holds every port
// of every element and every Id their connection lists name.
// Invariant: root_ holds, for each slot of ids_, the slot of its representative.
class NodeMap {
public:
    explicit NodeMap(const network::Network& net);
    // The representative of a port Id, or nothing for an Id that neither a port nor a connection names.
    [[nodiscard]] std::optional<std::int32_t> representative(std::int64_t portId) const;
    [[nodiscard]] bool sameNode(std::int64_t a, std::int64_t b) const;

private:
    std::unordered_map<std::int64_t, std::int32_t> slot_;  // port Id → slot
    std::vector<std::int32_t> root_;
};

[[nodiscard]] NodeMap nodes(const network::Network& net);

// The elements of each transformer, looked up by its name, resolved once per name.
// Invariant: byTrafoName_ groups every element of net_ by the text of its trafoName tag ("" without one).
class TransformerIndex {
public:
    explicit TransformerIndex(const network::Network& net);

    // The chain's two ends and its ratio element, by position in networkComponents.
    struct Chain {
        std::size_t first = 0;  // its portIn is the "in" end of the zone
        std::size_t last = 0;   // its portOut is the "out" end
        std::size_t ratio = 0;  // the element whose currents the relay sees
    };
    // The elements tagged `name` ordered by Id; failing those, the elements named `name` in network order.
    // Nothing when neither exists.
    [[nodiscard]] std::optional<Chain> chain(const std::string& name);

private:
    struct TextHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
    };
    using Groups = std::unordered_map<std::string, std::vector<std::size_t>, TextHash, std::equal_to<>>;

    const network::Network* net_;  // not owned
    Groups byTrafoName_;
    // Built on the first name that no trafoName tag carries: most networks never need it.
    std::optional<Groups> byName_;
    std::unordered_map<std::string, std::optional<Chain>> resolved_;
};

struct DiffMeasure {
    double Idiff = 0.0;  // A, never negative
    double Ibias = 0.0;  // A
    bool internal = false;
};

// Nothing when the protected transformer is not found or its ratio element has no fault record.
[[nodiscard]] std::optional<DiffMeasure> trafo_diff(const Device& dev, const network::Network& net,
                                                    const shortcircuit::ElementRecords& per_dipole,
                                                    std::optional<std::int64_t> fault_port, const NodeMap& nodes,
                                                    TransformerIndex& transformers);

}  // namespace tarvolt::protection
