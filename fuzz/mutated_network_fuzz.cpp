// Structure-aware: a sound request (the demonstration and two-bus load flows, linear circuits with and
// without coupled lines; small, so that an input costs a millisecond, the IEEE 14-bus case is left to the
// byte-level request target) is read into its elements, ports and tags, and the input's bytes
// choose edits that keep the request well formed XML while making its contents hostile: numbers made huge,
// tiny, negative, NaN, infinite, "1_0" or empty; ports dropped, duplicated, renumbered, self-connected or
// tied to ports that do not exist; elements copied, removed or turned into every class. The result is then
// computed both as a linear circuit and as a load flow. Neither may crash, throw or lose the answer's frame.

#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/errors.hpp"
#include "core/number_text.hpp"
#include "fuzz_support.hpp"
#include "protocol/answer.hpp"
#include "protocol/demo_request.hpp"
#include "protocol/request.hpp"
#include "protocol/solve.hpp"

namespace {

using tarvolt::protocol::XmlIndex;
using tarvolt::protocol::XmlTree;

// One tag and its text as they will be written back. Fields sit in vectors, not maps, so their
// order and a tag that occurs twice both survive an edit.
struct Field {
    std::string tag;
    std::string text;
};

struct Port {
    std::vector<Field> fields;
};

// Ports are held apart from the other tags so that edits can drop, copy or replace one whole.
// render therefore writes every field before the first port, whatever order the source text had.
struct Element {
    std::vector<Field> fields;
    std::vector<Port> ports;
};

// The header takes every child of the root that is not a dipoles block, including the base's own
// solve tag, which render leaves out.
struct Request {
    std::vector<Field> header;
    std::vector<Element> elements;
};

// A linear AC circuit: a source feeds a series R, L and closed switch into a capacitor, with a meter.
constexpr std::string_view LINEAR_CIRCUIT = R"(<grid-frequency>50.0</grid-frequency>
<solve>linearSystem</solve>
<neutral-port-Id>2</neutral-port-Id>
<dipoles>
<dipole><type>ACvoltageSource</type><Id>1</Id><name>E</name><E>230.0</E>
<port><Id>1</Id><IdConnectedPorts>[3]</IdConnectedPorts></port><port><Id>2</Id><IdConnectedPorts>[12]</IdConnectedPorts></port></dipole>
<dipole><type>Resistor</type><Id>2</Id><name>R</name><R>10.0</R>
<port><Id>3</Id><IdConnectedPorts>[1]</IdConnectedPorts></port><port><Id>4</Id><IdConnectedPorts>[5]</IdConnectedPorts></port></dipole>
<dipole><type>Inductor</type><Id>3</Id><name>L</name><L>0.01</L>
<port><Id>5</Id><IdConnectedPorts>[4]</IdConnectedPorts></port><port><Id>6</Id><IdConnectedPorts>[7]</IdConnectedPorts></port></dipole>
<dipole><type>Switch</type><Id>4</Id><name>K</name><state>closed</state>
<port><Id>7</Id><IdConnectedPorts>[6]</IdConnectedPorts></port><port><Id>8</Id><IdConnectedPorts>[9]</IdConnectedPorts></port></dipole>
<dipole><type>Amperemeter</type><Id>5</Id><name>A</name>
<port><Id>9</Id><IdConnectedPorts>[8]</IdConnectedPorts></port><port><Id>10</Id><IdConnectedPorts>[11]</IdConnectedPorts></port></dipole>
<dipole><type>Capacitor</type><Id>6</Id><name>C</name><C>1e-4</C>
<port><Id>11</Id><IdConnectedPorts>[10]</IdConnectedPorts></port><port><Id>12</Id><IdConnectedPorts>[2]</IdConnectedPorts></port></dipole>
</dipoles>
)";

