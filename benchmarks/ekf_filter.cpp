// Cost of the filter's operations at realistic state sizes: n = 160 is the
// default layout (N = 20, 20 trail poses); 300 is a 40-pose trail, 310 all
// optional blocks (N = 23) with a 41-pose trail. References: the dense
// F·P·Fᵀ over the whole state for the prediction, the textbook gain and
// covariance update for the per-track update, and the dense Eigen update
// (Eigen::LDLT, no column structure, no reuse between gate and update) for
// the filter's isotropic update and gate at the SSE2 and AVX2 kernel levels.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <random>
#include <vector>

#include <Eigen/Dense>

#include "odometry/filter/ekf.hpp"
#include "odometry/filter/ekf_kernels.hpp"
#include "odometry/filter/ekf_test_support.hpp"
#include "parameters/parameters.hpp"
#include "util/chi_squared.hpp"
#include "util/simd.hpp"

namespace {

odometry::Parameters parametersForSize(int n) {
    odometry::Parameters p;
    switch (n) {
        case 160: break;
        case 300: p.odometry.cameraTrailLength = 40; break;
        case 310:
            p.odometry.initialMagnetometerBiasStd = 0.1;
            p.odometry.magnetometerBiasRandomWalk = 1e-4;
            p.odometry.cameraTrailLength = 41;
            break;
        default: break;
    }
    return p;
}

// A filter whose covariance is dense, as after some visual updates.
std::unique_ptr<odometry::EKF> denseFilter(const odometry::Parameters& p) {
    std::unique_ptr<odometry::EKF> ekf = odometry::EKF::build(p);
    const int n = ekf->stateSize();
    std::mt19937 rng(1);
    std::normal_distribution<double> g;
    Eigen::MatrixXd A(n, n);
    for (Eigen::Index i = 0; i < A.size(); ++i) A.data()[i] = g(rng);
    ekf->setCovariance(A * A.transpose() / n);
    return ekf;
}

void predict(benchmark::State& state) {
    const odometry::Parameters p = parametersForSize(static_cast<int>(state.range(0)));
    std::unique_ptr<odometry::EKF> ekf = denseFilter(p);
    if (ekf->stateSize() != state.range(0)) state.SkipWithError("unexpected state size");
    const Eigen::Vector3d gyro(0.1, -0.2, 0.3), acc(0.2, 0.1, 9.8);
    double t = 0;
    ekf->predict(t, gyro, acc);
    for (auto _ : state) {
        t += 0.005;
        ekf->predict(t, gyro, acc);
        benchmark::DoNotOptimize(ekf->covariance().data());
    }
}
BENCHMARK(predict)->Arg(160)->Arg(300)->Arg(310)->Unit(benchmark::kMicrosecond);

// Reference: the same covariance step as dense n x n products.
void denseCovariancePropagation(benchmark::State& state) {
    const odometry::Parameters p = parametersForSize(static_cast<int>(state.range(0)));
    std::unique_ptr<odometry::EKF> ekf = denseFilter(p);
    const Eigen::Vector3d gyro(0.1, -0.2, 0.3), acc(0.2, 0.1, 9.8);
    ekf->predict(0.0, gyro, acc);
    ekf->predict(0.005, gyro, acc);
    const Eigen::MatrixXd F = ekf->inertialTransitionMatrix();
    Eigen::MatrixXd P = ekf->covariance();
    Eigen::MatrixXd FP(P.rows(), P.cols());
    for (auto _ : state) {
        FP.noalias() = F * P;
        P.noalias() = FP * F.transpose();
        benchmark::DoNotOptimize(P.data());
        state.PauseTiming();
        P = ekf->covariance();
        state.ResumeTiming();
    }
}
BENCHMARK(denseCovariancePropagation)->Arg(160)->Arg(300)->Arg(310)->Unit(benchmark::kMicrosecond);

// One visual track: the isotropic gate and update with m rows and a Jacobian
// over the whole default state.
void isotropicTrackUpdate(benchmark::State& state) {
    const odometry::Parameters p;
    std::unique_ptr<odometry::EKF> ekf = denseFilter(p);
    const int m = static_cast<int>(state.range(0)), n = ekf->stateSize();
    std::mt19937 rng(2);
    std::normal_distribution<double> g;
    Eigen::MatrixXd H(m, n);
    for (Eigen::Index i = 0; i < H.size(); ++i) H.data()[i] = g(rng);
    const Eigen::VectorXd predicted = Eigen::VectorXd::Zero(m);
    Eigen::VectorXd measured(m);
    for (int i = 0; i < m; ++i) measured[i] = 1e-3 * g(rng);
    for (auto _ : state) {
        if (ekf->isotropicChiSquaredTest(H, predicted, measured, 1.0, -1.0) == 0)
            ekf->isotropicUpdate(H, predicted, measured, 1.0);
        benchmark::DoNotOptimize(ekf->state().data());
    }
}
BENCHMARK(isotropicTrackUpdate)->DenseRange(2, 10, 2)->Arg(20)->Arg(40)->Arg(80)->Unit(benchmark::kMicrosecond);

// Reference: the textbook update K = P·Hᵀ·S⁻¹ (Cholesky), x += K·y,
// P −= K·H·P, with the same m and H.
void textbookTrackUpdate(benchmark::State& state) {
    const odometry::Parameters p;
    std::unique_ptr<odometry::EKF> ekf = denseFilter(p);
    const int m = static_cast<int>(state.range(0)), n = ekf->stateSize();
    std::mt19937 rng(2);
    std::normal_distribution<double> g;
    Eigen::MatrixXd H(m, n);
    for (Eigen::Index i = 0; i < H.size(); ++i) H.data()[i] = g(rng);
    Eigen::VectorXd y(m);
    for (int i = 0; i < m; ++i) y[i] = 1e-3 * g(rng);
    Eigen::MatrixXd P = ekf->covariance();
    Eigen::VectorXd x = ekf->state();
    const double s = p.odometry.noiseScale * p.odometry.noiseScale;
    for (auto _ : state) {
        const Eigen::MatrixXd PHt = P * H.transpose();
        const Eigen::MatrixXd S = H * PHt + s * Eigen::MatrixXd::Identity(m, m);
        const Eigen::MatrixXd K = S.llt().solve(PHt.transpose()).transpose();
        x += K * y;
        P -= K * PHt.transpose();
        benchmark::DoNotOptimize(P.data());
    }
}
BENCHMARK(textbookTrackUpdate)->DenseRange(2, 10, 2)->Arg(20)->Arg(40)->Arg(80)->Unit(benchmark::kMicrosecond);

// A visual track's Jacobian with m rows (two per observation, two
// observations per stereo frame) over the poses of ⌈m/4⌉ frames (the current
// pose and trail slots, at most trail + 1 frames, repeated for taller
// blocks), dense in those columns and the time shift (a triangulated point
// depends on every observing pose) and zero elsewhere, cut after its last
// column as the key-frame update passes it.
Eigen::MatrixXd visualJacobian(const odometry::EKFStateIndex& index, int m, std::mt19937& rng) {
    const int frames = std::min((m + 3) / 4, static_cast<int>(index.trailPoseCount) + 1);
    std::vector<int> columns;
    for (int f = 0; f < frames; ++f) {
        for (int c = 0; c < 3; ++c) columns.push_back(index.positionIndex(f - 1) + c);
        for (int c = 0; c < 4; ++c) columns.push_back(index.orientationIndex(f - 1) + c);
    }
    if (index.index(odometry::SFT) >= 0) columns.push_back(index.index(odometry::SFT));
    const int width = *std::max_element(columns.begin(), columns.end()) + 1;
    std::normal_distribution<double> g;
    Eigen::MatrixXd H = Eigen::MatrixXd::Zero(m, width);
    for (int c : columns)
        for (int r = 0; r < m; ++r) H(r, c) = g(rng);
    return H;
}

// Pixel deviations of the visual update's gate and update over a focal length
// of 450 pixels, as the track update passes them.
constexpr double kGateDeviation = 2.5 / 450, kUpdateDeviation = 0.05 / 450;

// A visual update's problem: a dense filter of size n, the Jacobian (visual,
// or dense over the whole state) and a small residual the gate accepts.
struct UpdateProblem {
    std::unique_ptr<odometry::EKF> ekf;
    Eigen::MatrixXd H;
    Eigen::VectorXd predicted, measured;
    double scale = 1;  // noiseScale²

