#pragma once
// What the economic studies take from the server network and its request, and how their results go back: the
// generator elements as optimisation devices (MW, MVA, MWh in; kW, kVA, kWh out), the economic header, the grid
// purchase limit, the answer section and the profile tags on the elements (kW back to MW).

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/domain.hpp"
#include "core/ordered_map.hpp"
#include "core/request_tree.hpp"
#include "der/economics/dispatch_records.hpp"
#include "der/economics/ev_fleet.hpp"
#include "der/economics/problem_checks.hpp"
#include "network/port.hpp"

namespace tarvolt::network {
class Dipole;
class Network;
}

namespace tarvolt::bridge {

class Topology;

// The element's name, or "G" and its Id when it has none.
[[nodiscard]] std::string device_name(const network::Dipole& d);
// A numeric request tag of the element; the fallback when absent or blank. ValueError naming tag and element.
[[nodiscard]] double element_real(const network::Dipole& d, std::string_view key, double fallback);

struct RenewableEntry {
    network::DipoleIndex element;
    std::string name;
    std::vector<double> p_avail;  // kW, one per step
    double s_kva = 0.0;           // inverter rating
};

struct StorageEntry {
    network::DipoleIndex element;
    std::string name;
    double e_kwh = 0.0;
    double p_kw = 0.0;  // charge and discharge limit
    double s_kva = 0.0;
    double soc0 = 0.5;
};

struct GensetEntry {
    network::DipoleIndex element;
    std::string name;
    double p_rated = 0.0;  // kW
    double p_min_pu = 0.3;
    double fuel_price = 800.0;  // F per litre
    double start_cost = 1000.0;  // F
};

struct Components {
    std::vector<RenewableEntry> ren;
    std::vector<StorageEntry> sto;
    std::vector<GensetEntry> gen;
};

// The PV-bus elements of the network (STATCOM and SVC left out), classified by derType: "pv", "wind", "dfig"
// are renewables, "bess" batteries, anything else (and no derType) a genset.
[[nodiscard]] Components components(const Topology& topo, std::size_t T);

// The dispatch problem's records of the network's devices, field for field; the rest keeps the record's defaults.
[[nodiscard]] der::economics::Genset genset_of(const GensetEntry& e);
[[nodiscard]] der::economics::Storage storage_of(const StorageEntry& e);  // one limit for charge and discharge
[[nodiscard]] der::economics::Renewable renewable_of(const RenewableEntry& e);

// kW per step: the active load of the network's bus elements times each multiplier of the profile. An EV point's
// demand is its fleet's charging and a capacitor bank draws no active power, so both are left out.
[[nodiscard]] std::vector<double> scaled_load(const Topology& topo, std::span<const double> profile);

struct EconHeader {
    std::vector<double> load_profile;  // multiplier of every load per step
    std::size_t T = 0;
    std::vector<double> price_import;  // F/kWh, T values
    std::vector<double> price_export;
    double dt_h = 1.0;
};

// ValueError for an empty load profile, or a step that is not a positive finite length.
[[nodiscard]] EconHeader econ_header(const core::XmlTree& root);

using EvPairs = std::vector<std::pair<network::DipoleIndex, der::economics::EVFleet>>;

// kW: the request's p-import-max (+inf for no limit), or three times the most the network could draw at once
// (every fleet and battery charging at full power on top of the peak load), never below 100 kW.
[[nodiscard]] double import_max(const core::XmlTree& root, std::span<const double> load_kw, const EvPairs& evs,
                                std::span<const StorageEntry> sto);
// kW: the request's p-export-max (MW), 0 when absent (no export), +inf for no limit, held to `domain` as
// header_in holds it and named "<p-export-max>"; left Finite, a limit below zero is the problem checker's to refuse.
[[nodiscard]] double export_max(const core::XmlTree& root, core::Domain domain = core::Domain::Finite);

// What an economic study built its problem from, to name a refused setting as the request gives it.
struct EconomicRequest {
    std::string_view study;  // "dispatch", "opf": the record paths of settings the request does not give
    const Topology& topo;
    const core::XmlTree& root;
    const EconHeader& header;
    const Components& c;     // the gensets of the problem in order, the dispatch's reference genset last
    const EvPairs& evs;      // the problem's EV fleets in order
};

// A BridgeError for a setting the problem checker refused, named as the request gives it: "<tag>" for a header
// setting, "réglage <key> du dipole <element>" for an element's, with its value as the request gives it (MW, not
// the problem's kW).
[[noreturn]] void refuse_request_setting(const EconomicRequest& r, const der::economics::SettingFault& fault);
// A BridgeError for two devices whose series would share a name, the elements named by type and Id (their answer
// blocks), the source's exchange by the slack element.
[[noreturn]] void refuse_request_clash(const EconomicRequest& r, const der::economics::NameClash& clash);

// A dispatch problem checked before any model, as every road that dispatches the network checks it: the first
// setting outside its domain refused by refuse_request_setting, then two fleets of one series by
// refuse_request_clash. The solver would otherwise name the fault by its record path, which the request never gives.
void check_dispatch_problem(const EconomicRequest& r, const der::economics::DispatchProblem& pb);

// The load multipliers of a dispatch, read before its problem is built: a BridgeError "<load-profile> : …" for the
// first below zero, saying why the dispatch takes none (a negative load is generation only where a load flow
// carries it back; the dispatch sheds between zero and the load of each step).
void check_dispatch_load_profile(std::span<const double> multipliers);

// The answer section of an economic study; indicators that are not numbers are left out.
[[nodiscard]] std::string kpi_section(std::string_view tag, double cost, const core::OrderedMap& kpi,
                                      const der::economics::OrderedEntries<std::vector<double>>& series,
                                      std::string_view status);

// Each listed element's result tags replaced by its optimised profiles in MW, Mvar and MWh: Pt for all, socT for
// batteries, ut for gensets, Qt where the series hold a reactive power. A renewable's power is the series of its
// own prefix: "p_" in the OPF, "ren_" in the dispatch, whose renewables and gensets may share a name since their
// prefixes differ. KeyError for a missing series.
void set_profiles(network::Network& net, const der::economics::OrderedEntries<std::vector<double>>& S,
                  const Components& c, std::string_view renewable_prefix = "p_");

}  // namespace tarvolt::bridge
