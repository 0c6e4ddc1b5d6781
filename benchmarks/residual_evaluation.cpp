// Residual and Jacobian evaluation of the reprojection residuals per
// observation: the evaluators in float and double (all five, or three,
// Jacobians), the own solver's entry around them (Huber loss, quaternion
// blocks reduced to their tangent, a callback that takes the blocks), our
// Ceres cost function, and as the reference the same reprojection residual
// written as a Ceres automatic-differentiation functor.
#include <benchmark/benchmark.h>

#include <ceres/autodiff_cost_function.h>
#include <ceres/rotation.h>

#include <Eigen/Geometry>
#include <cmath>
#include <memory>
#include <random>
#include <stdexcept>
#include <vector>

#include "slam/optimization/ceres/generic_ceres_error_term.hpp"
#include "slam/optimization/problem/problem_adapter.hpp"
#include "slam/optimization/residuals/factor_store.hpp"
#include "slam/optimization/residuals/residual_evaluation.hpp"

namespace {

using Reprojection = slam::ProblemAdapter::ResidualBlock::ReprojectionError;
using ReprojectionWithDepth = slam::ProblemAdapter::ResidualBlock::ReprojectionErrorWithDepth;

// Each benchmark iteration evaluates all 1024 observations once, and countObservations divides the
// time by this count.
constexpr int kObservations = 1024;

// Observations of random points by random key frames through one camera:
// block values t_k, q_k, p, t_c, q_c per observation.
struct Observations {
    // The 17 doubles are laid out as t_k at 0..2, q_k at 3..6, p at 7..9, t_c at 10..12 and q_c at
    // 13..16. Quaternions are stored x, y, z, w, and blocks() hands out pointers at exactly these
    // offsets.
    std::vector<std::array<double, 17>> values;  // 3 + 4 + 3 + 3 + 4
    std::vector<Reprojection> records;
    std::vector<ReprojectionWithDepth> depthRecords;

