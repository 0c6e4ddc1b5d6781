#include "slam/markers/april_tag.hpp"

#include <gtest/gtest.h>

#include <malloc.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "common/error_text.hpp"
#include "common/temp_folder.hpp"
#include "slam/map/map_slice.hpp"
#include "slam/map_optimizer/map_optimizer.hpp"
#include "slam/markers/tag_scene.hpp"

namespace {

using tagtest::PlacedTag;
using tagtest::TagScene;

// The rig (key frame = IMU = camera 0) a little to the side of and above the
// world origin, looking along +z.
const util::SE3 kRigPose(
    Eigen::Vector3d(0.1, -0.05, 0), Eigen::Quaterniond(Eigen::AngleAxisd(0.05, Eigen::Vector3d::UnitX())));

std::string markerMapJson(const std::vector<PlacedTag>& tags) {
    std::string out = "[";
    for (const PlacedTag& tag : tags) {
        const Eigen::Matrix4d m = tag.worldTMarker.matrix();
        std::string rows;
        for (int r = 0; r < 4; ++r) {
            rows += r ? ",[" : "[";
            for (int c = 0; c < 4; ++c) rows += (c ? "," : "") + std::to_string(m(r, c));
            rows += "]";
        }
        out += (out.size() > 1 ? "," : "") + std::string("{\"id\":") + std::to_string(tag.id) + ",\"family\":\"" +
            tag.family + "\",\"size\":" + std::to_string(tag.size) + ",\"tagToWorld\":[" + rows + "]}";
    }
    return out + "]";
}

class AprilTagScene : public ::testing::Test {
protected:
    explicit AprilTagScene(bool stereo = false, double baseline = 0.12) : scene_(stereo, baseline) {
        scene_.parameters.slam.aprilTagsEnabled = true;
        scene_.parameters.slam.useLandmarks = true;
        scene_.parameters.tracker.useStereo = stereo;
    }

    // Builds the marker code over `tags` as the marker map (or none when
    // empty) and processes the frame set on pending key frame 7.
    void process(const std::vector<PlacedTag>& mapTags, const tracker::FrameSet& set) {
        if (!mapTags.empty())
            scene_.parameters.slam.aprilTagPath = folder_.write("markers.json", markerMapJson(mapTags));
        tags_ = slam::AprilTag::build(scene_.parameters, nullptr);
        scene_.map->beginKeyFrame(7);
        tags_->process(set, *scene_.map);
    }

    const slam::LandmarkObservation& observation(int id, int camera = 0) const {
        return scene_.map->landmarkObservation(7, id, camera);
    }

    // The estimated marker_T_camera against the truth: the marker's position
    // in the camera within 1 % of its distance, the rotation within
    // `maxRotationDegrees`.
    void expectPose(const slam::LandmarkObservation& o, const util::SE3& truth, double maxRotationDegrees = 1.5) const {
        const Eigen::Vector3d estimated = o.pose.inverse().translation;
        const Eigen::Vector3d expected = truth.inverse().translation;
        EXPECT_LT((estimated - expected).norm(), 0.01 * expected.norm())
            << estimated.transpose() << " vs " << expected.transpose();
        EXPECT_LT(tagtest::rotationErrorDegrees(o.pose, truth), maxRotationDegrees);
    }

    test::TempFolder folder_;
    TagScene scene_;
    std::unique_ptr<slam::AprilTag> tags_;
};

// Each family's tag, the origin marker of its scene (no marker map), is found
// with its id and the camera's pose in the marker frame; the corners are in
// the map camera's (normalized) coordinates, where the known corners project.
TEST_F(AprilTagScene, EachFamilyRecoversIdAndPose) {
    struct Case {
        int id;
        double size;
        Eigen::Vector3d position;
        double yaw;
    };
    const std::vector<Case> cases = {
        {3, 0.20, {0.05, 0.02, 1.0}, 0.35},
        {11, 0.16, {-0.12, 0.08, 0.8}, -0.5},
        {0, 0.25, {0.2, -0.1, 1.5}, 0.2},
    };
    for (const tagtest::FamilyEntry& family : tagtest::families()) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(family.name) + " id " + std::to_string(c.id));
            scene_.map = slam::Map::build();
            const PlacedTag tag{family.name, c.id, c.size, tagtest::facingPose(c.position, c.yaw)};
            // The origin marker lies at the world origin: view the scene from
            // the marker's true pose.
            const util::SE3 rig = tag.worldTMarker.inverse() * kRigPose;
            const PlacedTag origin{family.name, c.id, c.size, util::SE3()};
            scene_.parameters.slam.aprilTagFamily = family.name;
            scene_.parameters.slam.aprilTagSize = static_cast<float>(c.size);
            process({}, *scene_.frameSet({scene_.render(0, rig, {origin})}));

