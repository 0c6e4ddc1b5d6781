/*
 * Runs the camera-IMU stage of a calibration on top of the camera-only state it inherits.
 * begin_cam_imu_phase copies the camera-only calibration into a fresh spline optimization with the
 * configured IMU noise. init_imu_to_camera_extrinsics then rotates the IMU-to-camera transforms so
 * that camera angular velocities line up with gyroscope readings. set_up_spline_optimization feeds
 * corners, poses, IMU and mocap samples, gravity and the IMU rate to the optimization and fits its
 * first spline. init_mocap_alignment and run_spline_optimization_step follow, both reading
 * calib_opt, and every fit or step rebuilds reprojected_corners from the current spline.
 */
#include "calibcore/calibration/cam_imu_calib_state.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <limits>
#include <utility>
#include <vector>

#include <Eigen/Eigenvalues>
#include <Eigen/Geometry>
#include <Eigen/LU>

#include "util/lie_group.hpp"
#include "util/tool_error.hpp"

namespace calibcore {
namespace {

// 10 000 000 ns, i.e. 10 ms; passed with the initial lambda below as the first two arguments of
// each new SplineOptimization.
constexpr std::int64_t kSplineSpacingNs = 10000000;
constexpr double kSplineInitialLambda = 1e-12;
// Gyroscope intervals the IMU rate is averaged over.
constexpr std::size_t kRateIntervals = 100;
// Smallest eigenvalue of V·Vᵀ, relative to the largest, for which the
// angular velocities count as spanning three directions.
constexpr double kMinVelocitySpread = 1e-10;

// Index j in 1 .. N−1 of the gyroscope sample nearest to t, the earlier one
// on a tie (sample 0 never); N ≥ 2.
std::size_t nearest_gyro_sample(const std::vector<GyroData>& gyro, std::int64_t t) {
    // Starting at j = 1 means sample 0 is never chosen. Because the comparison is strict, the
    // first sample always wins against the maximum distance, and a later sample never displaces an
    // equal one. Example: samples at 0, 10, 20 ns and t = 15 give distance 5 for both j = 1 and j
    // = 2, so j = 1 is returned.
    std::size_t best = 1;
    std::int64_t best_distance = std::numeric_limits<std::int64_t>::max();
    for (std::size_t j = 1; j < gyro.size(); ++j) {
        // The absolute difference is taken by branching on which time is larger.
        const std::int64_t d = gyro[j].time_ns > t ? gyro[j].time_ns - t : t - gyro[j].time_ns;
        if (d < best_distance) {
            best_distance = d;
            best = j;
        }
    }
    return best;
}

// Angular velocities (columns of V, one frame) and the gyroscope readings
// they are matched with (columns of W).
struct VelocityPairs {
    // Filled by the caller in the same order that match_gyroscope appends to `to`.
    // rotation_from_pairs indexes `to` for every index of `from`, so the two must have equal
    // length.
    std::vector<Eigen::Vector3d> from;
    std::vector<Eigen::Vector3d> to;
};

// The rotation nearest to R_ls = (W·Vᵀ)·(V·Vᵀ)⁻¹, the least-squares linear
// map from V to W: its quaternion by the trace method, normalised through
// its angle-axis form (angle 2·atan2(|v|, |w|), axis v/|v| signed by w,
// identity for v = 0). `spread` receives the smallest over the largest
// eigenvalue of V·Vᵀ (0 without pairs).
Eigen::Matrix3d rotation_from_pairs(const VelocityPairs& pairs, double& spread) {
    // A accumulates Σ w·vᵀ and B accumulates Σ v·vᵀ over all pairs. With no pairs both stay zero.
    Eigen::Matrix3d A = Eigen::Matrix3d::Zero(), B = Eigen::Matrix3d::Zero();
    for (std::size_t k = 0; k < pairs.from.size(); ++k) {
        A += pairs.to[k] * pairs.from[k].transpose();
        B += pairs.from[k] * pairs.from[k].transpose();
    }
    // SelfAdjointEigenSolver returns eigenvalues in ascending order, so [0] is the smallest and
    // [2] the largest.
    const Eigen::Vector3d eigenvalues = Eigen::SelfAdjointEigenSolver<Eigen::Matrix3d>(B).eigenvalues();
    // Example: if every velocity lies along one axis, B has rank 1 with eigenvalues 0, 0 and λ.
    // The spread is then 0, which the callers treat as too little variety of motion.
    spread = eigenvalues[2] > 0 ? eigenvalues[0] / eigenvalues[2] : 0;
    // B is inverted whatever its rank. Callers decide whether to use the result through the spread
    // and finiteness checks.
    const Eigen::Matrix3d R_ls = A * B.inverse();
    const Eigen::Quaterniond q = util::quaternionFromMatrix<double>(R_ls);
    const Eigen::Vector3d v = q.vec();
    const double v_norm = v.norm();
    if (v_norm == 0) return Eigen::Matrix3d::Identity();
    // Taking |w| keeps the angle in [0, π]. Flipping the axis when w < 0 gives the same rotation,
    // because q and −q represent one rotation.
    const double angle = 2 * std::atan2(v_norm, std::abs(q.w()));
    const Eigen::Vector3d axis = (q.w() < 0 ? -1.0 : 1.0) * v / v_norm;
    return Eigen::AngleAxisd(angle, axis).toRotationMatrix();
}

// Gyroscope readings matched to the angular velocities' times.
void match_gyroscope(const std::vector<GyroData>& gyro, const std::vector<std::int64_t>& times, VelocityPairs& pairs) {
    // Appends exactly one reading per time, in the order of `times`. This keeps `to` aligned with
    // `from` when both are built in the same loop. Requires at least two gyroscope samples
    // whenever `times` is non-empty.
    for (const std::int64_t t : times) pairs.to.push_back(gyro[nearest_gyro_sample(gyro, t)].value);
}

void check_imu_noise(const CamImuCalibState::ImuNoise& noise) {
    for (std::size_t k = 0; k < noise.size(); ++k) {
        // The negated comparison also rejects NaN. Zero, negative values and infinities are
        // refused as well.
        if (!(noise[k] > 0) || !std::isfinite(noise[k])) {
            util::throwToolArgumentError("imu_noise[%zu] = %g: must be positive and finite", k, noise[k]);
        }
    }
}

// The accelerometer bias record's matrix M (lower triangle, column by
// column from values 3..8) and the gyroscope record's (full, column by
// column from values 3..11).
Eigen::Matrix3d accel_scale_matrix(const CalibAccelBias<double>& bias) {
    const auto& p = bias.values;
    Eigen::Matrix3d M;
    // The comma initializer fills rows. Written this way, p3, p4, p5 run down column 0, p6 and p7
    // down column 1, and p8 sits at the corner.
    M << p[3], 0, 0, p[4], p[6], 0, p[5], p[7], p[8];
    return M;
}

Eigen::Matrix3d gyro_scale_matrix(const CalibGyroscopeBias<double>& bias) {
    // Eigen::Map is column-major by default, so values 3..5 form column 0. The values array needs
    // at least 12 entries.
    return Eigen::Map<const Eigen::Matrix3d>(bias.values.data() + 3);
}

}  // namespace

// Passes the camera settings to the base class and keeps the spline corner threshold, the IMU
// noise and the shared-correction flag. Construction throws an argument error if any noise entry
// is not positive and finite.
CamImuCalibState::CamImuCalibState(bool verbose_, std::int32_t min_inliers_, std::size_t min_corners_,
    std::string cache_dir_, std::shared_ptr<CalibrationPattern> pattern_, std::string cam_model_list_,
    std::int32_t spline_min_corners_, const ImuNoise& imu_noise_, bool shared_correction_)
    : CamCalibState(
          verbose_, min_inliers_, min_corners_, std::move(cache_dir_), std::move(pattern_), std::move(cam_model_list_)),
      spline_min_corners(spline_min_corners_),
      imu_noise(imu_noise_),
      shared_correction(shared_correction_) {
    check_imu_noise(imu_noise);
}

void CamImuCalibState::begin_cam_imu_phase(const Calibration<double>& camera_phase) {
    create_spline_optimization(camera_phase);
    // A snapshot of the camera-only calibration is kept only when one correction is shared across
    // all cameras.
    if (shared_correction) camera_phase_calib = std::make_shared<Calibration<double>>(camera_phase);
    // `camera_phase` may belong to the problem released here.
    pose_opt.reset();
    // Cleared here and refilled once the spline is fitted in set_up_spline_optimization_range.
    reprojected_corners.clear();
}

void CamImuCalibState::create_spline_optimization(const Calibration<double>& camera_phase) {
    // Replaces any previous optimization.
    calib_opt = std::make_shared<SplineOptimization<5, double>>(kSplineSpacingNs, kSplineInitialLambda);
    calib_opt->calib = std::make_shared<Calibration<double>>(camera_phase);
    QUORVANE_TOOL_CHECK(calib_opt->calib);
    Calibration<double>& calib = *calib_opt->calib;
    // imu_noise entries are read in this order: accelerometer noise, gyroscope noise,
    // accelerometer bias, gyroscope bias. Each value is copied to all axes.
    calib.accel_noise_std.setConstant(imu_noise[0]);
    calib.gyro_noise_std.setConstant(imu_noise[1]);
    calib.accel_bias_std.setConstant(imu_noise[2]);
    calib.gyro_bias_std.setConstant(imu_noise[3]);
    // A new, default mocap calibration, whose T_imu_body init_mocap_alignment later composes onto.
    calib_opt->mocap_calib = std::make_shared<MocapCalibration<double>>();
}

const InitialCameraPose* CamImuCalibState::usable_pose(std::int64_t t, std::size_t camera) const {
    const auto found = initial_poses.find(FrameCameraKey{t, std::int64_t(camera)});
    if (found == initial_poses.end()) return nullptr;
    // Returns null when there is no pose for the frame and camera, or when it has fewer inliers
    // than min_inliers. Exactly min_inliers passes.
    return std::int64_t(found->second.num_inliers) >= std::int64_t(min_inliers) ? &found->second : nullptr;
}

void CamImuCalibState::init_imu_to_camera_extrinsics(bool print) {
    QUORVANE_TOOL_CHECK(calib_opt);
    QUORVANE_TOOL_CHECK(dataset);
    Calibration<double>& calib = *calib_opt->calib;
    // A base calibration takes precedence: its transforms are copied for each dataset camera, and
    // .at throws if either list is shorter.
    if (const Calibration<double>* base = dataset->base_calibration()) {
        for (std::size_t i = 0; i < dataset->camera_count(); ++i) calib.T_i_c.at(i) = base->T_i_c.at(i);
        if (print) std::cout << "Initialized IMU-to-cam extrinsics from base calibration." << std::endl;
        return;
    }
    if (shared_correction) {
        // One correction from camera 0 is left-multiplied onto every transform. This leaves the
        // relative transforms between cameras unchanged, since (K·Ta)⁻¹·(K·Tb) = Ta⁻¹·Tb.
        const util::SE3 K = compute_cam_imu_correction(0);
        for (util::SE3& T_i_c : calib.T_i_c) T_i_c = K * T_i_c;
    } else {
        // Each correction is computed from that camera's transform before it is overwritten.
        for (std::size_t i = 0; i < calib.T_i_c.size(); ++i)
            calib.T_i_c[i] = compute_cam_imu_correction(i) * calib.T_i_c[i];
    }
    if (print) {
        std::cout << "Done Camera-IMU extrinsics initialization:" << std::endl;
        for (std::size_t i = 0; i < calib.T_i_c.size(); ++i)
            std::cout << "T_i_c" << i << ":\n" << calib.T_i_c[i].matrix() << std::endl;
    }
}

// w_cam = R_ic·Log(R0⁻¹·R1)/Δt for consecutive frames with usable poses.
util::SE3 CamImuCalibState::compute_cam_imu_correction(std::size_t camera) {
    QUORVANE_TOOL_CHECK(calib_opt && dataset);
    // Rotates camera-frame angular velocities into the current IMU frame. The fitted R therefore
    // corrects the existing rotation.
    const Eigen::Quaterniond q_ic = calib_opt->calib->T_i_c.at(camera).rotation;
    const std::vector<std::int64_t>& ts = dataset->camera_timestamps(int(camera));
    VelocityPairs pairs;
    std::vector<std::int64_t> times;
    // Only consecutive frames that both have usable poses contribute. A frame without a usable
    // pose breaks both pairs it belongs to.
    for (std::size_t i = 1; i < ts.size(); ++i) {
        const InitialCameraPose* p0 = usable_pose(ts[i - 1], camera);
        const InitialCameraPose* p1 = usable_pose(ts[i], camera);
        if (p0 == nullptr || p1 == nullptr) continue;
        const Eigen::Vector3d log = util::logSO3<double>(p0->pose.rotation.inverse() * p1->pose.rotation);
        times.push_back(ts[i - 1]);
        // Nanoseconds are converted to seconds to give rad/s. Example: a relative rotation of 0.05
        // rad over 50 000 000 ns gives 1 rad/s. The velocity is stamped with the earlier frame's
        // time.
        pairs.from.push_back(q_ic * log / (double(ts[i] - ts[i - 1]) * 1e-9));
    }
    const std::vector<GyroData>& gyro = dataset->gyro_samples();
    // With no usable pairs this check is passed; the empty sums then give spread 0, and the call
    // below throws.
    if (!times.empty() && gyro.size() < 2) util::throwToolError("No IMU data found. Use `--visual_only`.");
    match_gyroscope(gyro, times, pairs);
    double spread = 0;
    const Eigen::Matrix3d R = rotation_from_pairs(pairs, spread);
    // The negated comparison also throws when spread is NaN.
    if (!R.allFinite() || !(spread > kMinVelocitySpread)) util::throwToolError("Failed to compute cam-IMU correction.");
    // The correction is a pure rotation with zero translation, applied on the left by the caller.
    return util::SE3(Eigen::Vector3d::Zero(), Eigen::Quaterniond(R));
}

void CamImuCalibState::set_up_spline_optimization() {
    QUORVANE_TOOL_CHECK(calib_opt && dataset);
    bool found = false;
    std::int64_t start = 0, end = 0;
    const std::size_t cameras = calib_opt->calib->intrinsics.size();
    // start is the first and end the last dataset timestamp, in the dataset's order, at which any
    // camera has non-empty corner positions.
    for (const std::int64_t t : dataset->image_timestamps()) {
        for (std::size_t j = 0; j < cameras; ++j) {
            const auto entry = detected_corners.find(FrameCameraKey{t, std::int64_t(j)});
            if (entry == detected_corners.end() || entry->second.corner_positions.empty()) continue;
            if (!found) start = t;
            end = t;
            found = true;
        }
    }
    if (!found) {
        // Only prints and returns; the optimization is left without samples.
        std::cout << "No corners found, cannot initialize." << std::endl;
        return;
    }
    set_up_spline_optimization_range(start, end);
}

void CamImuCalibState::set_up_spline_optimization_range(std::int64_t start_ns, std::int64_t end_ns) {
    QUORVANE_TOOL_CHECK(calib_opt && dataset && pattern);
    SplineOptimization<5, double>& opt = *calib_opt;
    Calibration<double>& calib = *opt.calib;
    // Every corner observation added below refers to these pattern points.
    opt.calib_corner_pos_3d = pattern->corner_pos_3d();

    // The images that feed the problem: enough corner ids, a known camera.
    const auto feeds = [&](const FrameCameraKey& key, const DetectedCorners& corners) {
        // Counts corner ids, not positions, against spline_min_corners. Example: with a threshold
        // of 10, an image with 9 ids is left out. Camera indices outside the intrinsics list are
        // left out too.
        return std::int64_t(corners.corner_ids.size()) >= std::int64_t(spline_min_corners) && key.cam_index >= 0 &&
            std::uint64_t(key.cam_index) < calib.intrinsics.size();
    };
    std::int64_t tmin = std::numeric_limits<std::int64_t>::max();
    std::int64_t tmax = std::numeric_limits<std::int64_t>::min();
    // Narrows the requested range to the first and last feeding images. Every sample type below is
    // clipped to tmin..tmax inclusive.
    for (const auto& [key, corners] : detected_corners) {
        if (!feeds(key, corners) || key.timestamp_ns < start_ns || key.timestamp_ns > end_ns) continue;
        tmin = std::min(tmin, key.timestamp_ns);
        tmax = std::max(tmax, key.timestamp_ns);
    }
    // tmin > tmax means no detection qualified, because both still hold their initial extremes.
    if (tmin > tmax)
        util::throwToolError("No image has %d corners, cannot initialize the IMU calibration.", spline_min_corners);
    for (const auto& [key, corners] : detected_corners) {
        if (!feeds(key, corners) || key.timestamp_ns < tmin || key.timestamp_ns > tmax) continue;
        opt.addCornerObservation(
            key.timestamp_ns, std::int32_t(key.cam_index), corners.corner_positions, corners.corner_ids);
    }

    // One pose sample per frame (its lowest camera with a usable pose), and
    // gravity from the accelerometer interval that first brackets one.
    const std::vector<AccelData>& accel = dataset->accel_samples();
    bool gravity_found = false;
    Eigen::Vector3d gravity = Eigen::Vector3d::Zero();
    for (const std::int64_t t : dataset->image_timestamps()) {
        if (t < tmin) continue;
        // The break assumes image timestamps ascend.
        if (t > tmax) break;
        const InitialCameraPose* pose = nullptr;
        std::size_t c = 0;
        // c is incremented once more after the pose is found, so c − 1 is that pose's camera.
        // Example: camera 0 has no usable pose and camera 1 does, so the loop ends with c = 2 and
        // uses T_i_c[1].
        for (; c < calib.T_i_c.size() && pose == nullptr; ++c) pose = usable_pose(t, c);
        if (pose == nullptr) continue;
        // Treats the pose as world-from-camera and turns it into world-from-IMU with the inverse
        // extrinsic.
        const util::SE3 T_w_i = pose->pose * calib.T_i_c[c - 1].inverse();
        opt.addPoseSample(t, T_w_i);
        // Runs only until gravity is found, so only the first frame that falls in a half-open
        // interval [t(j−1), t(j)) is used. The reading at j is rotated into the world frame.
        for (std::size_t j = 1; j < accel.size() && !gravity_found; ++j) {
            if (accel[j - 1].time_ns <= t && t < accel[j].time_ns) {
                gravity = T_w_i.rotation * accel[j].value;
                gravity_found = true;
            }
        }
    }
    if (opt.pose_samples.empty())
        util::throwToolError("No frame with corners has an initial pose, cannot initialize the IMU calibration.");
    if (!gravity_found)
        util::throwToolError("No accelerometer sample at the frames' times, cannot initialize gravity.");

    for (const AccelData& a : accel)
        if (a.time_ns >= tmin && a.time_ns <= tmax) opt.addAccelSample(a.time_ns, a.value);
    const std::vector<GyroData>& gyro = dataset->gyro_samples();
    for (const GyroData& g : gyro)
        if (g.time_ns >= tmin && g.time_ns <= tmax) opt.addGyroSample(g.time_ns, g.value);
    const std::vector<std::int64_t>& mocap_times = dataset->ground_truth_timestamps();
    const std::vector<util::SE3>& mocap_poses = dataset->ground_truth_poses();
    // Mocap times and poses are paired by index up to the shorter list.
    for (std::size_t k = 0; k < mocap_times.size() && k < mocap_poses.size(); ++k)
        if (mocap_times[k] >= tmin && mocap_times[k] <= tmax) opt.addMocapSample(mocap_times[k], mocap_poses[k]);

    // The IMU rate over the first intervals of the whole gyroscope list.
    if (gyro.size() < 2) util::throwToolError("No IMU data found. Use `--visual_only`.");
    // Example: a 200 Hz gyroscope gives 100 intervals of 0.005 s, so span = 0.5 s, mean = 0.005 s
    // and rate = 200 Hz. With 11 samples only 10 intervals are used.
    const std::size_t intervals = std::min(kRateIntervals, gyro.size() - 1);
    double span = 0;
    for (std::size_t k = 1; k <= intervals; ++k) span += double(gyro[k].time_ns - gyro[k - 1].time_ns) * 1e-9;
    const double rate = 1 / (span / double(intervals));
    // A zero or negative span, from repeated or falling timestamps, makes the rate infinite or
    // non-positive and throws here.
    if (!(rate > 0) || !std::isfinite(rate)) util::throwToolError("Invalid IMU rate %g Hz.", rate);
    calib.imu_update_rate = rate;
    // Gravity must be in place before the first spline fit.
    opt.gravity = gravity;
    opt.fitInitialSpline();
    // Rebuilds reprojections from the newly fitted spline.
    update_cam_imu_reprojections();
    std::printf("Initialized optimization. IMU frequency: %.0fHz\n", rate);
    std::fflush(stdout);
}

void CamImuCalibState::init_mocap_alignment() {
    if (!calib_opt || !calib_opt->calib) {
        std::cerr << "Initalize optimization first." << std::endl;
        return;
    }
    QUORVANE_TOOL_CHECK(dataset);
    const std::vector<std::int64_t>& times = dataset->ground_truth_timestamps();
    const std::vector<util::SE3>& poses = dataset->ground_truth_poses();
    // Uses only as many mocap samples as both lists hold.
    const std::size_t M = std::min(times.size(), poses.size());
    if (M < 2) {
        std::cerr << "The dataset contains no mocap data. Aborting mocap optimization." << std::endl;
        return;
    }
    MocapCalibration<double>& mocap = *calib_opt->mocap_calib;
    Eigen::Quaterniond q_b = mocap.T_imu_body.rotation;
    if (const Calibration<double>* base = dataset->base_calibration()) {
        std::cout << "Initialized mocap transform from dataset." << std::endl;
        // The base calibration's IMU-to-mocap rotation replaces the current one as the frame for
        // mocap velocities.
        q_b = base->T_i_o.rotation;
    }

    VelocityPairs pairs;
    std::vector<std::int64_t> velocity_times;
    for (std::size_t k = 1; k < M; ++k) {
        const double dt = double(times[k] - times[k - 1]) * 1e-9;
        // Repeated or backward mocap timestamps give dt ≤ 0 and are skipped; the negation also
        // skips NaN.
        if (!(dt > 0)) continue;
        velocity_times.push_back(times[k - 1]);
        // Body angular velocity from consecutive mocap rotations, expressed through q_b and
        // stamped with the earlier time.
        pairs.from.push_back(q_b * util::logSO3<double>(poses[k - 1].rotation.inverse() * poses[k].rotation) / dt);
    }
    const std::vector<GyroData>& gyro = dataset->gyro_samples();
    // Without two gyroscope samples nothing can be matched; the alignment
    // fails below.
    if (gyro.size() < 2) {
        velocity_times.clear();
        pairs.from.clear();
    }
    match_gyroscope(gyro, velocity_times, pairs);
    double spread = 0;
    const Eigen::Matrix3d R = rotation_from_pairs(pairs, spread);
    // Only finiteness decides failure here.
    if (!R.allFinite()) util::throwToolError("Failed to initialize mocap.");
    // Composed on the left, so the existing translation is rotated along with the rotation.
    mocap.T_imu_body = util::SE3(Eigen::Vector3d::Zero(), Eigen::Quaterniond(R)) * mocap.T_imu_body;

    const SplineOptimization<5, double>& opt = *calib_opt;
    // Scans from the middle sample onward. Example: M = 10 starts at k = 5. The first sample
    // inside the spline's time range fixes the mocap-to-world transform.
    for (std::size_t k = M / 2; k < M; ++k) {
        const std::int64_t t = times[k];
        if (t < opt.min_time_ns || t > opt.max_time_ns) continue;
        const util::SE3 T_w_body = opt.spline.poseAt(t) * mocap.T_imu_body;
        // With the mocap pose read as mocap-from-body, T_w_body·poses[k]⁻¹ is world-from-mocap,
        // and its inverse gives mocap-from-world.
        mocap.T_mocap_world = (T_w_body * poses[k].inverse()).inverse();
        return;
    }
    // Reached only when no sample from the middle onward lies in the spline's range.
    util::throwToolError("Failed to initialize mocap.");
}

bool CamImuCalibState::run_spline_optimization_step(
    const CalibOptimizeOptions& options, bool print, const std::string& label) {
    // With no optimization set up, the step reports convergence.
    if (!calib_opt) return true;
    const auto start = std::chrono::steady_clock::now();
    double error = 0, reprojection_error = 0;
    int num_points = 0;
    const bool converged = calib_opt->levenbergMarquardtStep(options.opt_intrinsics, options.opt_poses,
        options.opt_corners, options.opt_cam_time_offset, options.opt_imu_scale, options.opt_mocap,
        options.huber_threshold, options.stop_threshold, error, num_points, reprojection_error, print);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    // Stored so it can be shown when the step does not print a full report.
    mean_reprojection_error = reprojection_error / double(num_points);
    if (print) {
        print_step_report(options, converged, error, num_points, reprojection_error,
            static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()));
    } else {
        // The carriage return overwrites the same console line on each step.
        std::printf("\r%sMean reprojection error: %.8f", label.c_str(), mean_reprojection_error);
        std::fflush(stdout);
    }
    // Reprojections follow every step, so they always reflect the latest spline and calibration.
    update_cam_imu_reprojections();
    return converged;
}

