#include "protocol/network_builder.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <span>
#include <utility>

#include <fmt/format.h>

#include "core/errors.hpp"
#include "core/number_text.hpp"
#include "network/dipole.hpp"
#include "network/element_classes.hpp"
#include "network/network.hpp"
#include "network/topology.hpp"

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

// How convert reads the tag's text, for the plain forms the builder reads itself: an untyped tag gives the
// real of a plain decimal text, an integer tag the integer of plain digits. A pair is the list of reals that
// the series resistance and reactance take, entry 0 and 1, as their setter does for such a list.
enum class PlainForm { None, Real, Integer, RealPair };

struct PropertyEntry {
    std::string_view tag;
    Setter set;
    PlainForm plain = PlainForm::Real;
};

// The settable properties, the same for every kind. `type` never comes here (its tag is skipped), and
// portIn and portOut are replaced by the element's <port> children afterwards, so their tags are read and
// then have no lasting effect.
constexpr std::array<PropertyEntry, 25> PROPERTIES{{
    {"Id", [](Dipole& d, core::Value&& v) { d.setId(v); }, PlainForm::Integer},
    {"owner", [](Dipole& d, core::Value&& v) { d.setOwner(std::move(v)); }},
    {"IdPorts", [](Dipole& d, core::Value&& v) { d.setIdPorts(std::move(v)); }, PlainForm::None},
    {"name", [](Dipole& d, core::Value&& v) { d.setName(std::move(v)); }, PlainForm::None},
    {"type", [](Dipole&, core::Value&&) {}, PlainForm::None},
    {"portIn", [](Dipole&, core::Value&&) {}},
    {"portOut", [](Dipole&, core::Value&&) {}},
    {"f", [](Dipole& d, core::Value&& v) { d.setF(v); }},
    {"E", [](Dipole& d, core::Value&& v) { d.setE(v); }},
    {"J", [](Dipole& d, core::Value&& v) { d.setJ(v); }},
    {"phase", [](Dipole& d, core::Value&& v) { d.setPhase(v); }},
    {"Pgen", [](Dipole& d, core::Value&& v) { d.setPgen(v); }},
    {"Qgen", [](Dipole& d, core::Value&& v) { d.setQgen(v); }},
    {"Pload", [](Dipole& d, core::Value&& v) { d.setPload(v); }},
    {"Qload", [](Dipole& d, core::Value&& v) { d.setQload(v); }},
    {"V", [](Dipole& d, core::Value&& v) { d.setV(v); }},
    {"R", [](Dipole& d, core::Value&& v) { d.setR(v); }},
    {"L", [](Dipole& d, core::Value&& v) { d.setL(v); }},
    {"C", [](Dipole& d, core::Value&& v) { d.setC(v); }},
    {"X", [](Dipole& d, core::Value&& v) { d.setX(v); }},
    {"R_X", [](Dipole& d, core::Value&& v) { d.setR_X(v); }, PlainForm::RealPair},
    {"G", [](Dipole& d, core::Value&& v) { d.setG(v); }},
    {"B", [](Dipole& d, core::Value&& v) { d.setB(v); }},
    {"I", [](Dipole& d, core::Value&& v) { d.setI(v); }},
    {"U", [](Dipole& d, core::Value&& v) { d.setU(v); }},
}};

// Equal texts; the first byte settles most differing tags of one length without a call to compare the rest.
bool sameTag(std::string_view a, std::string_view b) {
    return a.size() == b.size() && (a.empty() || a.front() == b.front()) && a == b;
}

const PropertyEntry* findProperty(std::string_view tag) {
    const auto found = std::find_if(PROPERTIES.begin(), PROPERTIES.end(),
                                    [tag](const PropertyEntry& entry) { return sameTag(entry.tag, tag); });
    return found == PROPERTIES.end() ? nullptr : &*found;
}

// A list tag of plain identifiers, the common form, read straight into the element's typed list: the same
// integers that convert would give. False, with nothing stored, for any other text (convert then reads it).
template <typename Store>
bool plainIdentifiers(std::optional<std::string_view> rawText, Store store) {
    const std::string_view text = core::trimValue(rawText.value_or(std::string_view{}));
    if (!text.starts_with('[')) return false;
    std::array<std::int64_t, core::PLAIN_LIST_ITEMS> found;
    const auto count = core::plainIdentifierList(text, found);
    if (!count) return false;
    store(std::span<const std::int64_t>(found.data(), *count));
    return true;
}

// Fills `port`, a fresh port of `dipole`, from the request's <port> element.
void readPort(const XmlTree& tree, XmlIndex portElement, const Dipole& dipole, network::Port& port) {
    for (const XmlIndex child : tree.children(portElement)) {
        const std::string_view tag = tree.tag(child);
        const bool id = tag == "Id";
        const bool ownerId = !id && tag == "ownerId";
        if (id || ownerId || tag == "sign") {
            // The integer tags nearly always hold plain digits: read as convert would read them, without the
            // general road. The owner identifier is replaced below whatever it reads.
            if (const auto plain = core::plainInteger(core::trimValue(tree.text(child).value_or(std::string_view{})))) {
                if (id) {
                    port.writeId(*plain);
                } else if (!ownerId) {
                    port.setSign(core::Value(*plain));
                }
                continue;
            }
        }
        if (tag == "IdConnectedPorts" && plainIdentifiers(tree.text(child), [&port](std::span<const std::int64_t> ids) {
                port.setIdConnectedPortIds(ids);
            })) {
            continue;
        }
        // Every child is converted, so a malformed value fails the request even in a tag nobody reads.
        core::Value value = convert(tag, tree.text(child));
        if (tag == "Id") {
            port.setId(value);
        } else if (tag == "ownerId") {
            port.setOwnerId(value);
        } else if (tag == "sign") {
            port.setSign(std::move(value));
        } else if (tag == "IdConnectedPorts") {
            port.setIdConnectedPorts(std::move(value));
        }
    }
    port.setOwner(dipole.index());
    port.writeOwnerId(dipole.Id());
}

