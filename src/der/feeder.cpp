/*
 * Turns the data that describes a feeder into the values a load flow works on: line matrices by
 * phase, transformer impedance and rated current, per-phase load powers, and buses numbered by
 * insertion. Sequence data passes through one cached matrix pair to become phase matrices, which
 * are then cut down to the phases a line carries. Letter, pair, bus and DER lookups that must
 * succeed share one KeyError path, while a transformer's zero divisor raises ValueError. The add
 * functions move each record into its list and return a reference to the stored element.
 */
#include "der/feeder.hpp"

#include <cctype>
#include <cmath>
#include <numbers>

#include <fmt/format.h>
#include <Eigen/LU>

#include "core/errors.hpp"
#include "core/value.hpp"

namespace tarvolt::der {

namespace {

// Being noreturn, it lets the lookups below end on this call without a return value after it.
[[noreturn]] void missingKey(std::string_view key) {
    throw core::KeyError(core::valueRepr(core::Value(key)));
}

// Length of the UTF-8 character that starts with this byte, so that a refused letter is named whole.
std::size_t characterLength(unsigned char lead) {
    // The tests must run from the highest bound down, since a lead byte of 0xF0 also passes the
    // two lower ones. ASCII and stray continuation bytes give 1, so a caller stepping by this
    // length always advances.
    if (lead >= 0xF0) return 4;
    if (lead >= 0xE0) return 3;
    if (lead >= 0xC0) return 2;
    return 1;
}

std::string lineName(const std::string& name, const std::string& frm, const std::string& to) {
    return name.empty() ? frm + "-" + to : name;
}

// The transformer's values divide by kv2 and s_kva: a zero one is refused rather than turned into infinities.
std::string zeroRating(const Transformer& t, std::string_view what) {
    return fmt::format("transformateur {} : {} nulle", lineName(t.name, t.frm, t.to), what);
}

}  // namespace

const Eigen::Matrix3cd& FORT() {
    // Built on first call and kept, so FINV can rely on it whatever the order in which static
    // objects are initialised.
    static const Eigen::Matrix3cd fort = [] {
        const std::complex<double> a = A;
        const std::complex<double> a2 = a * a;
        Eigen::Matrix3cd m;
        m << 1.0, 1.0, 1.0, 1.0, a2, a, 1.0, a, a2;
        return m;
    }();
    return fort;
}

const Eigen::Matrix3cd& FINV() {
    static const Eigen::Matrix3cd finv = FORT().inverse();
    return finv;
}

int phase_index(std::string_view letter) {
    for (const auto& [key, index] : PH) {
        if (key == letter) return index;
    }
    missingKey(letter);
}

std::pair<int, int> delta_pair(std::string_view pair) {
    for (const auto& [key, indices] : DELTA) {
        if (key == pair) return indices;
    }
    missingKey(pair);
}

std::array<bool, 3> mask_of(std::string_view phases) {
    std::array<bool, 3> mask{false, false, false};
    for (std::size_t i = 0; i < phases.size();) {
        // The length is capped at the bytes left, so a multi-byte character cut off at the end of
        // the text is still reported from what remains. In "aé", "a" sets the first flag, then
        // both bytes of "é" go to phase_index as one key, which throws.
        const std::size_t length = std::min(characterLength(static_cast<unsigned char>(phases[i])), phases.size() - i);
        mask[static_cast<std::size_t>(phase_index(phases.substr(i, length)))] = true;
        i += length;
    }
    return mask;
}

Eigen::Matrix3cd seq_to_phase(std::complex<double> z0, std::complex<double> z1,
                              std::optional<std::complex<double>> z2) {
    const Eigen::Vector3cd diagonal(z0, z1, z2.value_or(z1));
    // The explicit return type makes Eigen evaluate the product here; an unevaluated expression
    // would refer to the local diagonal after it is gone. With z0 = 0.6 and z1 = z2 = 0.2, each
    // diagonal term is (0.6 + 2 × 0.2) / 3 = 0.333 and each coupling term (0.6 - 0.2) / 3 = 0.133.
    return FORT() * diagonal.asDiagonal() * FINV();
}

double Bus::v_nom() const { return kv_ll * 1000.0 / std::sqrt(3.0); }

Line Line::from_sequence(const SequenceLine& data) {
    const double r0 = data.r0.value_or(3.0 * data.r1);
    const double x0 = data.x0.value_or(3.0 * data.x1);
    const double c0 = data.c0_nf.value_or(data.c1_nf);
    const std::array<bool, 3> mask = mask_of(data.phases);
    Eigen::Matrix3cd z = seq_to_phase({r0, x0}, {data.r1, data.x1}) * data.length_km;
    const double omega = 2.0 * std::numbers::pi * data.f;
    Eigen::Matrix3cd y = seq_to_phase({0.0, omega * c0 * 1e-9}, {0.0, omega * data.c1_nf * 1e-9}) * data.length_km;
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c) {
            // An entry survives only if both its row and its column belong to a present phase:
            // "ab" keeps four entries, "a" just one. The remaining entries keep the values
            // computed for three phases.
            if (!mask[static_cast<std::size_t>(r)] || !mask[static_cast<std::size_t>(c)]) {
                z(r, c) = 0.0;
                y(r, c) = 0.0;
            }
        }
    }
    return Line{.frm = data.frm,
                .to = data.to,
                .z = z,
                .y = y,
                .phases = data.phases,
                .name = lineName(data.name, data.frm, data.to),
                .ampacity = data.ampacity};
}

