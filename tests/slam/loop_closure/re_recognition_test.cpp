// Re-recognition on the round room after one lap without drift: key frame 36
// stands where key frame 0 stood. The accepted recognition's own counts set
// each stage's threshold exactly (it passes) and one above (it fails with that
// stage's status); failures keep no key frame, no match and the key frame's
// own pose.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "parameters/parameters.hpp"
#include "slam/loop_closure/loop_scene.hpp"
#include "slam/loop_closure/re_recognition.hpp"

namespace {

using looptest::LoopScene;
using Stats = slam::LoopClosureStats;

constexpr int kReturn = 36;

LoopScene& returnedScene() {
    static LoopScene* scene = [] {
        auto* s = new LoopScene(looptest::SceneOptions());
        for (int i = 0; i <= kReturn; ++i) s->addKeyFrame(i);
        return s;
    }();
    return *scene;
}

slam::ReRecognition::Result recognize(const odometry::Parameters& parameters, bool posePrior, bool descriptors) {
    LoopScene& scene = returnedScene();
    const auto reRecognition = slam::ReRecognition::build(parameters, nullptr);
    slam::ReRecognition::Result result;
    result.matches.emplace_back(1, 2, -1, 3.0f);  // replaced
    reRecognition->matchMapPointsOutsideLocalMap(
        scene.map(), scene.map().keyFrame(kReturn, false), scene.camera(), posePrior, descriptors, result);
    return result;
}

void expectFailure(const slam::ReRecognition::Result& result, int status) {
    EXPECT_EQ(result.statistics.status, status);
    EXPECT_EQ(result.keyFrame, nullptr);
    EXPECT_TRUE(result.matches.empty());
    const util::SE3& own = returnedScene().map().keyFrame(kReturn, false).mapPose;
    EXPECT_EQ(result.pose.translation, own.translation);
    EXPECT_EQ(result.pose.rotation.coeffs(), own.rotation.coeffs());
}

TEST(ReRecognition, RecognisesTheStartWhereTheLapEnds) {
    const slam::ReRecognition::Result result = recognize(odometry::Parameters(), false, true);
    ASSERT_NE(result.keyFrame, nullptr);
    EXPECT_EQ(result.statistics.status, Stats::SUCCESS);
    EXPECT_LE(result.keyFrame->id, 2);
    EXPECT_FALSE(result.usedPosePrior);
    EXPECT_GE(result.matches.size(), 75u);
    const LoopScene& scene = returnedScene();
    for (const cv::DMatch& m : result.matches) EXPECT_EQ(scene.truePointOf(m.queryIdx), scene.truePointOf(m.trainIdx));
    EXPECT_LT((result.pose.translation - returnedScene().truePose(kReturn).translation).norm(), 0.01);
}

TEST(ReRecognition, PosePriorSucceedsWithoutDrift) {
    const slam::ReRecognition::Result result = recognize(odometry::Parameters(), true, false);
    ASSERT_NE(result.keyFrame, nullptr);
    EXPECT_TRUE(result.usedPosePrior);
}

TEST(ReRecognition, EachStageFailsJustAboveItsCount) {
    const Stats counts = recognize(odometry::Parameters(), false, true).statistics;
    const int afterReprojection = static_cast<int>(counts.ransacInlierCount + counts.reprojectionMatchCount);
    struct Case {
        std::string name;
        std::function<void(odometry::ParametersSlam&, int)> set;  // threshold = count + offset
        int count;
        int status;
    };
    const std::vector<Case> cases = {
        {"reprojection matches", [](odometry::ParametersSlam& s, int v) { s.reRecognitionMinReprojectionMatches = v; },
            afterReprojection, Stats::TOO_FEW_REPROJECTION},
        {"verification inliers", [](odometry::ParametersSlam& s, int v) { s.reRecognitionMinInliers = v; },
            static_cast<int>(counts.verificationInlierCount), Stats::VERIFICATION_FAILED},
        {"votes", [](odometry::ParametersSlam& s, int v) { s.reRecognitionMinVotes = v; },
            static_cast<int>(counts.voteCount), Stats::TOO_FEW_VOTES},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name + " " + std::to_string(c.count));
        odometry::Parameters parameters;
        c.set(parameters.slam, c.count);
        EXPECT_NE(recognize(parameters, false, true).keyFrame, nullptr);
        c.set(parameters.slam, c.count + 1);
        expectFailure(recognize(parameters, false, true), c.status);
    }
    // More inliers asked of the descriptor estimate than there are matches.
    odometry::Parameters parameters;
    parameters.slam.loopClosureMinInliers = static_cast<int>(counts.descriptorMatchCount) + 1;
    expectFailure(recognize(parameters, false, true), Stats::TOO_FEW_RANSAC_MATCHES);
}

TEST(ReRecognition, NoCandidatesOrNothingTriedRecognisesNothing) {
    odometry::Parameters parameters;
    parameters.slam.reRecognitionMinTimeGap = 40;  // the whole map is recent
    const slam::ReRecognition::Result recent = recognize(parameters, true, true);
    expectFailure(recent, Stats::NO_CANDIDATES);
    EXPECT_EQ(recent.statistics.candidateCount, 0u);
    expectFailure(recognize(odometry::Parameters(), false, false), Stats::NOT_TRIED);
}