std::string lowerAscii(std::string_view text) {
    std::string lower(text);
    for (char& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return lower;
}

}  // namespace

DipoleIndex createObject(std::string_view dipoleType, Network& network) {
    for (const KindEntry& entry : KINDS) {
        if (entry.kind == dipoleType) return entry.make(network);
    }
    const DipoleIndex open = network::addResistor(network, core::Value(network::INF));
    network.addWarning(fmt::format("type de dipole inconnu \"{}\" : considéré comme un circuit ouvert", dipoleType));
    return open;
}

bool settable(std::string_view name) { return findProperty(name) != nullptr; }

bool switchOpen(const Dipole& dipole) {
    const core::Value state = dipole.extra().get("state", core::Value("closed"));
    const std::string text = lowerAscii(core::trimText(core::valueText(state)));
    return text == "open" || text == "ouvert" || text == "false" || text == "0" || text == "0.0";
}

void create_network(Network& network, const XmlTree& tree, std::string_view outerSectionName,
                    std::string_view innerSectionName) {
    const auto dipoles = tree.child(XmlTree::root(), "dipoles");
    if (!dipoles) throw core::ValueError("section <dipoles> absente");

    std::size_t count = 0;
    for (const XmlIndex element : tree.children(*dipoles)) {
        if (tree.tag(element) == outerSectionName) ++count;
    }
    network.reserve(count);

    std::vector<XmlIndex> ports;
    for (const XmlIndex element : tree.children(*dipoles)) {
        if (tree.tag(element) != outerSectionName) continue;
        const auto typeElement = tree.child(element, "type");
        const std::string kind(typeElement ? core::trimText(tree.text(*typeElement).value_or("")) : "");

        // The element list may grow while tags are read, so the element is reached by index, never kept.
        const DipoleIndex index = createObject(kind, network);
        network.dipole(index).setType(kind);

        ports.clear();
        for (const XmlIndex child : tree.children(element)) {
            const std::string_view tag = tree.tag(child);
            if (sameTag(tag, innerSectionName)) {
                ports.push_back(child);
                continue;
            }
            if (sameTag(tag, "type")) continue;
            if (sameTag(tag, "IdPorts") &&
                plainIdentifiers(tree.text(child), [&network, index](std::span<const std::int64_t> ids) {
                    network.dipole(index).setIdPortIds(ids);
                })) {
                continue;
            }
            const PropertyEntry* property = findProperty(tag);
            if (property != nullptr && property->plain != PlainForm::None) {
                // Nearly every element value is plain digits: the value convert gives, without its general road.
                const std::string_view text = core::trimValue(tree.text(child).value_or(std::string_view{}));
                if (property->plain == PlainForm::Real) {
                    if (const auto real = core::plainReal(text)) {
                        property->set(network.dipole(index), core::Value(*real));
                        continue;
                    }
                } else if (property->plain == PlainForm::Integer) {
                    if (const auto integer = core::plainInteger(text)) {
                        property->set(network.dipole(index), core::Value(*integer));
                        continue;
                    }
                } else if (text.starts_with('[')) {
                    std::array<double, core::PLAIN_LIST_ITEMS> found;
                    const auto count = core::plainRealList(text, found);
                    if (count && *count >= 2) {
                        network.dipole(index).writeR(found[0]);
                        network.dipole(index).writeXs(found[1]);
                        continue;
                    }
                }
            }
            core::Value value = convert(tag, tree.text(child));
            if (property != nullptr) {
                property->set(network.dipole(index), std::move(value));
            } else {
                network.dipole(index).extra().set(tag, std::move(value));
            }
        }
        if (ports.size() != 2) {
            throw core::ValueError(fmt::format("le dipole {} doit avoir 2 ports ({} trouvés)",
                                               network.dipole(index).text(), ports.size()));
        }
        // Read after all other tags, so that the ports' owner identifier is the element's final Id.
        Dipole& dipole = network.dipole(index);
        readPort(tree, ports[0], dipole, dipole.resetPortIn());
        readPort(tree, ports[1], dipole, dipole.resetPortOut());
        if (kind == "Switch") dipole.setR(core::Value(switchOpen(dipole) ? network::INF : network::SWITCH_R));
    }

    network.updateConnectedPorts();
    network::findNodes(network);
}

void create_network(Network& network, std::string_view xmlCode, std::string_view outerSectionName,
                    std::string_view innerSectionName) {
    create_network(network, parse(xmlCode), outerSectionName, innerSectionName);
}

std::string setNetworkFrequency(Network& network, std::string_view problemToSolve, const core::Value& gridFrequency) {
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
