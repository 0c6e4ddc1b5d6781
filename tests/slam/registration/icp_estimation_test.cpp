/*
 * Checks the ICP estimation helpers against independent computations. The closed-form alignment
 * covariance is compared with a numerical one built from finite differences of the residuals. The
 * 4-DoF point-to-plane step is run on a synthetic box, and the degeneracy gate, covariance
 * recentring, normal filtering, rigid-transform checks and multiway segment sizes get table-driven
 * cases. matchedPoints makes a seeded match set, residuals evaluates it under a perturbation, and
 * numericCovariance combines the two, so equal seeds give equal inputs.
 */
#include "slam/registration/icp_estimation.hpp"

#include <cmath>
#include <limits>
#include <random>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>
#include <Eigen/Geometry>

#include "common/random_draws.hpp"
#include "slam/registration/multiway_registration.hpp"

namespace {

using slam::icp::Minimizer;

// Reading points matched to reference points, some reference points shared
// by two reading points, with unit normals and small residuals.
struct MatchedPoints {
    slam::icp::Points reading;
    slam::icp::Points reference;
    // One normal per reference point, looked up through the reference side of a match.
    slam::icp::Points normals;
    // Each match is a (reading index, reference index) pair, read back as matches[k](0) and
    // matches[k](1).
    slam::icp::Matches matches;
};

// Draws 30 reference points uniformly in [-2, 2]³ with Gaussian directions normalised as normals,
// then 40 reading points. Reading i is matched to reference i % 30, so references 0 to 9 get two
// readings each (reading 35 goes to reference 5). Each reading is its reference plus 0.01·N(0, 1)
// per axis, which keeps residuals near 0.01.
MatchedPoints matchedPoints(unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> box(-2.0, 2.0);
    std::normal_distribution<double> gauss(0.0, 1.0);
    MatchedPoints m;
    for (int j = 0; j < 30; ++j) {
        m.reference.push_back(test::drawVector3(box, rng));
        m.normals.push_back(test::drawVector3(gauss, rng).normalized());
    }
    for (int i = 0; i < 40; ++i) {
        const int j = i % 30;
        m.reading.push_back(m.reference[j] + 0.01 * test::drawVector3(gauss, rng));
        m.matches.emplace_back(i, j);
    }
    return m;
}

// Residuals of the matches with the reading moved by the perturbation δ
// (rotation then translation for 6 DoF; yaw then translation for 4 DoF).
Eigen::VectorXd residuals(Minimizer minimizer, const MatchedPoints& m, const Eigen::VectorXd& delta) {
    Eigen::Matrix3d rotation;
    Eigen::Vector3d translation;
    // The 4-DoF perturbation is (yaw, tx, ty, tz), with rotation about z only.
    if (minimizer == Minimizer::POINT_TO_PLANE_4DOF) {
        rotation = Eigen::AngleAxisd(delta(0), Eigen::Vector3d::UnitZ()).toRotationMatrix();
        translation = delta.tail<3>();
    } else {
        // For 6 DoF the head is a rotation vector. The zero vector has no axis, so the unperturbed
        // evaluations used for r0 and for B take the identity directly.
        const Eigen::Vector3d w = delta.head<3>();
        rotation =
            w.norm() > 0 ? Eigen::AngleAxisd(w.norm(), w.normalized()).toRotationMatrix() : Eigen::Matrix3d::Identity();
        translation = delta.tail<3>();
    }
    // Point to point gives a 3-vector per match. Both plane minimisers give one scalar per match:
    // the matched reference normal dotted with the error.
    const int rows = minimizer == Minimizer::POINT_TO_POINT ? 3 : 1;
    Eigen::VectorXd r(rows * static_cast<int>(m.matches.size()));
    for (std::size_t k = 0; k < m.matches.size(); ++k) {
        // e = R·p + t − q for the matched reading point p and reference point q.
        const Eigen::Vector3d e = rotation * m.reading[m.matches[k](0)] + translation - m.reference[m.matches[k](1)];
        if (rows == 3) {
            r.segment<3>(3 * static_cast<int>(k)) = e;
        } else {
            r(static_cast<int>(k)) = m.normals[m.matches[k](1)].dot(e);
        }
    }
    return r;
}

// The covariance of the linearised estimator δ = -H⁻¹Jᵀr with every point
// coordinate of both clouds moving by N(0, σ²): J and B = ∂r/∂points by
// central differences, σ² half the residual variance.
Eigen::MatrixXd numericCovariance(Minimizer minimizer, MatchedPoints m) {
    const int dof = minimizer == Minimizer::POINT_TO_PLANE_4DOF ? 4 : 6;
    // The residuals are linear in the point coordinates, so the columns of B are exact up to
    // rounding. Only J carries an O(h²) error from the rotation, far below the 1e-6 relative
    // tolerance of the test.
    const double h = 1e-6;
    const Eigen::VectorXd zero = Eigen::VectorXd::Zero(dof);
    const Eigen::VectorXd r0 = residuals(minimizer, m, zero);
    Eigen::MatrixXd j(r0.size(), dof);
    for (int c = 0; c < dof; ++c) {
        const Eigen::VectorXd step = Eigen::VectorXd::Unit(dof, c) * h;
        j.col(c) = (residuals(minimizer, m, step) - residuals(minimizer, m, -step)) / (2 * h);
    }
    // 40 reading and 30 reference points give 210 coordinate columns.
    const int coordinates = 3 * static_cast<int>(m.reading.size() + m.reference.size());
    Eigen::MatrixXd b(r0.size(), coordinates);
    int column = 0;
    // m is a by-value copy, so perturbing its points leaves the caller's set alone. Reading
    // columns come first, then reference columns. Each coordinate is restored after its two
    // evaluations, so later columns see unperturbed clouds.
    for (slam::icp::Points* cloud : {&m.reading, &m.reference}) {
        for (Eigen::Vector3d& p : *cloud) {
            for (int a = 0; a < 3; ++a, ++column) {
                p(a) += h;
                const Eigen::VectorXd plus = residuals(minimizer, m, zero);
                p(a) -= 2 * h;
                const Eigen::VectorXd minus = residuals(minimizer, m, zero);
                p(a) += h;
                b.col(column) = (plus - minus) / (2 * h);
            }
        }
    }
    // Divides by the residual count minus the unknowns. For point to point that is 120 − 6 = 114;
    // for 4 DoF it is 40 − 4 = 36.
    const double pointVariance = 0.5 * r0.squaredNorm() / static_cast<double>(r0.size() - dof);
    // H = JᵀJ is the Gauss–Newton normal matrix.
    const Eigen::MatrixXd hInverse = (j.transpose() * j).inverse();
    // Propagates point noise σ²I through δ = −H⁻¹Jᵀr. B·Bᵀ is not diagonal because two readings
    // share each of the first ten references, which correlates their residuals.
    return pointVariance * hInverse * j.transpose() * b * b.transpose() * j * hInverse;
}

TEST(IcpEstimation, CovarianceAgreesWithFiniteDifferencesOfTheResiduals) {
    const Minimizer minimizers[] = {
        Minimizer::POINT_TO_PLANE, Minimizer::POINT_TO_PLANE_4DOF, Minimizer::POINT_TO_POINT};
    for (Minimizer minimizer : minimizers) {
        // Tags failures with the enum value of the minimiser under test.
        SCOPED_TRACE(static_cast<int>(minimizer));
        const MatchedPoints m = matchedPoints(21);
        const slam::icp::Matrix6d covariance =
            slam::icp::alignmentCovariance(minimizer, m.reading, m.reference, m.normals, m.matches);
        const Eigen::MatrixXd expected = numericCovariance(minimizer, m);
        // The library returns 6×6 even for 4 DoF. Roll and pitch rows and columns must be exactly
        // zero, and the lower-right (yaw, t) block must match the 4×4 numeric result.
        if (minimizer == Minimizer::POINT_TO_PLANE_4DOF) {
            EXPECT_EQ(covariance.topRows<2>().norm() + covariance.leftCols<2>().norm(), 0.0);
            EXPECT_LT((covariance.bottomRightCorner<4, 4>() - expected).norm(), 1e-6 * expected.norm());
        } else {
            EXPECT_LT((covariance - expected).norm(), 1e-6 * expected.norm());
        }
    }
}

TEST(IcpEstimation, CovarianceOfTooFewOrNonFiniteMatchesIsNotANumber) {
    MatchedPoints m = matchedPoints(3);
    // This leaves no residual degrees of freedom for the variance, and the covariance is expected
    // to come back as NaN.
    m.matches.resize(6);  // six residuals for six unknowns
    EXPECT_TRUE(std::isnan(
        slam::icp::alignmentCovariance(Minimizer::POINT_TO_PLANE, m.reading, m.reference, m.normals, m.matches)(0, 0)));
    m = matchedPoints(3);
    // A single NaN coordinate must reach the covariance and from there the degeneracy ratio.
    m.reading[0].x() = std::numeric_limits<double>::quiet_NaN();
    const slam::icp::Matrix6d c =
        slam::icp::alignmentCovariance(Minimizer::POINT_TO_POINT, m.reading, m.reference, m.normals, m.matches);
    EXPECT_TRUE(std::isnan(slam::icp::degeneracyRatio(c)));
}

// Reference points on the floor, two walls and two box faces; the reading is
// the same points moved by the inverse of a yaw-and-translation transform.
TEST(IcpEstimation, FourDofStepsRecoverYawAndTranslationAndLeaveUnobservedDirectionsAlone) {
    std::mt19937 rng(5);
    std::uniform_real_distribution<double> unit(0.0, 3.0);
    slam::icp::Points reference;
    slam::icp::Points normals;
    const Eigen::Vector3d faceNormals[] = {{0, 0, 1}, {1, 0, 0}, {0, 1, 0}, {-1, 0, 0}, {0, -1, 0}};
    for (const Eigen::Vector3d& n : faceNormals) {
        for (int i = 0; i < 50; ++i) {
            Eigen::Vector3d p = test::drawVector3(unit, rng);
            // Moves p onto its face. The floor and the +x and +y walls sit at 0 along their
            // normal, the negative-normal faces at 3. For n = (−1, 0, 0): p.x −= −1·(−p.x + 3),
            // which gives p.x = 3.
            p -= n * (n.dot(p) - (n.sum() < 0 ? -3.0 : 0.0));  // onto the face's plane
            reference.push_back(p);
            normals.push_back(n);
        }
    }
    Eigen::Matrix4d truth = Eigen::Matrix4d::Identity();
    // The truth is a yaw of 0.1 rad with translation (0.05, −0.03, 0.02), which a 4-DoF step can
    // represent fully.
    truth.topLeftCorner<3, 3>() = Eigen::AngleAxisd(0.1, Eigen::Vector3d::UnitZ()).toRotationMatrix();
    truth.topRightCorner<3, 1>() << 0.05, -0.03, 0.02;
    slam::icp::Matches matches;
    for (int i = 0; i < static_cast<int>(reference.size()); ++i) matches.emplace_back(i, i);

    // Uses only the first count identity matches. Each of ten steps is applied to the local copy
    // of the reading and composed on the left, so total maps the original reading onto the
    // reference.
    const auto solve = [&](slam::icp::Points reading, std::size_t count) {
        slam::icp::Matches used(matches.begin(), matches.begin() + static_cast<long>(count));
        Eigen::Matrix4d total = Eigen::Matrix4d::Identity();
        for (int iteration = 0; iteration < 10; ++iteration) {
            const Eigen::Matrix4d step = slam::icp::pointToPlane4DofStep(reading, reference, normals, used);
            for (Eigen::Vector3d& p : reading) p = step.topLeftCorner<3, 3>() * p + step.topRightCorner<3, 1>();
            total = step * total;
        }
        return total;
    };
    slam::icp::Points reading;
    const Eigen::Matrix4d inverse = truth.inverse();
    for (const Eigen::Vector3d& q : reference)
        reading.push_back(inverse.topLeftCorner<3, 3>() * q + inverse.topRightCorner<3, 1>());
    EXPECT_LT((solve(reading, reference.size()) - truth).norm(), 1e-9);

    // The floor alone fixes height only: yaw and the horizontal translation
    // stay untouched (minimum-norm step).
    const Eigen::Matrix4d floorOnly = solve(reading, 50);
    const Eigen::Matrix3d floorRotation = floorOnly.topLeftCorner<3, 3>();
    EXPECT_LT((floorRotation - Eigen::Matrix3d::Identity()).norm(), 1e-12);
    const Eigen::Vector2d horizontal = floorOnly.block<2, 1>(0, 3);
    EXPECT_LT(horizontal.norm(), 1e-12);
    EXPECT_NEAR(floorOnly(2, 3), truth(2, 3), 1e-9);
}

TEST(IcpEstimation, DegeneracyGateRefusesFlatAndUndefinedCovariances) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    slam::icp::Matrix6d corridor = slam::icp::Matrix6d::Identity();
    corridor(3, 3) = 1e6;  // unobserved along x
    // A case passes only when the ratio is a number at least minRatio. Zero and NaN covariances
    // must fail even with the gate off or with a negative minimum.
    const struct {
        const char* name;
        slam::icp::Matrix6d covariance;
        double minRatio;
        bool passes;
    } cases[] = {
        {"isotropic", slam::icp::Matrix6d::Identity(), 0.25, true},
        {"corridor", corridor, 0.1, false},
        {"corridor, gate off", corridor, 0.0, true},
        {"all zero: 0/0", slam::icp::Matrix6d::Zero(), 0.0, false},
        {"all zero, negative minimum", slam::icp::Matrix6d::Zero(), -1.0, false},
        {"not a number", slam::icp::Matrix6d::Constant(nan), -1.0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(slam::icp::passesDegeneracyGate(slam::icp::degeneracyRatio(c.covariance), c.minRatio), c.passes);
    }
    // 1 / 1e6: the corridor's smallest variance over its largest.
    EXPECT_DOUBLE_EQ(slam::icp::degeneracyRatio(corridor), 1e-6);
}

// A rotation about a point c moves c nowhere: its translation at the origin
// is c × ω, and taken at c it vanishes.
TEST(IcpEstimation, RecentredCovarianceRemovesTheLeverArm) {
    const Eigen::Vector3d c(3.0, -1.0, 2.0);
    Eigen::Matrix3d cross;
    // Skew matrix of c, so cross·ω = c × ω.
    cross << 0, -c.z(), c.y(), c.z(), 0, -c.x(), -c.y(), c.x(), 0;
    Eigen::Matrix<double, 6, 3> map;  // (ω, t) of ω
    map << Eigen::Matrix3d::Identity(), cross;
    // Covariance of (ω, c × ω) for ω ~ N(0, I): the translation is entirely the lever arm of a
    // rotation about c.
    const slam::icp::Matrix6d covariance = map * map.transpose();
    const slam::icp::Matrix6d centred = slam::icp::recentredCovariance(covariance, c);
    const Eigen::Matrix3d translation = centred.bottomRightCorner<3, 3>();
    const Eigen::Matrix3d rotation = centred.topLeftCorner<3, 3>();
    EXPECT_LT(translation.norm(), 1e-12);
    EXPECT_LT((rotation - Eigen::Matrix3d::Identity()).norm(), 1e-12);
}

TEST(IcpEstimation, PointsWithoutNormalsAreRemovedInOrder) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    slam::icp::Points points = {{1, 0, 0}, {2, 0, 0}, {3, 0, 0}, {4, 0, 0}};
    // The normals are kept, zero, NaN and negative zero. −0.0 compares equal to 0, so the fourth
    // point counts as having no normal.
    slam::icp::Points normals = {{0, 0, 1}, {0, 0, 0}, {nan, 0, 0}, {0, -0.0, 0}};
    slam::icp::removePointsWithoutNormals(points, normals);
    ASSERT_EQ(points.size(), 2u);
    EXPECT_EQ(points[0].x(), 1);
    EXPECT_EQ(points[1].x(), 3);  // a NaN component counts as non-zero
    // Normals are compacted together with the points, so the NaN normal moves to index 1.
    EXPECT_TRUE(std::isnan(normals[1].x()));
    // Point and normal counts now differ, which must throw.
    normals.pop_back();
    try {
        slam::icp::removePointsWithoutNormals(points, normals);
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(
            e.what(), "Quorvane error: RemovePointsWithoutNormalsDataPointsFilter: normals not found in descriptors.");
    }
}

