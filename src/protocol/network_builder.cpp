#include "protocol/network_builder.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <compare>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/domain.hpp"
#include "core/errors.hpp"
#include "core/number_text.hpp"
#include "core/short_copy.hpp"
#include "core/text_case.hpp"
#include "core/value.hpp"
#include "network/dipole.hpp"
#include "network/element_classes.hpp"
#include "network/network.hpp"
#include "network/topology.hpp"
#include "protocol/answer.hpp"

namespace tarvolt::protocol {
namespace {

using network::Dipole;
using network::DipoleIndex;
using network::Network;

using Factory = DipoleIndex (*)(Network&);

struct KindEntry {
    std::string_view kind;
    Factory make;
};

// Kind texts compared exactly, letter case included.
constexpr std::array<KindEntry, 16> KINDS{{
    {"ACcurrentSource", [](Network& n) { return network::addACcurrentSource(n); }},
    {"ACvoltageSource", [](Network& n) { return network::addACvoltageSource(n); }},
    {"DCvoltageSource", [](Network& n) { return network::addDCvoltageSource(n); }},
    {"DCcurrentSource", [](Network& n) { return network::addDCcurrentSource(n); }},
    {"Resistor", [](Network& n) { return network::addResistor(n); }},
    {"Inductor", [](Network& n) { return network::addInductor(n); }},
    {"Capacitor", [](Network& n) { return network::addCapacitor(n); }},
    {"Dipole", [](Network& n) { return n.addDipole(); }},
    {"Impedance", [](Network& n) { return network::addImpedance(n); }},
    {"Admittance", [](Network& n) { return network::addAdmittance(n); }},
    {"Amperemeter", [](Network& n) { return network::addAmperemeter(n); }},
    {"Voltmeter", [](Network& n) { return network::addVoltmeter(n); }},
    {"Switch", [](Network& n) { return network::addSwitch(n); }},
    {"PVbus", [](Network& n) { return network::addPVbus(n); }},
    {"PQbus", [](Network& n) { return network::addPQbus(n); }},
    {"SlackBus", [](Network& n) { return network::addSlackBus(n); }},
}};

// The value is the tag's own, read for this call: a setter that keeps a list or a text takes it over.
using Setter = void (*)(Dipole&, core::Value&&);

// How the builder reads the tag's text. The plain forms are those it reads itself, giving what convert gives
// for them: an untyped tag gives the real of a plain decimal text, the identifier the integer of plain digits
// (written straight into the element, as its setter would store it), an identifier list its plain
// identifiers, the name its trimmed text. A pair is the list of reals that the series resistance and
// reactance take, entry 0 and 1, as their setter does for such a list. Any other text goes through convert.
// A skipped tag is not read at all. A number setting reads as an untyped tag but refuses what is no number:
// its setter would keep the value it had without a word, so that a decimal comma (1,5) or a stray word
// would turn a resistance into a short. An empty text is a setting left unwritten.
enum class Reading { Real, Number, Identifier, RealPair, IdentifierList, Name, Skipped };

struct PropertyEntry {
    std::string_view tag;
    Setter set;
    Reading reading = Reading::Real;
};

// The settable properties, the same for every kind. `type` is read before the element exists, so its tag is
// skipped here; portIn and portOut are replaced by the element's <port> children afterwards, so their tags
// are read and then have no lasting effect.
constexpr std::array<PropertyEntry, 25> PROPERTIES{{
    {"Id", [](Dipole& d, core::Value&& v) { d.setId(v); }, Reading::Identifier},
    {"owner", [](Dipole& d, core::Value&& v) { d.setOwner(std::move(v)); }},
    {"IdPorts", [](Dipole& d, core::Value&& v) { d.setIdPorts(std::move(v)); }, Reading::IdentifierList},
    {"name", [](Dipole& d, core::Value&& v) { d.setName(std::move(v)); }, Reading::Name},
    {"type", [](Dipole&, core::Value&&) {}, Reading::Skipped},
    {"portIn", [](Dipole&, core::Value&&) {}},
    {"portOut", [](Dipole&, core::Value&&) {}},
    {"f", [](Dipole& d, core::Value&& v) { d.setF(v); }, Reading::Number},
    {"E", [](Dipole& d, core::Value&& v) { d.setE(v); }, Reading::Number},
    {"J", [](Dipole& d, core::Value&& v) { d.setJ(v); }, Reading::Number},
    {"phase", [](Dipole& d, core::Value&& v) { d.setPhase(v); }, Reading::Number},
    {"Pgen", [](Dipole& d, core::Value&& v) { d.setPgen(v); }, Reading::Number},
    {"Qgen", [](Dipole& d, core::Value&& v) { d.setQgen(v); }, Reading::Number},
    {"Pload", [](Dipole& d, core::Value&& v) { d.setPload(v); }, Reading::Number},
    {"Qload", [](Dipole& d, core::Value&& v) { d.setQload(v); }, Reading::Number},
    {"V", [](Dipole& d, core::Value&& v) { d.setV(v); }, Reading::Number},
    {"R", [](Dipole& d, core::Value&& v) { d.setR(v); }, Reading::Number},
    {"L", [](Dipole& d, core::Value&& v) { d.setL(v); }, Reading::Number},
    {"C", [](Dipole& d, core::Value&& v) { d.setC(v); }, Reading::Number},
    {"X", [](Dipole& d, core::Value&& v) { d.setX(v); }, Reading::Number},
    {"R_X", [](Dipole& d, core::Value&& v) { d.setR_X(v); }, Reading::RealPair},
    {"G", [](Dipole& d, core::Value&& v) { d.setG(v); }, Reading::Number},
    {"B", [](Dipole& d, core::Value&& v) { d.setB(v); }, Reading::Number},
    {"I", [](Dipole& d, core::Value&& v) { d.setI(v); }, Reading::Number},
    {"U", [](Dipole& d, core::Value&& v) { d.setU(v); }, Reading::Number},
}};

// The identifier reading writes the element's Id itself, not through the entry's setter: it is that tag's
// alone.
static_assert([] {
    for (const PropertyEntry& entry : PROPERTIES) {
        if ((entry.reading == Reading::Identifier) != (entry.tag == "Id")) return false;
    }
    return true;
}());

// Every element child comes through here. No two property tags share both their length and their first
// byte, so those two pick the one candidate, and one comparison settles the tag; a new tag that breaks this
// stops the build.
constexpr std::size_t LONGEST_PROPERTY = 7;
constexpr auto PROPERTY_SLOTS = [] {
    std::array<std::array<std::int8_t, 128>, LONGEST_PROPERTY + 1> slots{};
    for (auto& row : slots) row.fill(-1);
    for (std::size_t k = 0; k < PROPERTIES.size(); ++k) {
        const std::string_view tag = PROPERTIES[k].tag;
        std::int8_t& slot = slots.at(tag.size()).at(static_cast<unsigned char>(tag.front()));
        if (slot != -1) throw "two property tags share their length and first byte";
        slot = static_cast<std::int8_t>(k);
    }
    return slots;
}();

// A tag equal to a name known when compiling: the comparison is then made in place, in a load or two,
// instead of a call to the library's.
template <std::size_t N>
bool isTag(std::string_view tag, const char (&name)[N]) {
    return tag.size() == N - 1 && std::memcmp(tag.data(), name, N - 1) == 0;
}

// Equal texts, both known only at run time. Tags and kind texts are short: up to 16 bytes they are compared
// in place, in two overlapping loads of each, where the library's comparison would cost a call. Inline: every
// element child is compared with the port tag.
[[gnu::always_inline]] inline bool sameText(std::string_view a, std::string_view b) {
    return a.size() == b.size() && core::equalShort(a.data(), b.data(), a.size());
}

// Inline: every element child but the ports comes here.
[[gnu::always_inline]] inline const PropertyEntry* findProperty(std::string_view tag) {
    if (tag.empty() || tag.size() > LONGEST_PROPERTY) return nullptr;
    const auto first = static_cast<unsigned char>(tag.front());
    if (first >= PROPERTY_SLOTS[0].size()) return nullptr;
    const std::int8_t slot = PROPERTY_SLOTS[tag.size()][first];
    if (slot < 0) return nullptr;
    // The candidate has the tag's length and first byte; the rest is compared in place.
    const PropertyEntry& entry = PROPERTIES[static_cast<std::size_t>(slot)];
    return core::equalShort(entry.tag.data(), tag.data(), tag.size()) ? &entry : nullptr;
}

// A list tag's trimmed text of plain identifiers, the common form, read straight into the element's typed
// list: the same integers that convert would give. False, with nothing stored, for any other text (convert
// then reads it).
template <typename Store>
bool plainIdentifiers(std::string_view text, Store store) {
    if (!text.starts_with('[')) return false;
    std::array<std::int64_t, core::PLAIN_LIST_ITEMS> found;
    const auto count = core::plainIdentifierList(text, found);
    if (!count) return false;
    store(std::span<const std::int64_t>(found.data(), *count));
    return true;
}

// An element lists its two ports ("[20480, 20481]"), a port nearly always one port or none ("[8463]", "[]"):
// those forms, with a comma and at most one blank between two identifiers, are read in place, giving what
// plainIdentifiers gives for them, without its general scan; any other text goes there.
template <typename Store>
bool plainShortIdentifiers(std::string_view text, Store store) {
    if (text.size() >= 2 && text.front() == '[' && text.back() == ']') {
        const std::string_view inner = text.substr(1, text.size() - 2);
        if (inner.empty()) {
            store(std::span<const std::int64_t>());
            return true;
        }
        if (const auto first = core::leadingPlainInteger(inner)) {
            if (first->length == inner.size()) {
                store(std::span<const std::int64_t>(&first->value, 1));
                return true;
            }
            if (inner[first->length] == ',') {
                std::string_view rest = inner.substr(first->length + 1);
                if (rest.starts_with(' ')) rest.remove_prefix(1);
                if (const auto second = core::plainInteger(rest)) {
                    const std::array<std::int64_t, 2> pair{first->value, *second};
                    store(std::span<const std::int64_t>(pair));
                    return true;
                }
            }
        }
    }
    return plainIdentifiers(text, store);
}

// Every element's kind comes through here. Kinds of one length differ in the exclusive or of their
// first three bytes, so the length and those bits pick the one candidate, and one comparison settles the
// text; a new kind that breaks this stops the build.
constexpr std::size_t SHORTEST_KIND = 5;
constexpr std::size_t LONGEST_KIND = 15;
constexpr unsigned kindKey(std::string_view kind) {
    return (static_cast<unsigned char>(kind[0]) ^ static_cast<unsigned char>(kind[1]) ^
            static_cast<unsigned char>(kind[2])) & 0x7FU;
}
constexpr auto KIND_SLOTS = [] {
    std::array<std::array<std::int8_t, 128>, LONGEST_KIND - SHORTEST_KIND + 1> slots{};
    for (auto& row : slots) row.fill(-1);
    for (std::size_t k = 0; k < KINDS.size(); ++k) {
        const std::string_view kind = KINDS[k].kind;
        if (kind.size() < SHORTEST_KIND || kind.size() > LONGEST_KIND) throw "a kind text outside the lengths";
        std::int8_t& slot = slots.at(kind.size() - SHORTEST_KIND).at(kindKey(kind));
        if (slot != -1) throw "two kind texts share their length and key";
        slot = static_cast<std::int8_t>(k);
    }
    return slots;
}();

const KindEntry* findKind(std::string_view kind) {
    if (kind.size() < SHORTEST_KIND || kind.size() > LONGEST_KIND) return nullptr;
    const std::int8_t slot = KIND_SLOTS[kind.size() - SHORTEST_KIND][kindKey(kind)];
    if (slot < 0) return nullptr;
    const KindEntry& entry = KINDS[static_cast<std::size_t>(slot)];
    return sameText(entry.kind, kind) ? &entry : nullptr;
}

enum class PortTag { Id, ownerId, sign, IdConnectedPorts, Other };

// The tags a port reads, told apart by their length first: every port child comes here.
PortTag portTag(std::string_view tag) {
    switch (tag.size()) {
    case 2:
        return isTag(tag, "Id") ? PortTag::Id : PortTag::Other;
    case 4:
        return isTag(tag, "sign") ? PortTag::sign : PortTag::Other;
    case 7:
        return isTag(tag, "ownerId") ? PortTag::ownerId : PortTag::Other;
    case 16:
        return isTag(tag, "IdConnectedPorts") ? PortTag::IdConnectedPorts : PortTag::Other;
    default:
        return PortTag::Other;
    }
}

[[noreturn]] void refuseSetting(const Dipole& dipole, std::string_view key, const std::string& fault) {
    throw core::ValueError(fmt::format("réglage {} du dipole {} : {}", key, dipole.label(), fault));
}

// text: the tag's trimmed text, which convert read as value.
void refuseNonNumber(const Dipole& dipole, std::string_view tag, std::string_view text, const core::Value& value) {
    if (value.isNumber() || (value.isText() && value.asText().empty())) return;
    refuseSetting(dipole, tag, core::notNumberPhrase(core::textRepr(text)));
}

// A series resistance and reactance come as a bracketed pair: a text such as "1.2, 3.5" or "(1.2, 3.5)" would
// otherwise be taken character by character, and a single number or item leaves no reactance.
[[gnu::noinline]] void refuseNonPair(const Dipole& dipole, std::string_view tag, std::string_view text,
                                     const core::Value& value) {
    if (value.isList() && value.asList().size() >= 2) return;
    refuseSetting(dipole, tag, fmt::format("paire [résistance, réactance] attendue, reçu {}", core::textRepr(text)));
}

// An identifier list comes bracketed; any other text would be read as a list of its characters, none of which
// names a port, and the element would stand unconnected without a word. An empty text is an empty list. `side`
// names the port that holds the list ("premier", "second"), or is empty for the element's own list.
[[gnu::noinline]] void refuseNonIdentifierList(const Dipole& dipole, std::string_view side, std::string_view tag,
                                               std::string_view text, const core::Value& value) {
    if (value.isList() || (value.isText() && value.asText().empty())) return;
    const std::string owner = side.empty() ? fmt::format("du dipole {}", dipole.label())
                                           : fmt::format("du {} port du dipole {}", side, dipole.label());
    throw core::ValueError(
        fmt::format("réglage {} {} : liste d'identifiants attendue, reçu {}", tag, owner, core::textRepr(text)));
}

// A number read by the general reading (the plain reading gives finite numbers only). A NaN means nothing
// anywhere; an infinite resistance, inductance, reactance, conductance or susceptance is an open or shorted
// element, and so is an infinite capacitance, but an infinite e.m.f., source current, phase, frequency, voltage
// or power is none. I and U hold results that every calculation overwrites: only a NaN is refused there. The
// element is named as far as its tags read so far name it.
[[gnu::noinline]] void refuseNonFinite(const Dipole& dipole, std::string_view tag, const core::Value& value) {
    const std::optional<double> x = value.real();
    if (!x || std::isfinite(*x)) return;
    constexpr std::string_view openable[] = {"R", "L", "C", "X", "G", "B", "R_X", "I", "U"};
    if (std::isinf(*x) && std::find(std::begin(openable), std::end(openable), tag) != std::end(openable)) return;
    refuseSetting(dipole, tag, *core::domainFault(*x, core::Domain::Finite));
}

// The element's settings that the network model itself reads, held to what they mean once all its tags are
// read: a source frequency is a frequency (0 for the network's own), an ideal-transformer ratio a positive
// magnitude at a finite angle in degrees. Left to the ratio's reader, a ratio that is no number, negative or
// not finite would silently become 1. A ratio of 0 is the plain element a design application writes when it
// has no transformer there: the ratio's reader takes it as no ratio at all, exactly 1, whatever the angle.
[[gnu::noinline]] void checkElementSettings(const Dipole& dipole) {
    if (const auto fault = core::domainFault(dipole.f(), core::Domain::NonNegative)) refuseSetting(dipole, "f", *fault);
    const core::OrderedMap& extra = dipole.extra();
    if (extra.empty()) return;
    for (const auto& [key, domain] : {std::pair<std::string_view, core::Domain>{"tapRatio", core::Domain::NonNegative},
                                      std::pair<std::string_view, core::Domain>{"phaseShift", core::Domain::Finite}}) {
        const core::Value* value = extra.find(key);
        if (value == nullptr || (value->isText() && value->asText().empty())) continue;
        if (const auto fault = core::notNumberFault(*value); fault || !value->isRealNumber()) {
            refuseSetting(dipole, key, fault.value_or(core::notNumberPhrase(core::valueRepr(*value))));
        }
        if (const auto fault = core::domainFault(*value->real(), domain)) refuseSetting(dipole, key, *fault);
    }
}

// Two elements of one type and one identifier would share one block of the answer, one element's results
// standing for both; so would two whose type texts are no XML names, whose blocks both take the name None.
// Elements of different kinds may share an identifier: the answer tells their blocks apart by the type.
[[gnu::noinline]] void refuseDuplicateIds(const Network& network) {
    const std::span<const Dipole> elements = network.networkComponents();
    // Requests number their elements in increasing order nearly always: one pass settles them.
    const auto increasing = [](const Dipole& a, const Dipole& b) { return a.Id() >= b.Id(); };
    if (std::adjacent_find(elements.begin(), elements.end(), increasing) == elements.end()) return;
    // Otherwise sorted by identifier, then by position: each group of equal identifiers lists its elements in
    // request order. Only there are blocks told apart, most requests having none.
    std::vector<std::pair<std::int64_t, std::size_t>> ids;
    ids.reserve(elements.size());
    for (std::size_t k = 0; k < elements.size(); ++k) ids.emplace_back(elements[k].Id(), k);
    std::sort(ids.begin(), ids.end());
    // An element of a known kind has its kind's block; one of no kind the block its type text names, None
    // where that is no XML name. The pair named is the one a reading in order meets first: of the groups of
    // one block, the one whose second element comes earliest.
    struct Entry {
        network::ElementKind kind;
        std::string_view block;  // empty for a known kind
        std::size_t position;
        auto operator<=>(const Entry&) const = default;
    };
    std::vector<Entry> group;
    const auto sameBlock = [&group](std::size_t a, std::size_t b) {
        return group[a].kind == group[b].kind && group[a].block == group[b].block;
    };
    std::optional<std::pair<std::size_t, std::size_t>> twins;
    const auto sameId = [](const auto& a, const auto& b) { return a.first == b.first; };
    for (auto begin = std::adjacent_find(ids.begin(), ids.end(), sameId); begin != ids.end();
         begin = std::adjacent_find(begin, ids.end(), sameId)) {
        const std::int64_t id = begin->first;
        group.clear();
        for (; begin != ids.end() && begin->first == id; ++begin) {
            const Dipole& d = elements[begin->second];
            const bool known = d.kind() != network::ElementKind::Other;
            group.push_back({d.kind(), known ? std::string_view() : blockType(d), begin->second});
        }
        std::sort(group.begin(), group.end());
        for (std::size_t k = 1; k < group.size(); ++k) {
            const bool secondOfGroup = sameBlock(k, k - 1) && (k < 2 || !sameBlock(k, k - 2));
            if (secondOfGroup && (!twins || group[k].position < twins->second)) {
                twins.emplace(group[k - 1].position, group[k].position);
            }
        }
    }
    if (!twins) return;
    const Dipole& first = elements[twins->first];
    const Dipole& second = elements[twins->second];
    if (first.type() == second.type()) {
        throw core::ValueError(fmt::format("identifiant {} donné à deux dipoles : {} et {}", first.Id(), first.label(),
                                           second.label()));
    }
    throw core::ValueError(fmt::format("identifiant {} donné à deux dipoles : {} et {} : leurs blocs de réponse "
                                       "seraient tous deux None{}",
                                       first.Id(), first.label(), second.label(), first.Id()));
}

// An element whose Id is being read, or not read yet, is named by its place among the request's elements.
std::string placeOf(std::size_t position) { return fmt::format(" du dipole n° {}", position); }

// A setting that is no property, as convert reads it. The tags besides Id that convert reads as integers name
// the element in their refusals.
[[gnu::noinline]] core::Value settingValue(std::string_view tag, std::optional<std::string_view> raw,
                                           std::size_t position) {
    const bool integer = isTag(tag, "sign") || isTag(tag, "ownerId") || isTag(tag, "numNode");
    return integer ? convert(tag, raw, placeOf(position)) : convert(tag, raw);
}

// A property tag whose text is not of the plain form: the general reading, then the refusals of what is no
// number, no pair or no identifier list. text: the tag's trimmed text.
[[gnu::noinline]] void setByGeneralReading(Dipole& dipole, const PropertyEntry& property, std::string_view tag,
                                           std::optional<std::string_view> raw, std::string_view text,
                                           std::size_t position) {
    // The element's own Id is the tag being read: it is named by its place in the request.
    core::Value value =
        property.reading == Reading::Identifier ? convert(tag, raw, placeOf(position)) : convert(tag, raw);
    if (property.reading == Reading::Number) {
        refuseNonNumber(dipole, tag, text, value);
        refuseNonFinite(dipole, tag, value);
    }
    if (property.reading == Reading::RealPair) {
        refuseNonPair(dipole, tag, text, value);
        for (const core::Value& item : value.asList()) refuseNonFinite(dipole, tag, item);
    }
    if (property.reading == Reading::IdentifierList) refuseNonIdentifierList(dipole, {}, tag, text, value);
    property.set(dipole, std::move(value));
}

// A port tag whose text is not of the plain form. Every child is converted, so a malformed value fails the
// request even in a tag nobody reads; an integer tag's refusal names the port.
[[gnu::noinline]] void setPortByGeneralReading(network::Port& port, const Dipole& dipole, PortTag which,
                                               std::string_view tag, std::optional<std::string_view> raw) {
    const std::string_view side = &port == &dipole.portIn() ? "premier" : "second";
    core::Value value = which == PortTag::Other
                            ? convert(tag, raw)
                            : convert(tag, raw, fmt::format(" du {} port du dipole {}", side, dipole.label()));
    switch (which) {
    case PortTag::Id:
        port.setId(value);
        break;
    case PortTag::ownerId:
        port.setOwnerId(value);
        break;
    case PortTag::sign:
        port.setSign(std::move(value));
        break;
    case PortTag::IdConnectedPorts:
        refuseNonIdentifierList(dipole, side, tag, core::trimValue(raw.value_or(std::string_view{})), value);
        port.setIdConnectedPorts(std::move(value));
        break;
    case PortTag::Other:
        break;
    }
}

// Fills `port`, a fresh port of `dipole`, from the request's <port> element.
void readPort(const XmlTree& tree, XmlIndex portElement, const Dipole& dipole, network::Port& port) {
    for (const XmlIndex child : tree.children(portElement)) {
        const std::string_view tag = tree.tag(child);
        const PortTag which = portTag(tag);
        // The integer tags nearly always hold plain digits: read as convert would read them, without the
        // general road, each tag with its own reading so that no second test of the tag follows it.
        const auto plainInteger = [&tree, child] {
            return core::plainInteger(core::trimValue(tree.text(child).value_or(std::string_view{})));
        };
        switch (which) {
        case PortTag::Id:
            if (const auto plain = plainInteger()) {
                port.writeId(*plain);
                continue;
            }
            break;
        case PortTag::ownerId:
            // Replaced below whatever it reads: only whether it is plain matters here.
            if (plainInteger()) continue;
            break;
        case PortTag::sign:
            if (const auto plain = plainInteger()) {
                port.writeSign(*plain);
                continue;
            }
            break;
        case PortTag::IdConnectedPorts:
            if (plainShortIdentifiers(core::trimValue(tree.text(child).value_or(std::string_view{})),
                                      [&port](std::span<const std::int64_t> ids) { port.setIdConnectedPortIds(ids); })) {
                continue;
            }
            break;
        case PortTag::Other:
            break;
        }
        setPortByGeneralReading(port, dipole, which, tag, tree.text(child));
    }
    port.setOwner(dipole.index());
    port.writeOwnerId(dipole.Id());
}

}  // namespace

DipoleIndex createObject(std::string_view dipoleType, Network& network) {
    if (const KindEntry* entry = findKind(dipoleType)) return entry->make(network);
    const DipoleIndex open = network::addResistor(network, core::Value(network::INF));
    network.addWarning(fmt::format("type de dipole inconnu \"{}\" : considéré comme un circuit ouvert", dipoleType));
    return open;
}

bool settable(std::string_view name) { return findProperty(name) != nullptr; }

bool switchOpen(const Dipole& dipole) {
    const core::Value state = dipole.extra().get("state", core::Value("closed"));
    const std::string text = core::lowerAscii(core::trimText(core::valueText(state)));
    return text == "open" || text == "ouvert" || text == "false" || text == "0" || text == "0.0";
}

void create_network(Network& network, const XmlTree& tree, std::string_view outerSectionName,
                    std::string_view innerSectionName) {
    const auto dipoles = tree.child(XmlTree::root(), "dipoles");
    if (!dipoles) throw core::ValueError("section <dipoles> absente");

    std::size_t count = 0;
    for (const XmlIndex element : tree.children(*dipoles)) {
        if (sameText(tree.tag(element), outerSectionName)) ++count;
    }
    network.reserve(count);

    std::size_t position = 0;  // of the element among the section's elements, from 1
    for (const XmlIndex element : tree.children(*dipoles)) {
        if (!sameText(tree.tag(element), outerSectionName)) continue;
        ++position;
        // The kind text stays in the tree, which outlives this call.
        const auto typeElement = tree.child(element, "type");
        const std::string_view kind =
            typeElement ? core::trimValue(tree.text(*typeElement).value_or(std::string_view{})) : std::string_view{};

        // The element list may grow while tags are read, so the element is reached by index, never kept.
        const KindEntry* const known = findKind(kind);
        const DipoleIndex index = known != nullptr ? known->make(network) : createObject(kind, network);
        // A known kind's element already holds its kind text; a plain dipole or an unknown kind takes it now.
        if (const auto& made = network.dipole(index).type(); !made || !sameText(*made, kind)) {
            network.dipole(index).setType(std::string(kind));
        }

        // Only the first two ports are read; the others are counted for the message that refuses them.
        std::array<XmlIndex, 2> ports{};
        std::size_t portCount = 0;
        for (const XmlIndex child : tree.children(element)) {
            const std::string_view tag = tree.tag(child);
            if (sameText(tag, innerSectionName)) {
                if (portCount < ports.size()) ports[portCount] = child;
                ++portCount;
                continue;
            }
            const PropertyEntry* property = findProperty(tag);
            if (property == nullptr) {
                network.dipole(index).extra().set(tag, settingValue(tag, tree.text(child), position));
                continue;
            }
            // Nearly every element value is plain: the value convert gives, without its general road.
            const std::string_view text = core::trimValue(tree.text(child).value_or(std::string_view{}));
            switch (property->reading) {
            case Reading::Skipped:
                continue;
            case Reading::Name:
                // Straight into the setter's own argument: every element has a name, and the table's road
                // would move the value once more.
                network.dipole(index).setName(core::Value(text));
                continue;
            case Reading::Real:
            case Reading::Number:
                if (const auto real = core::plainReal(text)) {
                    property->set(network.dipole(index), core::Value(*real));
                    continue;
                }
                break;
            case Reading::Identifier:
                if (const auto integer = core::plainInteger(text)) {
                    network.dipole(index).writeId(*integer);
                    continue;
                }
                break;
            case Reading::RealPair:
                if (text.starts_with('[')) {
                    std::array<double, core::PLAIN_LIST_ITEMS> found;
                    const auto count = core::plainRealList(text, found);
                    if (count && *count >= 2) {
                        network.dipole(index).writeR(found[0]);
                        network.dipole(index).writeXs(found[1]);
                        continue;
                    }
                }
                break;
            case Reading::IdentifierList:
                if (plainShortIdentifiers(text, [&network, index](std::span<const std::int64_t> ids) {
                        network.dipole(index).setIdPortIds(ids);
                    })) {
                    continue;
                }
                break;
            }
            setByGeneralReading(network.dipole(index), *property, tag, tree.text(child), text, position);
        }
        // The stand-in of an unknown kind stays open whatever its tags set: it carries no current.
        if (known == nullptr) network.dipole(index).setR(core::Value(network::INF));
        if (const Dipole& made = network.dipole(index);
            !core::inDomain(made.f(), core::Domain::NonNegative) || !made.extra().empty()) {
            checkElementSettings(made);
        }
        if (portCount != 2) {
            throw core::ValueError(fmt::format("le dipole {} doit avoir 2 ports ({} trouvés)",
                                               network.dipole(index).text(), portCount));
        }
        // Read after all other tags, so that the ports' owner identifier is the element's final Id.
        Dipole& dipole = network.dipole(index);
        readPort(tree, ports[0], dipole, dipole.resetPortIn());
        readPort(tree, ports[1], dipole, dipole.resetPortOut());
        if (isTag(kind, "Switch")) dipole.setR(core::Value(switchOpen(dipole) ? network::INF : network::SWITCH_R));
    }

    refuseDuplicateIds(network);
    network.updateConnectedPorts();
    network::findNodes(network);
}

void create_network(Network& network, std::string_view xmlCode, std::string_view outerSectionName,
                    std::string_view innerSectionName) {
    create_network(network, parse(xmlCode), outerSectionName, innerSectionName);
}

std::string setNetworkFrequency(Network& network, std::string_view problemToSolve, const core::Value& gridFrequency) {
    // Every calculation reads the frequency as a number: a text would reach it as none, and a negative or
    // infinite frequency turns capacitors into inductors or every reactance into an open circuit. Zero is
    // direct current, where a reactance given as such still counts.
    if (!gridFrequency.isNone()) {
        if (!gridFrequency.isRealNumber()) {
            throw core::ValueError(
                fmt::format("<grid-frequency> : {}", core::notNumberPhrase(core::valueRepr(gridFrequency))));
        }
        if (const auto fault = core::domainFault(*gridFrequency.real(), core::Domain::NonNegative)) {
            throw core::ValueError(fmt::format("<grid-frequency> : {}", *fault));
        }
    }
    const core::Value frequency = gridFrequency.isNone() ? network.f() : gridFrequency;
    if (problemToSolve != "linearSystem") {
        network.setF(frequency);
        return {};
    }
    bool hasAc = false;
    bool hasActiveDc = false;
    std::vector<double> acFrequencies;
    for (const Dipole& dipole : network.networkComponents()) {
        switch (dipole.kind()) {
        case network::ElementKind::ACvoltageSource:
        case network::ElementKind::ACcurrentSource:
            hasAc = true;
            if (dipole.f() != 0.0) acFrequencies.push_back(dipole.f());
            break;
        case network::ElementKind::DCvoltageSource:
        case network::ElementKind::DCcurrentSource:
            hasActiveDc = hasActiveDc || dipole.isActive();
            break;
        case network::ElementKind::Other:
        case network::ElementKind::Resistor:
        case network::ElementKind::Admittance:
        case network::ElementKind::Inductor:
        case network::ElementKind::Capacitor:
        case network::ElementKind::Impedance:
        case network::ElementKind::PVbus:
        case network::ElementKind::PQbus:
        case network::ElementKind::SlackBus:
        case network::ElementKind::Amperemeter:
        case network::ElementKind::Voltmeter:
        case network::ElementKind::Switch:
            break;
        }
    }
    // Distinct values in increasing order; a NaN frequency never equals another and sorts last, so the
    // ordering stays strict even then.
    std::sort(acFrequencies.begin(), acFrequencies.end(), [](double a, double b) {
        if (std::isnan(a)) return false;
        return std::isnan(b) || a < b;
    });
    acFrequencies.erase(std::unique(acFrequencies.begin(), acFrequencies.end()), acFrequencies.end());

    if (hasAc && hasActiveDc)
        return "sources continues et alternatives dans le même réseau : non supporté (superposition)";
    if (acFrequencies.size() > 1) {
        std::string list = "[";
        for (std::size_t i = 0; i < acFrequencies.size(); ++i) {
            if (i > 0) list += ", ";
            list += core::numberText(acFrequencies[i]);
        }
        list += "]";
        return fmt::format("sources alternatives de fréquences différentes : {} Hz", list);
    }
    if (hasAc) {
        network.setF(acFrequencies.empty() ? frequency : core::Value(acFrequencies.front()));
    } else if (hasActiveDc) {
        network.setF(core::Value(0.0));
    } else {
        network.setF(frequency);
    }
    return {};
}

}  // namespace tarvolt::protocol
