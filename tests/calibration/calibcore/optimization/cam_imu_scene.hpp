// A stereo rig with an IMU moving by hand in front of an AprilGrid: the
// simulated trajectory (src/simulation) seen from the target's frame, the
// corners each camera detects at its frame times (projected from the truth,
// with pixel noise), and the IMU samples with their biases, for a known
// camera-to-IMU transform and camera time offset.
//
// Frames: w the simulation's world (z up), t the target (its plane z = 0,
// its printed side facing the rig), i the IMU, c a camera. The calibration's
// world is the target frame. A frame stamped t_f in the camera's clock is
// taken at IMU time t_f + cam_time_offset_ns.
#ifndef QUORVANE_TESTS_CALIBRATION_CALIBCORE_OPTIMIZATION_CAM_IMU_SCENE_HPP
#define QUORVANE_TESTS_CALIBRATION_CALIBCORE_OPTIMIZATION_CAM_IMU_SCENE_HPP

#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <Eigen/Core>

#include "calibcore/calibration/aprilgrid_pattern.hpp"
#include "calibcore/optimization/spline_optimization.hpp"
#include "calibcore/records/calibration_records.hpp"
#include "calibration/calibcore/optimization/calibration_scene.hpp"
#include "simulation/imu_simulator.hpp"
#include "simulation/trajectory.hpp"
#include "util/lie_group.hpp"

namespace test {

inline std::int64_t toNs(double seconds) { return std::llround(seconds * 1e9); }

struct CamImuScene {
    // Rig and IMU truth.
    calibcore::Calibration<double> truth;
    // World to target.
    util::SE3 T_t_w;
    simulation::Trajectory trajectory;
    std::vector<Eigen::Vector4d> corners;
    Eigen::Vector2i image_size{640, 480};
    double gravity_norm = 9.81;

