#pragma once
// Switched capacitor and reactor banks and their switching loop, the innermost layer of the regulated load
// flow around the STATCOM and SVC loop.
//
// A bank is a PQ bus element with derType "capbank": n equal steps of qstep Mvar at the base voltage
// (positive for a capacitor, negative for a reactor). During the regulated load flow a bank acts only as a
// shunt admittance j·step·qstep/Ubase² S at its bus, so at v pu it exchanges step·qstep·v² Mvar.
#include <cstdint>
#include <string>
#include <vector>

#include "loadflow/load_flow.hpp"
#include "network/port.hpp"
#include "regulation/regulator.hpp"

namespace tarvolt::network {
class Dipole;
class Network;
}  // namespace tarvolt::network

namespace tarvolt::regulation::compensation {

[[nodiscard]] bool is_compensator(const network::Dipole& d);

class Compensator {
public:
    // Reads the settings of element d; core::OverflowError for a step count no integer holds.
    Compensator(const network::Network& net, network::DipoleIndex d);

    network::DipoleIndex d;
    std::int64_t n = 1;  // steps, never negative
    double qstep = 0.0;  // Mvar per step at 1 pu, negative for a reactor bank
    bool reactor = false;
    std::int64_t step = 0;   // steps in service, 0..n
    bool automatic = false;  // the `auto` setting
    double vset = 1.0;       // pu
    double band = 0.02;      // pu, full width
    double v;                // pu, NaN until measured
    double q = 0.0;          // Mvar, positive delivered

    [[nodiscard]] std::string name(const network::Network& net) const;
    [[nodiscard]] double lo() const { return vset - band / 2.0; }
    [[nodiscard]] double hi() const { return vset + band / 2.0; }
    [[nodiscard]] Move move() const;
};

[[nodiscard]] std::vector<Compensator> collect(const network::Network& net);

// Before any calculation: the settings of every bank and STATCOM or SVC are checked (core::ValueError), then
// each bank's load is its initial step, each STATCOM or SVC has no power and its reference voltage.
void normalize(network::Network& net);

// Each bank's present steps as its bus shunt (none at step 0 or without step size).
void apply(network::Network& net, const std::vector<Compensator>& comps);

// The bank layer; returns the number of step operations made. With `carried`, the steps it ends at are
// recorded there, and it starts from them when the caller asks it to resume.
int solve_load_flow(network::Network& net, loadflow::LoadFlowSolver solver, double precision,
                    CarriedPositions* carried = nullptr);

void finish(network::Network& net, std::vector<Compensator>& comps, bool pumping);

}  // namespace tarvolt::regulation::compensation
