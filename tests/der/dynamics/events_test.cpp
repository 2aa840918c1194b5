#include "der/dynamics/events.hpp"

#include <complex>
#include <functional>
#include <optional>
#include <utility>

#include <gtest/gtest.h>

#include "core/errors.hpp"
#include "der/dynamics/grid_following.hpp"
#include "der/dynamics/grid_forming.hpp"
#include "der/dynamics/induction_machine.hpp"
#include "der/dynamics/rms_cases.hpp"

namespace tarvolt::der::dynamics {
namespace {

using C = std::complex<double>;

void act(std::vector<Event>& events, RMSSimulator& sim) {
    for (Event& e : events) e.action(sim);
}

template <class Error>
void expect_error(const std::function<void()>& call, const char* message) {
    try {
        call();
        ADD_FAILURE() << "no error";
    } catch (const Error& e) {
        EXPECT_STREQ(e.what(), message);
    }
}

TEST(Events, FaultAppliesAndClears) {
    auto sim = cases::smib();
    (void)sim->initialize();
    const std::vector<Event> ev = fault(1, 0.1, 0.25);
    ASSERT_EQ(ev.size(), 2u);
    EXPECT_EQ(ev[0].t, 0.1);
    EXPECT_EQ(ev[0].label, "défaut au noeud 1");
    EXPECT_EQ(ev[1].t, 0.25);
    EXPECT_EQ(ev[1].label, "élimination du défaut 1");
    sim->dirty = false;
    ev[0].action(*sim);
    EXPECT_EQ(sim->faults, (BusValues{{1, C(0.0)}}));
    EXPECT_TRUE(sim->dirty);
    // A second fault on the bus replaces the first; clearing the first ends both, clearing again finds nothing.
    const std::vector<Event> other = fault(1, 0.15, 0.3, C(0.01, 0.02));
    other[0].action(*sim);
    EXPECT_EQ(sim->faults, (BusValues{{1, C(0.01, 0.02)}}));
    ev[1].action(*sim);
    EXPECT_TRUE(sim->faults.empty());
    sim->dirty = false;
    other[1].action(*sim);
    EXPECT_TRUE(sim->faults.empty());
    EXPECT_TRUE(sim->dirty);
}

TEST(Events, FaultClearedBeforeItIsAppliedStaysOn) {
    auto sim = cases::smib();
    const RunResult r = sim->run(0.1, 0.01, fault(1, 0.05, 0.02));
    EXPECT_EQ(r.events[0], (LogEntry{0.02, "élimination du défaut 1"}));
    EXPECT_EQ(r.events[1], (LogEntry{0.05, "défaut au noeud 1"}));
    EXPECT_EQ(sim->faults.size(), 1u);
    EXPECT_EQ(r.V(r.V.rows() - 1, 1), 0.0);
}

TEST(Events, LineTripAndCloseOnlyChangeTheServiceFlag) {
    auto sim = cases::smib();
    auto trip = line_trip(0, 1.0);
    auto close = line_close(0, 2.0);
    EXPECT_EQ(trip[0].label, "ouverture de la ligne 0");
    EXPECT_EQ(close[0].label, "fermeture de la ligne 0");
    for (int k = 0; k < 2; ++k) {  // the second pass: closing a closed line, opening an open one
        sim->dirty = false;
        act(trip, *sim);
        EXPECT_FALSE(sim->net.lines[0].in_service);
        EXPECT_TRUE(sim->dirty);
    }
    act(close, *sim);
    act(close, *sim);
    EXPECT_TRUE(sim->net.lines[0].in_service);
    EXPECT_EQ(sim->net.lines[0].tap, C(1.0));
}

TEST(Events, LoadStepChangesTheLoadAdmittance) {
    auto sim = cases::smib();
    auto step = load_step(1, 0.1, 0.05, 0.5);
    EXPECT_EQ(step[0].label, "échelon de charge au noeud 1");
    expect_error<core::SimulationError>([&] { act(step, *sim); },
                                        "échelon de charge avant l'initialisation du simulateur");
    (void)sim->initialize();
    act(step, *sim);
    EXPECT_EQ(sim->yload[1], C(0.1, -0.05));
    act(step, *sim);
    EXPECT_EQ(sim->yload[1], C(0.2, -0.1));
    auto shed = load_step(1, -0.2, -0.1, 0.5);
    act(shed, *sim);
    EXPECT_EQ(sim->yload[1], C(0.0, 0.0));
}

TEST(Events, ActionsRefuseBusesAndLinesOutsideTheNetwork) {
    auto sim = cases::smib();
    (void)sim->initialize();
    struct Case {
        std::vector<Event> events;
        const char* message;
    };
    for (Case& c :
         std::vector<Case>{{fault(-1, 0.0, 1.0), "défaut : noeud -1 hors du réseau (0 à 1)"},
                           {load_step(2, 0.1, 0.0, 0.0), "échelon de charge : noeud 2 hors du réseau (0 à 1)"},
                           {line_trip(-1, 0.0), "ligne -1 inexistante (1 lignes)"},
                           {line_close(1, 0.0), "ligne 1 inexistante (1 lignes)"}}) {
        SCOPED_TRACE(c.message);
        expect_error<core::ValueError>([&] { c.events[0].action(*sim); }, c.message);
    }
    // Raised inside a run, the error ends it with its own kind.
    EXPECT_THROW((void)sim->run(0.1, 0.01, line_trip(5, 0.05)), core::ValueError);
}

TEST(Events, SetAttributeChangesTheDeviceButNotTheNetwork) {
    RNetwork net(2);
    net.add_line(0, 1, 0.0, 0.1);
    std::vector<std::unique_ptr<Device>> devices;
    devices.push_back(std::make_unique<Grid>(0));
    devices.push_back(std::make_unique<GridFollowing>(1, 1.0, GridFollowingSettings{.name = "PV1"}));
    devices.push_back(std::make_unique<SyncGen>(1, 1.0));
    RMSSimulator sim(std::move(net), std::move(devices));
    auto ev = set_attr(sim.device(1), "p_avail", 0.5, 2.0);
    EXPECT_EQ(ev[0].label, "PV1.p_avail = 0.5");
    sim.dirty = false;
    act(ev, sim);
    EXPECT_FALSE(sim.dirty);
    EXPECT_EQ(dynamic_cast<const GridFollowing&>(sim.device(1)).p_avail, std::optional<double>(0.5));
    // A limit added to a source that has none is read by the network solution.
    EXPECT_EQ(set_attr(sim.device(2), "imax", 1.5, 0.0)[0].label, "SG.imax = 1.5");
    // What only the initial load flow or init reads is logged as having no effect.
    struct Inert { int k; std::string attr; core::Value value; std::string text; };
    for (const Inert& c : {Inert{0, "v_set", 1, "1"}, Inert{1, "p_set", 1, "1"}, Inert{1, "wn", 1, "1"},
                           Inert{2, "p_set", 1, "1"}, Inert{2, "pf_type", "PV", "PV"}}) {
        SCOPED_TRACE(c.attr);
        const Device& d = sim.device(static_cast<std::size_t>(c.k));
        EXPECT_EQ(set_attr(d, c.attr, c.value, 0.0)[0].label,
                  d.name() + "." + c.attr + " = " + c.text + " (sans effet : " + c.attr +
                      " n'est lu qu'à l'initialisation)");
    }
    // A misspelt name, a limit on a current source that reads none, and a layout field are refused.
    expect_error<core::ValueError>([&] { (void)set_attr(sim.device(1), "p_avial", 0.5, 2.0); },
                                   "dispositif PV1 : attribut p_avial inconnu");
    cases::Probe probe(1, 0, "P");
    expect_error<core::ValueError>([&] { (void)set_attr(probe, "imax", 0.5, 2.0); },
                                   "dispositif P : attribut imax inconnu");
    expect_error<core::ValueError>([&] { (void)set_attr(sim.device(2), "bus", 0, 2.0); },
                                   "dispositif SG : l'attribut bus ne peut pas changer pendant une simulation");
    // So is a value the field cannot take, when the event is made rather than when it acts, and a machine's
    // circuit, which nothing may replace.
    expect_error<core::ValueError>([&] { (void)set_attr(sim.device(1), "battery", 1, 1e9); },
                                   "dispositif PV1 : valeur invalide pour l'attribut battery (1)");
    expect_error<core::ValueError>([&] { (void)set_attr(sim.device(2), "pf_type", "pq", 1e9); },
                                   "dispositif SG : valeur invalide pour l'attribut pf_type ('pq')");
    expect_error<core::ValueError>([&] { (void)set_attr(sim.device(0), "f_profile", 1.01, 1e9); },
                                   "dispositif Grid : valeur invalide pour l'attribut f_profile (1.01)");
    const InductionMachine motor(1, 1.0, circuits::Circuit{});
    expect_error<core::ValueError>([&] { (void)set_attr(motor, "c", core::Value(), 1e9); },
                                   "dispositif M : l'attribut c ne peut pas changer pendant une simulation");
    // A device of another simulator is refused rather than changed behind its back.
    GridFollowing stranger(0, 1.0, GridFollowingSettings{.name = "X"});
    auto foreign = set_attr(stranger, "p_avail", 0.1, 0.0);
    expect_error<core::ValueError>([&] { act(foreign, sim); }, "dispositif X absent du simulateur");
}

TEST(Events, ChangeThatSwitchesAControlOnNeedsItsSettingsMeaningful) {
    // A machine built with its governor, exciter and stabiliser off keeps time constants that nothing reads, and a
    // droop unit an inertia that nothing reads. An event that switches the control on has them read, divided by:
    // refused when it is made.
    const SyncGen sg(1, 1.0, SyncGenSettings{.R = std::nullopt, .Tg = 0.0, .Ta = 0.0, .Tw = 0.0});
    const GridForming droop(1, 1.0, GridFormingSettings{.mp = 0.0, .H = 0.0});
    struct Case {
        const Device* device;
        std::string attr;
        core::Value value;
        const char* message;
    };
    for (const Case& c : {
             Case{&sg, "R", 0.05,
                  "dispositif SG : attribut Tg, lu dès que R = 0.05 : valeur 0.0 refusée : elle doit être strictement "
                  "positive"},
             Case{&sg, "Ka", 10.0,
                  "dispositif SG : attribut Ta, lu dès que Ka = 10.0 : valeur 0.0 refusée : elle doit être strictement "
                  "positive"},
             Case{&sg, "Kpss", 1.0,
                  "dispositif SG : attribut Tw, lu dès que Kpss = 1.0 : valeur 0.0 refusée : elle doit être strictement "
                  "positive"},
             Case{&droop, "mode", "vsm",
                  "dispositif GFM : attribut mp, lu dès que mode = 'vsm' : valeur 0.0 refusée : elle doit être "
                  "strictement positive"},
         }) {
        SCOPED_TRACE(c.attr);
        expect_error<core::ValueError>([&] { (void)set_attr(*c.device, c.attr, c.value, 1.0); }, c.message);
    }
    // A change that leaves the controls as they are, or switches one off, is taken.
    EXPECT_EQ(set_attr(sg, "D", 1.0, 1.0).size(), 1u);
    EXPECT_EQ(set_attr(sg, "Ka", 0.0, 1.0).size(), 1u);
    EXPECT_EQ(set_attr(droop, "mode", "droop", 1.0).size(), 1u);
    // The device as an earlier event left it judges the change again when it acts: a unit switched to a virtual
    // machine cannot take an mp of 0 that its droop mode took when the event was made.
    const std::unique_ptr<RMSSimulator> sim = cases::droop_inverter();
    std::vector<Event> events = set_attr(sim->device(1), "mode", "vsm", 0.01);
    for (Event& e : set_attr(sim->device(1), "mp", 0.0, 0.02)) events.push_back(std::move(e));
    expect_error<core::ValueError>([&] { (void)sim->run(0.05, 0.001, std::move(events), 10); },
                                   "dispositif GFM : attribut mp : valeur 0.0 refusée : elle doit être strictement "
                                   "positive");
}

TEST(Events, StartMotorEnergisesAMachine) {
    RNetwork net(2);
    net.add_line(0, 1, 0.0, 0.1);
    std::vector<std::unique_ptr<Device>> devices;
    devices.push_back(std::make_unique<Grid>(0));
    devices.push_back(std::make_unique<InductionMachine>(1, 0.5, circuits::Circuit(),
                                                         InductionMachineSettings{.t_start = 1.0, .name = "M1"}));
    RMSSimulator sim(std::move(net), std::move(devices));
    auto& machine = dynamic_cast<InductionMachine&>(sim.device(1));
    EXPECT_FALSE(machine.connected);
    auto ev = start_motor(machine, 1.0);
    EXPECT_EQ(ev[0].label, "démarrage de M1");
    sim.dirty = false;
    act(ev, sim);
    act(ev, sim);
    EXPECT_TRUE(machine.connected);
    EXPECT_FALSE(sim.dirty);
    auto wrong = start_motor(sim.device(0), 1.0);
    expect_error<core::ValueError>([&] { act(wrong, sim); }, "Grid n'est pas une machine asynchrone");
}

TEST(Events, StartedMotorAcceleratesFromStandstill) {
    // Direct-on-line start through a stiff supply: the machine draws several times its rating, then speeds up.
    RNetwork net(2, 1.0);
    net.add_line(0, 1, 0.001, 0.01);
    std::vector<std::unique_ptr<Device>> devices;
    devices.push_back(std::make_unique<Grid>(0));
    devices.push_back(std::make_unique<InductionMachine>(1, 0.5, circuits::Circuit(),
                                                         InductionMachineSettings{.t_start = 0.1, .name = "M1"}));
    RMSSimulator sim(std::move(net), std::move(devices));
    const RunResult r = sim.run(1.0, 0.001, start_motor(sim.device(1), 0.1), 10);
    EXPECT_EQ(r.events, (std::vector<LogEntry>{{0.1, "démarrage de M1"}}));
    const std::vector<double>& speed = *r.device("M1")->find("speed");
    const std::vector<double>& current = *r.device("M1")->find("I");
    EXPECT_EQ(speed[5], 0.0);  // held at standstill until the start
    EXPECT_LT(current[5], 0.01);
    EXPECT_GT(current[11], 3.0);
    EXPECT_GT(speed.back(), speed[20]);
    EXPECT_GT(speed[20], 0.0);
}

}  // namespace
}  // namespace tarvolt::der::dynamics
