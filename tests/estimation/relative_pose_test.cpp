/*
 * Tests a relative-pose estimator built on a five-point essential-matrix solver, using synthetic
 * two-view scenes with a known rotation and a unit-length second-camera position. `twoViews` and
 * `sceneOf` generate the correspondences and the true essential matrix. Every comparison of
 * essential matrices first brings them to one scale and sign with `normalizedEssential`. The
 * solver's output is checked against the truth, a reference solver and OpenCV's
 * `findEssentialMat`, `decomposeEssentialMat` and `recoverPose`. Further tests cover cheirality,
 * the squared Sampson distance, rank-deficient and non-finite input, and whether the consensus
 * reproduces a reference estimator's inliers and iteration count for the same seed.
 */
#include "estimation/relative_pose.hpp"
#include "common/random_draws.hpp"
#include "estimation/five_point_relative_pose.hpp"
#include "five_point_reference.hpp"
#include "synthetic_scene.hpp"

#include <gtest/gtest.h>

#include <opencv2/calib3d.hpp>
#include <opencv2/core/eigen.hpp>

#include <algorithm>
#include <limits>

namespace {

using estimation::FeatureCorrespondence;
using estimation::RelativePose;

// Two views: the first camera at the origin, the second with
// X2 = second_R_first (X1 - first_p_second), first_p_second of unit length.
struct TwoViews {
    Eigen::Matrix3d second_R_first;
    // Unit length, so an estimator can recover only its direction, and estimated positions are
    // compared with it directly.
    Eigen::Vector3d first_p_second;
    std::vector<FeatureCorrespondence> correspondences;
    std::vector<Eigen::Vector3d> points;  // first-camera coordinates

