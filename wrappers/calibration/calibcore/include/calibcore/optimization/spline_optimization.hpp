// The camera-IMU phase's least-squares problem: the IMU trajectory as a pose
// spline of order 5, the IMU biases, gravity, the camera extrinsics and
// intrinsics, the motion-capture alignment and the two time offsets, with
// the measurements they are fitted to.
//
// State vector (K knots, Q cameras, n_c parameters of camera c's model):
//   6k .. 6k+5               knot k: position (3), rotation (3)
//   imu_offset = 6K          accelerometer bias record (9)
//   6K + 9                   gyroscope bias record (12)
//   6K + 21                  gravity (3)
//   extrinsic_offsets[c]     T_i_c of camera c (6) = 6K + 24 + 6c
//   intrinsic_offsets[c]     intrinsics of camera c (n_c)
//   mocap_offset             T_mocap_world (6), T_imu_body (6),
//                            motion-capture time offset (1, seconds),
//                            camera time offset (1, seconds)
// Knot rotations move on the left, R ← Exp(δ)·R; transforms on the right,
// T ← T·(Exp(δr), δp); everything else additively. Every block is always in
// the vector, touched by a residual or not.
#ifndef QUORVANE_CALIBCORE_OPTIMIZATION_SPLINE_OPTIMIZATION_HPP
#define QUORVANE_CALIBCORE_OPTIMIZATION_SPLINE_OPTIMIZATION_HPP

#include <cstddef>
#include <cstdint>
#include <deque>
#include <limits>
#include <memory>
#include <vector>

#include <Eigen/Core>

#include "calibcore/optimization/linearize.hpp"
#include "calibcore/records/calibration_records.hpp"
#include "calibcore/spline/se3_spline.hpp"
#include "util/rigid_transform.hpp"

namespace calibcore {

// Alignment of a motion-capture system with the trajectory.
template <typename Scalar>
struct MocapCalibration {
    using SE3 = util::SE3T<Scalar, Scalar>;
    SE3 T_mocap_world;                 // world to motion-capture frame
    SE3 T_imu_body;                    // tracked-body frame to IMU frame
    std::int64_t time_offset_ns = 0;   // trajectory time = mocap time + offset
    std::int64_t clock_offset_ns = 0;  // carried along unchanged
};

// A pose measurement of the IMU: world from IMU.
struct PoseData {
    std::int64_t time_ns = 0;
    util::SE3 pose;
};

// A motion-capture measurement: motion-capture frame from the tracked body.
struct MocapPoseData {
    std::int64_t time_ns = 0;
    util::SE3 pose;
};

// The target corners one camera saw in one frame.
struct CornerObservationData {
    std::int64_t time_ns = 0;
    std::int32_t camera = 0;
    std::vector<Eigen::Vector2d> points;   // pixels
    std::vector<std::int32_t> corner_ids;  // parallel to points
};

// old_ns moved by increment_seconds: the sum in nanoseconds, computed in
// double and truncated toward zero. A sum that is not finite or does not fit
// a signed 64-bit integer throws the tool's "assert failed" error instead of
// converting out of range.
std::int64_t add_seconds_to_time_ns(std::int64_t old_ns, double increment_seconds);
// Whether add_seconds_to_time_ns(old_ns, increment_seconds) has a result.
bool time_increment_fits(std::int64_t old_ns, double increment_seconds);

// Spacing of the coarse spline through the pose samples from which the
// initial knots are sampled.
constexpr std::int64_t kCoarseSplineSpacingNs = 200000000;

// Knots of the initial spline over span_ns of samples: span / spacing + 6
// (integer division), so that it reaches at least one spacing past the last
// sample.
std::size_t initial_knot_count(std::int64_t span_ns, std::int64_t spacing_ns);
// Knots of the coarse spline: span / 0.2 s + 6 truncated, at least 6; its
// range ends at least 0.2 s − 1 ns after the last sample.
std::size_t coarse_knot_count(std::int64_t span_ns);

template <int N, typename Scalar>
class SplineOptimization {
public:
    using Vec3 = Eigen::Matrix<Scalar, 3, 1>;
    using VecX = Eigen::Matrix<Scalar, Eigen::Dynamic, 1>;
    using SE3 = util::SE3T<Scalar, Scalar>;

    // A spline of the given knot spacing (positive, else std::invalid_argument
    // naming "spacing_ns") and no knots; `initial_lambda` starts the damping.
    SplineOptimization(std::int64_t spacing_ns, double initial_lambda);
    // The context points into this object's own fields.
    SplineOptimization(const SplineOptimization&) = delete;
    SplineOptimization& operator=(const SplineOptimization&) = delete;

