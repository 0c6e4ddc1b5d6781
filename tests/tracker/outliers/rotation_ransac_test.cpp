// Rotation-only RANSAC against matches made from known rotations of a
// pinhole camera.
#include <gtest/gtest.h>

#include <limits>
#include <random>

#include <Eigen/Geometry>

#include "common/frame_set_fixtures.hpp"
#include "tracker/outliers/rotation_ransac.hpp"

namespace {

using tracker::Feature;

class RotRansacTest : public ::testing::Test {
protected:
    RotRansacTest() : camera_(test::pinhole(640, 480, 500)), ransac_(tracker::RotRansac::build(parameters_)) {}

    Feature::Point project(const Eigen::Vector3d& p) const {
        Eigen::Vector2d q;
        camera_->rayToPixel(p, q);
        return {static_cast<float>(q.x()), static_cast<float>(q.y())};
    }

    // Points spread over the view at depths of 2 to 10 m, seen before and
    // after the camera moves by `current_R_reference` and `translation`.
    void makeMatches(
        std::size_t n, const Eigen::Matrix3d& current_R_reference, const Eigen::Vector3d& translation, unsigned seed) {
        std::mt19937 random(seed);
        std::uniform_real_distribution<double> u(-0.5, 0.5), depth(2, 10);
        reference_.clear();
        current_.clear();
        depths_.clear();
        for (std::size_t k = 0; k < n; ++k) {
            const double z = depth(random);
            const double x = u(random) * z;
            const double y = u(random) * z * 0.75;
            const Eigen::Vector3d p(x, y, z);
            reference_.push_back(project(p));
            current_.push_back(project(current_R_reference * p + translation));
            depths_.push_back(z);
        }
    }

    odometry::Parameters parameters_;
    std::shared_ptr<const tracker::Camera> camera_;
    std::unique_ptr<tracker::RotRansac> ransac_;
    std::vector<Feature::Point> reference_, current_;
    std::vector<double> depths_;
    std::vector<std::int32_t> statuses_;
    std::uint64_t inliers_ = 0;
    std::mt19937 rng_{4649};
};

// Unchanged pixels: every match is an inlier, and the first valid draw ends
// the loop (two outputs of the generator per draw).
TEST_F(RotRansacTest, IdenticalPixelsAreAllInliersAfterOneDraw) {
    makeMatches(50, Eigen::Matrix3d::Identity(), Eigen::Vector3d::Zero(), 1);
    std::mt19937 expected = rng_;
    for (;;) {
        const auto a = expected() % 50, b = expected() % 50;
        if (a != b) break;
    }
    ransac_->run(reference_, reference_, *camera_, *camera_, statuses_, inliers_, rng_);
    EXPECT_EQ(inliers_, 50u);
    EXPECT_EQ(statuses_, std::vector<std::int32_t>(50, 1));
    EXPECT_EQ(rng_, expected);
}

// A rotation of a few degrees with a fifth of the matches displaced: the
// displaced ones, and only they, are outliers.
TEST_F(RotRansacTest, RotationIsFoundAmongOutliers) {
    const Eigen::Matrix3d R = (Eigen::AngleAxisd(0.05, Eigen::Vector3d(0.2, 1, 0.1).normalized())).toRotationMatrix();
    makeMatches(100, R, Eigen::Vector3d::Zero(), 2);
    for (std::size_t k = 0; k < 100; k += 5) current_[k].x += 6 + k % 7;
    ransac_->run(reference_, current_, *camera_, *camera_, statuses_, inliers_, rng_);
    EXPECT_EQ(inliers_, 80u);
    for (std::size_t k = 0; k < 100; ++k) EXPECT_EQ(statuses_[k], k % 5 == 0 ? 4 : 1) << k;
}

// A sideways step of 10 cm: near points move more than 0.1 degree off any
// rotation and are outliers; far ones fit.
TEST_F(RotRansacTest, TranslationMakesNearPointsOutliers) {
    makeMatches(200, Eigen::Matrix3d::Identity(), Eigen::Vector3d(0.1, 0, 0), 3);
    ransac_->run(reference_, current_, *camera_, *camera_, statuses_, inliers_, rng_);
    int nearOutliers = 0, near = 0;
    for (std::size_t k = 0; k < 200; ++k) {
        if (depths_[k] < 3) {
            ++near;
            nearOutliers += statuses_[k] == 4;
        }
    }
    EXPECT_GT(near, 10);
    EXPECT_EQ(nearOutliers, near);
    EXPECT_LT(inliers_, 200u);
}

// Two matches: the rotation fitted to both explains both.
TEST_F(RotRansacTest, TwoMatchesAreFittedTogether) {
    makeMatches(2, Eigen::AngleAxisd(0.1, Eigen::Vector3d::UnitY()).toRotationMatrix(), Eigen::Vector3d::Zero(), 4);
    ransac_->run(reference_, current_, *camera_, *camera_, statuses_, inliers_, rng_);
    EXPECT_EQ(inliers_, 2u);
}

// The rays given instead of the pixels: the same statuses, count and draws,
// also for pixels whose rays are not finite.
TEST_F(RotRansacTest, RaysGivenGiveTheSameOutcome) {
    const Eigen::Matrix3d R = (Eigen::AngleAxisd(0.03, Eigen::Vector3d(1, 0.3, 0).normalized())).toRotationMatrix();
    makeMatches(120, R, Eigen::Vector3d(0.02, 0, 0), 5);
    for (std::size_t k = 0; k < 120; k += 7) current_[k].y += 4 + k % 5;
    reference_[11].x = std::numeric_limits<float>::quiet_NaN();
    current_[40].y = std::numeric_limits<float>::infinity();
    std::mt19937 rng = rng_;
    ransac_->run(reference_, current_, *camera_, *camera_, statuses_, inliers_, rng_);
    tracker::UnprojectedPixels reference, current;
    reference.unproject(reference_, *camera_);
    current.unproject(current_, *camera_);
    std::vector<std::int32_t> statuses;
    std::uint64_t inliers = 0;
    ransac_->runOnRays(reference, current, statuses, inliers, rng);
    EXPECT_EQ(statuses, statuses_);
    EXPECT_EQ(inliers, inliers_);
    EXPECT_EQ(rng, rng_);
    EXPECT_EQ(statuses[11], 4);
    EXPECT_EQ(statuses[40], 4);
    EXPECT_GT(inliers, 60u);
}

}  // namespace
