#pragma once
// The result of one short-circuit study: the fault record, the unit port potentials and one record per
// element. It is the only way the answer, the earthing report and the protection studies see the fault.
//
// Units: currents in A rms and voltages in V as phasors on the angle of the equivalent source E (real),
// impedances in ohm; sequence currents flow from the network into the fault.
#include <array>
#include <complex>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace tarvolt::network {
class Dipole;
}

namespace tarvolt::shortcircuit {

// Port Id → potential (V per A, that is ohm) for 1 A injected into the network at the fault point. A study
// fills it once with both ports of every element and its readers look ports up: a vector sorted by Id holds
// it in a third of a hash map's memory, without a node per port to allocate and free.
// Invariant: entries_ is sorted by Id, each Id once.
class PortPotentials {
public:
    using value_type = std::pair<std::int64_t, std::complex<double>>;
    using const_iterator = std::vector<value_type>::const_iterator;

    PortPotentials() = default;
    // From (Id, potential) pairs in any order; of pairs with the same Id the last one counts.
    explicit PortPotentials(std::vector<value_type> entries);

    [[nodiscard]] const_iterator find(std::int64_t id) const;
    [[nodiscard]] const_iterator begin() const { return entries_.begin(); }
    [[nodiscard]] const_iterator end() const { return entries_.end(); }
    // Throws std::out_of_range for an Id that is not there.
    [[nodiscard]] const std::complex<double>& at(std::int64_t id) const;
    // The potential of the Id, entered as 0 where it is not there yet (in place: for small maps).
    std::complex<double>& operator[](std::int64_t id);
    [[nodiscard]] std::size_t size() const { return entries_.size(); }
    [[nodiscard]] bool empty() const { return entries_.empty(); }
    friend bool operator==(const PortPotentials&, const PortPotentials&) = default;

private:
    friend class PortOrder;
    struct Sorted {};
    // From pairs sorted by Id, each Id once.
    PortPotentials(Sorted, std::vector<value_type> entries) : entries_(std::move(entries)) {}

    std::vector<value_type> entries_;
};

// How PortPotentials keeps a list of (Id, potential) pairs, read off the list's Ids once: a study lists both ports of
// every element in element order for each sequence and for the state before the fault, so their order is found once
// and every later list is laid out by it instead of being sorted again.
class PortOrder {
public:
    explicit PortOrder(std::span<const std::int64_t> ids);
    // The pairs of the Ids given with these potentials, one by Id in the order given, as PortPotentials keeps them.
    [[nodiscard]] PortPotentials arrange(std::span<const std::complex<double>> potentials) const;

private:
    std::vector<std::pair<std::int64_t, std::size_t>> kept_;  // Ids ascending, each with the position that counts
};

struct ConverterContribution {
    std::string name;
    double Isk = 0.0;           // A rms at the grid voltage
    std::optional<double> Zfj;  // |transfer impedance| to the fault point, ohm; none in an island
};

struct ScResult {
    std::string type;  // fault-type code
    double c = 0.0;
    double Un = 0.0;  // V, line to line
    double E = 0.0;   // V, c·Un/√3
    std::complex<double> Z1, Z2, Z0;
    // Indexed by sequence number: [0] zero, [1] positive, [2] negative; a sequence whose impedance is
    // infinite has an empty map. Every port of every request element is there otherwise, the ports inside
    // a series chain included.
    std::array<PortPotentials, 3> port_v;
    std::complex<double> I0, I1, I2;
    std::complex<double> Ia, Ib, Ic;
    std::complex<double> IE;  // 3·I0
    double Ik = 0.0;
    double kappa = 0.0;
    double ip = 0.0;
    bool far = false;
    std::optional<double> Ib_break;
    std::optional<double> Ik_steady;
    double Sk = 0.0;                                  // VA
    std::string phase;                                // "a" or "b"
    std::vector<std::pair<std::string, double>> all;  // fault-type code → Ik, in table order
    std::string Icc_type;
    std::int64_t fault_port = 0;
    double Ik_PF = 0.0;
    std::complex<double> E_eq;
    std::vector<ConverterContribution> converters;
    bool island = false;
    // Port Id → the port's positive-sequence potential before the fault (V), where a ratio or a phase shift lies
    // in the network: the network's state without load, E at the fault's bus and E/t beyond each ratio t, with the
    // drops of the currents that circulate round a loop whose ratios do not multiply to 1; 0 on the neutral. Empty
    // without any ratio: every port off the neutral then stands at E.
    PortPotentials prefault;
    // F: the zero-sequence capacitance that each neutral-earthing device's own zone holds (the capacitances that
    // its zero-sequence network reaches), by the device's element position.
    std::vector<std::pair<std::size_t, double>> earth_c0;
};

// A port's positive-sequence potential before the fault (V): its entry in `prefault`, E where that is empty.
[[nodiscard]] std::complex<double> prefault_potential(const ScResult& sc, std::int64_t portId);

struct ElementRecord {
    std::array<std::complex<double>, 3> I;     // phases a, b, c, A
    std::array<std::complex<double>, 3> U;     // phases a, b, c, V (pre-fault E included)
    std::array<std::complex<double>, 3> Iseq;  // sequences 0, 1, 2, A
    int ref = 0;                               // index of the reference phase
};

// One record per element, each under its element's Id. The study writes them in element order, so that
// elements of different kinds that share an Id keep their own records: an element's record is the one at its
// position when that one carries its Id. Records written for Ids in another order (by hand) are found by Id;
// writing an Id again replaces its first record.
// Invariant: index_ maps every Id of ids_ to the position of its first record.
class ElementRecords {
public:
    // The record of the element at the next position (element order).
    void append(std::int64_t id, const ElementRecord& record);
    void set(std::int64_t id, const ElementRecord& record);
    // The first record of the Id.
    [[nodiscard]] const ElementRecord* find(std::int64_t id) const;
    // The element's own record.
    [[nodiscard]] const ElementRecord* find(const network::Dipole& d) const;
    [[nodiscard]] std::size_t size() const { return ids_.size(); }
    [[nodiscard]] std::int64_t id(std::size_t k) const { return ids_[k]; }
    [[nodiscard]] const ElementRecord& record(std::size_t k) const { return records_[k]; }
    void reserve(std::size_t count);

private:
    std::vector<std::int64_t> ids_;
    std::vector<ElementRecord> records_;
    std::unordered_map<std::int64_t, std::size_t> index_;
};

struct ShortCircuitResult {
    ScResult scResult;
    ElementRecords per_dipole;
};

}  // namespace tarvolt::shortcircuit
