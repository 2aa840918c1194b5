/*
 * Turns the coupling point named in a request into one line of the RMS network, then works out
 * which buses lose the upstream grid when that line opens and which frequency stands for them.
 * find_line cleans the name with coupling_name and looks it up through match_series; the line
 * index it returns has the form island takes as k_pcc. island floods the network outward from the
 * buses of the grid devices and keeps those the flood does not reach. f_island works on the
 * recorded results of a run instead. The functions share no state, so what links them is the
 * values passed between them.
 */
#include "bridge/microgrid/island.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "bridge/topology.hpp"
#include "bridge/values.hpp"
#include "core/errors.hpp"
#include "core/number_text.hpp"
#include "der/dynamics/device.hpp"
#include "der/dynamics/grid.hpp"
#include "der/dynamics/rnetwork.hpp"
#include "der/dynamics/simulator.hpp"

namespace tarvolt::bridge {
namespace {

bool is_digits(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Compares the name with each "+" piece exactly, case and blanks included. In the series "L1+L2 -
// secours" both "L1" and "L2" match, while "L" does not, since what follows it in either piece is
// not " - ".
bool designates(std::string_view series, std::string_view name) {
    if (series == name) return true;
    std::size_t start = 0;
    while (start <= series.size()) {
        // Without a further "+", find gives npos and min turns it into the end of the text. The
        // last piece therefore sets start to size + 1, which ends the loop.
        const std::size_t plus = std::min(series.find('+', start), series.size());
        const std::string_view dipole = series.substr(start, plus - start);
        if (dipole == name) return true;
        // The length is tested first because substr throws when it starts past the end of the
        // piece.
        if (dipole.size() >= name.size() + 3 && dipole.substr(0, name.size()) == name &&
            dipole.substr(name.size(), 3) == " - ") {
            return true;
        }
        start = plus + 1;
    }
    return false;
}

}  // namespace

std::string coupling_name(const core::Value& name) {
    const std::string text = name.isReal() ? core::numberText(name.asReal()) : name_text(name);
    std::string_view s = core::trimText(text);
    // "12.0" becomes "12", but "A1.0" keeps its ending because "A1" is not digits only, and ".0"
    // alone is too short to be cut.
    if (s.size() > 2 && s.substr(s.size() - 2) == ".0" && is_digits(s.substr(0, s.size() - 2))) {
        s.remove_suffix(2);
    }
    return std::string(s);
}

std::optional<std::size_t> match_series(std::span<const std::string> series_names, std::string_view name) {
    for (std::size_t k = 0; k < series_names.size(); ++k) {
        if (designates(series_names[k], name)) return k;
    }
    return std::nullopt;
}

LineOf find_line(const Topology& topo, std::span<const int> line_of, const core::Value& name) {
    const std::string wanted = coupling_name(name);
    std::vector<std::string> names;
    names.reserve(line_of.size());
    // Names are stored at their group's position, so the index found below serves for line_of as
    // well.
    for (std::size_t group = 0; group < line_of.size(); ++group) names.push_back(topo.series_name(group));
    if (const auto k = match_series(names, wanted)) return {*k, line_of[*k]};
    throw core::BridgeError(
        fmt::format("point de couplage \"{}\" introuvable (organe de coupure ou élément série)", wanted));
}

std::vector<int> island(const der::dynamics::RNetwork& rn,
                        std::span<const std::unique_ptr<der::dynamics::Device>> devs, int k_pcc) {
    const auto n = static_cast<std::size_t>(rn.n());
    std::vector<char> marked(n, 0);
    std::vector<int> stack;
    for (const auto& dev : devs) {
        if (dynamic_cast<const der::dynamics::Grid*>(dev.get()) == nullptr) continue;
        const int bus = dev->bus();
        if (bus < 0 || static_cast<std::size_t>(bus) >= n) rn.check_bus(bus, "bus du réseau amont");
        // Two grid devices on one bus must put it on the stack once.
        if (!marked[static_cast<std::size_t>(bus)]) {
            marked[static_cast<std::size_t>(bus)] = 1;
            stack.push_back(bus);
        }
    }
    if (stack.empty()) {
        throw core::BridgeError(
            "banc d'essai : le bus balancier doit être le réseau amont (modèle dynamique « grid »)");
    }
    // Adjacency in compressed rows, built in one pass over the lines: the search is then linear.
    std::vector<std::size_t> start(n + 1, 0);
    // Leaving k_pcc out of the adjacency is what simulates its opening; the network itself is not
    // changed.
    const auto linked = [&](std::size_t k) { return static_cast<int>(k) != k_pcc && rn.lines[k].in_service; };
    for (std::size_t k = 0; k < rn.lines.size(); ++k) {
        if (!linked(k)) continue;
        ++start[static_cast<std::size_t>(rn.lines[k].i) + 1];
        ++start[static_cast<std::size_t>(rn.lines[k].j) + 1];
    }
    for (std::size_t b = 0; b < n; ++b) start[b + 1] += start[b];
    std::vector<int> adjacent(start[n]);
    // A copy that advances as rows fill up; start itself must stay intact for the search.
    std::vector<std::size_t> fill(start.begin(), start.end() - 1);
    for (std::size_t k = 0; k < rn.lines.size(); ++k) {
        if (!linked(k)) continue;
        const int i = rn.lines[k].i;
        const int j = rn.lines[k].j;
        adjacent[fill[static_cast<std::size_t>(i)]++] = j;
        adjacent[fill[static_cast<std::size_t>(j)]++] = i;
    }
    while (!stack.empty()) {
        const auto bus = static_cast<std::size_t>(stack.back());
        stack.pop_back();
        for (std::size_t e = start[bus]; e < start[bus + 1]; ++e) {
            const auto next = static_cast<std::size_t>(adjacent[e]);
            if (!marked[next]) {
                marked[next] = 1;
                stack.push_back(adjacent[e]);
            }
        }
    }
    std::vector<int> result;
    for (std::size_t b = 0; b < n; ++b) {
        if (!marked[b]) result.push_back(static_cast<int>(b));
    }
    // Up to here k_pcc was only compared with line positions, so its range matters first at the
    // indexing below.
    rn.check_line(k_pcc);
    const auto& pcc = rn.lines[static_cast<std::size_t>(k_pcc)];
    // Buses can be cut off for another reason, such as a line out of service elsewhere. If both
    // ends of the coupling line are still reached from the grid, its opening is not what isolates
    // them.
    if (result.empty() || (marked[static_cast<std::size_t>(pcc.i)] && marked[static_cast<std::size_t>(pcc.j)])) {
        throw core::BridgeError("l'ouverture du point de couplage ne sépare pas d'îlot du réseau amont");
    }
    return result;
}

std::optional<std::vector<double>> f_island(const IslandSources& sources, double f_nom,
                                            const der::dynamics::RunResult& out) {
    // The choice rests on whether forming sources are listed, not on whether they recorded "f": a
    // listed forming source without the series does not bring the following units back in.
    const std::vector<IslandSource>& group = sources.forming.empty() ? sources.following : sources.forming;
    const std::size_t samples = out.t.size();
    std::vector<double> weighted(samples, 0.0);
    double rating = 0.0;
    bool any = false;
    for (const IslandSource& source : group) {
        const der::dynamics::DeviceSeries* series = out.device(source.name);
        const std::vector<double>* f = series != nullptr ? series->find("f") : nullptr;
        if (f == nullptr) continue;
        if (f->size() != samples) {
            throw core::ServerError(fmt::format("série f de {} : {} valeurs pour {} instants", source.name,
                                                f->size(), samples));
        }
        // Sources without the series add neither weight nor rating. With 20 MVA at 1.00 pu and 10
        // MVA at 0.97 pu the sum is 29.7, divided by 30 gives 0.99, and at 50 Hz reads 49.5 Hz.
        for (std::size_t k = 0; k < samples; ++k) weighted[k] += source.s_mva * (*f)[k];
        rating += source.s_mva;
        any = true;
    }
    if (!any) return std::nullopt;
    for (double& value : weighted) value = f_nom * (value / rating);
    return weighted;
}

}  // namespace tarvolt::bridge
