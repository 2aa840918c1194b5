#include "bridge/dynamics/rms_model.hpp"

#include <algorithm>
#include <cmath>
#include <complex>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "bridge/der_mapping.hpp"
#include "bridge/dynamics/island_events.hpp"
#include "bridge/dynamics/settings_check.hpp"
#include "bridge/values.hpp"
#include "core/errors.hpp"
#include "core/ordered_map.hpp"
#include "core/request_tree.hpp"
#include "core/text_case.hpp"
#include "core/value.hpp"
#include "der/dynamics/grid.hpp"
#include "der/dynamics/grid_following.hpp"
#include "der/dynamics/grid_forming.hpp"
#include "der/dynamics/induction_machine.hpp"
#include "der/dynamics/static_var_comp.hpp"
#include "der/dynamics/sync_gen.hpp"
#include "machines/induction.hpp"
#include "network/branch.hpp"
#include "network/dipole.hpp"
#include "network/network.hpp"

namespace tarvolt::bridge {
namespace {

namespace dyn = der::dynamics;

// Where each numeric setting of the model means something; any other is only required finite, and those whose
// meaning depends on another setting are judged where they are read. A machine's reactances store magnetic
// energy, and a regulator's gain of the wrong sign (the exciter's, the compensator's, the inverters' voltage
// droop and ride-through boost) or a droop of the wrong sign would feed its deviation back: none means anything
// below 0. Kept as the model reads them: the magnitudes of statQmax, statQmin and statSlope, a Pmax of 0 or less
// (−inf too) and an Sn, dfSn or Emax of 0 as "not given", an imStart of 0 or less as "running from the start", a
// reactance, gain or droop of 0 as none (an Xdp of 0 as "not given"), the stabiliser's gain of either sign, a
// negative Rd or Xd of the grid equivalent as the upstream impedance it is, an upper limit of +inf (Imax, dfImax,
// Pmax, Efdmax) as none.
struct SettingRange {
    std::string_view key;
    dyn::Range range;
};
constexpr SettingRange SETTING_RANGES[] = {
    {"statVref", dyn::POSITIVE},   {"Sn", dyn::NON_NEGATIVE},   {"dfSn", dyn::NON_NEGATIVE},
    {"H", dyn::POSITIVE},          {"D", dyn::NON_NEGATIVE},    {"Td0p", dyn::NON_NEGATIVE},
    {"Emax", dyn::NON_NEGATIVE},
    {"soc0", dyn::FRACTION},       {"Imax", dyn::LIMIT},        {"dfImax", dyn::LIMIT},
    {"fwDeadband", dyn::NON_NEGATIVE}, {"droop", dyn::NON_NEGATIVE},
    {"Xdp", dyn::SYNC_GEN_REACTANCE}, {"Xdsync", dyn::SYNC_GEN_REACTANCE},
    {"Ka", dyn::NON_NEGATIVE},     {"statKp", dyn::NON_NEGATIVE}, {"statKi", dyn::NON_NEGATIVE},
    {"mq", dyn::NON_NEGATIVE},     {"kLVRT", dyn::NON_NEGATIVE},
    {"Pmax", dyn::LIMIT_OR_NOT_GIVEN}, {"Efdmax", dyn::UPPER_LIMIT},
};

dyn::Range range_of(std::string_view key) {
    for (const SettingRange& s : SETTING_RANGES) {
        if (s.key == key) return s.range;
    }
    return dyn::ANY;
}

// Reads the settings of one element, naming it in the value error of an unreadable number and in the refusal
// of a number outside its range.
class Settings {
public:
    explicit Settings(const network::Dipole& d) : d_(d) {}
    [[nodiscard]] const core::Value* find(std::string_view key) const { return d_.extra().find(key); }
    [[nodiscard]] bool set(std::string_view key) const {
        const core::Value* v = find(key);
        return v != nullptr && is_set(*v);
    }
    [[nodiscard]] double real(std::string_view key) const { return real(key, range_of(key)); }
    [[nodiscard]] double real(std::string_view key, dyn::Range range) const {
        return setting_in(*find(key), key, d_.text(), range.domain, range.kept);
    }
    [[nodiscard]] std::string what(std::string_view key) const {
        return fmt::format("réglage {} du dipole {}", key, d_.text());
    }
    [[nodiscard]] double real(std::string_view key, double fallback) const {
        return real(key, fallback, range_of(key));
    }
    // A setting whose domain depends on another one.
    [[nodiscard]] double real(std::string_view key, double fallback, dyn::Range range) const {
        return find(key) == nullptr ? fallback : real(key, range);
    }
    [[nodiscard]] std::optional<double> optional(std::string_view key) const {
        if (find(key) == nullptr) return std::nullopt;
        return real(key);
    }
    [[nodiscard]] std::string text(std::string_view key, std::string_view fallback) const {
        const core::Value* v = find(key);
        return v == nullptr ? std::string(fallback) : name_text(*v);
    }

private:
    const network::Dipole& d_;
};

std::string element_name(const network::Dipole& d, std::string_view prefix) {
    const core::Value& name = d.name();
    if (name.isNone() || (name.isText() && name.asText().empty())) return fmt::format("{}{}", prefix, d.Id());
    return name_text(name);
}

std::optional<circuits::Battery> battery(const Settings& s, double sn) {
    if (!s.set("Emax")) return std::nullopt;
    return circuits::Battery(
        {.capacity_kwh = s.real("Emax") * 1000.0, .p_max_kw = sn * 1000.0, .soc = s.real("soc0", 0.5)});
}

// The "+"-separated parts of a series name: one per element of its group.
std::vector<std::string> series_parts(const std::string& series_name) {
    std::vector<std::string> parts;
    std::size_t begin = 0;
    while (true) {
        const std::size_t end = series_name.find('+', begin);
        parts.push_back(series_name.substr(begin, end - begin));
        if (end == std::string::npos) return parts;
        begin = end + 1;
    }
}

std::string_view default_model(std::string_view typ) {
    if (typ == "pv" || typ == "wind" || typ == "dfig") return "grid_following";
    if (typ == "bess") return "grid_forming";
    return "sync_gen";
}

}  // namespace

std::optional<std::size_t> RmsModel::device_of(network::DipoleIndex d) const {
    for (const auto& [element, k] : by_dipole) {
        if (element == d) return k;
    }
    return std::nullopt;
}

SeriesNames::SeriesNames(const Topology& topo) {
    const network::Network& net = topo.net();
    series_.reserve(topo.series().size());
    circuits_.reserve(topo.series().size());
    for (std::size_t g = 0; g < topo.series().size(); ++g) {
        series_.push_back(topo.series_name(g));
        std::vector<std::string>& names = circuits_.emplace_back();
        for (const std::size_t b : topo.series()[g].branches) {
            std::string name;
            for (const network::DipoleIndex d : net.branches()[b].dipoles()) {
                if (!name.empty()) name += '+';
                name += name_text(net.dipole(d).name());
            }
            names.push_back(std::move(name));
        }
        first_.try_emplace(series_.back(), g);
        for (std::string& part : series_parts(series_.back())) first_.try_emplace(std::move(part), g);
    }
}

std::optional<std::size_t> SeriesNames::group(std::string_view line, Rule rule) const {
    if (rule == Rule::Line) {
        const auto it = first_.find(std::string(line));
        if (it == first_.end()) return std::nullopt;
        return it->second;
    }
    for (std::size_t g = 0; g < series_.size(); ++g) {
        if (names_coupling_line(series_[g], line)) return g;
    }
    return std::nullopt;
}

std::vector<std::size_t> SeriesNames::circuits(std::size_t group, std::string_view line, Rule rule) const {
    const std::vector<std::string>& names = circuits_.at(group);
    const auto carries = [&](const std::string& circuit) {
        if (rule == Rule::CouplingPoint) return names_coupling_line(circuit, line);
        const std::vector<std::string> parts = series_parts(circuit);
        return std::find(parts.begin(), parts.end(), line) != parts.end();
    };
    // The group's series name joins its circuits' names, so each of its parts is a part of one circuit.
    std::vector<std::size_t> out;
    for (std::size_t c = 0; c < names.size(); ++c) {
        if (line == series_[group] || carries(names[c])) out.push_back(c);
    }
    return out;
}

RmsModel build_rms(network::Network& net, const core::XmlTree& root, const EventLines& lines) {
    Topology topo(net);
    // Per-unit values are meaningless on a base that is not positive, and a zero one divides by zero.
    const double sb = header_in(root, "dyn-sbase", net.Sbase(), core::Domain::Positive);
    const double kv = topo.kv();
    const double zb = kv * kv / sb;
    const double f_net = net.f().real().value_or(0.0);
    const double f = f_net == 0.0 ? 50.0 : f_net;

    const int buses = std::max(topo.n() - 1, 0);
    std::vector<int> ix(static_cast<std::size_t>(topo.n()), -1);
    std::vector<std::string> names;
    names.reserve(static_cast<std::size_t>(buses));
    for (int k = 1; k < topo.n(); ++k) {
        ix[static_cast<std::size_t>(k)] = k - 1;
        names.push_back(topo.names()[static_cast<std::size_t>(k)]);
    }
    dyn::RNetwork rn(buses, sb, f);
    rn.names = std::move(names);

    std::vector<int> line_of;
    line_of.reserve(topo.series().size());
    std::vector<std::vector<int>> branch_lines(topo.series().size());
    std::vector<std::size_t> kept_apart;
    // A group whose circuits an event does not all act on: folded together, opening one would open them all.
    std::vector<char> apart(topo.series().size(), 0);
    std::optional<SeriesNames> named;
    if (!lines.tripped.empty() || !lines.coupling.empty()) {
        named.emplace(topo);
        const auto mark = [&](const std::vector<std::string>& names, SeriesNames::Rule rule) {
            for (const std::string& line : names) {
                const std::optional<std::size_t> g = named->group(line, rule);
                if (g && named->circuits(*g, line, rule).size() < topo.series()[*g].branches.size()) apart[*g] = 1;
            }
        };
        mark(lines.tripped, SeriesNames::Rule::Line);
        mark(lines.coupling, SeriesNames::Rule::CouplingPoint);
    }
    const auto keep_apart = [&](std::size_t g) {
        if (!apart[g]) return false;
        // A branch of infinite impedance is no circuit to keep apart.
        return std::none_of(topo.series()[g].branches.begin(), topo.series()[g].branches.end(),
                            [&](std::size_t b) { return net.branches()[b].Yeq() == std::complex<double>{}; });
    };
    for (std::size_t g = 0; g < topo.series().size(); ++g) {
        const SeriesGroup& group = topo.series()[g];
        // The ratio of a tapped branch sits at its nodeIn end, which becomes end i of the line, and Zref is
        // referred to nodeOut: the line keeps the branch's two-port.
        if (const network::Branch* br = topo.series_tap(g)) {
            const std::complex<double> z = br->Zref() / zb;
            line_of.push_back(rn.add_line(ix.at(static_cast<std::size_t>(br->nodeIn().value())),
                                          ix.at(static_cast<std::size_t>(br->nodeOut().value())), z.real(),
                                          z.imag(), 0.0, topo.series_name(g), br->ratio()));
        } else if (keep_apart(g)) {
            (void)topo.series_impedance(g);  // the group's own refusal of admittances that cancel
            const std::complex<double> z = net.branches()[group.branches.front()].Zref() / zb;
            line_of.push_back(rn.add_line(ix[static_cast<std::size_t>(group.a)], ix[static_cast<std::size_t>(group.b)],
                                          z.real(), z.imag(), 0.0, named->circuit_name(g, 0)));
            branch_lines[g].push_back(line_of.back());
            kept_apart.push_back(g);
        } else {
            const std::complex<double> z = topo.series_impedance(g) / zb;
            line_of.push_back(rn.add_line(ix[static_cast<std::size_t>(group.a)], ix[static_cast<std::size_t>(group.b)],
                                          z.real(), z.imag(), 0.0, topo.series_name(g)));
        }
    }
    for (const std::size_t g : kept_apart) {
        const SeriesGroup& group = topo.series()[g];
        for (std::size_t c = 1; c < group.branches.size(); ++c) {
            const std::complex<double> z = net.branches()[group.branches[c]].Zref() / zb;
            branch_lines[g].push_back(rn.add_line(ix[static_cast<std::size_t>(group.a)],
                                                  ix[static_cast<std::size_t>(group.b)], z.real(), z.imag(), 0.0,
                                                  named->circuit_name(g, c)));
        }
    }
    // The topology already summed every branch between a node and the neutral: the shunt is set, not added.
    for (const auto& [node, y] : topo.shunt()) rn.set_shunt(ix.at(static_cast<std::size_t>(node)), y * zb);

    std::vector<std::unique_ptr<dyn::Device>> devs;
    std::vector<std::pair<network::DipoleIndex, std::size_t>> by_dipole;
    for (const network::DipoleIndex di : topo.bus_dipoles()) {
        const network::Dipole& d = net.dipole(di);
        const int b = ix.at(static_cast<std::size_t>(topo.node_of(d).value()));
        const Settings s(d);
        const auto record = [&](std::unique_ptr<dyn::Device> device) {
            by_dipole.emplace_back(di, devs.size());
            devs.push_back(std::move(device));
        };
        if (machines::induction::is_machine(d)) {
            const machines::induction::Machine m(d);
            // The load flow reads the machine's circuit only; its inertia is the RMS model's.
            (void)checked(m.h(), dyn::POSITIVE, s.what("imH"));
            std::optional<double> t_start;
            if (const core::Value* v = s.find("imStart"); v != nullptr && !(v->isText() && v->asText().empty()) &&
                                                          !v->isNone()) {
                t_start = s.real("imStart");
            }
            record(std::make_unique<dyn::InductionMachine>(
                b, m.sn(), m.c(),
                dyn::InductionMachineSettings{.t0 = m.t0(), .k = m.k(), .H = m.h(), .t_start = t_start,
                                              .name = m.name()}));
            continue;
        }
        if (d.Pload() != 0.0 || d.Qload() != 0.0) rn.add_load(b, d.Pload() / sb, d.Qload() / sb);
        if (var_comp(d)) {
            const double qc = std::abs(s.real("statQmax", 1.0));
            const double qi = std::abs(s.real("statQmin", qc));
            record(std::make_unique<dyn::StaticVarComp>(
                b, std::max({qc, qi, 0.001}),
                dyn::StaticVarCompSettings{.kind_ = core::lowerAscii(s.text("derType", "statcom")),
                                           .v_set = s.real("statVref", 1.0),
                                           .qcap = qc,
                                           .qind = qi,
                                           .slope = std::abs(s.real("statSlope", 0.03)),
                                           .kp = s.real("statKp", 2.0),
                                           .ki = s.real("statKi", 100.0),
                                           .name = element_name(d, "SVC")}));
            continue;
        }
        const std::string_view type = d.type() ? std::string_view(*d.type()) : std::string_view();
        const bool slack = type == "SlackBus";
        if (!slack && type != "PVbus") continue;

        const std::string typ = s.text("derType", "diesel");
        const std::string model = s.text("dynModel", slack ? "grid" : default_model(typ));
        // The element's voltage is the set-point's level; 0 stands for "not given".
        const double v_kv = checked(d.V(), dyn::NON_NEGATIVE, s.what("V"));
        const double vset = v_kv != 0.0 ? v_kv / kv : 1.0;
        const double S = std::abs(std::complex<double>(d.Pgen(), d.Qgen()));
        double sn = 0.0;
        if (s.set("Sn")) {
            sn = s.real("Sn");
        } else if (s.set("dfSn")) {
            sn = s.real("dfSn");
        } else {
            sn = std::max({1.25 * S, slack ? 0.1 * sb : 0.001, 0.001});
        }
        const std::string nm = element_name(d, "G");

        if (model == "grid") {
            const std::complex<double> zth(s.real("Rd", 0.0), s.real("Xd", 0.0));
            record(std::make_unique<dyn::Grid>(
                b, dyn::GridSettings{.zth = zth / zb, .v_set = vset, .s_mva = std::max(sn, sb), .name = nm}));
        } else if (model == "sync_gen") {
            std::optional<double> xdp = s.optional("Xdp");
            // The machine's own Xd (ohm), unlike the grid equivalent's upstream one.
            if (!xdp && s.set("Xd")) xdp = s.real("Xd", dyn::SYNC_GEN_REACTANCE) / (kv * kv / sn);
            if (!xdp || *xdp == 0.0) xdp = 0.25;
            const double pmax_mw = s.real("Pmax", 0.0);
            // A synchronous motor runs without speed governor.
            const std::optional<double> droop =
                d.Pgen() < 0.0 ? std::nullopt : std::optional<double>(s.real("droop", 0.05));
            const double ka = s.real("Ka", 0.0);
            const double kpss = s.real("pssK", 0.0);
            const double t2 = s.real("pssT2", 0.05);
            // Each control's settings are judged where it acts.
            const dyn::SyncGenControlRanges controls = dyn::sync_gen_control_ranges(droop, ka, kpss, t2);
            auto machine = std::make_unique<dyn::SyncGen>(
                b, sn,
                dyn::SyncGenSettings{.p_set = d.Pgen() / sn,
                                     .v_set = vset,
                                     .H = s.real("H", 2.0),
                                     .D = s.real("D", 0.0),
                                     .xd_p = *xdp,
                                     .R = droop,
                                     .Tg = s.real("Tg", 0.5, controls.Tg),
                                     .pmax = pmax_mw > 0.0 ? pmax_mw / sn : 1.0,
                                     .xd = s.real("Xdsync", 1.8),
                                     .Td0p = s.optional("Td0p"),
                                     .Ka = ka,
                                     .Ta = s.real("Ta", 0.05, controls.Ta),
                                     .efd_min = s.real("Efdmin", 0.0),
                                     .efd_max = s.real("Efdmax", 3.0),
                                     .name = nm,
                                     .slack = slack,
                                     .Kpss = kpss,
                                     .Tw = s.real("pssTw", 10.0, controls.Tw),
                                     .T1 = s.real("pssT1", 0.2, controls.T1),
                                     .T2 = t2,
                                     .vs_max = s.real("pssVmax", 0.1, controls.vs_max)});
            // The field band's ends against each other, once each has passed its own range.
            refuse_crossed_band({machine->efd_min, s.what("Efdmin"), "Efdmin"},
                                {machine->efd_max, s.what("Efdmax"), "Efdmax"}, s.find("Efdmin") != nullptr);
            record(std::move(machine));
        } else if (model == "grid_forming") {
            const std::string mode = s.text("gfmMode", "droop");
            const dyn::GridFormingModeRanges law = dyn::grid_forming_mode_ranges(mode);
            const double mp = s.real("mp", 0.02, law.mp);
            const double h = s.real("H", 2.0, law.H);
            record(std::make_unique<dyn::GridForming>(
                b, sn,
                dyn::GridFormingSettings{.p_set = d.Pgen() / sn,
                                         .v_set = vset,
                                         .mode = mode,
                                         .mp = mp,
                                         .mq = s.real("mq", 0.05),
                                         .H = h,
                                         .imax = s.real("Imax", 1.2),
                                         .battery = battery(s, sn),
                                         .name = nm,
                                         .slack = slack}));
        } else if (model == "grid_following") {
            if (slack) {
                throw core::BridgeError(
                    fmt::format("{} : un onduleur suiveur ne peut pas être la référence (SlackBus)", nm));
            }
            record(std::make_unique<dyn::GridFollowing>(
                b, sn,
                dyn::GridFollowingSettings{
                    .p_set = d.Pgen() / sn,
                    .q_set = d.Qgen() / sn,
                    .R = s.set("droop") ? std::optional<double>(s.real("droop")) : std::nullopt,
                    .db = s.real("fwDeadband", 0.02) / f,
                    .imax = s.real("Imax", s.real("dfImax", 1.1)),
                    .k_lvrt = s.real("kLVRT", 2.0),
                    .battery = battery(s, sn),
                    .name = nm}));
        } else {
            throw core::BridgeError(fmt::format("{} : modèle dynamique \"{}\" inconnu", nm, model));
        }
    }
    if (std::none_of(devs.begin(), devs.end(),
                     [](const auto& dev) { return dev->pf_type == dyn::PfType::Slack; })) {
        throw core::BridgeError("aucune référence de tension pour la simulation");
    }
    auto sim = std::make_unique<dyn::RMSSimulator>(std::move(rn), std::move(devs));
    return RmsModel{.topo = std::move(topo),
                    .by_dipole = std::move(by_dipole),
                    .line_of = std::move(line_of),
                    .branch_lines = std::move(branch_lines),
                    .ix = std::move(ix),
                    .sb = sb,
                    .sim = std::move(sim)};
}

}  // namespace tarvolt::bridge