// Two parallel lines between a source node A and a load node B, the second in two sections, coupled in the
// zero sequence.
constexpr std::string_view COUPLED_LINES = R"(<grid-frequency>50.0</grid-frequency>
<solve>linearSystem</solve>
<neutral-port-Id>2</neutral-port-Id>
<dipoles>
<dipole><type>ACvoltageSource</type><Id>1</Id><E>1000.0</E>
<port><Id>1</Id><IdConnectedPorts>[3, 5]</IdConnectedPorts></port><port><Id>2</Id><IdConnectedPorts>[10]</IdConnectedPorts></port></dipole>
<dipole><type>Impedance</type><Id>2</Id><R_X>[0.1, 0.4]</R_X><lineId>L1</lineId><mutual0>L2;0.05;0.2;same</mutual0>
<port><Id>3</Id></port><port><Id>4</Id><IdConnectedPorts>[8, 9]</IdConnectedPorts></port></dipole>
<dipole><type>Impedance</type><Id>3</Id><R_X>[0.1, 0.4]</R_X><lineId>L2</lineId><lineSpan>[0, 0.5]</lineSpan>
<port><Id>5</Id></port><port><Id>6</Id><IdConnectedPorts>[7]</IdConnectedPorts></port></dipole>
<dipole><type>Impedance</type><Id>4</Id><R_X>[0.1, 0.4]</R_X><lineId>L2</lineId><lineSpan>[0.5, 1]</lineSpan>
<port><Id>7</Id></port><port><Id>8</Id></port></dipole>
<dipole><type>Resistor</type><Id>5</Id><R>50.0</R>
<port><Id>9</Id></port><port><Id>10</Id></port></dipole>
</dipoles>
)";

// Drawn by index, so the table's length and order decide what a stored input means: with 18
// entries, a byte of 20 selects 20 % 18 = 2, "DCvoltageSource". Adding an entry changes the edits
// that an existing corpus decodes to.
constexpr std::string_view CLASSES[] = {
    "ACcurrentSource", "ACvoltageSource", "DCvoltageSource", "DCcurrentSource", "Resistor", "Inductor",
    "Capacitor",       "Dipole",          "Impedance",       "Admittance",      "Amperemeter", "Voltmeter",
    "Switch",          "PVbus",           "PQbus",           "SlackBus",        "",            "Transformer"};

// The element tags a request may carry: the settable properties and the settings the calculations read.
constexpr std::string_view ELEMENT_TAGS[] = {
    "Id", "owner", "IdPorts", "name", "f", "E", "J", "Pgen", "Qgen", "Pload", "Qload", "V", "phase",
    "R", "L", "C", "X", "R_X", "G", "B", "I", "U", "tapRatio", "phaseShift", "state", "lineId", "lineSpan",
    "mutual0", "portIn", "portOut"};

// The solve tag is absent because render writes that line itself; an edit to it would be dropped.
constexpr std::string_view HEADER_TAGS[] = {"grid-voltage", "grid-frequency", "method", "neutral-port-Id"};

// Used for about half of the edits to the method tag; the other half put any value there. The
// fourth entry differs from the first only in its capital.
constexpr std::string_view METHODS[] = {"newtonRaphson", "gaussSeidel", "fastDecoupled", "NewtonRaphson", ""};

// Kept as text so that the exact spelling reaches the reader. 1e400 is beyond the largest double,
// 4.9e-324 is the smallest positive one, and 9.3e18 lies just above the largest signed 64-bit
// integer, 9223372036854775807. Lists of the wrong length and malformed line couplings come only
// from here.
constexpr std::string_view HOSTILE_VALUES[] = {
    "1e308", "-1e308", "1e400", "1e-308", "4.9e-324", "-1", "-0.0", "0", "0.0", "nan", "-nan", "inf", "-inf",
    "1_0", "1__0", "", "   ", "[]", "[nan, 1.0]", "[inf, -inf]", "[1e308, 1e308]", "[0, 0]", "[0.0, 0.0]",
    "[1]", "[1, 2, 3]", "[1e-300, 1e-300]", "true", "false", "(1+2j)", "x", "9223372036854775807",
    "-9223372036854775808", "9.3e18", "1e19", "open", "closed", "L1;nan;inf;same", "L2;1e308;1e308|L1;1;1",
    "L1;0;0", ";;;", "[0.5, nan]", "[inf, 2]", "[1, 0]", "2.5", "100000", "1e-12", "[1, 1]", "[-1, 1]"};

// With a null ports pointer, a port child is kept as an ordinary field; otherwise its index is set
// aside for the caller to read. Names and texts are copied into strings, so the request outlives
// the tree. A tag without text and one with empty text both become "".
void readFields(const XmlTree& tree, XmlIndex parent, std::vector<Field>& fields, std::vector<XmlIndex>* ports) {
    for (const XmlIndex child : tree.children(parent)) {
        if (ports != nullptr && tree.tag(child) == "port") {
            ports->push_back(child);
            continue;
        }
        fields.push_back({std::string(tree.tag(child)), std::string(tree.text(child).value_or(""))});
    }
}

