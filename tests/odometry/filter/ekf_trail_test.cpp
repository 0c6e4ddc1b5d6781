// Pose trail management, pose-trail updates and frame transforms.
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "common/error_text.hpp"
#include "common/numeric_diff.hpp"
#include "odometry/filter/ekf.hpp"
#include "odometry/filter/ekf_implementation.hpp"
#include "odometry/filter/ekf_test_support.hpp"
#include "parameters/parameters.hpp"
#include "util/rotation.hpp"

namespace {

using odometry::EKF;
using odometry::Parameters;

// Builds parameters with the given trail length and map point count. The state is laid out as 20
// base entries, then 7 per trail slot (3 position, 4 quaternion), then 3 per map point, so
// trailParameters(4, 2) gives 20 + 28 + 6 = 54 entries.
Parameters trailParameters(int length, int points = 0) {
    Parameters p;
    p.odometry.cameraTrailLength = length;
    p.odometry.ekfMapPointCount = points;
    return p;
}

// Writes only the current position (state entries 0 to 2) through a full read-modify-write of the
// state, leaving covariance and trail untouched. The trail tests use distinct x values as labels
// to read slot order back.
void setPosition(EKF& ekf, const Eigen::Vector3d& position) {
    Eigen::VectorXd x = ekf.state();
    x.head<3>() = position;
    ekf.setState(x);
}

// ---- Trail management ----

TEST(PoseTrail, ThreeSlotsFillShiftAndDropTheOldest) {
    const Parameters p = trailParameters(3);
    const std::unique_ptr<EKF> ekf = EKF::build(p);
    // Each pass stamps pose t at time t. The time stamp count is one above the number of filled
    // slots, since a filter with an empty trail already reports 1.
    for (int t = 1; t <= 3; ++t) {
        setPosition(*ekf, Eigen::Vector3d(t, 0, 0));
        ekf->setTime(t);
        ekf->augmentPoseTrail(-1);
        EXPECT_EQ(ekf->trailTimeStampCount(), t + 1);
    }
    // Newest first: after three augmentations slot 0 holds pose 3 and slot 2 holds pose 1.
    for (int k = 0; k < 3; ++k) {
        EXPECT_EQ(ekf->trailPosition(k), Eigen::Vector3d(3 - k, 0, 0)) << k;
        EXPECT_EQ(ekf->trailTime(k), 3 - k) << k;
    }
    // A fourth shifting augmentation on a three-slot trail pushes pose 1 off the end. Every slot
    // moves down one and the count stays at 4, the length plus one.
    setPosition(*ekf, Eigen::Vector3d(4, 0, 0));
    ekf->setTime(4);
    ekf->augmentPoseTrail(-1);
    EXPECT_EQ(ekf->trailTimeStampCount(), 4);
    for (int k = 0; k < 3; ++k) {
        EXPECT_EQ(ekf->trailPosition(k), Eigen::Vector3d(4 - k, 0, 0)) << k;
        EXPECT_EQ(ekf->trailTime(k), 4 - k) << k;
    }
    // Only slots 0 to 2 exist, so index 3 throws rather than returning a stale value.
    EXPECT_THROW(ekf->trailTime(3), std::out_of_range);

    // Slot 0 of a full trail is replaced alone.
    setPosition(*ekf, Eigen::Vector3d(5, 0, 0));
    ekf->setTime(5);
    // Slot 0 rather than -1 overwrites the newest slot without shifting: pose 4 is lost, while
    // poses 3 and 2 stay where they were.
    ekf->augmentPoseTrail(0);
    EXPECT_EQ(ekf->trailPosition(0), Eigen::Vector3d(5, 0, 0));
    EXPECT_EQ(ekf->trailPosition(1), Eigen::Vector3d(3, 0, 0));
    EXPECT_EQ(ekf->trailPosition(2), Eigen::Vector3d(2, 0, 0));
    EXPECT_EQ(ekf->trailTime(0), 5);
    EXPECT_EQ(ekf->trailTime(1), 3);
    // Replacing a slot adds no time stamp, so the count is still 4.
    EXPECT_EQ(ekf->trailTimeStampCount(), 4);
}

TEST(PoseTrail, AugmentIsTheSparseShiftPlusNoise) {
    const Parameters p = trailParameters(4, 2);
    const std::unique_ptr<EKF> ekf = EKF::build(p);
    const auto& impl = dynamic_cast<const odometry::EKFImplementation&>(*ekf);
    std::mt19937 rng(2);
    // N is the width of the base state, where slot 0 begins; n is 54 here.
    const int n = ekf->stateSize(), N = 20;
    const Eigen::VectorXd x0 = test::randomFilterState(ekf->stateIndex(), rng);
    const Eigen::MatrixXd P0 = test::randomSpd(n, test::kFilterScale, rng);
    // The augmentation noise is read once and must be the same additive term for every slot choice
    // below.
    const Eigen::MatrixXd noise(impl.trailAugmentNoise());
    // -1 is the shifting augmentation; 0 and 2 overwrite a single slot in place.
    for (int slot : {-1, 0, 2}) {
        ekf->setState(x0);
        ekf->setCovariance(P0);
        ekf->setTime(1.0);
        ekf->augmentPoseTrail(slot);
        // For this four-slot trail the shift matrices are indexed by slot, with entry 3 serving
        // the full shift requested by -1.
        const Eigen::MatrixXd S(impl.trailShiftMatrices()[static_cast<size_t>(slot == -1 ? 3 : slot)]);
        // The mean must equal S·x0 exactly, while the covariance is allowed 1e-9 for summation
        // order.
        EXPECT_EQ(ekf->state(), S * x0) << slot;
        EXPECT_LT(test::maxAbsDiff(ekf->covariance(), S * P0 * S.transpose() + noise), 1e-9) << slot;
        if (slot == -1) {
            // Only the full shift is reported back through trailShiftMatrix().
            EXPECT_EQ(ekf->trailShiftMatrix(), S);
        }
        // Slot 0 carries the current pose's covariance plus 1e-12·s.
        std::vector<int> pose = {0, 1, 2, 6, 7, 8, 9};
        // pose lists the state entries copied into slot 0: the position at 0 to 2 and the
        // quaternion at 6 to 9, skipping the velocity at 3 to 5.
        for (int i = 0; i < 7; ++i)
            for (int j = 0; j < 7; ++j)
                EXPECT_EQ(ekf->covariance()(N + i, N + j),
                    P0(pose[static_cast<size_t>(i)], pose[static_cast<size_t>(j)]) +
                        (i == j ? 1e-12 * test::kFilterScale : 0.0));
    }
}

TEST(PoseTrail, DropRestoresTheSlotsBeforeTheAugmentation) {
    // With one map point, N = 20, the trail spans 28 entries and the point is the last 3.
    const Parameters p = trailParameters(4, 1);
    const std::unique_ptr<EKF> ekf = EKF::build(p);
    std::mt19937 rng(6);
    ekf->setState(test::randomFilterState(ekf->stateIndex(), rng));
    ekf->setCovariance(test::randomSpd(ekf->stateSize(), test::kFilterScale, rng));
    ekf->setTime(1.0);
    // Four augmentations at time 1 fill every slot, so the fifth one below has to shift out a real
    // pose.
    for (int i = 0; i < 4; ++i) ekf->augmentPoseTrail(-1);
    const Eigen::VectorXd x0 = ekf->state();
    const Eigen::MatrixXd P0 = ekf->covariance();
    // A recognisable pose at a later time is pushed in and then dropped.
    setPosition(*ekf, Eigen::Vector3d(9, 9, 9));
    ekf->setTime(2.0);
    ekf->augmentPoseTrail(-1);
    ekf->dropLastTrailPose();
    const int N = 20, trail = 28;
    // Slots 0 to 2 (21 entries) get their pre-augmentation values back by shifting up again.
    EXPECT_EQ(ekf->state().segment(N, trail - 7), x0.segment(N, trail - 7));
    // The pose shifted off the end cannot be recovered, so the last slot comes back as zeros.
    EXPECT_EQ(ekf->state().segment(N + trail - 7, 7), Eigen::VectorXd::Zero(7));
    EXPECT_EQ(ekf->state().tail(3), x0.tail(3));
    EXPECT_EQ(ekf->covariance().block(N, N, trail - 7, trail - 7), P0.block(N, N, trail - 7, trail - 7));
    // The vacated slot's covariance rows and columns are zero as well.
    EXPECT_EQ(ekf->covariance().middleRows(N + trail - 7, 7).cwiseAbs().maxCoeff(), 0.0);
    EXPECT_EQ(ekf->covariance().middleCols(N + trail - 7, 7).cwiseAbs().maxCoeff(), 0.0);
    EXPECT_EQ(ekf->trailTimeStampCount(), 4);  // 4 filled, one dropped
    // Slot 0's time stamp is 1 again, not the dropped pose's 2.
    EXPECT_EQ(ekf->trailTime(0), 1.0);

    // With no trail pose there is nothing to drop.
    const std::unique_ptr<EKF> empty = EKF::build(p);
    const Eigen::VectorXd before = empty->state();
    empty->dropLastTrailPose();
    EXPECT_EQ(empty->state(), before);
    // The count never falls below 1.
    EXPECT_EQ(empty->trailTimeStampCount(), 1);
}

TEST(PoseTrail, FailedAugmentationsChangeNothing) {
    const Parameters p = trailParameters(3);
    const std::unique_ptr<EKF> ekf = EKF::build(p);
    std::mt19937 rng(8);
    const Eigen::VectorXd x0 = test::randomFilterState(ekf->stateIndex(), rng);
    ekf->setState(x0);
    const Eigen::MatrixXd P0 = ekf->covariance();
    // Before any setTime the augmentation fails with an error. The checks after it show that
    // state, covariance and count are untouched.
    EXPECT_EQ(test::errorText([&] { ekf->augmentPoseTrail(-1); }), "Quorvane error: x:1376");
    EXPECT_EQ(ekf->state(), x0);
    EXPECT_EQ(ekf->covariance(), P0);
    EXPECT_EQ(ekf->trailTimeStampCount(), 1);
    ekf->setTime(1.0);
    // With a time set, 3 is past a three-slot trail and -2 is below the -1 shift code; both are
    // rejected as out of range.
    for (int slot : {3, -2}) {
        // The message text is checked first, then the exception type on a second identical call;
        // neither call changes the state.
        EXPECT_EQ(test::errorText([&] { ekf->augmentPoseTrail(slot); }), "invalid vector subscript");
        EXPECT_THROW(ekf->augmentPoseTrail(slot), std::out_of_range);
    }
    EXPECT_EQ(ekf->state(), x0);
    // With no trail slots, even the shift -1 has nowhere to write and throws.
    const Parameters noTrailParameters = trailParameters(0);
    const std::unique_ptr<EKF> noTrail = EKF::build(noTrailParameters);
    noTrail->setTime(1.0);
    EXPECT_THROW(noTrail->augmentPoseTrail(-1), std::out_of_range);
}

TEST(PoseTrail, ConditionOnLastPose) {
    // Three slots and two map points give n = 20 + 21 + 6 = 47, with the map rows last.
    const Parameters p = trailParameters(3, 2);
    const std::unique_ptr<EKF> ekf = EKF::build(p);
    std::mt19937 rng(10);
    ekf->setState(test::randomFilterState(ekf->stateIndex(), rng));
    const int n = ekf->stateSize();
    ekf->setCovariance(test::randomSpd(n, test::kFilterScale, rng));
    ekf->setTime(1.0);
    ekf->augmentPoseTrail(-1);
    // Two of the three slots are now filled.
    ekf->augmentPoseTrail(-1);

    // Not full yet: nothing changes; the warning comes on the first call and
    // then rate-limited (the trail fills over many frames).
    const Eigen::VectorXd x0 = ekf->state();
    Eigen::MatrixXd P0 = ekf->covariance();
    for (int call = 0; call < 2; ++call) {
        testing::internal::CaptureStderr();
        ekf->conditionOnLastPose();
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
            call == 0 ? "Quorvane WARN: trailTimeStamps.size() < camPoseCount, skipping conditionOnLastPose\n" : "");
    }
    // Skipping leaves the covariance and the count unchanged.
    EXPECT_EQ(ekf->covariance(), P0);
    EXPECT_EQ(ekf->trailTimeStampCount(), 3);

