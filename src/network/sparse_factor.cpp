#include "network/sparse_factor.hpp"

#include <algorithm>
#include <cassert>
#include <new>
#include <optional>
#include <span>
#include <type_traits>
#include <vector>

#include <Eigen/SparseLU>
#include <klu.h>

#include <fmt/format.h>

#include "core/errors.hpp"

namespace tarvolt::network {

namespace {

// A refactorisation keeps the rows chosen as pivots at the last full factorisation. Newton's Jacobians
// change little from one pass to the next, so the old pivots usually stay good, and skipping the pivot
// search and the symbolic work makes a factorisation about three times cheaper. When they are no longer
// good (a pivot is zero, or the ratio of the smallest to the largest pivot falls a thousandfold below that
// of the full factorisation) the matrix is factorised again with a fresh partial-pivoting search, which
// alone decides whether it is singular. The pivot ratio costs one pass over the diagonal of U; the
// pivot-growth estimate would cost as much as the refactorisation itself.
constexpr double REUSE_DEGRADATION = 1e-3;

// KLU reports by status. Only a zero pivot (KLU_SINGULAR) is a property of the matrix; running out of
// memory or an index range KLU cannot hold must reach the caller as a failure, never as "singular".
void throwUnlessSingular(const klu_common& common) {
    switch (common.status) {
    case KLU_OK:
    case KLU_SINGULAR:
        return;
    case KLU_OUT_OF_MEMORY:
        throw std::bad_alloc();
    default:
        throw core::ServerError(fmt::format("factorisation KLU impossible (statut {})", common.status));
    }
}

// KLU's handles for one matrix at a time: the common block (options and statistics), the ordering of a pattern
// and the factors of its values. The common block must outlive the two handles, which are freed through it;
// factors of complex values are freed by KLU's complex routine. Scalar is double or std::complex<double>.
template <typename Scalar>
struct KluHandles {
    static constexpr bool isComplex = !std::is_same_v<Scalar, double>;

    klu_common common{};
    klu_symbolic* symbolic = nullptr;
    klu_numeric* numeric = nullptr;

    KluHandles() { klu_defaults(&common); }
    KluHandles(const KluHandles&) = delete;
    KluHandles& operator=(const KluHandles&) = delete;
    ~KluHandles() { freeOrdering(); }

    void freeFactors() {
        if (!numeric) return;
        if constexpr (isComplex) {
            klu_z_free_numeric(&numeric, &common);
        } else {
            klu_free_numeric(&numeric, &common);
        }
    }

    // The factors go with the ordering they were made for.
    void freeOrdering() {
        freeFactors();
        if (symbolic) klu_free_symbolic(&symbolic, &common);
    }

    // Orders the pattern of the n × n compressed matrix afresh; false when KLU hands back no ordering.
    bool order(int n, int* outer, int* inner) {
        freeOrdering();
        symbolic = klu_analyze(n, outer, inner, &common);
        throwUnlessSingular(common);
        return symbolic != nullptr;
    }

    // Factorises values of the ordered pattern afresh, with a partial-pivoting search; false, and no factors,
    // when a pivot is zero. halt_if_singular (the default): KLU stops at the first zero pivot.
    bool factor(int* outer, int* inner, Scalar* values) {
        freeFactors();
        if constexpr (isComplex) {
            numeric = klu_z_factor(outer, inner, interleaved(values), symbolic, &common);
        } else {
            numeric = klu_factor(outer, inner, values, symbolic, &common);
        }
        throwUnlessSingular(common);
        if (!numeric || common.status != KLU_OK) {
            freeFactors();
            return false;
        }
        return true;
    }

    // x ← A⁻¹ · x for the n unknowns, with the factors held.
    void solve(Scalar* x, int n) {
        if constexpr (isComplex) {
            klu_z_solve(symbolic, numeric, n, 1, interleaved(x), &common);
        } else {
            klu_solve(symbolic, numeric, n, 1, x, &common);
        }
    }

    // KLU's complex routines read and write interleaved real and imaginary parts, the layout that
    // std::complex<double> guarantees for its arrays.
    static double* interleaved(std::complex<double>* values) { return reinterpret_cast<double*>(values); }
};

}  // namespace

struct SparseFactor::Impl {
    FactorBackend backend;

    KluHandles<double> klu;
    double fullRcond = 0.0;  // min |U_kk| / max |U_kk| of the last full factorisation

    // Eigen's solver is neither copyable nor movable; it lives here, built on first use.
    std::optional<Eigen::SparseLU<RealSparse>> lu;

    explicit Impl(FactorBackend b) : backend(b) {}

    static int* outer(const RealSparse& m) { return const_cast<int*>(m.outerIndexPtr()); }
    static int* inner(const RealSparse& m) { return const_cast<int*>(m.innerIndexPtr()); }
    static double* values(const RealSparse& m) { return const_cast<double*>(m.valuePtr()); }

    bool kluFull(const RealSparse& m) {
        if (!klu.factor(outer(m), inner(m), values(m))) {
            return false;
        }
        if (!klu_rcond(klu.symbolic, klu.numeric, &klu.common)) {
            return false;
        }
        fullRcond = klu.common.rcond;
        return true;
    }

