// The loop-closure optimiser's chain and checks on six key frames of the
// round room: chain length and anchors, the detached chain, the gravity
// check, and which of poses and points change with `apply` off and with a
// global adjustment to follow.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "parameters/parameters.hpp"
#include "slam/loop_closure/loop_closure_optimizer.hpp"
#include "slam/loop_closure/loop_scene.hpp"
#include "slam/mapping/deduplicator.hpp"
#include "slam/slam_base/slam_debug_publisher.hpp"

namespace {

using looptest::LoopScene;

constexpr int kKeyFrames = 6;

struct Chain {
    explicit Chain(odometry::Parameters p = odometry::Parameters()) : parameters(p) {
        for (int i = 0; i < kKeyFrames; ++i) scene.addKeyFrame(i);
    }
    bool close(int current, int candidate, const util::SE3* icpPose, std::vector<cv::DMatch> matches, bool apply,
        int maxIdGap = 6) {
        slam::Map& map = scene.map();
        slam::LoopClosureRequest request;
        request.icpPose = icpPose;
        request.matches = &matches;
        request.apply = apply;
        request.maxIdGap = maxIdGap;
        return optimizer->closeLoop(map, map.keyFrame(current, false), map.keyFrame(candidate, false), request, stats);
    }
    std::map<int, util::SE3> poses() {
        std::map<int, util::SE3> out;
        for (const slam::KeyFrame& k : scene.map().keyFrames()) out[k.id] = k.mapPose;
        return out;
    }
    // The pose of key frame `id` moved 4 cm sideways (and turned about
    // `axis` by `degrees`).
    util::SE3 nudged(int id, const Eigen::Vector3d& axis = Eigen::Vector3d::UnitZ(), double degrees = 0) {
        const util::SE3& pose = scene.map().keyFrame(id, false).mapPose;
        const util::SE3 turn(
            Eigen::Vector3d(0.04, 0, 0), Eigen::Quaterniond(Eigen::AngleAxisd(degrees * looptest::kDegrees, axis)));
        return pose * turn;
    }

    odometry::Parameters parameters;
    LoopScene scene{looptest::SceneOptions()};
    slam::DebugPublisher publisher;
    std::unique_ptr<slam::Deduplicator> deduplicator = slam::Deduplicator::build(parameters.slam);
    std::unique_ptr<slam::LoopClosureOptimizer> optimizer =
        slam::LoopClosureOptimizer::build(deduplicator.get(), parameters, &publisher);
    slam::LoopClosureStats stats;
};

bool samePoses(const std::map<int, util::SE3>& a, const std::map<int, util::SE3>& b) {
    for (const auto& [id, pose] : a) {
        const util::SE3& other = b.at(id);
        if (pose.translation != other.translation || pose.rotation.coeffs() != other.rotation.coeffs()) return false;
    }
    return a.size() == b.size();
}

TEST(LoopClosureOptimizer, ChainLengthAndAnchors) {
    {
        Chain c;  // candidate = previous key frame: a chain of two
        const util::SE3 pose = c.nudged(5);
        EXPECT_FALSE(c.close(5, 4, &pose, {}, true));
        EXPECT_EQ(c.stats.chainLength, 2u);
        EXPECT_TRUE(c.close(5, 4, &pose, {}, false));  // without apply the length does not matter
    }
    {
        Chain c;  // a missing link ends the chain at the later key frame
        c.scene.map().removeOdometryLink(2, 3);
        const util::SE3 pose = c.nudged(5);
        const auto before = c.poses();
        EXPECT_TRUE(c.close(5, 0, &pose, {}, true));
        EXPECT_EQ(c.stats.chainLength, 3u);
        const auto after = c.poses();
        for (int fixed : {0, 1, 2, 3}) EXPECT_TRUE(samePoses({{fixed, before.at(fixed)}}, {{fixed, after.at(fixed)}}));
        EXPECT_FALSE(samePoses({{4, before.at(4)}}, {{4, after.at(4)}}));
        EXPECT_LT((after.at(5).translation - pose.translation).norm(), 1e-12);
    }
    {
        Chain c;  // an id gap above maxIdGap ends the chain beyond it
        const util::SE3 pose = c.nudged(5);
        EXPECT_TRUE(c.close(5, 0, &pose, {}, true, 2));
        EXPECT_EQ(c.stats.chainLength, kKeyFrames);  // gaps of one never exceed 2
    }
}

TEST(LoopClosureOptimizer, ADetachedChainThrowsWithItsLabel) {
    Chain c;
    c.scene.map().createKeyFrame(99);  // never reached from key frame 3
    const util::SE3 pose = c.nudged(3);
    const auto before = c.poses();
    const struct {
        const util::SE3* icp;
        const char* text;
    } cases[] = {{&pose, "Quorvane error: ICP:    detached loop closure"},
        {nullptr, "Quorvane error: Sparse: detached loop closure"}};
    for (const auto& t : cases) {
        try {
            c.close(3, 99, t.icp, {}, true, 0);
            ADD_FAILURE() << "no exception";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), t.text);
        }
    }
    EXPECT_TRUE(samePoses(before, c.poses()));
}