// Every child of a dipoles block becomes an element whatever its own tag, and several blocks merge
// into one list. Errors from parse are not caught here.
Request readRequest(std::string_view text) {
    const XmlTree tree = tarvolt::protocol::parse(text);
    Request request;
    for (const XmlIndex child : tree.children(XmlTree::root())) {
        if (tree.tag(child) != "dipoles") {
            request.header.push_back({std::string(tree.tag(child)), std::string(tree.text(child).value_or(""))});
            continue;
        }
        for (const XmlIndex dipole : tree.children(child)) {
            Element element;
            std::vector<XmlIndex> ports;
            readFields(tree, dipole, element.fields, &ports);
            for (const XmlIndex port : ports) {
                element.ports.emplace_back();
                readFields(tree, port, element.ports.back().fields, nullptr);
            }
            request.elements.push_back(std::move(element));
        }
    }
    return request;
}

// A file that cannot be opened gives an empty string, not an error, so its absence only shows when
// bases reads the result.
std::string fileText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Built once, on the first call, then shared by all inputs. Callers get a const reference and must
// copy a request before editing it.
const std::vector<Request>& bases() {
    static const std::vector<Request> all = [] {
        std::vector<Request> list;
        for (const std::string& text :
             {std::string(tarvolt::protocol::DEMO_XML), fileText(TARVOLT_TEST_DATA "/protocol/two_bus_loadflow.xml"),
              std::string(LINEAR_CIRCUIT),
              std::string(COUPLED_LINES)}) {
            Request request = readRequest(text);
            // A base without elements would make edit return at once, and every input that chose
            // it would test an almost empty request without anyone noticing.
            if (request.elements.empty()) tarvolt::fuzz::fail("une requête de départ sans éléments");
            list.push_back(std::move(request));
        }
        return list;
    }();
    return all;
}

// Only the text is escaped. Tags are written raw because they come from a parsed base or from the
// fixed tables, never from the input's bytes; an edit that drew tags from the input would break
// the promise of well formed XML.
void appendFields(std::string& out, const std::vector<Field>& fields) {
    for (const Field& field : fields) {
        out += '<';
        out += field.tag;
        out += '>';
        out += tarvolt::protocol::xmlEscape(field.text);
        out += "</";
        out += field.tag;
        out += '>';
    }
}

std::string render(const Request& request, std::string_view problemType) {
    std::string out = "<solve>";
    out += problemType;
    out += "</solve>\n";
    for (const Field& field : request.header) {
        // Dropping the base's own line leaves a single solve tag. LINEAR_CIRCUIT carries
        // linearSystem, which would otherwise stand beside loadFlow in the second rendering.
        if (field.tag == "solve") continue;
        appendFields(out, {field});
        out += '\n';
    }
    out += "<dipoles>\n";
    for (const Element& element : request.elements) {
        out += "<dipole>";
        appendFields(out, element.fields);
        for (const Port& port : element.ports) {
            out += "<port>";
            appendFields(out, port.fields);
            out += "</port>";
        }
        out += "</dipole>\n";
    }
    out += "</dipoles>\n";
    return out;
}

// The list must not be empty: size() - 1 would wrap round to the largest index. The result refers
// into the list, so callers can edit it in place, but it is valid only until the list grows or
// shrinks.
template <typename T>
T& pick(FuzzedDataProvider& input, std::vector<T>& list) {
    return list[input.ConsumeIntegralInRange<std::size_t>(0, list.size() - 1)];
}

// The table's length is deduced from its type, so the range follows the table. Once the input is
// used up, the draw gives the first entry.
template <std::size_t N>
std::string_view pick(FuzzedDataProvider& input, const std::string_view (&list)[N]) {
    return list[input.ConsumeIntegralInRange<std::size_t>(0, N - 1)];
}

// Only the first field with this tag changes; later duplicates keep their text. A missing tag is
// added at the end.
void setField(std::vector<Field>& fields, std::string_view tag, std::string text) {
    for (Field& field : fields) {
        if (field.tag == tag) {
            field.text = std::move(text);
            return;
        }
    }
    fields.push_back({std::string(tag), std::move(text)});
}

