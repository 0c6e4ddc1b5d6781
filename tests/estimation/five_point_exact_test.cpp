// The five-point solver against the same method written plainly (Eigen's
// full-pivoting LU for the elimination, the constraint products that skip
// zero factors; y and z from x by the solver's own last step): the solutions
// must be the same bit for bit, so that the robust estimation and the
// odometry keep their results. Samples of generic scenes with and without
// noise, random (outlier) samples, nearly degenerate ones (tiny motion,
// coplanar points) and ones with exact zeros.
#include <gtest/gtest.h>

#include <Eigen/LU>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "common/random_draws.hpp"
#include "estimation/five_point_relative_pose.hpp"
#include "estimation/real_eigenvalues.hpp"
#include "five_point_reference.hpp"
#include "synthetic_scene.hpp"

namespace {

using Points = std::vector<Eigen::Vector2d>;

bool plainNullSpace(const Points& points1, const Points& points2, test::reference::detail::Matrix94* basis) {
    Eigen::Matrix<double, 5, 9> A;
    for (int i = 0; i < 5; ++i) {
        const double x1 = points1[i].x(), y1 = points1[i].y(), x2 = points2[i].x(), y2 = points2[i].y();
        A.row(i) << x2 * x1, y2 * x1, x1, x2 * y1, y2 * y1, y1, x2, y2, 1.0;
    }
    const Eigen::FullPivLU<Eigen::Matrix<double, 5, 9>> lu(A);
    if (lu.rank() != 5) return false;
    *basis = lu.kernel();
    return true;
}

bool plainFivePoint(const Points& points1, const Points& points2, std::vector<Eigen::Matrix3d>* essentials) {
    test::reference::detail::Matrix94 basis;
    if (!plainNullSpace(points1, points2, &basis)) return false;
    const Eigen::Matrix<double, 10, 20> C = test::reference::detail::constraintMatrix(basis);
    const Eigen::Matrix<double, 10, 10> B =
        Eigen::FullPivLU<Eigen::Matrix<double, 10, 10>>(C.leftCols<10>()).solve(C.rightCols<10>());
    const Eigen::Matrix<double, 10, 10> M = test::reference::detail::actionMatrix(B);
    Eigen::Matrix<double, 10, 1> real, imaginary;
    if (!estimation::realEigenvalues10(M, &real, &imaginary)) return false;
    const size_t before = essentials->size();
    for (int i = 0; i < 10; ++i) {
        if (imaginary[i] != 0.0) continue;
        Eigen::Vector4d xyz1;
        if (!estimation::solveYZ(B, -real[i], &xyz1)) continue;
        const Eigen::Matrix<double, 9, 1> e = basis * xyz1;
        essentials->push_back(Eigen::Map<const Eigen::Matrix3d>(e.data()));
    }
    return essentials->size() > before;
}

// 0 or 1 mismatches.
int compare(const Points& points1, const Points& points2, const std::string& kind, int index) {
    std::vector<Eigen::Matrix3d> expected, actual;
    const bool expectedOk = plainFivePoint(points1, points2, &expected);
    const bool ok = estimation::fivePointRelativePose(points1, points2, &actual);
    bool same = ok == expectedOk && actual.size() == expected.size();
    for (size_t k = 0; same && k < actual.size(); ++k)
        same = std::memcmp(actual[k].data(), expected[k].data(), sizeof(double) * 9) == 0;
    if (!same) ADD_FAILURE() << kind << " #" << index << ": " << actual.size() << " vs " << expected.size();
    return same ? 0 : 1;
}

// Five points of a scene: `motion` scales the baseline, `depthSpread` 0
// puts every point on one plane, `noise` in normalised units.
void scene(std::mt19937& rng, double motion, double depthSpread, double noise, Points* points1, Points* points2) {
    const test::Pose pose = test::randomPose(rng, 0.3 * motion);
    std::uniform_real_distribution<double> unit(-1, 1);
    const Eigen::Vector3d p = motion * test::drawVector3(unit, rng);
    std::normal_distribution<double> gaussian(0, 1);
    points1->clear();
    points2->clear();
    while (points1->size() < 5) {
        const double depth = 6 + depthSpread * test::uniform(rng, -3, 3);
        const double x = test::uniform(rng, -0.7, 0.7) * depth;
        const double y = test::uniform(rng, -0.7, 0.7) * depth;
        const Eigen::Vector3d X(x, y, depth);
        const Eigen::Vector3d X2 = pose.camera_R_world * (X - p);
        if (X2.z() < 1) continue;
        points1->push_back(X.hnormalized() + noise * test::drawVector2(gaussian, rng));
        points2->push_back(X2.hnormalized() + noise * test::drawVector2(gaussian, rng));
    }
}

TEST(FivePoint, SameBitsAsThePlainSolver) {
    std::mt19937 rng(23);
    Points points1, points2;
    int failures = 0;
    for (int k = 0; k < 4000 && failures < 5; ++k) {
        scene(rng, 1, 1, 0, &points1, &points2);
        failures += compare(points1, points2, "exact", k);
        scene(rng, 1, 1, 1e-3, &points1, &points2);
        failures += compare(points1, points2, "noisy", k);
        scene(rng, 1e-4, 1, 1e-3, &points1, &points2);
        failures += compare(points1, points2, "tiny motion", k);
        scene(rng, 1, 0, 1e-6, &points1, &points2);
        failures += compare(points1, points2, "nearly coplanar", k);
        std::uniform_real_distribution<double> inView(-0.7, 0.7);
        for (int i = 0; i < 5; ++i) {
            points1[i] = test::drawVector2(inView, rng);
            points2[i] = test::drawVector2(inView, rng);
        }
        failures += compare(points1, points2, "random", k);
        // Exact zeros and repeated values in the constraint rows.
        points1[0] = Eigen::Vector2d::Zero();
        points2[1] = Eigen::Vector2d(0, points2[1].y());
        points1[3] = points1[2];
        failures += compare(points1, points2, "zeros", k);
    }
    EXPECT_EQ(failures, 0);
}

}  // namespace