    // The third augmentation fills the trail, so conditioning now runs.
    ekf->augmentPoseTrail(-1);
    P0 = ekf->covariance();
    const Eigen::VectorXd x1 = ekf->state();
    ekf->conditionOnLastPose();
    EXPECT_EQ(ekf->trailTimeStampCount(), 3);
    // Conditioning touches only the covariance; the mean stays exactly as it was.
    EXPECT_EQ(ekf->state(), x1);
    // Slot 2 begins at 20 + 2·7 = 34.
    const int b = 20 + 14;  // the oldest slot
    const Eigen::MatrixXd& P = ekf->covariance();
    // Conditioning on the oldest pose replaces the leading 34 × 34 block with its Schur complement
    // against that slot's 7 × 7 block.
    const Eigen::MatrixXd schur =
        P0.topLeftCorner(b, b) - P0.block(0, b, b, 7) * P0.block(b, b, 7, 7).inverse() * P0.block(b, 0, 7, b);
    EXPECT_LT(test::maxAbsDiff(P.topLeftCorner(b, b), schur), 1e-9 * test::kFilterScale);
    EXPECT_EQ(P.block(b, b, 7, 7), 1e4 * test::kFilterScale * Eigen::MatrixXd::Identity(7, 7));
    EXPECT_EQ(P.block(0, b, b, 7).cwiseAbs().maxCoeff(), 0.0);
    EXPECT_EQ(P.block(b, 0, 7, b).cwiseAbs().maxCoeff(), 0.0);
    // The map points' rows and columns are not touched.
    EXPECT_EQ(P.bottomRows(6), P0.bottomRows(6));
    // Because the map rows and columns are kept whole, their cross terms with the oldest slot are
    // not zeroed.
    EXPECT_EQ(P.rightCols(6), P0.rightCols(6));
}

