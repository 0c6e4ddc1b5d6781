// Window culling: nothing at L key frames, then one removal per call, chosen
// as a redundant second-newest key frame, by the spacing rule, or by the
// exponential thinning near the old end; the key frames shared with the SLAM
// spared only in its prior and selection modes.
#include "slam/window/key_frames/vio_map_culling.hpp"

#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/imu_window.hpp"

namespace {

// Key frames ids first..last (ascending), 1 m apart along x, no links.
void addKeyFrames(slam::Map& map, int first, int last) {
    for (int id = first; id <= last; ++id) {
        slam::KeyFrame& k = map.createKeyFrame(id);
        k.mapPose.translation = Eigen::Vector3d(id, 0, 0);
    }
}

std::vector<int> idsOf(const slam::Map& map) {
    std::vector<int> ids;
    for (const slam::KeyFrame& k : map.keyFrames()) ids.push_back(k.id);
    return ids;
}

std::vector<int> without(int first, int last, const std::vector<int>& removed) {
    std::vector<int> ids;
    for (int id = first; id <= last; ++id) {
        if (std::find(removed.begin(), removed.end(), id) == removed.end()) ids.push_back(id);
    }
    return ids;
}

struct CullingFixture : ::testing::Test {
    odometry::Parameters parameters;
    std::unique_ptr<slam::Map> map = slam::Map::build();

