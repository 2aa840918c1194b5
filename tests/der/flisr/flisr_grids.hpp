#pragma once
// Small switching graphs shared by the FLISR tests.

#include <complex>
#include <string>
#include <vector>

#include "der/flisr/switching_graph.hpp"

namespace tarvolt::der::flisr::testing {

inline GEdge section(std::string a, std::string b, std::string name = "", double rate = 0.0,
                     std::complex<double> z = {0.2, 0.3}, double ampacity = INF) {
    return GEdge{.a = std::move(a), .b = std::move(b), .z = z, .ampacity = ampacity, .switch_ = std::nullopt,
                 .name = std::move(name), .rate = rate};
}

inline GEdge device(std::string a, std::string b, Switch sw, double ampacity = INF) {
    std::string name = sw.name;
    return GEdge{.a = std::move(a), .b = std::move(b), .z = {0.0, 0.0}, .ampacity = ampacity,
                 .switch_ = std::move(sw), .name = std::move(name), .rate = 0.0};
}

inline Switch remote_fpi(std::string name, std::string kind = "switch", bool closed = true) {
    return Switch{.name = std::move(name), .kind = std::move(kind), .closed = closed, .remote = true, .fpi = true};
}

// Two arms behind their own breakers, joined at their ends by a normally open remote tie T, at 20 kV:
//
//   SRC =breaker= P =BA= A0 -LA1- A1 =SA1= A2 -LA2- A3
//                 P =BB= B0 -LB1- B1 =SB1= B2 -LB2- B3
//                                               A3 =T (open)= B3
//
// Zones: 0 {SRC}, 1 {P}, 2 {A0, A1}, 3 {A2, A3}, 4 {B0, B1}, 5 {B2, B3}. Loads of 100 kW + j30 and 10
// customers at A1, A3, B1 and B3; every section 0.2 + j0.3 ohm with a rate of 0.1 per year.
inline DistGrid two_arms() {
    std::vector<GEdge> edges{
        device("P", "A0", remote_fpi("BA", "breaker")), section("A0", "A1", "LA1", 0.1),
        device("A1", "A2", remote_fpi("SA1")),           section("A2", "A3", "LA2", 0.1),
        device("P", "B0", remote_fpi("BB", "breaker")), section("B0", "B1", "LB1", 0.1),
        device("B1", "B2", remote_fpi("SB1")),           section("B2", "B3", "LB2", 0.1),
        device("A3", "B3", remote_fpi("T", "switch", false)),
    };
    std::vector<GLoad> loads;
    for (const char* n : {"A1", "A3", "B1", "B3"})
        loads.push_back({.node = n, .p_kw = 100.0, .q_kvar = 30.0, .customers = 10.0, .name = std::string("L") + n});
    return DistGrid("P", 20.0, {"P", "A0", "A1", "A2", "A3", "B0", "B1", "B2", "B3"}, std::move(edges),
                    std::move(loads));
}

}  // namespace tarvolt::der::flisr::testing
