/*
 * Tests multiway registration on a synthetic walk whose last three key frames carry a known drift.
 * Each fixture run rebuilds the map and its true poses. A successful registration must pull every
 * key frame back onto the truth, keep the first key frame fixed and leave no loop closure edges in
 * the map. A later call must see the clouds as they are at that moment. Maps with no pair of
 * segments that can be aligned are refused and their poses are left exactly as they were.
 */
#include "slam/registration/multiway_registration.hpp"

#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "parameters/parameters.hpp"
#include "slam/registration/registration_scene.hpp"

namespace {

constexpr int kKeyFrames = test::Walk::kKeyFrames;

// The walk with key frames 7-9 drifted by a yaw and a translation.
class MultiwayRegistrationTest : public ::testing::Test {
protected:
    void SetUp() override {
        // With three key frames per segment, the nine key frames split into 1-3, 4-6 and 7-9, so
        // the drifted key frames 7-9 form the last segment.
        parameters_.slam.multiwaySegmentKeyFrames = 3;
        // The drift is a 0.02 rad yaw about z plus a translation of (0.06, 0.05, 0), applied to
        // the map poses of key frames 7 onwards.
        test::Walk walk(test::poseOf({0, 0, 1}, 0.02, {0.06, 0.05, 0.0}), 7);
        map_ = std::move(walk.map);
        truth_ = std::move(walk.truth);
    }

    // Largest position error of the key frames against the truth.
    double worstPositionError() const {
        double worst = 0;
        for (int i = 0; i < kKeyFrames; ++i) {
            // Key frame ids start at 1 while truth_ is indexed from 0.
            worst = std::max(worst, (map_->keyFrame(i + 1, false).mapPose.translation - truth_[i].translation).norm());
        }
        return worst;
    }

    std::vector<util::SE3> mapPoses() const {
        std::vector<util::SE3> poses;
        for (const slam::KeyFrame& k : map_->keyFrames()) poses.push_back(k.mapPose);
        return poses;
    }

    // Uses exact equality because a refused registration must not write any pose, not even a
    // rounded one.
    void expectPosesUnchanged(const std::vector<util::SE3>& before) const {
        const std::vector<util::SE3> after = mapPoses();
        ASSERT_EQ(after.size(), before.size());
        for (std::size_t i = 0; i < after.size(); ++i) {
            EXPECT_EQ(after[i].translation, before[i].translation);
            EXPECT_EQ(after[i].rotation.coeffs(), before[i].rotation.coeffs());
        }
    }

    odometry::Parameters parameters_;
    std::unique_ptr<slam::Map> map_;
    std::vector<util::SE3> truth_;
};

TEST_F(MultiwayRegistrationTest, ClosesTheLoopBetweenTheFirstAndLastSegmentAndWritesThePosesBack) {
    // This checks that the drift is large enough to measure before the loop is closed.
    EXPECT_GT(worstPositionError(), 0.07);
    auto registration = slam::MultiwayRegistration::build(parameters_);
    ASSERT_TRUE(registration->registerSegments(*map_));
    EXPECT_LT(worstPositionError(), 0.01);
    for (int i = 0; i < kKeyFrames; ++i) {
        // The product is the identity when the pose is correct, and the first three tangent
        // entries are its rotation vector in radians.
        const util::SE3 error = map_->keyFrame(i + 1, false).mapPose * truth_[i].inverse();
        EXPECT_LT(test::tangentOf(error).head<3>().norm(), 0.005) << "key frame " << i + 1;
    }
    // The first key frame holds the gauge; the loop edge stays in the scratch map.
    EXPECT_EQ(map_->keyFrame(1, false).mapPose.translation, truth_[0].translation);
    for (const slam::KeyFrame& k : map_->keyFrames()) EXPECT_TRUE(map_->loopClosureEdgesOf(k.id).empty());
}

// Merged clouds are rebuilt on every call: clouds moved after a first
// registration are aligned as they are now (they no longer match).
TEST_F(MultiwayRegistrationTest, ASecondCallSeesTheSegmentsAsTheyAreNow) {
    auto registration = slam::MultiwayRegistration::build(parameters_);
    ASSERT_TRUE(registration->registerSegments(*map_));
    for (int id = 7; id <= 9; ++id) {
        // Copies the cloud and replaces the pointer, so any other holder of the old cloud is left
        // untouched.
        auto moved = std::make_shared<util::PointCloud>(*map_->keyFrame(id, false).pointCloud);
        for (Eigen::Vector3f& p : moved->points) p.z() += 1.0f;
        map_->keyFrame(id, false).pointCloud = moved;
    }
    const std::vector<util::SE3> before = mapPoses();
    EXPECT_FALSE(registration->registerSegments(*map_));
    expectPosesUnchanged(before);
}

TEST_F(MultiwayRegistrationTest, MapsWithoutAnAlignablePairAreLeftUnchanged) {
    const struct {
        const char* name;
        void (*change)(slam::Map&, odometry::Parameters&);
    } cases[] = {
        {"one segment", [](slam::Map&, odometry::Parameters& p) { p.slam.multiwaySegmentKeyFrames = 5; }},
        {"two adjacent segments", [](slam::Map&, odometry::Parameters& p) { p.slam.multiwaySegmentKeyFrames = 4; }},
        {"segment without all its odometry links",
            [](slam::Map& m, odometry::Parameters&) { m.removeOdometryLink(8, 9); }},
        {"segments too far apart",
            [](slam::Map&, odometry::Parameters& p) { p.slam.multiwayMaxSegmentDistance = 0.01f; }},
        {"overlap below the minimum", [](slam::Map&, odometry::Parameters& p) { p.slam.multiwayMinOverlap = 0.95f; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Rebuilds map_ and truth_ so that a link removed in one case does not carry over to the
        // next.
        SetUp();
        // A copy keeps settings such as multiwayMaxSegmentDistance from leaking into later cases,
        // because SetUp resets only the segment size.
        odometry::Parameters parameters = parameters_;
        c.change(*map_, parameters);
        const std::vector<util::SE3> before = mapPoses();
        EXPECT_FALSE(slam::MultiwayRegistration::build(parameters)->registerSegments(*map_));
        expectPosesUnchanged(before);
    }
}

TEST(MultiwayRegistrationBuild, RefusesSegmentsWithoutKeyFrames) {
    odometry::Parameters p;
    p.slam.multiwaySegmentKeyFrames = 0;
    EXPECT_THROW(slam::MultiwayRegistration::build(p), std::invalid_argument);
    p.slam.multiwaySegmentKeyFrames = 1;
    // A segment size of 1 is accepted alone, so only adding spectral decomposition makes this call
    // throw.
    p.slam.icpSpectralDecomposition = true;
    EXPECT_THROW(slam::MultiwayRegistration::build(p), std::invalid_argument);
}

}  // namespace
