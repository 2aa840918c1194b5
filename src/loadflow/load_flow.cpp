/*
 * Supplies the steps that surround and feed each solver's iteration. readBusSystem flat-starts the
 * network and hands over a per-unit snapshot, so the numeric solve never touches the network
 * itself. AdmittanceRows re-sorts the column-stored matrix by row, and busPowers runs along those
 * rows to get the injections. runEnds compares these with the schedule through largestMismatch, so
 * P and Q must be current before it is called. finishLoadFlow then turns the exit code into
 * network status and writes the last state back.
 */
#include "loadflow/load_flow.hpp"

#include <cassert>
#include <cmath>
#include <utility>

#include "core/checked.hpp"
#include "network/bus_tables.hpp"
#include "network/network.hpp"

namespace tarvolt::loadflow {

LoadFlowSolver loadFlowSolver(std::string_view method) {
    for (const LoadFlowMethod& entry : LOAD_FLOW_METHODS) {
        if (entry.name == method) {
            return entry.solver;
        }
    }
    return &newtonRaphson;
}

LoadFlowResult loadFlowWithFlatStart(network::Network& net, LoadFlowSolver solver, double precision,
                                     network::FlatStartBuild build) {
    // The cast picks the two-argument overload out of the set, the same function the method table
    // points to, so the addresses compare equal. The call then goes to the longer overload,
    // because the two-argument form cannot carry `build`.
    if (solver == LoadFlowSolver(&newtonRaphson)) return newtonRaphson(net, precision, NEWTON_RAPHSON_MAX_ITER, build);
    if (solver == LoadFlowSolver(&gaussSeidel)) {
        return gaussSeidel(net, precision, GAUSS_SEIDEL_MAX_ITER, GAUSS_SEIDEL_ACCEL, build);
    }
    if (solver == LoadFlowSolver(&fastDecoupled)) return fastDecoupled(net, precision, FAST_DECOUPLED_MAX_ITER, build);
    return solver(net, precision);
}

AdmittanceRows::AdmittanceRows(const ComplexSparse& Y, Values values) {
    assert(Y.rows() == Y.cols());
    const int n = static_cast<int>(Y.rows());
    rowStart_.assign(static_cast<std::size_t>(n) + 1, 0);
    diagonal_.assign(static_cast<std::size_t>(n), -1);
    if (n == 0) {
        return;
    }
    // Counting sort by row. Columns are visited in ascending order, so every row receives its entries in
    // ascending column order, whatever the order inside a column.
    for (int j = 1; j < n; ++j) {
        for (ComplexSparse::InnerIterator it(Y, j); it; ++it) {
            if (it.row() != 0) {
                // Counted one place beyond the row's own index, so that the running sum below
                // turns counts into starts. With n = 3 and rows 1 and 2 holding 2 and 1 entries,
                // {0, 0, 2, 1} becomes {0, 0, 2, 3}: row 1 is entries 0 to 1, row 2 is entry 2 and
                // row 0 stays empty.
                ++rowStart_[static_cast<std::size_t>(it.row()) + 1];
            }
        }
    }
    for (int i = 0; i < n; ++i) {
        rowStart_[static_cast<std::size_t>(i) + 1] += rowStart_[static_cast<std::size_t>(i)];
    }
    const auto count = static_cast<Eigen::Index>(rowStart_.back());
    column_.resize(count);
    const bool keep = values == Values::kept;
    value_.resize(keep ? count : 0);
    magnitude_.resize(count);
    angle_.resize(count);
    // Next free place of each row, advanced as entries land; a copy, since rowStart_ must keep the
    // starts for the accessors.
    std::vector<int> next(rowStart_.begin(), rowStart_.end() - 1);
    for (int j = 1; j < n; ++j) {
        for (ComplexSparse::InnerIterator it(Y, j); it; ++it) {
            const auto i = static_cast<int>(it.row());
            if (i == 0) {
                continue;
            }
            const auto e = static_cast<std::size_t>(next[static_cast<std::size_t>(i)]++);
            column_[e] = j;
            if (keep) {
                value_[e] = it.value();
            }
            magnitude_[e] = std::abs(it.value());
            angle_[e] = std::arg(it.value());
            if (i == j) {
                diagonal_[static_cast<std::size_t>(i)] = static_cast<int>(e);
            }
        }
    }
}

void busPowers(const AdmittanceRows& rows, const Eigen::VectorXd& V, const Eigen::VectorXd& angV,
               Eigen::VectorXd& P, Eigen::VectorXd& Q, std::span<double> cosines, std::span<double> sines) {
    const int n = rows.numNodes();
    assert(V.size() == n && angV.size() == n && P.size() == n && Q.size() == n);
    const bool keep = !cosines.empty();
    assert(!keep || (static_cast<int>(cosines.size()) == rows.numEntries() &&
                     static_cast<int>(sines.size()) == rows.numEntries()));
    if (n > 0) {
        // The loop below starts at bus 1, so the neutral's entries have to be written here.
        P[0] = 0.0;
        Q[0] = 0.0;
    }
    for (int bus = 1; bus < n; ++bus) {
        double p = 0.0;
        double q = 0.0;
        const double vBus = V[bus];
        const double angBus = angV[bus];
        for (int e = rows.rowBegin(bus); e < rows.rowEnd(bus); ++e) {
            const int other = rows.column(e);
            // On the diagonal the two voltage angles cancel and the admittance's own argument
            // remains. For two buses at 1 pu linked by an entry of modulus 10 and argument π/2,
            // the other lagging by 0.1 rad, cos(π/2 − 0.1) ≈ 0.0998 adds about 0.998 to p.
            const double angl = rows.angle(e) - angBus + angV[other];
            const double c = std::cos(angl);
            const double s = std::sin(angl);
            const double t = vBus * V[other] * rows.magnitude(e);
            p += t * c;
            q -= t * s;
            if (keep) {
                cosines[static_cast<std::size_t>(e)] = c;
                sines[static_cast<std::size_t>(e)] = s;
            }
        }
        P[bus] = p;
        Q[bus] = q;
    }
}

std::pair<Eigen::VectorXd, Eigen::VectorXd> busPowers(const ComplexSparse& Y, const Eigen::VectorXd& V,
                                                      const Eigen::VectorXd& angV) {
    const AdmittanceRows rows(Y);
    Eigen::VectorXd P = Eigen::VectorXd::Zero(Y.rows());
    Eigen::VectorXd Q = Eigen::VectorXd::Zero(Y.rows());
    busPowers(rows, V, angV, P, Q);
    return {std::move(P), std::move(Q)};
}

double largestMismatch(const BusSystem& system, const Eigen::VectorXd& P, const Eigen::VectorXd& Q) {
    // core::nanMax keeps a NaN: a NaN mismatch must never pass the test as converged.
    double error = 0.0;
    for (const int b : system.pvpq) {
        error = core::nanMax(error, std::abs(system.Psch[b] - P[b]));
    }
    for (const int b : system.pq) {
        error = core::nanMax(error, std::abs(system.Qsch[b] - Q[b]));
    }
    return error;
}

bool runEnds(const BusSystem& system, LoadFlowOutcome& outcome, double precision, std::optional<int> maxIter) {
    LoadFlowResult& r = outcome.result;
    // A NaN mismatch makes this comparison false, so such a run goes on to the pass limit.
    if (largestMismatch(system, r.P, r.Q) <= precision) {
        outcome.exit = LoadFlowExit::converged;
        return true;
    }
    // Tested before counting: a limit of 2 allows two updates and three evaluations, and a limit
    // of 0 still evaluates the start state once.
    if (maxIter && r.cycles >= *maxIter) {
        return true;
    }
    ++r.cycles;
    return false;
}

BusSystem readBusSystem(network::Network& net) { return readBusSystem(net, network::FlatStartBuild::full); }

BusSystem readBusSystem(network::Network& net, network::FlatStartBuild build) {
    // The flat start rebuilds the matrices from the network as the previous call (or a regulator) left it
    // and puts every PQ bus back at 1 pu; angles and set-points stay as they are.
    network::initNetwork(net, {}, {}, build);
    const double Sbase = net.Sbase();
    network::BusVectors buses = network::busVectors(net);
    BusSystem s;
    s.Y = net.admittanceMatrixPU();
    s.V = buses.V / net.Ubase();
    s.angV = std::move(buses.phase);
    // Generation counts positive: 30 generated and 50 consumed on a base of 100 give −0.2.
    s.Psch = (buses.Pgen - buses.Pload) / Sbase;
    s.Qsch = (buses.Qgen - buses.Qload) / Sbase;
    s.pvpq = std::move(buses.pvpq);
    s.pq = std::move(buses.pq);
    s.pv = std::move(buses.pv);
    // finishLoadFlow only ever sets the flag to true, so a success left by an earlier call has to
    // be cleared here.
    net.setConverged(false);
    return s;
}

LoadFlowResult finishLoadFlow(network::Network& net, LoadFlowOutcome outcome) {
    net.setIterations(outcome.result.cycles);
    switch (outcome.exit) {
    case LoadFlowExit::converged:
        net.setConverged(true);
        break;
    case LoadFlowExit::iterationLimit:
        // The first failure of a request is the one reported: an earlier text stays.
        net.setFirstErrorMessage(std::move(outcome.message));
        break;
    case LoadFlowExit::singular:
        // A singular matrix says more about the network than any earlier symptom, so it replaces it.
        net.setErrorMessage(std::move(outcome.message));
        break;
    }
    LoadFlowResult& r = outcome.result;
    // Must come before the return, which moves these vectors out through the same object.
    net.setLoadFlowResults(r.P, r.Q, r.V, r.angV);
    return std::move(outcome.result);
}

}  // namespace tarvolt::loadflow
