#include "estimation/dls_pnp.hpp"
#include "common/numeric_diff.hpp"
#include "common/random_draws.hpp"
#include "synthetic_scene.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace {

struct DlsInput {
    std::vector<Eigen::Vector2d> features;
    std::vector<Eigen::Vector3d> points;
};

DlsInput dlsInput(const std::vector<estimation::FeatureCorrespondence2D3D>& c) {
    DlsInput in;
    for (const auto& ci : c) {
        in.features.push_back(ci.feature);
        in.points.push_back(ci.worldPoint);
    }
    return in;
}

struct Solutions {
    std::vector<Eigen::Quaterniond> rotations;
    std::vector<Eigen::Vector3d> translations;
};

Solutions solve(const DlsInput& in, const Eigen::Vector4d& r) {
    Solutions s;
    estimation::dlsPnp(in.features, in.points, r, &s.rotations, &s.translations);
    return s;
}

// Index of the solution nearest the pose, with its rotation angle and translation error.
struct Match {
    int index = -1;
    double angle = 1e9, translation = 1e9;
};

Match nearest(const Solutions& s, const Eigen::Quaterniond& q, const Eigen::Vector3d& t) {
    Match m;
    for (size_t i = 0; i < s.rotations.size(); ++i) {
        const double angle = s.rotations[i].angularDistance(q);  // sign-independent
        if (angle < m.angle) m = {static_cast<int>(i), angle, (s.translations[i] - t).norm()};
    }
    return m;
}

const Eigen::Vector4d kRandom(0.3, -0.7, 0.55, 0.1);

// The 93 x 93 elimination block of the Macaulay matrix is ill-conditioned for
// some point sets (condition numbers up to ~1e9), which limits the accuracy of
// those cases to ~1e-7..1e-4 rad even without noise; most reach ~1e-12. The
// loss is rounding in that solve, not the coefficients: the gradient vanishes
// at the true pose to ~1e-14, and the same steps in 64-bit-mantissa long
// double gain roughly the 2^11 of the wider mantissa.
TEST(DlsPnp, RecoversAKnownPoseFromExactProjections) {
    std::mt19937 rng(1);
    std::vector<double> errors;
    for (int trial = 0; trial < 40; ++trial) {
        const test::Pose pose = test::randomPose(rng, 3.0);
        const DlsInput in = dlsInput(test::correspondences(rng, pose, 4 + trial % 12));
        const Solutions s = solve(in, kRandom);
        ASSERT_LE(s.rotations.size(), 27u);
        const Match m = nearest(s, Eigen::Quaterniond(pose.camera_R_world), pose.camera_p_world);
        EXPECT_LT(m.angle, 1e-3) << trial;
        EXPECT_LT(m.translation, 1e-2) << trial;
        errors.push_back(std::max(m.angle, m.translation));
        for (size_t i = 0; i < s.rotations.size(); ++i) {
            EXPECT_NEAR(s.rotations[i].norm(), 1, 1e-12);
            for (const auto& p : in.points) EXPECT_GE((s.rotations[i] * p + s.translations[i]).z(), 0);
        }
    }
    std::sort(errors.begin(), errors.end());
    EXPECT_LT(errors[errors.size() / 2], 1e-10);
    EXPECT_LT(errors[errors.size() * 3 / 4], 1e-9);
}

TEST(DlsPnp, RecoversAWellConditionedPoseToMachinePrecision) {
    test::Pose pose;
    pose.camera_R_world = Eigen::AngleAxisd(0.4, Eigen::Vector3d(1, -2, 0.5).normalized()).toRotationMatrix();
    pose.camera_p_world = Eigen::Vector3d(0.2, -0.4, 1.5);
    DlsInput in;
    for (int i = 0; i < 12; ++i) {
        const Eigen::Vector3d camera(std::sin(1.7 * i) * 2, std::cos(2.3 * i) * 1.5, 4 + 2 * std::sin(0.9 * i));
        in.points.push_back(pose.camera_R_world.transpose() * (camera - pose.camera_p_world));
        in.features.push_back(camera.hnormalized());
    }
    const Match m = nearest(solve(in, kRandom), Eigen::Quaterniond(pose.camera_R_world), pose.camera_p_world);
    EXPECT_LT(m.angle, 1e-9);
    EXPECT_LT(m.translation, 1e-9);
}

TEST(DlsPnp, TheRandomVectorDoesNotChangeTheSolutionSet) {
    std::mt19937 rng(2);
    const test::Pose pose = test::randomPose(rng);
    const DlsInput in = dlsInput(test::correspondences(rng, pose, 10, 0, 1e-3));
    const Solutions a = solve(in, kRandom);
    const Solutions b = solve(in, Eigen::Vector4d(-0.9, 0.2, 0.8, -0.4));
    ASSERT_FALSE(a.rotations.empty());
    ASSERT_EQ(a.rotations.size(), b.rotations.size());
    for (size_t i = 0; i < a.rotations.size(); ++i) {
        const Match m = nearest(b, a.rotations[i], a.translations[i]);
        EXPECT_LT(m.angle, 1e-6);
        EXPECT_LT(m.translation, 1e-6);
    }
}