    UpdateProblem(int n, int m, bool visual, unsigned seed) {
        const odometry::Parameters p = parametersForSize(n);
        ekf = denseFilter(p);
        std::mt19937 rng(seed);
        H = visual ? visualJacobian(ekf->stateIndex(), m, rng) : test::randomMatrix(m, ekf->stateSize(), rng);
        std::normal_distribution<double> g;
        predicted = Eigen::VectorXd::Zero(m);
        measured.resize(m);
        for (int i = 0; i < m; ++i) measured[i] = 1e-3 * kGateDeviation * g(rng);
        scale = p.odometry.noiseScale * p.odometry.noiseScale;
    }
};

// Reference: the dense Eigen update on H's k columns, as the filter computed
// it before its own kernels: HP = H·P[0:k, :], S = HP[:, 0:k]·Hᵀ + σ²·s·I,
// Eigen::LDLT, W = S⁻¹·HP, x += Wᵀ·y, P −= HPᵀ·W on the lower triangle, then
// mirrored. The gate factorises S of its own.
struct DenseReference {
    Eigen::VectorXd x, y, solved;
    Eigen::MatrixXd P, HP, S, W;
    Eigen::LDLT<Eigen::MatrixXd> ldlt;
    double scale;

    explicit DenseReference(const UpdateProblem& problem)
        : x(problem.ekf->state()), P(problem.ekf->covariance()), scale(problem.scale) {}

