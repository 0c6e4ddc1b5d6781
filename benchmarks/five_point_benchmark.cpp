// The five-point solve and the relative-pose RANSAC of the tracker: ours, the
// previous solver and estimator (full eigen decomposition, SVD decomposition of
// every solution, cheirality test of every datum) and OpenCV's. Then the
// solver's steps, ours beside Eigen's routines they reproduce bit for bit:
// the null space (FullPivLU kernel), the elimination (FullPivLU solve) and
// the action matrix's eigenvalues (EigenSolver).
#include "estimation/eigen_solvers.hpp"
#include "estimation/five_point_reference.hpp"
#include "estimation/five_point_relative_pose.hpp"
#include "estimation/full_pivot_solve.hpp"
#include "estimation/real_eigenvalues.hpp"
#include "estimation/relative_pose.hpp"

#include <benchmark/benchmark.h>

#include <Eigen/Eigenvalues>
#include <Eigen/Geometry>
#include <Eigen/LU>
#include <algorithm>
#include <cmath>
#include <opencv2/calib3d.hpp>
#include <random>

namespace {

// Values of the benchmark argument state.range(0) that pick which solver or estimator a loop body
// calls; they are compared directly with range(0), so each value must match an Arg below.
enum Implementation { OURS = 0, PREVIOUS = 1, OPENCV = 2 };

// `count` correspondences of a generic scene with 0.5 px noise (focal length
// 500); the first `outlierFraction` of them get a random second feature.
std::vector<estimation::FeatureCorrespondence> makeCorrespondences(
    std::mt19937& rng, int count, double outlierFraction) {
    std::uniform_real_distribution<double> unit(-1, 1);
    std::normal_distribution<double> noise(0, 1e-3);
    // A rotation of at most 0.2 rad either way about a random unit axis, since unit draws from
    // [-1, 1).
    const Eigen::Matrix3d R =
        Eigen::AngleAxisd(0.2 * unit(rng), Eigen::Vector3d(unit(rng), unit(rng), unit(rng)).normalized())
            .toRotationMatrix();
    // The baseline has unit length and lies mostly along x, because the y and z draws are scaled
    // by 0.3 before normalising.
    const Eigen::Vector3d p = Eigen::Vector3d(unit(rng), 0.3 * unit(rng), 0.3 * unit(rng)).normalized();
    std::vector<estimation::FeatureCorrespondence> result;
    const int outliers = static_cast<int>(count * outlierFraction);
    while (static_cast<int>(result.size()) < count) {
        // Depth is uniform in [3, 10).
        const double depth = 6.5 + 3.5 * unit(rng);
        // Lateral offsets proportional to depth keep the first view's normalised coordinates
        // within ±0.6.
        const Eigen::Vector3d X(0.6 * unit(rng) * depth, 0.6 * unit(rng) * depth, depth);
        // The point expressed in the second camera: shifted by the baseline, then rotated by R.
        const Eigen::Vector3d X2 = R * (X - p);
        // Points nearer than depth 1 in the second view are redrawn, so every datum lies in front
        // of both cameras; the loop always reaches `count`, though the number of draws varies.
        if (X2.z() < 1) continue;
        // hnormalized divides by z, giving normalised image coordinates to which the noise is
        // added.
        estimation::FeatureCorrespondence c{X.hnormalized() + Eigen::Vector2d(noise(rng), noise(rng)),
            X2.hnormalized() + Eigen::Vector2d(noise(rng), noise(rng))};
        // Only the first `outliers` entries pushed are corrupted; e.g. 150 and 0.3 give 45, and
        // the cast truncates a fractional count.
        if (static_cast<int>(result.size()) < outliers) c.feature2 = Eigen::Vector2d(0.6 * unit(rng), 0.6 * unit(rng));
        result.push_back(c);
    }
    // Spreads the outliers, all pushed first, through the vector.
    std::shuffle(result.begin(), result.end(), rng);
    return result;
}

// Both outputs are cleared first, so they hold exactly `data`, in its order.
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
    // Inputs are built before timing and cycled through `s`, so successive calls solve different
    // samples.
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
    // Identity intrinsics, because the correspondences are already in normalised coordinates.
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
            // OpenCV stacks the 3x3 solutions vertically, so rows / 3 is their count; e.g. 9 rows
            // give 3 solutions.
            solutions += static_cast<size_t>(E.rows / 3);
        }
        // In the OpenCV branch `essentials` stays empty; E is only counted.
        benchmark::DoNotOptimize(essentials.data());
        ++calls;
        s = (s + 1) % kSets;
    }
    // The mean number of essential matrices per call.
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
    // A fixed seed makes the run repeatable; the generator is shared, so each iteration draws new
    // samples.
    settings.randomGenerator = std::make_shared<estimation::RandomNumberGenerator>(4649);
    // OpenCV receives the square root of this value, about 7.07e-3, with the same failure
    // probability and 75 iterations.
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
            // OpenCV marks inliers with nonzero mask entries, counted below.
            cv::Mat mask;
            const cv::Mat E =
                cv::findEssentialMat(p1, p2, K, cv::RANSAC, 1 - 1e-4, std::sqrt(settings.errorThreshold), 75, mask);
            inliers += static_cast<size_t>(cv::countNonZero(mask));
        }
        // In the OpenCV branch `pose` is left unchanged.
        benchmark::DoNotOptimize(pose);
        ++calls;
    }
    state.counters["inliers"] = static_cast<double>(inliers) / static_cast<double>(calls);
}
BENCHMARK(BM_RelativePoseRansac)->Arg(OURS)->Arg(PREVIOUS)->Arg(OPENCV)->Unit(benchmark::kMicrosecond);