            ASSERT_TRUE(scene_.map->hasLandmark(c.id));
            const slam::LandmarkObservation& o = observation(c.id);
            EXPECT_TRUE(o.hasPose);
            EXPECT_TRUE(o.accepted);
            EXPECT_FLOAT_EQ(o.size, static_cast<float>(c.size));
            EXPECT_FALSE(o.hasDepth);
            expectPose(o, scene_.cameraInMarker(0, rig, origin));
            ASSERT_EQ(o.cornerPixels.size(), 4u);
            const util::SE3 cameraTMarker = scene_.cameraInMarker(0, rig, origin).inverse();
            for (int i = 0; i < 4; ++i) {
                const Eigen::Vector3d X =
                    cameraTMarker.transformPoint(slam::AprilTag::cornerPosition(static_cast<float>(c.size), i));
                EXPECT_NEAR(o.cornerPixels[i].x(), X.x() / X.z(), 2.0 / 450) << "corner " << i;
                EXPECT_NEAR(o.cornerPixels[i].y(), X.y() / X.z(), 2.0 / 450) << "corner " << i;
            }
            const slam::Landmark& landmark = scene_.map->landmark(c.id);
            EXPECT_TRUE(landmark.pose.translation.isZero());
            ASSERT_EQ(landmark.corners.size(), 4u);
            EXPECT_TRUE(landmark.corners[1].isApprox(Eigen::Vector3d(c.size / 2, c.size / 2, 0), 1e-6));
        }
    }
}

// Markers of the marker map at their world poses: the landmark holds the
// world pose and world corners, each observation the camera's pose in its
// marker frame. A marker not in the map is recorded without a pose.
TEST_F(AprilTagScene, MarkerMapPlacesLandmarksInTheWorld) {
    const std::vector<PlacedTag> tags = {
        {"tag36h11", 4, 0.16, tagtest::facingPose({-0.25, 0.0, 1.5}, 0.3)},
        {"tag36h11", 9, 0.20, tagtest::facingPose({0.3, 0.05, 1.8}, -0.25)},
    };
    const PlacedTag stranger{"tag36h11", 21, 0.16, tagtest::facingPose({0.0, -0.3, 1.6})};
    std::vector<PlacedTag> seen = tags;
    seen.push_back(stranger);
    process(tags, *scene_.frameSet({scene_.render(0, kRigPose, seen)}));

    EXPECT_EQ(scene_.map->landmarkCount(), 3u);
    for (const PlacedTag& tag : tags) {
        SCOPED_TRACE(tag.id);
        const slam::Landmark& landmark = scene_.map->landmark(tag.id);
        EXPECT_TRUE(landmark.pose.matrix().isApprox(tag.worldTMarker.matrix(), 1e-5));
        ASSERT_EQ(landmark.corners.size(), 4u);
        for (int i = 0; i < 4; ++i) {
            const Eigen::Vector3d expected =
                tag.worldTMarker.transformPoint(slam::AprilTag::cornerPosition(static_cast<float>(tag.size), i));
            EXPECT_TRUE(landmark.corners[i].isApprox(expected, 1e-5));
        }
        const slam::LandmarkObservation& o = observation(tag.id);
        EXPECT_TRUE(o.accepted);
        EXPECT_TRUE(o.hasPose);
        expectPose(o, scene_.cameraInMarker(0, kRigPose, tag));
    }
    const slam::LandmarkObservation& other = observation(stranger.id);
    EXPECT_FALSE(other.hasPose);
    EXPECT_FALSE(other.accepted);
    EXPECT_EQ(other.size, 0.0f);
    EXPECT_TRUE(other.pose.matrix().isIdentity());
    EXPECT_EQ(other.cornerPixels.size(), 4u);
    EXPECT_TRUE(scene_.map->landmark(stranger.id).corners.empty());
    EXPECT_TRUE(scene_.map->landmark(stranger.id).pose.matrix().isIdentity());
}

// The reprojection check gates `accepted`: a tolerance below the corners'
// residual noise (or NaN) refuses the refined pose, which is still recorded.
TEST_F(AprilTagScene, ReprojectionToleranceGatesAcceptance) {
    const std::vector<PlacedTag> tags = {{"tag36h11", 4, 0.16, tagtest::facingPose({-0.1, 0.0, 1.0}, 0.3)}};
    for (const double tolerance : {1e-7, std::nan("")}) {
        scene_.map = slam::Map::build();
        scene_.parameters.slam.aprilTagReprojectionTolerance = tolerance;
        process(tags, *scene_.frameSet({scene_.render(0, kRigPose, tags)}));
        const slam::LandmarkObservation& o = observation(4);
        EXPECT_TRUE(o.hasPose);
        EXPECT_FALSE(o.accepted) << tolerance;
        expectPose(o, scene_.cameraInMarker(0, kRigPose, tags[0]));
    }
}

