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

ComplexSparse assembleAdmittance(const Network& net) {
    const int n = net.numNodes();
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
        if (!pass || isInertLoop(b)) continue;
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
    ComplexSparse matrix(n, n);
    matrix.setFromTriplets(t.begin(), t.end());
    matrix.makeCompressed();
    return matrix;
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
