// The own solver's store of residual blocks: one array of records per kind,
// the one marginalisation-prior slot (kind 17), the list of residual blocks
// in the order added (kind, index into that kind's array; the prior is
// (17, 0)) with their row offsets, and a copy of the problem's noise
// parameters. evaluate() dispatches one block by its kind to the kind's entry
// (residual_evaluation.hpp).
//
// Records keep their caller's block addresses; the store resolves nothing
// itself: the adapter gives each record's blocks as indices into its
// parameter-block table and passes that table to evaluate().
#ifndef QUORVANE_SLAM_OPTIMIZATION_RESIDUALS_FACTOR_STORE_HPP
#define QUORVANE_SLAM_OPTIMIZATION_RESIDUALS_FACTOR_STORE_HPP

#include <array>
#include <tuple>
#include <utility>
#include <vector>

#include "slam/map/map_records.hpp"
#include "slam/optimization/problem/noise_parameters.hpp"
#include "slam/optimization/problem/optimization_problem.hpp"
#include "slam/optimization/residuals/parameter_block_entry.hpp"
#include "slam/optimization/residuals/residual_kinds.hpp"

namespace aft {

template <typename Kind>
struct StoredResidual {
    Kind record;
    std::array<int, ResidualKind<Kind>::Blocks::count> entries{};  // indices into the parameter-block table
};

namespace detail {
template <typename List>
struct RecordArrays;
template <typename... Kinds>
struct RecordArrays<KindList<Kinds...>> {
    using type = std::tuple<std::vector<StoredResidual<Kinds>>...>;
};
}  // namespace detail

class FactorStore {
public:
    template <typename T>
    using Callback = typename OptimizationProblem<T>::ResidualBlockCallback;
    template <typename Kind>
    using EntryIndices = std::array<int, ResidualKind<Kind>::Blocks::count>;

    explicit FactorStore(const slam::optimization::NoiseParameters& noise = {}) : noise_(noise) {}

    const slam::optimization::NoiseParameters& noiseParameters() const { return noise_; }

    // Appends a residual block whose parameter blocks are the table entries
    // `entries` (in the kind's block order); returns its 1-based number.
    template <typename Kind>
    int add(const Kind& record, const EntryIndices<Kind>& entries) {
        auto& records = std::get<std::vector<StoredResidual<Kind>>>(records_);
        records.push_back(StoredResidual<Kind>{record, entries});
        blocks_.emplace_back(ResidualKind<Kind>::number, static_cast<int>(records.size()) - 1);
        rowOffsets_.push_back(rows_);
        rows_ += ResidualKind<Kind>::residualSize;
        return static_cast<int>(blocks_.size());
    }

    // The number of the marginalisation-prior kind.
    static constexpr int kMarginalizationPriorKind = 17;

    // Puts a copy of `prior` over the table entries `entries` (in list
    // order) into the prior slot, overwriting an earlier one, and appends it
    // to the list; it adds one row per row of its matrix in the square-root
    // form, none in the information form. Returns its 1-based number.
    int addMarginalizationPrior(const slam::MarginalizationPrior& prior, const std::vector<int>& entries) {
        prior_ = prior;
        priorEntries_ = entries;
        hasPrior_ = true;
        blocks_.emplace_back(kMarginalizationPriorKind, 0);
        rowOffsets_.push_back(rows_);
        if (prior.status == slam::MarginalizationPrior::SQUARE_ROOT) rows_ += static_cast<int>(prior.matrix.rows());
        return static_cast<int>(blocks_.size());
    }
    bool hasMarginalizationPrior() const { return hasPrior_; }
    const slam::MarginalizationPrior& marginalizationPrior() const { return prior_; }
    const std::vector<int>& marginalizationPriorEntries() const { return priorEntries_; }

    // Whether the block at a 0-based position reports half its robustified
    // squared norm (the robust kinds 0 and 1) rather than its plain squared
    // norm (every other kind, the marginalisation prior included).
    bool reportsHalfCost(int position) const;

    int size() const { return static_cast<int>(blocks_.size()); }
    int rowCount() const { return rows_; }  // total residual size
    // Kind and first row of the residual block at a 0-based position.
    int kind(int position) const { return blocks_.at(position).first; }
    int rowOffset(int position) const { return rowOffsets_.at(position); }

    // Evaluates the residual block at a 0-based position with its row offset;
    // returns its cost. A position outside the list throws std::out_of_range.
    template <typename T>
    T evaluate(
        int position, const double* x, const std::vector<ParameterBlockEntry>& table, Callback<T>* callback) const;

    // The dispatch of evaluate(): record `index` of kind `kind`, the
    // marginalisation prior being (17, 0) (marginalization_prior.hpp). A
    // kind without an entry here throws "Quorvane error: x:85"; an index
    // outside the kind's array (or a missing prior), or a block index
    // outside the table, std::out_of_range.
    template <typename T>
    T evaluateKind(int kind, int index, int rowOffset, const double* x, const std::vector<ParameterBlockEntry>& table,
        Callback<T>* callback) const;

    // Empties every list and the prior slot; the noise parameters and the
    // storage stay.
    void clear();

private:
    slam::optimization::NoiseParameters noise_;
    detail::RecordArrays<BuiltResidualKinds>::type records_;
    slam::MarginalizationPrior prior_;
    std::vector<int> priorEntries_;
    bool hasPrior_ = false;
    std::vector<std::pair<int, int>> blocks_;  // (kind, index into the kind's array)
    std::vector<int> rowOffsets_;
    int rows_ = 0;
};

extern template float FactorStore::evaluate<float>(
    int, const double*, const std::vector<ParameterBlockEntry>&, Callback<float>*) const;
extern template double FactorStore::evaluate<double>(
    int, const double*, const std::vector<ParameterBlockEntry>&, Callback<double>*) const;
extern template float FactorStore::evaluateKind<float>(
    int, int, int, const double*, const std::vector<ParameterBlockEntry>&, Callback<float>*) const;
extern template double FactorStore::evaluateKind<double>(
    int, int, int, const double*, const std::vector<ParameterBlockEntry>&, Callback<double>*) const;

}  // namespace aft

#endif
