// aft::ImuFactorMerger: joins the IMU factors k0–k1 and k1–k2 into one factor
// k0–k2 when key frame k1 leaves the window.
//
// Both factors are linearised at the key frames' states and written as rows
// of a QR system over the 45 tangent values of the three key frames (key
// frame m owns columns 15m .. 15m + 14: position, orientation tangent,
// velocity, gyroscope bias, accelerometer bias; factor f owns rows 15f ..
// 15f + 14 with its residual as right-hand side). Householder elimination of
// k1's columns against the second factor's rows leaves 15 rows over k0 and
// k2 whose normal equations are the Schur complement of k1: the merged
// factor, read out as an AbsoluteLinearImuFactor and, for the other two
// input kinds, rebuilt into that kind.
//
// A merger keeps one merge in progress in its QR system: one owner, one
// thread. Every merge starts from an empty system.
#ifndef QUORVANE_SLAM_WINDOW_NUMERICS_IMU_FACTOR_MERGER_HPP
#define QUORVANE_SLAM_WINDOW_NUMERICS_IMU_FACTOR_MERGER_HPP

#include <memory>

#include "slam/map/map_records.hpp"
#include "slam/map/recovered_imu_factor.hpp"
#include "slam/window/numerics/linear_imu_factors.hpp"
#include "util/rigid_transform.hpp"

namespace aft {

// What one merge reads; references, valid during the call.
template <typename Factor>
struct ImuFactorMergeRequest {
    const Factor& first;   // k0 → k1
    const Factor& second;  // k1 → k2
    const util::SE3& pose0;
    const util::SE3& pose1;
    const util::SE3& pose2;
    const slam::KeyFrameImuState& state0;
    const slam::KeyFrameImuState& state1;
    const slam::KeyFrameImuState& state2;
    float deltaTime = 0;  // k2's time minus k0's; not read by mergeAbsolute
};

class ImuFactorMerger {
public:
    // A merger with its own QR system.
    static std::unique_ptr<ImuFactorMerger> build();
    virtual ~ImuFactorMerger() = default;

    // Each returns true and writes `out` on success; false, with `out`
    // untouched, when an elimination finds a numerically zero column of k1
    // (the two factors do not determine k1).
    //
    // Linearised at the request's poses and states, the result in the
    // relative form (makeImuFactor).
    virtual bool merge(
        const ImuFactorMergeRequest<NonLinearRecoveredImuFactor>& request, NonLinearRecoveredImuFactor& out) = 0;
    // Linearised at the request's positions with the factors' own
    // linearisation orientations (k0 and k1 from the first factor, k2 from
    // the second), rebuilt by makeImuFactorLinearization.
    virtual bool mergeRelative(
        const ImuFactorMergeRequest<RelativeLinearImuFactor>& request, RelativeLinearImuFactor& out) = 0;
    // As mergeRelative; the eliminated rows themselves.
    virtual bool mergeAbsolute(
        const ImuFactorMergeRequest<AbsoluteLinearImuFactor>& request, AbsoluteLinearImuFactor& out) = 0;
};

}  // namespace aft

#endif
