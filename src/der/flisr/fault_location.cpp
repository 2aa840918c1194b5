#include "der/flisr/fault_location.hpp"

#include <string>

#include "core/errors.hpp"

namespace tarvolt::der::flisr {

namespace {

std::vector<int> members(const std::vector<char>& flags) {
    std::vector<int> out;
    for (std::size_t z = 0; z < flags.size(); ++z)
        if (flags[z]) out.push_back(static_cast<int>(z));
    return out;
}

bool has_fpi(const DistGrid& g, int k) { return g.edges[k].switch_ && g.edges[k].switch_->fpi; }

// Zones reached from those on the stack across the closed switch edges that `cross` accepts, each end's zone
// joining when `admit` accepts it. Plain edges join nodes of one zone, which the zone's node list holds.
template <typename Cross, typename Admit>
void grow(const DistGrid& g, const ClosedSet& closed, std::vector<char>& region, std::vector<int>& stack,
          Cross cross, Admit admit) {
    while (!stack.empty()) {
        const int z = stack.back();
        stack.pop_back();
        for (const int node : g.zone_nodes(z)) {
            for (const int k : g.adj(node)) {
                const int id = g.edge_switch_id(k);
                if (id < 0 || !closed.test(id) || !cross(k)) continue;
                for (const int end : {g.edge_a(k), g.edge_b(k)}) {
                    const int zz = g.zone(end);
                    if (region[zz] || !admit(k, zz)) continue;
                    region[zz] = 1;
                    stack.push_back(zz);
                }
            }
        }
    }
}

}  // namespace

Location loc_region(const DistGrid& g, const ClosedSet& closed, const std::vector<int>& path, int fz, int trip_idx) {
    const int len = static_cast<int>(path.size());
    if (trip_idx < 0 || trip_idx >= len) throw core::KeyError(std::to_string(trip_idx));
    Location out;
    int last = trip_idx;
    for (int pos = trip_idx; pos < len; ++pos) {
        if (!has_fpi(g, path[pos])) continue;
        out.lit.push_back(g.edges[path[pos]].switch_->name);
        last = pos;
    }
    const int e_last = path[last];
    int down = fz;
    if (last != len - 1) {
        const int nxt = path[last + 1];
        const int za = g.zone(g.edge_a(nxt));
        down = (za == g.zone(g.edge_a(e_last)) || za == g.zone(g.edge_b(e_last))) ? za : g.zone(g.edge_b(nxt));
    }
    // Path edges upstream of the last lit indicator are never crossed, even in a meshed configuration.
    std::vector<char> upstream(g.edges.size(), 0);
    for (int pos = 0; pos < last; ++pos) upstream[path[pos]] = 1;
    const int src_zone = g.zone(g.src());

    std::vector<char> region(g.n_zones(), 0);
    region[down] = 1;
    std::vector<int> stack{down};
    grow(
        g, closed, region, stack, [&](int k) { return k != e_last && !has_fpi(g, k); },
        [&](int k, int zz) { return zz != src_zone && !upstream[k]; });
    out.region = members(region);
    return out;
}

std::vector<int> closure(const DistGrid& g, const std::vector<int>& zones, const ClosedSet& closed,
                         const Operable& operable) {
    std::vector<char> region(g.n_zones(), 0);
    std::vector<int> stack;
    for (const int z : zones) {
        (void)g.zone_nodes(z);  // refuses a zone the grid does not have
        region[z] = 1;
        stack.push_back(z);
    }
    grow(
        g, closed, region, stack, [&](int k) { return !operable(g.switch_of_edge(k)); },
        [](int, int) { return true; });
    return members(region);
}

}  // namespace tarvolt::der::flisr