// An absent tag gives nullopt and an empty one gives "", so value_or("0") in the callers replaces
// only a missing Id. A port whose Id was emptied still yields "".
std::optional<std::string> fieldText(const std::vector<Field>& fields, std::string_view tag) {
    for (const Field& field : fields) {
        if (field.tag == tag) return field.text;
    }
    return std::nullopt;
}

std::string value(FuzzedDataProvider& input) {
    switch (input.ConsumeIntegralInRange<int>(0, 3)) {
        // The draw is spread evenly between the lowest and highest finite doubles, so it is nearly
        // always enormous and never NaN or infinite. Ordinary magnitudes need the bounded case
        // below, and the non-finite texts come from HOSTILE_VALUES.
        case 0:
            return tarvolt::core::numberText(input.ConsumeFloatingPoint<double>());
        case 1:
            return std::to_string(input.ConsumeIntegral<std::int64_t>());
        case 2:
            // A small number in the range of sound element values.
            return tarvolt::core::numberText(input.ConsumeFloatingPointInRange<double>(-1000.0, 1000.0));
        default:
            return std::string(pick(input, HOSTILE_VALUES));
    }
}

// Any port identifier of the request, or one that no port has.
std::string portId(FuzzedDataProvider& input, Request& request) {
    // The range overlaps identifiers in use: in an unedited LINEAR_CIRCUIT, whose ports run from 1
    // to 12, a draw of 7 names a port of the switch and 500 names none.
    if (input.ConsumeBool()) return std::to_string(input.ConsumeIntegralInRange<int>(-2, 1000));
    Element& element = pick(input, request.elements);
    // Earlier edits may have dropped all the ports, and pick must not be given an empty list.
    if (element.ports.empty()) return "0";
    return fieldText(pick(input, element.ports).fields, "Id").value_or("0");
}

// Writes the bracketed form the bases use, with zero to four entries; zero gives "[]". Each entry
// is the port's own identifier one time in four. With own "7", a count of 2, a first draw of 0,
// then a draw of 3 for which portId returns "12", the list is "[7, 12]". Repeated entries are
// kept.
std::string connectionList(FuzzedDataProvider& input, Request& request, const std::string& own) {
    std::string list = "[";
    const int count = input.ConsumeIntegralInRange<int>(0, 4);
    for (int k = 0; k < count; ++k) {
        if (k > 0) list += ", ";
        list += input.ConsumeIntegralInRange<int>(0, 3) == 0 ? own : portId(input, request);
    }
    list += ']';
    return list;
}

