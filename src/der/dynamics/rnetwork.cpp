/*
 * Holds a grid's lines, loads and shunts and turns the lines and shunts into a sparse complex
 * admittance matrix. Loads stay out of that matrix and are only accumulated per bus. The adders
 * check bus numbers on entry, yet the lists are public and can be edited directly, so the assembly
 * checks them again. ybus gathers the entries of stamp and lets Eigen sum those that share a cell,
 * which is how parallel lines add up.
 */
#include "der/dynamics/rnetwork.hpp"

#include <cmath>

#include <fmt/format.h>

#include "core/errors.hpp"
#include "core/number_text.hpp"

namespace tarvolt::der::dynamics {

RNetwork::RNetwork(int n, double s_base_mva, double f) : n_(n), s_base_mva_(s_base_mva), f_(f) {
    if (n < 0 || n > MAX_BUSES)
        throw core::ValueError(fmt::format("nombre de noeuds invalide ({}) : de 0 à {}", n, MAX_BUSES));
    // The finite test also stops NaN, for which the comparison with zero is false.
    if (!std::isfinite(s_base_mva) || s_base_mva <= 0.0) {
        throw core::ValueError(fmt::format("puissance de base invalide ({} MVA) : elle doit être finie et positive",
                                           core::numberText(s_base_mva)));
    }
    if (!std::isfinite(f) || f <= 0.0) {
        throw core::ValueError(
            fmt::format("fréquence invalide ({} Hz) : elle doit être finie et positive", core::numberText(f)));
    }
}

void RNetwork::check_bus(int bus, std::string_view what) const {
    if (bus < 0 || bus >= n_) {
        throw core::ValueError(fmt::format("{} : noeud {} hors du réseau (0 à {})", what, bus, n_ - 1));
    }
}

std::string RNetwork::bus_label(int bus) const {
    // The cast turns a negative bus into a huge index, so it falls back to its number, as does a
    // bus beyond the end of a short name list.
    if (names && static_cast<std::size_t>(bus) < names->size()) return (*names)[static_cast<std::size_t>(bus)];
    return fmt::format("{}", bus);
}

void RNetwork::check_line(int k) const {
    if (k < 0 || static_cast<std::size_t>(k) >= lines.size()) {
        throw core::ValueError(fmt::format("ligne {} inexistante ({} lignes)", k, lines.size()));
    }
}

int RNetwork::add_line(int i, int j, double r, double x, double b, std::string_view name, std::complex<double> tap) {
    std::string label = name.empty() ? fmt::format("{}-{}", i, j) : std::string(name);
    // Both ends are checked before the append, so a refused line leaves the list unchanged.
    check_bus(i, fmt::format("ligne {}", label));
    check_bus(j, fmt::format("ligne {}", label));
    lines.push_back(
        RLine{.i = i, .j = j, .r = r, .x = x, .b = b, .in_service = true, .name = std::move(label), .tap = tap});
    return static_cast<int>(lines.size()) - 1;
}

namespace {

// Updates a bus's entry in place or appends a new one, so the bus keeps its first position: two
// loads of 0.5 + 0.1j on bus 3 leave a single entry of 1.0 + 0.2j.
void add_to(BusValues& values, int bus, std::complex<double> v, bool replace) {
    for (auto& [b, value] : values) {
        if (b == bus) {
            value = replace ? v : value + v;
            return;
        }
    }
    values.emplace_back(bus, v);
}

}  // namespace

void RNetwork::add_load(int bus, double p, double q) {
    check_bus(bus, "charge");
    add_to(loads, bus, {p, q}, false);
}

void RNetwork::set_shunt(int bus, std::complex<double> y) {
    check_bus(bus, "shunt");
    add_to(shunts, bus, y, true);
}

std::optional<std::complex<double>> find_bus(const BusValues& values, int bus) {
    for (const auto& [b, value] : values) {
        if (b == bus) return value;
    }
    return std::nullopt;
}

void RNetwork::stamp(std::vector<Eigen::Triplet<std::complex<double>>>& out) const {
    using namespace std::complex_literals;
    out.reserve(out.size() + 4 * lines.size() + shunts.size());
    for (const RLine& line : lines) {
        // Skipped before the checks, so a line out of service may hold a zero impedance or ratio.
        if (!line.in_service) continue;
        check_bus(line.i, fmt::format("ligne {}", line.name));
        check_bus(line.j, fmt::format("ligne {}", line.name));
        const std::complex<double> zs(line.r, line.x);
        if (zs == 0.0) throw core::ValueError(fmt::format("ligne {} : impédance série nulle", line.name));
        if (line.tap == 0.0) throw core::ValueError(fmt::format("ligne {} : rapport de transformation nul", line.name));
        const std::complex<double> y = 1.0 / zs;
        const std::complex<double> t = line.tap;
        const std::complex<double> half = 1i * (line.b / 2.0);
        // std::norm is the squared magnitude. With r = 0, x = 0.1, b = 0 and t = 1.05, y is −10j:
        // this cell gets −10j/1.1025 ≈ −9.07j, and both off-diagonal cells get 10j/1.05 ≈ 9.52j.
        out.emplace_back(line.i, line.i, y / std::norm(t) + half);
        out.emplace_back(line.j, line.j, y + half);
        out.emplace_back(line.i, line.j, -y / std::conj(t));
        out.emplace_back(line.j, line.i, -y / t);
    }
    for (const auto& [bus, y] : shunts) {
        check_bus(bus, "shunt");
        out.emplace_back(bus, bus, y);
    }
}

Eigen::SparseMatrix<std::complex<double>> RNetwork::ybus() const {
    std::vector<Eigen::Triplet<std::complex<double>>> triplets;
    stamp(triplets);
    Eigen::SparseMatrix<std::complex<double>> y(n_, n_);
    y.setFromTriplets(triplets.begin(), triplets.end());
    return y;
}

}  // namespace tarvolt::der::dynamics
