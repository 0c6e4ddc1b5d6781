/*
 * Evaluates the marginalisation prior over a list of parameter blocks, in either its information
 * or its square-root form. PriorBlocks walks the blocks in list order and works out each block's
 * local offsets into the prior's matrix, vector and linearisation point. blockDeviation measures
 * how far each block has moved from that point, and deviationTangentJacobian maps that deviation
 * onto the solver's step for an orientation. The two form evaluators build the cost and, when a
 * callback is given, send it normal-equation blocks or one-row Jacobians; marginalizationPriorFits
 * checks the prior's sizes against its blocks.
 */
#include "slam/optimization/residuals/marginalization_prior.hpp"

#include <Eigen/Core>

#include "slam/optimization/residuals/quaternion_routines.hpp"
#include "util/error.hpp"

namespace aft {
namespace {

// Sizes every stack buffer below; a block's tangent size never exceeds its ambient size, which is
// at most 9.
constexpr int kMaxBlock = kLargestPriorBlock;
// The check number of an unknown prior form.
constexpr int kUnknownPriorForm = 878;

template <typename T>
using Callback = typename OptimizationProblem<T>::ResidualBlockCallback;

// One block of the prior: its entry, current value, segment of the
// linearisation point and local offsets.
struct PriorBlock {
    const ParameterBlockEntry* entry = nullptr;
    const double* value = nullptr;
    const double* linearization = nullptr;
    // Indexes the prior's matrix and vector; the callback is addressed with entry->tangentOffset
    // instead.
    int tangentOffset = 0;  // τ, local
    int tangentSize = 0;
    bool constant = false;
};

// Walks the prior's blocks in list order, with their local offsets.
class PriorBlocks {
public:
    PriorBlocks(const slam::MarginalizationPrior& prior, const double* x, const ParameterBlockEntry* table,
        const int* entries, int count)
        : prior_(prior), x_(x), table_(table), entries_(entries), count_(count) {}

