#pragma once
// der/dynamics/: RMS phasor devices and this simulator, the EMT inverter model. Uses core, circuits and der
// with its sub-folders, never a network-side folder; third party Eigen.
//
// The RMS phasor simulator: a network of algebraic equations Y·V = I solved at every stage of a fixed-step
// RK4 integration of the devices' differential equations.
//
// State layout: devices are taken in their order; each owns the next block of the state vector, as long as
// its list of states. Electrical quantities are per unit of the network base, time in seconds, phasors on an
// axis rotating at wb = 2π·f.
//
// Network solution. Voltage-kind devices are E behind Z: a Norton injection E/Z with 1/Z on the diagonal, or,
// with |Z| < 1e-12, an imposed bus voltage E; bolted faults (|z| < 1e-9) impose 0 V. With the imposed buses k
// and the others u, V[u] = Yw[u,u]⁻¹·(I[u] − Yw[u,k]·V[k]). A factorisation of Yw[u,u] is kept per
// configuration (matrix version, the (bus, Z) of every Norton source, the imposed buses): between events
// every solution is one pair of triangular solves. A source whose current exceeds its limit is taken out of
// the matrix and enters as a fixed injection at the limit, in up to four passes, and returns to it where a
// later pass finds the current it drives back within the limit (network_solution.cpp).

#include <array>
#include <complex>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <Eigen/Core>
#include <Eigen/LU>
#include <Eigen/SparseCore>
#include <Eigen/SparseLU>

#include "der/dynamics/device.hpp"
#include "der/dynamics/rnetwork.hpp"

namespace tarvolt::der::dynamics {

class RMSSimulator;

// A timed action of a run; it acts at the first time point at or after t (to 1e-12 s).
struct Event {
    double t = 0.0;  // s
    std::function<void(RMSSimulator&)> action;
    std::string label;
};

// Called after every step with the time and state at its end; true when finished (the run then drops it).
class Watcher {
public:
    virtual ~Watcher() = default;
    virtual bool operator()(RMSSimulator& sim, double t, const Eigen::VectorXd& x, double dt) = 0;
};

using LogEntry = std::pair<double, std::string>;  // (s, text)

// Tap positions of one controller: (time s, position) rows, first (0, initial position).
struct TapHistory {
    std::string name;
    int line = 0;
    std::vector<std::array<double, 2>> rows;
};

// Bus voltages and the current each device injects into its bus (by device position; 0 for a device that is
// neither source kind, which cannot happen with the present kinds), and by device 1 where that current is the
// fixed injection at the device's limit, 0 elsewhere (a source the last pass put beyond its limit hands its
// unclipped current, and reads 0).
struct NetworkSolution {
    Eigen::VectorXcd V;
    std::vector<std::complex<double>> Idev;
    std::vector<char> limited;
};

struct PowerFlowResult {
    Eigen::VectorXcd V;
    std::vector<std::complex<double>> S_dev;  // by device position, delivered power, network pu
};

// One device's recorded outputs: each key with its values, in the order the keys first appeared.
struct DeviceSeries {
    std::string name;
    std::vector<std::pair<std::string, std::vector<double>>> values;
    [[nodiscard]] const std::vector<double>* find(std::string_view key) const;
};

struct RunResult {
    std::vector<double> t;  // s, one per record
    Eigen::MatrixXd V;  // records × buses, |V| pu
    std::vector<LogEntry> events;  // in the order logged
    Eigen::VectorXd x;  // final state
    std::vector<TapHistory> taps;  // one per controller, in creation order
    std::vector<DeviceSeries> devices;  // one per device, in device order

    // The series of the last device of that name, or nothing.
    [[nodiscard]] const DeviceSeries* device(std::string_view name) const;
    // The history of the last controller of that name, or nothing.
    [[nodiscard]] const TapHistory* tap(std::string_view name) const;
};

// Largest run accepted: beyond these a request would take unbounded time or memory.
inline constexpr double MAX_STEPS = 1e7;
inline constexpr double MAX_RECORDED_VALUES = 2e7;

class RMSSimulator {
public:
    // Takes the network and the devices; writes wb, sr and the state slice into every device.
    RMSSimulator(RNetwork net, std::vector<std::unique_ptr<Device>> devices);
    RMSSimulator(const RMSSimulator&) = delete;
    RMSSimulator& operator=(const RMSSimulator&) = delete;

