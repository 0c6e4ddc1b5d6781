// The camera-IMU calibration state: the whole phase on a simulated stereo-IMU
// recording (rotation from the gyroscope, translation, time offset), the
// rotation correction on exact data and its failures, the set-up's samples,
// rate and gravity, the reprojections, and the printed lines.
#include "calibcore/calibration/cam_imu_calib_state.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include "calibcore/calibration/aprilgrid_pattern.hpp"
#include "calibration/calibcore/calibration/imu_rig_dataset.hpp"
#include "calibration/calibcore/optimization/cam_imu_scene.hpp"
#include "common/error_text.hpp"
#include "util/lie_group.hpp"

namespace cam_imu_calib_state_test {

using calibcore::CamImuCalibState;
using calibcore::FrameCameraKey;

constexpr double kGyroNoise = 1.7e-4;
constexpr double kAccelNoise = 2e-3;

std::shared_ptr<calibcore::CalibrationPattern> aprilGrid() {
    return std::make_shared<calibcore::CalibrationPattern>(calibcore::make_aprilgrid_pattern(6, 6, 0.06, 0.3));
}

std::unique_ptr<CamImuCalibState> makeState(bool shared_correction = false) {
    return std::make_unique<CamImuCalibState>(false, 5, 9, "", aprilGrid(), "pinhole", 4,
        CamImuCalibState::ImuNoise{kAccelNoise, kGyroNoise, 1e-3, 1e-4}, shared_correction);
}

// A run of the scene after its camera phase: corners every camera detects
// (0.3 px noise), initial poses off the truth by about 1 mrad and 1 mm, IMU
// samples at 200 Hz, and the camera-phase calibration (camera 0 at the
// identity, camera 1 relative to it).
struct PhaseInput {
    test::CamImuScene scene = test::makeCamImuScene("pinhole");
    std::shared_ptr<test::ImuRigDataset> dataset = std::make_shared<test::ImuRigDataset>();
    calibcore::Calibration<double> camera_phase;
};

PhaseInput makeInput(CamImuCalibState& state, double seconds) {
    PhaseInput in;
    in.dataset->times = test::frameTimes(0.1, seconds - 0.1, 0.05);
    for (const auto& s : test::simulateSceneImu(in.scene, 200, seconds, kGyroNoise, kAccelNoise, 5)) {
        in.dataset->accel.push_back(calibcore::AccelData{test::toNs(s.t), s.accelerometer});
        in.dataset->gyro.push_back(calibcore::GyroData{test::toNs(s.t), s.gyroscope});
    }
    state.attach_dataset(in.dataset);
    int k = 0;
    for (const auto& o : test::observeCorners(in.scene, in.dataset->times, 0.3, 9, 1)) {
        const FrameCameraKey key{o.time_ns, o.camera};
        state.detected_corners[key] =
            calibcore::DetectedCorners{o.points, o.corner_ids, std::vector<double>(o.points.size(), 2.0)};
        const util::SE3 T_t_c = in.scene.imuPose(o.time_ns + in.scene.truth.cam_time_offset_ns) *
            in.scene.truth.T_i_c[std::size_t(o.camera)];
        Eigen::Matrix<double, 6, 1> noise;
        noise << 1e-3 * std::sin(k), 1e-3 * std::cos(1.3 * k), 1e-3 * std::sin(2.1 * k), 1e-3 * std::cos(0.7 * k),
            1e-3 * std::sin(1.7 * k), 1e-3 * std::cos(2.9 * k);
        ++k;
        calibcore::InitialCameraPose pose;
        pose.pose = util::plusRightDecoupledSE3<double>(T_t_c, noise);
        pose.num_inliers = o.corner_ids.size();
        state.initial_poses[key] = pose;
    }
    in.camera_phase = in.scene.truth;
    in.camera_phase.cam_time_offset_ns = 0;
    in.camera_phase.accel_bias = {};
    in.camera_phase.gyro_bias = {};
    in.camera_phase.T_i_c[1] = in.scene.truth.T_i_c[0].inverse() * in.scene.truth.T_i_c[1];
    in.camera_phase.T_i_c[0] = util::SE3();
    return in;
}

calibcore::CalibOptimizeOptions driverOptions() {
    calibcore::CalibOptimizeOptions options;
    options.opt_corners = true;
    options.opt_cam_time_offset = true;
    return options;
}

// The driver's camera-IMU phase, from camera-phase extrinsics that know
// nothing of the IMU: the gyroscope gives the rotation, the optimisation
// the translation (5 cm away at the start), the time offset (3.2 ms) and
// the biases.
TEST(CamImuCalibState, RecoversTheRigFromTheCameraPhase) {
    auto state = makeState();
    PhaseInput in = makeInput(*state, 4.0);
    state->begin_cam_imu_phase(in.camera_phase);
    EXPECT_EQ(state->pose_opt, nullptr);
    EXPECT_EQ(state->camera_phase_calib, nullptr);
    state->init_imu_to_camera_extrinsics(false);
    // The correction alone: a few degrees (the camera's velocity over 50 ms
    // is matched with the gyroscope at the interval's start, and the
    // gyroscope carries its bias).
    for (std::size_t c = 0; c < 2; ++c) {
        const double angle = util::logSO3<double>(
            state->calib_opt->calib->T_i_c[c].rotation * in.scene.truth.T_i_c[c].rotation.inverse())
                                 .norm();
        EXPECT_LT(angle * 180 / M_PI, 10) << c;
        std::cout << "camera " << c << ": rotation error after the gyroscope correction " << angle * 180 / M_PI
                  << " deg\n";
    }
    ::testing::internal::CaptureStdout();
    state->set_up_spline_optimization();
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Initialized optimization. IMU frequency: 200Hz\n");
    EXPECT_NEAR(state->calib_opt->calib->imu_update_rate, 200, 1e-9);
    EXPECT_EQ(state->calib_opt->pose_samples.size(), in.dataset->times.size());

    ::testing::internal::CaptureStdout();
    std::size_t steps = 0;
    bool converged = false;
    char label[64];
    while (!converged && steps < 50) {
        ++steps;
        std::snprintf(label, sizeof(label), "Iteration %zu/%zu. ", steps, std::size_t(50));
        converged = state->run_spline_optimization_step(driverOptions(), false, label);
    }
    const std::string printed = ::testing::internal::GetCapturedStdout();
    EXPECT_TRUE(converged);
    EXPECT_TRUE(std::regex_match(printed,
        std::regex("(\rIteration \\d+/50\\. Mean reprojection error: \\d+\\.\\d{8}){" + std::to_string(steps) + "}")))
        << printed;

    const calibcore::Calibration<double>& calib = *state->calib_opt->calib;
    for (std::size_t c = 0; c < 2; ++c) {
        const double rotation =
            util::logSO3<double>(calib.T_i_c[c].rotation * in.scene.truth.T_i_c[c].rotation.inverse()).norm() * 180 /
            M_PI;
        const double translation = (calib.T_i_c[c].translation - in.scene.truth.T_i_c[c].translation).norm();
        EXPECT_LT(rotation, 0.1) << c;
        EXPECT_LT(translation, 0.002) << c;
        std::cout << "camera " << c << ": rotation error " << rotation << " deg, translation error "
                  << translation * 1e3 << " mm\n";
    }
    const double offset_ms = double(calib.cam_time_offset_ns - in.scene.truth.cam_time_offset_ns) * 1e-6;
    EXPECT_LT(std::abs(offset_ms), 0.5);
    std::cout << "time offset error " << offset_ms << " ms, " << steps << " steps\n";

    // Every frame and camera has a reprojection, keyed by the frame time.
    EXPECT_EQ(state->reprojected_corners.size(), 2 * in.dataset->times.size());
    const auto& first = state->reprojected_corners.at(FrameCameraKey{in.dataset->times.front(), 0});
    EXPECT_EQ(first.points.size(), state->pattern->corner_count());
}

// Verbose steps print the report block in the order and form given.
TEST(CamImuCalibState, VerboseStepPrintsTheReport) {
    auto state = makeState();
    PhaseInput in = makeInput(*state, 1.5);
    state->begin_cam_imu_phase(in.camera_phase);
    state->init_imu_to_camera_extrinsics(false);
    testing::internal::CaptureStdout();
    state->set_up_spline_optimization();
    testing::internal::GetCapturedStdout();
    calibcore::CalibOptimizeOptions options = driverOptions();
    options.opt_imu_scale = true;
    options.opt_mocap = true;
    testing::internal::CaptureStdout();
    state->run_spline_optimization_step(options, true, "ignored");
    const std::string printed = testing::internal::GetCapturedStdout();
    const std::string num = "-?\\d[\\d.e+-]*";
    const std::string row3 = " *" + num + " +" + num + " +" + num;
    const std::string row4 = row3 + " +" + num;
    const std::string mat4 = "(" + row4 + "\n){3}" + row4 + "\n";
    const std::string mat3 = "(" + row3 + "\n){2}" + row3 + "\n";
    const std::string expected = "\\[LINEARIZE\\] Error: " + num + " num points \\d+\n" +
        "(\t\\[(ACCEPTED|REJECTED)\\] lambda:" + num + " step_quality: " + num + " max_inc: " + num + " Error: " + num +
        " num points \\d+\n)+" + "={34}\n" + "Intrinsics camera0: " + row4 + "\nIMU-to-camera0:\n" + mat4 +
        "Intrinsics camera1: " + row4 + "\nIMU-to-camera1:\n" + mat4 + "IMU-to-mocap:\n" + mat4 +
        "Mocap time offset \\(s\\): 0\n" + "IMU-camera time offset \\(s\\): " + num + "\n" +
        "Accelerometer bias additive: \\[" + row3 + "\\]\n" + "Accelerometer bias scale:\n" + mat3 +
        "Gyroscope bias additive: \\[" + row3 + "\\]\n" + "Gyroscope bias scale:\n" + mat3 + "Gravity: \\[" + row3 +
        "\\], norm: " + num + "\n" + "Gravity mocap: \\[" + row3 + "\\]\n" + "Current error: " + num +
        " num points \\d+ mean error " + num + " reprojection error " + num + " mean reprojection " + num +
        " opt time \\d+ms\\.\n" + "={34}\n\n";
    EXPECT_TRUE(std::regex_match(printed, std::regex(expected))) << printed;
}

// Camera angular velocities R·ω against gyroscope readings: frames at 1, 15,
// 29, 129 and 229 ms. Sample 0 is never used; the velocity stamped 15 ms
// ties between the samples at 10 and 20 ms and takes the earlier one, the
// one at 129 ms between 124 and 134 ms likewise. The other samples carry
// readings that would spoil the result.
struct CorrectionCase {
    std::unique_ptr<CamImuCalibState> state = makeState();
    std::shared_ptr<test::ImuRigDataset> dataset = std::make_shared<test::ImuRigDataset>();
    Eigen::Quaterniond R = util::expSO3<double>(Eigen::Vector3d(0.3, -0.2, 0.5));
    calibcore::Calibration<double> camera_phase;