    Observations() {
        // A fixed seed gives every run and every benchmark the same observations.
        std::mt19937 rng(5);
        std::uniform_real_distribution<double> unit(-1, 1);
        // Each rotation turns about a random normalised axis by an angle in [-0.5, 0.5] rad. It is
        // returned in x, y, z, w order to match the block storage.
        const auto quaternion = [&] {
            const Eigen::Quaterniond q(
                Eigen::AngleAxisd(0.5 * unit(rng), Eigen::Vector3d(unit(rng), unit(rng), unit(rng)).normalized()));
            return Eigen::Vector4d(q.x(), q.y(), q.z(), q.w());
        };
        for (int i = 0; i < kObservations; ++i) {
            const Eigen::Vector3d t_k(unit(rng), unit(rng), unit(rng));
            const Eigen::Vector4d q_k = quaternion();
            const Eigen::Vector3d t_c(0.1 * unit(rng), 0.1 * unit(rng), 0.1 * unit(rng));
            const Eigen::Vector4d q_c = quaternion();
            // The point is drawn in the camera frame with z in [3, 5], so the projection never
            // divides by a depth near zero.
            const Eigen::Vector3d p_cam(unit(rng), unit(rng), 4 + unit(rng));
            const Eigen::Matrix3d R_k = Eigen::Quaterniond(q_k[3], q_k[0], q_k[1], q_k[2]).toRotationMatrix();
            const Eigen::Matrix3d R_c = Eigen::Quaterniond(q_c[3], q_c[0], q_c[1], q_c[2]).toRotationMatrix();
            // The world point is found by undoing both transforms. The reference functor then
            // computes p_cam = R_c R_k^T (p - t_k) + t_c, which returns exactly p_cam.
            const Eigen::Vector3d p = R_k * (R_c.transpose() * (p_cam - t_c)) + t_k;
            std::array<double, 17> v;
            Eigen::Map<Eigen::Matrix<double, 17, 1>>(v.data()) << t_k, q_k, p, t_c, q_c;
            values.push_back(v);
            Reprojection record;
            // The offset keeps the residual away from zero. With weight 500, the residual W *
            // (projection - observation) is about 500 * (-0.003, 0.002) = (-1.5, 1.0), up to the
            // float rounding of the observation.
            record.observation = (p_cam.head<2>() / p_cam.z()).cast<float>() + Eigen::Vector2f(0.003f, -0.002f);
            record.sqrtInformation = Eigen::Matrix2f::Identity() * 500;
            records.push_back(record);
            ReprojectionWithDepth depth;
            // Inverse depth is taken from the distance to the point, not from its z.
            depth.inverseDepth = static_cast<float>(1 / p_cam.norm());
            depth.sqrtInformation = Eigen::Matrix3f::Identity() * 500;
            // The camera pose held in the depth record uses the same values as blocks 3 and 4.
            depth.cameraPose = util::SE3(t_c, Eigen::Quaterniond(q_c[3], q_c[0], q_c[1], q_c[2]));
            depthRecords.push_back(depth);
        }
    }
    // The five pointers go into values[i]. They stay valid because the data lives in the
    // function-local static below.
    std::array<const double*, 5> blocks(int i) const {
        const double* v = values[i].data();
        return {v, v + 3, v + 7, v + 10, v + 13};
    }
};

// The data is built once, on the first call. Every benchmark calls this before its timed loop, so
// construction is never timed.
const Observations& observations() {
    static const Observations data;
    return data;
}

// Reports the time per observation beside the time per batch.
void countObservations(benchmark::State& state) {
    state.SetItemsProcessed(state.iterations() * kObservations);
    // An iteration-invariant rate multiplies 1024 by the iteration count and divides by the time;
    // kInvert turns that rate into seconds per observation. For example, a batch taking 51.2 us
    // reports 50 ns.
    state.counters["per_observation"] =
        benchmark::Counter(kObservations, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

template <typename T>
void BM_ReprojectionEvaluator(benchmark::State& state) {
    const Observations& data = observations();
    // Each Jacobian is 2 rows by its block's ambient size: 2x3 = 6 for t_k, p and t_c, and 2x4 = 8
    // for the quaternions. The buffers are reused by every call.
    T residual[2], J0[6], J1[8], J2[6], J3[6], J4[8];
    T* jacobians[5] = {J0, J1, J2, J3, J4};
    for (auto _ : state) {
        for (int i = 0; i < kObservations; ++i) {
            const auto blocks = data.blocks(i);
            data.records[i].evaluate<T>(nullptr, blocks.data(), residual, jacobians);
            // Marking the residual and the last Jacobian as used keeps the compiler from dropping
            // the evaluation.
            benchmark::DoNotOptimize(residual);
            benchmark::DoNotOptimize(J4);
        }
    }
    countObservations(state);
}
BENCHMARK_TEMPLATE(BM_ReprojectionEvaluator, float);
BENCHMARK_TEMPLATE(BM_ReprojectionEvaluator, double);

template <typename T>
void BM_ReprojectionWithDepthEvaluator(benchmark::State& state) {
    const Observations& data = observations();
    // There are three residual rows, and Jacobians only for t_k, q_k and p: 3x3, 3x4 and 3x3. The
    // camera pose comes from the record instead.
    T residual[3], J0[9], J1[12], J2[9];
    T* jacobians[3] = {J0, J1, J2};
    for (auto _ : state) {
        for (int i = 0; i < kObservations; ++i) {
            const auto blocks = data.blocks(i);
            data.depthRecords[i].evaluate<T>(blocks.data(), residual, jacobians);
            benchmark::DoNotOptimize(residual);
            benchmark::DoNotOptimize(J2);
        }
    }
    countObservations(state);
}
BENCHMARK_TEMPLATE(BM_ReprojectionWithDepthEvaluator, float);
BENCHMARK_TEMPLATE(BM_ReprojectionWithDepthEvaluator, double);

// A callback that touches what it is given, as a solver would read it.
template <typename T>
class SummingCallback : public aft::OptimizationProblem<T>::ResidualBlockCallback {
public:
    using Problem = aft::OptimizationProblem<T>;
    // The sum takes the first residual and the last entry of each Jacobian block, so the solver's
    // reads cannot be optimised away.
    T sum = T(0);
    void beginBlock(const typename Problem::ResidualInfo& info) override { sum += info.residual[0]; }
    void addJacobianBlock(const typename Problem::JacobianBlockView& block) override {
        sum += block.values[block.rows * block.cols - 1];
    }
    void endBlock() override {}
    void addHessianBlock(int, int, const typename Problem::MatrixView&) override {}
    void addGradientBlock(int, const typename Problem::VectorView&) override {}
};

// The own solver's view: every observation's blocks variable in one state
// vector (the quaternions with their plus-Jacobians), Huber threshold 1.5.
template <typename T>
void BM_ReprojectionSolverEntry(benchmark::State& state) {
    const Observations& data = observations();
    std::vector<double> x;
    std::vector<aft::ParameterBlockEntry> table;
    for (int i = 0; i < kObservations; ++i) {
        for (int b = 0; b < 5; ++b) {
            // Blocks 1 and 4 are the quaternions, with four values each; the other blocks have
            // three.
            const int size = b == 1 || b == 4 ? 4 : 3;
            aft::ParameterBlockEntry entry;
            // Ambient and tangent offsets both point to the block's start in x. For example,
            // observation 0 has offsets 0, 3, 7, 10 and 13, and observation 1 starts at 17.
            entry.ambientOffset = static_cast<int>(x.size());
            entry.tangentOffset = entry.ambientOffset;
            entry.size = size;
            entry.tangentSize = 3;
            entry.isQuaternion = size == 4;
            const double* v = data.blocks(i)[b];
            x.insert(x.end(), v, v + size);
            // The plus-Jacobian is computed from the block's values at setup, outside the timing.
            if (entry.isQuaternion) entry.setQuaternionPlusJacobian(v);
            table.push_back(entry);
        }
    }
    slam::optimization::NoiseParameters noise;
    noise.reprojectionHuberThreshold = 1.5f;
    aft::FactorStore store(noise);
    for (int i = 0; i < kObservations; ++i)
        store.add(data.records[i], {5 * i, 5 * i + 1, 5 * i + 2, 5 * i + 3, 5 * i + 4});
    SummingCallback<T> callback;
    for (auto _ : state) {
        for (int i = 0; i < kObservations; ++i)
            benchmark::DoNotOptimize(store.evaluate<T>(i, x.data(), table, &callback));
    }
    // The accumulated sum is kept alive after the loop as well.
    benchmark::DoNotOptimize(callback.sum);
    countObservations(state);
}
BENCHMARK_TEMPLATE(BM_ReprojectionSolverEntry, float);
BENCHMARK_TEMPLATE(BM_ReprojectionSolverEntry, double);

// The reference: the same residual differentiated by Ceres' dual numbers.
struct AutoDiffReprojection {
    Eigen::Vector2d observation;
    // The square-root information matrix weights the 2-vector error.
    Eigen::Matrix2d W;

    template <typename J>
    bool operator()(const J* t_k, const J* q_k, const J* p, const J* t_c, const J* q_c, J* residual) const {
        // Ceres' rotation routines take quaternions w, x, y, z.
        const J qkInverse[4] = {q_k[3], -q_k[0], -q_k[1], -q_k[2]};
        const J qc[4] = {q_c[3], q_c[0], q_c[1], q_c[2]};
        // The point relative to the key frame is rotated by the inverse of q_k, then by q_c, then
        // shifted by t_c.
        const J d[3] = {p[0] - t_k[0], p[1] - t_k[1], p[2] - t_k[2]};
        J p_key[3], p_cam[3];
        ceres::UnitQuaternionRotatePoint(qkInverse, d, p_key);
        ceres::UnitQuaternionRotatePoint(qc, p_key, p_cam);
        for (int k = 0; k < 3; ++k) p_cam[k] += t_c[k];
        // The error is the projection minus the observation; the residual is W times that error.
        const J e0 = p_cam[0] / p_cam[2] - observation.x();
        const J e1 = p_cam[1] / p_cam[2] - observation.y();
        residual[0] = W(0, 0) * e0 + W(0, 1) * e1;
        residual[1] = W(1, 0) * e0 + W(1, 1) * e1;
        return true;
    }
};

template <bool Reference>
void BM_CeresCostFunction(benchmark::State& state) {
    const Observations& data = observations();
    std::vector<std::unique_ptr<ceres::CostFunction>> terms;
    for (const Reprojection& record : data.records) {
        if (Reference) {
            // The template sizes give 2 residuals and parameter blocks of 3, 4, 3, 3 and 4,
            // matching the observation layout.
            terms.emplace_back(new ceres::AutoDiffCostFunction<AutoDiffReprojection, 2, 3, 4, 3, 3, 4>(
                new AutoDiffReprojection{record.observation.cast<double>(), record.sqrtInformation.cast<double>()}));
        } else {
            terms.push_back(slam::optimization::makeCeresErrorTerm(record));
        }
    }
    // Both agree before they are timed.
    {
        // A fresh term of ours for observation 0 is evaluated against terms[0], with a tolerance
        // of 1e-9. When Reference is false, this compares ours with ours.
        double r[2], reference[2];
        const auto blocks = data.blocks(0);
        slam::optimization::makeCeresErrorTerm(data.records[0])->Evaluate(blocks.data(), r, nullptr);
        terms[0]->Evaluate(blocks.data(), reference, nullptr);
        if (std::abs(r[0] - reference[0]) > 1e-9 || std::abs(r[1] - reference[1]) > 1e-9) {
            // The benchmark is skipped before the timed loop.
            state.SkipWithError("residuals differ");
            return;
        }
    }
    double residual[2], J0[6], J1[8], J2[6], J3[6], J4[8];
    double* jacobians[5] = {J0, J1, J2, J3, J4};
    for (auto _ : state) {
        for (int i = 0; i < kObservations; ++i) {
            const auto blocks = data.blocks(i);
            terms[i]->Evaluate(blocks.data(), residual, jacobians);
            benchmark::DoNotOptimize(residual);
            benchmark::DoNotOptimize(J4);
        }
    }
    countObservations(state);
}
// Explicit names label the two variants instead of their template argument.
BENCHMARK_TEMPLATE(BM_CeresCostFunction, false)->Name("BM_CeresCostFunction/ours");
BENCHMARK_TEMPLATE(BM_CeresCostFunction, true)->Name("BM_CeresCostFunction/autodiff_reference");

}  // namespace

BENCHMARK_MAIN();
