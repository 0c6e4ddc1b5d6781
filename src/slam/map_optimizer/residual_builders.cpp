/*
 * Builds the residual records of the map optimiser: each add function turns one observation, link
 * or prior of the map into a record of the residual builders' types and hands it to the
 * ProblemAdapter, returning the adapter's ResidualBlockId. The records point their parameter
 * blocks straight into key frames, map points, cameras and IMU states, so the adapter solves on
 * the map's own storage. Noise is turned into square-root information by small helpers shared by
 * the builders. An observation whose pixel the camera model cannot unproject adds nothing and
 * yields id 0.
 */
#include "slam/map_optimizer/residual_builders.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <type_traits>

#include <Eigen/Cholesky>
#include <Eigen/Geometry>
#include <Eigen/LU>

#include "parameters/parameters.hpp"
#include "slam/optimization/imu/imu_factor.hpp"
#include "util/error.hpp"

namespace slam {
namespace {

using Records = ProblemAdapter::ResidualBlock;

// imuStateBlock hands the adapter a pointer to velocity as one nine-double block, so velocity,
// gyroscope bias and accelerometer bias must lie back to back with no padding, in that order.
static_assert(std::is_standard_layout_v<KeyFrameImuState> && sizeof(KeyFrameImuState) == 9 * sizeof(double) &&
        offsetof(KeyFrameImuState, gyroscopeBias) == 3 * sizeof(double) &&
        offsetof(KeyFrameImuState, accelerometerBias) == 6 * sizeof(double),
    "an IMU state is nine consecutive doubles");

// The smallest depth of a depth observation, metres.
constexpr float kMinimumDepth = 0.001f;
// Rays within this angle (radians) of the optical axis keep the identity.
constexpr float kRayRotationThreshold = 0.001f;

// The pointers go into the key frame's map pose, so a solve writes its result there; the
// orientation block is Eigen's coefficient order x, y, z, w.
double* position(KeyFrame& k) { return k.mapPose.translation.data(); }
double* orientation(KeyFrame& k) { return k.mapPose.rotation.coeffs().data(); }

// R with RᵀR = Σ⁻¹ (upper triangular) of a covariance: LU inverse, then the
// Cholesky factor of the inverse.
template <int N>
Eigen::Matrix<float, N, N> sqrtInformationOf(const Eigen::Matrix<float, N, N>& covariance) {
    const Eigen::Matrix<float, N, N> information = covariance.partialPivLu().inverse();
    const Eigen::Matrix<float, N, N> L = information.llt().matrixL();
    return L.transpose();
}

// The 2 x 2 whitening of an observation: the model's pixel noise over σ,
// column by column (J00, J10, J01, J11).
Eigen::Matrix2f pixelWeight(Camera::Model& model, const float pixel[2], float sigma) {
    // pixelNoise fills J column-major, which matches the default storage of Eigen::Matrix2f, so
    // the map needs no transpose.
    float J[4];
    model.pixelNoise(J, pixel);
    return Eigen::Map<const Eigen::Matrix2f>(J) / sigma;
}

}  // namespace

// The first of the nine doubles checked by the static_assert above.
double* imuStateBlock(KeyFrameImuState& state) { return state.velocity.data(); }

// The noise holds the 3 x 3 rotation covariance in its first nine floats and the position
// covariance in the next nine; the residual puts position first, then rotation.
Matrix6f poseSqrtInformation(const PoseNoise& noise, float a, float b) {
    const Eigen::Map<const Eigen::Matrix3f> rotationCovariance(noise.data());
    const Eigen::Map<const Eigen::Matrix3f> positionCovariance(noise.data() + 9);
    Matrix6f covariance = Matrix6f::Zero();
    // Dividing the covariance by a² scales the position rows of R by a; with a = 0.2 the position
    // weight drops to a fifth.
    covariance.topLeftCorner<3, 3>() = positionCovariance / (a * a);
    // The rotation block is made isotropic from the Frobenius norm and the cross terms are
    // dropped; e.g. diag(0.01, 0.01, 0.01) with b = 1 gives e ≈ 0.0173 and a rotation weight near
    // 7.6.
    const float e = std::sqrt(rotationCovariance.squaredNorm()) / (b * b);
    covariance.bottomRightCorner<3, 3>() = e * Eigen::Matrix3f::Identity();
    return sqrtInformationOf<6>(covariance);
}

Eigen::Matrix3f positionSqrtInformation(const Eigen::Matrix3f& covariance) { return sqrtInformationOf<3>(covariance); }

Eigen::Matrix3f depthSqrtInformation(const util::SE3& pose1, const util::SE3& pose2, float sigma, float scale) {
    // The baseline is the length of the translation between the two poses; e.g. baseline 0.5,
    // scale 2 and σ 0.01 give the diagonal 100, 100, 25.
    const double baseline = (pose2 * pose1.inverse()).translation.norm();
    const float depthScale = static_cast<float>(baseline / static_cast<double>(scale));
    return Eigen::Vector3f(1 / sigma, 1 / sigma, depthScale / sigma).asDiagonal();
}

RayRotation rayRotation(const Eigen::Vector2f& normalized, float depth, float minimumDepth) {
    RayRotation out;
    const Eigen::Vector3f d = Eigen::Vector3f(normalized.x(), normalized.y(), 1.0f).normalized();
    // Since d.z > 0, s = |z × d| is the sine of the angle between d and the optical axis, and asin
    // yields it in [0, π/2].
    Eigen::Vector3f axis(-d.y(), d.x(), 0.0f);  // z × d
    const float s = axis.norm();
    const float theta = std::asin(s);
    if (std::abs(theta) > kRayRotationThreshold) {
        if (s * s > 0.0f) axis /= s;
        // Turning by −θ about the axis maps d onto z; e.g. normalised (1, 0) gives θ = π/4 about
        // y, and (0.707, 0, 0.707) becomes (0, 0, 1).
        out.rotation = Eigen::AngleAxisf(-theta, axis).toRotationMatrix();
    }
    // A NaN depth takes the minimum as well.
    const float clamped = depth > minimumDepth ? depth : minimumDepth;
    // A depth of 0 is clamped to 0.001 and yields an inverse depth of 1000.
    out.inverseDepth = static_cast<float>(1.0 / static_cast<double>(clamped));
    return out;
}

Eigen::Matrix<float, 3, 2> tangentBasis(const Eigen::Vector3f& v) {
    return aft::tangentBasis(v.cast<double>()).cast<float>();
}

// Rotates v by the inverse of the pose's rotation, Rᵀv, using the standard quaternion rotation
// formula; the conjugate keeps w, so q.w() is used as is, and q is taken to be a unit quaternion.
Eigen::Vector3f inverseRotate(const util::SE3& pose, const Eigen::Vector3f& v) {
    // y + 2w(u × y) + 2u × (u × y) with (u, w) = conj(q).
    const Eigen::Quaternionf q = pose.rotation.cast<float>();
    const Eigen::Vector3f u = -q.vec();
    const Eigen::Vector3f uv2 = 2.0f * u.cross(v);
    return v + q.w() * uv2 + u.cross(uv2);
}

ResidualBlockId addObservationResidual(Map& map, ProblemAdapter& adapter, KeyFrame& keyFrame,
    const ObservationInput& input, bool depthAndIntrinsicsSupported) {
    Camera& camera = map.camera(input.cameraId);
    if (!camera.model) util::throwError("camera %d has no model", input.cameraId);
    Camera::Model& model = *camera.model;
    // Intrinsics become variables only with a variable camera, a projection and a model that has
    // parameters; otherwise the residual works in normalised coordinates.
    const bool useIntrinsics = input.variableCamera && input.projection != nullptr && model.parameterCount() > 0;
    const float pixel[2] = {input.pixel.x(), input.pixel.y()};
    double n[2];
    // A pixel the model cannot unproject adds no residual, and the caller gets id 0.
    if (!model.pixelToNormalizedWithJacobian(pixel, n)) return 0;
    const Eigen::Vector2f normalized(static_cast<float>(n[0]), static_cast<float>(n[1]));
    const KeyFrameImageInfo* rs = input.rollingShutter;
    // The rolling-shutter time offset depends on the readout row of this pixel; without image info
    // it is zero.
    const float tau = rs != nullptr ? rs->timeOffset(model.readoutY(pixel)) : 0.0f;
    double* cameraPosition = camera.pose.translation.data();
    double* cameraOrientation = camera.pose.rotation.coeffs().data();

    if (input.depthFlag) {
        const bool rollingShutterDepth = rs != nullptr && depthAndIntrinsicsSupported;
        // Without intrinsics and without rolling-shutter depth support, the residual works on the
        // ray rotated onto the optical axis and takes the full 3 x 3 depth weight; image info
        // present but unsupported is then dropped.
        if (!useIntrinsics && !rollingShutterDepth) {
            const RayRotation ray = rayRotation(normalized, input.depth, kMinimumDepth);
            Records::ReprojectionErrorWithDepth record;
            record.rayRotation = ray.rotation;
            record.inverseDepth = ray.inverseDepth;
            record.sqrtInformation = input.depthWeight;
            // In both depth records the camera pose is copied in as a constant, not passed as a
            // parameter block.
            record.cameraPose = camera.pose;
            record.parameterBlocks[0] = position(keyFrame);
            record.parameterBlocks[1] = orientation(keyFrame);
            record.parameterBlocks[2] = input.point;
            return adapter.addReprojectionErrorWithDepth(record);
        }
        Records::ReprojectionErrorWithDepthAndIntrinsics record;
        record.sqrtInformation.setZero();
        record.sqrtInformation.topLeftCorner<2, 2>() = pixelWeight(model, pixel, input.sigma);
        // This record whitens the pixel with the model's pixel noise and keeps only the depth
        // entry of the given depth weight.
        record.sqrtInformation(2, 2) = input.depthWeight(2, 2);
        // Inverse depth along the optical axis: the ray's depth times the
        // cosine of its angle to the axis.
        const double s = n[0] * n[0] + n[1] * n[1] + 1.0;
        // k = 1/√(1 + x² + y²) is the cosine of the ray's angle; e.g. n = (1, 0) and depth 2 give
        // k ≈ 0.707 and inverse depth ≈ 0.707.
        const double k = s > 0 ? 1 / std::sqrt(s) : 1.0;
        const float depth = input.depth > kMinimumDepth ? input.depth : kMinimumDepth;
        const float inverseDepth = static_cast<float>(1 / (static_cast<double>(depth) * k));
        // The image position in the coordinates the residual predicts: the
        // model's with intrinsics, normalised without.
        const Eigen::Vector2f image = useIntrinsics ? input.pixel : normalized;
        record.observation = Eigen::Vector3f(image.x(), image.y(), inverseDepth);
        record.cameraTranslation = camera.pose.translation;
        record.cameraRotation = camera.pose.rotation.coeffs();
        record.intrinsicCount = useIntrinsics ? model.parameterCount() : 0;
        record.projection = useIntrinsics ? input.projection : nullptr;
        record.rollingShutterTimeOffset = tau;
        record.keyFrameImageInfo = rs;
        record.parameterBlocks[0] = position(keyFrame);
        record.parameterBlocks[1] = orientation(keyFrame);
        record.parameterBlocks[2] = input.point;
        // Without intrinsics the fourth block stays null and intrinsicCount is 0, so the record's
        // residual uses only the first three blocks.
        record.parameterBlocks[3] = useIntrinsics ? model.parameters() : nullptr;
        return adapter.addReprojectionErrorWithDepthAndIntrinsics(record);
    }

    const Eigen::Matrix2f W = pixelWeight(model, pixel, input.sigma);
    // Without depth, camera position and orientation are parameter blocks, so the camera pose can
    // be optimised; with intrinsics the observation stays in pixels.
    if (useIntrinsics) {
        Records::ReprojectionErrorWithVariableCamera record;
        record.observation = input.pixel;
        record.sqrtInformation = W;
        record.rollingShutterTimeOffset = tau;
        record.keyFrameImageInfo = rs;
        record.intrinsicCount = model.parameterCount();
        record.projection = input.projection;
        double* blocks[6] = {position(keyFrame), orientation(keyFrame), input.point, cameraPosition, cameraOrientation,
            model.parameters()};
        std::copy(blocks, blocks + 6, record.parameterBlocks);
        return adapter.addReprojectionErrorWithVariableCamera(record);
    }
    Records::ReprojectionError record;
    record.observation = normalized;
    record.sqrtInformation = W;
    record.rollingShutterTimeOffset = tau;
    record.keyFrameImageInfo = rs;
    double* blocks[5] = {position(keyFrame), orientation(keyFrame), input.point, cameraPosition, cameraOrientation};
    std::copy(blocks, blocks + 5, record.parameterBlocks);
    return adapter.addReprojectionError(record);
}

ResidualBlockId addPoseGraphResidual(ProblemAdapter& adapter, KeyFrame& first, KeyFrame& second,
    const util::SE3& relativePose, const PoseNoise& noise, const odometry::ParametersSlam& parameters,
    double* switchWeight) {
    // fixedMap loosens the position weight to a fifth of poseGraphPositionScale.
    const float a = (parameters.fixedMap ? 0.2f : 1.0f) * parameters.poseGraphPositionScale;
    const float b = parameters.poseGraphRotationScale;
    Records::PoseMeasurement measurement;
    measurement.translation = relativePose.translation;
    measurement.rotation = relativePose.rotation.coeffs();
    measurement.sqrtInformation = poseSqrtInformation(noise, a, b);
    double* blocks[4] = {position(first), orientation(first), position(second), orientation(second)};
    // With a switch variable the constraint becomes switchable: the fifth block is the switch,
    // pulled by a prior of weight one over the switch deviation, e.g. variance 0.25 gives 2.
    if (switchWeight != nullptr) {
        Records::RobustPoseGraphConstraint record;
        // Assigning through the base reference copies only the shared measurement fields into the
        // record.
        static_cast<Records::PoseMeasurement&>(record) = measurement;
        const float deviation = std::sqrt(parameters.loopClosureSwitchVariance);
        record.switchPriorWeight = static_cast<float>(1.0 / static_cast<double>(deviation));
        std::copy(blocks, blocks + 4, record.parameterBlocks);
        record.parameterBlocks[4] = switchWeight;
        return adapter.addRobustPoseGraphConstraint(record);
    }
    Records::PoseGraphConstraint record;
    static_cast<Records::PoseMeasurement&>(record) = measurement;
    std::copy(blocks, blocks + 4, record.parameterBlocks);
    return adapter.addPoseGraphConstraint(record);
}

ResidualBlockId addOdometryLinkResidual(Map& map, ProblemAdapter& adapter, KeyFrame& first, KeyFrame& second,
    const KeyFrameLink& link, const odometry::ParametersSlam& parameters) {
    if (link.kind == KeyFrameLink::RELATIVE_POSE) {
        PoseNoise noise = link.noise;
        // Every entry of both covariances is scaled; the rotation part therefore scales its
        // Frobenius norm, and with it e, by the same factor.
        for (float& value : noise) value *= parameters.odometryLinkNoiseScale;
        return addPoseGraphResidual(adapter, first, second, link.relativePose, noise, parameters, nullptr);
    }
    // Both key frames need an IMU state in the map for the six blocks below.
    if (link.kind < KeyFrameLink::IMU_SAMPLE || link.kind > KeyFrameLink::VIO_FACTOR) util::throwCheckFailure(414);
    double* blocks[6] = {position(first), orientation(first), imuStateBlock(map.imuState(first.id)), position(second),
        orientation(second), imuStateBlock(map.imuState(second.id))};
    switch (link.kind) {
        case KeyFrameLink::IMU_SAMPLE: {
            Records::ImuFactor record;
            // dt is the time between the two key frames, narrowed to float; the sample stores the
            // gyroscope in its first three values and the accelerometer in the last three.
            record.dt = static_cast<float>(second.time - first.time);
            record.gyro = Eigen::Vector3f(link.imuSample[0], link.imuSample[1], link.imuSample[2]);
            record.acc = Eigen::Vector3f(link.imuSample[3], link.imuSample[4], link.imuSample[5]);
            std::copy(blocks, blocks + 6, record.parameterBlocks);
            return adapter.addImuFactor(record);
        }
        case KeyFrameLink::IMU_FACTOR: {
            optimization::ImuBlock<aft::NonLinearRecoveredImuFactor> record;
            record.factor = link.imuFactor;
            std::copy(blocks, blocks + 6, record.parameterBlocks);
            return adapter.addRecoveredImuFactor(record);
        }
        // Every kind in range other than the two above is built as a VIO factor.
        default: {
            Records::VioFactor record;
            static_cast<VioFactorPayload&>(record) = link.vioFactor;
            std::copy(blocks, blocks + 6, record.parameterBlocks);
            return adapter.addVioFactor(record);
        }
    }
}

ResidualBlockId addGravityPrior(ProblemAdapter& adapter, KeyFrame& keyFrame, float weight) {
    const Eigen::Vector3f up(0, 0, 1);
    Records::GravityPrior record;
    // The up direction is carried into the key frame's odometry frame, and the prior constrains
    // its two tangent directions, with one weight on both.
    record.basis = tangentBasis(inverseRotate(keyFrame.odometryPose, up));
    record.direction = up;
    record.sqrtInformation = Eigen::Vector2f(weight, weight).asDiagonal();
    record.parameterBlocks[0] = orientation(keyFrame);
    return adapter.addGravityPrior(record);
}

ResidualBlockId addAbsolutePosePrior(ProblemAdapter& adapter, KeyFrame& keyFrame, const AbsolutePoseSample& sample,
    const odometry::ParametersSlam& parameters) {
    const Eigen::Matrix3f positionCovariance =
        sample.positionCovariance.cast<float>() * parameters.absolutePositionCovarianceScale;
    const Eigen::Matrix3f orientationCovariance =
        sample.orientationCovariance.cast<float>() * parameters.absoluteOrientationCovarianceScale;
    // A sample without orientation, or with a non-finite scaled orientation covariance, gives a
    // position-only prior, though the orientation block is still passed.
    if (!sample.hasOrientation || !orientationCovariance.allFinite()) {
        Records::AbsolutePositionPrior record;
        record.position = sample.position;
        record.sqrtInformation = positionSqrtInformation(positionCovariance);
        // Zeroing row 2 removes the weight of the z position residual, so altitude is free.
        if (parameters.absolutePriorIgnoresAltitude) record.sqrtInformation.row(2).setZero();
        record.parameterBlocks[0] = position(keyFrame);
        record.parameterBlocks[1] = orientation(keyFrame);
        return adapter.addAbsolutePositionPrior(record);
    }
    PoseNoise noise;
    Eigen::Map<Eigen::Matrix3f>(noise.data()) = orientationCovariance;
    Eigen::Map<Eigen::Matrix3f>(noise.data() + 9) = positionCovariance;
    Records::PosePrior record;
    record.translation = sample.position;
    record.rotation = sample.orientation.coeffs();
    // With a = b = 1 the sample's position covariance is kept as given, while its rotation
    // covariance is reduced to the isotropic Frobenius form.
    record.sqrtInformation = poseSqrtInformation(noise, 1, 1);
    // The position rows come first, so row 2 is again the z position.
    if (parameters.absolutePriorIgnoresAltitude) record.sqrtInformation.row(2).setZero();
    record.parameterBlocks[0] = position(keyFrame);
    record.parameterBlocks[1] = orientation(keyFrame);
    return adapter.addPosePrior(record);
}

ResidualBlockId addVioPosePrior(
    ProblemAdapter& adapter, KeyFrame& keyFrame, const odometry::ParametersSlam& parameters) {
    // The prior pulls the map pose toward the key frame's odometry pose with diagonal weights;
    // e.g. a position sigma of 0.1 gives a weight of 10.
    const float p = static_cast<float>(1.0 / static_cast<double>(parameters.vioPriorPositionSigma));
    const float r = static_cast<float>(1.0 / static_cast<double>(parameters.vioPriorRotationSigma));
    Records::PosePrior record;
    record.translation = keyFrame.odometryPose.translation;
    record.rotation = keyFrame.odometryPose.rotation.coeffs();
    Eigen::Matrix<float, 6, 1> diagonal;
    diagonal << p, p, p, r, r, r;
    record.sqrtInformation = diagonal.asDiagonal();
    record.parameterBlocks[0] = position(keyFrame);
    record.parameterBlocks[1] = orientation(keyFrame);
    return adapter.addPosePrior(record);
}

ResidualBlockId addGaugeFixConstraint(ProblemAdapter& adapter, KeyFrame& keyFrame) {
    Records::GaugeFixConstraint record;
    // The reference is the odometry orientation at build time, stored as float coefficients; only
    // the orientation block is constrained.
    record.reference = keyFrame.odometryPose.rotation.coeffs().cast<float>();
    record.parameterBlocks[0] = orientation(keyFrame);
    return adapter.addGaugeFixConstraint(record);
}

}  // namespace slam