// The landmarks tie the map to the markers' frame: a key frame placed 8 cm
// and 3 degrees off is pulled back to the truth by the map optimiser over the
// landmark observations.
TEST_F(AprilTagScene, MapOptimizerRefinesKeyFramesOnTheLandmarks) {
    const std::vector<PlacedTag> tags = {
        {"tag36h11", 4, 0.16, tagtest::facingPose({-0.25, 0.0, 1.5}, 0.3)},
        {"tag36h11", 9, 0.20, tagtest::facingPose({0.3, 0.05, 1.8}, -0.25)},
    };
    process(tags, *scene_.frameSet({scene_.render(0, kRigPose, tags)}));
    slam::KeyFrame& keyFrame = scene_.map->commitPendingKeyFrame();
    const util::SE3 off(Eigen::Vector3d(0.05, -0.04, 0.05),
        Eigen::Quaterniond(Eigen::AngleAxisd(3 * M_PI / 180, Eigen::Vector3d(1, 2, 0).normalized())));
    keyFrame.mapPose = kRigPose * off;

    odometry::Parameters parameters = scene_.parameters;
    parameters.slam.visualOnly = true;
    parameters.slam.solverMaxIterations = 20;
    const std::unique_ptr<slam::MapOptimizer> optimizer =
        slam::MapOptimizer::build(parameters, slam::MapOptimizer::AUTOMATIC);
    slam::MapSlice slice;
    slice.assignWholeMap(*scene_.map, nullptr);
    EXPECT_EQ(optimizer->optimize(*scene_.map, &slice), slam::MapOptimizer::OPTIMIZED);
    const util::SE3& refined = scene_.map->keyFrame(7, false).mapPose;
    EXPECT_LT((refined.translation - kRigPose.translation).norm(), 0.01 * 1.6);
    EXPECT_LT(tagtest::rotationErrorDegrees(refined, kRigPose), 0.5);
}

// Two frames of one camera: the image and its depth.
class AprilTagDepth : public AprilTagScene {
protected:
    AprilTagDepth() : AprilTagScene(true, 0.0) {}
};

// Depth mode (an aligned image-and-depth pair): every corner has the
// distance of its point as depth, and the pose is refined with it.
TEST_F(AprilTagDepth, DepthModeReadsCornerDepths) {
    const std::vector<PlacedTag> tags = {{"tagStandard41h12", 5, 0.2, tagtest::facingPose({0.1, 0.05, 1.3}, 0.4)}};
    process(tags, *scene_.frameSet({scene_.render(0, kRigPose, tags), scene_.renderDepth(kRigPose, tags[0])}));

    const slam::LandmarkObservation& o = observation(5);
    EXPECT_TRUE(o.hasDepth);
    EXPECT_TRUE(o.accepted);
    expectPose(o, scene_.cameraInMarker(0, kRigPose, tags[0]));
    ASSERT_EQ(o.cornerDepths.size(), 4u);
    const util::SE3 cameraTMarker = scene_.cameraInMarker(0, kRigPose, tags[0]).inverse();
    for (int i = 0; i < 4; ++i) {
        const double distance = cameraTMarker.transformPoint(slam::AprilTag::cornerPosition(0.2f, i)).norm();
        EXPECT_NEAR(o.cornerDepths[i], distance, 0.01 * distance) << "corner " << i;
    }
}

class AprilTagStereo : public AprilTagScene {
protected:
    AprilTagStereo() : AprilTagScene(true, 0.12) {}
};

// Stereo mode: a marker seen by both cameras is refined with both views and
// accepted in both; a marker that only camera 1 sees is recorded with
// `accepted` false while stereo agreement is on, true when it is off.
TEST_F(AprilTagStereo, BothViewsAndStereoAgreement) {
    const PlacedTag both{"tag36h11", 2, 0.18, tagtest::facingPose({-0.2, 0.0, 1.4}, 0.2)};
    const PlacedTag rightOnly{"tag36h11", 6, 0.18, tagtest::facingPose({0.3, 0.05, 1.5}, -0.2)};
    for (const bool agreement : {true, false}) {
        SCOPED_TRACE(agreement);
        scene_.map = slam::Map::build();
        scene_.parameters.slam.aprilTagStereoAgreement = agreement;
        const std::shared_ptr<tracker::FrameSet> set =
            scene_.frameSet({scene_.render(0, kRigPose, {both}), scene_.render(1, kRigPose, {both, rightOnly})});
        process({both, rightOnly}, *set);

        for (int camera : {0, 1}) {
            const slam::LandmarkObservation& o = observation(both.id, camera);
            EXPECT_TRUE(o.accepted) << camera;
            expectPose(o, scene_.cameraInMarker(static_cast<std::size_t>(camera), kRigPose, both));
        }
        EXPECT_FALSE(scene_.map->hasLandmarkObservation(7, rightOnly.id, 0));
        const slam::LandmarkObservation& lone = observation(rightOnly.id, 1);
        EXPECT_EQ(lone.accepted, !agreement);
        EXPECT_TRUE(lone.hasPose);
        expectPose(lone, scene_.cameraInMarker(1, kRigPose, rightOnly));
    }
}

