// Map points from the descriptor tracker's key points: the prediction between
// key frames (map point, fixed depth, own pixel when nothing projects), map
// points across key frames of a stereo rig, nothing tracked without a
// previous key frame, and the merge with stored key-point links.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <memory>
#include <random>
#include <vector>

#include "../descriptor_bytes.hpp"
#include "mapping_rig.hpp"
#include "slam/mapping/descriptor_tracker_map_point_creator.hpp"

namespace {

using slamtest::rigPose;

TEST(KeyFramePrediction, PlacesPointsByMapPointOrFixedDepth) {
    slamtest::MappingRig rig;
    const util::SE3 current = rigPose({0.2, 0, 0.1}, 0.1);
    const util::SE3 previous = rigPose({-0.1, 0.05, 0}, 0.05);
    const util::SE3 current_T_previous = current.inverse() * previous;
    const Eigen::Vector3d known = current.transformPoint({0.3, -0.2, 4.0});
    rig.map->createMapPoint(1).position = known;
    slam::TrackMap trackToMapPoint{{7, 1}};
    const slam::KeyFramePrediction predict(*rig.map, trackToMapPoint, current, current_T_previous,
        rig.vioFrames[0]->getImuToCamera(), rig.parameters.tracker.stereoPredictionDepth);

    // Track 7 in camera 1 of the current key frame to camera 0 of the
    // previous one: its map point's projection there.
    const Eigen::Vector2d seen = rig.pixel(current, 1, known);
    std::vector<tracker::Feature::Point> out;
    predict({{static_cast<float>(seen.x()), static_cast<float>(seen.y())}}, {7}, rig.vioFrames[1], rig.vioFrames[0], 0,
        1, out);
    ASSERT_EQ(out.size(), 1u);
    const Eigen::Vector2d expected = rig.pixel(previous, 0, known);
    EXPECT_NEAR(out[0].x, expected.x(), 1e-3);
    EXPECT_NEAR(out[0].y, expected.y(), 1e-3);

    // Track 8 has no map point: the point 3 m along its ray in camera 0 of
    // the previous key frame, seen by camera 1 of the current one.
    const Eigen::Vector3d atDepth =
        rig.cameraPose(previous, 0)
            .transformPoint(rig.parameters.tracker.stereoPredictionDepth * Eigen::Vector3d(0.1, 0.05, 1).normalized());
    const Eigen::Vector2d from = rig.pixel(previous, 0, atDepth);
    predict({{static_cast<float>(from.x()), static_cast<float>(from.y())}, {-5000, 10}}, {8, 9}, rig.vioFrames[0],
        rig.vioFrames[1], 1, 0, out);
    ASSERT_EQ(out.size(), 2u);
    const Eigen::Vector2d to = rig.pixel(current, 1, atDepth);
    EXPECT_NEAR(out[0].x, to.x(), 1e-3);
    EXPECT_NEAR(out[0].y, to.y(), 1e-3);
    // A pixel far outside the image has no ray: predicted where it is.
    EXPECT_EQ(out[1].x, -5000.0f);
    EXPECT_EQ(out[1].y, 10.0f);
}

class DescriptorTrackerPoints : public ::testing::Test {
protected:
    DescriptorTrackerPoints() : rig(true, true), rng_(11) {
        std::uniform_real_distribution<double> lateral(-1.2, 1.2), depth(3, 6);
        for (int i = 0; i < 60; ++i) {
            points.emplace_back(lateral(rng_), 0.6 * lateral(rng_), depth(rng_));
            descriptors.push_back(slamtest::randomDescriptorBytes(rng_));
        }
        creator = slam::DescriptorTrackerMapPointCreator::build(&nextId, rig.parameters);
    }

    // Key frame `id` at `pose`, tracked from key frame `id - 1` at `previous`
    // when that is given.
    void run(int id, const util::SE3& pose, const util::SE3* previous) {
        slam::KeyFrame& keyFrame = rig.map->createKeyFrame(id);
        keyFrame.mapPose = pose;
        const auto set = rig.orbFrameSet(id, pose, points, descriptors);
        const util::SE3 motion = previous ? pose.inverse() * *previous : util::SE3();
        EXPECT_EQ(creator->processSlamDescriptorTracker(
                      *rig.map, keyFrame, previous != nullptr, motion, trackToMapPoint, mapPointToTrack, *set),
            1u);
    }

