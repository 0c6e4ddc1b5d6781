/*
 * Tests of the three-point absolute pose solver and the estimators built on it, mostly on
 * synthetic correspondences seen from a random camera pose. p3pInput copies three chosen
 * correspondences, in a chosen order, into the fixed arrays the solver reads. closestSolution
 * scores the returned candidates against the true pose, so a case passes when any one candidate
 * matches. The tests cover the order of the three inputs, rays wider than a right angle, rejection
 * of nearly collinear points and agreement with OpenCV. They also check the single-sample
 * estimator's models and residuals, and the robust variants, which must recover pose and inliers
 * or fail with a finite pose when no finite model exists.
 */
#include "estimation/absolute_pose.hpp"
#include "estimation/p3p.hpp"
#include "synthetic_scene.hpp"

#include <gtest/gtest.h>

namespace {

using estimation::CalibratedAbsolutePose;
using estimation::FeatureCorrespondence2D3D;

// The three feature and world point pairs in the array form the solver takes.
struct P3PInput {
    Eigen::Vector2d features[3];
    Eigen::Vector3d points[3];
};

// Picks correspondences a, b and d of `c` in that order; the defaults take the first three as
// given, and every index must lie within `c`.
P3PInput p3pInput(const std::vector<FeatureCorrespondence2D3D>& c, int a = 0, int b = 1, int d = 2) {
    P3PInput in;
    const int order[3] = {a, b, d};
    for (int i = 0; i < 3; ++i) {
        in.features[i] = c[static_cast<size_t>(order[i])].feature;
        in.points[i] = c[static_cast<size_t>(order[i])].worldPoint;
    }
    return in;
}

// Smallest rotation and translation error of the solutions against `pose`.
std::pair<double, double> closestSolution(const std::vector<Eigen::Matrix3d>& rotations,
    const std::vector<Eigen::Vector3d>& translations, const test::Pose& pose) {
    // Starting at 1e9 means a set with no finite rotation yields (1e9, 1e9), which fails every
    // threshold below.
    std::pair<double, double> best(1e9, 1e9);
    for (size_t i = 0; i < rotations.size(); ++i) {
        if (!rotations[i].allFinite()) continue;
        const double rotationError = (rotations[i] - pose.camera_R_world).norm();
        // The candidate is chosen by rotation error alone; the translation error reported is that
        // same candidate's, not the smallest one.
        if (rotationError < best.first) best = {rotationError, (translations[i] - pose.camera_p_world).norm()};
    }
    return best;
}

TEST(P3P, RecoversTheCameraWhicheverFeatureComesFirst) {
    std::mt19937 rng(1);
    for (int trial = 0; trial < 50; ++trial) {
        const test::Pose pose = test::randomPose(rng, 3.0);
        const auto c = test::correspondences(rng, pose, 3);
        // Cyclic shifts only, so each correspondence takes the first slot once.
        const int orders[3][3] = {{0, 1, 2}, {1, 2, 0}, {2, 0, 1}};
        for (const auto& order : orders) {
            const P3PInput in = p3pInput(c, order[0], order[1], order[2]);
            std::vector<Eigen::Matrix3d> rotations;
            std::vector<Eigen::Vector3d> translations;
            ASSERT_TRUE(estimation::p3p(in.features, in.points, &rotations, &translations));
            // A quartic has at most four roots, hence at most four candidates.
            EXPECT_LE(rotations.size(), 4u);
            EXPECT_EQ(rotations.size(), translations.size());
            const auto error = closestSolution(rotations, translations, pose);
            EXPECT_LT(error.first, 1e-9) << trial;
            EXPECT_LT(error.second, 1e-9) << trial;
        }
    }
}

TEST(P3P, ExchangingTheFirstTwoGivesTheSameSolutions) {
    std::mt19937 rng(2);
    for (int trial = 0; trial < 10; ++trial) {
        const auto c = test::correspondences(rng, test::randomPose(rng), 3);
        std::vector<Eigen::Matrix3d> r1, r2;
        std::vector<Eigen::Vector3d> t1, t2;
        // `b` exchanges the first two correspondences and keeps the third.
        const P3PInput a = p3pInput(c, 0, 1, 2), b = p3pInput(c, 1, 0, 2);
        ASSERT_TRUE(estimation::p3p(a.features, a.points, &r1, &t1));
        ASSERT_TRUE(estimation::p3p(b.features, b.points, &r2, &t2));
        // One of the two orders has the third bearing on the positive side and is exchanged.
        ASSERT_EQ(r1.size(), r2.size());
        for (size_t i = 0; i < r1.size(); ++i) {
            // Zero tolerance demands an exact match at the same index; otherwise both rotations
            // must have NaN in the same entries.
            EXPECT_TRUE(r1[i].isApprox(r2[i], 0) || (r1[i].array().isNaN() == r2[i].array().isNaN()).all());
            // A translation must match exactly or be non-finite.
            EXPECT_TRUE(t1[i].isApprox(t2[i], 0) || !t1[i].allFinite());
        }
    }
}

// Wide-angle cameras see point pairs more than 90 degrees apart; then cos
// beta of the first two rays is negative, and so must be cot beta.
TEST(P3P, RaysMoreThanARightAngleApart) {
    std::mt19937 rng(4);
    for (int trial = 0; trial < 20; ++trial) {
        const test::Pose pose = test::randomPose(rng, 3.0);
        // The first two directions lean by `side` radians from the optical axis on opposite sides
        // in x, so they are more than a right angle apart, as asserted next.
        const double side = test::uniform(rng, 1.2, 1.5);  // about 100 to 113 degrees apart
        const Eigen::Vector3d cameraPoints[3] = {
            test::uniform(rng, 2, 6) * Eigen::Vector3d(std::sin(side), 0.1, std::cos(side)),
            test::uniform(rng, 2, 6) * Eigen::Vector3d(-std::sin(side), -0.05, std::cos(side)),
            test::uniform(rng, 2, 6) * Eigen::Vector3d(0.2, 0.8, 1).normalized()};
        ASSERT_LT(cameraPoints[0].normalized().dot(cameraPoints[1].normalized()), 0);
        std::vector<FeatureCorrespondence2D3D> c;
        for (const Eigen::Vector3d& p : cameraPoints) {
            // The feature is the camera point divided by its depth; the world point inverts camera
            // = R * world + p.
            c.push_back({p.hnormalized(), pose.camera_R_world.transpose() * (p - pose.camera_p_world)});
        }
        const P3PInput in = p3pInput(c);
        std::vector<Eigen::Matrix3d> rotations;
        std::vector<Eigen::Vector3d> translations;
        ASSERT_TRUE(estimation::p3p(in.features, in.points, &rotations, &translations));
        const auto error = closestSolution(rotations, translations, pose);
        EXPECT_LT(error.first, 1e-9) << trial;
        EXPECT_LT(error.second, 1e-9) << trial;
    }
}

TEST(P3P, CollinearWorldPointsHaveNoSolution) {
    const Eigen::Vector2d features[3] = {{0.1, 0.2}, {-0.1, 0.05}, {0.3, -0.2}};
    std::vector<Eigen::Matrix3d> rotations(2);
    std::vector<Eigen::Vector3d> translations(2);
    // Exactly collinear world points, so the cross product of their differences is zero.
    const Eigen::Vector3d line[3] = {{0, 0, 5}, {1, 1, 6}, {3, 3, 8}};
    EXPECT_FALSE(estimation::p3p(features, line, &rotations, &translations));
    // Squared cross-product norm 0.9e-6: still below the limit.
    const Eigen::Vector3d nearly[3] = {{0, 0, 5}, {1, 0, 5}, {2, 0.00095, 5}};
    EXPECT_FALSE(estimation::p3p(features, nearly, &rotations, &translations));
    // Squared cross-product norm 0.0011^2 = 1.21e-6, just above the limit that the previous case
    // stays below.
    const Eigen::Vector3d enough[3] = {{0, 0, 5}, {1, 0, 5}, {2, 0.0011, 5}};
    EXPECT_TRUE(estimation::p3p(features, enough, &rotations, &translations));
}

TEST(P3P, AgreesWithOpenCvOnNoisyPoints) {
    std::mt19937 rng(3);
    int compared = 0;
    for (int trial = 0; trial < 20; ++trial) {
        const test::Pose pose = test::randomPose(rng);
        // Four correspondences with no outliers and small noise, so the three-point solve is exact
        // only for the first three.
        const auto c = test::correspondences(rng, pose, 4, 0, 2e-3);
        test::Pose reference;
        // Trials where OpenCV finds no pose are skipped; at least 15 of the 20 must still be
        // compared.
        if (!test::openCvPose(c, cv::SOLVEPNP_P3P, &reference)) continue;

        // Both solve the first three exactly and pick with the fourth.
        const P3PInput in = p3pInput(c);
        std::vector<Eigen::Matrix3d> rotations;
        std::vector<Eigen::Vector3d> translations;
        ASSERT_TRUE(estimation::p3p(in.features, in.points, &rotations, &translations));
        const estimation::CalibratedAbsolutePoseEstimator estimator;
        double bestError = 1e300;
        test::Pose chosen{};
        for (size_t i = 0; i < rotations.size(); ++i) {
            // The model stores the camera centre in the world, -R^T t, rather than the
            // translation.
            CalibratedAbsolutePose model{rotations[i], -rotations[i].transpose() * translations[i]};
            // The fourth point's residual selects among the candidates, as OpenCV's P3P does.
            const double e = estimator.error(c[3], model);
            if (e < bestError) {
                bestError = e;
                chosen = {rotations[i], translations[i]};
            }
        }
        EXPECT_LT(test::rotationAngle(chosen.camera_R_world, reference.camera_R_world), 1e-6) << trial;
        EXPECT_LT((chosen.camera_p_world - reference.camera_p_world).norm(), 1e-6) << trial;
        ++compared;
    }
    EXPECT_GE(compared, 15);
}

TEST(CalibratedAbsolutePoseEstimator, ModelsAndResiduals) {
    std::mt19937 rng(4);
    const test::Pose pose = test::randomPose(rng);
    auto c = test::correspondences(rng, pose, 5);
    // Only the first three correspondences are fitted; this 0.3 offset later shows as a residual
    // of 0.3^2 = 0.09, a squared image distance.
    c[3].feature += Eigen::Vector2d(0.3, 0);  // the extra data are not used by the fit
    // Negating the fifth world point tests that it too leaves the fit unchanged.
    c[4].worldPoint *= -1;
    const estimation::CalibratedAbsolutePoseEstimator estimator;
    EXPECT_EQ(estimator.sampleSize(), 3);
    std::vector<CalibratedAbsolutePose> models;
    ASSERT_TRUE(estimator.estimateModel(c, &models));

    const P3PInput in = p3pInput(c);
    std::vector<Eigen::Matrix3d> rotations;
    std::vector<Eigen::Vector3d> translations;
    ASSERT_TRUE(estimation::p3p(in.features, in.points, &rotations, &translations));
    ASSERT_EQ(models.size(), rotations.size());
    bool found = false;
    for (size_t i = 0; i < models.size(); ++i) {
        // The estimator keeps p3p's order of solutions, so models and raw solutions pair by index.
        EXPECT_EQ(models[i].rotation, rotations[i]);
        EXPECT_TRUE(models[i].position.isApprox(-rotations[i].transpose() * translations[i]));
        // Only the candidate at the true camera centre has zero residuals on the fitted three.
        if ((models[i].position - pose.world_p_camera()).norm() < 1e-9) {
            found = true;
            for (int j = 0; j < 3; ++j) EXPECT_LT(estimator.error(c[static_cast<size_t>(j)], models[i]), 1e-20);
            EXPECT_NEAR(estimator.error(c[3], models[i]), 0.09, 1e-12);
        }
    }
    EXPECT_TRUE(found);

    // A point in the camera plane gives a residual that is never an inlier.
    CalibratedAbsolutePose identity;
    // Under the identity pose this point has depth zero, so its projection divides by zero.
    FeatureCorrespondence2D3D plane{{0, 0}, {1, 2, 0}};
    // Written as a negation so that NaN as well as infinity fails the comparison.
    EXPECT_FALSE(estimator.error(plane, identity) < 1e300);
    // Two correspondences are fewer than the sample size of three.
    EXPECT_FALSE(estimator.estimateModel({c[0], c[1]}, &models));
}

class RobustAbsolutePose : public ::testing::TestWithParam<int> {};

TEST_P(RobustAbsolutePose, FindsThePoseAndTheInliers) {
    std::mt19937 rng(5);
    const test::Pose pose = test::randomPose(rng);
    // 100 correspondences of which the first 30 are outliers.
    const auto c = test::correspondences(rng, pose, 100, 30);
    estimation::RansacSettings settings;
    settings.randomGenerator = std::make_shared<estimation::RandomNumberGenerator>(4649);
    settings.errorThreshold = 1e-6;
    auto estimator = estimation::ReusableCalibratedAbsolutePoseEstimator::build(settings, GetParam());
    // The same built estimator runs twice and must give the same answer both times.
    for (int run = 0; run < 2; ++run) {  // the kept variant runs again
        CalibratedAbsolutePose best;
        estimation::RansacOutcome outcome;
        ASSERT_TRUE(estimator->estimate(c, &best, &outcome));
        EXPECT_LT(test::rotationAngle(best.rotation, pose.camera_R_world), 1e-9);
        EXPECT_LT((best.position - pose.world_p_camera()).norm(), 1e-9);
        // 100 - 30 = 70 inliers, and since outliers come first the first inlier index is 30.
        ASSERT_EQ(outcome.inliers.size(), 70u);
        EXPECT_EQ(outcome.inliers.front(), 30);
    }
}

// GetParam selects the sampling variant passed to build.
INSTANTIATE_TEST_SUITE_P(Variants, RobustAbsolutePose, ::testing::Values(estimation::RANSAC, estimation::PROSAC));

// Three unrelated correspondences (as an all-outlier sample draws them) for
// which every root of the P3P quartic has |cos theta| > 1: all four P3P
// solutions are NaN.
std::vector<FeatureCorrespondence2D3D> nanSolutionSample() {
    return {
        {{-0.86342334268139664, 0.34913256938591553}, {0.83180280945637053, 0.63696461437041751, 4.4748206434117828}},
        {{0.018228475104152597, -0.84519493741608298},
            {-0.81494568825839875, -0.54022720563467908, 3.2899079473337127}},
        {{0.78628473993582459, 0.074653730596350609},
            {0.24438394917211781, 0.0045398958488824803, 3.3058211944790798}}};
}

TEST(RobustAbsolutePose, NonFiniteSolutionsAreNeverModels) {
    const auto c = nanSolutionSample();
    const P3PInput in = p3pInput(c);
    std::vector<Eigen::Matrix3d> rotations;
    std::vector<Eigen::Vector3d> translations;
    // The solver itself reports success although every candidate rotation is NaN.
    ASSERT_TRUE(estimation::p3p(in.features, in.points, &rotations, &translations));
    ASSERT_FALSE(rotations.empty());
    for (const auto& R : rotations) ASSERT_FALSE(R.allFinite());

    const estimation::CalibratedAbsolutePoseEstimator estimator;
    std::vector<CalibratedAbsolutePose> models;
    // estimateModel must discard non-finite solutions and report no model.
    EXPECT_FALSE(estimator.estimateModel(c, &models));
    EXPECT_TRUE(models.empty());

    // The first PROSAC sample takes the data in this order; with one
    // iteration no model is ever fitted, which is a failure, not a NaN pose.
    estimation::RansacSettings settings;
    settings.randomGenerator = std::make_shared<estimation::RandomNumberGenerator>(1);
    settings.errorThreshold = 1e-6;
    // One iteration draws only this all-NaN sample, so no model is ever fitted.
    settings.maxIterations = 1;
    for (const bool mle : {false, true}) {
        settings.useMle = mle;
        auto robust = estimation::ReusableCalibratedAbsolutePoseEstimator::build(settings, estimation::PROSAC);
        CalibratedAbsolutePose best;
        estimation::RansacOutcome outcome;
        // Both with and without MLE scoring, no model means failure.
        EXPECT_FALSE(robust->estimate(c, &best, &outcome)) << mle;
        // `best` must stay finite after the failed estimate rather than take a NaN solution.
        EXPECT_TRUE(best.rotation.allFinite() && best.position.allFinite()) << mle;
        EXPECT_EQ(outcome.numIterations, 1);
    }
}

TEST(RobustAbsolutePose, ExhaustivePairsCannotFitThreePoints) {
    std::mt19937 rng(6);
    const auto c = test::correspondences(rng, test::randomPose(rng), 20);
    estimation::RansacSettings settings;
    settings.randomGenerator = std::make_shared<estimation::RandomNumberGenerator>(1);
    settings.errorThreshold = 1e-6;
    // With EXHAUSTIVE sampling no model is fitted in any of the 30 iterations, so the run fails
    // with no inliers after all of them.
    settings.maxIterations = 30;
    auto estimator = estimation::ReusableCalibratedAbsolutePoseEstimator::build(settings, estimation::EXHAUSTIVE);
    CalibratedAbsolutePose best;
    estimation::RansacOutcome outcome;
    EXPECT_FALSE(estimator->estimate(c, &best, &outcome));
    EXPECT_TRUE(outcome.inliers.empty());
    EXPECT_EQ(outcome.numIterations, 30);
}

}  // namespace
