/*
 * Tests `appendKeyFrameSamples`, which turns a key frame's point cloud into world-space
 * `SurfaceSample`s appended to a vector. The tests cover the inclusive distance window, the pose
 * transform with view direction and normal, and colours scaled from bytes with optional dropping
 * of black points. They also cover texturing, which requires a stored camera to project a point
 * into the image, and the refusal of key frames without a cloud or pose. `samplesOf` expects
 * success, while the last test calls the function directly to check the false result.
 */
#include <array>
#include <memory>
#include <vector>

#include <gtest/gtest.h>
#include <Eigen/Geometry>
#include <quorvane/types.hpp>

#include "common/mapping_key_frames.hpp"
#include "parameters/parameters.hpp"
#include "reconstruction/surface_samples.hpp"

namespace {

using reconstruction::SurfaceSample;

// Records a non-fatal failure if appending fails, and returns whatever was appended to an empty
// vector.
std::vector<SurfaceSample> samplesOf(const quorvane::mapping::KeyFrame& keyFrame,
    const odometry::ParametersSlam& parameters, const reconstruction::TextureView& texture = {}) {
    std::vector<SurfaceSample> samples;
    EXPECT_TRUE(reconstruction::appendKeyFrameSamples(keyFrame, parameters, texture, samples));
    return samples;
}

// Builds a cloud with positions only; normals and colours stay empty unless a test sets them.
std::shared_ptr<test::VectorPointCloud> cloudOf(const std::vector<quorvane::Vector3f>& points) {
    auto cloud = std::make_shared<test::VectorPointCloud>();
    cloud->positions = points;
    return cloud;
}

TEST(SurfaceSamples, DistanceWindowIsInclusive) {
    const odometry::ParametersSlam parameters;
    // With default parameters, distances 0.5 and 4.0 stay, while 0.4999 and 4.001 fall just
    // outside.
    const auto cloud = cloudOf({{0, 0, 0.5f}, {0, 0, 4.0f}, {0, 0, 0.4999f}, {0, 0, 4.001f}, {0, 3, 0}});
    const std::vector<SurfaceSample> samples = samplesOf(test::keyFrameAt(1, util::SE3(), cloud), parameters);
    // Three of the five points remain, in cloud order; the last one lies at distance 3.
    ASSERT_EQ(samples.size(), 3u);
    EXPECT_EQ(samples[0].distance, 0.5f);
    EXPECT_EQ(samples[1].distance, 4.0f);
    EXPECT_EQ(samples[2].position, Eigen::Vector3f(0, 3, 0));
}

// World positions through the camera pose; the normal is minus the rotated
// cloud normal, so one facing the camera equals the view direction, as a
// cloud without normals gives.
TEST(SurfaceSamples, PoseViewDirectionAndNormal) {
    const odometry::ParametersSlam parameters;
    const util::SE3 pose = test::lookingAlong(Eigen::Vector3d(1, 2, 0.5), Eigen::Vector3d(1, -1, 0.3));
    const std::vector<quorvane::Vector3f> points = {{0.2f, -0.1f, 2}, {0, 0, 1.5f}};
    auto cloud = cloudOf(points);
    const std::vector<SurfaceSample> plain = samplesOf(test::keyFrameAt(1, pose, cloud), parameters);
    // The same cloud object is reused, now with normals, so only the normal may differ between the
    // two runs.
    cloud->normals = {{0.6f, 0, -0.8f}, {0, 0, -1}};
    const std::vector<SurfaceSample> withNormals = samplesOf(test::keyFrameAt(1, pose, cloud), parameters);
    ASSERT_EQ(plain.size(), 2u);
    ASSERT_EQ(withNormals.size(), 2u);
    const Eigen::Matrix3d R = pose.rotation.toRotationMatrix();
    for (size_t i = 0; i < 2; ++i) {
        const Eigen::Vector3d local(points[i].x, points[i].y, points[i].z);
        // The expected world position is R * local + t, with the distance measured in camera space
        // as |local|.
        const Eigen::Vector3d world = R * local + pose.translation;
        EXPECT_LT((plain[i].position.cast<double>() - world).norm(), 1e-5);
        EXPECT_NEAR(plain[i].distance, local.norm(), 1e-5);
        EXPECT_LT((plain[i].viewDirection.cast<double>() - R * local.normalized()).norm(), 1e-5);
        // Without cloud normals the normal is the view direction, and without texturing the id is
        // 0 and the colour black.
        EXPECT_EQ(plain[i].normal, plain[i].viewDirection);
        EXPECT_EQ(plain[i].keyFrameId, 0);
        EXPECT_EQ(plain[i].color, Eigen::Vector3f::Zero());
    }
    const Eigen::Vector3d n0(0.6, 0, -0.8);
    // The world normal is the rotated cloud normal negated.
    EXPECT_LT((withNormals[0].normal.cast<double>() + R * n0).norm(), 1e-6);
    // The normal (0, 0, -1) faces back along the ray to (0, 0, 1.5), so negated it equals the view
    // direction.
    EXPECT_LT((withNormals[1].normal - plain[1].viewDirection).norm(), 1e-6);
}

TEST(SurfaceSamples, ColoursAndBlackPoints) {
    odometry::ParametersSlam parameters;
    auto cloud = cloudOf({{0, 0, 1}, {0, 0, 2}});
    // Byte colours divide by 255, so (255, 51, 0) becomes (1, 0.2, 0).
    cloud->colors = {{0, 0, 0}, {255, 51, 0}};
    std::vector<SurfaceSample> samples = samplesOf(test::keyFrameAt(3, util::SE3(), cloud), parameters);
    ASSERT_EQ(samples.size(), 2u);
    EXPECT_EQ(samples[0].color, Eigen::Vector3f::Zero());
    EXPECT_EQ(samples[1].color, Eigen::Vector3f(1.0f, 0.2f, 0.0f));
    // With skipBlack the black point is dropped, leaving only the one at distance 2.
    parameters.reconstructionSkipBlack = true;
    samples = samplesOf(test::keyFrameAt(3, util::SE3(), cloud), parameters);
    ASSERT_EQ(samples.size(), 1u);
    EXPECT_EQ(samples[0].distance, 2.0f);
}

// With texturing a point keeps its colour and gets the key frame's id only
// when the stored camera projects it into the latest image.
TEST(SurfaceSamples, TexturingNeedsThePointInTheImage) {
    odometry::ParametersSlam parameters;
    parameters.reconstructionTexturing = true;
    // A pinhole with focal 100 and principal point (50, 40) for a 100 x 80 image; at depth 2, x =
    // 1 projects to u = 100 * 1 / 2 + 50 = 100.
    const auto camera = quorvane::Camera::buildPinhole({{{100, 0, 50}, {0, 100, 40}, {0, 0, 1}}}, 100, 80);
    // Pixels x = 50 (inside), x = 100 (= width), x = -10 (negative).
    auto cloud = cloudOf({{0, 0, 2}, {1, 0, 2}, {-1.2f, 0, 2}});
    cloud->colors = {{10, 20, 30}, {10, 20, 30}, {10, 20, 30}};
    const std::int64_t id = (std::int64_t{1} << 32) + 7;  // the low half is the id
    const reconstruction::TextureView texture{camera.get(), 100, 80};
    std::vector<SurfaceSample> samples = samplesOf(test::keyFrameAt(id, util::SE3(), cloud), parameters, texture);
    ASSERT_EQ(samples.size(), 3u);
    // Only the low 32 bits, 7, become the sample's key frame id.
    EXPECT_EQ(samples[0].keyFrameId, 7);
    EXPECT_NEAR(samples[0].color.x(), 10 / 255.0f, 1e-7);
    for (size_t i = 1; i < 3; ++i) {
        // Points outside the image lose both id and colour, even though the cloud gives them one.
        EXPECT_EQ(samples[i].keyFrameId, 0) << i;
        EXPECT_EQ(samples[i].color, Eigen::Vector3f::Zero()) << i;
    }
    // Without a stored camera nothing is seen; with skipBlack unseen points go.
    samples = samplesOf(test::keyFrameAt(id, util::SE3(), cloud), parameters);
    EXPECT_EQ(samples[0].keyFrameId, 0);
    parameters.reconstructionSkipBlack = true;
    // Only the first point is seen, so skipBlack leaves one sample.
    samples = samplesOf(test::keyFrameAt(id, util::SE3(), cloud), parameters, texture);
    EXPECT_EQ(samples.size(), 1u);
}

// A key frame without a point cloud or a pose contributes nothing, and the
// samples of the others stay.
TEST(SurfaceSamples, KeyFramesWithoutCloudOrPoseAreSkipped) {
    const odometry::ParametersSlam parameters;
    // The vector starts with one sample so the test can show that refused key frames leave
    // existing entries alone.
    std::vector<SurfaceSample> samples(1);
    quorvane::mapping::KeyFrame noCloud = test::keyFrameAt(1, util::SE3(), nullptr);
    EXPECT_FALSE(reconstruction::appendKeyFrameSamples(noCloud, parameters, {}, samples));
    quorvane::mapping::KeyFrame noPrimary = test::keyFrameAt(2, util::SE3(), cloudOf({{0, 0, 1}}));
    // A frame set without a primary frame is refused, and so is a missing frame set below.
    noPrimary.frameSet->primaryFrame = nullptr;
    EXPECT_FALSE(reconstruction::appendKeyFrameSamples(noPrimary, parameters, {}, samples));
    noPrimary.frameSet = nullptr;
    EXPECT_FALSE(reconstruction::appendKeyFrameSamples(noPrimary, parameters, {}, samples));
    EXPECT_EQ(samples.size(), 1u);
}

}  // namespace
