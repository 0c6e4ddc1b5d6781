// Random but well-conditioned records and block values of every residual kind
// with an evaluator, for the checks that run over all kinds (Jacobians
// against finite differences, the frame, the Ceres cost functions).
#ifndef QUORVANE_TESTS_SLAM_OPTIMIZATION_RESIDUAL_SAMPLES_HPP
#define QUORVANE_TESTS_SLAM_OPTIMIZATION_RESIDUAL_SAMPLES_HPP

#include <random>
#include <vector>

#include "slam/optimization/problem/noise_parameters.hpp"
#include "slam/optimization/residual_test_support.hpp"
#include "slam/optimization/residuals/residual_kinds.hpp"
#include "util/rigid_transform.hpp"

namespace test {

using Records = slam::ProblemAdapter::ResidualBlock;
using RecoveredImuBlock = slam::optimization::ImuBlock<aft::NonLinearRecoveredImuFactor>;

// Pairs a record of one residual kind with the parameter block values its evaluator reads. The
// makeSample overloads fill both, and expectKindJacobiansMatch passes the blocks on in this order.
template <typename Kind>
struct Sample {
    Kind record;
    std::vector<std::vector<double>> blocks;  // values in the kind's block order
};

// Noise weights of moderate size, so that every row group of the IMU-weighted
// kinds matters in a relative comparison.
inline slam::optimization::NoiseParameters moderateNoise() {
    // The struct is default-constructed rather than built from the parameter record, so these
    // weights are fixed no matter what odometry::Parameters holds.
    slam::optimization::NoiseParameters noise;
    noise.gravity = 9.81f;
    noise.imuPositionWeight = 3;
    noise.accWeight = 2;
    noise.gyroWeight = 5;
    noise.accBiasRandomWalk = 0.2f;
    noise.gyroBiasRandomWalk = 0.1f;
    noise.velocityPriorWeight = 1.5f;
    noise.gyroBiasPriorWeight = 4;
    noise.accBiasPriorWeight = 2.5f;
    noise.zeroVelocityWeight = 3;
    noise.gaugeFixWeight = 7;
    return noise;
}

// Copies the coefficients in storage order. For Quaternion4d that is (x, y, z, w), the layout
// rotationOf reads back.
inline std::vector<double> asBlock(const Eigen::VectorXd& v) { return {v.data(), v.data() + v.size()}; }

template <typename Matrix>
void fillRandom(Matrix& m, std::mt19937& rng, double scale = 1) {
    std::normal_distribution<double> normal;
    // Writes through data(), so it covers any Eigen matrix whatever its storage order. Each value
    // is a standard normal draw times scale, cast to the matrix scalar (float for the weights).
    for (Eigen::Index i = 0; i < m.size(); ++i) m.data()[i] = static_cast<typename Matrix::Scalar>(scale * normal(rng));
}

// A random square-root information matrix: well conditioned, not symmetric.
template <int N>
Eigen::Matrix<float, N, N> randomWeight(std::mt19937& rng) {
    Eigen::Matrix<float, N, N> S;
    fillRandom(S, rng, 0.3);
    // Off-diagonal entries of spread 0.3 against a diagonal shifted by 2 make the matrix
    // diagonally dominant in typical draws. A 6x6 draw, for example, has diagonal entries near 2
    // and off-diagonal entries around ±0.3.
    S.diagonal().array() += 2.0f;
    return S;
}

inline std::vector<double> randomState(std::mt19937& rng) {
    // A 9-value IMU state block: velocity, gyroscope bias, accelerometer bias, in the layout
    // ConsistentInterval in the IMU factor test uses.
    Eigen::Matrix<double, 9, 1> s;
    fillRandom(s, rng, 0.3);
    return asBlock(s);
}

// q ⊗ a small random rotation.
inline Quaternion4d nearby(const Quaternion4d& q, std::mt19937& rng, double angle = 0.2) {
    // Each component of the rotation vector lies in [−angle, angle]. With the default 0.2, the
    // rotation moves by at most √3·0.2 ≈ 0.35 rad.
    return aft::quaternionProduct<double>(q, quaternionExp(randomVector(rng, -angle, angle)));
}

inline Sample<Records::PoseGraphConstraint> makeSample(Records::PoseGraphConstraint record, std::mt19937& rng) {
    record.translation = randomVector(rng, -1, 1);
    record.rotation = randomUnitQuaternion(rng);
    record.sqrtInformation = randomWeight<6>(rng);
    const Quaternion4d q2 = randomUnitQuaternion(rng);
    // The blocks are position, orientation, position, orientation. The first orientation is placed
    // near q2 ⊗ record.rotation, so the relative rotation stays close to the measured one while
    // the positions are independent.
    return {record,
        {asBlock(randomVector(rng, -2, 2)), asBlock(nearby(aft::quaternionProduct<double>(q2, record.rotation), rng)),
            asBlock(randomVector(rng, -2, 2)), asBlock(q2)}};
}

inline Sample<Records::RobustPoseGraphConstraint> makeSample(
    Records::RobustPoseGraphConstraint record, std::mt19937& rng) {
    const auto base = makeSample(Records::PoseGraphConstraint(), rng);
    // Casting to the base reference assigns only the PoseMeasurement part, keeping the robust
    // record's own fields.
    static_cast<Records::PoseMeasurement&>(record) = base.record;
    record.switchPriorWeight = 1.7f;
    auto blocks = base.blocks;
    // The robust kind reads one extra single-value block after the four pose blocks.
    blocks.push_back({0.7});
    return {record, blocks};
}

inline Sample<Records::PosePrior> makeSample(Records::PosePrior record, std::mt19937& rng) {
    record.translation = randomVector(rng, -1, 1);
    record.rotation = randomUnitQuaternion(rng);
    record.sqrtInformation = randomWeight<6>(rng);
    return {record, {asBlock(randomVector(rng, -2, 2)), asBlock(nearby(record.rotation, rng))}};
}

inline Sample<Records::PositionPrior> makeSample(Records::PositionPrior record, std::mt19937& rng) {
    record.mean = randomVector(rng, -1, 1);
    record.sqrtInformation = randomWeight<3>(rng);
    return {record, {asBlock(randomVector(rng, -2, 2))}};
}

inline Sample<Records::OrientationPrior> makeSample(Records::OrientationPrior record, std::mt19937& rng) {
    record.mean = randomUnitQuaternion(rng);
    // The weight is 4x4, one row and column per quaternion coefficient rather than a 3-value
    // tangent.
    record.sqrtInformation = randomWeight<4>(rng);
    return {record, {asBlock(nearby(record.mean, rng))}};
}

inline Sample<Records::AbsolutePositionPrior> makeSample(Records::AbsolutePositionPrior record, std::mt19937& rng) {
    record.position = randomVector(rng, -1, 1);
    record.leverArm = randomVector(rng, -0.5, 0.5).cast<float>();
    record.sqrtInformation = randomWeight<3>(rng);
    // No record field ties this orientation, so it is drawn freely.
    return {record, {asBlock(randomVector(rng, -2, 2)), asBlock(randomUnitQuaternion(rng))}};
}

inline Sample<Records::ImuFactor> makeSample(Records::ImuFactor record, std::mt19937& rng) {
    record.dt = 0.35f;
    record.gyro = randomVector(rng, -1, 1).cast<float>();
    // The accelerometer reading is offset by (0, 0, 9.81) so it resembles one that includes
    // gravity.
    record.acc = randomVector(rng, -1, 1).cast<float>() + Eigen::Vector3f(0, 0, 9.81f);
    const Quaternion4d q_i = randomUnitQuaternion(rng);
    // q_j lands near q_i ⊗ Exp(gyro·dt), the rotation of one integration step. With gyro
    // components up to 1 and dt 0.35, that step is up to 0.35 rad per axis. The 0.05 spread keeps
    // the rotation rows small.
    const Quaternion4d q_j =
        nearby(aft::quaternionProduct<double>(q_i, quaternionExp(record.gyro.cast<double>() * record.dt)), rng, 0.05);
    return {record,
        {asBlock(randomVector(rng, -2, 2)), asBlock(q_i), randomState(rng), asBlock(randomVector(rng, -2, 2)),
            asBlock(q_j), randomState(rng)}};
}

// M, c, q_ref and B of a relative-form factor; q_j near q_i ⊗ q_ref.
template <int R, int K>
std::vector<std::vector<double>> relativeFactorSample(Eigen::Vector4d& referenceRotation,
    Eigen::Matrix<double, 3, 2>& basis, Eigen::Matrix<double, R, K>& M, Eigen::Matrix<double, R, 1>& c,
    std::mt19937& rng) {
    referenceRotation = nearby(Quaternion4d(0, 0, 0, 1), rng, 0.6);
    const Quaternion4d q_i = randomUnitQuaternion(rng);
    // down is a unit vector, so unitOrthogonal and the cross product give two orthonormal columns
    // spanning the plane perpendicular to the down direction seen in frame i.
    const Eigen::Vector3d down = rotationOf(q_i).transpose() * Eigen::Vector3d(0, 0, -1);
    basis.col(0) = down.unitOrthogonal();
    basis.col(1) = down.cross(basis.col(0));
    fillRandom(M, rng);
    fillRandom(c, rng);
    // The returned orientation of i is a nudged copy of q_i, so B is built from a nearby but not
    // identical rotation.
    const Quaternion4d q_j = nearby(aft::quaternionProduct<double>(q_i, referenceRotation), rng, 0.1);
    return {asBlock(randomVector(rng, -2, 2)), asBlock(nearby(q_i, rng, 0.1)), randomState(rng),
        asBlock(randomVector(rng, -2, 2)), asBlock(q_j), randomState(rng)};
}

inline Sample<RecoveredImuBlock> makeSample(RecoveredImuBlock record, std::mt19937& rng) {
    aft::NonLinearRecoveredImuFactor& f = record.factor;
    f.deltaTime = 0.25f;
    const auto blocks =
        relativeFactorSample<15, 23>(f.deltaRotation, f.gravityBasis, f.jacobian, f.residualOffset, rng);
    return {record, blocks};
}

inline Sample<Records::VioFactor> makeSample(Records::VioFactor record, std::mt19937& rng) {
    // Here the motion Jacobian is square, 26 rows by 26 quantities.
    const auto blocks = relativeFactorSample<26, 26>(
        record.referenceRotation, record.gravityTangentBasis, record.motionJacobian, record.residualOffset, rng);
    return {record, blocks};
}

inline Sample<Records::ImuStatePrior> makeSample(Records::ImuStatePrior record, std::mt19937& rng) {
    record.velocityOnly = 0;
    return {record, {randomState(rng)}};
}

inline Sample<Records::GravityPrior> makeSample(Records::GravityPrior record, std::mt19937& rng) {
    const Quaternion4d q = randomUnitQuaternion(rng);
    // measured is the world up direction expressed through q. The basis columns below are
    // orthonormal and perpendicular to it, and the orientation block is drawn near q.
    const Eigen::Vector3d measured = rotationOf(q).transpose() * Eigen::Vector3d(0, 0, 1);
    record.direction = Eigen::Vector3f(0, 0, 1);
    record.basis.col(0) = measured.unitOrthogonal().cast<float>();
    record.basis.col(1) = measured.cross(measured.unitOrthogonal()).cast<float>();
    record.sqrtInformation = randomWeight<2>(rng);
    return {record, {asBlock(nearby(q, rng, 0.3))}};
}

inline Sample<Records::GaugeFixConstraint> makeSample(Records::GaugeFixConstraint record, std::mt19937& rng) {
    const Quaternion4d reference = randomUnitQuaternion(rng);
    record.reference = reference.cast<float>();
    // The record keeps a float copy of reference while the block starts from the double one, so
    // float rounding adds a slight extra offset.
    return {record, {asBlock(nearby(reference, rng, 0.3))}};
}

// Blocks t_k, q_k, p, t_c, q_c of a point 2 to 5 m in front of the camera
// (p_cam, in camera coordinates).
struct ReprojectionBlocks {
    std::vector<std::vector<double>> blocks;
    Eigen::Vector3d p_cam;
};

inline ReprojectionBlocks reprojectionBlocks(std::mt19937& rng) {
    const Eigen::Vector3d t_k = randomVector(rng, -1, 1);
    const Quaternion4d q_k = randomUnitQuaternion(rng);
    const Eigen::Vector3d t_c = randomVector(rng, -0.2, 0.2);
    const Quaternion4d q_c = randomUnitQuaternion(rng);
    Eigen::Vector3d p_cam = randomVector(rng, -1, 1);
    // A depth of 2 to 5 m keeps the projection's division by z well away from zero.
    p_cam.z() = std::uniform_real_distribution<double>(2, 5)(rng);
    // Inverts p_cam = R(q_c)·R(q_k)ᵀ·(p − t_k) + t_c, which gives the world point p that maps back
    // to p_cam.
    const Eigen::Vector3d p = rotationOf(q_k) * (rotationOf(q_c).transpose() * (p_cam - t_c)) + t_k;
    return {{asBlock(t_k), asBlock(q_k), asBlock(p), asBlock(t_c), asBlock(q_c)}, p_cam};
}

inline Sample<Records::ReprojectionError> makeSample(Records::ReprojectionError record, std::mt19937& rng) {
    const ReprojectionBlocks scene = reprojectionBlocks(rng);
    // The normalised projection (x/z, y/z), offset by up to 0.05 per axis so the residual is not
    // zero.
    record.observation =
        (scene.p_cam.head<2>() / scene.p_cam.z() + 0.05 * randomVector(rng, -1, 1).head<2>()).cast<float>();
    record.sqrtInformation = randomWeight<2>(rng);
    return {record, scene.blocks};
}

// The camera pose of the record, the blocks t_k, q_k, p.
inline Sample<Records::ReprojectionErrorWithDepth> makeSample(
    Records::ReprojectionErrorWithDepth record, std::mt19937& rng) {
    const ReprojectionBlocks scene = reprojectionBlocks(rng);
    const Eigen::Vector2d n = scene.p_cam.head<2>() / scene.p_cam.z() + 0.02 * randomVector(rng, -1, 1).head<2>();
    record.rayRotation = rayRotationOf(n).cast<float>();
    // The 0.01 offset makes the inverse depth disagree with the point block. For example, a range
    // of 4 m gives 0.25 + 0.01 = 0.26.
    record.inverseDepth = static_cast<float>(1 / scene.p_cam.norm() + 0.01);
    record.sqrtInformation = randomWeight<3>(rng);
    // Builds the camera pose from blocks 3 and 4. The Quaterniond constructor takes (w, x, y, z),
    // while the block stores (x, y, z, w), hence the index order. Only three blocks are returned
    // because the camera pose is a record field.
    record.cameraPose = util::SE3(Eigen::Map<const Eigen::Vector3d>(scene.blocks[3].data()),
        Eigen::Quaterniond(scene.blocks[4][3], scene.blocks[4][0], scene.blocks[4][1], scene.blocks[4][2]));
    return {record, {scene.blocks[0], scene.blocks[1], scene.blocks[2]}};
}

// Which blocks of a kind are orientations (4 values).
template <typename Kind>
std::vector<bool> orientationBlocks() {
    std::vector<bool> out;
    // Marks the blocks of size 4. The finite-difference check moves those by q ⊗ Exp(2τ); it
    // perturbs 3-value positions and 9-value states coefficient by coefficient.
    for (const int size : aft::ResidualKind<Kind>::Blocks::sizes) out.push_back(size == 4);
    return out;
}

// Every block Jacobian of the kind's evaluator against finite differences
// along the solvers' moves, in precision T.
template <typename T, typename Kind>
void expectKindJacobiansMatch(const Sample<Kind>& sample, const slam::optimization::NoiseParameters& noise) {
    using Traits = aft::ResidualKind<Kind>;
    // T selects the precision of the check (float or double). The evaluator receives the noise by
    // pointer.
    expectJacobiansMatchFiniteDifferences<T, Traits::residualSize>(
        [&](const double* const* values, T* residual, T* const* jacobians) {
            Traits::template evaluate<T>(sample.record, &noise, values, residual, jacobians);
        },
        sample.blocks, orientationBlocks<Kind>());
}

// Shorthand for the type lists of the typed tests.
template <typename... Kinds>
using KindTypes = ::testing::Types<Kinds...>;

// Every kind with an evaluator.
using AllKinds = KindTypes<Records::PoseGraphConstraint, Records::RobustPoseGraphConstraint, Records::PositionPrior,
    Records::OrientationPrior, Records::PosePrior, Records::AbsolutePositionPrior, Records::ImuFactor,
    RecoveredImuBlock, Records::VioFactor, Records::ImuStatePrior, Records::GravityPrior, Records::GaugeFixConstraint>;

}  // namespace test

#endif
