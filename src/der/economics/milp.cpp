#include "der/economics/milp.hpp"

#include <fmt/format.h>

#include <Eigen/SparseCore>
#include <algorithm>
#include <cmath>
#include <memory>
#include <mutex>
#include <numeric>

#include "core/deadline.hpp"
#include "der/economics/cbc_library.hpp"
#include "core/errors.hpp"
#include "core/number_text.hpp"

namespace tarvolt::der::economics {
namespace {

using core::ValueError;

// CBC's value for "no bound": its infinity is the largest double, not IEEE infinity.
constexpr double CBC_INFINITY = std::numeric_limits<double>::max();
// CLP reads any bound at or beyond 1e30 as infinite.
constexpr double CBC_HUGE = 1e30;

double toCbc(double value) {
    if (value >= CBC_HUGE) return CBC_INFINITY;
    if (value <= -CBC_HUGE) return -CBC_INFINITY;
    return value;
}

struct CbcDeleter {
    decltype(&Cbc_deleteModel) deleteModel;
    void operator()(Cbc_Model* model) const noexcept { deleteModel(model); }
};

// CBC's command driver reads and writes global parameter state, so two solves never run at once in one
// process (the server's in-thread mode computes in several threads of one process).
std::mutex& cbcMutex() {
    static std::mutex mutex;
    return mutex;
}

void checkRoom(std::int64_t current, std::int64_t extra) {
    if (extra > MAX_COEFFICIENTS - current) {
        throw ValueError(fmt::format("modèle trop grand : {} coefficients", current + extra));
    }
}

}  // namespace

std::size_t Index::size() const {
    if (const auto* block = std::get_if<Block>(&index_)) return static_cast<std::size_t>(block->size);
    return std::get<std::vector<int>>(index_).size();
}

int Index::operator[](std::size_t k) const {
    if (const auto* block = std::get_if<Block>(&index_)) return block->first + static_cast<int>(k);
    return std::get<std::vector<int>>(index_)[k];
}

bool Solution::contains(std::string_view name) const {
    return std::any_of(blocks.begin(), blocks.end(), [&](const auto& b) { return b.first == name; });
}

std::span<const double> Solution::operator[](std::string_view name) const {
    for (const auto& [blockName, block] : blocks) {
        if (blockName == name) return values(block);
    }
    throw core::KeyError(fmt::format("'{}'", name));
}

Block Model::block(std::string_view name) const {
    const auto it = varIndex_.find(std::string(name));
    if (it == varIndex_.end()) throw core::KeyError(fmt::format("'{}'", name));
    return vars_[it->second].second;
}

bool Model::has_block(std::string_view name) const { return varIndex_.contains(std::string(name)); }

Block Model::var(std::string_view name, int n, const VarOptions& options) {
    if (varIndex_.contains(std::string(name))) {
        throw ValueError(fmt::format("variable {} déjà définie", name));
    }
    if (n < 0 || n > std::numeric_limits<int>::max() - n_cols()) {
        throw ValueError(fmt::format("variable {} : nombre de colonnes impossible ({})", name, n));
    }
    const auto count = static_cast<std::size_t>(n);
    // Every broadcast is checked before anything is appended, so a refused block leaves the model as it was.
    std::vector<double> lower = options.lb.broadcast(count, fmt::format("variable {} : borne inférieure", name));
    std::vector<double> upper = options.ub.broadcast(count, fmt::format("variable {} : borne supérieure", name));
    const std::vector<double> cost = options.cost.broadcast(count, fmt::format("variable {} : coût", name));
    const bool integer = options.integer || options.binary;
    if (options.binary) {
        // Clipped, not replaced: a binary created with lb = 1 stays fixed at 1. std::max keeps a NaN first
        // argument, which the solve then refuses.
        for (double& v : lower) v = std::max(v, 0.0);
        for (double& v : upper) v = std::min(v, 1.0);
    }
    const Block block{n_cols(), n};
    lb_.insert(lb_.end(), lower.begin(), lower.end());
    ub_.insert(ub_.end(), upper.begin(), upper.end());
    c_.insert(c_.end(), cost.begin(), cost.end());
    integ_.insert(integ_.end(), count, integer ? 1 : 0);
    varIndex_.emplace(std::string(name), vars_.size());
    vars_.emplace_back(std::string(name), block);
    return block;
}

void Model::check_column(int column) const {
    if (column < 0 || column >= n_cols()) {
        throw ValueError(fmt::format("modèle {} : colonne {} inexistante ({} colonnes)", name_, column, n_cols()));
    }
}

void Model::add_cost(const Index& idx, const Reals& coef) {
    const std::size_t n = idx.size();
    const std::vector<double> values = coef.broadcast(n, "coût ajouté");
    for (std::size_t k = 0; k < n; ++k) check_column(idx[k]);
    for (std::size_t k = 0; k < n; ++k) c_[static_cast<std::size_t>(idx[k])] += values[k];
}

void Model::reserve_coefficients(std::int64_t extra) { checkRoom(n_coefficients(), extra); }

Block Model::add(std::span<const Term> terms, const RowBounds& bounds) {
    if (terms.empty()) throw ValueError("contrainte sans terme");
    std::size_t m = 0;
    for (const Term& term : terms) m = std::max(m, term.index.size());
    std::int64_t extra = 0;
    for (const Term& term : terms) {
        const std::size_t len = term.index.size();
        if (len != 1 && len != m) throw ValueError("termes de longueurs différentes");
        if (!term.coef.fits(m)) {
            throw ValueError(fmt::format("coefficient : {} valeurs pour {} lignes", term.coef.size(), m));
        }
        extra += static_cast<std::int64_t>(m);
    }
    const Reals& lo = bounds.rhs ? *bounds.rhs : bounds.lo;
    const Reals& hi = bounds.rhs ? *bounds.rhs : bounds.hi;
    std::vector<double> lower = lo.broadcast(m, "borne inférieure de contrainte");
    std::vector<double> upper = hi.broadcast(m, "borne supérieure de contrainte");
    checkRoom(n_coefficients(), extra);
    if (static_cast<std::int64_t>(m) > std::numeric_limits<int>::max() - nrows_) {
        throw ValueError(fmt::format("modèle trop grand : {} lignes", nrows_ + static_cast<std::int64_t>(m)));
    }
    // Grow geometrically: reserving the exact total on every call would copy the triplets once per call.
    const std::size_t total = vals_.size() + static_cast<std::size_t>(extra);
    if (total > vals_.capacity()) {
        const std::size_t capacity = std::max(total, 2 * vals_.capacity());
        rows_.reserve(capacity);
        cols_.reserve(capacity);
        vals_.reserve(capacity);
    }
    for (const Term& term : terms) {
        const bool repeated = term.index.size() == 1;
        for (std::size_t r = 0; r < m; ++r) {
            rows_.push_back(nrows_ + static_cast<int>(r));
            cols_.push_back(term.index[repeated ? 0 : r]);
            vals_.push_back(term.coef.at(r));
        }
    }
    lo_.insert(lo_.end(), lower.begin(), lower.end());
    hi_.insert(hi_.end(), upper.begin(), upper.end());
    const Block rows{nrows_, static_cast<int>(m)};
    nrows_ += static_cast<int>(m);
    return rows;
}

int Model::add_sum(const Index& idx, const Reals& coef, const SumBounds& bounds) {
    const std::size_t n = idx.size();
    if (n == 0) throw ValueError("somme sans colonne");
    const std::vector<double> values = coef.broadcast(n, "coefficient de somme");
    checkRoom(n_coefficients(), static_cast<std::int64_t>(n));
    if (nrows_ == std::numeric_limits<int>::max()) {
        throw ValueError(fmt::format("modèle trop grand : {} lignes", static_cast<std::int64_t>(nrows_) + 1));
    }
    for (std::size_t k = 0; k < n; ++k) {
        rows_.push_back(nrows_);
        cols_.push_back(idx[k]);
        vals_.push_back(values[k]);
    }
    lo_.push_back(bounds.rhs ? *bounds.rhs : bounds.lo);
    hi_.push_back(bounds.rhs ? *bounds.rhs : bounds.hi);
    return nrows_++;
}

Solution Model::solve(const SolveOptions& options) const {
    const int n = n_cols();
    if (n == 0) throw ValueError(fmt::format("modèle {} : aucune variable", name_));
    if (!(options.time_limit > 0.0)) {
        throw ValueError(
            fmt::format("modèle {} : limite de temps non positive ({})", name_, core::numberText(options.time_limit)));
    }
    if (!(options.mip_rel_gap >= 0.0) || !std::isfinite(options.mip_rel_gap)) {
        throw ValueError(
            fmt::format("modèle {} : écart relatif invalide ({})", name_, core::numberText(options.mip_rel_gap)));
    }
    // CBC takes NaN for a number, and CLP aborts the process on a lower bound infinite upwards (or an upper bound
    // infinite downwards): refuse them here, where they can be named.
    for (int j = 0; j < n; ++j) {
        const auto k = static_cast<std::size_t>(j);
        if (!std::isfinite(c_[k])) {
            throw ValueError(
                fmt::format("modèle {} : coût non fini ({}) sur la colonne {}", name_, core::numberText(c_[k]), j));
        }
        if (std::fabs(c_[k]) >= CBC_HUGE) {
            throw ValueError(
                fmt::format("modèle {} : coût démesuré ({}) sur la colonne {}", name_, core::numberText(c_[k]), j));
        }
        if (std::isnan(lb_[k]) || std::isnan(ub_[k])) {
            throw ValueError(fmt::format("modèle {} : borne NaN sur la colonne {}", name_, j));
        }
        if (lb_[k] >= CBC_HUGE || ub_[k] <= -CBC_HUGE) {
            throw ValueError(fmt::format("modèle {} : bornes impossibles sur la colonne {} ([{}, {}])", name_, j,
                                         core::numberText(lb_[k]), core::numberText(ub_[k])));
        }
    }
    for (std::size_t k = 0; k < vals_.size(); ++k) {
        if (!std::isfinite(vals_[k]) || std::fabs(vals_[k]) >= CBC_HUGE) {
            throw ValueError(fmt::format("modèle {} : coefficient {} ({}) en ligne {}, colonne {}", name_,
                                         std::isfinite(vals_[k]) ? "démesuré" : "non fini", core::numberText(vals_[k]),
                                         rows_[k], cols_[k]));
        }
        check_column(cols_[k]);
    }
    for (int r = 0; r < nrows_; ++r) {
        const auto k = static_cast<std::size_t>(r);
        if (std::isnan(lo_[k]) || std::isnan(hi_[k])) {
            throw ValueError(fmt::format("modèle {} : borne NaN sur la ligne {}", name_, r));
        }
        if (lo_[k] >= CBC_HUGE || hi_[k] <= -CBC_HUGE) {
            throw ValueError(fmt::format("modèle {} : bornes impossibles sur la ligne {} ([{}, {}])", name_, r,
                                         core::numberText(lo_[k]), core::numberText(hi_[k])));
        }
    }

    if (!options.start.empty() && options.start.size() != lb_.size()) {
        throw ValueError(fmt::format("modèle {} : point de départ de {} valeurs pour {} colonnes", name_,
                                     options.start.size(), n));
    }
    // Column-major with int indices is CBC's own layout; setFromTriplets sums a column named twice in a row.
    Eigen::SparseMatrix<double, Eigen::ColMajor, int> a(nrows_, n);
    {
        std::vector<Eigen::Triplet<double, int>> triplets;
        triplets.reserve(vals_.size());
        for (std::size_t k = 0; k < vals_.size(); ++k) triplets.emplace_back(rows_[k], cols_[k], vals_[k]);
        a.setFromTriplets(triplets.begin(), triplets.end());
    }
    a.makeCompressed();
    std::vector<double> colLower(lb_.size()), colUpper(ub_.size()), rowLower(lo_.size()), rowUpper(hi_.size());
    std::transform(lb_.begin(), lb_.end(), colLower.begin(), toCbc);
    std::transform(ub_.begin(), ub_.end(), colUpper.begin(), toCbc);
    std::transform(lo_.begin(), lo_.end(), rowLower.begin(), toCbc);
    std::transform(hi_.begin(), hi_.end(), rowUpper.begin(), toCbc);
    const int nInt = static_cast<int>(std::count(integ_.begin(), integ_.end(), 1));
    static const int noIndex = 0;
    static const double noValue = 0.0;
    const int* inner = a.nonZeros() > 0 ? a.innerIndexPtr() : &noIndex;
    const double* value = a.nonZeros() > 0 ? a.valuePtr() : &noValue;

    Solution solution;
    std::string failure;
    {
        const CbcLibrary& lib = cbcLibrary();
        const std::lock_guard lock(cbcMutex());
        // Read once the solver is ours: time spent waiting for another solve to end counts against the calculation.
        const double time_limit = core::solver_time_limit(options.time_limit);
        const std::unique_ptr<Cbc_Model, CbcDeleter> cbc(lib.newModel(), CbcDeleter{lib.deleteModel});
        lib.loadProblem(cbc.get(), n, nrows_, a.outerIndexPtr(), inner, value, colLower.data(), colUpper.data(),
                        c_.data(), rowLower.data(), rowUpper.data());
        for (int j = 0; j < n; ++j) {
            if (integ_[static_cast<std::size_t>(j)] != 0) lib.setInteger(cbc.get(), j);
        }
        lib.setLogLevel(cbc.get(), options.verbose ? 1 : 0);
        // Wall-clock time, as the calculation's own deadline counts it; CBC counts processor time by default.
        lib.setParameter(cbc.get(), "timeMode", "elapsed");
        // No "threads" parameter: any count, one included, puts CBC on its threaded tree search, whose master
        // joins a search thread through a timed wait that now and then holds a solve of milliseconds for 10 s.
        // Without it the search runs in this thread.
        // CBC's integer preprocessing costs more than it saves on the commitment models built here: a year of
        // hourly dispatch solves in 10 s without it against 32 s with it, a week in 0.15 s against 0.19 s, and
        // time-limited runs keep incumbents within 1e-4 of each other. On the sizing model it leaves a worse plan
        // at every time limit tried (0.8 % from the bound at 120 s on the demonstration's twelve days, 0.5 % without).
        lib.setParameter(cbc.get(), "preprocess", "off");
        if (!options.heuristics) lib.setParameter(cbc.get(), "heuristicsOnOff", "off");
        if (!options.start.empty()) {
            std::vector<int> columns(static_cast<std::size_t>(n));
            std::iota(columns.begin(), columns.end(), 0);
            lib.setMIPStartI(cbc.get(), n, columns.data(), options.start.data());
        }
        lib.setMaximumSeconds(cbc.get(), std::min(time_limit, 1e9));
        lib.setAllowableFractionGap(cbc.get(), options.mip_rel_gap);
        lib.solve(cbc.get());
        solution.nodes = lib.getNodeCount(cbc.get());

        const double* x = lib.bestSolution(cbc.get());
        // A pure LP never goes through branch and bound, and its solution is the continuous one.
        if (x == nullptr && nInt == 0 && lib.isProvenOptimal(cbc.get()) != 0) x = lib.getColSolution(cbc.get());
        const bool timeLimit = lib.isSecondsLimitReached(cbc.get()) != 0 || lib.secondaryStatus(cbc.get()) == 4;
        const bool abandoned = lib.isAbandoned(cbc.get()) != 0 || lib.isInitialSolveAbandoned(cbc.get()) != 0;
        if (x != nullptr) {
            const bool proven = lib.isProvenOptimal(cbc.get()) != 0;
            const bool gapStop = lib.secondaryStatus(cbc.get()) == 2;
            if (timeLimit) {
                solution.status = "arrêt sur limite de temps (solution réalisable)";
            } else if (gapStop) {
                solution.status = "arrêt sur l'écart relatif";
            } else if (proven) {
                solution.status = "optimal";
            } else if (abandoned) {
                solution.status = "abandon (difficultés numériques)";
            } else {
                solution.status = "arrêt sur limite de temps (solution réalisable)";
            }
            solution.x.assign(x, x + n);
            const double objective = lib.getObjValue(cbc.get());
            solution.objective = objective + constant;
            if (proven && !timeLimit && !gapStop) {
                solution.gap = 0.0;
            } else {
                const double bound = lib.getBestPossibleObjValue(cbc.get());
                const double diff = std::fabs(objective - bound);
                solution.gap = objective != 0.0 ? diff / std::fabs(objective) : (diff == 0.0 ? 0.0 : INF);
            }
        } else if (nInt > 0) {
            if (lib.isContinuousUnbounded(cbc.get()) != 0) {
                failure = "non borné";
            } else if (lib.isProvenInfeasible(cbc.get()) != 0) {
                failure = "infaisable";
            } else if (timeLimit) {
                failure = "arrêt sur limite de temps (aucune solution réalisable)";
            } else if (abandoned) {
                failure = "abandon (difficultés numériques)";
            } else {
                failure = "infaisable";
            }
        } else {
            // CBC reports an unbounded LP as "proven infeasible": an LP whose first solve is neither optimal nor
            // primal infeasible is unbounded (or abandoned, or stopped by the clock).
            if (lib.isInitialSolveProvenPrimalInfeasible(cbc.get()) != 0) {
                failure = "infaisable";
            } else if (abandoned) {
                failure = "abandon (difficultés numériques)";
            } else if (timeLimit) {
                failure = "arrêt sur limite de temps (aucune solution réalisable)";
            } else {
                failure = "non borné";
            }
        }
    }
    if (!failure.empty()) throw core::InfeasibleError(fmt::format("{} : pas de solution ({})", name_, failure));
    solution.n_vars = n;
    solution.n_cons = nrows_;
    solution.n_int = nInt;
    solution.blocks = vars_;
    return solution;
}

}  // namespace tarvolt::der::economics
