#include "bridge/dynamics/rms_model.hpp"

#include <gtest/gtest.h>

#include <complex>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/errors.hpp"
#include "der/dynamics/grid.hpp"
#include "der/dynamics/grid_following.hpp"
#include "der/dynamics/grid_forming.hpp"
#include "der/dynamics/static_var_comp.hpp"
#include "der/dynamics/sync_gen.hpp"
#include "network/dipole.hpp"
#include "network/element_classes.hpp"
#include "network/network.hpp"
#include "support/der_networks.hpp"
#include "support/expect_error.hpp"
#include "support/rms_networks.hpp"

namespace tarvolt::bridge {
namespace {

using core::Value;
using testing::expectError;

using testing::oneElementAtB;
using testing::rmsTwoBus;

TEST(BuildRms, TwoBusPerUnitModelAndInitialFlow) {
    testing::TwoBusFeeder c = rmsTwoBus();
    const core::XmlTree root = testing::settingsTree({{"dyn-sbase", "100"}});
    const RmsModel m = build_rms(*c.net, root);
    EXPECT_EQ(m.sb, 100.0);
    ASSERT_EQ(m.rn().n(), 2);
    ASSERT_EQ(m.rn().lines.size(), 1u);
    EXPECT_NEAR(m.rn().lines[0].r, 0.2, 1e-15);
    EXPECT_NEAR(m.rn().lines[0].x, 0.5, 1e-15);
    EXPECT_EQ(m.line_of, std::vector<int>{0});
    ASSERT_EQ(m.rn().loads.size(), 1u);
    EXPECT_NEAR(std::abs(m.rn().loads[0].second - std::complex<double>(0.03, 0.01)), 0.0, 1e-15);

    ASSERT_EQ(m.sim->devices().size(), 1u);
    const auto* grid = dynamic_cast<const der::dynamics::Grid*>(&m.sim->device(0));
    ASSERT_NE(grid, nullptr);
    EXPECT_EQ(grid->s_mva(), 100.0);   // a slack at rest is rated 0.1·sb, then raised to sb
    EXPECT_EQ(m.device_of(c.slack), std::optional<std::size_t>(0));
    EXPECT_EQ(m.device_of(c.load), std::nullopt);

    const der::dynamics::PowerFlowResult pf = m.sim->power_flow();
    const int load_bus = m.rn().loads[0].first;
    const double v2 = std::abs(pf.V(load_bus));
    EXPECT_NEAR(v2, 0.98878885, 1e-8);   // load-flow tolerance of the simulator's initial solve
    const std::complex<double> s_slack = pf.S_dev[0] * m.sb;
    EXPECT_NEAR(s_slack.real(), 3.0204561, 1e-6);
    EXPECT_NEAR(s_slack.imag(), 1.0511403, 1e-6);
    // Conservation: the slack supplies the load plus the line loss R·|I|² (the slack bus sits at zth's
    // far end, so its own reactance adds X·|I|² only to what the source behind it gives).
    const std::complex<double> i = std::conj(std::complex<double>(0.03, 0.01) / pf.V(load_bus));
    EXPECT_NEAR(s_slack.real(), 3.0 + 0.2 * std::norm(i) * 100.0, 1e-6);
}

std::string kind_of(const der::dynamics::Device& d) {
    if (dynamic_cast<const der::dynamics::Grid*>(&d)) return "grid";
    if (dynamic_cast<const der::dynamics::SyncGen*>(&d)) return "sync_gen";
    if (dynamic_cast<const der::dynamics::GridForming*>(&d)) return "grid_forming";
    if (dynamic_cast<const der::dynamics::GridFollowing*>(&d)) return "grid_following";
    if (dynamic_cast<const der::dynamics::StaticVarComp*>(&d)) return "svc";
    return "other";
}

TEST(BuildRms, DeviceByTypeAndModel) {
    struct Case { std::string type; std::string derType; std::string dynModel; std::string kind; double sn; };
    const Case cases[] = {
        // A PVbus at 5 MVA is rated 25 % above its output; the default model follows derType as written.
        {"PVbus", "pv", "", "grid_following", 6.25}, {"PVbus", "PV", "", "sync_gen", 6.25},
        {"PVbus", "bess", "", "grid_forming", 6.25}, {"PVbus", "", "", "sync_gen", 6.25},
        {"PVbus", "dfig", "", "grid_following", 6.25}, {"PVbus", "wind", "grid", "grid", 100.0},
        {"PQbus", "pv", "", "none", 0.0},            {"PQbus", "StatCom", "", "svc", 1.0},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.type + " " + k.derType + " " + k.dynModel);
        std::vector<std::pair<std::string, Value>> settings;
        if (!k.derType.empty()) settings.emplace_back("derType", Value(k.derType));
        if (!k.dynModel.empty()) settings.emplace_back("dynModel", Value(k.dynModel));
        network::DipoleIndex g{};
        auto net = oneElementAtB(k.type, settings, g);
        const RmsModel m = build_rms(*net, testing::settingsTree({{"dyn-sbase", "100"}}));
        const auto at = m.device_of(g);
        if (k.kind == "none") {
            EXPECT_FALSE(at.has_value());
            EXPECT_EQ(m.rn().loads.size(), 1u);   // its load stays
            continue;
        }
        ASSERT_TRUE(at.has_value());
        EXPECT_EQ(kind_of(m.sim->device(*at)), k.kind);
        EXPECT_DOUBLE_EQ(m.sim->device(*at).s_mva(), k.sn);
    }
}

TEST(BuildRms, MachineSettingsAndRatings) {
    network::DipoleIndex g{};
    auto net = oneElementAtB("PVbus", {{"Xd", Value(0.5)}, {"Sn", Value(10.0)}, {"Pmax", Value(12.0)}}, g);
    const RmsModel m = build_rms(*net, testing::settingsTree({{"dyn-sbase", "100"}}));
    const auto& sg = dynamic_cast<const der::dynamics::SyncGen&>(m.sim->device(*m.device_of(g)));
    EXPECT_DOUBLE_EQ(sg.s_mva(), 10.0);
    EXPECT_EQ(sg.name(), "Gen");

    // An inverter with a battery: 2 MWh at 1 MVA is 2000 kWh and 1000 kW.
    auto bess = oneElementAtB("PVbus", {{"derType", Value("bess")}, {"Sn", Value(1.0)}, {"Emax", Value(2.0)}}, g);
    const RmsModel mb = build_rms(*bess, testing::settingsTree({{"dyn-sbase", "100"}}));
    EXPECT_EQ(kind_of(mb.sim->device(*mb.device_of(g))), "grid_forming");

    // A text where a number belongs is a value error, not a refusal of the study.
    auto bad = oneElementAtB("PVbus", {{"H", Value("lourd")}}, g);
    EXPECT_THROW((void)build_rms(*bad, testing::settingsTree({{"dyn-sbase", "100"}})), core::ValueError);
}

// The mechanical limit in device pu is Pmax / Sn; a Pmax of 0 or less, −inf as any other, is "not given" and
// leaves the machine's own 1 pu; +inf is no limit.
TEST(BuildRms, MechanicalLimitOfASynchronousMachine) {
    constexpr double inf = std::numeric_limits<double>::infinity();
    struct Case {
        std::optional<double> pmax_mw;
        double pmax_pu;
    };
    const Case cases[] = {{12.0, 1.2}, {std::nullopt, 1.0}, {0.0, 1.0}, {-5.0, 1.0}, {-inf, 1.0}, {inf, inf}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.pmax_mw ? std::to_string(*k.pmax_mw) : "none");
        std::vector<std::pair<std::string, Value>> settings{{"Sn", Value(10.0)}};
        if (k.pmax_mw) settings.emplace_back("Pmax", Value(*k.pmax_mw));
        network::DipoleIndex g{};
        auto net = oneElementAtB("PVbus", settings, g);
        const RmsModel m = build_rms(*net, testing::settingsTree({{"dyn-sbase", "100"}}));
        const auto& sg = dynamic_cast<const der::dynamics::SyncGen&>(m.sim->device(*m.device_of(g)));
        EXPECT_EQ(sg.pmax, k.pmax_pu);  // 12 / 10 is 1.2 to the last bit
    }
}

TEST(BuildRms, Refusals) {
    struct Case { std::string key; std::string value; std::string base; std::string message; };
    const Case cases[] = {
        {"dynModel", "grid_following", "100", "S : un onduleur suiveur ne peut pas être la référence (SlackBus)"},
        {"dynModel", "gfm", "100", "S : modèle dynamique \"gfm\" inconnu"},
        {"derType", "svc", "100", "aucune référence de tension pour la simulation"},
        {"Xd", "0.4", "0", "<dyn-sbase> : valeur 0.0 refusée : elle doit être strictement positive"},
        {"Xd", "0.4", "-5", "<dyn-sbase> : valeur -5.0 refusée : elle doit être strictement positive"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.message);
        testing::TwoBusFeeder c = rmsTwoBus();
        c.net->dipole(c.slack).extra().set(k.key, Value(k.value));
        const core::XmlTree root = testing::settingsTree({{"dyn-sbase", k.base}});
        expectError<core::BridgeError>([&] { (void)build_rms(*c.net, root); }, k.message);
    }
}

}  // namespace
}  // namespace tarvolt::bridge
