#pragma once
// der/economics/: this MILP on CBC, finance, economic dispatch, multi-period OPF, sizing. Uses core, circuits
// and der with its sub-folders; third party Eigen, and CBC, which only this folder includes.
//
// A mixed-integer linear program stated by named blocks of columns and vector constraints:
//     minimise c·x + constant  subject to  lo ≤ A·x ≤ hi,  lb ≤ x ≤ ub,  x_j integer where marked.
// One `add` call relates column r of every term on row r, so a constraint that holds at each of T steps is one
// call of T rows. Constraints are kept as triplets (summed where a row names a column twice) and the matrix is
// assembled once per solve. The one solver behind it is CBC, reached only from milp.cpp.

#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "der/economics/reals.hpp"

namespace tarvolt::der::economics {

// A model is refused beyond this many constraint coefficients: assembly and CBC's copies of the matrix would take
// gigabytes well before the solver could answer within a calculation's time.
inline constexpr std::int64_t MAX_COEFFICIENTS = 20'000'000;

inline constexpr double INF = std::numeric_limits<double>::infinity();

// A contiguous range of column (or row) numbers: what `var` and `add` return.
struct Block {
    int first = 0;
    int size = 0;

    [[nodiscard]] int column(int k) const { return first + k; }
    // `count` entries from position `from`; the caller keeps within the block.
    [[nodiscard]] Block slice(int from, int count) const { return Block{first + from, count}; }
    [[nodiscard]] Block slice(int from) const { return Block{first + from, size - from}; }
};

// The columns of a term: a block (or slice) or an explicit list of column numbers.
class Index {
public:
    Index(Block block) : index_(block) {}                            // NOLINT: blocks are the common case
    Index(std::vector<int> columns) : index_(std::move(columns)) {}  // NOLINT
    Index(int column) : index_(Block{column, 1}) {}                  // NOLINT

    [[nodiscard]] std::size_t size() const;
    [[nodiscard]] int operator[](std::size_t k) const;

private:
    std::variant<Block, std::vector<int>> index_;
};

struct Term {
    Index index;
    Reals coef = 1.0;
};

struct VarOptions {
    Reals lb = 0.0;
    Reals ub = INF;
    bool integer = false;
    bool binary = false;  // clips the bounds to [0, 1] and marks the block integer
    Reals cost = 0.0;
};

struct RowBounds {
    Reals lo = -INF;
    Reals hi = INF;
    std::optional<Reals> rhs = std::nullopt;  // when given, every row is an equality and lo, hi are ignored
};

struct SumBounds {
    double lo = -INF;
    double hi = INF;
    std::optional<double> rhs = std::nullopt;
};

struct SolveOptions {
    double time_limit = 120.0;  // s of wall-clock time; the solve takes less when the calculation's deadline is nearer
    double mip_rel_gap = 1e-4;
    bool verbose = false;  // CBC's log on standard output, which is the server's log
    bool heuristics = true;  // CBC's primal heuristics; models with few binaries and many rows may do better without
    // A feasible point, one value per column, that the search starts from as its first incumbent; CBC keeps
    // its integer values and computes the continuous ones. Empty: none.
    std::vector<double> start = {};
};

// The solved values by block, in the order the blocks were created.
struct Solution {
    std::vector<double> x;   // one value per column
    double objective = 0.0;  // solver objective plus the model's constant
    std::string status;
    std::optional<double> gap;  // |objective − bound| / |objective|, 0 at a proven optimum
    int nodes = 0;              // branch-and-bound nodes the search went through
    int n_vars = 0;
    int n_cons = 0;
    int n_int = 0;
    std::vector<std::pair<std::string, Block>> blocks;

    [[nodiscard]] bool contains(std::string_view name) const;
    // The values of a block, or a KeyError naming it.
    [[nodiscard]] std::span<const double> operator[](std::string_view name) const;
    [[nodiscard]] std::span<const double> values(Block block) const {
        return std::span<const double>(x).subspan(static_cast<std::size_t>(block.first),
                                                  static_cast<std::size_t>(block.size));
    }
};

// Invariants: the four column lists have one entry per column; the row bounds one entry per row; the model only
// grows (no block, column or row is removed or renumbered).
class Model {
public:
    explicit Model(std::string name = "model") : name_(std::move(name)) {}

    // The constant term of the objective; callers add the fixed parts of their costs to it.
    double constant = 0.0;

    // A block of n new columns; a name already defined is a ValueError and adds nothing.
    Block var(std::string_view name, int n = 1, const VarOptions& options = {});
    void add_cost(const Index& idx, const Reals& coef);
    // One row per entry of the longest term; a term of one column is repeated on every row.
    Block add(std::span<const Term> terms, const RowBounds& bounds = {});
    Block add(std::initializer_list<Term> terms, const RowBounds& bounds = {}) {
        return add(std::span<const Term>(terms.begin(), terms.size()), bounds);
    }
    // One row over all the columns of idx.
    int add_sum(const Index& idx, const Reals& coef = 1.0, const SumBounds& bounds = {});

    // Refuses, before anything is appended, a model that `extra` more coefficients would take past
    // MAX_COEFFICIENTS.
    void reserve_coefficients(std::int64_t extra);

    // core::CalcError, before CBC runs, when the calculation's deadline leaves it no time.
    [[nodiscard]] Solution solve(const SolveOptions& options = {}) const;

    [[nodiscard]] const std::string& name() const { return name_; }
    [[nodiscard]] int n_cols() const { return static_cast<int>(lb_.size()); }
    [[nodiscard]] int nrows() const { return nrows_; }
    [[nodiscard]] std::int64_t n_coefficients() const { return static_cast<std::int64_t>(vals_.size()); }
    [[nodiscard]] std::span<const double> lb() const { return lb_; }
    [[nodiscard]] std::span<const double> ub() const { return ub_; }
    [[nodiscard]] std::span<const double> c() const { return c_; }
    [[nodiscard]] std::span<const char> integ() const { return integ_; }
    [[nodiscard]] std::span<const double> row_lo() const { return lo_; }
    [[nodiscard]] std::span<const double> row_hi() const { return hi_; }
    // The triplets in the order they were added.
    [[nodiscard]] std::span<const int> triplet_rows() const { return rows_; }
    [[nodiscard]] std::span<const int> triplet_cols() const { return cols_; }
    [[nodiscard]] std::span<const double> triplet_vals() const { return vals_; }
    [[nodiscard]] const std::vector<std::pair<std::string, Block>>& vars() const { return vars_; }
    // The block of that name, or a KeyError.
    [[nodiscard]] Block block(std::string_view name) const;
    [[nodiscard]] bool has_block(std::string_view name) const;

private:
    void check_column(int column) const;

    std::string name_;
    std::vector<double> lb_, ub_, c_;
    std::vector<char> integ_;  // 1 marks an integer column
    std::vector<std::pair<std::string, Block>> vars_;
    std::unordered_map<std::string, std::size_t> varIndex_;  // block name -> position in vars_
    std::vector<int> rows_, cols_;
    std::vector<double> vals_;
    std::vector<double> lo_, hi_;
    int nrows_ = 0;
};

}  // namespace tarvolt::der::economics
