#pragma once
// circuits/: the equivalent circuits both sides share (this battery pack, the cage induction machine), so that
// the network side and the DER package never include each other. Uses core only.
//
// First-order Thevenin model of a lithium-iron-phosphate pack behind a DC/AC converter:
//
//   Voc(SOC) ---[ R0 ]---[ R1 || C1 ]--- terminal      Vt = Voc - R0 i - v1,  i > 0 discharging
//
//   dv1/dt = i/C1 - v1/(R1 C1),   dSOC/dt = -i/(3600 Q),   P = Vt i  =>  i = (e - sqrt(e^2 - 4 R0 P))/(2 R0)
//
// with e = Voc - v1. The pack is built from per-cell values, n_series cells in series and q_ah/280 equivalent
// cells in parallel. Powers are positive when discharging: AC powers in kW, the DC power of current_for_power in W.
// The SOC and v1 can live outside the record (an integrator keeping its own states): every operation takes them
// as optional arguments and falls back on the record's own.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace tarvolt::circuits {

// Open-circuit voltage of one LFP cell against its state of charge.
inline constexpr std::array<std::array<double, 2>, 10> LFP_OCV{{{0.0, 2.8},
                                                                {0.05, 3.1},
                                                                {0.1, 3.2},
                                                                {0.2, 3.25},
                                                                {0.4, 3.28},
                                                                {0.6, 3.3},
                                                                {0.8, 3.33},
                                                                {0.9, 3.35},
                                                                {0.95, 3.4},
                                                                {1.0, 3.6}}};

// A cell OCV table: (SOC, cell voltage) pairs, SOC ascending. Pairs are sequences so that a short one given by a
// study can be refused with a clear text; values past the second are ignored.
using OcvTable = std::vector<std::vector<double>>;

[[nodiscard]] OcvTable lfp_ocv_table();

struct BatterySpec {
    double capacity_kwh = 100.0;  // kWh, nominal energy
    double p_max_kw = 50.0;       // kW, converter rating on the AC side, both directions
    double soc = 0.5;             // fraction of the capacity
    double soc_min = 0.1;         // no discharge unless the SOC is strictly above it
    double soc_max = 0.95;        // no charge unless the SOC is strictly below it
    std::int64_t n_series = 0;    // cells in series; <= 0 derives it from v_dc_nom
    double v_dc_nom = 768.0;      // V, used only to derive n_series
    OcvTable ocv = lfp_ocv_table();
    double r0_cell = 0.00025;     // ohm
    double r1_cell = 0.00015;     // ohm
    double c1_cell = 200000.0;    // F
    double i_max_c = 1.0;         // C-rate, per hour; +inf: no current limit
    double v_cell_min = 2.5;      // V
    double v_cell_max = 3.65;     // V; +inf: no top cell voltage
    double eta_conv = 0.97;       // one-way efficiency of the converter
    double v1 = 0.0;              // V across the pack's R1-C1 branch
};

struct PowerLimits {
    double charge_kw = 0.0;     // <= 0, AC power drawn at most
    double discharge_kw = 0.0;  // >= 0, AC power delivered at most
};

struct CurrentForPower {
    double i = 0.0;  // A, > 0 discharging
    double p = 0.0;  // W actually achievable
};

struct BatteryDerivatives {
    double dsoc_dt = 0.0;  // per second
    double dv1_dt = 0.0;   // V per second
    double i = 0.0;        // A
};

struct BatteryProfile {
    std::vector<double> p;    // kW realised on the AC side, per interval
    std::vector<double> soc;  // SOC at the end of each interval
    std::vector<double> v;    // V, DC terminal voltage at the end of each interval
    std::vector<double> i;    // A, current of each interval's last sub-step
    double losses_kwh = 0.0;  // pack and converter losses over the profile
};

class Battery {  // invariant: the breakpoints are those of ocv_; the derived pack values are those of construction
public:
    // Derives n_series, q_ah, r0, r1 and c1 once; later changes of the state do not touch them.
    // Throws core::ValueError for a zero capacity, a non-finite setting (but the limits that may be infinite:
    // p_max_kw, soc_min, soc_max, and i_max_c and v_cell_max at +inf) or an unusable OCV table.
    explicit Battery(BatterySpec spec = {});

    [[nodiscard]] const BatterySpec& spec() const { return spec_; }
    [[nodiscard]] std::int64_t n_series() const { return spec_.n_series; }
    [[nodiscard]] double q_ah() const { return q_ah_; }
    [[nodiscard]] double r0() const { return r0_; }
    [[nodiscard]] double r1() const { return r1_; }
    [[nodiscard]] double c1() const { return c1_; }

    [[nodiscard]] double soc() const { return spec_.soc; }
    [[nodiscard]] double v1() const { return spec_.v1; }
    void set_soc(double soc);
    void set_v1(double v1);
    [[nodiscard]] const OcvTable& ocv() const { return spec_.ocv; }
    // A new table takes effect at the next voc.
    void set_ocv(OcvTable table);

    [[nodiscard]] double voc(std::optional<double> soc = std::nullopt) const;  // V, pack
    [[nodiscard]] double i_max() const;                                          // A
    [[nodiscard]] CurrentForPower current_for_power(double p_dc_w, std::optional<double> soc = std::nullopt,
                                                    std::optional<double> v1 = std::nullopt) const;
    [[nodiscard]] double terminal_voltage(double i, std::optional<double> soc = std::nullopt,
                                          std::optional<double> v1 = std::nullopt) const;
    [[nodiscard]] PowerLimits power_limits_kw(std::optional<double> soc = std::nullopt,
                                              std::optional<double> v1 = std::nullopt) const;
    [[nodiscard]] double ac_to_dc(double p_ac_kw) const;
    [[nodiscard]] BatteryDerivatives derivatives(double p_ac_kw, double soc, double v1) const;

    // Plays one requested AC power (kW) per interval of dt_s seconds within the limits, in sub-steps of at most
    // 10 s, and leaves the record's SOC and v1 at the end state.
    BatteryProfile simulate(std::span<const double> p_ac_kw, double dt_s);

private:
    void rebuild_breakpoints();

    BatterySpec spec_;
    double q_ah_ = 0.0;
    double r0_ = 0.0;
    double r1_ = 0.0;
    double c1_ = 0.0;
    std::vector<double> xs_;  // SOC breakpoints of ocv_
    std::vector<double> ys_;  // cell voltages of ocv_
};

}  // namespace tarvolt::circuits