    void factor(const Eigen::MatrixXd& H, double sigma) {
        const Eigen::Index m = H.rows(), k = H.cols();
        HP.resize(m, P.cols());
        HP.noalias() = H * P.topRows(k);
        S.setZero(m, m);
        S.diagonal().setConstant(sigma * sigma * scale);
        S.noalias() += HP.leftCols(k) * H.transpose();
        ldlt.compute(S);
    }
    bool gate(const Eigen::MatrixXd& H, double sigma) {
        factor(H, sigma);
        solved = ldlt.solve(y);
        return scale * y.dot(solved) <= util::chiSquared95[static_cast<size_t>(H.rows())];
    }
    void update(const Eigen::MatrixXd& H, double sigma) {
        factor(H, sigma);
        W.resize(H.rows(), P.cols());
        W = ldlt.solve(HP);
        x.noalias() += W.transpose() * y;
        P.triangularView<Eigen::Lower>() -= HP.transpose() * W;
        for (Eigen::Index j = 1; j < P.cols(); ++j) P.col(j).head(j) = P.row(j).head(j).transpose();
    }
};

// Sets the kernel level of a benchmark's argument (util::KernelLevel: 1 SSE2,
// whose product the portable level shares, 2 AVX2 and FMA) and back to the
// earlier one when done; skips a level the processor lacks.
class KernelLevel {
public:
    KernelLevel(benchmark::State& state, int level) : previous_(util::kernelLevel()) {
        const auto wanted = static_cast<util::KernelLevel>(level);
        if (!util::kernelLevelSupported(wanted)) state.SkipWithError("kernel level not supported by this processor");
        util::setKernelLevel(wanted);
    }
    ~KernelLevel() { util::setKernelLevel(previous_); }

private:
    util::KernelLevel previous_;
};

// The isotropic update alone: state size n, m rows, a visual Jacobian or a
// dense one over the whole state, kernel level.
void isotropicUpdate(benchmark::State& state) {
    const KernelLevel level(state, static_cast<int>(state.range(3)));
    UpdateProblem problem(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)), state.range(2), 2);
    for (auto _ : state) {
        problem.ekf->isotropicUpdate(problem.H, problem.predicted, problem.measured, kUpdateDeviation);
        benchmark::DoNotOptimize(problem.ekf->state().data());
    }
    state.counters["columns"] = static_cast<double>(problem.H.cols());
}
BENCHMARK(isotropicUpdate)
    ->ArgsProduct({{160}, {2, 10, 40, 84, 200}, {1, 0}, {1, 2}})
    ->ArgsProduct({{310}, {40, 84, 200}, {1}, {1, 2}})
    ->ArgNames({"n", "m", "visual", "level"})
    ->Unit(benchmark::kMicrosecond);

