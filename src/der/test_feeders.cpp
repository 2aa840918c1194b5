/*
 * Assembles two fixed feeders by adding buses, then branches, then loads and, in the second,
 * generating units. Elements refer to one another by bus name only, so the names generated in the
 * loops must match exactly. The first feeder is driven by a data table, the second by literal
 * values.
 */
#include "der/test_feeders.hpp"

#include <string>

#include <fmt/format.h>

namespace tarvolt::der {

Feeder ieee33(double kv) {
    Feeder fd{.source = "1"};
    for (int i = 1; i <= 33; ++i) fd.add_bus(std::to_string(i), kv);
    // The "to" buses are all different and cover 2 to 33, so each row adds one branch and one
    // load, the network is a tree, and source bus 1 carries no load. The loads total 3715 kW and
    // 2300 kvar.
    for (const Ieee33Row& row : IEEE33) {
        fd.add_line(Line::balanced(std::to_string(row.frm), std::to_string(row.to), row.r, row.x));
        fd.add_load(Load::balanced(std::to_string(row.to), row.p, row.q));
    }
    return fd;
}

Feeder lv_feeder_unbalanced() {
    Feeder fd{.source = "MV"};
    fd.add_bus("MV", 20.0);
    fd.add_bus("LV0", 0.4);
    for (int i = 1; i <= 5; ++i) fd.add_bus(fmt::format("N{}", i), 0.4);
    fd.add_transformer(Transformer{.frm = "MV", .to = "LV0", .kv1 = 20.0, .kv2 = 0.4, .s_kva = 250.0,
                                   .r_pct = 1.3, .x_pct = 3.8, .name = "TR1"});
    for (int i = 1; i <= 5; ++i) {
        // The sections form a chain: C1 runs from LV0 to N1, C3 from N2 to N3, and N5 ends 5·0.08
        // = 0.4 km from the transformer.
        fd.add_line(Line::from_sequence({.frm = i == 1 ? "LV0" : fmt::format("N{}", i - 1),
                                         .to = fmt::format("N{}", i),
                                         .length_km = 0.08,
                                         .r1 = 0.32,
                                         .x1 = 0.08,
                                         .r0 = 1.28,
                                         .x0 = 0.32,
                                         .c1_nf = 300.0,
                                         .name = fmt::format("C{}", i),
                                         .ampacity = 210.0}));
    }
    // One row per load, one column per phase a, b, c. The factors sum to 15 overall but to 5.5,
    // 4.4 and 5.1 by phase, so with the base below the feeder draws 120 kW, split 44, 35.2 and
    // 40.8.
    constexpr std::array<std::array<double, 3>, 5> unbalance{{
        {1.4, 0.8, 0.8}, {0.6, 1.5, 0.9}, {1.2, 0.7, 1.1}, {0.8, 0.8, 1.6}, {1.5, 0.6, 0.7}}};
    const std::complex<double> base(8.0, 3.0);
    for (int i = 1; i <= 5; ++i) {
        const auto& k = unbalance[static_cast<std::size_t>(i - 1)];
        // For Ch1, phase a gets (8 + 3j)·1.4 = 11.2 + 4.2j and the other two phases 6.4 + 2.4j
        // each.
        fd.add_load(Load{.bus = fmt::format("N{}", i),
                         .s = {{"a", base * k[0]}, {"b", base * k[1]}, {"c", base * k[2]}},
                         .zip_ = {0.3, 0.2, 0.5},
                         .name = fmt::format("Ch{}", i)});
    }
    // Both small units feed phase a alone, which adds to the unbalance. PV5 below has 33 kVA for
    // 30 kW, leaving sqrt(33² − 30²) = 13.7 kvar of room at full power.
    fd.add_der(DER::create({.bus = "N3", .s_kva = 6.0, .p_kw = 5.0, .phases = "a", .name = "PV3a"}));
    fd.add_der(DER::create({.bus = "N4", .s_kva = 6.0, .p_kw = 5.0, .phases = "a", .name = "PV4a"}));
    fd.add_der(DER::create({.bus = "N5", .s_kva = 33.0, .p_kw = 30.0, .control = {.mode = "volt_var"},
                            .name = "PV5"}));
    return fd;
}

}  // namespace tarvolt::der
