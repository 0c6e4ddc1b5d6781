// Map points from odometry tracks: positions from depth, from the stereo pair
// and from pending observations once the camera has moved; the track maps,
// reuse of a culled point's id, one observation per map point and key frame,
// key-frame feature links and the descriptors' viewing fields.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <optional>
#include <random>
#include <vector>

#include "../descriptor_bytes.hpp"
#include "mapping_rig.hpp"
#include "slam/mapping/descriptor_view.hpp"
#include "slam/mapping/slam_input.hpp"
#include "slam/mapping/vio_map_point_creator.hpp"

namespace {

using slamtest::rigPose;

// Each test gets its own rig and map, a map-point id counter starting at 7, and track maps and
// feature links. These persist across run calls, so pending mono views and track-to-point entries
// carry from one key frame to the next.
class VioTracks : public ::testing::Test {
protected:
    // The creator takes the counter's address and advances it as it assigns ids; the tests read
    // nextId afterwards to count the ids taken.
    VioTracks() : creator_(slam::VioMapPointCreator::build(&nextId, rig.parameters)) {}

    // Key frame id at `pose` observing `features`.
    void run(int id, const util::SE3& pose, const std::vector<tracker::Feature>& features) {
        // The key frame must exist in the map and carry its pose before createFromTracks runs,
        // because new points are placed from mapPose and observations are attached to this key
        // frame's id.
        slam::KeyFrame& keyFrame = rig.map->createKeyFrame(id);
        keyFrame.mapPose = pose;
        slam::SlamInput input;
        input.features = features;
        creator_->createFromTracks(*rig.map, keyFrame, trackToMapPoint, mapPointToTrack, links, rig.vioFrames, input);
    }