void CamImuCalibState::print_step_report(const CalibOptimizeOptions& options, bool converged, double error,
    int num_points, double reprojection_error, long long milliseconds) const {
    const SplineOptimization<5, double>& opt = *calib_opt;
    const Calibration<double>& calib = *opt.calib;
    const MocapCalibration<double>& mocap = *opt.mocap_calib;
    const std::string rule(34, '=');
    std::cout << rule << std::endl;
    // Uses the dataset's camera count when there is a dataset. .at throws if that count exceeds
    // the intrinsics or extrinsics lists.
    const std::size_t cameras = dataset ? dataset->camera_count() : calib.intrinsics.size();
    for (std::size_t i = 0; i < cameras; ++i) {
        std::cout << "Intrinsics camera" << i << ": " << calib.intrinsics.at(i).parameter_vector().transpose()
                  << std::endl;
        std::cout << "IMU-to-camera" << i << ":\n" << calib.T_i_c.at(i).matrix() << std::endl;
    }
    if (options.opt_mocap) {
        // The inverse of T_imu_body is printed.
        std::cout << "IMU-to-mocap:\n" << mocap.T_imu_body.inverse().matrix() << std::endl;
        std::cout << "Mocap time offset (s): " << double(mocap.time_offset_ns) * 1e-9 << std::endl;
    }
    if (options.opt_cam_time_offset)
        std::cout << "IMU-camera time offset (s): " << double(calib.cam_time_offset_ns) * 1e-9 << std::endl;
    // The first three bias values are the additive part; the scale matrices use the rest.
    std::cout << "Accelerometer bias additive: [" << calib.accel_bias.values.head<3>().transpose() << "]" << std::endl;
    if (options.opt_imu_scale)
        std::cout << "Accelerometer bias scale:\n" << accel_scale_matrix(calib.accel_bias) << std::endl;
    std::cout << "Gyroscope bias additive: [" << calib.gyro_bias.values.head<3>().transpose() << "]" << std::endl;
    if (options.opt_imu_scale)
        std::cout << "Gyroscope bias scale:\n" << gyro_scale_matrix(calib.gyro_bias) << std::endl;
    std::cout << "Gravity: [" << opt.gravity.transpose() << "], norm: " << opt.gravity.norm() << std::endl;
    if (options.opt_mocap)
        std::cout << "Gravity mocap: [" << (mocap.T_mocap_world.rotation * opt.gravity).transpose() << "]" << std::endl;
    std::cout << "Current error: " << error << " num points " << num_points << " mean error " << error / num_points
              << " reprojection error " << reprojection_error << " mean reprojection "
              << reprojection_error / num_points << " opt time " << milliseconds << "ms." << std::endl;
    if (converged) std::cout << "\n" << rule << "\nOptimization Converged !!" << std::endl;
    std::cout << rule << "\n" << std::endl;
}