void denseIsotropicUpdate(benchmark::State& state) {
    const UpdateProblem problem(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)), state.range(2), 2);
    DenseReference reference(problem);
    reference.y = problem.measured - problem.predicted;
    for (auto _ : state) {
        reference.update(problem.H, kUpdateDeviation);
        benchmark::DoNotOptimize(reference.x.data());
    }
}
BENCHMARK(denseIsotropicUpdate)
    ->ArgsProduct({{160}, {2, 10, 40, 84, 200}, {1, 0}})
    ->ArgsProduct({{310}, {40, 84, 200}, {1}})
    ->ArgNames({"n", "m", "visual"})
    ->Unit(benchmark::kMicrosecond);

// The track update's gate alone on a track of the run's shape (observations
// of 12 poses, the point's chain through them and the time shift), dense
// (H as a matrix) or factored (H = D + A·M as well), alternating between two
// tracks so that no products are reused.
void trackGate(benchmark::State& state) {
    const KernelLevel level(state, static_cast<int>(state.range(2)));
    const odometry::Parameters p;
    std::unique_ptr<odometry::EKF> ekf = denseFilter(p);
    const odometry::EKFStateIndex& index = ekf->stateIndex();
    std::mt19937 rng(4);
    const Eigen::Index observations = state.range(0);
    std::vector<odometry::FactoredJacobian> factors;
    std::vector<Eigen::MatrixXd> H;
    for (int k = 0; k < 2; ++k) {
        factors.push_back(test::randomFactors(
            observations, ekf->stateSize(), index.positionIndex(0), 12, index.index(odometry::SFT), rng));
        H.push_back(test::denseOf(factors.back(), ekf->stateSize()));
    }
    const Eigen::VectorXd predicted = Eigen::VectorXd::Zero(2 * observations);
    const Eigen::VectorXd measured = predicted;
    const bool factored = state.range(1) != 0;
    size_t k = 0;
    for (auto _ : state) {
        const odometry::GateResult result = factored
            ? ekf->factoredChiSquaredTest(H[k], factors[k], predicted, measured, kGateDeviation, -1.0)
            : ekf->isotropicChiSquaredTest(H[k], predicted, measured, kGateDeviation, -1.0);
        benchmark::DoNotOptimize(result);
        k ^= 1;
    }
}
BENCHMARK(trackGate)
    ->ArgsProduct({{13, 25, 50}, {0, 1}, {1, 2}})
    ->ArgNames({"observations", "factored", "level"})
    ->Unit(benchmark::kMicrosecond);

// The key-frame track path: the gate and then the update on the same visual
// Jacobian, with the two deviations of the track update (always accepted).
void gateAndUpdate(benchmark::State& state) {
    const KernelLevel level(state, static_cast<int>(state.range(2)));
    UpdateProblem problem(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)), true, 3);
    odometry::EKF& ekf = *problem.ekf;
    int rejected = 0;
    for (auto _ : state) {
        if (ekf.isotropicChiSquaredTest(problem.H, problem.predicted, problem.measured, kGateDeviation, -1.0) == 0)
            ekf.isotropicUpdate(problem.H, problem.predicted, problem.measured, kUpdateDeviation);
        else
            ++rejected;
        benchmark::DoNotOptimize(ekf.state().data());
    }
    if (rejected > 0) state.SkipWithError("the gate rejected the measurement");
}
BENCHMARK(gateAndUpdate)
    ->ArgsProduct({{160}, {2, 10, 40, 84, 200}, {1, 2}})
    ->ArgsProduct({{310}, {84, 200}, {1, 2}})
    ->ArgNames({"n", "m", "level"})
    ->Unit(benchmark::kMicrosecond);