Line Line::balanced(std::string frm, std::string to, double r, double x, std::string name, double ampacity) {
    // The name is built first because frm and to are moved from in the initialiser below.
    std::string fullName = lineName(name, frm, to);
    return Line{.frm = std::move(frm),
                .to = std::move(to),
                .z = Eigen::Matrix3cd::Identity() * std::complex<double>(r, x),
                .y = std::nullopt,
                .phases = "abc",
                .name = std::move(fullName),
                .ampacity = ampacity};
}

double Transformer::ratio() const {
    if (kv2 == 0.0) throw core::ValueError(zeroRating(*this, "tension secondaire kv2"));
    return kv1 / kv2;
}

std::complex<double> Transformer::zt() const {
    if (s_kva == 0.0) throw core::ValueError(zeroRating(*this, "puissance s_kva"));
    // kV squared times 1000 over kVA equals V squared over VA, hence ohms. For 0.4 kV and 250 kVA
    // the base is 0.64 ohm, and 1 % and 4 % give 0.0064 + j0.0256 ohm.
    const double zb = kv2 * kv2 * 1000.0 / s_kva;
    return std::complex<double>(r_pct, x_pct) / 100.0 * zb;
}

double Transformer::i_rated() const {
    if (kv2 == 0.0) throw core::ValueError(zeroRating(*this, "tension secondaire kv2"));
    return s_kva / (std::sqrt(3.0) * kv2);
}

Load Load::balanced(std::string bus, double p_kw, double q_kvar, std::string name, std::array<double, 3> zip) {
    const std::complex<double> s = std::complex<double>(p_kw, q_kvar) / 3.0;
    std::string fullName = name.empty() ? "L" + bus : std::move(name);
    return Load{.bus = std::move(bus),
                .s = {{"a", s}, {"b", s}, {"c", s}},
                .conn = "Y",
                .zip_ = zip,
                .name = std::move(fullName)};
}

DER DER::create(DER fields) {
    if (!fields.p_rated) fields.p_rated = fields.s_kva;
    return fields;
}

const Bus& BusMap::insert(Bus bus) {
    if (const auto it = index_.find(bus.name); it != index_.end()) {
        // The new bus bears the same name, so the index entry still matches and the position is
        // unchanged.
        buses_[it->second] = std::move(bus);
        return buses_[it->second];
    }
    // The index must copy the name and take the current size before the push, which empties bus
    // and moves the size on by one.
    index_.emplace(bus.name, buses_.size());
    buses_.push_back(std::move(bus));
    return buses_.back();
}

void BusMap::reserve(std::size_t n) {
    buses_.reserve(n);
    index_.reserve(n);
}

const Bus* BusMap::find(std::string_view name) const {
    const auto it = index_.find(name);
    return it == index_.end() ? nullptr : &buses_[it->second];
}

const Bus& BusMap::at(std::string_view name) const {
    const Bus* bus = find(name);
    if (bus == nullptr) missingKey(name);
    return *bus;
}

std::optional<std::size_t> BusMap::position(std::string_view name) const {
    const auto it = index_.find(name);
    if (it == index_.end()) return std::nullopt;
    return it->second;
}

const Bus& Feeder::add_bus(std::string name, double kv_ll, std::string phases) {
    return buses.insert(Bus{.name = std::move(name), .kv_ll = kv_ll, .phases = std::move(phases)});
}

Line& Feeder::add_line(Line line) { return lines.emplace_back(std::move(line)); }

Transformer& Feeder::add_transformer(Transformer transformer) {
    return transformers.emplace_back(std::move(transformer));
}

Load& Feeder::add_load(Load load) { return loads.emplace_back(std::move(load)); }

DER& Feeder::add_der(DER der) {
    if (der.name.empty()) {
        std::string upper = der.kind;
        for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        // The number counts DERs of every kind: a "pv" added after two others becomes "PV3".
        der.name = fmt::format("{}{}", upper, ders.size() + 1);
    }
    // Repeated from DER::create because a DER can also be filled in directly. The test is on
    // presence, not value, so an explicit 0 is kept.
    if (!der.p_rated) der.p_rated = der.s_kva;
    return ders.emplace_back(std::move(der));
}

const DER& Feeder::der(std::string_view name) const {
    for (const DER& d : ders) {
        if (d.name == name) return d;
    }
    missingKey(name);
}

DER& Feeder::der(std::string_view name) {
    // as_const selects the const overload; without it this function would call itself forever.
    // Casting const away is legal because the feeder is reached here through a non-const object.
    return const_cast<DER&>(std::as_const(*this).der(name));
}

}  // namespace tarvolt::der