TEST(LoopClosureOptimizer, TheGravityGateRejectsTiltsAndNaN) {
    // The map optimiser's gravity priors keep a correction nearly level: a
    // gate tighter than the tilt that remains rejects it; a NaN pose never
    // passes. Rejections change nothing.
    const double nan = std::nan("");
    const struct {
        const char* name;
        float maxDegrees;
        bool nanPose;
        bool accepted;
    } cases[] = {
        {"default gate", 3.0f, false, true}, {"tight gate", 1e-3f, false, false}, {"NaN pose", 3.0f, true, false}};
    for (const auto& t : cases) {
        SCOPED_TRACE(t.name);
        odometry::Parameters parameters;
        parameters.slam.loopClosureMaxGravityAngleDegrees = t.maxDegrees;
        Chain c(parameters);
        util::SE3 pose = c.nudged(5, Eigen::Vector3d::UnitZ(), 2);  // a 2-degree roll
        if (t.nanPose) pose.translation.x() = nan;
        const auto before = c.poses();
        EXPECT_EQ(c.close(5, 0, &pose, {}, true), t.accepted);
        if (t.accepted) {
            EXPECT_GT(c.stats.maxGravityAngleDegrees, 1e-3);
            EXPECT_LT(c.stats.maxGravityAngleDegrees, 3.0);
        } else {
            EXPECT_TRUE(samePoses(before, c.poses()));
        }
    }
}

TEST(LoopClosureOptimizer, WithoutApplyOrBeforeGlobalAdjustmentOnlyPointsMerge) {
    for (const bool global : {false, true}) {
        SCOPED_TRACE(global ? "global adjustment follows" : "apply off");
        odometry::Parameters parameters;
        parameters.slam.globalAfterLoopClosure = global;
        Chain c(parameters);
        slam::Map& map = c.scene.map();
        // Two points of key frame 5 and key frame 0 taken as the same.
        const int kept = map.observedMapPoints(5).front();
        const int merged = map.observedMapPoints(0).front();
        ASSERT_NE(kept, merged);
        const util::SE3 pose = c.nudged(5);
        const auto before = c.poses();
        EXPECT_TRUE(c.close(5, 0, &pose, {cv::DMatch(kept, merged, -1, 1.0f)}, global));
        EXPECT_FALSE(map.hasMapPoint(merged));
        EXPECT_TRUE(map.hasObservation(0, kept));
        auto after = c.poses();
        if (global) {
            // With apply, the registration pose is still taken.
            EXPECT_LT((after.at(5).translation - pose.translation).norm(), 1e-12);
            after[5] = before.at(5);
        }
        for (const auto& [id, p] : before) {
            EXPECT_TRUE(samePoses({{id, p}}, {{id, after.at(id)}})) << id;
        }
    }
}

}  // namespace
