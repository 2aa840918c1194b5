#include "der/api/feeder_json.hpp"

#include <fmt/format.h>

#include "core/errors.hpp"
#include "der/api/json_values.hpp"
#include "der/dynamics/setting_range.hpp"

namespace tarvolt::der::api {
namespace {

using dynamics::ANY;
using dynamics::NON_NEGATIVE;
using dynamics::POSITIVE;
using dynamics::Range;
using dynamics::require_in;

std::complex<double> finite_complex(std::complex<double> z, std::string_view path) {
    (void)require_in(z.real(), ANY, path);
    (void)require_in(z.imag(), ANY, path);
    return z;
}

// One record of the description: its map, the name of its kind in the messages of form ("line"), and its
// place in the study ("feeder.lines[3]"), which names a number refused for its meaning.
struct Record {
    const Json& map;
    std::string_view kind;
    std::string path;

    [[nodiscard]] std::string at_key(std::string_view key) const { return fmt::format("{}.{}", path, key); }
    [[nodiscard]] double number(std::string_view key, Range range) const {
        return require_in(real_at(map, key, kind), range, at_key(key));
    }
    [[nodiscard]] double number_or(std::string_view key, double fallback, Range range) const {
        return require_in(real_or(map, key, fallback, kind), range, at_key(key));
    }
    [[nodiscard]] std::optional<double> optional_number(std::string_view key, Range range) const {
        const Json* v = find(map, key);
        if (v == nullptr) return std::nullopt;
        return require_in(real(*v, field_name(kind, key)), range, at_key(key));
    }
};

Record record(const Json& value, std::string_view kind, std::string_view list, std::size_t i) {
    return {as_map(value, kind), kind, fmt::format("feeder.{}[{}]", list, i)};
}

// A load or a unit on a bus the description does not declare, named with its record: the load flow would
// only give the bus.
void check_bus(const Feeder& fd, const std::string& bus, const Record& r) {
    if (!fd.buses.contains(bus)) throw core::KeyError(fmt::format("{}.bus : noeud {} inconnu", r.path, bus));
}

const Json& list_or_empty(const Json& map, std::string_view key) {
    static const Json empty = Json::array();
    const Json* v = find(map, key);
    return v == nullptr ? empty : as_list(*v, fmt::format("feeder.{}", key));
}

Eigen::Matrix3cd matrix(const Json& value, std::string_view what, std::string_view path) {
    const Json& rows = as_list(value, what);
    if (rows.size() != 3)
        throw core::ValueError(fmt::format("{} : 3 lignes attendues ({} données)", what, rows.size()));
    Eigen::Matrix3cd m;
    for (int i = 0; i < 3; ++i) {
        const Json& row = as_list(rows[static_cast<std::size_t>(i)], what);
        if (row.size() != 3) {
            throw core::ValueError(fmt::format("{} : 3 colonnes attendues ({} données)", what, row.size()));
        }
        for (int j = 0; j < 3; ++j) {
            m(i, j) = finite_complex(c(row[static_cast<std::size_t>(j)]), fmt::format("{}[{}][{}]", path, i, j));
        }
    }
    return m;
}

// The coefficients of the nominal power drawn as constant impedance, current and power. They are fitted to a
// measured load, so one may be negative or above 1, as long as the three sum to 1 by convention, which the model
// does not test: each only has to be finite.
std::array<double, 3> zip_of(const Record& r) {
    const Json* v = find(r.map, "zip");
    if (v == nullptr) return {0.0, 0.0, 1.0};
    const std::vector<double> z = reals(*v, "load.zip");
    if (z.size() != 3) throw core::ValueError(fmt::format("load.zip : 3 valeurs attendues ({} données)", z.size()));
    for (std::size_t k = 0; k < 3; ++k) (void)require_in(z[k], ANY, fmt::format("{}.zip[{}]", r.path, k));
    return {z[0], z[1], z[2]};
}

Curve curve(const Json& value, std::string_view what) {
    Curve out;
    for (const Json& point : as_list(value, what)) {
        const Json& p = as_list(point, what);
        if (p.size() != 2) {
            throw core::ValueError(fmt::format("{} : 2 valeurs attendues par point ({} données)", what, p.size()));
        }
        out.emplace_back(real(p[0], what), real(p[1], what));
    }
    return out;
}

const Field<InverterControl> CONTROL_FIELDS[] = {
    {"mode", false, text_field(&InverterControl::mode)},
    {"pf", false, real_field(&InverterControl::pf)},
    {"absorb", false, bool_field(&InverterControl::absorb)},
    {"q_kvar", false, real_field(&InverterControl::q_kvar)},
    {"vv_curve", false, [](InverterControl& r, const Json& v, std::string_view what) { r.vv_curve = curve(v, what); }},
    {"vw_curve", false, [](InverterControl& r, const Json& v, std::string_view what) { r.vw_curve = curve(v, what); }},
    {"priority", false, text_field(&InverterControl::priority)},
    {"p_min_pu", false, real_field(&InverterControl::p_min_pu)},
};

// A voltage of a control curve is a magnitude, never below zero; its value (reactive power, or an active
// power limit that a unit able to absorb may take below zero) only has to be finite.
void check_curve(const Curve& curve, const std::string& path) {
    for (std::size_t k = 0; k < curve.size(); ++k) {
        (void)require_in(curve[k].first, NON_NEGATIVE, fmt::format("{}[{}][0]", path, k));
        (void)require_in(curve[k].second, ANY, fmt::format("{}[{}][1]", path, k));
    }
}

// The power factor is clipped to [0, 1] by the control law itself, and the floor of the volt-watt limit
// follows its curve: both are kept wherever finite.
void check_control(const InverterControl& c, const std::string& path) {
    (void)require_in(c.pf, ANY, path + ".pf");
    (void)require_in(c.q_kvar, ANY, path + ".q_kvar");
    check_curve(c.vv_curve, path + ".vv_curve");
    check_curve(c.vw_curve, path + ".vw_curve");
    (void)require_in(c.p_min_pu, ANY, path + ".p_min_pu");
}

// Series resistances and reactances keep their sign (a series capacitor has a negative reactance); a length
// and a shunt capacitance cannot be negative, and a current limit is positive or +inf, no limit.
Line line_of(const Record& r, double f) {
    std::string from = text_at(r.map, "from", "line");
    std::string to = text_at(r.map, "to", "line");
    const double ampacity = r.number_or("ampacity", INF, dynamics::UNBOUNDED_POSITIVE);
    if (const Json* z = find(r.map, "z")) {
        Line line{.frm = std::move(from), .to = std::move(to), .z = matrix(*z, "line.z", r.at_key("z"))};
        if (const Json* y = find(r.map, "y")) line.y = matrix(*y, "line.y", r.at_key("y"));
        line.phases = text_or(r.map, "phases", "abc", "line");
        line.name = text_or(r.map, "name", "", "line");
        line.ampacity = ampacity;
        return line;
    }
    if (find(r.map, "length_km") != nullptr) {
        SequenceLine s{.frm = std::move(from),
                       .to = std::move(to),
                       .length_km = r.number("length_km", NON_NEGATIVE)};
        s.r1 = r.number("r1", ANY);
        s.x1 = r.number("x1", ANY);
        s.r0 = r.optional_number("r0", ANY);
        s.x0 = r.optional_number("x0", ANY);
        s.c1_nf = r.number_or("c1_nf", 0.0, NON_NEGATIVE);
        s.c0_nf = r.optional_number("c0_nf", NON_NEGATIVE);
        s.f = f;
        s.phases = text_or(r.map, "phases", "abc", "line");
        s.name = text_or(r.map, "name", "", "line");
        s.ampacity = ampacity;
        return Line::from_sequence(s);
    }
    const double rr = r.number("r", ANY);
    const double xx = r.number("x", ANY);
    return Line::balanced(std::move(from), std::move(to), rr, xx, text_or(r.map, "name", "", "line"), ampacity);
}

Transformer transformer_of(const Record& r) {
    Transformer tr{.frm = text_at(r.map, "from", "transformer"), .to = text_at(r.map, "to", "transformer")};
    tr.kv1 = r.number("kv1", POSITIVE);
    tr.kv2 = r.number("kv2", POSITIVE);
    tr.s_kva = r.number("s_kva", POSITIVE);
    tr.r_pct = r.number_or("r_pct", 1.0, ANY);
    tr.x_pct = r.number_or("x_pct", 4.0, ANY);
    tr.name = text_or(r.map, "name", "", "transformer");
    return tr;
}

// A negative power drawn is generation: the powers only have to be finite.
Load load_of(const Record& r) {
    std::string bus = text_at(r.map, "bus", "load");
    if (find(r.map, "p_kw") != nullptr) {
        const double p = r.number("p_kw", ANY);
        const double q = r.number_or("q_kvar", 0.0, ANY);
        return Load::balanced(std::move(bus), p, q, text_or(r.map, "name", "", "load"), zip_of(r));
    }
    Load load{.bus = std::move(bus)};
    for (const auto& [phase, power] : as_map(at(r.map, "s"), "load.s").items()) {
        load.s.emplace_back(phase, finite_complex(c(power), fmt::format("{}.s.{}", r.path, phase)));
    }
    load.conn = text_or(r.map, "conn", "Y", "load");
    load.zip_ = zip_of(r);
    load.name = text_or(r.map, "name", "", "load");
    return load;
}

// A rating of 0 kVA is a unit that delivers nothing, which the control law gives as its answer; a negative
// available power is a store charging.
DER der_of(const Record& r) {
    DER d{.bus = text_at(r.map, "bus", "der")};
    d.s_kva = r.number("s_kva", NON_NEGATIVE);
    d.p_kw = r.number("p_kw", ANY);
    d.phases = text_or(r.map, "phases", "abc", "der");
    d.kind = text_or(r.map, "kind", "pv", "der");
    const Json* control = find(r.map, "control");
    d.control =
        read_record<InverterControl>("InverterControl", control == nullptr ? Json::object() : *control, CONTROL_FIELDS);
    check_control(d.control, r.at_key("control"));
    d.name = text_or(r.map, "name", "", "der");
    return DER::create(std::move(d));
}

}  // namespace

Feeder feeder_from_dict(const Json& map) {
    const Json& m = as_map(map, "feeder");
    Feeder fd{.source = text_at(m, "source", "feeder")};
    fd.v_source_pu = require_in(real_or(m, "v_source_pu", 1.0, "feeder"), POSITIVE, "feeder.v_source_pu");
    fd.f = require_in(real_or(m, "f", 50.0, "feeder"), POSITIVE, "feeder.f");
    const Json& buses = as_list(at(m, "buses"), "feeder.buses");
    for (std::size_t i = 0; i < buses.size(); ++i) {
        const Record b = record(buses[i], "bus", "buses", i);
        std::string name = text_at(b.map, "name", "bus");
        const double kv = b.number("kv", POSITIVE);
        fd.add_bus(std::move(name), kv, text_or(b.map, "phases", "abc", "bus"));
    }
    const Json& lines = list_or_empty(m, "lines");
    for (std::size_t i = 0; i < lines.size(); ++i) fd.add_line(line_of(record(lines[i], "line", "lines", i), fd.f));
    const Json& transformers = list_or_empty(m, "transformers");
    for (std::size_t i = 0; i < transformers.size(); ++i) {
        fd.add_transformer(transformer_of(record(transformers[i], "transformer", "transformers", i)));
    }
    const Json& loads = list_or_empty(m, "loads");
    for (std::size_t i = 0; i < loads.size(); ++i) {
        const Record r = record(loads[i], "load", "loads", i);
        check_bus(fd, fd.add_load(load_of(r)).bus, r);
    }
    const Json& ders = list_or_empty(m, "ders");
    for (std::size_t i = 0; i < ders.size(); ++i) {
        const Record r = record(ders[i], "der", "ders", i);
        check_bus(fd, fd.add_der(der_of(r)).bus, r);
    }
    return fd;
}

}  // namespace tarvolt::der::api