    slamtest::MappingRig rig;
    int nextId = 7;
    slam::TrackMap trackToMapPoint, mapPointToTrack;
    std::vector<slam::FrameTrackRecord> links;
    std::unique_ptr<slam::VioMapPointCreator> creator_;
};

// Ids follow input order. The depth track gets 7 and the stereo track gets 8, leaving nextId at 9.
TEST_F(VioTracks, DepthAndStereoGivePointsAtOnce) {
    const util::SE3 pose = rigPose({0.3, -0.1, 0.2}, 0.2);
    const Eigen::Vector3d withDepth = pose.transformPoint({0.4, -0.3, 3.5});
    const Eigen::Vector3d stereo = pose.transformPoint({-0.6, 0.2, 4.5});
    run(1, pose, {rig.feature(11, pose, withDepth, false, true), rig.feature(12, pose, stereo, true, false)});

    ASSERT_EQ(trackToMapPoint.size(), 2u);
    EXPECT_EQ(trackToMapPoint.at(11), 7);
    EXPECT_EQ(trackToMapPoint.at(12), 8);
    EXPECT_EQ(mapPointToTrack.at(7), 11);
    EXPECT_EQ(mapPointToTrack.at(8), 12);
    EXPECT_EQ(nextId, 9);
    // The depth point is checked to 1e-4 but the stereo point only to 1e-3, since the stereo
    // position comes from the two pixels rather than a given distance.
    EXPECT_LT((rig.map->mapPoint(7).position - withDepth).norm(), 1e-4);
    EXPECT_LT((rig.map->mapPoint(8).position - stereo).norm(), 1e-3);

    const slam::MapPointObservation& depthObservation = rig.map->observation(1, 7);
    // Observation depth is the straight-line distance from camera 0's centre, the same quantity
    // rig.feature puts in Feature::depth, not the z coordinate.
    EXPECT_NEAR(depthObservation.depth, (withDepth - rig.cameraPose(pose, 0).translation).norm(), 1e-5);
    EXPECT_FALSE(depthObservation.flag);
    ASSERT_EQ(depthObservation.pixels.size(), 1u);
    // Wrapped models store normalized coordinates: x/z, y/z in the camera.
    const Eigen::Vector3d inCamera = rig.cameraPose(pose, 0).inverse().transformPoint(withDepth);
    EXPECT_NEAR(depthObservation.pixels[0].x, inCamera.x() / inCamera.z(), 1e-5);
    EXPECT_NEAR(depthObservation.pixels[0].y, inCamera.y() / inCamera.z(), 1e-5);
    const slam::MapPointObservation& stereoObservation = rig.map->observation(1, 8);
    ASSERT_EQ(stereoObservation.pixels.size(), 2u);
    EXPECT_EQ(stereoObservation.pixels[1].cameraId, 1);
    // The stereo feature was built without depth, and its observation's depth is expected to stay
    // below zero.
    EXPECT_LT(stereoObservation.depth, 0);
}

// Key frames 1 and 2 share one pose, so the mono track has no baseline and yields no point. At key
// frame 3, 0.5 m away, it is triangulated.
TEST_F(VioTracks, MonoTrackWaitsForBaselineThenAttachesEarlierViews) {
    const util::SE3 still = rigPose({0, 0, 0});
    const Eigen::Vector3d point(0.3, 0.2, 4.0);
    run(1, still, {rig.feature(5, still, point, false, false)});
    run(2, still, {rig.feature(5, still, point, false, false)});
    EXPECT_EQ(rig.map->mapPointCount(), 0u);
    EXPECT_TRUE(trackToMapPoint.empty());

    const util::SE3 moved = rigPose({0.5, 0.05, 0}, -0.05);
    run(3, moved, {rig.feature(5, moved, point, false, false)});
    ASSERT_EQ(trackToMapPoint.size(), 1u);
    // The first try took id 7, each failed try one more.
    const int m = trackToMapPoint.at(5);
    EXPECT_EQ(m, 9);
    EXPECT_LT((rig.map->mapPoint(m).position - point).norm(), 1e-3);
    // Three observers: key frame 3 plus the two pending views from key frames 1 and 2. Their
    // depths are checked against the distance from the still camera to the point.
    EXPECT_EQ(rig.map->observerCount(m), 3u);
    for (const int k : {1, 2}) {
        const slam::MapPointObservation& o = rig.map->observation(k, m);
        EXPECT_NEAR(o.depth, (point - rig.cameraPose(still, 0).translation).norm(), 1e-3);
        EXPECT_FALSE(o.flag);
    }
}

// Track 6 repeats track 5's geometry, but its first view belongs to key frame 3, which is removed
// before key frame 4 arrives.
TEST_F(VioTracks, PendingViewOfRemovedKeyFrameIsSkipped) {
    const Eigen::Vector3d point(0.3, 0.2, 4.0);
    const util::SE3 a = rigPose({0, 0, 0});
    const util::SE3 b = rigPose({-0.4, 0, 0});
    run(1, a, {rig.feature(5, a, point, false, false)});
    run(2, b, {rig.feature(5, b, point, false, false)});  // 0.4 m from key frame 1: triangulated
    ASSERT_EQ(trackToMapPoint.size(), 1u);
    EXPECT_EQ(rig.map->observerCount(trackToMapPoint.at(5)), 2u);

    run(3, a, {rig.feature(6, a, point, false, false)});
    rig.map->removeKeyFrame(3, false);
    run(4, b, {rig.feature(6, b, point, false, false)});
    EXPECT_EQ(trackToMapPoint.count(6), 0u);  // no earlier view left: still pending
}

// Removing the map point leaves track 4 in trackToMapPoint, so the next depth feature rebuilds the
// point under id m. Only key frame 2 observes it afterwards.
TEST_F(VioTracks, CulledPointIsRecreatedUnderItsOldId) {
    const util::SE3 pose = rigPose({0, 0, 0});
    const Eigen::Vector3d point(-0.2, 0.1, 3.0);
    run(1, pose, {rig.feature(4, pose, point, false, true)});
    const int m = trackToMapPoint.at(4);
    rig.map->removeMapPoint(m);
    run(2, pose, {rig.feature(4, pose, point, false, true)});
    EXPECT_EQ(trackToMapPoint.at(4), m);
    EXPECT_TRUE(rig.map->hasMapPoint(m));
    EXPECT_EQ(rig.map->observerCount(m), 1u);
}

// In the second run, track 1 appears twice: first at p, then at q. The observation's depth matches
// p, so the first feature of a track is the one used. Track 2 is absent from this input and is
// dropped from both maps.
TEST_F(VioTracks, OneObservationPerMapPointAndTrackMapsFollowTheInput) {
    const util::SE3 pose = rigPose({0, 0, 0});
    const Eigen::Vector3d p(0.1, 0.1, 3.0), q(-0.5, 0.3, 5.0);
    run(1, pose, {rig.feature(1, pose, p, false, true), rig.feature(2, pose, q, false, true)});
    // Track 1 twice: the second feature adds nothing; track 2 is gone.
    tracker::Feature again = rig.feature(1, pose, q, false, true);
    run(2, pose, {rig.feature(1, pose, p, false, true), again});
    const int m = trackToMapPoint.at(1);
    EXPECT_EQ(rig.map->observedMapPoints(2), std::vector<int>{m});
    EXPECT_NEAR(rig.map->observation(2, m).depth, (p - pose.translation).norm(), 1e-5);
    EXPECT_EQ(trackToMapPoint.size(), 1u);
    EXPECT_EQ(mapPointToTrack.size(), 1u);
    EXPECT_EQ(mapPointToTrack.at(m), 1);
}

TEST_F(VioTracks, LinksAndDescriptorsOfUsedPoints) {
    // This is set before createFromTracks; without it, no key-frame feature links are expected.
    rig.parameters.slam.storeKeyFrameFeatures = true;
    const util::SE3 pose = rigPose({0.2, 0, 0.1}, 0.1);
    const Eigen::Vector3d point = pose.transformPoint({0.2, -0.1, 2.5});
    tracker::Feature f = rig.feature(3, pose, point, true, true);
    f.pointIndex[0] = 14;
    f.pointIndex[1] = 15;
    tracker::Feature g = rig.feature(9, pose, pose.transformPoint({-0.3, 0.2, 3.0}), true, true);
    g.pointIndex[0] = -1;  // no key point: no link for either point

    std::mt19937 rng(5);
    const slamtest::DescriptorBytes bytes = slamtest::randomDescriptorBytes(rng);
    slam::SlamInput input;
    input.features = {f, g};
    // The descriptor entries pair with features by position. Feature f gets this home observation,
    // whose 1.2 is the scale divided out in the expected logDistance. Feature g gets an empty
    // entry, so its point has no descriptors.
    tracker::PendingObservation home{{0, 0, 0, 1.2f, 0}, bytes.data()};
    input.descriptors.addEntry(home, std::nullopt, bytes.size());
    input.descriptors.addEntry(std::nullopt, std::nullopt, bytes.size());
    slam::KeyFrame& keyFrame = rig.map->createKeyFrame(1);
    keyFrame.mapPose = pose;
    creator_->createFromTracks(*rig.map, keyFrame, trackToMapPoint, mapPointToTrack, links, rig.vioFrames, input);

    const int m = trackToMapPoint.at(3);
    // Each link holds the camera index, the key-point index from pointIndex, and the map point id.
    ASSERT_EQ(links.size(), 2u);
    EXPECT_EQ(links[0].first, 0u);
    EXPECT_EQ(links[0].second, 14u);
    EXPECT_EQ(links[0].third, m);
    EXPECT_EQ(links[1].first, 1u);
    EXPECT_EQ(links[1].second, 15u);
    std::vector<slam::DescriptorObservationView> views;
    for (const auto& view : rig.map->descriptorObservations(m)) views.push_back(view);
    ASSERT_EQ(views.size(), 1u);
    const Eigen::Vector3d d = point - rig.cameraPose(pose, 0).translation;
    EXPECT_NEAR(views[0].observation().logDistance, std::log(d.norm() / (rig.focalLength() * 1.2)), 1e-5);
    EXPECT_NEAR(views[0].observation().directionZ, d.normalized().z(), 1e-6);
    EXPECT_EQ(views[0].descriptor()[0], bytes[0]);
    EXPECT_FALSE(rig.map->hasDescriptors(trackToMapPoint.at(9)));
}

// Valid cases set logDistance = log(|d| / (focal · scale)) and a unit direction. For example, d =
// (0,0,4) with focal 400 and scale 1 gives log(0.01) ≈ −4.61 and direction (0,0,1). For d =
// (3,4,0) with scale 2 and focal 100, the result is log(5/200) ≈ −3.69 and direction (0.6,0.8,0).
TEST(DescriptorViewFields, GuardsTermsThatAreNotFinite) {
    struct Case {
        Eigen::Vector3d position;
        float scale;
        double focal;
        bool valid;
    };
    const Eigen::Vector3d centre(1, 2, 3);
    const Case cases[] = {
        {{1, 2, 7}, 1.0f, 400, true},
        {{4, 6, 3}, 2.0f, 100, true},
        {centre, 1.0f, 400, false},     // at the camera centre
        {{1, 2, 7}, 0.0f, 400, false},  // zero scale
        {{1, 2, 7}, 1.0f, 0, false},    // zero focal length
        {{1, 2, 7}, std::nanf(""), 400, false},
    };
    for (const Case& c : cases) {
        slam::DescriptorObservation values;
        values.scale = c.scale;
        slam::setViewFields(values, c.position, centre, c.focal);
        const Eigen::Vector3d d = c.position - centre;
        if (c.valid) {
            EXPECT_NEAR(values.logDistance, std::log(d.norm() / (c.focal * c.scale)), 1e-6);
            EXPECT_NEAR(values.directionX, d.normalized().x(), 1e-6);
            EXPECT_NEAR(values.directionY, d.normalized().y(), 1e-6);
        } else {
            // When any term is non-finite or zero, the fields fall back to logDistance −1 and a
            // zero direction.
            EXPECT_EQ(values.logDistance, -1.0f);
            EXPECT_EQ(
                Eigen::Vector3f(values.directionX, values.directionY, values.directionZ), Eigen::Vector3f::Zero());
        }
    }
}

TEST_F(VioTracks, SwitchedOffDoesNothing) {
    // This flag is changed after the fixture has built the creator, and it still takes effect. No
    // point is made and no id is taken, so nextId stays 7.
    rig.parameters.slam.mapPointsFromVioTracks = false;
    const util::SE3 pose = rigPose({0, 0, 0});
    run(1, pose, {rig.feature(1, pose, {0, 0, 3}, false, true)});
    EXPECT_EQ(rig.map->mapPointCount(), 0u);
    EXPECT_EQ(nextId, 7);
}

}  // namespace
