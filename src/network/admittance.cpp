#include "network/admittance.hpp"

#include <cmath>
#include <vector>

#include <Eigen/LU>

#include "network/branch.hpp"
#include "network/dipole.hpp"
#include "network/linear_solve.hpp"
#include "network/mutual.hpp"
#include "network/network.hpp"

namespace tarvolt::network {

bool isInertLoop(const Branch& b) {
    return b.isSelfLoop() && !(b.hasRatio() && std::abs(b.ratio() - 1.0) > 1e-12);
}

std::vector<ComplexTriplet> admittanceTriplets(const Network& net) {
    const BranchList& branches = net.branches();
    std::size_t expected = 4 * branches.size() + net.busShunts().size();
    for (const MutualGroup& g : net.mutualGroups()) expected += 4 * g.branches.size() * g.branches.size();
    std::vector<ComplexTriplet> t;
    t.reserve(expected);

    for (const MutualGroup& g : net.mutualGroups()) {
        const std::size_t m = g.branches.size();
        for (std::size_t i = 0; i < m; ++i) {
            const Branch& bi = branches[g.branches[i]];
            const int ai = *bi.nodeIn();
            const int ci = *bi.nodeOut();
            for (std::size_t j = 0; j < m; ++j) {
                const Branch& bj = branches[g.branches[j]];
                const int aj = *bj.nodeIn();
                const int cj = *bj.nodeOut();
                const std::complex<double> y = g.Yb(static_cast<Eigen::Index>(i), static_cast<Eigen::Index>(j));
                t.emplace_back(ai, aj, y);
                t.emplace_back(ai, cj, -y);
                t.emplace_back(ci, aj, -y);
                t.emplace_back(ci, cj, y);
            }
        }
    }
    const std::vector<std::optional<MutualPlace>>& mutualOf = net.mutualOf();
    for (const Branch& b : branches) {
        const std::optional<Branch::SeriesPass> pass = b.stampable();
        // The self-loop test first, in place: nearly every branch joins two nodes.
        if (!pass || (b.nodeIn() && b.nodeIn() == b.nodeOut() && isInertLoop(b))) continue;
        if (static_cast<std::size_t>(b.branchNumber()) < mutualOf.size() && mutualOf[b.branchNumber()]) continue;
        const int a = *b.nodeIn();
        const int c = *b.nodeOut();
        const TwoPortStamp s = b.stamp(*pass);
        t.emplace_back(a, a, s.yff);
        t.emplace_back(c, c, s.ytt);
        t.emplace_back(a, c, s.yft);
        t.emplace_back(c, a, s.ytf);
    }
    for (const auto& [element, y] : net.busShunts()) {
        if (toSize(element) >= net.size()) continue;
        const std::optional<int> k = net.dipole(element).getBusIndex();
        if (k && *k != 0) t.emplace_back(*k, *k, y);
    }
    return t;
}

ComplexSparse compressedFromTriplets(Eigen::Index n, std::span<const ComplexTriplet> entries) {
    // setFromTriplets files the entries row by row in list order, merges each row's repeats in place and
    // then copies the rows out column-wise, which leaves every column's rows ascending. The same is done
    // here on the entries' positions alone, the values going once, straight into the final arrays: the
    // row-major copy of every value, and the matrix copied out of it, are never made. Each stored value is
    // still its first stamp, then += every later one in list order (not 0 + the first, which would turn a
    // −0 into +0).
    ComplexSparse matrix(n, n);
    if (entries.empty()) return matrix;
    const auto nodes = static_cast<std::size_t>(n);
    std::vector<int> rowStart(nodes + 1, 0);
    for (const ComplexTriplet& e : entries) ++rowStart[static_cast<std::size_t>(e.row()) + 1];
    for (std::size_t i = 0; i < nodes; ++i) rowStart[i + 1] += rowStart[i];
    // byRow: the entries' list positions, row after row, in list order within each.
    std::vector<int> byRow(entries.size());
    {
        std::vector<int> next(rowStart.begin(), rowStart.end() - 1);
        for (std::size_t k = 0; k < entries.size(); ++k) {
            byRow[static_cast<std::size_t>(next[static_cast<std::size_t>(entries[k].row())]++)] = static_cast<int>(k);
        }
    }
    // Distinct entries per column: a column counts a row once, marked by the last row that met it.
    int* outer = matrix.outerIndexPtr();
    {
        std::vector<int> lastRow(nodes, -1);
        for (std::size_t i = 0; i < nodes; ++i) {
            for (int p = rowStart[i]; p < rowStart[i + 1]; ++p) {
                const auto j = static_cast<std::size_t>(entries[static_cast<std::size_t>(byRow[p])].col());
                if (lastRow[j] == static_cast<int>(i)) continue;
                lastRow[j] = static_cast<int>(i);
                ++outer[j + 1];
            }
        }
    }
    for (std::size_t j = 0; j < nodes; ++j) outer[j + 1] += outer[j];
    matrix.resizeNonZeros(outer[nodes]);
    int* inner = matrix.innerIndexPtr();
    std::complex<double>* value = matrix.valuePtr();
    // Rows in ascending order: a column's latest place holds the row at hand exactly when this row has
    // already met the column, so a repeat is found there without a search.
    std::vector<int> next(outer, outer + nodes);
    for (std::size_t i = 0; i < nodes; ++i) {
        for (int p = rowStart[i]; p < rowStart[i + 1]; ++p) {
            const ComplexTriplet& e = entries[static_cast<std::size_t>(byRow[p])];
            const auto j = static_cast<std::size_t>(e.col());
            int& at = next[j];
            if (at > outer[j] && inner[at - 1] == static_cast<int>(i)) {
                value[at - 1] += e.value();
            } else {
                inner[at] = static_cast<int>(i);
                value[at] = e.value();
                ++at;
            }
        }
    }
    return matrix;
}

ComplexSparse assembleAdmittance(const Network& net) {
    // Assembled from the stamps without setFromTriplets, with its result bit for bit (the admittance tests
    // hold the two together): its row-major copy of every stamp and the transposed copy of that are a
    // large share of the assembly's time and fresh memory on a large network.
    return compressedFromTriplets(net.numNodes(), admittanceTriplets(net));
}

ComplexSparse reducedMatrix(const ComplexSparse& y) {
    if (y.rows() <= 1) return ComplexSparse(0, 0);
    // Node 0's row and column dropped: columns 1… in order, their entries below row 0 in stored order, as
    // the block copy takes them, written straight into the compressed arrays.
    const Eigen::Index m = y.rows() - 1;
    ComplexSparse reduced(m, m);
    reduced.reserve(y.nonZeros());
    for (Eigen::Index col = 1; col <= m; ++col) {
        reduced.startVec(col - 1);
        for (ComplexSparse::InnerIterator it(y, col); it; ++it) {
            if (it.row() >= 1) reduced.insertBack(it.row() - 1, col - 1) = it.value();
        }
    }
    reduced.finalize();
    reduced.makeCompressed();
    return reduced;
}

std::optional<Eigen::MatrixXcd> impedanceFromAdmittance(const ComplexSparse& y) {
    const ComplexSparse reduced = reducedMatrix(y);
    if (reduced.size() == 0) return std::nullopt;
    const Eigen::MatrixXcd dense(reduced);
    if (!(conditionNumber(dense) < IMPEDANCE_CONDITION_LIMIT)) return std::nullopt;
    return Eigen::MatrixXcd(Eigen::PartialPivLU<Eigen::MatrixXcd>(dense).inverse());
}

}  // namespace tarvolt::network
