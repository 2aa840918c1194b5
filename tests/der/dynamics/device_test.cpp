/*
 * Checks what the dynamic device models owe the simulation: a start at rest, rates computed
 * without heap use, refusal of bad input, and attributes that can change during a run. Most of the
 * kind-wide tests loop over one table of factories and pass each entry through a helper that sets
 * the rating ratio, finds the power and calls init, in that order. They then compute the current
 * as a network solver would and hand it to deriv or outputs. The allocation test also relies on
 * the replaced global new, whose counter is shared by the whole program. The remaining tests build
 * single devices and compare exact values or exact message texts.
 */
#include "der/dynamics/device.hpp"

#include <atomic>
#include <cmath>
#include <complex>
#include <cstdlib>
#include <functional>
#include <limits>
#include <memory>
#include <new>
#include <numbers>

#include <gtest/gtest.h>

#include "core/errors.hpp"
#include "der/dynamics/grid.hpp"
#include "der/dynamics/grid_following.hpp"
#include "der/dynamics/grid_forming.hpp"
#include "der/dynamics/induction_machine.hpp"
#include "der/dynamics/static_var_comp.hpp"
#include "der/dynamics/sync_gen.hpp"

// Every heap allocation of this test program is counted, so that a test can show a stretch of code makes none.
// The replacements stay out of line so that the compiler pairs each delete with its new, not with malloc.
namespace {
// Constant-initialised, so allocations made by other static initialisers before main are counted
// from a valid zero. Only differences between two reads mean anything. Relaxed order is enough
// because the counter guards no other data.
std::atomic<long> allocations{0};
}  // namespace

// A zero size becomes 1 because malloc(0) may return null, which would be taken for exhaustion
// here, while new must return a distinct non-null pointer. The default array form forwards to this
// one, so new[] is counted too.
[[gnu::noinline]] void* operator new(std::size_t size) {
    allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}
