// P3P inside RANSAC on 200 correspondences with 30 % outliers, the absolute
// pose estimation of the tracker and the pose finder.
#include "estimation/absolute_pose.hpp"
#include "estimation/p3p.hpp"

#include <benchmark/benchmark.h>

#include <Eigen/Geometry>
#include <algorithm>
#include <random>

namespace {

// Generates a fixed scene from seed 7, so every run gets the same data. Depth is 2 + 3·(u+1) with
// u in [-1,1], giving 2 to 8. Camera x and y are within ±0.8·depth, so projections lie within
// ±0.8. The world point inverts camera = R·world + t. Each feature is the projection plus Gaussian
// noise with σ = 5e-4.
std::vector<estimation::FeatureCorrespondence2D3D> makeCorrespondences(int count, double outlierFraction) {
    std::mt19937 rng(7);
    std::uniform_real_distribution<double> unit(-1, 1);
    std::normal_distribution<double> noise(0, 5e-4);
    const Eigen::Matrix3d R_WtoC = Eigen::AngleAxisd(0.4, Eigen::Vector3d(1, 2, -1).normalized()).toRotationMatrix();
    const Eigen::Vector3d t(0.3, -0.2, 0.5);
    std::vector<estimation::FeatureCorrespondence2D3D> result;
    const int outliers = static_cast<int>(count * outlierFraction);
    for (int i = 0; i < count; ++i) {
        const double depth = 2 + 3 * (unit(rng) + 1);
        const Eigen::Vector3d camera(0.8 * unit(rng) * depth, 0.8 * unit(rng) * depth, depth);
        estimation::FeatureCorrespondence2D3D c;
        c.worldPoint = R_WtoC.transpose() * (camera - t);
        c.feature = camera.hnormalized() + Eigen::Vector2d(noise(rng), noise(rng));
        // The first floor(count·fraction) features are replaced by random points in the same ±0.8
        // range, e.g. 60 of 200 at 0.3. Their world points stay consistent, so only the 2D side is
        // wrong.
        if (i < outliers) c.feature = Eigen::Vector2d(0.8 * unit(rng), 0.8 * unit(rng));
        result.push_back(c);
    }
    // Spreads the outliers, which were all at the front, through the list. The seeded rng keeps
    // the order the same on every run.
    std::shuffle(result.begin(), result.end(), rng);
    return result;
}

void BM_P3PRansac(benchmark::State& state) {
    // Data and estimator are built once, outside the timed loop.
    const auto data = makeCorrespondences(200, 0.3);
    estimation::RansacSettings settings;
    settings.randomGenerator = std::make_shared<estimation::RandomNumberGenerator>(4649);
    settings.errorThreshold = 1e-5;
    settings.failureProbability = 1e-4;
    settings.minIterations = 50;
    settings.maxIterations = 500;
    settings.useMle = true;
    auto estimator =
        estimation::ReusableCalibratedAbsolutePoseEstimator::build(settings, static_cast<int>(state.range(0)));
    estimation::CalibratedAbsolutePose pose;
    estimation::RansacOutcome outcome;
    for (auto _ : state) {
        estimator->estimate(data, &pose, &outcome);
        benchmark::DoNotOptimize(pose);
    }
    // Iterations and inliers come from the last timed estimate only.
    state.counters["iterations"] = outcome.numIterations;
    state.counters["inliers"] = static_cast<double>(outcome.inliers.size());
}
BENCHMARK(BM_P3PRansac)->Arg(estimation::RANSAC)->Arg(estimation::PROSAC)->Unit(benchmark::kMicrosecond);

void BM_P3P(benchmark::State& state) {
    // Three noisy inlier correspondences, the minimal input. This times one P3P solve without
    // RANSAC; its candidate poses are written into the reused vectors.
    const auto data = makeCorrespondences(3, 0);
    const Eigen::Vector2d features[3] = {data[0].feature, data[1].feature, data[2].feature};
    const Eigen::Vector3d points[3] = {data[0].worldPoint, data[1].worldPoint, data[2].worldPoint};
    std::vector<Eigen::Matrix3d> rotations;
    std::vector<Eigen::Vector3d> translations;
    for (auto _ : state) {
        estimation::p3p(features, points, &rotations, &translations);
        benchmark::DoNotOptimize(rotations.data());
    }
}
BENCHMARK(BM_P3P);

}  // namespace

BENCHMARK_MAIN();
