// Key-frame removal on windows of key frames linked by IMU factors from the
// simulated trajectory: merging, VIO-factor recovery and both marginalisers.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

#include <Eigen/Dense>

#include "common/imu_window.hpp"
#include "parameters/parameters.hpp"
#include "slam/map/map.hpp"
#include "slam/map/map_slice.hpp"
#include "slam/optimization/imu/imu_preintegration.hpp"
#include "slam/optimization/imu_test_support.hpp"
#include "slam/optimization/problem/problem_adapter.hpp"
#include "slam/optimization/residuals/quaternion_routines.hpp"
#include "slam/window/numerics/factor_merger.hpp"
#include "slam/window/numerics/full_marginalizer.hpp"
#include "slam/window/numerics/simple_marginalizer.hpp"
#include "slam/window/numerics/vio_factor_recoverer.hpp"

namespace {

using namespace aft::mapCullingHelpers;
using test::imuWindow;

// The whitened linearisation of an IMU-factor link over the 15 tangent values
// of its two key frames (position, orientation tangent, velocity, biases).
void linearizeLink(const slam::Map& map, int i, int j, Eigen::Matrix<double, 15, 30>& J, aft::Vector15& r) {
    const aft::NonLinearRecoveredImuFactor& f = map.odometryLink(i, j).imuFactor;
    const slam::KeyFrame &a = map.keyFrame(i, false), &b = map.keyFrame(j, false);
    const Eigen::Vector4d qa = a.mapPose.rotation.coeffs(), qb = b.mapPose.rotation.coeffs();
    Eigen::Matrix<double, 9, 1> sa, sb;
    sa << map.imuState(i).velocity, map.imuState(i).gyroscopeBias, map.imuState(i).accelerometerBias;
    sb << map.imuState(j).velocity, map.imuState(j).gyroscopeBias, map.imuState(j).accelerometerBias;
    const double* values[6] = {
        a.mapPose.translation.data(), qa.data(), sa.data(), b.mapPose.translation.data(), qb.data(), sb.data()};
    Eigen::Matrix<double, 15, 3, Eigen::RowMajor> dpa, dpb;
    Eigen::Matrix<double, 15, 4, Eigen::RowMajor> dqa, dqb;
    Eigen::Matrix<double, 15, 9, Eigen::RowMajor> dsa, dsb;
    double* jacobians[6] = {dpa.data(), dqa.data(), dsa.data(), dpb.data(), dqb.data(), dsb.data()};
    f.evaluate<double>(values, r.data(), jacobians);
    J << dpa, dqa * aft::quaternionPlusJacobian<double>(qa), dsa, dpb, dqb * aft::quaternionPlusJacobian<double>(qb),
        dsb;
}

TEST(FactorMergerOnImuWindow, TwoImuFactorsMergeIntoTheirSchurComplement) {
    auto map = imuWindow(3);
    Eigen::Matrix<double, 15, 30> J1, J2;
    aft::Vector15 r1, r2;
    linearizeLink(*map, 1, 2, J1, r1);
    linearizeLink(*map, 2, 3, J2, r2);
    Eigen::MatrixXd A = Eigen::MatrixXd::Zero(30, 45);
    A.block(0, 0, 15, 30) = J1;
    A.block(15, 15, 15, 30) = J2;
    const Eigen::MatrixXd H = A.transpose() * A;
    // Schur complement of key frame 2 (columns 15-29) onto 1 and 3.
    const std::vector<int> keep = {
        0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 30, 31, 32, 33, 34, 35, 36, 37, 38, 39, 40, 41, 42, 43, 44};
    Eigen::MatrixXd Hkk(30, 30), Hkm(30, 15);
    for (int a = 0; a < 30; ++a) {
        for (int b = 0; b < 30; ++b) Hkk(a, b) = H(keep[a], keep[b]);
        Hkm.row(a) = H.block(keep[a], 15, 1, 15);
    }
    const Eigen::MatrixXd schur = Hkk - Hkm * H.block(15, 15, 15, 15).ldlt().solve(Hkm.transpose());

    auto merger = FactorMerger::build(odometry::Parameters());
    ASSERT_TRUE(merger->merge(*map, map->keyFrame(2, false), 3, -1));
    EXPECT_EQ(map->findKeyFrame(2, false), nullptr);
    EXPECT_FALSE(map->hasOdometryLink(1, 2));
    EXPECT_FALSE(map->hasOdometryLink(2, 3));
    ASSERT_TRUE(map->hasOdometryLink(1, 3));
    EXPECT_EQ(map->odometryLink(1, 3).kind, slam::KeyFrameLink::IMU_FACTOR);
    EXPECT_EQ(map->keyFrame(3, false).previous->id, 1);

    Eigen::Matrix<double, 15, 30> Jm;
    aft::Vector15 rm;
    linearizeLink(*map, 1, 3, Jm, rm);
    EXPECT_LT(rm.norm(), 1e-6);  // both factors vanish at the true states
    const Eigen::MatrixXd merged = Jm.transpose() * Jm;
    EXPECT_LT((merged - schur).norm(), 1e-6 * schur.norm());
}

// A merged factor of two consecutive preintegrations carries the same
// information as one preintegration over the whole span, formed at the same
// states.
TEST(FactorMergerOnImuWindow, AMergedFactorEqualsOnePreintegrationOverTheSpan) {
    auto map = imuWindow(3);
    const auto noise = imutest::defaultNoise();
    const Eigen::Vector3d gyroBias(0.01, -0.02, 0.015), accBias(0.05, 0.02, -0.04);
    const imutest::Interval whole =
        imutest::simulatedInterval(3.0, 3.0 + 2 * test::kImuWindowSpacing, 200, gyroBias, accBias, noise.gravity);
    const auto integrator = aft::ImuPreIntegrator::build(noise);
    integrator->reset(map->keyFrame(1, false).mapPose, map->imuState(1));
    imutest::integrateAll(*integrator, whole.steps);
    aft::NonLinearRecoveredImuFactor direct;
    integrator->makeFactor(direct);

    auto merger = FactorMerger::build(odometry::Parameters());
    ASSERT_TRUE(merger->merge(*map, map->keyFrame(2, false), 3, -1));
    Eigen::Matrix<double, 15, 30> Jm, Jd;
    aft::Vector15 rm, rd;
    linearizeLink(*map, 1, 3, Jm, rm);
    map->odometryLink(1, 3).imuFactor = direct;
    linearizeLink(*map, 1, 3, Jd, rd);
    EXPECT_LT(rd.norm(), 1e-6);
    EXPECT_LT(rm.norm(), 1e-6);
    const Eigen::MatrixXd Hm = Jm.transpose() * Jm, Hd = Jd.transpose() * Jd;
    // Information per block pair (position, orientation, velocity, biases of
    // each key frame): equal to a small fraction of the block's size.
    for (int a = 0; a < 10; ++a) {
        for (int b = 0; b < 10; ++b) {
            const Eigen::Matrix3d m = Hm.block<3, 3>(3 * a, 3 * b), d = Hd.block<3, 3>(3 * a, 3 * b);
            const double scale = std::sqrt(Hd.block<3, 3>(3 * a, 3 * a).norm() * Hd.block<3, 3>(3 * b, 3 * b).norm());
            EXPECT_LT((m - d).norm(), 1e-3 * scale) << "blocks " << a << ", " << b << "\n" << m << "\n\n" << d;
        }
    }
}

TEST(FactorMergerOnImuWindow, AVioFactorNextToTheKeyFrameIsRecovered) {
    auto map = imuWindow(4);
    // Make 2 → 3 a VIO factor first: recovered over 2, 3 and nothing between.
    auto recoverer = VioFactorRecoverer::build(odometry::Parameters());
    slam::MapSlice slice;
    slam::MapSlice::Builder builder;
    builder.reset(*map).addFixedCameras().addKeyFrame(2).addKeyFrame(3).build(slice);
    slam::VioFactorPayload factor;
    ASSERT_TRUE(recoverer->recover(*map, slice, 2, 3, factor, nullptr, false));
    map->odometryLink(2, 3) = slam::KeyFrameLink::makeVioFactor(factor);

    auto merger = FactorMerger::build(odometry::Parameters());
    ASSERT_TRUE(merger->merge(*map, map->keyFrame(3, false), 4, -1));
    ASSERT_TRUE(map->hasOdometryLink(2, 4));
    EXPECT_EQ(map->odometryLink(2, 4).kind, slam::KeyFrameLink::VIO_FACTOR);
    EXPECT_EQ(map->findKeyFrame(3, false), nullptr);
}

TEST(VioFactorRecoverer, LeavesTheMapAloneAndScalesByThePositionWeight) {
    auto map = imuWindow(4);
    slam::MapSlice slice;
    slam::MapSlice::Builder builder;
    // F and T first: the marginalisation keeps the leading blocks.
    builder.reset(*map).addFixedCameras().addKeyFrame(1).addKeyFrame(4).addKeyFrame(2).addKeyFrame(3).build(slice);
    std::vector<util::SE3> before;
    for (const slam::KeyFrame& k : map->keyFrames()) before.push_back(k.mapPose);

    odometry::Parameters parameters;
    slam::VioFactorPayload unit, doubled;
    ASSERT_TRUE(VioFactorRecoverer::build(parameters)->recover(*map, slice, 1, 4, unit, nullptr, false));
    parameters.slam.poseGraphPositionScale = 0.5f;  // s = 2
    ASSERT_TRUE(VioFactorRecoverer::build(parameters)->recover(*map, slice, 1, 4, doubled, nullptr, false));
    EXPECT_LT((doubled.motionJacobian - 2 * unit.motionJacobian).norm(), 1e-9 * unit.motionJacobian.norm());
    EXPECT_LT((doubled.residualOffset - 2 * unit.residualOffset).norm(), 1e-9 * (1 + unit.residualOffset.norm()));

    std::size_t i = 0;
    for (const slam::KeyFrame& k : map->keyFrames()) {
        EXPECT_EQ(k.mapPose.translation, before[i].translation);
        EXPECT_EQ(k.mapPose.rotation.coeffs(), before[i].rotation.coeffs());
        ++i;
    }
    // With toPose: T's pose in the internal copy (not re-optimised here).
    util::SE3 toPose;
    ASSERT_TRUE(VioFactorRecoverer::build(parameters)->recover(*map, slice, 1, 4, doubled, &toPose, false));
    EXPECT_EQ(toPose.translation, map->keyFrame(4, false).mapPose.translation);

    // Re-optimised first: the window is already at its optimum (every factor
    // zero), so T's pose stays where it was and the map is still untouched.
    ASSERT_TRUE(VioFactorRecoverer::build(parameters)->recover(*map, slice, 1, 4, doubled, &toPose, true));
    EXPECT_LT((toPose.translation - map->keyFrame(4, false).mapPose.translation).norm(), 1e-6);
    EXPECT_EQ(map->keyFrame(4, false).mapPose.translation, before[3].translation);
}

TEST(SimpleMarginalizer, ThePriorMovesToTheNextKeyFrame) {
    auto map = imuWindow(4);
    odometry::Parameters parameters;
    auto marginalizer = SimpleMarginalizer::build(parameters);
    ASSERT_TRUE(marginalizer->marginalize(*map, map->keyFrame(1, false), 2, -1));
    EXPECT_EQ(map->findKeyFrame(1, false), nullptr);
    ASSERT_EQ(map->priorVariables().size(), 1u);
    EXPECT_EQ(map->priorVariables()[0].id, 2);
    EXPECT_EQ(map->marginalizationPrior().status, slam::MarginalizationPrior::SQUARE_ROOT);
    EXPECT_EQ(map->marginalizationPrior().matrix.rows(), 15);

    // The next oldest goes the same way; the old prior's variable is gone.
    ASSERT_TRUE(marginalizer->marginalize(*map, map->keyFrame(2, false), 3, -1));
    ASSERT_EQ(map->priorVariables().size(), 1u);
    EXPECT_EQ(map->priorVariables()[0].id, 3);
}

// Marginalising the oldest key frame, which carries the window's prior, into
// a prior on the next: the dense Schur complement of the old prior and the
// IMU factor between the two, linearised at the current states (the next key
// frame moved off the factor's zero, so that the right-hand side is not
// zero), plus, unless the map is aligned, the gauge: the next key frame's
// position and heading held with information 1e8, whichever thread a SLAM
// behind the window runs on (without it the window's position and heading
// drift freely). The heading's tangent direction comes from turning the key
// frame about the world z axis by finite differences.
TEST(SimpleMarginalizer, ThePriorIsTheSchurComplementWithTheGaugeHeld) {
    struct Case {
        const char* name;
        bool aligned;
        bool useSlam;
        bool slamThread;
    };
    const Case cases[] = {
        {"not aligned", false, false, false},
        {"aligned", true, false, false},
        {"not aligned, SLAM on the caller's thread", false, true, false},
        {"not aligned, SLAM on its own thread", false, true, true},
        {"aligned, SLAM on its own thread", true, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const bool aligned = c.aligned;
        auto map = imuWindow(3);
        map->setAligned(aligned);
        odometry::Parameters parameters;
        parameters.slam.useSlam = c.useSlam;
        parameters.slam.slamThread = c.slamThread;
        auto marginalizer = SimpleMarginalizer::build(parameters);
        ASSERT_TRUE(marginalizer->marginalize(*map, map->keyFrame(1, false), 2, -1));
        const slam::MarginalizationPrior old = map->marginalizationPrior();
        ASSERT_EQ(old.status, slam::MarginalizationPrior::SQUARE_ROOT);

        slam::KeyFrame& next = map->keyFrame(3, false);
        next.mapPose.translation += Eigen::Vector3d(0.03, -0.02, 0.01);
        next.mapPose.rotation =
            Eigen::Quaterniond(aft::quaternionProduct<double>(next.mapPose.rotation.coeffs(), {0.01, -0.02, 0.005, 1}))
                .normalized();
        map->imuState(3).velocity += Eigen::Vector3d(-0.05, 0.02, 0.04);
        map->imuState(3).accelerometerBias += Eigen::Vector3d(0.01, 0, -0.01);

        // Rows of the old prior (key frame 2 at its linearisation point, so
        // its tangent Jacobian is R) and of the IMU factor 2 → 3.
        Eigen::Matrix<double, 15, 30> J;
        aft::Vector15 r;
        linearizeLink(*map, 2, 3, J, r);
        Eigen::MatrixXd A = Eigen::MatrixXd::Zero(30, 30);
        Eigen::VectorXd residual(30);
        A.topLeftCorner(15, 15) = old.matrix;
        residual.head(15) = old.vector;
        A.bottomRows(15) = J;
        residual.tail(15) = r;
        // The marginaliser damps the diagonal by the factor 1 + marginalizationDamping.
        Eigen::MatrixXd H = A.transpose() * A;
        H.diagonal() *= 1 + double(parameters.slam.marginalizationDamping);
        const Eigen::VectorXd g = -A.transpose() * residual;
        const Eigen::LDLT<Eigen::MatrixXd> eliminated(H.topLeftCorner(15, 15));
        Eigen::MatrixXd expected =
            H.bottomRightCorner(15, 15) - H.bottomLeftCorner(15, 15) * eliminated.solve(H.topRightCorner(15, 15));
        const Eigen::VectorXd reduced = g.tail(15) - H.bottomLeftCorner(15, 15) * eliminated.solve(g.head(15));
        if (!aligned) {
            const Eigen::Vector4d q = next.mapPose.rotation.coeffs();
            const double e = 1e-6;
            auto turned = [&](double angle) {
                const Eigen::Vector4d t =
                    (Eigen::AngleAxisd(angle, Eigen::Vector3d::UnitZ()) * Eigen::Quaterniond(q[3], q[0], q[1], q[2]))
                        .coeffs();
                return aft::quaternionBoxMinus<double>(t, q);
            };
            const Eigen::Vector3d perRadian = (turned(e) - turned(-e)) / (2 * e);
            const Eigen::Vector3d heading = perRadian / perRadian.squaredNorm();
            expected.topLeftCorner<3, 3>() += 1e8 * Eigen::Matrix3d::Identity();
            expected.block<3, 3>(3, 3) += 1e8 * heading * heading.transpose();
        }

        ASSERT_TRUE(marginalizer->marginalize(*map, map->keyFrame(2, false), 3, -1));
        const slam::MarginalizationPrior& prior = map->marginalizationPrior();
        ASSERT_EQ(prior.status, slam::MarginalizationPrior::SQUARE_ROOT);
        const Eigen::MatrixXd information = prior.matrix.transpose() * prior.matrix;
        // Per block pair (position, orientation, velocity, biases), to a
        // small fraction of the blocks' scale.
        for (int a = 0; a < 5; ++a) {
            for (int b = 0; b < 5; ++b) {
                const Eigen::Matrix3d m = information.block<3, 3>(3 * a, 3 * b), d = expected.block<3, 3>(3 * a, 3 * b);
                const double scale =
                    std::sqrt(expected.block<3, 3>(3 * a, 3 * a).norm() * expected.block<3, 3>(3 * b, 3 * b).norm());
                EXPECT_LT((m - d).norm(), 1e-5 * scale) << "blocks " << a << ", " << b << "\n" << m << "\n\n" << d;
            }
        }
        const Eigen::VectorXd b = -prior.matrix.transpose() * prior.vector;
        EXPECT_LT((b - reduced).norm(), 1e-5 * (1 + reduced.norm()));
    }
}

TEST(FullMarginalizer, MarginalisesInTheFirstEstimateMap) {
    auto map = imuWindow(6);
    odometry::Parameters parameters;
    auto marginalizer = FullMarginalizer::build(parameters);
    ASSERT_TRUE(marginalizer->marginalize(*map, map->keyFrame(1, false), 2, 4));
    EXPECT_EQ(map->findKeyFrame(1, false), nullptr);
    EXPECT_FALSE(map->hasOdometryLink(1, 2));
    ASSERT_EQ(map->priorVariables().size(), 1u);
    EXPECT_EQ(map->priorVariables()[0].id, 2);
    EXPECT_EQ(marginalizer->fejMap().keyFrameCount(), 1u);

    // Key frame 2 is marginalised at its first estimate even after the
    // window moved it.
    map->keyFrame(2, false).mapPose.translation += Eigen::Vector3d(0.3, 0, 0);
    ASSERT_TRUE(marginalizer->marginalize(*map, map->keyFrame(2, false), 3, 4));
    ASSERT_EQ(map->priorVariables().size(), 1u);
    EXPECT_EQ(map->priorVariables()[0].id, 3);
    EXPECT_FALSE(map->hasOdometryLink(2, 3));
    EXPECT_TRUE(map->hasOdometryLink(3, 4));  // 4 ≤ boundary but not adjacent to 2
    EXPECT_EQ(marginalizer->fejMap().priorVariables().size(), 1u);
}

// A key frame already in the first-estimate map keeps its first estimate
// there, however far the window moves it later: the prior after its
// marginalisation is the same as if the window had never moved it.
TEST(FullMarginalizer, KeyFramesAlreadyInTheFirstEstimateMapKeepTheirFirstEstimate) {
    const odometry::Parameters parameters;
    slam::MarginalizationPrior priors[2];
    for (const bool moved : {false, true}) {
        SCOPED_TRACE(moved ? "moved" : "unmoved");
        auto map = imuWindow(6);
        auto marginalizer = FullMarginalizer::build(parameters);
        ASSERT_TRUE(marginalizer->marginalize(*map, map->keyFrame(1, false), 2, 4));
        ASSERT_NE(marginalizer->fejMap().findKeyFrame(2, false), nullptr);
        const util::SE3 first = marginalizer->fejMap().keyFrame(2, false).mapPose;
        if (moved) {
            map->keyFrame(2, false).mapPose.translation += Eigen::Vector3d(0.3, -0.1, 0.2);
            map->keyFrame(2, false).mapPose.rotation = (map->keyFrame(2, false).mapPose.rotation *
                Eigen::Quaterniond(Eigen::AngleAxisd(0.2, Eigen::Vector3d::UnitY())))
                                                           .normalized();
            map->imuState(2).velocity += Eigen::Vector3d(0.5, 0, 0);
        }
        ASSERT_TRUE(marginalizer->marginalize(*map, map->keyFrame(2, false), 3, 4));
        priors[moved ? 1 : 0] = map->marginalizationPrior();
        EXPECT_EQ(first.translation, imuWindow(6)->keyFrame(2, false).mapPose.translation);
    }
    ASSERT_EQ(priors[0].matrix.rows(), priors[1].matrix.rows());
    EXPECT_LT((priors[0].matrix - priors[1].matrix).norm(), 1e-9 * priors[0].matrix.norm());
    EXPECT_LT((priors[0].vector - priors[1].vector).norm(), 1e-9 * (1 + priors[0].vector.norm()));
}

TEST(FullMarginalizer, AFailureLeavesBothMapsAsTheyWere) {
    auto map = imuWindow(5);
    odometry::Parameters parameters;
    auto marginalizer = FullMarginalizer::build(parameters);
    ASSERT_TRUE(marginalizer->marginalize(*map, map->keyFrame(1, false), 2, 4));
    // A NaN velocity makes the next marginalisation's cost NaN.
    map->imuState(3).velocity.x() = std::numeric_limits<double>::quiet_NaN();
    EXPECT_FALSE(marginalizer->marginalize(*map, map->keyFrame(2, false), 3, 4));
    EXPECT_NE(map->findKeyFrame(2, false), nullptr);
    EXPECT_TRUE(map->hasOdometryLink(2, 3));
    EXPECT_EQ(map->priorVariables().size(), 1u);
    EXPECT_EQ(map->priorVariables()[0].id, 2);
    EXPECT_EQ(marginalizer->fejMap().keyFrameCount(), 1u);
    EXPECT_NE(marginalizer->fejMap().findKeyFrame(2, false), nullptr);
    EXPECT_FALSE(marginalizer->fejMap().hasOdometryLink(2, 3));

    // Repaired, the same removal succeeds.
    map->imuState(3).velocity.x() = 0;
    EXPECT_TRUE(marginalizer->marginalize(*map, map->keyFrame(2, false), 3, 4));
}

}  // namespace
