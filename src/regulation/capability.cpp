#include "regulation/capability.hpp"

#include <algorithm>
#include <cmath>
#include <complex>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "core/domain.hpp"
#include "core/errors.hpp"
#include "core/number_text.hpp"
#include "core/ordered_map.hpp"
#include "core/value.hpp"
#include "network/dipole.hpp"
#include "network/network.hpp"
#include "regulation/regulator.hpp"
#include "regulation/settings_check.hpp"

namespace tarvolt::regulation::capability {
namespace {

using network::Dipole;
using network::Network;

constexpr int MAX_PASSES = 30;
constexpr double TOL = 1e-6;  // Mvar on reactive powers, pu on voltages
constexpr double INF = std::numeric_limits<double>::infinity();
constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
constexpr std::string_view LIMITED_MODES[] = {"fixed", "curve", "dfig"};

bool isGenerator(const Dipole& d) {
    return d.kind() == network::ElementKind::PVbus || d.kind() == network::ElementKind::SlackBus;
}

// One generator's part of a state: its limit and its held value rounded to 6 decimals. The text of the
// rounding is the key, with the sign of a rounded zero dropped: −0.0000001 and 0.0 are the same state.
std::pair<int, std::string> stateEntry(const Capability& cap) {
    std::string held = fmt::format("{:.6f}", cap.qlim);
    if (held.find_first_not_of("-0.") == std::string::npos && held.front() == '-') held.erase(0, 1);
    return {cap.limit, held};
}

using State = std::vector<std::pair<int, std::string>>;

State stateKey(const std::vector<Capability*>& pv) {
    State key;
    key.reserve(pv.size());
    for (const Capability* cap : pv) key.push_back(stateEntry(*cap));
    return key;
}

double setPointPu(const Network& net, const Capability& cap) {
    return net.Ubase() == 0.0 ? 1.0 : cap.vset / net.Ubase();
}

void restoreHeld(Network& net, const std::vector<Capability*>& pv) {
    using namespace std::complex_literals;
    for (const Capability* cap : pv) {
        Dipole& d = net.dipole(cap->d);
        if (d.kind() != network::ElementKind::PQbus) continue;
        d.setType("PVbus");
        if (d.V() * 1000.0 > 0.0 && net.converged() == true) {
            // The load flow wrote a load's current for the PQ element: the generator delivers instead.
            const std::complex<double> U = d.V() * 1000.0 * std::exp(1i * d.phase());
            const std::complex<double> S = std::complex<double>(d.Pgen() - d.Pload(), d.Qgen() - d.Qload()) * 1e6;
            d.setU(U);
            d.setI(std::conj(S / (std::sqrt(3.0) * U)));
        }
    }
}

// An end of a reactive range as the warnings show it: an infinity on its own side (+inf above, −inf below) is
// no limit; the other one only a curve on a rating without limit gives, above its excitation ceiling, where
// the machine would have to take up reactive power without end. A limit of 0 reads 0 whatever its sign.
std::string limitEnd(double q, core::Infinity noLimit) {
    if (std::isinf(q) && !core::keptInfinity(q, noLimit)) {
        return q < 0.0 ? "infinie en absorption" : "infinie en fourniture";
    }
    return core::limitText(q + 0.0, noLimit, 3);
}

void writeResults(Network& net, const std::vector<Capability>& caps) {
    for (const Capability& cap : caps) {
        const auto [qmin, qmax] = cap.limits(net);
        Dipole& d = net.dipole(cap.d);
        write_tags(d, {{"gen-qmin", std::isfinite(qmin) ? qmin : -1e9},
                       {"gen-qmax", std::isfinite(qmax) ? qmax : 1e9},
                       {"gen-limit", static_cast<double>(cap.limit)}});
        const double e = cap.efd(net);
        if (std::isfinite(e)) write_tags(d, {{"gen-efd", e}});
        if (net.converged() != true) continue;
        const double v = cap.v(net);
        if (cap.limit != 0) {
            net.addWarning(
                fmt::format("{} : réactif en butée {} ({:.3f} Mvar) : tension {:.3f} pu au lieu de {:.3f} pu", cap.name,
                            cap.limit > 0 ? "haute" : "basse", cap.qlim, v, setPointPu(net, cap)));
        } else if (d.kind() == network::ElementKind::SlackBus && (d.Qgen() < qmin - 1e-6 || d.Qgen() > qmax + 1e-6)) {
            net.addWarning(
                fmt::format("{} (balancier) : réactif {:.3f} Mvar hors de sa courbe de capacité [{} ; {}] Mvar",
                            cap.name, d.Qgen(), limitEnd(qmin, core::Infinity::Minus),
                            limitEnd(qmax, core::Infinity::Plus)));
        }
        if (cap.pmax > 0.0 && d.Pgen() > cap.pmax + 1e-6) {
            net.addWarning(fmt::format("{} : puissance active {:.3f} MW supérieure à Pmax = {:.3f} MW", cap.name,
                                       d.Pgen(), cap.pmax));
        }
        if (cap.mode == "curve" && cap.sn > 0.0) {
            const double s = std::abs(std::complex<double>(d.Pgen(), d.Qgen()));
            if (s > cap.sn * std::max(v, 1e-6) * 1.0001) {
                net.addWarning(
                    fmt::format("{} : courant statorique supérieur au courant nominal (S = {:.3f} MVA, "
                                "Sn = {:.3f} MVA)",
                                cap.name, s, cap.sn));
            }
        }
    }
}

enum class End { Settled, NotConverged, Unsettled };

// A generator that a check found regulating beyond one of its limits.
struct Beyond {
    const Capability* cap;
    double qgen;   // Mvar, what the load flow before that check gave it
    double limit;  // Mvar, the limit it passed
    int side;      // +1 above Qmax, -1 below Qmin
};

struct Passes {
    End end = End::Settled;
    // Unsettled: a generator found beyond its limit by a check of the cycle the passes went round (by the
    // last check when they ran out instead); nothing when every check of it only moved held values or
    // released generators.
    std::optional<Beyond> beyond;
};

// The value a generator is held at: its limit at vPu, which must be a power. Only a curve on a rating
// without limit has infinite limits: +inf above (−inf below) is no limit, which releases a generator held
// there; −inf above is a side no generator can be held at: above its excitation ceiling such a machine would
// take up reactive power without end.
double heldValue(const Capability& cap, double limit, double vPu) {
    if (std::isfinite(limit)) return limit;
    throw core::ValueError(fmt::format(
        "générateur {} : réglage Sn sans limite : la courbe de capacité donne une limite haute de réactif {} à "
        "{:.3f} pu, tension au-dessus d'Efdmax ({})",
        cap.name, limitEnd(limit, core::Infinity::Plus), vPu, core::numberText(cap.efmax)));
}

// Up to MAX_PASSES passes from the records' present state: each runs inner with every PV generator
// regulating or held as its record says, then checks them. `res` takes the value of each call of inner.
Passes runPasses(Network& net, loadflow::LoadFlowSolver solver, double precision, const loadflow::InnerLoadFlow& inner,
                 const std::vector<Capability*>& pv, int& res) {
    // The state each check gave, in order, with what it found beyond a limit.
    std::map<State, std::size_t> seen;
    std::vector<std::optional<Beyond>> found;
    for (int pass = 0; pass < MAX_PASSES; ++pass) {
        for (const Capability* cap : pv) {
            Dipole& d = net.dipole(cap->d);
            if (cap->limit != 0) {
                d.setType("PQbus");
                d.setQgen(core::Value(cap->qlim));
            } else {
                d.setType("PVbus");
                d.setV(core::Value(cap->vset));
            }
        }
        res = inner(net, solver, precision);
        if (net.converged() != true) return {.end = End::NotConverged, .beyond = std::nullopt};
        bool changed = false;
        std::optional<Beyond> beyond;
        for (Capability* cap : pv) {
            const double qgen = net.dipole(cap->d).Qgen();
            const double v = cap->v(net);
            const auto [qmin, qmax] = cap->limits(net, v);
            if (cap->limit == 0) {
                if (qgen > qmax + TOL) {
                    cap->limit = +1;
                    cap->qlim = heldValue(*cap, qmax, v);
                    changed = true;
                } else if (qgen < qmin - TOL) {
                    cap->limit = -1;
                    cap->qlim = heldValue(*cap, qmin, v);
                    changed = true;
                }
                if (cap->limit != 0 && !beyond) {
                    beyond = Beyond{.cap = cap, .qgen = qgen, .limit = cap->qlim, .side = cap->limit};
                }
                continue;
            }
            const double vset = setPointPu(net, *cap);
            const bool limitGone = cap->limit > 0 ? qmax == INF : qmin == -INF;
            if ((cap->limit > 0 && v > vset + TOL) || (cap->limit < 0 && v < vset - TOL) || limitGone) {
                cap->limit = 0;
                changed = true;
                continue;
            }
            const double held = heldValue(*cap, cap->limit > 0 ? qmax : qmin, v);
            if (std::abs(held - cap->qlim) > 1e-7) {
                cap->qlim = held;
                changed = true;
            }
        }
        if (!changed) return {.end = End::Settled, .beyond = std::nullopt};
        found.push_back(beyond);
        const auto [at, added] = seen.emplace(stateKey(pv), found.size() - 1);
        if (!added) {
            // The checks after the state's first appearance are the cycle; the latest finding counts.
            for (std::size_t k = found.size(); k-- > at->second + 1;) {
                if (found[k]) return {.end = End::Unsettled, .beyond = found[k]};
            }
            return {.end = End::Unsettled, .beyond = std::nullopt};
        }
    }
    return {.end = End::Unsettled, .beyond = found.empty() ? std::nullopt : found.back()};
}

}  // namespace

bool is_limited(const Dipole& d) {
    if (!isGenerator(d) || d.extra().empty()) return false;  // without settings the mode is "none"
    const std::string mode = lower_setting(d.extra(), "qlimMode", "none");
    if (std::find(std::begin(LIMITED_MODES), std::end(LIMITED_MODES), mode) == std::end(LIMITED_MODES)) return false;
    const std::string derType = lower_setting(d.extra(), "derType", "");
    return derType != "statcom" && derType != "svc";
}

std::vector<double> set_points(const Network& net) {
    std::vector<double> points;
    points.reserve(net.size());
    for (const Dipole& d : net.networkComponents()) points.push_back(d.V());
    return points;
}

Capability::Capability(const Network& net, network::DipoleIndex index, double vsetKv, DfigLimits dfigLimits)
    : d(index), vset(vsetKv), dfig_limits_(dfigLimits) {
    const Dipole& element = net.dipole(d);
    const core::OrderedMap& ex = element.extra();
    name = device_name(element, "G");
    mode = lower_setting(ex, "qlimMode", "none");
    ubase = net.Ubase();
    sn = capability_f(ex, "Sn", 0.0);
    xd = capability_f(ex, "Xdsync", 1.8);
    efmax = capability_f(ex, "Efdmax", 2.5);
    uel = capability_f(ex, "uel", 0.4);
    pmax = capability_f(ex, "Pmax", 0.0);
    qmax_fix = capability_f(ex, "Qmax", INF);
    qmin_fix = capability_f(ex, "Qmin", -INF);
    if (mode == "curve" && sn <= 0.0) {
        throw core::ValueError(fmt::format("générateur {} : courbe de capacité sans puissance nominale Sn", name));
    }
    if (mode == "dfig" && dfig_limits_ == nullptr) {
        throw core::ServerError(fmt::format(
            "générateur {} : limites de réactif d'une machine asynchrone à double alimentation non disponibles", name));
    }
}

double Capability::v(const Network& net) const { return ubase == 0.0 ? 1.0 : net.dipole(d).V() / ubase; }

std::pair<double, double> Capability::limits(const Network& net, std::optional<double> vPu) const {
    if (mode == "fixed") return {qmin_fix, qmax_fix};
    const double vv = vPu.value_or(v(net));
    const Dipole& element = net.dipole(d);
    if (mode == "dfig") return dfig_limits_(element, vv);
    // Per unit on sn: the stator current limit is the circle of radius v, the field limit the circle of
    // radius v·efmax/x about (0, −v²/x), the under-excitation limit the line q = −uel·v². An excitation
    // without ceiling (efmax +inf) leaves the field limit out, a line without limit (uel +inf) the
    // under-excitation limit.
    const double p = std::abs(element.Pgen()) / sn;
    const double x = std::max(xd, 1e-6);
    const double qs = std::sqrt(std::max(0.0, vv * vv - p * p));
    double qf = INF;
    if (efmax != INF) {
        const double reach = vv * efmax / x;
        qf = -(vv * vv) / x + std::sqrt(std::max(0.0, reach * reach - p * p));
    }
    // In Mvar on the rating; a limit of 0 pu is 0 Mvar on any rating, one without limit (sn +inf) too.
    const auto onRating = [this](double q) { return q == 0.0 ? q : q * sn; };
    const double qu = uel == INF ? -INF : -uel * vv * vv;
    return {onRating(std::max(-qs, qu)), onRating(std::min(qs, qf))};
}

double Capability::efd(const Network& net) const {
    if (sn <= 0.0) return NaN;
    const double vv = v(net);
    if (vv <= 0.0) return NaN;
    using namespace std::complex_literals;
    const Dipole& element = net.dipole(d);
    const std::complex<double> s = std::complex<double>(element.Pgen(), element.Qgen()) / sn;
    const std::complex<double> i = std::conj(s / vv);
    return std::abs(vv + 1i * xd * i);
}

std::vector<Capability> collect(const Network& net, const Options& options) {
    std::vector<Capability> caps;
    for (const Dipole& d : net.networkComponents()) {
        if (!is_limited(d)) continue;
        check_generator_settings(d);
        const std::size_t k = network::toSize(d.index());
        const double vset = k < options.set_points.size() ? options.set_points[k] : d.V();
        caps.emplace_back(net, d.index(), vset, options.dfig_limits);
    }
    return caps;
}

int solve_load_flow(Network& net, loadflow::LoadFlowSolver solver, double precision,
                    const loadflow::InnerLoadFlow& inner, const Options& options) {
    std::vector<Capability> caps = collect(net, options);
    if (caps.empty()) return inner(net, solver, precision);
    std::vector<Capability*> pv;
    for (Capability& cap : caps) {
        if (net.dipole(cap.d).kind() == network::ElementKind::PVbus) pv.push_back(&cap);
    }
    int res = 0;
    Passes passes = runPasses(net, solver, precision, inner, pv, res);
    if (passes.end == End::Unsettled && passes.beyond && options.inner_positions != nullptr &&
        !options.inner_positions->positions.empty()) {
        // Each pass started the inner devices afresh, and the state they reached for the generators' last
        // state is lost with it: from here on they keep it, from the state the cycle stopped at. Without
        // devices that record a state the passes would only run again as they did.
        options.inner_positions->resume = true;
        passes = runPasses(net, solver, precision, inner, pv, res);
        options.inner_positions->resume = false;
    }
    if (passes.end == End::Unsettled && passes.beyond) {
        // A check of the cycle the passes went round (the last check, where they ran out instead) found this
        // generator regulating beyond its limit: no state satisfies every control, and no result is given.
        const Beyond& b = *passes.beyond;
        net.setConverged(false);
        net.setFirstErrorMessage(fmt::format(
            "{} : les régulations ne se stabilisent pas : réactif {:.3f} Mvar au-delà de sa limite {} ({:.3f} Mvar)",
            b.cap->name, b.qgen, b.side > 0 ? "haute" : "basse", b.limit));
    }
    restoreHeld(net, pv);
    writeResults(net, caps);
    return res;
}

}  // namespace tarvolt::regulation::capability
