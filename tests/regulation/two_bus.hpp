#pragma once
// The two-bus network of the regulation tests, on a 10 kV, 100 MVA base (Zbase = 1 Ω, so ohms are pu):
//
//   A ──[line: j·x Ω, portIn at A]── B ──┬──[load P + jQ]── N
//   │                                    └──(elements a test adds at B)
//  [slack 10 kV]
//   │
//   N
// The load at B sees V_B from V_B⁴ + (2·Q·x − 1)·V_B² + x²·(P² + Q²) = 0 (pu), the larger root.
#include <cmath>
#include <memory>
#include <string_view>

#include "support/networks.hpp"

#include "network/element_classes.hpp"
#include "network/network.hpp"

namespace tarvolt::testing {

struct TwoBus {
    std::unique_ptr<Network> net;
    Wiring wiring;
    DipoleIndex slack, line, load;
};

inline TwoBus twoBus(double xOhm, double pMw, double qMvar) {
    auto net = std::make_unique<Network>();
    net->setProblemType("loadFlow");
    Wiring w(*net);
    const DipoleIndex slack =
        w.place(network::addSlackBus(*net, Value(10.0), Value(0.0), {}, {}, {}, Value("S")), "A", "N");
    const DipoleIndex line =
        w.place(network::addImpedance(*net, Value(Value::List{Value(0.0), Value(xOhm)}), {}, Value("L")), "A", "B");
    const DipoleIndex load = w.place(network::addPQbus(*net, Value(pMw), Value(qMvar), {}, Value("LD")), "B", "N");
    w.neutralAt("N");
    return TwoBus{.net = std::move(net), .wiring = w, .slack = slack, .line = line, .load = load};
}

// The load-bus voltage of the two-bus network in pu, from the biquadratic above, with a source of e pu
// behind the reactance (a ratio t at A's side gives e = 1/t).
inline double twoBusVoltage(double xPu, double pPu, double qPu, double e = 1.0) {
    const double b = 2.0 * qPu * xPu - e * e;
    const double c = xPu * xPu * (pPu * pPu + qPu * qPu);
    return std::sqrt((-b + std::sqrt(b * b - 4.0 * c)) / 2.0);
}

// A result tag of the element, NaN when it has none of that key.
inline double tagOf(const network::Dipole& d, std::string_view key) {
    const auto& tags = d.out_tags();
    if (!tags || tags->find(key) == nullptr) return std::nan("");
    return tags->find(key)->asReal();
}

}  // namespace tarvolt::testing