// ---- Frame transforms ----

TEST(FrameTransforms, TranslateTo) {
    const Parameters p = trailParameters(3, 1);
    const std::unique_ptr<EKF> ekf = EKF::build(p);
    std::mt19937 rng(12);
    const Eigen::VectorXd x0 = test::randomFilterState(ekf->stateIndex(), rng);
    ekf->setState(x0);
    const Eigen::MatrixXd P0 = ekf->covariance();
    // Translating to the current position is an exact no-op.
    ekf->translateTo(ekf->position());
    EXPECT_EQ(ekf->state(), x0);
    // Moving by (1, 0, 0) adds 1 to the x entry of the current position (-1) and of every trail
    // slot. The map point is not moved.
    ekf->translateTo(ekf->position() + Eigen::Vector3d(1, 0, 0));
    Eigen::VectorXd expected = x0;
    for (int i = -1; i < 3; ++i) expected[ekf->stateIndex().positionIndex(i)] += 1;
    EXPECT_LT(test::maxAbsDiff(ekf->state(), expected), 1e-15);
    // A pure translation leaves the covariance bitwise unchanged.
    EXPECT_EQ(ekf->covariance(), P0);
}

// Filter orientations map world vectors into the body: R(q_j)·R(q_i)ᵀ and
// R(q_i)·(p_j − p_i) do not depend on the world frame.
void expectSameRelativePoses(const EKF& before, const EKF& after, int count) {
    // Loops over every ordered pair from the current pose (-1) and slots 0 to count−1, including
    // each pose paired with itself.
    for (int i = -1; i < count; ++i)
        for (int j = -1; j < count; ++j) {
            const Eigen::Matrix3d Ri0 = util::rotationMatrix(before.trailOrientation(i));
            const Eigen::Matrix3d Ri1 = util::rotationMatrix(after.trailOrientation(i));
            const Eigen::Matrix3d relative0 = util::rotationMatrix(before.trailOrientation(j)) * Ri0.transpose();
            const Eigen::Matrix3d relative1 = util::rotationMatrix(after.trailOrientation(j)) * Ri1.transpose();
            EXPECT_LT(test::maxAbsDiff(relative0, relative1), 1e-12) << i << " " << j;
            // The displacement from pose i to pose j, expressed in pose i's body frame.
            const Eigen::Vector3d d0 = Ri0 * (before.trailPosition(j) - before.trailPosition(i));
            const Eigen::Vector3d d1 = Ri1 * (after.trailPosition(j) - after.trailPosition(i));
            EXPECT_LT((d0 - d1).norm(), 1e-12) << i << " " << j;
        }
}

