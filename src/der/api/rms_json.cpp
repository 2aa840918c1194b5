#include "der/api/rms_json.hpp"

#include <algorithm>
#include <limits>
#include <memory>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "circuits/battery.hpp"
#include "core/errors.hpp"
#include "core/value.hpp"
#include "der/api/json_ranges.hpp"
#include "der/api/json_values.hpp"
#include "der/dynamics/events.hpp"
#include "der/dynamics/frequency_metrics.hpp"
#include "der/dynamics/grid.hpp"
#include "der/dynamics/grid_following.hpp"
#include "der/dynamics/grid_forming.hpp"
#include "der/dynamics/rnetwork.hpp"
#include "der/dynamics/setting_range.hpp"
#include "der/dynamics/simulator.hpp"
#include "der/dynamics/sync_gen.hpp"

namespace tarvolt::der::api {
namespace {

using namespace dynamics;

// A whole number in [lo, hi]; the bound keeps the later conversion to int defined.
int bounded_int(const Json& value, std::string_view what, std::int64_t lo, std::int64_t hi) {
    const double x = real(value, what);
    if (!(x >= static_cast<double>(lo) && x <= static_cast<double>(hi)) ||
        x != static_cast<double>(static_cast<std::int64_t>(x))) {
        throw core::ValueError(fmt::format("{} : un entier de {} à {} est attendu ({})", what, lo, hi, quoted(value)));
    }
    return static_cast<int>(x);
}

int bus_number(const Json& value, std::string_view what) {
    return bounded_int(value, what, std::numeric_limits<int>::min(), std::numeric_limits<int>::max());
}

// The OCV table is a list of [soc, cell voltage] points.
void set_ocv(circuits::BatterySpec& b, const Json& v, std::string_view what) {
    circuits::OcvTable table;
    for (const Json& row : as_list(v, what)) table.push_back(reals(row, what));
    b.ocv = std::move(table);
}

const Field<circuits::BatterySpec> BATTERY_FIELDS[] = {
    {"capacity_kwh", false, real_field(&circuits::BatterySpec::capacity_kwh)},
    {"p_max_kw", false, real_field(&circuits::BatterySpec::p_max_kw)},
    {"soc", false, real_field(&circuits::BatterySpec::soc)},
    {"soc_min", false, real_field(&circuits::BatterySpec::soc_min)},
    {"soc_max", false, real_field(&circuits::BatterySpec::soc_max)},
    {"n_series", false, int_field(&circuits::BatterySpec::n_series)},
    {"v_dc_nom", false, real_field(&circuits::BatterySpec::v_dc_nom)},
    {"ocv", false, set_ocv},
    {"r0_cell", false, real_field(&circuits::BatterySpec::r0_cell)},
    {"r1_cell", false, real_field(&circuits::BatterySpec::r1_cell)},
    {"c1_cell", false, real_field(&circuits::BatterySpec::c1_cell)},
    {"i_max_c", false, real_field(&circuits::BatterySpec::i_max_c)},
    {"v_cell_min", false, real_field(&circuits::BatterySpec::v_cell_min)},
    {"v_cell_max", false, real_field(&circuits::BatterySpec::v_cell_max)},
    {"eta_conv", false, real_field(&circuits::BatterySpec::eta_conv)},
    {"v1", false, real_field(&circuits::BatterySpec::v1)},
};

template <class S>
auto battery_field(std::optional<circuits::Battery> S::*member) {
    return [member](S& s, const Json& v, std::string_view) {
        if (v.is_null()) {
            s.*member = std::nullopt;
        } else {
            s.*member = circuits::Battery(read_record<circuits::BatterySpec>("Battery", v, BATTERY_FIELDS));
        }
    };
}

// The bus and the rating are constructor arguments of every model, not settings; they are read from the record
// beside the settings table.
struct Placed {
    int bus = 0;
    double s_mva = 0.0;
};

template <class S>
struct DeviceRecord {
    Placed at{};
    S settings{};
};

template <class S>
Field<DeviceRecord<S>> bus_field(bool required) {
    return {"bus", required,
            [](DeviceRecord<S>& r, const Json& v, std::string_view what) { r.at.bus = bus_number(v, what); }};
}
template <class S>
Field<DeviceRecord<S>> rating_field(bool required) {
    return {"s_mva", required,
            [](DeviceRecord<S>& r, const Json& v, std::string_view what) { r.at.s_mva = real(v, what); }};
}

// Lifts a setter of the settings record to the device record.
template <class S, class F>
auto in_settings(F set) {
    return [set](DeviceRecord<S>& r, const Json& v, std::string_view what) { set(r.settings, v, what); };
}

template <class S>
Field<DeviceRecord<S>> setting(std::string_view name, std::function<void(S&, const Json&, std::string_view)> set) {
    return {name, false, in_settings<S>(std::move(set))};
}

std::vector<Field<DeviceRecord<GridSettings>>> grid_fields() {
    using S = GridSettings;
    std::vector<Field<DeviceRecord<S>>> f{bus_field<S>(true)};
    f.push_back(setting<S>("zth", [](S& s, const Json& v, std::string_view) { s.zth = c(v); }));
    f.push_back(setting<S>("v_set", real_field(&S::v_set)));
    f.push_back({"s_mva", false,
                 [](DeviceRecord<S>& r, const Json& v, std::string_view what) { r.settings.s_mva = real(v, what); }});
    f.push_back(setting<S>("name", text_field(&S::name)));
    return f;
}

std::vector<Field<DeviceRecord<SyncGenSettings>>> sync_gen_fields() {
    using S = SyncGenSettings;
    return {bus_field<S>(true),
            rating_field<S>(true),
            setting<S>("p_set", real_field(&S::p_set)),
            setting<S>("v_set", real_field(&S::v_set)),
            setting<S>("H", real_field(&S::H)),
            setting<S>("D", real_field(&S::D)),
            setting<S>("xd_p", real_field(&S::xd_p)),
            setting<S>("ra", real_field(&S::ra)),
            setting<S>("R", optional_real_field(&S::R)),
            setting<S>("Tg", real_field(&S::Tg)),
            setting<S>("pmax", real_field(&S::pmax)),
            setting<S>("xd", real_field(&S::xd)),
            setting<S>("Td0p", optional_real_field(&S::Td0p)),
            setting<S>("Ka", real_field(&S::Ka)),
            setting<S>("Ta", real_field(&S::Ta)),
            setting<S>("efd_min", real_field(&S::efd_min)),
            setting<S>("efd_max", real_field(&S::efd_max)),
            setting<S>("name", text_field(&S::name)),
            setting<S>("slack", bool_field(&S::slack)),
            setting<S>("Kpss", real_field(&S::Kpss)),
            setting<S>("Tw", real_field(&S::Tw)),
            setting<S>("T1", real_field(&S::T1)),
            setting<S>("T2", real_field(&S::T2)),
            setting<S>("vs_max", real_field(&S::vs_max))};
}

std::vector<Field<DeviceRecord<GridFormingSettings>>> grid_forming_fields() {
    using S = GridFormingSettings;
    return {bus_field<S>(true),
            rating_field<S>(true),
            setting<S>("p_set", real_field(&S::p_set)),
            setting<S>("v_set", real_field(&S::v_set)),
            setting<S>("mode", text_field(&S::mode)),
            setting<S>("mp", real_field(&S::mp)),
            setting<S>("mq", real_field(&S::mq)),
            setting<S>("H", real_field(&S::H)),
            setting<S>("tau_f", real_field(&S::tau_f)),
            setting<S>("tau_v", real_field(&S::tau_v)),
            setting<S>("xc", real_field(&S::xc)),
            setting<S>("rc", real_field(&S::rc)),
            setting<S>("imax", real_field(&S::imax)),
            setting<S>("pmax", real_field(&S::pmax)),
            setting<S>("pmin", real_field(&S::pmin)),
            setting<S>("ki_lim", real_field(&S::ki_lim)),
            setting<S>("battery", battery_field(&S::battery)),
            setting<S>("name", text_field(&S::name)),
            setting<S>("slack", bool_field(&S::slack))};
}

std::vector<Field<DeviceRecord<GridFollowingSettings>>> grid_following_fields() {
    using S = GridFollowingSettings;
    return {bus_field<S>(true),
            rating_field<S>(true),
            setting<S>("p_set", real_field(&S::p_set)),
            setting<S>("q_set", real_field(&S::q_set)),
            setting<S>("wn_pll", real_field(&S::wn_pll)),
            setting<S>("zeta", real_field(&S::zeta)),
            setting<S>("tau_i", real_field(&S::tau_i)),
            setting<S>("tau_w", real_field(&S::tau_w)),
            setting<S>("tau_v", real_field(&S::tau_v)),
            setting<S>("R", optional_real_field(&S::R)),
            setting<S>("db", real_field(&S::db)),
            setting<S>("kv", real_field(&S::kv)),
            setting<S>("imax", real_field(&S::imax)),
            setting<S>("lvrt", bool_field(&S::lvrt)),
            setting<S>("v_lvrt", real_field(&S::v_lvrt)),
            setting<S>("k_lvrt", real_field(&S::k_lvrt)),
            setting<S>("v_block", real_field(&S::v_block)),
            setting<S>("pmax", real_field(&S::pmax)),
            setting<S>("pmin", real_field(&S::pmin)),
            setting<S>("p_avail", optional_real_field(&S::p_avail)),
            setting<S>("battery", battery_field(&S::battery)),
            setting<S>("name", text_field(&S::name))};
}

constexpr std::string_view CONSTRUCTORS[] = {"Grid", "SyncGen", "GridForming", "GridFollowing"};

template <class S>
DeviceRecord<S> read_device(std::string_view record, const Json& map, const std::vector<Field<DeviceRecord<S>>>& fields,
                            std::string_view type) {
    DeviceRecord<S> init;
    init.settings.name = std::string(type);
    return read_record<DeviceRecord<S>>(record, map, fields, init);
}

std::unique_ptr<Device> make_device(const Json& record) {
    const Json& m = as_map(record, "device");
    const std::string type = text(at(m, "type"), "device.type");
    Json copy = m;
    copy.erase("type");
    if (type == "grid") {
        static const auto fields = grid_fields();
        auto r = read_device<GridSettings>(CONSTRUCTORS[0], copy, fields, type);
        return std::make_unique<Grid>(r.at.bus, std::move(r.settings));
    }
    if (type == "sync_gen") {
        static const auto fields = sync_gen_fields();
        auto r = read_device<SyncGenSettings>(CONSTRUCTORS[1], copy, fields, type);
        return std::make_unique<SyncGen>(r.at.bus, r.at.s_mva, std::move(r.settings));
    }
    if (type == "grid_forming") {
        static const auto fields = grid_forming_fields();
        auto r = read_device<GridFormingSettings>(CONSTRUCTORS[2], copy, fields, type);
        return std::make_unique<GridForming>(r.at.bus, r.at.s_mva, std::move(r.settings));
    }
    if (type == "grid_following") {
        static const auto fields = grid_following_fields();
        auto r = read_device<GridFollowingSettings>(CONSTRUCTORS[3], copy, fields, type);
        return std::make_unique<GridFollowing>(r.at.bus, r.at.s_mva, std::move(r.settings));
    }
    throw core::KeyError(core::valueRepr(core::Value(type)));
}

core::Value value_of(const Json& v) {
    switch (v.type()) {
        case Json::value_t::null:
            return {};
        case Json::value_t::boolean:
            return v.get<bool>();
        case Json::value_t::number_integer:
            return v.get<std::int64_t>();
        case Json::value_t::number_unsigned:
        case Json::value_t::number_float:
            return v.get<double>();
        case Json::value_t::string:
            return v.get<std::string>();
        case Json::value_t::array: {
            core::Value::List list;
            for (const Json& item : v) list.push_back(value_of(item));
            return list;
        }
        case Json::value_t::object:
        case Json::value_t::binary:
        case Json::value_t::discarded:
            break;
    }
    throw core::TypeError(fmt::format("valeur d'événement non prise en charge : {}", quoted(v)));
}

// Where each numeric key of a record means something (setting_range.hpp); a key not listed is only required
// finite. Kept as their models read them: a series r or x of either sign, a load of either sign (a negative
// one generates), a set-point p_set or q_set of either sign (a motor absorbs), a power window reaching into
// absorption, the stabiliser's gain of either sign (its phase is the designer's), a gain or a droop of 0 (the
// control off), an imax, p_avail or upper power or field limit of +inf and a lower power limit of −inf (none),
// T2 ≤ 0 (no lead-lag), Td0p = 0 (the classical model) and a reactance of 0 (an ideal source). A droop or a
// control gain of the wrong sign turns its control around (the exciter would lower the field as the voltage
// falls, the Q-V droops and the power-limit integrator push away from their references), and a machine's or a
// coupling reactance below 0 has no physical reading.
constexpr KeyRange STUDY_RANGES[] = {
    {"s_base_mva", POSITIVE}, {"f", POSITIVE}, {"t_end", NON_NEGATIVE}, {"dt", POSITIVE}};
constexpr KeyRange LINE_RANGES[] = {{"r", ANY}, {"x", ANY}, {"b", ANY}};
constexpr KeyRange LOAD_RANGES[] = {{"p", ANY}, {"q", ANY}};
constexpr KeyRange GRID_RANGES[] = {{"v_set", POSITIVE}, {"s_mva", POSITIVE}};
// The controls' settings Tg, Ta, Tw, T1 and vs_max are judged further where their control acts
// (check_sync_gen_controls).
constexpr KeyRange SYNC_GEN_RANGES[] = {
    {"s_mva", POSITIVE},          {"p_set", ANY},               {"v_set", POSITIVE},          {"H", POSITIVE},
    {"D", NON_NEGATIVE},          {"xd_p", SYNC_GEN_REACTANCE}, {"ra", ANY},                  {"R", NON_NEGATIVE},
    {"Tg", ANY},                  {"pmax", LIMIT},              {"xd", SYNC_GEN_REACTANCE},   {"Td0p", NON_NEGATIVE},
    {"Ka", NON_NEGATIVE},         {"Ta", ANY},                  {"efd_min", ANY},             {"efd_max", UPPER_LIMIT},
    {"Kpss", ANY},                {"Tw", ANY},                  {"T1", ANY},                  {"T2", ANY},
    {"vs_max", UPPER_LIMIT}};
// mp and H are judged further by the mode (check_grid_forming_mode).
constexpr KeyRange GRID_FORMING_RANGES[] = {
    {"s_mva", POSITIVE},       {"p_set", ANY},            {"v_set", POSITIVE},       {"mp", ANY},
    {"mq", NON_NEGATIVE},      {"H", ANY},                {"tau_f", POSITIVE},       {"tau_v", POSITIVE},
    {"xc", NON_NEGATIVE},      {"rc", ANY},               {"imax", LIMIT},           {"pmax", UPPER_LIMIT},
    {"pmin", LOWER_LIMIT},     {"ki_lim", NON_NEGATIVE}};
constexpr KeyRange GRID_FOLLOWING_RANGES[] = {
    {"s_mva", POSITIVE},        {"p_set", ANY},             {"q_set", ANY},             {"wn_pll", POSITIVE},
    {"zeta", NON_NEGATIVE},     {"tau_i", POSITIVE},        {"tau_w", POSITIVE},        {"tau_v", POSITIVE},
    {"R", NON_NEGATIVE},        {"db", NON_NEGATIVE},       {"kv", NON_NEGATIVE},       {"imax", LIMIT},
    {"k_lvrt", NON_NEGATIVE},   {"v_lvrt", NON_NEGATIVE},   {"v_block", NON_NEGATIVE},  {"pmax", UPPER_LIMIT},
    {"pmin", LOWER_LIMIT},      {"p_avail", LIMIT}};
// The pack divides by its capacity, its resistances and its capacitance; a cell count of 0 or less asks for the
// one derived from v_dc_nom; a lowest cell voltage of 0 is no lower limit, a C-rate or a top cell voltage of +inf
// no upper one.
constexpr KeyRange BATTERY_RANGES[] = {
    {"capacity_kwh", POSITIVE}, {"p_max_kw", LIMIT},      {"soc", FRACTION},      {"soc_min", FRACTION},
    {"soc_max", FRACTION},      {"n_series", ANY},        {"v_dc_nom", POSITIVE}, {"r0_cell", POSITIVE},
    {"r1_cell", POSITIVE},      {"c1_cell", POSITIVE},    {"i_max_c", LIMIT},     {"v_cell_min", NON_NEGATIVE},
    {"v_cell_max", UNBOUNDED_POSITIVE}, {"eta_conv", EFFICIENCY}, {"v1", ANY}};
// The timed events: times of either sign (one before 0 acts at the start), load steps of either sign.
constexpr KeyRange EVENT_RANGES[] = {{"t", ANY}, {"t_on", ANY}, {"t_off", ANY}, {"dp", ANY}, {"dq", ANY}};

// The controls' settings where their gains, as the reader will take them, make them act
// (sync_gen_control_ranges); a gain that is no number acts as none and is left to the reader.
void check_sync_gen_controls(const Json& record, std::string_view path) {
    const SyncGenSettings defaults;
    const auto gain = [&](std::string_view key, double fallback) {
        return read_as(record, key, fallback).value_or(0.0);
    };
    const SyncGenControlRanges ranges =
        sync_gen_control_ranges(read_as(record, "R", defaults.R), gain("Ka", defaults.Ka), gain("Kpss", defaults.Kpss),
                                gain("T2", defaults.T2));
    check_key(record, "Tg", ranges.Tg, path);
    check_key(record, "Ta", ranges.Ta, path);
    check_key(record, "Tw", ranges.Tw, path);
    check_key(record, "vs_max", ranges.vs_max, path);
    check_key(record, "T1", ranges.T1, path);
}

// The grid-forming unit's mp and H under its mode's frequency law (grid_forming_mode_ranges). A mode that is no
// text is left to the reader.
void check_grid_forming_mode(const Json& record, std::string_view path) {
    const Json* mode = find(record, "mode");
    if (mode != nullptr && !mode->is_string()) return;
    const GridFormingModeRanges ranges =
        grid_forming_mode_ranges(mode == nullptr ? GridFormingSettings{}.mode : mode->get_ref<const std::string&>());
    check_key(record, "mp", ranges.mp, path);
    check_key(record, "H", ranges.H, path);
}

void check_battery(const Json& record, std::string_view path) {
    const Json* battery = find(record, "battery");
    if (battery == nullptr || !battery->is_object()) return;
    const std::string at = field_name(path, "battery");
    check_keys(*battery, BATTERY_RANGES, at);
    const circuits::BatterySpec defaults;
    check_band(*battery, {"soc_min", defaults.soc_min, "soc_max", defaults.soc_max}, at);
    check_band(*battery, {"v_cell_min", defaults.v_cell_min, "v_cell_max", defaults.v_cell_max}, at);
    const Json* ocv = find(*battery, "ocv");
    if (ocv == nullptr || !ocv->is_array()) return;
    for (std::size_t k = 0; k < ocv->size(); ++k) {
        const Json& row = (*ocv)[k];
        if (!row.is_array()) continue;
        const std::string point = item(field_name(at, "ocv"), k);
        if (!row.empty()) check_number(row[0], FRACTION, point + "[0]");
        if (row.size() > 1) check_number(row[1], POSITIVE, point + "[1]");
    }
}

// The one test of the study's numbers against the domain where they mean something, before anything is
// built: "rms.devices[2].imax : valeur -1.1 refusée : elle doit être positive ou nulle". A set event's value
// depends on the field it sets and is tested against that field when the event is made.
void check_domains(const Json& study) {
    check_keys(study, STUDY_RANGES, "rms");
    const auto each = [&study](std::string_view key, const auto& check) {
        const Json* list = find(study, key);
        if (list == nullptr || !list->is_array()) return;
        for (std::size_t k = 0; k < list->size(); ++k) {
            if ((*list)[k].is_object()) check((*list)[k], item(field_name("rms", key), k));
        }
    };
    each("lines", [](const Json& r, const std::string& path) { check_keys(r, LINE_RANGES, path); });
    each("loads", [](const Json& r, const std::string& path) { check_keys(r, LOAD_RANGES, path); });
    each("devices", [](const Json& r, const std::string& path) {
        const Json* type = find(r, "type");
        if (type == nullptr || !type->is_string()) return;
        const std::string& t = type->get_ref<const std::string&>();
        if (t == "grid") {
            check_keys(r, GRID_RANGES, path);
            check_complex(r, "zth", ANY, path);
        } else if (t == "sync_gen") {
            check_keys(r, SYNC_GEN_RANGES, path);
            check_sync_gen_controls(r, path);
            const SyncGenSettings defaults;
            check_band(r, {"efd_min", defaults.efd_min, "efd_max", defaults.efd_max}, path);
        } else if (t == "grid_forming") {
            check_keys(r, GRID_FORMING_RANGES, path);
            check_grid_forming_mode(r, path);
            const GridFormingSettings defaults;
            check_band(r, {"pmin", defaults.pmin, "pmax", defaults.pmax}, path);
            check_battery(r, path);
        } else if (t == "grid_following") {
            check_keys(r, GRID_FOLLOWING_RANGES, path);
            const GridFollowingSettings defaults;
            check_band(r, {"pmin", defaults.pmin, "pmax", defaults.pmax}, path);
            check_battery(r, path);
        }
    });
    each("events", [](const Json& r, const std::string& path) {
        check_keys(r, EVENT_RANGES, path);
        // A fault draws power through its resistance; its reactance may be of either sign.
        const Json* type = find(r, "type");
        if (type != nullptr && *type == "fault") check_complex(r, "z", NON_NEGATIVE, path);
    });
}

Json series_json(const DeviceSeries& s) {
    Json out = Json::object();
    for (const auto& [key, values] : s.values) out[key] = reals_json(values);
    return out;
}

}  // namespace

Json rms_study(const Json& study) {
    check_domains(study);
    const int n_buses = bounded_int(at(study, "n_buses"), "rms.n_buses", 1, MAX_RMS_BUSES);
    const double f_nom = real_or(study, "f", 50.0, "rms");
    RNetwork net(n_buses, real_or(study, "s_base_mva", 1.0, "rms"), f_nom);
    if (const Json* lines = find(study, "lines")) {
        for (const Json& record : as_list(*lines, "rms.lines")) {
            const Json& l = as_map(record, "line");
            const int from = bus_number(at(l, "from"), "line.from");
            const int to = bus_number(at(l, "to"), "line.to");
            const double r = real_at(l, "r", "line");
            const double x = real_at(l, "x", "line");
            (void)net.add_line(from, to, r, x, real_or(l, "b", 0.0, "line"), text_or(l, "name", "", "line"));
        }
    }
    if (const Json* loads = find(study, "loads")) {
        for (const Json& record : as_list(*loads, "rms.loads")) {
            const Json& l = as_map(record, "load");
            const int bus = bus_number(at(l, "bus"), "load.bus");
            const double p = real_at(l, "p", "load");
            net.add_load(bus, p, real_or(l, "q", 0.0, "load"));
        }
    }

    // The result, the log and the set events know a device by its name only: a second device of one name would
    // be either lost or unreachable, so the clash is refused (the default name, the type, included).
    std::vector<std::unique_ptr<Device>> devices;
    for (const Json& record : as_list(at(study, "devices"), "rms.devices")) {
        std::unique_ptr<Device> d = make_device(record);
        const auto same = std::find_if(devices.begin(), devices.end(),
                                       [&](const std::unique_ptr<Device>& e) { return e->name() == d->name(); });
        if (same != devices.end()) {
            throw core::ValueError(fmt::format("rms.devices[{}] : le nom {} est déjà celui de rms.devices[{}]",
                                               devices.size(), core::valueRepr(core::Value(d->name())),
                                               same - devices.begin()));
        }
        devices.push_back(std::move(d));
    }
    // Device entries share the result map with "t", "V", "events" and the metrics entries.
    for (const auto& d : devices) {
        const std::string& name = d->name();
        bool clash = name == "t" || name == "V" || name == "events";
        for (const auto& other : devices) clash = clash || other->name() + "_metrics" == name;
        if (clash) {
            throw core::ValueError(
                fmt::format("nom de dispositif réservé dans le résultat : {}", core::valueRepr(core::Value(name))));
        }
    }

    const Json* given = find(study, "record_every");
    const int record_every =
        given == nullptr ? 10 : bounded_int(*given, "rms.record_every", 1, std::numeric_limits<int>::max());
    const double t_end = real_or(study, "t_end", 5.0, "rms");
    const double dt = real_or(study, "dt", 0.001, "rms");

    RMSSimulator sim(std::move(net), std::move(devices));
    std::vector<Event> events;
    if (const Json* records = find(study, "events")) {
        std::size_t position = 0;
        for (const Json& record : as_list(*records, "rms.events")) {
            const std::string path = item("rms.events", position++);
            const Json& e = as_map(record, "event");
            const std::string type = text(at(e, "type"), "event.type");
            std::vector<Event> made;
            if (type == "fault") {
                const int bus = bus_number(at(e, "bus"), "fault.bus");
                const double t_on = real_at(e, "t_on", "fault");
                const double t_off = real_at(e, "t_off", "fault");
                const Json* z = find(e, "z");
                made = fault(bus, t_on, t_off, z == nullptr ? std::complex<double>{} : c(*z));
            } else if (type == "line_trip") {
                const int line = bus_number(at(e, "line"), "line_trip.line");
                made = line_trip(line, real_at(e, "t", "line_trip"));
            } else if (type == "load_step") {
                const int bus = bus_number(at(e, "bus"), "load_step.bus");
                const double dp = real_at(e, "dp", "load_step");
                const double t = real_at(e, "t", "load_step");
                made = load_step(bus, dp, real_or(e, "dq", 0.0, "load_step"), t);
            } else if (type == "set") {
                const std::string name = text_at(e, "device", "set");
                const std::string attr = text_at(e, "attr", "set");
                const core::Value value = value_of(at(e, "value"));
                const double t = real_at(e, "t", "set");
                const Device* target = nullptr;
                for (const auto& d : sim.devices()) {
                    if (d->name() == name) target = d.get();
                }
                if (target == nullptr) throw core::KeyError(core::valueRepr(core::Value(name)));
                if (const std::optional<FieldInfo> info = target->field_info(attr); info && value.isRealNumber()) {
                    (void)require_in(*value.real(), info->range, field_name(path, "value"));
                }
                made = set_attr(*target, attr, value, t);
            } else {
                continue;
            }
            for (Event& ev : made) events.push_back(std::move(ev));
        }
    }
    double t_event = 0.0;
    if (!events.empty()) {
        t_event = events.front().t;
        for (const Event& ev : events) t_event = std::min(t_event, ev.t);
    }

    const RunResult r = sim.run(t_end, dt, std::move(events), record_every);
    Json out = Json::object();
    out["t"] = reals_json(r.t);
    Json voltages = Json::array();
    for (Eigen::Index b = 0; b < r.V.cols(); ++b) {
        Json series = Json::array();
        for (Eigen::Index k = 0; k < r.V.rows(); ++k) series.push_back(real_json(r.V(k, b)));
        voltages.push_back(std::move(series));
    }
    out["V"] = std::move(voltages);
    Json log = Json::array();
    for (const auto& [t, label] : r.events) log.push_back(Json::array({real_json(t), label}));
    out["events"] = std::move(log);
    for (const DeviceSeries& s : r.devices) {
        out[s.name] = series_json(s);
        if (const std::vector<double>* f = s.find("f")) {
            const FrequencyMetrics m = frequency_metrics(r.t, *f, f_nom, t_event);
            Json metrics = Json::object();
            metrics["nadir_hz"] = real_json(m.nadir_hz);
            metrics["zenith_hz"] = real_json(m.zenith_hz);
            metrics["rocof_hz_s"] = real_json(m.rocof_hz_s);
            metrics["f_final_hz"] = real_json(m.f_final_hz);
            metrics["df_final_hz"] = real_json(m.df_final_hz);
            out[s.name + "_metrics"] = std::move(metrics);
        }
    }
    return out;
}

}  // namespace tarvolt::der::api