// Unlinked key frames (a loaded map's, or those from before a restart of the
// odometry) are never recent, whatever their times: here the whole map would
// be recent by time. The search of the unlinked key frames alone finds the
// start among them wherever the key frame's pose puts it (a metre off here),
// and nothing without unlinked key frames.
TEST(ReRecognition, UnlinkedKeyFramesAreNeverRecent) {
    odometry::Parameters parameters;
    parameters.slam.reRecognitionMinTimeGap = 40;
    LoopScene& scene = returnedScene();
    slam::ReRecognition::Result result;
    for (const int lastLoaded : {kReturn - 1, 2}) {
        SCOPED_TRACE(lastLoaded);
        const auto reRecognition = slam::ReRecognition::build(parameters, nullptr);
        reRecognition->setUnlinkedKeyFrames(lastLoaded);
        reRecognition->matchMapPointsOutsideLocalMap(
            scene.map(), scene.map().keyFrame(kReturn, false), scene.camera(), false, true, result);
        ASSERT_NE(result.keyFrame, nullptr);
        EXPECT_LE(result.keyFrame->id, 2);
        EXPECT_EQ(result.statistics.status, Stats::SUCCESS);
    }

    slam::KeyFrame moved = scene.map().keyFrame(kReturn, false);
    moved.mapPose.translation += Eigen::Vector3d(1, 0, 0);
    const auto search = [&](int lastUnlinked) {
        const auto reRecognition = slam::ReRecognition::build(parameters, nullptr);
        if (lastUnlinked >= 0) reRecognition->setUnlinkedKeyFrames(lastUnlinked);
        reRecognition->matchUnlinkedKeyFrames(scene.map(), moved, scene.camera(), result);
    };
    search(2);
    ASSERT_NE(result.keyFrame, nullptr);
    EXPECT_LE(result.keyFrame->id, 2);
    EXPECT_LT((result.pose.translation - scene.truePose(kReturn).translation).norm(), 0.01);
    search(-1);
    EXPECT_EQ(result.statistics.status, Stats::NO_CANDIDATES);
    EXPECT_EQ(result.keyFrame, nullptr);
}

}  // namespace

namespace {

TEST(ReRecognition, EqualVotesGoToTheSmallerId) {
    LoopScene scene{looptest::SceneOptions()};
    for (int i = 0; i <= kReturn; ++i) scene.addKeyFrame(i);
    const odometry::Parameters parameters;
    slam::ReRecognition::Result result;
    slam::Map& map = scene.map();
    slam::ReRecognition::build(parameters, nullptr)
        ->matchMapPointsOutsideLocalMap(map, map.keyFrame(kReturn, false), scene.camera(), false, true, result);
    ASSERT_NE(result.keyFrame, nullptr);
    const int winner = result.keyFrame->id;
    // Key frame 200, as old as the winner, sees exactly what the winner sees:
    // the two get the same votes.
    slam::KeyFrame& twin = map.createKeyFrame(200);
    twin.time = result.keyFrame->time;
    twin.mapPose = result.keyFrame->mapPose;
    for (const int id : std::vector<int>(map.observedMapPoints(winner))) {
        map.addObservation(200, id) = map.observation(winner, id);
    }
    slam::ReRecognition::build(parameters, nullptr)
        ->matchMapPointsOutsideLocalMap(map, map.keyFrame(kReturn, false), scene.camera(), false, true, result);
    ASSERT_NE(result.keyFrame, nullptr);
    EXPECT_EQ(result.keyFrame->id, winner);
}

}  // namespace

namespace {

// Key frame 200 sees what the winner sees, and the winner loses a quarter of
// the matched points it saw (other old key frames still see them), so key
// frame 200 would outvote it; but it was made a second before the returning
// key frame: within reRecognitionMinTimeGap, it has no vote. Made long
// enough before, it wins.
TEST(ReRecognition, RecentKeyFramesDoNotVote) {
    LoopScene scene{looptest::SceneOptions()};
    for (int i = 0; i <= kReturn; ++i) scene.addKeyFrame(i);
    const odometry::Parameters parameters;
    slam::Map& map = scene.map();
    const double returnTime = map.keyFrame(kReturn, false).time;
    const auto recognize = [&] {
        slam::ReRecognition::Result result;
        slam::ReRecognition::build(parameters, nullptr)
            ->matchMapPointsOutsideLocalMap(map, map.keyFrame(kReturn, false), scene.camera(), false, true, result);
        return result;
    };
    const slam::ReRecognition::Result first = recognize();
    ASSERT_NE(first.keyFrame, nullptr);
    const int winner = first.keyFrame->id;
    const util::SE3 winnerPose = first.keyFrame->mapPose;
    map.createKeyFrame(200).mapPose = winnerPose;
    for (const int id : std::vector<int>(map.observedMapPoints(winner))) {
        map.addObservation(200, id) = map.observation(winner, id);
    }
    int dropped = 0;
    for (std::size_t i = 0; i < first.matches.size(); i += 4) {
        const int id = first.matches[i].trainIdx;
        if (map.hasObservation(winner, id) && map.observerCount(id) >= 3) {
            map.removeObservation(winner, id);
            ++dropped;
        }
    }
    ASSERT_GT(dropped, 5);
    map.keyFrame(200, false).time = returnTime - 1;
    ASSERT_LT(1, parameters.slam.reRecognitionMinTimeGap);
    const slam::ReRecognition::Result result = recognize();
    ASSERT_NE(result.keyFrame, nullptr);
    EXPECT_NE(result.keyFrame->id, 200);
    EXPECT_LE(result.keyFrame->id, 3);
    map.keyFrame(200, false).time = returnTime - parameters.slam.reRecognitionMinTimeGap - 1;
    const slam::ReRecognition::Result old = recognize();
    ASSERT_NE(old.keyFrame, nullptr);
    EXPECT_EQ(old.keyFrame->id, 200);
}

}  // namespace
