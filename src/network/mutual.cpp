/*
 * Turns the mutual0 and lineSpan settings of network elements into groups of magnetically coupled
 * branches, each with its inverted impedance matrix. The work has two stages: resolve reads the
 * settings and yields signed branch pairs, and buildMutualGroups merges those pairs into connected
 * groups and stores them on the network. The stages meet through the resolver that enable
 * installs, so a network without an installed resolver ends up with no groups. Both stages index
 * into the network's branch list, so the branches must already be traced, and a changed list calls
 * for another build. Unusable couplings are dropped, mostly with a warning, whereas non-finite
 * values throw.
 */
#include "network/mutual.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <set>
#include <unordered_map>

#include <Eigen/LU>
#include <fmt/format.h>

#include "core/checked.hpp"
#include "core/errors.hpp"
#include "core/number_text.hpp"
#include "network/branch.hpp"
#include "network/dipole.hpp"
#include "network/network.hpp"

namespace tarvolt::network {
namespace {

// Returns at least one piece, even for empty text, and keeps empty pieces: "a;;b" gives "a", ""
// and "b". parseSpecs relies on both when it reads fields[0] and counts positions. The pieces are
// views, so the text must outlive them.
std::vector<std::string_view> split(std::string_view text, char separator) {
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    for (;;) {
        const std::size_t at = text.find(separator, start);
        if (at == std::string_view::npos) {
            pieces.push_back(text.substr(start));
            return pieces;
        }
        pieces.push_back(text.substr(start, at - start));
        start = at + 1;
    }
}

std::string lower(std::string_view text) {
    std::string out(text);
    // The cast to unsigned char matters because std::tolower is undefined for negative values
    // other than EOF, which accented bytes would give where char is signed.
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// Why a branch cannot carry a coupling; the first reason that holds decides.
enum class Refusal { None, Open, Other };

// Open is tested first, so an open branch that also has a ratio or a source still counts as Open;
// resolve stays silent for that case and warns for Other.
Refusal refusal(const Branch& b) {
    if (b.isOpen()) return Refusal::Open;
    if (b.isIdeal() || b.hasCurrentSource() || b.isSelfLoop() || b.hasRatio()) return Refusal::Other;
    return Refusal::None;
}

// The setting must be present, since the result of find is dereferenced. That holds for both
// callers: an absent lineSpan falls back to the finite 0 to 1 and never gets here.
std::string nonFiniteSetting(const Dipole& d, std::string_view tag) {
    return fmt::format("couplage homopolaire {} : réglage {} non fini ({})", d.text(), tag,
                       core::valueText(*d.extra().find(tag)));
}

// Where an element sits: the number of its branch, and +1 or -1 for its direction relative to that
// branch.
struct Placement {
    int branch = 0;
    int sense = 1;
};

struct Section {
    DipoleIndex element;
    std::pair<double, double> span;
};

// One coupling as declared: own is the key of the line whose element carries the setting, and
// spec.name is the line it names.
struct Record {
    std::string own;
    CouplingSpec spec;
};

}  // namespace

// Reads two numbers as a fraction of the line and puts them in ascending order: "[0.6,0.2]" gives
// {0.2, 0.6}. Fewer than two pieces or an unreadable number means the whole line, {0, 1}, and
// pieces after the second are ignored. Values are neither clamped nor checked for NaN here;
// resolve rejects non-finite ones.
std::pair<double, double> span(const core::Value& lineSpan) {
    std::string text = core::valueText(lineSpan);
    std::erase(text, '[');
    std::erase(text, ']');
    const std::vector<std::string_view> pieces = split(text, ',');
    if (pieces.size() < 2) return {0.0, 1.0};
    const std::optional<double> a = core::parseReal(pieces[0]);
    const std::optional<double> b = core::parseReal(pieces[1]);
    if (!a || !b) return {0.0, 1.0};
    if (*a <= *b) return {*a, *b};
    return {*b, *a};
}

std::pair<double, double> span(const Dipole& d) {
    const core::Value* value = d.extra().find("lineSpan");
    return span(value ? *value : core::Value("[0, 1]"));
}

// Items are separated by '|', and the fields of an item by ';': name, real part, imaginary part,
// sense. "L2;0.1;0.4;opposite|L3;;0.2" gives L2 with 0.1 + 0.4j, opposite, and L3 with 0.2j, auto,
// as an empty or missing number counts as zero. Items without a name, with an unreadable number or
// with a zero impedance are skipped without a message.
std::vector<CouplingSpec> parseSpecs(const core::Value& value) {
    const std::string text = core::valueText(value);
    std::vector<CouplingSpec> specs;
    for (const std::string_view item : split(text, '|')) {
        std::vector<std::string_view> fields = split(item, ';');
        for (std::string_view& field : fields) field = core::trimText(field);
        if (fields[0].empty()) continue;
        double part[2] = {0.0, 0.0};
        bool readable = true;
        for (std::size_t k = 1; k <= 2 && k < fields.size(); ++k) {
            if (fields[k].empty()) continue;
            const std::optional<double> x = core::parseReal(fields[k]);
            if (!x) {
                readable = false;
                break;
            }
            part[k - 1] = *x;
        }
        if (!readable) continue;
        std::string sense = fields.size() > 3 && !fields[3].empty() ? lower(fields[3]) : "auto";
        if (sense != "same" && sense != "opposite" && sense != "auto") sense = "auto";
        // NaN compares unequal to zero, so a NaN part passes this test and reaches the finiteness
        // check in resolve.
        if (part[0] == 0.0 && part[1] == 0.0) continue;
        specs.push_back({.name = std::string(fields[0]), .Zm = {part[0], part[1]}, .sense = std::move(sense)});
    }
    return specs;
}

bool hasMutuals(const Network& net) {
    for (const Dipole& d : net.networkComponents()) {
        if (d.extra().contains("mutual0")) return true;
    }
    return false;
}

// The resolver holds warningsTo by reference, so that network must outlive every use of the
// resolver. Without a mutual0 setting the function returns early and leaves any resolver already
// installed in place.
void enable(Network& net, Network& warningsTo) {
    if (!hasMutuals(net)) return;
    net.setMutualResolver([&warningsTo](const Network& traced) {
        return resolve(traced, [&warningsTo](std::string w) { warningsTo.addWarning(std::move(w)); });
    });
}

void enable(Network& net, WarningSink warn) {
    if (!hasMutuals(net)) return;
    net.setMutualResolver([warn = std::move(warn)](const Network& traced) { return resolve(traced, warn); });
}

// Pairs come out in the order of the declaring elements, then by section of each line, and one
// declared coupling can yield several pairs. An element without a lineId is passed over entirely,
// its mutual0 included.
std::vector<CoupledPair> resolve(const Network& net, const WarningSink& warn) {
    // Sections by line, lines in order of their first section; coupling records in element order.
    std::vector<std::string> lineNames;
    std::vector<std::vector<Section>> lineSections;
    std::unordered_map<std::string, std::size_t> lineIndex;
    std::vector<Record> records;
    for (const Dipole& d : net.networkComponents()) {
        const core::Value* id = d.extra().find("lineId");
        if (id == nullptr || id->isNone()) continue;
        const std::string key = core::valueText(*id);
        // The candidate index is the size of lineNames before the push below, which keeps
        // lineIndex, lineNames and lineSections in step.
        auto [it, fresh] = lineIndex.try_emplace(key, lineNames.size());
        if (fresh) {
            lineNames.push_back(key);
            lineSections.emplace_back();
        }
        const std::pair<double, double> along = span(d);
        // A NaN span start or end would couple nothing and an infinite one everything: neither is a position.
        if (!std::isfinite(along.first) || !std::isfinite(along.second)) {
            throw core::ValueError(nonFiniteSetting(d, "lineSpan"));
        }
        lineSections[it->second].push_back({d.index(), along});
        if (const core::Value* mutual = d.extra().find("mutual0")) {
            for (CouplingSpec& spec : parseSpecs(*mutual)) {
                // A NaN or infinite mutual impedance makes the group's matrix non-finite, which the group
                // builder would drop as singular: the coupling would be lost for a typing slip.
                if (!std::isfinite(spec.Zm.real()) || !std::isfinite(spec.Zm.imag())) {
                    throw core::ValueError(nonFiniteSetting(d, "mutual0"));
                }
                records.push_back({key, std::move(spec)});
            }
        }
    }

    const BranchList& branches = net.branches();
    // Indexed by element; an entry stays empty for an element that is in no branch, and such
    // sections couple nothing.
    std::vector<std::optional<Placement>> where(net.size());
    for (std::size_t b = 0; b < branches.size(); ++b) {
        const std::span<const DipoleIndex> chain = branches[b].dipoles();
        const std::span<const int> senses = branches[b].senses();
        for (std::size_t k = 0; k < chain.size(); ++k) {
            where[toSize(chain[k])] = Placement{static_cast<int>(b), senses[k]};
        }
    }

    // The end nodes of a line: the branch end on its first section's portIn side and on its last section's
    // portOut side, sections ordered by span start.
    const auto terminals = [&](std::size_t line) -> std::pair<std::optional<int>, std::optional<int>> {
        // Sorts a copy, because the pair loops below go through lineSections in element order. The
        // copy is never empty: a line is entered together with its first section.
        std::vector<Section> ordered = lineSections[line];
        std::stable_sort(ordered.begin(), ordered.end(),
                         [](const Section& x, const Section& y) { return x.span.first < y.span.first; });
        const std::optional<Placement>& first = where[toSize(ordered.front().element)];
        const std::optional<Placement>& last = where[toSize(ordered.back().element)];
        if (!first || !last) return {};
        const Branch& bf = branches[first->branch];
        const Branch& bl = branches[last->branch];
        return {first->sense > 0 ? bf.nodeIn() : bf.nodeOut(), last->sense > 0 ? bl.nodeOut() : bl.nodeIn()};
    };

    std::set<std::pair<std::string, std::string>> seen;
    std::vector<CoupledPair> result;
    for (const Record& record : records) {
        const std::string& own = record.own;
        const std::string& other = record.spec.name;
        if (own == other) continue;
        // The names are ordered before the insert, so a coupling declared on both lines, A naming
        // B and B naming A, is applied once, with the values of the first record. Inserting before
        // the lookup also limits the unknown-line warning to one per pair.
        if (!seen.insert(std::minmax(own, other)).second) continue;
        const auto otherLine = lineIndex.find(other);
        if (otherLine == lineIndex.end()) {
            warn(fmt::format("couplage homopolaire {} – {} : ligne {} introuvable, couplage ignoré", own, other, other));
            continue;
        }
        const std::size_t ownLine = lineIndex.at(own);
        std::string sense = record.spec.sense;
        if (sense == "auto") {
            const auto [startA, endA] = terminals(ownLine);
            const auto [startB, endB] = terminals(otherLine->second);
            // Lines running 1 to 2 and 2 to 1 are opposite; lines that share just one end node, or
            // none, count as same. The last test excludes a line that starts and ends on one node,
            // where the comparison could not tell the directions apart.
            const bool opposite = startA && startA == endB && endA == startB && startA != endA;
            sense = opposite ? "opposite" : "same";
        }
        const int sign = sense == "opposite" ? -1 : 1;
        for (const Section& sa : lineSections[ownLine]) {
            for (const Section& sb : lineSections[otherLine->second]) {
                auto [b0, b1] = sb.span;
                if (sense == "opposite") {
                    // An opposite line is measured from its other end: {0.2, 0.5} becomes {0.5,
                    // 0.8}. The new start is held aside because b0 is still needed for the new
                    // end.
                    const double mirroredStart = 1.0 - b1;
                    b1 = 1.0 - b0;
                    b0 = mirroredStart;
                }
                const double overlap = std::min(sa.span.second, b1) - std::max(sa.span.first, b0);
                const std::optional<Placement>& pa = where[toSize(sa.element)];
                const std::optional<Placement>& pb = where[toSize(sb.element)];
                // A span overlap counts only above rounding level; touching sections are not coupled.
                if (overlap <= 1e-12 || !pa || !pb) continue;
                const Refusal ra = refusal(branches[pa->branch]);
                const Refusal rb = refusal(branches[pb->branch]);
                if (ra != Refusal::None || rb != Refusal::None) {
                    // An open branch carries no current to couple: the pair is dropped without a word.
                    const bool anyOpen = ra == Refusal::Open || rb == Refusal::Open;
                    if (!anyOpen) {
                        warn(fmt::format("couplage homopolaire {} – {} : branche non couplable (transformateur, "
                                         "source ou impédance nulle), couplage ignoré",
                                         own, other));
                    }
                    continue;
                }
                std::complex<double> zm = static_cast<double>(sign) * record.spec.Zm;
                // Zm is given for the full line length, so each pair of sections takes its shared
                // fraction. Two sections {0, 0.5} and {0.5, 1} facing a line {0, 1} get half each,
                // and the halves add up to Zm if they lie in one branch.
                zm *= overlap;
                // Converts from element direction to branch direction; two reversed elements
                // cancel out.
                zm *= static_cast<double>(pa->sense);
                zm *= static_cast<double>(pb->sense);
                // Spans are not clamped, so finite settings can still overflow here.
                if (!std::isfinite(zm.real()) || !std::isfinite(zm.imag())) {
                    throw core::ValueError(fmt::format(
                        "couplage homopolaire {} – {} : impédance mutuelle non finie (Rm = {}, Xm = {}) : réglages "
                        "mutual0 et lineSpan hors limites",
                        own, other, core::numberText(zm.real()), core::numberText(zm.imag())));
                }
                result.push_back({.a = pa->branch, .b = pb->branch, .Zm = zm});
            }
        }
    }
    return result;
}

void buildMutualGroups(Network& net) {
    // Clears the earlier groups first, so that the early returns below leave none from a previous
    // build behind.
    net.setMutualGroups({}, {});
    if (!net.mutualResolver()) return;
    const std::vector<CoupledPair> pairs = net.mutualResolver()(net);
    if (pairs.empty()) return;
    const BranchList& branches = net.branches();
    const std::size_t branchCount = branches.size();

    // Union-find over branch numbers with path halving; the root of b's tree becomes the union's root.
    std::vector<int> parent(branchCount, -1);
    std::vector<int> members;
    const auto enter = [&](int k) {
        if (parent[k] < 0) {
            parent[k] = k;
            members.push_back(k);
        }
    };
    // Valid only for a branch that enter has seen: the parent of any other is -1, which is no
    // index.
    const auto root = [&](int k) {
        while (parent[k] != k) {
            parent[k] = parent[parent[k]];
            k = parent[k];
        }
        return k;
    };
    for (const CoupledPair& p : pairs) {
        enter(p.a);
        enter(p.b);
        const int rb = root(p.b);
        const int ra = root(p.a);
        parent[ra] = rb;
    }

    // Groups in member order of their first branch; each pair goes to the group of its branches.
    std::vector<int> groupOfRoot(branchCount, -1);
    std::vector<std::vector<int>> groupBranches;
    std::vector<int> position(branchCount, -1);
    for (const int k : members) {
        const int r = root(k);
        if (groupOfRoot[r] < 0) {
            groupOfRoot[r] = static_cast<int>(groupBranches.size());
            groupBranches.emplace_back();
        }
        // The position in the group is also the branch's row and column in the group's matrix, so
        // it is taken just before the push.
        position[k] = static_cast<int>(groupBranches[groupOfRoot[r]].size());
        groupBranches[groupOfRoot[r]].push_back(k);
    }
    std::vector<std::vector<const CoupledPair*>> groupPairs(groupBranches.size());
    // Stores pointers into pairs, which is const and stays alive until the function returns.
    // Either branch of a pair would do, since both have the same root.
    for (const CoupledPair& p : pairs) groupPairs[groupOfRoot[root(p.a)]].push_back(&p);

    std::vector<MutualGroup> groups;
    std::vector<std::optional<MutualPlace>> mutualOf(branchCount);
    for (std::size_t g = 0; g < groupBranches.size(); ++g) {
        const std::vector<int>& brs = groupBranches[g];
        const auto m = static_cast<Eigen::Index>(brs.size());
        Eigen::MatrixXcd z = Eigen::MatrixXcd::Zero(m, m);
        for (Eigen::Index k = 0; k < m; ++k) z(k, k) = branches[brs[k]].Zref();
        for (const CoupledPair* p : groupPairs[g]) {
            const int i = position[p->a];
            const int j = position[p->b];
            if (i == j) {
                // Both coupled elements lie in the same branch and carry the same current, so each
                // induces Zm in the other and the branch's own impedance grows by twice that.
                z(i, i) += 2.0 * p->Zm;
            } else {
                z(i, j) += p->Zm;
                z(j, i) += p->Zm;
            }
        }
        const Eigen::PartialPivLU<Eigen::MatrixXcd> lu(z);
        const Eigen::VectorXcd pivots = lu.matrixLU().diagonal();
        if (core::hasSingularPivot(std::span<const std::complex<double>>(pivots.data(), pivots.size()))) {
            net.addWarning("couplage mutuel : matrice des impédances singulière, couplage ignoré");
            continue;
        }
        // Counts the groups kept, not g: if the first group is dropped as singular, the second
        // gets index 0. Branches of a dropped group keep an empty place in mutualOf.
        const int index = static_cast<int>(groups.size());
        for (Eigen::Index k = 0; k < m; ++k) mutualOf[brs[k]] = MutualPlace{index, static_cast<int>(k)};
        groups.push_back({.branches = brs, .Yb = lu.inverse()});
    }
    net.setMutualGroups(std::move(groups), std::move(mutualOf));
}

}  // namespace tarvolt::network
