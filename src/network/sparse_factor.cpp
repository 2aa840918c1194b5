#include "network/sparse_factor.hpp"

#include <algorithm>
#include <cassert>
#include <new>
#include <optional>
#include <span>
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

}  // namespace

struct SparseFactor::Impl {
    FactorBackend backend;

    // KLU: its common block holds options and statistics and must outlive the two handles, which it frees.
    klu_common common{};
    klu_symbolic* symbolic = nullptr;
    klu_numeric* numeric = nullptr;
    double fullRcond = 0.0;  // min |U_kk| / max |U_kk| of the last full factorisation

    // Eigen's solver is neither copyable nor movable; it lives here, built on first use.
    std::optional<Eigen::SparseLU<RealSparse>> lu;

    explicit Impl(FactorBackend b) : backend(b) { klu_defaults(&common); }
    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;
    ~Impl() {
        if (numeric) klu_free_numeric(&numeric, &common);
        if (symbolic) klu_free_symbolic(&symbolic, &common);
    }

    static int* outer(const RealSparse& m) { return const_cast<int*>(m.outerIndexPtr()); }
    static int* inner(const RealSparse& m) { return const_cast<int*>(m.innerIndexPtr()); }
    static double* values(const RealSparse& m) { return const_cast<double*>(m.valuePtr()); }

    bool kluFull(const RealSparse& m) {
        if (numeric) klu_free_numeric(&numeric, &common);
        // halt_if_singular (the default): KLU stops at the first zero pivot and hands back no factor.
        numeric = klu_factor(outer(m), inner(m), values(m), symbolic, &common);
        throwUnlessSingular(common);
        if (!numeric || common.status != KLU_OK) {
            if (numeric) klu_free_numeric(&numeric, &common);
            return false;
        }
        if (!klu_rcond(symbolic, numeric, &common)) {
            return false;
        }
        fullRcond = common.rcond;
        return true;
    }

    bool kluReuse(const RealSparse& m) {
        const int done = klu_refactor(outer(m), inner(m), values(m), symbolic, numeric, &common);
        throwUnlessSingular(common);
        if (!done || common.status != KLU_OK) {
            return false;
        }
        if (!klu_rcond(symbolic, numeric, &common)) {
            return false;
        }
        return common.rcond > 0.0 && common.rcond >= REUSE_DEGRADATION * fullRcond;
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
        if (impl_->numeric) klu_free_numeric(&impl_->numeric, &impl_->common);
        if (impl_->symbolic) klu_free_symbolic(&impl_->symbolic, &impl_->common);
        impl_->symbolic = klu_analyze(static_cast<int>(matrix.rows()), Impl::outer(matrix), Impl::inner(matrix),
                                      &impl_->common);
        throwUnlessSingular(impl_->common);
        break;
    case FactorBackend::sparseLU:
        impl_->lu->analyzePattern(matrix);
        break;
    }
}

bool SparseFactor::factorize(const RealSparse& matrix) {
    switch (impl_->backend) {
    case FactorBackend::klu:
        assert(impl_->symbolic);
        if (impl_->numeric && impl_->kluReuse(matrix)) {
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
        return impl_->common.mempeak;
    case FactorBackend::sparseLU:
        return 0;
    }
    return 0;
}

void SparseFactor::solve(const Eigen::VectorXd& rhs, Eigen::VectorXd& x) const {
    assert(&rhs != &x);
    switch (impl_->backend) {
    case FactorBackend::klu:
        assert(impl_->numeric);
        x = rhs;
        klu_solve(impl_->symbolic, impl_->numeric, static_cast<int>(x.size()), 1, x.data(), &impl_->common);
        return;
    case FactorBackend::sparseLU:
        x = impl_->lu->solve(rhs);
        return;
    }
}

struct ComplexSparseFactor::Impl {
    klu_common common{};
    klu_symbolic* symbolic = nullptr;
    klu_numeric* numeric = nullptr;
    std::vector<int> orderedOuter;  // the pattern `symbolic` was made for
    std::vector<int> orderedInner;

    Impl() { klu_defaults(&common); }
    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;
    ~Impl() { release(); }

    void release() {
        if (numeric) klu_z_free_numeric(&numeric, &common);
        if (symbolic) klu_free_symbolic(&symbolic, &common);
        orderedOuter.clear();
        orderedInner.clear();
    }

    bool ordered(const ComplexSparse& m) const {
        const std::span<const int> outer(m.outerIndexPtr(), static_cast<std::size_t>(m.outerSize()) + 1);
        const std::span<const int> inner(m.innerIndexPtr(), static_cast<std::size_t>(m.nonZeros()));
        return symbolic != nullptr && std::ranges::equal(outer, orderedOuter) &&
               std::ranges::equal(inner, orderedInner);
    }

    // KLU's complex routines read and write interleaved real and imaginary parts, the layout that
    // std::complex<double> guarantees for its arrays.
    static double* interleaved(std::complex<double>* values) { return reinterpret_cast<double*>(values); }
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
    if (k.ordered(matrix)) {
        if (k.numeric) klu_z_free_numeric(&k.numeric, &k.common);
    } else {
        k.release();
        k.symbolic = klu_analyze(static_cast<int>(matrix.rows()), outer, inner, &k.common);
        throwUnlessSingular(k.common);
        if (!k.symbolic) return false;
        k.orderedOuter.assign(outer, outer + matrix.outerSize() + 1);
        k.orderedInner.assign(inner, inner + matrix.nonZeros());
    }
    // halt_if_singular (the default): KLU stops at the first zero pivot and hands back no factor.
    k.numeric = klu_z_factor(outer, inner, Impl::interleaved(const_cast<std::complex<double>*>(matrix.valuePtr())),
                             k.symbolic, &k.common);
    throwUnlessSingular(k.common);
    if (!k.numeric || k.common.status != KLU_OK) {
        if (k.numeric) klu_z_free_numeric(&k.numeric, &k.common);
        return false;
    }
    return true;
}

void ComplexSparseFactor::solve(Eigen::VectorXcd& x) const {
    assert(impl_->numeric);
    klu_z_solve(impl_->symbolic, impl_->numeric, static_cast<int>(x.size()), 1, Impl::interleaved(x.data()),
                &impl_->common);
}

void ComplexSparseFactor::releaseFactors() {
    if (impl_->numeric) klu_z_free_numeric(&impl_->numeric, &impl_->common);
}

void ComplexSparseFactor::solveAdjoint(Eigen::VectorXcd& x) const {
    assert(impl_->numeric);
    klu_z_tsolve(impl_->symbolic, impl_->numeric, static_cast<int>(x.size()), 1, Impl::interleaved(x.data()),
                 /*conj_solve=*/1, &impl_->common);
}

}  // namespace tarvolt::network
