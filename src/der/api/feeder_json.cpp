#include "der/api/feeder_json.hpp"

#include <fmt/format.h>

#include "core/errors.hpp"
#include "der/api/json_values.hpp"

namespace tarvolt::der::api {
namespace {

const Json& list_or_empty(const Json& map, std::string_view key) {
    static const Json empty = Json::array();
    const Json* v = find(map, key);
    return v == nullptr ? empty : as_list(*v, fmt::format("feeder.{}", key));
}

Eigen::Matrix3cd matrix(const Json& value, std::string_view what) {
    const Json& rows = as_list(value, what);
    if (rows.size() != 3)
        throw core::ValueError(fmt::format("{} : 3 lignes attendues ({} données)", what, rows.size()));
    Eigen::Matrix3cd m;
    for (int i = 0; i < 3; ++i) {
        const Json& row = as_list(rows[static_cast<std::size_t>(i)], what);
        if (row.size() != 3) {
            throw core::ValueError(fmt::format("{} : 3 colonnes attendues ({} données)", what, row.size()));
        }
        for (int j = 0; j < 3; ++j) m(i, j) = c(row[static_cast<std::size_t>(j)]);
    }
    return m;
}

std::optional<double> optional_real(const Json& map, std::string_view key, std::string_view record) {
    const Json* v = find(map, key);
    if (v == nullptr) return std::nullopt;
    return real(*v, field_name(record, key));
}

std::array<double, 3> zip_of(const Json& map) {
    const Json* v = find(map, "zip");
    if (v == nullptr) return {0.0, 0.0, 1.0};
    const std::vector<double> z = reals(*v, "load.zip");
    if (z.size() != 3) throw core::ValueError(fmt::format("load.zip : 3 valeurs attendues ({} données)", z.size()));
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

Line line_of(const Json& record, double f) {
    const Json& r = as_map(record, "line");
    std::string from = text_at(r, "from", "line");
    std::string to = text_at(r, "to", "line");
    const double ampacity = real_or(r, "ampacity", INF, "line");
    if (const Json* z = find(r, "z")) {
        Line line{.frm = std::move(from), .to = std::move(to), .z = matrix(*z, "line.z")};
        if (const Json* y = find(r, "y")) line.y = matrix(*y, "line.y");
        line.phases = text_or(r, "phases", "abc", "line");
        line.name = text_or(r, "name", "", "line");
        line.ampacity = ampacity;
        return line;
    }
    if (find(r, "length_km") != nullptr) {
        SequenceLine s{.frm = std::move(from), .to = std::move(to), .length_km = real_at(r, "length_km", "line")};
        s.r1 = real_at(r, "r1", "line");
        s.x1 = real_at(r, "x1", "line");
        s.r0 = optional_real(r, "r0", "line");
        s.x0 = optional_real(r, "x0", "line");
        s.c1_nf = real_or(r, "c1_nf", 0.0, "line");
        s.c0_nf = optional_real(r, "c0_nf", "line");
        s.f = f;
        s.phases = text_or(r, "phases", "abc", "line");
        s.name = text_or(r, "name", "", "line");
        s.ampacity = ampacity;
        return Line::from_sequence(s);
    }
    const double rr = real_at(r, "r", "line");
    const double xx = real_at(r, "x", "line");
    return Line::balanced(std::move(from), std::move(to), rr, xx, text_or(r, "name", "", "line"), ampacity);
}

Load load_of(const Json& record) {
    const Json& r = as_map(record, "load");
    std::string bus = text_at(r, "bus", "load");
    if (find(r, "p_kw") != nullptr) {
        const double p = real_at(r, "p_kw", "load");
        const double q = real_or(r, "q_kvar", 0.0, "load");
        return Load::balanced(std::move(bus), p, q, text_or(r, "name", "", "load"), zip_of(r));
    }
    Load load{.bus = std::move(bus)};
    for (const auto& [phase, power] : as_map(at(r, "s"), "load.s").items()) load.s.emplace_back(phase, c(power));
    load.conn = text_or(r, "conn", "Y", "load");
    load.zip_ = zip_of(r);
    load.name = text_or(r, "name", "", "load");
    return load;
}

DER der_of(const Json& record) {
    const Json& r = as_map(record, "der");
    DER d{.bus = text_at(r, "bus", "der")};
    d.s_kva = real_at(r, "s_kva", "der");
    d.p_kw = real_at(r, "p_kw", "der");
    d.phases = text_or(r, "phases", "abc", "der");
    d.kind = text_or(r, "kind", "pv", "der");
    const Json* control = find(r, "control");
    d.control =
        read_record<InverterControl>("InverterControl", control == nullptr ? Json::object() : *control, CONTROL_FIELDS);
    d.name = text_or(r, "name", "", "der");
    return DER::create(std::move(d));
}

}  // namespace

Feeder feeder_from_dict(const Json& map) {
    const Json& m = as_map(map, "feeder");
    Feeder fd{.source = text_at(m, "source", "feeder")};
    fd.v_source_pu = real_or(m, "v_source_pu", 1.0, "feeder");
    fd.f = real_or(m, "f", 50.0, "feeder");
    for (const Json& record : as_list(at(m, "buses"), "feeder.buses")) {
        const Json& b = as_map(record, "bus");
        std::string name = text_at(b, "name", "bus");
        const double kv = real_at(b, "kv", "bus");
        fd.add_bus(std::move(name), kv, text_or(b, "phases", "abc", "bus"));
    }
    for (const Json& record : list_or_empty(m, "lines")) fd.add_line(line_of(record, fd.f));
    for (const Json& record : list_or_empty(m, "transformers")) {
        const Json& t = as_map(record, "transformer");
        Transformer tr{.frm = text_at(t, "from", "transformer"), .to = text_at(t, "to", "transformer")};
        tr.kv1 = real_at(t, "kv1", "transformer");
        tr.kv2 = real_at(t, "kv2", "transformer");
        tr.s_kva = real_at(t, "s_kva", "transformer");
        tr.r_pct = real_or(t, "r_pct", 1.0, "transformer");
        tr.x_pct = real_or(t, "x_pct", 4.0, "transformer");
        tr.name = text_or(t, "name", "", "transformer");
        fd.add_transformer(std::move(tr));
    }
    for (const Json& record : list_or_empty(m, "loads")) fd.add_load(load_of(record));
    for (const Json& record : list_or_empty(m, "ders")) fd.add_der(der_of(record));
    return fd;
}

}  // namespace tarvolt::der::api