    bool kluReuse(const RealSparse& m) {
        const int done = klu_refactor(outer(m), inner(m), values(m), klu.symbolic, klu.numeric, &klu.common);
        throwUnlessSingular(klu.common);
        if (!done || klu.common.status != KLU_OK) {
            return false;
        }
        if (!klu_rcond(klu.symbolic, klu.numeric, &klu.common)) {
            return false;
        }
        return klu.common.rcond > 0.0 && klu.common.rcond >= REUSE_DEGRADATION * fullRcond;
    }
};

SparseFactor::SparseFactor(FactorBackend backend) : impl_(std::make_unique<Impl>(backend)) {
    switch (backend) {
    case FactorBackend::klu:
        break;
    case FactorBackend::sparseLU:
        impl_->lu.emplace();
        break;
    }
}

SparseFactor::SparseFactor(SparseFactor&&) noexcept = default;
SparseFactor& SparseFactor::operator=(SparseFactor&&) noexcept = default;
SparseFactor::~SparseFactor() = default;

void SparseFactor::analyzePattern(const RealSparse& matrix) {
    assert(matrix.isCompressed() && matrix.rows() == matrix.cols());
    switch (impl_->backend) {
    case FactorBackend::klu:
        // KLU reports every failure to order by its status, which has thrown by then.
        (void)impl_->klu.order(static_cast<int>(matrix.rows()), Impl::outer(matrix), Impl::inner(matrix));
        break;
    case FactorBackend::sparseLU:
        impl_->lu->analyzePattern(matrix);
        break;
    }
}

bool SparseFactor::factorize(const RealSparse& matrix) {
    switch (impl_->backend) {
    case FactorBackend::klu:
        assert(impl_->klu.symbolic);
        if (impl_->klu.numeric && impl_->kluReuse(matrix)) {
            return true;
        }
        return impl_->kluFull(matrix);
    case FactorBackend::sparseLU:
        // SparseLU pivots by partial pivoting and reports a column with no nonzero pivot as an issue.
        impl_->lu->factorize(matrix);
        return impl_->lu->info() == Eigen::Success;
    }
    return false;
}

std::size_t SparseFactor::peakBytes() const {
    switch (impl_->backend) {
    case FactorBackend::klu:
        return impl_->klu.common.mempeak;
    case FactorBackend::sparseLU:
        return 0;
    }
    return 0;
}

void SparseFactor::solve(const Eigen::VectorXd& rhs, Eigen::VectorXd& x) const {
    assert(&rhs != &x);
    switch (impl_->backend) {
    case FactorBackend::klu:
        assert(impl_->klu.numeric);
        x = rhs;
        impl_->klu.solve(x.data(), static_cast<int>(x.size()));
        return;
    case FactorBackend::sparseLU:
        x = impl_->lu->solve(rhs);
        return;
    }
}

struct ComplexSparseFactor::Impl {
    KluHandles<std::complex<double>> klu;
    std::vector<int> orderedOuter;  // the pattern of klu's ordering
    std::vector<int> orderedInner;

    bool ordered(const ComplexSparse& m) const {
        const std::span<const int> outer(m.outerIndexPtr(), static_cast<std::size_t>(m.outerSize()) + 1);
        const std::span<const int> inner(m.innerIndexPtr(), static_cast<std::size_t>(m.nonZeros()));
        return klu.symbolic != nullptr && std::ranges::equal(outer, orderedOuter) &&
               std::ranges::equal(inner, orderedInner);
    }
};

ComplexSparseFactor::ComplexSparseFactor() : impl_(std::make_unique<Impl>()) {}
ComplexSparseFactor::ComplexSparseFactor(ComplexSparseFactor&&) noexcept = default;
ComplexSparseFactor& ComplexSparseFactor::operator=(ComplexSparseFactor&&) noexcept = default;
ComplexSparseFactor::~ComplexSparseFactor() = default;

bool ComplexSparseFactor::factorize(const ComplexSparse& matrix) {
    assert(matrix.isCompressed() && matrix.rows() == matrix.cols());
    Impl& k = *impl_;
    int* const outer = const_cast<int*>(matrix.outerIndexPtr());
    int* const inner = const_cast<int*>(matrix.innerIndexPtr());
    if (!k.ordered(matrix)) {
        k.orderedOuter.clear();
        k.orderedInner.clear();
        if (!k.klu.order(static_cast<int>(matrix.rows()), outer, inner)) return false;
        k.orderedOuter.assign(outer, outer + matrix.outerSize() + 1);
        k.orderedInner.assign(inner, inner + matrix.nonZeros());
    }
    return k.klu.factor(outer, inner, const_cast<std::complex<double>*>(matrix.valuePtr()));
}

void ComplexSparseFactor::solve(Eigen::VectorXcd& x) const {
    assert(impl_->klu.numeric);
    impl_->klu.solve(x.data(), static_cast<int>(x.size()));
}

void ComplexSparseFactor::releaseFactors() { impl_->klu.freeFactors(); }

std::optional<Eigen::Index> ComplexSparseFactor::singularColumn() const {
    // KLU gives the column of the original matrix, n when none was singular and −1 when it did not look.
    const klu_common& common = impl_->klu.common;
    const std::vector<int>& outer = impl_->orderedOuter;
    if (common.status != KLU_SINGULAR || common.singular_col < 0 || outer.empty()) return std::nullopt;
    if (static_cast<std::size_t>(common.singular_col) >= outer.size() - 1) return std::nullopt;
    return common.singular_col;
}

void ComplexSparseFactor::solveAdjoint(Eigen::VectorXcd& x) const {
    KluHandles<std::complex<double>>& klu = impl_->klu;
    assert(klu.numeric);
    klu_z_tsolve(klu.symbolic, klu.numeric, static_cast<int>(x.size()), 1, klu.interleaved(x.data()),
                 /*conj_solve=*/1, &klu.common);
}

}  // namespace tarvolt::network
