/*
 * Isolates a set of zones and then gives supply back to the dead parts around it, one closing at a
 * time. Each pass tries every open operable switch between a fed and a dead part, judges the
 * resulting configuration with a load flow, and applies the one with the largest gain. When the
 * whole dead part is too much, it is divided into blocks that the available switches can separate,
 * and as many blocks as the limits accept are picked up. Passes share the restorer's node sets as
 * scratch space and go through a cache of verdicts, and they stop when no switch brings any gain.
 */
#include "der/flisr/restoration.hpp"

#include <algorithm>
#include <cmath>
#include <optional>

#include <fmt/format.h>

namespace tarvolt::der::flisr {

namespace {

struct Gain {
    double customers = 0.0;
    double kw = 0.0;
    // More customers first, then more kW.
    [[nodiscard]] bool beats(const Gain& o) const {
        // The negated test means equal customers, where kW decides: 120 customers with 50 kW beat
        // 100 with 900 kW, and 100 with 300 kW beat 100 with 200 kW. A full tie beats nothing.
        return customers > o.customers || (!(o.customers > customers) && kw > o.kw);
    }
};

// A closing under study: id is the switch to close, opened the switches to open beforehand, gz the
// zones that gain supply, and c the verdict on the configuration all this leads to.
struct Candidate {
    Gain gain;
    int id = 0;
    std::vector<int> opened;
    std::vector<int> gz;
    Check c;
};

// The set is taken by value, so the caller's configuration stays as it was.
ClosedSet without(ClosedSet set, const std::vector<int>& ids) {
    for (const int id : ids) set.reset(id);
    return set;
}

bool inside(const NodeMarks& comp, const DistGrid& g, int k) { return comp.has(g.edge_a(k)) && comp.has(g.edge_b(k)); }

}  // namespace

// Numbers the groups of nodes that the current phase cannot split: a flood from each node stops at
// open switches and at those operable accepts. For A-B and C-D joined by a closed operable switch
// between B and C, A and B form block 0, C and D block 1. Nodes outside the given set keep -1.
BlockMap blocks(const DistGrid& g, const NodeMarks& nodes, const ClosedSet& closed, const Operable& operable) {
    BlockMap out{.blk = std::vector<int>(g.n_nodes(), -1), .nb = 0};
    std::vector<int> order = nodes.members();
    // Starting in name order makes block numbers, and thus the order in which blocks are tried,
    // independent of the order of the set's members.
    std::sort(order.begin(), order.end(), [&g](int x, int y) { return g.name_rank(x) < g.name_rank(y); });
    std::vector<int> stack;
    for (const int start : order) {
        if (out.blk[start] >= 0) continue;
        out.blk[start] = out.nb;
        stack.assign(1, start);
        while (!stack.empty()) {
            const int i = stack.back();
            stack.pop_back();
            for (const int k : g.adj(i)) {
                const int id = g.edge_switch_id(k);
                if (id >= 0 && (!closed.test(id) || operable(g.switch_of_edge(k)))) continue;
                const int j = g.other_end(k, i);
                if (!nodes.has(j) || out.blk[j] >= 0) continue;
                out.blk[j] = out.nb;
                stack.push_back(j);
            }
        }
        ++out.nb;
    }
    return out;
}

const Check* CheckCache::find(const ClosedSet& closed) const {
    const auto it = verdicts_.find(closed);
    return it == verdicts_.end() ? nullptr : &it->second;
}

const Check& CheckCache::store(const ClosedSet& closed, Check verdict) {
    return verdicts_.insert_or_assign(closed, std::move(verdict)).first->second;
}

Check Restorer::check(const ClosedSet& closed) const {
    // A null filter connects every DER of the energised part; otherwise those outside der_nodes_
    // stay off.
    return check_config(g_, closed, CheckLimits{.vmin = p_.vmin, .vmax = p_.vmax, .lmax = p_.loading_max},
                        p_.reconnect_der ? nullptr : &der_nodes_);
}

// Verdict without the load-flow result, whether fresh or from the cache. The key is the set of
// closed switches alone, so a cache may be shared only where grid, limits and DER filter are the
// same.
Check Restorer::trial(const ClosedSet& closed) const {
    if (cache_ != nullptr)
        if (const Check* known = cache_->find(closed)) return *known;
    Check c = check(closed);
    c.result.reset();
    if (cache_ != nullptr) cache_->store(closed, c);
    return c;
}

bool Restorer::adjacent(const NodeMarks& comp, const BlockMap& blk, const std::vector<char>& inc, int b2,
                        const ClosedSet& closed) const {
    for (const int id : closed.ids()) {
        const int k = g_.switch_edge(id);
        // Needed before the lookups below: a node outside comp has block -1, which is no valid
        // index into inc.
        if (!inside(comp, g_, k)) continue;
        const int ba = blk.blk[g_.edge_a(k)];
        const int bb = blk.blk[g_.edge_b(k)];
        if ((inc[ba] && bb == b2) || (inc[bb] && ba == b2)) return true;
    }
    return false;
}

// Switches to open so that the blocks marked in inc are separated from the rest of comp. In a
// chain of blocks 0-1-2 with 0 marked, this is the switch between 0 and 1; the one between 1 and 2
// stays closed, as both its sides remain dead.
std::vector<int> Restorer::cut(const NodeMarks& comp, const BlockMap& blk, const std::vector<char>& inc,
                               const ClosedSet& closed, const Operable& operable) const {
    std::vector<int> out;
    for (const int id : closed.ids()) {
        const int k = g_.switch_edge(id);
        if (!operable(g_.switch_of(id)) || !inside(comp, g_, k)) continue;
        if (inc[blk.blk[g_.edge_a(k)]] != inc[blk.blk[g_.edge_b(k)]]) out.push_back(id);
    }
    return out;
}

// Changes closed in place and returns the time of the last operation, or t0 if there was none.
// Operations follow one another, dt_op apart: from t0 = 100 with dt_op = 30, two openings are done
// at 130 and 160.
double Restorer::run(ClosedSet& closed, const std::vector<int>& iso, const Operable& operable, double t0,
                     double dt_op, std::vector<double>& restore_t, std::vector<LogEntry>& log,
                     std::vector<SwitchOp>& ops, std::string_view phase) {
    double t = t0;
    std::vector<char> isolated(g_.n_zones(), 0);
    for (const int z : iso) {
        (void)g_.zone_nodes(z);  // refuses a zone the grid does not have
        isolated[z] = 1;
    }
    const auto in_iso = [&](int node) { return isolated[g_.zone(node)] != 0; };

    for (const int id : closed.ids()) {
        const int k = g_.switch_edge(id);
        // Opens the switches with exactly one end in an isolated zone. Those inside the isolated
        // part stay closed, and a device already open, such as the one that tripped, costs no
        // time.
        if (in_iso(g_.edge_a(k)) == in_iso(g_.edge_b(k)) || !operable(g_.switch_of(id))) continue;
        closed.reset(id);
        t += dt_op;
        log.push_back({t, fmt::format("ouverture {} de {} (isolement)", phase, g_.switch_name(id))});
        ops.push_back({t, g_.switch_name(id), "ouverture"});
    }

    // Each applied pass energises at least one more zone and never de-energises one, so the passes end.
    for (;;) {
        g_.energized(closed, en_);
        std::optional<Candidate> best;
        for (const SwitchEntry& s : g_.switches()) {
            if (closed.test(s.id) || !operable(g_.switch_of(s.id))) continue;
            const int a = g_.edge_a(s.edge);
            const int b = g_.edge_b(s.edge);
            // Neither end may touch the isolated zones, and exactly one must be fed: with both fed
            // the closing would add a loop, with none it would restore nothing.
            if (in_iso(a) || in_iso(b) || en_.has(a) == en_.has(b)) continue;
            const int far = en_.has(a) ? b : a;
            // The dead part behind the switch, traced while the switch is still open, so it holds
            // no fed node.
            g_.reach(far, closed, comp_);
            // A dead part still tied to an isolated zone would feed the fault if it were
            // energised.
            if (std::any_of(comp_.members().begin(), comp_.members().end(), in_iso)) continue;

            ClosedSet with_nm = closed;
            with_nm.set(s.id);
            Check c = trial(with_nm);
            std::vector<int> opened;
            if (!c.ok) {
                const BlockMap blk = blocks(g_, comp_, closed, operable);
                std::vector<char> inc(blk.nb, 0);
                // The block at the switch is the least that closing it can pick up. If even this
                // one is refused, the switch is dropped for this pass.
                inc[blk.blk[far]] = 1;
                std::vector<int> cut_ids = cut(comp_, blk, inc, closed, operable);
                c = trial(without(with_nm, cut_ids));
                if (!c.ok) continue;
                // Adds neighbouring blocks one by one while the verdict stays good, and goes round
                // again after any success. If block 1 is refused but 2 accepted, 1 is tried once
                // more with 2 in place. Each further round needs a block added, so the loop ends.
                for (bool grown = true; grown;) {
                    grown = false;
                    for (int b2 = 0; b2 < blk.nb; ++b2) {
                        if (inc[b2] || !adjacent(comp_, blk, inc, b2, closed)) continue;
                        std::vector<char> inc2 = inc;
                        inc2[b2] = 1;
                        std::vector<int> cut2 = cut(comp_, blk, inc2, closed, operable);
                        Check c2 = trial(without(with_nm, cut2));
                        if (!c2.ok) continue;
                        inc = std::move(inc2);
                        cut_ids = std::move(cut2);
                        // The verdict moves together with inc and cut_ids, so that the candidate
                        // carries the figures of the configuration it describes.
                        c = std::move(c2);
                        grown = true;
                    }
                }
                opened = std::move(cut_ids);
            }

            // Through the closed switch this also reaches the part that was fed before, hence the
            // en_ test below. The flags count a zone once, however many of its nodes are gained.
            g_.reach(far, without(with_nm, opened), gained_);
            std::vector<char> gz_flags(g_.n_zones(), 0);
            for (const int node : gained_.members())
                if (!en_.has(node)) gz_flags[g_.zone(node)] = 1;
            Candidate cand{.gain = {}, .id = s.id, .opened = std::move(opened), .gz = {}, .c = std::move(c)};
            for (int z = 0; z < g_.n_zones(); ++z) {
                if (!gz_flags[z]) continue;
                cand.gz.push_back(z);
                cand.gain.customers += g_.zone_customers()[z];
                cand.gain.kw += g_.zone_p()[z];
            }
            // A later switch must be strictly better, so on a tie the first in the grid's switch
            // order wins.
            if (!best || cand.gain.beats(best->gain)) best = std::move(cand);
        }
        if (!best || (best->gain.customers <= 0.0 && best->gain.kw <= 0.0)) break;

        // The openings come before the closing: the other way round, the whole dead part, already
        // refused by the check, would be energised for a while.
        for (const int o : best->opened) {
            closed.reset(o);
            t += dt_op;
            log.push_back({t, fmt::format("ouverture {} de {} (report partiel)", phase, g_.switch_name(o))});
            ops.push_back({t, g_.switch_name(o), "ouverture"});
        }
        closed.set(best->id);
        t += dt_op;
        const std::string& nm = g_.switch_name(best->id);
        const char* what = is_protective(g_.switch_of(best->id).kind) ? "refermeture" : "fermeture";
        log.push_back({t, fmt::format("{} {} de {} : {:.0f} clients, {:.0f} kW réalimentés (Vmin {:.3f} pu, charge "
                                      "max {:.0f} %)",
                                      what, phase, nm, std::trunc(best->gain.customers), best->gain.kw,
                                      best->c.v_min, best->c.loading)});
        ops.push_back({t, nm, "fermeture"});
        // Zones get the time of the closing, after the openings that prepared it. Entries of 0 or
        // more, never interrupted or restored earlier, are kept.
        for (const int z : best->gz)
            if (restore_t[z] < 0.0) restore_t[z] = t;
    }
    return t;
}

}  // namespace tarvolt::der::flisr
