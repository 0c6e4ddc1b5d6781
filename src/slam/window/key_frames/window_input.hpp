// What the sliding-window VIO (slam::SlamAft) is given: one record per
// synchronised IMU sample and one per camera frame.
#ifndef QUORVANE_SLAM_WINDOW_KEY_FRAMES_WINDOW_INPUT_HPP
#define QUORVANE_SLAM_WINDOW_KEY_FRAMES_WINDOW_INPUT_HPP

#include <Eigen/Core>

#include "slam/mapping/slam_input.hpp"

namespace slam {

// One synchronised IMU sample, built by the caller.
struct WindowSample {
    double time = 0;  // seconds
    bool hasFrame = false;
    Eigen::Vector3f gyroscope = Eigen::Vector3f::Zero();      // rad/s
    Eigen::Vector3f accelerometer = Eigen::Vector3f::Zero();  // m/s²
    // The pose offered for the first key frame: its position, and the
    // heading of the orientation (IMU to world, quaternion x, y, z, w).
    Eigen::Vector3d positionPrior = Eigen::Vector3d::Zero();
    Eigen::Vector4f orientationPrior = Eigen::Vector4f(0, 0, 0, 1);
};

// An absolute pose measurement delivered with a frame.
struct WindowAbsolutePose {
    double time = 0;
    Eigen::Vector3d position = Eigen::Vector3d::Zero();
    Eigen::Matrix3d positionCovariance = Eigen::Matrix3d::Identity();
    // IMU to world, w, x, y, z; all four exactly zero: no orientation.
    Eigen::Vector4d orientation = Eigen::Vector4d::Zero();
    double orientationVariance = 0;
    int kind = 0;  // global-pose kind of the parameters (0 GNSS, else external pose)
};

// What the window reads of one frame. `tracks` carries the frame set, the
// tracker's features (and their descriptors) and the frame number
// (frameIndex); its pose trail and absolute pose are not read.
struct WindowFrameInput {
    SlamInput tracks;
    bool stationary = false;
    bool hasAbsolutePose = false;
    WindowAbsolutePose absolutePose;
};

}  // namespace slam

#endif