// Values of state.range(0) in the step benchmarks: the solver's routine or Eigen's.
enum Routine { OWN = 0, EIGEN = 1 };

// The solver's inputs of `kSets` samples: the constraint rows, the
// elimination's two blocks and the action matrix, from the solver's own
// steps written with Eigen's routines.
struct SolverSteps {
    static constexpr int kSets = 64;
    std::vector<Eigen::Matrix<double, 5, 9>> rows;
    std::vector<Eigen::Matrix<double, 10, 10>> left, right, action;

    SolverSteps() {
        // Same seed and same sequence of five-point draws as BM_FivePointSolve, so the 64 samples
        // are identical to its sets.
        std::mt19937 rng(3);
        for (int s = 0; s < kSets; ++s) {
            const auto data = makeCorrespondences(rng, 5, 0);
            Eigen::Matrix<double, 5, 9> A;
            for (int i = 0; i < 5; ++i) {
                const double x1 = data[i].feature1.x(), y1 = data[i].feature1.y();
                const double x2 = data[i].feature2.x(), y2 = data[i].feature2.y();
                // Row i expands the epipolar constraint x2ᵀ·E·x1 = 0 over E's nine entries in
                // column-major order: E(0,0), E(1,0), E(2,0), E(0,1) and so on.
                A.row(i) << x2 * x1, y2 * x1, x1, x2 * y1, y2 * y1, y1, x2, y2, 1.0;
            }
            rows.push_back(A);
            // Generic points give rank 5, leaving a four-dimensional kernel that fills the fixed
            // 9x4 basis.
            const Eigen::Matrix<double, 9, 4> basis = Eigen::FullPivLU<Eigen::Matrix<double, 5, 9>>(A).kernel();
            const Eigen::Matrix<double, 10, 20> C = test::reference::detail::constraintMatrix(basis);
            // The constraint matrix splits into two 10x10 blocks, and B = left⁻¹·right is the
            // elimination step.
            left.push_back(C.leftCols<10>());
            right.push_back(C.rightCols<10>());
            const Eigen::Matrix<double, 10, 10> B =
                Eigen::FullPivLU<Eigen::Matrix<double, 10, 10>>(left.back()).solve(right.back());
            // The action matrix built from B, whose eigenvalues the last benchmark computes.
            action.push_back(test::reference::detail::actionMatrix(B));
        }
    }
};

// Built once on first call and shared by the three step benchmarks; each calls it before its timed
// loop, so setup is never timed.
const SolverSteps& solverSteps() {
    static const SolverSteps steps;
    return steps;
}

void BM_NullSpace(benchmark::State& state) {
    const SolverSteps& steps = solverSteps();
    Eigen::Matrix<double, 9, 4> basis;
    int s = 0;
    for (auto _ : state) {
        if (state.range(0) == OWN) {
            estimation::fullPivotKernel5x9(steps.rows[s], &basis);
        } else {
            basis = Eigen::FullPivLU<Eigen::Matrix<double, 5, 9>>(steps.rows[s]).kernel();
        }
        benchmark::DoNotOptimize(basis.data());
        s = (s + 1) % SolverSteps::kSets;
    }
}
BENCHMARK(BM_NullSpace)->Arg(OWN)->Arg(EIGEN);

void BM_EliminationSolve(benchmark::State& state) {
    const SolverSteps& steps = solverSteps();
    Eigen::Matrix<double, 10, 10> B;
    int s = 0;
    for (auto _ : state) {
        if (state.range(0) == OWN) {
            estimation::fullPivotSolve10(steps.left[s], steps.right[s], &B);
        } else {
            B = Eigen::FullPivLU<Eigen::Matrix<double, 10, 10>>(steps.left[s]).solve(steps.right[s]);
        }
        benchmark::DoNotOptimize(B.data());
        s = (s + 1) % SolverSteps::kSets;
    }
}
BENCHMARK(BM_EliminationSolve)->Arg(OWN)->Arg(EIGEN);

void BM_ActionMatrixEigenvalues(benchmark::State& state) {
    const SolverSteps& steps = solverSteps();
    Eigen::Matrix<double, 10, 1> real, imaginary;
    int s = 0;
    for (auto _ : state) {
        if (state.range(0) == OWN) {
            estimation::realEigenvalues10(steps.action[s], &real, &imaginary);
        } else {
            // The false argument skips eigenvectors, so Eigen computes eigenvalues only, as the
            // own routine does.
            const Eigen::EigenSolver<Eigen::Matrix<double, 10, 10>> solver(steps.action[s], false);
            // Only real parts are kept here, while the own routine writes the imaginary parts as
            // well.
            real = solver.eigenvalues().real();
        }
        benchmark::DoNotOptimize(real.data());
        s = (s + 1) % SolverSteps::kSets;
    }
}
BENCHMARK(BM_ActionMatrixEigenvalues)->Arg(OWN)->Arg(EIGEN);

}  // namespace

// Defines main, which runs every benchmark registered above.
BENCHMARK_MAIN();
