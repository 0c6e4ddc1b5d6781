// Shared pieces of the IMU preintegration and factor tests: IMU intervals
// from the project's trajectory simulator, re-propagation of an interval from
// a perturbed start, tangent perturbations of a key-frame state, and the
// recovered factor's residual written out from its definition (the
// evaluator's formula, independent of the factor construction).
#ifndef QUORVANE_TESTS_SLAM_OPTIMIZATION_IMU_TEST_SUPPORT_HPP
#define QUORVANE_TESTS_SLAM_OPTIMIZATION_IMU_TEST_SUPPORT_HPP

#include <array>
#include <cmath>
#include <vector>

#include <Eigen/Core>

#include "parameters/parameters.hpp"
#include "simulation/imu_simulator.hpp"
#include "simulation/trajectory.hpp"
#include "slam/map/map_records.hpp"
#include "slam/map/recovered_imu_factor.hpp"
#include "slam/optimization/imu/imu_preintegration.hpp"
#include "slam/optimization/problem/noise_parameters.hpp"
#include "slam/optimization/residuals/quaternion_routines.hpp"

namespace imutest {

using Vector15 = Eigen::Matrix<double, 15, 1>;
using Measurement = std::array<float, 6>;

inline slam::optimization::NoiseParameters defaultNoise() {
    return slam::optimization::NoiseParameters{odometry::Parameters()};
}

// A pose and IMU state of one key frame.
struct KeyFrameState {
    util::SE3 pose;
    slam::KeyFrameImuState imu;
};

struct Step {
    double dt = 0;
    Measurement measurement{};
};

// An interval between two key frames: the true states at both ends and the
// IMU steps between them.
struct Interval {
    KeyFrameState start;
    KeyFrameState end;
    std::vector<Step> steps;
};

inline KeyFrameState trueState(const simulation::Trajectory& trajectory, double t, const Eigen::Vector3d& gyroBias,
    const Eigen::Vector3d& accBias) {
    const simulation::TrajectoryState s = trajectory.state(t);
    KeyFrameState out;
    out.pose = util::SE3(s.world_p_imu, s.world_q_imu);
    out.imu.velocity = s.world_v_imu;
    out.imu.gyroscopeBias = gyroBias;
    out.imu.accelerometerBias = accBias;
    return out;
}

// The simulator's noise-free IMU (constant biases) between the sample times
// nearest t0 and t1 at `rateHz`, on the default hand-held trajectory. Each
// step integrates the sample at the step's end over the time since the
// previous sample.
inline Interval simulatedInterval(double t0, double t1, double rateHz, const Eigen::Vector3d& gyroBias,
    const Eigen::Vector3d& accBias, double gravity) {
    const simulation::Trajectory trajectory;
    simulation::ImuNoise noise = simulation::ImuNoise::none();
    noise.initialGyroBias = gyroBias;
    noise.initialAccBias = accBias;
    const std::vector<simulation::ImuSample> samples =
        simulation::simulateImu(trajectory, noise, rateHz, t1 + 1.0, gravity, 1);
    const long first = std::lround(t0 * rateHz), last = std::lround(t1 * rateHz);
    Interval interval;
    interval.start = trueState(trajectory, samples[first].t, gyroBias, accBias);
    interval.end = trueState(trajectory, samples[last].t, gyroBias, accBias);
    for (long k = first + 1; k <= last; ++k) {
        Step step;
        step.dt = samples[k].t - samples[k - 1].t;
        for (int i = 0; i < 3; ++i) {
            step.measurement[i] = static_cast<float>(samples[k].gyroscope[i]);
            step.measurement[3 + i] = static_cast<float>(samples[k].accelerometer[i]);
        }
        interval.steps.push_back(step);
    }
    return interval;
}

inline void integrateAll(aft::ImuPreIntegrator& p, const std::vector<Step>& steps) {
    for (const Step& s : steps) p.integrate(s.dt, s.measurement.data());
}

// The predicted end of the steps from a start.
inline KeyFrameState propagate(const std::vector<Step>& steps, const KeyFrameState& start,
    const slam::optimization::NoiseParameters& noise = defaultNoise()) {
    const auto p = aft::ImuPreIntegrator::build(noise);
    p->reset(start.pose, start.imu);
    integrateAll(*p, steps);
    KeyFrameState end;
    p->predict(end.pose, end.imu);
    return end;
}

inline Eigen::Vector4d coefficients(const util::SE3& pose) { return pose.rotation.coeffs(); }

// A state moved by a 15-value tangent step: position, orientation by
// q ⊗ (θ, 1) normalised (first order the factors' tangent), velocity, biases.
inline KeyFrameState perturbed(const KeyFrameState& s, const Vector15& delta) {
    KeyFrameState out = s;
    out.pose.translation += delta.segment<3>(0);
    const Eigen::Vector4d step(delta[3], delta[4], delta[5], 1.0);
    out.pose.rotation.coeffs() = aft::quaternionProduct<double>(coefficients(s.pose), step.normalized());
    out.imu.velocity += delta.segment<3>(6);
    out.imu.gyroscopeBias += delta.segment<3>(9);
    out.imu.accelerometerBias += delta.segment<3>(12);
    return out;
}

// Tangent difference b ⊟ a with the same layout: position, velocity and bias
// differences, orientation vec(conj(q_a) ⊗ q_b) (first order θ with
// q_b = q_a ⊗ (θ, 1)).
inline Vector15 tangentDifference(const KeyFrameState& b, const KeyFrameState& a) {
    Vector15 d;
    d.segment<3>(0) = b.pose.translation - a.pose.translation;
    d.segment<3>(3) =
        aft::quaternionProduct<double>(aft::quaternionConjugate<double>(coefficients(a.pose)), coefficients(b.pose))
            .head<3>();
    d.segment<3>(6) = b.imu.velocity - a.imu.velocity;
    d.segment<3>(9) = b.imu.gyroscopeBias - a.imu.gyroscopeBias;
    d.segment<3>(12) = b.imu.accelerometerBias - a.imu.accelerometerBias;
    return d;
}

// r = M·h(x) + c of a recovered IMU factor with the 23 motion quantities
// h: Bᵀ·Rot(q_i)ᵀ·(0, 0, −1); ½·Log(conj(q_ref) ⊗ conj(q_i) ⊗ q_j);
// Rot(q_i)ᵀ·(p_j − p_i − dt·v_i); Rot(q_i)ᵀ·(v_j − v_i); the four biases.
inline Vector15 recoveredResidual(
    const aft::NonLinearRecoveredImuFactor& f, const KeyFrameState& i, const KeyFrameState& j) {
    const Eigen::Vector4d qi = coefficients(i.pose), qj = coefficients(j.pose);
    Eigen::Matrix3d Ri;
    aft::quaternionToRotationWithJacobian<double>(qi, Ri);
    const double dt = f.deltaTime;
    Eigen::Matrix<double, 23, 1> h;
    h.segment<2>(0) = f.gravityBasis.transpose() * Ri.transpose() * Eigen::Vector3d(0, 0, -1);
    h.segment<3>(2) = aft::quaternionBoxMinus<double>(
        aft::quaternionProduct<double>(aft::quaternionConjugate<double>(qi), qj), f.deltaRotation);
    h.segment<3>(5) = Ri.transpose() * (j.pose.translation - i.pose.translation - dt * i.imu.velocity);
    h.segment<3>(8) = Ri.transpose() * (j.imu.velocity - i.imu.velocity);
    h.segment<3>(11) = i.imu.gyroscopeBias;
    h.segment<3>(14) = i.imu.accelerometerBias;
    h.segment<3>(17) = j.imu.gyroscopeBias;
    h.segment<3>(20) = j.imu.accelerometerBias;
    return f.jacobian * h + f.residualOffset;
}

}  // namespace imutest

#endif
