// A synthetic map slice for the map optimiser's tests and benchmark: key
// frames on the project's simulated hand-held trajectory, linked by
// preintegrated IMU factors, and points seen through a pinhole camera with
// half a pixel of noise.
#ifndef QUORVANE_TESTS_SLAM_MAP_OPTIMIZER_SYNTHETIC_SLICE_HPP
#define QUORVANE_TESTS_SLAM_MAP_OPTIMIZER_SYNTHETIC_SLICE_HPP

#include <memory>
#include <random>
#include <vector>

#include "common/random_draws.hpp"
#include "parameters/parameters.hpp"
#include "slam/map/map.hpp"
#include "slam/map/map_slice.hpp"
#include "slam/optimization/imu/imu_preintegration.hpp"
#include "slam/optimization/imu_test_support.hpp"

namespace maptest {

inline constexpr int kKeyFrames = 8;
inline constexpr double kFirstTime = 1.0;
inline constexpr double kKeyFrameInterval = 0.4;
inline constexpr double kImuRate = 200;
inline constexpr double kPixelSigma = 0.5;
inline constexpr int kPointsPerKeyFrame = 40;
inline const double kPinhole[4] = {400, 400, 320, 240};

// The camera looks along the IMU's x axis: camera x = −IMU y, camera y =
// −IMU z, camera z = IMU x.
inline util::SE3 cameraFromImu() {
    Eigen::Matrix3d R;
    R << 0, -1, 0, 0, 0, -1, 1, 0, 0;
    return util::SE3(Eigen::Vector3d(0.01, 0.02, -0.01), Eigen::Quaterniond(R));
}

struct SyntheticSlice {
    std::unique_ptr<slam::Map> map = slam::Map::build();
    slam::MapSlice slice;
    std::vector<util::SE3> truePoses;
    std::vector<Eigen::Vector3d> truePoints;
};

// Key frames 1..keyFrames with IMU states and IMU-factor links, points 100..
// seen by every key frame whose image holds them; with `perturb`, every
// non-reference key frame, velocity and point moved off the truth.
inline SyntheticSlice syntheticSlice(
    const odometry::Parameters& parameters, bool perturb, bool withImu = true, int keyFrames = kKeyFrames) {
    SyntheticSlice s;
    std::mt19937 rng(11);
    std::normal_distribution<double> normal;
    const slam::optimization::NoiseParameters noise(parameters);
    slam::Camera& camera = s.map->cameraOrCreate(0);
    camera.pose = cameraFromImu();
    camera.model = slam::Camera::Model::build(slam::Camera::Model::PINHOLE, kPinhole, 4);
    s.slice.variables.push_back({slam::VariableId::CAMERA, 0});

    std::vector<imutest::KeyFrameState> states;
    for (int k = 0; k < keyFrames; ++k) {
        const double t0 = kFirstTime + k * kKeyFrameInterval;
        const imutest::Interval interval = imutest::simulatedInterval(
            t0, t0 + kKeyFrameInterval, kImuRate, Eigen::Vector3d::Zero(), Eigen::Vector3d::Zero(), noise.gravity);
        states.push_back(interval.start);
        slam::KeyFrame& keyFrame = s.map->createKeyFrame(k + 1);
        keyFrame.time = t0;
        keyFrame.odometryPose = keyFrame.mapPose = interval.start.pose;
        if (k > 0) s.map->linkToPreviousKeyFrame(k + 1, k);
        s.truePoses.push_back(interval.start.pose);
        s.slice.variables.push_back({slam::VariableId::KEY_FRAME, k + 1});
        if (!withImu) continue;
        s.map->imuStateOrCreate(k + 1) = interval.start.imu;
        if (k + 1 == keyFrames) break;
        const auto integrator = aft::ImuPreIntegrator::build(noise);
        integrator->reset(interval.start.pose, interval.start.imu);
        imutest::integrateAll(*integrator, interval.steps);
        slam::KeyFrameLink& link = s.map->odometryLinkOrCreate(k + 1, k + 2);
        link.kind = slam::KeyFrameLink::IMU_FACTOR;
        integrator->makeFactor(link.imuFactor);
    }

    // Points in front of every key frame, observed wherever they project
    // into the 640 x 480 image.
    std::uniform_real_distribution<double> uniform(-1, 1);
    for (int k = 0; k < keyFrames; ++k) {
        for (int i = 0; i < kPointsPerKeyFrame; ++i) {
            const double x = 0.6 * uniform(rng);
            const double y = 0.45 * uniform(rng);
            const double z = 4.5 + 3.5 * uniform(rng);
            const Eigen::Vector3d p_cam(x * z, y * z, z);
            s.truePoints.push_back((s.truePoses[k] * camera.pose.inverse()).transformPoint(p_cam));
        }
    }
    for (std::size_t i = 0; i < s.truePoints.size(); ++i) {
        const int id = 100 + static_cast<int>(i);
        s.map->createMapPoint(id).position = s.truePoints[i];
        s.slice.variables.push_back({slam::VariableId::MAP_POINT, id});
        for (int k = 0; k < keyFrames; ++k) {
            const Eigen::Vector3d p_cam = (camera.pose * s.truePoses[k].inverse()).transformPoint(s.truePoints[i]);
            if (p_cam.z() < 0.5) continue;
            const double u = kPinhole[0] * p_cam.x() / p_cam.z() + kPinhole[2] + kPixelSigma * normal(rng);
            const double v = kPinhole[1] * p_cam.y() / p_cam.z() + kPinhole[3] + kPixelSigma * normal(rng);
            if (u < 0 || u > 640 || v < 0 || v > 480) continue;
            slam::MapPointObservation& observation = s.map->addObservation(k + 1, id);
            observation.pixels.push_back({0, static_cast<float>(u), static_cast<float>(v)});
        }
    }
    s.slice.referenceKeyFrame = 1;
    if (!perturb) return s;
    for (int k = 1; k < keyFrames; ++k) {
        slam::KeyFrame& keyFrame = s.map->keyFrame(k + 1, false);
        keyFrame.mapPose.translation += 0.05 * test::drawVector3(normal, rng);
        const Eigen::Vector3d turn = 0.02 * test::drawVector3(normal, rng);
        keyFrame.mapPose.rotation =
            keyFrame.mapPose.rotation * Eigen::Quaterniond(Eigen::AngleAxisd(turn.norm(), turn.normalized()));
        if (withImu) s.map->imuState(k + 1).velocity += 0.05 * test::drawVector3(normal, rng);
    }
    for (std::size_t i = 0; i < s.truePoints.size(); ++i) {
        s.map->mapPoint(100 + static_cast<int>(i)).position += 0.1 * test::drawVector3(normal, rng);
    }
    return s;
}

inline odometry::Parameters sliceParameters() {
    odometry::Parameters parameters;
    parameters.slam.observationNoise = static_cast<float>(kPixelSigma);
    parameters.slam.solverMaxIterations = 50;
    return parameters;
}

}  // namespace maptest

#endif