TEST(FrameTransforms, TransformToPoseMovesTheWholeStateRigidly) {
    const Parameters p = trailParameters(3, 1);
    std::mt19937 rng(14);
    // Both the current pose (-1) and trail slot 1 serve as the anchor a.
    for (int a : {-1, 1}) {
        const std::unique_ptr<EKF> ekf = EKF::build(p);
        ekf->setState(test::randomFilterState(ekf->stateIndex(), rng));
        ekf->setCovariance(test::randomSpd(ekf->stateSize(), test::kFilterScale, rng));
        // A copy kept before the transform serves as the comparison baseline.
        const std::unique_ptr<EKF> before = test::copyOf(*ekf, p);
        // Onto itself: nothing changes.
        ekf->transformToPose(ekf->trailPosition(a), ekf->trailOrientation(a), a);
        EXPECT_LT(test::maxAbsDiff(ekf->state(), before->state()), 1e-14);
        // The covariance tolerance is wider because its entries are of order s.
        EXPECT_LT(test::maxAbsDiff(ekf->covariance(), before->covariance()), 1e-9);

        const Eigen::Vector3d p_t(3, -1, 2);
        const Eigen::Vector4d q_t = Eigen::Vector4d(0.3, -0.5, 0.7, 0.2).normalized();
        // The anchor must land on the target pose while every relative pose between current and
        // trail poses is preserved.
        ekf->transformToPose(p_t, q_t, a);
        EXPECT_LT((ekf->trailPosition(a) - p_t).norm(), 1e-14);
        EXPECT_LT((ekf->trailOrientation(a) - q_t).norm(), 1e-14);
        expectSameRelativePoses(*before, *ekf, 3);

        // Mean and covariance move with the dense T: B = R(q_t)ᵀ·R(q_a) on
        // positions and the velocity, right multiplication by r on quaternions.
        const Eigen::Matrix3d B =
            util::rotationMatrix(q_t).transpose() * util::rotationMatrix(before->trailOrientation(a));
        const Eigen::Vector4d r = util::quaternionProduct(util::conjugate(before->trailOrientation(a)), q_t);
        Eigen::Matrix4d M;
        // Column c is e_c ⊗ r, so by linearity M·q = q ⊗ r for any q.
        for (int c = 0; c < 4; ++c) M.col(c) = util::quaternionProduct(Eigen::Vector4d::Unit(c), r);
        const int n = ekf->stateSize();
        Eigen::MatrixXd T = Eigen::MatrixXd::Identity(n, n);
        // T is block-diagonal: B on each position block and M on each quaternion block of the
        // current pose and the three slots, identity elsewhere.
        for (int i = -1; i < 3; ++i) {
            T.block<3, 3>(ekf->stateIndex().positionIndex(i), ekf->stateIndex().positionIndex(i)) = B;
            T.block<4, 4>(ekf->stateIndex().orientationIndex(i), ekf->stateIndex().orientationIndex(i)) = M;
        }
        // The velocity at entries 3 to 5 turns with the positions.
        T.block<3, 3>(3, 3) = B;
        EXPECT_LT(test::maxAbsDiff(ekf->covariance(), T * before->covariance() * T.transpose()), 1e-9);
        EXPECT_LT((ekf->velocity() - B * before->velocity()).norm(), 1e-14);
        EXPECT_EQ(ekf->state().tail(3), before->state().tail(3));  // map points keep their values
        // Entries 10 to 19 lie outside T's rotated blocks and keep their values.
        EXPECT_EQ(ekf->state().segment(10, 10), before->state().segment(10, 10));
    }
}

