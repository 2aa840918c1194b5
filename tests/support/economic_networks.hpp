#pragma once
// A two-bus server network for the economic studies, with generator, EV and bank elements added by the tests.
// Header-only, like the other fixtures.
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/value.hpp"
#include "network/element_classes.hpp"
#include "network/network.hpp"
#include "support/networks.hpp"

namespace tarvolt::testing {

// 10 kV; the tests hang their PV-bus and PQ-bus elements on B:
//
//   A ──[line 0.3 + j0.6 Ω]── B ── generators, EV fleets, banks
//   │                         │
//  [slack S]                 [load L: P + jQ]
//   │                         │
//   N ────────────────────────┘
class EconomicNetwork {
public:
    using Settings = std::vector<std::pair<std::string, Value>>;

    explicit EconomicNetwork(double pLoadMw = 1.5, double qLoadMvar = 0.9, double kv = 10.0)
        : net_(std::make_unique<Network>()), wiring_(*net_) {
        net_->setUbase(kv);
        slack = wiring_.place(network::addSlackBus(*net_, Value(kv), Value(0.0), {}, {}, {}, Value("S")), "A", "N");
        line = wiring_.place(network::addImpedance(*net_, Value(Value::List{Value(0.3), Value(0.6)}), {}, Value("Z")),
                             "A", "B");
        load = wiring_.place(network::addPQbus(*net_, Value(pLoadMw), Value(qLoadMvar), {}, Value("L")), "B", "N");
        wiring_.neutralAt("N");
    }

    // A generator element of Pgen MW on B, its request tags in `extra`; an empty name leaves it unnamed.
    DipoleIndex generator(const std::string& name, double pgenMw, const Settings& extra, std::int64_t id = 0) {
        const Value n = name.empty() ? Value() : Value(name);
        const DipoleIndex d = wiring_.place(
            network::addPVbus(*net_, Value(pgenMw), Value(0.0), Value(10.0), Value(0.0), {}, {}, {}, n), "B", "N");
        for (const auto& [key, value] : extra) net_->dipole(d).extra().set(key, value);
        if (id != 0) net_->dipole(d).setId(Value(id));
        return d;
    }

    // A PQ bus element on B with its request tags (an EV fleet, a capacitor bank).
    DipoleIndex pq(const std::string& name, double pMw, const Settings& extra) {
        const DipoleIndex d =
            wiring_.place(network::addPQbus(*net_, Value(pMw), Value(0.0), {}, Value(name)), "B", "N");
        for (const auto& [key, value] : extra) net_->dipole(d).extra().set(key, value);
        return d;
    }

    [[nodiscard]] Network& net() { return *net_; }
    [[nodiscard]] network::Dipole& at(DipoleIndex d) { return net_->dipole(d); }

    DipoleIndex slack{}, line{}, load{};

private:
    std::unique_ptr<Network> net_;
    Wiring wiring_;
};

inline Value reals(std::initializer_list<double> xs) {
    Value::List out;
    for (const double x : xs) out.emplace_back(x);
    return Value(std::move(out));
}

}  // namespace tarvolt::testing
