// Map points of a key frame over a textured plane: stereo triangulation with
// nothing left over, mono triangulation against the previous key frame and
// local-map search by later key frames, no detector without key points, and
// the merging of a fresh map point with an older duplicate; no key frame sees
// two map points at one pixel (a corner found on several pyramid levels, a
// key point at a track's pixel).
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <vector>

#include "../descriptor_bytes.hpp"
#include "mapping_rig.hpp"
#include "slam/descriptors/descriptors.hpp"
#include "slam/mapping/map_point_creator.hpp"

namespace {

using slamtest::rigPose;

class KeyFrameMapPoints : public ::testing::Test {
protected:
    explicit KeyFrameMapPoints(bool stereo = true) : rig(stereo), plane_(test::TexturedPlane::tilted()) {}

    // Key frame `id` at `pose` (previous: the key frame before it, if any);
    // `before` adds to it what the odometry's tracks would.
    int run(int id, const util::SE3& pose, const slam::KeyFrame* previous,
        const std::function<void(slam::KeyFrame&)>& before = {}) {
        slam::KeyFrame& keyFrame = rig.map->createKeyFrame(id);
        keyFrame.mapPose = pose;
        if (previous) rig.map->linkToPreviousKeyFrame(id, previous->id);
        if (before) before(keyFrame);
        set_ = rig.renderedFrameSet(id, plane_, pose);
        if (!creator) creator = slam::MapPointCreator::build(&nextId, *set_, rig.parameters);
        const util::SE3 relative = previous ? pose.inverse() * previous->mapPose : util::SE3();
        return creator->createMapPoints(*rig.map, keyFrame, previous, *set_, nullptr, rig.map->camera(0),
            static_cast<float>(rig.focalLength()), 1, trackToMapPoint, mapPointToTrack, relative, false, false);
    }

    // Distance of a map point from the plane.
    double offPlane(int id) const {
        const Eigen::Vector3d n = plane_.normal();
        return std::abs(n.dot(rig.map->mapPoint(id).position - plane_.origin));
    }

    std::size_t detectedCount(int id) {
        const odometry::Parameters parameters = slam::keyFrameDetectorParameters(rig.parameters);
        const auto descriptors = slam::Descriptors::build(parameters);
        const auto detector = descriptors->createDetector(752, 480, parameters.slam.slamKeyPointCount, 0, parameters);
        slam::KeyPointDescriptors keyPoints;
        const auto set = rig.renderedFrameSet(id, plane_, rig.map->keyFrame(id, false).mapPose);
        tracker::FrameSet::FrameList frames;
        detector->detect(*set->bitmapAt(0, frames), keyPoints, nullptr);
        return keyPoints.size();
    }

    // Pixels (camera 0) of the map points key frame `id` observes.
    std::vector<Eigen::Vector2d> observedPixels(int id) const {
        std::vector<Eigen::Vector2d> out;
        for (const slam::MapPointObservation& o : rig.map->observationsOfKeyFrame(id)) {
            const float model[2] = {o.pixels.at(0).x, o.pixels.at(0).y};
            float pixel[2];
            if (rig.map->camera(0).model->normalizedToPixel(model, pixel)) out.emplace_back(pixel[0], pixel[1]);
        }
        return out;
    }

    // Pairs of those within `radius` pixels of each other.
    std::size_t closePairs(int id, double radius) const {
        const std::vector<Eigen::Vector2d> pixels = observedPixels(id);
        std::size_t pairs = 0;
        for (std::size_t a = 0; a < pixels.size(); ++a) {
            for (std::size_t b = a + 1; b < pixels.size(); ++b) pairs += (pixels[a] - pixels[b]).norm() < radius;
        }
        return pairs;
    }