TEST(FrameTransforms, QuarterTurnAboutTheCurrentPose) {
    const Parameters p = trailParameters(2);
    const std::unique_ptr<EKF> ekf = EKF::build(p);
    const Eigen::Vector4d q = Eigen::Vector4d(0.9, 0.1, 0.2, -0.1).normalized();
    Eigen::VectorXd x = ekf->state();
    x.head<3>() = Eigen::Vector3d(1, 2, 3);
    x.segment<3>(3) = Eigen::Vector3d(1, 0, 0);
    x.segment<4>(6) = q;
    x.segment<3>(20) = Eigen::Vector3d(2, 2, 3);  // trail slot 0, one metre east of the current pose
    ekf->setState(x);
    const double h = std::sqrt(0.5);
    // h = √0.5 makes (h, 0, 0, h) a 90° turn about z. It is applied on the right of q, at an
    // unchanged position.
    ekf->transformToPose(Eigen::Vector3d(1, 2, 3), util::quaternionProduct(q, Eigen::Vector4d(h, 0, 0, h)), -1);
    EXPECT_LT((ekf->position() - Eigen::Vector3d(1, 2, 3)).norm(), 1e-15);
    // The velocity (1, 0, 0) turns to (0, −1, 0).
    EXPECT_LT((ekf->velocity() - Eigen::Vector3d(0, -1, 0)).norm(), 1e-15);
    // Slot 0's offset (1, 0, 0) from the anchor turns the same way, giving (1, 2, 3) + (0, −1, 0)
    // = (1, 1, 3).
    EXPECT_LT((ekf->trailPosition(0) - Eigen::Vector3d(1, 1, 3)).norm(), 1e-15);
}

