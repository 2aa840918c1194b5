#pragma once
// der/: the DER package, which builds on its own: feeder records, three-phase sweep, time series, hosting
// capacity. Uses core, circuits and its own sub-folders, never a network-side folder; third party Eigen, JSON.
//
// The records of a radial three-phase distribution feeder and the phase/sequence vocabulary of the DER side.
//
// Units: voltages given as data (kv_ll, kv1, kv2) in kV between phases; computed voltages (v_nom, load-flow
// results) in V phase to neutral; impedances in ohm, admittances in siemens; powers in kW, kvar, kVA, complex
// powers P + jQ in kVA. A DER's P > 0 is injected and its Q > 0 supplied; a load's power is drawn.
// Every 3 x 3 matrix is indexed by phase, rows and columns in the order a, b, c.
//
// The records are plain values: a Feeder copied is an independent feeder (the time series and the hosting
// capacity search change loads and DER outputs on such a copy).

#include <array>
#include <complex>
#include <cstddef>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <Eigen/Core>

namespace tarvolt::der {

inline constexpr double INF = std::numeric_limits<double>::infinity();
inline constexpr std::string_view PHASES = "abc";
// Phase letter to phase index, and delta pair to its two phase indices ("ca" is (2, 0), not (0, 2)).
inline constexpr std::array<std::pair<std::string_view, int>, 3> PH{{{"a", 0}, {"b", 1}, {"c", 2}}};
inline constexpr std::array<std::pair<std::string_view, std::pair<int, int>>, 3> DELTA{
    {{"ab", {0, 1}}, {"bc", {1, 2}}, {"ca", {2, 0}}}};

// The rotation operator a = e^(j 2 pi / 3).
inline constexpr std::complex<double> A{-0.5, 0.8660254037844386};
// Fortescue matrix: rows [1, 1, 1], [1, a^2, a], [1, a, a^2]; maps (zero, positive, negative) to (a, b, c).
[[nodiscard]] const Eigen::Matrix3cd& FORT();
// Its numerical inverse, (1/3) [[1, 1, 1], [1, a, a^2], [1, a^2, a]] within rounding.
[[nodiscard]] const Eigen::Matrix3cd& FINV();

// Phase letter ("a", "b", "c", lower case only) to index 0, 1, 2; KeyError with the quoted key otherwise.
[[nodiscard]] int phase_index(std::string_view letter);
// Delta pair to its two phase indices: "ab" (0, 1), "bc" (1, 2), "ca" (2, 0); KeyError otherwise.
[[nodiscard]] std::pair<int, int> delta_pair(std::string_view pair);
// Flags a, b, c of the letters present in a phase set, in any order and repetition; KeyError on a letter
// outside a, b, c.
[[nodiscard]] std::array<bool, 3> mask_of(std::string_view phases);
// FORT diag(z0, z1, z2) FINV; z2 defaults to z1 (a transposed line).
[[nodiscard]] Eigen::Matrix3cd seq_to_phase(std::complex<double> z0, std::complex<double> z1,
                                            std::optional<std::complex<double>> z2 = std::nullopt);

struct Bus {
    std::string name{};
    double kv_ll = 0.0;  // kV between phases
    std::string phases = "abc";

    // Nominal phase-to-neutral voltage, V.
    [[nodiscard]] double v_nom() const;
};

// Per-kilometre sequence data of a line, the arguments of Line::from_sequence.
struct SequenceLine {
    std::string frm{};
    std::string to{};
    double length_km = 0.0;
    double r1 = 0.0;  // ohm/km
    double x1 = 0.0;
    std::optional<double> r0{};     // ohm/km; none gives 3 r1
    std::optional<double> x0{};     // none gives 3 x1
    double c1_nf = 0.0;           // nF/km
    std::optional<double> c0_nf{};  // none gives c1_nf
    double f = 50.0;              // Hz
    std::string phases = "abc";
    std::string name{};  // empty gives "frm-to"
    double ampacity = INF;
};

struct Line {
    std::string frm{};
    std::string to{};
    Eigen::Matrix3cd z = Eigen::Matrix3cd::Zero();  // series impedance of the whole line, ohm
    std::optional<Eigen::Matrix3cd> y{};               // total shunt admittance, S; half at each end
    std::string phases = "abc";
    std::string name{};
    double ampacity = INF;  // A per phase; +inf is no limit

    // Rows and columns of phases absent from `phases` are zeroed in z and y; y is always a matrix.
    [[nodiscard]] static Line from_sequence(const SequenceLine& data);
    // Uncoupled three-phase line of r + jx ohm per phase for the whole line, without shunt.
    [[nodiscard]] static Line balanced(std::string frm, std::string to, double r, double x, std::string name = "",
                                       double ampacity = INF);
};

// YNyn two-winding transformer, impedance referred to the secondary, real ratio.
struct Transformer {
    std::string frm{};  // primary bus: the side it is fed from
    std::string to{};   // secondary bus
    double kv1 = 0.0;
    double kv2 = 0.0;
    double s_kva = 0.0;
    double r_pct = 1.0;
    double x_pct = 4.0;
    std::string name{};
    // Current limit of the secondary, A, against which the loading is reckoned; none takes i_rated, +inf is
    // no limit (loading 0). The impedance stays on the s_kva base either way.
    std::optional<double> i_limit{};

