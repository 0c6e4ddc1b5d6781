// A small camera-IMU spline problem for the spline problem's and residuals'
// tests: a curved analytic trajectory sampled as poses, IMU readings that do
// not match it exactly, motion-capture poses, and non-trivial biases,
// extrinsics and motion-capture alignment.
#ifndef QUORVANE_TESTS_CALIBRATION_CALIBCORE_OPTIMIZATION_SPLINE_PROBLEM_HPP
#define QUORVANE_TESTS_CALIBRATION_CALIBCORE_OPTIMIZATION_SPLINE_PROBLEM_HPP

#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <Eigen/Core>

#include "calibcore/camera/camera_model_variant.hpp"
#include "calibcore/optimization/spline_optimization.hpp"
#include "util/lie_group.hpp"

namespace spline_problem {

using Problem = calibcore::SplineOptimization<5, double>;

constexpr std::int64_t kSpacingNs = 10000000;  // 10 ms
constexpr std::int64_t kStartNs = 50000000;

// World from IMU at t seconds: a bending, turning path.
inline util::SE3 analyticPose(double t) {
    const Eigen::Vector3d p(std::sin(3 * t), std::cos(2 * t), 0.5 * t);
    const Eigen::Vector3d phi(0.8 * std::sin(2 * t), 0.6 * std::cos(3 * t), 0.7 * t);
    return util::SE3(p, util::expSO3<double>(phi));
}

inline calibcore::Calibration<double> calibrationWith(const std::vector<std::string>& models) {
    calibcore::Calibration<double> calib;
    for (std::size_t c = 0; c < models.size(); ++c) {
        calib.intrinsics.push_back(calibcore::camera_model_from_name(models[c]));
        calib.T_i_c.push_back(util::SE3(Eigen::Vector3d(0.05 * double(c + 1), -0.02, 0.01),
            util::expSO3<double>(Eigen::Vector3d(0.1, -0.2 * double(c), 0.3))));
    }
    calib.accel_bias.values << 0.1, -0.2, 0.05, 0.01, -0.02, 0.03, 0.015, -0.01, 0.02;
    calib.gyro_bias.values << 0.01, -0.02, 0.03, 0.01, 0.002, -0.003, 0.001, -0.02, 0.004, 0.003, 0.002, 0.015;
    return calib;
}

// Pose, IMU and motion-capture samples every 5 ms over duration_ns from
// kStartNs, fitted; then every knot entry is moved a little so that no
// residual is near zero.
inline void fillProblem(Problem& problem, std::int64_t duration_ns) {
    problem.calib = std::make_shared<calibcore::Calibration<double>>(calibrationWith({"pinhole"}));
    problem.mocap_calib = std::make_shared<calibcore::MocapCalibration<double>>();
    problem.mocap_calib->T_mocap_world =
        util::SE3(Eigen::Vector3d(0.3, -0.1, 0.2), util::expSO3<double>(Eigen::Vector3d(0.2, 0.1, -0.4)));
    problem.mocap_calib->T_imu_body =
        util::SE3(Eigen::Vector3d(0.02, 0.01, -0.03), util::expSO3<double>(Eigen::Vector3d(-0.1, 0.3, 0.05)));
    problem.mocap_calib->time_offset_ns = 3000000;
    problem.gravity = Eigen::Vector3d(0.2, -0.1, 9.7);
    for (std::int64_t t = kStartNs; t <= kStartNs + duration_ns; t += 5000000) {
        const double s = double(t) * 1e-9;
        problem.addPoseSample(t, analyticPose(s));
        problem.addAccelSample(t, Eigen::Vector3d(0.5 + std::sin(40 * s), -9.6, 1.0 + 0.3 * std::cos(30 * s)));
        problem.addGyroSample(t, Eigen::Vector3d(1.0 + std::cos(25 * s), -0.5, 0.7 * std::sin(35 * s)));
        // Motion capture of the body, slightly off the trajectory.
        const util::SE3 body = analyticPose(s + 0.003) * problem.mocap_calib->T_imu_body;
        const util::SE3 noise(Eigen::Vector3d(0.01 * std::sin(50 * s), 0.004, -0.006),
            util::expSO3<double>(Eigen::Vector3d(0.02, -0.01 * std::cos(20 * s), 0.015)));
        problem.addMocapSample(t, problem.mocap_calib->T_mocap_world * body * noise);
    }
    problem.fitInitialSpline();
    for (std::size_t k = 0; k < problem.spline.num_knots(); ++k) {
        Eigen::Matrix<double, 6, 1> nudge;
        for (int i = 0; i < 6; ++i) nudge[i] = 0.03 * std::sin(double(7 * k + 3 * std::size_t(i)) + 0.5);
        problem.spline.applyKnotIncrement(k, nudge);
    }
}

}  // namespace spline_problem

#endif
