/*
 * Tests of the Output record: its empty defaults, the mapping of its status values to the public
 * tracking and global-output enumerations, and how copies share the pose-trail and point lists
 * through shared pointers while copying plain values such as position and gyro bias. Further tests
 * cover what clear() keeps, how addPoseTrailPose pads a trail, and how setFromEkf fills an output
 * from a filter and a track store, deriving angular velocity from the two newest frames. Each test
 * builds its own objects, so no state or call order spans tests.
 */
#include "odometry/output/odometry_output.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "common/error_text.hpp"
#include "odometry/filter/ekf.hpp"
#include "odometry/tracks/track_store.hpp"
#include "parameters/parameters.hpp"

namespace {

using odometry::Output;

// Newest pose first: entry i has time 10 - i, frame number 100 - i and x position i, so trailOf(5)
// runs from time 10 down to 6.
std::shared_ptr<Output::PoseTrail> trailOf(int n) {
    auto trail = std::make_shared<Output::PoseTrail>();
    for (int i = 0; i < n; ++i) {
        Output::PoseTrailPose pose;
        pose.time = 10.0 - i;
        pose.frameNumber = 100 - i;
        pose.position = Eigen::Vector3d(i, 0, 0);
        pose.orientation = Eigen::Vector4d(1, 0, 0, 0);
        trail->push_back(pose);
    }
    return trail;
}

TEST(Output, StartsEmpty) {
    const Output output;
    EXPECT_EQ(output.tag, -1);
    EXPECT_EQ(output.focalLength, -1.0f);
    EXPECT_EQ(output.pose.time, -1.0);
    EXPECT_EQ(output.poseFrameId(), -1);
    EXPECT_EQ(output.orientation(), Eigen::Vector4d::Zero());  // not the identity
    EXPECT_EQ(output.status, odometry::STATUS_NONE);
    EXPECT_FALSE(output.pointCloud || output.slamPointCloud || output.poseTrailData());
    EXPECT_EQ(output.poseTrailSize(), 0);
    EXPECT_FALSE(output.gnssConverter);
    EXPECT_EQ(odometry::publicTrackingStatus(output.status), quorvane::TrackingStatus::INIT);
    EXPECT_THROW(output.poseTrailTime(0), std::out_of_range);
}

TEST(Output, StatusMapsToThePublicEnumerations) {
    using quorvane::GnssVioOutputStatus;
    using quorvane::TrackingStatus;
    // Indexed by status values 0 to 3; 0 and 1 both give INIT, and value 3 gives LOST_TRACKING
    // here but falls back to VIO in the global table.
    const TrackingStatus tracking[] = {
        TrackingStatus::INIT, TrackingStatus::INIT, TrackingStatus::TRACKING, TrackingStatus::LOST_TRACKING};
    const GnssVioOutputStatus global[] = {
        GnssVioOutputStatus::VIO, GnssVioOutputStatus::GNSS, GnssVioOutputStatus::VPS, GnssVioOutputStatus::VIO};
    for (int value = 0; value < 4; ++value) {
        EXPECT_EQ(odometry::publicTrackingStatus(value), tracking[value]);
        EXPECT_EQ(odometry::publicGnssVioOutputStatus(value), global[value]);
    }
    // The values just outside 0 to 3 on either side; both mappings must fail with the same error
    // text.
    for (int value : {-1, 4}) {
        EXPECT_EQ(test::errorText([&] { odometry::publicTrackingStatus(value); }), "Quorvane error: invalid label");
        EXPECT_EQ(
            test::errorText([&] { odometry::publicGnssVioOutputStatus(value); }), "Quorvane error: invalid label");
    }
}

TEST(Output, CopiesShareTheListsAndCopyTheValues) {
    Output first;
    first.setPoseTrail(trailOf(5));
    first.pointCloud = std::make_shared<Output::PointList>(2);
    first.setPosition(Eigen::Vector3d(1, 2, 3));
    first.setGyroBias(Eigen::Vector3d(1, 1, 1), Eigen::Vector3d(2, 2, 2));

    Output copy = first;
    EXPECT_EQ(first.poseTrailData(), copy.poseTrailData());
    // Only first and copy hold the trail list at this point, hence a count of two.
    EXPECT_EQ(first.poseTrail().use_count(), 2);
    EXPECT_EQ(first.pointCloud.use_count(), 2);
    // Writes through the copy's shared list; the frame id read next is expected to be -1 although
    // trailOf stored 100 there.
    copy.setPoseTrailPose(0, 42.0, Eigen::Vector3d(9, 9, 9), Eigen::Vector4d(0, 1, 0, 0));
    EXPECT_EQ(first.poseTrailTime(0), 42.0);  // the list is shared
    EXPECT_EQ(first.poseTrailFrameId(0), -1);
    copy.setPosition(Eigen::Vector3d(7, 7, 7));
    copy.setGyroBias(Eigen::Vector3d::Zero(), Eigen::Vector3d::Zero());
    EXPECT_EQ(first.position(), Eigen::Vector3d(1, 2, 3));  // values are not
    EXPECT_EQ(first.gyroBiasVariance(), Eigen::Vector3d(2, 2, 2));
    { const Output temporary = first; }
    EXPECT_EQ(first.poseTrail().use_count(), 2);  // the copy's destruction released its share

    // Indices: setPoseTrailPose past the end does nothing, a negative one fails.
    copy.setPoseTrailPose(5, 1.0, Eigen::Vector3d::Zero(), Eigen::Vector4d::Zero());
    // Index 5 equals the size, so the call was ignored rather than appending.
    EXPECT_EQ(copy.poseTrailSize(), 5);
    EXPECT_THROW(copy.setPoseTrailPose(-1, 1.0, Eigen::Vector3d::Zero(), Eigen::Vector4d::Zero()), std::out_of_range);
    EXPECT_THROW(copy.poseTrailPosition(5), std::out_of_range);
    EXPECT_THROW(copy.poseTrailOrientation(-1), std::out_of_range);
}

TEST(Output, ClearKeepsTagGlobalMembersAndLists) {
    Output output;
    output.tag = 12;
    output.gnssConverter = util::GnssConverter();
    output.globalOutputReady = true;
    output.setPoseTrail(trailOf(3));
    output.status = odometry::STATUS_TRACKING;
    output.time = 3.5;
    output.aboveGroundLevelMeters = 1.5;
    output.setPosition(Eigen::Vector3d(1, 2, 3));
    output.setOrientation(Eigen::Vector4d(1, 0, 0, 0));
    output.setVelocityCovariance(Eigen::Matrix3d::Identity());
    // Resets the estimate fields to zero or none but leaves the tag, the GNSS converter, the
    // global flag and the trail list in place.
    output.clear();
    EXPECT_EQ(output.tag, 12);
    EXPECT_TRUE(output.gnssConverter);
    EXPECT_TRUE(output.globalOutputReady);
    EXPECT_EQ(output.poseTrailSize(), 3);
    EXPECT_EQ(output.status, odometry::STATUS_NONE);
    EXPECT_EQ(output.time, 0.0);
    EXPECT_FALSE(output.aboveGroundLevelMeters);
    EXPECT_EQ(output.position(), Eigen::Vector3d::Zero());
    EXPECT_EQ(output.orientation(), Eigen::Vector4d::Zero());
    EXPECT_EQ(output.velocityCovariance(), Eigen::Matrix3d::Zero());
}

TEST(Output, AddPoseTrailPoseGrowsWithZeroEntries) {
    Output output;
    output.addPoseTrailPose(0, 1.0, 1, Eigen::Vector3d::Ones(), Eigen::Vector4d(1, 0, 0, 0));  // no trail
    EXPECT_EQ(output.poseTrailSize(), 0);
    output.setPoseTrail(std::make_shared<Output::PoseTrail>());
    // Index 3 on an empty trail pads entries 0 to 2 with zero time, zero frame id and an all-zero
    // orientation, giving size 4.
    output.addPoseTrailPose(3, 4.0, 7, Eigen::Vector3d(1, 2, 3), Eigen::Vector4d(0, 0, 1, 0));
    ASSERT_EQ(output.poseTrailSize(), 4);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(output.poseTrailTime(i), 0.0);
        EXPECT_EQ(output.poseTrailFrameId(i), 0);
        EXPECT_EQ(output.poseTrailOrientation(i), Eigen::Vector4d::Zero());
    }
    EXPECT_EQ(output.poseTrailTime(3), 4.0);
    EXPECT_EQ(output.poseTrailFrameId(3), 7);
    EXPECT_EQ(output.poseTrailPosition(3), Eigen::Vector3d(1, 2, 3));
}