void denseGateAndUpdate(benchmark::State& state) {
    const UpdateProblem problem(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)), true, 3);
    DenseReference reference(problem);
    reference.y = problem.measured - problem.predicted;
    int rejected = 0;
    for (auto _ : state) {
        if (reference.gate(problem.H, kGateDeviation))
            reference.update(problem.H, kUpdateDeviation);
        else
            ++rejected;
        benchmark::DoNotOptimize(reference.x.data());
    }
    if (rejected > 0) state.SkipWithError("the gate rejected the measurement");
}
BENCHMARK(denseGateAndUpdate)
    ->ArgsProduct({{160}, {2, 10, 40, 84, 200}})
    ->ArgsProduct({{310}, {84, 200}})
    ->ArgNames({"n", "m"})
    ->Unit(benchmark::kMicrosecond);

// A non-key frame's batch: `tracks` tracks of 8 rows (four observations
// over four poses, the time shift) gated one by one, then stacked into one
// full-width update.
struct Batch {
    std::vector<Eigen::MatrixXd> tracks;
    Eigen::MatrixXd H;
    Eigen::VectorXd predicted, measured;
};

Batch makeBatch(const odometry::EKFStateIndex& index, int tracks, std::mt19937& rng) {
    Batch batch;
    const int n = static_cast<int>(index.size());
    std::normal_distribution<double> g;
    batch.H.setZero(8 * tracks, n);
    for (int t = 0; t < tracks; ++t) {
        Eigen::MatrixXd H = Eigen::MatrixXd::Zero(8, n);
        for (int f = 0; f < 4; ++f) {
            const int slot = (t + 5 * f) % static_cast<int>(index.trailPoseCount + 1) - 1;
            for (int c = 0; c < 3; ++c) H.col(index.positionIndex(slot) + c) = test::randomMatrix(8, 1, rng);
            for (int c = 0; c < 4; ++c) H.col(index.orientationIndex(slot) + c) = test::randomMatrix(8, 1, rng);
        }
        if (index.index(odometry::SFT) >= 0) H.col(index.index(odometry::SFT)) = test::randomMatrix(8, 1, rng);
        batch.H.middleRows(8 * t, 8) = H;
        batch.tracks.push_back(H);
    }
    batch.predicted = Eigen::VectorXd::Zero(8 * tracks);
    batch.measured.resize(8 * tracks);
    for (int i = 0; i < 8 * tracks; ++i) batch.measured[i] = 1e-3 * kGateDeviation * g(rng);
    return batch;
}

void gatedBatch(benchmark::State& state) {
    const KernelLevel level(state, static_cast<int>(state.range(1)));
    const odometry::Parameters p;
    std::unique_ptr<odometry::EKF> ekf = denseFilter(p);
    std::mt19937 rng(4);
    const Batch batch = makeBatch(ekf->stateIndex(), static_cast<int>(state.range(0)), rng);
    int rejected = 0;
    for (auto _ : state) {
        for (size_t t = 0; t < batch.tracks.size(); ++t) {
            const Eigen::Index row = 8 * static_cast<Eigen::Index>(t);
            if (ekf->isotropicChiSquaredTest(batch.tracks[t], batch.predicted.segment(row, 8),
                    batch.measured.segment(row, 8), kGateDeviation, -1.0) != 0)
                ++rejected;
        }
        ekf->isotropicUpdate(batch.H, batch.predicted, batch.measured, kUpdateDeviation);
        benchmark::DoNotOptimize(ekf->state().data());
    }
    if (rejected > 0) state.SkipWithError("the gate rejected a track");
}
BENCHMARK(gatedBatch)->ArgsProduct({{10, 20}, {1, 2}})->ArgNames({"tracks", "level"})->Unit(benchmark::kMicrosecond);