    explicit CorrectionCase(const std::vector<Eigen::Vector3d>& rates) {
        dataset->cameras = 1;
        dataset->times = {1000000, 15000000, 29000000, 129000000, 229000000};
        const std::vector<Eigen::Vector3d> w = {rates[0], rates[0], rates[1], rates[2]};
        std::vector<Eigen::Quaterniond> rotations = {util::expSO3<double>(Eigen::Vector3d(0.1, 0.2, -0.3))};
        for (std::size_t k = 0; k < w.size(); ++k) {
            const double dt = double(dataset->times[k + 1] - dataset->times[k]) * 1e-9;
            rotations.push_back(rotations.back() * util::expSO3<double>(w[k] * dt));
        }
        const Eigen::Vector3d garbage(5, -7, 3);
        const auto gyro = [&](std::int64_t ms, const Eigen::Vector3d& value) {
            dataset->gyro.push_back(calibcore::GyroData{ms * 1000000, value});
        };
        gyro(0, garbage);
        gyro(10, R * w[0]);
        gyro(20, garbage);
        gyro(30, R * w[2]);
        gyro(124, R * w[3]);
        gyro(134, garbage);
        state->attach_dataset(dataset);
        for (std::size_t k = 0; k < rotations.size(); ++k) {
            calibcore::InitialCameraPose pose;
            pose.pose = util::SE3(Eigen::Vector3d(0.1 * double(k), 0, 0), rotations[k]);
            pose.num_inliers = 20;
            state->initial_poses[FrameCameraKey{dataset->times[k], 0}] = pose;
        }
        camera_phase.intrinsics.push_back(test::typicalCamera("pinhole"));
        camera_phase.T_i_c.push_back(util::SE3(Eigen::Vector3d(0.02, -0.01, 0.03), Eigen::Quaterniond::Identity()));
    }
};

TEST(CamImuCorrection, ExactDataGiveTheRotation) {
    CorrectionCase c(
        {Eigen::Vector3d(0.4, 0.1, -0.2), Eigen::Vector3d(-0.1, 0.5, 0.2), Eigen::Vector3d(0.2, -0.3, 0.6)});
    c.state->begin_cam_imu_phase(c.camera_phase);
    const util::SE3 K = c.state->compute_cam_imu_correction(0);
    EXPECT_LT((K.rotation.toRotationMatrix() - c.R.toRotationMatrix()).cwiseAbs().maxCoeff(), 1e-9);
    EXPECT_EQ(K.translation, Eigen::Vector3d::Zero());
    testing::internal::CaptureStdout();
    c.state->init_imu_to_camera_extrinsics(true);
    const std::string printed = testing::internal::GetCapturedStdout();
    const util::SE3 expected = K * c.camera_phase.T_i_c[0];
    const util::SE3& T_i_c = c.state->calib_opt->calib->T_i_c[0];
    EXPECT_LT((T_i_c.matrix() - expected.matrix()).cwiseAbs().maxCoeff(), 1e-12);
    std::ostringstream report;
    report << "Done Camera-IMU extrinsics initialization:\nT_i_c0:\n" << T_i_c.matrix() << "\n";
    EXPECT_EQ(printed, report.str());

    // A pose with too few inliers takes no part: without the frame at
    // 129 ms the velocities lose their third direction.
    c.state->initial_poses[FrameCameraKey{129000000, 0}].num_inliers = 4;
    EXPECT_EQ(test::errorText([&] { c.state->compute_cam_imu_correction(0); }),
        "Quorvane Failed to compute cam-IMU correction.");
}

// Camera 1 turned 68 degrees from camera 0 in the camera phase: its
// angular velocities, in its own frame, are carried into the rig's frame by
// its camera-phase rotation before they meet the gyroscope, so both cameras
// get the same correction.
TEST(CamImuCorrection, ACameraTurnedAwayGetsTheRigsCorrection) {
    CorrectionCase c(
        {Eigen::Vector3d(0.4, 0.1, -0.2), Eigen::Vector3d(-0.1, 0.5, 0.2), Eigen::Vector3d(0.2, -0.3, 0.6)});
    const Eigen::Quaterniond turn = util::expSO3<double>(Eigen::Vector3d(0.9, -0.6, 0.5));
    c.dataset->cameras = 2;
    for (const std::int64_t t : c.dataset->times) {
        calibcore::InitialCameraPose pose = c.state->initial_poses.at(FrameCameraKey{t, 0});
        pose.pose.rotation = pose.pose.rotation * turn;
        c.state->initial_poses[FrameCameraKey{t, 1}] = pose;
    }
    c.camera_phase.intrinsics.push_back(test::typicalCamera("pinhole"));
    c.camera_phase.T_i_c.push_back(util::SE3(Eigen::Vector3d(0.1, 0, 0), turn));
    c.state->begin_cam_imu_phase(c.camera_phase);
    for (std::size_t camera = 0; camera < 2; ++camera) {
        const util::SE3 K = c.state->compute_cam_imu_correction(camera);
        EXPECT_LT((K.rotation.toRotationMatrix() - c.R.toRotationMatrix()).cwiseAbs().maxCoeff(), 1e-9) << camera;
    }
    testing::internal::CaptureStdout();
    c.state->init_imu_to_camera_extrinsics(false);
    testing::internal::GetCapturedStdout();
    const Eigen::Quaterniond expected = c.R * turn;
    EXPECT_LT(c.state->calib_opt->calib->T_i_c[1].rotation.angularDistance(expected), 1e-9);
}

TEST(CamImuCorrection, FailuresAreReported) {
    // Every velocity about one axis.
    const Eigen::Vector3d z(0, 0, 0.5);
    CorrectionCase one_axis({z, 2 * z, -z});
    one_axis.state->begin_cam_imu_phase(one_axis.camera_phase);
    EXPECT_EQ(test::errorText([&] { one_axis.state->compute_cam_imu_correction(0); }),
        "Quorvane Failed to compute cam-IMU correction.");
    // No gyroscope.
    CorrectionCase no_imu({z, z, z});
    no_imu.dataset->gyro.resize(1);
    no_imu.state->begin_cam_imu_phase(no_imu.camera_phase);
    EXPECT_EQ(test::errorText([&] { no_imu.state->compute_cam_imu_correction(0); }),
        "Quorvane No IMU data found. Use `--visual_only`.");
    // No problem yet.
    EXPECT_TRUE(test::errorText([&] {
        makeState()->init_imu_to_camera_extrinsics(false);
    }).rfind("Quorvane assert failed: 'calib_opt' at ", 0) == 0);
    // A base calibration's extrinsics are copied, nothing printed.
    CorrectionCase based({z, z, z});
    based.dataset->base = based.camera_phase;
    based.dataset->base->T_i_c[0] = util::SE3(Eigen::Vector3d(1, 2, 3), based.R);
    based.state->begin_cam_imu_phase(based.camera_phase);
    testing::internal::CaptureStdout();
    based.state->init_imu_to_camera_extrinsics(false);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(based.state->calib_opt->calib->T_i_c[0].translation, Eigen::Vector3d(1, 2, 3));
    testing::internal::CaptureStdout();
    based.state->init_imu_to_camera_extrinsics(true);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Initialized IMU-to-cam extrinsics from base calibration.\n");
}

// The set-up's details: one pose sample per frame (camera 0 first), the
// rate from the first intervals however few, a missing gravity reported,
// the "no corners" path, reprojections for every frame (empty outside the
// problem's range).
TEST(CamImuSetUp, SamplesRateGravityAndReprojections) {
    auto state = makeState(true);
    PhaseInput in = makeInput(*state, 1.0);
    state->begin_cam_imu_phase(in.camera_phase);
    ASSERT_NE(state->camera_phase_calib, nullptr);
    // Only 51 gyroscope samples 5 ms apart: rate 200 from 50 intervals.
    in.dataset->gyro.resize(51);
    // A frame before the corners begin: detected entry without corners.
    const std::int64_t early = in.dataset->times.front() - 50000000;
    in.dataset->times.insert(in.dataset->times.begin(), early);
    state->detected_corners[FrameCameraKey{early, 0}] = {};
    testing::internal::CaptureStdout();
    state->set_up_spline_optimization();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Initialized optimization. IMU frequency: 200Hz\n");
    const auto& opt = *state->calib_opt;
    EXPECT_EQ(opt.pose_samples.size(), in.dataset->times.size() - 1);
    // Camera 0's pose carried to the IMU.
    const util::SE3 expected =
        state->initial_poses.at(FrameCameraKey{in.dataset->times[1], 0}).pose * opt.calib->T_i_c[0].inverse();
    EXPECT_EQ(opt.pose_samples.front().pose.translation, expected.translation);
    EXPECT_EQ(state->reprojected_corners.size(), 2 * in.dataset->times.size());
    EXPECT_TRUE(state->reprojected_corners.at(FrameCameraKey{early, 1}).points.empty());
    EXPECT_FALSE(state->reprojected_corners.at(FrameCameraKey{in.dataset->times[1], 1}).points.empty());

    // No accelerometer sample at any frame: no gravity estimate.
    auto late = makeState();
    PhaseInput late_in = makeInput(*late, 1.0);
    late->begin_cam_imu_phase(late_in.camera_phase);
    late_in.dataset->accel.clear();
    EXPECT_EQ(test::errorText([&] { late->set_up_spline_optimization(); }),
        "Quorvane No accelerometer sample at the frames' times, cannot initialize gravity.");

    // No corners at all.
    auto empty = makeState();
    PhaseInput empty_in = makeInput(*empty, 1.0);
    empty->begin_cam_imu_phase(empty_in.camera_phase);
    empty->detected_corners.clear();
    testing::internal::CaptureStdout();
    empty->set_up_spline_optimization();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "No corners found, cannot initialize.\n");
    EXPECT_TRUE(empty->calib_opt->corner_samples.empty());

