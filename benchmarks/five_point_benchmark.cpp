// The five-point solve and the relative-pose RANSAC of the tracker: ours, the
// previous solver and estimator (full eigen decomposition, SVD decomposition of
// every solution, cheirality test of every datum) and OpenCV's.
#include "estimation/five_point_reference.hpp"
#include "estimation/five_point_relative_pose.hpp"
#include "estimation/relative_pose.hpp"

#include <benchmark/benchmark.h>

#include <Eigen/Geometry>
#include <algorithm>
#include <cmath>
#include <opencv2/calib3d.hpp>
#include <random>

namespace {

enum Implementation { OURS = 0, PREVIOUS = 1, OPENCV = 2 };

// `count` correspondences of a generic scene with 0.5 px noise (focal length
// 500); the first `outlierFraction` of them get a random second feature.
std::vector<estimation::FeatureCorrespondence> makeCorrespondences(
    std::mt19937& rng, int count, double outlierFraction) {
    std::uniform_real_distribution<double> unit(-1, 1);
    std::normal_distribution<double> noise(0, 1e-3);
    const Eigen::Matrix3d R =
        Eigen::AngleAxisd(0.2 * unit(rng), Eigen::Vector3d(unit(rng), unit(rng), unit(rng)).normalized())
            .toRotationMatrix();
    const Eigen::Vector3d p = Eigen::Vector3d(unit(rng), 0.3 * unit(rng), 0.3 * unit(rng)).normalized();
    std::vector<estimation::FeatureCorrespondence> result;
    const int outliers = static_cast<int>(count * outlierFraction);
    while (static_cast<int>(result.size()) < count) {
        const double depth = 6.5 + 3.5 * unit(rng);
        const Eigen::Vector3d X(0.6 * unit(rng) * depth, 0.6 * unit(rng) * depth, depth);
        const Eigen::Vector3d X2 = R * (X - p);
        if (X2.z() < 1) continue;
        estimation::FeatureCorrespondence c{X.hnormalized() + Eigen::Vector2d(noise(rng), noise(rng)),
            X2.hnormalized() + Eigen::Vector2d(noise(rng), noise(rng))};
        if (static_cast<int>(result.size()) < outliers) c.feature2 = Eigen::Vector2d(0.6 * unit(rng), 0.6 * unit(rng));
        result.push_back(c);
    }
    std::shuffle(result.begin(), result.end(), rng);
    return result;
}

void toCv(const std::vector<estimation::FeatureCorrespondence>& data, std::vector<cv::Point2d>* p1,
    std::vector<cv::Point2d>* p2) {
    p1->clear();
    p2->clear();
    for (const auto& c : data) {
        p1->emplace_back(c.feature1.x(), c.feature1.y());
        p2->emplace_back(c.feature2.x(), c.feature2.y());
    }
}

void BM_FivePointSolve(benchmark::State& state) {
    std::mt19937 rng(3);
    constexpr int kSets = 64;
    std::vector<std::vector<Eigen::Vector2d>> points1(kSets), points2(kSets);
    std::vector<std::vector<cv::Point2d>> cv1(kSets), cv2(kSets);
    for (int s = 0; s < kSets; ++s) {
        const auto data = makeCorrespondences(rng, 5, 0);
        for (const auto& c : data) {
            points1[s].push_back(c.feature1);
            points2[s].push_back(c.feature2);
        }
        toCv(data, &cv1[s], &cv2[s]);
    }
    const cv::Mat K = cv::Mat::eye(3, 3, CV_64F);
    std::vector<Eigen::Matrix3d> essentials;
    size_t solutions = 0, calls = 0;
    int s = 0;
    for (auto _ : state) {
        essentials.clear();
        if (state.range(0) == OURS) {
            estimation::fivePointRelativePose(points1[s], points2[s], &essentials);
            solutions += essentials.size();
        } else if (state.range(0) == PREVIOUS) {
            test::reference::referenceFivePoint(points1[s], points2[s], &essentials);
            solutions += essentials.size();
        } else {
            // Exactly five points: every solution, stacked.
            const cv::Mat E = cv::findEssentialMat(cv1[s], cv2[s], K, cv::RANSAC, 0.999, 1e-3);
            solutions += static_cast<size_t>(E.rows / 3);
        }
        benchmark::DoNotOptimize(essentials.data());
        ++calls;
        s = (s + 1) % kSets;
    }
    state.counters["solutions"] = static_cast<double>(solutions) / static_cast<double>(calls);
}
BENCHMARK(BM_FivePointSolve)->Arg(OURS)->Arg(PREVIOUS)->Arg(OPENCV);

// The tracker's settings: 50 to 75 iterations, truncated quadratic cost.
void BM_RelativePoseRansac(benchmark::State& state) {
    std::mt19937 rng(5);
    const auto data = makeCorrespondences(rng, 150, 0.3);
    std::vector<cv::Point2d> p1, p2;
    toCv(data, &p1, &p2);
    const cv::Mat K = cv::Mat::eye(3, 3, CV_64F);
    estimation::RansacSettings settings;
    settings.randomGenerator = std::make_shared<estimation::RandomNumberGenerator>(4649);
    settings.errorThreshold = 5e-5;
    settings.failureProbability = 1e-4;
    settings.minInlierRatio = 0.1;
    settings.minIterations = 50;
    settings.maxIterations = 75;
    settings.useMle = true;
    estimation::RelativePose pose;
    estimation::RansacOutcome outcome;
    size_t inliers = 0, calls = 0;
    for (auto _ : state) {
        if (state.range(0) == OURS) {
            estimation::estimateRelativePose(settings, estimation::RANSAC, data, &pose, &outcome);
            inliers += outcome.inliers.size();
        } else if (state.range(0) == PREVIOUS) {
            test::reference::estimateRelativePose(settings, data, &pose, &outcome);
            inliers += outcome.inliers.size();
        } else {
            cv::Mat mask;
            const cv::Mat E =
                cv::findEssentialMat(p1, p2, K, cv::RANSAC, 1 - 1e-4, std::sqrt(settings.errorThreshold), 75, mask);
            inliers += static_cast<size_t>(cv::countNonZero(mask));
        }
        benchmark::DoNotOptimize(pose);
        ++calls;
    }
    state.counters["inliers"] = static_cast<double>(inliers) / static_cast<double>(calls);
}
BENCHMARK(BM_RelativePoseRansac)->Arg(OURS)->Arg(PREVIOUS)->Arg(OPENCV)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
