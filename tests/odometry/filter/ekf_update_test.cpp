// Kalman update and gates against a textbook filter; the single-sensor
// updates against the general update with the H and R they are defined by.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <random>

#include "common/error_text.hpp"
#include "common/numeric_diff.hpp"
#include "odometry/filter/ekf.hpp"
#include "odometry/filter/ekf_implementation.hpp"
#include "odometry/filter/ekf_test_support.hpp"
#include "parameters/parameters.hpp"
#include "util/chi_squared.hpp"
#include "util/rotation.hpp"

namespace {

using odometry::EKF;
using odometry::Parameters;

// ---- The update core against a textbook filter ----

struct Textbook {
    // The expected mean after the update.
    Eigen::VectorXd x;
    // The expected covariance, in the same scaled units as the filter's.
    Eigen::MatrixXd P;
};

// x + K·(innovation), K = P·Hᵀ·S⁻¹ with the full-width H = [H 0], short or
// Joseph covariance, then the current quaternion (or all) normalised.
Textbook textbookUpdate(const Eigen::VectorXd& x, const Eigen::MatrixXd& P, const Eigen::MatrixXd& Hnarrow,
    const Eigen::MatrixXd& R, const Eigen::VectorXd& innovation, bool joseph) {
    // H is padded with zero columns to the full state width so that K spans all n states. With k =
    // 40 and the default n = 160, 120 columns are zero.
    const int n = static_cast<int>(x.size());
    Eigen::MatrixXd H = Eigen::MatrixXd::Zero(Hnarrow.rows(), n);
    H.leftCols(Hnarrow.cols()) = Hnarrow;
    const Eigen::MatrixXd S = H * P * H.transpose() + R;
    const Eigen::MatrixXd K = P * H.transpose() * S.inverse();
    const Eigen::MatrixXd A = Eigen::MatrixXd::Identity(n, n) - K * H;
    Textbook out{x + K * innovation,
        joseph ? Eigen::MatrixXd(A * P * A.transpose() + K * R * K.transpose()) : Eigen::MatrixXd(A * P)};
    return out;
}

// The parameter is the useJosephForm setting.
class UpdateCoreTest : public ::testing::TestWithParam<bool> {};

TEST_P(UpdateCoreTest, MatchesTheTextbookFilter) {
    Parameters p;
    p.odometry.useJosephForm = GetParam();
    const std::unique_ptr<EKF> ekf = EKF::build(p);
    std::mt19937 rng(5);
    // The m rows measure only the first k = 40 state entries.
    const int n = ekf->stateSize(), m = 5, k = 40;
    const Eigen::VectorXd x0 = test::randomFilterState(ekf->stateIndex(), rng);
    const Eigen::MatrixXd P0 = test::randomSpd(n, test::kFilterScale, rng);
    const Eigen::MatrixXd H = test::randomMatrix(m, k, rng);
    const Eigen::MatrixXd R = test::randomSpd(m, test::kFilterScale * 0.01, rng);
    const Eigen::VectorXd z = test::randomMatrix(m, 1, rng);
    // The residual comes from the narrow H against the leading 40 entries.
    const Eigen::VectorXd innovation = z - H * x0.head(k);
    Textbook expected = textbookUpdate(x0, P0, H, R, innovation, GetParam());
    // update normalises only the current quaternion at entries 6 to 9.
    expected.x.segment<4>(6).normalize();
    // The tolerance is relative to the largest prior covariance entry.
    const double pTolerance = 1e-9 * P0.cwiseAbs().maxCoeff();

    ekf->setState(x0);
    ekf->setCovariance(P0);
    ekf->update(z, H, R);
    EXPECT_LT(test::maxAbsDiff(ekf->state(), expected.x), 1e-9);
    EXPECT_LT(test::maxAbsDiff(ekf->covariance(), expected.P), pTolerance);
    EXPECT_NEAR(ekf->orientation().norm(), 1.0, 1e-15);

    ekf->setState(x0);
    ekf->setCovariance(P0);
    // Given the same residual directly, the result must match update(z, H, R).
    ekf->updateWithResidual(innovation, H, R);
    EXPECT_LT(test::maxAbsDiff(ekf->state(), expected.x), 1e-9);
    EXPECT_LT(test::maxAbsDiff(ekf->covariance(), expected.P), pTolerance);

    // Isotropic: R = σ²·s·I, every quaternion normalised afterwards.
    const double sigma = 0.3;
    // h is the predicted measurement passed in, so the residual is z − h, not z − H·x.
    const Eigen::VectorXd h = test::randomMatrix(m, 1, rng);
    Textbook iso = textbookUpdate(
        x0, P0, H, sigma * sigma * test::kFilterScale * Eigen::MatrixXd::Identity(m, m), z - h, GetParam());
    // Every quaternion, the current one (-1) and each trail slot's, is normalised.
    for (int i = -1; i < ekf->camPoseCount(); ++i) iso.x.segment<4>(ekf->stateIndex().orientationIndex(i)).normalize();
    ekf->setState(x0);
    ekf->setCovariance(P0);
    ekf->isotropicUpdate(H, h, z, sigma);
    EXPECT_LT(test::maxAbsDiff(ekf->state(), iso.x), 1e-9);
    EXPECT_LT(test::maxAbsDiff(ekf->covariance(), iso.P), pTolerance);
}

// Each test runs once with the short form and once with the Joseph form.
INSTANTIATE_TEST_SUITE_P(ShortAndJoseph, UpdateCoreTest, ::testing::Values(false, true));

// P and R are stored times s, so the gain, the mean and the gate results are
// the same for every noiseScale; the covariance scales with s.
TEST(UpdateCore, ResultsDoNotDependOnNoiseScale) {
    std::mt19937 rng(9);
    Parameters a, b;
    // Filter B's covariance scale is 9, the square of noiseScale 3, as both its P and R below are
    // multiplied by 9.
    b.odometry.noiseScale = 3.0;
    const std::unique_ptr<EKF> filterA = EKF::build(a), filterB = EKF::build(b);
    const int n = filterA->stateSize();
    const Eigen::VectorXd x0 = test::randomFilterState(filterA->stateIndex(), rng);
    const Eigen::MatrixXd physical = test::randomSpd(n, 1.0, rng);
    // 4 rows across the first 60 state entries.
    const Eigen::MatrixXd H = test::randomMatrix(4, 60, rng);
    const Eigen::MatrixXd R = test::randomSpd(4, 0.01, rng);
    const Eigen::VectorXd z = test::randomMatrix(4, 1, rng);
    for (EKF* f : {filterA.get(), filterB.get()}) f->setState(x0);
    filterA->setCovariance(test::kFilterScale * physical);
    filterB->setCovariance(9.0 * physical);
    const Eigen::VectorXd r = z - H * x0.head(60);
    // The same physical noise, scaled by each filter's own factor, must give the same gate code.
    EXPECT_EQ(filterA->chiSquaredTest(r, H, test::kFilterScale * R), filterB->chiSquaredTest(r, H, 9.0 * R));
    // The isotropic sigma is given unscaled and -1 turns off the RMS part, so both filters face
    // the same test.
    EXPECT_EQ(filterA->isotropicChiSquaredTest(H, H * x0.head(60), z, 0.1, -1),
        filterB->isotropicChiSquaredTest(H, H * x0.head(60), z, 0.1, -1));
    filterA->update(z, H, test::kFilterScale * R);
    filterB->update(z, H, 9.0 * R);
    EXPECT_LT(test::maxAbsDiff(filterA->state(), filterB->state()), 1e-12);
    // The covariances agree once each is divided by its own scale.
    EXPECT_LT(test::maxAbsDiff(filterA->covariance() / test::kFilterScale, filterB->covariance() / 9.0), 1e-12);
    // sigma 0.2 enters as σ²·s internally, so the means agree again.
    filterA->isotropicUpdate(H, H * x0.head(60), z, 0.2);
    filterB->isotropicUpdate(H, H * x0.head(60), z, 0.2);
    EXPECT_LT(test::maxAbsDiff(filterA->state(), filterB->state()), 1e-12);
}

// Two identical rows with no noise make S singular; the zero pivot adds
// nothing, which leaves the one-row update.
TEST(UpdateCore, SingularInnovationCovarianceFollowsTheZeroPivotRule) {
    const Parameters p;
    const std::unique_ptr<EKF> twice = EKF::build(p);
    const std::unique_ptr<EKF> once = EKF::build(p);
    Eigen::MatrixXd H2 = Eigen::MatrixXd::Zero(2, 5);
    // Both rows read state entry 4.
    H2(0, 4) = H2(1, 4) = 1.0;
    // Zero R with two identical rows makes S = [[p, p], [p, p]], of rank one.
    twice->update(Eigen::Vector2d(0.7, 0.7), H2, Eigen::Matrix2d::Zero());
    once->update(Eigen::Matrix<double, 1, 1>(0.7), H2.topRows(1), Eigen::Matrix<double, 1, 1>::Zero());
    EXPECT_TRUE(twice->state().allFinite());
    EXPECT_TRUE(twice->covariance().allFinite());
    // A noiseless measurement pins state 4 exactly to 0.7 and leaves it with zero variance.
    EXPECT_DOUBLE_EQ(twice->state()[4], 0.7);
    EXPECT_EQ(twice->covariance()(4, 4), 0.0);
    EXPECT_LT(test::maxAbsDiff(twice->state(), once->state()), 1e-15);
    // The duplicate row adds nothing beyond the one-row update.
    EXPECT_LT(test::maxAbsDiff(twice->covariance(), once->covariance()), 1e-9);
}

TEST(UpdateCore, ScalarUpdateClosedForm) {
    const Parameters p;
    const std::unique_ptr<EKF> ekf = EKF::build(p);
    // p is the prior variance of state 4; r = s·σ² is the measurement noise below.
    const double prior = ekf->covariance()(4, 4), sigma2 = 0.01;
    Eigen::MatrixXd H = Eigen::MatrixXd::Zero(1, 5);
    H(0, 4) = 1;
    ekf->update(Eigen::Matrix<double, 1, 1>(0.2), H, Eigen::Matrix<double, 1, 1>(test::kFilterScale * sigma2));
    // The scalar gain p/(p + r) times the residual 0.2, taking the freshly built state 4 as zero.
    EXPECT_NEAR(ekf->state()[4], prior / (prior + test::kFilterScale * sigma2) * 0.2, 1e-15);
    // Posterior variance p·r/(p + r), the harmonic combination of prior and noise.
    EXPECT_NEAR(
        ekf->covariance()(4, 4), prior * test::kFilterScale * sigma2 / (prior + test::kFilterScale * sigma2), 1e-9);
}

TEST(UpdateCore, ShapeErrorsAreRefusedBeforeAnyChange) {
    const Parameters p;
    const std::unique_ptr<EKF> ekf = EKF::build(p);
    const Eigen::VectorXd x0 = ekf->state();
    // H is one column wider than the 160-entry default state.
    EXPECT_THROW(ekf->update(Eigen::VectorXd::Zero(2), Eigen::MatrixXd::Zero(2, 161), Eigen::MatrixXd::Identity(2, 2)),
        std::runtime_error);
    // z has 3 entries for the 2 rows of H.
    EXPECT_THROW(ekf->update(Eigen::VectorXd::Zero(3), Eigen::MatrixXd::Zero(2, 10), Eigen::MatrixXd::Identity(2, 2)),
        std::runtime_error);
    // R is 3 × 3 for 2 rows.
    EXPECT_THROW(ekf->update(Eigen::VectorXd::Zero(2), Eigen::MatrixXd::Zero(2, 10), Eigen::MatrixXd::Identity(3, 3)),
        std::runtime_error);
    // All three shape errors are thrown before any state is written.
    EXPECT_EQ(ekf->state(), x0);
}

// ---- Gates ----

// With noiseScale 1, P(j, j) = S and a residual equal to S, d² = r·(r/S) = S
// exactly, so the distance can be placed on the threshold and one ulp above.
TEST(Gates, ThresholdIsInclusive) {
    Parameters p;
    p.odometry.noiseScale = 1.0;
    const std::unique_ptr<EKF> ekf = EKF::build(p);
    Eigen::MatrixXd H = Eigen::MatrixXd::Zero(1, 5);
    H(0, 4) = 1;
    const Eigen::Matrix<double, 1, 1> noNoise = Eigen::Matrix<double, 1, 1>::Zero();
    // The tabulated 95 % threshold for one degree of freedom.
    const double t = util::chiSquared95[1];
    // On the threshold the gate accepts with 0; one ulp above it, it returns 3.
    for (const auto& [d2, expected] : {std::make_pair(t, 0), std::make_pair(std::nextafter(t, 10.0), 3)}) {
        Eigen::MatrixXd P = ekf->covariance();
        // With zero R, S = P(4, 4) = d2, and the residual d2 gives a distance of exactly d2.
        P(4, 4) = d2;
        ekf->setCovariance(P);
        const Eigen::Matrix<double, 1, 1> r(d2);
        EXPECT_EQ(ekf->chiSquaredTest(r, H, noNoise), expected) << d2;
        // The isotropic gate with σ = 0 and a zero prediction gets the same distance and the same
        // verdict.
        EXPECT_EQ(ekf->isotropicChiSquaredTest(H, Eigen::Matrix<double, 1, 1>::Zero(), r, 0.0, -1), expected) << d2;
    }
}

TEST(Gates, NonFiniteDistancesAreRejected) {
    const Parameters p;
    const std::unique_ptr<EKF> ekf = EKF::build(p);
    Eigen::MatrixXd H = Eigen::MatrixXd::Zero(2, 5);
    H(0, 0) = H(1, 1) = 1;
    // A residual with one NaN component.
    const Eigen::Vector2d nan(std::nan(""), 0.0);
    // A NaN distance is rejected by the chi-squared gate.
    EXPECT_EQ(ekf->chiSquaredTest(nan, H, Eigen::Matrix2d::Identity()), odometry::GATE_CHI2_REJECTED);
    // A small residual against unit noise passes, so the rejection above comes from the NaN alone.
    EXPECT_EQ(ekf->chiSquaredTest(Eigen::Vector2d(0.01, 0), H, test::kFilterScale * Eigen::Matrix2d::Identity()),
        odometry::GATE_ACCEPTED);
    // σ 1 with the RMS gate off: the chi-squared part rejects.
    EXPECT_EQ(ekf->isotropicChiSquaredTest(H, Eigen::Vector2d::Zero(), nan, 1.0, -1), odometry::GATE_CHI2_REJECTED);
    // σ −1 turns off the chi-squared part, leaving the RMS gate to reject the NaN.
    EXPECT_EQ(ekf->isotropicChiSquaredTest(H, Eigen::Vector2d::Zero(), nan, -1.0, 1.0), odometry::GATE_RMS_REJECTED);
    Eigen::Vector2d inf(std::numeric_limits<double>::infinity(), 0);
    // Infinity is rejected like NaN.
    EXPECT_EQ(ekf->chiSquaredTest(inf, H, Eigen::Matrix2d::Identity()), odometry::GATE_CHI2_REJECTED);
}

TEST(Gates, RmsGateSwitchesAndEmptyMeasurements) {
    const Parameters p;
    const std::unique_ptr<EKF> ekf = EKF::build(p);
    const Eigen::MatrixXd H = Eigen::MatrixXd::Identity(2, 20);
    // The RMS is √((0.36 + 0.36)/2) = 0.6.
    const Eigen::Vector2d y(0.6, -0.6);  // RMS 0.6
    // A huge σ passes the chi-squared part easily, so only the RMS limit 0.5 rejects.
    EXPECT_EQ(ekf->isotropicChiSquaredTest(H, Eigen::Vector2d::Zero(), y, 1e6, 0.5), odometry::GATE_RMS_REJECTED);
    EXPECT_EQ(ekf->isotropicChiSquaredTest(H, Eigen::Vector2d::Zero(), y, -1.0, 0.5), odometry::GATE_RMS_REJECTED);
    // A limit of 0.7 is above 0.6 and accepts.
    EXPECT_EQ(ekf->isotropicChiSquaredTest(H, Eigen::Vector2d::Zero(), y, -1.0, 0.7), odometry::GATE_ACCEPTED);
    // With both parts turned off by −1, the gate accepts.
    EXPECT_EQ(ekf->isotropicChiSquaredTest(H, Eigen::Vector2d::Zero(), y, -1.0, -1.0), odometry::GATE_ACCEPTED);
    // A large residual against a small noise fails the chi-squared part.
    EXPECT_EQ(ekf->isotropicChiSquaredTest(H, Eigen::Vector2d::Zero(), Eigen::Vector2d(1, 1), 1e-3, -1.0),
        odometry::GATE_CHI2_REJECTED);
    // An empty measurement has nothing to test and is accepted.
    EXPECT_EQ(
        ekf->chiSquaredTest(Eigen::VectorXd(0), Eigen::MatrixXd(0, 5), Eigen::MatrixXd(0, 0)), odometry::GATE_ACCEPTED);
    // An empty measurement is accepted even with the RMS gate on.
    EXPECT_EQ(ekf->isotropicChiSquaredTest(Eigen::MatrixXd(0, 5), Eigen::VectorXd(0), Eigen::VectorXd(0), 1.0, 0.5),
        odometry::GATE_ACCEPTED);
}

TEST(Gates, MoreRowsThanTheTableAreRefusedBeforeAnyChange) {
    const Parameters p;
    const std::unique_ptr<EKF> ekf = EKF::build(p);
    const Eigen::VectorXd x0 = ekf->state();
    const Eigen::MatrixXd P0 = ekf->covariance();
    // 201 rows, one more than the threshold table holds.
    const Eigen::MatrixXd H = Eigen::MatrixXd::Zero(201, 20);
    const Eigen::VectorXd r = Eigen::VectorXd::Zero(201);
    // The message text is checked here, the exception type on the next call.
    EXPECT_EQ(test::errorText([&] { ekf->chiSquaredTest(r, H, Eigen::MatrixXd::Identity(201, 201)); }),
        "invalid vector subscript");
    EXPECT_THROW(ekf->chiSquaredTest(r, H, Eigen::MatrixXd::Identity(201, 201)), std::out_of_range);
    // The isotropic gate also reads the table when σ is positive.
    EXPECT_THROW(ekf->isotropicChiSquaredTest(H, r, r, 1.0, -1.0), std::out_of_range);
    // With σ −1 the table is not read and the gate returns 0.
    EXPECT_EQ(ekf->isotropicChiSquaredTest(H, r, r, -1.0, -1.0), 0);  // no chi-squared part, no lookup
    EXPECT_EQ(ekf->state(), x0);
    EXPECT_EQ(ekf->covariance(), P0);
    // 200 rows is the last table entry.
    EXPECT_EQ(ekf->chiSquaredTest(
                  Eigen::VectorXd::Zero(200), Eigen::MatrixXd::Zero(200, 20), Eigen::MatrixXd::Identity(200, 200)),
        0);
}

// ---- Single-sensor updates: each is update(z, H, R) with its H and R ----

struct SelectionCase {
    // The name printed when a case fails.
    const char* name;
    // Runs the sensor update under test.
    std::function<void(EKF&)> apply;
    // H is rows × columns with ones at (r, firstColumn + r); columns ends just past the last
    // selected entry.
    int rows, columns, firstColumn;
    Eigen::VectorXd z;
    // Already multiplied by s, as the general update expects.
    Eigen::MatrixXd R;  // scaled
    // Whether the sensor update follows with symmetrizeCovariance, which the reference must copy
    // for exact equality.
    bool symmetrize;
};

TEST(SingleSensorUpdates, EachIsTheGeneralUpdateWithItsJacobianAndNoise) {
    Parameters p;
    p.odometry.cameraTrailLength = 4;
    // The first trail column; slot k's position starts at cam + 7k.
    const int cam = 20;
    std::mt19937 rng(21);
    const Eigen::Matrix3d C = test::randomSpd(3, 0.05, rng);
    const Eigen::Matrix2d C2 = C.topLeftCorner<2, 2>();
    const Eigen::Vector3d v(0.3, -0.2, 0.1), pos(1, 2, 3);
    // First columns per case: velocity at 3, gyroscope bias at 10, slot 2 position at cam + 14,
    // slot 1 horizontal position at cam + 7, altitude as current position entry 2, vertical
    // velocity at 5. Standard deviations 0.3 and 0.2 become variances 0.09 and 0.04. The altitude
    // measurement is the float value widened to double.
    const std::vector<SelectionCase> cases = {
        {"velocity", [&](EKF& f) { f.velocityUpdate(v, C); }, 3, 6, 3, v, test::kFilterScale * C, false},
        {"zero velocity", [&](EKF& f) { f.zeroVelocityUpdate(0.02); }, 3, 6, 3, Eigen::Vector3d::Zero(),
            test::kFilterScale * 0.02 * Eigen::Matrix3d::Identity(), false},
        {"gyroscope bias", [&](EKF& f) { f.gyroBiasUpdate(v, 1e-6); }, 3, 13, 10, v,
            test::kFilterScale * 1e-6 * Eigen::Matrix3d::Identity(), false},
        {"position of trail pose 2", [&](EKF& f) { f.positionUpdate(pos, C, 2); }, 3, cam + 17, cam + 14, pos,
            test::kFilterScale * C, true},
        {"isotropic position", [&](EKF& f) { f.positionUpdateIsotropic(pos, 0.04, -1); }, 3, 3, 0, pos,
            test::kFilterScale * 0.04 * Eigen::Matrix3d::Identity(), true},
        {"horizontal position", [&](EKF& f) { f.horizontalPositionUpdate(pos.head<2>(), C2, 1); }, 2, cam + 9, cam + 7,
            pos.head<2>(), test::kFilterScale * C2, true},
        {"altitude", [&](EKF& f) { f.altitudeUpdate(123.456789f, 0.3, -1); }, 1, 3, 2,
            Eigen::VectorXd::Constant(1, static_cast<double>(123.456789f)),
            Eigen::MatrixXd::Constant(1, 1, test::kFilterScale * 0.09), true},
        {"vertical velocity", [&](EKF& f) { f.verticalVelocityUpdate(1.5f, 0.2); }, 1, 6, 5,
            Eigen::VectorXd::Constant(1, 1.5), Eigen::MatrixXd::Constant(1, 1, test::kFilterScale * 0.04), true},
    };
    // Each case starts from a fresh random filter and an exact copy of it.
    for (const SelectionCase& c : cases) {
        const std::unique_ptr<EKF> ekf = EKF::build(p);
        ekf->setState(test::randomFilterState(ekf->stateIndex(), rng));
        ekf->setCovariance(test::randomSpd(ekf->stateSize(), test::kFilterScale, rng));
        const std::unique_ptr<EKF> reference = test::copyOf(*ekf, p);
        c.apply(*ekf);
        Eigen::MatrixXd H = Eigen::MatrixXd::Zero(c.rows, c.columns);
        for (int r = 0; r < c.rows; ++r) H(r, c.firstColumn + r) = 1.0;
        // The reference applies the general update with the case's H and scaled R.
        reference->update(c.z, H, c.R);
        if (c.symmetrize) reference->symmetrizeCovariance();
        EXPECT_EQ(ekf->state(), reference->state()) << c.name;
        EXPECT_EQ(ekf->covariance(), reference->covariance()) << c.name;
        // Exact symmetry holds in every case, including the three that are not symmetrised
        // afterwards.
        EXPECT_EQ(ekf->covariance(), ekf->covariance().transpose()) << c.name;
    }
}

TEST(SingleSensorUpdates, SpeedUpdatesAreScalarUpdatesOfTheVelocityNorm) {
    const Parameters p;
    std::mt19937 rng(4);
    for (bool horizontal : {false, true}) {
        const std::unique_ptr<EKF> ekf = EKF::build(p);
        Eigen::VectorXd x = test::randomFilterState(ekf->stateIndex(), rng);
        // The speed is 5 either way: |(3, 4, 0)| for speedUpdate, and the horizontal part of (3,
        // 4, 7) for horizontalSpeedUpdate.
        x.segment<3>(3) = Eigen::Vector3d(3, 4, horizontal ? 7 : 0);
        // A quaternion of norm 2.
        x.segment<4>(6) = Eigen::Vector4d(2, 0, 0, 0);  // normalised by the update
        const Eigen::MatrixXd P0 = test::randomSpd(160, test::kFilterScale, rng);
        ekf->setState(x);
        ekf->setCovariance(P0);
        if (horizontal)
            ekf->horizontalSpeedUpdate(2.0, 0.01);
        else
            ekf->speedUpdate(2.0, 0.01);
        // h = 5, residual 2 − 5, H row (0.6, 0.8, 0) on the velocity.
        Eigen::RowVectorXd H = Eigen::RowVectorXd::Zero(160);
        H.segment<2>(3) << 0.6, 0.8;
        // With one row the gain is P·Hᵀ/S, applied to the residual 2 − 5 = −3.
        const Eigen::VectorXd PHt = P0 * H.transpose();
        const double S = H.dot(PHt) + test::kFilterScale * 0.01;
        Eigen::VectorXd expectedX = x + PHt * (-3.0 / S);
        expectedX.segment<4>(6).normalize();
        EXPECT_LT(test::maxAbsDiff(ekf->state(), expectedX), 1e-12) << horizontal;
        // The short-form posterior P − P·Hᵀ·H·P/S.
        EXPECT_LT(test::maxAbsDiff(ekf->covariance(), P0 - PHt * PHt.transpose() / S), 1e-9 * test::kFilterScale)
            << horizontal;
        EXPECT_NEAR(ekf->orientation().norm(), 1.0, 1e-15);
    }
    // A zero (horizontal) velocity has no direction: nothing happens.
    const std::unique_ptr<EKF> ekf = EKF::build(p);
    Eigen::VectorXd x = ekf->state();
    // A straight-up velocity has zero horizontal speed.
    x.segment<3>(3) = Eigen::Vector3d(0, 0, 5);
    ekf->setState(x);
    const Eigen::MatrixXd P0 = ekf->covariance();
    ekf->horizontalSpeedUpdate(1.0, 0.01);
    EXPECT_EQ(ekf->state(), x);
    EXPECT_EQ(ekf->covariance(), P0);
    // A fully zero velocity gives speedUpdate no direction either.
    x.segment<3>(3).setZero();
    ekf->setState(x);
    ekf->speedUpdate(1.0, 0.01);
    EXPECT_EQ(ekf->state(), x);
}

TEST(SingleSensorUpdates, StartupZeroVelocitySchedule) {
    const Parameters p;  // variance 1e-4, time constant 4 s, interval 0.1 s, duration 2 s
    const std::unique_ptr<EKF> ekf = EKF::build(p);
    // An accelerometer reading at rest with no rotation.
    const Eigen::Vector3d still = Eigen::Vector3d(0, 0, 9.819);
    Eigen::VectorXd x = ekf->state();
    // A nonzero velocity, so that an applied update visibly moves the mean.
    x.segment<3>(3) = Eigen::Vector3d(0.5, 0, 0);
    ekf->setState(x);
    // Applied: equal to a velocity update with variance 1e-4·exp(2t/4).
    auto expectApplied = [&](double t) {
        const std::unique_ptr<EKF> reference = test::copyOf(*ekf, p);
        ekf->startupZeroVelocityUpdate();
        // exp(t/2) is exp(2t/4) with the 4 s time constant.
        reference->velocityUpdate(Eigen::Vector3d::Zero(), 1e-4 * std::exp(t / 2) * Eigen::Matrix3d::Identity());
        EXPECT_EQ(ekf->state(), reference->state()) << t;
        EXPECT_EQ(ekf->covariance(), reference->covariance()) << t;
    };
    auto expectSkipped = [&](double t) {
        const Eigen::VectorXd before = ekf->state();
        const Eigen::MatrixXd P = ekf->covariance();
        ekf->startupZeroVelocityUpdate();
        EXPECT_EQ(ekf->state(), before) << t;
        EXPECT_EQ(ekf->covariance(), P) << t;
    };
    expectApplied(0.0);  // before the first prediction the elapsed time is 0
    // Times are counted from the first prediction at 10 s: 0 s and 0.05 s are skipped, 0.125 s
    // applies, 2 s (the end of the duration) still applies, and 2.5 s is past it.
    ekf->predict(10.0, Eigen::Vector3d::Zero(), still);
    expectSkipped(0.0);
    ekf->predict(10.05, Eigen::Vector3d::Zero(), still);
    expectSkipped(0.05);
    ekf->predict(10.125, Eigen::Vector3d::Zero(), still);
    expectApplied(0.125);
    ekf->predict(12.0, Eigen::Vector3d::Zero(), still);
    expectApplied(2.0);
    ekf->predict(12.5, Eigen::Vector3d::Zero(), still);
    expectSkipped(2.5);

    // After any zero-velocity update the start-up updates stop.
    const std::unique_ptr<EKF> other = EKF::build(p);
    // A zero-velocity update before start-up turns the schedule off.
    other->zeroVelocityUpdate(1e-3);
    other->predict(0.0, Eigen::Vector3d::Zero(), still);
    // 0.5 s would otherwise fall inside the 2 s window.
    other->predict(0.5, Eigen::Vector3d::Zero(), still);
    const Eigen::MatrixXd P = other->covariance();
    other->startupZeroVelocityUpdate();
    EXPECT_EQ(other->covariance(), P);
}

// ---- Orientation, heading and magnetometer ----

TEST(HeadingUpdates, HorizontalDirectionJacobianMatchesFiniteDifferences) {
    const Eigen::Vector4d q(0.8, 0.3, -0.2, 0.4);  // not unit: R carries |q|²
    const Eigen::Vector3d v(0.4, -1.2, 0.3);
    // o is the quaternion's first column, b the first bias column.
    const int o = 6, b = 16;
    Eigen::Vector2d n;
    Eigen::MatrixXd H;
    ASSERT_TRUE(odometry::horizontalDirectionWithJacobian(v, q, n, o, &H, b));
    ASSERT_EQ(H.rows(), 2);
    // The width is b + 3 = 19.
    ASSERT_EQ(H.cols(), 19);
    EXPECT_NEAR(n.norm(), 1.0, 1e-15);
    // Seven arguments: the quaternion, then a bias offset starting at zero and subtracted from v,
    // matching the Jacobian's bias columns.
    Eigen::VectorXd arguments(7);
    arguments << q, Eigen::Vector3d::Zero();
    const Eigen::MatrixXd numeric = test::numericJacobian(
        [&](const Eigen::VectorXd& a) {
            Eigen::Vector2d out;
            // With a nullptr H and bias -1 only the direction is computed.
            odometry::horizontalDirectionWithJacobian(v - a.tail<3>(), a.head<4>(), out, o, nullptr, -1);
            return Eigen::VectorXd(out);
        },
        arguments);
    // The quaternion columns are compared with the first four numeric columns, the bias columns
    // with the last three.
    EXPECT_LT(test::maxAbsDiff(H.middleCols(o, 4), numeric.leftCols(4)), 1e-8);
    EXPECT_LT(test::maxAbsDiff(H.middleCols(b, 3), numeric.rightCols(3)), 1e-8);
    // The columns between the quaternion and the bias, and those before o, are exactly zero.
    EXPECT_EQ(H.middleCols(o + 4, b - o - 4).cwiseAbs().maxCoeff(), 0.0);
    EXPECT_EQ(H.leftCols(o).cwiseAbs().maxCoeff(), 0.0);

    // Without a bias the width is o + 4; a vertical vector has no direction.
    ASSERT_TRUE(odometry::horizontalDirectionWithJacobian(v, q, n, o, &H, -1));
    // The width is o + 4 = 10.
    EXPECT_EQ(H.cols(), 10);
    const Eigen::Vector2d untouched(7, 7);
    n = untouched;
    // A vertical vector returns false and leaves n as it was.
    EXPECT_FALSE(
        odometry::horizontalDirectionWithJacobian(Eigen::Vector3d(0, 0, 1), Eigen::Vector4d(1, 0, 0, 0), n, o, &H, -1));
    EXPECT_EQ(n, untouched);
}

TEST(HeadingUpdates, ResidualAndAngleRules) {
    const Parameters p;
    const Eigen::Vector3d forward(0, 1, 0);  // at the identity it points north: heading 0
    {
        // Heading 0 agrees with the prediction: the mean stays, P shrinks.
        const std::unique_ptr<EKF> ekf = EKF::build(p);
        const Eigen::VectorXd x0 = ekf->state();
        const double trace0 = ekf->covariance().block(6, 6, 4, 4).trace();
        ekf->headingUpdate(0.0, forward, 0.01, -1, -1.0, false);
        EXPECT_LT(test::maxAbsDiff(ekf->state(), x0), 1e-12);
        EXPECT_LT(ekf->covariance().block(6, 6, 4, 4).trace(), trace0);
    }
    // −90 and 270 are the same heading.
    {
        const std::unique_ptr<EKF> a = EKF::build(p), b = EKF::build(p);
        a->headingUpdate(-90.0, Eigen::Vector3d(-1, 0.2, 0), 0.01, -1, -1.0, false);
        b->headingUpdate(270.0, Eigen::Vector3d(-1, 0.2, 0), 0.01, -1, -1.0, false);
        EXPECT_LT(test::maxAbsDiff(a->state(), b->state()), 1e-12);
        // The update did move the state, so the equality above is not trivial.
        EXPECT_NE(a->state(), EKF::build(p)->state());
    }
    // 100° from the prediction, or a vertical vector: no change.
    for (const auto& [heading, direction] :
        {std::make_pair(100.0, forward), std::make_pair(0.0, Eigen::Vector3d(0, 0, 1))}) {
        const std::unique_ptr<EKF> ekf = EKF::build(p);
        const Eigen::MatrixXd P0 = ekf->covariance();
        ekf->headingUpdate(heading, direction, 0.01, -1, -1.0, false);
        EXPECT_EQ(ekf->covariance(), P0) << heading;
    }
    // 60° off a well known orientation: applied without the gate, refused with it.
    {
        const std::unique_ptr<EKF> gated = EKF::build(p), open = EKF::build(p);
        Eigen::MatrixXd P0 = gated->covariance();
        // An orientation variance of 1e-6·s puts a 60° disagreement far outside the gate.
        P0.block<4, 4>(6, 6) = 1e-6 * test::kFilterScale * Eigen::Matrix4d::Identity();
        gated->setCovariance(P0);
        open->setCovariance(P0);
        // A gate argument of 1.0 rejects; −1.0 turns the gate off.
        gated->headingUpdate(60.0, forward, 1e-6, -1, 1.0, false);
        open->headingUpdate(60.0, forward, 1e-6, -1, -1.0, false);
        EXPECT_EQ(gated->covariance(), P0);
        EXPECT_NE(open->covariance(), P0);
    }
}

TEST(HeadingUpdates, MagnetometerAndForwardVectorFrontEnds) {
    Parameters withBias;
    // A nonzero bias standard deviation adds magnetometer bias states starting at 16.
    withBias.odometry.initialMagnetometerBiasStd = 0.1;
    withBias.odometry.magnetometerBias = {0.1, -0.2, 0.05};
    const std::unique_ptr<EKF> ekf = EKF::build(withBias);
    ASSERT_EQ(ekf->stateIndex().index(odometry::BMA), 16);
    const std::unique_ptr<EKF> reference = test::copyOf(*ekf, withBias);
    const Eigen::Vector3d field(0.3, 0.5, -0.4);
    ekf->magnetometerUpdate(field, 20.0, 0.05, -1);
    // The same heading update by hand: 19 columns, bias columns from the Jacobian.
    Eigen::Vector2d n;
    Eigen::MatrixXd H;
    // The direction of the field minus the configured bias, at the identity quaternion, with bias
    // columns at 16.
    ASSERT_TRUE(odometry::horizontalDirectionWithJacobian(
        field - Eigen::Vector3d(0.1, -0.2, 0.05), Eigen::Vector4d(1, 0, 0, 0), n, 6, &H, 16));
    EXPECT_EQ(H.cols(), 19);
    // Entries 10 to 15 have no effect on the direction.
    EXPECT_EQ(H.middleCols(10, 6).cwiseAbs().maxCoeff(), 0.0);
    // Heading 20 becomes a yaw angle; z is the measured unit direction and across is its
    // perpendicular.
    const double theta = util::headingToYaw(20.0);
    const Eigen::Vector2d z(std::cos(theta), std::sin(theta)), across(-std::sin(theta), std::cos(theta));
    // Variance 1e5 along z and 0.05 across it: the residual's along-direction part is all but
    // ignored, so the update constrains the angle.
    const Eigen::Matrix2d R = test::kFilterScale * (1e5 * z * z.transpose() + 0.05 * across * across.transpose());
    // The residual z − n, with this H and R.
    reference->updateWithResidual(z - n, H, R);
    EXPECT_EQ(ekf->state(), reference->state());
    EXPECT_EQ(ekf->covariance(), reference->covariance());

    // Without BMA the parameter's bias is subtracted and no bias columns exist.
    Parameters plain;
    // No bias standard deviation, so no bias states.
    plain.odometry.magnetometerBias = {0.1, -0.2, 0.05};
    plain.imuForward = Eigen::Vector3d(0.2, 1.0, 0.1);
    const std::unique_ptr<EKF> a = EKF::build(plain), b = EKF::build(plain);
    a->magnetometerUpdate(field, 20.0, 0.05, -1);
    // The configured bias is subtracted before the heading update.
    b->headingUpdate(20.0, field - Eigen::Vector3d(0.1, -0.2, 0.05), 0.05, -1, -1.0, false);
    EXPECT_EQ(a->state(), b->state());
    const std::unique_ptr<EKF> c = EKF::build(plain), d = EKF::build(plain);
    // headingUpdateAtPose uses imuForward as the direction.
    c->headingUpdateAtPose(12.5f, 0.05, -1);
    d->headingUpdate(12.5, plain.imuForward, 0.05, -1, -1.0, false);
    EXPECT_EQ(c->state(), d->state());
    // The update does move the state.
    EXPECT_NE(c->state(), EKF::build(plain)->state());
}

TEST(OrientationUpdate, SignChoice) {
    const Eigen::Vector4d identity(1, 0, 0, 0);
    // The dot product −0.1 is below zero, so the measurement is negated.
    EXPECT_EQ(odometry::nearestQuaternionSign(identity, Eigen::Vector4d(-0.1, 0.995, 0, 0)),
        Eigen::Vector4d(0.1, -0.995, 0, 0));
    // A dot product of 0 is a tie, and the tie also negates.
    EXPECT_EQ(odometry::nearestQuaternionSign(identity, Eigen::Vector4d(0, 1, 0, 0)), Eigen::Vector4d(0, -1, 0, 0));
    // A positive dot product keeps the measurement as given.
    EXPECT_EQ(odometry::nearestQuaternionSign(identity, Eigen::Vector4d(0.1, 0.995, 0, 0)),
        Eigen::Vector4d(0.1, 0.995, 0, 0));
}

TEST(OrientationUpdate, IsTheLinearQuaternionUpdateWithTheNearerSign) {
    Parameters p;
    p.odometry.cameraTrailLength = 3;
    const std::unique_ptr<EKF> plus = EKF::build(p), minus = EKF::build(p);
    Eigen::VectorXd x = plus->state();
    // Entry 30 is slot 1's quaternion, not the measured slot 0 at 23. It is set to norm 2 so that
    // the normalisation of every quaternion can be seen.
    x.segment<4>(20 + 7 + 3) = Eigen::Vector4d(0, 2, 0, 0);  // a non-unit trail quaternion
    plus->setState(x);
    minus->setState(x);
    const std::unique_ptr<EKF> reference = test::copyOf(*plus, p);
    const Eigen::Vector4d measured = Eigen::Vector4d(-0.1, 0.995, 0, 0);
    plus->orientationUpdate(measured, 0.01, 0);
    // q and −q must give identical results.
    minus->orientationUpdate(-measured, 0.01, 0);
    EXPECT_EQ(plus->state(), minus->state());
    // The width 27 is 20 plus one slot.
    Eigen::MatrixXd H = Eigen::MatrixXd::Zero(4, 20 + 7);
    H.block<4, 4>(0, 23).setIdentity();
    // The measurement with the nearer sign, (0.1, −0.995, 0, 0).
    reference->update(Eigen::Vector4d(0.1, -0.995, 0, 0), H, test::kFilterScale * 0.01 * Eigen::Matrix4d::Identity());
    reference->normalizeOrientation(false);
    reference->symmetrizeCovariance();
    EXPECT_EQ(plus->state(), reference->state());
    EXPECT_EQ(plus->covariance(), reference->covariance());
    // This includes slot 1, which started at norm 2.
    for (int i = -1; i < 3; ++i) EXPECT_NEAR(plus->trailOrientation(i).norm(), 1.0, 1e-15) << i;
}

TEST(SingleSensorUpdates, PoseIndicesOutsideTheTrailAreRefused) {
    const Parameters p;
    const std::unique_ptr<EKF> ekf = EKF::build(p);
    const Eigen::VectorXd x0 = ekf->state();
    // Index 20 is outside the default trail.
    EXPECT_THROW(ekf->positionUpdate(Eigen::Vector3d::Zero(), Eigen::Matrix3d::Identity(), 20), std::out_of_range);
    // -2 is below the current pose's -1.
    EXPECT_THROW(ekf->altitudeUpdate(1.0f, 1.0, -2), std::out_of_range);
    EXPECT_THROW(ekf->orientationUpdate(Eigen::Vector4d(1, 0, 0, 0), 1.0, 20), std::out_of_range);
    EXPECT_THROW(ekf->headingUpdate(0, Eigen::Vector3d(0, 1, 0), 1.0, 25, -1, false), std::out_of_range);
    EXPECT_THROW(ekf->trailPosition(20), std::out_of_range);
    // No map points exist, so point 0 throws too.
    EXPECT_THROW(ekf->point(0), std::out_of_range);  // no map points
    // Every refusal came before any change to the state.
    EXPECT_EQ(ekf->state(), x0);
}

}  // namespace
