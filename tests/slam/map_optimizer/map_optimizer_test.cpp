// The map optimiser: the adapter a request builds, the warning about the
// pose priors, the gauge and prior rules of a slice's problem, and a
// synthetic slice (key frames on the project's simulated trajectory, points
// seen through a pinhole camera with pixel noise, key frames linked by
// preintegrated IMU factors) optimised from a perturbed start on both back
// ends: they reach the same minimum, near the truth, with the reference key
// frame held. The outlier and odometry-link reports on the solved slice.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <random>
#include <vector>

#include "common/error_text.hpp"
#include "parameters/parameters.hpp"
#include "slam/map/map.hpp"
#include "slam/map_optimizer/map_optimizer.hpp"
#include "slam/map_optimizer/recording_adapter.hpp"
#include "slam/map_optimizer/synthetic_slice.hpp"

namespace {

using maptest::kKeyFrames;
using maptest::sliceParameters;
using maptest::SyntheticSlice;
using maptest::syntheticSlice;
using slam::MapOptimizer;

TEST(MapOptimizer, AdapterChoice) {
    odometry::Parameters parameters;
    EXPECT_EQ(MapOptimizer::build(parameters, MapOptimizer::AUTOMATIC)->problemAdapterType(), 1);
    EXPECT_EQ(MapOptimizer::build(parameters, MapOptimizer::CERES)->problemAdapterType(), 1);
    EXPECT_EQ(MapOptimizer::build(parameters, MapOptimizer::OWN_SCHUR)->problemAdapterType(), 3);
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
    const SliceResult own = optimizedSlice(MapOptimizer::OWN_SCHUR, truth);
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

namespace {

// One observation moved by 40 pixels, of a point that several key frames
// see, is the one outlier either back end
// reports, once per observation of the slice (threshold 4 deviations: a
// chance of e⁻¹⁶ for an observation with noise alone).
TEST(MapOptimizer, ReportsTheOutlyingObservation) {
    for (const int request : {MapOptimizer::CERES, MapOptimizer::OWN_SCHUR}) {
        odometry::Parameters parameters = sliceParameters();
        parameters.slam.outlierThreshold = 4;
        SyntheticSlice s = syntheticSlice(parameters, true);
        // The point seen by the most key frames, so that the others outvote it.
        int mapPointId = 0;
        for (const slam::MapPoint& point : s.map->mapPoints()) {
            if (mapPointId == 0 || s.map->observerCount(point.id) > s.map->observerCount(mapPointId)) {
                mapPointId = point.id;
            }
        }
        ASSERT_GE(s.map->observerCount(mapPointId), 4u);
        const int keyFrameId = s.map->sortedObservers(mapPointId)[1];
        s.map->observation(keyFrameId, mapPointId).pixels[0].x += 40;
        const auto optimizer = MapOptimizer::build(parameters, request);
        EXPECT_EQ(optimizer->optimize(*s.map, &s.slice), MapOptimizer::OPTIMIZED);
        std::size_t reports = 0, observations = 0;
        for (const slam::KeyFrame& keyFrame : s.map->keyFrames()) {
            observations += s.map->observedMapPoints(keyFrame.id).size();
        }
        optimizer->reportObservationOutliers(*s.map, [&](int k, int p, int camera, bool outlier) {
            ++reports;
            EXPECT_EQ(camera, 0);
            EXPECT_EQ(outlier, k == keyFrameId && p == mapPointId) << request << ": " << k << ", " << p;
        });
        EXPECT_EQ(reports, observations);
        // A removed observation is no longer reported.
        s.map->removeObservation(keyFrameId, mapPointId);
        reports = 0;
        optimizer->reportObservationOutliers(*s.map, [&](int, int, int, bool outlier) {
            ++reports;
            EXPECT_FALSE(outlier);
        });
        EXPECT_EQ(reports, observations - 1);
    }
}

// The outlier test divides an observation's squared whitened error by its
// rows: 2 for a pixel, 3 with depth. At a squared error of 2.5 thresholds²
// (a cost of half that) the observation is an outlier without depth and not
// with it; no other observation is reported.
TEST(MapOptimizer, OutlierTestCountsTheDepthRow) {
    odometry::Parameters parameters = sliceParameters();
    const double t = parameters.slam.outlierThreshold;
    for (const bool depth : {false, true}) {
        SCOPED_TRACE(depth);
        SyntheticSlice s = syntheticSlice(parameters, false);
        const int mapPointId = s.map->mapPoints().begin()->id;
        const int keyFrameId = s.map->sortedObservers(mapPointId).front();
        slam::MapPointObservation& observation = s.map->observation(keyFrameId, mapPointId);
        observation.flag = depth;
        observation.depth = 5.0f;
        auto owned = std::make_unique<maptest::RecordingAdapter>();
        owned->costlyObservations.insert({s.map->keyFrame(keyFrameId, false).mapPose.translation.data(),
            s.map->mapPoint(mapPointId).position.data()});
        owned->costlyCost = 1.25 * t * t;
        maptest::RecordingAdapter* adapter = owned.get();
        const auto optimizer = MapOptimizer::buildWithAdapter(parameters, std::move(owned), MapOptimizer::OWN_ADAPTER);
        optimizer->optimize(*s.map, &s.slice);
        ASSERT_EQ(adapter->count("reprojectionWithDepth") + adapter->count("depthAndIntrinsics"), depth ? 1 : 0);
        int outliers = 0;
        optimizer->reportObservationOutliers(*s.map, [&](int k, int p, int, bool outlier) {
            if (k == keyFrameId && p == mapPointId) {
                EXPECT_EQ(outlier, !depth);
            } else {
                EXPECT_FALSE(outlier);
            }
            outliers += outlier;
        });
        EXPECT_EQ(outliers, depth ? 0 : 1);
    }
}

}  // namespace

namespace {

// Relative-pose links along the slice without IMU states, 3 cm and 0.01 rad
// of deviation: the one link moved by half a metre is the one reported
// invalid.
TEST(MapOptimizer, ReportsOdometryLinkValidity) {
    odometry::Parameters parameters = sliceParameters();
    parameters.slam.poseGraphPositionScale = 1;
    parameters.slam.poseGraphRotationScale = 1;
    SyntheticSlice s = syntheticSlice(parameters, true, false);
    slam::PoseNoise noise{};
    for (int i = 0; i < 3; ++i) {
        noise[i * 4] = 1e-4f / std::sqrt(3.0f);
        noise[9 + i * 4] = 9e-4f;
    }
    constexpr int kMovedLink = 4;  // from key frame 4 to 5
    for (int k = 1; k < kKeyFrames; ++k) {
        slam::KeyFrameLink& link = s.map->odometryLinkOrCreate(k, k + 1);
        link.kind = slam::KeyFrameLink::RELATIVE_POSE;
        link.relativePose = s.truePoses[k].inverse() * s.truePoses[k - 1];
        link.noise = noise;
        if (k == kMovedLink) link.relativePose.translation += Eigen::Vector3d(0.5, 0, 0);
    }
    const auto optimizer = MapOptimizer::build(parameters, MapOptimizer::CERES);
    EXPECT_EQ(optimizer->optimize(*s.map, &s.slice), MapOptimizer::OPTIMIZED);
    int reports = 0;
    optimizer->reportOdometryLinkValidity(*s.map, [&](int first, int second, bool valid) {
        ++reports;
        EXPECT_EQ(second, first + 1);
        EXPECT_EQ(valid, first != kMovedLink) << first;
    });
    EXPECT_EQ(reports, kKeyFrames - 1);
}

}  // namespace

namespace {

// A marker seen by key frames 2 and 5: its corners are constant points, one
// residual each; a corner moved by 30 pixels makes that observation an
// outlier; more image points than corners are refused.
TEST(MapOptimizer, LandmarkObservations) {
    odometry::Parameters parameters = sliceParameters();
    parameters.slam.useLandmarks = true;
    parameters.slam.useVioAbsolutePrior = false;
    parameters.slam.outlierThreshold = 4;
    SyntheticSlice s = syntheticSlice(parameters, false);
    slam::Landmark& landmark = s.map->landmarkOrCreate(7);
    const slam::Camera& camera = s.map->camera(0);
    for (const Eigen::Vector3d& c : {Eigen::Vector3d(-0.1, -0.1, 2), Eigen::Vector3d(0.1, -0.1, 2),
             Eigen::Vector3d(0.1, 0.1, 2), Eigen::Vector3d(-0.1, 0.1, 2)}) {
        landmark.corners.push_back((s.truePoses[2] * camera.pose.inverse()).transformPoint(c));
    }
    for (const int keyFrameId : {2, 5}) {
        slam::LandmarkObservation& observation = s.map->addLandmarkObservation(keyFrameId, 7, 0);
        observation.accepted = observation.hasPose = true;
        for (const Eigen::Vector3d& corner : landmark.corners) {
            const Eigen::Vector3d p = (camera.pose * s.truePoses[keyFrameId - 1].inverse()).transformPoint(corner);
            observation.cornerPixels.emplace_back(float(400 * p.x() / p.z() + 320), float(400 * p.y() / p.z() + 240));
        }
    }
    s.map->landmarkObservation(5, 7, 0).cornerPixels[2].x() += 30;

    const auto optimizer = MapOptimizer::build(parameters, MapOptimizer::CERES);
    EXPECT_EQ(optimizer->optimize(*s.map, &s.slice), MapOptimizer::OPTIMIZED);
    std::vector<int> outliers;
    optimizer->reportLandmarkOutliers(*s.map, [&](int keyFrameId, int landmarkId, int cameraId, bool outlier) {
        EXPECT_EQ(landmarkId, 7);
        EXPECT_EQ(cameraId, 0);
        outliers.push_back(outlier ? keyFrameId : -keyFrameId);
    });
    EXPECT_EQ(outliers, (std::vector<int>{-2, 5}));

    auto recording = std::make_unique<maptest::RecordingAdapter>();
    maptest::RecordingAdapter& adapter = *recording;
    const auto watched = MapOptimizer::buildWithAdapter(parameters, std::move(recording), 1);
    watched->optimize(*s.map, &s.slice);
    for (const Eigen::Vector3d& corner : landmark.corners) EXPECT_TRUE(adapter.constant.at(corner.data()));
    const std::size_t observations = adapter.reprojections.size();
    s.map->landmarkObservation(2, 7, 0).cornerPixels.emplace_back(320, 240);
    EXPECT_EQ(test::errorText([&] { watched->optimize(*s.map, &s.slice); }), "invalid vector subscript");
    landmark.corners.push_back(Eigen::Vector3d(0, 0, 0));
    watched->optimize(*s.map, &s.slice);
    EXPECT_EQ(adapter.reprojections.size(), observations + 1);
}

}  // namespace

namespace {

// Intrinsics as variables, of a pinhole in normalised units whose truth is
// the prior's mean (1, 1, 0, 0): started 1 % off, the Ceres back end brings
// them back through the variable-camera residuals; the own solver refuses
// such a problem.
TEST(MapOptimizer, VariableIntrinsics) {
    odometry::Parameters parameters = sliceParameters();
    parameters.slam.optimizeCameraIntrinsics = true;
    parameters.slam.intrinsicsBlocksEnabled = true;
    parameters.slam.observationNoise = static_cast<float>(maptest::kPixelSigma / maptest::kPinhole[0]);
    SyntheticSlice s = syntheticSlice(parameters, true);
    const double unit[4] = {1, 1, 0, 0};
    slam::Camera& camera = s.map->camera(0);
    camera.model = slam::Camera::Model::build(slam::Camera::Model::PINHOLE, unit, 4);
    std::size_t observations = 0;
    for (const slam::KeyFrame& keyFrame : s.map->keyFrames()) {
        for (const int mapPointId : s.map->observedMapPoints(keyFrame.id)) {
            for (slam::PixelObservation& pixel : s.map->observation(keyFrame.id, mapPointId).pixels) {
                pixel.x = static_cast<float>((pixel.x - maptest::kPinhole[2]) / maptest::kPinhole[0]);
                pixel.y = static_cast<float>((pixel.y - maptest::kPinhole[3]) / maptest::kPinhole[1]);
                ++observations;
            }
        }
    }
    double* theta = camera.model->parameters();
    {
        auto recording = std::make_unique<maptest::RecordingAdapter>();
        maptest::RecordingAdapter& adapter = *recording;
        const auto watched = MapOptimizer::buildWithAdapter(parameters, std::move(recording), 1);
        watched->optimize(*s.map, &s.slice);
        EXPECT_EQ(adapter.count("variableCamera"), static_cast<int>(observations));
        EXPECT_EQ(adapter.count("reprojection"), 0);
        EXPECT_EQ(adapter.count("normalPrior"), 1);
        EXPECT_FALSE(adapter.constant.at(theta));
    }
    const double start[4] = {1.01, 0.99, 0.005, -0.005};
    std::copy(start, start + 4, theta);
    EXPECT_ANY_THROW(MapOptimizer::build(parameters, MapOptimizer::OWN_SCHUR)->optimize(*s.map, &s.slice));
    const auto optimizer = MapOptimizer::build(parameters, MapOptimizer::CERES);
    EXPECT_EQ(optimizer->optimize(*s.map, &s.slice), MapOptimizer::OPTIMIZED);
    // The principal point trades against the key frames' rotations, which
    // the noise leaves a few milliradians off (the back-end test's bounds).
    for (int i = 0; i < 4; ++i) EXPECT_NEAR(theta[i], unit[i], 0.004) << i;
}

}  // namespace
