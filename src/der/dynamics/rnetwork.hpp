#pragma once
// The positive-sequence phasor network of an RMS run, in per unit on s_base_mva: buses 0 … n−1, π-model lines
// with an off-nominal complex ratio t at their end i, constant-power loads (the demand of the initial load flow)
// and shunt admittances.
//
// Line stamp, with y = 1/(r + jx) and the charging b split half at each end:
//   Y[i,i] += y/|t|² + j·b/2      Y[i,j] −= y/conj(t)
//   Y[j,j] += y + j·b/2           Y[j,i] −= y/t
// The charging half at end i is not scaled by 1/|t|²: the ratio stands between the series branch and bus i only.
// A complex t (phase shifter) makes the matrix unsymmetric.

#include <complex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <Eigen/SparseCore>

namespace tarvolt::der::dynamics {

struct RLine {
    int i = 0;  // bus at the ratio end
    int j = 0;
    double r = 0.0;  // pu
    double x = 0.0;  // pu
    double b = 0.0;  // pu, total charging
    bool in_service = true;
    std::string name;
    std::complex<double> tap = 1.0;  // off-nominal ratio at end i
};

// Bus-keyed values in the order their buses were first given: the load flow and the admittance assembly walk
// them in that order, so sums come out the same on every run.
using BusValues = std::vector<std::pair<int, std::complex<double>>>;

// Largest network accepted: the simulation keeps several vectors and a sparse factorisation per bus.
inline constexpr int MAX_BUSES = 1'000'000;

class RNetwork {
public:
    // Refuses a negative bus count and a base power or frequency that is not finite and positive.
    explicit RNetwork(int n, double s_base_mva = 1.0, double f = 50.0);

    [[nodiscard]] int n() const { return n_; }
    [[nodiscard]] double s_base_mva() const { return s_base_mva_; }  // MVA
    [[nodiscard]] double f() const { return f_; }  // Hz

    // Appends an in-service line and returns its index; an empty name becomes "i-j". Buses out of range are
    // refused here, and a zero impedance or ratio when the matrix is built (a tap controller can reach one).
    int add_line(int i, int j, double r, double x, double b = 0.0, std::string_view name = {},
                 std::complex<double> tap = 1.0);
    // Adds p + jq (pu, consumption positive) to the bus's load.
    void add_load(int bus, double p, double q = 0.0);
    // Sets (replaces) the shunt admittance of a bus, pu.
    void set_shunt(int bus, std::complex<double> y);

    // Bus admittance matrix of the in-service lines and the shunts, assembled anew on every call.
    [[nodiscard]] Eigen::SparseMatrix<std::complex<double>> ybus() const;
    // The stamp entries of ybus, lines first then shunts, in that order.
    void stamp(std::vector<Eigen::Triplet<std::complex<double>>>& out) const;

    // ValueError naming what when bus lies outside 0 … n−1.
    void check_bus(int bus, std::string_view what) const;
    // ValueError when k is not the index of a line.
    void check_line(int k) const;
    // How a message names bus: the caller's name when it gave one, its number otherwise.
    [[nodiscard]] std::string bus_label(int bus) const;

    std::vector<RLine> lines;
    BusValues loads;
    BusValues shunts;
    std::optional<std::vector<std::string>> names;  // callers' bus names; read by the messages only

private:
    int n_;
    double s_base_mva_;
    double f_;
};

// The value stored for bus in values, or nothing.
[[nodiscard]] std::optional<std::complex<double>> find_bus(const BusValues& values, int bus);

}  // namespace tarvolt::der::dynamics
