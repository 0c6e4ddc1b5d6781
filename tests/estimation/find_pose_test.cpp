/*
 * Tests that drive FindPose end to end on synthetic scenes: each test builds a finder from
 * parameters, a minimum inlier count and a flag, then calls findPose with 2D-3D correspondences,
 * optional camera-frame points, a prior pose, a result and a variant code. The two switches turn
 * DLS refinement over the inliers and 3D alignment of world onto camera points on or off, and the
 * tests check which stage produced result.pose through the refined and aligned flags. The robust
 * pose, the aligned pose and the inlier list are checked separately, as are the early exits with
 * too few points and the rule that a finder keeps the variant its first call chose.
 */
#include "estimation/find_pose.hpp"
#include "common/random_draws.hpp"
#include "estimation/dls_pnp.hpp"
#include "parameters/parameters.hpp"
#include "synthetic_scene.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

namespace {

using estimation::FeatureCorrespondence2D3D;
using util::FindPose;

// Builds the 4x4 homogeneous transform [R t; 0 0 0 1]; the bottom row comes from the identity
// start, so it is exactly 0 0 0 1.
Eigen::Matrix4d toMatrix(const Eigen::Matrix3d& R, const Eigen::Vector3d& t) {
    Eigen::Matrix4d M = Eigen::Matrix4d::Identity();
    M.topLeftCorner<3, 3>() = R;
    M.topRightCorner<3, 1>() = t;
    return M;
}

// cameraPoints has one entry per correspondence, in the same order, so an index into the
// correspondences (an inlier) also indexes the camera points.
struct Scene {
    test::Pose pose;
    std::vector<FeatureCorrespondence2D3D> correspondences;
    std::vector<Eigen::Vector3d> cameraPoints;
};

// The seed alone fixes the scene; the true pose maps every correspondence's world point into
// cameraPoints, outliers included, and noise defaults to exact projections.
Scene scene(unsigned seed, int count, int outliers, double noise = 0) {
    std::mt19937 rng(seed);
    Scene s;
    s.pose = test::randomPose(rng);
    s.correspondences = test::correspondences(rng, s.pose, count, outliers, noise);
    for (const auto& c : s.correspondences) s.cameraPoints.push_back(s.pose.toCamera(c.worldPoint));
    return s;
}

// Every test uses the same absolute pose error threshold of 1e-5; only the refinement and
// alignment switches vary.
odometry::Parameters switches(bool refine, bool align) {
    odometry::Parameters parameters;
    parameters.odometry.findPoseDlsRefinement = refine;
    parameters.odometry.findPose3dAlignment = align;
    parameters.tracker.absolutePoseErrorThreshold = 1e-5;
    return parameters;
}

// The bottom row is compared exactly, not within the tolerance.
void expectPose(const Eigen::Matrix4d& pose, const test::Pose& truth, double tolerance) {
    EXPECT_LT(test::rotationAngle(pose.topLeftCorner<3, 3>(), truth.camera_R_world), tolerance);
    EXPECT_LT((pose.topRightCorner<3, 1>() - truth.camera_p_world).norm(), tolerance);
    EXPECT_EQ(pose.row(3), Eigen::RowVector4d(0, 0, 0, 1));
}

// Passed as the prior pose wherever the test does not depend on the prior.
const Eigen::Matrix4d kIdentity = Eigen::Matrix4d::Identity();

TEST(FindPose, TooFewCorrespondences) {
    const Scene s = scene(1, 2, 0);
    const odometry::Parameters parameters = switches(true, true);
    FindPose::Result result;
    // Non-default values, so that a reset or an untouched result can be told apart.
    result.pose(0, 3) = 5;
    result.refined = true;
    // Fewer than minInliers: the result stays untouched.
    EXPECT_FALSE(
        FindPose::build(parameters, 3, false)->findPose(s.correspondences, s.cameraPoints, kIdentity, &result, 0));
    EXPECT_EQ(result.pose(0, 3), 5);
    // Enough for minInliers but below three: reset, then false.
    EXPECT_FALSE(
        FindPose::build(parameters, 2, false)->findPose(s.correspondences, s.cameraPoints, kIdentity, &result, 0));
    EXPECT_EQ(result.pose, kIdentity);
    EXPECT_FALSE(result.refined);
    EXPECT_TRUE(result.inliers.empty());
}

// With exact projections every one of the 60 - 15 = 45 non-outliers is an inlier; no camera points
// are passed because neither refinement nor alignment reads them here.
TEST(FindPose, RobustPoseAloneWithBothSwitchesOff) {
    const Scene s = scene(2, 60, 15);
    const odometry::Parameters parameters = switches(false, false);
    FindPose::Result result;
    ASSERT_TRUE(FindPose::build(parameters, 10, false)->findPose(s.correspondences, {}, kIdentity, &result, 0));
    EXPECT_FALSE(result.refined);
    EXPECT_FALSE(result.aligned);
    expectPose(result.pose, s.pose, 1e-9);
    EXPECT_EQ(result.inliers.size(), 45u);
    // The robust pose is also stored as a float inverse, and the aligned inverse keeps its
    // identity default when alignment is off.
    EXPECT_TRUE(result.ransacPoseInverse.isApprox(result.pose.inverse().cast<float>()));
    EXPECT_EQ(result.alignedPoseInverse, Eigen::Matrix4f::Identity());
}

TEST(FindPose, DlsRefinementOverAllInliers) {
    // With noise the inlier count is not fixed, so only a lower bound of 80 out of 90 clean points
    // is checked.
    const Scene s = scene(3, 120, 30, 5e-4);
    const odometry::Parameters parameters = switches(true, false);
    FindPose::Result result;
    auto finder = FindPose::build(parameters, 10, false);
    ASSERT_TRUE(finder->findPose(s.correspondences, s.cameraPoints, kIdentity, &result, 0));
    EXPECT_TRUE(result.refined);
    EXPECT_FALSE(result.aligned);
    expectPose(result.pose, s.pose, 2e-3);
    EXPECT_GE(result.inliers.size(), 80u);
    // The robust pose is kept beside the refined one.
    EXPECT_FALSE(result.ransacPoseInverse.isApprox(result.pose.inverse().cast<float>(), 1e-6f));
    // Positive depth of every world point, outliers too, under the refined pose.
    for (const auto& c : s.correspondences) EXPECT_GE((result.pose * c.worldPoint.homogeneous()).z(), 0);

    // Same parameters, same seed: the same answer.
    FindPose::Result again;
    // A freshly built finder gives bit-identical pose and inliers, which the exact EXPECT_EQ
    // comparisons require.
    ASSERT_TRUE(
        FindPose::build(parameters, 10, false)->findPose(s.correspondences, s.cameraPoints, kIdentity, &again, 0));
    EXPECT_EQ(again.pose, result.pose);
    EXPECT_EQ(again.inliers, result.inliers);

    // An inlier without a camera point is an out-of-range error.
    EXPECT_THROW(finder->findPose(s.correspondences, {}, kIdentity, &result, 0), std::out_of_range);
}

TEST(FindPose, RefinementPicksTheCandidateNearestThePrior) {
    // Four exact correspondences with several DLS stationary points in front of the camera.
    const odometry::Parameters parameters = switches(true, false);
    // Counts scenes with at least two DLS solutions; the loop stops after two such scenes or 200
    // seeds.
    int checked = 0;
    for (unsigned seed = 0; seed < 200 && checked < 2; ++seed) {
        const Scene s = scene(seed, 4, 0);
        std::vector<Eigen::Vector2d> features;
        std::vector<Eigen::Vector3d> points;
        for (const auto& c : s.correspondences) {
            features.push_back(c.feature);
            points.push_back(c.worldPoint);
        }
        std::vector<Eigen::Quaterniond> rotations;
        std::vector<Eigen::Vector3d> translations;
        estimation::dlsPnp(features, points, Eigen::Vector4d(0.1, 0.2, -0.3, 0.4), &rotations, &translations);
        if (rotations.size() < 2) continue;
        ++checked;
        for (size_t k = 0; k < rotations.size(); ++k) {
            // Each DLS solution is used in turn as the prior; the refined pose must land within
            // 1e-6 of that same candidate.
            const Eigen::Matrix4d candidate = toMatrix(rotations[k].toRotationMatrix(), translations[k]);
            FindPose::Result result;
            ASSERT_TRUE(FindPose::build(parameters, 4, false)
                            ->findPose(s.correspondences, s.cameraPoints, candidate, &result, 0));
            EXPECT_TRUE(result.refined);
            EXPECT_LT((result.pose - candidate).norm(), 1e-6) << seed << " " << k;
        }
    }
    // Fails if fewer than two suitable scenes occur among the seeds tried.
    EXPECT_EQ(checked, 2);
}

TEST(FindPose, ThreeInliersSkipRefinement) {
    // Three points at similar distances from both origins, so the alignment gate keeps them.
    Scene s;
    s.pose.camera_R_world = Eigen::AngleAxisd(0.3, Eigen::Vector3d(1, 2, 3).normalized()).toRotationMatrix();
    s.pose.camera_p_world = Eigen::Vector3d(0.1, -0.2, 0.3);
    for (const Eigen::Vector3d& camera :
        {Eigen::Vector3d(0.5, 0.2, 4), Eigen::Vector3d(-0.6, 0.3, 4.5), Eigen::Vector3d(0.1, -0.7, 5)}) {
        s.cameraPoints.push_back(camera);
        s.correspondences.push_back(
            {camera.hnormalized(), s.pose.camera_R_world.transpose() * (camera - s.pose.camera_p_world)});
    }
    FindPose::Result result;
    // Refinement on, alignment off: no refinement with three inliers, so false.
    const odometry::Parameters refineOnly = switches(true, false);
    // minInliers is 3, so the call fails only because refinement needs more than three inliers,
    // not because of the count check.
    EXPECT_FALSE(
        FindPose::build(refineOnly, 3, false)->findPose(s.correspondences, s.cameraPoints, kIdentity, &result, 0));
    // The robust inliers are still written into the result on this failure.
    EXPECT_EQ(result.inliers.size(), 3u);
    EXPECT_FALSE(result.refined);
    // With the alignment on, the camera points give the pose.
    const odometry::Parameters both = switches(true, true);
    ASSERT_TRUE(FindPose::build(both, 3, false)->findPose(s.correspondences, s.cameraPoints, kIdentity, &result, 0));
    EXPECT_TRUE(result.aligned);
    expectPose(result.pose, s.pose, 1e-9);
}

TEST(FindPose, AlignmentOfWorldOntoCameraPoints) {
    // Ten outliers among 50 and 1e-3 noise on the camera points, with the build flag set to true.
    Scene s = scene(5, 50, 10);
    std::mt19937 rng(50);
    std::normal_distribution<double> noise(0, 1e-3);
    for (auto& p : s.cameraPoints) p += test::drawVector3(noise, rng);
    const odometry::Parameters parameters = switches(false, true);
    FindPose::Result result;
    ASSERT_TRUE(
        FindPose::build(parameters, 10, true)->findPose(s.correspondences, s.cameraPoints, kIdentity, &result, 0));
    EXPECT_TRUE(result.aligned);
    EXPECT_FALSE(result.refined);
    expectPose(result.pose, s.pose, 2e-3);
    // The aligned pose is stored as a float inverse, like the robust one.
    EXPECT_TRUE(result.alignedPoseInverse.isApprox(result.pose.inverse().cast<float>()));

    // Camera points far beyond twice the harmonic-mean world distance are all gated out.
    for (auto& p : s.cameraPoints) p *= 100;
    // The scaled points fail the distance gate, so alignment has no points to work with and the
    // call returns false.
    EXPECT_FALSE(
        FindPose::build(parameters, 10, true)->findPose(s.correspondences, s.cameraPoints, kIdentity, &result, 0));
    EXPECT_FALSE(result.aligned);
    EXPECT_EQ(result.inliers.size(), 40u);  // the robust inliers stay in the result
}

// Coplanar world points leave the alignment's cross-covariance of rank 2, so
// the SVD may return a mirror for V U^T; the determinant fix must turn it into
// the rotation. Without it about half of such scenes come back mirrored.
TEST(FindPose, AlignmentOfCoplanarPointsGivesARotation) {
    const odometry::Parameters parameters = switches(false, true);
    std::mt19937 rng(60);
    for (int trial = 0; trial < 20; ++trial) {
        Scene s;
        // Every trial uses the same plane but a fresh pose and fresh points.
        s.pose = test::randomPose(rng, 0.4);
        // Points on the plane z = 5 + 0.3 x - 0.2 y of the world, in view.
        for (int i = 0; i < 12; ++i) {
            const double x = test::uniform(rng, -2, 2), y = test::uniform(rng, -1.5, 1.5);
            const Eigen::Vector3d p_world(x, y, 5 + 0.3 * x - 0.2 * y);
            const Eigen::Vector3d p_camera = s.pose.toCamera(p_world);
            s.correspondences.push_back({p_camera.hnormalized(), p_world});
            s.cameraPoints.push_back(p_camera);
        }
        FindPose::Result result;
        ASSERT_TRUE(
            FindPose::build(parameters, 6, false)->findPose(s.correspondences, s.cameraPoints, kIdentity, &result, 0))
            << trial;
        ASSERT_TRUE(result.aligned);
        // A determinant of +1 rather than -1 tells a rotation from a mirror.
        const double determinant = result.pose.topLeftCorner<3, 3>().determinant();
        EXPECT_NEAR(determinant, 1, 1e-9) << trial;
        expectPose(result.pose, s.pose, 1e-9);
    }
}

TEST(FindPose, TheFirstCallChoosesTheVariant) {
    const Scene s = scene(6, 40, 5);
    const odometry::Parameters parameters = switches(false, false);
    FindPose::Result result;
    // Exhaustive pairs cannot feed the three-point solver: every call fails,
    // whatever code later calls pass.
    auto exhaustive = FindPose::build(parameters, 10, false);
    // The first call fixes this finder to exhaustive pairs; the RANSAC code on the next call is
    // ignored, so it fails as well.
    EXPECT_FALSE(exhaustive->findPose(s.correspondences, {}, kIdentity, &result, estimation::EXHAUSTIVE));
    EXPECT_FALSE(exhaustive->findPose(s.correspondences, {}, kIdentity, &result, estimation::RANSAC));
    // A failed exhaustive call leaves no inliers in the result.
    EXPECT_TRUE(result.inliers.empty());
    auto prosac = FindPose::build(parameters, 10, false);
    // A finder started with PROSAC keeps succeeding even when later passed EXHAUSTIVE.
    EXPECT_TRUE(prosac->findPose(s.correspondences, {}, kIdentity, &result, estimation::PROSAC));
    EXPECT_TRUE(prosac->findPose(s.correspondences, {}, kIdentity, &result, estimation::EXHAUSTIVE));
    expectPose(result.pose, s.pose, 1e-9);
}

}  // namespace
