// A rendered stereo-inertial recording of an AprilGrid in the engine's
// recording format: the hand-held rig of the calibration engine's camera-IMU
// scene (two pinhole cameras 11 cm apart, 640 × 480, a 6 × 6 grid of 6 cm
// tags, camera time offset 3.2 ms, IMU biases), the target turned so that
// its printed side faces the rig, images rendered at 20 Hz and the IMU
// simulated at 200 Hz with noise, written losslessly by the recorder.
#ifndef QUORVANE_TESTS_CALIBRATION_CALIBTOOL_IMU_RECORDING_HPP
#define QUORVANE_TESTS_CALIBRATION_CALIBTOOL_IMU_RECORDING_HPP

#include <stdexcept>
#include <string>
#include <vector>

#include "calibration/calibcore/calibration/aprilgrid_scene.hpp"
#include "calibration/calibcore/optimization/cam_imu_scene.hpp"
#include "calibration/calibtool/rendered_recording.hpp"
#include "simulation/camera_rig.hpp"
#include "simulation/imu_simulator.hpp"

namespace calibtool_test {

// Turns the scene's target to face the rig (target z toward it), its centre
// `distance` ahead of the trajectory's centre and `side` to its left.
inline void faceTarget(test::CamImuScene& scene, double distance, double side) {
    const double width = 6 * 0.06 * 1.3 - 0.3 * 0.06;
    Eigen::Matrix3d R_w_t;
    R_w_t.col(0) = Eigen::Vector3d(0, 1, 0);
    R_w_t.col(1) = Eigen::Vector3d(0, 0, -1);
    R_w_t.col(2) = Eigen::Vector3d(-1, 0, 0);
    const Eigen::Vector3d centre_w(distance, side, 1.5);
    const Eigen::Vector3d origin_w = centre_w - R_w_t * Eigen::Vector3d(width / 2, width / 2, 0);
    scene.T_t_w = util::SE3(origin_w, Eigen::Quaterniond(R_w_t)).inverse();
}

// The camera-IMU scene with the target facing the rig.
inline test::CamImuScene facingImuScene() {
    test::CamImuScene scene = test::makeCamImuScene("pinhole");
    faceTarget(scene, 0.9, -0.055);
    return scene;
}

// Options of simulationRigScene.
struct SimulationRigMotion {
    // Frames stamped t are taken at IMU time t + cameraTimeOffsetSeconds.
    double cameraTimeOffsetSeconds = 0;
    // Factor on the turns' amplitudes (yaw, pitch, roll): the accelerometer
    // bias is told apart from gravity only by turning gravity in the IMU
    // frame, so wider turns determine it better.
    double turnScale = 1;
};

// The same hand-held motion with the rig of the synthetic odometry
// sequences (simulation::defaultStereoRig: Brown-Conrady cameras, 752 × 480,
// the IMU between them) and that sequence's IMU: one clock unless an offset
// is given, biases zero (write it with simulationImuNoise). The target 0.45 m
// ahead fills more of the wider images, so the distortion is seen towards the edges.
inline test::CamImuScene simulationRigScene(const SimulationRigMotion& motion = {}) {
    test::CamImuScene scene = test::makeCamImuScene("pinhole");
    scene.image_size = Eigen::Vector2i(752, 480);
    scene.truth.T_i_c.clear();
    scene.truth.intrinsics.clear();
    scene.truth.resolution.clear();
    for (const api::CameraCalibration& camera : simulation::defaultStereoRig()) {
        std::vector<double> values = {
            camera.focalLengthX, camera.focalLengthY, camera.principalPointX, camera.principalPointY};
        values.insert(values.end(), camera.distortionCoefficients.begin(), camera.distortionCoefficients.end());
        scene.truth.intrinsics.push_back(radtanCamera(values));
        scene.truth.T_i_c.push_back(simulation::imuToCameraPose(camera));
        scene.truth.resolution.push_back(scene.image_size);
    }
    scene.truth.cam_time_offset_ns = test::toNs(motion.cameraTimeOffsetSeconds);
    if (motion.turnScale != 1) {
        simulation::TrajectoryParameters parameters = scene.trajectory.parameters();
        for (std::size_t axis = 3; axis < 6; ++axis) {
            for (simulation::Sinusoid& wave : parameters.wobble[axis]) wave.amplitude *= motion.turnScale;
        }
        scene.trajectory = simulation::Trajectory(parameters);
    }
    scene.truth.accel_bias.values.setZero();
    scene.truth.gyro_bias.values.setZero();
    faceTarget(scene, 0.45, 0.0);
    return scene;
}

// White noise densities of the recording's IMU: gyroscope rad/s/sqrt(Hz),
// accelerometer m/s^2/sqrt(Hz).
struct ImuRecordingNoise {
    double gyro = 2.82e-4;
    double acc = 0.016;
};

// The noise of the synthetic odometry sequences' IMU (simulation::ImuNoise).
inline ImuRecordingNoise simulationImuNoise() {
    const simulation::ImuNoise noise;
    return {noise.gyroNoiseDensity, noise.accNoiseDensity};
}

// Writes `seconds` of the recording of `scene` into `folder` (which must
// exist): frames from 0.1 s every 50 ms in the camera clock; returns the scene.
inline test::CamImuScene writeImuRecording(const std::string& folder, double seconds,
    const test::CamImuScene& scene = facingImuScene(), const ImuRecordingNoise& imuNoise = {}) {
    test::AprilGridRender render;
    render.grid = test::AprilGridSpec{6, 6, 0.06, 0.3};
    render.samples = 1;
    render.blur_sigma = 0.7;
    render.noise_sigma = 1.0;
    odometry::Parameters parameters;
    parameters.odometry.recordingColorCodec = "ffv1";
    parameters.odometry.recordingPixelFormat = "gray";
    parameters.odometry.recordingUseWriteBuffer = false;
    auto recorder = recorder::Recorder::build(folder, parameters);
    const auto imu = test::simulateSceneImu(scene, 200, seconds + 0.1, imuNoise.gyro, imuNoise.acc, 5);
    std::size_t next_imu = 0;
    int frame = 0;
    for (const std::int64_t t_f : test::frameTimes(0.1, seconds, 0.05)) {
        const util::SE3 T_t_i = scene.imuPose(t_f + scene.truth.cam_time_offset_ns);
        // The IMU samples up to this frame's time go first.
        for (; next_imu < imu.size() && imu[next_imu].t <= double(t_f) * 1e-9; ++next_imu) {
            const auto& s = imu[next_imu];
            recorder->recordGyro(s.t, {s.gyroscope.x(), s.gyroscope.y(), s.gyroscope.z()});
            recorder->recordAcc(s.t, {s.accelerometer.x(), s.accelerometer.y(), s.accelerometer.z()});
        }
        std::vector<cv::Mat> images;
        for (std::size_t c = 0; c < 2; ++c) {
            render.seed = unsigned(300 + 7 * frame + int(c));
            const util::SE3 T_c_t = (T_t_i * scene.truth.T_i_c[c]).inverse();
            images.push_back(highByteMat(
                *render.render(scene.truth.intrinsics[c], T_c_t, scene.image_size.x(), scene.image_size.y())));
        }
        recordStereoFrame(*recorder, double(t_f) * 1e-9, images);
        ++frame;
    }
    for (; next_imu < imu.size(); ++next_imu) {
        const auto& s = imu[next_imu];
        recorder->recordGyro(s.t, {s.gyroscope.x(), s.gyroscope.y(), s.gyroscope.z()});
        recorder->recordAcc(s.t, {s.accelerometer.x(), s.accelerometer.y(), s.accelerometer.z()});
    }
    if (recorder->failed()) throw std::runtime_error("recording failed: " + recorder->failure());
    return scene;
}

}  // namespace calibtool_test

#endif