    // Builds E = [t]x R with t = -R p, so that X2 = R X1 + t. Every noise-free pair then gives
    // feature2ᵀ E feature1 = 0 in homogeneous coordinates.
    Eigen::Matrix3d essential() const {
        // The translation of the form x2 = R x1 + t, which is the convention OpenCV uses.
        const Eigen::Vector3d t = -second_R_first * first_p_second;
        Eigen::Matrix3d tx;
        // Rows of the skew-symmetric matrix, so that tx * v equals t × v.
        tx << 0, -t.z(), t.y(), t.z(), 0, -t.x(), -t.y(), t.x(), 0;
        return tx * second_R_first;
    }
};

// `count` points seen by both cameras; the first `outliers` get a random second feature.
TwoViews twoViews(std::mt19937& rng, int count, int outliers = 0, double noise = 0) {
    TwoViews v;
    const test::Pose pose = test::randomPose(rng, 0.3);
    v.second_R_first = pose.camera_R_world;
    // x spans [-1, 1] while y and z stay within ±0.3, so the baseline is mostly sideways before
    // normalisation.
    const double x = test::uniform(rng, -1, 1);
    const double y = test::uniform(rng, -0.3, 0.3);
    const double z = test::uniform(rng, -0.3, 0.3);
    v.first_p_second = Eigen::Vector3d(x, y, z).normalized();
    // The standard deviation falls back to 1 only to keep the distribution valid; with no noise it
    // is never sampled, because of the guard further down.
    std::normal_distribution<double> gaussian(0, noise > 0 ? noise : 1);
    // Rejected points do not count, so exactly `count` correspondences come out, whatever the
    // rejection rate.
    while (static_cast<int>(v.correspondences.size()) < count) {
        // First-camera depth lies in [3, 10], and x and y scale with it, so every first feature
        // lies within ±0.7 in normalised coordinates.
        const double depth = test::uniform(rng, 3, 10);
        const double x = test::uniform(rng, -0.7, 0.7) * depth;
        const double y = test::uniform(rng, -0.7, 0.7) * depth;
        const Eigen::Vector3d X(x, y, depth);
        const Eigen::Vector3d X2 = v.second_R_first * (X - v.first_p_second);
        // Requiring a second-camera depth of at least 1 keeps every generated point in front of
        // both cameras.
        if (X2.z() < 1) continue;
        FeatureCorrespondence c{X.hnormalized(), X2.hnormalized()};
        if (noise > 0) {
            c.feature1 += test::drawVector2(gaussian, rng);
            c.feature2 += test::drawVector2(gaussian, rng);
        }
        // Outliers are drawn after the noise, and they replace only feature2; `points` still holds
        // the true X for them.
        std::uniform_real_distribution<double> anywhere(-0.6, 0.6);
        // At this point the size equals the index of the point being added, so indices 0 to
        // outliers-1 become the outliers.
        if (static_cast<int>(v.correspondences.size()) < outliers) c.feature2 = test::drawVector2(anywhere, rng);
        v.correspondences.push_back(c);
        v.points.push_back(X);
    }
    return v;
}

// An essential matrix is fixed only up to scale and sign. Dividing by the Frobenius norm and
// making the largest-magnitude entry positive gives one representative, so two matrices can be
// compared by the norm of their difference. For example, a largest entry of -0.6 after scaling
// leads to the whole matrix being negated.
Eigen::Matrix3d normalizedEssential(Eigen::Matrix3d E) {
    E /= E.norm();
    // Fix the sign by the largest entry.
    Eigen::Index r, c;
    E.cwiseAbs().maxCoeff(&r, &c);
    return E(r, c) < 0 ? Eigen::Matrix3d(-E) : E;
}

// Splits the pairs into the two point lists the solver takes. The solver's return value is
// ignored, so the tests judge failure only by an empty result.
std::vector<Eigen::Matrix3d> solveFivePoint(const std::vector<FeatureCorrespondence>& c) {
    std::vector<Eigen::Vector2d> p1, p2;
    for (const auto& ci : c) {
        p1.push_back(ci.feature1);
        p2.push_back(ci.feature2);
    }
    std::vector<Eigen::Matrix3d> essentials;
    estimation::fivePointRelativePose(p1, p2, &essentials);
    return essentials;
}

// For 30 exact five-point scenes, one solution must match the truth to 1e-9. The poses from
// `estimateModel` must all have unit position, and one of them must be the true pose.
TEST(FivePoint, FindsTheTrueEssentialMatrixAndPose) {
    std::mt19937 rng(1);
    const estimation::RelativePoseEstimator estimator;
    for (int trial = 0; trial < 30; ++trial) {
        const TwoViews v = twoViews(rng, 5);
        const std::vector<Eigen::Matrix3d> essentials = solveFivePoint(v.correspondences);
        ASSERT_FALSE(essentials.empty());
        // Ten is the most real roots the five-point problem can have.
        EXPECT_LE(essentials.size(), 10u);
        const Eigen::Matrix3d truth = normalizedEssential(v.essential());
        // Normalised matrices lie at most 2 apart, so 1e9 works as "no match yet".
        double best = 1e9;
        for (const auto& E : essentials) best = std::min(best, (normalizedEssential(E) - truth).norm());
        EXPECT_LT(best, 1e-9) << trial;

        std::vector<RelativePose> models;
        ASSERT_TRUE(estimator.estimateModel(v.correspondences, &models));
        bool found = false;
        for (const RelativePose& model : models) {
            EXPECT_NEAR(model.position.norm(), 1, 1e-12);
            if (test::rotationAngle(model.rotation, v.second_R_first) < 1e-9 &&
                (model.position - v.first_p_second).norm() < 1e-9)
                found = true;
        }
        EXPECT_TRUE(found) << trial;
    }
}

// Copying correspondence 1 over 4 leaves only four independent epipolar constraints. Neither the
// solver nor `estimateModel` may return a model, and passing just four correspondences must fail
// as well.
TEST(FivePoint, RankDeficientConstraintsFail) {
    std::mt19937 rng(2);
    TwoViews v = twoViews(rng, 5);
    v.correspondences[4] = v.correspondences[1];
    EXPECT_TRUE(solveFivePoint(v.correspondences).empty());
    const estimation::RelativePoseEstimator estimator;
    std::vector<RelativePose> models;
    EXPECT_FALSE(estimator.estimateModel(v.correspondences, &models));
    EXPECT_FALSE(estimator.estimateModel({v.correspondences.begin(), v.correspondences.begin() + 4}, &models));
}

// With eight exact correspondences the solver still returns a solution equal to the truth.
TEST(FivePoint, MoreThanFiveCorrespondencesInTheLeastSquaresSense) {
    std::mt19937 rng(7);
    const TwoViews v = twoViews(rng, 8);
    const std::vector<Eigen::Matrix3d> essentials = solveFivePoint(v.correspondences);
    double best = 1e9;
    for (const auto& E : essentials)
        best = std::min(best, (normalizedEssential(E) - normalizedEssential(v.essential())).norm());
    EXPECT_LT(best, 1e-9);

    // A non-finite or overflowing datum leaves no null space to work on.
    for (const double bad :
        {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(), 1e300}) {
        // A copy per bad value, so each case breaks only one coordinate of otherwise valid data.
        TwoViews broken = v;
        broken.correspondences[2].feature2.x() = bad;
        EXPECT_TRUE(solveFivePoint(broken.correspondences).empty()) << bad;
    }
}

TEST(RelativePose, CheiralityAndSampsonDistance) {
    std::mt19937 rng(3);
    TwoViews v = twoViews(rng, 5);
    // Built from the true essential matrix, rotation and position, so every exact correspondence
    // has a near-zero residual.
    RelativePose pose{v.essential(), v.second_R_first, v.first_p_second};
    const estimation::RelativePoseEstimator estimator;
    for (const auto& c : v.correspondences) {
        EXPECT_TRUE(estimation::pointInFrontOfBothCameras(c, v.second_R_first, v.first_p_second));
        // For exact data only rounding remains, so 1e-28 is about squared double precision.
        EXPECT_LT(estimator.error(c, pose), 1e-28);
    }
    // With a zero position the two cameras coincide, and the test expects no point to pass as in
    // front.
    EXPECT_FALSE(
        estimation::pointInFrontOfBothCameras(v.correspondences[0], v.second_R_first, Eigen::Vector3d::Zero()));
    // A point behind both cameras satisfies the epipolar constraint but is never an inlier.
    const Eigen::Vector3d behind(0.5, -0.2, -4);
    const FeatureCorrespondence mirrored{
        behind.hnormalized(), (v.second_R_first * (behind - v.first_p_second)).hnormalized()};
    EXPECT_LT(estimation::squaredSampsonDistance(pose.essentialMatrix, mirrored.feature1, mirrored.feature2), 1e-28);
    // The Sampson distance is near zero, but the failed cheirality test turns the error into the
    // largest double.
    EXPECT_EQ(estimator.error(mirrored, pose), std::numeric_limits<double>::max());

    // Sampson distance of a displaced point: e^2 / (u0^2 + u1^2 + v0^2 + v1^2).
    const Eigen::Vector2d moved = v.correspondences[0].feature2 + Eigen::Vector2d(0.01, 0);
    const Eigen::Vector3d x1 = v.correspondences[0].feature1.homogeneous(), x2 = moved.homogeneous();
    // u = E x1 is the epipolar line of x1 in the second image, w = Eᵀ x2 is that of x2 in the
    // first, and e is the algebraic residual x2ᵀ E x1.
    const Eigen::Vector3d u = pose.essentialMatrix * x1, w = pose.essentialMatrix.transpose() * x2;
    const double e = x2.dot(u);
    EXPECT_NEAR(estimation::squaredSampsonDistance(pose.essentialMatrix, v.correspondences[0].feature1, moved),
        e * e / (u.head<2>().squaredNorm() + w.head<2>().squaredNorm()), 1e-18);

    // Without data every candidate ties at 0: the first, (R1, -R1^T t), wins.
    Eigen::Matrix3d R1, R2, R;
    Eigen::Vector3d t, position;
    // R1 and R2 are the two rotation candidates and t the translation direction; both signs of t
    // give the four candidate poses.
    estimation::decomposeEssentialMatrix(pose.essentialMatrix, &R1, &R2, &t);
    EXPECT_NEAR(R1.determinant(), 1, 1e-12);
    EXPECT_NEAR(R2.determinant(), 1, 1e-12);
    // The return value is the number of data in front of both cameras for the chosen candidate: 0
    // without data.
    EXPECT_EQ(estimation::essentialToRelativePose(pose.essentialMatrix, {}, &R, &position), 0);
    EXPECT_EQ(R, R1);
    EXPECT_TRUE(position.isApprox(-R1.transpose() * t));
    // With the five exact correspondences all five pass for the true candidate, which is then
    // chosen.
    EXPECT_EQ(estimation::essentialToRelativePose(pose.essentialMatrix, v.correspondences, &R, &position), 5);
    EXPECT_LT(test::rotationAngle(R, v.second_R_first), 1e-9);
}

TEST(RelativePose, FewerThanFourInFrontGivesNoModel) {
    // Two of five scene points behind both cameras: the true essential matrix
    // keeps only three in front and yields no model.
    std::mt19937 rng(4);
    TwoViews v = twoViews(rng, 5);
    for (int i : {0, 1}) {
        // The point is reflected through the second camera centre and scaled by 3, so X2 becomes
        // -3 times the old X2 and has negative depth. Its first-camera depth is 4 p.z - 3 Xi.z, at
        // most 4 - 9 = -5. Since hnormalized divides the -3 out, feature2 is unchanged, and the
        // pair still fits the true E.
        const Eigen::Vector3d X = v.first_p_second - 3 * (v.points[static_cast<size_t>(i)] - v.first_p_second);
        v.correspondences[static_cast<size_t>(i)] = {
            X.hnormalized(), (v.second_R_first * (X - v.first_p_second)).hnormalized()};
    }
    Eigen::Matrix3d R;
    Eigen::Vector3d position;
    // Only the three untouched points pass the cheirality test.
    EXPECT_EQ(estimation::essentialToRelativePose(v.essential(), v.correspondences, &R, &position), 3);
    const estimation::RelativePoseEstimator estimator;
    std::vector<RelativePose> models;
    // The boolean result is ignored: whether or not models come back, none may equal the true
    // essential matrix.
    estimator.estimateModel(v.correspondences, &models);
    const Eigen::Matrix3d truth = normalizedEssential(v.essential());
    for (const RelativePose& model : models)
        EXPECT_GT((normalizedEssential(model.essentialMatrix) - truth).norm(), 1e-6);
}

TEST(RelativePose, RobustEstimateAgreesWithOpenCv) {
    std::mt19937 rng(5);
    // 200 pairs, the first 60 of them outliers, with noise 2e-4 on every coordinate: 140 true
    // inliers.
    const TwoViews v = twoViews(rng, 200, 60, 2e-4);
    estimation::RansacSettings settings;
    settings.randomGenerator = std::make_shared<estimation::RandomNumberGenerator>(4649);
    settings.errorThreshold = 1e-6;  // squared Sampson distance
    RelativePose pose;
    estimation::RansacOutcome outcome;
    ASSERT_TRUE(estimation::estimateRelativePose(settings, estimation::RANSAC, v.correspondences, &pose, &outcome));
    // The bounds allow some noisy inliers to exceed the threshold and a few random outliers to
    // fall below it.
    EXPECT_GE(outcome.inliers.size(), 120u);
    EXPECT_LE(outcome.inliers.size(), 145u);

    std::vector<cv::Point2d> p1, p2;
    for (const auto& c : v.correspondences) {
        p1.emplace_back(c.feature1.x(), c.feature1.y());
        p2.emplace_back(c.feature2.x(), c.feature2.y());
    }
    cv::Mat mask;
    // With an identity camera matrix OpenCV works in normalised coordinates; its threshold of 1e-3
    // is a distance, the square root of the squared Sampson threshold used above.
    const cv::Mat E = cv::findEssentialMat(p1, p2, cv::Mat::eye(3, 3, CV_64F), cv::RANSAC, 0.999, 1e-3, mask);
    cv::Mat cvR, cvT;
    cv::recoverPose(E, p1, p2, cv::Mat::eye(3, 3, CV_64F), cvR, cvT, mask);
    Eigen::Matrix3d R, cvE;
    Eigen::Vector3d t;
    cv::cv2eigen(cvR, R);
    cv::cv2eigen(cvT, t);
    // `findEssentialMat` may stack several 3×3 solutions, so only the first three rows are taken.
    cv::cv2eigen(E.rowRange(0, 3), cvE);

    EXPECT_LT(test::rotationAngle(pose.rotation, R), 5e-3);
    // The position is turned into OpenCV's t = -R p. Both are unit length, so they are compared
    // directly.
    EXPECT_LT((-pose.rotation * pose.position - t).norm(), 2e-2);  // x2 = R x1 + t
    EXPECT_LT((normalizedEssential(pose.essentialMatrix) - normalizedEssential(cvE)).norm(), 2e-2);
    EXPECT_LT(test::rotationAngle(pose.rotation, v.second_R_first), 5e-3);
    EXPECT_LT((pose.position - v.first_p_second).norm(), 2e-2);
}

}  // namespace

