/*
 * Turns tap settings into ratios the load flow can use, and steps automatic changers until their
 * voltages fit. The settings are read into one record per changer, and the loop then works on
 * those records: positions go out as tapRatio, the inner load flow runs, and the measured voltages
 * come back for move() to judge. Nothing here writes tapPos, so a new collection starts again from
 * the configured position, not from where an earlier loop ended. The constructor does not check
 * settings; normalize does, and so belongs before the loop.
 */
#include "regulation/tap_changer.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "core/ordered_map.hpp"
#include "core/value.hpp"
#include "network/branch.hpp"
#include "network/dipole.hpp"
#include "network/network.hpp"
#include "regulation/regulator.hpp"
#include "regulation/settings_check.hpp"

namespace tarvolt::regulation::tapchanger {
namespace {

using network::Dipole;
using network::DipoleIndex;
using network::Network;

// tapVset, tapBand and tapNode are absent on purpose of the test: an element carrying only those
// is not a changer.
constexpr std::string_view CHANGER_KEYS[] = {"tapPos", "tapMin", "tapMax", "tapMode", "tapStepPct"};
constexpr std::string_view AUTO_WORDS[] = {"voltage", "auto", "v"};

// Without tapMode the word is "fixed", which is not in the list, so regulation has to be asked
// for.
bool isAutoMode(const core::OrderedMap& ex) {
    const std::string mode = setting_word(ex, "tapMode", "fixed");
    return std::find(std::begin(AUTO_WORDS), std::end(AUTO_WORDS), mode) != std::end(AUTO_WORDS);
}

struct Positions {
    std::int64_t pmin, pmax, pos;
};

// The end stops put in order and the initial position clamped into them, as the record and the
// normalisation both compute it.
Positions initialPositions(const Dipole& d) {
    const core::OrderedMap& ex = d.extra();
    const std::string name = device_name(d, "T");
    std::int64_t pmin = integer_setting(f(ex, "tapMin", -8.0), name, "tapMin");
    std::int64_t pmax = integer_setting(f(ex, "tapMax", 8.0), name, "tapMax");
    // A single given stop can cross the other's default: tapMin 10 alone gives 10 and 8, swapped
    // to 8..10, and the default position 0 then starts at 8. std::clamp below also requires
    // ordered bounds.
    if (pmin > pmax) std::swap(pmin, pmax);
    // Held at the end stops before it is rounded: a finite position of any size lands on a stop, as rounding
    // then clamping gives with integer stops; an infinite one still has no integer.
    const double p = f(ex, "tapPos", 0.0);
    const double held = std::isfinite(p) ? std::clamp(p, static_cast<double>(pmin), static_cast<double>(pmax)) : p;
    const std::int64_t pos = integer_setting(held, name, "tapPos");
    // Clamped again as integers, because a very large stop may change value when converted to
    // double.
    return {pmin, pmax, std::min(std::max(pos, pmin), pmax)};
}

// The sign is dropped so that a higher position never lowers the ratio; move() relies on this for
// its direction.
double stepPct(const core::OrderedMap& ex) { return std::abs(f(ex, "tapStepPct", 1.25)); }

}  // namespace

BranchPlaces branch_places(const Network& net) {
    BranchPlaces places(net.size());
    const network::BranchList& branches = net.branches();
    for (std::size_t b = 0; b < branches.size(); ++b) {
        const std::span<const DipoleIndex> chain = branches[b].dipoles();
        for (std::size_t k = 0; k < chain.size(); ++k) {
            places[network::toSize(chain[k])] = BranchPlace{static_cast<int>(b), static_cast<int>(k)};
        }
    }
    return places;
}

bool is_changer(const Dipole& d) {
    // Nearly every element of a large network has no settings at all: it is told at once.
    if (d.extra().empty()) return false;
    for (const std::string_view key : CHANGER_KEYS) {
        if (d.extra().contains(key)) return true;
    }
    return false;
}

TapChanger::TapChanger(const Network& net, DipoleIndex index) : TapChanger(net, index, branch_places(net)) {}

// `places` must come from this same network, since it is indexed by element without a bounds
// check.
TapChanger::TapChanger(const Network& net, DipoleIndex index, const BranchPlaces& places)
    : d(index), v(std::numeric_limits<double>::quiet_NaN()) {
    const Dipole& element = net.dipole(d);
    const core::OrderedMap& ex = element.extra();
    const Positions positions = initialPositions(element);
    pmin = positions.pmin;
    pmax = positions.pmax;
    pct = stepPct(ex);
    pos = positions.pos;
    automatic = isAutoMode(ex);
    vset = f(ex, "tapVset", 1.0);
    // The default width is one and a half steps, at least 0.015 pu: 1.25 % gives 0.01875, 0.5 %
    // gives 0.015. A band narrower than the effect of one step makes the loop pump.
    band = std::abs(f(ex, "tapBand", std::max(0.015, 1.5 * pct / 100.0)));
    const std::string side = setting_word(ex, "tapNode", "secondary");
    primary = side == "primary" || side == "primaire";

    const std::optional<BranchPlace>& place = places[network::toSize(d)];
    if (place) {
        const network::Branch& br = net.branches()[static_cast<std::size_t>(place->branch)];
        in_branch = true;
        // The secondary side is the end reached through the element's portOut.
        const bool forward = br.senses()[static_cast<std::size_t>(place->position)] > 0;
        const std::optional<int> secondary = forward ? br.nodeOut() : br.nodeIn();
        const std::optional<int> primarySide = forward ? br.nodeIn() : br.nodeOut();
        node = primary ? primarySide : secondary;
    }
    // Without a usable node, or at node 0, the changer keeps its position but its ratio is still
    // applied.
    if (!in_branch || !node || *node == 0) automatic = false;
}

std::string TapChanger::name(const Network& net) const { return device_name(net.dipole(d), "T"); }

// Position -4 at 1.25 % gives 0.95.
double TapChanger::ratio() const { return 1.0 + static_cast<double>(pos) * pct / 100.0; }

void TapChanger::apply(Network& net) const { net.dipole(d).extra().set("tapRatio", core::Value(ratio())); }

Move TapChanger::move() const {
    if (!automatic || std::isnan(v)) return {};
    bool low = false;
    double gap = 0.0;
    if (v < lo()) {
        low = true;
        gap = lo() - v;
    } else if (v > hi()) {
        gap = v - hi();
    } else {
        return {};
    }
    // A higher position lowers the secondary side and raises the primary side.
    const int inc = (low != primary) ? -1 : +1;
    // With vset 1.0 and band 0.02, a secondary at 0.97 pu has gap 0.02 and inc -1. At pmin that
    // step is refused, and the gap is returned with inc 0.
    const std::int64_t next = pos + inc;
    if (pmin <= next && next <= pmax) return {inc, gap};
    return {0, gap};
}

std::vector<TapChanger> collect(const Network& net) {
    std::vector<TapChanger> tcs;
    BranchPlaces places;
    for (const Dipole& d : net.networkComponents()) {
        if (!is_changer(d)) continue;
        // Built at the first changer found, so a network without any skips the walk over its
        // branches.
        if (places.empty()) places = branch_places(net);
        tcs.emplace_back(net, d.index(), places);
    }
    return tcs;
}

void normalize(Network& net) {
    for (Dipole& d : net.networkComponents()) {
        if (!is_changer(d)) continue;
        check_changer_settings(d);
        const Positions positions = initialPositions(d);
        // Same formula as TapChanger::ratio(), computed without a record and its branch lookup;
        // the two must stay in step.
        const double ratio = 1.0 + static_cast<double>(positions.pos) * stepPct(d.extra()) / 100.0;
        d.extra().set("tapRatio", core::Value(ratio));
        // The RMS study regulates the taps itself, from this initial position.
        const std::string& problem = net.problemType();
        if (isAutoMode(d.extra()) && problem != "loadFlow" && problem != "ivvc" && problem != "dynamics") {
            net.addWarning(
                fmt::format("{} : régulation automatique de la prise disponible en load flow et IVVC "
                            "seulement (cran initial {} utilisé)",
                            device_name(d, "T"), positions.pos));
        }
    }
}

// With Ubase 20 kV, a phase potential of 11547 V gives 1.0 pu. A NaN result makes move() leave the
// changer where it is.
double node_voltage(const Network& net, int node) {
    const auto& potentials = net.nodePotentials();
    constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    if (!potentials || node < 0 || static_cast<std::size_t>(node) >= potentials->size()) return nan;
    // Potentials are phase to neutral in V, Ubase line to line in kV.
    return std::abs((*potentials)[static_cast<std::size_t>(node)]) * std::sqrt(3.0) / (net.Ubase() * 1000.0);
}

int solve_load_flow(Network& net, loadflow::LoadFlowSolver solver, double precision,
                    const loadflow::InnerLoadFlow& inner) {
    std::vector<TapChanger> tcs = collect(net);
    if (tcs.empty()) {
        (void)inner(net, solver, precision);
        return 0;
    }
    double rangeSum = 0.0;
    // Each stop is converted before subtracting, so widely spaced stops cannot overflow the
    // integer type.
    for (const TapChanger& tc : tcs) rangeSum += static_cast<double>(tc.pmax) - static_cast<double>(tc.pmin);
    const SwitchingRun run = switch_step_by_step(
        tcs, &TapChanger::pos, move_budget(2.0, rangeSum),
        [&] {
            for (const TapChanger& tc : tcs) tc.apply(net);
        },
        [&] {
            (void)inner(net, solver, precision);
            // An unset convergence state counts as failure too. The records then keep their
            // earlier voltages, which is why finish tests convergence before warning.
            if (net.converged() != true) return false;
            // Every changer is measured again, since one tap move can shift the voltage at other
            // regulated nodes.
            for (TapChanger& tc : tcs) {
                tc.v = (tc.node && *tc.node != 0) ? node_voltage(net, *tc.node)
                                                   : std::numeric_limits<double>::quiet_NaN();
            }
            return true;
        });
    finish(net, tcs, run.pumping);
    return run.moves;
}

void finish(Network& net, const std::vector<TapChanger>& tcs, bool pumping) {
    for (const TapChanger& tc : tcs) {
        write_tags(net.dipole(tc.d), {{"tap-pos", static_cast<double>(tc.pos)}, {"tap-ratio", tc.ratio()}});
        // The small margin keeps rounding at a band edge from counting as outside.
        const bool outside = tc.v < tc.lo() - 1e-9 || tc.v > tc.hi() + 1e-9;
        // For an automatic changer outside its band, inc 0 can only mean an end stop. One that
        // could still move, after pumping or a spent budget, gets no such warning.
        if (net.converged() == true && tc.automatic && !std::isnan(tc.v) && outside && tc.move().inc == 0) {
            net.addWarning(
                fmt::format("{} : tension {:.3f} pu hors de la bande [{:.3f} ; {:.3f}] pu, prise en butée "
                            "(cran {}, plage {} à {})",
                            tc.name(net), tc.v, tc.lo(), tc.hi(), tc.pos, tc.pmin, tc.pmax));
        }
    }
    if (pumping) {
        net.addWarning(
            "prises de transformateur : pompage entre deux crans (bande morte plus étroite que l'effet "
            "d'un cran) : élargissez la bande morte");
    }
}

}  // namespace tarvolt::regulation::tapchanger