TEST(DlsPnp, AppendsAndRejectsPosesWithPointsBehind) {
    std::mt19937 rng(3);
    const test::Pose pose = test::randomPose(rng);
    DlsInput in = dlsInput(test::correspondences(rng, pose, 8));
    Solutions s;
    s.rotations.push_back(Eigen::Quaterniond(0, 1, 0, 0));
    s.translations.push_back(Eigen::Vector3d(7, 7, 7));
    estimation::dlsPnp(in.features, in.points, kRandom, &s.rotations, &s.translations);
    ASSERT_GE(s.rotations.size(), 2u);
    EXPECT_EQ(s.translations[0], Eigen::Vector3d(7, 7, 7));

    // Mirror the points through the camera centre: the same rays, every point
    // behind the camera, so the exact pose must not be returned.
    const Eigen::Vector3d world_p_camera = pose.world_p_camera();
    for (auto& p : in.points) p = world_p_camera - (p - world_p_camera);
    const Solutions behind = solve(in, kRandom);
    EXPECT_GT(nearest(behind, Eigen::Quaterniond(pose.camera_R_world), pose.camera_p_world).angle, 1e-6);
    for (size_t i = 0; i < behind.rotations.size(); ++i)
        for (const auto& p : in.points) EXPECT_GE((behind.rotations[i] * p + behind.translations[i]).z(), 0);
}

TEST(DlsPnp, ParallelRaysGiveNoSolution) {
    // Every ray on the optical axis: n I - sum V is exactly singular and the
    // eigen decomposition fails on the non-finite system.
    DlsInput in;
    for (const Eigen::Vector3d& p : {Eigen::Vector3d(0, 0, 4), Eigen::Vector3d(1, 0, 5), Eigen::Vector3d(0, 1, 6),
             Eigen::Vector3d(1, 1, 3), Eigen::Vector3d(2, 1, 4)}) {
        in.points.push_back(p);
        in.features.emplace_back(0, 0);
    }
    const Solutions s = solve(in, kRandom);
    EXPECT_TRUE(s.rotations.empty());
    EXPECT_TRUE(s.translations.empty());
}

TEST(DlsPnp, AgreesWithOpenCvOnNoisyPoints) {
    std::mt19937 rng(4);
    for (int trial = 0; trial < 10; ++trial) {
        const test::Pose pose = test::randomPose(rng);
        const auto c = test::correspondences(rng, pose, 60, 0, 1e-3);
        test::Pose reference;
        ASSERT_TRUE(test::openCvPose(c, cv::SOLVEPNP_ITERATIVE, &reference));
        const Solutions s = solve(dlsInput(c), kRandom);
        const Match m = nearest(s, Eigen::Quaterniond(reference.camera_R_world), reference.camera_p_world);
        // Both are least-squares estimates of the same data (different costs).
        EXPECT_LT(m.angle, 1e-3) << trial;
        EXPECT_LT(m.translation, 5e-3) << trial;
        EXPECT_LT(nearest(s, Eigen::Quaterniond(pose.camera_R_world), pose.camera_p_world).angle, 5e-3);
    }
}

// J(s) = w(s)^T M w(s), w(s) the entries of Cbar(s) column by column.
double dlsCost(const Eigen::Matrix<double, 9, 9>& M, const Eigen::Vector3d& s) {
    Eigen::Matrix3d cross;
    cross << 0, -s.z(), s.y(), s.z(), 0, -s.x(), -s.y(), s.x(), 0;
    const Eigen::Matrix3d Cbar =
        (1 - s.squaredNorm()) * Eigen::Matrix3d::Identity() + 2 * cross + 2 * s * s.transpose();
    const Eigen::Map<const Eigen::Matrix<double, 9, 1>> w(Cbar.data());
    return w.dot(M * w);
}

TEST(DlsPnp, JacobianCoefficientsMatchFiniteDifferences) {
    std::mt19937 rng(5);
    std::uniform_real_distribution<double> u(-1, 1);
    Eigen::Matrix<double, 9, 9> M;
    for (int i = 0; i < 81; ++i) M.data()[i] = u(rng);
    M = (M + M.transpose()).eval();
    Eigen::Matrix<double, 3, 20, Eigen::RowMajor> coefficients;
    estimation::dlsJacobianCoefficients(M, &coefficients);
    for (int trial = 0; trial < 5; ++trial) {
        const Eigen::Vector3d s = test::drawVector3(u, rng);
        Eigen::Matrix<double, 20, 1> monomials;
        for (int k = 0; k < 20; ++k) {
            const Eigen::Vector3i e = estimation::dlsCubicMonomial(k);
            monomials[k] = std::pow(s.x(), e[0]) * std::pow(s.y(), e[1]) * std::pow(s.z(), e[2]);
        }
        const Eigen::RowVector3d gradient = (coefficients * monomials).transpose();
        EXPECT_TRUE(test::jacobianMatches(
            gradient, [&](const Eigen::Vector3d& x) { return dlsCost(M, x); }, s));
    }
    Eigen::MatrixXd A;
    estimation::dlsMacaulayMatrix(coefficients, Eigen::Vector4d(1, 2, 3, 4), &A);
    EXPECT_EQ(A.rows(), 120);
    EXPECT_EQ((A.array() != 0).count(), 1968);
}

}  // namespace