void CamImuCalibState::update_cam_imu_reprojections() {
    // Cleared first, so the map stays empty whenever a prerequisite below is missing.
    reprojected_corners.clear();
    if (!calib_opt || !dataset || !calib_opt->calib || !pattern) return;
    const SplineOptimization<5, double>& opt = *calib_opt;
    const Calibration<double>& calib = *opt.calib;
    for (const std::int64_t t : dataset->image_timestamps()) {
        // Image times are shifted by the camera time offset before the spline is queried.
        const std::int64_t t_imu = t + calib.cam_time_offset_ns;
        // A spline without knots, or a shifted time outside the optimization's range, gives no
        // pose.
        const bool in_range = opt.spline.num_knots() > 0 && t_imu >= opt.min_time_ns && t_imu <= opt.max_time_ns;
        // The identity is only a placeholder and is never projected.
        const util::SE3 T_w_i = in_range ? opt.spline.poseAt(t_imu) : util::SE3();
        for (std::size_t j = 0; j < calib.intrinsics.size(); ++j) {
            ReprojectedPoints points;
            if (in_range) {
                // Camera-from-world is the inverse of world-from-IMU composed with
                // IMU-from-camera.
                const Eigen::Matrix4d T_c_w = (T_w_i * calib.T_i_c.at(j)).inverse().matrix();
                calib.intrinsics[j].project_points(pattern->corner_pos_3d(), T_c_w, points.points, points.valid);
            }
            // Every frame and camera gets an entry. Frames outside the range get empty points and
            // validity flags.
            reprojected_corners.emplace(FrameCameraKey{t, std::int64_t(j)}, std::move(points));
        }
    }
}

}  // namespace calibcore
