/*
 * Checks that multiway registration splits the map's key frames into segments, aligns a segment
 * with a later one that sees the same place, and writes the corrected map poses back. The fixture
 * builds nine key frames that walk out through a room and back. Their odometry links carry exact
 * relative poses, and the last three map poses are drifted. One test checks the loop closure.
 * Others check that a second call sees clouds as they are now, that maps with no alignable pair
 * keep their poses exactly, and that build rejects bad parameters.
 */
#include "slam/registration/multiway_registration.hpp"

#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "parameters/parameters.hpp"
#include "slam_registration/registration_scene.hpp"

namespace {

constexpr int kKeyFrames = 9;  // three segments of three

// A walk through the room and back: key frames 1-3 and 7-9 see the same
// part of it. The odometry links carry the true relative poses; the map
// poses of key frames 7-9 have drifted by a yaw and a translation.
class MultiwayRegistrationTest : public ::testing::Test {
protected:
    void SetUp() override {
        parameters_.slam.multiwaySegmentKeyFrames = 3;
        // Out from x = 1.5 to 5.0 and back from 2.6 to 1.6, so key frames 7-9 sit within 0.1 m of
        // key frames 1-3, e.g. 1.6 against 1.5.
        const double x[kKeyFrames] = {1.5, 2.0, 2.5, 3.5, 4.5, 5.0, 2.6, 2.1, 1.6};
        const util::SE3 drift = test::poseOf({0, 0, 1}, 0.02, {0.06, 0.05, 0.0});
        // Value-initialised to all zeros; only the six entries set below become nonzero.
        slam::PoseNoise noise{};
        for (int i : {0, 4, 8}) noise[i] = 1e-4f;
        for (int i : {9, 13, 17}) noise[i] = 1e-4f;
        for (int i = 0; i < kKeyFrames; ++i) {
            const int id = i + 1;
            // Yaw about the tilted axis grows 0.2 rad per key frame and y rises 0.1 m, so no two
            // truth poses coincide.
            truth_.push_back(test::poseOf({0.2, -0.3, 1}, 0.2 * i, {x[i], 2.0 + 0.1 * i, 1.2}));
            slam::KeyFrame& k = map_->createKeyFrame(id);
            k.time = i;
            k.odometryPose = truth_[i];
            // The drift is applied on the left; its translation alone is sqrt(0.06² + 0.05²) ≈
            // 0.078 m, above the 0.07 the first test requires before registering.
            k.mapPose = i >= 6 ? drift * truth_[i] : truth_[i];
            // The x window of ±1.5 m around each key frame makes the clouds of 1-3 and 7-9 cover
            // nearly the same stretch of the room.
            k.pointCloud = test::sceneCloud(test::roomScene(), truth_[i], x[i] - 1.5, x[i] + 1.5, 150, 0.01, 40 + id);
            if (i == 0) continue;
            map_->linkToPreviousKeyFrame(id, id - 1);
            // Built from truth rather than map poses, so the links keep the undrifted relative
            // motion that registration can rely on.
            map_->odometryLinkOrCreate(id - 1, id) =
                slam::KeyFrameLink::makeRelativePose(truth_[i].inverse() * truth_[i - 1], noise);
        }
    }

    // Largest position error of the key frames against the truth.
    double worstPositionError() const {
        double worst = 0;
        for (int i = 0; i < kKeyFrames; ++i) {
            worst = std::max(worst, (map_->keyFrame(i + 1, false).mapPose.translation - truth_[i].translation).norm());
        }
        return worst;
    }

    std::vector<util::SE3> mapPoses() const {
        std::vector<util::SE3> poses;
        for (const slam::KeyFrame& k : map_->keyFrames()) poses.push_back(k.mapPose);
        return poses;
    }

    // Compares with exact equality, so a refusing registration must not touch the poses at all,
    // not even by rounding.
    void expectPosesUnchanged(const std::vector<util::SE3>& before) const {
        const std::vector<util::SE3> after = mapPoses();
        ASSERT_EQ(after.size(), before.size());
        for (std::size_t i = 0; i < after.size(); ++i) {
            EXPECT_EQ(after[i].translation, before[i].translation);
            EXPECT_EQ(after[i].rotation.coeffs(), before[i].rotation.coeffs());
        }
    }

    odometry::Parameters parameters_;
    std::unique_ptr<slam::Map> map_ = slam::Map::build();
    std::vector<util::SE3> truth_;
};

TEST_F(MultiwayRegistrationTest, ClosesTheLoopBetweenTheFirstAndLastSegmentAndWritesThePosesBack) {
    // Confirms that the drift is visible before registration, so the later bound shows a real
    // correction.
    EXPECT_GT(worstPositionError(), 0.07);
    auto registration = slam::MultiwayRegistration::build(parameters_);
    ASSERT_TRUE(registration->registerSegments(*map_));
    EXPECT_LT(worstPositionError(), 0.01);
    for (int i = 0; i < kKeyFrames; ++i) {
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
        // Copies the cloud before editing it, so the change reaches only this key frame and not
        // any other holder of the original cloud.
        auto moved = std::make_shared<util::PointCloud>(*map_->keyFrame(id, false).pointCloud);
        // A 1 m lift in z leaves segment 7-9 no longer matching segment 1-3.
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
        SetUp();
        // Each case edits its own copy, so the fixture's parameters stay at three key frames per
        // segment.
        odometry::Parameters parameters = parameters_;
        c.change(*map_, parameters);
        const std::vector<util::SE3> before = mapPoses();
        EXPECT_FALSE(slam::MultiwayRegistration::build(parameters)->registerSegments(*map_));
        expectPosesUnchanged(before);
        // Clears the map and the truth so that the next case's SetUp builds them afresh.
        map_ = slam::Map::build();
        truth_.clear();
    }
}

TEST(MultiwayRegistrationBuild, RefusesSegmentsWithoutKeyFrames) {
    odometry::Parameters p;
    p.slam.multiwaySegmentKeyFrames = 0;
    // Zero key frames per segment makes build throw.
    EXPECT_THROW(slam::MultiwayRegistration::build(p), std::invalid_argument);
    // One key frame per segment passes this check, but enabling icpSpectralDecomposition then also
    // makes build throw.
    p.slam.multiwaySegmentKeyFrames = 1;
    p.slam.icpSpectralDecomposition = true;
    EXPECT_THROW(slam::MultiwayRegistration::build(p), std::invalid_argument);
}

}  // namespace
