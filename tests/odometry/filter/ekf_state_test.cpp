// Filter state layout, construction, accessors, trail shift matrices,
// covariance hygiene and the debug text.
#include <gtest/gtest.h>

#include <cmath>
#include <sstream>

#include "common/error_text.hpp"
#include "odometry/filter/ekf.hpp"
#include "odometry/filter/ekf_implementation.hpp"
#include "odometry/filter/ekf_inertial.hpp"
#include "odometry/filter/ekf_test_support.hpp"
#include "parameters/parameters.hpp"

namespace {

using odometry::EKF;
using odometry::EKFStateIndex;
using odometry::Parameters;

// One row of the layout table. The three flags switch the optional magnetometer-bias,
// accelerometer-transform and time-shift blocks; bma, bat and sft are their expected start indices
// (-1 when absent), and N is the expected start of the camera trail.
struct LayoutCase {
    bool magnetometerBias, accTransform, timeShift;
    int bma, bat, sft, N;
};

// Each optional block exists only when its initial standard deviation is non-zero, or, for the
// time shift, when estimation is enabled, as the expected indices in the table show.
Parameters layoutParameters(const LayoutCase& c) {
    Parameters p;
    p.odometry.initialMagnetometerBiasStd = c.magnetometerBias ? 0.1 : 0.0;
    p.odometry.initialAccTransformStd = c.accTransform ? 1e-5 : 0.0;
    p.odometry.estimateTimeShift = c.timeShift;
    return p;
}

class EkfLayoutTest : public ::testing::TestWithParam<LayoutCase> {};

// The eight combinations of optional blocks give the six inertial sizes.
TEST_P(EkfLayoutTest, BlocksAndSizes) {
    const LayoutCase c = GetParam();
    Parameters p = layoutParameters(c);
    // A trail of 3 poses at 7 values each gives 21 entries, and 2 map points at 3 values each give
    // 6. That yields the N + 21 + 6 size checked below.
    p.odometry.cameraTrailLength = 3;
    p.odometry.ekfMapPointCount = 2;
    const EKFStateIndex index(p);
    EXPECT_EQ(index.index(odometry::POS), 0);
    EXPECT_EQ(index.index(odometry::VEL), 3);
    EXPECT_EQ(index.index(odometry::ORI), 6);
    EXPECT_EQ(index.index(odometry::BGA), 10);
    EXPECT_EQ(index.index(odometry::BAA), 13);
    EXPECT_EQ(index.index(odometry::BMA), c.bma);
    EXPECT_EQ(index.index(odometry::BAT), c.bat);
    EXPECT_EQ(index.index(odometry::SFT), c.sft);
    EXPECT_EQ(index.index(odometry::CAM), c.N);
    EXPECT_EQ(index.size(), c.N + 21 + 6);
    // Pose -1 is the current pose, whose position starts at 0 and whose orientation quaternion
    // starts at 6.
    EXPECT_EQ(index.positionIndex(-1), 0);
    EXPECT_EQ(index.orientationIndex(-1), 6);
    // Trail pose j starts at N + 7j with its orientation 3 further on: pose 2 puts position at N +
    // 14, and pose 1 puts orientation at N + 7 + 3 = N + 10.
    EXPECT_EQ(index.positionIndex(2), c.N + 14);
    EXPECT_EQ(index.orientationIndex(1), c.N + 10);

    // The filter builds for every combination and propagates its size.
    const std::unique_ptr<EKF> ekf = EKF::build(p);
    EXPECT_EQ(ekf->stateSize(), c.N + 27);
    // Map points follow the trail, so point 1 starts at N + 21 + 3.
    EXPECT_EQ(ekf->pointIndex(1), c.N + 21 + 3);
    // The first predict only sets the time. The second, 0.01 later, runs a step, after which the
    // transition matrix is checked to span the whole state.
    ekf->predict(0.0, Eigen::Vector3d::Zero(), Eigen::Vector3d(0, 0, 9.819));
    ekf->predict(0.01, Eigen::Vector3d::Zero(), Eigen::Vector3d(0, 0, 9.819));
    EXPECT_EQ(ekf->inertialTransitionMatrix().rows(), c.N + 27);
}

// Cases are ordered by the flags (BMA, BAT, SFT). For example, {true,false,true} puts BMA at 16 (3
// values) and SFT at 19 (1 value), so CAM starts at 20.
INSTANTIATE_TEST_SUITE_P(AllOptionalBlocks, EkfLayoutTest,
    ::testing::Values(LayoutCase{false, false, false, -1, -1, -1, 16}, LayoutCase{false, false, true, -1, -1, 16, 17},
        LayoutCase{false, true, false, -1, 16, -1, 19}, LayoutCase{false, true, true, -1, 16, 19, 20},
        LayoutCase{true, false, false, 16, -1, -1, 19}, LayoutCase{true, false, true, 16, -1, 19, 20},
        LayoutCase{true, true, false, 16, 19, -1, 22}, LayoutCase{true, true, true, 16, 19, 22, 23}));

// Defaults carry the acc transform and time shift but no magnetometer bias, so CAM is at 20, and
// 20 trail poses give 20 + 140 = 160 with no map points.
TEST(EkfLayout, DefaultsAndInvalidVariable) {
    const Parameters p;
    const EKFStateIndex index(p);
    EXPECT_EQ(index.index(odometry::BAT), 16);
    EXPECT_EQ(index.index(odometry::SFT), 19);
    EXPECT_EQ(index.index(odometry::CAM), 20);
    EXPECT_EQ(index.size(), 160);
    EXPECT_EQ(index.trailPoseCount, 20);
    EXPECT_EQ(index.mapPointCount, 0);

    // Variable 9 is outside the enum. index() returns -1 and reports on stderr instead of
    // throwing.
    testing::internal::CaptureStderr();
    EXPECT_EQ(index.index(static_cast<odometry::EkfVariable>(9)), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Quorvane ERROR: Invalid EkfVariable for index()\n");
    EXPECT_STREQ(odometry::kEkfVariableNames[odometry::CAM], "CAM");
}

// The inertial propagator has a fixed-size build only for 16 plus any mix of the 3-, 3- and
// 1-sized optional blocks. Any other size raises an error naming that size.
TEST(EkfLayout, PropagatorExistsOnlyForTheSixSizes) {
    const Parameters p;
    for (int N : {16, 17, 19, 20, 22, 23}) {
        EXPECT_NE(odometry::EKFInertial::build(N, p, Eigen::MatrixXd::Zero(N, N)), nullptr);
    }
    for (int N : {0, 15, 18, 21, 24}) {
        EXPECT_EQ(test::errorText([&] { odometry::EKFInertial::build(N, p, Eigen::MatrixXd::Zero(30, 30)); }),
            "Quorvane error: EKFInertial support not compiled for size " + std::to_string(N) + ".");
    }
}

// stationaryImuAveraging without freezeWhenStationary is refused at build time, with the option
// named in the message. Negative trail lengths and negative map point counts are refused too.
TEST(EkfBuild, RefusesParametersThatWouldFailInARun) {
    Parameters p;
    p.odometry.stationaryImuAveraging = true;
    p.odometry.freezeWhenStationary = false;
    try {
        EKF::build(p);
        FAIL() << "built";
    } catch (const std::invalid_argument& e) {
        EXPECT_NE(std::string(e.what()).find("stationaryImuAveraging"), std::string::npos);
    }
    p.odometry.stationaryImuAveraging = false;
    EXPECT_NE(EKF::build(p), nullptr);

    Parameters q;
    q.odometry.cameraTrailLength = -1;
    EXPECT_THROW(EKF::build(q), std::invalid_argument);
    Parameters r;
    r.odometry.ekfMapPointCount = -2;
    EXPECT_THROW(EKF::build(r), std::invalid_argument);
}

TEST(EkfConstruction, DefaultMeanCovarianceAndAccessors) {
    const Parameters p;
    const std::unique_ptr<EKF> ekf = EKF::build(p);
    EXPECT_EQ(ekf->stateSize(), 160);
    EXPECT_EQ(ekf->camPoseCount(), 20);
    // A new filter holds one trail time stamp but no current time: currentTime() returns false and
    // writes -1.
    EXPECT_EQ(ekf->trailTimeStampCount(), 1);
    double t = 0;
    EXPECT_FALSE(ekf->currentTime(t));
    EXPECT_EQ(t, -1.0);
    EXPECT_EQ(ekf->orientation(), Eigen::Vector4d(1, 0, 0, 0));
    EXPECT_EQ(ekf->accTransform(), Eigen::Vector3d::Ones());
    EXPECT_EQ(ekf->magnetometerBias(), Eigen::Vector3d::Zero());
    EXPECT_EQ(ekf->magnetometerBiasVariance(), Eigen::Vector3d::Zero());
    EXPECT_EQ(ekf->timeShift(), 0.0);
    EXPECT_EQ(ekf->trailPosition(-1), ekf->position());
    EXPECT_EQ(ekf->trailPosition(0), Eigen::Vector3d::Zero());
    EXPECT_EQ(ekf->trailOrientation(0), Eigen::Vector4d(1, 0, 0, 0));
    EXPECT_EQ(ekf->trailOrientation(19), Eigen::Vector4d(1, 0, 0, 0));
    EXPECT_EQ(ekf->pointIndex(-1), -1);

    // Stored variances carry noiseScale².
    const Eigen::MatrixXd& P = ekf->covariance();
    // Variances are stored scaled by kFilterScale or as given: position is 1e-10·scale, velocity
    // is 2500 (std 50), and bias variance is 0.0025 (std 0.05).
    EXPECT_DOUBLE_EQ(P(0, 0), 1e-10 * test::kFilterScale);
    EXPECT_DOUBLE_EQ(ekf->positionCovariance()(2, 2), 1e-10 * test::kFilterScale);
    EXPECT_DOUBLE_EQ(ekf->velocityCovariance()(1, 1), 2500.0);
    EXPECT_DOUBLE_EQ(P(6, 6), test::kFilterScale);
    EXPECT_DOUBLE_EQ(ekf->gyroBiasVariance()[0], 0.0025);
    EXPECT_DOUBLE_EQ(ekf->accBiasVariance()[2], 0.0025);
    EXPECT_DOUBLE_EQ(ekf->accTransformVariance()[1], 1e-10 * test::kFilterScale);
    EXPECT_DOUBLE_EQ(P(19, 19), 1e-10 * test::kFilterScale);
    // The first trail slot's position variance is 2.5e9 = 1e4·scale, and its orientation variance
    // at 23 is 2.5e6 = 10·scale.
    EXPECT_DOUBLE_EQ(P(20, 20), 2.5e9);
    EXPECT_NEAR(P(23, 23), 2.5e6, 1e-3);
    EXPECT_DOUBLE_EQ(P(159, 159), P(23 + 7 * 19 + 3, 23 + 7 * 19 + 3));
    // Diagonal only.
    EXPECT_EQ((P - Eigen::MatrixXd(P.diagonal().asDiagonal())).cwiseAbs().maxCoeff(), 0.0);
    EXPECT_EQ(ekf->covarianceCopy(), P);
    EXPECT_EQ(ekf->state().size(), 160);

    // Time accessors before any time.
    EXPECT_EQ(test::errorText([&] { ekf->trailTime(-1); }), "Quorvane error: x:881");
    EXPECT_THROW(ekf->trailTime(0), std::out_of_range);
}

TEST(EkfConstruction, InitialMeansFromParameters) {
    Parameters p;
    p.odometry.initialPosition = {4, 5, 6};
    p.gyroscopeAdditiveBias = Eigen::Vector3d(0.1, 0.2, 0.3);
    p.accelerometerAdditiveBias = Eigen::Vector3d(-0.1, -0.2, -0.3);
    p.odometry.initialAccBias = {0.5, 0.5, 0.5};
    p.odometry.initialAccTransform = {1.1, 1.2, 1.3};
    p.odometry.magnetometerBias = {7, 8, 9};
    p.odometry.ekfMapPointCount = 2;
    const std::unique_ptr<EKF> ekf = EKF::build(p);
    EXPECT_EQ(ekf->position(), Eigen::Vector3d(4, 5, 6));
    // The gyro bias mean comes from the calibration bias, while the acc bias mean comes from
    // initialAccBias rather than accelerometerAdditiveBias.
    EXPECT_EQ(ekf->gyroBias(), Eigen::Vector3d(0.1, 0.2, 0.3));  // calibration, initialGyroBias has 1 value
    EXPECT_EQ(ekf->accBias(), Eigen::Vector3d(0.5, 0.5, 0.5));
    EXPECT_EQ(ekf->accTransform(), Eigen::Vector3d(1.1, 1.2, 1.3));
    // No BMA block: the parameter is reported as the bias.
    EXPECT_EQ(ekf->magnetometerBias(), Eigen::Vector3d(7, 8, 9));
    // Two map points add 6 to 160: point 0 starts at 160 and point 1 at 163.
    EXPECT_EQ(ekf->stateSize(), 166);
    EXPECT_EQ(ekf->pointIndex(0), 160);
    EXPECT_EQ(ekf->pointIndex(1), 163);

    Parameters withBlock = p;
    withBlock.odometry.initialMagnetometerBiasStd = 0.5;
    const std::unique_ptr<EKF> withBma = EKF::build(withBlock);
    // With the block present, the bias sits in the state at 16..18, with variance 0.5² · scale =
    // 0.25 · scale.
    EXPECT_EQ(withBma->state().segment<3>(16), Eigen::Vector3d(7, 8, 9));
    EXPECT_EQ(withBma->magnetometerBiasVariance(), Eigen::Vector3d::Constant(0.25 * test::kFilterScale));

    // A magnetometer bias that does not have exactly three values is ignored and reads back as
    // zero.
    for (std::vector<double> values : {std::vector<double>{7, 8}, std::vector<double>{7, 8, 9, 10}}) {
        Parameters q;
        q.odometry.magnetometerBias = values;
        EXPECT_EQ(EKF::build(q)->magnetometerBias(), Eigen::Vector3d::Zero());
    }

    Parameters noTransform;
    // A zero std drops the BAT block, so the transform reads as ones with zero variance.
    noTransform.odometry.initialAccTransformStd = 0;
    const std::unique_ptr<EKF> plain = EKF::build(noTransform);
    EXPECT_EQ(plain->accTransform(), Eigen::Vector3d::Ones());
    EXPECT_EQ(plain->accTransformVariance(), Eigen::Vector3d::Zero());
}

TEST(EkfConstruction, SpeedsTimeAndPoints) {
    Parameters p;
    p.odometry.ekfMapPointCount = 2;
    const std::unique_ptr<EKF> ekf = EKF::build(p);
    Eigen::VectorXd x = ekf->state();
    // Velocity (3, 4, 12) gives speed √(9 + 16 + 144) = 13, and its horizontal part uses x and y
    // only: √(9 + 16) = 5. Point 1 is at 160 + 3 = 163.
    x.segment<3>(3) = Eigen::Vector3d(3, 4, 12);
    x.segment<3>(163) = Eigen::Vector3d(-1, -2, -3);
    ekf->setState(x);
    EXPECT_DOUBLE_EQ(ekf->speed(), 13.0);
    EXPECT_DOUBLE_EQ(ekf->horizontalSpeed(), 5.0);
    EXPECT_EQ(ekf->point(1), Eigen::Vector3d(-1, -2, -3));

    // Once a time is set, currentTime() succeeds and the current pose's trail time equals it.
    ekf->setTime(5.0);
    double t = 0;
    EXPECT_TRUE(ekf->currentTime(t));
    EXPECT_EQ(t, 5.0);
    EXPECT_EQ(ekf->trailTime(-1), 5.0);
}

// A state whose every value is distinct, so each moved value shows where it
// came from.
Eigen::VectorXd distinctState(int n) {
    // Offsetting by 1000 keeps every entry non-zero, so a slot zeroed by a shift is never mistaken
    // for a moved value.
    Eigen::VectorXd x(n);
    for (int i = 0; i < n; ++i) x[i] = 1000.0 + i;
    return x;
}

// With trail length 4 and default blocks, N is 20. There is one shift matrix per k from 0 to L -
// 1.
TEST(EkfTrailMatrices, ShiftMovesEachSlotWhereItBelongs) {
    Parameters p;
    p.odometry.cameraTrailLength = 4;
    p.odometry.ekfMapPointCount = 2;
    const std::unique_ptr<EKF> ekf = EKF::build(p);
    const auto& impl = dynamic_cast<const odometry::EKFImplementation&>(*ekf);
    const EKFStateIndex& index = ekf->stateIndex();
    const int n = ekf->stateSize(), N = index.index(odometry::CAM), L = 4;
    const Eigen::VectorXd x = distinctState(n);
    // Extracts trail slot j, the 7 values starting at N + 7j.
    auto slot = [&](const Eigen::VectorXd& v, int j) { return Eigen::VectorXd(v.segment(N + 7 * j, 7)); };
    Eigen::VectorXd currentPose(7);
    currentPose << x.segment<3>(0), x.segment<4>(6);

    ASSERT_EQ(impl.trailShiftMatrices().size(), static_cast<size_t>(L));
    // Matrix k writes the current pose into slot 0, moves slots 0..k-1 up by one and leaves slots
    // past k alone. For k = 2, the slots become [current, old0, old1, old3], so old2 is dropped.
    // Inertial values and map points pass through unchanged.
    for (int k = 0; k < L; ++k) {
        const Eigen::SparseMatrix<double>& S = impl.trailShiftMatrices()[static_cast<size_t>(k)];
        EXPECT_TRUE(S.isCompressed());
        const Eigen::VectorXd y = S * x;
        EXPECT_EQ(y.head(N), x.head(N)) << "k " << k;
        EXPECT_EQ(slot(y, 0), currentPose) << "k " << k;
        for (int j = 1; j <= k; ++j) EXPECT_EQ(slot(y, j), slot(x, j - 1)) << "k " << k << " slot " << j;
        for (int j = k + 1; j < L; ++j) EXPECT_EQ(slot(y, j), slot(x, j)) << "k " << k << " slot " << j;
        EXPECT_EQ(y.tail(6), x.tail(6)) << "k " << k;
    }
    // The public trail shift is the full shift, k = L - 1.
    EXPECT_EQ(ekf->trailShiftMatrix(), Eigen::MatrixXd(impl.trailShiftMatrices().back()));

    // The drop shift moves each slot one place toward the front and zeroes the last one.
    const Eigen::VectorXd d = impl.dropShiftMatrix() * x;
    EXPECT_EQ(d.head(N), x.head(N));
    for (int j = 0; j + 1 < L; ++j) EXPECT_EQ(slot(d, j), slot(x, j + 1)) << "slot " << j;
    EXPECT_EQ(slot(d, L - 1), Eigen::VectorXd::Zero(7));
    EXPECT_EQ(d.tail(6), x.tail(6));

    // Augment noise touches only slot 0's 7×7 block. The sum check proves that no other entry is
    // non-zero.
    const Eigen::MatrixXd noise(impl.trailAugmentNoise());
    EXPECT_EQ(noise.block(N, N, 7, 7), Eigen::MatrixXd::Identity(7, 7) * 1e-12 * test::kFilterScale);
    EXPECT_EQ(noise.cwiseAbs().sum(), 7 * 1e-12 * test::kFilterScale);
}

// ---- Covariance hygiene and overwrites ----

TEST(EkfHygiene, DebugStringOfANewFilter) {
    const Parameters p;
    const std::unique_ptr<EKF> ekf = EKF::build(p);
    // Each bracket is √ of the block's first diagonal entry: √(1e-10·scale) = 0.005, √2500 = 50
    // and √scale = 500, printed as 5e+02. Trail poses are not printed, and t is the elapsed time.
    const std::string expected =
        "POS 0 0 0  [0.005], VEL 0 0 0  [50], ORI 1 0 0 0  [5e+02], \n"
        " BGA 0 0 0  [0.05], BAA 0 0 0  [0.05], BAT 1 1 1  [0.005], SFT 0  [0.005], t 0.000";
    EXPECT_EQ(ekf->debugString(), expected);
    // The stationary flag appends " [stat.]" to the text.
    ekf->setStationary(true);
    EXPECT_TRUE(ekf->isStationary());
    EXPECT_EQ(ekf->debugString(), expected + " [stat.]");

    // Negative diagonal entries of one block.
    Eigen::MatrixXd P = ekf->covariance();
    P(4, 4) = -1.0;
    ekf->setCovariance(P);
    EXPECT_NE(ekf->debugString().find("VEL 0 0 0  [NEGATIVE VARIANCE]  [50], "), std::string::npos);
    P.diagonal().segment<3>(3).setConstant(-4.0);
    ekf->setCovariance(P);
    // √ of a negative variance: NaN, printed as the stream prints it ("-nan").
    EXPECT_NE(ekf->debugString().find("VEL 0 0 0  [NEGATIVE VARIANCE]  [-nan], "), std::string::npos);

    // Values with precision 3 and the elapsed time in fixed notation.
    Eigen::VectorXd x = ekf->state();
    // With precision 3, 1.23456 prints as 1.23 and -1234.5 as -1.23e+03.
    x[0] = 1.23456;
    x[1] = -1234.5;
    ekf->setState(x);
    ekf->setStationary(false);
    // The elapsed time counts from the first predict, so 10.25 - 10.0 prints as 0.250.
    ekf->predict(10.0, Eigen::Vector3d::Zero(), Eigen::Vector3d::Zero());
    ekf->predict(10.25, Eigen::Vector3d::Zero(), Eigen::Vector3d::Zero());
    const std::string text = ekf->debugString();
    EXPECT_EQ(text.substr(0, 20), "POS 1.23 -1.23e+03 0");
    EXPECT_EQ(text.substr(text.size() - 7), "t 0.250");
}

TEST(EkfHygiene, BlocksAbsentFromTheStateAreNotPrinted) {
    Parameters p;
    // Without BAT and SFT, BMA follows BAA directly. Its std is 2 · 500 = 1e+03.
    p.odometry.initialAccTransformStd = 0;
    p.odometry.estimateTimeShift = false;
    p.odometry.initialMagnetometerBiasStd = 2.0;
    const std::string text = EKF::build(p)->debugString();
    EXPECT_NE(text.find("BAA 0 0 0  [0.05], BMA 0 0 0  [1e+03], t 0.000"), std::string::npos) << text;
}

TEST(EkfHygiene, PositiveSemiDefinite) {
    const Parameters p;
    const std::unique_ptr<EKF> ekf = EKF::build(p);
    EXPECT_TRUE(ekf->isPositiveSemiDefinite());
    Eigen::MatrixXd P = Eigen::MatrixXd::Zero(160, 160);
    ekf->setCovariance(P);
    EXPECT_TRUE(ekf->isPositiveSemiDefinite());  // zero eigenvalues pass
    // Positive diagonal, yet an off-diagonal pair makes one eigenvalue negative.
    P.diagonal().setOnes();
    // The 2×2 block [[1, 1.5], [1.5, 1]] has eigenvalues 2.5 and -0.5.
    P(5, 9) = P(9, 5) = 1.5;
    ekf->setCovariance(P);
    EXPECT_FALSE(ekf->isPositiveSemiDefinite());
    P(5, 9) = P(9, 5) = std::nan("");
    ekf->setCovariance(P);
    // Stderr is captured and discarded so that the NaN case does not clutter test output.
    testing::internal::CaptureStderr();
    EXPECT_FALSE(ekf->isPositiveSemiDefinite());
    testing::internal::GetCapturedStderr();
}

TEST(EkfHygiene, NormalizeResetClearAndSymmetrize) {
    Parameters p;
    p.odometry.cameraTrailLength = 3;
    p.odometry.ekfMapPointCount = 2;
    const std::unique_ptr<EKF> ekf = EKF::build(p);
    const int n = ekf->stateSize();
    Eigen::VectorXd x = ekf->state();
    // With trail length 3, N is 20. The current quaternion is at 6, trail slot 0's quaternion at
    // 23 and slot 1's at 30.
    x.segment<4>(6) = Eigen::Vector4d(2, 0, 0, 0);
    x.segment<4>(20 + 3) = Eigen::Vector4d(0, 3, 0, 4);
    x.segment<4>(20 + 7 + 3).setZero();
    ekf->setState(x);
    // Passing true normalizes only the current orientation, (2,0,0,0) → (1,0,0,0). Passing false
    // also normalizes the trail, (0,3,0,4)/5 → (0,0.6,0,0.8). A zero quaternion stays zero.
    ekf->normalizeOrientation(true);
    EXPECT_EQ(ekf->orientation(), Eigen::Vector4d(1, 0, 0, 0));
    EXPECT_EQ(ekf->trailOrientation(0), Eigen::Vector4d(0, 3, 0, 4));
    ekf->normalizeOrientation(false);
    EXPECT_EQ(ekf->trailOrientation(0), Eigen::Vector4d(0, 0.6, 0, 0.8));
    EXPECT_EQ(ekf->trailOrientation(1), Eigen::Vector4d::Zero());

    // A dense symmetric covariance, so every cleared entry was non-zero.
    Eigen::MatrixXd A = Eigen::MatrixXd::Random(n, n);
    const Eigen::MatrixXd full = A * A.transpose() + Eigen::MatrixXd::Identity(n, n);
    ekf->setCovariance(full);
    // resetPoint sets the mean, gives the point 1e4·scale variance and zeroes its
    // cross-covariances, while entries before the point stay as they were.
    ekf->resetPoint(1, Eigen::Vector3d(1, 2, 3));
    const int j = ekf->pointIndex(1);
    EXPECT_EQ(ekf->point(1), Eigen::Vector3d(1, 2, 3));
    const Eigen::MatrixXd& P = ekf->covariance();
    EXPECT_EQ(P.block(j, j, 3, 3), Eigen::Matrix3d::Identity() * 1e4 * test::kFilterScale);
    EXPECT_EQ(P.middleRows(j, 3).cwiseAbs().sum(), 3 * 1e4 * test::kFilterScale);
    EXPECT_EQ(P.middleCols(j, 3).cwiseAbs().sum(), 3 * 1e4 * test::kFilterScale);
    EXPECT_EQ(P.topLeftCorner(j, j), full.topLeftCorner(j, j));

    ekf->setCovariance(full);
    // Rows and columns of BGA, BAA and BAT are zeroed, including their cross terms. The SFT
    // variance and position–orientation terms are kept.
    ekf->clearBiasCovariance();
    for (int start : {10, 13, 16}) {  // BGA, BAA, BAT
        EXPECT_EQ(ekf->covariance().middleRows(start, 3).cwiseAbs().maxCoeff(), 0.0);
        EXPECT_EQ(ekf->covariance().middleCols(start, 3).cwiseAbs().maxCoeff(), 0.0);
    }
    EXPECT_EQ(ekf->gyroBiasVariance(), Eigen::Vector3d::Zero());
    EXPECT_EQ(ekf->covariance()(19, 19), full(19, 19));
    EXPECT_EQ(ekf->covariance()(9, 0), full(9, 0));

    Eigen::MatrixXd skewed = full;
    // Symmetrizing averages the pair, so adding +2 to one side leaves +1 on both.
    skewed(0, 1) += 2.0;
    ekf->setCovariance(skewed);
    ekf->symmetrizeCovariance();
    EXPECT_EQ(ekf->covariance()(0, 1), full(0, 1) + 1.0);
    EXPECT_EQ(ekf->covariance()(1, 0), full(0, 1) + 1.0);
    EXPECT_EQ(ekf->covariance(), ekf->covariance().transpose());
}

TEST(EkfHygiene, ClearBiasCovarianceWithoutAccTransform) {
    Parameters p;
    p.odometry.initialAccTransformStd = 0;
    p.odometry.estimateTimeShift = false;
    const std::unique_ptr<EKF> ekf = EKF::build(p);
    const Eigen::MatrixXd before = ekf->covariance();
    ekf->clearBiasCovariance();
    Eigen::MatrixXd expected = before;
    // With no BAT or SFT block, only the gyro and acc biases at 10..15 are cleared.
    expected.block<6, 6>(10, 10).setZero();
    EXPECT_EQ(ekf->covariance(), expected);
}

TEST(EkfHygiene, InertialStateRoundTrip) {
    Parameters p;
    const std::unique_ptr<EKF> ekf = EKF::build(p);
    const Eigen::VectorXd x0 = ekf->state();
    const Eigen::MatrixXd P0 = ekf->covariance();
    Eigen::VectorXd v = Eigen::VectorXd::LinSpaced(20, 1, 20);
    Eigen::MatrixXd M = Eigen::MatrixXd::Constant(25, 25, 7.0);
    // Only the leading 20 values and the 20×20 corner of the 25×25 matrix are used. The trail and
    // its cross-covariance with the inertial part are kept, as is the trail time stamp count.
    ekf->setInertialState(v, M);
    EXPECT_EQ(ekf->state().head(20), v);
    EXPECT_EQ(ekf->state().tail(140), x0.tail(140));
    EXPECT_EQ(ekf->covariance().topLeftCorner(20, 20), M.topLeftCorner(20, 20));
    EXPECT_EQ(ekf->covariance().bottomRightCorner(140, 140), P0.bottomRightCorner(140, 140));
    EXPECT_EQ(ekf->covariance().bottomLeftCorner(140, 20), P0.bottomLeftCorner(140, 20));
    EXPECT_EQ(ekf->trailTimeStampCount(), 1);

    Eigen::VectorXd out;
    Eigen::MatrixXd outP;
    ekf->inertialState(out, outP);
    EXPECT_EQ(out, v);
    EXPECT_EQ(outP, M.topLeftCorner(20, 20));
}

}  // namespace
