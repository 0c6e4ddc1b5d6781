// Smooth analytic hand-held motion of the IMU, for synthetic sequences.
//
// Conventions (the engine's own):
//  - World: east-north-up, z up; gravity is (0, 0, -g).
//  - IMU frame: x forward, y left, z up when the device is held level.
//  - Poses are world_T_imu: world_p_imu is the IMU's position in the world,
//    world_q_imu rotates IMU vectors into the world (Hamilton).
//
// The motion is a loop around the room centre (an ellipse traversed at a
// constant rate, the device facing outwards) plus sums of sinusoids on every
// position axis and on yaw, pitch and roll. Orientation is
// world_R_imu = Rz(yaw) Ry(pitch) Rx(roll). Every quantity and its time
// derivatives are closed forms, so the IMU signals derived from them are exact.
//
// Quick turns can be added to the yaw: each turns the device by its angle
// along a quintic smoothstep (rate and angular acceleration start and end at
// zero), like a person glancing aside and back.
//
// Optionally the motion starts from rest: the trajectory is followed on a
// warped clock tau(t) that stands still for restSeconds, then speeds up
// smoothly (tau' a quintic smoothstep, so velocity, acceleration and jerk
// start at zero) to run at the real rate after rampSeconds more.
//
// Optionally the device takes off: it starts liftHeight below the path and,
// from the end of the rest on, rises onto it over liftSeconds, accelerating
// upwards over the first half of that time and braking over the second.
#ifndef QUORVANE_SIMULATION_TRAJECTORY_HPP
#define QUORVANE_SIMULATION_TRAJECTORY_HPP

#include <array>
#include <vector>

#include <Eigen/Core>
#include <Eigen/Geometry>

namespace simulation {

// amplitude * sin(2 pi frequencyHz t + phase).
struct Sinusoid {
    double amplitude = 0;  // metres or radians
    double frequencyHz = 0;
    double phase = 0;  // radians
};

// A yaw turn by `angle` radians over [start, start + duration] seconds of the
// trajectory's own clock (before any start from rest).
struct YawTurn {
    double start = 0;
    double duration = 1;  // seconds, positive
    double angle = 0;     // radians, positive counter-clockwise seen from above
};

struct TrajectoryParameters {
    // Centre of the loop (metres, world).
    Eigen::Vector3d centre = Eigen::Vector3d(0, 0, 1.5);
    // Semi-axes of the loop along world x and y (metres); zero for no loop.
    Eigen::Vector2d loopRadii = Eigen::Vector2d(1.8, 1.2);
    // Seconds per loop, counter-clockwise seen from above; 0 keeps the device
    // at the loop's start angle.
    double loopPeriod = 10;
    double loopStartAngle = 0;  // radians from world x
    // Wobble added to each channel, in the order x, y, z (metres), yaw,
    // pitch, roll (radians). Yaw also follows the loop angle, so the IMU x
    // axis points away from the loop centre. Positive pitch tips x downwards.
    std::array<std::vector<Sinusoid>, 6> wobble = {{
        {{0.12, 0.35, 0.4}, {0.035, 1.3, 1.9}, {0.01, 2.1, 0.2}},  // x
        {{0.10, 0.29, 2.2}, {0.030, 1.1, 0.7}, {0.01, 1.9, 2.6}},  // y
        {{0.08, 0.41, 1.0}, {0.030, 1.5, 2.8}, {0.01, 2.3, 1.4}},  // z
        {{0.25, 0.45, 0.3}, {0.05, 1.7, 1.1}},                     // yaw
        {{0.20, 0.30, 0.5}, {0.06, 1.1, 2.0}},                     // pitch
        {{0.15, 0.55, 1.3}, {0.05, 1.5, 0.4}},                     // roll
    }};
    // Quick turns added to the yaw; none by default.
    std::vector<YawTurn> yawTurns;
    // Start from rest: the device holds the pose of tau = 0 for restSeconds,
    // then reaches full motion over rampSeconds (both 0: moving at t = 0).
    double restSeconds = 0;
    double rampSeconds = 0;
    // Take-off: with H = liftHeight, D = liftSeconds and
    // u = (t - restSeconds) / D, the height below the path is H (1 - L(u))
    // for u in [0, 1] (H before, 0 after), with
    //   L(u) = u - 2/(3 pi) sin(2 pi u) + 1/(12 pi) sin(4 pi u),
    // so the vertical acceleration is
    //   8 pi H / (3 D^2) (sin(2 pi u) - sin(4 pi u) / 2),
    // upwards over the first half, peaking at 10.88 H / D^2 at u = 1/3;
    // speed, acceleration and jerk start and end at zero. H = 0: no take-off.
    double liftHeight = 0;  // metres
    double liftSeconds = 1;

    // Livelier hand-held motion than the default: the loop in 7 s, a larger
    // and faster wobble, and for the first two minutes a quick yaw turn of
    // 0.6 rad in 0.5 s (2.25 rad/s at its peak) every 2.5 s, alternately
    // away and back. Accelerations reach about 11 m/s^2 and rotation rates
    // about 4 rad/s where turn and wobble meet; the device stays more than
    // 1.3 m away from the faces of the default room.
    static TrajectoryParameters lively();

    // The lively motion on a wide loop walked once a minute: the device
    // leaves its start, reaches the far side of the room (about 5 m away)
    // and comes back to where it started, 1.2 m or more from the faces of
    // the default room. Two minutes return to the start twice, for a
    // map's loop closures.
    static TrajectoryParameters returning();

    // A take-off: still for 1 s, then the default motion ramped in over 1 s
    // while the device rises 1 m onto it over 1.6 s, accelerating upwards
    // at 2.1 m/s^2 on average over the first 0.8 s and 4.25 m/s^2 at the
    // peak, while it turns.
    static TrajectoryParameters takeOff();
};

// The state of the IMU at one time.
struct TrajectoryState {
    double t = 0;
    Eigen::Vector3d world_p_imu = Eigen::Vector3d::Zero();
    Eigen::Vector3d world_v_imu = Eigen::Vector3d::Zero();  // velocity, m/s
    Eigen::Vector3d world_a_imu = Eigen::Vector3d::Zero();  // acceleration, m/s^2 (gravity not included)
    Eigen::Quaterniond world_q_imu = Eigen::Quaterniond::Identity();
    // Angular velocity of the IMU frame in IMU coordinates (what a gyroscope
    // measures), rad/s: 2 * vec(q^* * dq/dt) for q = world_q_imu.
    Eigen::Vector3d omega_imu = Eigen::Vector3d::Zero();
};

class Trajectory {
public:
    explicit Trajectory(const TrajectoryParameters& parameters = TrajectoryParameters());

    TrajectoryState state(double t) const;

    // Exact IMU readings without noise or bias for gravity (0, 0, -gravity):
    // gyroscope omega_imu, accelerometer (specific force) R^T (a - g) with
    // R = world_R_imu.
    void imu(double t, double gravity, Eigen::Vector3d& gyroscope, Eigen::Vector3d& accelerometer) const;

    const TrajectoryParameters& parameters() const { return parameters_; }

private:
    TrajectoryState unwarpedState(double t) const;
    TrajectoryState warpedState(double t) const;

    TrajectoryParameters parameters_;
};

}  // namespace simulation

#endif