    slamtest::MappingRig rig;
    std::vector<Eigen::Vector3d> points;
    std::vector<slamtest::DescriptorBytes> descriptors;
    int nextId = 1;
    slam::TrackMap trackToMapPoint, mapPointToTrack;
    std::unique_ptr<slam::DescriptorTrackerMapPointCreator> creator;

private:
    std::mt19937 rng_;
};

TEST_F(DescriptorTrackerPoints, TracksBecomeMapPointsAcrossKeyFrames) {
    const util::SE3 a = rigPose({0, 0, 0});
    const util::SE3 b = rigPose({0.15, 0.02, 0.1}, 0.04);
    const util::SE3 c = rigPose({0.3, 0.0, 0.2}, 0.08);
    run(1, a, nullptr);
    EXPECT_EQ(rig.map->mapPointCount(), 0u);  // not tracked: no features
    EXPECT_TRUE(trackToMapPoint.empty());
    run(2, b, &a);
    run(3, c, &b);

    ASSERT_GT(rig.map->mapPointCount(), 30u);
    std::size_t seenTwice = 0;
    for (const slam::MapPoint& p : rig.map->mapPoints()) {
        double nearest = 1e9;
        for (const Eigen::Vector3d& truth : points) nearest = std::min(nearest, (p.position - truth).norm());
        EXPECT_LT(nearest, 0.05) << p.id;
        EXPECT_TRUE(rig.map->hasDescriptors(p.id));
        seenTwice += rig.map->observerCount(p.id) >= 2 ? 1 : 0;
    }
    EXPECT_GT(seenTwice, 30u);
    EXPECT_EQ(trackToMapPoint.size(), mapPointToTrack.size());
}

TEST_F(DescriptorTrackerPoints, CreatedPointsMergeIntoStoredKeyPointLinks) {
    rig.parameters.slam.storeKeyFrameFeatures = true;
    const util::SE3 a = rigPose({0, 0, 0});
    const util::SE3 b = rigPose({0.15, 0.02, 0.1}, 0.04);
    run(1, a, nullptr);
    run(2, b, &a);

    // Key frame 3 arrives with stored links for every key point of camera 0:
    // the first three name map point 501, which is gone, the others the
    // older map point 500. Only the first created point that meets a 500
    // link merges into it; 500 takes no second merge in the same call.
    const util::SE3 c = rigPose({0.3, 0.0, 0.2}, 0.08);
    slam::KeyFrame& keyFrame = rig.map->createKeyFrame(3);
    keyFrame.mapPose = c;
    const auto set = rig.orbFrameSet(3, c, points, descriptors);
    std::vector<slam::FrameTrackRecord> stored;
    for (std::uint64_t k = 0; k < set->frames[0]->orbFeatures.size(); ++k) stored.push_back({0, k, k < 3 ? 501 : 500});
    rig.map->keyFrameFeaturesOrCreate(3).setSingle() = stored;
    rig.map->createMapPoint(500).position = Eigen::Vector3d(9, 9, 9);
    rig.map->addObservation(1, 500);
    std::vector<int> before;
    for (const slam::MapPoint& p : rig.map->mapPoints()) before.push_back(p.id);
    creator->processSlamDescriptorTracker(
        *rig.map, keyFrame, true, c.inverse() * b, trackToMapPoint, mapPointToTrack, *set);

    ASSERT_TRUE(rig.map->hasMapPoint(500));
    EXPECT_TRUE(rig.map->hasObservation(3, 500));
    EXPECT_GE(rig.map->observerCount(500), 3u);  // key frame 1's own and the merged point's
    EXPECT_EQ(mapPointToTrack.count(500), 0u);
    std::size_t missing = 0;
    for (const int m : before) missing += rig.map->hasMapPoint(m) ? 0 : 1;
    EXPECT_EQ(missing, 1u);  // the merged point
    for (const auto& entry : trackToMapPoint) EXPECT_TRUE(rig.map->hasMapPoint(entry.second));
    EXPECT_EQ(trackToMapPoint.size(), mapPointToTrack.size());
}

}  // namespace