    // A step without a problem converges at once, silently.
    testing::internal::CaptureStdout();
    EXPECT_TRUE(makeState()->run_spline_optimization_step(driverOptions(), true, ""));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    // Noise values become weights: each must be positive.
    EXPECT_THROW(
        CamImuCalibState(false, 5, 9, "", aprilGrid(), "pinhole", 4, {0.016, 0, 0.001, 0.0001}), std::invalid_argument);
}

// Motion capture: without samples the alignment reports and leaves the
// problem alone; with the rig's own poses as ground truth it finds the
// identity body rotation and the target frame.
TEST(CamImuMocap, AlignmentFromGroundTruth) {
    testing::internal::CaptureStderr();
    makeState()->init_mocap_alignment();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Initalize optimization first.\n");

    auto state = makeState();
    PhaseInput in = makeInput(*state, 1.5);
    state->begin_cam_imu_phase(in.camera_phase);
    state->init_imu_to_camera_extrinsics(false);
    testing::internal::CaptureStdout();
    state->set_up_spline_optimization();
    testing::internal::GetCapturedStdout();
    testing::internal::CaptureStderr();
    state->init_mocap_alignment();
    EXPECT_EQ(
        testing::internal::GetCapturedStderr(), "The dataset contains no mocap data. Aborting mocap optimization.\n");

    // The motion-capture frame is the simulation's world, the body the IMU.
    // Aligned against the optimised trajectory (the initial spline is
    // smooth over 0.2 s and misses the wobble).
    for (std::int64_t t = test::toNs(0.1); t <= test::toNs(1.4); t += 10000000) {
        in.dataset->ground_truth_times.push_back(t);
        in.dataset->ground_truth.push_back(in.scene.T_t_w.inverse() * in.scene.imuPose(t));
    }
    testing::internal::CaptureStdout();
    for (int k = 0; k < 10; ++k) state->run_spline_optimization_step(driverOptions(), false, "");
    testing::internal::GetCapturedStdout();
    state->init_mocap_alignment();
    const auto& mocap = *state->calib_opt->mocap_calib;
    // The gyroscope's bias (up to 0.015 rad/s) tilts the rotation a little.
    EXPECT_LT(util::logSO3<double>(mocap.T_imu_body.rotation).norm(), 0.03);
    const util::SE3 T_mocap_world_truth = in.scene.T_t_w.inverse();
    EXPECT_LT(util::logSO3<double>(mocap.T_mocap_world.rotation * T_mocap_world_truth.rotation.inverse()).norm(), 0.03);
    EXPECT_LT((mocap.T_mocap_world.translation - T_mocap_world_truth.translation).norm(), 0.05);

    // Ground truth whose second half lies after the problem's range; with a
    // base calibration its output rotation starts the body rotation.
    for (std::int64_t& t : in.dataset->ground_truth_times) t += test::toNs(0.7);
    in.dataset->base = in.camera_phase;
    testing::internal::CaptureStdout();
    EXPECT_EQ(test::errorText([&] { state->init_mocap_alignment(); }), "Quorvane Failed to initialize mocap.");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Initialized mocap transform from dataset.\n");
}

}  // namespace cam_imu_calib_state_test