    // Append a sample; all but the motion-capture one widen
    // [min_time_ns, max_time_ns].
    void addAccelSample(std::int64_t time_ns, const Vec3& value);
    void addGyroSample(std::int64_t time_ns, const Vec3& value);
    void addPoseSample(std::int64_t time_ns, const SE3& pose);
    void addMocapSample(std::int64_t time_ns, const SE3& pose);
    void addCornerObservation(std::int64_t time_ns, std::int32_t camera, const std::vector<Eigen::Vector2d>& points,
        const std::vector<std::int32_t>& corner_ids);

    // Once, after the samples: when the spline has no knots, gives it
    // (max − min) / spacing + 6 knots from min_time_ns on, sampled from a
    // coarse spline (0.2 s) through the pose samples; then lays out the
    // state, trims the motion-capture samples to at least one spacing inside
    // the spline, and fills common_data. Needs calib, mocap_calib and at
    // least one pose sample (else the tool's "assert failed" error).
    void fitInitialSpline();

    // imu_offset, extrinsic_offsets, intrinsic_offsets, mocap_offset and
    // state_size from the knot count and calib's cameras.
    void computeStateLayout();

    // Moves the state by x (state_size values, layout above).
    void applyIncrement(const VecX& x, const std::vector<std::uint64_t>& intrinsic_offsets);

    // One Levenberg-Marquardt iteration (rule in levenberg_marquardt.hpp,
    // damping state in the fields below) after fitInitialSpline (else the
    // tool's "assert failed" error). Stores opt_intrinsics,
    // opt_cam_time_offset, opt_imu_scale and the Huber threshold in
    // common_data, where they stay; linearises the pose samples (opt_poses),
    // the corner observations (opt_corners), the motion-capture samples
    // (opt_mocap) and always the accelerometer and gyroscope samples, and
    // judges each attempt by the same residuals. A rejected attempt restores
    // spline, calib, mocap_calib and gravity bit for bit. error, num_points
    // and reprojection_error: the sums of the accepted state, or of the
    // linearisation when every attempt was rejected. Returns whether the
    // optimisation has converged. With `print`, "[LINEARIZE] Error: <cost>
    // num points <n>", one line per attempt and "[CONVERGED]" go to standard
    // output. Throws std::invalid_argument for a Huber threshold that is not
    // positive and finite or a negative stop threshold, and the tool's error
    // when opt_corners is set and no corner of any observation can be
    // projected (the mean reprojection error would be no number).
    bool levenbergMarquardtStep(bool opt_intrinsics, bool opt_poses, bool opt_corners, bool opt_cam_time_offset,
        bool opt_imu_scale, bool opt_mocap, double huber_threshold, double stop_threshold, double& error,
        int& num_points, double& reprojection_error, bool print);

    double pose_variance = 1e-4;
    double pose_weight = 1 / 1e-4;
    std::shared_ptr<Calibration<Scalar>> calib;
    std::shared_ptr<MocapCalibration<Scalar>> mocap_calib;

    // Step state of the Levenberg-Marquardt iteration.
    double lambda;
    double lambda_min = 1e-18;
    double lambda_max = 100;
    double lambda_growth = 2;
    double last_mean_reprojection_error = 0;
    std::uint64_t consecutive_rejections = 0;

    std::int64_t min_time_ns = std::numeric_limits<std::int64_t>::max();
    std::int64_t max_time_ns = std::numeric_limits<std::int64_t>::min();

    std::deque<PoseData> pose_samples;
    std::deque<GyroData> gyro_samples;
    std::deque<AccelData> accel_samples;
    std::deque<CornerObservationData> corner_samples;
    std::deque<MocapPoseData> mocap_samples;

    typename LinearizeBase<Scalar>::CalibCommonData common_data;
    std::vector<std::uint64_t> intrinsic_offsets;
    std::vector<std::uint64_t> extrinsic_offsets;
    std::uint64_t mocap_offset = 0;
    std::uint64_t imu_offset = 0;
    std::uint64_t state_size = 0;

    Se3Spline<N, Scalar> spline;
    Vec3 gravity = Vec3::Zero();
    // The target's corners, homogeneous (x, y, z, 1), metres, by corner id.
    std::vector<Eigen::Matrix<Scalar, 4, 1>> calib_corner_pos_3d;
    std::int64_t spline_spacing_ns;

private:
    void widen_time_range(std::int64_t time_ns);
    void fit_knots_to_poses();
    void trim_mocap_samples();
    void fill_common_data();
};

extern template class SplineOptimization<5, double>;

}  // namespace calibcore

#endif