// ---- Pose-trail updates ----

std::unique_ptr<EKF> trailFilter(const Parameters& p, std::mt19937& rng) {
    // Random state with a prior covariance at one hundredth of the usual scale s.
    std::unique_ptr<EKF> ekf = EKF::build(p);
    ekf->setState(test::randomFilterState(ekf->stateIndex(), rng));
    ekf->setCovariance(test::randomSpd(ekf->stateSize(), test::kFilterScale * 0.01, rng));
    return ekf;
}

TEST(PoseTrailUpdates, AbsoluteUpdateIsTheGeneralUpdateWithTheNearerSign) {
    const Parameters p = trailParameters(3);
    std::mt19937 rng(16);
    for (bool useOrientation : {true, false}) {
        const std::unique_ptr<EKF> ekf = trailFilter(p, rng);
        const std::unique_ptr<EKF> reference = test::copyOf(*ekf, p);
        std::vector<EKF::TrailPoseMeasurement> poses(2);
        // Slot 1 is measured with its own orientation negated: the same rotation, whose sign the
        // update must flip back.
        poses[0] = {Eigen::Vector3d(1, 2, 3), -ekf->trailOrientation(1), 1};  // opposite sign to the estimate
        poses[1] = {Eigen::Vector3d(0, 1, 0), Eigen::Vector4d(0.5, 0.5, 0.5, 0.5), -1};
        ekf->poseTrailUpdate(poses, 0.01, useOrientation);

        const int n = ekf->stateSize();
        // Each record takes 7 rows, so two records give 14. With useOrientation false the
        // quaternion rows stay zero and add no gain.
        Eigen::MatrixXd H = Eigen::MatrixXd::Zero(14, n);
        Eigen::VectorXd z = Eigen::VectorXd::Zero(14);
        // Column 27 = 20 + 7 is slot 1's position and 30 its quaternion; the current pose sits at
        // 0 and 6.
        H.block<3, 3>(0, 27).setIdentity();
        z.head<3>() = poses[0].position;
        H.block<3, 3>(7, 0).setIdentity();
        z.segment<3>(7) = poses[1].position;
        if (useOrientation) {
            H.block<4, 4>(3, 30).setIdentity();
            z.segment<4>(3) = reference->trailOrientation(1);  // sign flipped back
            H.block<4, 4>(10, 6).setIdentity();
            z.segment<4>(10) = odometry::nearestQuaternionSign(reference->orientation(), poses[1].orientation);
        }
        // R is 0.01·s·I. Normalisation and symmetrisation follow in the same order as in the trail
        // update, since exact equality is required.
        reference->update(z, H, 0.01 * test::kFilterScale * Eigen::MatrixXd::Identity(14, 14));
        reference->normalizeOrientation(false);
        reference->symmetrizeCovariance();
        EXPECT_EQ(ekf->state(), reference->state()) << useOrientation;
        EXPECT_EQ(ekf->covariance(), reference->covariance()) << useOrientation;
    }
}