    // IMU pose in the target frame at IMU time t_ns.
    util::SE3 imuPose(std::int64_t t_ns) const {
        const simulation::TrajectoryState s = trajectory.state(double(t_ns) * 1e-9);
        return T_t_w * util::SE3(s.world_p_imu, s.world_q_imu);
    }
    // Gravity in the target frame as the spline problem writes it: the
    // accelerometer reads Rᵀ·(a + g).
    Eigen::Vector3d gravity() const { return T_t_w.rotation * Eigen::Vector3d(0, 0, gravity_norm); }
};

// The rig facing the target: camera z along IMU x, camera x along IMU −y;
// camera 1 is 0.11 m to the right of camera 0. Every camera holds `model`
// with its typical parameters. The trajectory hovers 0.9 m in front of the
// target's centre with a wobble on every axis.
inline CamImuScene makeCamImuScene(const std::string& model = "pinhole", int cameras = 2) {
    CamImuScene scene;
    Eigen::Matrix3d R_i_c0;
    R_i_c0.col(0) = Eigen::Vector3d(0, -1, 0);
    R_i_c0.col(1) = Eigen::Vector3d(0, 0, -1);
    R_i_c0.col(2) = Eigen::Vector3d(1, 0, 0);
    const Eigen::Quaterniond q_i_c0 =
        Eigen::Quaterniond(R_i_c0) * util::expSO3<double>(Eigen::Vector3d(0.02, -0.03, 0.015));
    for (int c = 0; c < cameras; ++c) {
        const Eigen::Vector3d p_i_c(0.04, -0.03 - 0.11 * c, 0.012);
        const Eigen::Quaterniond q = q_i_c0 * util::expSO3<double>(Eigen::Vector3d(0.004 * c, -0.006 * c, 0.003 * c));
        scene.truth.T_i_c.push_back(util::SE3(p_i_c, q.normalized()));
        scene.truth.intrinsics.push_back(typicalCamera(model));
        scene.truth.resolution.push_back(scene.image_size);
    }
    scene.truth.cam_time_offset_ns = 3200000;  // 3.2 ms
    scene.truth.accel_bias.values.head<3>() = Eigen::Vector3d(0.08, -0.05, 0.11);
    scene.truth.gyro_bias.values.head<3>() = Eigen::Vector3d(0.012, -0.008, 0.005);

    const calibcore::CalibrationPattern grid = calibcore::make_aprilgrid_pattern(6, 6, 0.06, 0.3);
    scene.corners = grid.corner_pos_3d();
    const double width = 6 * 0.06 * 1.3 - 0.3 * 0.06;

    simulation::TrajectoryParameters motion;
    motion.centre = Eigen::Vector3d(0, 0, 1.5);
    motion.loopRadii = Eigen::Vector2d::Zero();
    motion.loopPeriod = 0;
    motion.wobble = {{
        {{0.10, 0.35, 0.4}, {0.03, 1.3, 1.9}},  // x
        {{0.12, 0.45, 2.2}, {0.03, 1.1, 0.7}},  // y
        {{0.10, 0.55, 1.0}, {0.03, 1.5, 2.8}},  // z
        {{0.22, 0.50, 0.3}, {0.05, 1.7, 1.1}},  // yaw
        {{0.20, 0.40, 0.5}, {0.06, 1.2, 2.0}},  // pitch
        {{0.25, 0.60, 1.3}, {0.05, 1.5, 0.4}},  // roll
    }};
    scene.trajectory = simulation::Trajectory(motion);

    // The target's axes in the world: x along −y, y along +z, z along −x
    // (its printed side faces the rig, the tags upright in the images); its
    // centre 0.9 m ahead of the rig.
    Eigen::Matrix3d R_w_t;
    R_w_t.col(0) = Eigen::Vector3d(0, -1, 0);
    R_w_t.col(1) = Eigen::Vector3d(0, 0, 1);
    R_w_t.col(2) = Eigen::Vector3d(-1, 0, 0);
    const Eigen::Vector3d centre_w(0.9, -0.055, 1.5);
    const Eigen::Vector3d origin_w = centre_w - R_w_t * Eigen::Vector3d(width / 2, width / 2, 0);
    scene.T_t_w = util::SE3(origin_w, Eigen::Quaterniond(R_w_t)).inverse();
    return scene;
}

// Frame times from `start_s` every `period_s` up to `end_s`, camera clock.
inline std::vector<std::int64_t> frameTimes(double start_s, double end_s, double period_s) {
    std::vector<std::int64_t> times;
    for (double t = start_s; t <= end_s + 1e-12; t += period_s) times.push_back(toNs(t));
    return times;
}

// The corners camera c detects at each frame time: projections inside the
// image with Gaussian noise `sigma`, images with fewer than `min_corners`
// left out.
inline std::vector<calibcore::CornerObservationData> observeCorners(const CamImuScene& scene,
    const std::vector<std::int64_t>& frame_times, double sigma, std::uint32_t seed, std::size_t min_corners = 4) {
    std::mt19937 rng(seed);
    std::normal_distribution<double> noise(0.0, sigma);
    std::vector<calibcore::CornerObservationData> observations;
    for (const std::int64_t t_f : frame_times) {
        const util::SE3 T_t_i = scene.imuPose(t_f + scene.truth.cam_time_offset_ns);
        for (std::size_t c = 0; c < scene.truth.T_i_c.size(); ++c) {
            const Eigen::Matrix4d T_c_t = (T_t_i * scene.truth.T_i_c[c]).inverse().matrix();
            std::vector<Eigen::Vector2d> pixels;
            std::vector<bool> valid;
            scene.truth.intrinsics[c].project_points(scene.corners, T_c_t, pixels, valid);
            calibcore::CornerObservationData observation;
            observation.time_ns = t_f;
            observation.camera = std::int32_t(c);
            for (std::size_t id = 0; id < pixels.size(); ++id) {
                const Eigen::Vector2d& px = pixels[id];
                if (!valid[id] || px.x() < 0 || px.y() < 0 || px.x() >= scene.image_size.x() ||
                    px.y() >= scene.image_size.y())
                    continue;
                const double nx = noise(rng);
                const double ny = noise(rng);
                observation.points.push_back(px + Eigen::Vector2d(nx, ny));
                observation.corner_ids.push_back(std::int32_t(id));
            }
            if (observation.corner_ids.size() >= min_corners) observations.push_back(std::move(observation));
        }
    }
    return observations;
}

// IMU samples at `rate_hz` over [0, duration_s] with the truth's additive
// biases (constant) and the given white noise densities.
inline std::vector<simulation::ImuSample> simulateSceneImu(const CamImuScene& scene, double rate_hz, double duration_s,
    double gyro_noise_density, double accel_noise_density, std::uint64_t seed) {
    simulation::ImuNoise noise = simulation::ImuNoise::none();
    noise.gyroNoiseDensity = gyro_noise_density;
    noise.accNoiseDensity = accel_noise_density;
    noise.initialGyroBias = scene.truth.gyro_bias.values.head<3>();
    noise.initialAccBias = scene.truth.accel_bias.values.head<3>();
    return simulation::simulateImu(scene.trajectory, noise, rate_hz, duration_s, scene.gravity_norm, seed);
}

// The spline problem as the camera-IMU phase sets it up, from the
// calibration `initial` (copied): the frames' corners, one pose sample per
// frame from camera 0's true pose carried to the IMU by the initial
// extrinsics, the IMU samples within the frames' time range, gravity from
// the accelerometer sample that brackets the first frame; then the initial
// spline fit.
inline void setUpSplineProblem(calibcore::SplineOptimization<5, double>& problem, const CamImuScene& scene,
    const calibcore::Calibration<double>& initial, const std::vector<std::int64_t>& frame_times, double sigma,
    const std::vector<simulation::ImuSample>& imu, std::uint32_t seed) {
    problem.calib = std::make_shared<calibcore::Calibration<double>>(initial);
    problem.mocap_calib = std::make_shared<calibcore::MocapCalibration<double>>();
    problem.calib_corner_pos_3d = scene.corners;
    for (const auto& o : observeCorners(scene, frame_times, sigma, seed))
        problem.addCornerObservation(o.time_ns, o.camera, o.points, o.corner_ids);
    bool gravity_found = false;
    for (const std::int64_t t_f : frame_times) {
        const util::SE3 T_t_c0 = scene.imuPose(t_f + scene.truth.cam_time_offset_ns) * scene.truth.T_i_c[0];
        const util::SE3 T_w_i = T_t_c0 * initial.T_i_c[0].inverse();
        problem.addPoseSample(t_f, T_w_i);
        for (std::size_t j = 1; j < imu.size() && !gravity_found; ++j) {
            if (toNs(imu[j - 1].t) <= t_f && t_f < toNs(imu[j].t)) {
                problem.gravity = T_w_i.rotation * imu[j].accelerometer;
                gravity_found = true;
            }
        }
    }
    for (const simulation::ImuSample& sample : imu) {
        const std::int64_t t = toNs(sample.t);
        if (t < frame_times.front() || t > frame_times.back()) continue;
        problem.addAccelSample(t, sample.accelerometer);
        problem.addGyroSample(t, sample.gyroscope);
    }
    problem.fitInitialSpline();
}

}  // namespace test

#endif
