/*
 * Evaluates one stored residual block by its position and returns its cost. evaluate looks up the
 * block's (kind, index) pair and row offset, then calls evaluateKind. evaluateKind sends the
 * marginalisation prior to its own evaluator and every built kind through a fold over the per-kind
 * record arrays. evaluateStored turns a record's table indices into entries before the shared
 * per-kind evaluation.
 */
#include "slam/optimization/residuals/factor_store.hpp"

#include <stdexcept>

#include "slam/optimization/residuals/marginalization_prior.hpp"
#include "slam/optimization/residuals/residual_evaluation.hpp"
#include "util/error.hpp"

namespace aft {
namespace {

template <typename Kind, typename T>
T evaluateStored(const StoredResidual<Kind>& stored, int rowOffset, const double* x,
    const std::vector<ParameterBlockEntry>& table, const slam::optimization::NoiseParameters& noise,
    FactorStore::Callback<T>* callback) {
    // table.at throws std::out_of_range for a stored index outside the table, e.g. index 5 in a
    // 5-entry table.
    constexpr int N = ResidualKind<Kind>::Blocks::count;
    const ParameterBlockEntry* entries[N];
    for (int i = 0; i < N; ++i) entries[i] = &table.at(stored.entries[i]);
    return evaluateResidualBlock<Kind, T>(stored.record, rowOffset, x, entries, N, noise, callback);
}

}  // namespace

template <typename T>
T FactorStore::evaluate(
    int position, const double* x, const std::vector<ParameterBlockEntry>& table, Callback<T>* callback) const {
    // blocks_ and rowOffsets_ are indexed unchecked below, so the position is tested here first.
    if (position < 0 || position >= size()) throw std::out_of_range("invalid vector subscript");
    const auto [kind, index] = blocks_[position];
    return evaluateKind<T>(kind, index, rowOffsets_[position], x, table, callback);
}

template <typename T>
T FactorStore::evaluateKind(int kind, int index, int rowOffset, const double* x,
    const std::vector<ParameterBlockEntry>& table, Callback<T>* callback) const {
    if (kind == kMarginalizationPriorKind) {
        if (!hasPrior_ || index != 0) throw std::out_of_range("invalid vector subscript");
        // The prior evaluator gets only table.data(), not the vector, so every entry index is
        // range-checked here beforehand.
        for (const int entry : priorEntries_) {
            if (entry < 0 || entry >= static_cast<int>(table.size()))
                throw std::out_of_range("invalid vector subscript");
        }
        return evaluateMarginalizationPrior<T>(
            prior_, rowOffset, x, table.data(), priorEntries_.data(), static_cast<int>(priorEntries_.size()), callback);
    }
    T cost = T(0);
    // One test per built kind; the first whose number matches evaluates.
    const bool found = std::apply(
        [&](const auto&... records) {
            const auto tryKind = [&](const auto& kindRecords) {
                using Stored = typename std::decay_t<decltype(kindRecords)>::value_type;
                using Kind = decltype(Stored::record);
                // Kind 1, for example, fails this test for ReprojectionError (number 0) and
                // matches ReprojectionErrorWithDepth.
                if (kind != ResidualKind<Kind>::number) return false;
                if (index < 0 || index >= static_cast<int>(kindRecords.size())) {
                    throw std::out_of_range("invalid vector subscript");
                }
                cost = evaluateStored<Kind, T>(kindRecords[index], rowOffset, x, table, noise_, callback);
                return true;
            };
            // The || fold stops at the first match, so kinds after it are not tried.
            return (tryKind(records) || ...);
        },
        records_);
    // Reached for a kind number no built kind carries, e.g. 5; cost is never returned as 0 in that
    // case.
    if (!found) util::throwCheckFailure(85);
    return cost;
}

namespace {
template <typename... Kinds>
bool isRobustKind(int number, KindList<Kinds...>) {
    // A number no built kind carries, such as the prior's 17, yields false.
    return ((ResidualKind<Kinds>::number == number && ResidualKind<Kinds>::robust) || ...);
}
}  // namespace

bool FactorStore::reportsHalfCost(int position) const { return isRobustKind(kind(position), BuiltResidualKinds{}); }

void FactorStore::clear() {
    // prior_ keeps its old contents, but hasPrior_ set to false makes evaluateKind reject (17, 0).
    std::apply([](auto&... records) { (records.clear(), ...); }, records_);
    hasPrior_ = false;
    priorEntries_.clear();
    blocks_.clear();
    rowOffsets_.clear();
    // Resetting rows_ makes the next added block start at row offset 0.
    rows_ = 0;
}

// These match the extern template declarations in the header, so other translation units link
// against these float and double versions.
template float FactorStore::evaluate<float>(
    int, const double*, const std::vector<ParameterBlockEntry>&, Callback<float>*) const;
template double FactorStore::evaluate<double>(
    int, const double*, const std::vector<ParameterBlockEntry>&, Callback<double>*) const;
template float FactorStore::evaluateKind<float>(
    int, int, int, const double*, const std::vector<ParameterBlockEntry>&, Callback<float>*) const;
template double FactorStore::evaluateKind<double>(
    int, int, int, const double*, const std::vector<ParameterBlockEntry>&, Callback<double>*) const;

}  // namespace aft
