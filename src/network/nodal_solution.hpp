#pragma once
// Modified nodal analysis of a linear AC or DC circuit.
//
// Unknowns, in this order: the potentials of the free nodes (every node but one reference node per island,
// ascending; an island whose transformer loops multiply to a ratio other than 1 is held by the transformers'
// neutral returns and keeps no reference), then the currents of the zero-impedance branches other than
// self-loops without a ratio (branch order), each flowing from nodeIn to nodeOut at the nodeIn end. Rows:
// the current balance of each free node (sum of currents leaving it into its branches, ideal-branch currents
// included, is zero), then one voltage constraint per ideal branch. A self-loop through a ratio enters like
// any branch with both ends on one node (a shunt to the neutral); one without a ratio adds nothing.
//
// Branch with impedance, ratio T (T = 1 without one), y = Yeq: the current leaving nodeIn is
// y/|T|²·Va − y/conj(T)·Vc + y·Eeq/conj(T), the current leaving nodeOut is −y/T·Va + y·Vc − y·Eeq; the
// constant parts go to the right-hand side. Branch with a current source: no admittance; Jeq leaves nodeIn
// and conj(T)·Jeq enters nodeOut (power through an ideal transformer is conserved). A coupled group injects
// Yb·Eeq over its branches. Ideal branch: the chain's e.m.f. sits behind its ratio, so the constraint reads
// Va/T − Vc = −Eeq, and its current leaves nodeIn as I and enters nodeOut as conj(T)·I.
//
// All quantities are SI phasors. Failures go to the network's errorMessage; nothing is thrown of its own.
#include <complex>
#include <optional>
#include <vector>

#include "network/linear_solve.hpp"

namespace tarvolt::network {

class Network;

// One reference node per island (nodes joined by branches that are closed, carry no current source and
// are no self-loop): the lowest node of each, ascending, node 0 first.
[[nodiscard]] std::vector<int> referenceNodes(const Network& net);

// Whether the solution leaves the network's stored admittance matrices rebuilt, as every other calculation
// expects, or only the numbering, branches and coupling groups it reads itself: for a caller that discards
// the network after reading the results. Both give the same results and the same failures.
enum class StoredMatrices { Rebuilt, NotNeeded };

// Solves the node potentials and writes them into the network, its ports, branches and elements. Returns
// the node potentials, or an empty vector after a failure (errorMessage then says why). `factor` (may be
// null) is handed to the linear solve, for a solution of the same network that follows.
std::vector<std::complex<double>> potentials(Network& net, SolvePath path = SolvePath::Automatic,
                                             StoredMatrices matrices = StoredMatrices::Rebuilt,
                                             ComplexSparseFactor* factor = nullptr);

// Solves, then gives the number of the first branch, or none when there is no branch.
std::optional<int> findMesh(Network& net);

}  // namespace tarvolt::network