    slamtest::MappingRig rig;
    int nextId = 1;
    slam::TrackMap trackToMapPoint, mapPointToTrack;
    std::unique_ptr<slam::MapPointCreator> creator;

private:
    test::TexturedPlane plane_;
    std::shared_ptr<tracker::FrameSet> set_;
};

TEST_F(KeyFrameMapPoints, StereoTriangulatesTheDetectedKeyPoints) {
    const int created = run(1, rigPose({0.1, 0, 0}), nullptr);
    EXPECT_GT(created, 100);
    EXPECT_EQ(static_cast<std::size_t>(created), rig.map->mapPointCount());
    EXPECT_EQ(nextId, 1 + created);
    std::size_t onPlane = 0;
    for (const slam::MapPoint& p : rig.map->mapPoints()) onPlane += offPlane(p.id) < 0.05 ? 1 : 0;
    EXPECT_GE(onPlane, rig.map->mapPointCount() * 95 / 100);
    // With the default parameters no key point is kept for later passes.
    EXPECT_EQ(rig.map->keyFrameFeatures(1).camera(0).size(), 0u);
}

TEST_F(KeyFrameMapPoints, OneMapPointPerCorner) {
    run(1, rigPose({0.1, 0, 0}), nullptr);
    // Corners found on several pyramid levels lie up to a few pixels apart
    // once scaled; they are one key point with a descriptor per level.
    EXPECT_EQ(closePairs(1, 3.0), 0u);
    std::size_t severalLevels = 0;
    for (const slam::MapPoint& p : rig.map->mapPoints()) {
        const auto views = rig.map->descriptorObservations(p.id);
        severalLevels += std::distance(views.begin(), views.end()) > 1;
    }
    EXPECT_GT(severalLevels, 10u);
}

TEST_F(KeyFrameMapPoints, KeyPointAtATrackJoinsTheTrackPoint) {
    const util::SE3 pose = rigPose({0.1, 0, 0});
    run(1, pose, nullptr);
    const slam::MapPointObservation corner = *rig.map->observationsOfKeyFrame(1).begin();
    // Key frame 2, at the same place, already sees track 7's point where key
    // frame 1 found that corner.
    const int trackPoint = nextId++;
    rig.map->createMapPoint(trackPoint).position = rig.map->mapPoint(corner.mapPointId).position;
    trackToMapPoint[7] = trackPoint;
    mapPointToTrack[trackPoint] = 7;
    run(2, pose, nullptr, [&](slam::KeyFrame& keyFrame) {
        slam::MapPointObservation& o = rig.map->addObservation(keyFrame.id, trackPoint);
        o.depth = corner.depth;
        o.pixels = corner.pixels;
    });
    EXPECT_TRUE(rig.map->hasObservation(2, trackPoint));
    EXPECT_EQ(trackToMapPoint.at(7), trackPoint);
    EXPECT_EQ(mapPointToTrack.at(trackPoint), 7);
    EXPECT_EQ(closePairs(2, 1.0), 0u);
    EXPECT_GT(observedPixels(2).size(), 100u);
}

TEST_F(KeyFrameMapPoints, NoKeyPointsNoDetector) {
    rig.parameters.slam.slamKeyPointCount = 0;
    EXPECT_EQ(run(1, rigPose({0, 0, 0}), nullptr), 0);
    EXPECT_EQ(rig.map->mapPointCount(), 0u);
    EXPECT_FALSE(rig.map->hasKeyFrameFeatures(1));
}

// In a map held fixed the run's previous key frame may share no point with
// the map (its step matched none); the map's key frames near the new one
// still lend their points, so the new key frame finds the map again. A key
// frame without a previous one is not placed in the map yet (its pose is the
// odometry's) and gets none.
class IsolatedPreviousKeyFrame : public KeyFrameMapPoints {
protected:
    // Map points of key frame 1 that key frame 3 observes after its step, its
    // previous key frame 2 (when `withPrevious`) observing nothing.
    std::size_t attachedToTheMap(bool fixedMap, bool withPrevious = true) {
        rig.parameters.slam.fixedMap = fixedMap;
        run(1, rigPose({0.1, 0, 0}), nullptr);
        const int firstRunPoint = nextId;
        rig.map->createKeyFrame(2).mapPose = rigPose({0.2, 0, 0});
        run(3, rigPose({0.25, 0.02, 0}, 0.03), withPrevious ? &rig.map->keyFrame(2, false) : nullptr);
        std::size_t attached = 0;
        for (const int m : rig.map->observedMapPoints(3)) attached += m < firstRunPoint ? 1 : 0;
        return attached;
    }
};

TEST_F(IsolatedPreviousKeyFrame, InAFixedMapNearbyKeyFramesLendTheirPoints) { EXPECT_GT(attachedToTheMap(true), 50u); }

TEST_F(IsolatedPreviousKeyFrame, NotBeforeTheRunIsPlacedInTheMap) { EXPECT_EQ(attachedToTheMap(true, false), 0u); }

TEST_F(IsolatedPreviousKeyFrame, OtherwiseOnlyCovisibleOnes) { EXPECT_EQ(attachedToTheMap(false), 0u); }

// With covisible points at hand (the previous key frame shares a point with
// a key frame of another pass), the nearby key frames lend theirs too only
// when a loop closure joined the stored map's passes; the run's own loop
// closures do not count.
class CovisiblePreviousKeyFrame : public KeyFrameMapPoints {
protected:
    enum class Loop { NONE, STORED, RUN };

