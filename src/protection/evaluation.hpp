#pragma once
// protection/: trip curves, protective devices and their selectivity on a computed short circuit, surge
// arresters. Uses core, network and shortcircuit; third party Eigen.
//
// The protection verdict for one computed short circuit: which devices operate, after how long, which one
// clears the fault first, and whether the others wait at least the selectivity margin behind it.
//
// Every protected switch becomes a Device; each device times the fault by its own function: overcurrent,
// trip unit and fuse on the switch's largest phase current and residual current, distance on the loop
// impedance at its portIn, 87T on the transformer's differential current, 67N/32N on the zero-sequence power
// at its portIn, 87L on the two ends of its line. Voltages at a port are E_s − I_s · port_v[s][port], with
// E_1 the port's potential before the fault (E where no ratio lies in the network) and E_0 = E_2 = 0; the
// zero-sequence voltage is read against that potential's magnitude. Primary values: A, V phase to neutral, s, kW
// and kvar.
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "protection/device.hpp"
#include "shortcircuit/sc_result.hpp"

namespace tarvolt::network {
class Network;
}

namespace tarvolt::protection {

// The quantities of a current transformer model.
struct CtReading {
    double Isec = 0.0;  // A, secondary current seen by the relay
    double alf = 0.0;
};

struct DiffBias {
    double Ibias = 0.0;  // A
    double Ithr = 0.0;   // A, operating threshold at that bias
    bool internal = false;
};

struct ZeroSequenceReading {
    double V0 = 0.0;   // % of E
    double P0 = 0.0;   // kW
    double Q0 = 0.0;   // kvar
    double I0c = 0.0;  // A, three times the switch's zero-sequence current
};

struct DeviceEntry {
    std::string name;
    std::string kind;
    double I = 0.0;   // A, largest phase current through the switch
    double I0 = 0.0;  // A, |Ia + Ib + Ic|
    double t = INF;   // s, breaker included; INF when the device does not operate
    std::string info;
    std::optional<CtReading> ct;
    bool sat = false;             // the current transformer saturates
    std::optional<Complex> Z;     // ohm, measured by a distance relay when finite
    std::optional<Complex> Zsec;  // secondary ohm
    std::optional<double> Idiff;  // A
    std::optional<DiffBias> bias;
    std::optional<ZeroSequenceReading> zeroSequence;
};

struct DeviceCurve {
    std::string name;
    std::vector<CurvePoint> points;
};

struct ProtectionResult {
    std::vector<DeviceEntry> devices;  // in network order
    std::string first;                 // empty when no device operates
    double t_first = INF;
    double margin = 0.3;  // s
    std::vector<std::string> warnings;
    // One characteristic per device name in the order names first came; a later device of one name replaces
    // the earlier curve in place.
    std::vector<DeviceCurve> curves;
};

// Nothing when the network holds no protected switch. Changes nothing; warnings go into the result only.
// Every device's settings are checked before any device is timed (check_device_settings).
[[nodiscard]] std::optional<ProtectionResult> evaluate(const network::Network& net, const shortcircuit::ScResult& sc,
                                                       const shortcircuit::ElementRecords& per_dipole,
                                                       double margin = 0.3);

}  // namespace tarvolt::protection