void denseGatedBatch(benchmark::State& state) {
    const UpdateProblem problem(160, 2, true, 4);
    DenseReference reference(problem);
    std::mt19937 rng(4);
    const Batch batch = makeBatch(problem.ekf->stateIndex(), static_cast<int>(state.range(0)), rng);
    int rejected = 0;
    for (auto _ : state) {
        for (size_t t = 0; t < batch.tracks.size(); ++t) {
            reference.y = batch.measured.segment(8 * static_cast<Eigen::Index>(t), 8);
            if (!reference.gate(batch.tracks[t], kGateDeviation)) ++rejected;
        }
        reference.y = batch.measured;
        reference.update(batch.H, kUpdateDeviation);
        benchmark::DoNotOptimize(reference.x.data());
    }
    if (rejected > 0) state.SkipWithError("the gate rejected a track");
}
BENCHMARK(denseGatedBatch)->Arg(10)->Arg(20)->ArgName("tracks")->Unit(benchmark::kMicrosecond);

// The updates of one IMU sample while stationary and moving slowly: a 3-row
// zero-velocity update and a 1-row speed update, alternating shapes (the
// mean is reset each time, a cost of n copies).
void imuSampleUpdates(benchmark::State& state) {
    const odometry::Parameters p;
    std::unique_ptr<odometry::EKF> ekf = denseFilter(p);
    Eigen::VectorXd x = ekf->state();
    x.segment<3>(3) = Eigen::Vector3d(0.3, -0.2, 0.1);
    ekf->setState(x);
    for (auto _ : state) {
        ekf->setState(x);  // keeps a velocity for the speed update to act on
        ekf->zeroVelocityUpdate(1e-4);
        ekf->speedUpdate(0.2, 1e-2);
        benchmark::DoNotOptimize(ekf->state().data());
    }
}
BENCHMARK(imuSampleUpdates)->Unit(benchmark::kMicrosecond);

std::unique_ptr<odometry::EKF> fullTrailFilter(const odometry::Parameters& p) {
    std::unique_ptr<odometry::EKF> ekf = denseFilter(p);
    ekf->setTime(1.0);
    for (int i = 0; i < ekf->camPoseCount(); ++i) ekf->augmentPoseTrail(-1);
    return ekf;
}

void augmentPoseTrail(benchmark::State& state) {
    const odometry::Parameters p;
    std::unique_ptr<odometry::EKF> ekf = fullTrailFilter(p);
    for (auto _ : state) {
        ekf->augmentPoseTrail(-1);
        benchmark::DoNotOptimize(ekf->covariance().data());
    }
}
BENCHMARK(augmentPoseTrail)->Unit(benchmark::kMicrosecond);

// Each conditioning needs a full trail again: the augmentation is not timed.
void conditionOnLastPose(benchmark::State& state) {
    const odometry::Parameters p;
    std::unique_ptr<odometry::EKF> ekf = fullTrailFilter(p);
    for (auto _ : state) {
        ekf->conditionOnLastPose();
        benchmark::DoNotOptimize(ekf->covariance().data());
        state.PauseTiming();
        ekf->augmentPoseTrail(-1);
        state.ResumeTiming();
    }
}
BENCHMARK(conditionOnLastPose)->Unit(benchmark::kMicrosecond);

void transformToPose(benchmark::State& state) {
    const odometry::Parameters p;
    std::unique_ptr<odometry::EKF> ekf = fullTrailFilter(p);
    const Eigen::Vector4d quarterTurn(std::sqrt(0.5), 0, 0, std::sqrt(0.5));
    for (auto _ : state) {
        ekf->transformToPose(Eigen::Vector3d(1, 2, 3), quarterTurn, 3);
        benchmark::DoNotOptimize(ekf->covariance().data());
    }
}
BENCHMARK(transformToPose)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
