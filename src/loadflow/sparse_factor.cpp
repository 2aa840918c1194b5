#include "loadflow/sparse_factor.hpp"

#include <cassert>
#include <optional>

#include <Eigen/KLUSupport>
#include <Eigen/SparseLU>

namespace tarvolt::loadflow {

struct SparseFactor::Impl {
    FactorBackend backend;
    // Eigen's solvers are neither copyable nor movable; they live here, built on first use.
    std::optional<Eigen::KLU<RealSparse>> klu;
    std::optional<Eigen::SparseLU<RealSparse>> lu;
};

SparseFactor::SparseFactor(FactorBackend backend) : impl_(std::make_unique<Impl>()) {
    impl_->backend = backend;
    switch (backend) {
    case FactorBackend::klu:
        impl_->klu.emplace();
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
    assert(matrix.isCompressed());
    switch (impl_->backend) {
    case FactorBackend::klu:
        impl_->klu->analyzePattern(matrix);
        break;
    case FactorBackend::sparseLU:
        impl_->lu->analyzePattern(matrix);
        break;
    }
}

bool SparseFactor::factorize(const RealSparse& matrix) {
    switch (impl_->backend) {
    case FactorBackend::klu:
        // KLU stops at the first zero pivot and then hands back no numeric factor, which Eigen reports as
        // a numerical issue; a failed analysis (an out-of-memory) is reported the same way.
        if (impl_->klu->info() == Eigen::InvalidInput) {
            return false;
        }
        impl_->klu->factorize(matrix);
        return impl_->klu->info() == Eigen::Success;
    case FactorBackend::sparseLU:
        impl_->lu->factorize(matrix);
        return impl_->lu->info() == Eigen::Success;
    }
    return false;
}

void SparseFactor::solve(const Eigen::VectorXd& rhs, Eigen::VectorXd& x) const {
    assert(&rhs != &x);
    switch (impl_->backend) {
    case FactorBackend::klu:
        x = impl_->klu->solve(rhs);
        return;
    case FactorBackend::sparseLU:
        x = impl_->lu->solve(rhs);
        return;
    }
}

}  // namespace tarvolt::loadflow