TEST(PoseTrailUpdates, MeasurementsEqualToTheEstimateKeepTheMean) {
    const Parameters p = trailParameters(3);
    std::mt19937 rng(18);
    const std::unique_ptr<EKF> ekf = trailFilter(p, rng);
    const Eigen::VectorXd x0 = ekf->state();
    const Eigen::MatrixXd P0 = ekf->covariance();
    // The negated orientation is the same rotation, so after the sign choice the residual is zero.
    ekf->poseTrailUpdate({{ekf->position(), -ekf->orientation(), -1}}, 0.01, true);
    EXPECT_LT(test::maxAbsDiff(ekf->state(), x0), 1e-12);
    // The mean holds, yet both the position variance and the current-quaternion variance shrink.
    EXPECT_LT(ekf->positionCovariance().trace(), P0.block(0, 0, 3, 3).trace());
    EXPECT_LT(ekf->covariance().block(6, 6, 4, 4).trace(), P0.block(6, 6, 4, 4).trace());

    // Relative, positions only: a difference equal to the estimated one.
    const std::unique_ptr<EKF> relative = trailFilter(p, rng);
    const Eigen::VectorXd y0 = relative->state();
    const Eigen::MatrixXd Q0 = relative->covariance();
    // Both records are offset by the same vector, so slot 2 − slot 0 equals the estimated
    // difference. The quaternions disagree but are ignored because useOrientation is false.
    const Eigen::Vector3d offset(5, -5, 1);
    relative->relativePoseTrailUpdate({{relative->trailPosition(0) + offset, Eigen::Vector4d(1, 0, 0, 0), 0},
                                          {relative->trailPosition(2) + offset, Eigen::Vector4d(0, 1, 0, 0), 2}},
        0.01, false);
    EXPECT_LT(test::maxAbsDiff(relative->state(), y0), 1e-12);
    // Slot 0's position variance (entries 20 to 22) still shrinks.
    EXPECT_LT(relative->covariance().block(20, 20, 3, 3).trace(), Q0.block(20, 20, 3, 3).trace());

    // Too few records: no-ops.
    const Eigen::MatrixXd P1 = relative->covariance();
    // An absolute update with no records does nothing.
    relative->poseTrailUpdate({}, 0.01, true);
    // A relative update needs two records to form a difference, so one record is a no-op.
    relative->relativePoseTrailUpdate({{Eigen::Vector3d::Zero(), Eigen::Vector4d(1, 0, 0, 0), 0}}, 0.01, true);
    EXPECT_EQ(relative->covariance(), P1);
}

