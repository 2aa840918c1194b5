/*
 * Builds the timed actions that a run applies to its network and devices, as events made of a
 * time, a closure and a label. Calling a factory changes nothing in the simulator: the closure
 * receives it later and edits its fault list, line flags, load admittances or one of its devices.
 * Network actions set dirty to signal the change, while device actions leave it alone. Devices are
 * captured by address, so they must outlive the events that name them.
 */
#include "der/dynamics/events.hpp"

#include <fmt/format.h>

#include "core/errors.hpp"
#include "der/dynamics/induction_machine.hpp"

namespace tarvolt::der::dynamics {

namespace {

// The simulator's own object for a device argument: an action may only change a device of the run.
Device& own_device(RMSSimulator& sim, const Device* dev, const std::string& name) {
    // The lookup turns the caller's const pointer into the simulator's own mutable reference
    // without a cast, and stops an event from touching a device that belongs to another run.
    const std::optional<std::size_t> k = sim.position(*dev);
    if (!k) throw core::ValueError(fmt::format("dispositif {} absent du simulateur", name));
    return sim.device(*k);
}

void check_line(const RMSSimulator& sim, int k) {
    sim.net.check_line(k);
}

}  // namespace

std::vector<Event> fault(int bus, double t_on, double t_off, std::complex<double> z) {
    std::vector<Event> events;
    events.push_back(Event{t_on,
                           [bus, z](RMSSimulator& sim) {
                               sim.net.check_bus(bus, "défaut");
                               // A bus has one entry here: a second fault on it replaces the
                               // impedance instead of adding a parallel path, so a single erase at
                               // t_off removes it.
                               for (auto& [b, value] : sim.faults) {
                                   if (b == bus) {
                                       value = z;
                                       sim.dirty = true;
                                       return;
                                   }
                               }
                               sim.faults.emplace_back(bus, z);
                               sim.dirty = true;
                           },
                           fmt::format("défaut au noeud {}", bus)});
    events.push_back(Event{t_off,
                           [bus](RMSSimulator& sim) {
                               std::erase_if(sim.faults, [bus](const auto& e) { return e.first == bus; });
                               sim.dirty = true;
                           },
                           fmt::format("élimination du défaut {}", bus)});
    return events;
}

std::vector<Event> line_trip(int k, double t) {
    return {Event{t,
                  [k](RMSSimulator& sim) {
                      check_line(sim, k);
                      sim.net.lines[static_cast<std::size_t>(k)].in_service = false;
                      sim.dirty = true;
                  },
                  fmt::format("ouverture de la ligne {}", k)}};
}

std::vector<Event> line_close(int k, double t) {
    return {Event{t,
                  [k](RMSSimulator& sim) {
                      check_line(sim, k);
                      sim.net.lines[static_cast<std::size_t>(k)].in_service = true;
                      sim.dirty = true;
                  },
                  fmt::format("fermeture de la ligne {}", k)}};
}

std::vector<Event> load_step(int bus, double dp, double dq, double t) {
    return {Event{t,
                  [bus, dp, dq](RMSSimulator& sim) {
                      sim.net.check_bus(bus, "échelon de charge");
                      // The bus check covers the network's numbering, not this vector; until yload
                      // has one entry per bus, the indexing below would be out of bounds.
                      if (sim.yload.size() != sim.net.n()) {
                          throw core::SimulationError("échelon de charge avant l'initialisation du simulateur");
                      }
                      // At voltage V an admittance Y draws |V|² times conj(Y), hence the
                      // conjugate. For dp = 0.1 and dq = 0.05 the term is 0.1 − j0.05, which draws
                      // 0.1 + j0.05 at 1 pu and 0.081 + j0.0405 at 0.9 pu. Steps accumulate, and
                      // negative values shed load.
                      sim.yload[bus] += std::conj(std::complex<double>(dp, dq));
                      sim.dirty = true;
                  },
                  fmt::format("échelon de charge au noeud {}", bus)}};
}

std::vector<Event> set_attr(const Device& dev, const std::string& attr, const core::Value& value, double t) {
    const Device* target = &dev;
    const std::string name = dev.name();
    const std::optional<FieldInfo> info = dev.field_info(attr);
    // A misspelt name would be stored and logged as done while nothing reads it.
    if (!info) throw core::ValueError(fmt::format("dispositif {} : attribut {} inconnu", name, attr));
    // Refused now rather than when the run reaches the event.
    dev.check_change(attr, value);
    std::string label = fmt::format("{}.{} = {}", name, attr, core::valueText(value));
    if (info->use == FieldUse::Inert) label += fmt::format(" (sans effet : {} n'est lu qu'à l'initialisation)", attr);
    // The closure owns copies of name, attr and value, so the caller's strings may go away before
    // t.
    return {Event{
        t, [target, name, attr, value](RMSSimulator& sim) { own_device(sim, target, name).set_attribute(attr, value); },
        std::move(label)}};
}

std::vector<Event> start_motor(const Device& dev, double t) {
    const Device* target = &dev;
    const std::string name = dev.name();
    return {Event{t,
                  [target, name](RMSSimulator& sim) {
                      // The machine type is tested when the event runs, so an event made for
                      // another kind of device is refused at time t and not by the factory.
                      auto* machine = dynamic_cast<InductionMachine*>(&own_device(sim, target, name));
                      if (machine == nullptr) {
                          throw core::ValueError(fmt::format("{} n'est pas une machine asynchrone", name));
                      }
                      machine->connected = true;
                  },
                  fmt::format("démarrage de {}", name)}};
}

}  // namespace tarvolt::der::dynamics
