#include "machines/dfig.hpp"

#include <algorithm>
#include <cmath>
#include <complex>
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "core/domain.hpp"
#include "core/errors.hpp"
#include "core/text_case.hpp"
#include "machines/settings.hpp"
#include "network/dipole.hpp"
#include "network/network.hpp"

namespace tarvolt::machines::dfig {
namespace {

constexpr int POINT_PASSES = 100;
constexpr double POINT_SETTLED = 1e-12;  // pu of stator power between two passes
constexpr int SCAN_STEPS = 400;          // on each side of qs = 0
constexpr double SCAN_SPAN = 1.5;        // pu: the scan covers [-1.5, 1.5]
constexpr double LIMIT_MARGIN = 1e-09;

// A setting of the machine, the field it fills and its domain, in the order they are read. Resistances, leakage
// reactances, limits, ratings and the crowbar's R/X below 0 have no physical meaning, nor a speed at rated
// power that is not positive. Slips and the converter's reactive power take either sign; a crowbar current of 0
// or less (−inf too) is its floor of 1e-6 pu; dfXm has a refusal of its own. The operating limits of the load flow take
// their infinity as no limit: −inf for the lowest slip, +inf for the highest and for the currents, the rotor
// voltage and the grid-side converter's rating (which then gives the machine no reactive limit).
struct ParameterRule {
    std::string_view key;
    double DfigParameters::*field;
    std::optional<core::Domain> domain;
    core::Infinity kept = core::Infinity::None;
};
constexpr ParameterRule PARAMETER_RULES[] = {
    {"dfRs", &DfigParameters::rs, core::Domain::NonNegative},
    {"dfXs", &DfigParameters::xs, core::Domain::NonNegative},
    {"dfXm", &DfigParameters::xm, std::nullopt},
    {"dfRr", &DfigParameters::rr, core::Domain::NonNegative},
    {"dfXr", &DfigParameters::xr, core::Domain::NonNegative},
    {"dfSmin", &DfigParameters::smin, core::Domain::Finite, core::Infinity::Minus},
    {"dfSmax", &DfigParameters::smax, core::Domain::Finite, core::Infinity::Plus},
    {"dfWn", &DfigParameters::wn, core::Domain::Positive},
    {"dfIrmax", &DfigParameters::irmax, core::Domain::NonNegative, core::Infinity::Plus},
    {"dfIsmax", &DfigParameters::ismax, core::Domain::NonNegative, core::Infinity::Plus},
    {"dfVrmax", &DfigParameters::vrmax, core::Domain::NonNegative, core::Infinity::Plus},
    {"dfSgsc", &DfigParameters::sgsc, core::Domain::NonNegative, core::Infinity::Plus},
    {"dfIsc", &DfigParameters::isc, core::Domain::Finite, core::Infinity::Minus},
    {"dfImax", &DfigParameters::imax, core::Domain::NonNegative},
    {"dfRX", &DfigParameters::rx, core::Domain::NonNegative},
    {"dfQgsc", &DfigParameters::qgsc, core::Domain::Finite},  // Mvar here, pu of sn once read
};

bool absent(const core::Value* value) {
    return value == nullptr || value->isNone() || (value->isText() && value->asText().empty());
}

// The rating as the settings give it: dfSn, or Sn where dfSn gives 0; `who` names the machine in refusals.
double given_rating(const core::OrderedMap& ex, std::string_view who) {
    const double sn = checked_setting(ex, "dfSn", 0.0, who, std::nullopt);
    return sn == 0.0 ? checked_setting(ex, "Sn", 0.0, who, std::nullopt) : sn;
}

// Every setting read after the rating, the converter's reactive power still in Mvar.
DfigParameters given_parameters(const core::OrderedMap& ex, std::string_view who) {
    DfigParameters p;
    for (const ParameterRule& rule : PARAMETER_RULES) {
        p.*rule.field =
            checked_setting(ex, rule.key, default_of(DEFAULTS, rule.key), who, rule.domain, rule.kept);
    }
    // A slip range whose ends are crossed holds no speed: the speed law would pin the machine at one end and
    // every operating point would lie outside it.
    if (const std::optional<std::string> fault = core::bandFault(p.smin, p.smax, "dfSmax")) {
        throw core::ValueError(fmt::format("{} : réglage dfSmin : {}", who, *fault));
    }
    p.slip_given = !absent(ex.find("dfSlip"));
    p.slip0 = checked_setting(ex, "dfSlip", 0.0, who, core::Domain::Finite);
    p.mode = core::lowerAscii(core::valueText(ex.get("dfScMode", "crowbar")));
    return p;
}

std::string who_of(const std::string& name) { return fmt::format("DFIG {}", name); }

}  // namespace

bool is_dfig(const network::Dipole& d) {
    const network::ElementKind kind = d.kind();
    if (kind != network::ElementKind::PVbus && kind != network::ElementKind::PQbus &&
        kind != network::ElementKind::SlackBus) {
        return false;
    }
    return der_type_is(d, "dfig");
}

double f(const core::OrderedMap& ex, std::string_view key, std::optional<double> dflt) {
    const core::Value* value = ex.find(key);
    if (!absent(value)) {
        if (const std::optional<double> number = core::settingNumber(*value)) return *number;
    }
    if (dflt) return *dflt;
    return default_of(DEFAULTS, key);
}

Dfig::Dfig(const network::Dipole& d) : d_(d.index()), name_(machine_name(d, "DFIG")), sn_(0.0) {
    const core::OrderedMap& ex = d.extra();
    const std::string who = who_of(name_);
    const auto no_rating = [this] {
        return core::ValueError(fmt::format("DFIG {} : puissance nominale dfSn manquante", name_));
    };
    double sn = given_rating(ex, who);
    // A NaN or infinite rating given by the request is no rating: it would pass every "<= 0" test below.
    if (!std::isfinite(sn)) throw no_rating();
    if (!(sn > 0)) sn = d.Pgen() != 0.0 ? std::abs(d.Pgen()) / 0.9 : 0.0;
    if (!(sn > 0) || !std::isfinite(sn)) throw no_rating();
    sn_ = sn;

    p_ = given_parameters(ex, who);
    p_.qgsc /= sn_;
    if (!(p_.xm > 0) || !std::isfinite(p_.xm)) {
        throw core::ValueError(fmt::format("DFIG {} : réactance magnétisante dfXm nulle", name_));
    }
}

void check_settings(const network::Dipole& d) {
    const std::string who = who_of(machine_name(d, "DFIG"));
    (void)given_rating(d.extra(), who);
    (void)given_parameters(d.extra(), who);
}

double Dfig::slip(double p) const {
    if (p_.slip_given) return p_.slip0;
    // Maximum-power-point tracking: the rotor speed grows with the cube root of the power.
    double wr = p_.wn * std::pow(std::max(p, 0.0), 0.3333333333333333);
    wr = std::min(std::max(wr, 1.0 - p_.smax), 1.0 - p_.smin);
    return 1.0 - wr;
}

OperatingPoint Dfig::point(double v, double p, double qs, double s) const {
    if (v == 0.0) {
        throw core::ValueError(fmt::format("DFIG {} : tension nulle, point de fonctionnement indéfini", name_));
    }
    const std::complex<double> stator(p_.rs, p_.xs + p_.xm);
    // i_r = (v - (rs + j(xs + xm)) i_s) / (j xm), the quotient by Smith's method written out for a divisor with
    // no real part (the reference arithmetic, without a library call in the innermost loop).
    const double ratio = 0.0 / p_.xm;
    const double denom = 0.0 * ratio + p_.xm;
    const std::complex<double> rotor(p_.rr, s * (p_.xr + p_.xm));
    const std::complex<double> jsxm(0.0, s * p_.xm);
    std::complex<double> is;
    std::complex<double> ir;
    std::complex<double> vr;
    double pm = 0.0;
    const auto solve = [&](double ps) {
        is = -std::complex<double>(ps, -qs) / v;
        const std::complex<double> num = v - stator * is;
        ir = {(num.real() * ratio + num.imag()) / denom, (num.imag() * ratio - num.real()) / denom};
        vr = rotor * ir + jsxm * is;
        pm = (vr * std::conj(ir)).real();
    };
    double ps = p;
    for (int pass = 0; pass < POINT_PASSES; ++pass) {
        solve(ps);
        const double next = p + pm;
        const bool settled = std::abs(next - ps) < POINT_SETTLED;
        ps = next;
        if (settled) break;
    }
    solve(ps);
    const double is_abs = std::abs(is);
    const double ir_abs = std::abs(ir);
    const double loss = p_.rs * (is_abs * is_abs) + p_.rr * (ir_abs * ir_abs);
    return {.s = s,
            .ps = ps,
            .qs = qs,
            .pr = -pm,
            .is = is_abs,
            .ir = ir_abs,
            .vr = std::abs(vr),
            .loss = loss,
            .pmech = p + loss,
            .qg = 0.0};
}

bool Dfig::feasible(const OperatingPoint& pt) const {
    return pt.ir <= p_.irmax + LIMIT_MARGIN && pt.is <= p_.ismax + LIMIT_MARGIN && pt.vr <= p_.vrmax + LIMIT_MARGIN;
}

std::optional<QRange> Dfig::q_range(double v, double p) const {
    const double s = slip(p);
    const double is_limit = p_.ismax + LIMIT_MARGIN;
    const auto stator_q = [](int k) { return SCAN_SPAN * k / SCAN_STEPS; };
    const auto feasible_at = [&](int k) {
        const double qs = stator_q(k);
        // The stator current is at least |qs|/v, whatever the active power: a point beyond the stator limit on
        // that alone needs no fixed point to be refused (its computed |i_s| could only be larger).
        if (std::abs(qs / v) > is_limit) return false;
        return feasible(point(v, p, qs, s));
    };
    // The feasible points need not be contiguous: the range runs from the first to the last one, whatever lies
    // between them, so each end is found by scanning inwards up to its first feasible point.
    int first = -SCAN_STEPS;
    while (first <= SCAN_STEPS && !feasible_at(first)) ++first;
    if (first > SCAN_STEPS) return std::nullopt;
    int last = SCAN_STEPS;
    while (last > first && !feasible_at(last)) --last;
    const double lo = stator_q(first);
    const double hi = stator_q(last);
    const OperatingPoint middle = point(v, p, 0.5 * (lo + hi), s);
    // What the grid-side converter can still give beside the slip power it carries.
    const double qg = std::sqrt(std::max(p_.sgsc * p_.sgsc - middle.pr * middle.pr, 0.0));
    return QRange{.qmin = lo - qg, .qmax = hi + qg};
}

OperatingPoint Dfig::operate(const network::Network& net, double v) const {
    const network::Dipole& element = net.dipole(d_);
    const double p = element.Pgen() / sn_;
    const double q = element.Qgen() / sn_;
    // The grid-side converter delivers qgsc, the stator the rest.
    OperatingPoint pt = point(v, p, q - p_.qgsc, slip(p));
    pt.qg = p_.qgsc;
    return pt;
}

std::pair<core::OrderedMap, OperatingPoint> Dfig::tags(const network::Network& net, double v) const {
    const OperatingPoint pt = operate(net, v);
    core::OrderedMap out;
    out.set("df-slip", pt.s);
    out.set("df-speed", 1.0 - pt.s);
    out.set("df-ps", pt.ps * sn_);
    out.set("df-pr", pt.pr * sn_);
    out.set("df-qs", pt.qs * sn_);
    out.set("df-qgsc", pt.qg * sn_);
    out.set("df-is", pt.is);
    out.set("df-ir", pt.ir);
    out.set("df-vr", pt.vr);
    out.set("df-loss", pt.loss * sn_);
    out.set("df-pmech", pt.pmech * sn_);
    out.set("df-conv", 100.0 * std::abs(pt.pr));
    out.set("df-ok", feasible(pt) ? 1.0 : 0.0);
    return {std::move(out), pt};
}

std::pair<double, double> Dfig::sc_impedance(double u_kv) const {
    // The fired crowbar shorts the rotor: the machine feeds the fault like a cage machine of current isc.
    const double z = 1.0 / std::max(p_.isc, 1e-06);
    const double x = z / std::sqrt(1 + p_.rx * p_.rx);
    const double zb = u_kv * u_kv / sn_;
    return {p_.rx * x * zb, x * zb};
}

std::vector<Dfig> collect(const network::Network& net) {
    std::vector<Dfig> machines;
    for (const network::Dipole& d : net.networkComponents()) {
        if (is_dfig(d)) machines.emplace_back(d);
    }
    return machines;
}

void normalize(network::Network& net) {
    for (network::Dipole& d : net.networkComponents()) {
        if (!is_dfig(d)) continue;
        if (core::lowerAscii(core::valueText(std::as_const(d).extra().get("qlimMode", "none"))) != "none") continue;
        if (d.kind() == network::ElementKind::PVbus || d.kind() == network::ElementKind::SlackBus) {
            d.extra().set("qlimMode", "dfig");
        }
    }
}

std::pair<double, double> q_limits(const network::Dipole& d, double v) {
    const Dfig m(d);
    // A bus without voltage (a failed load flow) carries no stator power: no feasible point.
    if (v == 0.0) return {0.0, 0.0};
    const std::optional<QRange> range = m.q_range(v, std::abs(d.Pgen()) / m.sn());
    if (!range) return {0.0, 0.0};
    return {range->qmin * m.sn(), range->qmax * m.sn()};
}

void annotate(network::Network& net) {
    for (const Dfig& m : collect(net)) {
        network::Dipole& element = net.dipole(m.d());
        const double v = net.Ubase() != 0.0 && element.V() != 0.0 ? element.V() / net.Ubase() : 1.0;
        const auto [tags, pt] = m.tags(net, v);
        merge_tags(element, tags);
        if (!net.converged().value_or(false)) continue;
        const DfigParameters& p = m.parameters();
        const double speed = 1.0 - pt.s;
        const double slowest = 1.0 - p.smax - LIMIT_MARGIN;
        const double fastest = 1.0 - p.smin + LIMIT_MARGIN;
        if (!(slowest <= speed && speed <= fastest)) {
            net.addWarning(fmt::format("DFIG {} : glissement {:.3f} hors de la plage [{} ; {}]", m.name(), pt.s,
                                       core::limitText(p.smin, core::Infinity::Minus, 2),
                                       core::limitText(p.smax, core::Infinity::Plus, 2)));
        }
        if (pt.ir > p.irmax + LIMIT_MARGIN) {
            net.addWarning(fmt::format("DFIG {} : courant rotorique {:.3f} pu supérieur à {:.2f} pu", m.name(),
                                       pt.ir, p.irmax));
        }
        if (pt.is > p.ismax + LIMIT_MARGIN) {
            net.addWarning(fmt::format("DFIG {} : courant statorique {:.3f} pu supérieur à {:.2f} pu", m.name(),
                                       pt.is, p.ismax));
        }
        if (pt.vr > p.vrmax + LIMIT_MARGIN) {
            net.addWarning(fmt::format(
                "DFIG {} : tension rotorique {:.3f} pu supérieure à {:.2f} pu (convertisseur rotor saturé)", m.name(),
                pt.vr, p.vrmax));
        }
        if (std::abs(pt.pr) > p.sgsc + LIMIT_MARGIN) {
            net.addWarning(fmt::format(
                "DFIG {} : puissance de glissement {:.3f} pu supérieure au convertisseur réseau ({:.2f} pu)",
                m.name(), std::abs(pt.pr), p.sgsc));
        }
    }
}

}  // namespace tarvolt::machines::dfig
