// Relocalisation in the round room's map (one lap, no drift, so map and
// world frames agree) from a pending key frame at a pose never visited and an
// unknown map pose: by single-shot recognition against the whole map, also
// where a quarter of the wall repeats another's texture at other places; a
// start facing wall the map never saw stays unrelocalised. Then the landmark
// localiser's counting and its rigid move, over a stand-in optimiser.
#include <gtest/gtest.h>

#include <cmath>
#include <iostream>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include "parameters/parameters.hpp"
#include "slam/loop_closure/landmark_localizer.hpp"
#include "slam/loop_closure/localizer.hpp"
#include "slam/loop_closure/loop_scene.hpp"

namespace {

using looptest::cameraOnCircle;
using looptest::LoopScene;
using looptest::SceneOptions;

constexpr int kPending = 500;

// A map of key frames 0..last, then the pending key frame truly at
// `world_T_camera` with the identity as its map pose.
struct Relocalisation {
    Relocalisation(const SceneOptions& options, int last, const util::SE3& world_T_camera,
        const odometry::Parameters& p = odometry::Parameters(), double time = 100.0)
        : parameters(p), scene(options), truth(world_T_camera) {
        for (int i = 0; i <= last; ++i) scene.addKeyFrame(i);
        scene.addPendingKeyFrame(kPending, truth, util::SE3(), time);
        for (const slam::MapPoint& point : scene.map().mapPoints()) positions[point.id] = point.position;
    }

    bool localize() { return localizer->localize(scene.map(), scene.camera(), result); }
    const slam::KeyFrame& pending() { return *scene.map().pendingKeyFrame(); }
    std::size_t posePriors() {
        std::size_t n = 0;
        for (const slam::KeyFrameConstraint& c : scene.map().constraintsOfKeyFrame(kPending)) {
            n += c.kind == slam::KeyFrameConstraint::POSE_PRIOR;
        }
        return n;
    }
    bool pointsUnchanged() {
        for (const slam::MapPoint& point : scene.map().mapPoints()) {
            if (point.position != positions.at(point.id)) return false;
        }
        return true;
    }