    [[nodiscard]] const std::vector<std::unique_ptr<Device>>& devices() const { return devices_; }
    [[nodiscard]] Device& device(std::size_t k) const { return *devices_.at(k); }
    // Position of a device in the list, or nothing when it is not one of this simulator's.
    [[nodiscard]] std::optional<std::size_t> position(const Device& device) const;
    [[nodiscard]] std::size_t nx() const { return nx_; }

    // Time derivative of the whole state at t; NaN throughout where the state or its network solution is not
    // finite, so that the devices never read a diverged state.
    [[nodiscard]] Eigen::VectorXd f(const Eigen::VectorXd& x, double t);
    void f(const Eigen::VectorXd& x, double t, Eigen::VectorXd& dx);

    // Initial load flow and sharing of each bus's power among its devices; changes nothing.
    [[nodiscard]] PowerFlowResult power_flow() const;
    // Load flows with the devices' adjustments, then V0, yload and x0; returns x0.
    Eigen::VectorXd initialize();
    // Number of load flows of the last initialize.
    [[nodiscard]] int power_flow_count() const { return power_flows_; }

    // Solves the network at (x, t). The result lives in the simulator until the next call.
    const NetworkSolution& solve_network(const Eigen::VectorXd& x, double t);

    RunResult run(double t_end, double dt = 0.001, std::vector<Event> events = {}, int record_every = 1);

    // The matrix of lines, shunts, loads and impedance faults, rebuilt when dirty.
    const Eigen::SparseMatrix<std::complex<double>>& base();
    [[nodiscard]] long version() const { return ver_; }
    [[nodiscard]] std::size_t factor_cache_size() const { return lu_.size(); }
    [[nodiscard]] const BusValues& fixed_fault() const { return fixed_fault_; }

    RNetwork net;
    BusValues faults;  // bus → fault impedance pu, in the order the faults were applied
    bool dirty = true;
    Eigen::VectorXcd V0;
    std::optional<Eigen::VectorXd> x0;
    Eigen::VectorXcd yload;  // empty until initialised
    std::vector<std::unique_ptr<Watcher>> watchers;
    std::vector<LogEntry> log_extra;
    std::vector<TapHistory> taps;

    // Load flows with more unknowns than this try the sparse Newton method before the dense solvers.
    std::size_t newton_above = 1000;

    // Reduced systems larger than this are factorised sparse. Measured on meshed networks, a dense and a
    // sparse triangular solve cost the same between 40 and 50 unknowns (1.6 against 1.8 µs at 25, 15 against
    // 9 µs at 100).
    static constexpr std::size_t DENSE_LIMIT = 40;

private:
    struct Key {
        long ver = 0;
        std::vector<std::pair<int, std::complex<double>>> sources;  // (bus, Z) of the Norton sources
        std::vector<int> imposed;  // ascending
        friend bool operator==(const Key&, const Key&) = default;
    };
    // Factorisation of Yw[un, un] for one key, with Yw[un, kn] for the imposed buses kn.
    struct Factor {
        Key key;
        std::vector<int> kn;
        std::vector<int> un;
        bool dense = true;
        Eigen::PartialPivLU<Eigen::MatrixXcd> dlu;
        Eigen::SparseLU<Eigen::SparseMatrix<std::complex<double>>, Eigen::COLAMDOrdering<int>> slu;
        Eigen::SparseMatrix<std::complex<double>> Yuk;
    };
    const Factor& factor(const Key& key);

    std::vector<std::unique_ptr<Device>> devices_;
    std::size_t nx_ = 0;
    int power_flows_ = 0;

    Eigen::SparseMatrix<std::complex<double>> Yb_;
    Eigen::SparseMatrix<std::complex<double>, Eigen::RowMajor> Yb_rows_;  // for the draw at single buses
    BusValues fixed_fault_;
    long ver_ = 0;
    std::vector<std::unique_ptr<Factor>> lu_;
    std::size_t last_factor_ = 0;

    // Workspaces of the network solution, kept to avoid allocation at every stage.
    NetworkSolution sol_;
    std::vector<Source> src_;
    std::vector<std::complex<double>> icur_;
    std::vector<std::optional<std::complex<double>>> limited_;
    std::vector<char> released_;  // by device: released from its limit once in this solution
    std::vector<char> have_;
    Eigen::VectorXcd I_, Iw_, b_, vu_, vk_;
    std::vector<std::pair<int, std::complex<double>>> fx_;
    Key key_;
    Eigen::VectorXd k1_, k2_, k3_, k4_, xs_;
    std::array<Eigen::VectorXd, 3> stage_;  // the states of a step's three later stages, for the devices' end_step
};

}  // namespace tarvolt::der::dynamics
