// The request reader and the value conversion on arbitrary bytes: every input is either a tree or a
// ValueError, and every tag's text converts to a value or is refused with ValueError or OverflowError.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/errors.hpp"
#include "fuzz_support.hpp"
#include "protocol/request.hpp"

namespace {

using tarvolt::protocol::XmlIndex;
using tarvolt::protocol::XmlTree;

void convertAll(const XmlTree& tree, XmlIndex element, int depth) {
    for (const XmlIndex child : tree.children(element)) {
        try {
            (void)tarvolt::protocol::convert(tree.tag(child), tree.text(child));
        } catch (const tarvolt::core::ValueError&) {
        } catch (const tarvolt::core::OverflowError&) {
        }
        // The tree's own depth is bounded by the input; this walk only needs to stay off the stack's end.
        if (depth < 64) convertAll(tree, child, depth + 1);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    try {
        const XmlTree tree = tarvolt::protocol::parse(text);
        tarvolt::fuzz::require(tree.size() >= 1, "un arbre sans racine");
        convertAll(tree, XmlTree::root(), 0);
        (void)tarvolt::protocol::headerValue(tree, "grid-voltage");
        try {
            (void)tarvolt::protocol::extractNetworkNeutralPortId(tree);
        } catch (const tarvolt::core::ServerError&) {
            // A list or complex identifier is refused as a server error by design (the answer says
            // "erreur serveur : identifiant de port neutre illisible : …"); no other step may throw one.
        }
    } catch (const tarvolt::core::ValueError&) {
    } catch (const tarvolt::core::OverflowError&) {
    }
    return 0;
}
