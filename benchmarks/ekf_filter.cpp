// Cost of the filter's operations at realistic state sizes: n = 160 is the
// default layout (N = 20, 20 trail poses); 300 is a 40-pose trail, 310 all
// optional blocks (N = 23) with a 41-pose trail. The dense F·P·Fᵀ + G·Qc·Gᵀ
// over the whole state is the textbook reference for the prediction.
#include <benchmark/benchmark.h>

#include <memory>
#include <random>

#include <Eigen/Core>

#include "odometry/ekf.hpp"
#include "odometry/parameters/parameters.hpp"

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

}  // namespace

BENCHMARK_MAIN();