TEST(IcpEstimation, RigidTransformsAreCheckedAndProjected) {
    Eigen::Matrix4d rigid = Eigen::Matrix4d::Identity();
    rigid.topLeftCorner<3, 3>() = Eigen::AngleAxisd(0.7, Eigen::Vector3d(1, 2, 3).normalized()).toRotationMatrix();
    rigid.topRightCorner<3, 1>() << 1, 2, 3;
    EXPECT_TRUE(slam::icp::isRigidTransform(rigid));
    Eigen::Matrix4d skewed = rigid;
    // An off-diagonal change of 1e-3 breaks orthonormality.
    skewed(0, 1) += 1e-3;
    EXPECT_FALSE(slam::icp::isRigidTransform(skewed));
    const Eigen::Matrix4d projected = slam::icp::projectToRigidTransform(skewed);
    EXPECT_TRUE(slam::icp::isRigidTransform(projected));
    // The projection stays within 2e-3 of the original rigid transform.
    EXPECT_LT((projected - rigid).norm(), 2e-3);
    Eigen::Matrix4d mirrored = rigid;
    // Negating one column keeps the columns orthonormal but makes the determinant −1. Projection
    // must still return a proper rotation.
    mirrored.col(0) *= -1;
    EXPECT_FALSE(slam::icp::isRigidTransform(mirrored));
    EXPECT_TRUE(slam::icp::isRigidTransform(slam::icp::projectToRigidTransform(mirrored)));
    Eigen::Matrix4d undefined = rigid;
    // A non-finite translation alone is enough to fail the check.
    undefined(1, 3) = std::numeric_limits<double>::infinity();
    EXPECT_FALSE(slam::icp::isRigidTransform(undefined));
}

// A remainder shorter than the segment length is merged into the last segment rather than forming
// its own: 29 with length 10 gives {10, 19}, 19 gives {19}, and 0 gives no segments.
TEST(MultiwaySegments, EveryButTheLastSegmentHoldsTheSegmentLength) {
    const struct {
        std::size_t n;
        std::size_t length;
        std::vector<std::size_t> sizes;
    } cases[] = {
        {0, 10, {}},
        {19, 10, {19}},
        {20, 10, {10, 10}},
        {29, 10, {10, 19}},
        {35, 10, {10, 10, 15}},
        {9, 3, {3, 3, 3}},
        {3, 1, {1, 1, 1}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(slam::multiwaySegmentSizes(c.n, c.length), c.sizes) << c.n << " / " << c.length;
    }
}

}  // namespace
