// The direct reading of the plain form held against the full XML reading, which parse falls back on for
// every text the direct one declines: whatever the direct reading builds must be what the full one builds.
//
// The direct reading has no refusals of its own: a fault in the markup makes it decline, never throw, so
// that the full reading can name the fault. The only errors it can give come from the body both readings
// share (an XML declaration that never ends, a text too large for the tree's offsets). So "the same error
// kind" means: when the direct reading throws, the full one throws an error of the same class; when it
// builds a tree, the full one must build the same tree, and any error there is a disagreement, since the
// direct reading then took for sound a text that the parser refuses. A decline settles nothing: the full
// reading alone answers for that text, and the request target checks it.
//
// The trees are compared node by node through the tree's own reading (tag, text or its absence, attributes
// in order, children in order), from the root down, so that a node in the wrong place or a text cut
// differently shows as the path to a node that differs.

#include <cstddef>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <typeinfo>
#include <utility>
#include <vector>

#include "fuzz_support.hpp"
#include "protocol/request.hpp"

namespace {

using tarvolt::protocol::XmlIndex;
using tarvolt::protocol::XmlTree;

// The class of error a reading ends with, compared by name so that any class counts, not only those listed.
std::string errorClass(const std::exception& e) { return typeid(e).name(); }

std::string where(const std::vector<std::size_t>& path) {
    std::string text = "racine";
    for (const std::size_t k : path) text += "/" + std::to_string(k);
    return text;
}

// What differs between the two nodes themselves, none when nothing does; the message is built only for a
// finding, since every node of every input passes here.
const char* nodeDifference(const XmlTree& plain, XmlIndex a, const XmlTree& full, XmlIndex b) {
    if (plain.tag(a) != full.tag(b)) return "balises différentes";
    const std::optional<std::string_view> plainText = plain.text(a);
    const std::optional<std::string_view> fullText = full.text(b);
    if (plainText.has_value() != fullText.has_value()) return "texte présent d'un côté seulement";
    if (plainText && *plainText != *fullText) return "textes différents";
    const std::size_t attributes = plain.attributeCount(a);
    if (attributes != full.attributeCount(b)) return "nombres d'attributs différents";
    for (std::size_t k = 0; k < attributes; ++k) {
        const auto x = plain.attribute(a, k);
        const auto y = full.attribute(b, k);
        if (x.name != y.name || x.value != y.value) return "attributs différents";
    }
    return nullptr;
}

// With an explicit stack: the text may nest as deeply as its length allows.
void requireSameTree(const XmlTree& plain, const XmlTree& full) {
    tarvolt::fuzz::require(plain.size() == full.size(), "nombres de nœuds différents");
    struct Pending {
        XmlIndex a;
        XmlIndex b;
        std::vector<std::size_t> path;
    };
    std::vector<Pending> pending{{XmlTree::root(), XmlTree::root(), {}}};
    while (!pending.empty()) {
        Pending node = std::move(pending.back());
        pending.pop_back();
        if (const char* what = nodeDifference(plain, node.a, full, node.b)) {
            tarvolt::fuzz::fail(std::string(what) + " en " + where(node.path));
        }
        const auto plainChildren = plain.children(node.a);
        const auto fullChildren = full.children(node.b);
        auto x = plainChildren.begin();
        auto y = fullChildren.begin();
        for (std::size_t k = 0; x != plainChildren.end() || y != fullChildren.end(); ++k, ++x, ++y) {
            if (x == plainChildren.end() || y == fullChildren.end()) {
                tarvolt::fuzz::fail("nombres d'enfants différents en " + where(node.path));
            }
            std::vector<std::size_t> path = node.path;
            path.push_back(k);
            pending.push_back({*x, *y, std::move(path)});
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using tarvolt::fuzz::fail;
    using tarvolt::fuzz::require;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    std::optional<XmlTree> plain;
    try {
        plain = tarvolt::protocol::readPlainForm(text);
    } catch (const std::exception& refused) {
        try {
            (void)tarvolt::protocol::readFullForm(text);
        } catch (const std::exception& alsoRefused) {
            require(errorClass(refused) == errorClass(alsoRefused),
                    "la lecture directe et la lecture complète refusent d'erreurs différentes");
            return 0;
        }
        fail("la lecture directe refuse un texte que la lecture complète accepte");
    }
    if (!plain) return 0;
    require(plain->size() >= 1, "un arbre sans racine");
    try {
        const XmlTree full = tarvolt::protocol::readFullForm(text);
        requireSameTree(*plain, full);
    } catch (const std::exception&) {
        fail("la lecture complète refuse un texte que la lecture directe accepte");
    }
    return 0;
}