namespace {

// Scenes for the solver comparisons: generic, noisy and near-degenerate.
struct SceneKind {
    const char* name;
    double noise;     // normalised-coordinate noise
    double minDepth;  // depth range of the points
    double maxDepth;
    double planarity;  // 0: points anywhere; else depth = plane + planarity * noise-free offset
    bool forward;      // translation along the optical axis
    bool wellConditioned;
    double tolerance;  // on normalised essential matrices against the previous solver, and on poses
};

// Far, nearly planar scenes are ill-conditioned, so they get looser tolerances and are not held to
// OpenCV's solution counts.
const SceneKind kSceneKinds[] = {
    {"generic", 0, 3, 10, 0, false, true, 1e-8},
    {"noisy", 1e-3, 3, 10, 0, false, true, 1e-8},
    {"far", 0, 80, 200, 0, false, false, 1e-5},
    {"farNoisy", 5e-4, 80, 200, 0, false, false, 1e-5},
    {"nearlyPlanar", 0, 4, 6, 1e-3, false, false, 1e-6},
    {"forward", 0, 3, 10, 0, true, true, 1e-8},
    {"forwardNoisy", 1e-3, 3, 10, 0, true, true, 1e-8},
};

// Returns exactly five correspondences and writes the true essential matrix into `essential`. The
// position direction is drawn differently for forward and sideways motion.
std::vector<FeatureCorrespondence> sceneOf(std::mt19937& rng, const SceneKind& kind, Eigen::Matrix3d* essential) {
    const test::Pose pose = test::randomPose(rng, 0.3);
    const Eigen::Matrix3d R = pose.camera_R_world;
    Eigen::Vector3d p;
    if (kind.forward) {
        // Offsets within ±0.05 keep the forward motion within about three degrees of the optical
        // axis.
        const double x = test::uniform(rng, -0.05, 0.05);
        const double y = test::uniform(rng, -0.05, 0.05);
        p = Eigen::Vector3d(x, y, 1).normalized();
    } else {
        const double x = test::uniform(rng, -1, 1);
        const double y = test::uniform(rng, -1, 1);
        const double z = test::uniform(rng, -0.5, 0.5);
        p = Eigen::Vector3d(x, y, z).normalized();
    }
    // The same t = -R p and E = [t]x R construction as in `TwoViews::essential`.
    const Eigen::Vector3d t = -R * p;
    Eigen::Matrix3d tx;
    tx << 0, -t.z(), t.y(), t.z(), 0, -t.x(), -t.y(), t.x(), 0;
    *essential = tx * R;
    std::normal_distribution<double> gaussian(0, kind.noise > 0 ? kind.noise : 1);
    std::vector<FeatureCorrespondence> result;
    // The plane is drawn for every kind, including non-planar ones, so each kind uses the same
    // number of random draws per scene.
    const double normalX = test::uniform(rng, -0.3, 0.3);
    const double normalY = test::uniform(rng, -0.3, 0.3);
    const Eigen::Vector3d normal(normalX, normalY, 1);
    const double planeDepth = test::uniform(rng, kind.minDepth, kind.maxDepth);
    while (result.size() < 5) {
        const double u = test::uniform(rng, -0.6, 0.6), v = test::uniform(rng, -0.6, 0.6);
        double depth = test::uniform(rng, kind.minDepth, kind.maxDepth);
        if (kind.planarity > 0) {
            // On the plane normal . X = planeDepth, moved off it by a tiny fraction.
            depth =
                planeDepth / normal.dot(Eigen::Vector3d(u, v, 1)) * (1 + kind.planarity * test::uniform(rng, -1, 1));
        }
        const Eigen::Vector3d X = depth * Eigen::Vector3d(u, v, 1);
        const Eigen::Vector3d X2 = R * (X - p);
        // Points too close to or behind the second camera are redrawn, so all five pass cheirality
        // before any noise is added.
        if (X2.z() < 1) continue;
        FeatureCorrespondence c{X.hnormalized(), X2.hnormalized()};
        if (kind.noise > 0) {
            c.feature1 += test::drawVector2(gaussian, rng);
            c.feature2 += test::drawVector2(gaussian, rng);
        }
        result.push_back(c);
    }
    return result;
}

// Largest distance of a normalised solution of `a` to its nearest one in `b`.
double worstMatch(const std::vector<Eigen::Matrix3d>& a, const std::vector<Eigen::Matrix3d>& b) {
    double worst = 0;
    for (const auto& Ea : a) {
        // If `b` is empty, the 1e9 sentinel becomes the result; if `a` is empty, the result is 0.
        double best = 1e9;
        for (const auto& Eb : b) best = std::min(best, (normalizedEssential(Ea) - normalizedEssential(Eb)).norm());
        worst = std::max(worst, best);
    }
    return worst;
}

std::vector<Eigen::Matrix3d> openCvFivePoint(const std::vector<FeatureCorrespondence>& c) {
    std::vector<cv::Point2d> p1, p2;
    for (const auto& ci : c) {
        p1.emplace_back(ci.feature1.x(), ci.feature1.y());
        p2.emplace_back(ci.feature2.x(), ci.feature2.y());
    }
    // Exactly five points: OpenCV returns every solution, stacked 3 rows each.
    const cv::Mat stacked = cv::findEssentialMat(p1, p2, cv::Mat::eye(3, 3, CV_64F), cv::RANSAC, 0.999, 1e-3);
    std::vector<Eigen::Matrix3d> result;
    // Only whole 3-row blocks are read, so an empty matrix yields no solutions.
    for (int r = 0; r + 3 <= stacked.rows; r += 3) {
        Eigen::Matrix3d E;
        cv::cv2eigen(stacked.rowRange(r, r + 3), E);
        result.push_back(E);
    }
    return result;
}

// How far a normalised matrix is from an essential matrix: the largest entry
// of 2·E·Eᵀ·E − tr(E·Eᵀ)·E and |det E|, both zero for one.
double essentialConstraintResidual(const Eigen::Matrix3d& matrix) {
    const Eigen::Matrix3d E = normalizedEssential(matrix);
    // For a matrix normalised to unit Frobenius norm, a true essential matrix makes both this
    // cubic expression and the determinant vanish.
    const Eigen::Matrix3d cubic = 2 * E * E.transpose() * E - (E * E.transpose()).trace() * E;
    return std::max(cubic.cwiseAbs().maxCoeff(), std::abs(E.determinant()));
}

// Against the previous solver (eigenvectors from the full eigen decomposition)
// and OpenCV's on exactly five points: the same solutions. OpenCV's own
// numerics lose or gain a root now and then in the ill-conditioned scenes,
// and now and then return, for two close roots, a matrix that is no
// essential matrix (its constraints off by 1e-4 where ours hold to 1e-12):
// a solution of OpenCV's that is none of ours must be such a one, and they
// stay rare.
TEST(FivePoint, AgreesWithThePreviousSolverAndOpenCv) {
    for (const SceneKind& kind : kSceneKinds) {
        // The generator is reseeded for each kind, so each kind's scenes do not depend on its
        // place in the list.
        std::mt19937 rng(11);
        constexpr int kTrials = 300;
        int openCvCountDiffers = 0;
        int openCvInaccurate = 0;
        for (int trial = 0; trial < kTrials; ++trial) {
            Eigen::Matrix3d truth;
            const std::vector<FeatureCorrespondence> c = sceneOf(rng, kind, &truth);
            std::vector<Eigen::Vector2d> p1, p2;
            for (const auto& ci : c) {
                p1.push_back(ci.feature1);
                p2.push_back(ci.feature2);
            }
            const std::vector<Eigen::Matrix3d> ours = solveFivePoint(c);
            std::vector<Eigen::Matrix3d> previous;
            test::reference::referenceFivePoint(p1, p2, &previous);
            // The solution counts must match the reference exactly; a mismatch aborts the whole
            // test.
            ASSERT_EQ(ours.size(), previous.size()) << kind.name << " " << trial;
            EXPECT_LT(worstMatch(ours, previous), kind.tolerance) << kind.name << " " << trial;
            if (kind.noise == 0) {
                // Only noise-free scenes have an exact truth to recover, allowed at 1000 times the
                // kind's tolerance.
                EXPECT_LT(worstMatch({truth}, ours), 1e3 * kind.tolerance) << kind.name << " " << trial;
            }

            const std::vector<Eigen::Matrix3d> cv = openCvFivePoint(c);
            // In well-conditioned scenes the counts must match. An OpenCV solution more than 1e-4
            // from all of ours must fail the essential constraints, and it is counted.
            if (kind.wellConditioned) {
                ASSERT_EQ(ours.size(), cv.size()) << kind.name << " " << trial;
                for (const Eigen::Matrix3d& E : cv) {
                    if (worstMatch({E}, ours) < 1e-4) continue;
                    EXPECT_GT(essentialConstraintResidual(E), 1e-6) << kind.name << " " << trial;
                    ++openCvInaccurate;
                }
            } else {
                // In ill-conditioned scenes only count mismatches are tallied.
                openCvCountDiffers += ours.size() != cv.size();
            }
        }
        // Fewer than 30 count mismatches and fewer than 10 inexact OpenCV solutions are allowed in
        // 300 trials.
        EXPECT_LT(openCvCountDiffers, kTrials / 10) << kind.name;
        EXPECT_LT(openCvInaccurate, kTrials / 30) << kind.name;
    }
}

}  // namespace

