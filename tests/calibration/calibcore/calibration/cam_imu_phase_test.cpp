// Both phases of a calibration on rendered images: a stereo rig with an IMU
// moving by hand in front of an AprilGrid (simulated trajectory, IMU with
// noise and biases, camera clock 3.2 ms behind the IMU's). Corners are
// detected in the images, the camera phase calibrates the cameras, and the
// camera-IMU phase finds the IMU-to-camera transforms and the time offset.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <memory>
#include <string>

#include "calibcore/calibration/aprilgrid_pattern.hpp"
#include "calibcore/calibration/cam_imu_calib_state.hpp"
#include "calibration/calibcore/calibration/aprilgrid_scene.hpp"
#include "calibration/calibcore/calibration/imu_rig_dataset.hpp"
#include "calibration/calibcore/optimization/cam_imu_scene.hpp"
#include "util/lie_group.hpp"

namespace cam_imu_phase_test {

TEST(CamImuPhase, CalibratesARenderedStereoImuRecording) {
    const test::CamImuScene scene = test::makeCamImuScene("pinhole");
    auto dataset = std::make_shared<test::ImuRigDataset>();
    constexpr double kSeconds = 3.0;
    dataset->times = test::frameTimes(0.1, kSeconds - 0.1, 0.1);
    for (const auto& s : test::simulateSceneImu(scene, 200, kSeconds, 1.7e-4, 2e-3, 5)) {
        dataset->accel.push_back(calibcore::AccelData{test::toNs(s.t), s.accelerometer});
        dataset->gyro.push_back(calibcore::GyroData{test::toNs(s.t), s.gyroscope});
    }
    test::AprilGridRender render;
    render.grid.tag_size = 0.06;
    render.samples = 2;
    render.blur_sigma = 0.6;
    render.noise_sigma = 1.0;
    for (const std::int64_t t : dataset->times) {
        std::vector<calibcore::DatasetImage> images(2);
        // The camera clock lags the IMU's, so the image stamped t shows the rig where the IMU was
        // at t plus the true offset, and the phase must recover that shift.
        const util::SE3 T_t_i = scene.imuPose(t + scene.truth.cam_time_offset_ns);
        for (std::size_t c = 0; c < 2; ++c) {
            // Nanoseconds divided by 1000000 give milliseconds; adding c gives the two cameras of
            // one frame different noise while reruns stay repeatable.
            render.seed = unsigned(t / 1000000 + c);
            // T_t_i times T_i_c places the camera in the target frame; the renderer takes its
            // inverse, the target seen from the camera.
            images[c].image = render.render(
                scene.truth.intrinsics[c], (T_t_i * scene.truth.T_i_c[c]).inverse(), dataset->width, dataset->height);
        }
        dataset->images[t] = images;
    }

    // The tag size here must equal render.grid.tag_size, or detected corners would disagree with
    // the rendered geometry.
    auto pattern = std::make_shared<calibcore::CalibrationPattern>(calibcore::make_aprilgrid_pattern(6, 6, 0.06, 0.3));
    // The first two noise values are the ones given to simulateSceneImu, in swapped order.
    calibcore::CamImuCalibState state(false, 5, 9, "", pattern, "pinhole", 4, {2e-3, 1.7e-4, 1e-3, 1e-4});
    state.attach_dataset(dataset);
    testing::internal::CaptureStdout();
    const std::uint64_t corners = state.load_or_detect_corners();
    // Fetching the captured output ends the capture before ASSERT_GT aborts the test, so later
    // output is not swallowed.
    if (corners == 0) testing::internal::GetCapturedStdout();
    ASSERT_GT(corners, 0u);
    state.init_cam_intrinsics();
    // Initial target poses come from the camera phase's calibration, before any intrinsics are
    // fitted.
    state.load_or_compute_initial_poses(*state.pose_opt->calib);
    state.estimate_initial_extrinsics();
    state.set_up_pose_optimization();
    calibcore::CalibOptimizeOptions camera_options;
    camera_options.opt_intrinsics = true;
    camera_options.opt_poses = true;
    bool converged = false;
    // Camera-phase convergence is not asserted; at most 70 steps refine intrinsics and poses.
    for (int step = 0; step < 70 && !converged; ++step)
        converged = state.run_optimization_step(camera_options, false, "");

    // The camera-phase result seeds the camera-IMU phase, whose poses are then recomputed from its
    // own calibration.
    state.begin_cam_imu_phase(*state.pose_opt->calib);
    state.load_or_compute_initial_poses(*state.calib_opt->calib);
    state.init_imu_to_camera_extrinsics(false);
    state.set_up_spline_optimization();
    calibcore::CalibOptimizeOptions options;
    options.opt_corners = true;
    options.opt_cam_time_offset = true;
    converged = false;
    int steps = 0;
    // steps ends as the number of steps run, which is reported below.
    for (; steps < 50 && !converged; ++steps) converged = state.run_spline_optimization_step(options, false, "");
    testing::internal::GetCapturedStdout();
    EXPECT_TRUE(converged);

    const calibcore::Calibration<double>& calib = *state.calib_opt->calib;
    for (std::size_t c = 0; c < 2; ++c) {
        const double rotation =
            util::logSO3<double>(calib.T_i_c[c].rotation * scene.truth.T_i_c[c].rotation.inverse()).norm() * 180 / M_PI;
        const double translation = (calib.T_i_c[c].translation - scene.truth.T_i_c[c].translation).norm();
        EXPECT_LT(rotation, 0.1) << c;
        EXPECT_LT(translation, 0.002) << c;
        std::cout << "rendered, camera " << c << ": rotation error " << rotation << " deg, translation error "
                  << translation * 1e3 << " mm\n";
    }
    // Nanoseconds times 1e-6 give milliseconds, so an estimate 200000 ns off reads 0.2 ms, within
    // the 0.5 ms bound.
    const double offset_ms = double(calib.cam_time_offset_ns - scene.truth.cam_time_offset_ns) * 1e-6;
    EXPECT_LT(std::abs(offset_ms), 0.5);
    std::cout << "rendered: time offset error " << offset_ms << " ms after " << steps << " steps\n";
}

}  // namespace cam_imu_phase_test