    std::size_t attachedToTheMap(Loop loop) {
        rig.parameters.slam.fixedMap = true;
        run(1, rigPose({0.1, 0, 0}), nullptr);
        const int firstRunPoint = nextId;
        rig.map->createKeyFrame(2).mapPose = rigPose({5, 0, 0});  // another pass, elsewhere
        if (loop == Loop::STORED) rig.map->addLoopClosureEdge(2, 1);
        rig.map->createKeyFrame(3).mapPose = rigPose({0.2, 0, 0});
        if (loop == Loop::RUN) rig.map->addLoopClosureEdge(3, 1);
        const int own = nextId++;
        rig.map->createMapPoint(own).position = {0, 0, 50};
        rig.map->addObservation(2, own);  // key frame 3 is covisible with 2 alone
        rig.map->addObservation(3, own);
        run(4, rigPose({0.25, 0.02, 0}, 0.03), &rig.map->keyFrame(3, false));
        std::size_t attached = 0;
        for (const int m : rig.map->observedMapPoints(4)) attached += m < firstRunPoint ? 1 : 0;
        return attached;
    }
};

TEST_F(CovisiblePreviousKeyFrame, NearbyKeyFramesLendTheirPointsInAMapJoinedByALoopClosure) {
    EXPECT_GT(attachedToTheMap(Loop::STORED), 50u);
}

TEST_F(CovisiblePreviousKeyFrame, NotWithoutALoopClosure) { EXPECT_EQ(attachedToTheMap(Loop::NONE), 0u); }

TEST_F(CovisiblePreviousKeyFrame, NotForTheRunsOwnLoopClosure) { EXPECT_EQ(attachedToTheMap(Loop::RUN), 0u); }

class MonoKeyFrameMapPoints : public KeyFrameMapPoints {
protected:
    MonoKeyFrameMapPoints() : KeyFrameMapPoints(false) {}
};

TEST_F(MonoKeyFrameMapPoints, TriangulatesAgainstThePreviousKeyFrameThenFindsTheLocalMap) {
    EXPECT_EQ(run(1, rigPose({0, 0, 0}), nullptr), 0);
    const std::size_t detected1 = rig.map->keyFrameFeatures(1).camera(0).size();
    EXPECT_GT(detected1, 200u);

    const int created = run(2, rigPose({0.5, 0.02, 0}, 0.03), &rig.map->keyFrame(1, false));
    EXPECT_GT(created, 40);
    // Key points lie on whole pixels of their octave: a pixel is 2 to 4 % of
    // the depth at this baseline.
    std::size_t onPlane = 0;
    for (const slam::MapPoint& p : rig.map->mapPoints()) onPlane += offPlane(p.id) < 0.1 ? 1 : 0;
    EXPECT_GE(onPlane, rig.map->mapPointCount() * 9 / 10);
    for (const slam::MapPoint& p : rig.map->mapPoints()) EXPECT_EQ(rig.map->observerCount(p.id), 2u);

    // Key frame 3 sees the points of key frames 1 and 2 again: the local-map
    // search attaches it, and the matched key points leave its stored ones.
    const int before = nextId;
    run(3, rigPose({0.7, 0.0, 0.05}, 0.05), &rig.map->keyFrame(2, false));
    std::size_t attached = 0;
    for (const int m : rig.map->observedMapPoints(3)) attached += m < before ? 1 : 0;
    EXPECT_GT(attached, 20u);
    EXPECT_EQ(rig.map->keyFrameFeatures(3).camera(0).size(), detectedCount(3) - attached);
}

// Key frames 1 and 2 observe map point 1; key frame 3 alone sees map point 2
// 1 cm away, with the same descriptor.
class LocalDuplicates : public ::testing::Test {
protected:
    LocalDuplicates() : rig(false) {
        const std::vector<util::SE3> poses = {rigPose({0, 0, 0}), rigPose({0.2, 0, 0}), rigPose({0.4, 0, 0})};
        for (int k = 1; k <= 3; ++k) {
            rig.map->createKeyFrame(k).mapPose = poses[static_cast<std::size_t>(k - 1)];
            if (k > 1) rig.map->linkToPreviousKeyFrame(k, k - 1);
        }
        std::mt19937 rng(4);
        const slamtest::DescriptorBytes bytes = slamtest::randomDescriptorBytes(rng);
        const Eigen::Vector3d X(0.3, 0.1, 3.0);
        rig.map->createMapPoint(1).position = X;
        rig.map->createMapPoint(2).position = X + Eigen::Vector3d(0.01, 0, 0);
        const slam::DescriptorObservation unset{0, 0, 0, 0, -1};
        for (const int m : {1, 2}) rig.map->addDescriptor(m, unset, bytes.data(), bytes.size());
        for (const auto& [k, m] : {std::pair{1, 1}, std::pair{2, 1}, std::pair{3, 2}}) observe(k, m);
        creator = slam::MapPointCreator::build(&nextId, *rig.frameSet, rig.parameters);
    }

