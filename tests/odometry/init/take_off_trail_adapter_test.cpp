// The take-off trail read as a VioAdapter: index −1 is the newest entry and
// larger indices go back in time, as in the back ends' adapters.
#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

#include "common/error_text.hpp"
#include "odometry/init/take_off_trail_adapter.hpp"
#include "parameters/parameters.hpp"
#include "util/pose_matrix.hpp"

namespace {

using odometry::TakeOffPose;

// Every field is derived from t and frame so that each trail entry can be told apart; for example,
// pose(1.5, 11) has position (1.5, 3, 4.5), velocity (11, 0, 1) and orientation (cos 1.5, sin 1.5,
// 0, 0).
TakeOffPose pose(double t, int frame) {
    TakeOffPose p;
    p.time = t;
    p.frameNumber = frame;
    p.position = Eigen::Vector3d(t, 2 * t, 3 * t);
    p.velocity = Eigen::Vector3d(frame, 0, 1);
    p.orientation = Eigen::Vector4d(std::cos(t), std::sin(t), 0, 0);
    return p;
}

TEST(TakeOffTrailAdapter, IndexMinusOneIsTheNewestEntry) {
    const std::vector<TakeOffPose> trail = {pose(1.0, 10), pose(1.5, 11), pose(2.0, 12)};  // oldest first
    const auto adapter = odometry::buildTakeOffTrailAdapter(trail);
    EXPECT_TRUE(adapter->isTracking());
    // Three entries give a size of 2 because the newest entry sits at index -1 and is not counted,
    // so the trail poses are only indices 0 and 1.
    EXPECT_EQ(adapter->trailSize(), 2);
    // The adapter's velocity is the velocity of the newest entry, trail[2].
    EXPECT_EQ(adapter->velocity(), trail[2].velocity);
    // index -> entry: -1 -> newest, 0 -> the one before, 1 -> oldest.
    const struct {
        int index;
        std::size_t entry;
    } cases[] = {{-1, 2}, {0, 1}, {1, 0}};
    for (const auto& c : cases) {
        const TakeOffPose& e = trail[c.entry];
        EXPECT_EQ(adapter->trailTime(c.index), e.time) << c.index;
        EXPECT_EQ(adapter->trailFrameId(c.index), e.frameNumber) << c.index;
        EXPECT_EQ(adapter->trailPosition(c.index), e.position) << c.index;
        EXPECT_EQ(adapter->trailOrientation(c.index), e.orientation) << c.index;
    }
    // Index -2 is past the newest entry, while 2 and 100 are past the oldest; every accessor
    // throws std::out_of_range, and trailTime's message is checked word for word.
    for (const int index : {-2, 2, 100}) {
        EXPECT_THROW(adapter->trailPosition(index), std::out_of_range) << index;
        EXPECT_EQ(test::errorText([&] { adapter->trailTime(index); }), "invalid vector subscript") << index;
    }
    // With an identity imuToCamera, the current camera pose comes from the newest entry and the
    // previous camera pose comes from trail pose 0, which is trail[1].
    const Eigen::Matrix4d imuToCamera = Eigen::Matrix4d::Identity();
    EXPECT_EQ(
        adapter->cameraPose(imuToCamera), util::inversePoseTimes(trail[2].position, trail[2].orientation, imuToCamera));
    EXPECT_EQ(adapter->previousCameraPose(imuToCamera),
        util::inversePoseTimes(trail[1].position, trail[1].orientation, imuToCamera));
    // Nearest by time among the trail poses (indices 0 and 1).
    EXPECT_EQ(adapter->nearestTrailPose(1.1, 0), std::make_pair(true, 1));
    EXPECT_EQ(adapter->nearestTrailPose(1.9, 0), std::make_pair(true, 0));
    EXPECT_EQ(adapter->nearestTrailPose(0.5, 0), std::make_pair(false, 0));  // before the oldest
    // A second argument of 0.1 turns the 1.9 s query false, since the nearest trail pose at 1.5 is
    // 0.4 s away.
    EXPECT_EQ(adapter->nearestTrailPose(1.9, 0.1), std::make_pair(false, 0));
}

// On an empty trail no accessor throws at any index; each returns a default: zero position,
// identity orientation written w first, time -1 and frame 0.
TEST(TakeOffTrailAdapter, EmptyAndSingleEntryTrails) {
    std::vector<TakeOffPose> trail;
    const auto adapter = odometry::buildTakeOffTrailAdapter(trail);
    EXPECT_FALSE(adapter->isTracking());
    EXPECT_EQ(adapter->trailSize(), 0);
    EXPECT_EQ(adapter->velocity(), Eigen::Vector3d::Zero());
    for (const int index : {-1, 0, 5}) {
        EXPECT_EQ(adapter->trailPosition(index), Eigen::Vector3d::Zero());
        EXPECT_EQ(adapter->trailOrientation(index), Eigen::Vector4d(1, 0, 0, 0));
        EXPECT_EQ(adapter->trailTime(index), -1.0);
        EXPECT_EQ(adapter->trailFrameId(index), 0);
    }

    // The adapter reads the trail as it is at each call.
    trail.push_back(pose(3.0, 4));
    EXPECT_TRUE(adapter->isTracking());
    // With one entry, the size is 0 and index 0 throws, while index -1 already returns the new
    // entry.
    EXPECT_EQ(adapter->trailSize(), 0);
    EXPECT_EQ(adapter->trailTime(-1), 3.0);
    EXPECT_THROW(adapter->trailTime(0), std::out_of_range);
    // No trail pose 0 yet: the previous camera pose is the current one, and
    // no trail pose is near.
    const Eigen::Matrix4d imuToCamera = Eigen::Matrix4d::Identity();
    EXPECT_EQ(adapter->previousCameraPose(imuToCamera), adapter->cameraPose(imuToCamera));
    EXPECT_EQ(adapter->nearestTrailPose(3.0, 0), std::make_pair(false, 0));
}

// This adapter has no track points and no second times: these calls fail with fixed error texts,
// while prepareFrame accepts an empty argument without failing.
TEST(TakeOffTrailAdapter, HasNoTrackPointsOrSecondTimes) {
    const std::vector<TakeOffPose> trail = {pose(1.0, 1), pose(2.0, 2)};
    const auto adapter = odometry::buildTakeOffTrailAdapter(trail);
    Eigen::Vector3d point;
    EXPECT_EQ(test::errorText([&] { adapter->trackPoint(1, true, 0, 0, 0, point); }), "Quorvane error: x:2901");
    EXPECT_EQ(test::errorText([&] { adapter->lookupTrackPoint(1, odometry::Parameters(), false, point); }),
        "Quorvane error: x:2901");
    EXPECT_EQ(test::errorText([&] { adapter->trailSecondTime(0); }), "Quorvane error: x:2902");
    adapter->prepareFrame({});
}

}  // namespace