// Applies one edit. The element is held by reference into request.elements, so the cases that grow
// or shrink that list do so as their last act and must not touch the element afterwards.
void edit(FuzzedDataProvider& input, Request& request) {
    // Once the last element is removed, the request stays empty and the remaining edits do
    // nothing, header edits included.
    if (request.elements.empty()) return;
    Element& element = pick(input, request.elements);
    // The upper bound is the number of the default case, so a new case needs a higher bound to be
    // reached.
    switch (input.ConsumeIntegralInRange<int>(0, 11)) {
        case 0:  // a new value for a tag the element has
            // The field picked may be the type or the Id as well as an electrical value.
            if (!element.fields.empty()) pick(input, element.fields).text = value(input);
            break;
        case 1:  // a new value for any element tag, added when missing
            setField(element.fields, pick(input, ELEMENT_TAGS), value(input));
            break;
        case 2:
            // The other fields stay, so a resistor turned into an ACvoltageSource keeps its R and
            // has no E.
            setField(element.fields, "type", std::string(pick(input, CLASSES)));
            break;
        case 3:
            if (!element.fields.empty()) {
                element.fields.erase(element.fields.begin() +
                                     input.ConsumeIntegralInRange<std::ptrdiff_t>(
                                         0, static_cast<std::ptrdiff_t>(element.fields.size()) - 1));
            }
            break;
        case 4:  // a port dropped
            if (!element.ports.empty()) {
                element.ports.erase(element.ports.begin() +
                                    input.ConsumeIntegralInRange<std::ptrdiff_t>(
                                        0, static_cast<std::ptrdiff_t>(element.ports.size()) - 1));
            }
            break;
        case 5:  // a port duplicated: three ports, or the same identifier twice
            if (!element.ports.empty()) {
                const Port copy = pick(input, element.ports);
                // With a single port there is no second slot to overwrite, so the copy is
                // appended. For ports 3 and 4 with 3 picked, appending gives 3, 4, 3, while
                // overwriting slot 1 gives 3, 3.
                if (input.ConsumeBool() || element.ports.size() < 2) {
                    element.ports.push_back(copy);
                } else {
                    element.ports[input.ConsumeBool() ? 1 : 0] = copy;
                }
            }
            break;
        case 6:  // a port tied to itself, to its element's other port, or to anything
            if (!element.ports.empty()) {
                Port& port = pick(input, element.ports);
                const std::string own = fieldText(port.fields, "Id").value_or("0");
                // Only this side of the connection is rewritten. The ports named here need not
                // list this one, and its former neighbours still do.
                setField(port.fields, "IdConnectedPorts", connectionList(input, request, own));
            }
            break;
        case 7:  // a port renumbered
            if (!element.ports.empty()) {
                Port& port = pick(input, element.ports);
                // The neighbours keep the old number: if port 5 of LINEAR_CIRCUIT becomes 500,
                // port 4 still lists [5], which then names no port. A number taken from portId may
                // instead already belong to another port.
                setField(port.fields, input.ConsumeBool() ? "Id" : "ownerId",
                         input.ConsumeBool() ? portId(input, request) : value(input));
            }
            break;
        case 8:  // any port tag made hostile
            if (!element.ports.empty()) {
                constexpr std::string_view PORT_TAGS[] = {"Id", "ownerId", "sign", "IdConnectedPorts"};
                setField(pick(input, element.ports).fields, pick(input, PORT_TAGS), value(input));
            }
            break;
        case 9:
            // The copy keeps its element and port identifiers, so both now occur twice. The cap
            // bounds the size of the network to be solved.
            if (request.elements.size() < 64) request.elements.push_back(element);
            break;
        case 10:
            // pick returns a reference, not an index, so the position is recovered from the
            // address, which works because a vector's storage is contiguous. Connections to the
            // removed ports stay in the other elements.
            request.elements.erase(request.elements.begin() + (&element - request.elements.data()));
            break;
        default: {
            const std::string_view tag = pick(input, HEADER_TAGS);
            // The extra bool is drawn only for the method tag, since && stops early for the
            // others.
            setField(request.header, tag, tag == "method" && input.ConsumeBool() ? std::string(pick(input, METHODS))
                                                                                  : value(input));
            break;
        }
    }
}

// An error status is as good as an ok one, because hostile contents may rightly be refused; the
// computed figures are not judged. The two frame checks may share a newline:
// "<status>ok</status>\nend\n" passes both. An exception leaving solve is not caught, so libFuzzer
// reports it as a crash.
void check(const std::string& text) {
    const tarvolt::protocol::SolveResult result = tarvolt::protocol::solve(text);
    const std::string_view answer = result.answer;
    tarvolt::fuzz::require(answer.starts_with("<status>ok</status>\n") || answer.starts_with("<status>error</status>\n"),
                           "une réponse sans ligne d'état");
    tarvolt::fuzz::require(answer.ends_with("\nend\n"), "une réponse sans ligne de fin");
    // An exception of no known kind means a failure nobody foresaw reached the last resort.
    tarvolt::fuzz::require(answer.find("erreur serveur : exception inconnue") == std::string_view::npos,
                           "une exception inconnue");
}

}  // namespace

// Reading the bases here makes an unusable one stop the run before the first input. The message of
// fail still appears after silenceLogs, because it goes through stderr and not std::cerr.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    tarvolt::fuzz::silenceLogs();
    (void)bases();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider input(data, size);
    const std::vector<Request>& all = bases();
    // A copy, so that edits to one input never leak into the next and a crash can be reproduced
    // from its bytes alone.
    Request request = all[input.ConsumeIntegralInRange<std::size_t>(0, all.size() - 1)];
    const int edits = input.ConsumeIntegralInRange<int>(1, 16);
    // Without bytes every draw returns its lowest value, so further edits would only repeat the
    // same change to the first element. An empty input thus checks the first base unedited.
    for (int k = 0; k < edits && input.remaining_bytes() > 0; ++k) edit(input, request);
    // Both calculations get the same edited request; only the solve line differs.
    check(render(request, "linearSystem"));
    check(render(request, "loadFlow"));
    return 0;
}
