#pragma once
// The twelve element classes and the request's three resistor aliases, as factories.
//
// A class adds no field: each factory appends a new element to the network (type text = class name), then
// hands its own values to the element's setters in the class's order, so the setter rules apply (a value
// left as none, or not a number, keeps the field's initial value; a non-zero e.m.f. or current marks the
// port signs). The bus classes end by setting R to INF: a bus is open in the passive network.
// Every factory returns the new element's index; `owner` and `name` default to none, and a caller gives a
// name without an owner by passing {} for the owner.
#include "core/value.hpp"
#include "network/port.hpp"

namespace tarvolt::network {

class Network;

DipoleIndex addDCvoltageSource(Network& network, const core::Value& emf = {}, core::Value owner = {},
                               core::Value name = {});
DipoleIndex addACvoltageSource(Network& network, const core::Value& emf = {}, const core::Value& f = {},
                               const core::Value& phase = {}, core::Value owner = {}, core::Value name = {});
DipoleIndex addDCcurrentSource(Network& network, const core::Value& J = {}, core::Value owner = {},
                               core::Value name = {});
DipoleIndex addACcurrentSource(Network& network, const core::Value& J = {}, const core::Value& f = {},
                               const core::Value& phase = {}, core::Value owner = {}, core::Value name = {});
DipoleIndex addResistor(Network& network, const core::Value& R = {}, core::Value owner = {}, core::Value name = {});
// Sets nothing when G and B are both none; otherwise the admittance G + jB, a part that is none, false,
// zero or empty counting 0.0 (a text or list that is not empty: core::ServerError, after the element joined).
DipoleIndex addAdmittance(Network& network, const core::Value& G = {}, const core::Value& B = {},
                          core::Value owner = {}, core::Value name = {});
DipoleIndex addInductor(Network& network, const core::Value& L = {}, core::Value owner = {}, core::Value name = {});
DipoleIndex addCapacitor(Network& network, const core::Value& C = {}, core::Value owner = {}, core::Value name = {});
// R_X: a (resistance, reactance) pair, set only when it is not none.
DipoleIndex addImpedance(Network& network, const core::Value& R_X = {}, core::Value owner = {},
                         core::Value name = {});
DipoleIndex addPVbus(Network& network, const core::Value& Pgen = {}, const core::Value& Qgen = {},
                     const core::Value& V = {}, const core::Value& phase = {}, const core::Value& Pload = {},
                     const core::Value& Qload = {}, core::Value owner = {}, core::Value name = {});
DipoleIndex addPQbus(Network& network, const core::Value& Pload = {}, const core::Value& Qload = {},
                     core::Value owner = {}, core::Value name = {});
DipoleIndex addSlackBus(Network& network, const core::Value& V = {}, const core::Value& phase = {},
                        const core::Value& Pload = {}, const core::Value& Qload = {}, core::Value owner = {},
                        core::Value name = {});

// Resistors under the request's type texts: an ammeter of 0 ohm ("Amperemeter"), a voltmeter of INF
// ("Voltmeter") and a switch of SWITCH_R when closed, INF when open ("Switch").
DipoleIndex addAmperemeter(Network& network, core::Value owner = {}, core::Value name = {});
DipoleIndex addVoltmeter(Network& network, core::Value owner = {}, core::Value name = {});
DipoleIndex addSwitch(Network& network, bool closed = true, core::Value owner = {}, core::Value name = {});

}  // namespace tarvolt::network