namespace {

// Two decompositions agree: the same pair of rotations (in any order) and the
// same translation up to sign.
void expectSameDecomposition(const Eigen::Matrix3d& Ra, const Eigen::Matrix3d& Rb, const Eigen::Vector3d& t,
    const Eigen::Matrix3d& Qa, const Eigen::Matrix3d& Qb, const Eigen::Vector3d& u, double tolerance) {
    // The rotations may come in either order, so the better of the two pairings is tested.
    const double straight = std::max((Ra - Qa).norm(), (Rb - Qb).norm());
    const double swapped = std::max((Ra - Qb).norm(), (Rb - Qa).norm());
    EXPECT_LT(std::min(straight, swapped), tolerance);
    // The translation is known only up to sign.
    EXPECT_LT(std::min((t - u).norm(), (t + u).norm()), tolerance);
}

TEST(RelativePose, ClosedFormDecompositionAgreesWithSvdAndOpenCv) {
    std::mt19937 rng(21);
    for (int trial = 0; trial < 200; ++trial) {
        const TwoViews v = twoViews(rng, 5);
        // Any scale and sign of E.
        const Eigen::Matrix3d E = v.essential() * test::uniform(rng, -50, 50);
        Eigen::Matrix3d Ra, Rb, Qa, Qb;
        Eigen::Vector3d t, u;
        // The closed-form decomposition must give proper rotations that agree to 1e-12 with the
        // SVD-based one and with OpenCV's.
        estimation::decomposeExactEssentialMatrix(E, &Ra, &Rb, &t);
        EXPECT_LT((Ra * Ra.transpose() - Eigen::Matrix3d::Identity()).norm(), 1e-12);
        EXPECT_LT((Rb * Rb.transpose() - Eigen::Matrix3d::Identity()).norm(), 1e-12);
        EXPECT_NEAR(Ra.determinant(), 1, 1e-12);
        EXPECT_NEAR(Rb.determinant(), 1, 1e-12);
        estimation::decomposeEssentialMatrix(E, &Qa, &Qb, &u);
        expectSameDecomposition(Ra, Rb, t, Qa, Qb, u, 1e-12);
        cv::Mat cvE, cvR1, cvR2, cvT;
        cv::eigen2cv(E, cvE);
        cv::decomposeEssentialMat(cvE, cvR1, cvR2, cvT);
        cv::cv2eigen(cvR1, Qa);
        cv::cv2eigen(cvR2, Qb);
        cv::cv2eigen(cvT, u);
        expectSameDecomposition(Ra, Rb, t, Qa, Qb, u, 1e-12);
        // The true pose is one of the four candidates.
        const Eigen::Vector3d truePosition = v.first_p_second;
        bool found = false;
        for (const Eigen::Matrix3d* R : {&Ra, &Rb})
            for (const double sign : {-1.0, 1.0})
                found |= test::rotationAngle(*R, v.second_R_first) < 1e-12 &&
                    (sign * R->transpose() * t - truePosition).norm() < 1e-12;
        EXPECT_TRUE(found) << trial;
    }
}

// The pose chosen for every five-point solution is the one cv::recoverPose
// finds for that solution on the same five points.
TEST(RelativePose, ChosenPoseAgreesWithRecoverPose) {
    const estimation::RelativePoseEstimator estimator;
    for (const SceneKind& kind : kSceneKinds) {
        std::mt19937 rng(31);
        int compared = 0;
        for (int trial = 0; trial < 50; ++trial) {
            Eigen::Matrix3d truth;
            const std::vector<FeatureCorrespondence> c = sceneOf(rng, kind, &truth);
            std::vector<RelativePose> models;
            // Scenes for which the estimator returns no model are skipped.
            if (!estimator.estimateModel(c, &models)) continue;
            std::vector<cv::Point2d> p1, p2;
            for (const auto& ci : c) {
                p1.emplace_back(ci.feature1.x(), ci.feature1.y());
                p2.emplace_back(ci.feature2.x(), ci.feature2.y());
            }
            for (const RelativePose& model : models) {
                cv::Mat cvE, cvR, cvT;
                cv::eigen2cv(model.essentialMatrix, cvE);
                cv::Mat mask, points;
                // A distance bound far beyond the scenes' depths.
                if (cv::recoverPose(cvE, p1, p2, cv::Mat::eye(3, 3, CV_64F), cvR, cvT, 1e6, mask, points) < 5) continue;
                Eigen::Matrix3d R;
                Eigen::Vector3d t;
                cv::cv2eigen(cvR, R);
                cv::cv2eigen(cvT, t);  // x2 = R x1 + t
                EXPECT_LT(test::rotationAngle(model.rotation, R), kind.tolerance) << kind.name << " " << trial;
                // The position is converted to OpenCV's translation, t = -R p.
                EXPECT_LT((-model.rotation * model.position - t).norm(), kind.tolerance) << kind.name << " " << trial;
                ++compared;
            }
        }
        // More than 40 comparisons per kind keep the test from passing vacuously.
        EXPECT_GT(compared, 40) << kind.name;
    }
}

// The consensus takes the same decisions as the previous estimator (full
// eigen decomposition, SVD decompositions, cheirality test of every datum):
// the same inliers and the same iteration count.
TEST(RelativePose, ConsensusAgreesWithThePreviousEstimator) {
    std::mt19937 rng(41);
    for (int trial = 0; trial < 40; ++trial) {
        // The number of outliers grows from 10 to 49, the threshold alternates between two values,
        // and MLE scoring is off only on every third trial.
        const TwoViews v = twoViews(rng, 120, 10 + trial, 5e-4);
        estimation::RansacSettings settings;
        settings.randomGenerator = std::make_shared<estimation::RandomNumberGenerator>(4649 + trial);
        settings.errorThreshold = trial % 2 ? 5e-5 : 1e-6;
        settings.failureProbability = 1e-4;
        settings.minInlierRatio = 0.1;
        settings.minIterations = 50;
        settings.maxIterations = 75;
        settings.useMle = trial % 3 != 0;
        RelativePose pose, previousPose;
        estimation::RansacOutcome outcome, previousOutcome;
        const bool accepted =
            estimation::estimateRelativePose(settings, estimation::RANSAC, v.correspondences, &pose, &outcome);
        // The same seed again, so the reference estimator draws the same samples.
        settings.randomGenerator = std::make_shared<estimation::RandomNumberGenerator>(4649 + trial);
        const bool previousAccepted =
            test::reference::estimateRelativePose(settings, v.correspondences, &previousPose, &previousOutcome);
        // If only one of the two accepts a model, the rest of the comparison is meaningless, so
        // the test stops.
        ASSERT_EQ(accepted, previousAccepted) << trial;
        EXPECT_EQ(outcome.inliers, previousOutcome.inliers) << trial;
        EXPECT_EQ(outcome.numIterations, previousOutcome.numIterations) << trial;
        EXPECT_LT(
            (normalizedEssential(pose.essentialMatrix) - normalizedEssential(previousPose.essentialMatrix)).norm(),
            1e-9)
            << trial;
        EXPECT_LT(test::rotationAngle(pose.rotation, previousPose.rotation), 1e-9) << trial;
        EXPECT_LT((pose.position - previousPose.position).norm(), 1e-9) << trial;
    }
}

// residuals() is error() of every datum; below the threshold a point behind a
// camera is the largest double, at or above it the Sampson distance stands.
TEST(RelativePose, ResidualsMatchErrorAroundTheThreshold) {
    std::mt19937 rng(51);
    TwoViews v = twoViews(rng, 30, 10, 1e-3);
    const Eigen::Vector3d behind(0.5, -0.2, -4);
    // A point behind both cameras that still satisfies the epipolar constraint.
    v.correspondences.push_back({behind.hnormalized(), (v.second_R_first * (behind - v.first_p_second)).hnormalized()});
    const RelativePose pose{v.essential(), v.second_R_first, v.first_p_second};
    // With an infinite threshold every Sampson distance lies below it, so every point failing
    // cheirality gets the largest double.
    for (const double threshold : {1e-6, 1e-4, std::numeric_limits<double>::infinity()}) {
        const estimation::RelativePoseEstimator estimator(threshold);
        std::vector<double> residuals;
        estimator.residuals(v.correspondences, pose, &residuals);
        ASSERT_EQ(residuals.size(), v.correspondences.size());
        for (size_t i = 0; i < residuals.size(); ++i) {
            const FeatureCorrespondence& c = v.correspondences[i];
            EXPECT_EQ(residuals[i], estimator.error(c, pose));
            const double sampson = estimation::squaredSampsonDistance(pose.essentialMatrix, c.feature1, c.feature2);
            const bool front = estimation::pointInFrontOfBothCameras(c, pose.rotation, pose.position);
            // Example: a point behind the cameras with a distance of 1e-8 becomes the largest
            // double at threshold 1e-6, while a point at 5e-4 keeps its distance at threshold
            // 1e-4.
            EXPECT_EQ(residuals[i], sampson < threshold && !front ? std::numeric_limits<double>::max() : sampson);
        }
        // The appended point's distance is near zero, below every threshold tried, so its residual
        // is always the largest double.
        EXPECT_EQ(residuals.back(), std::numeric_limits<double>::max());
    }
}

}  // namespace
