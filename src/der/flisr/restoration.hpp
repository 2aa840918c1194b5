#pragma once
// Isolation and service restoration of one phase of switching after a permanent fault: the closed switches
// that bound the zones to isolate are opened, then pass after pass the open switch that re-energises the most
// customers is closed, whole or, when the limits refuse the whole transfer, block by block after opening the
// switches between the blocks taken and those left. Every trial configuration is one load-flow check.

#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "der/flisr/config_check.hpp"
#include "der/flisr/fault_location.hpp"
#include "der/flisr/switching_graph.hpp"

namespace tarvolt::der::flisr {

// Options, times and limits of a FLISR study. Times in seconds from the fault unless marked as durations.
struct FlisrParams {
    std::string fault_kind = "permanent";  // "transient" makes the fault transient, any other text permanent
    bool reclose = true;        // the tripped device recloses on a transient fault even if not a recloser
    double t_trip = 0.1;        // protection trip
    double t_detect = 20.0;     // duration: detection and location after the trip
    double t_remote_op = 15.0;  // duration of one remote operation
    double t_crew = 3600.0;     // earliest crew arrival with automation
    double t_patrol = 5400.0;   // fault found by patrol, without automation
    double t_manual_op = 600.0;  // duration of one manual operation
    double t_repair = 14400.0;   // repair finished
    double momentary_s = 180.0;  // duration: longest momentary interruption
    double vmin = 0.92;          // pu
    double vmax = 1.08;          // pu
    double loading_max = 100.0;  // %
    bool reconnect_der = false;  // true: every DER of the energised part counts in the checks
    bool automation = true;
};

struct LogEntry {
    double t = 0.0;  // s from the fault
    std::string text{};
    friend bool operator==(const LogEntry&, const LogEntry&) = default;
};

struct SwitchOp {
    double t = 0.0;  // s from the fault
    std::string name{};
    std::string action{};  // "ouverture" or "fermeture"
    friend bool operator==(const SwitchOp&, const SwitchOp&) = default;
};

// Block number of every node of a node set (-1 outside it), and the number of blocks.
struct BlockMap {
    std::vector<int> blk;
    int nb = 0;
};

// The parts of `nodes` separated by open switches and by closed operable ones. Nodes are visited in ascending
// byte order of their names, which numbers the blocks.
[[nodiscard]] BlockMap blocks(const DistGrid& g, const NodeMarks& nodes, const ClosedSet& closed,
                              const Operable& operable);

// Verdicts of trial configurations (ok, extremes, loading, reason; no load-flow result) by closed set. A
// verdict depends only on the grid, the closed set, the limits and the DER filter, so one cache serves every
// restorer built on the same grid, options and filter, such as the faults of one annual study.
class CheckCache {
public:
    [[nodiscard]] const Check* find(const ClosedSet& closed) const;
    const Check& store(const ClosedSet& closed, Check verdict);

private:
    struct Hash {
        std::size_t operator()(const ClosedSet& c) const { return c.hash(); }
    };
    std::unordered_map<ClosedSet, Check, Hash> verdicts_;
};

class Restorer {
public:
    // der_nodes: the DERs allowed in a check when p.reconnect_der is false. A cache, when given, must have
    // been filled only by restorers of the same grid, options and der_nodes.
    Restorer(const DistGrid& g, const FlisrParams& p, NodeMarks der_nodes, CheckCache* cache = nullptr)
        : g_(g), p_(p), der_nodes_(std::move(der_nodes)), cache_(cache) {}

    // The full check, load-flow result included.
    [[nodiscard]] Check check(const ClosedSet& closed) const;
    // Returns the time of the last operation, t0 when none is made. restore_t holds one entry per zone,
    // negative while the zone waits for supply; only negative entries are set.
    double run(ClosedSet& closed, const std::vector<int>& iso, const Operable& operable, double t0, double dt_op,
               std::vector<double>& restore_t, std::vector<LogEntry>& log, std::vector<SwitchOp>& ops,
               std::string_view phase);

    // Whether a closed switch inside comp joins a block of inc to block b2.
    [[nodiscard]] bool adjacent(const NodeMarks& comp, const BlockMap& blk, const std::vector<char>& inc, int b2,
                                const ClosedSet& closed) const;
    // The operable closed switches inside comp between a block of inc and a block outside it, in ascending
    // name order.
    [[nodiscard]] std::vector<int> cut(const NodeMarks& comp, const BlockMap& blk, const std::vector<char>& inc,
                                       const ClosedSet& closed, const Operable& operable) const;

private:
    // The verdict of a trial configuration, without the load-flow result, through the cache when there is one.
    [[nodiscard]] Check trial(const ClosedSet& closed) const;

    const DistGrid& g_;
    const FlisrParams& p_;
    NodeMarks der_nodes_;
    CheckCache* cache_;
    NodeMarks en_, comp_, gained_;
};

}  // namespace tarvolt::der::flisr
