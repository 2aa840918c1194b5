#include "regulation/var_compensator.hpp"

#include <algorithm>
#include <cmath>
#include <complex>

#include <fmt/format.h>

#include "core/value.hpp"
#include "network/dipole.hpp"
#include "network/network.hpp"
#include "regulation/regulator.hpp"

namespace tarvolt::regulation::compensation {
namespace {

using network::Dipole;
using network::Network;

constexpr int MAX_PASSES = 40;

// The secant step on the last two (set point, error) pairs, or the fallback while there are not two
// pairs with distinct errors.
double secantOr(const std::vector<std::pair<double, double>>& hist, double fallback) {
    const std::size_t k = hist.size();
    if (k < 2 || std::abs(hist[k - 1].second - hist[k - 2].second) <= 1e-12) return fallback;
    const auto [x0, f0] = hist[k - 2];
    const auto [x1, f1] = hist[k - 1];
    return x1 - f1 * (x1 - x0) / (f1 - f0);
}

}  // namespace

std::optional<std::string_view> var_kind(const Dipole& d) {
    if (d.kind() != network::ElementKind::PVbus && d.kind() != network::ElementKind::SlackBus) return std::nullopt;
    if (d.extra().empty()) return std::nullopt;  // no derType: the default matches no kind
    const std::string derType = setting_word(d.extra(), "derType", "");
    for (const std::string_view kind : VAR_KINDS) {
        if (kind == derType) return kind;
    }
    return std::nullopt;
}

VarCompensator::VarCompensator(const Network& net, network::DipoleIndex index) : d(index) {
    const Dipole& element = net.dipole(d);
    const core::OrderedMap& ex = element.extra();
    kind = var_kind(element).value_or(VAR_KINDS[0]);
    qmax = std::abs(f(ex, "statQmax", 1.0));
    qind = std::abs(f(ex, "statQmin", qmax));
    vref = f(ex, "statVref", 1.0);
    slope = std::abs(f(ex, "statSlope", 0.03));
    vset = vref;
    v = vref;
}

std::string VarCompensator::name(const Network& net) const { return device_name(net.dipole(d), "SVC"); }

double VarCompensator::qcap(double vPu) const { return kind == "statcom" ? qmax * vPu : qmax * (vPu * vPu); }

double VarCompensator::qabs(double vPu) const { return kind == "statcom" ? qind * vPu : qind * (vPu * vPu); }

// The floor keeps a zero rating from dividing by zero; the slope is referred to qmax on both sides.
double VarCompensator::target(double qMvar) const { return vref - slope * qMvar / std::max(qmax, 1e-9); }

void VarCompensator::configure(Network& net) const {
    Dipole& element = net.dipole(d);
    element.setPgen(core::Value(0.0));
    element.setQgen(core::Value(0.0));
    element.setPload(core::Value(0.0));
    element.setQload(core::Value(0.0));
    net.eraseBusShunt(d);
    if (mode == 0) {
        element.setType("PVbus");
        element.setV(core::Value(vset * net.Ubase()));
        return;
    }
    element.setType("PQbus");
    if (kind == "svc") {
        const double q = mode > 0 ? qmax : -qind;
        net.setBusShunt(d, std::complex<double>(0.0, q / (net.Ubase() * net.Ubase())));
    } else {
        element.setQload(core::Value(mode > 0 ? -qcap(v) : qabs(v)));
    }
}

bool VarCompensator::read(const Network& net) {
    const Dipole& element = net.dipole(d);
    v = element.V() / net.Ubase();
    if (mode == 0) {
        q = element.Qgen();
        const double error = vset - target(q);
        // The reading that sends the unit to a limit stays in the history: the secant step from the point
        // where it leaves the limit then needs no fixed-point step, which diverges on a stiff bus.
        if (q > qcap(v) + 1e-9) {
            mode = +1;
            hist.emplace_back(vset, error);
            return true;
        }
        if (q < -qabs(v) - 1e-9) {
            mode = -1;
            hist.emplace_back(vset, error);
            return true;
        }
        if (std::abs(error) < 1e-7 || slope == 0.0) return false;
        hist.emplace_back(vset, error);
        vset = secantOr(hist, target(q));
        return true;
    }
    const double prev = q;
    q = mode > 0 ? qcap(v) : -qabs(v);
    const double limitTarget = target(q);
    if ((mode > 0 && v > limitTarget + 1e-7) || (mode < 0 && v < limitTarget - 1e-7)) {
        // Two readings on either side of the root give its secant estimate; the characteristic's voltage
        // at the limit would, on a stiff bus, carry the unit straight across to its other limit and back.
        mode = 0;
        vset = secantOr(hist, limitTarget);
        return true;
    }
    // A STATCOM's load at a limit follows the measured voltage; an SVC's susceptance does not change.
    return kind == "statcom" && std::abs(q - prev) > 1e-7;
}

std::vector<VarCompensator> collect_var(Network& net) {
    std::vector<VarCompensator> vcs;
    for (const Dipole& d : net.networkComponents()) {
        if (!var_kind(d)) continue;
        if (d.kind() == network::ElementKind::SlackBus) {
            net.addWarning(fmt::format("{} : un STATCOM ou un SVC ne peut pas être le bus balancier (ignoré)",
                                       core::valueText(d.name())));
            continue;
        }
        vcs.emplace_back(net, d.index());
    }
    return vcs;
}

void solve_inner(Network& net, loadflow::LoadFlowSolver solver, double precision, std::vector<VarCompensator>& vcs) {
    if (vcs.empty()) {
        (void)solver(net, precision);
        return;
    }
    for (int pass = 0; pass < MAX_PASSES; ++pass) {
        for (const VarCompensator& vc : vcs) vc.configure(net);
        (void)solver(net, precision);
        if (net.converged() != true) return;
        bool changed = false;
        for (VarCompensator& vc : vcs) changed = vc.read(net) || changed;
        if (!changed) return;
    }
    net.addWarning("STATCOM / SVC : régulation non stabilisée en 40 calculs (résultat du dernier calcul)");
}

void finish_var(Network& net, std::vector<VarCompensator>& vcs) {
    using namespace std::complex_literals;
    for (VarCompensator& vc : vcs) {
        Dipole& element = net.dipole(vc.d);
        net.eraseBusShunt(vc.d);
        element.setType("PVbus");
        if (vc.kind == "svc" && vc.mode != 0) vc.q = vc.mode > 0 ? vc.qcap(vc.v) : -vc.qabs(vc.v);
        element.setPgen(core::Value(0.0));
        element.setQgen(core::Value(vc.q));
        element.setPload(core::Value(0.0));
        element.setQload(core::Value(0.0));
        const std::complex<double> U = element.V() * 1000.0 * std::exp(1i * element.phase());
        element.setU(U);
        const std::complex<double> S = 1i * vc.q * 1e6;
        element.setI(std::abs(U) == 0.0 ? std::complex<double>{} : std::conj(S / (std::sqrt(3.0) * U)));
        write_tags(element, {{"q-comp", vc.q}, {"var-limit", static_cast<double>(vc.mode)}});
        if (vc.mode != 0 && net.converged() == true) {
            net.addWarning(fmt::format("{} : {} en butée {} ({:.3f} Mvar, V = {:.3f} pu)", vc.name(net),
                                       vc.kind == "statcom" ? "STATCOM" : "SVC",
                                       vc.mode > 0 ? "capacitive" : "inductive", vc.q, vc.v));
        }
    }
}

}  // namespace tarvolt::regulation::compensation