// The non-throwing form too (the standard library's temporary buffers use it): every block this program frees
// through the replaced delete must come from malloc.
[[gnu::noinline]] void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    // Counted like the throwing form, before the outcome is known. On exhaustion the null goes
    // back to the caller, as the noexcept signature requires.
    allocations.fetch_add(1, std::memory_order_relaxed);
    return std::malloc(size == 0 ? 1 : size);
}
// Frees do not lower the counter: it holds allocations made, not blocks alive, so a temporary that
// is created and destroyed between two reads still shows.
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace tarvolt::der::dynamics {
namespace {

using namespace std::complex_literals;

// One device of every kind and variant, at an operating point its initial load flow could have given it.
struct KindCase {
    // Shown through SCOPED_TRACE, which is how a failure inside a loop names its case.
    const char* label;
    // A factory rather than a device, so that each test starts from a fresh object and the
    // rotation test can build two independent ones from the same case.
    std::function<std::unique_ptr<Device>()> make;
    // Device base over network base. prepare writes it onto the device after construction; it is
    // not derived from the rating given to the constructor. Network power is device power times
    // sr.
    double sr;
    std::complex<double> v;
    std::complex<double> s;           // network pu; unused where the device's own load-flow data give it
    // Indices into the state vector. Left empty when no single state is an angle, as for the grids
    // and the induction machines.
    std::vector<std::size_t> angles;  // states that are angles on the rotating axis
    // Such a pair turns as a whole when the voltage turns, so the rotation test compares it as one
    // complex number and not part by part.
    bool complex_pair_01 = false;     // states 0 and 1 are the parts of a phasor
};

// Load-flow data of an induction machine are its operating point at the bus voltage.
std::complex<double> machine_power(Device& device, std::complex<double> v) {
    (void)device.adjust_pf(v, 0.0);
    // p_set and q_set are per unit of the device, so a p_set of 0.4 with sr 0.5 gives 0.2 on the
    // network base. sr must therefore be set before this is called. The result of adjust_pf is
    // dropped because the operating point is read from the two fields.
    return {device.p_set * device.sr, device.q_set * device.sr};
}

std::vector<KindCase> kind_cases() {
    // Neither the magnitude nor the angle is neutral: at 1∠0 a missing multiplication or division
    // by v would change nothing and pass unnoticed.
    const std::complex<double> v = std::polar(1.03, 0.15);
    return {
        {"grid behind an impedance", [] { return std::make_unique<Grid>(0, GridSettings{.zth = 0.05i}); }, 1.0, v,
         {0.4, 0.1}, {}},
        {"ideal grid", [] { return std::make_unique<Grid>(0); }, 2.0, v, {-0.3, 0.2}, {}},
        {"synchronous machine, every control",
         [] {
             return std::make_unique<SyncGen>(
                 0, 50.0, SyncGenSettings{.D = 1.0, .ra = 0.004, .Td0p = 5.0, .Ka = 40.0, .Kpss = 10.0});
         },
         0.5, v, {0.3, 0.12}, {0}},
        {"synchronous motor", [] { return std::make_unique<SyncGen>(0, 1.0, SyncGenSettings{.R = std::nullopt}); },
         1.0, v, {-0.5, 0.05}, {0}},
        {"grid-forming droop", [] { return std::make_unique<GridForming>(0, 2.0); }, 0.5, v, {0.2, -0.05}, {0}},
        {"grid-forming vsm", [] { return std::make_unique<GridForming>(0, 2.0, GridFormingSettings{.mode = "vsm"}); },
         0.5, v, {0.2, 0.05}, {0}},
        {"grid-forming with an idle battery",
         [] {
             // The active part of s is zero in this case, so the battery has no power to supply at
             // the start and its states can be at rest like the others.
             return std::make_unique<GridForming>(0, 0.5, GridFormingSettings{.battery = circuits::Battery()});
         },
         1.0, v, {0.0, 0.2}, {0}},
        {"grid-following", [] { return std::make_unique<GridFollowing>(0, 1.0); }, 0.25, v, {0.1, 0.02}, {0}},
        {"grid-following with an idle battery",
         [] {
             return std::make_unique<GridFollowing>(0, 0.1,
                                                    GridFollowingSettings{.battery = circuits::Battery()});
         },
         1.0, v, {0.0, -0.1}, {0}},
        // vref = vm + slope·Q/icap puts Q = 0.3 device pu on the characteristic.
        {"STATCOM on its characteristic",
         [] { return std::make_unique<StaticVarComp>(0, 1.0, StaticVarCompSettings{.v_set = 1.03 + 0.03 * 0.3}); },
         2.0, v, 0.6i, {0}},
        {"SVC on its characteristic",
         [] {
             // Here v_set is 1.03 − 0.006 = 1.024, below the bus voltage, so the device sits at Q
             // = −0.2 per unit; with sr 1 that is s = −0.2i. In the STATCOM case above, v_set is
             // 1.039 and Q = 0.3 times sr 2 gives 0.6i.
             return std::make_unique<StaticVarComp>(
                 0, 1.0, StaticVarCompSettings{.kind_ = "svc", .v_set = 1.03 + 0.03 * -0.2});
         },
         1.0, v, -0.2i, {0}},
        // At the capacitive limit under a sagging voltage the error pushes further out: the output stays at icap.
        {"STATCOM at its capacitive limit", [] { return std::make_unique<StaticVarComp>(0, 1.0); }, 1.0,
         std::polar(0.95, 0.15), std::complex<double>(0.0, 0.95), {0}},
        {"induction motor",
         [] { return std::make_unique<InductionMachine>(0, 1.0, circuits::Circuit{}); }, 0.5, v, 0.0, {}, true},
        {"induction generator",
         [] {
             // The negative t0 makes the machine generate. The 0.0 given for s is only a filler,
             // since prepare replaces it with the machine's own power.
             return std::make_unique<InductionMachine>(0, 1.0, circuits::Circuit{},
                                                       InductionMachineSettings{.t0 = -0.4});
         },
         1.0, v, 0.0, {}, true},
    };
}

// The current the network solution would find for the device at the bus voltage v.
std::complex<double> network_current(const Device& device, std::span<const double> x, std::complex<double> v,
                                     std::complex<double> s) {
    // The kind has to be tested first: a current-type device such as StaticVarComp throws when
    // asked for its source, and Grid throws when asked for a current.
    if (device.kind() == DeviceKind::I) return device.current(x, 0.0);
    const Source src = device.source(x, 0.0);
    // An ideal source takes whatever current balances its bus: the load-flow one.
    if (std::abs(src.z) < 1e-12) return std::conj(s / v);
    // Positive current flows out of the device into the bus, so v·conj(i) is the power delivered.
    // The ideal branch keeps the same sign: at v = 1, s = 0.5 + 0.1i gives i = 0.5 − 0.1i, and
    // v·conj(i) returns s. It also keeps a zero impedance away from this division.
    return (src.e - v) / src.z;
}

// A device initialised at a load-flow point. It owns the device, so it can be moved but not
// copied.
struct Prepared {
    std::unique_ptr<Device> device;
    // Network per unit; for an induction machine, the computed power and not the one in the case.
    std::complex<double> s;
    // What init returned, in the order of the device's states().
    std::vector<double> x;
};

// The order matters: sr first, because machine_power multiplies by it, then the power, because
// init takes it. The voltage is a parameter and not c.v so that the rotation test can pass a
// turned one.
Prepared prepare(const KindCase& c, std::complex<double> v) {
    Prepared p{c.make(), c.s, {}};
    p.device->sr = c.sr;
    if (dynamic_cast<InductionMachine*>(p.device.get()) != nullptr) p.s = machine_power(*p.device, v);
    p.x = p.device->init(v, p.s);
    return p;
}

// Closes the loop between load flow and dynamics: the state from init must reproduce the requested
// power through the network equation, and all its rates must vanish with that same current.
TEST(DeviceKinds, InitialStateIsAnEquilibriumThatDeliversTheLoadFlowPower) {
    for (const KindCase& c : kind_cases()) {
        SCOPED_TRACE(c.label);
        Prepared p = prepare(c, c.v);
        // Fatal on mismatch, because the loop below uses one index for the rates and for the state
        // names.
        ASSERT_EQ(p.x.size(), p.device->states().size());
        const std::complex<double> i = network_current(*p.device, p.x, c.v, p.s);
        EXPECT_NEAR(std::abs(c.v * std::conj(i) - p.s), 0.0, 1e-13);  // rounding of a few products
        // Filled with 1.0 rather than 0.0, so a rate that deriv forgets to write fails the check
        // instead of looking like equilibrium.
        std::vector<double> dx(p.x.size(), 1.0);
        p.device->deriv(p.x, c.v, i, 0.0, dx);
        for (std::size_t k = 0; k < dx.size(); ++k) {
            SCOPED_TRACE(p.device->states()[k]);
            // The angle and flux rates carry wb ≈ 314 times rounding of order 1e-16.
            EXPECT_NEAR(dx[k], 0.0, 1e-11);
        }
    }
}

TEST(DeviceKinds, StageOperationsAllocateNothing) {
    for (const KindCase& c : kind_cases()) {
        SCOPED_TRACE(c.label);
        Prepared p = prepare(c, c.v);
        std::vector<double> dx(p.x.size());
        // Read after the device, the state and dx exist. Anything added between here and the check
        // must not allocate, not even a string for a message.
        const long before = allocations.load();
        // Declared outside the loop because the current of the last stage is then passed to
        // outputs.
        std::complex<double> i = 0.0;
        for (int stage = 0; stage < 4; ++stage) {
            i = network_current(*p.device, p.x, c.v, p.s);
            p.device->deriv(p.x, c.v, i, 0.001 * stage, dx);
        }
        EXPECT_EQ(allocations.load() - before, 0);
        // A record takes one allocation, whatever the kind adds to the base keys.
        const long record = allocations.load();
        (void)p.device->outputs(p.x, c.v, i, 0.0, false);
        // The baseline was read again after the previous expectation, so whatever that macro
        // allocated is left out. Exactly one allocation means the record gets its full capacity at
        // once, with no regrowth when a kind appends its own keys.
        EXPECT_EQ(allocations.load() - record, 1);
    }
}

// Turning the bus voltage only changes the phase reference, so the same power must give the same
// internal state, with angles shifted by phi.
TEST(DeviceKinds, RotatingTheVoltageMovesOnlyTheAngleStates) {
    const double phi = 0.7;
    for (const KindCase& c : kind_cases()) {
        SCOPED_TRACE(c.label);
        const Prepared base = prepare(c, c.v);
        const Prepared turned = prepare(c, c.v * ej(phi));
        ASSERT_EQ(base.x.size(), turned.x.size());
        for (std::size_t k = 0; k < base.x.size(); ++k) {
            SCOPED_TRACE(base.device->states()[k]);
            const bool angle = std::find(c.angles.begin(), c.angles.end(), k) != c.angles.end();
            if (angle) {
                // A plain sum with no wrapping: the bus angle goes from 0.15 to 0.85 rad, and an
                // init that folded its angles into another turn would fail here.
                EXPECT_NEAR(turned.x[k], base.x[k] + phi, 1e-12);
            } else if (!(c.complex_pair_01 && k < 2)) {
                EXPECT_NEAR(turned.x[k], base.x[k], 1e-12);
            }
        }
        if (c.complex_pair_01) {
            // Both parts change under rotation: 1 + 0i turned by 0.7 rad becomes about 0.765 +
            // 0.644i. Only the product with ej(phi) can be compared.
            const std::complex<double> e0(base.x[0], base.x[1]);
            const std::complex<double> e1(turned.x[0], turned.x[1]);
            EXPECT_NEAR(std::abs(e1 - e0 * ej(phi)), 0.0, 1e-12);
        }
    }
}

TEST(DeviceKinds, DegenerateSettingsGiveNonFiniteRatesNotFailures) {
    // The run reports non-finite derivatives as its divergence; a device must neither throw nor stop there.
    constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    // Separate from KindCase because these devices are meant to break: s applies at a bus voltage
    // of 1.0, and sr keeps its constructed value.
    struct Case { const char* label; std::function<std::unique_ptr<Device>()> make; std::complex<double> s; };
    const Case cases[] = {
        {"zero inertia", [] { return std::make_unique<SyncGen>(0, 1.0, SyncGenSettings{.H = 0.0}); }, 0.5},
        {"zero governor time", [] { return std::make_unique<SyncGen>(0, 1.0, SyncGenSettings{.Tg = 0.0}); }, 0.5},
        {"zero exciter time",
         [] { return std::make_unique<SyncGen>(0, 1.0, SyncGenSettings{.Ka = 10.0, .Ta = 0.0}); }, 0.5},
        {"zero filter time", [] { return std::make_unique<GridForming>(0, 1.0, GridFormingSettings{.tau_f = 0.0}); },
         0.3},
        {"vsm without droop",
         [] { return std::make_unique<GridForming>(0, 1.0, GridFormingSettings{.mode = "vsm", .mp = 0.0}); }, 0.3},
        {"zero current-loop time",
         [] { return std::make_unique<GridFollowing>(0, 1.0, GridFollowingSettings{.tau_i = 0.0}); }, 0.3},
        {"NaN PLL damping",
         [] { return std::make_unique<GridFollowing>(0, 1.0, GridFollowingSettings{.zeta = nan}); }, 0.3},
        {"zero measurement time",
         [] { return std::make_unique<StaticVarComp>(0, 1.0, StaticVarCompSettings{.tau_v = 0.0}); }, 0.0},
        {"NaN Thevenin impedance",
         [] { return std::make_unique<Grid>(0, GridSettings{.zth = std::complex<double>(nan, 0.1)}); }, 0.3},
        {"zero machine inertia",
         [] {
             return std::make_unique<InductionMachine>(0, 1.0, circuits::Circuit{}, InductionMachineSettings{.H = 0.0});
         },
         0.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        std::unique_ptr<Device> device = c.make();
        std::complex<double> s = c.s;
        // The machine sets its own operating point, so the power is read from its fields as
        // constructed.
        if (auto* m = dynamic_cast<InductionMachine*>(device.get())) s = {m->p_set, m->q_set};
        const std::vector<double> x = device->init(1.0, s);
        // Off the initial point, so that 0/0 and x/0 both show.
        std::vector<double> moved = x;
        for (double& value : moved) value += 0.01;
        std::vector<double> dx(x.size());
        // No ideal-source branch is needed: the one grid in this table has a NaN impedance, which
        // carries through the division into the current.
        const std::complex<double> i =
            device->kind() == DeviceKind::I ? device->current(moved, 0.0)
                                            : (device->source(moved, 0.0).e - 1.0) / device->source(moved, 0.0).z;
        EXPECT_NO_THROW(device->deriv(moved, 1.0, i, 0.0, dx));
        // The current counts as well as the rates, since a NaN impedance shows in the current even
        // when the rates stay finite.
        const bool all_finite =
            std::all_of(dx.begin(), dx.end(), [](double d) { return std::isfinite(d); }) && std::isfinite(std::abs(i));
        EXPECT_FALSE(all_finite);
    }
}

// No current can deliver power at zero voltage, so init must refuse it for each kind, before sr or
// a machine power has been set.
TEST(DeviceKinds, ZeroVoltageAtInitIsRefused) {
    for (const KindCase& c : kind_cases()) {
        SCOPED_TRACE(c.label);
        std::unique_ptr<Device> device = c.make();
        try {
            (void)device->init(0.0, c.s);
            // FAIL leaves the whole test at once, so the kinds after the first one accepted are
            // not tried.
            FAIL() << "no error";
        } catch (const core::SimulationError& e) {
            // The 0 in the text is the bus index that the factories pass as first argument.
            EXPECT_EQ(std::string(e.what()),
                      "tension nulle au noeud 0 : initialisation de " + device->name() + " impossible");
        }
    }
}

// The constructor itself must throw, so the lambdas build a temporary and drop it. Grid takes its
// rating through its settings, the other kinds as second argument.
TEST(DeviceKinds, RatingMustBeFiniteAndPositive) {
    using Make = std::function<void(double)>;
    const std::pair<const char*, Make> kinds[] = {
        {"Grid", [](double s) { Grid(0, {.s_mva = s}); }},
        {"SG", [](double s) { SyncGen(0, s); }},
        {"GFM", [](double s) { GridForming(0, s); }},
        {"GFL", [](double s) { GridFollowing(0, s); }},
        {"STATCOM", [](double s) { StaticVarComp(0, s); }},
        {"M", [](double s) { InductionMachine(0, s, circuits::Circuit{}); }},
    };
    struct Rating { double value; const char* text; };
    // NaN has its own entry because it compares false with everything: a test for a value at or
    // below zero would let it through. The text is the number as the message prints it.
    const Rating ratings[] = {{0.0, "0.0"}, {-2.0, "-2.0"}, {std::numeric_limits<double>::quiet_NaN(), "nan"},
                              {std::numeric_limits<double>::infinity(), "inf"}};
    for (const auto& [name, make] : kinds) {
        for (const Rating& r : ratings) {
            SCOPED_TRACE(testing::Message() << name << " " << r.text);
            try {
                make(r.value);
                FAIL() << "no error";
            } catch (const core::ValueError& e) {
                EXPECT_EQ(std::string(e.what()),
                          std::string("dispositif ") + name + " : puissance nominale invalide (" + r.text + " MVA)");
            }
        }
    }
}

// With v = 1 and i = 0.5 − 0.2i the network power is 0.5 + 0.2i; dividing by sr = 0.5 gives P = 1
// and Q = 0.4. The current magnitude is divided in the same way.
TEST(Device, BaseOutputsAreDevicePerUnit) {
    Grid grid(0);
    grid.sr = 0.5;
    const std::array<double, 1> x = {0.0};
    const Outputs out = grid.outputs(x, 1.0, {0.5, -0.2}, 0.0, false);
    EXPECT_EQ(out[0].first, "P");
    EXPECT_EQ(out[1].first, "Q");
    EXPECT_EQ(out[2].first, "I");
    EXPECT_DOUBLE_EQ(out[0].second, 1.0);
    EXPECT_DOUBLE_EQ(out[1].second, 0.4);
    EXPECT_NEAR(out[2].second, 1.0770330, 1e-7);  // 2·|0.5 − 0.2j|
}

TEST(Device, ClipAndPhasorHelpers) {
    struct Case { double v, lo, hi, want; };
    // The last case has its bounds reversed and fixes which one wins: 0.5 is raised to lo = 1,
    // then cut to hi = 0.
    for (const Case& c : {Case{1.5, 0, 1, 1}, Case{-2, 0, 1, 0}, Case{0.3, 0, 1, 0.3}, Case{0.5, 1, 0, 0}}) {
        SCOPED_TRACE(c.v);
        EXPECT_EQ(clip(c.v, c.lo, c.hi), c.want);
    }
    // NaN must pass through; clipping it to a bound would hide a divergence behind a plausible
    // number.
    EXPECT_TRUE(std::isnan(clip(std::numeric_limits<double>::quiet_NaN(), 0.0, 1.0)));
    EXPECT_EQ(ej(0.0), std::complex<double>(1.0, 0.0));
    // Not an exact comparison, because π/2 is rounded in double precision and its cosine comes out
    // near 6e-17.
    EXPECT_NEAR(std::abs(ej(std::numbers::pi / 2) - 1i), 0.0, 1e-16);
}

TEST(Device, OperationsOfTheOtherKindAreNotImplemented) {
    const StaticVarComp comp(0, 1.0);
    const Grid grid(0);
    const std::array<double, 5> x{};
    for (const std::function<void()>& call : std::vector<std::function<void()>>{
             [&] { (void)comp.source(x, 0.0); }, [&] { (void)grid.current(x, 0.0); }}) {
        try {
            call();
            FAIL() << "no error";
        } catch (const core::ServerError& e) {
            EXPECT_STREQ(e.what(), "opération non implémentée");
        }
    }
    // An empty optional means there is nothing to adjust or no limit, which differs from a limit
    // of zero. GridForming has a limit by default.
    EXPECT_FALSE(Grid(0).adjust_pf(1.0, 0.0).has_value());
    EXPECT_FALSE(SyncGen(0, 1.0).imax().has_value());
    EXPECT_EQ(GridForming(0, 1.0).imax(), std::optional<double>(1.2));
}

TEST(DeviceAttributes, LayoutFieldsAreRefused) {
    GridFollowing gfl(0, 1.0);
    for (const char* field : {"bus", "s_mva", "name", "sr", "idx", "wb"}) {
        SCOPED_TRACE(field);
        try {
            gfl.set_attribute(field, 2.0);
            FAIL() << "no error";
        } catch (const core::ValueError& e) {
            EXPECT_EQ(std::string(e.what()),
                      std::string("dispositif GFL : l'attribut ") + field +
                          " ne peut pas changer pendant une simulation");
        }
    }
    // The refusal must come before any write. Unknown names are otherwise added as new attributes,
    // so a refused one must not end up there either.
    EXPECT_EQ(gfl.sr, 1.0);
    EXPECT_TRUE(gfl.added_attributes().empty());
}

TEST(DeviceAttributes, WrongTypesAreRefused) {
    struct Case {
        std::function<std::unique_ptr<Device>()> make;
        const char* field;
        core::Value value;
        const char* text;
    };
    // Values appear in the messages in Python notation: quoted words, (1+1j), None for an empty
    // Value. What is accepted depends on the field: None is refused for imax here, while
    // GridForming takes it as no limit, and 'pq' fails where "PV" is accepted.
    const Case cases[] = {
        {[] { return std::make_unique<GridFollowing>(0, 1.0); }, "p_avail", "abc",
         "dispositif GFL : valeur invalide pour l'attribut p_avail ('abc')"},
        {[] { return std::make_unique<GridFollowing>(0, 1.0); }, "pref", std::complex<double>(1.0, 1.0),
         "dispositif GFL : valeur invalide pour l'attribut pref ((1+1j))"},
        {[] { return std::make_unique<GridFollowing>(0, 1.0); }, "imax", core::Value(),
         "dispositif GFL : valeur invalide pour l'attribut imax (None)"},
        {[] { return std::make_unique<GridForming>(0, 1.0); }, "mode", 1.0,
         "dispositif GFM : valeur invalide pour l'attribut mode (1.0)"},
        {[] { return std::make_unique<GridForming>(0, 1.0); }, "battery", 1,
         "dispositif GFM : valeur invalide pour l'attribut battery (1)"},
        {[] { return std::make_unique<SyncGen>(0, 1.0); }, "pf_type", "pq",
         "dispositif SG : valeur invalide pour l'attribut pf_type ('pq')"},
        {[] { return std::make_unique<Grid>(0); }, "f_profile", 1.01,
         "dispositif Grid : valeur invalide pour l'attribut f_profile (1.01)"},
        // The machine cannot run without its circuit, a model object no value replaces.
        {[] { return std::make_unique<InductionMachine>(0, 1.0, circuits::Circuit{}); }, "c", core::Value(),
         "dispositif M : l'attribut c ne peut pas changer pendant une simulation"},
        {[] { return std::make_unique<InductionMachine>(0, 1.0, circuits::Circuit{}); }, "ok", "oui",
         "dispositif M : valeur invalide pour l'attribut ok ('oui')"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.field);
        std::unique_ptr<Device> device = c.make();
        try {
            device->set_attribute(c.field, c.value);
            FAIL() << "no error";
        } catch (const core::ValueError& e) {
            EXPECT_STREQ(e.what(), c.text);
        }
    }
}

TEST(DeviceAttributes, FieldsTakeEffectAtTheNextEvaluation) {
    GridFollowing gfl(0, 1.0);
    (void)gfl.init(1.0, 0.5);
    // The same state serves each refs call below, so a change in id can only come from the
    // attribute just set. The available power of 0.3 caps the reference of 0.5; clearing it with
    // None brings 0.5 back.
    const std::array<double, 8> x = {0.0, 0.0, 1.0, 1.0, 0.5, 0.0, 0.0, 0.0};
    gfl.set_attribute("p_avail", 0.3);
    EXPECT_DOUBLE_EQ(gfl.refs(x, 0.0).id, 0.3);
    gfl.set_attribute("p_avail", core::Value());
    EXPECT_DOUBLE_EQ(gfl.refs(x, 0.0).id, 0.5);
    gfl.set_attribute("pref", 1);  // an integer is a number
    EXPECT_DOUBLE_EQ(gfl.refs(x, 0.0).id, 1.0);
    gfl.set_attribute("lvrt", false);
    EXPECT_FALSE(gfl.lvrt);
    gfl.set_attribute("pf_type", "PV");
    EXPECT_EQ(gfl.pf_type, PfType::PV);

    // Built with a battery so that clearing the field later has something to remove.
    GridForming gfm(0, 1.0, {.battery = circuits::Battery()});
    gfm.set_attribute("z", std::complex<double>(0.0, 0.2));
    EXPECT_EQ(gfm.z, 0.2i);
    gfm.set_attribute("imax", core::Value());
    EXPECT_FALSE(gfm.imax().has_value());
    gfm.set_attribute("battery", core::Value());
    EXPECT_FALSE(gfm.battery.has_value());
    gfm.set_attribute("mode", "vsm");
    EXPECT_EQ(gfm.mode, "vsm");

    InductionMachine m(0, 1.0, circuits::Circuit{}, {.t_start = 1.0});
    m.set_attribute("connected", true);
    EXPECT_TRUE(m.connected);
    // ok has three states: a number converts to true or false, and None returns it to unset.
    m.set_attribute("ok", 1);
    EXPECT_EQ(m.ok, std::optional<bool>(true));
    m.set_attribute("ok", core::Value());
    EXPECT_FALSE(m.ok.has_value());
}

// SyncGen has no current limit of its own, so imax is stored beside free notes and imax() looks it
// up there.
TEST(DeviceAttributes, UnknownNamesAreAddedAndImaxIsReadFromThem) {
    SyncGen gen(0, 1.0);
    gen.set_attribute("note", "réserve");
    gen.set_attribute("imax", 1.5);
    ASSERT_EQ(gen.added_attributes().size(), 2u);
    EXPECT_EQ(gen.added_attributes().get("note"), core::Value("réserve"));
    EXPECT_EQ(gen.imax(), std::optional<double>(1.5));
    // None under this name reads as no limit, the same as if it had never been added.
    gen.set_attribute("imax", core::Value());
    EXPECT_FALSE(gen.imax().has_value());
    // A word is no limit: it is refused rather than left to read as none.
    try {
        gen.set_attribute("imax", "beaucoup");
        ADD_FAILURE() << "no error";
    } catch (const core::ValueError& e) {
        EXPECT_STREQ(e.what(), "dispositif SG : valeur invalide pour l'attribut imax ('beaucoup')");
    }
    // The refused word must leave the earlier None in place.
    EXPECT_FALSE(gen.imax().has_value());
}

}  // namespace
}  // namespace tarvolt::der::dynamics
