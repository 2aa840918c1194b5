/*
 * Switches capacitor and reactor banks step by step around an inner load flow until no automatic
 * bank can usefully move. normalize checks the settings and writes the starting loads and set
 * points; solve_load_flow then builds one record per bank and lets the shared switching loop
 * alternate between apply, which turns steps into bus shunts, and the inner solution, which fills
 * in each record's voltage for move to judge. At the end finish turns the steps back into reactive
 * loads, currents, tags and warnings.
 */
#include "regulation/switched_bank.hpp"

#include <algorithm>
#include <cmath>
#include <complex>
#include <limits>
#include <span>

#include <fmt/format.h>

#include "core/ordered_map.hpp"
#include "core/value.hpp"
#include "network/dipole.hpp"
#include "network/network.hpp"
#include "regulation/settings_check.hpp"
#include "regulation/var_compensator.hpp"

namespace tarvolt::regulation::compensation {
namespace {

using network::Dipole;
using network::Network;

// Both lists are compared with the trimmed, lower-cased text of setting_word, so their entries
// must be lower case. A word found in neither list gives a capacitor and a fixed bank.
constexpr std::string_view REACTOR_WORDS[] = {"reactor", "inductance", "inductor", "l"};
constexpr std::string_view AUTO_WORDS[] = {"voltage", "auto", "v"};

bool isOneOf(const std::string& word, std::span<const std::string_view> words) {
    return std::find(words.begin(), words.end(), word) != words.end();
}

}  // namespace

bool is_compensator(const Dipole& d) {
    // The kind is PQbus exactly when the type text is "PQbus"; without settings there is no derType to read.
    return d.kind() == network::ElementKind::PQbus && !d.extra().empty() &&
           setting_word(d.extra(), "derType", "") == "capbank";
}

// v starts as NaN, so move() asks for nothing until a converged load flow has given a voltage.
Compensator::Compensator(const Network& net, network::DipoleIndex index)
    : d(index), v(std::numeric_limits<double>::quiet_NaN()) {
    const Dipole& element = net.dipole(d);
    const core::OrderedMap& ex = element.extra();
    const std::string device = device_name(element, "CB");
    n = std::max<std::int64_t>(0, integer_setting(f(ex, "capSteps", 1.0), device, "capSteps"));
    const double qAbs = std::abs(f(ex, "capQstep", 0.0));
    reactor = isOneOf(setting_word(ex, "capKind", "cap"), REACTOR_WORDS);
    // The sign of qstep carries the kind of bank from here on. The magnitude is taken first, so a
    // capacitor entered as −2 Mvar does not become a reactor.
    qstep = reactor ? -qAbs : qAbs;
    // Held within 0 … n before it is rounded, so that a finite initial step of any size lands on a limit.
    const double step0 = f(ex, "capStep0", 0.0);
    // An infinite step is left unclamped so that integer_setting refuses it instead of it passing
    // as 0 or n. With n = 5, 7.6 becomes 5 and 2.5 is rounded to 2.
    const double held = std::isfinite(step0) ? std::clamp(step0, 0.0, static_cast<double>(n)) : step0;
    step = std::min(std::max<std::int64_t>(integer_setting(held, device, "capStep0"), 0), n);
    automatic = isOneOf(setting_word(ex, "capMode", "fixed"), AUTO_WORDS);
    vset = f(ex, "capVset", 1.0);
    band = std::abs(f(ex, "capBand", 0.02));
}

std::string Compensator::name(const Network& net) const { return device_name(net.dipole(d), "CB"); }

Move Compensator::move() const {
    if (!automatic || std::isnan(v) || n == 0) return {};
    bool up = false;
    double gap = 0.0;
    if (v < lo()) {
        up = true;
        gap = lo() - v;
    } else if (v > hi()) {
        gap = v - hi();
    } else {
        return {};
    }
    // A capacitor step raises the voltage, a reactor step lowers it.
    const int inc = up != reactor ? +1 : -1;
    // A reactor at step 0 facing a low voltage would need step −1: it gets a zero step with its
    // gap, which the switching loop passes over and finish takes as a sign of the end stop.
    const std::int64_t next = step + inc;
    if (0 <= next && next <= n) return {inc, gap};
    return {0, gap};
}

// Carried positions are matched to the records by index, so the order of the components and the
// choice of banks must stay the same between calls.
std::vector<Compensator> collect(const Network& net) {
    std::vector<Compensator> comps;
    for (const Dipole& d : net.networkComponents()) {
        if (is_compensator(d)) comps.emplace_back(net, d.index());
    }
    return comps;
}

void normalize(Network& net) {
    // Every bank's and STATCOM's settings are checked before any of them acts on the network.
    for (const Dipole& d : net.networkComponents()) {
        if (is_compensator(d)) {
            check_bank_settings(d);
        } else if (var_kind(d)) {
            check_var_settings(d);
        }
    }
    for (const Compensator& c : collect(net)) {
        Dipole& element = net.dipole(c.d);
        element.setPload(core::Value(0.0));
        // A capacitor counts as a negative reactive load, taken at 1 pu: step 3 of 2 Mvar gives
        // −6, and the same step of a reactor +6.
        element.setQload(core::Value(-static_cast<double>(c.step) * c.qstep));
    }
    for (Dipole& d : net.networkComponents()) {
        if (!var_kind(d)) continue;
        d.setPgen(core::Value(0.0));
        d.setPload(core::Value(0.0));
        d.setQload(core::Value(0.0));
        d.setV(core::Value(f(d.extra(), "statVref", 1.0) * net.Ubase()));
    }
}

void apply(Network& net, const std::vector<Compensator>& comps) {
    for (const Compensator& c : comps) {
        if (c.step != 0 && c.qstep != 0.0) {
            // Mvar over kV² gives siemens: 6 Mvar on a 20 kV base is 0.015 S, positive for a
            // capacitor. As a fixed susceptance, the bank's reactive power follows the square of
            // the voltage during the solution.
            const double b = static_cast<double>(c.step) * c.qstep / (net.Ubase() * net.Ubase());
            net.setBusShunt(c.d, std::complex<double>(0.0, b));
        } else {
            // Without this a bank that steps back to 0 would keep the shunt of an earlier pass.
            net.eraseBusShunt(c.d);
        }
    }
}

int solve_load_flow(Network& net, loadflow::LoadFlowSolver solver, double precision, CarriedPositions* carried) {
    std::vector<Compensator> comps = collect(net);
    if (carried != nullptr && carried->resume && carried->positions.size() == comps.size()) {
        // Recorded by an earlier call on the same banks, so each lies within 0 … n.
        for (std::size_t k = 0; k < comps.size(); ++k) comps[k].step = carried->positions[k];
    }
    std::vector<VarCompensator> vcs = collect_var(net);
    if (comps.empty()) {
        solve_inner(net, solver, precision, vcs);
        finish_var(net, vcs);
        return 0;
    }
    // During the loop a bank acts through its shunt alone.
    for (const Compensator& c : comps) {
        // normalize has put the bank's reactive power in Qload; left there, it would be counted a
        // second time beside the shunt.
        net.dipole(c.d).setPload(core::Value(0.0));
        net.dipole(c.d).setQload(core::Value(0.0));
    }
    double stepSum = 0.0;
    for (const Compensator& c : comps) stepSum += static_cast<double>(c.n);
    const SwitchingRun run = switch_step_by_step(
        comps, &Compensator::step, move_budget(4.0, stepSum), [&] { compensation::apply(net, comps); },
        [&] {
            solve_inner(net, solver, precision, vcs);
            // A failed solution ends the loop before the voltages are read, so each v keeps its
            // value from the previous pass, or NaN if the first one failed.
            if (net.converged() != true) return false;
            for (Compensator& c : comps) {
                c.v = net.Ubase() == 0.0 ? std::numeric_limits<double>::quiet_NaN()
                                         : net.dipole(c.d).V() / net.Ubase();
            }
            return true;
        });
    // On pumping the loop has already undone its last step and applied the shunts again, so the
    // voltages held in comps belong to the steps that finish reports.
    finish(net, comps, run.pumping);
    finish_var(net, vcs);
    if (carried != nullptr) {
        carried->positions.clear();
        for (const Compensator& c : comps) carried->positions.push_back(c.step);
    }
    return run.moves;
}

void finish(Network& net, std::vector<Compensator>& comps, bool pumping) {
    using namespace std::complex_literals;
    for (Compensator& c : comps) {
        Dipole& element = net.dipole(c.d);
        // Brings the reactive power from 1 pu to the solved voltage: 6 Mvar at 0.95 pu is 5.415
        // Mvar. Without a voltage the rated figure stands.
        const double factor = std::isnan(c.v) ? 1.0 : c.v * c.v;
        c.q = static_cast<double>(c.step) * c.qstep * factor;
        element.setQload(core::Value(-c.q));
        element.setPload(core::Value(0.0));
        const std::complex<double> U = element.V() * 1000.0 * std::exp(1i * element.phase());
        element.setU(U);
        const std::complex<double> S = std::complex<double>(0.0, element.Qload()) * 1e6;
        // Three-phase current from a line-to-line voltage in V and a power in VA: 6 Mvar at 20 kV
        // gives about 173 A. A dead bus gets zero current instead of a division by zero.
        element.setI(std::abs(U) > 0.0 ? std::conj(S / (std::sqrt(3.0) * U)) : std::complex<double>{});
        write_tags(element, {{"cap-step", static_cast<double>(c.step)}, {"q-comp", c.q}});
        // A NaN voltage counts as outside the band.
        const bool inside = c.v >= c.lo() - 1e-9 && c.v <= c.hi() + 1e-9;
        // move() also gives a zero step inside the band, hence the separate test of the voltage. A
        // bank outside its band that can still step, as after pumping, is left to the warning
        // below.
        if (net.converged() == true && c.automatic && !inside && c.move().inc == 0) {
            net.addWarning(
                fmt::format("{} : tension {:.3f} pu hors de la bande [{:.3f} ; {:.3f}] pu, gradins en "
                            "butée ({}/{})",
                            c.name(net), c.v, c.lo(), c.hi(), c.step, c.n));
        }
    }
    if (pumping) {
        net.addWarning(
            "compensateurs à gradins : pompage entre deux états (bande morte plus étroite que l'effet "
            "d'un gradin) : élargissez la bande morte");
    }
}

}  // namespace tarvolt::regulation::compensation