    odometry::Parameters parameters;
    LoopScene scene;
    util::SE3 truth;
    std::map<int, Eigen::Vector3d> positions;
    std::unique_ptr<slam::ReRecognition> reRecognition = slam::ReRecognition::build(parameters, nullptr);
    std::unique_ptr<slam::Localizer> localizer = slam::Localizer::build(reRecognition.get());
    slam::ReRecognition::Result result;
};

TEST(SingleShotLocalizer, FindsAnUnvisitedPoseInsideTheMap) {
    // The map's key frames are at 0..35 s. A loaded map's clock is another
    // session's: a start at 14 s, next to the key frames that see its place,
    // is relocalised all the same.
    const struct {
        const char* name;
        bool repeatedTexture;
        double degrees;
        double time;
    } cases[] = {{"plain wall", false, 125, 100.0}, {"place whose texture repeats elsewhere", true, 228, 100.0},
        {"a clock that overlaps the map's", false, 125, 14.0}};
    for (const auto& t : cases) {
        SCOPED_TRACE(t.name);
        SceneOptions options;
        options.repeatedTexture = t.repeatedTexture;
        Relocalisation r(options, 35, cameraOnCircle(t.degrees, 1.3, 1.2), odometry::Parameters(), t.time);
        ASSERT_TRUE(r.localize());
        ASSERT_NE(r.result.keyFrame, nullptr);
        const double keyFrameDegrees = r.result.keyFrame->id * options.stepDegrees;
        EXPECT_LT(std::abs(keyFrameDegrees - t.degrees), 45.0);
        const slam::KeyFrame& k = r.pending();
        std::cout << t.name << ": key frame " << r.result.keyFrame->id << ", position error "
                  << (k.mapPose.translation - r.truth.translation).norm() << " m, orientation error "
                  << k.mapPose.rotation.angularDistance(r.truth.rotation) / looptest::kDegrees << " deg, "
                  << r.result.matches.size() << " matches\n";
        EXPECT_LT((k.mapPose.translation - r.truth.translation).norm(), 0.02);
        EXPECT_LT(k.mapPose.rotation.angularDistance(r.truth.rotation), 0.5 * looptest::kDegrees);
        EXPECT_EQ(k.odometryPose.translation, k.mapPose.translation);
        EXPECT_EQ(r.posePriors(), 1u);
        // Points only the pending key frame sees were placed again from their
        // depths: they are now where the world has them.
        for (int id : r.scene.map().observedMapPoints(kPending)) {
            EXPECT_LT((r.scene.map().mapPoint(id).position - r.scene.truePoint(r.scene.truePointOf(id))).norm(), 0.03);
        }
        ASSERT_TRUE(r.localize());
        EXPECT_EQ(r.posePriors(), 1u);
    }
}

TEST(SingleShotLocalizer, AStartOutsideTheMapOrAFailedCheckChangesNothing) {
    odometry::Parameters strict;
    strict.slam.reRecognitionMinVotes = 1000;  // matches and estimates succeed, the vote cannot
    const struct {
        const char* name;
        int lastKeyFrame;
        double degrees;
        odometry::Parameters parameters;
        int status;
    } cases[] = {
        // The map covers the wall from about -30 to 200 degrees.
        {"wall never mapped", 17, 290, odometry::Parameters(), slam::LoopClosureStats::TOO_FEW_RANSAC_MATCHES},
        {"verification fails", 35, 125, strict, slam::LoopClosureStats::TOO_FEW_VOTES},
    };
    for (const auto& t : cases) {
        SCOPED_TRACE(t.name);
        Relocalisation r(SceneOptions(), t.lastKeyFrame, cameraOnCircle(t.degrees, 1.3, 1.2), t.parameters);
        EXPECT_FALSE(r.localize());
        EXPECT_EQ(r.result.keyFrame, nullptr);
        EXPECT_TRUE(r.result.matches.empty());
        EXPECT_EQ(r.result.statistics.status, t.status);
        EXPECT_EQ(r.pending().mapPose.translation, Eigen::Vector3d::Zero());
        EXPECT_EQ(r.posePriors(), 0u);
        EXPECT_TRUE(r.pointsUnchanged());
    }
}

// Stand-in for the loop-closure optimiser: succeeds or fails as told and
// counts its calls.
class ScriptedOptimizer : public slam::LoopClosureOptimizer {
public:
    bool succeed = false;
    int calls = 0;
    bool optimizeWithLandmarks(slam::Map&, const slam::KeyFrame&, slam::LoopClosureStats&) override {
        ++calls;
        return succeed;
    }
    bool closeLoop(slam::Map&, slam::KeyFrame&, const slam::KeyFrame&, const slam::LoopClosureRequest&,
        slam::LoopClosureStats&) override {
        return false;
    }
};

// Three stored key frames and a pending one, each observing marker 7.
struct MarkerMap {
    explicit MarkerMap(bool pendingAccepted = true) : scene(small()) {
        for (int i = 0; i < 3; ++i) scene.addKeyFrame(i);
        scene.addPendingKeyFrame(3, scene.truePose(3), scene.truePose(3), 3.0);
        slam::Map& map = scene.map();
        map.landmarkOrCreate(7).pose = util::SE3(Eigen::Vector3d(6, 0, 1.5), Eigen::Quaterniond::Identity());
        for (int k = 0; k <= 3; ++k) {
            slam::LandmarkObservation& o = map.addLandmarkObservation(k, 7, 0);
            o.accepted = k < 3 || pendingAccepted;
            o.pose = map.landmark(7).pose.inverse() * map.keyFrame(k, true).mapPose;
        }
        // The pending key frame's marker says it stands 30 cm further on.
        map.landmarkObservation(3, 7, 0).pose = map.landmark(7).pose.inverse() *
            util::SE3(Eigen::Vector3d(0.3, 0, 0), Eigen::Quaterniond::Identity()) * map.keyFrame(3, true).mapPose;
    }
    static SceneOptions small() {
        SceneOptions options;
        options.wallPoints = 200;
        return options;
    }
    std::vector<std::pair<int, Eigen::Vector3d>> geometry() {
        std::vector<std::pair<int, Eigen::Vector3d>> out;
        for (const slam::KeyFrame& k : scene.map().keyFrames()) out.emplace_back(k.id, k.mapPose.translation);
        out.emplace_back(3, scene.map().pendingKeyFrame()->mapPose.translation);
        for (const slam::MapPoint& p : scene.map().mapPoints()) out.emplace_back(-p.id, p.position);
        return out;
    }
    LoopScene scene;
};

TEST(LandmarkLocalizer, CountsOnlyOptimiserFailuresAndResetsOnce) {
    odometry::ParametersSlam parameters;
    parameters.landmarkMaxFailures = 2;
    ScriptedOptimizer optimizer;
    slam::ReRecognition::Result result;
    {
        MarkerMap m(false);  // the pending key frame's marker is not accepted
        const auto localizer = slam::LandmarkLocalizer::build(parameters, &optimizer);
        for (int i = 0; i < 3; ++i) EXPECT_FALSE(localizer->localize(m.scene.map(), result));
        EXPECT_FALSE(localizer->shouldReset(m.scene.map()));
        EXPECT_EQ(optimizer.calls, 0);
    }
    {
        MarkerMap m;
        odometry::ParametersSlam demanding = parameters;
        demanding.landmarkMinObservations = 4;  // three stored observations
        const auto localizer = slam::LandmarkLocalizer::build(demanding, &optimizer);
        EXPECT_FALSE(localizer->localize(m.scene.map(), result));
        EXPECT_FALSE(localizer->shouldReset(m.scene.map()));
        EXPECT_EQ(optimizer.calls, 0);
    }
    MarkerMap m;
    const auto localizer = slam::LandmarkLocalizer::build(parameters, &optimizer);
    const auto empty = slam::Map::build();
    EXPECT_FALSE(localizer->localize(m.scene.map(), result));
    EXPECT_FALSE(localizer->shouldReset(m.scene.map()));
    EXPECT_FALSE(localizer->localize(m.scene.map(), result));
    EXPECT_FALSE(localizer->shouldReset(*empty));  // no key frames: the count stays
    EXPECT_TRUE(localizer->shouldReset(m.scene.map()));
    EXPECT_FALSE(localizer->shouldReset(m.scene.map()));
    EXPECT_EQ(optimizer.calls, 2);

    parameters.landmarkMaxFailures = 0;
    const auto patient = slam::LandmarkLocalizer::build(parameters, &optimizer);
    for (int i = 0; i < 5; ++i) EXPECT_FALSE(patient->localize(m.scene.map(), result));
    EXPECT_FALSE(patient->shouldReset(m.scene.map()));
}

TEST(LandmarkLocalizer, MovesTheWholeMapOnlyWhenTheOptimisationSucceeds) {
    odometry::ParametersSlam parameters;
    ScriptedOptimizer optimizer;
    slam::ReRecognition::Result result;

    MarkerMap failing;
    const auto before = failing.geometry();
    const auto first = slam::LandmarkLocalizer::build(parameters, &optimizer);
    EXPECT_FALSE(first->localize(failing.scene.map(), result));
    EXPECT_EQ(failing.geometry(), before);
    EXPECT_FALSE(first->isLocalized());

    MarkerMap m;
    const auto original = m.geometry();
    optimizer.succeed = true;
    const auto localizer = slam::LandmarkLocalizer::build(parameters, &optimizer);
    EXPECT_TRUE(localizer->localize(m.scene.map(), result));
    EXPECT_TRUE(localizer->isLocalized());
    // Everything moved 30 cm along x (a pure shift here), points included.
    const auto moved = m.geometry();
    ASSERT_EQ(moved.size(), original.size());
    for (std::size_t i = 0; i < moved.size(); ++i) {
        EXPECT_LT((moved[i].second - original[i].second - Eigen::Vector3d(0.3, 0, 0)).norm(), 1e-9) << moved[i].first;
    }
    // Once localised, no further move.
    EXPECT_TRUE(localizer->localize(m.scene.map(), result));
    EXPECT_EQ(m.geometry(), moved);
}

}  // namespace
