#pragma once
// The request text as an element tree, and the typed values of its tags.
//
// A request is a sequence of XML elements with no single document element (header tags, then the
// <dipoles> section), so it is read as the content of a synthetic root element. Only tag names and the
// character data that comes before an element's first child are kept, with each element's attributes;
// the data that follows a child element is not kept. The tree itself is a core record.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/request_tree.hpp"
#include "core/value.hpp"

namespace tarvolt::protocol {

using core::XmlIndex;
using core::XmlTree;

// Parses the request text. Refuses, as a ValueError, what a conforming XML parser refuses: mismatched
// tags, an undefined entity or stray "&", a second XML declaration, a document type declaration, a
// character that XML forbids; and an XML declaration at the start that never ends.
[[nodiscard]] XmlTree parse(std::string_view text);

// The two readings parse chooses between, each on its own so that checks can hold them against each other:
// the direct reading of the plain form nearly every request has (none for a text in any other form), and
// the full XML reading, which parse takes for every other text and which refuses what parse refuses.
[[nodiscard]] std::optional<XmlTree> readPlainForm(std::string_view text);
[[nodiscard]] XmlTree readFullForm(std::string_view text);

// The converted value of the first direct child of the root with that tag, or fallback when it is
// missing, has no text or only white space.
[[nodiscard]] core::Value headerValue(const XmlTree& tree, std::string_view tag, core::Value fallback = {});

// The typed value of a tag's text: names and types stay texts; Id, ownerId, sign and numNode are integers
// truncated toward zero; "[...]" is a list (of integers for IdPorts and IdConnectedPorts, of reals
// otherwise); true/false in any case are booleans; a real number is a real; anything else stays text.
// Throws ValueError for a value that cannot be read, OverflowError for an infinite integer.
// `where` follows the tag in the refusals of an integer tag (" du dipole n° 3"), so that they name the element.
[[nodiscard]] core::Value convert(std::string_view tag, std::optional<std::string_view> text,
                                  std::string_view where = {});

// The neutral port's identifier from the `neutral-port-Id` header, none when it is missing or blank.
[[nodiscard]] std::optional<std::int64_t> extractNetworkNeutralPortId(const XmlTree& tree);
[[nodiscard]] std::optional<std::int64_t> extractNetworkNeutralPortId(std::string_view text);

}  // namespace tarvolt::protocol
