// The engine's optical-flow tracker behind the tracker control, on a
// rendered stereo rig: a still view becomes stationary, a moved one is
// moving. The tracker's image work runs on OpenCV's threads; also run under
// ThreadSanitizer.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "common/rendered_rig.hpp"
#include "common/time_limit.hpp"
#include "odometry/tracking/fake_trail.hpp"
#include "odometry/tracking/tracker_control.hpp"

namespace {

TEST(TrackerControlThreads, RealTrackerOnARenderedRig) {
    const test::PinholeRig rig = test::PinholeRig::stereo();
    const test::TexturedPlane plane = test::TexturedPlane::tilted();
    odometry::Parameters parameters;
    test::FrameSetMaker maker(rig, parameters);
    test::FakeTrail trail;
    trail.trail = {test::FakeTrail::Pose{}};
    trail.tracking = false;
    auto tc = odometry::TrackerControl::build(parameters);
    odometry::TrackerControl::Output out;
    const auto apply = [&](const std::shared_ptr<tracker::FrameSet>& set) {
        tracker::FrameSet::FrameList frames;
        set->getVioFrames(frames);
        tc->apply(trail, set, frames, {}, out);
    };
    const auto render = [&](double x) {
        Eigen::Isometry3d world_T_imu = Eigen::Isometry3d::Identity();
        world_T_imu.translation() = Eigen::Vector3d(x, 0, 0);
        return std::vector<cv::Mat>{rig.render(plane, 0, world_T_imu), rig.render(plane, 1, world_T_imu)};
    };
    const std::vector<cv::Mat> still = render(0.0);
    std::vector<int> verdicts;
    // The tracker's first calls only record history and start tracks:
    // undecided until the tracks have a reference, then still.
    for (int k = 0; k < 6; ++k) {
        apply(maker.make(still, 1.0 + 0.1 * k, k));
        verdicts.push_back(out.visualStationarity);
    }
    EXPECT_GT(out.features.size(), 50u);
    EXPECT_EQ(verdicts.front(), 1);
    EXPECT_EQ(verdicts[4], 0);
    EXPECT_EQ(verdicts[5], 0);
    EXPECT_TRUE(out.stationary);
    apply(maker.make(render(0.1), 1.6, 6));
    EXPECT_EQ(out.visualStationarity, 2);
    EXPECT_FALSE(out.stationary);
}

}  // namespace
