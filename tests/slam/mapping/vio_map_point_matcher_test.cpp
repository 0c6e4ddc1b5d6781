// Matching tracks to detected key points: off by default, the nearest free
// key point of octave 0 strictly within the limit, one track per key point,
// descriptors lent to the track's map point, or the key point's own map point
// merged into it.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <random>
#include <vector>

#include "../descriptor_bytes.hpp"
#include "mapping_rig.hpp"
#include "slam/mapping/vio_map_point_matcher.hpp"

namespace {

using slamtest::rigPose;

class TrackMatching : public ::testing::Test {
protected:
    TrackMatching() : rig(false), rng_(3) {
        rig.parameters.slam.vioTrackMatchMaxPixelDistance = 2;
        keyFrame_ = &rig.map->createKeyFrame(1);
        keyFrame_->mapPose = rigPose({0.5, 0, 0.2}, 0.3);
        for (const int m : {1, 2}) {
            rig.map->createMapPoint(m).position = keyFrame_->mapPose.transformPoint({0.1 * m, 0.2, 3.0});
            rig.map->addObservation(1, m);
            trackToMapPoint[10 * m] = m;
        }
        // Both tracks at (300, 200) in camera 0, with a depth.
        for (const int track : {10, 20}) {
            tracker::Feature f;
            f.id = track;
            f.cameraIndex[0] = 0;
            f.status[0] = tracker::Feature::TRACKED;
            f.pixel[0] = {300, 200};
            f.depth = 3;
            features.push_back(f);
        }
        // At the limit (not matched), within it, nearer but of octave 1.
        addKeyPoint(302, 200, 0);
        addKeyPoint(301, 201, 0);
        addKeyPoint(300.5f, 200, 1);
    }

    void addKeyPoint(float x, float y, int level) {
        slam::DescriptorKeyPoint k;
        k.x = x;
        k.y = y;
        keyPoints.addKeyPoint(k);
        const slamtest::DescriptorBytes bytes = slamtest::randomDescriptorBytes(rng_);
        keyPoints.addDescriptor(bytes.data(), bytes.size(), level, 0.0f);
    }

    std::size_t match(bool merge, const std::vector<int>& keyPointMapPoints = {}) {
        const auto matcher = slam::VioMapPointMatcher::build(merge, rig.parameters.slam);
        return matcher->matchTracks(
            *rig.map, *rig.frameSet, features, keyPoints, keyPointMapPoints, *keyFrame_, trackToMapPoint);
    }

    std::size_t descriptorCount(int m) const {
        std::size_t n = 0;
        for (const auto& view : rig.map->descriptorObservations(m)) {
            (void)view;
            ++n;
        }
        return n;
    }

    slamtest::MappingRig rig;
    slam::KeyFrame* keyFrame_;
    slam::TrackMap trackToMapPoint;
    std::vector<tracker::Feature> features;
    slam::KeyPointDescriptors keyPoints;

private:
    std::mt19937 rng_;
};

TEST_F(TrackMatching, OffByDefault) {
    rig.parameters.slam.vioTrackMatchMaxPixelDistance = -1;
    EXPECT_EQ(match(false), 0u);
    EXPECT_FALSE(rig.map->hasDescriptors(1));
}

TEST_F(TrackMatching, LendsTheNearestFreeKeyPointsDescriptors) {
    // Track 10 takes key point 1; for track 20 only key point 0 is left, at
    // exactly the limit.
    EXPECT_EQ(match(false), 1u);
    ASSERT_EQ(descriptorCount(1), 1u);
    EXPECT_EQ(descriptorCount(2), 0u);

    const slam::DescriptorObservationView view = *rig.map->descriptorObservations(1).begin();
    EXPECT_EQ(view.descriptor()[3], keyPoints.descriptorData(1)[3]);
    const Eigen::Vector3d d = rig.map->mapPoint(1).position - keyFrame_->mapPose.translation;
    EXPECT_NEAR(rig.map->observation(1, 1).depth, d.norm(), 1e-5);
    EXPECT_NEAR(view.observation().logDistance, std::log(d.norm() / rig.focalLength()), 1e-5);
    EXPECT_NEAR(view.observation().directionY, d.normalized().y(), 1e-6);
    EXPECT_EQ(view.observation().scale, 0.0f);
}

TEST_F(TrackMatching, MergesTheKeyPointsMapPoint) {
    rig.map->createMapPoint(5).position = Eigen::Vector3d(1, 2, 3);
    rig.map->addObservation(1, 5);
    slam::DescriptorObservation values;
    rig.map->addDescriptor(5, values, keyPoints.descriptorData(1), keyPoints.descriptorBytes());
    EXPECT_EQ(match(true, {-1, 5, -1}), 1u);
    EXPECT_FALSE(rig.map->hasMapPoint(5));
    ASSERT_EQ(descriptorCount(1), 1u);
    EXPECT_LT(rig.map->observation(1, 1).depth, 0);  // the merge leaves the track's observation as it was

    // A key point that made no map point merges nothing.
    features.erase(features.begin());
    EXPECT_EQ(match(true, {-1, -1, -1}), 1u);
    EXPECT_EQ(descriptorCount(2), 0u);
    EXPECT_EQ(rig.map->mapPointCount(), 2u);
}

}  // namespace
