#pragma once
// Neutral-earthing devices: a PQbus whose derType is "earthing" ties the network's neutral point to earth
// solidly, not at all, through a resistor, a reactor or a Petersen coil with its parallel resistor.
//
// Zn is the physical neutral impedance (ohm); the zero-sequence network carries 3·Zn. Formulas are
// evaluated left to right as written, which fixes the last digits of the reported numbers.
#include <complex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "network/port.hpp"
#include "shortcircuit/sc_result.hpp"

namespace tarvolt::network {
class Dipole;
class Network;
}  // namespace tarvolt::network

namespace tarvolt::shortcircuit {

[[nodiscard]] bool is_earthing(const network::Dipole& d);

// A device's numeric setting: absent, none or the empty text give `fallback`; a number (booleans count) its
// value; a text that reads as a number that number; anything else `fallback` (the road's settings check has
// refused a word or a list first).
[[nodiscard]] double earth_setting(const network::Dipole& d, std::string_view key, double fallback);
// The earthing mode, lower case: "solid" when absent; any word but isolated, resistance, reactance and
// petersen acts as solid.
[[nodiscard]] std::string earth_mode(const network::Dipole& d);

// A capacitor with exactly one port on node 0 (the capacitance of a line or cable to earth): its other port and
// its zero-sequence capacitance (F), C0 where given, else C.
struct CapacitanceToEarth {
    network::PortIndex bus;
    double C0 = 0.0;
};
// Every one of the network's, in element order (a C0 that reads as no number adds none).
[[nodiscard]] std::vector<CapacitanceToEarth> capacitances_to_earth(const network::Network& net);
// Total zero-sequence capacitance to earth (F): their sum, in element order.
[[nodiscard]] double total_c0(const network::Network& net);
// The port at which a device measures: portIn when it lies on a node other than 0, else portOut.
[[nodiscard]] network::PortIndex measuring_port(const network::Dipole& d);

struct EarthInfo {
    std::string mode;              // lower case
    double c0 = 0.0;               // F
    double ic = 0.0;               // capacitive earth-fault current, A
    std::optional<double> L;       // coil inductance, H (Petersen)
    std::optional<double> IL;      // coil current at phase voltage, A
    std::optional<double> detune;  // fraction, NaN without capacitance
    std::optional<double> Rp;      // parallel resistor, ohm
    std::optional<std::string> error;
};

struct NeutralImpedance {
    std::optional<std::complex<double>> Zn;  // none: the neutral is not earthed
    EarthInfo info;
};

// The device's neutral impedance from its settings, the network's Ubase (kV), c0 (F: the capacitance of the device's
// zero-sequence zone, or of the whole network) and f (Hz).
[[nodiscard]] NeutralImpedance neutral_impedance(const network::Dipole& d, const network::Network& net, double c0,
                                                 double f);

struct EarthDeviceRecord {
    EarthInfo info;
    std::string name;
    double v0 = 0.0;  // |zero-sequence voltage| at the measuring port, V
    double In = 0.0;  // |neutral current|, A
    std::optional<std::complex<double>> zn;
};

struct EarthingResult {
    std::vector<EarthDeviceRecord> devices;
};

// Reports every device after a fault and writes its earth-* result tags; none when the network has none. Each
// device takes the zero-sequence capacitance of its own zone from `sc` (earth_c0), the network's total where
// that has none for it.
[[nodiscard]] std::optional<EarthingResult> evaluate(network::Network& net, const ScResult& sc,
                                                     const ElementRecords& per_dipole, double f);

}  // namespace tarvolt::shortcircuit
