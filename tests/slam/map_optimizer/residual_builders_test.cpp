// The residual builders' weights and routing: the worked examples of the
// pose and depth weights, ray rotations and tangent bases, the records an
// image observation becomes (depth, rolling shutter, either back end), and
// absolute pose samples with and without an orientation.
#include <gtest/gtest.h>

#include <cmath>

#include "parameters/parameters.hpp"
#include "slam/map/map.hpp"
#include "slam/map_optimizer/recording_adapter.hpp"
#include "slam/map_optimizer/residual_builders.hpp"

namespace {

using slam::Matrix6f;

// PoseNoise is read as two column-major 3×3 blocks. Entries 0, 4 and 8 form the rotation diagonal
// and entries 9, 13 and 17 the position diagonal; every other entry stays zero.
slam::PoseNoise isotropicNoise(float rotation, float position) {
    slam::PoseNoise noise{};
    for (int i = 0; i < 3; ++i) {
        noise[i * 4] = rotation;
        noise[9 + i * 4] = position;
    }
    return noise;
}

TEST(ResidualBuilders, PoseSqrtInformationWorkedExample) {
    // With both scales 1, the position rows come first at 1/√0.01 = 10. The rotation rows use the
    // variance times √3: 1/√(1.732e-4) ≈ 75.98.
    const Matrix6f R = slam::poseSqrtInformation(isotropicNoise(1e-4f, 0.01f), 1, 1);
    Eigen::Matrix<float, 6, 1> expected;
    const float rotation = 1 / std::sqrt(std::sqrt(3.0f) * 1e-4f);  // about 75.98
    expected << 10, 10, 10, rotation, rotation, rotation;
    EXPECT_LT((R - Matrix6f(expected.asDiagonal())).cwiseAbs().maxCoeff(), 1e-3f);
    EXPECT_NEAR(rotation, 75.98f, 0.01f);
    // A full covariance: RᵀR is its inverse and R upper triangular.
    slam::PoseNoise noise = isotropicNoise(2e-4f, 0.02f);
    // Indices 10 and 12 are entries (1,0) and (0,1) of the position block, which makes it a full
    // symmetric covariance.
    noise[9 + 1] = noise[9 + 3] = 0.005f;
    const Matrix6f full = slam::poseSqrtInformation(noise, 0.5f, 2);
    Matrix6f covariance = Matrix6f::Zero();
    // The reference divides the position block by 0.5² and the √3-scaled rotation variance by 2².
    // This pins down how each of the two scale arguments enters.
    covariance.topLeftCorner<3, 3>() = Eigen::Map<const Eigen::Matrix3f>(noise.data() + 9) / 0.25f;
    covariance.bottomRightCorner<3, 3>().diagonal().setConstant(std::sqrt(3.0f) * 2e-4f / 4);
    EXPECT_LT((full.transpose() * full * covariance - Matrix6f::Identity()).cwiseAbs().maxCoeff(), 1e-4f);
    EXPECT_TRUE(full.isUpperTriangular());
}

TEST(ResidualBuilders, DepthWeightRayRotationAndTangentBasis) {
    const util::SE3 left(Eigen::Vector3d(0.02, 0, 0), Eigen::Quaterniond::Identity());
    const util::SE3 right(Eigen::Vector3d(-0.08, 0, 0), Eigen::Quaterniond::Identity());
    // The two cameras are 0.1 apart along x. The expected weight is diagonal: 2 on both image rows
    // and 0.1 on the depth row.
    const Eigen::Matrix3f depth = slam::depthSqrtInformation(left, right, 0.5f, 2.0f);
    EXPECT_TRUE(depth.isApprox(Eigen::Vector3f(2, 2, 0.1f).asDiagonal().toDenseMatrix()));

    // On the axis the rotation is the identity and the inverse depth is 1/4.
    const slam::RayRotation onAxis = slam::rayRotation(Eigen::Vector2f::Zero(), 4, 0.001f);
    EXPECT_EQ(onAxis.rotation, Eigen::Matrix3f::Identity());
    EXPECT_EQ(onAxis.inverseDepth, 0.25f);
    // Depth 0 gives 1/0.001 = 1000, so the third argument stands in for a zero depth.
    EXPECT_FLOAT_EQ(slam::rayRotation(Eigen::Vector2f::Zero(), 0, 0.001f).inverseDepth, 1000.0f);
    const Eigen::Vector2f n(0.3f, -0.2f);
    const slam::RayRotation ray = slam::rayRotation(n, 2, 0.001f);
    // The rotation carries the unit ray through (0.3, −0.2, 1) onto the z axis and stays
    // orthonormal.
    EXPECT_LT((ray.rotation * Eigen::Vector3f(n.x(), n.y(), 1).normalized() - Eigen::Vector3f::UnitZ()).norm(), 1e-6f);
    EXPECT_LT((ray.rotation.transpose() * ray.rotation - Eigen::Matrix3f::Identity()).norm(), 1e-6f);

    // For the z axis both basis columns, (0,1,0) and (−1,0,0), are orthogonal to it and to each
    // other.
    const Eigen::Matrix<float, 3, 2> basis = slam::tangentBasis(Eigen::Vector3f::UnitZ());
    EXPECT_EQ(Eigen::Vector3f(basis.col(0)), Eigen::Vector3f(0, 1, 0));
    EXPECT_EQ(Eigen::Vector3f(basis.col(1)), Eigen::Vector3f(-1, 0, 0));
}

// fixedMap multiplies the position covariance of a pose-graph residual by
// 25; the switch's prior weight is 1/√loopClosureSwitchVariance.
TEST(ResidualBuilders, PoseGraphWeights) {
    odometry::Parameters parameters;
    auto map = slam::Map::build();
    slam::KeyFrame& a = map->createKeyFrame(1);
    slam::KeyFrame& b = map->createKeyFrame(2);
    const slam::PoseNoise noise = isotropicNoise(1e-4f, 0.01f);
    maptest::RecordingAdapter adapter;
    double weight = 1;
    // Without a weight pointer and with default parameters, this call yields a plain constraint.
    // The second call, with fixedMap and a weight, yields the robust one, as the sizes checked
    // below show.
    slam::addPoseGraphResidual(adapter, a, b, util::SE3(), noise, parameters.slam, nullptr);
    parameters.slam.fixedMap = true;
    slam::addPoseGraphResidual(adapter, a, b, util::SE3(), noise, parameters.slam, &weight);
    ASSERT_EQ(adapter.poseGraphs.size(), 1u);
    ASSERT_EQ(adapter.robustPoseGraphs.size(), 1u);
    const Matrix6f& free = adapter.poseGraphs[0].sqrtInformation;
    const Matrix6f& fixed = adapter.robustPoseGraphs[0].sqrtInformation;
    // Scaling the covariance by 25 divides the square-root information by √25 = 5 on the position
    // block only.
    EXPECT_TRUE((fixed.topLeftCorner<3, 3>().isApprox(free.topLeftCorner<3, 3>() / 5)));
    EXPECT_TRUE((fixed.bottomRightCorner<3, 3>().isApprox(free.bottomRightCorner<3, 3>())));
    EXPECT_FLOAT_EQ(
        adapter.robustPoseGraphs[0].switchPriorWeight, 1 / std::sqrt(parameters.slam.loopClosureSwitchVariance));
    // The switch weight is passed by pointer as parameter block 4.
    EXPECT_EQ(adapter.robustPoseGraphs[0].parameterBlocks[4], &weight);
}

// A map with one pinhole camera and one key frame seeing one point.
struct ObservationScene {
    std::unique_ptr<slam::Map> map = slam::Map::build();
    slam::KeyFrame* keyFrame = nullptr;
    // Seen straight from the key frame, this point projects to (400·0.16 + 320, 400·(−0.12) + 240)
    // = (384, 192).
    Eigen::Vector3d point = Eigen::Vector3d(0.4, -0.3, 2.5);
    slam::KeyFrameImageInfo rollingShutter;