    template <typename F>
    void forEach(F&& f) const {
        // Running sums over earlier blocks: a position (3), a quaternion (4) and a vb block (9)
        // get tangent offsets 0, 3, 6 and ambient offsets 0, 3, 7.
        int tangent = 0;
        int ambient = 0;
        for (int k = 0; k < count_; ++k) {
            const ParameterBlockEntry& entry = table_[entries_[k]];
            // Reads either the constant block's own memory or x at the block's ambient offset.
            const ParameterBlockRef ref = makeParameterBlockRef(entry, x_);
            PriorBlock block;
            block.entry = &entry;
            block.value = ref.values;
            block.linearization = prior_.linearizationPoint.data() + ambient;
            block.tangentOffset = tangent;
            block.tangentSize = entry.tangentSize;
            block.constant = ref.constant;
            f(block);
            tangent += entry.tangentSize;
            ambient += entry.size;
        }
    }

private:
    const slam::MarginalizationPrior& prior_;
    const double* x_;
    const ParameterBlockEntry* table_;
    const int* entries_;
    int count_;
};

// δ of a block (tangentSize values, in T) and, when asked for an
// orientation, dδ/dv (3 x 4, double).
template <typename T>
void blockDeviation(const PriorBlock& block, T* delta, Eigen::Matrix<double, 3, 4>* dDelta_dv = nullptr) {
    if (block.entry->isQuaternion) {
        // Computed in double whatever T is; dDelta_dv stays null unless a caller asks for the
        // derivative.
        const Eigen::Vector3d d =
            quaternionBoxMinus<double>(Eigen::Map<const QuaternionCoefficients<double>>(block.value),
                Eigen::Map<const QuaternionCoefficients<double>>(block.linearization), dDelta_dv);
        for (int i = 0; i < 3; ++i) delta[i] = static_cast<T>(d[i]);
        return;
    }
    // For a block that is not an orientation, tangentSize equals its ambient size, so this is a
    // plain element-wise difference.
    for (int i = 0; i < block.tangentSize; ++i) delta[i] = static_cast<T>(block.value[i] - block.linearization[i]);
}

// dδ/dτ = dδ/dv·P of a variable orientation block, P its plus-Jacobian
// (the identity at the linearisation point).
template <typename T>
Eigen::Matrix<T, 3, 3> deviationTangentJacobian(const PriorBlock& block) {
    T delta[3];
    Eigen::Matrix<double, 3, 4> dDelta_dv;
    blockDeviation<T>(block, delta, &dDelta_dv);
    // The first three columns of the plus-Jacobian; the callers reach this only for variable
    // blocks, whose plus-Jacobian is refreshed before each pass.
    return (dDelta_dv * block.entry->plusJacobian.topLeftCorner(4, 3)).template cast<T>();
}

template <typename T>
T evaluateInformationForm(const slam::MarginalizationPrior& prior, const PriorBlocks& blocks, Callback<T>* callback) {
    using MatrixView = typename OptimizationProblem<T>::MatrixView;
    using VectorView = typename OptimizationProblem<T>::VectorView;
    using Block = Eigen::Matrix<T, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor, kMaxBlock, kMaxBlock>;
    T cost = T(0);
    blocks.forEach([&](const PriorBlock& i) {
        T delta_i[kMaxBlock];
        blockDeviation<T>(i, delta_i);
        const bool emit = callback != nullptr && !i.constant;
        // A_i is only needed when something is sent, so a cost-only call never computes the
        // orientation derivative.
        const bool mapRows = emit && i.entry->isQuaternion;
        const Eigen::Matrix<T, 3, 3> A_i =
            mapRows ? deviationTangentJacobian<T>(i) : Eigen::Matrix<T, 3, 3>::Identity();
        // y = Σ_j H_ij·δ_j, sending A_iᵀ·H_ij·A_j for the variable pairs.
        T y[kMaxBlock] = {};
        blocks.forEach([&](const PriorBlock& j) {
            T delta_j[kMaxBlock];
            blockDeviation<T>(j, delta_j);
            Block H_ij(i.tangentSize, j.tangentSize);
            for (int r = 0; r < i.tangentSize; ++r) {
                for (int c = 0; c < j.tangentSize; ++c) {
                    const T h = static_cast<T>(prior.matrix(i.tangentOffset + r, j.tangentOffset + c));
                    H_ij(r, c) = h;
                    // Accumulated before the constant check below, so a constant block's deviation
                    // still reaches y and the gradient.
                    y[r] += h * delta_j[c];
                }
            }
            // A constant j, or a call with nothing to send, stops here after adding to y, and no
            // Hessian block is sent.
            if (!emit || j.constant) return;
            // An orientation has 3 tangent rows or columns.
            if (mapRows) H_ij.topRows(3) = (A_i.transpose() * H_ij.topRows(3)).eval();
            // The column side of the mapping: H_ij·A_j for an orientation j.
            if (j.entry->isQuaternion) H_ij.leftCols(3) = (H_ij.leftCols(3) * deviationTangentJacobian<T>(j)).eval();
            callback->addHessianBlock(
                i.entry->tangentOffset, j.entry->tangentOffset, MatrixView{H_ij.data(), i.tangentSize, j.tangentSize});
        });
        Eigen::Matrix<T, Eigen::Dynamic, 1, 0, kMaxBlock, 1> gradient(i.tangentSize);
        for (int r = 0; r < i.tangentSize; ++r) {
            const T b = static_cast<T>(prior.vector[i.tangentOffset + r]);
            // Summed over all i, this gives δᵀHδ − 2bᵀδ; in one dimension with H = 2, b = 1 and δ
            // = 3, y = 6 and cost = 3·(6 − 2) = 12.
            cost += delta_i[r] * (y[r] - T(2) * b);
            // The negative half gradient b − Hδ, which equals the stored b at the linearisation
            // point.
            gradient[r] = b - y[r];
        }
        if (!emit) return;
        if (mapRows) {
            const Eigen::Matrix<T, 3, 1> mapped = A_i.transpose() * gradient.template head<3>();
            gradient.template head<3>() = mapped;
        }
        callback->addGradientBlock(i.entry->tangentOffset, VectorView{gradient.data(), i.tangentSize});
    });
    return cost;
}

template <typename T>
T evaluateSquareRootForm(
    const slam::MarginalizationPrior& prior, int rowOffset, const PriorBlocks& blocks, Callback<T>* callback) {
    using JacobianView = typename OptimizationProblem<T>::JacobianBlockView;
    T cost = T(0);
    const int rows = static_cast<int>(prior.matrix.rows());
    // Each row of J is a separate residual of size 1: value starts at r0[m] and gains J_m·δ over
    // all blocks.
    for (int m = 0; m < rows; ++m) {
        T value = static_cast<T>(prior.vector[m]);
        blocks.forEach([&](const PriorBlock& k) {
            T delta[kMaxBlock];
            blockDeviation<T>(k, delta);
            for (int c = 0; c < k.tangentSize; ++c) {
                value += static_cast<T>(prior.matrix(m, k.tangentOffset + c)) * delta[c];
            }
        });
        if (callback != nullptr) {
            // value already holds the finished residual of row m when the block is opened, placed
            // at rowOffset + m.
            callback->beginBlock({&value, 1, rowOffset + m});
            blocks.forEach([&](const PriorBlock& k) {
                if (k.constant) return;
                T row[kMaxBlock];
                if (k.entry->isQuaternion) {
                    // J_m·dδ/dτ.
                    const Eigen::Matrix<T, 3, 3> dDelta_dtau = deviationTangentJacobian<T>(k);
                    // An orientation uses only its three tangent columns of the row, mapped
                    // through dδ/dτ.
                    for (int c = 0; c < 3; ++c) {
                        row[c] = T(0);
                        for (int a = 0; a < 3; ++a) {
                            row[c] += static_cast<T>(prior.matrix(m, k.tangentOffset + a)) * dDelta_dtau(a, c);
                        }
                    }
                } else {
                    for (int c = 0; c < k.tangentSize; ++c)
                        row[c] = static_cast<T>(prior.matrix(m, k.tangentOffset + c));
                }
                callback->addJacobianBlock(JacobianView{row, 1, k.tangentSize, k.entry->tangentOffset});
            });
            callback->endBlock();
        }
        // The sum of r_m² with no ½, on the same cost scale as the information form.
        cost += value * value;
    }
    return cost;
}

}  // namespace

template <typename T>
T evaluateMarginalizationPrior(const slam::MarginalizationPrior& prior, int rowOffset, const double* x,
    const ParameterBlockEntry* table, const int* entries, int count, Callback<T>* callback) {
    const PriorBlocks blocks(prior, x, table, entries, count);
    switch (prior.status) {
        case slam::MarginalizationPrior::INFORMATION: return evaluateInformationForm<T>(prior, blocks, callback);
        case slam::MarginalizationPrior::SQUARE_ROOT:
            return evaluateSquareRootForm<T>(prior, rowOffset, blocks, callback);
        // Any status other than the two forms ends in a check failure carrying kUnknownPriorForm.
        default: util::throwCheckFailure(kUnknownPriorForm);
    }
}

bool marginalizationPriorFits(const slam::MarginalizationPrior& prior, int tangentTotal, int ambientTotal) {
    // The column count and linearisation point size are tested for both forms before the
    // form-specific checks.
    if (prior.matrix.cols() != tangentTotal || prior.linearizationPoint.size() != ambientTotal) return false;
    // The square-root form accepts any number of rows, as long as there is one vector value per
    // row.
    if (prior.status == slam::MarginalizationPrior::SQUARE_ROOT) return prior.vector.size() == prior.matrix.rows();
    return prior.matrix.rows() == tangentTotal && prior.vector.size() == tangentTotal;
}

// The float and double instances that the header's extern declarations refer to.
template float evaluateMarginalizationPrior<float>(const slam::MarginalizationPrior&, int, const double*,
    const ParameterBlockEntry*, const int*, int, Callback<float>*);
template double evaluateMarginalizationPrior<double>(const slam::MarginalizationPrior&, int, const double*,
    const ParameterBlockEntry*, const int*, int, Callback<double>*);

}  // namespace aft