// Without a marker map the first detected marker becomes the origin; a second
// marker of the same id in the image is dropped with one warning; with
// useLandmarks off nothing reaches the map.
TEST_F(AprilTagScene, OriginDuplicatesAndLandmarksOff) {
    scene_.parameters.slam.aprilTagFamily = "tag36h11";
    scene_.parameters.slam.aprilTagSize = 0.2f;
    const std::vector<PlacedTag> twins = {
        {"tag36h11", 7, 0.2, tagtest::facingPose({-0.3, 0.0, 1.6})},
        {"tag36h11", 7, 0.2, tagtest::facingPose({0.3, 0.0, 1.6})},
    };
    testing::internal::CaptureStderr();
    process({}, *scene_.frameSet({scene_.render(0, kRigPose, twins)}));
    const std::string errors = testing::internal::GetCapturedStderr();
    const std::string warning = "Quorvane WARN: Detected AprilTag with id=7 multiple times in the same image!\n";
    const std::size_t at = errors.find(warning);
    ASSERT_NE(at, std::string::npos) << errors;
    EXPECT_EQ(errors.find(warning, at + 1), std::string::npos) << errors;
    EXPECT_EQ(scene_.map->landmarkCount(), 1u);
    EXPECT_EQ(scene_.map->landmark(7).corners.size(), 4u);
    EXPECT_EQ(scene_.map->landmarkObservationsOfKeyFrame(7).size(), 1u);

    scene_.map = slam::Map::build();
    scene_.parameters.slam.useLandmarks = false;
    process({}, *scene_.frameSet({scene_.render(0, kRigPose, {twins[0]})}));
    EXPECT_EQ(scene_.map->landmarkCount(), 0u);
    EXPECT_EQ(scene_.map->landmarkObservationsOfKeyFrame(7).size(), 0u);
}

TEST_F(AprilTagScene, ConstructionAndDetectionErrors) {
    const PlacedTag tag{"tag36h11", 1, 0.2, tagtest::facingPose({0.0, 0.0, 1.5})};
    const std::shared_ptr<tracker::FrameSet> set = scene_.frameSet({scene_.render(0, kRigPose, {tag})});
    scene_.parameters.slam.aprilTagFamily = "tag36h11";
    EXPECT_EQ(test::errorText([&] { process({}, *set); }), "Quorvane error: Invalid aprilTagSize: -1.000000");
    // The refusal frees the image's detections: the heap in use does not grow
    // with repeated refusals (a kept list holds over 100 bytes per detection).
    const auto heapInUse = [] { return static_cast<long>(mallinfo2().uordblks); };
    const auto refuse = [&](int times) {
        for (int i = 0; i < times; ++i) EXPECT_NE(test::errorText([&] { tags_->process(*set, *scene_.map); }), "");
    };
    refuse(20);
    const long before = heapInUse();
    refuse(200);
    EXPECT_LT(heapInUse() - before, 4096);

    scene_.parameters.slam.aprilTagFamily = "tag36H11";
    EXPECT_EQ(test::errorText([&] { slam::AprilTag::build(scene_.parameters, nullptr); }),
        "Quorvane error: Unrecognized tag family name: tag36H11.");

    scene_.parameters.slam.aprilTagPath = folder_.write("empty.json", "[]");
    EXPECT_EQ(test::errorText([&] { slam::AprilTag::build(scene_.parameters, nullptr); }),
        "Quorvane error: AprilTag: 0 markers defined in " + scene_.parameters.slam.aprilTagPath + "!");
    scene_.parameters.slam.aprilTagPath =
        folder_.write("mixed.json", markerMapJson({tag, {"tag25h9", 2, 0.2, util::SE3()}}));
    EXPECT_EQ(test::errorText([&] { slam::AprilTag::build(scene_.parameters, nullptr); }),
        "Quorvane error: All AprilTags must have the same family!");

    EXPECT_EQ(test::errorText([] { slam::AprilTag::cornerPosition(1.0f, 4); }),
        "Quorvane error: AprilTag: invalid corner id: 4");

    // Off: nothing is set up and process changes nothing.
    scene_.parameters.slam.aprilTagsEnabled = false;
    tags_ = slam::AprilTag::build(scene_.parameters, nullptr);
    scene_.map->beginKeyFrame(3);
    tags_->process(*set, *scene_.map);
    EXPECT_EQ(scene_.map->landmarkCount(), 0u);
}

}  // namespace