    void observe(int k, int m) {
        const util::SE3 W = rig.cameraPose(rig.map->keyFrame(k, false).mapPose, 0);
        const Eigen::Vector3d p = W.inverse().transformPoint(rig.map->mapPoint(m).position);
        slam::MapPointObservation& o = rig.map->addObservation(k, m);
        o.depth = static_cast<float>(p.norm());
        o.pixels = {{0, static_cast<float>(p.x() / p.z()), static_cast<float>(p.y() / p.z())}};
    }

    std::size_t deduplicate(bool merge) {
        return creator->deduplicateLocalMapByReprojection(
            *rig.map, rig.map->keyFrame(3, false), nullptr, *rig.frameSet, {}, rig.map->camera(0), false, merge);
    }

    slamtest::MappingRig rig;
    int nextId = 10;
    std::unique_ptr<slam::MapPointCreator> creator;
};

TEST_F(LocalDuplicates, WithoutMergeTheKeyFrameMovesToTheOlderPoint) {
    EXPECT_EQ(deduplicate(false), 1u);
    EXPECT_FALSE(rig.map->hasMapPoint(2));
    EXPECT_EQ(rig.map->sortedObservers(1), (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(rig.map->observation(3, 1).mapPointId, 1);
}

TEST_F(LocalDuplicates, WithMergeTheFreshPointTakesOverAtTheOlderPosition) {
    const Eigen::Vector3d older = rig.map->mapPoint(1).position;
    EXPECT_EQ(deduplicate(true), 1u);
    EXPECT_FALSE(rig.map->hasMapPoint(1));
    EXPECT_EQ(rig.map->mapPoint(2).position, older);
    EXPECT_EQ(rig.map->sortedObservers(2), (std::vector<int>{1, 2, 3}));
}

TEST_F(LocalDuplicates, PointSeenByTwoKeyFramesIsNotOffered) {
    observe(1, 2);
    EXPECT_EQ(deduplicate(true), 0u);
    EXPECT_TRUE(rig.map->hasMapPoint(1));
    EXPECT_TRUE(rig.map->hasMapPoint(2));
}

}  // namespace
