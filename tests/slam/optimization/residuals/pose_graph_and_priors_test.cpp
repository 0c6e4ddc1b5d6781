// The worked cases of the pose-graph constraints, the pose prior and the
// single-block priors (kinds 4 to 9, 13, 14, 16). Jacobians against finite
// differences for these kinds: residual_kinds_test.cpp.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "slam/optimization/residual_samples.hpp"

namespace {

using test::Quaternion4d;
using test::Records;
using Vector6 = Eigen::Matrix<double, 6, 1>;

// Unit quaternion whose last coefficient is 1, matching the identity layout used in these blocks.
const Quaternion4d kIdentity(0, 0, 0, 1);

// Rotation vector angle·axis, with the axis normalised first; a zero axis has no direction to
// normalise.
Quaternion4d axisAngle(const Eigen::Vector3d& axis, double angle) {
    return test::quaternionExp(angle * axis.normalized());
}

// Builds one value pointer per block into the by-value copy, and sizes r from the kind's
// residualSize. No Jacobian array is passed, so only the residual is computed.
template <typename T, typename Record>
Eigen::Matrix<T, Eigen::Dynamic, 1> evaluate(const Record& record, std::vector<std::vector<double>> blocks,
    const slam::optimization::NoiseParameters& noise = test::moderateNoise()) {
    using Traits = aft::ResidualKind<Record>;
    std::vector<const double*> values;
    for (const auto& b : blocks) values.push_back(b.data());
    Eigen::Matrix<T, Eigen::Dynamic, 1> r(Traits::residualSize);
    Traits::template evaluate<T>(record, &noise, values.data(), r.data(), nullptr);
    return r;
}

// Only the requested block gets a Jacobian buffer; every other entry is null. Row-major layout is
// used except for single-column blocks, where Eigen requires column-major.
template <typename T, int R, int C, typename Record>
Eigen::Matrix<T, R, C> jacobianOf(const Record& record, const std::vector<std::vector<double>>& blocks, int block,
    const slam::optimization::NoiseParameters& noise = test::moderateNoise()) {
    using Traits = aft::ResidualKind<Record>;
    std::vector<const double*> values;
    for (const auto& b : blocks) values.push_back(b.data());
    Eigen::Matrix<T, Eigen::Dynamic, 1> r(Traits::residualSize);
    Eigen::Matrix<T, R, C, C == 1 ? Eigen::ColMajor : Eigen::RowMajor> J;
    std::vector<T*> jacobians(blocks.size(), nullptr);
    jacobians[block] = J.data();
    Traits::template evaluate<T>(record, &noise, values.data(), r.data(), jacobians.data());
    return J;
}

// Copies an Eigen vector into the std::vector form evaluate takes.
std::vector<double> block(const Eigen::VectorXd& v) { return test::asBlock(v); }

TEST(PoseGraphConstraint, IdenticalPosesAndPriorAtItsMeanGiveZero) {
    std::mt19937 rng(1);
    const Quaternion4d q = test::randomUnitQuaternion(rng);
    const Eigen::Vector3d p(0.3, -1, 2);
    // Blocks are position, orientation, position, orientation. The same pose twice with a default
    // record gives a zero residual.
    EXPECT_LT(evaluate<double>(Records::PoseGraphConstraint(), {block(p), block(q), block(p), block(q)}).norm(), 1e-15);
    Records::PosePrior prior;
    prior.translation = p;
    prior.rotation = q;
    EXPECT_LT(evaluate<double>(prior, {block(p), block(q)}).norm(), 1e-15);
}

// With S = I the residual is the raw error: negating q_1 negates e_r only; a
// rotation error of 180° has |e_r| = 2, the largest for unit quaternions.
TEST(PoseGraphConstraint, RotationErrorIsTwiceTheVectorPart) {
    std::mt19937 rng(2);
    const auto sample = test::makeSample(Records::PoseGraphConstraint(), rng);
    Records::PoseGraphConstraint record = sample.record;
    record.sqrtInformation.setIdentity();
    auto blocks = sample.blocks;
    const Vector6 r = evaluate<double>(record, blocks);
    // Negating every coefficient of q_1 gives the same rotation. Only the rotation rows change
    // sign; the translation rows stay put.
    for (double& v : blocks[1]) v = -v;
    const Vector6 negated = evaluate<double>(record, blocks);
    EXPECT_LT((negated.head<3>() - r.head<3>()).norm(), 1e-14);
    EXPECT_LT((negated.tail<3>() + r.tail<3>()).norm(), 1e-14);

    // q_1 = q_2 ⊗ q_m ⊗ (a half turn about a).
    const Quaternion4d q_2 = Eigen::Map<const Quaternion4d>(blocks[3].data());
    // A half turn about (1, 2, −1) on top of the measured relative rotation is the largest
    // possible error, with norm exactly 2.
    const Quaternion4d halfTurn = axisAngle(Eigen::Vector3d(1, 2, -1), M_PI);
    blocks[1] = block(aft::quaternionProduct<double>(aft::quaternionProduct<double>(q_2, record.rotation), halfTurn));
    EXPECT_NEAR(evaluate<double>(record, blocks).tail<3>().norm(), 2, 1e-12);
    // Twenty random orientations never exceed that bound.
    for (int i = 0; i < 20; ++i) {
        blocks[1] = block(test::randomUnitQuaternion(rng));
        EXPECT_LE(evaluate<double>(record, blocks).tail<3>().norm(), 2 + 1e-12);
    }
}

TEST(PoseGraphConstraint, PositionJacobiansAreNegatives) {
    std::mt19937 rng(3);
    const auto sample = test::makeSample(Records::PoseGraphConstraint(), rng);
    // Both scalar types are compared exactly: moving either position by the same step changes the
    // residual by opposite amounts.
    for (const bool single : {false, true}) {
        if (single) {
            EXPECT_EQ((jacobianOf<float, 6, 3>(sample.record, sample.blocks, 0)),
                (-jacobianOf<float, 6, 3>(sample.record, sample.blocks, 2)).eval());
        } else {
            EXPECT_EQ((jacobianOf<double, 6, 3>(sample.record, sample.blocks, 0)),
                (-jacobianOf<double, 6, 3>(sample.record, sample.blocks, 2)).eval());
        }
    }
}

// s = 1: kind 4 followed by 0, pose Jacobians kind 4's with a zero last row;
// s = 0: zeros then w, switch Jacobian (r_4, −w).
TEST(RobustPoseGraphConstraint, SwitchAtOneAndZero) {
    std::mt19937 rng(4);
    const auto sample = test::makeSample(Records::RobustPoseGraphConstraint(), rng);
    // Copies just the PoseMeasurement part of the robust record, giving the plain kind-4
    // constraint with the same measurement.
    const Records::PoseGraphConstraint plain = [&] {
        Records::PoseGraphConstraint out;
        static_cast<Records::PoseMeasurement&>(out) = sample.record;
        return out;
    }();
    auto pose = sample.blocks;
    // Drops the switch block, leaving the four pose blocks the plain kind takes.
    pose.pop_back();
    const Vector6 r4 = evaluate<double>(plain, pose);
    const float w = sample.record.switchPriorWeight;

    auto blocks = sample.blocks;
    // Switch value 1: the six rows equal kind 4's, and the seventh row is 0.
    blocks[4] = {1.0};
    Eigen::Matrix<double, 7, 1> expected;
    expected << r4, 0;
    EXPECT_EQ(evaluate<double>(sample.record, blocks), expected);
    for (int b : {0, 2}) {
        const Eigen::Matrix<double, 7, 3> J = jacobianOf<double, 7, 3>(sample.record, blocks, b);
        EXPECT_EQ(J.topRows<6>(), (jacobianOf<double, 6, 3>(plain, pose, b))) << b;
        EXPECT_TRUE(J.row(6).isZero());
    }
    for (int b : {1, 3}) {
        const Eigen::Matrix<double, 7, 4> J = jacobianOf<double, 7, 4>(sample.record, blocks, b);
        EXPECT_EQ(J.topRows<6>(), (jacobianOf<double, 6, 4>(plain, pose, b))) << b;
        EXPECT_TRUE(J.row(6).isZero());
    }

    // Switch value 0: the pose rows vanish and the last row is the switch prior weight w.
    blocks[4] = {0.0};
    expected << Vector6::Zero(), w;
    EXPECT_EQ(evaluate<double>(sample.record, blocks), expected);
    // The switch block's Jacobian column is the unswitched residual r4 followed by −w.
    expected << r4, -w;
    EXPECT_EQ((jacobianOf<double, 7, 1>(sample.record, blocks, 4)), expected);
}

// Differences of positions are formed in double before the float twin
// rounds them: 1e7 + 0.5 against 1e7 is exactly 0.5.
TEST(PoseGraphConstraint, FloatTwinKeepsLargeCoordinates) {
    // Floats at 1e7 are spaced 1 apart, so 1e7 + 0.5 has no float value. Only a difference formed
    // in double can come out as exactly 0.5.
    const Eigen::Vector3d far(1e7, 1e7, 1e7);
    const Eigen::Vector3d half(0.5, 0.5, 0.5);
    const Eigen::VectorXf r = evaluate<float>(
        Records::PoseGraphConstraint(), {block(far + half), block(kIdentity), block(far), block(kIdentity)});
    EXPECT_EQ(r.head<3>(), Eigen::Vector3f(0.5f, 0.5f, 0.5f));
    Records::PosePrior prior;
    prior.translation = far;
    EXPECT_EQ(
        (evaluate<float>(prior, {block(far + half), block(kIdentity)}).head<3>()), Eigen::Vector3f(0.5f, 0.5f, 0.5f));

    // The same holds for the single-block position priors, here with 0.25.
    Records::PositionPrior position;
    position.mean = far;
    EXPECT_EQ(
        evaluate<float>(position, {block(far + Eigen::Vector3d::Constant(0.25))}), Eigen::Vector3f::Constant(0.25f));
    Records::AbsolutePositionPrior absolute;
    absolute.position = far;
    EXPECT_EQ(evaluate<float>(absolute, {block(far + Eigen::Vector3d::Constant(0.25)), block(kIdentity)}),
        Eigen::Vector3f::Constant(0.25f));
}

// r = S·(x − m), S used as stored: a non-symmetric S tells S from Sᵀ.
TEST(PositionAndOrientationPriors, WeightWithTheStoredMatrix) {
    Records::PositionPrior position;
    position.mean = Eigen::Vector3d(1, 2, 3);
    // Rows (1,2,0), (0,1,0), (0,3,1). With x − m = (1,0,1), S gives (1,0,1), while Sᵀ would give
    // (1,5,1).
    position.sqrtInformation << 1, 2, 0, 0, 1, 0, 0, 3, 1;  // row-major reading
    const Eigen::Vector3d x(2, 2, 4);
    EXPECT_EQ(evaluate<double>(position, {block(x)}), Eigen::Vector3d(1, 0, 1 + 0));
    EXPECT_LT(
        (evaluate<double>(position, {block(x)}) - position.sqrtInformation.cast<double>() * (x - position.mean)).norm(),
        1e-15);
    EXPECT_EQ(evaluate<double>(position, {block(position.mean)}), Eigen::Vector3d::Zero());

    std::mt19937 rng(5);
    Records::OrientationPrior orientation;
    orientation.mean = test::randomUnitQuaternion(rng);
    orientation.sqrtInformation = test::randomWeight<4>(rng);
    // A symmetric random weight would not tell S from Sᵀ, so this is required first.
    ASSERT_FALSE(orientation.sqrtInformation.isApprox(orientation.sqrtInformation.transpose()));
    const Quaternion4d q = test::nearby(orientation.mean, rng);
    EXPECT_LT((evaluate<double>(orientation, {block(q)}) -
                  orientation.sqrtInformation.cast<double>() * (q - orientation.mean))
                  .norm(),
        1e-15);
    EXPECT_EQ(evaluate<double>(orientation, {block(orientation.mean)}), Eigen::Vector4d::Zero());
    // −m is the same rotation but not the same coordinates.
    EXPECT_LT((evaluate<double>(orientation, {block(-orientation.mean)}) +
                  2 * orientation.sqrtInformation.cast<double>() * orientation.mean)
                  .norm(),
        1e-14);
    // The residual is linear in the four coefficients, so its Jacobian is S exactly.
    EXPECT_EQ((jacobianOf<double, 4, 4>(orientation, {block(q)}, 0)), orientation.sqrtInformation.cast<double>());
}

TEST(AbsolutePositionPrior, LeverArm) {
    std::mt19937 rng(6);
    Records::AbsolutePositionPrior record;
    record.position = Eigen::Vector3d(1, -2, 0.5);
    record.sqrtInformation = test::randomWeight<3>(rng);
    const Eigen::Matrix3d S = record.sqrtInformation.cast<double>();
    const Quaternion4d q = test::randomUnitQuaternion(rng);
    const Eigen::Vector3d p(0.2, 0.4, -1);
    EXPECT_LT((evaluate<double>(record, {block(p), block(q)}) - S * (p - record.position)).norm(), 1e-14);
    // Without a lever arm, the orientation block does not enter the residual.
    EXPECT_TRUE((jacobianOf<double, 3, 4>(record, {block(p), block(q)}, 1)).isZero());
    // At the prior position, only the rotated lever arm remains: S·R(q)·leverArm.
    record.leverArm = Eigen::Vector3f(0.1f, -0.3f, 0.2f);
    EXPECT_LT((evaluate<double>(record, {block(record.position), block(q)}) -
                  S * test::rotationOf(q) * record.leverArm.cast<double>())
                  .norm(),
        1e-14);
}

TEST(ImuStatePrior, WeightsFromTheNoiseParameters) {
    const slam::optimization::NoiseParameters noise = test::moderateNoise();
    Eigen::Matrix<double, 9, 1> x;
    x << 1, 2, 3, 4, 5, 6, 7, 8, 9;
    Records::ImuStatePrior record;
    Eigen::Matrix<double, 9, 1> expected;
    expected << 1.5, 3, 4.5, 16, 20, 24, 17.5, 20, 22.5;  // velocity 1.5, gyroscope bias 4, accelerometer bias 2.5
    EXPECT_LT((evaluate<double>(record, {block(x)}, noise) - expected).norm(), 1e-12);
    // With velocityOnly set, the velocity rows are weighted 3 instead of 1.5. The six bias rows
    // are zero, and so are their Jacobian rows.
    record.velocityOnly = 1;
    expected << 3, 6, 9, 0, 0, 0, 0, 0, 0;
    EXPECT_LT((evaluate<double>(record, {block(x)}, noise) - expected).norm(), 1e-12);
    const Eigen::Matrix<double, 9, 9> J = jacobianOf<double, 9, 9>(record, {block(x)}, 0, noise);
    EXPECT_TRUE(J.bottomRows<6>().isZero());
    EXPECT_EQ((J.topLeftCorner<3, 3>()), (3 * Eigen::Matrix3d::Identity()).eval());
}

// Only the tilt is held: zero when the body-frame image of the direction is
// along the measured direction or against it.
TEST(GravityPrior, ZeroAlongAndAgainstTheMeasuredDirection) {
    std::mt19937 rng(7);
    const auto sample = test::makeSample(Records::GravityPrior(), rng);
    const Quaternion4d q = test::randomUnitQuaternion(rng);
    Records::GravityPrior record = sample.record;
    // The stored direction is mapped into the body frame by Rᵀ. The basis columns are then chosen
    // orthogonal to that image, so only tilt away from it can show.
    const Eigen::Vector3d measured = test::rotationOf(q).transpose() * record.direction.cast<double>();
    record.basis.col(0) = measured.unitOrthogonal().cast<float>();
    record.basis.col(1) = measured.cross(measured.unitOrthogonal()).cast<float>();
    EXPECT_LT(evaluate<double>(record, {block(q)}).norm(), 1e-7);
    // A half turn about an axis orthogonal to the measured direction sends it to its negative.
    // That still gives zero.
    const Quaternion4d flipped = aft::quaternionProduct<double>(q, axisAngle(measured.unitOrthogonal(), M_PI));
    EXPECT_LT(evaluate<double>(record, {block(flipped)}).norm(), 1e-7);
    // A random nearby orientation tilts it and must give a clearly nonzero residual.
    EXPECT_GT(evaluate<double>(record, {block(test::nearby(q, rng, 0.3))}).norm(), 1e-3);
}

// Zero at the reference and after turning it about the world x or y axis;
// w·sin(θ/2) after turning it by θ about the vertical.
TEST(GaugeFixConstraint, HoldsTheYaw) {
    const slam::optimization::NoiseParameters noise = test::moderateNoise();
    std::mt19937 rng(8);
    Records::GaugeFixConstraint record;
    record.reference = test::randomUnitQuaternion(rng).cast<float>();
    // Reads the float-stored reference back, so the checks compare against the value actually
    // held.
    const Quaternion4d reference = record.reference.cast<double>();  // as stored
    // Applies the turn on the left, about a world axis.
    const auto turned = [&](const Eigen::Vector3d& axis, double angle) {
        return block(aft::quaternionProduct<double>(axisAngle(axis, angle), reference));
    };
    EXPECT_NEAR(evaluate<double>(record, {block(reference)}, noise)[0], 0, 1e-7);
    EXPECT_NEAR(evaluate<double>(record, {turned(Eigen::Vector3d::UnitX(), 0.7)}, noise)[0], 0, 1e-7);
    EXPECT_NEAR(evaluate<double>(record, {turned(Eigen::Vector3d::UnitY(), -1.1)}, noise)[0], 0, 1e-7);
    // θ = 0.9 about the vertical gives w·sin(0.45). The float evaluation is held to a looser
    // bound.
    EXPECT_NEAR(evaluate<double>(record, {turned(Eigen::Vector3d::UnitZ(), 0.9)}, noise)[0],
        noise.gaugeFixWeight * std::sin(0.45), 1e-6);
    EXPECT_NEAR(evaluate<float>(record, {turned(Eigen::Vector3d::UnitZ(), 0.9)}, noise)[0],
        noise.gaugeFixWeight * std::sin(0.45), 1e-5);
}

}  // namespace
