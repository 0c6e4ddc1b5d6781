// The map optimiser: the adapter a request builds, the warning about the
// pose priors, the gauge and prior rules of a slice's problem, and a
// synthetic slice (key frames on the project's simulated trajectory, points
// seen through a pinhole camera with pixel noise, key frames linked by
// preintegrated IMU factors) optimised from a perturbed start on both back
// ends: they reach the same minimum, near the truth, with the reference key
// frame held.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <random>
#include <vector>

#include "common/error_text.hpp"
#include "common/random_draws.hpp"
#include "optimization/imu_test_support.hpp"
#include "parameters/parameters.hpp"
#include "slam/map/map.hpp"
#include "slam/map/map_slice.hpp"
#include "slam/map_optimizer/map_optimizer.hpp"
#include "slam/map_optimizer/recording_adapter.hpp"
#include "slam/optimization/imu/imu_preintegration.hpp"

namespace {

using slam::MapOptimizer;
using slam::VariableId;

constexpr int kKeyFrames = 8;
constexpr double kFirstTime = 1.0;
constexpr double kKeyFrameInterval = 0.4;
constexpr double kImuRate = 200;
constexpr double kPixelSigma = 0.5;
constexpr int kPointsPerKeyFrame = 40;
const double kPinhole[4] = {400, 400, 320, 240};

// The camera looks along the IMU's x axis: camera x = −IMU y, camera y =
// −IMU z, camera z = IMU x.
util::SE3 cameraFromImu() {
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

// Key frames 1..8 with IMU states and IMU-factor links, points 100.. seen by
// every key frame whose image holds them; with `perturb`, every non-reference
// key frame, velocity and point moved off the truth.
SyntheticSlice syntheticSlice(const odometry::Parameters& parameters, bool perturb, bool withImu = true) {
    SyntheticSlice s;
    std::mt19937 rng(11);
    std::normal_distribution<double> normal;
    const slam::optimization::NoiseParameters noise(parameters);
    slam::Camera& camera = s.map->cameraOrCreate(0);
    camera.pose = cameraFromImu();
    camera.model = slam::Camera::Model::build(slam::Camera::Model::PINHOLE, kPinhole, 4);
    s.slice.variables.push_back({VariableId::CAMERA, 0});

    std::vector<imutest::KeyFrameState> states;
    for (int k = 0; k < kKeyFrames; ++k) {
        const double t0 = kFirstTime + k * kKeyFrameInterval;
        const imutest::Interval interval = imutest::simulatedInterval(
            t0, t0 + kKeyFrameInterval, kImuRate, Eigen::Vector3d::Zero(), Eigen::Vector3d::Zero(), noise.gravity);
        states.push_back(interval.start);
        slam::KeyFrame& keyFrame = s.map->createKeyFrame(k + 1);
        keyFrame.time = t0;
        keyFrame.odometryPose = keyFrame.mapPose = interval.start.pose;
        if (k > 0) s.map->linkToPreviousKeyFrame(k + 1, k);
        s.truePoses.push_back(interval.start.pose);
        s.slice.variables.push_back({VariableId::KEY_FRAME, k + 1});
        if (!withImu) continue;
        s.map->imuStateOrCreate(k + 1) = interval.start.imu;
        if (k + 1 == kKeyFrames) break;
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
    for (int k = 0; k < kKeyFrames; ++k) {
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
        s.slice.variables.push_back({VariableId::MAP_POINT, id});
        for (int k = 0; k < kKeyFrames; ++k) {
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
    for (int k = 1; k < kKeyFrames; ++k) {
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

odometry::Parameters sliceParameters() {
    odometry::Parameters parameters;
    parameters.slam.observationNoise = static_cast<float>(kPixelSigma);
    parameters.slam.solverMaxIterations = 50;
    return parameters;
}

TEST(MapOptimizer, AdapterChoice) {
    odometry::Parameters parameters;
    EXPECT_EQ(MapOptimizer::build(parameters, MapOptimizer::AUTOMATIC)->problemAdapterType(), 1);
    EXPECT_EQ(MapOptimizer::build(parameters, MapOptimizer::CERES)->problemAdapterType(), 1);
    EXPECT_EQ(MapOptimizer::build(parameters, MapOptimizer::OWN_VARIANT_0)->problemAdapterType(), 3);
    parameters.slam.vioWindowMode = true;
    EXPECT_EQ(MapOptimizer::build(parameters, MapOptimizer::AUTOMATIC)->problemAdapterType(), 3);
    EXPECT_EQ(test::errorText([&] { MapOptimizer::build(parameters, 7); }), "Quorvane error: built without support 7");
    parameters.slam.optimizeCameraIntrinsics = true;
    EXPECT_THROW(MapOptimizer::build(parameters, MapOptimizer::CERES), std::invalid_argument);
}

TEST(MapOptimizer, WarnsOnceAboutTheVioPrior) {
    odometry::Parameters parameters;
    parameters.slam.useLandmarks = true;
    testing::internal::CaptureStderr();
    const auto optimizer = MapOptimizer::build(parameters, MapOptimizer::CERES);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
        "Quorvane WARN: Automatically disabling -useVioAbsolutePrior with -useAbsolutePosePrior, -useLandmarks\n");
    // Its pose-prior constraints then add nothing.
    SyntheticSlice s = syntheticSlice(parameters, false);
    s.map->addConstraint(3).kind = slam::KeyFrameConstraint::POSE_PRIOR;
    auto recording = std::make_unique<maptest::RecordingAdapter>();
    maptest::RecordingAdapter& adapter = *recording;
    testing::internal::CaptureStderr();
    const auto watched = MapOptimizer::buildWithAdapter(parameters, std::move(recording), 1);
    testing::internal::GetCapturedStderr();
    watched->optimize(*s.map, &s.slice);
    EXPECT_EQ(adapter.count("posePrior"), 0);
}

// With IMU states the reference key frame's pose and IMU state are constant
// and it has no gauge residual; a pose prior on it frees its orientation
// and adds the gauge residual. Without IMU states every key frame gets a
// gravity prior of weight 1/gravityPriorSigma.
TEST(MapOptimizer, GaugeAndGravityRules) {
    const odometry::Parameters parameters = sliceParameters();
    for (const bool priorOnReference : {false, true}) {
        SyntheticSlice s = syntheticSlice(parameters, false);
        if (priorOnReference) s.map->addConstraint(1).kind = slam::KeyFrameConstraint::POSE_PRIOR;
        auto recording = std::make_unique<maptest::RecordingAdapter>();
        maptest::RecordingAdapter& adapter = *recording;
        const auto optimizer = MapOptimizer::buildWithAdapter(parameters, std::move(recording), 1);
        optimizer->optimize(*s.map, &s.slice);
        slam::KeyFrame& reference = s.map->keyFrame(1, false);
        EXPECT_TRUE(adapter.constant.at(reference.mapPose.translation.data()));
        EXPECT_EQ(adapter.constant.at(reference.mapPose.rotation.coeffs().data()), !priorOnReference);
        EXPECT_EQ(adapter.constant.at(s.map->imuState(1).velocity.data()), !priorOnReference);
        EXPECT_FALSE(adapter.constant.at(s.map->keyFrame(2, false).mapPose.rotation.coeffs().data()));
        EXPECT_EQ(adapter.count("gaugeFix"), priorOnReference ? 1 : 0);
        EXPECT_EQ(adapter.count("posePrior"), priorOnReference ? 1 : 0);
        EXPECT_EQ(adapter.count("recoveredImuFactor"), kKeyFrames - 1);
        EXPECT_EQ(adapter.count("gravityPrior"), 1);  // the first key frame's, weighted by gravityPriorWeight
        EXPECT_EQ(adapter.calls.back(), "finalize");
    }
    SyntheticSlice s = syntheticSlice(parameters, false, false);
    auto recording = std::make_unique<maptest::RecordingAdapter>();
    maptest::RecordingAdapter& adapter = *recording;
    const auto optimizer = MapOptimizer::buildWithAdapter(parameters, std::move(recording), 1);
    optimizer->optimize(*s.map, &s.slice);
    ASSERT_EQ(adapter.count("gravityPrior"), kKeyFrames);
    for (const auto& prior : adapter.gravityPriors) EXPECT_FLOAT_EQ(prior.sqrtInformation(0, 0), 100);
    EXPECT_EQ(adapter.count("gaugeFix"), 1);
    EXPECT_FALSE(adapter.constant.at(s.map->keyFrame(1, false).mapPose.rotation.coeffs().data()));
}

struct SliceResult {
    std::vector<util::SE3> poses;
    std::vector<Eigen::Vector3d> points;
    double cost = 0;
};

SliceResult optimizedSlice(int request, const SyntheticSlice& truth) {
    const odometry::Parameters parameters = sliceParameters();
    SyntheticSlice s = syntheticSlice(parameters, true);
    const util::SE3 reference = s.map->keyFrame(1, false).mapPose;
    const auto optimizer = MapOptimizer::build(parameters, request);
    EXPECT_EQ(optimizer->optimize(*s.map, &s.slice), MapOptimizer::OPTIMIZED) << request;
    // The gauge: the reference key frame did not move at all.
    EXPECT_EQ(s.map->keyFrame(1, false).mapPose.translation, reference.translation);
    EXPECT_EQ(s.map->keyFrame(1, false).mapPose.rotation.coeffs(), reference.rotation.coeffs());
    SliceResult result;
    result.cost = optimizer->debugEvaluate(*s.map, &s.slice, nullptr, nullptr, nullptr, nullptr);
    for (int k = 0; k < kKeyFrames; ++k) result.poses.push_back(s.map->keyFrame(k + 1, false).mapPose);
    for (std::size_t i = 0; i < truth.truePoints.size(); ++i) {
        result.points.push_back(s.map->mapPoint(100 + static_cast<int>(i)).position);
    }
    return result;
}

// Half a pixel of noise moves the minimum off the truth by millimetres to
// centimetres (bounds below); both back ends find the same one.
TEST(MapOptimizer, BothBackEndsReachTheSameMinimumNearTheTruth) {
    const SyntheticSlice truth = syntheticSlice(sliceParameters(), false);
    const SliceResult ceres = optimizedSlice(MapOptimizer::CERES, truth);
    const SliceResult own = optimizedSlice(MapOptimizer::OWN_VARIANT_0, truth);
    EXPECT_NEAR(ceres.cost, own.cost, 1e-4 * own.cost);
    for (int k = 0; k < kKeyFrames; ++k) {
        const util::SE3& c = ceres.poses[k];
        EXPECT_LT((c.translation - own.poses[k].translation).norm(), 1e-4) << k;
        EXPECT_LT(c.rotation.angularDistance(own.poses[k].rotation), 1e-5) << k;
        EXPECT_LT((c.translation - truth.truePoses[k].translation).norm(), 0.02) << k;
        EXPECT_LT(c.rotation.angularDistance(truth.truePoses[k].rotation), 0.006) << k;
    }
    double squaredError = 0, largestDifference = 0;
    for (std::size_t i = 0; i < truth.truePoints.size(); ++i) {
        largestDifference = std::max(largestDifference, (ceres.points[i] - own.points[i]).norm());
        squaredError += (ceres.points[i] - truth.truePoints[i]).squaredNorm();
    }
    // Points 1 to 8 m away seen over baselines of about 0.5 m: depth
    // deviations of about z²·σ/(f·b), 0.16 m at 8 m. The back ends stop by
    // their own tolerances, well inside that.
    const double rmsError = std::sqrt(squaredError / double(truth.truePoints.size()));
    EXPECT_LT(rmsError, 0.25);
    EXPECT_LT(largestDifference, 0.05 * rmsError);
}

}  // namespace
