#pragma once
// What one three-phase load flow of a feeder returns. Rows follow the node order of the feeder (the order in
// which its buses were added) or the branch order (all lines, then all transformers); the three columns are
// the phases a, b, c. Powers are complex kVA (real part kW, imaginary part kvar).

#include <array>
#include <complex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <Eigen/Core>

namespace tarvolt::der {

using PhaseArray = Eigen::Matrix<std::complex<double>, Eigen::Dynamic, 3, Eigen::RowMajor>;
using PhaseValues = Eigen::Matrix<double, Eigen::Dynamic, 3, Eigen::RowMajor>;

// A voltage extreme of the table v_pu: its value, its bus and its phase letter ("a", "b" or "c").
struct VoltageExtreme {
    double value = 0.0;
    std::string bus{};
    std::string phase{};
};

struct LoadFlowResult {
    std::vector<std::string> bus_names{};
    PhaseArray V{};          // V phase to neutral; 0 on a phase the bus lacks, except at the source
    PhaseValues v_pu{};      // |V| / v_nom; NaN on a phase the bus lacks
    std::vector<std::string> branch_names{};
    PhaseArray I_branch{};   // A, positive from the upstream bus towards the downstream bus; secondary side
    PhaseArray S_from{};     // kVA entering at the upstream bus, half line shunt included
    Eigen::VectorXcd loss_branch{};  // kVA, series losses summed over the phases
    Eigen::VectorXd loading_pct{};   // 100 x largest phase current / ampacity or i_rated
    std::complex<double> S_source{};  // kVA; behind the source impedance when there is one
    std::complex<double> S_load{};    // kVA at the solved voltages, load scale applied
    // Final set-point P + jQ per DER name in the feeder's DER order; DERs sharing a name add up in one entry.
    std::vector<std::pair<std::string, std::complex<double>>> S_der{};
    std::complex<double> S_shunt{};  // kVA taken by the line shunt admittances
    Eigen::VectorXd vuf_pct;        // 100 |V2| / max(|V1|, 1e-9); NaN for a bus lacking a phase
    int iterations = 0;
    bool converged = false;

    // Sum of loss_branch; 0 without branches.
    [[nodiscard]] std::complex<double> losses() const;
    // Lowest and highest entries of v_pu, NaN skipped, first in row-major order on ties; ValueError when every
    // entry is NaN.
    [[nodiscard]] VoltageExtreme v_min() const;
    [[nodiscard]] VoltageExtreme v_max() const;
    // The row of v_pu of that bus; KeyError with the quoted name when absent.
    [[nodiscard]] std::array<double, 3> bus(std::string_view name) const;
    // The DER power under that name; KeyError with the quoted name when absent.
    [[nodiscard]] std::complex<double> der_power(std::string_view name) const;
    // One French line: source power, losses, voltage extremes and iterations.
    [[nodiscard]] std::string summary() const;
};

// Lowest and highest present phase voltages (pu), NaN skipped; both NaN when no phase is present anywhere.
[[nodiscard]] std::pair<double, double> voltage_range(const LoadFlowResult& r);
// Largest branch loading (%), a non-finite loading counting as 0; ValueError for a feeder without branches.
[[nodiscard]] double max_loading(const LoadFlowResult& r);

}  // namespace tarvolt::der
