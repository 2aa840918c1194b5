/*
 * Exercises the linear model of the optimal power flow in the order it is put together:
 * branch_data turns a Feeder into an oriented branch table, capability adds the inverter polygon,
 * and prepare_opf feeds build_opf_model, opf_model_size and solve_once. Problems are stated in kW,
 * kVA and kWh while the model works in MW, Mvar, MWh and kV², so expected values carry factors of
 * 1000. Flows and squared voltages lie in flat arrays indexed by element × T + step. busyProblem
 * supplies the shared case with renewables, a genset and a battery.
 */
#include "der/economics/opf_model.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <string>
#include <vector>

#include "core/errors.hpp"
#include "der/test_feeders.hpp"
#include "support/expect_error.hpp"
#include "support/opf_cases.hpp"

namespace tarvolt::der::economics {
namespace {

using tarvolt::testing::expectError;

// CBC's primal feasibility tolerance is about 1e-7 in the model's units (MW, Mvar, MWh, kV²).
constexpr double SOLVER_TOL = 1e-6;

Line coupled(std::string frm, std::string to, std::complex<double> self, std::complex<double> mutual,
             std::string name = "") {
    Line line{.frm = std::move(frm), .to = std::move(to), .name = std::move(name)};
    // Constant writes the mutual term into all nine entries, so the diagonal has to be set
    // afterwards; the other order would wipe out the self impedance.
    line.z = Eigen::Matrix3cd::Constant(mutual);
    line.z.diagonal().setConstant(self);
    return line;
}

//   S ── L1 ── A ── (declared B→A) ── B ── C
TEST(BranchData, EntriesFollowTheFeedFromTheSourceWithMeanSelfImpedances) {
    Feeder fd;
    fd.source = "S";
    for (const char* bus : {"S", "A", "B", "C"}) fd.add_bus(bus, 10.0);
    // Lines are added out of feed order, and the last one is declared towards the source, so
    // insertion order cannot produce the expected table.
    fd.add_line(coupled("B", "C", {0.2, 0.1}, 0.0));
    // The mutual term tells a mean of the diagonal from a positive-sequence value: r must stay
    // 0.3, not 0.3 − 0.1 = 0.2.
    fd.add_line(coupled("S", "A", {0.3, 0.6}, {0.1, 0.2}, "L1"));
    Line resistive = coupled("B", "A", 0.0, 0.0);
    // Unequal phases average to (0.3 + 0.6 + 0.9) / 3 = 0.6 Ω.
    resistive.z.diagonal() << 0.3, 0.6, 0.9;
    fd.add_line(resistive);

    const BranchData data = branch_data(fd);
    ASSERT_EQ(data.br.size(), 3U);
    const auto bus = [&](const char* name) { return data.topo.idx(name); };
    struct Case { int i; int j; double r; double x; std::string name; };
    // An unnamed line is called after its ends as declared, so B-A keeps that name although its
    // entry runs from A to B.
    const std::vector<Case> expected{{bus("S"), bus("A"), 0.3, 0.6, "L1"},
                                     {bus("A"), bus("B"), 0.6, 0.0, "B-A"},
                                     {bus("B"), bus("C"), 0.2, 0.1, "B-C"}};
    for (std::size_t k = 0; k < expected.size(); ++k) {
        SCOPED_TRACE(expected[k].name);
        EXPECT_EQ(data.br[k].i, expected[k].i);
        EXPECT_EQ(data.br[k].j, expected[k].j);
        EXPECT_NEAR(data.br[k].r, expected[k].r, 1e-15);  // a mean of three equal or exact terms
        EXPECT_NEAR(data.br[k].x, expected[k].x, 1e-15);
        EXPECT_EQ(data.br[k].name, expected[k].name);
    }
}

TEST(BranchData, ASourceAloneHasNoBranch) {
    Feeder fd;
    fd.source = "S";
    fd.add_bus("S", 10.0);
    EXPECT_TRUE(branch_data(fd).br.empty());
}

TEST(BranchData, TransformersAreRefusedAfterTheTopologyChecks) {
    Feeder fd = testing::twoBusFeeder(0.3, 0.6, 100, 0);
    fd.add_bus("LV", 0.4);
    // Line and transformer make two branches for three nodes, a valid tree, so the refusal met
    // here is the one about transformers.
    fd.add_transformer(Transformer{.frm = "B", .to = "LV", .kv1 = 10.0, .kv2 = 0.4, .s_kva = 250.0});
    expectError<core::ValueError>([&] { (void)branch_data(fd); },
                                  "OPF : réseau sans transformateur (ramener les impédances à une seule tension)");
    // This line closes a loop while the transformer is still there; the radial error now comes
    // first, which fixes the order of the two checks.
    fd.add_line(Line::balanced("S", "LV", 0.1, 0.1));
    expectError<core::LoadFlowError>(
        [&] { (void)branch_data(fd); },
        "réseau non radial : 3 branches pour 3 noeuds (il en faut n - 1 ; ouvrir les boucles)");
}

// A point (p, q) held by its bounds is feasible inside the polygon of radius s, and CBC says so.
bool inside(double p, double q, double s) {
    Model m("polygone");
    const Block bp = m.var("p", 1, {.lb = p, .ub = p});
    const Block bq = m.var("q", 1, {.lb = q, .ub = q});
    capability(m, bp, bq, s);
    try {
        (void)m.solve();
        return true;
    } catch (const core::InfeasibleError&) {
        // Just infeasibility counts as "outside"; another solver error escapes and fails the test
        // instead of passing for a geometric answer.
        return false;
    }
}

TEST(Capability, PolygonHasItsVerticesOnTheCircleAndItsSidesInside) {
    struct Case { double p; double q; bool feasible; };
    // The twelve vertices sit at multiples of 30°, so 45° is the middle of a side, where the
    // polygon reaches cos 15° ≈ 0.966 of the radius: 0.96 fits, while a point on the circle itself
    // does not.
    const double c45 = std::cos(std::numbers::pi / 4);
    for (const Case& c : {Case{1, 0, true}, Case{0, 1, true}, Case{-1, 0, true}, Case{0, -1, true},
                          Case{std::cos(std::numbers::pi / 6), 0.5, true}, Case{0.70711, 0.70711, false},
                          Case{-0.70711, -0.70711, false}, Case{1.001, 0, false}, Case{0.96 * c45, 0.96 * c45, true}}) {
        SCOPED_TRACE(::testing::Message() << c.p << ", " << c.q);
        EXPECT_EQ(inside(c.p, c.q, 1.0), c.feasible);
    }
}

TEST(Capability, FurthestReachAlongASideNormalIsTheApothem) {
    // max p + q over the polygon: the 45° side, at √2 · s · cos 15°.
    Model m("polygone");
    const Block p = m.var("p", 3, {.lb = -INF, .cost = -1.0});
    const Block q = m.var("q", 3, {.lb = -INF, .cost = -1.0});
    capability(m, p, q, 2.0);
    // Three entries with twelve sides each.
    EXPECT_EQ(m.nrows(), 36);
    const Solution sol = m.solve();
    // The model minimises, so costs of −1 maximise p + q and the sign is turned back here. Each
    // entry reaches √2 · 2 · 0.9659 ≈ 2.732, and the three together 8.196.
    EXPECT_NEAR(-sol.objective, 3 * std::numbers::sqrt2 * 2.0 * std::cos(std::numbers::pi / 12), SOLVER_TOL);

    Model zero("polygone");
    // A radius of zero must shrink the polygon to the origin: the costs pull p up and q down, and
    // the capability rows are what stops them.
    const Block p0 = zero.var("p", 2, {.lb = -INF, .cost = -1.0});
    const Block q0 = zero.var("q", 2, {.lb = -INF, .cost = 1.0});
    capability(zero, p0, q0, 0.0);
    const Solution none = zero.solve();
    for (const double v : none.x) EXPECT_NEAR(v, 0.0, SOLVER_TOL);
}

// ieee33 over three steps with every kind of device, export, two line limits and one unknown limit name.
OPFProblem busyProblem(int steps) {
    OPFProblem pb = testing::ieee33Day(steps);
    // With reactive off this device gets a p_Eolien block and no q_Eolien, which the block order
    // test relies on.
    pb.renewables.push_back(OPFRenewable{.bus = "10",
                                         .p_avail = std::vector<double>(static_cast<std::size_t>(steps), 300.0),
                                         .s_kva = 300.0,
                                         .reactive = false,
                                         .name = "Eolien"});
    pb.storages.front().s_kva = 350.0;
    // A positive export limit brings in the dir binary of each step; with the default limit of 0
    // no such column exists.
    pb.p_export_max = 200.0;
    pb.price_export = 40.0;
    // Limits are keyed by branch name. The 3000 kVA on 6-7 is the 3.0 MVA checked on the solved
    // flows, and a name absent from the feeder must raise no error.
    pb.s_line_max = std::map<std::string, double, std::less<>>{{"1-2", 5000.0}, {"6-7", 3000.0}, {"99-100", 1.0}};
    return pb;
}

TEST(OpfModel, SizeCountedBeforeBuildingIsTheSizeBuilt) {
    struct Case { std::string label; OPFProblem pb; int n_extra; };
    OPFProblem bare{.feeder = testing::twoBusFeeder(0.3, 0.6, 1500, 900), .load_profile = {1.0}, .price_import = 100.0};
    OPFProblem noCuts = busyProblem(2);
    // Either factor of the cut grid, angles or radii, may be empty; the size count has to follow
    // in both cases.
    noCuts.n_angles = 0;
    OPFProblem noMags = busyProblem(1);
    noMags.mags.clear();
    std::vector<Case> cases;
    cases.push_back({"two buses", bare, 0});
    // Each earlier flow point adds one cut per branch and step, so the 54 rows of the bare problem
    // become 57 with three points.
    cases.push_back({"two buses, three earlier points", bare, 3});
    cases.push_back({"ieee33, all devices", busyProblem(3), 2});
    cases.push_back({"ieee33, one step", busyProblem(1), 0});
    cases.push_back({"no grid cuts", noCuts, 1});
    cases.push_back({"no radii", noMags, 0});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const OpfContext ctx = prepare_opf(c.pb);
        const std::vector<double> vden(static_cast<std::size_t>(ctx.nb * ctx.T), ctx.kv * ctx.kv);
        // A radial feeder has nb − 1 branches, so nb · T entries are enough for values kept per
        // branch and step.
        const std::vector<FlowPoint> extra(static_cast<std::size_t>(c.n_extra),
                                           FlowPoint{std::vector<double>(vden.size(), 0.1),
                                                     std::vector<double>(vden.size(), 0.05)});
        const OpfBuild b = build_opf_model(ctx, vden, extra);
        const OpfModelSize size = opf_model_size(ctx, c.n_extra);
        EXPECT_EQ(size.columns, b.m.n_cols());
        EXPECT_EQ(size.rows, b.m.nrows());
        EXPECT_EQ(size.coefficients, b.m.n_coefficients());
        EXPECT_EQ(size.integers, std::count(b.m.integ().begin(), b.m.integ().end(), 1));
    }
}

TEST(OpfModel, OutputBlocksComeByDeviceKindThenTheSource) {
    const OPFProblem pb = busyProblem(2);
    const OpfContext ctx = prepare_opf(pb);
    // Names alone are read below, so the denominators may be any positive number, but their count
    // must match two steps.
    const OpfBuild b = build_opf_model(ctx, std::vector<double>(static_cast<std::size_t>(ctx.nb * 2), 1.0), {});
    std::vector<std::string> names;
    for (const auto& [name, block] : b.out) names.push_back(name);
    EXPECT_EQ(names, (std::vector<std::string>{"p_REN1", "q_REN1", "p_Eolien", "p_DG1", "q_DG1", "u_DG1", "pc_BESS1",
                                               "pd_BESS1", "soc_BESS1", "q_BESS1", "import", "export", "q_source"}));
    // The model also holds internal blocks that the output list leaves out: the flows, l, v,
    // s_DG1, z_BESS1, pnet_BESS1 and dir.
    std::vector<std::string> blocks;
    for (const auto& [name, block] : b.m.vars()) blocks.push_back(name);
    EXPECT_EQ(blocks, (std::vector<std::string>{"P", "Q", "l", "v", "p_REN1", "q_REN1", "p_Eolien", "p_DG1",
                                                "q_DG1", "u_DG1", "s_DG1", "pc_BESS1", "pd_BESS1", "z_BESS1",
                                                "soc_BESS1", "q_BESS1", "pnet_BESS1", "import", "export", "q_source",
                                                "dir"}));
}

// The solved iteration obeys the physics it encodes, whichever optimal vertex CBC returns.
TEST(OpfModel, SolvedIterationConservesPowerAndKeepsDevicesWithinTheirLimits) {
    const OPFProblem pb = busyProblem(3);
    const OpfContext ctx = prepare_opf(pb);
    const int T = ctx.T;
    const std::vector<double> vden(static_cast<std::size_t>(ctx.nb * T), ctx.kv * ctx.kv);
    const OpfIteration it = solve_once(ctx, vden, {});
    const Solution& sol = it.sol;
    // The second argument is a plain offset into the block: the step for a device, bus × T + step
    // for v.
    const auto val = [&](const char* name, int t) { return sol[name][static_cast<std::size_t>(t)]; };
    const double dt = pb.dt_h;
    const OPFStorage& bat = pb.storages.front();
    for (int t = 0; t < T; ++t) {
        SCOPED_TRACE(t);
        // Summing every active balance: what enters the feeder is the load plus the linearised losses.
        double load = 0.0;
        for (const double p : ctx.pl0) load += p * ctx.lp[static_cast<std::size_t>(t)];
        // pnet_BESS1 is discharge minus charge, so a charging battery lowers the injected total.
        const double injected = val("import", t) - val("export", t) + val("p_REN1", t) + val("p_Eolien", t) +
                                val("p_DG1", t) + val("pnet_BESS1", t);
        EXPECT_NEAR(injected, load + it.loss_lin[static_cast<std::size_t>(t)] / 1000.0, 1e-5);
        // The direction binaries keep import and export, charge and discharge, apart.
        EXPECT_TRUE(val("import", t) < SOLVER_TOL || val("export", t) < SOLVER_TOL);
        EXPECT_TRUE(val("pc_BESS1", t) < SOLVER_TOL || val("pd_BESS1", t) < SOLVER_TOL);
        // Inverters stay within their ratings (the polygon is inscribed); the genset within its box.
        EXPECT_LE(std::hypot(val("p_REN1", t), val("q_REN1", t)), 0.5 + SOLVER_TOL);
        EXPECT_LE(std::hypot(val("pnet_BESS1", t), val("q_BESS1", t)), 0.35 + SOLVER_TOL);
        const double u = val("u_DG1", t);
        EXPECT_NEAR(u, std::round(u), SOLVER_TOL);
        // With u = 1 the genset's box is 0.12 to 0.4 MW and ±0.24 Mvar; with u = 0 these bounds
        // force both p and q to zero.
        EXPECT_GE(val("p_DG1", t), 0.3 * 0.4 * u - SOLVER_TOL);
        EXPECT_LE(val("p_DG1", t), 0.4 * u + SOLVER_TOL);
        EXPECT_LE(std::fabs(val("q_DG1", t)), 0.6 * 0.4 * u + SOLVER_TOL);
        // The first step has no predecessor and starts from soc0, a fraction of the capacity,
        // converted from kWh to MWh.
        const double before = t == 0 ? bat.soc0 * bat.e_kwh / 1000.0 : val("soc_BESS1", t - 1);
        // The efficiency applies in each direction: at an eta of 0.95, charging 1 MWh stores 0.95,
        // and delivering 0.95 MWh draws 1 from the store.
        EXPECT_NEAR(val("soc_BESS1", t),
                    before + bat.eta * dt * val("pc_BESS1", t) - dt / bat.eta * val("pd_BESS1", t), SOLVER_TOL);
        EXPECT_NEAR(val("v", ctx.data.topo.idx("1") * T + t), ctx.kv * ctx.kv, SOLVER_TOL);
    }
    // The horizon may not end with less energy than it began with; otherwise emptying the battery
    // would look like free power.
    EXPECT_GE(val("soc_BESS1", T - 1), bat.soc0 * bat.e_kwh / 1000.0 - SOLVER_TOL);
    // Every cut lies under the paraboloid, so ℓ never sits below the exact value at the nominal denominator.
    for (std::size_t c = 0; c < it.xL.size(); ++c) {
        // Bounds ℓ from above: priced losses press it down onto the highest cut, and a tangent
        // never rises over P² + Q². The tolerance is wider because ℓ is multiplied by kv².
        EXPECT_LE(it.xL[c] * ctx.kv * ctx.kv, it.xP[c] * it.xP[c] + it.xQ[c] * it.xQ[c] + 1e-4);
    }
    // The limited branch stays in its octagon.
    const auto limited = static_cast<std::size_t>(
        std::find_if(ctx.data.br.begin(), ctx.data.br.end(), [](const BranchEntry& e) { return e.name == "6-7"; }) -
        ctx.data.br.begin());
    for (int t = 0; t < T; ++t) {
        const std::size_t c = limited * static_cast<std::size_t>(T) + static_cast<std::size_t>(t);
        // Two of the octagon's four pairs of sides, each at distance 3 MVA from the origin: |P| ≤
        // 3 and, on the diagonal, |P + Q| ≤ √2 · 3 ≈ 4.243.
        EXPECT_LE(std::fabs(it.xP[c]), 3.0 + SOLVER_TOL);
        EXPECT_LE(std::fabs(it.xP[c] + it.xQ[c]), std::numbers::sqrt2 * 3.0 + SOLVER_TOL);
    }
}

}  // namespace
}  // namespace tarvolt::der::economics
