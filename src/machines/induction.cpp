#include "machines/induction.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "core/domain.hpp"
#include "core/errors.hpp"
#include "core/number_text.hpp"
#include "machines/settings.hpp"
#include "network/dipole.hpp"
#include "network/network.hpp"

namespace tarvolt::machines::induction {
namespace {

constexpr int MAX_PASSES = 40;
constexpr double SETTLED = 1e-7;  // pu of each machine's rating

// A setting of the machine, its default when absent; what has no physical meaning is refused.
double setting(const core::OrderedMap& ex, std::string_view key, const std::string& name,
               std::optional<core::Domain> domain) {
    return checked_setting(ex, key, default_of(DEFAULTS, key), fmt::format("machine asynchrone {}", name), domain);
}

// The machine's bus voltage in pu of the network's base; 1.0 on a network without a base voltage.
double bus_voltage(const network::Network& net, const Machine& m) {
    return net.Ubase() == 0.0 ? 1.0 : net.dipole(m.d()).V() / net.Ubase();
}

}  // namespace

bool is_machine(const network::Dipole& d) {
    if (d.kind() != network::ElementKind::PQbus) return false;
    return der_type_is(d, "motor") || der_type_is(d, "im") || der_type_is(d, "induction");
}

double f(const core::OrderedMap& ex, std::string_view key) {
    if (const core::Value* value = ex.find(key)) {
        if (const std::optional<double> number = core::settingNumber(*value)) return *number;
    }
    return default_of(DEFAULTS, key);
}

Machine::Machine(const network::Dipole& d)
    : d_(d.index()),
      name_(machine_name(d, "M")),
      sn_(setting(d.extra(), "imSn", name_, std::nullopt)),
      c_([&] {
          const core::OrderedMap& ex = d.extra();
          // Written as "not greater" so that a NaN rating is refused like a missing one.
          if (!(sn_ > 0.0) || !std::isfinite(sn_)) {
              throw core::ValueError(fmt::format("machine asynchrone {} : puissance nominale imSn manquante", name_));
          }
          // A resistance or a leakage reactance below 0 has no physical meaning; Xm and Rr are the circuit's to
          // judge, with its own refusal.
          const double rs = setting(ex, "imRs", name_, core::Domain::NonNegative);
          const double xs = setting(ex, "imXs", name_, core::Domain::NonNegative);
          const double xm = setting(ex, "imXm", name_, std::nullopt);
          const double rr = setting(ex, "imRr", name_, std::nullopt);
          const double xr = setting(ex, "imXr", name_, core::Domain::NonNegative);
          return circuits::Circuit(rs, xs, xm, rr, xr);
      }()),
      // A load torque of either sign has a meaning (below 0, a generator), and so has an exponent of either
      // sign, read for a motor only. An inertia is positive.
      t0_(setting(d.extra(), "imLoad", name_, core::Domain::Finite)),
      k_(t0_ > 0 ? setting(d.extra(), "imLoadExp", name_, core::Domain::Finite) : 0.0),
      h_(setting(d.extra(), "imH", name_, core::Domain::Positive)),
      rx_([&]() -> std::optional<double> {
          // Absent or left empty, the ratio of the standard applies; below 0 it would give the locked rotor a
          // negative resistance.
          const core::Value* given = d.extra().find("imRX");
          if (given == nullptr || given->isNone() || (given->isText() && core::trimText(given->asText()).empty())) {
              return std::nullopt;
          }
          return setting(d.extra(), "imRX", name_, core::Domain::NonNegative);
      }()) {}

std::pair<double, double> Machine::operate(std::complex<double> v) {
    const circuits::SlipSolution slip = c_.solve_slip(v, t0_, k_, breakdown_);
    s_ = slip.s;
    ok_ = slip.ok;
    const circuits::SteadyPoint pt = c_.steady(std::abs(v), s_);
    te_ = pt.te;
    i_ = std::abs(pt.i);
    return {pt.s.real() * sn_, pt.s.imag() * sn_};
}

std::pair<double, double> Machine::apply(network::Network& net, std::complex<double> v) {
    const std::pair<double, double> pq = operate(v);
    network::Dipole& element = net.dipole(d_);
    element.setPload(pq.first);
    element.setQload(pq.second);
    return pq;
}

std::pair<double, double> Machine::sc_impedance(double u_kv) const {
    const double zs = std::abs(c_.z(1.0));
    double rx = 0.0;
    if (rx_) {
        rx = *rx_;
    } else {
        // R/X of motors after IEC 60909: low voltage, then high voltage of at least and of less than 1 MW.
        const double pn = 0.85 * sn_;
        rx = u_kv <= 1.0 ? 0.42 : (pn >= 1.0 ? 0.10 : 0.15);
    }
    const double x = zs / std::sqrt(1 + rx * rx);
    const double zb = u_kv * u_kv / sn_;
    return {rx * x * zb, x * zb};
}

core::OrderedMap Machine::tags(const network::Network& net) const {
    const network::Dipole& element = net.dipole(d_);
    core::OrderedMap out;
    out.set("im-slip", s_);
    out.set("im-speed", 1.0 - s_);
    out.set("im-torque", te_);
    out.set("im-current", i_);
    out.set("im-stalled", ok_ ? 0.0 : 1.0);
    out.set("im-p", element.Pload());
    out.set("im-q", element.Qload());
    return out;
}

std::vector<Machine> collect(const network::Network& net) {
    std::vector<Machine> machines;
    for (const network::Dipole& d : net.networkComponents()) {
        if (is_machine(d)) machines.emplace_back(d);
    }
    return machines;
}

void normalize(network::Network& net) {
    for (Machine& m : collect(net)) {
        (void)m.apply(net, 1.0);
        if (!m.ok()) net.addWarning(stall_text(m, 1.0));
    }
}

std::string stall_text(const Machine& m, double v) {
    if (m.t0() > 0) {
        const double tmax = v * v * m.c().te1(m.c().s_tmax());
        return fmt::format("moteur {} : décroché sous {:.3f} pu (couple résistant {:.2f} pu > couple maximal "
                           "{:.2f} pu) : rotor bloqué",
                           m.name(), v, m.t0(), tmax);
    }
    return fmt::format("génératrice asynchrone {} : couple moteur supérieur au couple maximal sous {:.3f} pu "
                       "(emballement)",
                       m.name(), v);
}

int solve_load_flow(network::Network& net, loadflow::LoadFlowSolver solver, double precision,
                    const loadflow::InnerLoadFlow& inner) {
    std::vector<Machine> ms = collect(net);
    if (ms.empty()) return inner(net, solver, precision);
    for (Machine& m : ms) {
        (void)m.apply(net, 1.0);
        m.set_v(1.0);
    }
    int res = 0;
    bool settled = false;
    for (int pass = 0; pass < MAX_PASSES && !settled; ++pass) {
        res = inner(net, solver, precision);
        if (!net.converged().value_or(false)) {
            for (const Machine& m : ms) {
                const network::Dipole& element = net.dipole(m.d());
                if (!m.ok()) {
                    net.addWarning(stall_text(m, m.v()) + " ; le load flow ne converge plus (tension effondrée)");
                } else {
                    net.addWarning(fmt::format(
                        "machine asynchrone {} : load flow non convergé avec {:.3f} MW, {:.3f} Mvar (point de "
                        "fonctionnement sous {:.3f} pu) : réseau trop faible pour la machine, effondrement de "
                        "tension ou décrochage probable",
                        m.name(), element.Pload(), element.Qload(), m.v()));
                }
            }
            return res;
        }
        double change = 0.0;
        for (Machine& m : ms) {
            const double v = bus_voltage(net, m);
            const network::Dipole& element = net.dipole(m.d());
            const double p0 = element.Pload();
            const double q0 = element.Qload();
            m.set_v(v);
            const auto [p, q] = m.apply(net, v);
            change = std::max(std::max(change, std::abs(p - p0) / m.sn()), std::abs(q - q0) / m.sn());
        }
        // The powers of this last evaluation stay in the elements although no load flow has run with them.
        settled = change < SETTLED;
    }
    if (!settled) net.addWarning("machines asynchrones : itérations tension – glissement non convergées");
    for (const Machine& m : ms) {
        const double v = bus_voltage(net, m);
        if (!m.ok()) net.addWarning(stall_text(m, v));
        merge_tags(net.dipole(m.d()), m.tags(net));
    }
    return res;
}

}  // namespace tarvolt::machines::induction
