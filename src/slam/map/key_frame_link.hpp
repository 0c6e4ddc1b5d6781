// Odometry links between key frames and the pose-noise block they share with
// loop-closure edges.
#ifndef QUORVANE_SLAM_MAP_KEY_FRAME_LINK_HPP
#define QUORVANE_SLAM_MAP_KEY_FRAME_LINK_HPP

#include <array>

#include <Eigen/Core>

#include "slam/map/recovered_imu_factor.hpp"
#include "util/rigid_transform.hpp"

namespace slam {

// Covariance of a relative pose as two 3 x 3 matrices, column-major: first
// the orientation block (values 0-8), then the position block (9-17).
using PoseNoise = std::array<float, 18>;

// One IMU sample: gyroscope x, y, z (rad/s), then accelerometer x, y, z (m/s²).
using ImuSampleValues = std::array<float, 6>;

// The VIO factor kept after marginalisation: the residual is
// r = M·h(x) + c over 26 motion quantities h(x) of the two key frames. The
// same 712 doubles, in this order, as the VIO-factor residual record.
struct VioFactorPayload {
    static constexpr int kSize = 26;

    // conj(q_i0) ⊗ q_j0 at the linearisation point, x, y, z, w.
    Eigen::Vector4d referenceRotation = Eigen::Vector4d(0, 0, 0, 1);
    // Columns b1, b2: orthonormal, orthogonal to R(q_i0)^T·(0, 0, -1).
    Eigen::Matrix<double, 3, 2> gravityTangentBasis = Eigen::Matrix<double, 3, 2>::Zero();
    Eigen::Matrix<double, kSize, kSize> motionJacobian = Eigen::Matrix<double, kSize, kSize>::Zero();  // M
    Eigen::Matrix<double, kSize, 1> residualOffset = Eigen::Matrix<double, kSize, 1>::Zero();          // c
};

static_assert(sizeof(VioFactorPayload) == 712 * sizeof(double), "the VIO factor payload is 712 doubles");

// The odometry link from key frame a to key frame b, stored by the map under
// the ordered pair (a, b). Every link has room for all four payloads; `kind`
// says which one is meaningful. Copies copy all of them.
struct KeyFrameLink {
    enum Kind : int {
        UNASSIGNED = 0,     // created by odometryLinkOrCreate, not yet filled
        RELATIVE_POSE = 1,  // relativePose and noise
        IMU_SAMPLE = 2,     // imuSample; the optimiser integrates it over the key-frame interval
        IMU_FACTOR = 3,     // imuFactor
        VIO_FACTOR = 4,     // vioFactor
    };

    int kind = UNASSIGNED;
    // b_T_a: maps a's body coordinates into b's; links compose as
    // c_T_a = c_T_b * b_T_a.
    util::SE3 relativePose;
    PoseNoise noise{};
    ImuSampleValues imuSample{};
    aft::NonLinearRecoveredImuFactor imuFactor;
    VioFactorPayload vioFactor;

    KeyFrameLink() = default;
    KeyFrameLink(const KeyFrameLink&) = default;
    KeyFrameLink(KeyFrameLink&&) = default;
    KeyFrameLink& operator=(const KeyFrameLink&) = default;
    // Exchanges every field with `other`: the source then holds this link's
    // former contents.
    KeyFrameLink& operator=(KeyFrameLink&& other) noexcept;
    void swap(KeyFrameLink& other) noexcept;

    static KeyFrameLink makeRelativePose(const util::SE3& b_T_a, const PoseNoise& noise);
    static KeyFrameLink makeImuSample(const ImuSampleValues& sample);
    static KeyFrameLink makeImuFactor(const aft::NonLinearRecoveredImuFactor& factor);
    static KeyFrameLink makeVioFactor(const VioFactorPayload& factor);
};

}  // namespace slam

#endif
