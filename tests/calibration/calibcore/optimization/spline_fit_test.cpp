// A spline fitted to the poses of a simulated trajectory predicts what the
// simulated IMU measured, within the IMU's noise.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <vector>

#include "calibcore/optimization/spline_linearize.hpp"
#include "calibcore/optimization/spline_optimization.hpp"
#include "simulation/imu_simulator.hpp"
#include "simulation/trajectory.hpp"

namespace spline_fit_test {

using Problem = calibcore::SplineOptimization<5, double>;
using Linearizer = calibcore::LinearizeSplineOpt<5, double, calibcore::SparseHashAccumulator<double>>;

constexpr double kRateHz = 200;
constexpr double kDuration = 3;  // seconds
constexpr double kGravity = 9.81;

std::int64_t nanoseconds(double seconds) { return std::llround(seconds * 1e9); }

// Gauss-Newton on the pose residuals alone, from the initial fit.
void fitToPoses(Problem& problem) {
    problem.fitInitialSpline();
    for (int iteration = 0; iteration < 6; ++iteration) {
        Linearizer lin(problem.state_size, &problem.spline, problem.common_data);
        lin.accumulate_poses(problem.pose_samples);
        lin.accum.assemble_hessian();
        // A light damping keeps the blocks no pose touches (biases, the last
        // knot) at zero.
        const Eigen::VectorXd damping = Eigen::VectorXd::Constant(Eigen::Index(problem.state_size), 1e-6);
        const Eigen::VectorXd step = lin.accum.solve_normal_equations(damping);
        ASSERT_TRUE(step.allFinite());
        problem.applyIncrement(-step, problem.intrinsic_offsets);
    }
}

struct ImuRms {
    Eigen::Vector3d gyro = Eigen::Vector3d::Zero();
    Eigen::Vector3d accel = Eigen::Vector3d::Zero();
};

// Per-axis RMS of the spline's predictions minus the samples, gravity
// (0, 0, −g) in the world, so that the accelerometer reads Rᵀ(a + (0, 0, g)).
ImuRms predictionRms(const Problem& problem, const std::vector<simulation::ImuSample>& samples) {
    ImuRms rms;
    const Eigen::Vector3d g(0, 0, kGravity);
    int count = 0;
    for (const simulation::ImuSample& sample : samples) {
        const std::int64_t t = nanoseconds(sample.t);
        if (t < problem.spline.minTimeNs() || t > problem.spline.maxTimeNs()) continue;
        calibcore::Se3Spline<5, double>::AccelPosSO3JacobianStruct J;
        const Eigen::Vector3d r_a =
            problem.spline.accelResidual(t, sample.accelerometer, calibcore::CalibAccelBias<double>(), g, J);
        const Eigen::Vector3d r_g =
            problem.spline.gyroscopeResidual(t, sample.gyroscope, calibcore::CalibGyroscopeBias<double>());
        rms.accel += r_a.cwiseAbs2();
        rms.gyro += r_g.cwiseAbs2();
        ++count;
    }
    EXPECT_GT(count, int(kDuration * kRateHz * 0.95));
    rms.accel = (rms.accel / count).cwiseSqrt();
    rms.gyro = (rms.gyro / count).cwiseSqrt();
    return rms;
}

TEST(SplineFit, FittedTrajectoryReproducesTheImuWithinItsNoise) {
    const simulation::Trajectory trajectory;
    Problem problem(10000000, 1e-12);
    problem.calib = std::make_shared<calibcore::Calibration<double>>();
    problem.mocap_calib = std::make_shared<calibcore::MocapCalibration<double>>();
    for (int i = 0; i <= int(kDuration * kRateHz); ++i) {
        const double t = i / kRateHz;
        const simulation::TrajectoryState state = trajectory.state(t);
        problem.addPoseSample(nanoseconds(t), util::SE3(state.world_p_imu, state.world_q_imu));
    }
    fitToPoses(problem);

    // Noise-free signals: the fit's own error, far below the noise.
    simulation::ImuNoise noise;
    noise.accBiasRandomWalk = 0;
    noise.gyroBiasRandomWalk = 0;
    const double gyro_std = noise.gyroNoiseDensity * std::sqrt(kRateHz);
    const double accel_std = noise.accNoiseDensity * std::sqrt(kRateHz);
    const ImuRms exact = predictionRms(
        problem, simulation::simulateImu(trajectory, simulation::ImuNoise::none(), kRateHz, kDuration, kGravity, 1));
    for (int a = 0; a < 3; ++a) {
        EXPECT_LT(exact.gyro[a], 0.01 * gyro_std) << a;
        EXPECT_LT(exact.accel[a], 0.01 * accel_std) << a;
    }
    // Noisy samples: the residuals are the noise.
    const ImuRms noisy =
        predictionRms(problem, simulation::simulateImu(trajectory, noise, kRateHz, kDuration, kGravity, 7));
    for (int a = 0; a < 3; ++a) {
        EXPECT_GT(noisy.gyro[a], 0.85 * gyro_std) << a;
        EXPECT_LT(noisy.gyro[a], 1.15 * gyro_std) << a;
        EXPECT_GT(noisy.accel[a], 0.85 * accel_std) << a;
        EXPECT_LT(noisy.accel[a], 1.15 * accel_std) << a;
    }
}

}  // namespace spline_fit_test
