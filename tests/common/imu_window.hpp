// A window of key frames on the simulated trajectory, linked by the IMU
// factors of the noise-free samples between them.
#ifndef QUORVANE_TESTS_COMMON_IMU_WINDOW_HPP
#define QUORVANE_TESTS_COMMON_IMU_WINDOW_HPP

#include <memory>

#include <Eigen/Core>

#include "slam/map/map.hpp"
#include "slam/optimization/imu/imu_preintegration.hpp"
#include "slam/optimization/imu_test_support.hpp"

namespace test {

inline constexpr double kImuWindowSpacing = 0.25;  // seconds between key frames

// Key frames firstId .. firstId + count − 1 at their true states on the
// simulated trajectory, each linked to the one before by the IMU factor of
// the noise-free samples between them.
inline std::unique_ptr<slam::Map> imuWindow(int count, int firstId = 1) {
    const auto noise = imutest::defaultNoise();
    const Eigen::Vector3d gyroBias(0.01, -0.02, 0.015), accBias(0.05, 0.02, -0.04);
    auto map = slam::Map::build();
    for (int k = 0; k < count; ++k) {
        const int id = firstId + k;
        const double t0 = 3.0 + kImuWindowSpacing * (k - 1), t1 = 3.0 + kImuWindowSpacing * k;
        const imutest::Interval interval = imutest::simulatedInterval(
            k == 0 ? t1 : t0, k == 0 ? t1 + kImuWindowSpacing : t1, 200, gyroBias, accBias, noise.gravity);
        slam::KeyFrame& keyFrame = map->createKeyFrame(id);
        keyFrame.time = t1;
        slam::KeyFrameImuState& imuState = map->imuStateOrCreate(id);
        if (k == 0) {
            keyFrame.mapPose = interval.start.pose;
            imuState = interval.start.imu;
            keyFrame.odometryPose = keyFrame.mapPose;
            continue;
        }
        // Each key frame at the predicted end of its interval: every factor
        // is zero at the window's states.
        map->linkToPreviousKeyFrame(id, id - 1);
        const auto integrator = aft::ImuPreIntegrator::build(noise);
        integrator->reset(map->keyFrame(id - 1, false).mapPose, map->imuState(id - 1));
        imutest::integrateAll(*integrator, interval.steps);
        integrator->predict(keyFrame.mapPose, imuState);
        keyFrame.odometryPose = keyFrame.mapPose;
        aft::NonLinearRecoveredImuFactor factor;
        integrator->makeFactor(factor);
        map->odometryLinkOrCreate(id - 1, id) = slam::KeyFrameLink::makeImuFactor(factor);
    }
    return map;
}

}  // namespace test

#endif
