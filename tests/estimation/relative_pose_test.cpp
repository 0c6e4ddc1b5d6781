#include "estimation/relative_pose.hpp"
#include "estimation/five_point_relative_pose.hpp"
#include "synthetic_scene.hpp"

#include <gtest/gtest.h>

#include <opencv2/calib3d.hpp>
#include <opencv2/core/eigen.hpp>

#include <limits>

namespace {

using estimation::FeatureCorrespondence;
using estimation::RelativePose;

// Two views: the first camera at the origin, the second with
// X2 = second_R_first (X1 - first_p_second), first_p_second of unit length.
struct TwoViews {
    Eigen::Matrix3d second_R_first;
    Eigen::Vector3d first_p_second;
    std::vector<FeatureCorrespondence> correspondences;
    std::vector<Eigen::Vector3d> points;  // first-camera coordinates

    Eigen::Matrix3d essential() const {
        const Eigen::Vector3d t = -second_R_first * first_p_second;
        Eigen::Matrix3d tx;
        tx << 0, -t.z(), t.y(), t.z(), 0, -t.x(), -t.y(), t.x(), 0;
        return tx * second_R_first;
    }
};

// `count` points seen by both cameras; the first `outliers` get a random second feature.
TwoViews twoViews(std::mt19937& rng, int count, int outliers = 0, double noise = 0) {
    TwoViews v;
    const test::Pose pose = test::randomPose(rng, 0.3);
    v.second_R_first = pose.camera_R_world;
    v.first_p_second =
        Eigen::Vector3d(test::uniform(rng, -1, 1), test::uniform(rng, -0.3, 0.3), test::uniform(rng, -0.3, 0.3))
            .normalized();
    std::normal_distribution<double> gaussian(0, noise > 0 ? noise : 1);
    while (static_cast<int>(v.correspondences.size()) < count) {
        const double depth = test::uniform(rng, 3, 10);
        const Eigen::Vector3d X(test::uniform(rng, -0.7, 0.7) * depth, test::uniform(rng, -0.7, 0.7) * depth, depth);
        const Eigen::Vector3d X2 = v.second_R_first * (X - v.first_p_second);
        if (X2.z() < 1) continue;
        FeatureCorrespondence c{X.hnormalized(), X2.hnormalized()};
        if (noise > 0) {
            c.feature1 += Eigen::Vector2d(gaussian(rng), gaussian(rng));
            c.feature2 += Eigen::Vector2d(gaussian(rng), gaussian(rng));
        }
        if (static_cast<int>(v.correspondences.size()) < outliers)
            c.feature2 = Eigen::Vector2d(test::uniform(rng, -0.6, 0.6), test::uniform(rng, -0.6, 0.6));
        v.correspondences.push_back(c);
        v.points.push_back(X);
    }
    return v;
}

Eigen::Matrix3d normalizedEssential(Eigen::Matrix3d E) {
    E /= E.norm();
    // Fix the sign by the largest entry.
    Eigen::Index r, c;
    E.cwiseAbs().maxCoeff(&r, &c);
    return E(r, c) < 0 ? Eigen::Matrix3d(-E) : E;
}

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

TEST(FivePoint, FindsTheTrueEssentialMatrixAndPose) {
    std::mt19937 rng(1);
    const estimation::RelativePoseEstimator estimator;
    for (int trial = 0; trial < 30; ++trial) {
        const TwoViews v = twoViews(rng, 5);
        const std::vector<Eigen::Matrix3d> essentials = solveFivePoint(v.correspondences);
        ASSERT_FALSE(essentials.empty());
        EXPECT_LE(essentials.size(), 10u);
        const Eigen::Matrix3d truth = normalizedEssential(v.essential());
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
        TwoViews broken = v;
        broken.correspondences[2].feature2.x() = bad;
        EXPECT_TRUE(solveFivePoint(broken.correspondences).empty()) << bad;
    }
}

TEST(RelativePose, CheiralityAndSampsonDistance) {
    std::mt19937 rng(3);
    TwoViews v = twoViews(rng, 5);
    RelativePose pose{v.essential(), v.second_R_first, v.first_p_second};
    const estimation::RelativePoseEstimator estimator;
    for (const auto& c : v.correspondences) {
        EXPECT_TRUE(estimation::pointInFrontOfBothCameras(c, v.second_R_first, v.first_p_second));
        EXPECT_LT(estimator.error(c, pose), 1e-28);
    }
    EXPECT_FALSE(
        estimation::pointInFrontOfBothCameras(v.correspondences[0], v.second_R_first, Eigen::Vector3d::Zero()));
    // A point behind both cameras satisfies the epipolar constraint but is never an inlier.
    const Eigen::Vector3d behind(0.5, -0.2, -4);
    const FeatureCorrespondence mirrored{
        behind.hnormalized(), (v.second_R_first * (behind - v.first_p_second)).hnormalized()};
    EXPECT_LT(estimation::squaredSampsonDistance(pose.essentialMatrix, mirrored.feature1, mirrored.feature2), 1e-28);
    EXPECT_EQ(estimator.error(mirrored, pose), std::numeric_limits<double>::max());

    // Sampson distance of a displaced point: e^2 / (u0^2 + u1^2 + v0^2 + v1^2).
    const Eigen::Vector2d moved = v.correspondences[0].feature2 + Eigen::Vector2d(0.01, 0);
    const Eigen::Vector3d x1 = v.correspondences[0].feature1.homogeneous(), x2 = moved.homogeneous();
    const Eigen::Vector3d u = pose.essentialMatrix * x1, w = pose.essentialMatrix.transpose() * x2;
    const double e = x2.dot(u);
    EXPECT_NEAR(estimation::squaredSampsonDistance(pose.essentialMatrix, v.correspondences[0].feature1, moved),
        e * e / (u.head<2>().squaredNorm() + w.head<2>().squaredNorm()), 1e-18);

    // Without data every candidate ties at 0: the first, (R1, -R1^T t), wins.
    Eigen::Matrix3d R1, R2, R;
    Eigen::Vector3d t, position;
    estimation::decomposeEssentialMatrix(pose.essentialMatrix, &R1, &R2, &t);
    EXPECT_NEAR(R1.determinant(), 1, 1e-12);
    EXPECT_NEAR(R2.determinant(), 1, 1e-12);
    EXPECT_EQ(estimation::essentialToRelativePose(pose.essentialMatrix, {}, &R, &position), 0);
    EXPECT_EQ(R, R1);
    EXPECT_TRUE(position.isApprox(-R1.transpose() * t));
    EXPECT_EQ(estimation::essentialToRelativePose(pose.essentialMatrix, v.correspondences, &R, &position), 5);
    EXPECT_LT(test::rotationAngle(R, v.second_R_first), 1e-9);
}

TEST(RelativePose, FewerThanFourInFrontGivesNoModel) {
    // Two of five scene points behind both cameras: the true essential matrix
    // keeps only three in front and yields no model.
    std::mt19937 rng(4);
    TwoViews v = twoViews(rng, 5);
    for (int i : {0, 1}) {
        const Eigen::Vector3d X = v.first_p_second - 3 * (v.points[static_cast<size_t>(i)] - v.first_p_second);
        v.correspondences[static_cast<size_t>(i)] = {
            X.hnormalized(), (v.second_R_first * (X - v.first_p_second)).hnormalized()};
    }
    Eigen::Matrix3d R;
    Eigen::Vector3d position;
    EXPECT_EQ(estimation::essentialToRelativePose(v.essential(), v.correspondences, &R, &position), 3);
    const estimation::RelativePoseEstimator estimator;
    std::vector<RelativePose> models;
    estimator.estimateModel(v.correspondences, &models);
    const Eigen::Matrix3d truth = normalizedEssential(v.essential());
    for (const RelativePose& model : models)
        EXPECT_GT((normalizedEssential(model.essentialMatrix) - truth).norm(), 1e-6);
}

TEST(RelativePose, RobustEstimateAgreesWithOpenCv) {
    std::mt19937 rng(5);
    const TwoViews v = twoViews(rng, 200, 60, 2e-4);
    estimation::RansacSettings settings;
    settings.randomGenerator = std::make_shared<estimation::RandomNumberGenerator>(4649);
    settings.errorThreshold = 1e-6;  // squared Sampson distance
    RelativePose pose;
    estimation::RansacOutcome outcome;
    ASSERT_TRUE(estimation::estimateRelativePose(settings, estimation::RANSAC, v.correspondences, &pose, &outcome));
    EXPECT_GE(outcome.inliers.size(), 120u);
    EXPECT_LE(outcome.inliers.size(), 145u);

    std::vector<cv::Point2d> p1, p2;
    for (const auto& c : v.correspondences) {
        p1.emplace_back(c.feature1.x(), c.feature1.y());
        p2.emplace_back(c.feature2.x(), c.feature2.y());
    }
    cv::Mat mask;
    const cv::Mat E = cv::findEssentialMat(p1, p2, cv::Mat::eye(3, 3, CV_64F), cv::RANSAC, 0.999, 1e-3, mask);
    cv::Mat cvR, cvT;
    cv::recoverPose(E, p1, p2, cv::Mat::eye(3, 3, CV_64F), cvR, cvT, mask);
    Eigen::Matrix3d R, cvE;
    Eigen::Vector3d t;
    cv::cv2eigen(cvR, R);
    cv::cv2eigen(cvT, t);
    cv::cv2eigen(E.rowRange(0, 3), cvE);

    EXPECT_LT(test::rotationAngle(pose.rotation, R), 5e-3);
    EXPECT_LT((-pose.rotation * pose.position - t).norm(), 2e-2);  // x2 = R x1 + t
    EXPECT_LT((normalizedEssential(pose.essentialMatrix) - normalizedEssential(cvE)).norm(), 2e-2);
    EXPECT_LT(test::rotationAngle(pose.rotation, v.second_R_first), 5e-3);
    EXPECT_LT((pose.position - v.first_p_second).norm(), 2e-2);
}

}  // namespace
