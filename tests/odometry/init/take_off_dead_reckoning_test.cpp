// The take-off dead reckoning against the synthetic take-off's truth: the
// increments integrated in the base IMU frame go into the world through the
// base orientation R(q_b)ᵀ; turning them with the orientation at the end of
// the interval, R(q_rel ⊗ q_b)ᵀ, drifts away from the truth.
#include <gtest/gtest.h>

#include <cstdio>
#include <vector>

#include <Eigen/Geometry>

#include "odometry/init/take_off_dead_reckoning.hpp"
#include "simulation/imu_simulator.hpp"
#include "simulation/trajectory.hpp"
#include "util/rotation.hpp"

namespace {

using odometry::TakeOffIntegration;
using odometry::TakeOffPose;

constexpr double kGravity = 9.819;
constexpr double kImuRate = 200;
constexpr int kSamplesPerFrame = 10;  // frames at 20 Hz

Eigen::Vector4d imuQWorld(const Eigen::Quaterniond& world_q_imu) {
    const Eigen::Quaterniond q = world_q_imu.conjugate();
    return Eigen::Vector4d(q.w(), q.x(), q.y(), q.z());
}

TakeOffPose truePose(const simulation::Trajectory& trajectory, double t) {
    const simulation::TrajectoryState s = trajectory.state(t);
    TakeOffPose pose;
    pose.time = t;
    pose.orientation = imuQWorld(s.world_q_imu);
    pose.position = s.world_p_imu;
    pose.velocity = s.world_v_imu;
    return pose;
}

// The composition with the end-of-interval rotation R(q_rel ⊗ q_b)ᵀ, the
// mistake the settled design avoids.
TakeOffPose composeWithEndRotation(const TakeOffPose& base, const TakeOffIntegration& motion) {
    const Eigen::Vector3d world_g(0, 0, -kGravity);
    TakeOffPose pose;
    pose.orientation = util::quaternionProduct(motion.q_rel, base.orientation);
    const Eigen::Matrix3d Rt = util::rotationMatrix(pose.orientation).transpose();
    pose.position = base.position + Rt * motion.p_rel + motion.T * base.velocity + motion.S * world_g;
    pose.velocity = base.velocity + Rt * motion.v_rel + motion.T * world_g;
    return pose;
}

double angleBetween(const Eigen::Vector4d& a, const Eigen::Vector4d& b) {
    const Eigen::Quaterniond qa(a(0), a(1), a(2), a(3)), qb(b(0), b(1), b(2), b(3));
    return qa.angularDistance(qb);
}

struct Errors {
    double position = 0;
    double velocity = 0;
    double orientation = 0;
};

Errors errorsOf(const TakeOffPose& pose, const TakeOffPose& truth) {
    return {(pose.position - truth.position).norm(), (pose.velocity - truth.velocity).norm(),
        angleBetween(pose.orientation, truth.orientation)};
}

// From the truth at rest (0.5 s), frame by frame through the take-off (still
// until 1 s, then rising 1 m with up to 4.25 m/s² while turning) to 2.5 s, with
// the exact IMU: each reading integrated over the step that ends at it, as
// the initialiser does.
TEST(TakeOffDeadReckoning, FollowsTheTruthThroughTheTakeOffWithTheBaseRotation) {
    const simulation::Trajectory trajectory(simulation::TrajectoryParameters::takeOff());
    const auto samples = simulation::simulateImu(trajectory, simulation::ImuNoise::none(), kImuRate, 2.5, kGravity, 1);
    const std::size_t first = 100;  // t = 0.5 s
    TakeOffPose right = truePose(trajectory, samples[first].t);
    TakeOffPose wrong = right;
    TakeOffIntegration motion;
    double maxAngularRate = 0;
    for (std::size_t i = first + 1; i < samples.size(); ++i) {
        motion.step(samples[i].t - samples[i - 1].t, samples[i].accelerometer, samples[i].gyroscope);
        maxAngularRate = std::max(maxAngularRate, samples[i].gyroscope.norm());
        if ((i - first) % kSamplesPerFrame != 0) continue;
        const int frame = static_cast<int>((i - first) / kSamplesPerFrame);
        right = odometry::composeTakeOffPose(right, motion, kGravity, samples[i].t, frame);
        wrong = composeWithEndRotation(wrong, motion);
        EXPECT_EQ(right.time, samples[i].t);
        EXPECT_EQ(right.frameNumber, frame);
        motion.reset();
    }
    const TakeOffPose truth = truePose(trajectory, samples.back().t);
    const Errors r = errorsOf(right, truth);
    const Errors w = errorsOf(wrong, truth);
    std::printf(
        "take-off dead reckoning over %.1f m and %.2f s (peak rate %.2f rad/s), base rotation R(q_b)^T: "
        "position %.4f m, velocity %.4f m/s, orientation %.5f rad; end rotation R(q_rel q_b)^T: "
        "position %.4f m, velocity %.4f m/s\n",
        (truth.position - truePose(trajectory, samples[first].t).position).norm(), samples.back().t - 0.5,
        maxAngularRate, r.position, r.velocity, r.orientation, w.position, w.velocity);
    EXPECT_LT(r.position, 0.02);
    EXPECT_LT(r.velocity, 0.03);
    EXPECT_LT(r.orientation, 5e-3);  // first-order gyroscope steps
    // Same orientation chain, so only the increments' rotation differs.
    EXPECT_LT(angleBetween(wrong.orientation, right.orientation), 1e-12);
    EXPECT_GT(w.position, 5 * r.position);
    EXPECT_GT(w.velocity, 5 * r.velocity);
}

// A device held still in any tilt: the specific force R(q)·(0, 0, g) cancels
// gravity and the pose stays where it is.
TEST(TakeOffDeadReckoning, AtRestTheSpecificForceCancelsGravity) {
    const Eigen::Vector4d tilt =
        imuQWorld(Eigen::Quaterniond(Eigen::AngleAxisd(0.7, Eigen::Vector3d(1, -2, 0.5).normalized())));
    TakeOffPose base;
    base.orientation = tilt;
    base.position = Eigen::Vector3d(1, 2, 3);
    const Eigen::Vector3d reading = util::rotationMatrix(tilt) * Eigen::Vector3d(0, 0, kGravity);
    TakeOffIntegration motion;
    for (int i = 0; i < 400; ++i) motion.step(0.005, reading, Eigen::Vector3d::Zero());
    EXPECT_NEAR(motion.T, 2.0, 1e-12);
    EXPECT_NEAR(motion.S, 2.0 * 2.0 / 2 - 2.0 * 0.005 / 2, 1e-12);  // Σ dt·T before each step
    const TakeOffPose pose = odometry::composeTakeOffPose(base, motion, kGravity, 2.0, 7);
    // p_rel sums the velocity before each step, as S sums T: the two cancel.
    EXPECT_LT(pose.velocity.norm(), 1e-12);
    EXPECT_LT((pose.position - base.position).norm(), 1e-12);
    EXPECT_EQ(pose.time, 2.0);
    EXPECT_EQ(pose.frameNumber, 7);
    EXPECT_LT((pose.orientation - tilt).norm(), 1e-15);
}

}  // namespace