    CullingFixture() {
        parameters.slam.visualOnly = true;  // plain removal: the choice alone is tested
        parameters.odometry.cameraTrailLength = 8;
        parameters.odometry.cameraTrailTailSlots = 3;
    }
};

TEST(ThinningPosition, FollowsTheLowestSetBitOfTheChoiceCount) {
    // K = 4, p = count − 1 − K: p, p+1, p, p+2, p, p+1, p, p+3, ... and every
    // sixteenth choice the oldest key frame.
    const int count = 21;
    const int p = count - 1 - 4;
    const std::vector<int> expected = {
        p, p + 1, p, p + 2, p, p + 1, p, p + 3, p, p + 1, p, p + 2, p, p + 1, p, count - 1, p};
    for (std::size_t n = 0; n < expected.size(); ++n) {
        EXPECT_EQ(aft::thinningPosition(static_cast<int>(n), count, 4), expected[n]) << n;
    }
    EXPECT_EQ(aft::thinningPosition(31, count, 4), count - 1);
    EXPECT_EQ(aft::thinningPosition(0, count, 0), count - 1) << "no depth: always the oldest";
}

TEST_F(CullingFixture, AFullWindowStaysThenOneKeyFrameGoesPerCall) {
    auto culling = aft::VioMapCulling::build(parameters, nullptr);
    addKeyFrames(*map, 1, 8);
    EXPECT_TRUE(culling->cull(*map));
    EXPECT_EQ(map->keyFrameCount(), 8u) << "L key frames are kept";
    // Count 9, K = 3: the thinning positions 5, 6, 5, 7, 5, 6, 5, 8 (the
    // oldest) for choices 0..7, each counted in the window of that moment.
    const std::vector<int> removed = {4, 3, 6, 2, 8, 7, 10, 1};
    std::vector<int> gone;
    for (std::size_t n = 0; n < removed.size(); ++n) {
        const int id = 9 + static_cast<int>(n);
        addKeyFrames(*map, id, id);
        ASSERT_TRUE(culling->cull(*map));
        gone.push_back(removed[n]);
        EXPECT_EQ(idsOf(*map), without(1, id, gone)) << "choice " << n;
    }
}

TEST_F(CullingFixture, ARedundantSecondNewestGoesFirst) {
    auto culling = aft::VioMapCulling::build(parameters, nullptr);
    addKeyFrames(*map, 1, 9);
    // Key frame 8 lies 5 mm from key frame 3 with the same viewing direction.
    map->keyFrame(8, false).mapPose.translation = Eigen::Vector3d(3.005, 0, 0);
    ASSERT_TRUE(culling->cull(*map));
    EXPECT_EQ(idsOf(*map), without(1, 9, {8}));
    // Key frame 9, as close, but with an absolute-pose constraint its
    // previous key frame lacks, is distinct: the thinning chooses instead.
    addKeyFrames(*map, 10, 10);
    map->keyFrame(9, false).mapPose.translation = Eigen::Vector3d(3.005, 0, 0);
    map->linkToPreviousKeyFrame(9, 7);
    map->addConstraint(9) = slam::KeyFrameConstraint::makeAbsolutePose(slam::AbsolutePoseSample());
    ASSERT_TRUE(culling->cull(*map));
    EXPECT_EQ(idsOf(*map), without(1, 10, {8, 4})) << "thinning choice 0: position 5";
}

TEST_F(CullingFixture, TheSpacingRuleKeepsMultiplesOfTheSpacing) {
    parameters.odometry.cameraTrailMiddleSlots = 2;
    parameters.odometry.cameraTrailTailInterval = 2;
    auto culling = aft::VioMapCulling::build(parameters, nullptr);
    addKeyFrames(*map, 1, 9);
    // From position L − D − K − 1 = 2 (id 7) on, the first odd id: 7.
    ASSERT_TRUE(culling->cull(*map));
    EXPECT_EQ(idsOf(*map), without(1, 9, {7}));
    addKeyFrames(*map, 10, 10);
    ASSERT_TRUE(culling->cull(*map));
    EXPECT_EQ(idsOf(*map), without(1, 10, {7, 5})) << "position 2 is id 8, even; then 6; then 5";
}

// L = 7, D = 2, K = 4 (accepted: L > K + D): the spacing rule starts at
// position L − D − K − 1 = 0, the newest key frame, which is the frame being
// added (the next IMU sample reads it back). It starts at position 1 instead.
TEST_F(CullingFixture, TheSpacingRuleNeverRemovesTheNewestKeyFrame) {
    parameters.odometry.cameraTrailLength = 7;
    parameters.odometry.cameraTrailTailSlots = 4;
    parameters.odometry.cameraTrailMiddleSlots = 2;
    parameters.odometry.cameraTrailTailInterval = 2;
    auto culling = aft::VioMapCulling::build(parameters, nullptr);
    addKeyFrames(*map, 1, 7);
    for (int newest = 8; newest <= 13; ++newest) {
        addKeyFrames(*map, newest, newest);
        ASSERT_TRUE(culling->cull(*map));
        EXPECT_EQ(map->keyFrameCount(), 7u);
        EXPECT_EQ(idsOf(*map).back(), newest) << "odd ids too";
    }
}

// Adds key frame `id` (at x = id) linked to the newest key frame before it.
void appendLinked(slam::Map& map, int id) {
    const int previous = map.keyFrameCount() > 0 ? map.keyFramesReversed().begin()->id : -1;
    addKeyFrames(map, id, id);
    if (previous < 0) return;
    map.linkToPreviousKeyFrame(id, previous);
    map.odometryLinkOrCreate(previous, id);
}

// The key frames left after each of three culls of a chain: 1-9, then with 10
// and 11 added. Key frame 8 lies 5 mm from key frame 3 with the same viewing
// direction: a redundant second-newest at the first cull.
std::vector<std::vector<int>> cullsOfAChain(
    const odometry::Parameters& parameters, const aft::SharedVariables* shared) {
    auto map = slam::Map::build();
    auto culling = aft::VioMapCulling::build(parameters, shared);
    for (int id = 1; id <= 8; ++id) appendLinked(*map, id);
    map->keyFrame(8, false).mapPose.translation = Eigen::Vector3d(3.005, 0, 0);
    std::vector<std::vector<int>> after;
    for (int newest = 9; newest <= 11; ++newest) {
        appendLinked(*map, newest);
        EXPECT_TRUE(culling->cull(*map));
        after.push_back(idsOf(*map));
    }
    return after;
}

// The key frames the SLAM shares (8, the last one sent, redundant, and 4, the
// thinning's first choice) are passed over only in the selection and prior
// modes, whose responses name shared key frames the window must still hold.
// Otherwise the window culls as it would alone: the SLAM behind it must
// change its estimate only by what it hands back.
TEST_F(CullingFixture, SharedKeyFramesAreSparedOnlyWhereTheSlamNeedsThem) {
    const aft::SharedVariables shared = {
        slam::VariableId{slam::VariableId::KEY_FRAME, 4}, slam::VariableId{slam::VariableId::KEY_FRAME, 8}};
    const auto alone = cullsOfAChain(parameters, nullptr);
    // The redundant 8; then the thinning's positions 5 and 6: ids 4 and 3.
    EXPECT_EQ(
        alone, (std::vector<std::vector<int>>{without(1, 9, {8}), without(1, 10, {8, 4}), without(1, 11, {8, 4, 3})}));
    EXPECT_EQ(cullsOfAChain(parameters, &shared), alone) << "no prior or selection mode";
    // Selection mode (the prior mode's removals need a marginaliser's map):
    // the oldest key frames go instead, then the thinning's position 5 (id 6).
    odometry::Parameters selecting = parameters;
    selecting.slam.selectFixedKeyFrames = true;
    EXPECT_EQ(cullsOfAChain(selecting, &shared),
        (std::vector<std::vector<int>>{without(1, 9, {1}), without(1, 10, {1, 2}), without(1, 11, {1, 2, 6})}));
}

// Selection mode: the SLAM's anchors are created unlinked among the window's
// key frames, possibly at the id of one the window culled long ago. Only
// key frames linked to no other count as detached; an unshared one goes, a
// shared one stays outside the count, and the chain around it is untouched.
TEST_F(CullingFixture, SelectionModeDropsOnlyUnlinkedAnchors) {
    parameters.slam.selectFixedKeyFrames = true;
    for (const bool anchorShared : {false, true}) {
        SCOPED_TRACE(anchorShared ? "shared anchor" : "unshared anchor");
        aft::SharedVariables shared = {slam::VariableId{slam::VariableId::KEY_FRAME, 9}};
        if (anchorShared) shared.insert(slam::VariableId{slam::VariableId::KEY_FRAME, 5});
        auto culling = aft::VioMapCulling::build(parameters, &shared);
        map->clear();
        addKeyFrames(*map, 1, 9);
        for (const int id : {2, 3, 4, 6, 7, 8, 9}) map->linkToPreviousKeyFrame(id, id == 6 ? 4 : id - 1);
        ASSERT_NO_THROW(ASSERT_TRUE(culling->cull(*map)));
        EXPECT_EQ(idsOf(*map), anchorShared ? without(1, 9, {}) : without(1, 9, {5}))
            << "eight in the chain: no thinning";
        EXPECT_EQ(map->keyFrame(6, false).previous, &map->keyFrame(4, false));
    }
}

// Selection mode: a removal merges a chain key frame into its successor in
// the chain, never into a shared anchor that sits between them by id (the
// map refuses to drop a key frame linked on both sides). Culled down to the
// window's length from every chain length up to 14, the chain stays linked
// around the anchor.
TEST_F(CullingFixture, SelectionModeRemovalsSkipTheAnchors) {
    parameters.slam.selectFixedKeyFrames = true;
    for (int newest = 10; newest <= 15; ++newest) {
        SCOPED_TRACE(newest);
        const aft::SharedVariables shared = {
            slam::VariableId{slam::VariableId::KEY_FRAME, 5}, slam::VariableId{slam::VariableId::KEY_FRAME, newest}};
        auto culling = aft::VioMapCulling::build(parameters, &shared);
        map->clear();
        addKeyFrames(*map, 1, newest);
        for (int id = 2; id <= newest; ++id) {
            if (id == 5) continue;
            const int previous = id == 6 ? 4 : id - 1;
            map->linkToPreviousKeyFrame(id, previous);
            map->odometryLinkOrCreate(previous, id);
        }
        for (int round = 0; round < 8; ++round) ASSERT_NO_THROW(ASSERT_TRUE(culling->cull(*map)));
        EXPECT_EQ(map->keyFrameCount(), 9u) << "eight in the chain and the anchor";
        EXPECT_EQ(map->keyFrame(5, false).previous, nullptr);
        const slam::KeyFrame* before = nullptr;
        for (const slam::KeyFrame& k : map->keyFrames()) {
            if (k.id == 5) continue;
            EXPECT_EQ(k.previous, before) << k.id;
            before = &k;
        }
    }
}

// With the SLAM behind the window (a shared set) the oldest key frame still
// leaves into the window's prior: the SLAM may hand back nothing to hold.
// Outside the prior and selection modes a shared oldest key frame too.
TEST(VioMapCullingWithSlam, TheOldestKeyFrameIsMarginalisedIntoThePrior) {
    odometry::Parameters parameters;
    parameters.odometry.cameraTrailLength = 8;
    parameters.odometry.cameraTrailTailSlots = 0;  // thinning chooses the oldest key frame
    aft::SharedVariables shared = {slam::VariableId{slam::VariableId::KEY_FRAME, 1}};
    auto culling = aft::VioMapCulling::build(parameters, &shared);
    auto map = test::imuWindow(9);
    ASSERT_TRUE(culling->cull(*map));
    EXPECT_EQ(idsOf(*map), without(1, 9, {1}));
    ASSERT_TRUE(map->hasMarginalizationPrior());
    EXPECT_EQ(map->priorVariables(), std::vector<slam::VariableId>({{slam::VariableId::KEY_FRAME, 2}}));
    EXPECT_EQ(map->marginalizationPrior().matrix.rows(), 15) << "pose, velocity and biases of key frame 2";
}

TEST(VioMapCullingBuild, RefusesWindowsWithoutRoomForTheThinning) {
    struct Case {
        int length, depth, span;
        std::string key;
    };
    const std::vector<Case> cases = {
        {4, 4, 0, "Quorvane error: `cameraTrailLength` = 4"},
        {6, 3, 3, "Quorvane error: `cameraTrailLength` = 6"},
        {20, -1, 0, "Quorvane error: `cameraTrailTailSlots` = -1"},
        {20, 4, -2, "Quorvane error: `cameraTrailMiddleSlots` = -2"},
    };
    for (const Case& c : cases) {
        odometry::Parameters p;
        p.odometry.cameraTrailLength = c.length;
        p.odometry.cameraTrailTailSlots = c.depth;
        p.odometry.cameraTrailMiddleSlots = c.span;
        try {
            aft::VioMapCulling::build(p, nullptr);
            ADD_FAILURE() << c.key << " was accepted";
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(std::string(e.what()).rfind(c.key, 0), 0u) << e.what();
        }
    }
    odometry::Parameters p;
    p.odometry.cameraTrailLength = 5;
    p.odometry.cameraTrailTailSlots = 4;
    EXPECT_NO_THROW(aft::VioMapCulling::build(p, nullptr));
}

}  // namespace