    // kv1 / kv2; ValueError when kv2 is zero.
    [[nodiscard]] double ratio() const;
    // Series impedance per phase on the secondary side, ohm; ValueError when s_kva is zero.
    [[nodiscard]] std::complex<double> zt() const;
    // Rated secondary current, A; ValueError when kv2 is zero.
    [[nodiscard]] double i_rated() const;
};

// Complex power per phase key at nominal voltage, kVA, in the order given.
using PhasePowers = std::vector<std::pair<std::string, std::complex<double>>>;

struct Load {
    std::string bus{};
    PhasePowers s{};  // star keys "a", "b", "c"; delta keys "ab", "bc", "ca"
    std::string conn = "Y";  // upper-cased "Y" is star, any other text delta
    std::array<double, 3> zip_{0.0, 0.0, 1.0};  // constant impedance, current, power fractions
    std::string name{};

    // Balanced star load of p_kw + j q_kvar in total, a third on each phase; empty name gives "L" + bus.
    [[nodiscard]] static Load balanced(std::string bus, double p_kw, double q_kvar, std::string name = "",
                                       std::array<double, 3> zip = {0.0, 0.0, 1.0});
};

using Curve = std::vector<std::pair<double, double>>;  // (voltage pu, value pu)

struct InverterControl {
    std::string mode = "pf";  // "pf", "q", "volt_var", "volt_watt", "vv_vw"
    double pf = 1.0;
    bool absorb = true;   // under "pf": true absorbs (Q < 0)
    double q_kvar = 0.0;  // under "q", Q > 0 supplied
    Curve vv_curve{{0.92, 0.44}, {0.98, 0.0}, {1.02, 0.0}, {1.08, -0.44}};  // Q in pu of s_kva
    Curve vw_curve{{1.06, 1.0}, {1.1, 0.2}};                               // P limit in pu of p_rated
    std::string priority = "P";  // "P" active power first, anything else reactive power first
    double p_min_pu = 0.0;       // floor of the volt-watt limit, pu of p_rated
};

struct DER {
    std::string bus{};
    double s_kva = 0.0;  // inverter rating, kVA
    double p_kw = 0.0;   // available active power, kW, > 0 injected
    std::string phases = "abc";
    std::string kind = "pv";
    InverterControl control{};
    std::string name{};
    std::optional<double> p_rated{};  // kW, base of vw_curve

    // The DER as its fields give it, with p_rated = s_kva when none is given (an explicit 0 stays 0).
    [[nodiscard]] static DER create(DER fields);
};

// The buses of a feeder by name, in the order in which names were first inserted. Storing under a name that
// is already present replaces that bus in place, so the numbering of the load flow does not change.
class BusMap {
public:
    // The stored bus is read-only: a renamed bus would no longer match its index entry.
    const Bus& insert(Bus bus);
    // Room for n buses, so that filling a feeder of known size neither moves the buses nor rehashes the index.
    void reserve(std::size_t n);
    [[nodiscard]] const Bus* find(std::string_view name) const;
    [[nodiscard]] bool contains(std::string_view name) const { return find(name) != nullptr; }
    // KeyError with the quoted name when absent.
    [[nodiscard]] const Bus& at(std::string_view name) const;
    // Position of the name in insertion order, or nothing.
    [[nodiscard]] std::optional<std::size_t> position(std::string_view name) const;

    [[nodiscard]] std::size_t size() const { return buses_.size(); }
    [[nodiscard]] bool empty() const { return buses_.empty(); }
    [[nodiscard]] auto begin() const { return buses_.begin(); }
    [[nodiscard]] auto end() const { return buses_.end(); }
    [[nodiscard]] const Bus& operator[](std::size_t i) const { return buses_[i]; }

private:
    struct Hash {
        using is_transparent = void;
        std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
    };
    std::vector<Bus> buses_;
    std::unordered_map<std::string, std::size_t, Hash, std::equal_to<>> index_;  // name -> position in buses_
};

struct Feeder {
    std::string source{};  // name of the source bus
    BusMap buses{};
    std::vector<Line> lines{};
    std::vector<Transformer> transformers{};
    std::vector<Load> loads{};
    std::vector<DER> ders{};
    double v_source_pu = 1.0;       // pu of the source bus's v_nom
    double angle_source_deg = 0.0;  // angle of phase a
    std::optional<Eigen::Matrix3cd> z_source{};  // ohm behind the source bus; none is a stiff source
    double f = 50.0;

    // The references returned stay valid until the next addition of the same kind.
    const Bus& add_bus(std::string name, double kv_ll, std::string phases = "abc");
    Line& add_line(Line line);
    Transformer& add_transformer(Transformer transformer);
    Load& add_load(Load load);
    // An unnamed DER becomes its kind in upper case followed by the count of DERs already present plus one.
    DER& add_der(DER der);
    // The first DER of that name; KeyError with the quoted name when none bears it.
    [[nodiscard]] const DER& der(std::string_view name) const;
    [[nodiscard]] DER& der(std::string_view name);
};

}  // namespace tarvolt::der
