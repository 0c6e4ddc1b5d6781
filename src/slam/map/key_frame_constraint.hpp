// Priors attached to single key frames.
#ifndef QUORVANE_SLAM_MAP_KEY_FRAME_CONSTRAINT_HPP
#define QUORVANE_SLAM_MAP_KEY_FRAME_CONSTRAINT_HPP

#include <Eigen/Core>
#include <Eigen/Geometry>

namespace slam {

// An absolute pose measurement of a key frame (map frame). It may carry a
// position only (hasOrientation false).
struct AbsolutePoseSample {
    double time = 0;  // seconds
    Eigen::Vector3d position = Eigen::Vector3d::Zero();
    Eigen::Matrix3d positionCovariance = Eigen::Matrix3d::Zero();
    bool hasOrientation = false;
    // x, y, z, w; all zero in a default sample.
    Eigen::Quaterniond orientation = Eigen::Quaterniond(0, 0, 0, 0);
    Eigen::Matrix3d orientationCovariance = Eigen::Matrix3d::Zero();
};

// One prior of a key frame; a key frame may hold several, kept in the order
// added. Only the absolute-pose kind carries a payload.
struct KeyFrameConstraint {
    enum Kind : int {
        NONE = 0,
        ABSOLUTE_POSE = 1,            // classic key-frame creation, from the input's absolute pose
        FLAGGED_IMU_STATE_PRIOR = 2,  // optimiser back end, when the frame input carries its flag
        POSE_PRIOR = 3,               // classic key-frame creation
        IMU_STATE_PRIOR = 4,          // optimiser back end, on a key frame without a previous one
    };

    int kind = NONE;
    AbsolutePoseSample absolutePose;

    KeyFrameConstraint() = default;
    KeyFrameConstraint(const KeyFrameConstraint&) = default;
    KeyFrameConstraint(KeyFrameConstraint&&) = default;
    KeyFrameConstraint& operator=(const KeyFrameConstraint&) = default;
    // Exchanges every field with `other`.
    KeyFrameConstraint& operator=(KeyFrameConstraint&& other) noexcept;

    static KeyFrameConstraint makeAbsolutePose(const AbsolutePoseSample& sample);
    static KeyFrameConstraint makeFlaggedImuStatePrior();
    static KeyFrameConstraint makePosePrior();
    static KeyFrameConstraint makeImuStatePrior();
};

}  // namespace slam

#endif