TEST(PoseTrailUpdates, RelativeUpdateMeasuresConsecutiveDifferences) {
    const Parameters p = trailParameters(3);
    std::mt19937 rng(20);
    const std::unique_ptr<EKF> ekf = trailFilter(p, rng);
    const std::unique_ptr<EKF> reference = test::copyOf(*ekf, p);
    // The records list slot 2, slot 0 and the current pose in that order. Differences are taken
    // between neighbours in the list, not in slot order.
    const std::vector<EKF::TrailPoseMeasurement> poses = {
        {Eigen::Vector3d(1, 0, 0), Eigen::Vector4d(0.6, 0.8, 0, 0), 2},
        {Eigen::Vector3d(2, 1, 0), -ekf->trailOrientation(0), 0},
        {Eigen::Vector3d(3, 1, 1), Eigen::Vector4d(0, 0, 0.6, -0.8), -1},
    };
    ekf->relativePoseTrailUpdate(poses, 0.02, true);

    const int n = ekf->stateSize();
    Eigen::MatrixXd H = Eigen::MatrixXd::Zero(14, n);
    Eigen::VectorXd z = Eigen::VectorXd::Zero(14);
    for (int j = 1; j < 3; ++j) {
        // Row block j−1 is record j minus record j−1, so three records give two differences and 14
        // rows.
        const int row = 7 * (j - 1);
        for (int side = 0; side < 2; ++side) {
            const EKF::TrailPoseMeasurement& pose = poses[static_cast<size_t>(j - 1 + side)];
            // Side 0 is the earlier record, with weight −1; side 1 is the later, with +1.
            const double w = side == 0 ? -1.0 : 1.0;
            H.block<3, 3>(row, ekf->stateIndex().positionIndex(pose.trailIndex)) = w * Eigen::Matrix3d::Identity();
            H.block<4, 4>(row + 3, ekf->stateIndex().orientationIndex(pose.trailIndex)) =
                w * Eigen::Matrix4d::Identity();
            z.segment<3>(row) += w * pose.position;
            // Each quaternion's sign is chosen against its own slot's estimate before it enters
            // the difference.
            z.segment<4>(row + 3) +=
                w * odometry::nearestQuaternionSign(reference->trailOrientation(pose.trailIndex), pose.orientation);
        }
    }
    // R is 0.02·s·I, matching the noise argument.
    reference->update(z, H, 0.02 * test::kFilterScale * Eigen::MatrixXd::Identity(14, 14));
    reference->normalizeOrientation(false);
    reference->symmetrizeCovariance();
    EXPECT_EQ(ekf->state(), reference->state());
    EXPECT_EQ(ekf->covariance(), reference->covariance());
}

TEST(PoseTrailUpdates, RecordsOutsideTheTrailAreRefusedBeforeAnyChange) {
    const Parameters p = trailParameters(3);
    std::mt19937 rng(22);
    const std::unique_ptr<EKF> ekf = trailFilter(p, rng);
    const Eigen::VectorXd x0 = ekf->state();
    // Index 3 is one past a three-slot trail.
    const std::vector<EKF::TrailPoseMeasurement> poses = {{Eigen::Vector3d::Zero(), Eigen::Vector4d(1, 0, 0, 0), 0},
        {Eigen::Vector3d::Zero(), Eigen::Vector4d(1, 0, 0, 0), 3}};
    EXPECT_THROW(ekf->poseTrailUpdate(poses, 0.01, true), std::out_of_range);
    // Both updates throw on the bad record even though the first record is valid.
    EXPECT_THROW(ekf->relativePoseTrailUpdate(poses, 0.01, true), std::out_of_range);
    // transformToPose rejects -2 the same way.
    EXPECT_THROW(ekf->transformToPose(Eigen::Vector3d::Zero(), Eigen::Vector4d(1, 0, 0, 0), -2), std::out_of_range);
    // None of the refusals wrote to the state.
    EXPECT_EQ(ekf->state(), x0);
}

}  // namespace