    ObservationScene() {
        slam::Camera& camera = map->cameraOrCreate(0);
        const double pinhole[4] = {400, 400, 320, 240};
        camera.model = slam::Camera::Model::build(slam::Camera::Model::PINHOLE, pinhole, 4);
        keyFrame = &map->createKeyFrame(1);
        rollingShutter.rollingShutterReference = 240;
        rollingShutter.rollingShutterSecondsPerUnit = 1e-5f;
    }
    slam::ObservationInput input(bool depth, bool withRollingShutter) {
        slam::ObservationInput in;
        in.rollingShutter = withRollingShutter ? &rollingShutter : nullptr;
        in.point = point.data();
        in.pixel = Eigen::Vector2f(400 * 0.4f / 2.5f + 320, 400 * -0.3f / 2.5f + 240);
        in.depthFlag = depth;
        // The depth is the range |point| ≈ 2.55, not the z coordinate 2.5.
        in.depth = static_cast<float>(point.norm());
        in.sigma = 0.5f;
        in.depthWeight = Eigen::Vector3f(2, 2, 0.1f).asDiagonal();
        return in;
    }
};

TEST(ResidualBuilders, ObservationRouting) {
    ObservationScene scene;
    maptest::RecordingAdapter adapter;
    // Without depth: kind 0 in normalised coordinates, weight focal length / σ.
    EXPECT_NE(slam::addObservationResidual(*scene.map, adapter, *scene.keyFrame, scene.input(false, false), true), 0u);
    ASSERT_EQ(adapter.reprojections.size(), 1u);
    // The normalised observation is ((384 − 320)/400, (192 − 240)/400) = (0.16, −0.12), and the
    // weight is focal 400 / σ 0.5 = 800.
    EXPECT_TRUE(adapter.reprojections[0].observation.isApprox(Eigen::Vector2f(0.16f, -0.12f)));
    EXPECT_TRUE(adapter.reprojections[0].sqrtInformation.isApprox(Eigen::Matrix2f::Identity() * 800));
    // Depth without rolling shutter: kind 1 with the depth weight.
    slam::addObservationResidual(*scene.map, adapter, *scene.keyFrame, scene.input(true, false), true);
    ASSERT_EQ(adapter.depthReprojections.size(), 1u);
    // This record carries the inverse range, about 0.392.
    EXPECT_NEAR(adapter.depthReprojections[0].inverseDepth, 1 / scene.point.norm(), 1e-6);
    // Depth with rolling shutter: the depth-aided record without intrinsics,
    // its image position normalised as the residual predicts it, the inverse
    // depth along the optical axis, τ = (y − reference)·(−time per row).
    slam::addObservationResidual(*scene.map, adapter, *scene.keyFrame, scene.input(true, true), true);
    ASSERT_EQ(adapter.depthAndIntrinsics.size(), 1u);
    const auto& record = adapter.depthAndIntrinsics[0];
    // The third component is 1/2.5 = 0.4, the inverse of the z coordinate rather than of the
    // range.
    EXPECT_LT((record.observation - Eigen::Vector3f(0.16f, -0.12f, 0.4f)).cwiseAbs().maxCoeff(), 1e-5f);
    EXPECT_EQ(record.intrinsicCount, 0);
    EXPECT_EQ(record.projection, nullptr);
    EXPECT_EQ(record.parameterBlocks[3], nullptr);
    // (192 − 240)·(−1e-5) = 4.8e-4 seconds.
    EXPECT_FLOAT_EQ(record.rollingShutterTimeOffset, (192.0f - 240.0f) * -1e-5f);
    EXPECT_EQ(record.keyFrameImageInfo, &scene.rollingShutter);
    Eigen::Matrix3f weight = Eigen::Matrix3f::Zero();
    // The image rows take 800 in place of depthWeight's 2s; only the depth row's 0.1 is kept.
    weight.diagonal() << 800, 800, 0.1f;
    EXPECT_TRUE(record.sqrtInformation.isApprox(weight));
    // The own solver takes no depth-aided record: kind 1 instead.
    slam::addObservationResidual(*scene.map, adapter, *scene.keyFrame, scene.input(true, true), false);
    EXPECT_EQ(adapter.depthReprojections.size(), 2u);
    EXPECT_EQ(adapter.depthAndIntrinsics.size(), 1u);
}

// A sample without orientation gives a finite position-only prior; with
// one, a pose prior; ignoring altitude drops the vertical position row.
TEST(ResidualBuilders, AbsolutePosePriors) {
    odometry::Parameters parameters;
    auto map = slam::Map::build();
    slam::KeyFrame& keyFrame = map->createKeyFrame(1);
    slam::AbsolutePoseSample sample;
    sample.position = Eigen::Vector3d(1, 2, 3);
    sample.positionCovariance = Eigen::Vector3d(0.04, 0.04, 0.25).asDiagonal();
    maptest::RecordingAdapter adapter;
    slam::addAbsolutePosePrior(adapter, keyFrame, sample, parameters.slam);
    ASSERT_EQ(adapter.positionOnlyPriors.size(), 1u);
    // The weights are 1/√0.04 = 5 on x and y and 1/√0.25 = 2 on the vertical axis.
    EXPECT_TRUE(
        adapter.positionOnlyPriors[0].sqrtInformation.isApprox(Eigen::Vector3f(5, 5, 2).asDiagonal().toDenseMatrix()));
    EXPECT_EQ(adapter.positionOnlyPriors[0].position, sample.position);

    sample.hasOrientation = true;
    sample.orientation = Eigen::Quaterniond(Eigen::AngleAxisd(0.3, Eigen::Vector3d::UnitZ()));
    sample.orientationCovariance = Eigen::Matrix3d::Identity() * 1e-4;
    parameters.slam.absolutePriorIgnoresAltitude = true;
    slam::addAbsolutePosePrior(adapter, keyFrame, sample, parameters.slam);
    ASSERT_EQ(adapter.posePriors.size(), 1u);
    const Matrix6f& R = adapter.posePriors[0].sqrtInformation;
    EXPECT_TRUE(R.allFinite());
    // With absolutePriorIgnoresAltitude, row 2 (vertical position) is all zeros, yet every entry
    // stays finite.
    EXPECT_EQ(R.row(2).cwiseAbs().maxCoeff(), 0.0f);
    // The x position weight is still 1/√0.04.
    EXPECT_NEAR(R(0, 0), 5, 1e-4);
    // The prior keeps the sample orientation as raw quaternion coefficients.
    EXPECT_EQ(adapter.posePriors[0].rotation, sample.orientation.coeffs());
}

// The gravity prior's basis is orthogonal to the up direction the odometry
// measured in the key frame's body.
TEST(ResidualBuilders, GravityPriorBasis) {
    auto map = slam::Map::build();
    slam::KeyFrame& keyFrame = map->createKeyFrame(1);
    keyFrame.odometryPose.rotation = Eigen::AngleAxisd(0.4, Eigen::Vector3d(1, 2, 0).normalized());
    maptest::RecordingAdapter adapter;
    slam::addGravityPrior(adapter, keyFrame, 7);
    ASSERT_EQ(adapter.gravityPriors.size(), 1u);
    const auto& record = adapter.gravityPriors[0];
    // The up direction in the body is the world z axis rotated back by the odometry orientation.
    const Eigen::Vector3f up = (keyFrame.odometryPose.rotation.conjugate() * Eigen::Vector3d::UnitZ()).cast<float>();
    EXPECT_LT((record.basis.transpose() * up).norm(), 1e-6f);
    EXPECT_EQ(record.direction, Eigen::Vector3f::UnitZ());
    // The last argument of addGravityPrior becomes the isotropic weight 7 on both tangent
    // directions.
    EXPECT_TRUE(record.sqrtInformation.isApprox(Eigen::Matrix2f::Identity() * 7));
    // Parameter block 0 is the map pose's rotation coefficients, not the odometry pose's.
    EXPECT_EQ(record.parameterBlocks[0], keyFrame.mapPose.rotation.coeffs().data());
}

}  // namespace