TEST(Output, SetFromEkfTakesTheFilterStateAndTheTrailList) {
    odometry::Parameters parameters;
    auto ekf = odometry::EKF::build(parameters);
    auto store = odometry::TrackStore::build(parameters);

    auto trail = trailOf(4);
    Output output;
    output.angularVelocity = Eigen::Vector3f(9, 9, 9);
    output.setFromEkf(*ekf, *store, trail);  // one frame in the store
    // With a single frame no rate can be derived, so the preset 9, 9, 9 is replaced by zero.
    EXPECT_EQ(output.angularVelocity, Eigen::Vector3f::Zero());
    // setFromEkf clears the list it is given and the output keeps a pointer to that same list.
    EXPECT_TRUE(trail->empty());
    EXPECT_EQ(output.poseTrailData(), trail.get());
    EXPECT_EQ(output.position(), ekf->position());
    EXPECT_EQ(output.orientation(), ekf->orientation());
    EXPECT_EQ(output.positionCovariance(), ekf->positionCovariance());
    EXPECT_EQ(output.gyroBiasVariance(), ekf->gyroBiasVariance());

    // Two frames 0.1 s apart, newest trail orientation equal to the current one.
    store->pushFrame(1, 0.1, 0.1);
    // A null trail leaves the output without one; the orientation has not changed between the two
    // frames, so the rate stays zero.
    output.setFromEkf(*ekf, *store, nullptr);
    EXPECT_EQ(output.angularVelocity, Eigen::Vector3f::Zero());
    EXPECT_EQ(output.poseTrailSize(), 0);

    // Turning at 1 rad/s about the vertical for the 0.1 s between the frames.
    const Eigen::Vector3d g(0, 0, parameters.odometry.gravityMagnitude);
    // Eleven predictions at 0.01 s steps from 0 to 0.1 s; 0.1 rad turned over the 0.1 s frame gap
    // gives a rate near 1.
    ekf->predict(0.0, Eigen::Vector3d(0, 0, 1), g);
    for (int k = 1; k <= 10; ++k) ekf->predict(0.01 * k, Eigen::Vector3d(0, 0, 1), g);
    output.setFromEkf(*ekf, *store, nullptr);
    EXPECT_NEAR(output.angularVelocity.norm(), 1.0, 1e-4);
    // The sign of z is not checked, only that the rate lies about the vertical.
    EXPECT_NEAR(std::abs(output.angularVelocity.z()), 1.0, 1e-4);
}

}  // namespace
