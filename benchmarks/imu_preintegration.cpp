// IMU preintegration and IMU factors: one preintegration step per IMU sample
// (and the single-step function without covariance), forming the factor of
// a 0.5 s interval (the three construction stages, and stage 1 alone), and
// merging two factors through the block QR system (15 + 15 rows over three
// key frames, the middle one eliminated). Input: the project's simulated
// hand-held IMU at 200 Hz.
#include <benchmark/benchmark.h>

#include <memory>
#include <random>
#include <stdexcept>
#include <vector>

#include "slam/optimization/imu/block_qr.hpp"
#include "slam/optimization/imu/imu_factor.hpp"
#include "slam/optimization/imu/imu_preintegration.hpp"
#include "slam/optimization/imu_test_support.hpp"

namespace {

// Built once on first call and shared by every benchmark here: the interval from 2.0 s to 2.5 s
// sampled at 200 Hz, so 0.5 s of data in roughly 100 steps.
const imutest::Interval& interval() {
    static const imutest::Interval i = imutest::simulatedInterval(2.0, 2.5, 200, Eigen::Vector3d(0.01, -0.02, 0.015),
        Eigen::Vector3d(0.1, -0.05, 0.08), imutest::defaultNoise().gravity);
    return i;
}

// Each iteration resets to the interval's start before integrating, so every pass runs the same
// samples from the same state. hasSamples is passed to DoNotOptimize so the loop's work counts as
// used.
void BM_PreintegrateSample(benchmark::State& state) {
    const imutest::Interval& in = interval();
    const auto p = aft::ImuPreIntegrator::build(imutest::defaultNoise());
    for (auto _ : state) {
        p->reset(in.start.pose, in.start.imu);
        for (const imutest::Step& s : in.steps) p->integrate(s.dt, s.measurement.data());
        benchmark::DoNotOptimize(p->hasSamples());
    }
    // Items are samples, not intervals, so the reported rate is per IMU sample.
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(in.steps.size()));
}
BENCHMARK(BM_PreintegrateSample);

void BM_IntegrateImuSampleWithoutCovariance(benchmark::State& state) {
    const imutest::Interval& in = interval();
    const slam::optimization::NoiseParameters noise = imutest::defaultNoise();
    // The start state is copied fresh on every pass, so each pass chains the same step sequence.
    for (auto _ : state) {
        imutest::KeyFrameState s = in.start;
        for (const imutest::Step& step : in.steps) {
            aft::integrateImuSample(s.pose, s.imu, step.dt, step.measurement.data(), noise);
        }
        benchmark::DoNotOptimize(s.imu.velocity.data());
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(in.steps.size()));
}
BENCHMARK(BM_IntegrateImuSampleWithoutCovariance);

// Untimed setup for the factor benchmarks: an integrator that has already consumed the whole
// interval.
std::unique_ptr<aft::ImuPreIntegrator> integrated() {
    const imutest::Interval& in = interval();
    auto p = aft::ImuPreIntegrator::build(imutest::defaultNoise());
    p->reset(in.start.pose, in.start.imu);
    imutest::integrateAll(*p, in.steps);
    return p;
}

// The factor object is created outside the loop, so only makeFactor itself is timed.
void BM_MakeFactor(benchmark::State& state) {
    const auto p = integrated();
    aft::NonLinearRecoveredImuFactor factor;
    for (auto _ : state) {
        p->makeFactor(factor);
        benchmark::DoNotOptimize(factor.jacobian.data());
    }
}
BENCHMARK(BM_MakeFactor);

// Times jacobians alone, the stage the header calls stage 1.
void BM_WhitenedJacobiansOnly(benchmark::State& state) {
    const auto p = integrated();
    aft::ImuFactorJacobians J;
    for (auto _ : state) {
        p->jacobians(J);
        benchmark::DoNotOptimize(J.startJacobian.data());
    }
}
BENCHMARK(BM_WhitenedJacobiansOnly);

// Fixed seed 3, so every run draws the same 100 blocks: 2 factors × 5 block rows × 10 block
// columns. Factor 0 spans columns 0–29 and factor 1 spans columns 15–44. They overlap in columns
// 15–29, the middle key frame, which the loop below eliminates.
void BM_MergeTwoFactorsByBlockQR(benchmark::State& state) {
    std::mt19937 rng(3);
    std::uniform_real_distribution<double> uniform(-1, 1);
    std::vector<Eigen::Matrix3d> blocks(100);
    for (Eigen::Matrix3d& b : blocks) b = Eigen::Matrix3d::NullaryExpr([&] { return uniform(rng); });
    const auto qr = aft::QRSystem::build();
    for (auto _ : state) {
        qr->clear();
        std::size_t next = 0;
        for (int factor = 0; factor < 2; ++factor) {
            for (int r = 0; r < 5; ++r) {
                // For example, factor 1 and r = 2 give row 21, with blocks at columns 15, 18, …,
                // 42.
                const int row = 15 * factor + 3 * r;
                for (int c = 0; c < 10; ++c) qr->addBlock(row, 15 * factor + 3 * c, blocks[next++]);
                // Both factors take their right-hand sides from the first columns of blocks 0–4.
                qr->setRightHandSide(row, blocks[r].col(0));
            }
        }
        for (int k = 0; k < 5; ++k) {
            // Pivots run down the diagonal at 15, 18, 21, 24 and 27. Any failed elimination aborts
            // the run.
            if (!qr->eliminate(15 + 3 * k, 15 + 3 * k, true, true)) throw std::runtime_error("merge failed");
        }
        // The results are read back so that the elimination counts as used.
        benchmark::DoNotOptimize(qr->denseBlock(0, 15, 15).data());
        benchmark::DoNotOptimize(qr->denseBlock(30, 15, 15).data());
        benchmark::DoNotOptimize(qr->rightHandSide(15).data());
    }
}
BENCHMARK(BM_MergeTwoFactorsByBlockQR);

}  // namespace

BENCHMARK_MAIN();
